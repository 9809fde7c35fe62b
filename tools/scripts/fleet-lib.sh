# What the fleet scripts share: one Mosquitto broker on a free localhost port, and the robots,
# each tools/scripts/fleet-robot.sh in private namespaces. Sourced, not run. The caller sets
# FLEET_NAME (its name in messages), HERE, BIN, PORT_PATH, OUT, PREFIX and ROBOTS (the robots'
# names) before it calls these.
# shellcheck shell=bash

BROKER_PID=""
ROBOT_PIDS=()

# Sets MOSQUITTO to the broker's program; ends the script when there is none.
fleet_find_mosquitto() {
    MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
    [ -x "$MOSQUITTO" ] || { echo "$FLEET_NAME: no mosquitto broker (tools/scripts/install-deps.sh)" >&2; exit 1; }
}

fleet_stop_all() {
    # Each robot stops its own processes when its stop file appears (the bridge says
    # "online false" on the way out); what still runs after that is killed by pid: the
    # namespace's first process, whose end ends every process in the namespace.
    for r in "${ROBOTS[@]}"; do touch "$OUT/$r/stop" 2>/dev/null; done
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

# fleet_start_broker [CONF_LINES]: a broker on a free port, with CONF_LINES (each ending in a
# newline) added to its configuration; sets PORT and BROKER_PID, ends the script when none
# starts. A free port: the broker itself tells, by failing to listen on a taken one. Without
# set_tcp_nodelay it would hold each message for the acknowledgement of the one before it.
fleet_start_broker() {
    local extra=${1:-}
    for _ in $(seq 20); do
        PORT=$((20000 + RANDOM % 40000))
        printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n%b' "$PORT" \
            "$extra" >"$OUT/mosquitto.conf"
        "$MOSQUITTO" -c "$OUT/mosquitto.conf" >"$OUT/broker.log" 2>&1 &
        BROKER_PID=$!
        sleep 0.5
        kill -0 "$BROKER_PID" 2>/dev/null && break
        wait "$BROKER_PID" 2>/dev/null
        BROKER_PID=""
    done
    [ -n "$BROKER_PID" ] || { cat "$OUT/broker.log"; echo "$FLEET_NAME: the broker did not start" >&2; exit 1; }
}

# fleet_start_robot NAME UID: robot NAME on the broker, as user UID when run as root; its logs
# in $OUT/NAME.
fleet_start_robot() {
    mkdir -p "$OUT/$1"
    "$HERE/private-ipc.sh" "$HERE/fleet-robot.sh" "$BIN" "$PORT_PATH" "$OUT/$1" "$1" "$PORT" \
        "$PREFIX" "$2" >"$OUT/$1/namespace.log" 2>&1 &
    ROBOT_PIDS+=($!)
}
