#!/usr/bin/env bash
# Times `qv3 update --jobs N` on a batch of small files (2,000 files of 100 records by default) for N = 1 and 2,
# beside `cp` of the same files, best of several runs each, warm cache. Prints each time and the ratios.
#
#   bench/run_jobs_bench.sh   (QV3_BENCH_FILES, QV3_BENCH_RECORDS, QV3_BENCH_RUNS to change 2000, 100, 5)
set -euo pipefail

cd "$(dirname "$0")/.."
files=${QV3_BENCH_FILES:-2000}
records=${QV3_BENCH_RECORDS:-100}
runs=${QV3_BENCH_RUNS:-5}
bin=build/default/bin
data=build/default/bench-data/jobs
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3 >/dev/null

rm -rf "$data"
mkdir -p "$data/in"
"$bin/qv3-gen" --records "$records" --version 3530 "$data/one.QV3" >/dev/null
for i in $(seq -w 1 "$files"); do cp "$data/one.QV3" "$data/in/F$i.QV3"; done
cat "$data"/in/* >/dev/null

best() { # best LABEL COMMAND...: the shortest wall time of $runs runs, outputs removed before each
  local label=$1 best=
  shift
  for _ in $(seq "$runs"); do
    find "$data/in" -name '*-1.qv3' -delete
    rm -rf "$data/copy" && mkdir "$data/copy"
    sync
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v b="$best" -v s="$start" -v e="$end" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  printf '%-28s %8.3f s\n' "$label" "$best" >&2
  echo "$best"
}

cp_time=$(best "cp of $files files" cp -r "$data/in/." "$data/copy/")
j1=$(best "qv3 update --jobs 1" "$bin/qv3" update -r "$data/in" --jobs 1)
j2=$(best "qv3 update --jobs 2" "$bin/qv3" update -r "$data/in" --jobs 2)
awk -v c="$cp_time" -v a="$j1" -v b="$j2" 'BEGIN {
  printf "--jobs 1 / cp: %.2f   --jobs 2 / cp: %.2f   speed-up of --jobs 2 over --jobs 1: %.2f\n", a / c, b / c, a / b
}'
rm -rf "$data"
