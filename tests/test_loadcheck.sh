#!/usr/bin/env bash
# oskvel-loadcheck against hosts it must pass and hosts it must refuse, each refusal naming
# exactly its causes: the stand-in host library; the SDK fixture's stub host with the stand-in's
# build (its four by-value operations) and with the SDK build; a fake root whose libc stops just
# below what the plug-in needs (GLIBC_2.33 in a plain build), and one without jsoncpp; and the
# arguments it refuses.
# Usage: test_loadcheck.sh LOADCHECK CXX STANDIN_HOST_LIB PLUGIN STUB_HOST SDK_PLUGIN
set -euo pipefail

[ $# -eq 6 ] || { echo "usage: test_loadcheck.sh LOADCHECK CXX STANDIN_HOST_LIB PLUGIN STUB_HOST SDK_PLUGIN" >&2; exit 2; }
loadcheck=$1 cxx=$2 standin=$3 plugin=$4 stub=$5 sdk_plugin=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-loadcheck-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# One case: the arguments, the exit status expected, and the problem lines expected, exactly
# (the lines of the report that name a problem, in order).
check() {
    local name=$1 expect_status=$2 expect_lines=$3
    shift 3
    local status=0
    bash "$loadcheck" "$@" >"$work/out" 2>&1 || status=$?
    local got
    got=$(grep -E '^(not defined: |  the host defines |needed library not found: |version not provided: )' "$work/out" || true)
    if [ "$status" -ne "$expect_status" ]; then
        fail "$name: exit status $status, not $expect_status"
    elif [ "$got" != "$expect_lines" ]; then
        fail "$name: the problems named differ"
        diff <(printf '%s\n' "$expect_lines") <(printf '%s\n' "$got") || true
    else
        echo "ok: $name"
        return 0
    fi
    sed 's/^/  | /' "$work/out"
}

check "the stand-in host library" 0 "" --host "$standin" --plugin "$plugin"

shown_stub=$stub
check "the stub host, the stand-in's build" 1 "not defined: QVXSocketDevice::SendSocketData(int, std::vector<boost::asio::const_buffer>)
  the host defines QVXSocketDevice::SendSocketData(int, std::vector<boost::asio::const_buffer> const&) ($shown_stub): it differs only in T versus const T& (parameter 2: std::vector<boost::asio::const_buffer> here, std::vector<boost::asio::const_buffer> const& there)
not defined: QVXSocketDevice::StartSocket(std::string, unsigned short)
  the host defines QVXSocketDevice::StartSocket(std::string const&, unsigned short) ($shown_stub): it differs only in T versus const T& (parameter 1: std::string here, std::string const& there)
not defined: QVXVDevice::Get_SP_Value(unsigned int, std::string)
  the host defines QVXVDevice::Get_SP_Value(unsigned int, std::string const&) ($shown_stub): it differs only in T versus const T& (parameter 2: std::string here, std::string const& there)
not defined: QVXVDevice::IsSupportDevice(std::string) const
  the host defines QVXVDevice::IsSupportDevice(std::string const&) const ($shown_stub): it differs only in T versus const T& (parameter 1: std::string here, std::string const& there)" \
    --host "$stub" --plugin "$plugin"
grep -q "will not load" "$work/out" || fail "the refusal has no closing line"

check "the stub host, the SDK build" 0 "" --host "$stub" --plugin "$sdk_plugin"
grep -q "^oskvel-loadcheck: oskvel.so will load: " "$work/out" || fail "the pass has no closing line"

# A root with the libraries the stub host and the SDK build need, copied from this machine,
# and a libc of its own: it defines what the plug-in imports of libc, but stops just below the
# highest version it needs (GLIBC_2.34 in a plain build: it provides up to GLIBC_2.33).
# (In /lib, which a loader searches whatever its multiarch names.)
root="$work/root"
libdir="$root/lib"
mkdir -p "$libdir"
needed() { readelf -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$stub" "$sdk_plugin")
i=0
while [ $i -lt ${#queue[@]} ]; do
    for name in $(needed "${queue[$i]}"); do
        [ "$name" = libc.so.6 ] || [ -e "$libdir/$name" ] && continue
        file=$("$cxx" -print-file-name="$name")
        [ -f "$file" ] || { fail "no $name for the fake root (the compiler says $file)"; continue; }
        cp -L "$file" "$libdir/$name"
        queue+=("$libdir/$name")
    done
    i=$((i + 1))
done
# As a vendor's root may have them: libstdc++ behind a link to an absolute path that exists only
# inside the root, libgcc_s in a folder that etc/ld.so.conf names through an include.
mkdir -p "$root/opt/vendor/lib" "$root/opt/runtime" "$root/etc/ld.so.conf.d"
mv "$libdir/libstdc++.so.6" "$root/opt/vendor/lib/"
ln -s /opt/vendor/lib/libstdc++.so.6 "$libdir/libstdc++.so.6"
mv "$libdir/libgcc_s.so.1" "$root/opt/runtime/"
echo "include /etc/ld.so.conf.d/*.conf" >"$root/etc/ld.so.conf"
printf '# the runtime\n/opt/runtime\n' >"$root/etc/ld.so.conf.d/runtime.conf"
readelf --dyn-syms -W "$sdk_plugin" | awk '$7 == "UND" && $8 ~ /@GLIBC_2/ { split($8, p, "@"); print p[2], p[1] }' |
    sort -u >"$work/libc-imports"
lacking=$(readelf -V -W "$sdk_plugin" | sed -n 's/.*Name: \(GLIBC_2\.[0-9.]*\) .*/\1/p' | sort -V | tail -n 1)
[ -n "$lacking" ] || { echo "FAILED: the SDK build needs no GLIBC_2 version"; exit 1; }
minor=${lacking#GLIBC_2.}
ceiling=GLIBC_2.$((${minor%%.*} - 1))
# Versions in order, each inheriting the one before, as glibc's do.
(cut -d' ' -f1 "$work/libc-imports"; echo "$ceiling") | sort -u -V |
    awk -v c="$ceiling" '{ print } $0 == c { exit }' |
    while read -r version; do
        symbols=$(awk -v v="$version" '$1 == v { printf " %s;", $2 }' "$work/libc-imports")
        echo "$version {${symbols:+ global:$symbols} } ${previous:-};"
        previous=$version
    done >"$work/libc.map"
# Each under its own name through an assembler label: C compilers know libc's names too well.
cut -d' ' -f2 "$work/libc-imports" | sort -u | awk '{ printf "int s%d __asm__(\"%s\") = 0;\n", NR, $1 }' >"$work/libc.c"
"$cxx" -x c -w -shared -nostdlib -fPIC -o "$libdir/libc.so.6" "$work/libc.c" \
    -Wl,-soname,libc.so.6 -Wl,--version-script="$work/libc.map"
version_line="version not provided: $lacking of libc.so.6, needed by $(grep -c "^$lacking " "$work/libc-imports" || true) import(s); $libdir/libc.so.6 provides up to $ceiling"
check "a root whose libc stops at $ceiling" 1 "$version_line" --host "$stub" --plugin "$sdk_plugin" --sysroot "$root"

# The same root less jsoncpp: the library named once, each import waiting for it, and libc's
# version as before.
rm "$libdir/libjsoncpp.so.25"
check "a root without jsoncpp" 1 "$(
    readelf --dyn-syms -W "$sdk_plugin" | awk '$7 == "UND" && $5 == "GLOBAL" && $8 ~ /^_ZN?K?4Json|^_ZT[VIS]N4Json/ { print $8 }' |
        sort -u | c++filt | sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' -e 's/^/not defined: /' | LC_ALL=C sort
    echo "needed library not found: libjsoncpp.so.25 (needed by $(basename "$stub"))"
    echo "$version_line"
)" --host "$stub" --plugin "$sdk_plugin" --sysroot "$root"

# What it refuses before reading anything.
mkfifo "$work/fifo"
check "no --host" 2 "" --plugin "$plugin"
grep -q -- "--host FILE is required" "$work/out" || fail "no --host: not said"
check "a FIFO as the host" 2 "" --host "$work/fifo" --plugin "$plugin"
grep -q "not a regular file" "$work/out" || fail "a FIFO as the host: not said"
check "a library folder that is none" 2 "" --host "$standin" --plugin "$plugin" --lib "$work/none"
grep -q "not a folder" "$work/out" || fail "a missing --lib folder: not said"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "passed"
