#!/usr/bin/env bash
# qv3 dump --format jsonl against the sqlite3 shell writing the same rows as JSON (sqlite3 -json), in the same run,
# best of QV3_BENCH_RUNS runs (5); and qv3 dump's peak memory on files of growing size, which must stay flat.
#   - the rows: qv3-gen's mixed schema, QV3_BENCH_RECORDS records (1,000,000), loaded into an SQLite table of the
#     same columns (from qv3's own JSON dump, through SQLite's JSON functions, so that nulls and types are kept);
#   - the ratio: qv3's wall time over sqlite3's, both writing to /dev/null from a warm cache (lower is faster);
#   - memory: qv3 dump's peak resident size for jsonl, csv and json on 1/16, 1/4 and all of the records.
# CPU time (user + system) is given beside wall time: on a machine shared with other builds it is the steadier one.
#
#   bench/run_dump_bench.sh
set -euo pipefail

cd "$(dirname "$0")/.."
records=${QV3_BENCH_RECORDS:-1000000}
runs=${QV3_BENCH_RUNS:-5}
bin=$PWD/build/default/bin
data=$PWD/build/default/bench-data/dump
scripts/deps.sh time sqlite3
cmake --preset default >/dev/null
cmake --build --preset default --target qv3-gen qv3

rm -rf "$data"
mkdir -p "$data"
for part in 16 4 1; do
  "$bin/qv3-gen" --records $((records / part)) --version 3540 "$data/Rows$part.QV3" >/dev/null
done
file=$data/Rows1.QV3

# The same rows in SQLite: qv3's JSON array read by json_each, each value by its key.
"$bin/qv3" dump --format json "$file" >"$data/rows.json"
columns=$("$bin/qv3" info --format json "$file" | python3 -c '
import json, sys
kinds = {"ftInteger": "INTEGER", "ftLargeint": "INTEGER", "ftFloat": "REAL", "ftCurrency": "REAL", "ftBoolean": "INTEGER"}
fields = json.load(sys.stdin)["fields"]
print(", ".join("\"%s\" %s" % (f["name"], kinds.get(f["type"], "TEXT")) for f in fields))
print(", ".join("json_extract(value, \x27$.%s\x27)" % f["name"] for f in fields))')
create=$(sed -n 1p <<<"$columns")
select=$(sed -n 2p <<<"$columns")
sqlite3 "$data/rows.db" "CREATE TABLE rows ($create); INSERT INTO rows SELECT $select FROM json_each(readfile('$data/rows.json'));"
rm -f "$data/rows.json"
count=$(sqlite3 "$data/rows.db" 'SELECT count(*) FROM rows')
[ "$count" -eq "$records" ] || {
  echo "run_dump_bench.sh: SQLite holds $count rows, not $records" >&2
  exit 1
}

# best COMMAND...: prints "wall cpu peak-KiB" of the best of $runs runs (peak: the largest).
best() {
  local log bestWall=999999 bestCpu=999999 peak=0 wall user sys kb
  log=$(mktemp)
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>&1
    read -r wall user sys kb <"$log"
    bestWall=$(awk -v a="$bestWall" -v b="$wall" 'BEGIN { print (b < a ? b : a) }')
    bestCpu=$(awk -v a="$bestCpu" -v b="$user" -v s="$sys" 'BEGIN { c = b + s; print (c < a ? c : a) }')
    peak=$(awk -v a="$peak" -v b="$kb" 'BEGIN { print (b > a ? b : a) }')
  done
  rm -f "$log"
  echo "$bestWall $bestCpu $peak"
}

cat "$file" "$data/rows.db" >/dev/null
qv3Bytes=$("$bin/qv3" dump --format jsonl "$file" | wc -c)
sqliteBytes=$(sqlite3 -json "$data/rows.db" 'SELECT * FROM rows' | wc -c)
read -r qWall qCpu qPeak <<<"$(best "$bin/qv3" dump --format jsonl "$file")"
read -r sWall sCpu sPeak <<<"$(best sqlite3 -json "$data/rows.db" 'SELECT * FROM rows')"
echo "$records records, $(stat -c %s "$file") bytes of data file, best of $runs runs"
printf '  %-36s wall %7.3f s  cpu %7.3f s  peak %7.1f MiB  %s bytes out\n' "qv3 dump --format jsonl" "$qWall" "$qCpu" \
  "$(awk -v k="$qPeak" 'BEGIN { print k / 1024 }')" "$qv3Bytes"
printf '  %-36s wall %7.3f s  cpu %7.3f s  peak %7.1f MiB  %s bytes out\n' "sqlite3 -json (SELECT * FROM rows)" "$sWall" \
  "$sCpu" "$(awk -v k="$sPeak" 'BEGIN { print k / 1024 }')" "$sqliteBytes"
echo "  qv3 / sqlite3: wall $(awk -v a="$qWall" -v b="$sWall" 'BEGIN { printf "%.2f", a / b }')," \
  "cpu $(awk -v a="$qCpu" -v b="$sCpu" 'BEGIN { printf "%.2f", a / b }')"

echo "peak memory of qv3 dump (MiB) by records:"
for format in jsonl csv json; do
  line="  $format:"
  for part in 16 4 1; do
    read -r _ _ peak <<<"$(best "$bin/qv3" dump --format "$format" "$data/Rows$part.QV3")"
    line+=$(printf ' %d records %.1f' $((records / part)) "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')")
    [ "$part" -eq 16 ] && first=$peak
  done
  echo "$line  (largest / smallest file: $(awk -v a="$peak" -v b="$first" 'BEGIN { printf "%.2f", a / b }'))"
done
