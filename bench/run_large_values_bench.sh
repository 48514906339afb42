#!/usr/bin/env bash
# Peak memory (maximum resident set, from /usr/bin/time -v) of qv3 info, dump, update and update --verify beside
# each file's size, on the inputs whose memory must not follow what they hold or claim:
#   - one text parameter of 4 GiB - 1 zero bytes in a zlib stream of about 4 MB (scripts/make_bombs.py --text-4gib),
#     refused at the inflate limit; its time beside a plain inflate of the same file (Python's zlib);
#   - every file of fuzz/corpus/bombs;
#   - a plain file with one blob of QV3_BENCH_BLOB bytes (default 2 GiB), its time beside cp of the file;
#   - QV3_BENCH_RECORDS records (default 16,000,000; 0 skips them) from qv3-gen, beside cp;
#   - --jobs 4 on four such blob files and on four such compressed files: at most 4 x 64 MiB for the process.
# Every file is generated into a temporary folder that is removed at the end; nothing is kept in the repository.
# Each line says "ok" when the peak is at most 64 MiB per file being updated, "OVER" otherwise.
#
#   bench/run_large_values_bench.sh     (QV3_BENCH_BIN: a folder with qv3 and qv3-gen to use instead of building)
set -euo pipefail

cd "$(dirname "$0")/.."
blob=${QV3_BENCH_BLOB:-$((2 << 30))}
records=${QV3_BENCH_RECORDS:-16000000}
bin=${QV3_BENCH_BIN:-$PWD/build/default/bin}
limit_kib=$((64 * 1024))
scripts/deps.sh time
if [ -z "${QV3_BENCH_BIN:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target qv3-gen qv3
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv3-large-values.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "working in $work ($(df -h --output=avail "$work" | tail -1 | tr -d ' ') free)"

seconds() { # the wall time that /usr/bin/time -v wrote to $1, in seconds
  sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
    awk '{ n = split($0, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }'
}

# measure LABEL FILE JOBS REFERENCE_SECONDS COMMAND...: one run; peak memory beside the file size, time beside a
# reference measured in the same run (or "-").
measure() {
  local label=$1 file=$2 jobs=$3 reference=$4
  shift 4
  local log status=0
  log=$(mktemp)
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || status=$?
  local kib wall
  kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log")
  wall=$(seconds "$log")
  local note
  note=$(grep -m1 '^qv3:' "$log" | cut -c1-90 || true)
  rm -f "$log"
  awk -v label="$label" -v size="$(stat -c %s "$file")" -v kib="$kib" -v wall="$wall" -v ref="$reference" \
    -v status="$status" -v limit=$((limit_kib * jobs)) -v note="$note" 'BEGIN {
      ratio = ref == "-" ? "" : sprintf("  %5.2f x reference", wall / ref)
      printf "%-34s file %13.0f bytes  peak %7.1f MiB (%s)  %7.1f s%s  exit %d %s\n", label, size, kib / 1024,
             kib <= limit ? "ok" : "OVER", wall, ratio, status, note
    }'
}

# The four commands on one file.
each_command() { # each_command NAME FILE REFERENCE
  local name=$1 file=$2 reference=$3
  measure "$name: info" "$file" 1 "$reference" "$bin/qv3" info "$file"
  measure "$name: dump" "$file" 1 "$reference" "$bin/qv3" dump "$file"
  measure "$name: update" "$file" 1 "$reference" "$bin/qv3" update -o "$work/out" "$file"
  rm -rf "$work/out"
  measure "$name: update --verify" "$file" 1 "$reference" "$bin/qv3" update --verify -o "$work/out" "$file"
  rm -rf "$work/out"
}

cp_seconds() { # best of two cp runs of $1
  local best=
  for _ in 1 2; do
    local log
    log=$(mktemp)
    /usr/bin/time -v cp "$1" "$work/copy" 2>"$log"
    local s
    s=$(seconds "$log")
    rm -f "$log" "$work/copy"
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

inflate_seconds() { # a plain inflate of $1 to nothing
  local log
  log=$(mktemp)
  /usr/bin/time -v python3 -c '
import sys, zlib
d = zlib.decompressobj()
with open(sys.argv[1], "rb") as f:
    while True:
        b = f.read(1 << 20)
        if not b:
            break
        while b:
            d.decompress(b, 64 << 20)
            b = d.unconsumed_tail
' "$1" 2>"$log"
  seconds "$log"
  rm -f "$log"
}

echo "== 4 GiB text parameter in a zlib stream"
python3 scripts/make_bombs.py --text-4gib "$work/Text4GiB.QV3"
each_command "text 4 GiB (compressed)" "$work/Text4GiB.QV3" "$(inflate_seconds "$work/Text4GiB.QV3")"

echo "== fuzz/corpus/bombs"
for bomb in fuzz/corpus/bombs/*; do
  each_command "$(basename "$bomb")" "$bomb" "$(inflate_seconds "$bomb")"
done

echo "== one blob of $blob bytes, plain"
python3 scripts/make_bombs.py --blob "$blob" "$work/Blob.QV3"
each_command "blob (plain)" "$work/Blob.QV3" "$(cp_seconds "$work/Blob.QV3")"

echo "== --jobs 4"
mkdir -p "$work/jobs"
for i in 1 2 3 4; do
  ln "$work/Blob.QV3" "$work/jobs/Blob$i.QV3"
  ln "$work/Text4GiB.QV3" "$work/jobs/Text$i.QV3"
done
measure "4 blobs: update --jobs 4" "$work/Blob.QV3" 4 - "$bin/qv3" update --jobs 4 -o "$work/out" "$work"/jobs/Blob*.QV3
rm -rf "$work/out"
measure "4 blobs: update --verify --jobs 4" "$work/Blob.QV3" 4 - "$bin/qv3" update --verify --jobs 4 -o "$work/out" \
  "$work"/jobs/Blob*.QV3
rm -rf "$work/out" "$work/Blob.QV3" "$work"/jobs/Blob*
measure "4 texts: update --jobs 4 -k" "$work/Text4GiB.QV3" 4 - "$bin/qv3" update --jobs 4 --keep-going -o "$work/out" \
  "$work"/jobs/Text*.QV3
rm -rf "$work/out"

if [ "$records" -gt 0 ]; then
  echo "== $records records"
  "$bin/qv3-gen" --records "$records" --version 3530 "$work/Records.QV3"
  each_command "$records records" "$work/Records.QV3" "$(cp_seconds "$work/Records.QV3")"
fi
