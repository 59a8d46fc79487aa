#!/usr/bin/env bash
# What a user gets from an install: the files in place and valid, the .deb with its contents and
# dependencies, and the installed program starting from a root that is not the build tree.
#   install_test.sh tree    BUILD_DIR APP_ID VERSION PROGRAM...   cmake --install into a temporary root
#   install_test.sh package BUILD_DIR APP_ID VERSION PROGRAM...   cpack's .deb, unpacked into one
# PROGRAM... are the programs that must be installed (empty arguments are ignored).
set -uo pipefail
mode=$1 build=$2 id=$3 version=$4
shift 4
programs=()
for p in "$@"; do [ -n "$p" ] && programs+=("$p"); done
main_program=korvex-card-writer
title='^Korvex Card Writer$'

fail() {
    echo "FAILED: $*"
    exit 1
}
need() { for tool in "$@"; do command -v "$tool" >/dev/null || fail "$tool is not installed (tools/setup.sh installs it)"; done; }

. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

entry_path=usr/share/applications/$id.desktop
icon_path=usr/share/icons/hicolor/scalable/apps/$id.svg
metainfo_path=usr/share/metainfo/$id.metainfo.xml
doc_dir=usr/share/doc/$main_program
expected_files=("$entry_path" "$icon_path" "$metainfo_path" "$doc_dir/copyright" "$doc_dir/changelog.gz")
for p in "${programs[@]}"; do expected_files+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz"); done
# korvex-write's completion, where bash-completion looks for it by the command's name.
for p in "${programs[@]}"; do
    [ "$p" = korvex-write ] && expected_files+=("usr/share/bash-completion/completions/$p")
done

entry_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }  # file key

# The installed files are there, valid, and agree with one another and with the project.
check_files() {  # root
    local root=$1 f
    for f in "${expected_files[@]}"; do [ -f "$root/$f" ] || fail "$f is not installed"; done
    for p in "${programs[@]}"; do [ -x "$root/usr/bin/$p" ] || fail "usr/bin/$p is not executable"; done

    local out
    out=$(desktop-file-validate "$root/$entry_path" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate has remarks: $out"
    out=$(appstreamcli validate --no-net --pedantic "$root/$metainfo_path" 2>&1) ||
        fail "appstreamcli validate: $out"
    # Pedantic and informational remarks too: there is nothing in the metainfo we cannot fill.
    grep -qE '^[EWIP]: ' <<<"$out" && fail "appstreamcli validate has remarks: $out"

    local exec icon
    exec=$(entry_value "$root/$entry_path" Exec)
    [ "$exec" = "$main_program" ] || fail "the entry starts '$exec', not $main_program"
    icon=$(entry_value "$root/$entry_path" Icon)
    [ "$icon" = "$id" ] || fail "the entry's icon '$icon' is not the installed $id.svg"
    file -b "$root/$icon_path" | grep -q '^SVG' || fail "the icon is not an SVG image: $(file -b "$root/$icon_path")"
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$root/$metainfo_path" ||
        fail "the metainfo does not launch $id.desktop"
    grep -q "<release version=\"$version\"" "$root/$metainfo_path" ||
        fail "the metainfo's release is not the project version $version: $(grep '<release ' "$root/$metainfo_path")"

    # The documents a Debian user expects: a machine-readable copyright and the changelog of
    # this version.
    head -n 1 "$root/$doc_dir/copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format"
    local logged
    logged=$(gzip -dc "$root/$doc_dir/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)
    [ "$logged" = "$version" ] || fail "the changelog's latest version is '$logged', not $version"

    # Nothing may lead the installed program back into the build tree.
    readelf -d "$root/usr/bin/$main_program" | grep -E 'RPATH|RUNPATH' | grep -qF "$build" &&
        fail "the installed program still looks for libraries in the build tree"
    return 0
}

start_xvfb() {  # -> sets DISPLAY
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] || fail "Xvfb did not start"
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
}

# The installed program comes up and stays up: under the offscreen platform it must still be
# running when the time-out ends it; on a display its main window must show, carrying the
# window class that the desktop entry names.
check_starts() {  # root
    local program=$1/usr/bin/$main_program
    if [ "${KCW_SANITIZED:-}" = tsan ]; then
        echo "not started in the ThreadSanitizer build: the window system's libraries are not instrumented"
        return 0
    fi
    env -u DISPLAY QT_QPA_PLATFORM=offscreen timeout 3 "$program" >"$work/offscreen.log" 2>&1
    local status=$?
    [ $status -eq 124 ] ||
        fail "under the offscreen platform the program ended with status $status instead of staying up: $(cat "$work/offscreen.log")"

    start_xvfb
    env -u QT_QPA_PLATFORM "$program" >"$work/x.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local window
    window=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -n 1)
    [ -n "$window" ] || fail "no main window within 20 s: $(cat "$work/x.log")"
    kill -0 $pid 2>/dev/null || fail "the program ended after showing its window: $(cat "$work/x.log")"
    local class wm_class
    class=$(entry_value "$1/$entry_path" StartupWMClass)
    wm_class=$(xprop -id "$window" WM_CLASS)
    grep -qF "\"$class\"" <<<"$wm_class" || fail "the window's $wm_class does not match the entry's StartupWMClass=$class"
    kill $pid
    wait $pid 2>/dev/null
    return 0
}

need desktop-file-validate appstreamcli readelf file Xvfb xdotool xprop timeout dpkg-parsechangelog
case "$mode" in
  tree)
    DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
        fail "cmake --install: $(cat "$work/install.log")"
    check_files "$work/root"
    check_starts "$work/root"
    ;;
  package)
    need cpack dpkg-deb dpkg-shlibdeps lintian
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$work/cpack.log")"
    deb=$work/pkg/${main_program}_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/pkg")"
    [ "$(dpkg-deb -f "$deb" Package)" = "$main_program" ] || fail "package name $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6core6 libqt6gui6 libqt6widgets6; do
        grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not name $lib: $depends"
    done
    dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
    for f in "${expected_files[@]}"; do grep -qxF "./$f" "$work/contents" || fail "the package lacks $f"; done
    # Debian's own checks of a package: no error and no warning.
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
        fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
    dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
    check_files "$work/root"
    check_starts "$work/root"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "passed: $mode"
