#!/usr/bin/env bash
# The robot live for Foxglove and Lichtblick: the simulated controller in a room, the Level-0
# node and l0view with teleop, and a scripted viewer (tests/js/view_demo_client.mjs, on the
# Foxglove protocol's own client) that prints what it receives and drives the robot a little.
# Usage: tools/scripts/view-demo.sh BUILD_DIR [PORT] (make view-demo). With VIEW_HOLD=1 it then
# keeps the stack up for a real viewer until Ctrl-C. Runs in private IPC namespaces.
set -u

HERE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build-rel}" && pwd) || exit 1
VIEW_PORT=${2:-8765}
TOOLS=$BUILD/bin
OUT=$BUILD/view-demo
PORT=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
for exe in motion_sim level0_node l0view; do
    [ -x "$TOOLS/$exe" ] || { echo "view-demo: $TOOLS/$exe is missing; build first" >&2; exit 1; }
done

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

echo "== motion_sim in tools/sim/worlds/room.world on $PORT"
"$TOOLS/motion_sim" --link "$PORT" --world "$HERE/tools/sim/worlds/room.world" \
    >"$OUT/motion_sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -e "$PORT" ] && break; sleep 0.1; done
echo "== level0_node in $OUT"
(cd "$OUT" && exec "$TOOLS/level0_node") >"$OUT/level0_node.log" 2>&1 &
PIDS+=($!)
sleep 1
echo "== l0view --allow-teleop on ws://127.0.0.1:$VIEW_PORT (log in $OUT/l0view.log)"
"$TOOLS/l0view" --listen "127.0.0.1:$VIEW_PORT" --allow-teleop >"$OUT/l0view.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q 'listening on' "$OUT/l0view.log" && break; sleep 0.1; done
grep -q 'listening on' "$OUT/l0view.log" || { cat "$OUT/l0view.log"; exit 1; }
echo "== a scripted viewer"
node "$HERE/tests/js/view_demo_client.mjs" "ws://127.0.0.1:$VIEW_PORT" 8
RC=$?
echo "== l0view's log"
cat "$OUT/l0view.log"
if [ "${VIEW_HOLD:-0}" = 1 ]; then
    echo "== open ws://127.0.0.1:$VIEW_PORT in Foxglove or Lichtblick; Ctrl-C ends the demo"
    wait "${PIDS[0]}"
fi
exit $RC
