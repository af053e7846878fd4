#!/usr/bin/env bash
# The demo with an outage, for the history chart: bacnet-sim answers for 40 s, is gone for 25 s
# and comes back on the same port, while oskvel-host reads it with examples/ for 100 s. The
# host's silent and publishing-again lines show on standard error; then each device's history
# with its gap, and device 42's chart in OUT.svg (default: history-chart.svg in the work dir).
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: examples/chart-demo.sh BUILD_DIR [OUT.svg]" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
for f in "$HOST" "$SIM" "$BUILD/oskvel.so"; do
    [ -e "$f" ] || { echo "chart-demo: $f is missing; build first" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-chart.XXXXXX")
OUT=${2:-$WORK/history-chart.svg}
cp -r "$ROOT/examples/ini" "$WORK/ini"

SIM_PID=
HOST_PID=
cleanup() {
    for p in $HOST_PID $SIM_PID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Started with --port 0 it picks a free port; the second one takes the same.
start_sim() {
    "$SIM" --port "$1" --vary --duration "$2" > "$WORK/bacnet-sim.log" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 100); do
        grep -q '^READY 127\.0\.0\.1:' "$WORK/bacnet-sim.log" && return 0
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "chart-demo: bacnet-sim did not start:" >&2
    cat "$WORK/bacnet-sim.log" >&2
    exit 1
}

start_sim 0 40
PORT=$(sed -n 's/^READY 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$WORK/bacnet-sim.log" | head -n 1)
sed "s/\"port\": 47808/\"port\": $PORT/" "$ROOT/examples/demo.json" > "$WORK/demo.json"

echo "== bacnet-sim on 127.0.0.1:$PORT for 40 s, away for 25 s, back; oskvel-host runs 100 s in $WORK"
(cd "$WORK" && exec "$HOST" --config demo.json --db history.db --seconds 100 > host.out) &
HOST_PID=$!
wait "$SIM_PID" || true
sleep 25
start_sim "$PORT" 60
wait "$HOST_PID"
HOST_PID=

echo
echo "== history of device 42:"
"$HOST" history --db "$WORK/history.db" --device 42
"$HOST" history --db "$WORK/history.db" --device 42 --svg "$OUT"
echo "plug-in lines: $WORK/host.out"
