#!/usr/bin/env bash
# l0view's cost on the real stack (make view-perf): latency from a frame's arrival to a client's
# message, CPU and memory with 1 and then 4 reading clients, then memory beside one client that
# never reads. Usage: tools/scripts/view-perf.sh BUILD_DIR SECONDS STALL_SECONDS, in private
# IPC namespaces.
set -eu
HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
export L0VIEW=$BUILD/bin/l0view LEVEL0_NODE=$BUILD/bin/level0_node MOTION_SIM=$BUILD/bin/motion_sim
export L0CTL=$BUILD/bin/l0ctl
export ROBOT_SERIAL_PORT=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
cd "$BUILD"
node "$HERE/tests/js/l0view_perf.mjs" latency 1 "$2"
node "$HERE/tests/js/l0view_perf.mjs" latency 4 "$2"
node "$HERE/tests/js/l0view_perf.mjs" stall "$3"
