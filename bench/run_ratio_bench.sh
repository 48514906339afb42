#!/usr/bin/env bash
# Every speed figure of the update and of the engine as a ratio to a reference measured in the same run, best of
# QV3_BENCH_RUNS (5) runs of each, warm cache. No absolute time is a target: the machine may be shared and noisy.
#
#   figure                                             reference
#   qv3 update, rebuild (3530), 1,000,000 records      dd bs=1M conv=fsync of the same file
#   qv3 update, unchanged (3540)                       dd bs=1M conv=fsync of the same file
#   CPU time (user + system) of the rebuild            CPU time of dd bs=1M conv=fsync
#   sqlite3 VACUUM INTO of the same rows               dd bs=1M conv=fsync (when sqlite3 is installed)
#   qv3 dump csv / json                                sqlite3 -csv / -json of the same rows (when installed)
#   twenty 50 MB files, qv3 update, default --jobs     cp of the same files, then sync of the copies
#   engine SaveToFile (in memory, 1,000,000 records)   dd bs=1M conv=fsync of the file it writes
#   engine LoadFromFile                                dd bs=1M of=/dev/null of the same file
#   compressed save (SaveDataSetCompressed)            zlib's compress2 level 9 in one thread, same bytes
#
#   bench/run_ratio_bench.sh               builds the default preset's programs and measures them
#   QV3_BENCH_BIN=DIR bench/run_ratio_bench.sh   measures the programs in DIR instead (say, an older build)
#   QV3_BENCH_RECORDS, QV3_BENCH_RUNS, QV3_BENCH_BATCH_FILES change 1,000,000, 5 and 20.
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
runs=${QV3_BENCH_RUNS:-5}
batch_files=${QV3_BENCH_BATCH_FILES:-20}
data=$PWD/build/default/bench-data/ratio
if [ -n "${QV3_BENCH_BIN:-}" ]; then
  bin=$(cd "$QV3_BENCH_BIN" && pwd)
else
  bin=$PWD/build/default/bin
  cmake --preset default >/dev/null
  cmake --build --preset default --target qv3-gen qv3 bench_engine bench_dataset >/dev/null
fi

rm -rf "$data"
mkdir -p "$data/batch" "$data/copies" "$data/tmp"
export TMPDIR=$data/tmp # the engine benchmarks write beside the references, on the same file system
"$bin/qv3-gen" --records "$records" --version 3530 "$data/Old.QV3" >/dev/null
"$bin/qv3-gen" --records "$records" --version 3540 "$data/Current.QV3" >/dev/null
# About 50 MB each: the records of 50 MB at the size per record of the large file.
per_batch=$((50000000 * records / $(stat -c %s "$data/Current.QV3")))
"$bin/qv3-gen" --records "$per_batch" --version 3530 "$data/batch/F01.QV3" >/dev/null
for i in $(seq -w 2 "$batch_files"); do cp "$data/batch/F01.QV3" "$data/batch/F$i.QV3"; done
sync

