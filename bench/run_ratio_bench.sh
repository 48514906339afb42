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
scripts/deps.sh time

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

# best CLEANUP COMMAND...: "wall cpu" of the best of $runs runs (cpu = user + system), each after CLEANUP.
best() {
  local cleanup=$1 log bestWall="" bestCpu=""
  shift
  log=$(mktemp)
  for _ in $(seq "$runs"); do
    eval "$cleanup"
    /usr/bin/time -f "%e %U %S" -o "$log" "$@" >/dev/null 2>&1
    read -r wall user sys <"$log"
    bestWall=$(awk -v a="$bestWall" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
    bestCpu=$(awk -v a="$bestCpu" -v u="$user" -v s="$sys" 'BEGIN { c = u + s; print (a == "" || c < a) ? c : a }')
  done
  eval "$cleanup"
  rm -f "$log"
  echo "$bestWall $bestCpu"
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
read -r dd_wall dd_cpu < <(best "rm -f $data/dd.out" dd if="$data/Old.QV3" of="$data/dd.out" bs=1M conv=fsync)
read -r rebuild_wall rebuild_cpu < <(best "rm -f $data/Old-*.qv3" "$bin/qv3" update "$data/Old.QV3")
read -r unchanged_wall _ < <(best "rm -f $data/Current-*.qv3" "$bin/qv3" update "$data/Current.QV3")
line "qv3 update, rebuild (3530)" "$rebuild_wall" "dd bs=1M conv=fsync" "$dd_wall"
line "qv3 update, unchanged (3540)" "$unchanged_wall" "dd bs=1M conv=fsync" "$dd_wall"
line "CPU (user+sys) of the rebuild" "$rebuild_cpu" "CPU of dd bs=1M conv=fsync" "$dd_cpu"

if command -v sqlite3 >/dev/null; then
  # The same rows in SQLite: the unchanged file's records, imported from qv3's own CSV.
  "$bin/qv3" dump "$data/Current.QV3" >"$data/rows.csv"
  rm -f "$data/rows.db"
  sqlite3 "$data/rows.db" ".import --csv $data/rows.csv rows"
  rm -f "$data/rows.csv"
  read -r vacuum_wall _ < <(best "rm -f $data/vacuum.db" sqlite3 "$data/rows.db" "VACUUM INTO '$data/vacuum.db'")
  read -r sqlcsv_wall _ < <(best ":" sqlite3 -csv -header "$data/rows.db" "SELECT * FROM rows")
  read -r sqljson_wall _ < <(best ":" sqlite3 -json "$data/rows.db" "SELECT * FROM rows")
  read -r csv_wall _ < <(best ":" "$bin/qv3" dump "$data/Current.QV3")
  read -r json_wall _ < <(best ":" "$bin/qv3" dump --format json "$data/Current.QV3")
  line "sqlite3 VACUUM INTO, same rows" "$vacuum_wall" "dd bs=1M conv=fsync" "$dd_wall"
  line "qv3 update, rebuild (3530)" "$rebuild_wall" "sqlite3 VACUUM INTO" "$vacuum_wall"
  line "qv3 dump (csv)" "$csv_wall" "sqlite3 -csv" "$sqlcsv_wall"
  line "qv3 dump --format json" "$json_wall" "sqlite3 -json" "$sqljson_wall"
  rm -f "$data/rows.db"
else
  echo "(sqlite3 is not installed: no SQLite figures)"
fi

batch=("$data"/batch/F*.QV3)
cat "${batch[@]}" >/dev/null
echo "$batch_files files of $(stat -c %s "${batch[0]}") bytes"
read -r cp_wall _ < <(best "rm -f $data/copies/*" sh -c 'cp "$@" '"$data"'/copies/ && sync '"$data"'/copies/*' sh "${batch[@]}")
read -r batch_wall _ < <(best "rm -f $data/batch/*.qv3" "$bin/qv3" update "${batch[@]}")
line "qv3 update of the batch, default --jobs" "$batch_wall" "cp, then sync of the copies" "$cp_wall"

echo "engine, in memory, $records records"
save=$(QV3_BENCH_FILE=$data/Current.QV3 bench_min "$bin/bench_engine" BM_Save)
load=$(QV3_BENCH_FILE=$data/Current.QV3 bench_min "$bin/bench_engine" BM_Load)
read -r dd_cur_wall _ < <(best "rm -f $data/dd.out" dd if="$data/Current.QV3" of="$data/dd.out" bs=1M conv=fsync)
read -r null_cur_wall _ < <(best ":" dd if="$data/Current.QV3" of=/dev/null bs=1M)
line "SaveToFile" "$save" "dd bs=1M conv=fsync" "$dd_cur_wall"
line "LoadFromFile" "$load" "dd bs=1M of=/dev/null" "$null_cur_wall"
compressed=$(QV3_BENCH_RECORDS=$records bench_min "$bin/bench_dataset" BM_SaveDataSetCompressed)
compress2=$(QV3_BENCH_RECORDS=$records bench_min "$bin/bench_dataset" BM_Compress2Level9)
line "compressed save, all cores" "$compressed" "compress2 level 9, one thread" "$compress2"
rm -rf "$data"
