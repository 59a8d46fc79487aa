#!/usr/bin/env bash
# Runs a command of the window's tests under Wine with a display of its own:
#   with-wine-display.sh WINDOWS_BUILD_DIR COMMAND [ARGS...]
# Wine's desktop process takes the display of the first program of a Wine server's session, and
# a session that console tests began has none: no window could be made in it. So the session is
# begun again on a private Xvfb, and ended with it. Exit 77 (skipped) without Wine or Xvfb.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
for tool in wine wineserver Xvfb; do
    command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
. "$here/../../tests/win/wine-env.sh"
kcw_wine_env "$build"

# Wine waits up to 2 s for a window manager at the end of every window, and Xvfb has none: Wine
# then manages its windows itself, frames and captions included.
if ! grep -q '^"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
        >>"$KCW_WINE_LOG" 2>&1
fi

work=$(mktemp -d)
xvfb=""
persistent=""
[ -n "${KCW_CARD_HOST:-}" ] && persistent=1  # run-wine-tests.sh keeps one server up: so do we
end_session() {
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
}
cleanup() {
    end_session
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    [ -n "$persistent" ] && wineserver -p >>"$KCW_WINE_LOG" 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "SKIPPED: Xvfb did not start"; exit 77; }
export DISPLAY=":$(head -n 1 "$work/display")"

end_session
wineserver -p >>"$KCW_WINE_LOG" 2>&1
"$@" 2>>"$KCW_WINE_LOG"
