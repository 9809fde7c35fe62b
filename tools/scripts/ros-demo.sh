#!/usr/bin/env bash
# The robot on ROS 2's wire: the simulated controller, the Level-0 node and l0ros, with the
# project's own ROS 2 peer (ros_peer) sending a goal_pose as rviz's "2D Goal Pose" does and
# printing odom as it arrives. Usage: tools/scripts/ros-demo.sh BUILD_DIR (make ros-demo).
# Runs in private namespaces (the node's channel names are global) on a domain of its own
# with localhost-only discovery.
set -u

BUILD=$(cd "${1:-build-rel}" && pwd) || exit 1
TOOLS=$BUILD/bin
OUT=$BUILD/ros-demo
PORT=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
for exe in motion_sim level0_node l0ros ros_peer; do
    [ -x "$TOOLS/$exe" ] || { echo "ros-demo: $TOOLS/$exe is missing; build first" >&2; exit 1; }
done
export ROS_DOMAIN_ID=${ROS_DOMAIN_ID:-42}
export CYCLONEDDS_URI=${CYCLONEDDS_URI:-'<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex><Peers><Peer address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>'}

rm -rf "$OUT"
mkdir -p "$OUT"
PIDS=()
stop_all() {
    # Only what this script started, by pid, the last started first.
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[$i]}" 2>/dev/null && wait "${PIDS[$i]}" 2>/dev/null
    done
    PIDS=()
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

echo "== motion_sim on $PORT"
"$TOOLS/motion_sim" --link "$PORT" >"$OUT/motion_sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -e "$PORT" ] && break; sleep 0.1; done
echo "== level0_node in $OUT"
(cd "$OUT" && exec "$TOOLS/level0_node") >"$OUT/level0_node.log" 2>&1 &
PIDS+=($!)
sleep 1
echo "== l0ros on ROS 2 domain $ROS_DOMAIN_ID (log in $OUT/l0ros.log)"
"$TOOLS/l0ros" >"$OUT/l0ros.log" 2>&1 &
PIDS+=($!)
echo "== ros_peer: goal_pose (0.5 m, 0.3 m, 90 deg) in odom, then odom as it arrives"
"$TOOLS/ros_peer" goal 0.5 0.3 90 --seconds 40
RC=$?
echo "== diagnostics"
"$TOOLS/ros_peer" echo diagnostics --seconds 1.2
exit $RC
