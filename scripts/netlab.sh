#!/usr/bin/env bash
# A test LAN in network namespaces: a dev-host namespace and N device namespaces, each joined by a
# veth pair to a bridge in a namespace of its own, so nothing is added to the machine's own
# network. Faults per device link: random loss and partitions by nftables in the device's
# namespace, delay and jitter by a vde hub and wirefilter spliced into its link on the bridge side.
# Needs root.
#
#   netlab.sh up NAME N [--owner PID] [--max-seconds S] [--far M]
#       Builds NAME-br, NAME-host (address .1) and NAME-d1..NAME-dN (.11, .12, ...) in a private
#       10.213.X.0/24, X drawn per run among those the machine does not use, and prints one line
#       per namespace: "host NAME-host 10.213.X.1", "d1 NAME-d1 10.213.X.11", ... With --owner,
#       a guard takes it all down once PID has gone, or after S seconds (default 900) in any case;
#       it starts before the first namespace. NAME is taken first, atomically: an `up` of a NAME
#       that is up or being built fails and touches nothing. With --far M, a second subnet
#       10.213.Y.0/24 on a bridge of its own (NAME-br2) with M namespaces NAME-e1..NAME-eM (.11,
#       ...), and an IP router between the two, NAME-rt (10.213.X.254 and 10.213.Y.254, the
#       default route of every other namespace); printed as "router NAME-rt 10.213.X.254" and
#       "e1 NAME-e1 10.213.Y.11", ... Broadcasts stay on their subnet, as on a site.
#   netlab.sh down NAME          ends every process in NAME's namespaces and deletes them
#   netlab.sh loss NAME DEV P [in|out|both]   drops P % of DEV's datagrams (0 clears; default both:
#                                             "in" is what reaches the device, "out" what it sends)
#   netlab.sh cut NAME DEV       drops everything to and from DEV, until
#   netlab.sh heal NAME DEV
#   netlab.sh delay NAME DEV MS [JITTER]      delays both directions by MS ms, +- JITTER ms
#   netlab.sh with N CMD...      up under a name of its own, CMD with NETLAB_NAME and the lines of up
#                                in NETLAB_HOSTS, then down on every way out
# NAME must be short enough for namespace names ([A-Za-z0-9-], up to 40 characters).
set -euo pipefail

die() { echo "netlab: $*" >&2; exit 1; }

lan_to_remove=""  # what the EXIT trap takes down

need_root() {
    [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, nftables)"
}

check_name() {
    [[ "$1" =~ ^[A-Za-z0-9-]{1,40}$ ]] || die "name \"$1\" is not 1-40 letters, digits and hyphens"
}

state_dir() { echo "${TMPDIR:-/tmp}/netlab-$1"; }

# The namespaces of NAME, whatever state the LAN is in.
namespaces() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-(br|br2|host|rt|d[0-9]+|e[0-9]+)$" || true
}

# A third octet for 10.213.X.0/24 that no address of the machine's own namespace is in, nor $1.
pick_subnet() {
    local used x i
    used=$(ip -4 -o addr show | awk '{print $4}')
    for i in $(seq 1 50); do
        x=$((RANDOM % 250 + 1))
        [ "$x" = "${1:-}" ] && continue
        grep -q "^10\.213\.$x\." <<<"$used" || { echo "$x"; return; }
    done
    die "no free 10.213.X.0/24 found"
}

# One namespace NS with address ADDR/24 on eth0, joined to bridge namespace BR by its port P.
add_node() {
    local ns=$1 addr=$2 br=$3 port=$4
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Each end is named in its own namespace only, so parallel LANs never clash.
    ip -n "$ns" link add eth0 type veth peer name "$port" netns "$br"
    ip -n "$ns" addr add "$addr/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$br" link set "$port" master br0
    ip -n "$br" link set "$port" up
}

add_bridge() {
    local br=$1
    ip netns add "$br"
    ip -n "$br" link set lo up
    ip -n "$br" link add br0 type bridge
    ip -n "$br" link set br0 up
    # The bridge forwards from the start (no STP learning delay).
    ip netns exec "$br" sh -c 'echo 0 > /sys/class/net/br0/bridge/forward_delay' 2>/dev/null || true
}

cmd_down() {
    local name=$1 ns pid pass
    check_name "$name"
    need_root
    # Processes first (simulators, hosts, vde daemons): a namespace with processes in it outlives
    # its name.
    for pass in 1 2; do
        for ns in $(namespaces "$name"); do
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                [ "$pid" = "$$" ] && continue
                kill "$([ $pass = 1 ] && echo -TERM || echo -KILL)" "$pid" 2>/dev/null || true
            done
        done
        [ $pass = 1 ] && sleep 0.2
    done
    for ns in $(namespaces "$name"); do ip netns delete "$ns" 2>/dev/null || true; done
    rm -rf "$(state_dir "$name")"
}

