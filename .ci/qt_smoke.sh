#!/usr/bin/env bash
# Smoke test of the Linux window on an X display, driven as a user would with xdotool: one batch is made long on
# purpose (strace holds each look at its output's name for a few seconds) and meanwhile a click on Update, Alt+U and
# letters typed into the memo arrive. When the batch is over, none of them may act: no dialog opens and the memo
# holds the status line only (read back through the clipboard). Then the window takes input as ever: a click on
# Update opens the dialog, and Escape closes it. Last, the window is closed as a window manager closes it: the
# program ends by itself and has kept nothing in its home but the folder of the last batch.
#
#   .ci/qt_smoke.sh PROGRAM DATA_FILE   PROGRAM: DidareVO3Ziv353, built or installed; DATA_FILE: a data file it
#                                       updates (copied, not changed)
#
# Runs itself under xvfb-run when there is no display. Needs strace, xdotool, xclip (scripts/deps.sh --package).
# Every wait has a time limit; on failure it prints what it saw, keeps a screenshot and exits 1. About 15 s.
set -euo pipefail

program=$(realpath "$1")
data=$(realpath "$2")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

caption='^Update QV3 File\(s\) - 28th August, 2024$'
hold_seconds=3 # how long each look at the output's name takes
work=$(mktemp -d)
tracer=
app=
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  if [ -n "$tracer" ]; then wait "$tracer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "qt smoke: FAILED: $*" >&2
  import -window root "/tmp/qt-smoke-failure.png" 2>/dev/null && echo "qt smoke: screenshot /tmp/qt-smoke-failure.png" >&2
  exit 1
}
# until_ok SECONDS COMMAND...: runs COMMAND every fifth of a second until it succeeds.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
# The file dialog is open.
dialog_open() { xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1; }
dialog_closed() { ! dialog_open; }
# A point in the window's client area, in the designed layout (96 DPI, no window manager: no frame).
click_in() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
click_update() { click_in 582 421; }
memo() {
  click_in 300 200
  xdotool key ctrl+a ctrl+c
  sleep 0.3
  xclip -o -selection clipboard 2>/dev/null
}

source=$work/Slow.QV3
cp "$data" "$source"
export HOME=$work XDG_CONFIG_HOME=$work/config
# Every system call on the output's name (the test that it is free, the naming of the written file) takes
# hold_seconds: only the batch touches that name, the dialog does not. Nothing else is slowed.
strace -f -qq -o /dev/null -P "$work/Slow-1.qv3" -e trace=all -e inject=all:delay_enter=$((hold_seconds * 1000000)) \
  "$program" &
tracer=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name "$caption" | head -n 1) || fail "the window did not open"
app=$(xdotool getwindowpid "$window")
echo "qt smoke: window $window of process $app"

# The batch: Update, the file's full name typed into the dialog, Return (again if the box's completion list took
# the first).
dialog_closed || fail "a dialog is open before Update was clicked"
click_update
until_ok 20 dialog_open || fail "Update did not open the dialog"
sleep 0.5
xdotool type --delay 10 "$source"
for attempt in 1 2 3; do
  xdotool key Return
  if until_ok 3 dialog_closed; then break; fi
  [ "$attempt" -lt 3 ] || fail "the dialog did not take the file"
done
started=$SECONDS

# While the batch runs: a click on Update, Alt+U, and letters typed into the memo.
sleep 1
[ ! -e "$work/Slow-1.qv3" ] || fail "the batch was over before the input was given; hold the file longer"
click_update
xdotool key alt+u
click_in 300 200
xdotool type --delay 10 "typed"
until_ok $((hold_seconds * 4 + 30)) test -e "$work/Slow-1.qv3" || fail "the batch wrote no Slow-1.qv3"
echo "qt smoke: the batch took about $((SECONDS - started)) s; the input was given in its first seconds"
sleep 2
dialog_closed || fail "a click or key given during the batch opened the dialog afterwards"
expected="\"$source\" updated to \"$work/Slow-1.qv3\""
said=$(memo)
[ "$said" = "$expected" ] || fail "the memo holds: '$said' (expected: '$expected')"
echo "qt smoke: after the batch the memo holds its status line only, and no dialog opened"

# Input after the batch is taken as ever.
click_update
until_ok 20 dialog_open || fail "Update did not open the dialog after the batch"
xdotool key Escape
until_ok 10 dialog_closed || fail "Escape did not close the dialog"

# Closed as a window manager closes it: the program ends by itself, and of all it may keep in the user's folders
# only the folder of the last batch is there (Qt's file dialog writes its own QtProject.conf as it goes, unless
# kept from it).
tracer_pid=$tracer
.ci/close_window.py "$window" || fail "the window could not be asked to close"
wait "$tracer_pid" || fail "the program ended with status $?"
tracer=
app=
kept=$(cd "$work" && find . -type f ! -name 'Slow*' | sort | tr '\n' ' ')
[ "$kept" = "./config/DidareVO3Ziv353/DidareVO3Ziv353.conf " ] || fail "the program left in its home: $kept"
echo "qt smoke: closed; it kept the folder of the last batch and nothing else"
echo "qt smoke: passed"
