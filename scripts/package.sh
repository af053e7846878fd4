#!/usr/bin/env bash
# ./run package armhf|arm64|native [--sdk DIR [--toolchain FILE] [--sysroot DIR]]: writes
# dist/oskvel-VERSION-ARCH.tar.gz to copy onto a controller: the stripped plug-in, its debug file,
# the example ini/ tree and settings, oskvel-loadcheck, the field tools (tools/: oskvel-host with
# the libraries it needs beyond libc), INSTALL, MANIFEST and the licences.
# The plug-in is built by the preset cross-ARCH (default for native) against the stand-in's
# framework headers; with --sdk, alone against the headers in DIR (OSKVEL_SDK_INCLUDE) with the
# toolchain file given or the preset's, and the sysroot given, into dist/oskvel-VERSION-ARCH-sdk.tar.gz.
# The field tools are always the preset's build. OSKVEL_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/lib.sh

usage() {
    echo "usage: ./run package armhf|arm64|native [--sdk DIR [--toolchain FILE] [--sysroot DIR]]" >&2
    exit 2
}
die() {
    echo "package: $*" >&2
    exit 1
}

[ $# -ge 1 ] || usage
arch=$1
shift
sdk="" toolchain="" sysroot=""
while [ $# -gt 0 ]; do
    case "$1" in
        --sdk | --toolchain | --sysroot)
            [ $# -ge 2 ] || usage
            case "$1" in
                --sdk) sdk=$2 ;;
                --toolchain) toolchain=$2 ;;
                --sysroot) sysroot=$2 ;;
            esac
            shift 2
            ;;
        *) usage ;;
    esac
done
if [ -z "$sdk" ] && { [ -n "$toolchain" ] || [ -n "$sysroot" ]; }; then
    die "--toolchain and --sysroot go with --sdk DIR: they build the plug-in against the SDK"
fi
# Paths a person gives are checked before anything is built with them.
if [ -n "$sdk" ]; then
    [ -d "$sdk" ] || die "--sdk $sdk: not a folder"
    sdk=$(cd "$sdk" && pwd)
fi
if [ -n "$toolchain" ]; then
    [ -f "$toolchain" ] || die "--toolchain $toolchain: not a regular file"
    toolchain="$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")"
fi
if [ -n "$sysroot" ]; then
    [ -d "$sysroot" ] || die "--sysroot $sysroot: not a folder"
    sysroot=$(cd "$sysroot" && pwd)
fi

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
jobs=${OSKVEL_JOBS:-$(nproc)}
build="$ROOT/build/$preset"
cmake --preset "$preset" >/dev/null
# The plug-in, and the dev host with the stand-in library for the field tools.
docs=""
if ninja -C "$build" -t query oskvel-host-docs >/dev/null 2>&1; then docs=oskvel-host-docs; fi
cmake --build --preset "$preset" -j "$jobs" --target oskvel oskvel-host $docs

cached() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
info() { sed -n "s/^$1: //p" "$2/build-info.txt"; }
# The binutils of the build's toolchain; readelf reads any target's files, the others do not.
objcopy=$(cached CMAKE_OBJCOPY "$build")
strip=$(cached CMAKE_STRIP "$build")
readelf=$(cached CMAKE_READELF "$build")
# The compiler as the build ran it (a toolchain file's choice is not in the cache).
cxx=$(info compiler "$build" | sed -n 's/.*(\(.*\))$/\1/p')
for tool in "$objcopy" "$strip" "$readelf" "$cxx"; do
    [ -x "$tool" ] || die "the build names no usable objcopy, strip, readelf and compiler ($build/CMakeCache.txt, build-info.txt)"
done

