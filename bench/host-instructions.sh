#!/usr/bin/env bash
# Instructions the dev host executes per device round, the figure that carries over to another
# CPU: oskvel-host with N devices reading one BACnet/IP responder, run to --rounds 1 and to
# --rounds 3, user space, every thread. (count at 3 − count at 1) / (rounds begun at 3 − at 1,
# the plug-in's "oskvel::RefreshStatus" lines): start-up and teardown cancel.
#   bench/host-instructions.sh [--qemu-arm] BUILD_DIR PORT N WORKDIR [TOP_FILE]  ->  one line of key=value pairs
# Counted by valgrind's callgrind (the same binary and input count the same whatever else the
# machine does); with --qemu-arm, BUILD_DIR is an armhf cross build run under qemu-arm, which
# logs every translated block it runs ("-d in_asm,exec,nochain"): each block's instructions,
# summed over its runs. TOP_FILE takes the ten largest costs per device round: callgrind's
# inclusive ones (thread entry points left out); under qemu each function's own, found from the
# libraries' load addresses (LD_DEBUG=files) and their symbols (bench/qemu-symbols.py).
set -euo pipefail

usage() { echo "usage: bench/host-instructions.sh [--qemu-arm] BUILD_DIR PORT N WORKDIR [TOP_FILE]" >&2; exit 2; }
tool=callgrind
if [ "${1:-}" = --qemu-arm ]; then
    tool=qemu-arm
    shift
fi
[ $# -eq 4 ] || [ $# -eq 5 ] || usage
BUILD=$1 PORT=$2 N=$3 WORK=$4 TOP=${5:-}
HOST=$BUILD/oskvel-host
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
CONFIG=$WORK/instr-devices-$N.json
. "$HERE/devices-config.sh"
devices_config "$N" "$PORT" "$CONFIG"

# The setting the host would start itself again for, so that the counted program is the host's
# first and only start.
export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=4294967295
case $tool in
    callgrind) command -v valgrind >/dev/null 2>&1 || { echo "devices=$N tool=none"; exit 0; } ;;
    qemu-arm) command -v qemu-arm >/dev/null 2>&1 || { echo "devices=$N tool=none"; exit 0; } ;;
esac

# Instructions of each translated block from its IN: listing, summed over its Trace lines; with
# a second argument the sum per block address instead of the total.
QEMU_COUNT='
/^IN:/ { inblock = 1; n = 0; pc = ""; next }
inblock && /^0x[0-9a-f]+:/ { if (pc == "") { pc = substr($1, 3); sub(/:$/, "", pc) } n++; next }
inblock { if (pc != "") count[pc] = n; inblock = 0 }
/^Trace / { split($0, f, "/"); total += count[f[2]]; if (per) at[f[2]] += count[f[2]] }
END { if (per) { for (p in at) print p, at[p] } else print total + 0 }'

# count ROUNDS: the instructions of one run to ROUNDS rounds, then the rounds it began.
count() {
    local rounds=$1 db=$WORK/instr-$1.db out=$WORK/instr-$1.stdout
    rm -f "$db" "$db-wal" "$db-shm"
    local run=("$HOST" --config "$CONFIG" --db "$db" --rounds "$rounds" --seconds 120)
    case $tool in
        callgrind)
            # The exit code is not the count's: a run whose mode-1 devices find no ./ini ends 1.
            valgrind --tool=callgrind --callgrind-out-file="$WORK/instr-$rounds.cg" "${run[@]}" \
                >"$out" 2>"$WORK/instr-$rounds.log" || true
            awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$WORK/instr-$rounds.cg"
            ;;
        qemu-arm)
            # The log streams through a FIFO into the count: it would take gigabytes on disk.
            local fifo=$WORK/instr-$rounds.fifo
            rm -f "$fifo"
            mkfifo "$fifo"
            awk -v per=${TOP:+1} "$QEMU_COUNT" "$fifo" >"$WORK/instr-$rounds.blocks" &
            local counter=$!
            qemu-arm -L / -E LD_DEBUG=files -d in_asm,exec,nochain -D "$fifo" "${run[@]}" \
                >"$out" 2>"$WORK/instr-$rounds.log" || true
            wait "$counter"
            rm -f "$fifo"
            if [ -n "$TOP" ]; then
                awk '{ s += $2 } END { print s + 0 }' "$WORK/instr-$rounds.blocks"
            else
                cat "$WORK/instr-$rounds.blocks"
            fi
            ;;
    esac
    grep -c '^oskvel::RefreshStatus$' "$out" || true
    rm -f "$db" "$db-wal" "$db-shm" "$out"
}
read -r one r1 < <(count 1 | paste -sd' ')
read -r three r3 < <(count 3 | paste -sd' ')
awk -v a="$one" -v b="$three" -v r1="$r1" -v r3="$r3" -v n="$N" -v tool="$tool" 'BEGIN {
    printf "devices=%d tool=%s instructions_1=%s instructions_3=%s rounds_1=%s rounds_3=%s instructions_per_round=%.0f\n",
        n, tool, a, b, r1, r3, (a != "" && b != "" && b > a && r3 > r1) ? (b - a) / (r3 - r1) : 0
}'

[ -n "$TOP" ] || exit 0
rounds=$((r3 - r1))
[ "$rounds" -gt 0 ] || exit 0
if [ "$tool" = callgrind ] && command -v callgrind_annotate >/dev/null 2>&1; then
    for r in 1 3; do
        callgrind_annotate --inclusive=yes --threshold=100 "$WORK/instr-$r.cg" 2>/dev/null |
            awk '/^ *[0-9][0-9,]* \( *[0-9.]*%\) / {
                n = $1; gsub(",", "", n)
                name = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
                print n "\t" name
            }' >"$WORK/instr-$r.inclusive"
    done
    awk -F'\t' -v rounds="$rounds" '
        FNR == NR { one[$2] += $1; next }
        { three[$2] += $1 }
        END { for (f in three) printf "%.0f\tinclusive\t%s\n", (three[f] - one[f]) / rounds, f }' \
        "$WORK/instr-1.inclusive" "$WORK/instr-3.inclusive" |
        grep -v -e 'start_thread' -e 'clone' -e '(below main)' -e '__libc_start' -e '	???:main$' -e '???:0x0' \
            -e '::_M_run()$' -e '_M_invoke(' -e 'PROGRAM TOTALS' -e 'sample_data(void\*)' |
        sort -t"$(printf '\t')" -k1,1nr | awk 'NR <= 10' >"$TOP"
elif [ "$tool" = qemu-arm ] && command -v python3 >/dev/null 2>&1; then
    # Where qemu puts the program: its first executable mapping.
    qemu-arm -L / -d page -D "$WORK/instr-page.log" "$HOST" --version >/dev/null 2>&1 || true
    base=$(awk '$3 == "r-x" && $1 !~ /^ffff/ { split($1, a, "-"); print a[1]; exit }' "$WORK/instr-page.log")
    python3 "$HERE/qemu-symbols.py" "$WORK/instr-3.log" "$HOST" "${base:-40000000}" "$WORK/instr-1.blocks" \
        "$WORK/instr-3.blocks" "$rounds" 10 >"$TOP"
fi
