#!/usr/bin/env bash
# End to end under Wine: korvex-card-writer.exe on a display of its own, driven as a person would
# with xdotool, writing to the simulated card behind COM1 (served by card_host, which
# tests/win/run-wine-tests.sh starts). Runs inside with-wine-display.sh.
#   e2e-wine.sh PROGRAM.exe
# KCW_SCREENSHOT=FILE: a picture of the screen during the whole run's write phase.
# KCW_WINDOW_SHOT=FILE: a picture of the main window in the middle of a run of a 512 KiB file with
# "Only the file", at the line rate: the bar and the status line's percent agree.
# Exit 77 (skipped) without xdotool or a card host.
set -uo pipefail
exe=$1
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
command -v xdotool >/dev/null || skip "xdotool is not installed"
[ -n "${KCW_CARD_HOST:-}" ] && [ -n "${KCW_SHARE_DIR:-}" ] ||
    skip "no card host: run through tests/win/run-wine-tests.sh"

Title='Korvex Card Writer'
app=""
cleanup() { [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null; }
trap cleanup EXIT

# Waits until a command succeeds, at most $1 seconds.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.1
    done
}
windows_named() { xdotool search --name "$1" 2>/dev/null | wc -l; }
has_windows() { [ "$(windows_named "$1")" -ge "$2" ]; }
has_no_window() { [ "$(windows_named "$1")" -eq 0 ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# The card, through card_host: one connection per card.
card_start() {  # cardsim options...
    exec 5<>"/dev/tcp/${KCW_CARD_HOST%:*}/${KCW_CARD_HOST#*:}" || fail "no card host"
    echo "card $*" >&5
    local answer
    read -r -t 10 answer <&5 || fail "the card host did not answer"
    [ "${answer%% *}" = ready ] || fail "no card: $answer"
    pty=${answer#ready }
}
card_finish() {  # quiet ms -> the report in $report
    echo "finish $1" >&5
    report=""
    local line
    while read -r -t 30 line <&5 && [ "$line" != . ]; do report+="$line"$'\n'; done
    exec 5>&-
}
expect_report() {  # key=value...
    for pair in "$@"; do
        grep -qx "$pair" <<<"$report" || fail "the card's report lacks $pair: $report"
    done
}

# The main window of a fresh program (its arguments as given); the client area's origin inside the
# X window in ox, oy.
start_app() {
    # Without the card host's connection: Wine's own processes would hold it open.
    wine "$exe" "$@" 5>&- 2>>"${KCW_WINE_LOG:-/dev/null}" &
    app=$!
    wait_for 30 has_windows "^$Title\$" 1 || fail "no main window"
    win=$(xdotool search --name "^$Title\$" | head -n 1)
    eval "$(xdotool getwindowgeometry --shell "$win")"
    ox=$(((WIDTH - 400) / 2))
    oy=$((HEIGHT - 160 - ox))
}
click() { xdotool mousemove --window "$win" $((ox + $1)) $((oy + $2)) click 1; }

# Picks COM1, presses Start and types the image's path (as Windows sees it) into the Open dialog.
start_transfer() {  # Linux path of the image
    local path="Z:${1//\//\\}"
    click 50 18              # the port list's field
    xdotool key Down         # COM1, the first item
    click 173 20             # Start
    wait_for 20 has_windows '^Open$' 1 || fail "no Open dialog"
    sleep 0.5                # the dialog takes keys once it has drawn itself
    xdotool type --delay 15 "$path"
    xdotool key Return
    wait_for 20 has_no_window '^Open$' || fail "the Open dialog stayed"
}

# The "Successfully." box (a second window with the title): closed with OK (Return).
close_result_box() {
    wait_for "$1" has_windows "^$Title\$" 2 || fail "no message box after the run"
    local box
    box=$(xdotool search --name "^$Title\$" | grep -vx "$win" | head -n 1)
    xdotool windowfocus "$box" key Return 2>/dev/null || xdotool key Return
    wait_for 10 has_windows "^$Title\$" 1 && ! has_windows "^$Title\$" 2 ||
        fail "the message box did not close"
}

# Closes the main window as its close button does (Alt+F4), and expects exit code 0.
close_app() {  # seconds
    xdotool windowfocus "$win" key alt+F4 2>/dev/null || xdotool key alt+F4
    wait_for "$1" gone "$app" || fail "the program did not end within $1 s of its close"
    wait "$app"
    local code=$?
    app=""
    [ $code -eq 0 ] || fail "exit code $code"
}

ramp=$KCW_SHARE_DIR/e2e-ramp.bin      # 00..FF: the rest of the image keeps the power-on ramp
small=$KCW_SHARE_DIR/e2e-small.bin    # 4 KiB of data, then erased flash: a short run
ramp256() { for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done; }
ramp256 >"$ramp"
head -c 33554432 /dev/zero | tr '\0' '\377' >"$small"
for _ in $(seq 16); do ramp256; done | dd of="$small" conv=notrunc status=none

echo "== a short run: 4 KiB of data, the rest erased; recorded with --log"
log=$KCW_SHARE_DIR/e2e-runs.jsonl
rm -f "$log"
card_start --image "$small"
start_app --log "Z:${log//\//\\}"
start_transfer "$small"
close_result_box 60
card_finish 300
expect_report frames=541 violations=0 unerased_writes=0 flash_matches=1
close_app 10
[ "$(wc -l <"$log")" -eq 1 ] && grep -q '"status":"success"' "$log" ||
    fail "the log does not hold the one run: $(cat "$log" 2>/dev/null)"
echo "ok: 541 frames, the card holds the image, the run recorded, exit code 0"

# The whole ramp through the window is left to a run by hand (KCW_WHOLE_RAMP=1): the engine's
# and korvex-write.exe's tests under Wine already write whole ramps, and this one costs minutes.
if [ -n "${KCW_WHOLE_RAMP:-}" ]; then
    echo "== a whole run: the ramp, 202,660 frames"
    card_start
    start_app
    start=$SECONDS
    start_transfer "$ramp"
    wait_for 60 has_windows "^$Title-writing data\$" 1 || fail "no writing caption"
    if [ -n "${KCW_SCREENSHOT:-}" ]; then
        sleep 2
        import -window root "$KCW_SCREENSHOT"
    fi
    close_result_box 1200  # 10 s on a quiet machine; minutes on a busy one
    echo "the run took about $((SECONDS - start)) s from Start"
    card_finish 300
    expect_report frames=202660 violations=0 unerased_writes=0 flash_matches=1
    close_app 10
    echo "ok: 202,660 frames, the card holds the ramp, exit code 0"

fi

echo "== closing the window in the middle of a run"
# At the line rate, as a real card answers: against a card that answers at once, the worker's
# calls into Wine's serial layer keep Wine's server so busy that the window takes no input here
# until the run ends (seen with Alt+F4 and the close button; a paced card leaves it responsive).
card_start --pace
start_app
start_transfer "$ramp"
wait_for 60 has_windows "^$Title-writing data\$" 1 || fail "no writing caption"
close_app 5
exec 6<>"$pty" || fail "the card's terminal cannot be opened again"
exec 6>&-
card_finish 100
frames=$(sed -n 's/^frames=//p' <<<"$report")
[ -n "$frames" ] && [ "$frames" -lt 202660 ] || fail "the run was not cut off: $report"
expect_report violations=0
echo "ok: exit code 0 after $frames frames, the port free again"

if [ -n "${KCW_WINDOW_SHOT:-}" ]; then
    echo "== a picture mid-run: 512 KiB with \"Only the file\", at the line rate"
    half=$KCW_SHARE_DIR/card512k.bin
    cp "$ramp" "$half"  # 256 bytes, doubled to 512 KiB
    for _ in $(seq 11); do cat "$half" "$half" >"$half.2" && mv "$half.2" "$half"; done
    card_start --any-image --pace
    start_app
    click 14 144  # Only the file
    start_transfer "$half"
    wait_for 60 has_windows "^$Title-writing data\$" 1 || fail "no writing caption"
    sleep 20      # about half of the run's 50 s
    import -window "$win" "$KCW_WINDOW_SHOT"
    click 14 144  # off again, as it was
    close_app 5
    card_finish 100
    echo "ok: the picture is in $KCW_WINDOW_SHOT"
fi
