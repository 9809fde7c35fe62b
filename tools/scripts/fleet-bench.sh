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

for exe in "$BIN/motion_sim" "$BIN/level0_node" "$BIN/l0bridge" "$PROBE"; do
    [ -x "$exe" ] || { echo "fleet-bench: $exe is missing; build first" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "fleet-bench: no mosquitto broker (tools/scripts/install-deps.sh)" >&2; exit 1; }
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
BROKER_PID=""
ROBOT_PIDS=()
stop_all() {
    for ((i = 1; i <= N; i++)); do touch "$OUT/$(printf 'r%03d' "$i")/stop" 2>/dev/null; done
    for pid in "${ROBOT_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            for child in $(pgrep -P "$pid"); do kill -KILL "$child" 2>/dev/null; done
            kill -KILL "$pid" 2>/dev/null
        fi
        wait "$pid" 2>/dev/null
    done
    ROBOT_PIDS=()
    if [ -n "$BROKER_PID" ]; then
        kill "$BROKER_PID" 2>/dev/null
        wait "$BROKER_PID" 2>/dev/null
        BROKER_PID=""
    fi
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# A free port: the broker itself tells, by failing to listen on a taken one. Without
# set_tcp_nodelay it would hold each result for the acknowledgement of the message before it.
for _ in $(seq 20); do
    PORT=$((20000 + RANDOM % 40000))
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\nmax_queued_messages 10000\n' \
        "$PORT" >"$OUT/mosquitto.conf"
    "$MOSQUITTO" -c "$OUT/mosquitto.conf" >"$OUT/broker.log" 2>&1 &
    BROKER_PID=$!
    sleep 0.5
    kill -0 "$BROKER_PID" 2>/dev/null && break
    wait "$BROKER_PID" 2>/dev/null
    BROKER_PID=""
done
[ -n "$BROKER_PID" ] || { cat "$OUT/broker.log"; echo "fleet-bench: the broker did not start" >&2; exit 1; }

for ((i = 1; i <= N; i++)); do
    r=$(printf 'r%03d' "$i")
    mkdir -p "$OUT/$r"
    "$HERE/private-ipc.sh" "$HERE/fleet-robot.sh" "$BIN" "$PORT_PATH" "$OUT/$r" "$r" "$PORT" \
        "$PREFIX" "$((UID_BASE + i))" >"$OUT/$r/namespace.log" 2>&1 &
    ROBOT_PIDS+=($!)
done
echo "fleet-bench: $N robots on 127.0.0.1:$PORT, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" \
    "at the start; logs in $OUT"
"$PROBE" --broker "127.0.0.1:$PORT" --prefix "$PREFIX" --robots "$N" --dir "$OUT" \
    --broker-pid "$BROKER_PID" --idle "$IDLE_S" --command "$COMMAND_S"
RC=$?
echo "fleet-bench: load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit "$RC"
