#!/usr/bin/env bash
# How long oskvel-host takes to start DEVICES devices and, once they run, to end after SIGTERM, and
# its resident memory then.
#   bench/startup.sh BUILD_DIR DEVICES SIMULATORS WORKDIR [HOST_OPTION...]  ->  one line of key=value pairs
# (HOST_OPTION: --no-names, to set the names read at start apart.)
# The devices are spread over SIMULATORS bacnet-sim processes. Start-up: from the launch until
# the host holds a thread for every device (/proc/PID/status, looked at every 10 ms; the
# plug-in starts a device's thread in its InitSetting, so that is the end of the start-up loop
# give or take the devices of the starters still at work). Then 3 s of rounds, VmRSS and VmHWM
# of the host (/proc/PID/status), SIGTERM, and shutdown: from SIGTERM until the process has
# ended. Every wait is bounded.
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: bench/startup.sh BUILD_DIR DEVICES SIMULATORS WORKDIR [HOST_OPTION...]" >&2; exit 2; }
BUILD=$1 N=$2 SIMS=$3 WORK=$4
shift 4
HOST=$BUILD/oskvel-host
SIM=$BUILD/tools/bacnet-sim
mkdir -p "$WORK"
load=$(cut -d' ' -f1 /proc/loadavg)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

. "$(dirname "$0")/devices-config.sh"
sim_pids=()
HOST_PID=
cleanup() {
    local p
    for p in $HOST_PID "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in $HOST_PID "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
ports=()
start_simulators "$SIMS" "$WORK" || exit 1
CONFIG=$WORK/startup-$N.json
devices_config "$N" "${ports[*]}" "$CONFIG"
DB=$WORK/startup-$N.db
rm -f "$DB" "$DB-wal" "$DB-shm"

# Microseconds since the epoch, without a fork.
now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
threads_of() {  # the Threads: line of /proc/PID/status, read with builtins only
    local key value
    while read -r key value _; do
        [ "$key" = Threads: ] && { echo "$value"; return; }
    done <"/proc/$1/status" 2>/dev/null
    echo 0
}

t0=$(now_us)
"$HOST" --config "$CONFIG" --db "$DB" --seconds 120 "$@" >/dev/null 2>"$WORK/startup-$N.log" &
HOST_PID=$!
startup=timeout
# At most 60 s for the start-up.
for _ in $(seq 1 6000); do
    kill -0 "$HOST_PID" 2>/dev/null || { startup=exited; break; }
    if [ "$(threads_of "$HOST_PID")" -gt "$N" ]; then startup=$(($(now_us) - t0)); break; fi
    sleep 0.01
done
threads=$(threads_of "$HOST_PID")
sleep 3
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
rss=$(status_kib "$HOST_PID" VmRSS) hwm=$(status_kib "$HOST_PID" VmHWM)
t1=$(now_us)
kill -TERM "$HOST_PID" 2>/dev/null || true
shutdown=killed
for _ in $(seq 1 6000); do
    kill -0 "$HOST_PID" 2>/dev/null || { shutdown=$(($(now_us) - t1)); break; }
    sleep 0.01
done
[ "$shutdown" = killed ] && kill -KILL "$HOST_PID" 2>/dev/null
cleanup
HOST_PID=
sim_pids=()
started=$(sed -n 's/.* \([0-9]*\) of [0-9]* device(s) started.*/\1/p' "$WORK/startup-$N.log" | tail -n 1)
rm -f "$DB" "$DB-wal" "$DB-shm"
us_to_s() { case $1 in *[!0-9]*) echo "$1" ;; *) awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }' ;; esac; }
names=yes
for o in "$@"; do [ "$o" = --no-names ] && names=no; done
echo "devices=$N simulators=$SIMS names=$names startup_s=$(us_to_s "$startup") threads=$threads shutdown_s=$(us_to_s "$shutdown") rss_kib=${rss:-0} hwm_kib=${hwm:-0} started=${started:-all} load=$load/$(cut -d' ' -f1 /proc/loadavg)"
