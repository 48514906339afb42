#!/usr/bin/env bash
# CI for the Debian package: builds it as a release is built (scripts/package.sh deb: Debian's compiler and linker
# flags, all hardening on, in build/deb), checks the package with lintian (no errors, and no
# hardening notes; warnings are shown), installs it into the system with apt-get, checks the installed programs
# with hardening-check, the desktop entry with desktop-file-validate, the AppStream metainfo with appstreamcli and
# the data files' type with xdg-mime, runs qv3 and an update from the installed paths, drives the installed window
# under Xvfb through a long batch with input given during it (.ci/qt_smoke.sh), purges the package and checks that
# none of its files is left.
# Runs as root after the default preset is built (bash .ci/deb.sh), whose qv3-gen makes the sample files; any
# failure fails the run. About 3 minutes on 2 cores, most of it the build.
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/default
package_build=build/deb
stage() { printf '\n===== %s: %s =====\n' "$(date -u +%H:%M:%S)" "$*"; }
fail() {
  echo "deb: FAILED: $*" >&2
  exit 1
}

stage "Debian package: build with Debian's flags"
# The command the README gives for the release package; it prints the package's path.
deb=$(scripts/package.sh deb)
[ -f "$deb" ] || fail "scripts/package.sh made no package: $deb"
cxxflags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$package_build/CMakeCache.txt")
expected_flags=(-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
if echo 'int main() { return 0; }' | g++ -fcf-protection=full -x c++ -o /dev/null - 2>/dev/null; then
  expected_flags+=(-fcf-protection=full)
fi
for flag in "${expected_flags[@]}"; do
  [[ " $cxxflags " == *" $flag "* ]] || fail "the package's build lacks $flag: $cxxflags"
done
# hardening-check cannot tell fortification in code that calls no fortifiable function; the compile commands
# show that every file of ours was compiled with it (and with the rest of the flags).
commands=$package_build/compile_commands.json
units=$(grep -c '"command":' "$commands")
for flag in "${expected_flags[@]}"; do
  with=$(grep '"command":' "$commands" | grep -c -- " $flag ") || true
  [ "$with" -eq "$units" ] || fail "only $with of $units compile commands have $flag"
  echo "deb: all $units compile commands have $flag"
done
if [[ " ${expected_flags[*]} " == *" -fcf-protection=full "* ]]; then
  objects=$(find "$package_build" -name '*.o' -path '*CMakeFiles*' | wc -l)
  unmarked=$(find "$package_build" -name '*.o' -path '*CMakeFiles*' -exec sh -c \
    'readelf -n "$1" | grep -q "x86 feature: IBT, SHSTK" || echo "$1"' sh {} \;)
  [ -z "$unmarked" ] || fail "objects without control-flow protection: $unmarked"
  echo "deb: all $objects objects carry control-flow protection (IBT, SHSTK)"
fi

stage "Debian package: check"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
# Errors fail the run, and so does any note on hardening; warnings and notes are listed for the record.
lintian_log=$(mktemp)
lintian --fail-on error --display-info --no-tag-display-limit "$deb" | tee "$lintian_log" ||
  fail "lintian reports errors"
! grep -q 'hardening-' "$lintian_log" || fail "lintian has notes on hardening"
rm -f "$lintian_log"

stage "Debian package: install, use, purge"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every file the package holds, by its installed path.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' >"$work/files"
version=$(dpkg-deb --field "$deb" Version)
apt-get install -y -q "$deb"
for file in /usr/bin/qv3 /usr/bin/DidareVO3Ziv353 /usr/share/applications/DidareVO3Ziv353.desktop \
  /usr/share/icons/hicolor/48x48/apps/DidareVO3Ziv353.png /usr/share/icons/hicolor/scalable/apps/DidareVO3Ziv353.svg \
  /usr/share/man/man1/DidareVO3Ziv353.1.gz /usr/share/doc/didarevo3ziv353/copyright \
  /usr/share/doc/didarevo3ziv353/README.md /usr/share/doc/didarevo3ziv353/docs/large-batches.md \
  /usr/share/mime/packages/DidareVO3Ziv353.xml \
  /usr/share/metainfo/example.didarevo3ziv353.DidareVO3Ziv353.metainfo.xml; do
  [ -f "$file" ] || fail "$file is not installed"
done

stage "Debian package: the installed files checked"
# Stack protector, fortified functions, read-only relocations, immediate binding. Control-flow protection is
# listed but cannot pass on Debian 12: its C library's start files carry no IBT/SHSTK mark, so the linker leaves
# it off every program; our own objects carry it, checked after the build above.
hardening-check --nocfprotection /usr/bin/qv3 /usr/bin/DidareVO3Ziv353 || fail "hardening-check"
desktop-file-validate /usr/share/applications/DidareVO3Ziv353.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/example.didarevo3ziv353.DidareVO3Ziv353.metainfo.xml ||
  fail "appstreamcli validate"
# The manual pages name only what the package installs, and carry the version and release date of the changelog.
released=$(date -u +%F -d "$(zcat /usr/share/doc/didarevo3ziv353/changelog.Debian.gz | sed -n 's/^ -- .*>  //p')")
for page in /usr/share/man/man1/qv3.1.gz /usr/share/man/man1/DidareVO3Ziv353.1.gz; do
  see_also=$(zcat "$page" | sed -n '/^\.SH SEE ALSO/,/^\.SH/p')
  for name in $(grep -o '^\.BR [A-Za-z0-9]* (1)' <<<"$see_also" | cut -d' ' -f2); do
    [ -f "/usr/share/man/man1/$name.1.gz" ] || fail "$page names $name(1), which is not installed"
  done
  for doc in $(grep -o '^\.I [A-Za-z/-]*\.md' <<<"$see_also" | cut -d' ' -f2); do
    [ -f "/usr/share/doc/didarevo3ziv353/$doc" ] || fail "$page names $doc, which is not installed"
  done
  zcat "$page" | grep -q "^\\.TH [A-Z0-9]* 1 \"$released\" \"DidareVO3Ziv353 ${version%-*}\"" ||
    fail "$page does not carry the version ${version%-*} and the changelog's release date $released"
done
# The installed README speaks to someone who installed the package: no build folders, tools or presets, and every
# document it links is installed.
readme=/usr/share/doc/didarevo3ziv353/README.md
! grep -Eni 'build/|cmake|preset|ctest|deps\.sh|\.ci/' "$readme" || fail "$readme speaks of building"
for doc in $(grep -o '](docs/[A-Za-z-]*\.md)' "$readme" | tr -d '()]'); do
  [ -f "/usr/share/doc/didarevo3ziv353/$doc" ] || fail "$readme links $doc, which is not installed"
done
[ "$(/usr/bin/qv3 --version)" = "qv3 ${version%-*}" ] || fail "qv3 --version says $(/usr/bin/qv3 --version)"
echo "qv3 --version: $(/usr/bin/qv3 --version)"

# An update from the installed program, of a file that needs the upgrade.
"$build/bin/qv3-gen" --records 100 --version 3530 "$work/Pump.QV3"
(cd "$work" && /usr/bin/qv3 update Pump.QV3) | tee "$work/update.log"
[ "$(cat "$work/update.log")" = "\"Pump.QV3\" updated to \"Pump-1.qv3\"" ] || fail "unexpected status line"
/usr/bin/qv3 info "$work/Pump-1.qv3" >/dev/null || fail "the installed qv3 cannot read the file it wrote"

# The data files have their type, whatever the case of their extension.
for file in Pump.QV3 Pump-1.qv3; do
  type=$(xdg-mime query filetype "$work/$file")
  echo "deb: xdg-mime query filetype $file: $type"
  [ "$type" = application/x-qv3-data ] || fail "xdg-mime gives $file the type $type"
done

# The installed window on an X display: a long batch, with clicks and keys given during it that must do nothing.
HOME=$work timeout 120 .ci/qt_smoke.sh /usr/bin/DidareVO3Ziv353 "$work/Pump.QV3" || fail "the installed window"

apt-get purge -y -q didarevo3ziv353
dpkg-query -W -f='${db:Status-Status}' didarevo3ziv353 2>/dev/null | grep -qx installed && fail "still installed"
left=$(while read -r file; do [ -e "$file" ] && echo "$file"; done <"$work/files" || true)
[ -z "$left" ] || fail "files left after purge: $left"
echo "deb: installed, used and purged; nothing left of its $(wc -l <"$work/files") files"
