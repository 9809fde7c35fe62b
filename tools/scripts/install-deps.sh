#!/usr/bin/env bash
# Installs the Debian packages a build needs; quiet and quick when they are all present.
#   tools/scripts/install-deps.sh          host build, tests, benchmarks
#   tools/scripts/install-deps.sh arm      + cross compiler and emulator for the robot build
#   tools/scripts/install-deps.sh fuzz     + clang with libFuzzer for make fuzz
set -euo pipefail

# l0bridge: the Mosquitto client library and nlohmann-json; the broker, its command-line
# clients and openssl (certificates of the TLS test) for the tests and the fleet demo.
pkgs=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev
      libopencv-core-dev libopencv-imgproc-dev
      libmosquitto-dev nlohmann-json3-dev mosquitto mosquitto-clients openssl)
if [ "${1:-}" = arm ]; then
  pkgs+=(g++-arm-linux-gnueabihf qemu-user dpkg-dev)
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
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
