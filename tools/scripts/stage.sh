#!/usr/bin/env bash
# One stage of `make demo`, reported on one line with the time it took:
#   tools/scripts/stage.sh [--show] NAME COMMAND [ARG...]
# Without --show the command's output is kept back and printed only when it fails, so that a
# first build does not bury the demo's own text.
set -u

show=0
if [ "${1:-}" = --show ]; then
  show=1
  shift
fi
[ $# -ge 2 ] || { echo "usage: $0 [--show] NAME COMMAND [ARG...]" >&2; exit 2; }
name=$1
shift

# Microseconds; the decimal separator of EPOCHREALTIME follows the locale.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
report() {
  local tenths=$((($(now_us) - start + 50000) / 100000))
  printf 'demo: %-13s %4d.%d s%s\n' "$name" $((tenths / 10)) $((tenths % 10)) "$1"
}

start=$(now_us)
if [ $show -eq 1 ]; then
  "$@"
  rc=$?
else
  log=$(mktemp)
  "$@" >"$log" 2>&1
  rc=$?
  [ $rc -eq 0 ] || cat "$log"
  rm -f "$log"
fi
if [ $rc -eq 0 ]; then report ""; else report "  FAILED (exit $rc)"; fi
exit $rc
