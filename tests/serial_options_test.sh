#!/usr/bin/env bash
# korvex-write's checks of --serial and --image-sha256 before any port opens: each refusal with
# its exit status and its message, and no card touched (the simulated card sees no frame).
#   serial_options_test.sh KORVEX_WRITE CARDSIM
set -uo pipefail
writer=$1 sim=$2
. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"
fail() { echo "FAILED: $*"; exit 1; }
head -c 1000 /dev/urandom >"$work/image.bin"
sha=$(sha256sum "$work/image.bin" | cut -d' ' -f1)
other=$(printf '%064d' 0)
printf '001122334455\n00112233445566\n' >"$work/bad-list.txt"
printf '# none\n' >"$work/empty-list.txt"
"$sim" --image "$work/image.bin" --erased-tail --keep-running --serial-at 16:4 >"$work/sim.out" 2>&1 &
card=$!
pids+=($card)
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || fail "the simulated card did not start"
db=$work/cards.db

# status # message # arguments (one a line; IMAGE and PORT follow)
cases=(
"64#--serial needs --records FILE|URL#--serial 16:4:be"
"64#--serial \"16:4\" is not ADDR:SIZE:FORM#--records $db --serial 16:4"
"64#--serial \"bcd\" is not one of be, le, dec, hex, HEX, list#--records $db --serial 16:4:bcd"
"64#--serial SIZE \"9\" is not from 1 to 8 (the most that be holds)#--records $db --serial 16:9:be"
"64#--serial-last 256 does not fit 16:1:be: the numbers there are 0 to 255#--records $db --serial 16:1:be --serial-last 256"
"64#--serial-first 100000 does not fit 16:5:dec: the numbers there are 0 to 99999#--records $db --serial 16:5:dec --serial-first 100000"
"64#--serial-first 9 is past --serial-last 8#--records $db --serial 16:2:hex --serial-first 9 --serial-last 8"
"64#--serial-first, --serial-last and --serial-list are the numbers of --serial#--records $db --serial-first 5"
"64#--serial-list needs the form list#--records $db --serial 16:6:be --serial-list $work/bad-list.txt"
"64#--serial ADDR:SIZE:list takes its values from --serial-list FILE#--records $db --serial 16:6:list"
"64#--serial 996:8:be: its bytes end at 1004, past the end of the image (1000 bytes)#--records $db --serial 996:8:be"
"64#--serial 0x2000000:1:be: its bytes end at 33554433, past the end of the card (33554432 bytes)#--records $db --serial 0x2000000:1:be"
"64#--serial-list $work/bad-list.txt: line 2: \"00112233445566\" is 7 bytes, not 6 (--serial 16:6:list)#--records $db --serial 16:6:list --serial-list $work/bad-list.txt"
"64#--serial-list $work/empty-list.txt: it holds no value#--records $db --serial 16:6:list --serial-list $work/empty-list.txt"
"64#--serial-list $work/missing.txt: cannot be read#--records $db --serial 16:6:list --serial-list $work/missing.txt"
"64#--image-sha256 takes the image's SHA-256: 64 hex digits#--image-sha256 abc"
"3#not the approved image: its SHA-256 is $sha, the approved one (--image-sha256) $other; no card is written#--image-sha256 $other"
)
for c in "${cases[@]}"; do
    IFS='#' read -r want message args <<<"$c"
    # shellcheck disable=SC2086
    "$writer" --tail erased $args "$work/image.bin" "$port" >"$work/out" 2>&1
    status=$?
    [ "$status" -eq "$want" ] || fail "$args: exit status $status, not $want: $(cat "$work/out")"
    grep -qF -- "$message" "$work/out" || fail "$args: not said: $message; said: $(cat "$work/out")"
done
# The approved image is written, its digest given in either case.
"$writer" --tail erased --records "$db" --log "$work/cards.jsonl" --serial 16:4:le \
    --image-sha256 "${sha^^}" "$work/image.bin" "$port" >"$work/out" 2>&1 ||
    fail "the approved image was not written: $(cat "$work/out")"
grep -q "serial 1)" "$work/out" || fail "the card's number is not in its result: $(cat "$work/out")"
# The record keeps the digest of what the card was given: the image with 01 00 00 00 at 16.
given=$(python3 -c "
import hashlib, sys
d = bytearray(open(sys.argv[1], 'rb').read()); d[16:20] = b'\x01\x00\x00\x00'
print(hashlib.sha256(d).hexdigest())" "$work/image.bin")
grep -q "\"received_sha256\":\"$given\"" "$work/cards.jsonl" ||
    fail "the record's received_sha256 is not $given: $(cat "$work/cards.jsonl")"
grep -q '"serial":"1","serial_state":"held"' "$work/cards.jsonl" ||
    fail "the record does not say the card holds 1: $(cat "$work/cards.jsonl")"
kill -TERM "$card"
wait "$card"
grep -q '^serial: 01000000$' "$work/sim.out" || fail "the card does not hold 1, little-endian: $(grep serial: "$work/sim.out")"
[ "$(grep -c '^serial: ' "$work/sim.out")" -eq 1 ] || fail "a refused run reached the card"
echo "PASSED: ${#cases[@]} refusals, then the approved image with its number"
