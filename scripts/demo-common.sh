# What the demo scripts share: the built programs, a fresh work directory with the example INI
# files, bacnet-sim started with its port read from its READY line, and the example config on
# that port. Sourced by scripts/demo.sh and examples/chart-demo.sh.

# demo_setup NAME BUILD_DIR: ROOT, BUILD, HOST, SIM and a new WORK; NAME starts the messages.
demo_setup() {
    DEMO=$1
    ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    BUILD=$(cd "$2" && pwd)
    HOST=$BUILD/oskvel-host
    SIM=$BUILD/tools/bacnet-sim
    local f
    for f in "$HOST" "$SIM" "$BUILD/oskvel.so"; do
        [ -e "$f" ] || { echo "$DEMO: $f is missing; build first" >&2; exit 1; }
    done
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/oskvel-$DEMO.XXXXXX")
    cp -r "$ROOT/examples/ini" "$WORK/ini"
}

# demo_start_sim PORT SECONDS: bacnet-sim in the background as SIM_PID, its inputs named by
# examples/sim-objects.txt; PORT is the one it took (with 0 it picks a free one).
demo_start_sim() {
    "$SIM" --port "$1" --vary --duration "$2" --objects "$ROOT/examples/sim-objects.txt" > "$WORK/bacnet-sim.log" 2>&1 &
    SIM_PID=$!
    PORT=
    for _ in $(seq 100); do
        PORT=$(sed -n 's/^READY 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$WORK/bacnet-sim.log" | head -n 1)
        [ -n "$PORT" ] && return 0
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "$DEMO: bacnet-sim did not start:" >&2
    cat "$WORK/bacnet-sim.log" >&2
    exit 1
}

# demo_config: WORK/demo.json, the example config with the simulator's PORT for the standard one.
demo_config() {
    sed "s/\"port\": 47808/\"port\": $PORT/" "$ROOT/examples/demo.json" > "$WORK/demo.json"
    grep -q "\"port\": $PORT" "$WORK/demo.json" || { echo "$DEMO: no \"port\": 47808 in examples/demo.json" >&2; exit 1; }
}
