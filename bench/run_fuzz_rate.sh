#!/usr/bin/env bash
# How much a fuzz target explores in CI's minutes: its executions per second beside fuzz_packet's, measured in the
# same run. Each target runs QV3_FUZZ_SECONDS (20) seconds from a copy of its seed corpus, one after the other,
# QV3_BENCH_RUNS (5) times; the best rate of each is kept and given as a ratio to fuzz_packet's best.
#
#   bench/run_fuzz_rate.sh [TARGET...]      (default: fuzz_update_diff; needs the fuzz preset, clang-14)
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${QV3_FUZZ_SECONDS:-20}
runs=${QV3_BENCH_RUNS:-5}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_update_diff)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_packet "${targets[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate() { # rate TARGET: the best executions per second of $runs runs
  local name=$1 best=0
  for ((r = 1; r <= runs; r++)); do
    rm -rf "$work/corpus"
    cp -r "fuzz/corpus/${name#fuzz_}" "$work/corpus"
    build/fuzz/bin/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -seed="$r" "$work/corpus" >"$work/log" 2>&1
    local got
    got=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
    [ "$got" -gt "$best" ] && best=$got
  done
  echo "$best"
}

reference=$(rate fuzz_packet)
echo "fuzz_packet: $reference executions/s (best of $runs runs of $seconds s)"
for target in "${targets[@]}"; do
  got=$(rate "$target")
  awk -v t="$target" -v g="$got" -v r="$reference" \
    'BEGIN { printf "%s: %d executions/s, %.2f of fuzz_packet'"'"'s rate\n", t, g, g / r }'
done
