#!/usr/bin/env bash
# Rounds published / rounds started and round duration across the test LAN (scripts/netlab.sh),
# for each loss (each way), delay (each way, +- 25 % jitter) and apduRetries in the grid. Each cell
# is DEVICES devices, each a bacnet-sim in its own namespace read by an oskvel-host of its own in
# the host namespace for SECONDS; a round runs from its "oskvel::RefreshStatus" line to its
# "rvSize is" (published) or "receive failed" line, timed as the lines arrive. One LAN per delay,
# in turn. Root only. Prints a Markdown table; the logs stay in the directory it names.
#
#   bench/netlab-bench.sh [--build DIR] [--seconds S] [--devices N] [--timeout MS]
#                         [--loss "0 1 5 10"] [--delay "0 20 200"] [--retries "0 3"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
seconds=120
devices=10
timeout=3000
losses="0 1 5 10"
delays="0 20 200"
retries_list="0 3"
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --devices) devices=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --loss) losses=$2; shift 2 ;;
        --delay) delays=$2; shift 2 ;;
        --retries) retries_list=$2; shift 2 ;;
        *) echo "netlab-bench: unknown option $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "netlab-bench: needs root (network namespaces)" >&2; exit 1; }
lab=$root/scripts/netlab.sh
host_exe=$build/oskvel-host
sim_exe=$build/tools/bacnet-sim
[ -x "$host_exe" ] && [ -x "$sim_exe" ] || { echo "netlab-bench: build first (no $host_exe or $sim_exe)" >&2; exit 1; }

work=$(mktemp -d /tmp/netlab-bench-XXXXXX)
name=""
cleanup() { [ -n "$name" ] && "$lab" down "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Each line of stdin with the time it arrived (s since the epoch, microseconds).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

echo "cell loss delay retries log" >"$work/cells"
for delay in $delays; do
    per_lan=$(( $(wc -w <<<"$losses") * $(wc -w <<<"$retries_list") * devices ))
    name=nlb-$$-$delay
    "$lab" up "$name" "$per_lan" --owner $$ --max-seconds $((seconds * 3 + 300)) >"$work/hosts-$delay"
    jitter=$((delay / 4))
    i=0
    for loss in $losses; do
        for retries in $retries_list; do
            for _ in $(seq 1 "$devices"); do
                i=$((i + 1))
                read -r _ ns addr < <(grep "^d$i " "$work/hosts-$delay")
                [ "$loss" -gt 0 ] && "$lab" loss "$name" "d$i" "$loss" both
                [ "$delay" -gt 0 ] && "$lab" delay "$name" "d$i" "$delay" "$jitter"
                ip netns exec "$ns" "$sim_exe" --host "$addr" --port 47808 --duration $((seconds + 60)) \
                    </dev/null >"$work/sim-$delay-$i.log" 2>&1 &
                dir=$work/host-$delay-$i
                mkdir -p "$dir/ini"
                cp "$root/examples/ini/oskvel.ini" "$dir/ini/"
                printf '{"devices": [{"id": 42, "settings": {"ip": "%s", "port": 47808, "apduTimeoutMs": %s, "apduRetries": %s, "appSetting": {"b_mode": 1}}}]}\n' \
                    "$addr" "$timeout" "$retries" >"$dir/config.json"
                echo "$delay-$i $loss $delay $retries $dir/out.log" >>"$work/cells"
            done
        done
    done
    sleep 1
    host_ns=$(awk '$1 == "host" {print $2}' "$work/hosts-$delay")
    pids=()
    for j in $(seq 1 "$i"); do
        dir=$work/host-$delay-$j
        (cd "$dir" && ip netns exec "$host_ns" "$host_exe" --config config.json --db h.db --seconds "$seconds" \
            </dev/null 2>"$dir/err.log" | stamp >"$dir/out.log") &
        pids+=($!)
    done
    echo "netlab-bench: delay $delay ms, $i devices for $seconds s ..." >&2
    for p in "${pids[@]}"; do wait "$p" || true; done
    "$lab" down "$name"
    name=""
done

python3 - "$work/cells" <<'EOF'
import statistics, sys
from collections import defaultdict

cells = defaultdict(lambda: {"started": 0, "published": 0, "durations": []})
with open(sys.argv[1]) as f:
    next(f)
    for row in f:
        _, loss, delay, retries, log = row.split()
        c = cells[(int(loss), int(delay), int(retries))]
        start = None
        for line in open(log):
            t, _, text = line.rstrip("\n").partition(" ")
            if text == "oskvel::RefreshStatus":
                start = float(t)
            elif start is not None and (text.startswith("rvSize is ") or text in ("receive failed", "send failed")):
                c["started"] += 1
                if text.startswith("rvSize is "):
                    c["published"] += 1
                    c["durations"].append((float(t) - start) * 1000)
                start = None

def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))]

print("| loss each way | delay each way | apduRetries | rounds published / started | round, median | round, p99 |")
print("| ---: | ---: | ---: | ---: | ---: | ---: |")
for (loss, delay, retries) in sorted(cells):
    c = cells[(loss, delay, retries)]
    d = c["durations"]
    share = 100.0 * c["published"] / c["started"] if c["started"] else 0.0
    med = f'{statistics.median(d):.0f} ms' if d else "-"
    tail = f'{p99(d):.0f} ms' if d else "-"
    jitter = f" +- {delay // 4}" if delay else ""
    print(f'| {loss} % | {delay}{jitter} ms | {retries} | {c["published"]} / {c["started"]} ({share:.1f} %) | {med} | {tail} |')
EOF
echo "netlab-bench: logs in $work" >&2
