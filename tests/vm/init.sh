#!/bin/busybox sh
# The guest's init: loads the USB serial drivers and runs one case, named on the kernel command
# line (kcw.case=NAME), talking to the host over the console. Lines for the host start with "@@":
#   "@@ ready"           the drivers are loaded and /dev/ttyUSB0 is there
#   "@@| TEXT"           a line that a program printed (standard output and error together)
#   "@@ run STATUS"      a program ended with this exit status
#   "@@ WORD ..."        a step of the case (see each case)
# The host answers a step that needs it with one line on the console.
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
stty -echo -icanon min 1  # the host's answers are not echoed into what it reads
export PATH=/usr/bin:/bin

say() { echo "@@ $*"; }
finish() {
    say done
    poweroff -f
}

for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod /lib/modules/$module.ko || say "error insmod $module"
done

# Waits (in steps of 20 ms, at most $2 seconds) until the shell condition $1 holds.
wait_until() {
    local steps=$(($2 * 50))
    while ! eval "$1"; do
        steps=$((steps - 1))
        [ $steps -gt 0 ] || return 1
        sleep 0.02
    done
}

# Runs a program and hands the host its output and exit status.
run() {
    "$@" >/tmp/run.out 2>&1
    local status=$?
    sed 's/^/@@| /' /tmp/run.out
    say run $status
}
# The same for a program that ran in the background, writing into $1.
report() {
    wait "$2"
    local status=$?
    sed 's/^/@@| /' "$1"
    say run $status
}

uptime_ms() {
    local up
    read -r up _ </proc/uptime
    echo $((${up%.*} * 1000 + 10#${up#*.} * 10))
}

# Processes still holding a descriptor of a device named $1 (a pattern).
holders() {
    for fd in /proc/[0-9]*/fd/*; do
        case $(readlink "$fd" 2>/dev/null) in
            $1) echo "${fd%/fd/*}" ;;
        esac
    done | sort -u | tr '\n' ' '
}

card_process_of() {  # $1: the port; prints the pid of its card process, if one runs
    for cmdline in /proc/[0-9]*/cmdline; do
        case $(tr '\0' ' ' <"$cmdline" 2>/dev/null) in
            *"--card-process $1 "*)
                p=${cmdline%/cmdline}
                echo "${p#/proc/}"
                ;;
        esac
    done
}

writer() { korvex-write --tail erased "$@"; }
as_user() { su -s /bin/sh -c "$*" kcw; }  # kcw: an ordinary user, no group

case_name=$(sed -n 's/.*kcw\.case=\([^ ]*\).*/\1/p' /proc/cmdline)
wait_until '[ -e /dev/ttyUSB0 ]' 10 || { say error "no /dev/ttyUSB0"; finish; }
say ready

case $case_name in
    write-ftdi) run writer --json /image.bin /dev/ttyUSB0 ;;
    write-8250) run writer --json /image.bin /dev/ttyS1 ;;
    flow-control-left)
        # Another program left the port with hardware flow control; the card does not drive CTS.
        stty -F /dev/ttyS1 crtscts
        say line-before "$(stty -a -F /dev/ttyS1 | grep -o -- '-*crtscts')"
        run writer --json /image.bin /dev/ttyS1
        say line-after "$(stty -a -F /dev/ttyS1 | grep -o -- '-*crtscts')"
        ;;
    pull)
        # Two cards at once: the adapter's is pulled in its write phase, the UART's goes on.
        writer --json /image.bin /dev/ttyUSB0 /dev/ttyS1 >/tmp/both.out 2>&1 &
        both=$!
        wait_until 'grep -qs "ttyUSB0: writing" /tmp/both.out' 30 || say error "no write phase"
        usb=$(card_process_of /dev/ttyUSB0)
        say pull
        read -r _  # the host has pulled it
        wait_until '[ -z "$(card_process_of /dev/ttyUSB0)" ]' 60
        say card-ended "$(uptime_ms)"
        say node "$(ls /dev/ttyUSB* 2>/dev/null)"
        say holders "$(holders '/dev/ttyUSB*')"
        say uart-card "$(card_process_of /dev/ttyS1)"
        report /tmp/both.out $both
        say plug
        read -r _  # the host has plugged it in again
        wait_until 'ls /dev/ttyUSB* >/dev/null 2>&1' 10
        node=$(ls /dev/ttyUSB* | head -1)
        say node "$node"
        run writer --json /image.bin "$node"
        ;;
    repeat-between-cards | repeat-in-write-phase)
        # A station's controller drives --repeat through standard input. The first card's adapter
        # is unplugged (after its card, or in its write phase) and the next card's plugged in:
        # that card starts by itself.
        mkfifo /tmp/control
        writer --repeat --log /tmp/cards.jsonl /image.bin /dev/ttyUSB0 \
            </tmp/control >/tmp/rounds.out 2>&1 &
        rounds=$!
        exec 3>/tmp/control  # the controller's end, open until it is done
        if [ "$case_name" = repeat-between-cards ]; then
            pull_when="ttyUSB0: card 1 ended"
        else
            pull_when="ttyUSB0: writing"
        fi
        wait_until 'grep -qs "$pull_when" /tmp/rounds.out' 60 || say error "no '$pull_when'"
        say pull
        read -r _  # the host has pulled it
        wait_until '[ ! -e /dev/ttyUSB0 ]' 10 || say error "/dev/ttyUSB0 stayed"
        wait_until 'grep -qs "ttyUSB0: card 1 ended" /tmp/rounds.out' 60 || say error "card 1 did not end"
        sleep 1  # long enough for the writer to look for the device a few times
        # Cards started after the first while the adapter was away: none.
        say plug "$(($(grep -c 'ttyUSB0: greeting' /tmp/rounds.out) - 1))"
        read -r _  # the host has plugged the next one in
        wait_until 'grep -qs "ttyUSB0: card 2 ended" /tmp/rounds.out' 60 || say error "card 2 did not end"
        echo q >&3
        exec 3>&-
        report /tmp/rounds.out $rounds
        run cat /tmp/cards.jsonl
        run sha256sum /image.bin
        ;;
    exclusive)
        # As an ordinary user, the owner of the port, as a user in group dialout would be.
        chown kcw /dev/ttyUSB0
        as_user korvex-write --tail erased /image.bin /dev/ttyUSB0 >/tmp/first.out 2>&1 &
        first=$!
        wait_until 'grep -qs "ttyUSB0: erasing" /tmp/first.out' 30 || say error "no erase phase"
        run as_user korvex-write --tail erased /image.bin /dev/ttyUSB0
        run as_user cat /dev/ttyUSB0  # another program: TIOCEXCL keeps it out
        report /tmp/first.out $first
        run as_user korvex-write --tail erased /image.bin /dev/ttyUSB0
        ;;
    list-ports)
        say udevd "$(pidof systemd-udevd udevd)"
        run korvex-write --list-ports
        ;;
    *) say error "unknown case '$case_name'" ;;
esac
finish
