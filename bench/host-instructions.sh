#!/usr/bin/env bash
# Instructions the dev host executes per device round, the figure that carries over to another
# CPU: oskvel-host with N devices reading one BACnet/IP responder, run to --rounds 1 and to
# --rounds 3, counted by `perf stat -e instructions:u` where the CPU exposes the counter and by
# valgrind's callgrind otherwise. (count at 3 − count at 1) / (2 N): start-up and teardown cancel.
#   bench/host-instructions.sh BUILD_DIR PORT N WORKDIR  ->  one line of key=value pairs on stdout
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: bench/host-instructions.sh BUILD_DIR PORT N WORKDIR" >&2; exit 2; }
BUILD=$1 PORT=$2 N=$3 WORK=$4
HOST=$BUILD/oskvel-host
mkdir -p "$WORK"
CONFIG=$WORK/instr-devices-$N.json
. "$(dirname "$0")/devices-config.sh"
devices_config "$N" "$PORT" "$CONFIG"

# The setting the host would start itself again for, so that the counted program is the host's
# first and only start.
export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=4294967295
tool=none
if perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    tool=perf
elif command -v valgrind >/dev/null 2>&1; then
    tool=callgrind
fi

# count ROUNDS: the instructions of one run to ROUNDS rounds, user space.
count() {
    local rounds=$1 db=$WORK/instr-$1.db
    rm -f "$db" "$db-wal" "$db-shm"
    local run=("$HOST" --config "$CONFIG" --db "$db" --rounds "$rounds" --seconds 120)
    case $tool in
        perf)
            perf stat -x, -e instructions:u -o "$WORK/instr-$rounds.perf" "${run[@]}" >/dev/null 2>"$WORK/instr-$rounds.log"
            awk -F, '/instructions/ { print $1; exit }' "$WORK/instr-$rounds.perf"
            ;;
        callgrind)
            valgrind --tool=callgrind --callgrind-out-file="$WORK/instr-$rounds.cg" "${run[@]}" \
                >/dev/null 2>"$WORK/instr-$rounds.log"
            sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$WORK/instr-$rounds.cg" | head -n 1
            ;;
    esac
    rm -f "$db" "$db-wal" "$db-shm"
}
if [ "$tool" = none ]; then
    echo "devices=$N tool=none"
    exit 0
fi
one=$(count 1)
three=$(count 3)
awk -v a="$one" -v b="$three" -v n="$N" -v tool="$tool" 'BEGIN {
    printf "devices=%d tool=%s instructions_1=%s instructions_3=%s instructions_per_round=%.0f\n",
        n, tool, a, b, (a != "" && b != "" && b > a) ? (b - a) / (2 * n) : 0
}'
