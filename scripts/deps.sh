#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages the build needs that are not installed yet; does nothing when all
# are there. Runs apt-get through sudo unless it already runs as root.
#
#   scripts/deps.sh            compilers, CMake, Ninja, zlib, GoogleTest, Google Benchmark, CLI11, Qt 6 Widgets,
#                              strace (a test traces a real update's system calls)
#   scripts/deps.sh --fuzz     also clang-14 with libFuzzer and the sanitizer runtimes (the fuzz preset)
#   scripts/deps.sh --package  also what makes, checks and tries the Debian package (lintian, hardening-check,
#                              appstreamcli, desktop-file-validate, xdg-mime with the shared MIME database, Xvfb,
#                              xdotool)
#   scripts/deps.sh --windows  also the Windows cross build, wine to run it, NSIS for its installer, and what drives
#                              and looks at its window (Xvfb, xdotool, ImageMagick)
#   scripts/deps.sh --icons    also what scripts/make-icons.sh renders the icon with (rsvg-convert, icotool,
#                              ImageMagick)
#   scripts/deps.sh PKG...     also the packages named
set -euo pipefail

packages=(cmake ninja-build g++ zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev strace)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --package)
      packages+=(dpkg-dev file lintian devscripts appstream desktop-file-utils xdg-utils shared-mime-info
        libfile-mimeinfo-perl xvfb xauth xdotool)
      ;;
    --windows)
      packages+=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 wine icoutils xvfb xauth xdotool x11-utils imagemagick
        nsis unzip)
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
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "deps.sh: missing packages ${missing[*]}; run this as root or install sudo" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
