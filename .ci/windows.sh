#!/usr/bin/env bash
# CI for the Windows program: cross-compiles the mingw preset, checks the manifest, icon, version resource and
# imported DLLs of DidareVO3Ziv353.exe, runs the test programs under wine, drives the real window through one batch
# (.ci/win32_smoke.sh), runs qv3.exe on files with Greek and CJK names (.ci/qv3_wine.sh), then makes the installer
# and the portable .zip and tries them (.ci/win32_package.sh).
# Runs as root on a Debian 12 clone (bash .ci/windows.sh); any failure fails the run.
# About 8 minutes on 2 cores once the packages are there (installing them adds 2 to 3).
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
export DEBIAN_FRONTEND=noninteractive
export CMAKE_BUILD_PARALLEL_LEVEL=2 # 2 cores
build=$root/build/mingw
exe=$build/bin/DidareVO3Ziv353.exe
started=$SECONDS

stage() { printf '\n===== %s: %s =====\n' "$(date -u +%H:%M:%S)" "$*"; }
source .ci/lib.sh # check

stage "install packages"
scripts/deps.sh --windows

stage "mingw preset: configure, build"
cmake --preset mingw
cmake --build --preset mingw

stage "resources and imports of $(basename "$exe")"
resources=$(mktemp -d)
trap 'rm -rf "$resources"' EXIT
x86_64-w64-mingw32-windres -i "$exe" -O rc >"$resources/all.rc"
wrestool -x --raw -t 24 -n 1 "$exe" >"$resources/manifest.xml"
manifest=$resources/manifest.xml
has() { grep -Eq -- "$1" "$2"; }
check "manifest is resource type 24, id 1" test -s "$manifest"
check "manifest: asInvoker" has 'requestedExecutionLevel level="asInvoker" uiAccess="false"' "$manifest"
check "manifest: dpiAware true/pm" has '<dpiAware [^>]*>true/pm</dpiAware>' "$manifest"
check "manifest: dpiAwareness PerMonitorV2" has '<dpiAwareness [^>]*>PerMonitorV2(,[^<]*)?</dpiAwareness>' "$manifest"
check "manifest: common controls 6.0.0.0" \
  has 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest"
for os in "Vista e2011457-1546-43c5-a5fe-008deee3d3f0" "7 35138b9a-5d96-4fbd-8e2d-a2440225f93a" \
  "8 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38" "8.1 1f676c76-80e1-4239-95bb-83d0f6d0da78" \
  "10 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"; do
  check "manifest: supported OS Windows ${os%% *}" has "<supportedOS Id=\"\\{${os#* }\\}\"/>" "$manifest"
done
rc=$resources/all.rc
# The project's version, as CMake wrote it for the resources.
version=$(sed -n 's/^#define QV3_VERSION "\(.*\)"$/\1/p' "$build/generated/qv3/Version.h")
IFS=. read -r major minor patch <<<"$version"
check "manifest: assembly version $version.0" \
  has "<assemblyIdentity type=\"win32\" name=\"DidareVO3Ziv353\" version=\"$version\.0\"" "$manifest"
check "version: FILEVERSION $major,$minor,$patch,0" has "^ *FILEVERSION $major, ?$minor, ?$patch, ?0\$" "$rc"
check "version: PRODUCTVERSION $major,$minor,$patch,0" has "^ *PRODUCTVERSION $major, ?$minor, ?$patch, ?0\$" "$rc"
for value in "FileVersion\", \"$version.0" "ProductVersion\", \"$version.0" 'FileDescription", "DidareVO3Ziv353' \
  'ProductName", "DidareVO3Ziv353'; do
  check "version: \"$value\"" has "VALUE \"$value\"" "$rc"
