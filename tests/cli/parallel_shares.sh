#!/usr/bin/env bash
# A list of files cut into three shares and run by GNU parallel, as docs/large-batches.md shows it; the second share
# is killed half-way and run again with --resume. The outputs must equal those of one `qv3 update` of the whole
# list, and `qv3 audit` of the three reports must be clean.
#
#   parallel_shares.sh QV3 QV3_KILLED QV3_GEN WORK_DIR
set -euo pipefail
qv3=$1 killed=$2 gen=$3 work=$4
rm -rf "$work"
mkdir -p "$work/src/a" "$work/src/b/c"
cd "$work"
for i in $(seq 1 30); do
  case $((i % 3)) in 0) d=src/a ;; 1) d=src/b ;; *) d=src/b/c ;; esac
  "$gen" --records $((i * 37)) --seed "$i" $([ $((i % 4)) = 0 ] && echo --version 3540) "$d/F$i.QV3" >/dev/null
done
find src -name '*.QV3' | LC_ALL=C sort >list
split -n l/3 -d list share.

"$qv3" update --files-from list -o ref --no-progress -q

# The second share kills itself at its seventh naming step (some outputs named, one maybe half-way).
set +e
export QV3=$qv3 QV3_KILLED=$killed
parallel --will-cite --jobs 3 --halt never \
  'if [ {} = share.01 ]; then export QV3_KILL_AT_STEP=7; p=$QV3_KILLED; else p=$QV3; fi;
   "$p" update --files-from {} -o out --report {}.jsonl -q --no-progress' ::: share.00 share.01 share.02
status=$?
set -e
if [ "$status" -ne 1 ]; then
  echo "parallel: $status shares failed, one expected (the killed one)" >&2
  exit 1
fi
"$qv3" update --files-from share.01 -o out --resume share.01.jsonl -q --no-progress

(cd ref && find . -type f | LC_ALL=C sort) >ref.list
(cd out && find . -type f | LC_ALL=C sort) >out.list
if ! diff -u ref.list out.list; then
  echo "the shares' outputs are not those of one run" >&2
  exit 1
fi
while read -r f; do
  cmp "ref/$f" "out/$f"
done <ref.list
"$qv3" audit share.00.jsonl share.01.jsonl share.02.jsonl
echo "three shares, one killed and resumed: $(wc -l <ref.list) outputs as one run gives them, audit clean"
