#!/usr/bin/env bash
# Smoke test of the Windows program under wine: starts DidareVO3Ziv353.exe, clicks Update, picks a data file and a
# file without header in the real Open dialog by typing, as a user would, and checks the two status lines in the
# memo and the files in the folder. The window then grows, and a screenshot shows that the button's old place was
# painted over. A second batch with a file that is not a data packet must bring up the error box and leave the
# window as it was. A third batch is made long (strace delays its syncs) and clicks and keys given during it must
# do nothing after it. Then it closes the window.
#
#   .ci/win32_smoke.sh [BUILD_DIR [PROGRAM]]   (default build/mingw, and its bin/DidareVO3Ziv353.exe; PROGRAM may
#                                              be an installed copy)
#
# Run by .ci/windows.sh inside its X display and wine session. Run alone, it makes its own: an Xvfb display
# (xvfb-run), wine's server and the prefix BUILD_DIR/wine-prefix. Every wait has a time limit; on failure it prints
# what the screen held (a screenshot lands in BUILD_DIR/smoke) and exits 1.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build/mingw}
bin=$build/bin
program=${2:-$bin/DidareVO3Ziv353.exe}
for program in "$program" "$bin/make_data_files.exe" "$bin/window_probe.exe"; do
  if [ ! -f "$program" ]; then
    echo "smoke: $program is missing; build the mingw preset first" >&2
    exit 1
  fi
done
program=${2:-$bin/DidareVO3Ziv353.exe}

if [ -z "${DISPLAY:-}" ]; then
  export QV3_WINE_OWN_SESSION=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
source .ci/lib.sh
wine_session "$build"

caption='Update QV3 File(s) - 28th August, 2024'
work=$build/smoke
rm -rf "$work"
mkdir -p "$work"
folder=$(winepath -w "$PWD/$work" 2>/dev/null)
log=$work/app.log

probe() { timeout 30 wine "$bin/window_probe.exe" "$@" 2>/dev/null; }

# until SECONDS DESCRIPTION COMMAND...: runs COMMAND every half second until it succeeds.
until_ok() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "smoke: gave up after ${limit} s waiting for $what" >&2
      return 1
    fi
    sleep 0.5
  done
}

app=
fail() {
  echo "smoke: FAILED: $*" >&2
  import -window root "$work/failure.png" 2>/dev/null && echo "smoke: screenshot in $work/failure.png" >&2
  echo "--- controls of the Open dialog, if open:" >&2
  probe controls Open >&2 || true
  echo "--- memo:" >&2
  probe memo >&2 || true
  echo >&2
  echo "--- program output:" >&2
  tail -n 20 "$log" >&2 || true
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  exit 1
}

dialog_open() { xdotool search --name '^Open$' >/dev/null; }
dialog_closed() { ! dialog_open; }
# The Open dialog's file-name box holds exactly $1.
file_name_is() { [ "$(probe controls Open | awk '$1 == "Edit" { $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print; exit }')" = "$1" ]; }
list_shows() { probe controls Open | grep -q "^SysListView32 .* items=$1\$"; }
memo_lines() { [ "$(probe memo | tr -d '\r' | grep -c '')" -ge "$1" ]; }
click_at() { xdotool mousemove "$1" "$2" click 1; }

echo "smoke: data files in $folder"
timeout 60 wine "$bin/make_data_files.exe" "$folder" || fail "make_data_files could not write the data files"
cp "$work/Valid.QV3" "$work/Valid.QV3.before"
cp "$work/NoHeader.QV3" "$work/NoHeader.QV3.before"

wine "$program" >"$log" 2>&1 &
app=$!
until_ok 60 "the window" probe info || fail "the window did not open"
info=$(probe info)
echo "smoke: window: $(echo "$info" | tr '\n' ' ')"
# The manifest's per-monitor awareness took effect (wine 8 reports PerMonitor for V1 and V2 alike) ...
grep -Eq '^awareness=PerMonitor(V2)?$' <<<"$info" || fail "the window is not per-monitor DPI aware"
# ... and the client area is the designed 628 x 442 at the window's DPI.
dpi=$(sed -n 's/^dpi=//p' <<<"$info")
expected_client="$(((628 * dpi + 48) / 96))x$(((442 * dpi + 48) / 96))"
grep -qx "client=$expected_client" <<<"$info" || fail "client area is not $expected_client at $dpi DPI"

