#!/usr/bin/env bash
# The demo: the dev host reading the simulated device. Lands with the dev host.
set -euo pipefail
echo "built $1/oskvel.so; the dev host and the simulator come next: then this starts the simulator"
echo "on a loopback port and runs the dev host against it for three rounds."
