#!/usr/bin/env bash
# Builds the armhf sysroot of the robot build from Debian's packages:
#   tools/scripts/arm-sysroot.sh DIR
# The host's dpkg never learns about armhf (adding a foreign architecture there upgrades
# host packages, libc6 among them, with no way back). apt runs with its own state, cache
# and architecture beside DIR, resolves the closure of the packages below, downloads it,
# and the packages are only unpacked. Nothing happens when DIR is already complete.
set -euo pipefail

root=$(realpath -m "${1:?usage: tools/scripts/arm-sysroot.sh DIR}")
arch=armhf
triple=arm-linux-gnueabihf
# Runtime for the emulator, and what the tests, the benchmarks and the image code link.
want=(libc6 libstdc++6 libgtest-dev libgmock-dev libbenchmark-dev libopencv-core-dev
  libopencv-imgproc-dev libmosquitto-dev libssl-dev nlohmann-json3-dev)

[ "$root" != / ] || { echo "arm-sysroot: refusing to use / as the sysroot" >&2; exit 1; }
stamp=$root/.complete
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${want[*]}" ]; then exit 0; fi

state=$root-apt
rm -rf "$root"
mkdir -p "$root" "$state/lists/partial" "$state/archives/partial" "$state/sources.list.d" \
  "$state/preferences.d"
: >"$state/status"
cp /etc/apt/sources.list "$state/" 2>/dev/null || : >"$state/sources.list"
find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
  -exec cp {} "$state/sources.list.d/" \;

apt_opts=(-q -o Dir::State="$state" -o Dir::State::Lists="$state/lists"
  -o Dir::State::status="$state/status" -o Dir::Cache="$state" -o Dir::Cache::Archives="$state/archives"
  -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/sources.list.d"
  -o Dir::Etc::PreferencesParts="$state/preferences.d" -o Dir::Log="$state"
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o Debug::NoLocking=true -o APT::Install-Recommends=false -o APT::Sandbox::User=root)

echo "arm-sysroot: resolving and downloading the $arch packages into $state"
apt_step() {
  local log=$state/$1.log
  apt-get "${apt_opts[@]}" "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}
apt_step update
apt_step install -y --download-only "${want[@]}"
# Versions that the archive no longer lists would be unpacked over the current ones.
apt_step autoclean

# Headers and link libraries of the C/C++ runtime come from the cross toolchain; a second
# copy on the include path would shadow the compiler's own.
mapfile -t cross < <(dpkg-query -W -f '${Package}\n' '*-dev-armhf-cross' 2>/dev/null |
  sed 's/-armhf-cross$//')
n=0
for deb in "$state"/archives/*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  if printf '%s\n' "${cross[@]}" | grep -qxF "$pkg"; then continue; fi
  dpkg-deb -x "$deb" "$root"
  n=$((n + 1))
done

# Absolute links would point into the host when the emulator or the linker follows them.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$(readlink "$link")")" "$link"
done

# Libraries chosen by update-alternatives (BLAS, LAPACK) live in subdirectories; their
# maintainer scripts, which would link them into place, never run here.
libdir=$root/usr/lib/$triple
find "$libdir" -mindepth 2 -name 'lib*.so.[0-9]*' | sort | while read -r lib; do
  name=$(basename "$lib")
  [ -e "$libdir/$name" ] || ln -s "$(realpath -m --relative-to="$libdir" "$lib")" "$libdir/$name"
done

if [ ! -e "$root/lib/ld-linux-armhf.so.3" ] || [ ! -e "$libdir/libopencv_core.so" ]; then
  echo "arm-sysroot: incomplete sysroot in $root" >&2
  exit 1
fi
echo "${want[*]}" >"$stamp"
echo "arm-sysroot: $n packages unpacked into $root ($(du -sh "$root" | cut -f1))"
