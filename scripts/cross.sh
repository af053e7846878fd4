#!/usr/bin/env bash
# ./run cross ARCH [test]: builds everything for armhf or arm64 with Debian's cross compilers and
# multiarch libraries in build/cross-ARCH (preset cross-ARCH), and with "test" runs the unit tests
# under qemu-user, after making the package (scripts/package.sh) that one of them checks.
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

ensure_cross_packages "$arch"

preset="cross-$arch"
build="build/$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${OSKVEL_JOBS:-$(nproc)}"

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
jobs=${OSKVEL_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
# The package tests (tests/package.cmake) unpack and run this build's packages.
bash scripts/package.sh "$arch"
bash scripts/package.sh "$arch" --sdk tests/sdk-fixture/include
rm -rf "$build/test-summary"
status=0
ctest --preset "$preset" -j "$jobs" || status=1
bash scripts/test-summary.sh "$preset=$build/test-summary"
exit "$status"
