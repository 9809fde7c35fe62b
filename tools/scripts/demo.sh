#!/usr/bin/env bash
# The closed-loop demo: the simulated controller on the build's serial link, the Level-0 node,
# and l0ctl driving a tour of goal poses. Usage: tools/scripts/demo.sh BUILD_DIR (make demo does this).
set -u

BUILD=$(cd "${1:-build-rel}" && pwd) || exit 1
TOOLS=$BUILD/bin
OUT=$BUILD/demo
PORT=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
for exe in motion_sim level0_node l0ctl; do
    [ -x "$TOOLS/$exe" ] || { echo "demo: $TOOLS/$exe is missing; build first" >&2; exit 1; }
done
DEMO_NAME=demo
# shellcheck source-path=SCRIPTDIR source=demo-lib.sh
. "$(dirname "$0")/demo-lib.sh"
# A square of 60 cm and back home facing the start: (x mm, y mm, heading degrees) each.
TOUR=(600 0 0   600 600 90   0 600 180   0 0 0)
# Modest errors of a real robot: each straight run up to 5 % shorter than its wheels count, a
# gyro that drifts 5 degrees a minute. The loop closes on the dead-reckoned pose, so it still
# reaches every goal by its own estimate; the true track shows where the robot really went.
SIM_ERRORS=(--slip 5 --drift 5 --seed 1)

rm -rf "$OUT"
mkdir -p "$OUT"
SIM_PID=""
NODE_PID=""
stop_all() {
    # Only what this script started, by pid; the simulator completes its track on SIGTERM.
    [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    NODE_PID=""
    SIM_PID=""
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

echo "== motion_sim on $PORT, ${SIM_ERRORS[*]}"
demo_start_sim "${SIM_ERRORS[@]}" --trace "$OUT/true_track.txt"

echo "== level0_node in $OUT (logs in $OUT/logs)"
demo_start_node

echo "== l0ctl goto ${TOUR[*]}"
"$TOOLS/l0ctl" goto "${TOUR[@]}" --plot "$OUT/demo_path.svg" --true-track "$OUT/true_track.txt" \
    --pose-file "$OUT/dr_pose.txt" --timeout 50
RC=$?
sleep 0.2
# The true track ends here; the drop-out stage's simulator writes none.
kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
SIM_PID=""

# The controller drops off the line: first this simulator ending, then a new one that unplugs
# itself after a second and is back two seconds later. The node reconnects each time alone.
echo "== controller drop-outs: the simulator ends; a new one with --unplug-at 1 --unplug-for 2; l0ctl goto 200 0 0"
"$TOOLS/motion_sim" --link "$PORT" --unplug-at 1 --unplug-for 2 >"$OUT/motion_sim_dropout.log" 2>&1 &
SIM_PID=$!
RECONNECTED=""
for _ in $(seq 100); do
    if "$TOOLS/l0ctl" status --json 2>/dev/null | grep -q '"link": "up".*"reconnections": 2'; then
        RECONNECTED=yes
        break
    fi
    sleep 0.1
done
grep 'Serial Port' "$OUT/level0_node.log"
if [ -n "$RECONNECTED" ]; then
    "$TOOLS/l0ctl" goto 200 0 0 --timeout 20 | tail -n 1
    [ "${PIPESTATUS[0]}" -eq 0 ] || RC=1
else
    echo "demo: the node did not reconnect"
    RC=1
fi
stop_all

echo "== node link statistics (last block of its log)"
LOG=$(ls -t "$OUT"/logs/COM_UART_* 2>/dev/null | head -1)
if [ -n "$LOG" ]; then
    awk '/UART Communication statistics/ {block=""} {block=block $0 "\n"} END {printf "%s", block}' \
        "$LOG" | grep -v '^\s*$' | tail -n 12
else
    echo "(no log)"
fi
echo "== simulator"
tail -n 1 "$OUT/motion_sim.log"

if [ -s "$OUT/true_track.txt" ] && [ -s "$OUT/dr_pose.txt" ]; then
    read -r _ TX TY TT _ < <(tail -n 1 "$OUT/true_track.txt")
    read -r DX DY DT <"$OUT/dr_pose.txt"
    N=${#TOUR[@]}
    awk -v tx="$TX" -v ty="$TY" -v tt="$TT" -v dx="$DX" -v dy="$DY" -v dt="$DT" \
        -v gx="${TOUR[N-3]}" -v gy="${TOUR[N-2]}" -v gt="${TOUR[N-1]}" 'BEGIN {
        printf "final pose: true (%.1f, %.1f, %.2f), dead-reckoned (%.1f, %.1f, %.2f)\n",
               tx + 0, ty + 0, tt + 0, dx + 0, dy + 0, dt + 0
        # Heading differences folded into (-180, 180], printed without a minus on zero.
        e = dt - tt; while (e > 180) e -= 360; while (e <= -180) e += 360
        g = gt - tt; while (g > 180) g -= 360; while (g <= -180) g += 360
        printf "dead reckoning against the true pose: %.1f mm, %.2f deg\n",
               sqrt((dx-tx)^2 + (dy-ty)^2), (e < 0 ? -e : e) + 0
        printf "closing error of the true path (its end against the last goal): %.1f mm, %.2f deg\n",
               sqrt((gx-tx)^2 + (gy-ty)^2), (g < 0 ? -g : g) + 0
    }'
fi
echo "== plot: $OUT/demo_path.svg; true track: $OUT/true_track.txt"
if [ "$RC" -eq 0 ]; then
    echo "demo: every goal reached"
else
    echo "demo: FAILED (l0ctl exit $RC)"
fi
exit "$RC"
