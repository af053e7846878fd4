#!/usr/bin/env bash
# The demo: bacnet-sim on a free loopback port, oskvel-host reading it with examples/ for three
# rounds in a fresh work directory, then where the history is and each device's last record.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: scripts/demo.sh BUILD_DIR" >&2; exit 2; }
source "$(dirname "$0")/demo-common.sh"
demo_setup demo "$1"

SIM_PID=
trap 'kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true' EXIT
demo_start_sim 0 120
demo_config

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
