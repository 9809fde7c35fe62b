#!/usr/bin/env bash
# Installs the Debian packages a build needs; silent and quick when they are all present.
#   tools/scripts/install-deps.sh          host build, tests, benchmarks
#   tools/scripts/install-deps.sh arm      + cross compiler and emulator for the robot build
#   tools/scripts/install-deps.sh fuzz     + clang with libFuzzer for make fuzz
#   tools/scripts/install-deps.sh deb      + what make deb and its checks use
set -euo pipefail

# l0bridge: the Mosquitto client library, OpenSSL's headers and nlohmann-json; the broker, its
# command-line clients and openssl (certificates of the TLS test) for the tests and the fleet
# demo.
# l0ros: Cyclone DDS's C library and its IDL compiler idlc.
# l0view: websocketpp (headers) on standalone asio.
# The flight recordings: libpcap reads them (l0rec, motion_sim --replay), tshark with the
# project's dissector shows them in the tests; l0rec's MCAP export compresses with zstd or lz4
# and checks with zlib's CRC-32; make export-perf times it with GNU time.
pkgs=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev
      libopencv-core-dev libopencv-imgproc-dev
      libmosquitto-dev libssl-dev nlohmann-json3-dev mosquitto mosquitto-clients openssl
      cyclonedds-dev cyclonedds-tools libpcap-dev tshark libwebsocketpp-dev libasio-dev)
pkgs+=(libzstd-dev liblz4-dev zlib1g-dev time)
if [ "${1:-}" = arm ]; then
  pkgs+=(g++-arm-linux-gnueabihf qemu-user dpkg-dev)
fi
if [ "${1:-}" = deb ]; then
  # dpkg-shlibdeps for the packages' dependencies, lintian to check them, debootstrap and
  # systemd-analyze for tools/scripts/deb-check.sh.
  pkgs+=(dpkg-dev lintian debootstrap systemd)
fi
if [ "${1:-}" = fuzz ]; then
  pkgs+=(clang libclang-rt-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The tests' independent peers run on Node.js (tests/js): Debian's nodejs and npm, unless a
# node with its npm is there already (another vendor's package holds npm inside its nodejs).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

# The peers themselves, exactly as tests/js/package-lock.json pins them, into tests/js; the
# tests download nothing. Skipped while the installed tree was made from this very lockfile.
install_js_peers() {
  local js lock stamp
  js="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/js" && pwd)"
  lock="$js/package-lock.json"
  stamp="$js/node_modules/.installed-from-lock"
  cmp -s "$lock" "$stamp" 2>/dev/null && return 0
  echo "install-deps: installing the tests' Node.js peers in $js"
  # No install scripts: the peers are plain JavaScript and WebAssembly.
  (cd "$js" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$lock" "$stamp"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_js_peers
  exit 0
fi

# A fresh machine's automatic updates hold apt's locks for minutes after boot.
lock_wait=300
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")

echo "install-deps: installing ${missing[*]}"
# The lock timeout covers dpkg's lock only; update takes the package lists' lock, which apt
# does not wait for, so a held one is retried here.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
deadline=$((SECONDS + lock_wait))
until "${apt[@]}" update 2>&1 | tee "$log"; do
  if ! grep -q 'Could not get lock' "$log" || [ $SECONDS -ge $deadline ]; then
    echo "install-deps: apt-get update failed" >&2
    exit 1
  fi
  echo "install-deps: another package manager holds the package lists; waiting"
  sleep 5
done
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
install_js_peers
