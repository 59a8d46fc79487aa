#!/usr/bin/env bash
# Runs a test program as an ordinary user. Root may open a port that another open holds with
# TIOCEXCL; an ordinary user may not, so only such a run shows that every close gives the port
# up again (the card side keeps the line open across the tool's close and reopen).
#   as_user.sh PROGRAM [ARGS...]      exit 77 (skipped) where no ordinary user can be had
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the suite already runs as an ordinary user"
    exit 77
fi
command -v setpriv >/dev/null || { echo "SKIPPED: setpriv is not installed"; exit 77; }
user=nobody
uid=$(id -u "$user" 2>/dev/null) || { echo "SKIPPED: no user $user"; exit 77; }
gid=$(id -g "$user")
setpriv --reuid "$uid" --regid "$gid" --clear-groups test -x "$1" ||
    { echo "SKIPPED: $user cannot reach $1"; exit 77; }
cd /tmp
# A filter that matches nothing would pass without running anything: that is a failure here.
selected=$(setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@" --gtest_list_tests | grep -c '^  ')
if [ "$selected" -eq 0 ]; then
    echo "FAILED: no test matches: $*" >&2
    exit 1
fi
exec setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@"