cmd_up() {
    local name=$1 count=$2 owner="" max=900 far=0
    shift 2
    while [ $# -gt 0 ]; do
        case "$1" in
            --owner) owner=$2; shift 2 ;;
            --max-seconds) max=$2; shift 2 ;;
            --far) far=$2; shift 2 ;;
            *) die "up: unknown option $1" ;;
        esac
    done
    check_name "$name"
    [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 200 ] || die "up: N must be 1-200"
    [[ "$far" =~ ^[0-9]+$ ]] && [ "$far" -le 50 ] || die "up: --far M must be 0-50"
    need_root
    command -v nft >/dev/null || die "nft not found (Debian package nftables)"

    # The name is taken before anything else, by one atomic mkdir: of two `up` of one name, the
    # loser stops here and has nothing to take down; the winner's EXIT trap and guard are set
    # only once the name is its own.
    local dir x br=$name-br claim
    dir=$(state_dir "$name")
    mkdir "$dir" 2>/dev/null || die "a LAN named $name exists already, or is being built ($dir; netlab.sh down $name clears it)"
    if [ -n "$(namespaces "$name")" ]; then
        rmdir "$dir"
        die "a LAN named $name exists already"
    fi
    claim=$$-$RANDOM$RANDOM
    echo "$claim" >"$dir/claim"
    # A failure half way leaves nothing behind.
    lan_to_remove=$name
    trap '[ -z "$lan_to_remove" ] || cmd_down "$lan_to_remove" >/dev/null 2>&1 || true' EXIT
    trap 'exit 130' INT TERM
    # The guard before the first namespace: whatever becomes of this script (SIGKILL included),
    # what it built goes once the owner has. It takes down only the LAN of its own claim.
    if [ -n "$owner" ]; then
        local self
        self=$(readlink -f "$0")
        setsid -f bash -c 'for _ in $(seq 1 "$3"); do kill -0 "$2" 2>/dev/null || break; [ "$(cat "$5/claim" 2>/dev/null)" = "$6" ] || exit 0; sleep 1; done; [ "$(cat "$5/claim" 2>/dev/null)" = "$6" ] && exec "$1" down "$4"' \
            guard "$self" "$owner" "$max" "$name" "$dir" "$claim" </dev/null >/dev/null 2>&1
    fi
    x=$(pick_subnet)
    echo "$x" >"$dir/subnet"

    add_bridge "$br"
    local role addr i y rt=$name-rt
    for i in $(seq 0 "$count"); do
        if [ "$i" -eq 0 ]; then role=host; addr=10.213.$x.1; else role=d$i; addr=10.213.$x.$((10 + i)); fi
        add_node "$name-$role" "$addr" "$br" "p$role"
        echo "$role $name-$role $addr" >>"$dir/hosts"
    done
    if [ "$far" -gt 0 ]; then
        y=$(pick_subnet "$x")
        echo "$y" >>"$dir/subnet"
        add_bridge "$name-br2"
        # The router: eth0 on the first subnet, eth1 on the second, forwarding between them.
        add_node "$rt" "10.213.$x.254" "$br" prt
        ip -n "$rt" link add eth1 type veth peer name prt netns "$name-br2"
        ip -n "$rt" addr add "10.213.$y.254/24" dev eth1
        ip -n "$rt" link set eth1 up
        ip -n "$name-br2" link set prt master br0
        ip -n "$name-br2" link set prt up
        ip netns exec "$rt" sysctl -qw net.ipv4.ip_forward=1
        echo "router $rt 10.213.$x.254" >>"$dir/hosts"
        for i in $(seq 1 "$far"); do
            add_node "$name-e$i" "10.213.$y.$((10 + i))" "$name-br2" "pe$i"
            ip -n "$name-e$i" route add default via "10.213.$y.254"
            echo "e$i $name-e$i 10.213.$y.$((10 + i))" >>"$dir/hosts"
        done
        for i in $(seq 0 "$count"); do
            if [ "$i" -eq 0 ]; then role=host; else role=d$i; fi
            ip -n "$name-$role" route add default via "10.213.$x.254"
        done
    fi

    trap - EXIT INT TERM
    lan_to_remove=""
    cat "$dir/hosts"
}

# The namespace of DEV (d1, d2, ..., or e1, e2, ... on the far subnet) of NAME.
dev_ns() {
    check_name "$1"
    [[ "$2" =~ ^[de][0-9]+$ ]] || die "device \"$2\" is not d1, d2, ... or e1, e2, ..."
    ip netns list | awk '{print $1}' | grep -qx "$1-$2" || die "no namespace $1-$2"
    echo "$1-$2"
}

cmd_loss() {
    local ns percent=$3 dir=${4:-both}
    need_root
    ns=$(dev_ns "$1" "$2")
    [[ "$percent" =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ] || die "loss: P must be 0-100"
    ip netns exec "$ns" nft delete table inet netlab_loss 2>/dev/null || true
    [ "$percent" -eq 0 ] && return
    local rules="add table inet netlab_loss
add chain inet netlab_loss in { type filter hook input priority 0; }
add chain inet netlab_loss out { type filter hook output priority 0; }"
    case "$dir" in
        in | both) rules+=$'\n'"add rule inet netlab_loss in iifname eth0 numgen random mod 100 < $percent drop" ;;&
        out | both) rules+=$'\n'"add rule inet netlab_loss out oifname eth0 numgen random mod 100 < $percent drop" ;;
        in) ;;
        *) die "loss: direction must be in, out or both" ;;
    esac
    ip netns exec "$ns" nft -f - <<<"$rules"
}

