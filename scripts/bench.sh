#!/usr/bin/env bash
# ./run bench [--update] [--against EARLIER.md]: builds build/release with the benchmarks (and the armhf cross build's
# host and plug-in), runs them next to their floors and the npm peer's client (steady state and
# whole process), runs the bare UDP floor beside the dev host's CPU per exchange, counts the host's
# instructions per device round (callgrind; armhf under qemu) and system calls per device round
# (syscall tracepoints) at 100 and 1,000 devices, measures the dev host's memory with 1, 100 and
# 1,000 devices, its publish intervals with 1,000 devices with and without --cache-dir and
# --trace, its start-up, stop and memory with 10,000 with and without the names read, and the
# names read's datagrams, and writes build/release/BENCHMARKS.md with every goal met or missed.
# Each goal's figure runs in interleaved repetitions beside its floor. --update also copies it
# over the tracked BENCHMARKS.md; --against sets this run's goal figures beside an earlier run's
# report (bench/compare-runs.py). Everything runs on loopback and stops by itself; about 20 minutes
# after the builds (20 min here at load 6-50).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/lib.sh

UPDATE=0
AGAINST=
while [ $# -gt 0 ]; do
    case $1 in
        --update) UPDATE=1 ;;
        --against)
            [ $# -ge 2 ] && [ -f "$2" ] || { echo "bench: --against needs an earlier run's BENCHMARKS.md (a regular file)" >&2; exit 2; }
            AGAINST=$(realpath "$2")
            shift ;;
        *) echo "usage: ./run bench [--update] [--against EARLIER-BENCHMARKS.md]" >&2; exit 2 ;;
    esac
    shift
done

ensure_packages scripts/packages.txt scripts/packages-bench.txt
# The npm peer needs node and npm. A NodeSource nodejs carries its own npm, which Debian's npm
# package would conflict with, so they are installed only when a command is missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    ensure_packages <(printf 'nodejs\nnpm\n')
fi

cmake --preset release -DOSKVEL_BUILD_BENCH=ON >/dev/null
cmake --build --preset release -j "$(nproc)"
# The armhf host and plug-in, for their instruction count under qemu; without the cross packages
# that figure is left out.
CROSS=$ROOT/build/cross-armhf
if (ensure_cross_packages armhf) >"$ROOT/build/release/cross-armhf.log" 2>&1 &&
    cmake --preset cross-armhf >/dev/null 2>&1 &&
    cmake --build --preset cross-armhf -j "$(nproc)" --target oskvel-host oskvel >>"$ROOT/build/release/cross-armhf.log" 2>&1; then
    :
else
    echo "bench: no armhf build (see build/release/cross-armhf.log); its instruction count is left out" >&2
    CROSS=
fi

