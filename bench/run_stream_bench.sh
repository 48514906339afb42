#!/usr/bin/env bash
# The streaming targets, each beside its reference measured in the same run, best of QV3_BENCH_RUNS runs (3):
#   - qv3 update of the 1,000,000-record file, rebuilt (3530) and unchanged (3540), against dd bs=1M (and with
#     conv=fsync) of the same file;
#   - peak memory of qv3 update, info and dump on that file and on a large one (QV3_BENCH_LARGE_RECORDS, default
#     16,000,000 records, about 4 GB; 0 skips it);
#   - qv3 dump's throughput;
#   - a batch of 2,000 files of 100 records in one qv3 update, and of 1,000, against cp of the same files and
#     cp followed by sync of each copy.
# Times are wall clock and CPU (user + system): on a machine shared with other builds, CPU time is the steadier
# figure. Warm cache: each file is read before it is timed.
#
#   bench/run_stream_bench.sh
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
large=${QV3_BENCH_LARGE_RECORDS:-16000000}
runs=${QV3_BENCH_RUNS:-3}
bin=$PWD/build/default/bin
data=$PWD/build/default/bench-data/stream
scripts/deps.sh time
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3

rm -rf "$data"
mkdir -p "$data/small" "$data/copies"
"$bin/qv3-gen" --records "$records" --version 3530 "$data/Old.QV3"
"$bin/qv3-gen" --records "$records" --version 3540 "$data/Current.QV3"
for i in $(seq 1 2000); do "$bin/qv3-gen" --records 100 --seed "$i" --version 3530 "$data/small/F$i.QV3" >/dev/null; done

# best LABEL BYTES CLEANUP COMMAND...: best wall time, best CPU time and largest peak memory of $runs runs.
best() {
  local label=$1 bytes=$2 cleanup=$3
  shift 3
  local log bestWall=999999 bestCpu=999999 peak=0
  log=$(mktemp)
  for _ in $(seq 1 "$runs"); do
    eval "$cleanup"
    /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>&1 || true
    read -r wall user sys kb <"$log"
    bestWall=$(awk -v a="$bestWall" -v b="$wall" 'BEGIN { print (b < a ? b : a) }')
    bestCpu=$(awk -v a="$bestCpu" -v b="$user" -v s="$sys" 'BEGIN { c = b + s; print (c < a ? c : a) }')
    peak=$(awk -v a="$peak" -v b="$kb" 'BEGIN { print (b > a ? b : a) }')
  done
  eval "$cleanup"
  rm -f "$log"
  printf '%-34s wall %7.3f s  cpu %7.3f s  %8.0f MB/s  peak %8.1f MiB\n' "$label" "$bestWall" "$bestCpu" \
    "$(awk -v b="$bytes" -v w="$bestWall" 'BEGIN { print (w > 0 ? b / w / 1e6 : 0) }')" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
}

big() { # big FILE: the update, info and dump figures of one file
  local file=$1 bytes
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null
  echo "$(basename "$file"): $bytes bytes"
  best "  dd bs=1M" "$bytes" "rm -f $data/dd.out" dd if="$file" of="$data/dd.out" bs=1M
  best "  dd bs=1M conv=fsync" "$bytes" "rm -f $data/dd.out" dd if="$file" of="$data/dd.out" bs=1M conv=fsync
  best "  qv3 update" "$bytes" "rm -f ${file%.QV3}-*.qv3" "$bin/qv3" update "$file"
  best "  qv3 info" "$bytes" ":" "$bin/qv3" info "$file"
  best "  qv3 dump" "$bytes" ":" "$bin/qv3" dump "$file"
}

big "$data/Old.QV3"
big "$data/Current.QV3"
if [ "$large" -gt 0 ]; then
  "$bin/qv3-gen" --records "$large" --version 3530 "$data/Large.QV3"
  big "$data/Large.QV3"
  rm -f "$data/Large.QV3"
fi

small=("$data"/small/F*.QV3)
half=("${small[@]:0:1000}")
bytes=$(cat "${small[@]}" | wc -c)
cat "${small[@]}" >/dev/null
echo "2,000 files of 100 records: $bytes bytes"
best "  cp" "$bytes" "rm -f $data/copies/*" cp "${small[@]}" "$data/copies/"
best "  cp, then sync of each copy" "$bytes" "rm -f $data/copies/*" \
  sh -c 'cp "$@" '"$data"'/copies/ && sync '"$data"'/copies/*' sh "${small[@]}" # one fsync per copy
best "  qv3 update, 2,000 files" "$bytes" "rm -f $data/small/*.qv3" "$bin/qv3" update "${small[@]}"
best "  qv3 update, 1,000 files" "$((bytes / 2))" "rm -f $data/small/*.qv3" "$bin/qv3" update "${half[@]}"
