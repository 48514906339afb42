#!/usr/bin/env bash
# Builds the release packages from this source tree.
#
#   scripts/package.sh deb       build/deb/didarevo3ziv353_<version>-1_amd64.deb, built afresh there with Debian's
#                                compiler and linker flags (dpkg-buildflags, every hardening feature on, and
#                                control-flow protection where the compiler has it), build type None, prefix /usr;
#                                no tests or benchmarks
#   scripts/package.sh windows   build/mingw/DidareVO3Ziv353-<version>-win64-setup.exe and -portable.zip: the mingw
#                                preset's build, packed by cpack (NSIS and ZIP)
#
# First installs, with scripts/deps.sh, the packages it needs that are missing. Standard output gets the full path of
# each package made, one per line; the build's messages go to standard error. CI (.ci/deb.sh, .ci/windows.sh) makes
# its packages with this script.
set -euo pipefail

cd "$(dirname "$0")/.."
what=${1:-}
exec 3>&1 1>&2 # the paths to standard output (3), everything else to standard error

case "$what" in
  deb)
    scripts/deps.sh --package
    build=build/deb
    # CMake takes no CPPFLAGS: the preprocessor's flags go with the compiler's.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    # Debian 12's dpkg does not add control-flow protection yet.
    if echo 'int main() { return 0; }' | g++ -fcf-protection=full -x c++ -o /dev/null - 2>/dev/null; then
      CXXFLAGS="$CXXFLAGS -fcf-protection=full"
    fi
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    export CXXFLAGS LDFLAGS
    echo "CXXFLAGS=$CXXFLAGS"
    echo "LDFLAGS=$LDFLAGS"
    rm -rf "$build"
    # Build type None: the flags above are all the flags, as in a Debian build.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DQV3_WERROR=ON \
      -DQV3_REQUIRE_QT=ON -DQV3_BUILD_TESTS=OFF -DQV3_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build"
    (cd "$build" && cpack -G DEB)
    debs=("$build"/didarevo3ziv353_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
      echo "package.sh: cpack made no single package: ${debs[*]}" >&2
      exit 1
    }
    realpath "${debs[0]}" >&3
    ;;
  windows)
    scripts/deps.sh --windows
    build=build/mingw
    cmake --preset mingw >/dev/null
    cmake --build --preset mingw
    rm -f "$build"/DidareVO3Ziv353-*-win64-*
    (cd "$build" && cpack -G NSIS && cpack -G ZIP)
    for package in "$build"/DidareVO3Ziv353-*-win64-setup.exe "$build"/DidareVO3Ziv353-*-win64-portable.zip; do
      [ -f "$package" ] || {
        echo "package.sh: cpack made no $package" >&2
        exit 1
      }
      realpath "$package" >&3
    done
    ;;
  -h | --help)
    sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//' >&3
    ;;
  *)
    echo "usage: scripts/package.sh deb|windows (--help tells more)" >&2
    exit 2
    ;;
esac
