#!/usr/bin/env bash
# One simulated robot of a fleet, run inside its private namespaces (tools/scripts/private-ipc.sh):
# its own serial link directory (a private tmpfs), then its motion_sim, level0_node and l0bridge,
# each in DIR and logging there, until the file DIR/stop appears.
#   fleet-robot.sh BIN PORT_PATH DIR ROBOT BROKER_PORT PREFIX [UID]
# With UID (and as root) the three processes run as that user and group, so that each robot's
# node has a user of its own: the per-user limit of message-queue bytes (RLIMIT_MSGQUEUE, 819200
# by default, counted across IPC namespaces) holds the command queues of about nine nodes.
set -u
BIN=$1 PORT_PATH=$2 DIR=$3 ROBOT=$4 PORT=$5 PREFIX=$6 AS=${7:-}
LINK_DIR=$(dirname "$PORT_PATH")
mount -t tmpfs -o mode=0755 tmpfs "$LINK_DIR" || exit 1
run=()
if [ -n "$AS" ] && [ "$(id -u)" -eq 0 ]; then
    chown "$AS:$AS" "$LINK_DIR" "$DIR" || exit 1
    run=(setpriv --reuid="$AS" --regid="$AS" --clear-groups --)
fi
cd "$DIR" || exit 1
"${run[@]}" "$BIN/motion_sim" --pose-file "$DIR/true_pose.txt" >sim.log 2>&1 &
SIM=$!
for _ in $(seq 50); do [ -e "$PORT_PATH" ] && break; sleep 0.1; done
"${run[@]}" "$BIN/level0_node" >node.log 2>&1 &
NODE=$!
"${run[@]}" "$BIN/l0bridge" --broker "127.0.0.1:$PORT" --prefix "$PREFIX" --robot "$ROBOT" \
    >bridge.log 2>&1 &
BRIDGE=$!
while [ ! -e stop ]; do sleep 0.2; done
kill "$BRIDGE"; wait "$BRIDGE"
kill "$NODE"; wait "$NODE"
kill "$SIM"; wait "$SIM"
