#!/usr/bin/env bash
# System calls per device round of the dev host, by call, counted by the kernel's syscall
# tracepoints with `perf stat` (no ptrace: the host runs at its own pace).
#   bench/syscalls-per-round.sh BUILD_DIR WORKDIR [DEVICES...] [--repetitions N] [--no-strace]
# Method: for each DEVICES (default 100 and 1000) a host reads one bacnet-sim, and at the first
# count a host of as many devices pointed at a port where nothing answers (apduTimeoutMs 200).
# Once every device has done its first round the host is steady: half a period later (in the
# quiet between the rounds, which run in step) `perf stat -p` counts raw_syscalls:sys_enter
# (every call) and syscalls:sys_enter_NAME for the calls a round makes, for two periods (10 s);
# the plug-in's "oskvel::RefreshStatus" lines counted before and after that window give its
# rounds. Calls per round = count / rounds; "other" is every call not named; "stdout-lines" and
# "stderr-lines" are the plug-in's and the host's lines written in the window, per round, beside
# the writes (not calls, not in the total). The runs of all
# the counts alternate, N repetitions each (default 5); min / median / max per call.
# Then, labelled a cross-check, the same healthy host at the first count once under `strace -c -f`
# (the count of a 17 s run less that of a 7 s run, over the rounds between them): ptrace stops every
# call, so threads meet where they would not, and futex comes out several times too high.
# Needs perf (linux-perf) with the tracepoints readable (root, or kernel.perf_event_paranoid
# allowing it); without them it says so and exits 1.
set -euo pipefail

usage() { echo "usage: bench/syscalls-per-round.sh BUILD_DIR WORKDIR [DEVICES...] [--repetitions N] [--no-strace]" >&2; exit 2; }
[ $# -ge 2 ] || usage
BUILD_ARG=$1 WORK_ARG=$2
shift 2
COUNTS=() REPS=5 STRACE=1
while [ $# -gt 0 ]; do
    case $1 in
        --repetitions) [ $# -ge 2 ] || usage; REPS=$2; shift 2 ;;
        --no-strace) STRACE=0; shift ;;
        [0-9]*) COUNTS+=("$1"); shift ;;
        *) usage ;;
    esac
done
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(100 1000)
mkdir -p "$WORK_ARG"
BUILD=$(cd "$BUILD_ARG" && pwd) WORK=$(cd "$WORK_ARG" && pwd)
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
PERIOD=5 WINDOW=10
# The calls a healthy round makes, and those of the host's own threads.
CALLS=(sendto recvmsg write connect futex pwrite64 pread64 fcntl fdatasync clock_nanosleep rt_sigtimedwait read poll)
# One perf event per thread and call: a thousand threads need thousands of descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if ! command -v perf >/dev/null 2>&1; then
    echo "syscalls-per-round.sh: perf is not installed (Debian's linux-perf)" >&2
    exit 1
fi
if ! perf stat -x, -e raw_syscalls:sys_enter -e syscalls:sys_enter_write true 2>&1 >/dev/null |
        grep -q '^[0-9]*,,raw_syscalls:sys_enter'; then
    echo "syscalls-per-round.sh: perf cannot read the syscall tracepoints here:" >&2
    perf stat -e raw_syscalls:sys_enter true 2>&1 | sed 's/^/  /' >&2
    echo "  (they need root or kernel.perf_event_paranoid <= -1 and tracefs; without them only ptrace counts per call: strace -c -f)" >&2
    exit 1
fi

host_pid= sim_pid=
cleanup() {
    local p
    for p in $host_pid $sim_pid; do kill "$p" 2>/dev/null || true; done
    for p in $host_pid $sim_pid; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
rm -f "$WORK/sim.port"
"$SIM" --port 0 --ready-file "$WORK/sim.port" >"$WORK/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$WORK/sim.port" ] && break; sleep 0.05; done
[ -s "$WORK/sim.port" ] || { echo "syscalls-per-round.sh: bacnet-sim did not start" >&2; exit 1; }
SIM_PORT=$(cat "$WORK/sim.port")

