#!/usr/bin/env bash
# The .deb on a minimal Debian 12 system: its declared dependencies are enough. In a root made by
# mmdebstrap from Debian's packages (essential packages and apt, nothing else), the package is
# installed with `apt-get install --no-install-recommends`; the window must show on an Xvfb
# display through the xcb platform, and `korvex-write --help` and `--list-ports` must run.
#   minimal_root_test.sh BUILD_DIR VERSION
# The root is made once per machine and kept in KCW_ROOT_CACHE (default ~/.cache/korvex-card-
# writer), with a second layer that holds the package's dependencies, keyed by its Depends field:
# a later run unpacks that layer and installs the package alone, offline.
set -uo pipefail
build=$(cd "$1" && pwd) version=$2
main_program=korvex-card-writer
title='^Korvex Card Writer$'
suite=bookworm
sources=("deb http://deb.debian.org/debian $suite main"
         "deb http://deb.debian.org/debian $suite-updates main"
         "deb http://deb.debian.org/debian-security $suite-security main")

fail() {
    echo "FAILED: $*"
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
step() { printf '%6.1f s  %s\n' "$(($(date +%s%N) - started))e-9" "$*"; }
started=$(date +%s%N)

[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian root (mmdebstrap, chroot) needs root"
for tool in mmdebstrap unshare chroot cpack Xvfb xdotool; do
    command -v $tool >/dev/null || skip "$tool is not installed (tools/setup.sh installs it)"
done
unshare -m true 2>/dev/null || skip "no mount namespace can be made here (unshare -m)"

cache=${KCW_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex-card-writer}
mkdir -p "$cache" || fail "cannot make the cache $cache"
. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

# Runs a command inside `root` with /proc, /dev, /sys and the X sockets of this machine, in a
# mount namespace of its own: the mounts go when the command ends. The command keeps this pid.
in_root() {  # root command...
    unshare -m --propagation private -- bash -c '
        root=$1; shift
        mkdir -p "$root/tmp/.X11-unix" &&
            mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
            mount --rbind /sys "$root/sys" && mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" &&
            exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                DEBIAN_FRONTEND=noninteractive "$@"' in_root "$@"
}
unpack() {  # tar root
    mkdir -p "$2" && tar -xf "$1" -C "$2" || fail "cannot unpack $1"
}

# The package, as a user builds it.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
deb=$work/pkg/${main_program}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/pkg")"
depends=$(dpkg-deb -f "$deb" Depends)
step "package made; Depends: $depends"

# One run at a time builds the cache.
exec 9>"$cache/lock"
flock 9

# The minimal root: Debian's essential packages and apt, with the package lists kept so that
# later installs need no network.
base=$cache/debian12-apt.tar
if [ ! -f "$base" ]; then
    mmdebstrap --variant=apt --format=tar --skip=cleanup/apt/lists "$suite" "$base.part" "${sources[@]}" \
        >"$work/mmdebstrap.log" 2>&1 || fail "mmdebstrap: $(tail -n 20 "$work/mmdebstrap.log")"
    mv "$base.part" "$base"
    step "minimal Debian 12 root made ($(du -h "$base" | cut -f1)) in $base"
fi

# The same root with the package's dependencies, as apt resolves them for the package itself
# (installed, then removed again): made again whenever the Depends field changes.
key=$( (stat -c %Y "$base"; echo "$depends") | sha256sum | cut -c1-16)
layer=$cache/debian12-deps-$key.tar
if [ ! -f "$layer" ]; then
    unpack "$base" "$work/layer"
    cp "$deb" "$work/layer/tmp/package.deb"
    in_root "$work/layer" apt-get update -q >"$work/layer.log" 2>&1 ||
        fail "apt-get update: $(tail -n 20 "$work/layer.log")"
    in_root "$work/layer" apt-get install -y -q --no-install-recommends /tmp/package.deb \
        >>"$work/layer.log" 2>&1 || fail "apt-get install (dependencies): $(tail -n 30 "$work/layer.log")"
    in_root "$work/layer" dpkg --purge $main_program >>"$work/layer.log" 2>&1 ||
        fail "dpkg --purge: $(tail -n 10 "$work/layer.log")"
    in_root "$work/layer" apt-get clean >/dev/null 2>&1
    rm -f "$work/layer/tmp/package.deb"
    rm -f "$cache"/debian12-deps-*.tar  # the layers of earlier Depends fields
    tar -cf "$layer.part" -C "$work/layer" . || fail "cannot store the layer"
    mv "$layer.part" "$layer"
    rm -rf "$work/layer"
    step "dependency layer made ($(du -h "$layer" | cut -f1))"
fi
flock -u 9

root=$work/root
unpack "$layer" "$root"
step "root unpacked"
cp "$deb" "$root/tmp/package.deb"
in_root "$root" apt-get install -y -q --no-install-recommends /tmp/package.deb >"$work/install.log" 2>&1 ||
    fail "apt-get install --no-install-recommends: $(tail -n 30 "$work/install.log")"
status=$(in_root "$root" dpkg-query -W -f='${Status} ${Version}' $main_program 2>&1)
[ "$status" = "install ok installed $version" ] || fail "after the install dpkg says: $status"
step "installed with apt-get --no-install-recommends"

# The command-line writer runs from the minimal system.
help=$(in_root "$root" korvex-write --help 2>&1) || fail "korvex-write --help: $help"
grep -q '^Usage: korvex-write ' <<<"$help" || fail "korvex-write --help shows no usage: $help"
ports=$(in_root "$root" korvex-write --list-ports 2>&1) || fail "korvex-write --list-ports: $ports"
# Each line is a port's path, then what is known of it.
bad=$(grep -v '^/dev/[^ ]' <<<"$ports" | grep -v '^$')
[ -z "$bad" ] || fail "korvex-write --list-ports lists no paths: $ports"
step "korvex-write --help and --list-ports ($(grep -c . <<<"$ports") ports) ran"

# The window shows on an X display through the xcb platform.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n 1 "$work/display")"
in_root "$root" env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=/tmp \
    $main_program >"$work/window.log" 2>&1 &
window_pid=$!
pids+=("$window_pid")
window=$(DISPLAY=$display timeout 30 xdotool search --sync --onlyvisible --name "$title" | head -n 1)
[ -n "$window" ] || fail "no main window within 30 s: $(cat "$work/window.log")"
kill -0 "$window_pid" 2>/dev/null || fail "the window ended after it showed: $(cat "$work/window.log")"
step "the window shows on Xvfb (xcb)"
echo "passed"
