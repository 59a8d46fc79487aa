#!/usr/bin/env bash
# The bash completion of korvex-write: what it offers at each place of a command line, and that
# its options are the ones `korvex-write --help` names.
#   completion_test.sh COMPLETION_FILE KORVEX_WRITE
set -uo pipefail
completion=$1 writer=$2

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
cd "$work/images" || exit 1
touch image.bin image.hex notes.txt
# A writer that lists fixed ports as `korvex-write --list-ports` does: path, then details.
lister=$work/lister
cat >"$lister" <<'LISTER'
#!/bin/sh
[ "$1" = --list-ports ] || exit 64
printf '%s\n' '/dev/ttyACM0  -' '/dev/ttyUSB0  USB Serial, FTDI, S/N A1B2' '/dev/ttyUSB1  -'
LISTER
chmod +x "$lister"

# shellcheck source=/dev/null
. "$completion" || { echo "FAILED: cannot source $completion"; exit 1; }
complete -p korvex-write >/dev/null 2>&1 || fail "the file registers no completion for korvex-write"

# What the completion offers for a command line whose last word is being typed.
offers() {  # program word...
    local program=$1
    shift
    COMP_WORDS=(korvex-write "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvex_write "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

check() {  # expected offer | word...
    local expected=() words=()
    while [ "$1" != "|" ]; do expected+=("$1"); shift; done
    shift
    words=("$@")
    local got
    got=$(offers "$lister" "${words[@]}")
    [ "$got" = "${expected[*]}" ] || fail "korvex-write ${words[*]}<TAB>: offered '$got', expected '${expected[*]}'"
}

all_ports="/dev/ttyACM0 /dev/ttyUSB0 /dev/ttyUSB1"
check --help --image-sha256 --json --label --list-ports --log --public-origin --quiet --records \
    --repeat --serial --serial-first --serial-last --serial-list --serve --tail --token-file \
    --version --wait "|" --
check --serial --serial-first --serial-last --serial-list "|" --seri
check --json                                   "|" --j
check --tail --token-file                      "|" --t
check erased ramp                              "|" --tail ""
check erased                                   "|" --tail e
check ramp                                     "|" --tail = r
check image.bin image.hex                      "|" ima
check image.bin image.hex notes.txt            "|" ""
check image.bin image.hex notes.txt            "|" --tail erased ""
check image.bin image.hex notes.txt            "|" --tail = erased -q ""
check $all_ports                               "|" image.bin ""
check /dev/ttyUSB0 /dev/ttyUSB1                "|" image.bin /dev/ttyACM0 /dev/ttyU
check $all_ports                               "|" --tail erased image.bin ""
check $all_ports                               "|" -- -image.bin ""
check image.bin image.hex notes.txt            "|" --log ""
check $all_ports                               "|" --log notes.txt --wait 30 image.bin ""
check image.bin image.hex notes.txt            "|" --token-file ""
check image.bin image.hex notes.txt            "|" --records ""
check $all_ports                               "|" --records cards.db image.bin ""
check $all_ports                               "|" --repeat --serve 8080 --token-file notes.txt image.bin ""
check $all_ports                               "|" --public-origin https://station.example image.bin ""
check                                          "|" --serve ""
check                                          "|" --label ""
check $all_ports                               "|" --label A1=/dev/ttyUSB0 image.bin ""
check                                          "|" --wait ""
check                                          "|" --list-ports ""
check                                          "|" --version ""

# Every option of --help is offered, and only those.
help_options=$("$writer" --help | awk '/^Options:/ {on = 1; next} on && /^$/ {exit} on' |
    grep -E '^ +-' | awk '{print $1}' | tr ',' '\n' | sed -E 's/[:=].*//' | sort | xargs)
[ -n "$help_options" ] || fail "no options found in $writer --help"
offered=$(offers "$lister" -)
[ "$offered" = "$help_options" ] ||
    fail "options offered: '$offered'; options in --help: '$help_options'"

# The real writer's own port list comes through as it lists it.
expected_ports=$("$writer" --list-ports | awk '{print $1}' | sort | xargs)
offered=$(offers "$writer" image.bin "")
[ "$offered" = "$expected_ports" ] ||
    fail "ports offered with $writer: '$offered'; it lists '$expected_ports'"

[ $failures -eq 0 ] || exit 1
echo "passed"