# Nothing listens on the discard port.
config() {  # config KIND N FILE
    local port=$SIM_PORT
    [ "$1" = unreachable ] && port=9
    awk -v n="$2" -v port="$port" 'BEGIN {
        printf "{\"devices\": ["
        for (i = 1; i <= n; i++)
            printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d, \"apduTimeoutMs\": 200}}", (i > 1 ? "," : ""), i, port
        printf "\n]}\n"
    }' >"$3"
}
rounds_in() { grep -c '^oskvel::RefreshStatus$' "$1" 2>/dev/null || true; }

# One counted window: "name calls" lines, then "ROUNDS n" and the load.
perf_run() {  # perf_run KIND N
    local kind=$1 n=$2 out=$WORK/perf-$1-$2
    config "$kind" "$n" "$out.json"
    rm -f "$out.db" "$out.db-wal" "$out.db-shm"
    (cd "$WORK" && exec "$HOST" --config "$out.json" --db "$out.db" --seconds 60 >"$out.stdout" 2>"$out.stderr") &
    host_pid=$!
    # Every device's first round, then half a period into the quiet after the second.
    local first=
    for _ in $(seq 1 600); do
        [ "$(rounds_in "$out.stdout")" -ge "$n" ] && { first=1; break; }
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -n "$first" ] || { echo "syscalls-per-round.sh: $kind $n: not every device started a round" >&2; cleanup; host_pid=; return 1; }
    sleep "$((PERIOD + PERIOD / 2)).5"
    local events=(-e raw_syscalls:sys_enter) c
    for c in "${CALLS[@]}"; do events+=(-e "syscalls:sys_enter_$c"); done
    local r0 r1 o0 o1 e0 e1
    r0=$(rounds_in "$out.stdout") o0=$(wc -l <"$out.stdout") e0=$(wc -l <"$out.stderr")
    perf stat -x, "${events[@]}" -p "$host_pid" -o "$out.perf" -- sleep "$WINDOW" 2>"$out.perf-err" || true
    r1=$(rounds_in "$out.stdout") o1=$(wc -l <"$out.stdout") e1=$(wc -l <"$out.stderr")
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=
    awk -F, '$3 ~ /^raw_syscalls:sys_enter$/ { print "TOTAL", $1 } $3 ~ /^syscalls:sys_enter_/ { sub(/^syscalls:sys_enter_/, "", $3); print $3, $1 }' "$out.perf"
    echo "ROUNDS $((r1 - r0))"
    # The lines written in the window, to set beside the write calls: one write a line.
    echo "stdout-lines $((o1 - o0))"
    echo "stderr-lines $((e1 - e0))"
    echo "FAILED $(grep -c -e '^send failed$' -e '^receive failed$' "$out.stdout" || true)"
    rm -f "$out.db" "$out.db-wal" "$out.db-shm" "$out.stdout"
}

# Per call: count / rounds, "other" what the named calls leave of the total.
per_round() {  # per_round REP FILE
    awk -v rep="$1" '
        $1 == "ROUNDS" { rounds = $2; next }
        $1 == "FAILED" { next }
        { calls[$1] = $2 }
        END {
            if (rounds <= 0) { print "error", rep, "no rounds in the window"; exit }
            named = 0
            for (n in calls) {
                if (calls[n] !~ /^[0-9]+$/) continue
                printf "%s %d %.3f\n", n, rep, calls[n] / rounds
                if (n != "TOTAL" && n !~ /-lines$/) named += calls[n]
            }
            if ("TOTAL" in calls) printf "other %d %.3f\n", rep, (calls["TOTAL"] - named) / rounds
            printf "rounds %d %d\n", rep, rounds
        }' "$2"
}