BUILD=$ROOT/build/release
BENCH=$BUILD/bench
SIM=$BUILD/tools/bacnet-sim
OUT=$BUILD/bench-results
rm -rf "$OUT"
mkdir -p "$OUT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-bench.XXXXXX")
PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
# A thousand devices hold one descriptor each; with the host's own that nears the usual soft limit of 1024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# One CPU for the loopback runs that are pinned: the last one this process may use; a second one
# (the one before it) for the floor's two-CPU run.
CPUS=$(taskset -pc $$ | sed 's/.*: *//' | tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
CPU=$(echo "$CPUS" | tail -n 1)
CPU2=$(echo "$CPUS" | tail -n 2 | head -n 1)
REPS=5

{
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    # The report this run rewrites does not count as a change.
    echo "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git status --porcelain -- . ':!BENCHMARKS.md' 2>/dev/null | grep -q . && echo ' (with uncommitted changes)')"
    echo "nproc=$(nproc)"
    echo "cpu=$( (lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p'; sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo) | head -n 1)"
    echo "memory=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
    echo "kernel=$(uname -sr)"
    echo "compiler=$(c++ --version | head -n 1)"
    echo "benchmark=$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo unknown)"
    echo "node=$(node --version 2>/dev/null || echo none)"
    echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "pinned_cpu=$CPU"
    echo "second_cpu=$CPU2"
    echo "repetitions=$REPS"
} > "$OUT/machine.txt"

# Runs a command and keeps it, with the build directory written as build/release, for the report.
run() {
    local line="${*//$ROOT\//}"
    line=${line//$WORK/\$WORK}
    echo "$line" >> "$OUT/commands.txt"
    echo "== $line" >&2
    "$@"
}

GB=(--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_out_format=json)

# 1 and 2: exchange, floor and round. Pinned: client, responder and floor share one CPU, so the
# figure is their work. Unpinned: cross-CPU wake-ups, which on a VM can dominate and drift.
run taskset -c "$CPU" "$BENCH/bench_exchange" --benchmark_repetitions=30 --benchmark_min_time=0.05 "${GB[@]}" \
    --benchmark_out="$OUT/exchange-pinned.json" >/dev/null
run "$BENCH/bench_exchange" --benchmark_repetitions=30 --benchmark_min_time=0.05 "${GB[@]}" \
    --benchmark_out="$OUT/exchange.json" >/dev/null

# 1: the nine reads against bacnet-sim: the floor, the project's client and the npm peer's client.
start_sim() {  # start_sim NAME [taskset args...]: a bacnet-sim on a free port; sets SIM_PORT
    local name=$1
    shift
    "$@" "$SIM" --port 0 --duration 600 --ready-file "$WORK/$name.port" > "$WORK/$name.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        [ -s "$WORK/$name.port" ] && break
        sleep 0.1
    done
    SIM_PORT=$(cat "$WORK/$name.port" 2>/dev/null || true)
    [ -n "$SIM_PORT" ] || { echo "bench: bacnet-sim did not start" >&2; cat "$WORK/$name.log" >&2; exit 1; }
}

SHARED=${OSKVEL_SHARED:-$ROOT/../shared}
PEER=$WORK/peers
peer_ok=0
if [ -f "$SHARED/peers/node/read9.js" ]; then
    cp -r "$SHARED/peers/node" "$PEER"
    chmod -R u+w "$PEER"
    if (cd "$PEER" && npm ci --no-audit --no-fund >"$WORK/npm.log" 2>&1); then
        peer_ok=1
    else
        echo "npm ci failed: $(tail -n 3 "$WORK/npm.log" | tr '\n' ' ')" > "$OUT/peer-missing.txt"
    fi
else
    echo "no $SHARED/peers/node/read9.js (set OSKVEL_SHARED to the shared folder)" > "$OUT/peer-missing.txt"
fi

# The whole process, start-up included: `oskvel-host read` (nine reads) against `node read9.js
# --rounds 0` (one printed round of nine), wall time of each, interleaved.
whole_run() {  # whole_run TAG K [taskset args...]
    local tag=$1 k=$2 t0 t1
    shift 2
    t0=${EPOCHREALTIME/./}
    if timeout -k 5 60 "$@" "$BUILD/oskvel-host" read --ip 127.0.0.1 --port "$SIM_PORT" >/dev/null 2>&1; then
        t1=${EPOCHREALTIME/./}
        echo "tag=$tag who=project k=$k wall_ms=$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", d / 1000 }')" >>"$OUT/read9-whole.txt"
    fi
    [ "$peer_ok" = 1 ] || return 0
    t0=${EPOCHREALTIME/./}
    if (cd "$PEER" && timeout -k 5 60 "$@" node read9.js --target "127.0.0.1:$SIM_PORT" --rounds 0 >/dev/null 2>&1); then
        t1=${EPOCHREALTIME/./}
        echo "tag=$tag who=node k=$k wall_ms=$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", d / 1000 }')" >>"$OUT/read9-whole.txt"
    fi
}

