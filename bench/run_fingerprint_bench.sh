#!/usr/bin/env bash
# What the report's fingerprint costs: the XXH64 of the source's bytes and of the output's bytes that every update
# computes (the output's in place of the Adler-32 it had), against the time of `qv3 update` of the 1,000,000-record
# bench file, rebuilt (3530) and copied (3540), and of `dd conv=fsync` of it. The checksums' CPU time is measured
# over the bytes in memory, as the update hashes them; their share of the update is that time over the update's.
# With QV3_BENCH_REFERENCE set to a qv3 built without the fingerprint (the same tree with the two XXH64 updates
# taken out and the output's Adler-32 put back), the update's wall and CPU time (user + system) are also given as
# ratios to that one's, the two run in turns. Best of QV3_BENCH_RUNS (5) runs of each, all in one run of this script.
#
#   bench/run_fingerprint_bench.sh            (QV3_BENCH_RECORDS to change the 1,000,000 records)
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
runs=${QV3_BENCH_RUNS:-5}
bin=build/default/bin
data=build/default/bench-data/fingerprint
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3 qv3-hash >/dev/null

rm -rf "$data"
mkdir -p "$data"
"$bin/qv3-gen" --records "$records" --version 3530 "$data/Old.QV3" >/dev/null
"$bin/qv3-gen" --records "$records" --version 3540 "$data/Current.QV3" >/dev/null

best() { # best COMMAND...: the shortest wall time of $runs runs, in seconds
  local best=""
  for ((r = 0; r < runs; r++)); do
    rm -f "$data"/*-1.qv3 "$data/dd.out"
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

timed() { # timed COMMAND...: "WALL CPU" of the run with the shortest wall time of $runs runs
  local best="" line
  for ((r = 0; r < runs; r++)); do
    rm -f "$data"/*-1.qv3
    /usr/bin/time -o "$data/time" -f '%e %U %S' "$@" >/dev/null 2>&1
    line=$(tail -1 "$data/time")
    best=$(awk -v l="$line" -v b="$best" 'BEGIN { split(l, t, " "); split(b, o, " ");
      if (b == "" || t[1] < o[1]) print t[1], t[2] + t[3]; else print b }')
  done
  echo "$best"
}

for name in Old Current; do
  src=$data/$name.QV3
  cat "$src" >/dev/null
  t_update=$(best "$bin/qv3" update -q --no-progress "$src")
  t_dd=$(best dd if="$src" of="$data/dd.out" bs=1M conv=fsync)
  "$bin/qv3" update -q --no-progress "$src" >/dev/null
  hashes=$("$bin/qv3-hash" --runs "$runs" "$src" "$data/$name-1.qv3")
  if [ -n "${QV3_BENCH_REFERENCE:-}" ]; then
    mine=$(timed "$bin/qv3" update -q --no-progress "$src")
    ref=$(timed "$QV3_BENCH_REFERENCE" update -q --no-progress "$src")
    mine2=$(timed "$bin/qv3" update -q --no-progress "$src")
    ref2=$(timed "$QV3_BENCH_REFERENCE" update -q --no-progress "$src")
    awk -v a="$mine" -v b="$ref" -v c="$mine2" -v d="$ref2" -v name="$name" 'BEGIN {
      split(a, m, " "); split(b, r, " "); split(c, m2, " "); split(d, r2, " ")
      mw = m[1] < m2[1] ? m[1] : m2[1]; rw = r[1] < r2[1] ? r[1] : r2[1]
      mc = m[2] < m2[2] ? m[2] : m2[2]; rc = r[2] < r2[2] ? r[2] : r2[2]
      printf "%-8s with the fingerprint / without: wall %.2fx (%.3f / %.3f s), CPU %.2fx (%.2f / %.2f s)\n", name,
             mw / rw, mw, rw, mc / rc, mc, rc }'
  fi
  awk -v u="$t_update" -v d="$t_dd" -v name="$name" '
    { t[$1 " " NR] = $2; bytes[NR] = $3 }
    $1 == "xxh64" { xxh += $2 } $1 == "adler32" && NR > 2 { adler += $2 }
    END {
      printf "%-8s qv3 update %.3f s (%.2fx dd conv=fsync %.3f s)\n", name, u, u / d, d
      printf "         XXH64 of source and output %.4f s: %.1f%% of the update (%.2f GB/s)\n", xxh, 100 * xxh / u,
             (bytes[1] + bytes[3]) / xxh / 1e9
      printf "         Adler-32 of the output it replaces %.4f s: the fingerprint adds %.1f%% of the update\n", adler,
             100 * (xxh - adler) / u
    }' <<<"$hashes"
done
rm -rf "$data"
