#!/usr/bin/env bash
# The fleet demo: one Mosquitto broker on a free localhost port, three simulated robots (each a
# motion_sim, a level0_node and an l0bridge in private IPC, mount and PID namespaces, as a user
# of its own when run as root: tools/scripts/fleet-robot.sh), and
# `l0bridge fleet` showing them all and sending each robot a goto of its own, stamped with its
# send time (sent_at), as the bridge refuses commands older than 2 s.
#   tools/scripts/fleet-demo.sh BUILD_DIR     (make fleet-demo builds BUILD_DIR and runs this)
# BUILD_DIR's serial port must lie in a directory of its own: each robot mounts a private
# tmpfs there, so that the three simulators' links do not meet.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build-fleet}" && pwd) || exit 1
BIN=$BUILD/bin
PORT_PATH=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
LINK_DIR=$(dirname "$PORT_PATH")
OUT=$BUILD/fleet-demo
PREFIX=fleet
ROBOTS=(r1 r2 r3)
# One goal each: x mm, y mm, heading degrees.
GOALS=("400 0 0" "0 400 90" "-300 -300 180")
FLEET_NAME=fleet-demo
# shellcheck source-path=SCRIPTDIR source=fleet-lib.sh
. "$HERE/fleet-lib.sh"

for exe in motion_sim level0_node l0bridge; do
    [ -x "$BIN/$exe" ] || { echo "fleet-demo: $BIN/$exe is missing; build first" >&2; exit 1; }
done
fleet_find_mosquitto
if [ "$LINK_DIR" = "$BUILD" ] || [ "$LINK_DIR" = / ]; then
    echo "fleet-demo: the serial port $PORT_PATH needs a directory of its own" >&2
    exit 1
fi

rm -rf "$OUT"
mkdir -p "$OUT" "$LINK_DIR"
chmod 755 "$OUT"
# Each robot a user of its own (no account needed): one node's command queue per user, as the
# per-user message-queue limit wants (tools/scripts/fleet-robot.sh).
UID_BASE=${FLEET_UID_BASE:-30000}
trap 'fleet_stop_all; exit 130' INT TERM
trap fleet_stop_all EXIT

fleet_start_broker
echo "== mosquitto on 127.0.0.1:$PORT (pid $BROKER_PID)"

for r in "${ROBOTS[@]}"; do
    n=$((${#ROBOT_PIDS[@]} + 1))
    fleet_start_robot "$r" "$((UID_BASE + n))"
    echo "== robot $r: motion_sim, level0_node, l0bridge in private namespaces, as uid" \
        "$((UID_BASE + n)) when run as root (logs in $OUT/$r)"
done

ARGS=(--broker "127.0.0.1:$PORT" --prefix "$PREFIX" --timeout 90 --interval 2)
for i in "${!ROBOTS[@]}"; do
    # shellcheck disable=SC2206
    g=(${GOALS[$i]})
    ARGS+=(--goto "${ROBOTS[$i]}" "${g[@]}")
done
echo "== l0bridge fleet ${ARGS[*]}"
"$BIN/l0bridge" fleet "${ARGS[@]}"
RC=$?
fleet_stop_all

echo "== true poses of the simulated robots against their goals"
for i in "${!ROBOTS[@]}"; do
    r=${ROBOTS[$i]}
    if [ -s "$OUT/$r/true_pose.txt" ]; then
        read -r TX TY TT <"$OUT/$r/true_pose.txt"
        # shellcheck disable=SC2206
        g=(${GOALS[$i]})
        awk -v r="$r" -v tx="$TX" -v ty="$TY" -v tt="$TT" -v gx="${g[0]}" -v gy="${g[1]}" \
            -v gt="${g[2]}" 'BEGIN {
            e = gt - tt; while (e > 180) e -= 360; while (e <= -180) e += 360
            printf "%s: true (%.1f, %.1f, %.2f), goal (%s, %s, %s): %.1f mm, %.2f deg off\n",
                   r, tx, ty, tt, gx, gy, gt, sqrt((gx-tx)^2 + (gy-ty)^2), (e < 0 ? -e : e) + 0
        }'
    else
        echo "$r: no true pose written (see $OUT/$r/sim.log)"
    fi
done
if [ "$RC" -eq 0 ]; then echo "fleet-demo: every robot reached its goal"; else echo "fleet-demo: FAILED (fleet exit $RC)"; fi
exit "$RC"
