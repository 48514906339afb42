#!/usr/bin/env bash
# qv3.exe under wine: file and folder names in Greek and CJK, a folder with -r, --report, --jobs, the three exit
# statuses, output in UTF-8, paths past 260 characters. Sample data files from the fuzz seeds (written by this project's save).
#
#   .ci/qv3_wine.sh [BUILD]   (BUILD: build/mingw; WINEPREFIX etc. as .ci/windows.sh sets them)
set -uo pipefail

cd "$(dirname "$0")/.." || exit 1
build=${1:-build/mingw}
exe=$build/bin/qv3.exe
seeds=fuzz/corpus/versioned_load
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source .ci/lib.sh # check
winpath() { winepath -w "$1" 2>/dev/null; }
# run NAME ARGS...: runs qv3.exe, keeps its exit status in $status and its output (without the CR of text mode)
# in $work/NAME.out and $work/NAME.err.
run() {
  local name=$1
  shift
  timeout 120 wine "$exe" "$@" </dev/null >"$work/$name.out.raw" 2>"$work/$name.err.raw"
  status=$?
  tr -d '\r' <"$work/$name.out.raw" >"$work/$name.out"
  tr -d '\r' <"$work/$name.err.raw" >"$work/$name.err"
}
has() { grep -qF -- "$2" "$work/$1"; }
lines() { [ "$(wc -l <"$work/$1")" -eq "$2" ]; }

archive=$work/Αρχείο
mkdir -p "$archive/子目录/더깊이"
cp "$seeds/version3530.QV3" "$archive/Αντλία.QV3"
cp "$seeds/version3540.QV3" "$archive/子目录/泵.qv3"
cp "$seeds/version3600compress.QV3" "$archive/子目录/더깊이/壓縮.Qv3"
printf 'not a data packet' >"$work/損壞.QV3"
printf 'x' >"$archive/notes.txt"
A=$(winpath "$archive")
R=$(winpath "$work/報告.jsonl")

run version --version
check "--version: exit 0, names the version" test "$status" -eq 0
check "--version prints qv3 and a number" grep -Eq '^qv3 [0-9]+\.[0-9]+\.[0-9]+$' "$work/version.out"

run folder update -r "$A" --jobs 2 --report "$R"
check "a folder with -r: exit 0" test "$status" -eq 0
check "three status lines" lines folder.out 3
check "Greek: status line in UTF-8" has folder.out "Αντλία.QV3\" updated to \"$A\\Αντλία-1.qv3\""
check "CJK below a CJK folder, in UTF-8" has folder.out "$A\\子目录\\泵-1.qv3\""
check "Hangul folder, compressed source" has folder.out "$A\\子目录\\더깊이\\壓縮-1.qv3\""
check "outputs on disk under their names" test -f "$archive/Αντλία-1.qv3" -a -f "$archive/子目录/泵-1.qv3" \
  -a -f "$archive/子目录/더깊이/壓縮-1.qv3"
check "compressed source gives a plain output" test "$(head -c 2 "$archive/子目录/더깊이/壓縮-1.qv3" | od -An -tx1 | tr -d ' ')" != 78da
# Each output's naming line, then its outcome line.
check "report: three outcome lines" test "$(grep -vc '"action": "naming"' "$work/報告.jsonl")" -eq 3
check "report: three naming lines" test "$(grep -c '"action": "naming"' "$work/報告.jsonl")" -eq 3
check "report: Greek source, rebuilt" grep -q '"source": ".*Αντλία.QV3", "output": ".*Αντλία-1.qv3", "action": "rebuilt", "version": 3530' "$work/報告.jsonl"
check "report: CJK source, copied" grep -q '泵.qv3", "output": ".*泵-1.qv3", "action": "copied", "version": 3540' "$work/報告.jsonl"

run resume update -r "$A" --resume "$R"
check "--resume: nothing left to do, exit 0" test "$status" -eq 0
check "--resume: no status line" lines resume.out 0

run missing update "$A\\Λείπει.QV3" "$A\\Αντλία.QV3"
check "a missing file: exit 1" test "$status" -eq 1
check "its line, then the next file's" has missing.out "Unable to update \"$A\\Λείπει.QV3\""
check "the next file is updated" has missing.out "$A\\Αντλία-2.qv3\""

