#!/usr/bin/env bash
# l0rec export of a recording of the recorder's default cap (16 MB): the wall time and peak
# memory of each compression, best of three, and the file sizes. `make export-perf`.
#   tools/scripts/export-perf.sh BUILD_DIR [MB]
set -euo pipefail
build=${1:?usage: export-perf.sh BUILD_DIR [MB]}
mb=${2:-16}
dir="$build/export-perf"
mkdir -p "$dir"
rec="$dir/flight_${mb}mb.pcapng"
"$build/bench/make_recording" --mb "$mb" --out "$rec"
pcap_bytes=$(stat -c %s "$rec")
printf '%-12s %10s %12s %14s %10s\n' compression "time (s)" "peak (MB)" "size (bytes)" "of pcapng"
for c in zstd lz4 none; do
  out="$dir/flight_${mb}mb-$c.mcap"
  best=""
  peak=""
  for _ in 1 2 3; do
    line=$(/usr/bin/time -f '%e %M' "$build/bin/l0rec" export --mcap "$out" --compression "$c" \
           "$rec" 2>&1 >/dev/null | tail -1)
    t=${line% *}
    m=${line#* }
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    if [ -z "$peak" ] || [ "$m" -gt "$peak" ]; then peak=$m; fi
  done
  size=$(stat -c %s "$out")
  printf '%-12s %10s %12.1f %14s %9.2fx\n' "$c" "$best" "$(awk "BEGIN{print $peak/1024}")" \
         "$size" "$(awk "BEGIN{print $size/$pcap_bytes}")"
done
echo "pcapng: $pcap_bytes bytes"
