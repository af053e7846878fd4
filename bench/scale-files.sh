#!/usr/bin/env bash
# The record cache and the trace at scale: bench/scale.sh without and with --cache-dir and
# --trace, interleaved (one of each per repetition), then min/median/max of each figure.
#   bench/scale-files.sh BUILD_DIR DEVICES SECONDS REPETITIONS WORKDIR
# Goal with files: every publish interval under 5.5 s (max_s, late=0) and p99 within 5.1 s.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: bench/scale-files.sh BUILD_DIR DEVICES SECONDS REPETITIONS WORKDIR" >&2; exit 2; }
BUILD=$1 N=$2 SECONDS_RUN=$3 REPS=$4 WORK=$5
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
LINES=$WORK/scale-files.txt
: > "$LINES"
for r in $(seq 1 "$REPS"); do
    for files in 0 1; do
        OSKVEL_SCALE_FILES=$files bash "$HERE/scale.sh" "$BUILD" "$N" 2 "$SECONDS_RUN" "$WORK/run" | tee -a "$LINES"
    done
done
# One line per figure and setting: min/median/max over the repetitions.
for files in 0 1; do
    for key in p99_s max_s late failed_rounds cpu_pct shutdown_s; do
        grep "^files=$files " "$LINES" | sed -n "s/.* $key=\([0-9.]*\).*/\1/p" | sort -n |
            awk -v k="$key" -v f="$files" '{ v[NR] = $1 } END {
                if (NR) printf "files=%s %s min=%s median=%s max=%s (n=%d)\n", f, k, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
    done
done
echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
