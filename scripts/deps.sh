#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages the build needs that are not installed yet; does nothing when all
# are there. Runs apt-get through sudo unless it already runs as root.
#
#   scripts/deps.sh            compilers, CMake, Ninja, zlib, libdeflate, GoogleTest, Google Benchmark, CLI11,
#                              Qt 6 Widgets, strace (a test traces a real update's system calls), jq, Python 3
#                              and sqlite3 (what dump's tests and benchmark read its output with), GNU parallel
#                              (a test runs the shares of a batch with it)
#   scripts/deps.sh --fuzz     also clang-14 with libFuzzer and the sanitizer runtimes (the fuzz preset)
#   scripts/deps.sh --tidy     also clang-format-14 and clang-tidy-14, the format and the names a change keeps
#                              (.clang-format, scripts/tidy.sh)
#   scripts/deps.sh --package  also what makes, checks and tries the Debian package (lintian, hardening-check,
#                              appstreamcli, desktop-file-validate, xdg-mime with the shared MIME database, Xvfb,
#                              xdotool, python3 to close a window as a window manager does)
#   scripts/deps.sh --windows  also the Windows cross build, wine to run it, NSIS for its installer, and what drives
#                              and looks at its window (Xvfb, xdotool, ImageMagick); libdeflate for it is built
#                              from Debian's source package into the cross compiler's root
#   scripts/deps.sh --icons    also what scripts/make-icons.sh renders the icon with (rsvg-convert, icotool,
#                              ImageMagick)
#   scripts/deps.sh PKG...     also the packages named
set -euo pipefail

windows=0
packages=(cmake ninja-build g++ zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev strace parallel)
# qv3 info's and dump's tests read their output with jq and Python's csv module; dump's benchmark compares sqlite3.
packages+=(jq python3 sqlite3)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --tidy) packages+=(clang-format-14 clang-tidy-14) ;;
    --package)
      packages+=(dpkg-dev file lintian devscripts appstream desktop-file-utils xdg-utils shared-mime-info
        libfile-mimeinfo-perl xvfb xauth xdotool xclip strace python3)
      ;;
    --windows)
      packages+=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 wine icoutils xvfb xauth xdotool x11-utils imagemagick
        nsis unzip dpkg-dev)
      windows=1
      ;;
    --icons) packages+=(librsvg2-bin icoutils imagemagick) ;;
    -h | --help)
      sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "deps.sh: unknown option $arg" >&2
      exit 2
      ;;
    *) packages+=("$arg") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  # dpkg -s also succeeds for a package that was removed but not purged: look at the status word.
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
mingw_root=/usr/x86_64-w64-mingw32
mingw_deflate=0
if [ "$windows" -eq 1 ] && { ! [ -f $mingw_root/lib/libdeflate.a ] || ! [ -f $mingw_root/include/libdeflate.h ]; }; then
  mingw_deflate=1
fi
[ ${#missing[@]} -eq 0 ] && [ "$mingw_deflate" -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "deps.sh: missing packages ${missing[*]}; run this as root or install sudo" >&2
  exit 1
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "deps.sh: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$mingw_deflate" -eq 1 ]; then
  # Debian packages libdeflate for Linux only: the Windows build takes the same release, built from Debian's
  # source package with the cross compiler. apt-get source needs the archive's source lines: those of the
  # Debian archive already in use, added when there are none.
  if ! grep -Eqs '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; then
    echo "deps.sh: adding the source lines of the Debian archive in use"
    src_list=/etc/apt/sources.list.d/qv3-debian-src.sources
    for f in /etc/apt/sources.list.d/*.sources; do
      grep -q 'deb.debian.org\|debian-archive-keyring' "$f" 2>/dev/null || continue
      sed 's/^Types: deb$/Types: deb-src/'  "$f"
      echo
    done | "${sudo[@]}" tee "$src_list" >/dev/null
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list |
        "${sudo[@]}" tee /etc/apt/sources.list.d/qv3-debian-src.list >/dev/null
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "deps.sh: building libdeflate from its Debian source package for $mingw_root"
  (cd "$work" && apt-get source -q libdeflate >/dev/null)
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
  [ -n "$src" ] || { echo "deps.sh: apt-get source libdeflate unpacked nothing" >&2; exit 1; }
  mkdir "$work/obj"
  for c in "$src"/lib/*.c "$src"/lib/x86/*.c; do
    o=$work/obj/$(basename "$(dirname "$c")")-$(basename "$c" .c).o
    x86_64-w64-mingw32-gcc-posix -O2 -DNDEBUG -I"$src" -c "$c" -o "$o"
  done
  x86_64-w64-mingw32-ar rcs "$work/libdeflate.a" "$work"/obj/*.o
  "${sudo[@]}" install -m 644 "$work/libdeflate.a" $mingw_root/lib/libdeflate.a
  "${sudo[@]}" install -m 644 "$src/libdeflate.h" $mingw_root/include/libdeflate.h
fi
