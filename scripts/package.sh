#!/usr/bin/env bash
# ./run package armhf|arm64|native: builds oskvel.so (preset cross-ARCH, or default for native)
# and writes dist/oskvel-VERSION-ARCH.tar.gz to copy onto a controller: the stripped plug-in, its
# debug file, the example ini/ tree, INSTALL and MANIFEST.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/lib.sh

usage() {
    echo "usage: ./run package armhf|arm64|native" >&2
    exit 2
}

[ $# -eq 1 ] || usage
arch=$1
case "$arch" in
    armhf | arm64)
        ensure_cross_packages "$arch"
        preset="cross-$arch"
        ;;
    native)
        ensure_packages scripts/packages.txt
        preset=default
        ;;
    *) usage ;;
esac
build="$ROOT/build/$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target oskvel

die() {
    echo "package: $*" >&2
    exit 1
}

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
info() { sed -n "s/^$1: //p" "$build/build-info.txt"; }
# The binutils of the build's toolchain; readelf reads any target's files, the others do not.
objcopy=$(cached CMAKE_OBJCOPY)
strip=$(cached CMAKE_STRIP)
readelf=$(cached CMAKE_READELF)
for tool in "$objcopy" "$strip" "$readelf"; do
    [ -x "$tool" ] || die "the build names no usable objcopy, strip and readelf ($build/CMakeCache.txt)"
done
so="$build/oskvel.so"
[ -f "$so" ] || die "$so was not built"

version=$(info version)
[ -n "$version" ] || die "no version in $build/build-info.txt"
note=$(strings -a "$so" | grep -m 1 "^oskvel $version commit " || true)
[ -n "$note" ] || die "$so carries no version note of $version"
commit=${note#"oskvel $version commit "}
case "$commit" in
    *-dirty) echo "package: warning: built from a tree with uncommitted changes ($commit)" >&2 ;;
esac

name="oskvel-$version-$arch"
stage=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir"

# The plug-in without its symbol table and debug information, linked to the file that keeps
# them by name (with a checksum) and by build id.
"$objcopy" --only-keep-debug "$so" "$dir/oskvel.so.debug"
chmod 0644 "$dir/oskvel.so.debug"
"$strip" --strip-unneeded -o "$dir/oskvel.so" "$so"
(cd "$dir" && "$objcopy" --add-gnu-debuglink=oskvel.so.debug oskvel.so)
build_id=$("$readelf" -n "$dir/oskvel.so" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || die "$so has no build id"
debug_id=$("$readelf" -n "$dir/oskvel.so.debug" | sed -n 's/^ *Build ID: *//p')
[ "$debug_id" = "$build_id" ] || die "the debug file's build id $debug_id is not the plug-in's $build_id"
mkdir -p "$dir/debug/.build-id/${build_id:0:2}"
ln -s "../../../oskvel.so.debug" "$dir/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"

cp -r examples/ini "$dir/ini"

machine=$("$readelf" -h "$so" | sed -n 's/^ *Machine: *//p')
class=$("$readelf" -h "$so" | sed -n 's/^ *Class: *//p')
needed=$("$readelf" -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')

# Undefined dynamic symbols with no version tag and not of Boost or jsoncpp: what the host
# process must define. The C and C++ runtimes' symbols all carry versions (GLIBC_, GLIBCXX_,
# CXXABI_, GCC_); the toolchain's weak hooks (__gmon_start__, the _ITM_ clones) are no host's.
imports=$("$readelf" --dyn-syms -W "$so" |
    awk '$7 == "UND" && $8 != "" && $8 !~ /@/ && !($5 == "WEAK" && $8 ~ /^(__gmon_start__|_ITM_)/) { print $8 }' |
    c++filt |
    grep -Ev '^((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for )?(boost|Json)::' |
    sort -u || true)

# The highest version of each kind the plug-in needs of the C and C++ runtimes.
versions=$("$readelf" -V -W "$so" | sed -n 's/.*Name: \([A-Z]*_[0-9][0-9.]*\) .*/\1/p' | sort -u)
highest() { printf '%s\n' "$versions" | grep -E "^$1_[0-9]" | sort -V | tail -n 1; }
needs_glibc=$(highest GLIBC)
needs_glibcxx=$(highest GLIBCXX)
needs_cxxabi=$(highest CXXABI)

case "$arch" in
    armhf) triplet=arm-linux-gnueabihf ;;
    arm64) triplet=aarch64-linux-gnu ;;
    *) triplet=$(gcc -dumpmachine 2>/dev/null || echo "<triplet>") ;;