# timed COMMAND...: runs COMMAND once, after a sync so that no run pays for another's dirty pages, and sets
# wall and cpu (user + system, of the command and its children) in seconds. Bash's own timer reads the clock and
# getrusage to the millisecond, where GNU time rounds to 10 ms, which is a fifth of dd's CPU here.
timed() {
  local t
  sync
  t=$({ TIMEFORMAT='%3R %3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1)
  read -r wall user sys <<<"$t"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
# rounds NAME...: $runs rounds, each running every measure_NAME function once, in turn; then best_wall[NAME] and
# best_cpu[NAME] hold the best of the rounds. Taking turns puts a reference and its figures under the same state of
# the disk and the machine: a flush that slows one round slows them all.
declare -A best_wall best_cpu
rounds() {
  local name
  for name in "$@"; do best_wall[$name]=""; best_cpu[$name]=""; done
  for _ in $(seq "$runs"); do
    for name in "$@"; do
      "measure_$name"
      best_wall[$name]=$(awk -v a="${best_wall[$name]}" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
      best_cpu[$name]=$(awk -v a="${best_cpu[$name]}" -v b="$cpu" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
  done
}
# bench_min PROGRAM FILTER: the best real time, in seconds, of $runs repetitions of one Google Benchmark.
bench_min() {
  "$1" --benchmark_filter="$2" --benchmark_repetitions="$runs" --benchmark_min_time=0.01 --benchmark_format=json \
    2>/dev/null | awk -v name="$2" '
      /"name":/ { n = $0; sub(/.*"name": "/, "", n); sub(/".*/, "", n) }
      /"run_type":/ { it = ($0 ~ /"iteration"/) && (n ~ "^" name "(/|$)") }
      /"real_time":/ && it { t = $0; sub(/.*"real_time": /, "", t); sub(/,.*/, "", t); if (b == "" || t + 0 < b) b = t + 0 }
      END { printf "%.6f\n", b / 1000 }' # milliseconds to seconds
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
line() { printf '%-48s %7.3f s  %-36s %7.3f s  %5s x\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

echo "best of $runs runs; ratio = figure / reference, both measured here and now"
for name in Old Current; do cat "$data/$name.QV3" >/dev/null; done
bytes=$(stat -c %s "$data/Old.QV3")
echo "1,000,000-record files: $bytes bytes (rebuild), $(stat -c %s "$data/Current.QV3") bytes (unchanged)"
measure_dd() { rm -f "$data/dd.out"; timed dd if="$data/Old.QV3" of="$data/dd.out" bs=1M conv=fsync; }
measure_rebuild() { rm -f "$data"/Old-*.qv3; timed "$bin/qv3" update "$data/Old.QV3"; }
measure_unchanged() { rm -f "$data"/Current-*.qv3; timed "$bin/qv3" update "$data/Current.QV3"; }
rounds dd rebuild unchanged
rm -f "$data/dd.out" "$data"/Old-*.qv3 "$data"/Current-*.qv3
dd_wall=${best_wall[dd]}
line "qv3 update, rebuild (3530)" "${best_wall[rebuild]}" "dd bs=1M conv=fsync" "$dd_wall"
line "qv3 update, unchanged (3540)" "${best_wall[unchanged]}" "dd bs=1M conv=fsync" "$dd_wall"
line "CPU (user+sys) of the rebuild" "${best_cpu[rebuild]}" "CPU of dd bs=1M conv=fsync" "${best_cpu[dd]}"

if command -v sqlite3 >/dev/null; then
  # The same rows in SQLite: the unchanged file's records, imported from qv3's own CSV.
  "$bin/qv3" dump "$data/Current.QV3" >"$data/rows.csv"
  rm -f "$data/rows.db"
  sqlite3 "$data/rows.db" ".import --csv $data/rows.csv rows"
  rm -f "$data/rows.csv"
  measure_vacuum() { rm -f "$data/vacuum.db"; timed sqlite3 "$data/rows.db" "VACUUM INTO '$data/vacuum.db'"; }
  measure_sqlcsv() { timed sqlite3 -csv -header "$data/rows.db" "SELECT * FROM rows"; }
  measure_csv() { timed "$bin/qv3" dump "$data/Current.QV3"; }
  measure_sqljson() { timed sqlite3 -json "$data/rows.db" "SELECT * FROM rows"; }
  measure_json() { timed "$bin/qv3" dump --format json "$data/Current.QV3"; }
  rounds vacuum rebuild sqlcsv csv sqljson json
  rm -f "$data/vacuum.db" "$data"/Old-*.qv3
  line "sqlite3 VACUUM INTO, same rows" "${best_wall[vacuum]}" "dd bs=1M conv=fsync" "$dd_wall"
  line "qv3 update, rebuild (3530)" "${best_wall[rebuild]}" "sqlite3 VACUUM INTO" "${best_wall[vacuum]}"
  line "qv3 dump (csv)" "${best_wall[csv]}" "sqlite3 -csv" "${best_wall[sqlcsv]}"
  line "qv3 dump --format json" "${best_wall[json]}" "sqlite3 -json" "${best_wall[sqljson]}"
  rm -f "$data/rows.db"
else
  echo "(sqlite3 is not installed: no SQLite figures)"
fi

batch=("$data"/batch/F*.QV3)
cat "${batch[@]}" >/dev/null
echo "$batch_files files of $(stat -c %s "${batch[0]}") bytes"
measure_cp() { rm -f "$data"/copies/*; timed sh -c 'cp "$@" '"$data"'/copies/ && sync '"$data"'/copies/*' sh "${batch[@]}"; }
measure_batch() { rm -f "$data"/batch/*.qv3; timed "$bin/qv3" update "${batch[@]}"; }
rounds cp batch
rm -f "$data"/copies/* "$data"/batch/*.qv3
line "qv3 update of the batch, default --jobs" "${best_wall[batch]}" "cp, then sync of the copies" "${best_wall[cp]}"

echo "engine, in memory, $records records"
save=$(QV3_BENCH_FILE=$data/Current.QV3 bench_min "$bin/bench_engine" BM_Save)
load=$(QV3_BENCH_FILE=$data/Current.QV3 bench_min "$bin/bench_engine" BM_Load)
measure_ddcur() { rm -f "$data/dd.out"; timed dd if="$data/Current.QV3" of="$data/dd.out" bs=1M conv=fsync; }
measure_null() { timed dd if="$data/Current.QV3" of=/dev/null bs=1M; }
rounds ddcur null
rm -f "$data/dd.out"
dd_cur_wall=${best_wall[ddcur]}
null_cur_wall=${best_wall[null]}
line "SaveToFile" "$save" "dd bs=1M conv=fsync" "$dd_cur_wall"
line "LoadFromFile" "$load" "dd bs=1M of=/dev/null" "$null_cur_wall"
compressed=$(QV3_BENCH_RECORDS=$records bench_min "$bin/bench_dataset" BM_SaveDataSetCompressed)
compress2=$(QV3_BENCH_RECORDS=$records bench_min "$bin/bench_dataset" BM_Compress2Level9)
line "compressed save, all cores" "$compressed" "compress2 level 9, one thread" "$compress2"
rm -rf "$data"
