#!/usr/bin/env bash
# The Windows packages under wine. The portable .zip must hold the programs; the installer is run silently (/S), the
# installed files, the Start menu shortcut and the entry in the list of installed programs (with the version) are
# checked, the installed window goes through the smoke test (.ci/win32_smoke.sh) and the installed qv3.exe, when the
# build has it, through --version and an update; then the uninstaller runs silently and nothing of the program may be
# left: no file in the wine prefix's drive C that was not there before, no registry key.
#
#   .ci/win32_package.sh [BUILD_DIR]    (default build/mingw, after scripts/package.sh windows)
#
# Run by .ci/windows.sh inside its X display and wine session; alone, it makes its own as the smoke test does.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build/mingw}
if [ -z "${DISPLAY:-}" ]; then
  export QV3_WINE_OWN_SESSION=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
source .ci/lib.sh
# No menu entries or icons of the desktop for the shortcuts the installer makes: they would outlive the test.
wine_session "$build" "winemenubuilder.exe=d"

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}
until_ok() { # until_ok SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}

version=$(sed -n 's/^#define QV3_VERSION "\(.*\)"$/\1/p' "$build/generated/qv3/Version.h")
setup=$build/DidareVO3Ziv353-$version-win64-setup.exe
zip=$build/DidareVO3Ziv353-$version-win64-portable.zip
[ -f "$setup" ] || fail "$setup is missing: run scripts/package.sh windows"
[ -f "$zip" ] || fail "$zip is missing: run scripts/package.sh windows"
programs=(DidareVO3Ziv353.exe)
[ -f "$build/bin/qv3.exe" ] && programs+=(qv3.exe)
echo "package: $(basename "$setup"), $(stat -c %s "$setup") bytes"
echo "package: $(basename "$zip"), $(stat -c %s "$zip") bytes"

# The portable .zip: the programs in one folder, nothing else to install.
unzip -Z1 "$zip" | sed 's/^/  /'
for program in "${programs[@]}"; do
  unzip -Z1 "$zip" | grep -qx "[^/]*/$program" || fail "the .zip does not hold $program"
done

drive=$WINEPREFIX/drive_c
# Wine's own temporary files and the prefix's registry come and go; everything else must be as before.
listing() { (cd "$drive" && find . -path ./windows -prune -o -path '*/Temp' -prune -o -print | LC_ALL=C sort); }
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "$wine_own_session" ] && wineserver -k >/dev/null 2>&1; true' EXIT
listing >"$work/before"

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\DidareVO3Ziv353'
vendor_key='HKLM\Software\The DidareVO3Ziv353 developers'
timeout 120 wine "$setup" /S || fail "the silent install ended with status $?"
folder=$(winepath -u 'C:\Program Files\DidareVO3Ziv353' 2>/dev/null)
for program in "${programs[@]}" Uninstall.exe; do
  [ -f "$folder/$program" ] || fail "the install left no $folder/$program"
done
shortcut=$(find "$drive" -name 'Update QV3 Files.lnk' | head -n 1)
[ -n "$shortcut" ] || fail "no Start menu shortcut"
echo "package: Start menu shortcut ${shortcut#"$drive"/}"
entry=$(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r') || fail "no entry in the list of installed programs"
echo "$entry" | sed 's/^/  /'
grep -Eq "DisplayVersion +REG_SZ +$version\$" <<<"$entry" || fail "the entry does not give the version $version"
grep -Eq 'DisplayIcon +REG_SZ +.*DidareVO3Ziv353\.exe' <<<"$entry" || fail "the entry has not the program's icon"

# The installed window, as a user starts it.
timeout 300 .ci/win32_smoke.sh "$build" "$folder/DidareVO3Ziv353.exe" || fail "smoke test of the installed window"
if [ -f "$folder/qv3.exe" ]; then
  said=$(wine "$folder/qv3.exe" --version | tr -d '\r')
  [ "$said" = "qv3 $version" ] || fail "the installed qv3.exe --version says: $said"
  data=$build/package-data
  rm -rf "$data"
  mkdir -p "$data"
  wine "$build/bin/make_data_files.exe" "$(winepath -w "$PWD/$data")" || fail "no data files"
  wine "$folder/qv3.exe" update "$(winepath -w "$PWD/$data/Valid.QV3")" || fail "the installed qv3.exe update: $?"
  [ -s "$data/Valid-1.qv3" ] || fail "the installed qv3.exe wrote no Valid-1.qv3"
  echo "package: the installed qv3.exe updated a file"
fi

# The silent uninstaller copies itself elsewhere and returns at once: wait for the folder to go.
wine "$folder/Uninstall.exe" /S || fail "the silent uninstall ended with status $?"
until_ok 60 test ! -e "$folder" || fail "the program's folder is still there: $(ls -A "$folder")"
[ ! -e "$shortcut" ] || fail "the Start menu shortcut is still there"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the entry in the list of installed programs is still there"
! wine reg query "$vendor_key" >/dev/null 2>&1 || fail "the registry key $vendor_key is still there"
listing >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[ -z "$left" ] || fail "left in drive C after the uninstall: $left"
echo "package: installed, run and uninstalled silently; nothing left"
