#!/usr/bin/env bash
# Host CPU per BACnet exchange: oskvel-host with N devices reading one BACnet/IP responder, its
# CPU time (user + system, all threads, from /proc/PID/stat) over a window of steady rounds
# divided by the exchanges that ended in the window (the plug-in's value lines, one per reply).
#   bench/host-cpu.sh BUILD_DIR PORT N SECONDS WORKDIR  ->  one line of key=value pairs on stdout
# Run it under taskset to pin the host; the responder is pinned, or not, by whoever started it.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: bench/host-cpu.sh BUILD_DIR PORT N SECONDS WORKDIR" >&2; exit 2; }
BUILD=$1 PORT=$2 N=$3 WINDOW=$4 WORK=$5
HOST=$BUILD/oskvel-host
mkdir -p "$WORK"
CONFIG=$WORK/cpu-devices-$N.json
. "$(dirname "$0")/devices-config.sh"
devices_config "$N" "$PORT" "$CONFIG"
DB=$WORK/cpu-history-$N.db
OUT=$WORK/cpu-out-$N.txt
rm -f "$DB" "$DB-wal" "$DB-shm"
load=$(cut -d' ' -f1 /proc/loadavg)
"$HOST" --config "$CONFIG" --db "$DB" --seconds $((WINDOW + 15)) >"$OUT" 2>"$WORK/cpu-host-$N.log" &
PID=$!
trap 'kill "$PID" 2>/dev/null || true' EXIT
TICK=$(getconf CLK_TCK)
ticks() { local s; s=$(cat "/proc/$PID/stat"); echo "${s##*) }" | awk '{ print $12 + $13 }'; }
exchanges() { grep -c ' value:' "$OUT" || true; }
# Every device has started and finished its first round by then.
sleep 6
c0=$(ticks) e0=$(exchanges) t0=$(date +%s%N)
sleep "$WINDOW"
c1=$(ticks) e1=$(exchanges) t1=$(date +%s%N)
kill -TERM "$PID" 2>/dev/null || true
wait "$PID" 2>/dev/null || true
trap - EXIT
failed=$(grep -c -e '^send failed$' -e '^receive failed$' "$OUT" || true)
rm -f "$OUT" "$DB" "$DB-wal" "$DB-shm"
awk -v c="$((c1 - c0))" -v tick="$TICK" -v e="$((e1 - e0))" -v n="$N" -v w0="$t0" -v w1="$t1" \
    -v failed="$failed" -v load="$load" 'BEGIN {
    secs = (w1 - w0) / 1e9
    printf "devices=%d window_s=%.2f exchanges=%d cpu_s=%.2f cpu_ns_per_exchange=%.0f cpu_pct=%.1f failed_rounds=%d load=%s\n",
        n, secs, e, c / tick, (e > 0 ? c / tick * 1e9 / e : 0), (secs > 0 ? 100 * c / tick / secs : 0), failed, load
}'
