#!/usr/bin/env bash
# An archive of many small files: `qv3 update -r --output-dir --report` against `cp -r` + `sync` of the same tree,
# best of several runs each, in one run of this script (the machine may be shared: only the ratios count).
#   - 2,000 files of 27 KB in 20 folders, default --jobs and --jobs 1;
#   - 20,000 files of 3 KB in 20 folders.
# Then strace -c of the 2,000-file batch: syncs and threads per file.
#
#   bench/run_archive_bench.sh   (QV3_BENCH_RUNS to change 5)
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${QV3_BENCH_RUNS:-5}
bin=build/default/bin
data=build/default/bench-data/archive
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3 >/dev/null

make_tree() { # make_tree DIR FILES RECORDS: FILES copies of one file in 20 folders
  local dir=$1 files=$2 records=$3 per=$(($2 / 20))
  rm -rf "$dir" && mkdir -p "$dir"
  "$bin/qv3-gen" --records "$records" --version 3530 "$dir/../one.QV3" >/dev/null
  for d in $(seq -w 1 20); do
    mkdir "$dir/D$d"
    for i in $(seq -w 1 "$per"); do cp "$dir/../one.QV3" "$dir/D$d/F$i.QV3"; done
  done
  sync
}

best() { # best LABEL COMMAND...: the shortest wall time of $runs runs, what the last one wrote removed before each
  local label=$1 best=
  shift
  for _ in $(seq "$runs"); do
    rm -rf "$data/out" "$data/report.jsonl"
    sync
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    best=$(awk -v b="$best" -v s="$start" -v e="$end" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  printf '%-40s %8.3f s\n' "$label" "$best" >&2
  echo "$best"
}

copy() { cp -r "$1" "$data/out" && sync; }
update() { "$bin/qv3" update -r "$1" --output-dir "$data/out" --report "$data/report.jsonl" "${@:2}"; }

make_tree "$data/small" 2000 100
cp2k=$(best "cp -r + sync, 2,000 x 27 KB" copy "$data/small")
q2k=$(best "qv3 update, 2,000 x 27 KB" update "$data/small")
q2k1=$(best "qv3 update --jobs 1, 2,000 x 27 KB" update "$data/small" --jobs 1)

rm -rf "$data/out" "$data/report.jsonl"
strace -f -c -o "$data/strace.txt" "$bin/qv3" update -r "$data/small" --output-dir "$data/out" \
  --report "$data/report.jsonl" >/dev/null 2>&1
calls() { awk -v name="$1" '$NF == name { print $4 }' "$data/strace.txt"; }
count() { local n; n=$(calls "$1"); echo "${n:-0}"; }

make_tree "$data/tiny" 20000 8
cp20k=$(best "cp -r + sync, 20,000 x 3 KB" copy "$data/tiny")
q20k=$(best "qv3 update, 20,000 x 3 KB" update "$data/tiny")

awk -v c="$cp2k" -v q="$q2k" -v q1="$q2k1" -v c2="$cp20k" -v q2="$q20k" 'BEGIN {
  printf "2,000 files: qv3 / (cp + sync) %.2f (at most 1.5), --jobs 1: %.2f (at most 2)\n", q / c, q1 / c
  printf "20,000 files: qv3 / (cp + sync) %.2f (at most 2)\n", q2 / c2
}'
awk -v fsync="$(count fsync)" -v fdatasync="$(count fdatasync)" -v syncfs="$(count syncfs)" \
  -v clone="$(count clone3)" -v clone2="$(count clone)" 'BEGIN {
  printf "strace -c, 2,000 files: fsync %d, fdatasync %d, syncfs %d: %.4f syncs per file; threads %d: %.4f per file\n",
    fsync, fdatasync, syncfs, (fsync + fdatasync + syncfs) / 2000, clone + clone2, (clone + clone2) / 2000
}'
rm -rf "$data"
