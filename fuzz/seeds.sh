#!/usr/bin/env bash
# fuzz/seeds.sh OUTDIR: captures real BACnet traffic on a test LAN and writes it to
# OUTDIR/frames.txt (one datagram a line: "LABEL HEX"), from which fuzz/seeds.py makes the seed
# corpus. Run by hand (root: network namespaces and the capture), not by CI:
#
#   BACNET_STACK=/tmp/bacnet-stack NODE_PEERS=/tmp/peers bash fuzz/seeds.sh /tmp/seeds
#   python3 fuzz/seeds.py /tmp/seeds/frames.txt fuzz/corpus
#
# BACNET_STACK is bacnet-stack built with BACDL=bip (bacserv, bacrp, bacrpm, bacwp, bacwi, baciam;
# ../shared/peers/README.md says how), NODE_PEERS the npm peers after `npm ci`, BUILD the
# project's build (default build/default). On a LAN of scripts/netlab.sh: bacnet-stack's bacserv
# (device 1234) on d1, bacnet-sim (device 2222) and the npm simulated device on d2; from the host
# namespace oskvel-host discover and read, bacnet-stack's clients and the npm client ask them; then
# bacnet-sim on BACnet/IPv6 (::1) in the host namespace, asked by oskvel-host. tshark captures every
# UDP datagram of the host namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

OUT=${1:?usage: fuzz/seeds.sh OUTDIR}
BUILD=${BUILD:-$ROOT/build/default}
BS=${BACNET_STACK:?BACNET_STACK: a bacnet-stack tree built with BACDL=bip}
PEERS=${NODE_PEERS:?NODE_PEERS: the npm peers after npm ci}

if [ -z "${NETLAB_NAME:-}" ]; then
    mkdir -p "$OUT"
    OUT=$(cd "$OUT" && pwd)
    exec bash "$ROOT/scripts/netlab.sh" with 2 bash "$0" "$OUT"
fi

