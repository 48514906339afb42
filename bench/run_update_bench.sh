#!/usr/bin/env bash
# Times whole `qv3 update` runs on a file that is rebuilt (version 3530) and one that is kept as it is (3540),
# each beside `cp` of the same file, with peak memory from /usr/bin/time -v. Warm cache: each file is read once
# before it is timed.
#
#   bench/run_update_bench.sh            (QV3_BENCH_RECORDS to change the 1,000,000 records)
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
bin=build/default/bin
data=build/default/bench-data/update
scripts/deps.sh time
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3

rm -rf "$data"
mkdir -p "$data"
"$bin/qv3-gen" --records "$records" --version 3530 "$data/Old.QV3"
"$bin/qv3-gen" --records "$records" --version 3540 "$data/Current.QV3"

measure() { # measure LABEL BYTES COMMAND...: wall time, throughput and peak memory of one run
  local label=$1 bytes=$2
  shift 2
  local log
  log=$(mktemp)
  /usr/bin/time -v "$@" >/dev/null 2>"$log"
  local wall rss
  wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log")
  rm -f "$log"
  awk -v label="$label" -v bytes="$bytes" -v wall="$wall" -v kb="$rss" 'BEGIN {
    n = split(wall, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]
    printf "%-22s %8.2f s  %8.0f MB/s  peak %7.1f MiB = %.2f x file\n", label, s, bytes / s / 1e6, kb / 1024, kb * 1024 / bytes
  }'
}

for name in Old Current; do
  file=$data/$name.QV3
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null # warm the cache
  echo "$name.QV3: $bytes bytes, $records records"
  measure "  qv3 update" "$bytes" "$bin/qv3" update "$file"
  measure "  cp" "$bytes" cp "$file" "$data/$name-copy.QV3"
  rm -f "$data/$name"-*.qv3 "$data/$name-copy.QV3"
done
