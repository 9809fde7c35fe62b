#!/usr/bin/env bash
# The fleet bench: N simulated robots on one Mosquitto broker, as tools/scripts/fleet-demo.sh
# runs three, measured by bench/fleet_probe: an idle phase, then a command phase (a 5 degree
# turn for every robot every 2 s, stamped with sent_at); one table row each.
#   tools/scripts/fleet-bench.sh BUILD_DIR N [IDLE_S] [COMMAND_S]   (make fleet-bench N=...)
# As root each robot runs as a user of its own (uid FLEET_UID_BASE + i, no account needed), so
# that no user holds more than one node's command queue: the per-user limit of message-queue
# bytes (RLIMIT_MSGQUEUE, 819200 bytes by default, counted across IPC namespaces) fits about
# nine. As another user every robot is that user; the soft limit is raised to the hard one,
# which holds N / 9 * 819200 bytes only where the administrator allows it (ulimit -Hq;
# "msgqueue" in /etc/security/limits.conf).
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: fleet-bench.sh BUILD_DIR N [IDLE_S] [COMMAND_S]}" && pwd) || exit 1
N=${2:?usage: fleet-bench.sh BUILD_DIR N [IDLE_S] [COMMAND_S]}
IDLE_S=${3:-30}
COMMAND_S=${4:-30}
UID_BASE=${FLEET_UID_BASE:-30000}
BIN=$BUILD/bin
PORT_PATH=$(sed -n 's/^ROBOT_SERIAL_PORT:STRING=//p' "$BUILD/CMakeCache.txt")
OUT=$BUILD/fleet-bench
PREFIX=fleet
PROBE=$BUILD/bench/fleet_probe
FLEET_NAME=fleet-bench
ROBOTS=()
for ((i = 1; i <= N; i++)); do ROBOTS+=("$(printf 'r%03d' "$i")"); done
# shellcheck source-path=SCRIPTDIR source=fleet-lib.sh
. "$HERE/fleet-lib.sh"

for exe in "$BIN/motion_sim" "$BIN/level0_node" "$BIN/l0bridge" "$PROBE"; do
    [ -x "$exe" ] || { echo "fleet-bench: $exe is missing; build first" >&2; exit 1; }
done
fleet_find_mosquitto
if [ "$(dirname "$PORT_PATH")" = "$BUILD" ]; then
    echo "fleet-bench: the serial port $PORT_PATH needs a directory of its own" >&2
    exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
    ulimit -q "$(ulimit -Hq)" 2>/dev/null
    echo "fleet-bench: not root, so every robot is this user; message-queue limit $(ulimit -q) bytes"
fi

rm -rf "$OUT"
mkdir -p "$OUT" "$(dirname "$PORT_PATH")"
chmod 755 "$OUT"
trap 'fleet_stop_all; exit 130' INT TERM
trap fleet_stop_all EXIT

fleet_start_broker 'max_queued_messages 10000\n'
for ((i = 1; i <= N; i++)); do fleet_start_robot "${ROBOTS[i - 1]}" "$((UID_BASE + i))"; done
echo "fleet-bench: $N robots on 127.0.0.1:$PORT, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" \
    "at the start; logs in $OUT"
"$PROBE" --broker "127.0.0.1:$PORT" --prefix "$PREFIX" --robots "$N" --dir "$OUT" \
    --broker-pid "$BROKER_PID" --idle "$IDLE_S" --command "$COMMAND_S"
RC=$?
echo "fleet-bench: load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit "$RC"