# Each client run is bounded: a read that never completes (the npm stack has been seen to hang
# on one) costs that run, not the benchmark. A failed run leaves no figure; the report takes
# min/median/max of those that finished. Pinned and unpinned runs alternate, REPS of each, and
# each run's load average is kept beside it.
peer_run() {  # peer_run TAG K [taskset args...]
    local tag=$1 k=$2
    shift 2
    echo "tag=$tag who=floor k=$k load=$(cut -d' ' -f1 /proc/loadavg)" >> "$OUT/read9-loads.txt"
    run timeout -k 5 60 "$@" "$BENCH/bench_read9" --target "127.0.0.1:$SIM_PORT" --rounds 2000 --floor \
        > "$OUT/read9-$tag-floor-$k.json" || echo "bench: floor run $tag $k failed" >&2
    echo "tag=$tag who=project k=$k load=$(cut -d' ' -f1 /proc/loadavg)" >> "$OUT/read9-loads.txt"
    run timeout -k 5 60 "$@" "$BENCH/bench_read9" --target "127.0.0.1:$SIM_PORT" --rounds 2000 \
        > "$OUT/read9-$tag-project-$k.json" || echo "bench: project client run $tag $k failed" >&2
    if [ "$peer_ok" = 1 ]; then
        echo "tag=$tag who=node k=$k load=$(cut -d' ' -f1 /proc/loadavg)" >> "$OUT/read9-loads.txt"
        (cd "$PEER" && run timeout -k 5 60 "$@" node read9.js --target "127.0.0.1:$SIM_PORT" --rounds 2000 \
            --max-seconds 30 --json) > "$WORK/node.out" || echo "bench: npm client run $tag $k failed" >&2
        grep '^{' "$WORK/node.out" | tail -n 1 > "$OUT/read9-$tag-node-$k.json" || true
    fi
}
start_sim sim-pinned taskset -c "$CPU"
PINNED_PORT=$SIM_PORT
start_sim sim-free
FREE_PORT=$SIM_PORT
for k in $(seq 1 "$REPS"); do
    # Which of the two goes first alternates, so a drift of the machine is shared.
    for tag in $( [ $((k % 2)) = 1 ] && echo pinned free || echo free pinned); do
        if [ "$tag" = pinned ]; then
            SIM_PORT=$PINNED_PORT peer_run pinned "$k" taskset -c "$CPU"
            SIM_PORT=$PINNED_PORT whole_run pinned "$k" taskset -c "$CPU"
        else
            SIM_PORT=$FREE_PORT peer_run free "$k"
            SIM_PORT=$FREE_PORT whole_run free "$k"
        fi
    done
done
SIM_PORT=$FREE_PORT

# The bare UDP floor (single-flight on one CPU and on two, batched with sendmmsg/recvmmsg) and the
# dev host's CPU per exchange at 1,000 devices, pinned (host and its simulator on one CPU) and
# unpinned, interleaved: each repetition runs the floor, then the host both ways.
for k in $(seq 1 "$REPS"); do
    run "$BENCH/bench_floor" --cpus "$CPU,$CPU2" --exchanges 100000 --batch 64 --repetitions 1 \
        | sed "s/rep=1/rep=$k/" >> "$OUT/floor.txt"
    for tag in $( [ $((k % 2)) = 1 ] && echo pinned free || echo free pinned); do
        if [ "$tag" = pinned ]; then
            run taskset -c "$CPU" bash bench/host-cpu.sh "$BUILD" "$PINNED_PORT" 1000 8 "$WORK/cpu" \
                | sed "s/^/tag=pinned k=$k /" >> "$OUT/host-cpu.txt"
        else
            run bash bench/host-cpu.sh "$BUILD" "$FREE_PORT" 1000 8 "$WORK/cpu" \
                | sed "s/^/tag=free k=$k /" >> "$OUT/host-cpu.txt"
        fi
    done
done

# Instructions per device round, 100 devices: callgrind on x86-64, qemu's block log for armhf,
# in turn; the ten largest costs from the first repetition of each.
for k in $(seq 1 "$REPS"); do
    top=
    [ "$k" = 1 ] && top=$OUT/instructions-top-x86.txt
    run bash bench/host-instructions.sh "$BUILD" "$FREE_PORT" 100 "$WORK/instr" $top |
        sed "s/^/k=$k arch=x86-64 /" >> "$OUT/instructions.txt" || echo "bench: host-instructions.sh failed" >&2
    if [ -n "$CROSS" ] && command -v qemu-arm >/dev/null 2>&1; then
        top=
        [ "$k" = 1 ] && top=$OUT/instructions-top-armhf.txt
        run bash bench/host-instructions.sh --qemu-arm "$CROSS" "$FREE_PORT" 100 "$WORK/instr-armhf" $top |
            sed "s/^/k=$k arch=armhf /" >> "$OUT/instructions.txt" || echo "bench: host-instructions.sh (armhf) failed" >&2
    fi
