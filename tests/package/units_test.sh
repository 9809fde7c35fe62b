#!/usr/bin/env bash
# The installed units, played as systemd would run them (systemd is not PID 1 here): each
# unit passes `systemd-analyze verify` where that can judge it, and its ExecStart, with its
# Environment= and then its EnvironmentFile= applied, starts a program that takes those
# arguments. The node comes up on motion_sim at the configured port; the bridge starts for the
# configured broker. Run in private IPC namespaces (the node's channels are global).
#   units_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/usr
cmake --install "$build" --prefix "$prefix" --component runtime >/dev/null
units=$prefix/lib/systemd/system
conf=$prefix/etc/robot-level0/level0.conf
[ -f "$conf" ] || { echo "no settings installed at $conf"; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# systemd's own reading of each unit, where it can read one: it needs the unit's users to
# exist, which they do only on a robot.
for u in "$units"/*.service; do
    if getent passwd "$(sed -n 's/^User=//p' "$u")" >/dev/null; then
        systemd-analyze verify "$u"
    fi
done

# Prints the argv of unit $1's ExecStart, one argument a line, the way systemd builds it:
# Environment= first, EnvironmentFile= over it, then "${VAR}" as one argument and a bare
# "$VAR" split on blanks (an unset one gives none); %H is the host name.
played_argv() {
    local unit=$1
    (
        set -a
        for assignment in $(sed -n 's/^Environment=//p' "$unit" | sed "s/%H/$(hostname)/g"); do
            eval "$assignment"
        done
        file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
        [ -z "$file" ] || [ ! -f "$file" ] || . "$file"
        set +a
        for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
            if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
                for part in ${!BASH_REMATCH[1]:-}; do printf '%s\n' "$part"; done
            else
                while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
                    word=${word/"${BASH_REMATCH[0]}"/"${!BASH_REMATCH[1]:-}"}
                done
                printf '%s\n' "$word"
            fi
        done
    )
}

# The node: its settings name motion_sim's link, its log folder one of the test's.
sed -i "s|^PORT=.*|PORT=$work/controller|; s|^LOG_DIR=.*|LOG_DIR=$work/logs|" "$conf"
echo "LEVEL1_PID=4242" >>"$conf"
mapfile -t node_argv < <(played_argv "$units/level0_node.service")
printf 'node: %s\n' "${node_argv[*]}"
[ "${node_argv[0]}" = "$prefix/bin/level0_node" ] || { echo "node unit runs ${node_argv[0]}"; exit 1; }
for want in --wait-port "--port $work/controller" "--log-dir $work/logs" "--log-max-mb 64" \
    "--record-max-mb 16" 4242; do
    [[ " ${node_argv[*]} " == *" $want "* ]] || { echo "node unit lacks '$want'"; exit 1; }
done
# The node first: it waits for the port that motion_sim then makes.
"${node_argv[@]}" >"$work/node.out" 2>&1 &
pids+=($!)
node=$!
sleep 0.5
"$prefix/bin/motion_sim" --link "$work/controller" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    if "$prefix/bin/l0ctl" status 2>/dev/null | grep -q '^link: *up'; then break; fi
    sleep 0.1
done
"$prefix/bin/l0ctl" status | tee "$work/status.out"
grep -q '^link: *up' "$work/status.out" || { cat "$work/node.out"; exit 1; }
kill -TERM "$node"
rc=0
wait "$node" || rc=$?
[ "$rc" -eq 0 ] || { echo "node ended with $rc on SIGTERM"; cat "$work/node.out"; exit 1; }

# The bridge: its argv must be one it takes (it then waits for its broker).
if [ -f "$units/l0bridge.service" ]; then
    mapfile -t bridge_argv < <(played_argv "$units/l0bridge.service")
    printf 'bridge: %s\n' "${bridge_argv[*]}"
    "${bridge_argv[@]}" >"$work/bridge.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q ' on localhost:1883 under ' "$work/bridge.out" && break; sleep 0.1; done
    grep -q "robot $(hostname) on localhost:1883 under " "$work/bridge.out" ||
        { cat "$work/bridge.out"; exit 1; }
fi
# l0ros: its unit names the installed program, which runs from there.
if [ -f "$units/l0ros.service" ]; then
    mapfile -t ros_argv < <(played_argv "$units/l0ros.service")
    printf 'l0ros: %s\n' "${ros_argv[*]}"
    [ "${ros_argv[0]}" = "$prefix/bin/l0ros" ] || { echo "l0ros unit runs ${ros_argv[0]}"; exit 1; }
    "${ros_argv[@]}" --version
fi
# l0view: the settings' options reach it, and it takes them.
if [ -f "$units/l0view.service" ]; then
    echo 'VIEW_OPTIONS="--listen 127.0.0.1:1 --max-clients 2 --help"' >>"$conf"
    mapfile -t view_argv < <(played_argv "$units/l0view.service")
    printf 'l0view: %s\n' "${view_argv[*]}"
    [ "${view_argv[0]}" = "$prefix/bin/l0view" ] || { echo "l0view unit runs ${view_argv[0]}"; exit 1; }
    [ "${view_argv[*]:1}" = "--listen 127.0.0.1:1 --max-clients 2 --help" ] ||
        { echo "l0view unit passes ${view_argv[*]:1}"; exit 1; }
    "${view_argv[@]}" | grep -q '^usage: l0view'
fi
echo "units played: node, bridge, l0ros and l0view start from their ExecStart and settings"
