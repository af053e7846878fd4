#!/usr/bin/env bash
# ./run compat: builds the plug-in and its unit tests with the oldest C++17 compilers of the
# package lists, g++-11 and clang++-14 (presets compat-gcc11, compat-clang14: the targets and the
# tests they run are in CMakePresets.json), and runs those tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

[ $# -eq 0 ] || { echo "usage: ./run compat" >&2; exit 2; }
ensure_packages scripts/packages.txt scripts/packages-compat.txt
jobs=${OSKVEL_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
for preset in compat-gcc11 compat-clang14; do
    echo "=== $preset ===" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