# The plug-in's build: the preset's, or one of its own against the SDK's headers.
plugin_build=$build
if [ -n "$sdk" ]; then
    plugin_build="$ROOT/build/package-$arch-sdk"
    if [ -z "$toolchain" ] && [ "$arch" != native ]; then toolchain="$ROOT/cmake/toolchain-$arch.cmake"; fi
    # Configured afresh each time: a cache keeps the first toolchain it was given.
    rm -rf "$plugin_build"
    cmake -S "$ROOT" -B "$plugin_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKVEL_SDK_INCLUDE="$sdk" \
        ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} ${sysroot:+-DCMAKE_SYSROOT="$sysroot"} >/dev/null ||
        die "configuring the plug-in against $sdk failed (above)"
    cmake --build "$plugin_build" -j "$jobs" || die "building the plug-in against $sdk failed (above)"
fi
so="$plugin_build/oskvel.so"
[ -f "$so" ] || die "$so was not built"

machine=$("$readelf" -h "$so" | sed -n 's/^ *Machine: *//p')
class=$("$readelf" -h "$so" | sed -n 's/^ *Class: *//p')
host_machine=$("$readelf" -h "$build/oskvel.so" | sed -n 's/^ *Machine: *//p')
[ "$machine" = "$host_machine" ] || die "$so is built for $machine, not for $arch ($host_machine): check --toolchain"

version=$(info version "$plugin_build")
[ -n "$version" ] || die "no version in $plugin_build/build-info.txt"
note=$(strings -a "$so" | grep -m 1 "^oskvel $version commit " || true)
[ -n "$note" ] || die "$so carries no version note of $version"
commit=${note#"oskvel $version commit "}
case "$commit" in
    *-dirty) echo "package: warning: built from a tree with uncommitted changes ($commit)" >&2 ;;
esac

name="oskvel-$version-$arch${sdk:+-sdk}"
stage=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir/tools"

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
cp examples/settings.example.json LICENSE THIRD-PARTY-NOTICES "$dir/"
cp tools/oskvel-loadcheck "$dir/oskvel-loadcheck"
chmod 0755 "$dir/oskvel-loadcheck"

needed() { "$readelf" -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
needed_list=$(needed "$so" | tr '\n' ' ')

# Undefined dynamic symbols with no version tag and not of Boost or jsoncpp: what the host
# process must define. The C and C++ runtimes' symbols all carry versions (GLIBC_, GLIBCXX_,
# CXXABI_, GCC_); the toolchain's weak hooks (__gmon_start__, the _ITM_ clones) are no host's.
demangle() {
    c++filt | sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g'
}
imports=$("$readelf" --dyn-syms -W "$so" |
    awk '$7 == "UND" && $8 != "" && $8 !~ /@/ && !($5 == "WEAK" && $8 ~ /^(__gmon_start__|_ITM_)/) { print $8 }' |
    demangle |
    grep -Ev '^((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for )?(boost|Json)::' |
    sort -u || true)
# Operations taking a string or a vector by value: a host whose headers take them by const
# reference defines other symbols, and refuses the plug-in at load.
by_value=$(printf '%s\n' "$imports" |
    sed 's/std::vector<\([^<>]*\), std::allocator<\1> >/std::vector<\1>/g' |
    grep -E '[(,] ?(std::string|std::vector<[^&]*>)[,)]' || true)

# The highest version of each kind an object needs of the C and C++ runtimes.
versions_of() { "$readelf" -V -W "$@" | sed -n 's/.*Name: \([A-Z]*_[0-9][0-9.]*\) .*/\1/p' | sort -u; }
highest() { printf '%s\n' "$1" | grep -E "^$2_[0-9]" | sort -V | tail -n 1 || true; }
versions=$(versions_of "$so")
needs_glibc=$(highest "$versions" GLIBC)
needs_glibcxx=$(highest "$versions" GLIBCXX)
needs_cxxabi=$(highest "$versions" CXXABI)
# The first GCC whose libstdc++ has that version.
gcc_of() {
    case "$1" in
        GLIBCXX_3.4.20) echo "GCC 4.9" ;;
        GLIBCXX_3.4.21) echo "GCC 5" ;;
        GLIBCXX_3.4.22) echo "GCC 6" ;;
        GLIBCXX_3.4.23 | GLIBCXX_3.4.24) echo "GCC 7" ;;
        GLIBCXX_3.4.25) echo "GCC 8" ;;
        GLIBCXX_3.4.26 | GLIBCXX_3.4.27 | GLIBCXX_3.4.28) echo "GCC 9" ;;
        GLIBCXX_3.4.29) echo "GCC 11" ;;
        GLIBCXX_3.4.30) echo "GCC 12" ;;
        GLIBCXX_3.4.31 | GLIBCXX_3.4.32) echo "GCC 13" ;;
        GLIBCXX_3.4.33) echo "GCC 14" ;;
        *) echo "the GCC that brought $1" ;;
    esac
}

