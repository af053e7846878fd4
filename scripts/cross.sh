#!/usr/bin/env bash
# ./run cross ARCH [test]: builds everything for armhf or arm64 with Debian's cross compilers and
# multiarch libraries in build/cross-ARCH (preset cross-ARCH), and with "test" runs the unit tests
# under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage() {
    echo "usage: ./run cross armhf|arm64 [test]" >&2
    exit 2
}

arch=${1:-}
run_tests=0
case "${2:-}" in
    "") ;;
    test) run_tests=1 ;;
    *) usage ;;
esac
[ $# -le 2 ] || usage
case "$arch" in
    armhf) machine="ARM" ;;
    arm64) machine="AArch64" ;;
    *) usage ;;
esac

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "needs root: $*" >&2
        exit 1
    fi
}

# Other builds install packages at the same time: hold the apt lock for the whole step.
exec 9>/tmp/apt.lock
flock 9
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding architecture $arch" >&2
    as_root dpkg --add-architecture "$arch"
    # A new architecture needs fresh package lists even when nothing else looks missing.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
ensure_packages "scripts/packages-cross-$arch.txt"
flock -u 9
exec 9>&-

preset="cross-$arch"
build="build/$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

line=$(readelf -h "$build/oskvel.so" | grep 'Machine:')
echo "$build/oskvel.so: $(echo "$line" | sed -e 's/^ *//' -e 's/  */ /g')"
case "$line" in
    *"$machine"*) ;;
    *) echo "oskvel.so is not built for $machine" >&2; exit 1 ;;
esac

[ "$run_tests" -eq 1 ] || exit 0

# The toolchain runs each test as "qemu-ARCH -L /" (tests/arch.cmake hands the same to tests that
# start built binaries), and the test preset sets QEMU_LD_PREFIX=/: multiarch keeps the target's
# loader and libraries at their usual paths.
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
rm -rf "$build/test-summary"
status=0
ctest --preset "$preset" -j "$jobs" || status=1
bash scripts/test-summary.sh "$preset=$build/test-summary"
exit "$status"
