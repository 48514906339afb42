#!/usr/bin/env bash
# What syncing costs a batch of many small files: `qv3 update` of 2,000 files of 100 records each, as it runs (each
# output synced, then named, then its folder synced) and with fsync turned into a no-op by the test suite's fault
# library, beside the reference of `cp` + `sync` of each file. Best of QV3_BENCH_RUNS (3) runs of each.
#
#   bench/run_sync_bench.sh            (QV3_BENCH_FILES to change the 2,000 files)
set -euo pipefail

cd "$(dirname "$0")/.."
files=${QV3_BENCH_FILES:-2000}
runs=${QV3_BENCH_RUNS:-3}
bin=build/default/bin
preload=$PWD/build/default/tests/libqv3_fault_preload.so
data=build/default/bench-data/sync
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3 qv3_fault_preload

rm -rf "$data"
mkdir -p "$data/in" "$data/ref"
"$bin/qv3-gen" --records 100 --version 3530 "$data/One.QV3" >/dev/null
for ((i = 0; i < files; i++)); do cp "$data/One.QV3" "$data/in/F$i.QV3"; done
sync

clean() { rm -f "$data"/in/*.qv3 "$data"/ref/*; sync; }
best() { # best LABEL COMMAND...: the shortest wall time of $runs runs, in seconds
  local label=$1 best=""
  shift
  for ((r = 0; r < runs; r++)); do
    clean
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  printf '%-34s %8.3f s\n' "$label" "$best" >&2
  echo "$best"
}
copy_and_sync() {
  for f in "$data"/in/*.QV3; do
    cp "$f" "$data/ref/${f##*/}"
    sync "$data/ref/${f##*/}"
  done
}
copy_only() { for f in "$data"/in/*.QV3; do cp "$f" "$data/ref/${f##*/}"; done; }

echo "$files files of $(stat -c %s "$data/One.QV3") bytes, best of $runs runs"
synced=$(best "qv3 update, synced" "$bin/qv3" update "$data"/in/*.QV3)
unsynced=$(best "qv3 update, fsync a no-op" env LD_PRELOAD="$preload" QV3_FAULT_NO_SYNC=1 "$bin/qv3" update "$data"/in/*.QV3)
reference=$(best "cp + sync of each file" copy_and_sync)
copies=$(best "cp of each file" copy_only)
awk -v a="$synced" -v b="$unsynced" -v r="$reference" -v c="$copies" 'BEGIN {
  printf "cost of syncing: %.3f s = %.2f x (cp + sync) - cp = %.3f s; whole update = %.2f x (cp + sync)\n",
         a - b, (a - b) / (r - c), r - c, a / r
}'
clean