done

# 3 and 4: RoundDone and settings loading, single-threaded and CPU-bound.
run "$BENCH/bench_rounddone" --benchmark_repetitions=5 --benchmark_min_time=0.2 "${GB[@]}" \
    --benchmark_out="$OUT/rounddone.json" >/dev/null
run "$BENCH/bench_settings" --benchmark_repetitions=5 --benchmark_min_time=0.2 "${GB[@]}" \
    --benchmark_out="$OUT/settings.json" >/dev/null

# 5: the dev host's memory after three rounds, then 1,000 devices with 256 KiB thread stacks
# (glibc takes a new thread's stack size from the stack limit).
if [ -x "$BUILD/oskvel-host" ]; then
    for n in 1 100 1000; do
        run bash bench/host-memory.sh "$BUILD" "$SIM_PORT" "$n" "$WORK/host" >> "$OUT/memory.txt"
    done
    (ulimit -s 256 && run bash bench/host-memory.sh "$BUILD" "$SIM_PORT" 1000 "$WORK/host-small-stack") \
        | sed 's/^/small_stack=1 /' >> "$OUT/memory.txt"
else
    echo "missing=$BUILD/oskvel-host" > "$OUT/memory.txt"
fi

# System calls per device round by the syscall tracepoints, healthy devices at 100 and 1,000 and
# unreachable ones at 100 (the script interleaves its runs; REPS repetitions), and strace's count
# once as a cross-check.
run bash bench/syscalls-per-round.sh "$BUILD" "$WORK/syscalls" 100 1000 --repetitions "$REPS" \
    > "$OUT/syscalls.txt" 2> "$OUT/syscalls.err" || echo "bench: syscalls-per-round.sh failed (syscalls.err)" >&2

# 4: 1,000 devices over two simulators, without and with --cache-dir and --trace, one of each per
# repetition, the order alternating.
for k in $(seq 1 "$REPS"); do
    for files in $( [ $((k % 2)) = 1 ] && echo 0 1 || echo 1 0); do
        run env OSKVEL_SCALE_FILES=$files bash bench/scale.sh "$BUILD" 1000 2 25 "$WORK/scale" \
            | sed "s/^/k=$k /" >> "$OUT/scale-files.txt" || echo "bench: scale.sh files=$files failed" >&2
    done
done

# 5: 10,000 devices over ten simulators: the start-up, the memory after 3 s of rounds, then SIGTERM
# to exit; with the names read and without (--no-names, its floor), in turn. Then what the names
# read sends.
for k in $(seq 1 "$REPS"); do
    for names in $( [ $((k % 2)) = 1 ] && echo yes no || echo no yes); do
        run bash bench/startup.sh "$BUILD" 10000 10 "$WORK/startup" $( [ "$names" = no ] && echo --no-names) |
            sed "s/^/k=$k /" >> "$OUT/startup.txt" || echo "bench: startup.sh failed" >&2
    done
done
for k in $(seq 1 "$REPS"); do
    run bash bench/names-read.sh "$BUILD" 10000 10 "$WORK/names" | sed "s/^/k=$k /" >> "$OUT/names-read.txt" ||
        echo "bench: names-read.sh failed" >&2
done

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/machine.txt"
run "$BENCH/bench_report" "$OUT" "$ROOT/bench/findings.md" "$BUILD/BENCHMARKS.md"
# Whether the figures reproduce: this run's goal rows beside an earlier run's.
if [ -n "$AGAINST" ]; then
    python3 bench/compare-runs.py "$AGAINST" "$BUILD/BENCHMARKS.md" > "$OUT/reproduction.md"
    cat "$OUT/reproduction.md" >> "$BUILD/BENCHMARKS.md"
fi
if [ "$UPDATE" = 1 ]; then
    cp "$BUILD/BENCHMARKS.md" "$ROOT/BENCHMARKS.md"
    echo "bench: wrote build/release/BENCHMARKS.md and copied it to BENCHMARKS.md (raw results in build/release/bench-results)" >&2
else
    echo "bench: wrote build/release/BENCHMARKS.md (raw results in build/release/bench-results); ./run bench --update copies it to BENCHMARKS.md" >&2
fi
