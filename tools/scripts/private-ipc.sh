#!/usr/bin/env bash
# Runs a command in private IPC, mount and PID namespaces, with a fresh /dev/shm and
# /dev/mqueue: the node's channel names are global to a machine, so several nodes (tests run
# side by side, the robots of a fleet demo) each get their own. Needs root or a user namespace.
#   tools/scripts/private-ipc.sh COMMAND [ARG...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
userns=()
if [ "$(id -u)" -ne 0 ]; then userns=(--user --map-root-user); fi
exec unshare "${userns[@]}" --ipc --mount --pid --fork --mount-proc --propagation private \
  bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
           mkdir -p /dev/mqueue && mount -t mqueue mqueue /dev/mqueue &&
           exec "$@"' private-ipc "$@"
