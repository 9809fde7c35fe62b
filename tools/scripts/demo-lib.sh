# What the single-robot demos share: the simulator on the build's serial link and the Level-0
# node beside it, each started and checked before the demo goes on. Sourced, not run. The
# caller sets DEMO_NAME (its name in messages), TOOLS, PORT and OUT, and SIM_PID and NODE_PID
# for its stop_all.
# shellcheck shell=bash

# demo_start_sim ARGS...: motion_sim on $PORT with ARGS, its output in $OUT/motion_sim.log; sets
# SIM_PID once its link is there, ends the script when it did not start.
demo_start_sim() {
    "$TOOLS/motion_sim" --link "$PORT" "$@" >"$OUT/motion_sim.log" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 50); do [ -e "$PORT" ] && break; sleep 0.1; done
    # It refuses a link that another simulator still holds: then it has already ended.
    if [ ! -e "$PORT" ] || ! kill -0 "$SIM_PID" 2>/dev/null; then
        cat "$OUT/motion_sim.log"
        echo "$DEMO_NAME: motion_sim did not start" >&2
        exit 1
    fi
}

# The node in $OUT, its output in $OUT/level0_node.log; sets NODE_PID once l0ctl reads it, ends
# the script when it did not start.
demo_start_node() {
    (cd "$OUT" && exec "$TOOLS/level0_node") >"$OUT/level0_node.log" 2>&1 &
    NODE_PID=$!
    # The node recreates its channels at start and its queue 100 ms later.
    sleep 1
    if ! kill -0 "$NODE_PID" 2>/dev/null || ! "$TOOLS/l0ctl" watch --once >/dev/null; then
        cat "$OUT/level0_node.log"
        echo "$DEMO_NAME: level0_node did not start" >&2
        exit 1
    fi
}
