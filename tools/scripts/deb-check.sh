#!/usr/bin/env bash
# The package on a fresh Debian 12 as a robot gets it: installs it into a chroot made by
# debootstrap, verifies the units, starts motion_sim and the node from the unit's own command
# line and the installed settings as their users, and has a non-root member of the group
# `robot` run `l0ctl status`; a user outside the group must be refused with the group's name.
# Slow (a debootstrap, several minutes): not part of `make test`. Needs root.
#   tools/scripts/deb-check.sh build-deb/robot-level0_<v>_amd64.deb [CHROOT_DIR]
set -euo pipefail
deb=$(readlink -f "${1:-}")
root=${2:-/tmp/robot-level0-chroot}
[ -f "$deb" ] || { echo "usage: $0 PACKAGE.deb [CHROOT_DIR]" >&2; exit 2; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
    command -v debootstrap >/dev/null || apt-get install -y debootstrap
    debootstrap --variant=minbase --include=systemd,adduser,udev bookworm "$root" \
        http://deb.debian.org/debian
fi
cp "$deb" "$root/tmp/"
# The Level-1 example, built here against the -dev package beside the robot package (the chroot
# has no compiler), to be run in the chroot as a member of the group.
dev=$(dirname "$deb")/$(basename "$deb" | sed 's/^robot-level0_/robot-level0-dev_/')
example=""
if [ -f "$dev" ]; then
    devroot=$(mktemp -d)
    dpkg-deb -x "$dev" "$devroot"
    src=$(cd "$(dirname "$0")/../.." && pwd)/examples/record_reader.cpp
    g++ -std=c++17 -O2 -I"$devroot/usr/include/robot_level0" "$src" \
        -L"$devroot/usr/lib/$(gcc -print-multiarch)" -lNodeChannels -lrt -pthread \
        -o "$root/usr/local/bin/record_reader"
    rm -rf "$devroot"
    example=record_reader
fi
# Private namespaces: the chroot's /dev/shm and /dev/mqueue are its own, its processes end
# with the check.
exec unshare --ipc --mount --pid --fork --mount-proc --propagation private \
    bash -s "$root" "$(basename "$deb")" "$example" <<'INNER'
set -euo pipefail
root=$1 deb=$2 example=${3:-}
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mkdir -p "$root/dev/mqueue" "$root/dev/pts"
mount -t mqueue mqueue "$root/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
[ -e "$root/dev/ptmx" ] || ln -s pts/ptmx "$root/dev/ptmx"
mount --bind /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
inr() { chroot "$root" "$@"; }

echo "== apt install ./$deb"
inr apt-get update -qq
inr env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./tmp/$deb" | tail -2
inr id level0; inr id l0bridge; inr getent group robot

echo "== systemd-analyze verify"
inr bash -c 'systemd-analyze verify /lib/systemd/system/level0_node.service \
    /lib/systemd/system/l0bridge.service $(ls /lib/systemd/system/l0ros.service \
    /lib/systemd/system/l0view.service 2>/dev/null)' &&
    echo "verify: clean"

echo "== systemd-analyze security: the node 1.5 at most, the networked services 2.0"
for goal in level0_node:15 l0bridge:20 l0ros:20; do
    unit=/lib/systemd/system/${goal%%:*}.service
    [ -f "$root$unit" ] || continue
    inr systemd-analyze security --offline=true --threshold="${goal##*:}" "$unit" | tail -1
done

echo "== the node from its unit, with motion_sim on the configured port"
inr install -d -o level0 -g robot /run/robot-sim
sed -i 's|^PORT=.*|PORT=/run/robot-sim/controller|' "$root/etc/robot-level0/level0.conf"
inr install -d -o level0 -g robot /var/log/level0_node
cmd=$(inr bash -c 'grep ^ExecStart= /lib/systemd/system/level0_node.service | cut -d= -f2-')
echo "ExecStart: $cmd"
# The unit's Environment, then its EnvironmentFile, then its command line, as systemd does it
# (unbraced \$VAR splits into words, unset gives none).
inr runuser -u level0 -g robot -- bash -c 'umask 0007
    export PORT=/dev/robot-controller LOG_DIR=/var/log/level0_node LOG_MAX_MB=64
    set -a; . /etc/robot-level0/level0.conf; set +a
    motion_sim --link /run/robot-sim/controller >/tmp/sim.out 2>&1 &
    eval "exec '"$cmd"'"' >/tmp/node.out 2>&1 &
for _ in $(seq 50); do inr test -e /dev/shm/shm_node01_status && break; sleep 0.2; done
sleep 1
ls -l "$root/dev/shm" "$root/dev/mqueue"

echo "== a member of robot"
inr useradd -m -G robot alice 2>/dev/null || true
inr runuser -u alice -- l0ctl status
if [ -n "$example" ]; then
    echo "== the Level-1 example as a member of robot"
    inr runuser -u alice -- "$example" 3
fi
echo "== a user outside robot"
inr useradd -m bob 2>/dev/null || true
if inr runuser -u bob -- l0ctl send forward 100; then echo "bob was not refused"; exit 1; fi
echo "== done"
INNER