case "$arch" in
    armhf) triplet=arm-linux-gnueabihf ;;
    arm64) triplet=aarch64-linux-gnu ;;
    *) triplet=$(gcc -dumpmachine 2>/dev/null || echo "<triplet>") ;;
esac

# The framework headers the plug-in's objects read, as the compiler reported them to ninja.
if [ -n "$sdk" ]; then headers_dir=$sdk; else headers_dir="$ROOT/framework/include"; fi
headers=$(ninja -C "$plugin_build" -t deps | awk -v d="$headers_dir/" '
    /^[^ ].*: #deps/ { take = ($1 ~ /(oskvel_device|plugin\/CMakeFiles\/oskvel)\.dir\//) ; next }
    take && index($1, d) == 1 { print substr($1, length(d) + 1) }' | LC_ALL=C sort -u)
[ -n "$headers" ] || die "ninja names no header of $headers_dir read by the plug-in's objects"

# The field tools: the preset's dev host and stand-in library, stripped, with every library they
# and the plug-in load that a controller may lack (all but glibc's), found where the compiler
# links them from; one run path, $ORIGIN, finds them beside the program.
"$strip" --strip-unneeded -o "$dir/tools/oskvel-host" "$build/oskvel-host"
"$strip" --strip-unneeded -o "$dir/tools/libqvxhost.so" "$build/libqvxhost.so"
if [ -n "$sdk" ]; then
    # check loads the plug-in through the stand-in library: the preset's build of the same sources.
    "$strip" --strip-unneeded -o "$dir/tools/oskvel.so" "$build/oskvel.so"
else
    ln -s ../oskvel.so "$dir/tools/oskvel.so"
fi
if [ -f "$build/share/man/man1/oskvel-host.1" ]; then cp "$build/share/man/man1/oskvel-host.1" "$dir/tools/"; fi
[ "$("$readelf" -d "$dir/tools/oskvel-host" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')" = '$ORIGIN' ] ||
    die "$build/oskvel-host has not the run path \$ORIGIN (host/CMakeLists.txt)"
glibc_part() { case "$1" in libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*.so.* | ld64.so.*) return 0 ;; esac; return 1; }
mkdir -p "$dir/tools/licenses"
: >"$stage/shipped"
queue=("$dir/tools/oskvel-host" "$dir/tools/libqvxhost.so" "$build/oskvel.so")
i=0
while [ $i -lt ${#queue[@]} ]; do
    for lib in $(needed "${queue[$i]}"); do
        glibc_part "$lib" && continue
        [ -e "$dir/tools/$lib" ] && continue
        from=$("$cxx" -print-file-name="$lib")
        [ -f "$from" ] || die "no $lib for the field tools (the compiler finds none: $from)"
        from=$(realpath "$from")
        cp "$from" "$dir/tools/$lib"
        chmod 0644 "$dir/tools/$lib"
        queue+=("$dir/tools/$lib")
        # The Debian package it comes from, for its version and its copyright file.
        # (dpkg knows a file of merged /usr by the path its package gave.)
        pkg=""
        for path in "$from" "${from/#\/usr\/lib\//\/lib\/}"; do
            [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | sed 's/: .*//' || true)
        done
        if [ -n "$pkg" ]; then
            base=${pkg%%:*}
            pkg_version=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)
            # One copyright file per source package (Boost's libraries share one of 2 MB).
            source=$(dpkg-query -W -f='${source:Package}' "$pkg" 2>/dev/null || true)
            source=${source:-$base}
            if [ -f "/usr/share/doc/$base/copyright" ] && [ ! -e "$dir/tools/licenses/$source.copyright" ]; then
                cp "/usr/share/doc/$base/copyright" "$dir/tools/licenses/$source.copyright"
            fi
            printf '%s\t%s %s (source package %s)\n' "$lib" "$base" "$pkg_version" "$source" >>"$stage/shipped"
        else
            printf '%s\t%s\n' "$lib" "of no Debian package" >>"$stage/shipped"
        fi
    done
    i=$((i + 1))
done
# libstdc++ and libgcc_s are GCC's, under the GPL 3 with its runtime library exception; their
# copyright file names the licence, whose text goes beside it.
if ls "$dir/tools/licenses" | grep -q '^gcc'; then cp /usr/share/common-licenses/GPL-3 "$dir/tools/licenses/GPL-3"; fi
tools_versions=$(versions_of "$dir/tools/oskvel-host" "$dir/tools/libqvxhost.so" "$dir"/tools/lib*.so*)
tools_glibc=$(highest "$tools_versions" GLIBC)
tools_size=$(du -sb --apparent-size "$dir/tools" | cut -f1)
lib_size=$(cat "$dir"/tools/lib*.so* | wc -c)
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

{
    if [ -n "$sdk" ]; then
        cat <<EOF
oskvel $version for $arch ($machine), commit $commit
Built against the framework headers in
  $sdk
(MANIFEST lists those the plug-in read, with their sha256)${toolchain:+, with the toolchain file
  $toolchain}${sysroot:+, against the sysroot
  $sysroot}.
Before copying, check it against the controller's host: ./oskvel-loadcheck (below).
EOF
    else
        cat <<EOF
oskvel $version for $arch ($machine), commit $commit
Built against the project's stand-in framework headers, not a controller's SDK: it loads only on
a host whose framework declares these operations as the stand-in does, taking the string or
vector by value; a host that declares any of them with a const reference refuses it at load
("undefined symbol"):
$(printf '%s\n' "$by_value" | sed 's/^/  /')
Tell before copying: ./oskvel-loadcheck (below). For another host, build against its SDK's
headers: ./run package $arch --sdk SDK_INCLUDE_DIR [--toolchain FILE] [--sysroot DIR].
EOF
    fi
    cat <<EOF
build id $build_id

What the controller needs
  - glibc ${needs_glibc#GLIBC_} or later (the plug-in needs $needs_glibc of libc.so.6).
  - The C++ standard library of $(gcc_of "$needs_glibcxx") or later: libstdc++.so.6 with
    $needs_glibcxx and $needs_cxxabi, and GCC's libgcc_s.so.1.
  - jsoncpp with the shared-object name libjsoncpp.so.25 (built against jsoncpp $(info jsoncpp "$plugin_build")),
    and Boost $(info boost "$plugin_build")'s headers in the host's framework (its objects cross between host and plug-in).
  - A host process built with the same compiler and standard library ("compiler", "standard
    library" in MANIFEST): standard-library objects cross between the two. It defines every
    operation under "host operations" in MANIFEST.
  The plug-in needs these libraries: ${needed_list% }
  An older controller (an older glibc or libstdc++) needs the plug-in built with its SDK's
  toolchain and against its sysroot, whose libraries set these versions:
    ./run package $arch --sdk SDK_INCLUDE_DIR --toolchain SDK_TOOLCHAIN_FILE --sysroot SDK_SYSROOT
  (SDK_TOOLCHAIN_FILE is a CMake toolchain file naming the SDK's compilers; see the project's
  README, "Building for a controller").

The files
  oskvel.so        the plug-in, stripped
  oskvel.so.debug  its symbols and debug information, for a debugger on a development machine;
                   it need not go onto the controller. gdb finds it next to oskvel.so by the
                   plug-in's debug link, or by build id with
                   "set debug-file-directory FOLDER/debug", FOLDER being this one.
  ini/oskvel.ini   the example signal map (settings mode 1)
  settings.example.json
                   example device settings, every member explained below
  oskvel-loadcheck tells whether oskvel.so will load in a controller's host (below)
  tools/           the field tools: oskvel-host for $arch (read, discover, check, history), with
                   the libraries it needs beyond the controller's glibc (below)
  MANIFEST         what the plug-in was built with and against, what it imports, sha256 of
                   every file
  LICENSE, THIRD-PARTY-NOTICES, tools/licenses/
                   oskvel's licence (Apache 2.0), those of Boost, jsoncpp and SQLite, and the
                   Debian copyright files of the libraries in tools/

Before copying
  1. Check the files:
       grep -E '^[0-9a-f]{64}  ' MANIFEST | sha256sum -c
  2. Copy the controller's host program (or the library of it that defines the framework's
     operations) and its root file system's libraries to this machine, e.g.
       scp controller:/PATH/TO/HOST_PROGRAM .
       mkdir root && ssh controller 'tar -cf - /lib /usr/lib /etc/ld.so.conf*' | tar -xf - -C root
     and ask whether the plug-in will load there (needs binutils: readelf, c++filt):
       ./oskvel-loadcheck --host HOST_PROGRAM --sysroot root [--lib FOLDER]...
     It names every host operation missing (and says when the host takes a const reference
     where this build passes by value), every library not found and every symbol version
     ($needs_glibc, $needs_glibcxx, ...) the controller's libraries do not provide, and exits 0
     only when none is missing. Library folders differ between controllers (/lib, /usr/lib,
     /lib/$triplet, ...): it searches them as a loader does, with etc/ld.so.conf and the host's
     run path.

Where the files go
  oskvel.so  into the folder the controller's host process loads its device plug-ins from,
             readable by that process. The host opens it with dlopen and calls its exported
             get_providers; the host operations it imports resolve against the host process.
             Loaded RTLD_LOCAL or RTLD_GLOBAL, it keeps to its own code and data beside other
             plug-ins, and dlclose unloads it.
  ini/       under the host process's working directory. Settings files are found relative to
             it: a device of data id ID and model MODEL reads the first that exists of
             ./ini/ID.yaml, ./ini/ID.ini, ./ini/MODEL.yaml, ./ini/MODEL.ini, then the same
             four under ./ini/karsin/. ini/oskvel.ini serves every device of model oskvel
             without a file of its own; edit its signal ids to the controller's.

The device settings
$(sed 's/^./  &/' examples/settings.members.txt)

The field tools
  tools/ runs on the controller itself (or any $machine Linux with glibc ${tools_glibc#GLIBC_} or later), for
  commissioning where the controller sits on the BACnet network. Copy the whole folder; it needs
  nothing of the controller but libc.so.6 and libm.so.6: the other libraries are shipped beside
  the program ($(ls "$dir/tools" | grep -E '^lib.*\.so' | grep -v '^libqvxhost' | tr '\n' ' ' | sed 's/ $//')),
  found by its run path \$ORIGIN. Size: $(mib "$tools_size") in all, $(mib "$lib_size") of them libraries.
    tools/oskvel-host read --ip 192.168.1.50            the nine values the plug-in reads
    tools/oskvel-host discover --target 192.168.1.50    what answers there, as settings
    tools/oskvel-host check --config settings.example.json
                                                        the settings, loaded as a device would
                                                        (run where its ini/ is)
    tools/oskvel-host history --db history.db           what a dev-host run saved
  tools/oskvel.so is the plug-in check loads$(if [ -n "$sdk" ]; then echo " (the same sources built against the stand-in's
  headers, which the dev host's library defines: it does not go to the host's plug-in folder)"; else echo " (a link to ../oskvel.so)"; fi).
  $(if [ -f "$dir/tools/oskvel-host.1" ]; then echo "man -l tools/oskvel-host.1 documents every command and option."; else echo "tools/oskvel-host --help lists every command and option."; fi)

After copying
  - On the controller: "readelf -n oskvel.so" (or "strings oskvel.so | grep '^oskvel '")
    shows build id $build_id and "oskvel $version commit $commit".
  - Restart the host process. Each device's thread writes its sampling lines to the host's
    standard output every 5 seconds, and its record, id 5156, 47 bytes, is published after
    every round that read all nine analog inputs.
  - With the field tools, in this folder (no host process needed):
      tools/oskvel-host --plugin ./oskvel.so --config CONFIG --db history.db --rounds 3
    names the build it loaded as it starts:
      oskvel-host: plug-in oskvel $version commit $commit, build id $build_id
EOF
} >"$dir/INSTALL"
if [ -n "$sdk" ]; then
    # The SDK's build is not the stand-in library's: that run loads tools/oskvel.so instead.
    sed -i 's|tools/oskvel-host --plugin ./oskvel.so --config CONFIG|tools/oskvel-host --config CONFIG|' "$dir/INSTALL"
fi

{
    echo "name: oskvel"
    echo "version: $version"
    echo "commit: $commit"
    echo "architecture: $arch ($class $machine)"
    echo "compiler: $(info compiler "$plugin_build")"
    echo "standard library: $(info 'standard library' "$plugin_build")"
    echo "boost: $(info boost "$plugin_build")"
    echo "jsoncpp: $(info jsoncpp "$plugin_build")"
    echo "build type: $(info 'build type' "$plugin_build")"
    if [ -n "$sdk" ]; then
        echo "framework headers: SDK $sdk"
        [ -z "$toolchain" ] || echo "toolchain file: $toolchain ($(sha256sum "$toolchain" | cut -d' ' -f1))"
        [ -z "$sysroot" ] || echo "sysroot: $sysroot"
    else
        echo "framework headers: stand-in (framework/include of commit $commit)"
    fi
    echo "framework header sha256:"
    (cd "$headers_dir" && printf '%s\n' "$headers" | xargs sha256sum | sed 's/^/  /')
    echo "build id: $build_id"
    echo "needed libraries: ${needed_list% }"
    echo "needs: $needs_glibc $needs_glibcxx $needs_cxxabi"
    echo "host operations:"
    printf '%s\n' "$imports" | sed -e '/^$/d' -e 's/^/  /'
    echo "by value (a host declaring them with const T& refuses this build):"
    printf '%s\n' "${by_value:-(none)}" | sed -e '/^$/d' -e 's/^/  /'
    echo "field tools: tools/oskvel-host, $(info compiler "$build"), stand-in framework; needs $tools_glibc; $tools_size bytes"
    echo "field tools' libraries (beside it, run path \$ORIGIN; $lib_size bytes):"
    sed 's/\t/  /; s/^/  /' "$stage/shipped"
    echo "sha256:"
    (cd "$dir" && find . -type f ! -name MANIFEST | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum)
} >"$dir/MANIFEST"

# The same files give the same archive: fixed order, owner, modes and times.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
mkdir -p dist
out="dist/$name.tar.gz"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mode=go-w --mtime="@$stamp" -cf - "$name" |
    gzip -n -9 >"$out.tmp"
mv "$out.tmp" "$out"
echo "$out: oskvel $version commit $commit for $arch${sdk:+ against $sdk}, build id $build_id; field tools $(mib "$tools_size")"