# choose SHOWN NAMES: clicks Update and picks NAMES (quoted file names) in the folder, whose list shows SHOWN items.
choose() {
  local shown=$1 names=$2 attempt x y
  # The first click may only activate the window: click until the dialog is there.
  for attempt in 1 2 3; do
    read -r x y <<<"$(probe button)"
    click_at "$x" "$y"
    if until_ok 20 "the Open dialog" dialog_open; then break; fi
    [ "$attempt" -lt 3 ] || fail "the Open dialog did not appear"
  done
  # Into the folder first: the dialog takes a typed folder and Return as a change of folder. It may leave the
  # folder's name in the box, which is then replaced by the file names.
  xdotool type --delay 20 "$folder"
  until_ok 20 "the folder name to be typed" file_name_is "$folder" || fail "typing the folder did not arrive"
  xdotool key Return
  until_ok 20 "the dialog to show the folder" list_shows "$shown" || fail "the dialog did not go to the folder"
  xdotool key End shift+Home BackSpace
  until_ok 20 "the file-name box to be emptied" file_name_is "" || fail "the file-name box could not be emptied"
  xdotool type --delay 20 "$names"
  until_ok 20 "the file names to be typed" file_name_is "$names" || fail "typing the file names did not arrive"
  # Return alone does not confirm here: click Open, again if the first click only activates the dialog.
  for attempt in 1 2 3; do
    read -r x y <<<"$(probe controls Open | awk '$1 == "Button" && $2 == "1" { print $3, $4; exit }')"
    click_at "$x" "$y"
    if until_ok 20 "the Open dialog to close" dialog_closed; then break; fi
    [ "$attempt" -lt 3 ] || fail "the Open dialog did not close"
  done
}

# Batch 1: a data file and a file without header (the copies and the log do not match *.QV3).
choose 2 '"Valid.QV3" "NoHeader.QV3"'
until_ok 60 "two status lines" memo_lines 2 || fail "the memo did not get two lines"
memo=$(probe memo)
expected=$(printf '"%s\\Valid.QV3" updated to "%s\\Valid-1.qv3"\r\nUnable to update "%s\\NoHeader.QV3"' \
  "$folder" "$folder" "$folder")
if [ "$memo" != "$expected" ]; then
  echo "memo:" >&2
  printf '%s\n' "$memo" | od -c | head -n 20 >&2
  echo "expected:" >&2
  printf '%s\n' "$expected" | od -c | head -n 20 >&2
  fail "the memo does not hold the two status lines"
fi
echo "smoke: memo:"
printf '%s\n' "$memo" | tr -d '\r' | sed 's/^/  /'

[ -s "$work/Valid-1.qv3" ] || fail "Valid-1.qv3 was not written"
[ ! -e "$work/NoHeader-1.qv3" ] || fail "a file without header was written out"
cmp -s "$work/Valid.QV3" "$work/Valid.QV3.before" || fail "the source Valid.QV3 changed"
cmp -s "$work/NoHeader.QV3" "$work/NoHeader.QV3.before" || fail "the source NoHeader.QV3 changed"
outputs=$(cd "$work" && LC_ALL=C ls -1 | grep -iv '\.before$' | grep -v '\.log$' | tr '\n' ' ')
[ "$outputs" = "NoHeader.QV3 Valid-1.qv3 Valid.QV3 " ] || fail "unexpected files in the folder: $outputs"
import -window root "$work/window.png" 2>/dev/null || true

