#!/usr/bin/env bash
# System calls per device round of the dev host, by call, counted with `strace -c -f`.
#   bench/syscalls-per-round.sh BUILD_DIR WORKDIR [DEVICES] [REPETITIONS]
# Method: DEVICES (default 100) devices read one bacnet-sim, and as many again point at a port
# where nothing answers (apduTimeoutMs 200). Each repetition runs the host under strace twice,
# for 7 s and for 17 s (two and four rounds per device), the two kinds of device in separate
# hosts, all four runs interleaved; the calls of the short run are taken from the long one's,
# which cancels start-up and shutdown, and divided by the rounds the plug-in's
# "oskvel::RefreshStatus" lines count between them. Prints min/median/max over REPETITIONS
# (default 5) per call and in total, for the healthy and the unreachable devices, and the
# plug-in's standard output lines and the host's standard error lines per round the same way
# ("stdout-lines", "stderr-lines", not in the total): every line is one write.
set -euo pipefail

[ $# -ge 2 ] && [ $# -le 4 ] || {
    echo "usage: bench/syscalls-per-round.sh BUILD_DIR WORKDIR [DEVICES] [REPETITIONS]" >&2
    exit 2
}
N=${3:-100} REPS=${4:-5}
mkdir -p "$2"
BUILD=$(cd "$1" && pwd) WORK=$(cd "$2" && pwd)
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
command -v strace >/dev/null || { echo "syscalls-per-round.sh: strace is not installed" >&2; exit 1; }
SHORT=7 LONG=17

sim_pid=
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT
rm -f "$WORK/sim.port"
"$SIM" --port 0 --ready-file "$WORK/sim.port" >"$WORK/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$WORK/sim.port" ] && break; sleep 0.05; done
[ -s "$WORK/sim.port" ] || { echo "syscalls-per-round.sh: bacnet-sim did not start" >&2; exit 1; }
SIM_PORT=$(cat "$WORK/sim.port")

# Nothing listens on the discard port.
for kind in healthy unreachable; do
    port=$SIM_PORT
    [ "$kind" = unreachable ] && port=9
    awk -v n="$N" -v port="$port" 'BEGIN {
        printf "{\"devices\": ["
        for (i = 1; i <= n; i++)
            printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d, \"apduTimeoutMs\": 200}}", (i > 1 ? "," : ""), i, port
        printf "\n]}\n"
    }' >"$WORK/$kind.json"
done

# One run: the strace summary as "name calls" lines, then "ROUNDS n".
run() {
    local kind=$1 seconds=$2 out=$WORK/run-$1-$2
    rm -f "$out".db "$out".db-wal "$out".db-shm
    (cd "$WORK" && strace -c -f -o "$out.strace" "$HOST" --config "$WORK/$kind.json" --db "$out.db" \
        --seconds "$seconds" >"$out.stdout" 2>"$out.stderr") || true
    awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$out.strace"
    echo "ROUNDS $(grep -c '^oskvel::RefreshStatus$' "$out.stdout" || true)"
    # The plug-in's lines, to set beside its write calls: one write a line.
    echo "stdout-lines $(wc -l <"$out.stdout")"
    echo "stderr-lines $(wc -l <"$out.stderr")"
}

for rep in $(seq 1 "$REPS"); do
    for kind in healthy unreachable; do
        run "$kind" "$SHORT" >"$WORK/$kind-$rep-short.txt"
        run "$kind" "$LONG" >"$WORK/$kind-$rep-long.txt"
    done
done

# Per repetition and call: (long - short) / (rounds long - rounds short); then min/median/max.
for kind in healthy unreachable; do
    echo "== $kind devices: $N, system calls per device round (min / median / max of $REPS)"
    for rep in $(seq 1 "$REPS"); do
        awk -v rep="$rep" '
            FNR == 1 { file++ }
            $1 == "ROUNDS" { rounds[file] = $2; next }
            { calls[file, $1] = $2; names[$1] = 1 }
            END {
                d = rounds[2] - rounds[1]
                if (d <= 0) { print "error", rep, "no rounds between the runs"; exit }
                total = 0
                for (n in names) {
                    v = (calls[2, n] - calls[1, n]) / d
                    if (n !~ /-lines$/) total += v
                    printf "%s %d %.3f\n", n, rep, v
                }
                printf "TOTAL %d %.3f\n", rep, total
            }' "$WORK/$kind-$rep-short.txt" "$WORK/$kind-$rep-long.txt"
    done | sort -k1,1 -k3,3g | awk '
        $1 == "error" { print "  repetition " $2 ": " $3 " " $4 " " $5 " " $6 " " $7; next }
        { v[$1] = v[$1] " " $3; c[$1]++ }
        END {
            for (n in v) {
                k = split(substr(v[n], 2), a, " ")
                med = k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
                printf "%-16s %8.2f %8.2f %8.2f\n", n, a[1], med, a[k]
            }
        }' | sort -k3,3gr | awk '$3 >= 0.05 || $1 == "TOTAL" || $1 == "write" || $1 ~ /-lines$/'
done
echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
