# shellcheck shell=bash
# Sourced by the bench scripts: devices_config N PORT FILE writes a dev host config of N devices,
# ids 1..N, each reading 127.0.0.1:PORT.
devices_config() {
    awk -v n="$1" -v port="$2" 'BEGIN {
        printf "{\"devices\": ["
        for (i = 1; i <= n; i++) printf "%s\n  {\"id\": %d, \"settings\": {\"ip\": \"127.0.0.1\", \"port\": %d}}", (i > 1 ? "," : ""), i, port
        printf "\n]}\n"
    }' > "$3"
}
