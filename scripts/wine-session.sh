# Sourced by the demo and the test script: one wineserver for the private
# prefix stays up for the whole run (a cold start costs seconds per
# program) and is ended at exit. Only this prefix's server is touched.
wine_session_start() {
  WINE_SESSION_PREFIX=$1
  "$(dirname "${BASH_SOURCE[0]}")/wine-run" --prepare "$WINE_SESSION_PREFIX"
  export WINEPREFIX="$WINE_SESSION_PREFIX" WINEARCH=win32 WINEDEBUG=-all
  wineserver -p >/dev/null 2>&1 || true
  trap wine_session_end EXIT
  # Wine's background services start with the first program; give them
  # streams that lead nowhere (see wine-run).
  "$(dirname "${BASH_SOURCE[0]}")/wine-run" "$WINE_SESSION_PREFIX" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wine_session_end() {
  WINEPREFIX="$WINE_SESSION_PREFIX" wineserver -k >/dev/null 2>&1 || true
}
