#!/usr/bin/env bash
# The demo with an outage, for the history chart: bacnet-sim answers for 40 s, is gone for 25 s
# and comes back on the same port, while oskvel-host reads it with examples/ for 100 s. The
# host's silent and publishing-again lines and a status block every 10 s show on standard
# error; then device 42's history with its gap and link events, and the chart of devices 42 and
# 43 in OUT.svg (default: history-chart.svg in the work dir).
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: examples/chart-demo.sh BUILD_DIR [OUT.svg]" >&2; exit 2; }
source "$(dirname "$0")/../scripts/demo-common.sh"
demo_setup chart-demo "$1"
OUT=${2:-$WORK/history-chart.svg}

SIM_PID=
HOST_PID=
cleanup() {
    for p in $HOST_PID $SIM_PID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# The second simulator takes the first one's port.
demo_start_sim 0 40
demo_config

echo "== bacnet-sim on 127.0.0.1:$PORT for 40 s, away for 25 s, back; oskvel-host runs 100 s in $WORK"
(cd "$WORK" && exec "$HOST" --config demo.json --db history.db --seconds 100 --status 10 > host.out) &
HOST_PID=$!
wait "$SIM_PID" || true
sleep 25
demo_start_sim "$PORT" 60
wait "$HOST_PID"
HOST_PID=

echo
echo "== history of device 42:"
"$HOST" history --db "$WORK/history.db" --device 42
"$HOST" history --db "$WORK/history.db" --device 42,43 --svg "$OUT"
echo "plug-in lines: $WORK/host.out"
