#!/usr/bin/env bash
# How many devices one armhf oskvel-host holds, under qemu-arm, with a given --thread-stack.
#   bench/armhf-limit.sh NATIVE_BUILD CROSS_BUILD DEVICES STACK_KIB WORKDIR  ->  one line
# STACK_KIB 0 keeps the default (ulimit -s). qemu-arm gives a 32-bit guest all 4 GiB, so a
# preloaded library takes 1 GiB at start, standing in for the kernel's share of a 3G/1G split
# (qemu's -R cannot make the space smaller here: it aborts). The DEVICES read one native
# bacnet-sim for SECONDS (default 25); a device held is one whose InitSetting started its thread.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: bench/armhf-limit.sh NATIVE_BUILD CROSS_BUILD DEVICES STACK_KIB WORKDIR" >&2; exit 2; }
NATIVE=$1 CROSS=$2 N=$3 STACK=$4 WORK=$5
RUN_SECONDS=${SECONDS_RUN:-25}
mkdir -p "$WORK"

RESERVE=$WORK/reserve-armhf.so
if [ ! -f "$RESERVE" ]; then
    cat > "$WORK/reserve.c" <<'EOF'
#include <sys/mman.h>
__attribute__((constructor)) static void reserve(void) {
    mmap(0, 1UL << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}
EOF
    arm-linux-gnueabihf-gcc -shared -fPIC -O2 -o "$RESERVE" "$WORK/reserve.c"
fi

rm -f "$WORK/sim.port"
"$NATIVE/tools/bacnet-sim" --port 0 --ready-file "$WORK/sim.port" >"$WORK/sim.out" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$WORK/sim.port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/sim.port")
CONFIG=$WORK/devices-$N.json
awk -v n="$N" -v port="$PORT" 'BEGIN {
    printf "{\"devices\": ["
    for (i = 1; i <= n; i++) printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d}}", (i > 1 ? "," : ""), i, port
    printf "\n]}\n"
}' > "$CONFIG"

DB=$WORK/history-$N-$STACK.db
LOG=$WORK/host-$N-$STACK.log
rm -f "$DB" "$DB-wal" "$DB-shm"
args=(--config "$CONFIG" --db "$DB" --seconds "$RUN_SECONDS")
[ "$STACK" -gt 0 ] && args+=(--thread-stack "$STACK")
qemu-arm -L / -E "LD_PRELOAD=$RESERVE" "$CROSS/oskvel-host" "${args[@]}" >/dev/null 2>"$LOG" &
HOST=$!
threads=0
while kill -0 "$HOST" 2>/dev/null; do
    t=$(awk '/^Threads:/ { print $2 }' "/proc/$HOST/status" 2>/dev/null || echo 0)
    [ "${t:-0}" -gt "$threads" ] && threads=$t
    sleep 1
done
status=0
wait "$HOST" || status=$?
# Devices are started in order, so those before the first refusal are the ones held; a run that
# stopped before reaching it says so in its stopping line and holds at least that many.
first=$(sed -n 's/.*device \([0-9]*\): InitSetting failed: Resource temporarily unavailable.*/\1/p' "$LOG" | head -n 1)
refused=$(grep -c 'InitSetting failed: Resource temporarily unavailable' "$LOG" || true)
published=$(sqlite3 -batch -noheader "$DB" "SELECT COUNT(DISTINCT device) FROM history;" 2>/dev/null || echo 0)
held=$(( ${first:-0} > 0 ? first - 1 : N ))
started=$(sed -n 's/.*during start-up, \([0-9]*\) of .*/\1/p' "$LOG")
# Cut short before any refusal: at least the devices started ("+").
[ -z "$first" ] && [ -n "$started" ] && held="$started+"
stopping=$(sed -n 's/.*stopping: //p' "$LOG" | tr ' ' '_')
printf 'arch=armhf thread_stack_kib=%s devices=%s held=%s first_refused=%s refused=%s published=%s threads=%s status=%s stop=%s\n' \
    "$STACK" "$N" "$held" "${first:-none}" "$refused" "$published" "$threads" "$status" "$stopping"
