#!/usr/bin/env bash
# Peak resident memory of oskvel-host with N devices after three rounds against one BACnet/IP
# responder, and where the resident pages are (thread stacks, heap, files) just before the end.
#   bench/host-memory.sh BUILD_DIR PORT N WORKDIR  ->  one line of key=value pairs on stdout
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: bench/host-memory.sh BUILD_DIR PORT N WORKDIR" >&2; exit 2; }
BUILD=$1 PORT=$2 N=$3 WORK=$4
HOST=$BUILD/oskvel-host
mkdir -p "$WORK"
CONFIG=$WORK/devices-$N.json
{
    printf '{"devices": ['
    for i in $(seq 1 "$N"); do
        [ "$i" -gt 1 ] && printf ','
        printf '\n  {"id": %d, "settings": {"ip": "127.0.0.1", "port": %d}}' "$i" "$PORT"
    done
    printf '\n]}\n'
} > "$CONFIG"

# Resident KiB of one smaps snapshot by kind: thread stacks are the anonymous 8 MiB mappings
# (the default stack size), files anything with a path, heap every other anonymous mapping.
classify() {
    awk -v stack_kib="$(ulimit -s)" '
        /^[0-9a-f]+-[0-9a-f]+ / { path = $6; anon = (path == "" || path == "[heap]" || path == "[stack]"); next }
        /^Size:/ { size = $2; next }
        /^Rss:/ {
            if (!anon) file += $2
            else if (path == "" && (size == stack_kib || size == stack_kib - 4)) { stack += $2; stacks++ }
            else heap += $2
        }
        END { printf "stacks=%d stack_kib=%d heap_kib=%d file_kib=%d", stacks, stack, heap, file }'
}

DB=$WORK/history-$N.db
rm -f "$DB"
TIMES=$WORK/time-$N.txt
START=$(date +%s%N)
# The plug-in's lines are kept for its failure lines, the host's messages for its figures.
OUTPUT=$WORK/out-$N.txt
( cd "$WORK" && exec /usr/bin/time -v -o "$TIMES" "$HOST" --config "$CONFIG" --rounds 3 --db "$DB" \
      --seconds 120 >"$OUTPUT" 2>"$WORK/host-$N.log" ) &
RUNNER=$!
SNAP=$WORK/smaps-$N.txt
STATUS=$WORK/status-$N.txt
: > "$SNAP"
: > "$STATUS"
fds=0
best=0
while kill -0 "$RUNNER" 2>/dev/null; do
    # The subshell became /usr/bin/time; the host is its child.
    pid=$(pgrep -P "$RUNNER" || true)
    # The copy kept is the one taken at the highest resident size so far: the last ones may
    # catch the host already taking its devices down.
    if [ -n "$pid" ] && cp "/proc/$pid/status" "$STATUS.new" 2>/dev/null && [ -s "$STATUS.new" ]; then
        rss=$(awk '/^VmRSS:/ { print $2 }' "$STATUS.new")
        if [ "${rss:-0}" -ge "$best" ] && cp "/proc/$pid/smaps" "$SNAP.new" 2>/dev/null && [ -s "$SNAP.new" ]; then
            best=${rss:-0}
            fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
            mv "$SNAP.new" "$SNAP"
            mv "$STATUS.new" "$STATUS"
        fi
    fi
    sleep 0.5
done
status=0
wait "$RUNNER" || status=$?
END=$(date +%s%N)
peak=$(sed -n 's/.*Maximum resident set size (kbytes): *\([0-9]*\).*/\1/p' "$TIMES")
records=$(sed -n 's/.*stopped; \([0-9]*\) record.*/\1/p' "$WORK/host-$N.log" | tail -n 1)
vmpeak=$(awk '/^VmPeak:/ { print $2 }' "$STATUS")
threads=$(awk '/^Threads:/ { print $2 }' "$STATUS")
# A failed round is one the device ended with a failure line; a late interval is one of more than
# 5.5 s between two records of a device (its period is 5 s). A run with either is not clean: its
# figures come from devices that waited out timeouts.
failed=$(grep -c -e '^send failed$' -e '^receive failed$' "$OUTPUT" || true)
late=$("$HOST" history --db "$DB" --csv 2>/dev/null | awk -F, '
    NR > 1 { if ($2 in last && $3 - last[$2] > 5500) late++; last[$2] = $3 }
    END { print late + 0 }')
clean=yes
[ "${failed:-0}" -eq 0 ] && [ "${late:-0}" -eq 0 ] || clean=no
rm -f "$OUTPUT"
printf 'devices=%s status=%s peak_kib=%s records=%s seconds=%.1f threads=%s fds=%s vm_peak_kib=%s stack_limit_kib=%s failed_rounds=%s late_intervals=%s clean=%s %s\n' \
    "$N" "$status" "${peak:-0}" "${records:-0}" "$(awk -v a="$START" -v b="$END" 'BEGIN { print (b - a) / 1e9 }')" \
    "${threads:-0}" "$fds" "${vmpeak:-0}" "$(ulimit -s)" "${failed:-0}" "${late:-0}" "$clean" "$(classify < "$SNAP")"