spread() {  # the per-round lines of every repetition to "name min median max", largest first
    sort -k1,1 -k3,3g | awk '
        $1 == "error" { print "  repetition " $2 ": " $3 " " $4 " " $5 " " $6 " " $7; next }
        { v[$1] = v[$1] " " $3 }
        END {
            for (n in v) {
                k = split(substr(v[n], 2), a, " ")
                med = k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
                printf "%-16s %8.2f %8.2f %8.2f\n", n, a[1], med, a[k]
            }
        }' | sort -k3,3gr | awk '$3 >= 0.005 || $1 == "TOTAL" || $1 == "write" || $1 ~ /-lines$/'
}

RUNS=()
for n in "${COUNTS[@]}"; do RUNS+=("healthy:$n"); done
RUNS+=("unreachable:${COUNTS[0]}")
loads=()
for rep in $(seq 1 "$REPS"); do
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    # The order turns each repetition, so a drift of the machine is shared.
    for i in $(seq 0 $((${#RUNS[@]} - 1))); do
        run=${RUNS[$(((i + rep - 1) % ${#RUNS[@]}))]}
        perf_run "${run%%:*}" "${run##*:}" >"$WORK/${run%%:*}-${run##*:}-$rep.txt" || true
    done
done

for run in "${RUNS[@]}"; do
    kind=${run%%:*} n=${run##*:}
    echo "== $kind-$n devices: $n, system calls per device round by tracepoints (perf stat raw_syscalls:sys_enter, syscalls:sys_enter_*; ${WINDOW} s window of a steady host), min / median / max of $REPS"
    for rep in $(seq 1 "$REPS"); do per_round "$rep" "$WORK/$kind-$n-$rep.txt"; done | spread
    failed=$(for rep in $(seq 1 "$REPS"); do awk '$1 == "FAILED" { print $2 }' "$WORK/$kind-$n-$rep.txt"; done | paste -sd/ -)
    [ "$kind" = healthy ] && echo "failed-rounds    $failed"
done
echo "load=${loads[*]} end=$(cut -d' ' -f1 /proc/loadavg)"

[ "$STRACE" = 1 ] || exit 0
if ! command -v strace >/dev/null 2>&1; then
    echo "== strace-healthy-${COUNTS[0]}: strace is not installed"
    exit 0
fi
# The cross-check: the calls of a 7 s run taken from a 17 s one's, over the rounds between them.
strace_run() {  # strace_run SECONDS
    local out=$WORK/strace-$1
    config healthy "${COUNTS[0]}" "$out.json"
    rm -f "$out.db" "$out.db-wal" "$out.db-shm"
    (cd "$WORK" && strace -c -f -o "$out.strace" "$HOST" --config "$out.json" --db "$out.db" \
        --seconds "$1" >"$out.stdout" 2>"$out.stderr") || true
    awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$out.strace"
    echo "ROUNDS $(rounds_in "$out.stdout")"
    rm -f "$out.db" "$out.db-wal" "$out.db-shm" "$out.stdout"
}
strace_run 7 >"$WORK/strace-short.txt"
strace_run 17 >"$WORK/strace-long.txt"
echo "== strace-healthy-${COUNTS[0]} devices: ${COUNTS[0]}, cross-check only: strace -c -f (ptrace; inflates futex), 17 s run less 7 s run, 1 repetition"
awk '
    FNR == 1 { file++ }
    $1 == "ROUNDS" { rounds[file] = $2; next }
    { calls[file, $1] = $2; names[$1] = 1 }
    END {
        d = rounds[2] - rounds[1]
        if (d <= 0) { print "  no rounds between the runs"; exit }
        total = 0
        for (n in names) { v = (calls[2, n] - calls[1, n]) / d; total += v; printf "%-16s %8.2f %8.2f %8.2f\n", n, v, v, v }
        printf "%-16s %8.2f %8.2f %8.2f\n", "TOTAL", total, total, total
    }' "$WORK/strace-short.txt" "$WORK/strace-long.txt" | sort -k3,3gr | awk '$3 >= 0.05 || $1 == "TOTAL"'