ns_of() { awk -v r="$1" '$1 == r {print $2}' <<<"$NETLAB_HOSTS"; }
addr_of() { awk -v r="$1" '$1 == r {print $3}' <<<"$NETLAB_HOSTS"; }
HOST_NS=$(ns_of host) D1_NS=$(ns_of d1) D2_NS=$(ns_of d2)
D1=$(addr_of d1) D2=$(addr_of d2)
BROADCAST=${D1%.*}.255
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# A client's run, LABEL naming whose requests it sends: bounded, its failure (a device that does
# not answer) no reason to stop.
ask() {
    local label=$1
    shift
    echo "$(date +%s.%N) $label" >>"$OUT/phases.txt"
    inns "$HOST_NS" timeout 20 env BACNET_IFACE=eth0 "$@" >>"$OUT/clients.log" 2>&1 || true
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

rm -f "$OUT/lan.pcapng" "$OUT/clients.log" "$OUT/phases.txt"
inns "$HOST_NS" tshark -i any -f udp -q -w "$OUT/lan.pcapng" 2>"$OUT/tshark.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "Capturing on" "$OUT/tshark.log" && break; sleep 0.1; done
sleep 0.5

objects=$OUT/objects.txt
printf '22220 62 Supply air\n22223 98 Humidit\xc3\xa9\n22226 95 Analog input 22226\n' >"$objects"
inns "$D1_NS" env BACNET_IFACE=eth0 "$BS/apps/server/bacserv" 1234 >"$OUT/bacserv.log" 2>&1 &
pids+=($!)
inns "$D2_NS" "$BUILD/tools/bacnet-sim" --host "$D2" --port 47808 --device-instance 2222 --name "sim 2222" \
    --objects "$objects" --duration 120 >"$OUT/sim.log" 2>&1 &
pids+=($!)
inns "$D2_NS" node "$PEERS/sim-device.js" --host "$D2" --port 47809 --duration 120 --log "$OUT/npm-sim.log" \
    >/dev/null 2>&1 &
pids+=($!)
sleep 2

host=$BUILD/oskvel-host
# The project's client: Who-Is (unicast, ranged, broadcast), I-Am, ReadPropertyMultiple and
# ReadProperty with names and units, against all three devices.
ask oskvel "$host" discover --target "$D1" --timeout 2
ask oskvel "$host" discover --target "$D2" --range 2222-2222 --timeout 2
ask oskvel "$host" discover --target "$D2:47809" --timeout 2
ask oskvel "$host" discover --broadcast "$BROADCAST" --local-port 47808 --timeout 2 --no-objects
ask oskvel "$host" read --ip "$D2" --names --instance 22220 --instance 22223 --instance 22221
ask oskvel "$host" read --ip "$D2" --port 47809 --instance 22220 --instance 22229 --instance 5
ask oskvel "$host" read --ip "$D1" --names --instance 1 --instance 2

# bacnet-stack's clients: Who-Is and I-Am, ReadProperty of a REAL, an array, a bit string and an
# unknown object, ReadPropertyMultiple with per-property errors, WriteProperty of a BOOLEAN and a
# REAL with a priority, and one refused.
bs=$BS/apps
ask bacnet_stack "$bs/whois/bacwi"
ask bacnet_stack "$bs/whois/bacwi" 2222 2222
ask bacnet_stack "$bs/iam/baciam"
ask bacnet_stack "$bs/readprop/bacrp" 2222 analog-input 22220 present-value
ask bacnet_stack "$bs/readprop/bacrp" 2222 device 2222 object-list
ask bacnet_stack "$bs/readprop/bacrp" 2222 analog-input 22223 object-name
ask bacnet_stack "$bs/readprop/bacrp" 1234 device 1234 protocol-services-supported
ask bacnet_stack "$bs/readprop/bacrp" 1234 device 1234 object-name
ask bacnet_stack "$bs/readprop/bacrp" 1234 analog-input 99 present-value
ask bacnet_stack "$bs/readprop/bacrp" 1234 characterstring-value 1 present-value
ask bacnet_stack "$bs/readprop/bacrp" 1234 bitstring-value 1 present-value
ask bacnet_stack "$bs/readprop/bacrp" 1234 multi-state-value 1 present-value
ask bacnet_stack "$bs/readpropm/bacrpm" 2222 analog-input 22220 object-name,units,present-value,status-flags,out-of-service
ask bacnet_stack "$bs/readpropm/bacrpm" 2222 device 2222 all
ask bacnet_stack "$bs/readpropm/bacrpm" 1234 device 1234 object-name,vendor-name,segmentation-supported analog-input 99 object-name
ask bacnet_stack "$bs/readpropm/bacrpm" 1234 analog-input 1 all
ask bacnet_stack "$bs/writeprop/bacwp" 2222 analog-input 22220 out-of-service 0 -1 1 1
ask bacnet_stack "$bs/writeprop/bacwp" 2222 analog-input 22220 present-value 8 -1 4 25.5
ask bacnet_stack "$bs/writeprop/bacwp" 2222 device 2222 object-name 0 -1 7 renamed
ask bacnet_stack "$bs/writeprop/bacwp" 1234 analog-value 1 present-value 8 -1 4 1.5
ask bacnet_stack "$bs/writeprop/bacwp" 1234 analog-value 9 present-value 0 -1 4 1.5

# Requests no client here sends, written by hand, for what the devices refuse them with (Reject,
# Abort): a ReadProperty without its property, a segmented one, a confirmed service no device
# knows, a ReadPropertyMultiple and a WriteProperty whose first tag is wrong.
echo "$(date +%s.%N) crafted" >>"$OUT/phases.txt"
inns "$HOST_NS" python3 - "$D1" "$D2" <<'EOF'
import socket, sys, time
requests = ["810a000f010400050a0c0c00000001", "810a0013010408050b00040c0c000000011955",
            "810a000a010400050c40", "810a000c010400050d0e0900", "810a000c010400050e0f0900"]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for device in sys.argv[1:]:
    for r in requests:
        s.sendto(bytes.fromhex(r), (device, 47808))
        time.sleep(0.05)
time.sleep(0.5)
EOF

# On loopback in the host namespace: bacnet-sim on BACnet/IP for the npm client, which asks
# loopback only, and on BACnet/IPv6: address resolution, unicast and the broadcast Who-Is.
inns "$HOST_NS" "$BUILD/tools/bacnet-sim" --host 127.0.0.1 --port 47821 --duration 30 >"$OUT/sim-lo.log" 2>&1 &
pids+=($!)
inns "$HOST_NS" "$BUILD/tools/bacnet-sim" --host ::1 --port 47820 --duration 30 >"$OUT/sim6.log" 2>&1 &
pids+=($!)
sleep 1
ask npm_client node "$PEERS/read9.js" --target 127.0.0.1:47821 --rounds 1
ask npm_client node "$PEERS/rp.js" 127.0.0.1:47821 0 22221 85
ask npm_client node "$PEERS/rp.js" 127.0.0.1:47821 0 22220 85 3
ask oskvel "$host" read --ip ::1 --port 47820 --names --instance 22220 --instance 22221
ask oskvel "$host" discover --target "[::1]:47820" --timeout 2

sleep 1
cleanup
pids=()
trap - EXIT

# Each datagram with who sent it: a device by its address, a client by the run it came in.
tshark -r "$OUT/lan.pcapng" -T fields -e frame.time_epoch -e ip.src -e ipv6.src -e udp.srcport -e udp.payload \
    2>/dev/null |
    awk -F'\t' -v d1="$D1" -v d2="$D2" -v phases="$OUT/phases.txt" '
        BEGIN { n = 0; while ((getline line < phases) > 0) { split(line, f, " "); at[++n] = f[1]; who[n] = f[2] } }
        $5 == "" { next }
        {
            src = ($2 != "" ? $2 : $3); port = $4
            if (src == d1) label = "bacserv"
            else if (src == d2 && port == 47809) label = "npm_sim"
            else if (src == d2) label = "sim"
            else if (src == "::1" && port == 47820) label = "sim6"
            else if (src == "127.0.0.1" && port == 47821) label = "sim"
            else { label = "client"; for (i = 1; i <= n; i++) if (at[i] <= $1) label = who[i] }
            print label, $5
        }' >"$OUT/frames.txt"
echo "$(wc -l <"$OUT/frames.txt") datagrams in $OUT/frames.txt"