# The window grows to the right, as when the user drags its edge: where the button was, below the memo, the
# window's face must be painted, not the button left behind nor an unpainted hole. The face is sampled in the
# client area's top left corner, beside the memo.
magick=/usr/bin/convert # the real ImageMagick, whatever else is first on the PATH
scale() { echo $((($1 * dpi + 48) / 96)); }
read -r old_x old_y <<<"$(probe button)"
origin=$(sed -n 's/^origin=//p' <<<"$info")
face_x=$((${origin%,*} + $(scale 3)))
face_y=$((${origin#*,} + $(scale 3)))
probe grow "$(scale 200)" 0 || fail "the window could not be made larger"
button_moved() { [ "$(probe button)" != "$old_x $old_y" ]; }
until_ok 20 "the button to move" button_moved || fail "the button did not follow the window's right edge"
sleep 1
shot=$work/grown.png
import -window root "$shot" || fail "no screenshot of the grown window"
width=$(($(scale 75) - 6))
height=$(($(scale 25) - 6))
region="${width}x${height}+$((old_x - width / 2))+$((old_y - height / 2))"
face=$("$magick" "$shot" -format '%[pixel:p{'"$face_x,$face_y"'}]' info:)
colours=$("$magick" "$shot" -crop "$region" +repage -unique-colors -format '%w' info:)
old_place=$("$magick" "$shot" -crop "$region" +repage -format '%[pixel:p{0,0}]' info:)
echo "smoke: after growing, the button's old place ($region) holds $colours colour(s), $old_place; the face is $face"
[ "$colours" = 1 ] && [ "$old_place" = "$face" ] || fail "the button's old place was not repainted (see $shot)"

# Batch 2: a file that is not a data packet. The error box names it; after OK the window carries on as it was.
printf 'not a data packet' >"$work/Broken.QV3"
choose 4 '"Broken.QV3"'
error_box_open() { xdotool search --name '^DidareVO3Ziv353$' >/dev/null; }
error_box_closed() { ! error_box_open; }
until_ok 30 "the error box" error_box_open || fail "no error box for a file that is not a data packet"
box=$(probe controls DidareVO3Ziv353)
grep -qF "$folder\Broken.QV3" <<<"$box" || fail "the error box does not name the file: $box"
echo "smoke: error box: $(grep -F 'Broken.QV3' <<<"$box" | cut -d' ' -f5-)"
import -window root "$work/error-box.png" 2>/dev/null || true
# Without a window manager the first click on OK may only activate the box.
for attempt in 1 2 3; do
  read -r x y <<<"$(probe controls DidareVO3Ziv353 | awk '$1 == "Button" { print $3, $4; exit }')"
  click_at "$x" "$y"
  if until_ok 10 "the error box to close" error_box_closed; then break; fi
  [ "$attempt" -lt 3 ] || fail "the error box did not close"
done
probe info >/dev/null || fail "the window did not stay open after the error"
[ "$(probe memo)" = "$expected" ] || fail "the error changed the memo"
[ ! -e "$work/Broken-1.qv3" ] || fail "an output was written for a file that is not a data packet"

# Batch 3: a long one (strace holds each sync of the output for a few seconds), and while it runs a click on
# Update, Alt+U and letters typed into the memo. When it is over none of them may act: no dialog opens, no letter
# is in the memo. (The window answers no question while it runs: its places are read before.)
read -r button_x button_y <<<"$(probe button)"
memo_x=$((${origin%,*} + $(scale 300)))
memo_y=$((${origin#*,} + $(scale 200)))
strace -f -qq -o /dev/null -p "$app" -e trace=fsync,fdatasync -e inject=fsync,fdatasync:delay_enter=3000000 &
tracer=$!
sleep 1 # attached
choose 4 '"Valid.QV3"'
sleep 0.5
[ ! -e "$work/Valid-2.qv3" ] || fail "the batch was over before the input was given; hold the sync longer"
click_at "$button_x" "$button_y"
xdotool key alt+u
click_at "$memo_x" "$memo_y"
xdotool type --delay 10 typed
until_ok 60 "the third status line" memo_lines 3 || fail "the long batch did not end"
kill "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
sleep 2
dialog_closed || fail "a click or key given during the batch opened the dialog afterwards"
expected_after=$(printf '%s\r\n"%s\\Valid.QV3" updated to "%s\\Valid-2.qv3"' "$expected" "$folder" "$folder")
memo=$(probe memo)
[ "$memo" = "$expected_after" ] || fail "after the long batch the memo holds: $(printf '%s' "$memo" | tr '\r\n' '  ')"
echo "smoke: clicks and keys given during a long batch were dropped"
# Input after the batch is taken as ever: Update opens the dialog, Cancel closes it.
for attempt in 1 2 3; do
  click_at "$button_x" "$button_y"
  if until_ok 20 "the Open dialog" dialog_open; then break; fi
  [ "$attempt" -lt 3 ] || fail "Update did not open the dialog after the long batch"
done
for attempt in 1 2 3; do
  read -r x y <<<"$(probe controls Open | awk '$1 == "Button" && $2 == "2" { print $3, $4; exit }')"
  click_at "$x" "$y"
  if until_ok 10 "the Open dialog to close" dialog_closed; then break; fi
  [ "$attempt" -lt 3 ] || fail "Cancel did not close the dialog"
done
[ "$(probe memo)" = "$expected_after" ] || fail "cancelling the dialog changed the memo"

probe close || fail "the window could not be asked to close"
exited() { ! kill -0 "$app" 2>/dev/null; }
until_ok 30 "the program to end" exited || fail "the program did not end when its window closed"
wait "$app" || fail "the program ended with status $?"
app=
echo "smoke: passed (screenshots of the window and the error box in $work)"
