#!/usr/bin/env bash
# The demo: bacnet-sim on a free loopback port, oskvel-host reading it with examples/ for three
# rounds in a fresh work directory, then where the history is and each device's last record.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: scripts/demo.sh BUILD_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
for f in "$HOST" "$SIM" "$BUILD/oskvel.so"; do
    [ -e "$f" ] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-demo.XXXXXX")
cp -r "$ROOT/examples/ini" "$WORK/ini"

"$SIM" --port 0 --vary --duration 120 > "$WORK/bacnet-sim.log" 2>&1 &
SIM_PID=$!
trap 'kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true' EXIT

PORT=
for _ in $(seq 100); do
    PORT=$(sed -n 's/^READY 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$WORK/bacnet-sim.log" | head -n 1)
    [ -n "$PORT" ] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "demo: bacnet-sim did not start:" >&2
    cat "$WORK/bacnet-sim.log" >&2
    exit 1
fi

# The example config names the standard BACnet port; the demo's device listens elsewhere.
sed "s/\"port\": 47808/\"port\": $PORT/" "$ROOT/examples/demo.json" > "$WORK/demo.json"
grep -q "\"port\": $PORT" "$WORK/demo.json" || { echo "demo: no \"port\": 47808 in examples/demo.json" >&2; exit 1; }

echo "== bacnet-sim on 127.0.0.1:$PORT; oskvel-host runs three rounds in $WORK"
(cd "$WORK" && "$HOST" --config demo.json --db history.db --cache-dir cache --trace trace.jsonl \
    --rounds 3 --seconds 60)

echo
echo "== history database: $WORK/history.db"
echo "== last record of each device:"
"$HOST" history --db "$WORK/history.db" --last 1
echo
echo "trace of every host call: $WORK/trace.jsonl; cached records: $WORK/cache/"
echo "all records: $HOST history --db $WORK/history.db"