run broken update --jobs 1 "$(winpath "$work/損壞.QV3")" "$A\\Αντλία.QV3"
check "a broken file: exit 2" test "$status" -eq 2
check "the error names it, in UTF-8" has broken.err "損壞.QV3"
check "the batch ends there" lines broken.out 0

run dry update -r "$A" --dry-run -o "$(winpath "$work/出力")"
check "--dry-run: exit 0" test "$status" -eq 0
check "--dry-run: writes nothing" test ! -e "$work/出力"

# Past the old limit of 260 characters: a folder walked with -r below it, a file named directly; the lines keep the
# paths as given.
L=$(winpath "$work/long")
deep=$work/long
D=$L # winepath cuts paths at 260 characters: the Windows form is built here
for part in a b c; do
  name=$(printf "$part%.0s" $(seq 90))
  deep=$deep/$name
  D=$D\\$name
done
mkdir -p "$deep"
cp "$seeds/version3530.QV3" "$deep/Pump.QV3"
cp "$seeds/version3530.QV3" "$deep/Valve.QV3"
run long update -r "$L"
check "a folder past 260 characters with -r: exit 0 (${#D} characters)" test "$status" -eq 0 -a "${#D}" -gt 260
check "both files below it, under the paths as given" \
  test "$(cat "$work/long.out")" = "$(printf '"%s" updated to "%s"\n' "$D\Pump.QV3" "$D\Pump-1.qv3" "$D\Valve.QV3" \
    "$D\Valve-1.qv3")"
run longfile update "$D\Pump.QV3"
check "a file past 260 characters: its next output" has longfile.out "\"$D\Pump.QV3\" updated to \"$D\Pump-2.qv3\""
check "the outputs on disk" test -f "$deep/Pump-1.qv3" -a -f "$deep/Pump-2.qv3" -a -f "$deep/Valve-1.qv3"
run longout update -o "$D\\made\\here" "$D\\Valve.QV3"
check "an output folder past 260 characters is made" has longout.out "\"$D\\made\\here\\Valve-1.qv3\""
check "its output on disk" test -f "$deep/made/here/Valve-1.qv3"

# Ctrl+C (wine gives a SIGINT to the console program as its Ctrl+C event): a walk stops taking files, ends with
# status 130, its summary and the command that goes on; that command finishes the folder.
stop=$work/停止
mkdir -p "$stop"
for i in $(seq -w 1 3000); do cp "$seeds/version3530.QV3" "$stop/F$i.QV3"; done
S=$(winpath "$stop")
SR=$(winpath "$work/stop.jsonl")
# --foreground: timeout then passes a signal on to the program once; otherwise it sends it to the program and again to
# its whole process group, and the second would end the batch at once, as a second Ctrl+C does.
timeout --foreground 120 wine "$exe" update -r "$S" --jobs 1 --report "$SR" </dev/null >"$work/stop.out.raw" \
  2>"$work/stop.err.raw" &
pid=$!
# The signal goes once the batch is under way (an outcome line in the report): wine may take seconds to start a
# program on a loaded machine, and a signal before the program has set its handler is no test of it.
for _ in $(seq 1200); do
  grep -q '"action": "rebuilt"' "$work/stop.jsonl" 2>/dev/null && break
  sleep 0.05
done
check "Ctrl+C: the batch was under way when the signal came" grep -q '"action": "rebuilt"' "$work/stop.jsonl"
kill -INT "$pid"
wait "$pid"
status=$?
tr -d '\r' <"$work/stop.err.raw" >"$work/stop.err"
check "Ctrl+C: exit 130" test "$status" -eq 130
check "Ctrl+C: says it stopped" has stop.err "qv3: stopped by Ctrl-C (SIGINT)"
check "Ctrl+C: the command that goes on" has stop.err "qv3: to go on: qv3 update -r $S --jobs 1 --resume $SR"
check "Ctrl+C: the summary" has stop.err " not handled"
run resumed update -r "$S" --jobs 1 --resume "$SR"
check "--resume after Ctrl+C: exit 0" test "$status" -eq 0
check "--resume after Ctrl+C: one output per source" test "$(find "$stop" -name '*-1.qv3' | wc -l)" -eq 3000
check "--resume after Ctrl+C: no second output" test "$(find "$stop" -name '*-2.qv3' | wc -l)" -eq 0

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do
    echo "--- ${f##*/}"
    cat "$f"
  done
  echo "qv3.exe under wine: some checks failed" >&2
  exit 1
fi
echo "qv3.exe under wine: all checks passed"
