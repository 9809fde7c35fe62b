#!/usr/bin/env bash
# The simulated robot in a world: motion_sim with tools/sim/worlds/room.world, the Level-0 node
# and l0ctl goto, whose goals lie beyond the table's edge and beyond a box. The robot stops at
# each by itself; what the node reported and a plot of the world with the true path remain.
# Usage: tools/scripts/world-demo.sh BUILD_DIR (make world-demo does this, in private namespaces).
set -u

BUILD=$(cd "${1:-build-rel}" && pwd) || exit 1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TOOLS=$BUILD/bin
OUT=$BUILD/world-demo
WORLD=$ROOT/tools/sim/worlds/room.world
PORT=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
for exe in motion_sim level0_node l0ctl; do
    [ -x "$TOOLS/$exe" ] || { echo "world-demo: $TOOLS/$exe is missing; build first" >&2; exit 1; }
done
DEMO_NAME=world-demo
# shellcheck source-path=SCRIPTDIR source=demo-lib.sh
. "$ROOT/tools/scripts/demo-lib.sh"

rm -rf "$OUT"
mkdir -p "$OUT"
SIM_PID=""
NODE_PID=""
WATCH_PID=""
stop_all() {
    # Only what this script started, by pid; the simulator completes its track on SIGTERM.
    for pid in "$WATCH_PID" "$NODE_PID" "$SIM_PID"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    WATCH_PID=""
    NODE_PID=""
    SIM_PID=""
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

echo "== motion_sim --world $WORLD on $PORT"
demo_start_sim --world "$WORLD" --trace "$OUT/true_track.txt"
head -n 1 "$OUT/motion_sim.log"

echo "== level0_node in $OUT (logs in $OUT/logs)"
demo_start_node

RC=0
# One goto; its exit status must be `want`.
run_goto() {
    local want=$1
    shift
    echo "== l0ctl goto $*"
    "$TOOLS/l0ctl" goto "$@" --timeout 30 2>&1
    local rc=$?
    echo "   (exit $rc)"
    [ "$rc" -eq "$want" ] || { echo "world-demo: expected exit $want"; RC=1; }
}
status_lines() {
    "$TOOLS/l0ctl" status | grep -E '^(pose|distance|safety):' | sed 's/^/   /'
}

# Straight on to 2 m: the table ends at 1.5 m, and the front cliff points see it first.
run_goto 3 2000 0 0
status_lines
# Backing away from the edge is allowed.
run_goto 0 1100 0 0
# To the left, past the box on the table: what the node reports on the way is kept.
"$TOOLS/l0ctl" watch --json >"$OUT/watch.jsonl" 2>/dev/null &
WATCH_PID=$!
run_goto 3 1100 1400 90 --plot "$OUT/world_path.svg" --world "$WORLD" \
    --true-track "$OUT/true_track.txt"
sleep 0.3
kill "$WATCH_PID" 2>/dev/null && wait "$WATCH_PID" 2>/dev/null
WATCH_PID=""
status_lines

echo "== what the node reported on the way to the box (l0ctl watch --json: every 10th change, and the abort)"
# pose y, the execution state, the two distance readings raw and in centimetres, the conditions.
sed -n 's/.*"y_mm": \([-0-9.]*\).*"exec": "\([A-Za-z0-9_]*\)".*"ir_left_raw": \([0-9]*\), "ir_left_cm": \([^,]*\), "ir_right_raw": \([0-9]*\), "ir_right_cm": \([^,]*\), "conditions": \[\([^]]*\)\].*/\1 \2 \3 \4 \5 \6 \7/p' \
    "$OUT/watch.jsonl" | awk '
    function cm(raw, v) { return raw > 2800 ? "closer than 10 cm" : v == "null" ? "nothing in range" : v " cm" }
    function show(f, conditions) {
        printf "   y %6.1f mm  left %4d raw (%s)  right %4d raw (%s)  %s%s\n", f[1], f[3], cm(f[3], f[4]),
               f[5], cm(f[5], f[6]), f[2], conditions
    }
    $1 > 5 && !done {
        split($0, f, " ")
        rest = ""
        for (i = 7; i <= NF; i++) rest = rest (i > 7 ? " " : "") $i
        if ($2 ~ /ABORT/) { show(f, "  " rest); done = 1 } else if (n++ % 10 == 0) show(f, "")
    }'

stop_all
echo "== simulator"
tail -n 1 "$OUT/motion_sim.log"
if [ -s "$OUT/true_track.txt" ]; then
    read -r _ TX TY TT L R < <(tail -n 1 "$OUT/true_track.txt")
    echo "true end: ($TX, $TY, $TT), the box's near side at y 750: $(awk -v y="$TY" 'BEGIN { printf "%.1f", 750 - y }') mm from the centre (body radius 100)"
fi
echo "== plot: $OUT/world_path.svg; true track: $OUT/true_track.txt; the node's reports: $OUT/watch.jsonl"
if [ "$RC" -eq 0 ]; then
    echo "world-demo: stopped at the edge and at the box by itself"
else
    echo "world-demo: FAILED"
fi
exit "$RC"