done
# The application icon: one group (type 14) whose sizes include the small ones and 256.
wrestool -x -t 14 "$exe" >"$resources/icon.ico" 2>/dev/null || true
icon_sizes=$(icotool -l "$resources/icon.ico" 2>/dev/null | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | tr '\n' ' ')
check "icon: 16 to 256 pixels ($icon_sizes)" test "$icon_sizes" = "16 20 24 32 40 48 64 256 "
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f)
echo "  imports: $(echo "$dlls" | tr '\n' ' ')"
# System DLLs only: the C++ run-time, libgcc, winpthread and zlib are linked in.
system_dll='^(kernel32|user32|gdi32|comctl32|ole32|oleaut32|shell32|advapi32|comdlg32|uxtheme|shlwapi|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
foreign=$(echo "$dlls" | grep -Eiv "$system_dll" || true)
check "imports: system DLLs only${foreign:+ (not: $(echo "$foreign" | tr '\n' ' '))}" test -z "$foreign"
if [ "$failed" -ne 0 ]; then
  echo "the program's resources or imports are wrong" >&2
  exit 1
fi

stage "Windows packages: installer and portable .zip"
# The command the README gives for the Windows packages (the build above is up to date: it only packs).
scripts/package.sh windows
installer=$(ls "$build"/DidareVO3Ziv353-*-win64-setup.exe)
check "installer: version resource $version.0" cmake -DPROGRAM="$installer" -DWINDRES=x86_64-w64-mingw32-windres \
  -DVERSION="$version" "-DDESCRIPTION=DidareVO3Ziv353 Setup" -DNAME="$(basename "$installer")" -DINSTALLER=ON \
  -P tests/win32/resources.cmake
# The installer's pages carry our images, not NSIS's defaults.
check "installer: header image app/icons/installer-header.bmp" \
  grep -q '^!define MUI_HEADERIMAGE_BITMAP ".*/app/icons/installer-header.bmp"' "$build/_CPack_Packages/win64/NSIS/project.nsi"
check "installer: welcome page image app/icons/installer-side.bmp" \
  grep -q '^!define MUI_WELCOMEFINISHPAGE_BITMAP ".*/app/icons/installer-side.bmp"' "$build/_CPack_Packages/win64/NSIS/project.nsi"
[ "$failed" -eq 0 ] || exit 1

stage "tests and smoke test under wine"
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ctest_log=$build/ctest-wine.log
# wine's server must be running before ctest starts: started under ctest, its helper processes keep ctest's
# output open and ctest never ends. Everything gets a time limit, and the server is stopped whatever happens.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -uo pipefail
  wineserver -p 60
  timeout 180 wine wineboot -i </dev/null >/dev/null 2>&1 || echo "wineboot: exit status $?"
  status=0
  timeout 600 ctest --preset mingw --timeout 300 2>&1 | tee "$1" || status=1
  if [ "$status" -eq 0 ]; then
    timeout 300 .ci/win32_smoke.sh build/mingw || status=1
  fi
  if [ "$status" -eq 0 ]; then
    timeout 600 .ci/win32_package.sh build/mingw || status=1
  fi
  wineserver -k || true
  exit "$status"
' windows-ci "$ctest_log" || {
  echo "FAILED: tests, smoke test or packages under wine (ctest log: $ctest_log)" >&2
  exit 1
}

stage "qv3.exe under wine: Greek and CJK names, a folder, --report, exit statuses"
# A console program: no display needed. Its own wine server, stopped whatever happens.
bash -c '
  wineserver -p 60
  timeout 300 .ci/qv3_wine.sh build/mingw
  status=$?
  wineserver -k || true
  exit "$status"
' || {
  echo "FAILED: qv3.exe under wine" >&2
  exit 1
}

stage "summary"
echo "resources and imports: as required"
echo "ctest under wine: $(grep -E '^[0-9]+% tests passed' "$ctest_log" | tail -n 1)"
echo "smoke test: passed"
for package in "$build"/DidareVO3Ziv353-*-win64-*; do
  echo "package: $(basename "$package"), $(stat -c %s "$package") bytes: installed, run and removed"
done
echo "qv3.exe under wine: passed"
echo ".ci/windows.sh took $((SECONDS - started)) s"
