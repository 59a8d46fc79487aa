#!/usr/bin/env bash
# End to end: the real program under Xvfb, driven as a person would with xdotool, writing to the
# simulated card behind COM1 (its pseudo-terminal bound over /dev/ttyS0 in a private mount
# namespace). Exit 77 (skipped) where the machine cannot give a display or a mount namespace.
#   e2e.sh APP CARDSIM X_CLOSE_WINDOW
set -uo pipefail
app=$1 sim=$2 xclose=$3
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

echo "== no display"
# Said by the program itself in one line, before Qt starts (which would abort, dumping core).
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app" 2>&1 </dev/null)
code=$?
[ $code -eq 3 ] || fail "no display: exit code $code, expected 3: $out"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "no display: not one line: $out"
[[ $out == *"no display"*"korvex-write"* ]] || fail "no display: the line does not say it: $out"
echo "ok: one line, exit code 3"

[ "${KCW_SANITIZED:-}" = tsan ] && skip "not in the ThreadSanitizer build: the window system's libraries are not instrumented"
for tool in Xvfb xdotool unshare; do command -v $tool >/dev/null || skip "$tool is not installed"; done
[ -e /dev/ttyS0 ] || skip "there is no /dev/ttyS0 to stand for COM1"
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -m); else ns=(unshare -r -m); fi
"${ns[@]}" true 2>/dev/null || skip "no private mount namespace here"

. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || skip "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

# The image: the 256 bytes 00..FF. The rest of the buffer keeps its power-on ramp, so the card
# must end up holding the whole ramp (202,660 frames).
for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done >"$work/ramp.bin"

start_card() {  # report file -> sets card_pid and pty
    "$sim" --report "$1" >"$1.out" 2>&1 &
    card_pid=$!
    pids+=($card_pid)
    for _ in $(seq 100); do [ -s "$1.out" ] && break; sleep 0.05; done
    pty=$(head -n 1 "$1.out")
}
start_app() {  # pty, args... -> sets app_pid
    local pty=$1
    shift
    "${ns[@]}" sh -c 'mount --bind "$0" /dev/ttyS0 && exec "$@"' "$pty" "$app" "$@" \
        >"$work/app.log" 2>&1 &
    app_pid=$!
    pids+=($app_pid)
}
main_window() {
    timeout 30 xdotool search --sync --onlyvisible --name '^Korvex Card Writer$' | head -n 1
}
windows_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
wait_for() {  # seconds command... -> 0 once the command succeeds, 1 when the time is up
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
    return 1
}
dialog_open() { [ "$(windows_named '^Open$')" -ge 1 ]; }
dialog_open_or_box() { dialog_open || boxes_shown; }
no_box() { [ "$(windows_named '^Korvex Card Writer$')" -eq 1 ]; }
dialog_closed() { [ "$(windows_named '^Open$')" -eq 0 ]; }
boxes_shown() { [ "$(windows_named '^Korvex Card Writer$')" -ge 2 ]; }
choose_file() {  # window file: picks COM1, presses Start and gives the file dialog this name
    # A pick that has not taken yet on a loaded machine leaves no port selected, which Start says
    # in a box instead of the dialog: the box is closed and the port picked again.
    local attempt
    for attempt in 1 2 3; do
        pick_com1 "$1"
        xdotool mousemove --window "$1" 173 20 click 1   # Start
        wait_for 20 dialog_open_or_box && dialog_open && break
        boxes_shown || fail "no file dialog after Start"
        xdotool key Return
        wait_for 60 no_box || fail "the box after Start did not close"
    done
    dialog_open || fail "no file dialog after Start, a port picked three times"
    # Typing goes to the dialog once it has the input focus; on a loaded machine the first keys
    # can come before its name field takes them, so the name is typed again (over what is there)
    # while the dialog stays open.
    for attempt in 1 2 3; do
        xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^Open$' | head -n 1)"
        xdotool key ctrl+a
        xdotool type --delay 10 "$2"
        xdotool key Return
        wait_for 20 dialog_closed && return 0
    done
    fail "the file dialog did not close"
}
pick_com1() {  # window: the file dialog is offered only once a port is picked
    xdotool windowfocus --sync "$1"
    xdotool mousemove --window "$1" 50 18 click 1
    sleep 0.3                    # input settles: the field takes the key below
    xdotool key Down             # COM1, the first item
    sleep 0.2
}
start_transfer() {  # window
    choose_file "$1" "$work/ramp.bin"
    # No "Error open port." box: the port was picked and the run has begun.
    sleep 0.5
    [ "$(windows_named "^Korvex Card Writer")" -le 1 ] || fail "the run did not start (a box came)"
}
wait_exit() {  # pid seconds -> exit code, or 124 on time-out
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
        sleep 0.1
    done
    return 124
}

