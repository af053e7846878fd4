#!/usr/bin/env bash
# ./run fuzz [SECONDS]: builds the libFuzzer targets with clang, ASan and UBSan in build/fuzz
# (preset fuzz) and runs them side by side for SECONDS each (default 60), seeded from a copy of
# fuzz/corpus/<target> and fuzz/regressions/<target>. Fails when any target finds a crash, leak or
# timeout.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/lib.sh

SECS=${1:-60}
if ! [[ "$SECS" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: ./run fuzz [SECONDS]" >&2
    exit 2
fi

ensure_packages scripts/packages-fuzz.txt

BUILD=$ROOT/build/fuzz
# A build directory configured with another compiler cannot be switched over in place.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?clang++-14$' "$BUILD/CMakeCache.txt"; then
    rm -rf "$BUILD"
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

RUNS=$BUILD/runs
rm -rf "$RUNS"
targets=()
for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done

# The committed seed files of a target: its corpus and its kept crash inputs.
seed_files() {
    local dir
    for dir in "fuzz/corpus/$1" "fuzz/regressions/$1"; do
        if [ -d "$dir" ]; then find "$dir" -maxdepth 1 -type f ! -name '.*'; fi
    done
}

pids=()
for t in "${targets[@]}"; do
    work=$RUNS/$t
    mkdir -p "$work/corpus" "$work/artifacts"
    # The fuzzer adds to its corpus directory: give it a copy, never the committed one.
    seed_files "$t" | while read -r f; do cp "$f" "$work/corpus/"; done
    dict=()
    if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="$ROOT/fuzz/dict/$t.dict"); fi
    # A single allocation over 64 MiB, or a process over 2 GiB, is a crash: nothing here
    # allocates that much but on a length or count read from the input.
    "$BUILD/fuzz/$t" -max_total_time="$SECS" -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    work=$RUNS/$t
    rc=0
    wait "${pids[$i]}" || rc=$?
    seeds=$(seed_files "$t" | wc -l)
    corpus=$(find "$work/corpus" -type f | wc -l)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2 || true)
    artifacts=$(find "$work/artifacts" -type f | sort)
    if [ "$rc" -eq 0 ] && [ -z "$artifacts" ]; then
        echo "$t: ok, ${execs:-0} runs in ${SECS}s, coverage ${cov:-?}, corpus $seeds -> $corpus"
    else
        failed=1
        echo "$t: FAILED (exit $rc) after ${execs:-?} runs; input: ${artifacts:-none}; log: $work/log"
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "--- logs of the failed targets ---" >&2
    for t in "${targets[@]}"; do
        work=$RUNS/$t
        if [ -n "$(find "$work/artifacts" -type f)" ] || grep -q '^==[0-9]*==ERROR\|^SUMMARY' "$work/log"; then
            echo "=== $t ===" >&2
            grep -v '^#[0-9]' "$work/log" | tail -n 60 >&2
        fi
    done
    exit 1
fi
