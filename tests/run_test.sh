#!/usr/bin/env bash
# ./run as a person meets it: --help answers at once, before any install or build; wrong usage is
# refused the same way; without a display ./run and ./run --demo say so in one line, point at the
# command-line writer as the tree has it (built, installed, or how to build it) and exit with
# status 3, installing and building nothing; with a display of either kind, or a platform chosen
# for Qt, they go on to the build.
#   run_test.sh REPOSITORY_ROOT
# It runs a copy of the scripts, whose build/ is its own, with stand-ins on PATH for the package
# and build tools that note every call; none of it builds anything.
set -uo pipefail
root=$1
. "$root/tests/scratch.sh"

tree=$work/tree
mkdir -p "$tree/tools" "$work/bin" "$work/installed"
cp "$root/run" "$tree/"
cp "$root/tools/setup.sh" "$root/tools/demo.sh" "$tree/tools/"
calls=$work/calls
for tool in cmake ninja apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$calls" >"$work/bin/$tool"
done
# Every package is taken as installed.
printf '#!/bin/sh\necho "dpkg-query $*" >>"%s"\nprintf "install ok installed"\n' "$calls" \
    >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$work/installed/korvex-write"
chmod +x "$work"/bin/* "$work/installed/korvex-write"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the copy's ./run with ARGS under the environment changes in ENV (a list for env(1)), for
# at most 10 s; sets status, out, err and called (the stand-ins' calls, one a line).
run() {  # "ENV..." ARGS...
    local environment=$1
    shift
    rm -f "$calls"
    # shellcheck disable=SC2086 # a list of env(1) arguments
    env $environment timeout 10 "$tree/run" "$@" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    called=$(cat "$calls" 2>/dev/null)
}

no_display="-u DISPLAY -u WAYLAND_DISPLAY PATH=$work/bin:$PATH"

# --help and -h: the usage on standard output, status 0, in a tree with no build/, calling
# nothing (no package check, no CMake).
for help in --help -h; do
    rm -rf "$tree/build"
    run "$no_display" "$help"
    [ "$status" = 0 ] || fail "./run $help: status $status, expected 0 ($err)"
    [[ $out == "usage: ./run "* ]] || fail "./run $help: no usage on standard output: $out"
    for option in --demo --fast --help; do
        grep -q -- "$option" <<<"$out" || fail "./run $help: the usage does not name $option"
    done
    [ -z "$called" ] || fail "./run $help called: $called"
    [ ! -e "$tree/build" ] || fail "./run $help made build/"
done

# Wrong usage: status 2 and the usage on standard error, calling nothing.
for args in "--bogus" "--fast" "--demo --bogus" "demo"; do
    # shellcheck disable=SC2086 # the arguments of one case
    run "$no_display" $args
    [ "$status" = 2 ] || fail "./run $args: status $status, expected 2"
    [[ $err == "usage: ./run "* ]] || fail "./run $args: no usage on standard error: $err"
    [ -z "$called" ] || fail "./run $args called: $called"
done

# No display. Each case: what the tree holds | the end of the one line.
build_alone="cmake --build build --target korvex-write, then build/cli/korvex-write --help"
cases=(
    "nothing|cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF && $build_alone"
    "configured|$build_alone"
    "built|build/cli/korvex-write --help"
    "installed|korvex-write --help"
    "built installed|build/cli/korvex-write --help"
)
for case in "${cases[@]}"; do
    state=${case%%|*}
    expected=${case#*|}
    rm -rf "$tree/build"
    path=$work/bin:$PATH
    for held in $state; do
        case $held in
          configured) mkdir -p "$tree/build" && touch "$tree/build/CMakeCache.txt" ;;
          built) mkdir -p "$tree/build/cli" && touch "$tree/build/CMakeCache.txt" &&
                     cp "$work/installed/korvex-write" "$tree/build/cli/" ;;
          installed) path=$work/installed:$path ;;
        esac
    done
    for args in "" "--demo" "--demo --fast"; do
        what="./run $args (no display; $state)"
        # shellcheck disable=SC2086 # the arguments of one case
        run "-u DISPLAY -u WAYLAND_DISPLAY PATH=$path" $args
        [ "$status" = 3 ] || fail "$what: status $status, expected 3"
        [ -z "$out" ] || fail "$what: printed on standard output: $out"
        [ "$(wc -l <"$work/err")" = 1 ] || fail "$what: not one line: $err"
        [[ $err == *"no display"*": $expected" ]] ||
            fail "$what: the line does not say there is no display and end with \"$expected\": $err"
        # Said before anything is installed or built: not even the packages are looked at.
        [ -z "$called" ] || fail "$what looked at packages, installed or built: $called"
    done
done
# The status that a run without a display ends with is the one that --help gives for it.
run "$no_display" --help
grep -Eq "^ +3 +no display" <<<"$out" ||
    fail "./run --help does not give status 3 for no display: $out"

# A display of either kind, or a platform chosen for Qt: the check lets the run go on to the build
# (here CMake's stand-in, which fails).
for display in "DISPLAY=:0" "WAYLAND_DISPLAY=wayland-0" "QT_QPA_PLATFORM=offscreen"; do
    rm -rf "$tree/build"
    run "-u DISPLAY -u WAYLAND_DISPLAY $display PATH=$work/bin:$PATH"
    [ "$status" = 1 ] ||
        fail "./run with $display: status $status, expected 1 from the build ($err)"
    grep -q '^cmake ' <<<"$called" || fail "./run with $display did not go on to the build: $err"
done

[ "$failures" = 0 ] && echo "./run: help, usage, no display and both kinds of display as expected"
exit $((failures > 0))
