#!/usr/bin/env bash
# fuzz/coverage.sh [RUNS]: what the BACnet fuzz targets reach, by llvm-cov. Builds them with
# coverage mapping in build/fuzz-cov (clang 14, no sanitizers), runs each once over its inputs and
# prints line, region and function coverage of the files that decode wire input, then of each
# decoding function. The inputs: fuzz/corpus and fuzz/regressions, and with RUNS (the runs
# directory a `./run fuzz` left, build/fuzz/runs) the corpus each target grew there too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-}

BUILD=$ROOT/build/fuzz-cov
# The build maps the checkout's path to "." in what it records (reproducible objects): the
# coverage data names its sources from the checkout, and llvm-cov is told where that is.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping -fcoverage-compilation-dir=$ROOT" \
    -DOSKVEL_FUZZ=ON -DOSKVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target fuzz_targets -j "$(nproc)" >/dev/null

PROFILES=$BUILD/profiles
rm -rf "$PROFILES"
mkdir -p "$PROFILES"
objects=()
for src in fuzz/fuzz_bacnet_*.cpp fuzz/fuzz_discover.cpp; do
    t=$(basename "$src" .cpp)
    dirs=()
    for d in "fuzz/corpus/$t" "fuzz/regressions/$t" ${RUNS:+"$RUNS/$t/corpus"}; do
        [ -d "$d" ] && dirs+=("$d")
    done
    LLVM_PROFILE_FILE=$PROFILES/$t.profraw "$BUILD/fuzz/$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1
    objects+=(-object "$BUILD/fuzz/$t")
done
# The codec is in the host library too, whose copy the targets' calls resolve to.
objects+=(-object "$BUILD/libqvxhost.so")
llvm-profdata-14 merge -sparse "$PROFILES"/*.profraw -o "$PROFILES/all.profdata"

files=(bacnet/Envelope.cpp bacnet/Envelope6.cpp bacnet/Datagram.cpp bacnet/ReadProperty.cpp bacnet/Services.cpp bacnet/Tags.h
       framework/standin/BacnetForeign.cpp framework/standin/BacnetFind.cpp
       host/discover/Discovery.cpp tools/SimServer.h tools/SimDevice.cpp)
paths=("${files[@]/#/$ROOT/}")
report() {
    llvm-cov-14 report "${objects[@]:1}" -instr-profile="$PROFILES/all.profdata" -path-equivalence=".,$ROOT" "$@"
}
report "${paths[@]}"
# The decoders one by one (names demangled).
report -show-functions -Xdemangler=llvm-cxxfilt-14 "${paths[@]}" |
    grep -E '^(Name|File|-+$)|Decode|Answer|Take|IsSimpleAck|FromDevice|ReplyEnvelope|RouterRejection|Handle|Unwrap|ForUs|FoundIn|UnusableOriginator' || true
