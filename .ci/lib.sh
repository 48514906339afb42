# Sourced by the CI scripts of the Windows program: what several of them share.

failed=0
check() { # check DESCRIPTION COMMAND...: reports one check, remembers a failure in $failed and goes on
  local what=$1
  shift
  if "$@"; then
    echo "  ok    $what"
  else
    echo "  FAIL  $what"
    failed=1
  fi
}

# wine_session BUILD_DIR [DLL_OVERRIDES]: wine in an X display with the prefix BUILD_DIR/wine-prefix. A script run
# without a display runs again under xvfb-run (with the same arguments) and then starts wine's server itself,
# stopping it on exit; inside the display and session of .ci/windows.sh it uses theirs.
wine_session() {
  export WINEPREFIX=${WINEPREFIX:-$PWD/$1/wine-prefix}
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=${2:+;$2}"
  wine_own_session=${QV3_WINE_OWN_SESSION:-}
  unset QV3_WINE_OWN_SESSION # the scripts this one runs share its session
  if [ -n "$wine_own_session" ]; then
    wineserver -p 60
    timeout 120 wine wineboot -i </dev/null >/dev/null 2>&1
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT # a script that sets its own EXIT trap stops it there
  fi
}
