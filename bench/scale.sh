#!/usr/bin/env bash
# One oskvel-host with many devices against several bacnet-sim processes, and the figures of the
# run: start-up until every device has published once, the intervals between a device's records,
# resident memory and CPU per device, and how long the host takes to end after SIGTERM.
#   bench/scale.sh BUILD_DIR DEVICES SIMULATORS SECONDS WORKDIR [UNREACHABLE]
# DEVICES are spread over SIMULATORS (each device its own id, the port of its simulator);
# UNREACHABLE more devices are sent to a port where nothing answers. SIGTERM comes SECONDS
# after the start. The plug-in's standard output goes to a file in WORKDIR (its failure lines
# are counted from it), the host's messages to another. Prints one line of key=value pairs.
# With OSKVEL_SCALE_FILES=1 the host also keeps a record cache and a trace in WORKDIR, as
# --cache-dir and --trace have it (files=1 in the line); =cache or =trace, one of them.
set -euo pipefail

[ $# -eq 5 ] || [ $# -eq 6 ] || {
    echo "usage: bench/scale.sh BUILD_DIR DEVICES SIMULATORS SECONDS WORKDIR [UNREACHABLE]" >&2
    exit 2
}
BUILD=$1 N=$2 SIMS=$3 SECONDS_RUN=$4 WORK=$5 DEAD=${6:-0}
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
mkdir -p "$WORK"
TAG=$N-$SIMS-$DEAD
load_start=$(cut -d' ' -f1 /proc/loadavg)

sim_pids=()
cleanup() {
    for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

. "$(dirname "$0")/devices-config.sh"
ports=()
start_simulators "$SIMS" "$WORK" || exit 1
# Nothing listens on the discard port; a request to it is answered by no one.
DEAD_PORT=9

CONFIG=$WORK/devices-$TAG.json
awk -v n="$N" -v dead="$DEAD" -v ports="${ports[*]}" -v deadport="$DEAD_PORT" 'BEGIN {
    k = split(ports, p, " ")
    printf "{\"devices\": ["
    for (i = 1; i <= n + dead; i++) {
        port = i <= n ? p[(i - 1) % k + 1] : deadport
        printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d}}", (i > 1 ? "," : ""), i, port
    }
    printf "\n]}\n"
}' > "$CONFIG"

DB=$WORK/history-$TAG.db
rm -f "$DB" "$DB-wal" "$DB-shm"
OUT=$WORK/stdout-$TAG.txt
LOG=$WORK/host-$TAG.log
SAMPLES=$WORK/samples-$TAG.txt
: > "$SAMPLES"
FILES=${OSKVEL_SCALE_FILES:-0}
EXTRA=()
rm -rf "$WORK/cache-$TAG" "$WORK/trace-$TAG.jsonl"
case $FILES in
    1) EXTRA=(--cache-dir "$WORK/cache-$TAG" --trace "$WORK/trace-$TAG.jsonl") ;;
    cache) EXTRA=(--cache-dir "$WORK/cache-$TAG") ;;
    trace) EXTRA=(--trace "$WORK/trace-$TAG.jsonl") ;;
