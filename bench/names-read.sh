#!/usr/bin/env bash
# What the names read at start costs the network: oskvel-host with DEVICES devices spread over
# SIMULATORS bacnet-sim processes, each logging every datagram it receives (--log), run to one
# round of every device. The names read's requests are the ReadPropertyMultiple ones and the
# ReadProperty ones of object-name (77) and units (117); each gets one reply, so datagrams per
# device = 2 × those requests / DEVICES. Also the datagrams of one round (its nine present-value
# requests and their replies), per device, for scale.
#   bench/names-read.sh BUILD_DIR DEVICES SIMULATORS WORKDIR  ->  one line of key=value pairs
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: bench/names-read.sh BUILD_DIR DEVICES SIMULATORS WORKDIR" >&2; exit 2; }
BUILD=$1 N=$2 SIMS=$3 WORK=$4
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
mkdir -p "$WORK"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
load=$(cut -d' ' -f1 /proc/loadavg)

sim_pids=()
cleanup() {
    local p
    for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
ports=()
for s in $(seq 1 "$SIMS"); do
    rm -f "$WORK/sim-$s.port" "$WORK/sim-$s.log"
    "$SIM" --port 0 --ready-file "$WORK/sim-$s.port" --log "$WORK/sim-$s.log" >"$WORK/sim-$s.out" 2>&1 &
    sim_pids+=($!)
done
for s in $(seq 1 "$SIMS"); do
    for _ in $(seq 1 100); do [ -s "$WORK/sim-$s.port" ] && break; sleep 0.05; done
    [ -s "$WORK/sim-$s.port" ] || { echo "names-read.sh: bacnet-sim $s did not start" >&2; exit 1; }
    ports+=("$(cat "$WORK/sim-$s.port")")
done
. "$(dirname "$0")/devices-config.sh"
CONFIG=$WORK/names-$N.json
devices_config "$N" "${ports[*]}" "$CONFIG"
DB=$WORK/names-$N.db
rm -f "$DB" "$DB-wal" "$DB-shm"
status=0
"$HOST" --config "$CONFIG" --db "$DB" --rounds 1 --seconds 120 >/dev/null 2>"$WORK/names-$N.log" || status=$?
cleanup
sim_pids=()
cat "$WORK"/sim-*.log | awk -v n="$N" -v status="$status" -v load="$load" '
    / RPM / { rpm++ }
    / RP / && (/ property=77 / || / property=117 /) { rp++ }
    / RP / && / property=85 / { pv++ }
    END {
        printf "devices=%d status=%d rpm_requests=%d rp_name_requests=%d names_datagrams_per_device=%.2f round_datagrams_per_device=%.2f load=%s\n",
            n, status, rpm, rp, 2 * (rpm + rp) / n, 2 * pv / n, load
    }'
rm -f "$DB" "$DB-wal" "$DB-shm" "$WORK"/sim-*.log