esac

cat >"$dir/INSTALL" <<EOF
oskvel $version for $arch ($machine), commit $commit
build id $build_id

The files
  oskvel.so        the plug-in, stripped
  oskvel.so.debug  its symbols and debug information, for a debugger on a development machine;
                   it need not go onto the controller. gdb finds it next to oskvel.so by the
                   plug-in's debug link, or by build id with
                   "set debug-file-directory FOLDER/debug", FOLDER being this one.
  ini/oskvel.ini   the example signal map (settings mode 1)
  MANIFEST         what the plug-in was built with and against, what it imports, sha256 of
                   every file

Before copying
  1. Check the files:
       grep -E '^[0-9a-f]{64}  ' MANIFEST | sha256sum -c
  2. Compare the controller with MANIFEST. Its C and C++ runtimes must offer at least the
     versions under "needs":
       strings /lib/$triplet/libc.so.6 | grep '^GLIBC_2'
       strings /usr/lib/$triplet/libstdc++.so.6 | grep -E '^(GLIBCXX|CXXABI)_'
     Its host process must be built with the same compiler and standard library as the
     plug-in ("compiler", "standard library"): standard-library objects cross between the two.
     It must define every operation under "host operations" and have the libraries under
     "needed libraries". Its framework headers must use the Boost and jsoncpp versions given:
     their objects cross between host and plug-in too.

Where the files go
  oskvel.so  into the folder the controller's host process loads its device plug-ins from,
             readable by that process. The host opens it with dlopen and calls its exported
             get_providers; the host operations it imports resolve against the host process.
  ini/       under the host process's working directory. Settings files are found relative to
             it: a device of data id ID and model MODEL reads the first that exists of
             ./ini/ID.yaml, ./ini/ID.ini, ./ini/MODEL.yaml, ./ini/MODEL.ini, then the same
             four under ./ini/karsin/. ini/oskvel.ini serves every device of model oskvel
             without a file of its own; edit its signal ids to the controller's.

After copying
  - On the controller: "readelf -n oskvel.so" (or "strings oskvel.so | grep '^oskvel '")
    shows build id $build_id and "oskvel $version commit $commit".
  - Restart the host process. Each device's thread writes its sampling lines to the host's
    standard output every 5 seconds, and its record, id 5156, 47 bytes, is published after
    every round that read all nine analog inputs.
  - With the project's dev host on a development machine of the same architecture:
      oskvel-host --plugin ./oskvel.so --config CONFIG --db history.db --rounds 3
    run in this folder names the build it loaded as it starts:
      oskvel-host: plug-in oskvel $version commit $commit, build id $build_id
EOF

{
    echo "name: oskvel"
    echo "version: $version"
    echo "commit: $commit"
    echo "architecture: $arch ($class $machine)"
    echo "compiler: $(info compiler)"
    echo "standard library: $(info 'standard library')"
    echo "boost: $(info boost)"
    echo "jsoncpp: $(info jsoncpp)"
    echo "build type: $(info 'build type')"
    echo "build id: $build_id"
    echo "needed libraries: ${needed% }"
    echo "needs: $needs_glibc $needs_glibcxx $needs_cxxabi"
    echo "host operations:"
    printf '%s\n' "$imports" | sed -e '/^$/d' -e 's/^/  /'
    echo "sha256:"
    (cd "$dir" && find . -type f ! -name MANIFEST | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum)
} >"$dir/MANIFEST"

# The same files give the same archive: fixed order, owner and times.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
mkdir -p dist
out="dist/$name.tar.gz"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -cf - "$name" |
    gzip -n -9 >"$out.tmp"
mv "$out.tmp" "$out"
echo "$out: oskvel $version commit $commit for $arch, build id $build_id"