echo "== a whole transfer through the window"
start_card "$work/report1"
[ -n "$pty" ] || fail "the simulated card did not start"
start_app "$pty" --ignored-argument file.bin
win=$(main_window)
[ -n "$win" ] || fail "no main window"
start_transfer "$win"
# The run takes what a loaded machine gives it: the wait is for its end (the card's, or the
# window's if it fails), and the bound only ends a hang.
card_or_window_gone() { ! kill -0 "$card_pid" 2>/dev/null || ! kill -0 "$app_pid" 2>/dev/null; }
wait_for 400 card_or_window_gone
wait_exit "$card_pid" 1 || fail "the card did not see the transfer end: $(cat "$work/report1.out")"
two_windows() { [ "$(windows_named '^Korvex Card Writer$')" -ge 2 ]; }
wait_for 60 two_windows || fail "no message box after the transfer"
grep -q '^frames=202660$' "$work/report1" || fail "frames: $(cat "$work/report1")"
grep -q '^violations=0$' "$work/report1" || fail "violations: $(cat "$work/report1")"
grep -q '^flash_matches=1$' "$work/report1" || fail "flash: $(cat "$work/report1")"
xdotool key Return   # OK on "Successfully."
one_window() { [ "$(windows_named '^Korvex Card Writer$')" -eq 1 ]; }
wait_for 60 one_window || fail "the message box did not close"
"$xclose" "$win"
wait_exit "$app_pid" 10
code=$?
[ $code -eq 0 ] || fail "exit code $code after closing the window"
echo "ok: 202,660 frames, no violations, the card holds the image, exit code 0"

echo "== closing the window in the middle of a transfer"
start_card "$work/report2"
start_app "$pty"
win=$(main_window)
[ -n "$win" ] || fail "no main window: $(cat "$work/app.log")"
start_transfer "$win"
writing() { [ "$(windows_named 'writing data$')" -ge 1 ]; }
wait_for 300 writing || fail "the transfer did not reach the write phase"
kill -0 "$card_pid" 2>/dev/null || fail "the transfer ended before the window was closed"
"$xclose" "$win"
wait_exit "$app_pid" 10
code=$?
[ $code -eq 0 ] || fail "exit code $code after closing the window mid-transfer: $(cat "$work/app.log")"
kill -INT "$card_pid"
wait_exit "$card_pid" 10 >/dev/null
frames=$(sed -n 's/^frames=//p' "$work/report2")
writes=$(sed -n 's/^write=//p' "$work/report2")
[ "${writes:-0}" -gt 0 ] || fail "no write frame reached the card before the close: $(cat "$work/report2")"
grep -q '^end_seen=0$' "$work/report2" || fail "the run was not cut off: $(cat "$work/report2")"
grep -q '^violations=0$' "$work/report2" || fail "violations: $(cat "$work/report2")"
echo "ok: exit code 0 mid-transfer, after $frames frames ($writes writes) and no violation"

echo "== a FIFO picked in the file dialog"
mkfifo "$work/fifo"
start_card "$work/report3"
start_app "$pty"
win=$(main_window)
[ -n "$win" ] || fail "no main window: $(cat "$work/app.log")"
choose_file "$win" "$work/fifo"
# A window blocked in the choice would not open the dialog again. A click that comes while the
# closed dialog's modal state is still unwinding is dropped, so Start is pressed again if need be.
opened=0
for _ in 1 2 3 4 5; do
    xdotool mousemove --window "$win" 173 20 click 1
    if wait_for 4 dialog_open; then opened=1; break; fi
done
[ $opened -eq 1 ] || fail "the window does not respond after a FIFO was chosen"
xdotool key Escape
wait_for 10 dialog_closed || fail "the file dialog did not close"
# A box, had one come, would be on the screen by now; a single look can also see none of the
# window's own while the dialog's closing hands it back, so it is a box that fails, not that.
! wait_for 2 boxes_shown || fail "a message box came for the FIFO ($(windows_named '^Korvex Card Writer$') windows of that name)"
"$xclose" "$win"
wait_exit "$app_pid" 10
code=$?
[ $code -eq 0 ] || fail "exit code $code after the FIFO"
echo "ok: the FIFO was refused at once and the window stayed responsive"
