#!/usr/bin/env bash
# How -r's walk and its up-to-date check grow with the files of one folder: `qv3 update -r --dry-run` over one
# folder of 10,000 and of 100,000 small data files (none with an output, so that every file is read and
# classified), and over the same 100,000 files each with its output beside it (every file passed over by the time
# its output carries). The figure is the time per file of the large folder as a ratio to that of the small one:
# linear growth gives 1. Best of QV3_BENCH_RUNS (5) runs of each, all in one run of this script.
#
#   bench/run_walk_bench.sh            (QV3_BENCH_SMALL, QV3_BENCH_LARGE to change the 10,000 and 100,000)
set -euo pipefail

cd "$(dirname "$0")/.."
small=${QV3_BENCH_SMALL:-10000}
large=${QV3_BENCH_LARGE:-100000}
runs=${QV3_BENCH_RUNS:-5}
bin=build/default/bin
data=build/default/bench-data/walk
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3 >/dev/null

# count files of the same bytes, F000000.QV3 and on, in folder $2: one process cuts them from one stream.
make_folder() {
  local count=$1 folder=$2 size
  rm -rf "$folder"
  mkdir -p "$folder"
  size=$(stat -c %s "$data/One.QV3")
  for ((i = 0; i < count; i++)); do cat "$data/One.QV3"; done | split -b "$size" -a 6 -d --additional-suffix=.QV3 - "$folder/F"
}
best() { # best COMMAND...: the shortest wall time of $runs runs, in seconds
  local best=""
  for ((r = 0; r < runs; r++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

mkdir -p "$data"
"$bin/qv3-gen" --records 2 --version 3540 "$data/One.QV3" >/dev/null
make_folder "$small" "$data/small"
make_folder "$large" "$data/large"
t_small=$(best "$bin/qv3" update -r --dry-run -q --no-progress "$data/small")
t_large=$(best "$bin/qv3" update -r --dry-run -q --no-progress "$data/large")
"$bin/qv3" update -r -q --no-progress -j 4 "$data/large" >/dev/null 2>&1
t_done=$(best "$bin/qv3" update -r --dry-run -q --no-progress "$data/large")
awk -v s="$t_small" -v l="$t_large" -v d="$t_done" -v ns="$small" -v nl="$large" 'BEGIN {
  ps = s / ns * 1e6; pl = l / nl * 1e6; pd = d / nl * 1e6
  printf "-r --dry-run, one folder of %d files:            %8.3f s  %6.1f us per file\n", ns, s, ps
  printf "-r --dry-run, one folder of %d files:           %8.3f s  %6.1f us per file  (%.2fx per file)\n", nl, l, pl, pl / ps
  printf "-r --dry-run, %d files each with its output:    %8.3f s  %6.1f us per source (%.2fx per file)\n", nl, d, pd, pd / ps
}'
rm -rf "$data"
