#!/usr/bin/env bash
# Instructions the dev host executes per device round, the figure that carries over to another
# CPU: oskvel-host with N devices reading one BACnet/IP responder, run to --rounds 1 and to
# --rounds 3, counted by valgrind's callgrind (user space, every thread; the same binary and
# input count the same whatever else the machine does). (count at 3 − count at 1) / (2 N):
# start-up and teardown cancel. With TOP_FILE, the ten largest inclusive costs per device round
# (each function's count at 3 less its count at 1, over 2 N) go there, thread entry points left out.
#   bench/host-instructions.sh BUILD_DIR PORT N WORKDIR [TOP_FILE]  ->  one line of key=value pairs
# With OSKVEL_INSTR_PERF=1 perf's instructions:u counter is used instead where the CPU has one.
set -euo pipefail

[ $# -eq 4 ] || [ $# -eq 5 ] || { echo "usage: bench/host-instructions.sh BUILD_DIR PORT N WORKDIR [TOP_FILE]" >&2; exit 2; }
BUILD=$1 PORT=$2 N=$3 WORK=$4 TOP=${5:-}
HOST=$BUILD/oskvel-host
mkdir -p "$WORK"
CONFIG=$WORK/instr-devices-$N.json
. "$(dirname "$0")/devices-config.sh"
devices_config "$N" "$PORT" "$CONFIG"

# The setting the host would start itself again for, so that the counted program is the host's
# first and only start.
export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=4294967295
tool=none
if [ "${OSKVEL_INSTR_PERF:-0}" = 1 ] && perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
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

# Inclusive cost of every function in each run, the difference per device round, largest first.
if [ -n "$TOP" ] && [ "$tool" = callgrind ] && command -v callgrind_annotate >/dev/null 2>&1; then
    for r in 1 3; do
        callgrind_annotate --inclusive=yes --threshold=100 "$WORK/instr-$r.cg" 2>/dev/null |
            awk '/^ *[0-9][0-9,]* \( *[0-9.]*%\) / {
                n = $1; gsub(",", "", n)
                name = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
                print n "\t" name
            }' >"$WORK/instr-$r.inclusive"
    done
    awk -F'\t' -v n="$N" '
        FNR == NR { one[$2] += $1; next }
        { three[$2] += $1 }
        END { for (f in three) printf "%.0f\t%s\n", (three[f] - one[f]) / (2 * n), f }' \
        "$WORK/instr-1.inclusive" "$WORK/instr-3.inclusive" |
        grep -v -e 'start_thread' -e 'clone' -e '(below main)' -e '__libc_start' -e '	???:main$' -e '???:0x0' \
            -e '::_M_run()$' -e '_M_invoke(' -e 'PROGRAM TOTALS' |
        sort -t"$(printf '\t')" -k1,1nr | head -n 10 >"$TOP"
fi
