#!/usr/bin/env bash
# Builds the benchmarks, writes a sample file of 1,000,000 records (QV3_BENCH_RECORDS to change), runs
# bench_engine on it, then measures the peak memory of a whole load with /usr/bin/time -v.
#
#   bench/run_bench.sh [bench_engine arguments, e.g. --benchmark_filter=Load]
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
bin=build/default/bin
data=build/default/bench-data
file=$data/sample-$records.QV3

scripts/deps.sh time
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3-load bench_engine

mkdir -p "$data"
"$bin/qv3-gen" --records "$records" --seed 1 "$file"
bytes=$(stat -c %s "$file")

echo
QV3_BENCH_FILE=$file "$bin/bench_engine" --benchmark_counters_tabular=true "$@"

echo
timelog=$(mktemp)
trap 'rm -f "$timelog"' EXIT
/usr/bin/time -v "$bin/qv3-load" "$file" 2>"$timelog"
rss_kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$timelog")
wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$timelog")
awk -v bytes="$bytes" -v kb="$rss_kb" -v wall="$wall" 'BEGIN {
  printf "file size:        %d bytes (%.1f MiB)\n", bytes, bytes / 1048576
  printf "peak RSS of load: %d KiB (%.1f MiB), wall %s\n", kb, kb / 1024, wall
  printf "peak RSS / file size: %.2f\n", kb * 1024 / bytes
}'
