#!/usr/bin/env bash
# The CPU a rebuild costs per byte, and where it goes: user + system time of `qv3 update` of the 1,000,000-record
# file, rebuilt (3530) and unchanged (3540), against that of `dd bs=1M conv=fsync` of the same file, best of
# QV3_BENCH_RUNS (5) rounds that take turns, warm cache; then the profile of one rebuild, its functions by their own
# share, with the share of each thread. The profile comes from `perf record` (cpu-clock) where perf can sample, else
# from callgrind's instruction counts on a file of QV3_BENCH_PROFILE_RECORDS (100,000) records (callgrind runs the
# threads one at a time and counts no time in the system).
#
#   bench/run_cpu_bench.sh                 builds the default preset's programs and measures them
#   QV3_BENCH_BIN=DIR bench/run_cpu_bench.sh   measures the programs in DIR instead (say, an older build)
#   QV3_BENCH_RECORDS, QV3_BENCH_RUNS, QV3_BENCH_TOP change 1,000,000, 5 and the 15 lines of the profile.
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
runs=${QV3_BENCH_RUNS:-5}
top=${QV3_BENCH_TOP:-15}
profile_records=${QV3_BENCH_PROFILE_RECORDS:-100000}
data=$PWD/build/default/bench-data/cpu
if [ -n "${QV3_BENCH_BIN:-}" ]; then
  bin=$(cd "$QV3_BENCH_BIN" && pwd)
else
  bin=$PWD/build/default/bin
  cmake --preset default >/dev/null
  cmake --build --preset default --target qv3-gen qv3 >/dev/null
fi

rm -rf "$data"
mkdir -p "$data"
"$bin/qv3-gen" --records "$records" --version 3530 "$data/Old.QV3" >/dev/null
"$bin/qv3-gen" --records "$records" --version 3540 "$data/Current.QV3" >/dev/null
sync

# timed COMMAND...: wall and cpu (user + system, of the command and its children) of one run, in seconds, after a
# sync so that no run pays for another's dirty pages.
timed() {
  local t
  sync
  t=$({ TIMEFORMAT='%3R %3U %3S'; time "$@" >/dev/null 2>&1; } 2>&1)
  read -r wall user sys <<<"$t"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
declare -A best_wall best_cpu
rounds() { # rounds NAME...: $runs rounds, each running every measure_NAME once, in turn; the best of each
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
line() { printf '%-40s %7.3f s  %-30s %7.3f s  %5s x\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

cat "$data/Old.QV3" "$data/Current.QV3" >/dev/null
echo "best of $runs runs; $records records, $(stat -c %s "$data/Old.QV3") bytes; load $(cut -d' ' -f1 /proc/loadavg)"
measure_dd() { rm -f "$data/dd.out"; timed dd if="$data/Old.QV3" of="$data/dd.out" bs=1M conv=fsync; }
measure_rebuild() { rm -f "$data"/Old-*.qv3; timed "$bin/qv3" update "$data/Old.QV3"; }
measure_unchanged() { rm -f "$data"/Current-*.qv3; timed "$bin/qv3" update "$data/Current.QV3"; }
rounds dd rebuild unchanged
rm -f "$data/dd.out" "$data"/Old-*.qv3 "$data"/Current-*.qv3
line "CPU (user+sys), rebuild (3530)" "${best_cpu[rebuild]}" "CPU of dd bs=1M conv=fsync" "${best_cpu[dd]}"
line "CPU (user+sys), unchanged (3540)" "${best_cpu[unchanged]}" "CPU of dd bs=1M conv=fsync" "${best_cpu[dd]}"
line "wall, rebuild (3530)" "${best_wall[rebuild]}" "dd bs=1M conv=fsync" "${best_wall[dd]}"
line "wall, unchanged (3540)" "${best_wall[unchanged]}" "dd bs=1M conv=fsync" "${best_wall[dd]}"

echo
if command -v perf >/dev/null && perf record -q -e cpu-clock -o "$data/probe.data" true >/dev/null 2>&1; then
  echo "profile of one rebuild (perf, cpu-clock), functions by their own share of the samples:"
  # After one rebuild left out: the first after the files were made pays for the system's fresh pages.
  "$bin/qv3" update "$data/Old.QV3" >/dev/null 2>&1
  rm -f "$data"/Old-*.qv3
  sync
  perf record -q -e cpu-clock -F 10000 -o "$data/perf.data" "$bin/qv3" update "$data/Old.QV3" >/dev/null 2>&1
  perf report -i "$data/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep '%' | head -n "$top" || true
  echo "by thread and part (the thread whose samples fall in qv3 itself reads the packet and fills the writer):"
  perf report -i "$data/perf.data" --no-children --sort pid,dso --stdio 2>/dev/null | grep '%' | head -n 8 || true
elif command -v valgrind >/dev/null; then
  echo "profile of one rebuild of $profile_records records (callgrind, instructions), by function:"
  "$bin/qv3-gen" --records "$profile_records" --version 3530 "$data/Small.QV3" >/dev/null
  valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.out" "$bin/qv3" update "$data/Small.QV3" \
    >/dev/null 2>&1
  callgrind_annotate "$data/callgrind.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | head -n "$((top + 1))" || true
else
  echo "(neither perf nor valgrind can profile here)"
fi
rm -rf "$data"
