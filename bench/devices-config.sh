# shellcheck shell=bash
# Sourced by the bench scripts: devices_config N PORTS FILE writes a dev host config of N devices,
# ids 1..N, each reading 127.0.0.1 at one of PORTS (one port, or several apart by spaces, dealt
# in turn); start_simulators COUNT WORKDIR starts COUNT bacnet-sim ($SIM) on ports of their own.
devices_config() {
    awk -v n="$1" -v ports="$2" 'BEGIN {
        k = split(ports, p, " ")
        printf "{\"devices\": ["
        for (i = 1; i <= n; i++)
            printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d}}", (i > 1 ? "," : ""), i, p[(i - 1) % k + 1]
        printf "\n]}\n"
    }' > "$3"
}

# Adds the simulators' pids to the caller's sim_pids and their ports to its ports; fails when
# one has not said its port within 5 s.
start_simulators() {
    local s
    for s in $(seq 1 "$1"); do
        rm -f "$2/sim-$s.port"
        "$SIM" --port 0 --ready-file "$2/sim-$s.port" >"$2/sim-$s.out" 2>&1 &
        sim_pids+=($!)
    done
    for s in $(seq 1 "$1"); do
        for _ in $(seq 1 100); do [ -s "$2/sim-$s.port" ] && break; sleep 0.05; done
        [ -s "$2/sim-$s.port" ] || { echo "bacnet-sim $s did not start: $(cat "$2/sim-$s.out")" >&2; return 1; }
        ports+=("$(cat "$2/sim-$s.port")")
    done
}
