#!/usr/bin/env bash
# Checks what oskvel.so links to in its host: the symbols it leaves undefined, apart from the C
# and C++ runtimes, Boost, jsoncpp and sanitizer runtimes, are exactly those of the allow-list;
# get_providers is exported under its plain name; the provider classes' copies are weak.
# usage: check_imports.sh NM PLUGIN ALLOWLIST [SANITIZER_RUNTIME...]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: check_imports.sh NM PLUGIN ALLOWLIST [SANITIZER_RUNTIME...]" >&2; exit 2; }
nm=$1 plugin=$2 allow=$3
shift 3
[ -f "$plugin" ] || { echo "check_imports: no plug-in at $plugin" >&2; exit 1; }
[ -f "$allow" ] || { echo "check_imports: no allow-list at $allow" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Names a sanitizer runtime defines: in a sanitizer build the plug-in binds those there, some of
# them (interceptors) without a version.
: >"$work/runtime"
for lib in "$@"; do
    [ -f "$lib" ] || { echo "check_imports: no sanitizer runtime at $lib" >&2; exit 1; }
    "$nm" -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $3 }' >>"$work/runtime"
done

# Mangled and demangled names side by side (-p keeps both in symbol table order). A version tag
# names glibc, libstdc++ or libgcc; boost:: and Json:: are Boost's and jsoncpp's; the weak
# __gmon_start__ and _ITM_ hooks come with the C runtime's start files.
paste <("$nm" -D --undefined-only -p "$plugin" | awk '{ print $NF }') \
      <("$nm" -D --undefined-only -p -C "$plugin" | sed -E 's/^ *[A-Za-z] //') |
    awk -F '\t' -v runtime="$work/runtime" '
        BEGIN { while ((getline name < runtime) > 0) rt[name] = 1 }
        $1 ~ /@/ { next }
        $1 ~ /^_Z(T[VIS])?NK?(5boost|4Json)/ { next }
        $1 == "__gmon_start__" || $1 ~ /^_ITM_/ { next }
        $1 in rt { next }
        { print $2 }' |
    sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' |
    sort -u >"$work/imported"

# The allow-list: one symbol a line, "# " and a note after it; whole-line comments start with #.
sed -E -e '/^[[:space:]]*(#|$)/d' -e 's/[[:space:]]+#.*$//' "$allow" | sort -u >"$work/allowed"

# Every operation on the list is imported; a host class's type information may be, as far as the
# build's checks of casts need it (UBSan's take more of it than the plain build).
status=0
comm -23 "$work/imported" "$work/allowed" >"$work/extra"
comm -13 "$work/imported" "$work/allowed" | { grep -v '^typeinfo for ' || true; } >"$work/missing"
if [ -s "$work/extra" ] || [ -s "$work/missing" ]; then
    echo "oskvel.so's host imports differ from $allow:" >&2
    sed 's/^/  imported, not allowed: /' "$work/extra" >&2
    sed 's/^/  allowed, not imported: /' "$work/missing" >&2
    status=1
fi

"$nm" -D --defined-only -p "$plugin" >"$work/defined"
if ! awk '$2 == "T" && $3 == "get_providers" { found = 1 } END { exit !found }' "$work/defined"; then
    echo "oskvel.so does not export get_providers as a plain function" >&2
    status=1
fi

# The host's inline provider classes: virtual tables, type information and the destructors,
# each a weak definition (V for data, W for code) so the host's own copy wins. The complete-object
# destructor (D1) is GCC's alone: clang makes do with the base-object one where they are the same.
for cls in 8Provider 23QVXSocketDeviceProvider; do
    for sym in _ZTV$cls _ZTI$cls _ZTS$cls _ZN${cls}D0Ev _ZN${cls}D1Ev _ZN${cls}D2Ev; do
        kind=$(awk -v s="$sym" '$3 == s { print $2; exit }' "$work/defined")
        case "$kind" in
            V | W) ;;
            "") [ "$sym" = "_ZN${cls}D1Ev" ] || { echo "oskvel.so does not carry $sym" >&2; status=1; } ;;
            *) echo "oskvel.so defines $sym as '$kind', not weak" >&2; status=1 ;;
        esac
    done
done

[ $status -eq 0 ] && echo "oskvel.so: $(wc -l <"$work/imported") host imports as allowed; get_providers exported; provider copies weak"
exit $status