esac
start_ms=$(date +%s%3N)
# OSKVEL_HOST_ARGS: more options for the host, e.g. "--thread-stack 256".
# shellcheck disable=SC2086
"$HOST" --config "$CONFIG" --db "$DB" "${EXTRA[@]}" ${OSKVEL_HOST_ARGS:-} >"$OUT" 2>"$LOG" &
HOST_PID=$!
TICK=$(getconf CLK_TCK)
# Once a second: time, CPU ticks (user + system), resident KiB, threads.
sample() {
    local stat rss threads
    stat=$(cat "/proc/$HOST_PID/stat" 2>/dev/null) || return 0
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$HOST_PID/status" 2>/dev/null || echo 0)
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$HOST_PID/status" 2>/dev/null || echo 0)
    # Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
    echo "$(date +%s%3N) $(echo "${stat##*) }" | awk '{ print $12 + $13 }') ${rss:-0} ${threads:-0}" >> "$SAMPLES"
}
end_at=$((start_ms + SECONDS_RUN * 1000))
while kill -0 "$HOST_PID" 2>/dev/null && [ "$(date +%s%3N)" -lt "$end_at" ]; do
    sample
    sleep 1
done
sample
term_ms=$(date +%s%3N)
kill -TERM "$HOST_PID" 2>/dev/null || true
# Bounded: a host still there 90 s after SIGTERM is killed and the shutdown reported as such.
shutdown=killed
for _ in $(seq 1 900); do
    if ! kill -0 "$HOST_PID" 2>/dev/null; then shutdown=done; break; fi
    sleep 0.1
done
[ "$shutdown" = killed ] && kill -KILL "$HOST_PID" 2>/dev/null || true
status=0
wait "$HOST_PID" || status=$?
exit_ms=$(date +%s%3N)
shutdown_s=$(awk -v a="$term_ms" -v b="$exit_ms" -v how="$shutdown" 'BEGIN { printf "%.2f%s", (b - a) / 1e3, how == "done" ? "" : "(killed)" }')
cleanup
sim_pids=()
wait 2>/dev/null || true
drops=$(cat "$WORK"/sim-*.out | sed -n 's/.*socket_drops=\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')

# Healthy devices are ids 1..N. Start-up: from the launch to the last first record of them.
q() { sqlite3 -batch -noheader "$DB" "$1"; }
read -r published startup_s < <(q "SELECT COUNT(*), (MAX(first) - $start_ms) / 1000.0 FROM
    (SELECT MIN(received_ms) AS first FROM history WHERE device <= $N GROUP BY device);" | tr '|' ' ')
records=$(q "SELECT COUNT(*) FROM history;")
# Intervals between two records of one healthy device, in ms, all of the run.
INTERVALS=$WORK/intervals-$TAG.txt
q "SELECT received_ms - LAG(received_ms) OVER (PARTITION BY device ORDER BY seq) FROM history WHERE device <= $N;" |
    awk 'NF && $1 != ""' | sort -n > "$INTERVALS"
read -r count p50 p99 pmax late < <(awk '{ v[NR] = $1; if ($1 > 5500) late++ }
    END {
        if (NR == 0) { print 0, 0, 0, 0, 0; exit }
        i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
        i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
        printf "%d %.3f %.3f %.3f %d\n", NR, v[i50] / 1e3, v[i99] / 1e3, v[NR] / 1e3, late + 0
    }' "$INTERVALS")
failed=$(grep -c -e '^send failed$' -e '^receive failed$' "$OUT" || true)

# CPU and memory of the steady part: from the moment every healthy device had published to
# SIGTERM (the whole run when that moment never came).
all_ms=$(awk -v s="$start_ms" -v u="$startup_s" 'BEGIN { printf "%d", s + u * 1000 }')
read -r cpu_pct rss_kib threads < <(awk -v from="$all_ms" -v tick="$TICK" -v n="$((N + DEAD))" '
    { if (first == "" && $1 >= from) { first = $1; c0 = $2 } last = $1; c1 = $2; rss = $3; if ($4 > th) th = $4 }
    END {
        secs = (last - first) / 1e3
        pct = secs > 0 ? 100 * (c1 - c0) / tick / secs : 0
        printf "%.1f %d %d\n", pct, rss, th
    }' "$SAMPLES")
per_dev=$(awk -v p="$cpu_pct" -v r="$rss_kib" -v n="$((N + DEAD))" 'BEGIN { printf "cpu_pct_per_device=%.4f rss_kib_per_device=%.1f", p / n, r / n }')
load_end=$(cut -d' ' -f1 /proc/loadavg)
rm -f "$OUT"
rm -rf "$WORK/cache-$TAG" "$WORK/trace-$TAG.jsonl"
printf 'files=%s devices=%s unreachable=%s simulators=%s seconds=%s status=%s published=%s startup_s=%.1f records=%s intervals=%s p50_s=%s p99_s=%s max_s=%s late=%s failed_rounds=%s socket_drops=%s cpu_pct=%s rss_kib=%s %s threads=%s shutdown_s=%s load=%s/%s\n' \
    "$FILES" "$N" "$DEAD" "$SIMS" "$SECONDS_RUN" "$status" "$published" "${startup_s:-0}" "$records" "$count" "$p50" "$p99" \
    "$pmax" "$late" "${failed:-0}" "$drops" "$cpu_pct" "$rss_kib" "$per_dev" "$threads" "$shutdown_s" \
    "$load_start" "$load_end"
