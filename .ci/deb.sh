#!/usr/bin/env bash
# CI for the Debian package: packs the default preset's build with cpack, checks the package with lintian (no
# errors; warnings are shown), installs it into the system with apt-get, runs qv3 and an update from the installed
# paths, starts the installed window under Xvfb, purges the package and checks that none of its files is left.
# Runs as root after the default preset is built (bash .ci/deb.sh); any failure fails the run. Under a minute.
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/default
stage() { printf '\n===== %s: %s =====\n' "$(date -u +%H:%M:%S)" "$*"; }
fail() {
  echo "deb: FAILED: $*" >&2
  exit 1
}

stage "Debian package: pack and check"
scripts/deps.sh --package
rm -f "$build"/didarevo3ziv353_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/didarevo3ziv353_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=$(realpath "${debs[0]}")
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
# Errors fail the run; warnings and notes are listed for the record.
lintian --fail-on error --display-info --no-tag-display-limit "$deb" || fail "lintian reports errors"

stage "Debian package: install, use, purge"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every file the package holds, by its installed path.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' >"$work/files"
version=$(dpkg-deb --field "$deb" Version)
apt-get install -y -q "$deb"
for file in /usr/bin/qv3 /usr/bin/DidareVO3Ziv353 /usr/share/applications/DidareVO3Ziv353.desktop \
  /usr/share/icons/hicolor/48x48/apps/DidareVO3Ziv353.png /usr/share/icons/hicolor/scalable/apps/DidareVO3Ziv353.svg \
  /usr/share/man/man1/DidareVO3Ziv353.1.gz /usr/share/doc/didarevo3ziv353/copyright; do
  [ -f "$file" ] || fail "$file is not installed"
done
[ "$(/usr/bin/qv3 --version)" = "qv3 ${version%-*}" ] || fail "qv3 --version says $(/usr/bin/qv3 --version)"
echo "qv3 --version: $(/usr/bin/qv3 --version)"

# An update from the installed program, of a file that needs the upgrade.
"$build/bin/qv3-gen" --records 100 --version 3530 "$work/Pump.QV3"
(cd "$work" && /usr/bin/qv3 update Pump.QV3) | tee "$work/update.log"
[ "$(cat "$work/update.log")" = "\"Pump.QV3\" updated to \"Pump-1.qv3\"" ] || fail "unexpected status line"
/usr/bin/qv3 info "$work/Pump-1.qv3" >/dev/null || fail "the installed qv3 cannot read the file it wrote"

# The installed window opens on an X display, with its caption.
HOME=$work xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  /usr/bin/DidareVO3Ziv353 & app=$!
  if ! window=$(timeout 30 xdotool search --sync --name "^Update QV3 File\(s\) - 28th August, 2024$" | head -n 1); then
    echo "deb: the installed window did not open" >&2
    kill $app
    exit 1
  fi
  echo "deb: the installed window is open (X window $window)"
  kill -TERM $app
  wait $app || true
' || fail "the installed window"

apt-get purge -y -q didarevo3ziv353
dpkg-query -W -f='${db:Status-Status}' didarevo3ziv353 2>/dev/null | grep -qx installed && fail "still installed"
left=$(while read -r file; do [ -e "$file" ] && echo "$file"; done <"$work/files" || true)
[ -z "$left" ] || fail "files left after purge: $left"
echo "deb: installed, used and purged; nothing left of its $(wc -l <"$work/files") files"