cmd_cut() {
    local ns
    need_root
    ns=$(dev_ns "$1" "$2")
    ip netns exec "$ns" nft -f - <<EOF
add table inet netlab_cut
add chain inet netlab_cut in { type filter hook input priority -10; }
add chain inet netlab_cut out { type filter hook output priority -10; }
flush table inet netlab_cut
add rule inet netlab_cut in iifname eth0 drop
add rule inet netlab_cut out oifname eth0 drop
EOF
}

cmd_heal() {
    local ns
    need_root
    ns=$(dev_ns "$1" "$2")
    ip netns exec "$ns" nft delete table inet netlab_cut 2>/dev/null || true
}

# DEV's port on br0 moves to a bridge of its own with tap a<DEV>; a vde hub on that tap and
# wirefilter between the hub and tap b<DEV> on br0 delay what passes both ways. wirefilter runs
# on its own plugs, never through dpipe (which damages packets).
cmd_delay() {
    local name=$1 dev=$2 ms=$3 jitter=${4:-0} ns br=$1-br dir
    need_root
    ns=$(dev_ns "$name" "$dev")
    [[ "$dev" == e* ]] && br=$1-br2
    [[ "$ms" =~ ^[0-9]+$ ]] && [[ "$jitter" =~ ^[0-9]+$ ]] || die "delay: MS and JITTER are whole ms"
    command -v vde_switch >/dev/null || die "vde_switch not found (Debian package vde-switch)"
    command -v wirefilter >/dev/null || die "wirefilter not found (Debian package vde-wirefilter)"
    ip -n "$br" link show "b$dev" >/dev/null 2>&1 && die "delay: $dev is delayed already"
    dir=$(state_dir "$name")/vde-$dev
    mkdir -p "$dir"
    ip -n "$br" link add "l$dev" type bridge
    ip netns exec "$br" sh -c "echo 0 > /sys/class/net/l$dev/bridge/forward_delay" 2>/dev/null || true
    ip -n "$br" link set "l$dev" up
    ip -n "$br" tuntap add dev "a$dev" mode tap
    ip -n "$br" tuntap add dev "b$dev" mode tap
    ip -n "$br" link set "a$dev" master "l$dev"
    ip -n "$br" link set "b$dev" master br0
    ip -n "$br" link set "a$dev" up
    ip -n "$br" link set "b$dev" up
    ip -n "$br" link set "p$dev" master "l$dev"
    local amount=$ms
    [ "$jitter" -gt 0 ] && amount=$ms+$jitter
    ip netns exec "$br" vde_switch --daemon --hub --tap "a$dev" --sock "$dir/sw" \
        --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
    ip netns exec "$br" setsid -f sh -c "sleep infinity | wirefilter -v $dir/sw:tap://b$dev -d $amount" \
        </dev/null >"$dir/wirefilter.log" 2>&1
}

cmd_with() {
    local count=$1 name
    shift
    [ $# -gt 0 ] || die "with: no command"
    name=netlab-$$
    lan_to_remove=$name
    trap '[ -z "$lan_to_remove" ] || cmd_down "$lan_to_remove" >/dev/null 2>&1 || true' EXIT
    trap 'exit 130' INT TERM
    NETLAB_HOSTS=$(cmd_up "$name" "$count" --owner $$)
    export NETLAB_NAME=$name NETLAB_HOSTS
    local rc=0
    "$@" || rc=$?
    return "$rc"
}

[ $# -ge 1 ] || die "usage: netlab.sh up|down|loss|cut|heal|delay|with ... (see the head of the script)"
sub=$1
shift
case "$sub" in
    up) [ $# -ge 2 ] || die "usage: up NAME N [--owner PID] [--max-seconds S] [--far M]"; cmd_up "$@" ;;
    down) [ $# -eq 1 ] || die "usage: down NAME"; cmd_down "$1" ;;
    loss) [ $# -ge 3 ] || die "usage: loss NAME DEV P [in|out|both]"; cmd_loss "$@" ;;
    cut) [ $# -eq 2 ] || die "usage: cut NAME DEV"; cmd_cut "$@" ;;
    heal) [ $# -eq 2 ] || die "usage: heal NAME DEV"; cmd_heal "$@" ;;
    delay) [ $# -ge 3 ] || die "usage: delay NAME DEV MS [JITTER]"; cmd_delay "$@" ;;
    with) [ $# -ge 2 ] || die "usage: with N CMD..."; cmd_with "$@" ;;
    *) die "unknown subcommand $sub" ;;
esac
