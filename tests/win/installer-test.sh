#!/usr/bin/env bash
# The Windows packages under Wine:
#   installer-test.sh BUILD_DIR VERSION PROGRAM.exe...
# Makes the zip and the installer, checks the zip, installs silently (/S), checks the programs,
# the Start-menu entries, the uninstall entry and (with korvex-write.exe) the folder on the user's
# PATH, uninstalls silently and checks that all is gone and the rest of the PATH kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/wine-env.sh"
kcw_wine_env "$1"
version=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

programs=("$@")

"$repo/packaging/windows/make-packages.sh" "$work/out" "$version" "${programs[@]}" >"$work/made"
zip_file=$(grep -- '-win64.zip$' "$work/made")
setup=$(grep -- '-win64-setup.exe$' "$work/made")
[ -s "$zip_file" ] && [ -s "$setup" ] || fail "make-packages.sh made no packages"

folder="Korvex-Card-Writer-$version"
listing=$(zip -sf "$zip_file")
for program in "${programs[@]}"; do
    grep -qF "$folder/$(basename "$program")" <<<"$listing" || fail "$(basename "$program") not in the zip"
done

readme=$(unzip -p "$zip_file" "$folder/README.txt" | tr -d '\r')
grep -q "^Korvex Card Writer $version for Windows" <<<"$readme" || fail "the zip has no README.txt of $version"

# The user's PATH as the installer finds it: two entries of the user's own.
user_path() {
    { wine reg query 'HKCU\Environment' /v Path 2>>"$KCW_WINE_LOG" || true; } | tr -d '\r' |
        sed -n 's/^ *Path *REG_[A-Z_]*SZ *//p'
}
set_user_path() {
    if [ -n "$1" ]; then
        wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$1" /f >/dev/null 2>>"$KCW_WINE_LOG"
    else
        wine reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>>"$KCW_WINE_LOG" || true
    fi
}
writer=0
printf '%s\n' "${programs[@]}" | grep -q '/korvex-write.exe$' && writer=1
saved_path=$(user_path)
trap 'set_user_path "$saved_path"; rm -rf "$work"' EXIT
own_path='C:\Tools;C:\Other Tools'
set_user_path "$own_path"

install_dir="$WINEPREFIX/drive_c/Program Files/Korvex Card Writer"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvex Card Writer"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvex Card Writer'
rm -rf "$install_dir" "$menu"  # what an interrupted earlier run may have left

wine "$setup" /S 2>>"$KCW_WINE_LOG" || fail "the installer failed"
for program in "${programs[@]}"; do
    file=$(basename "$program")
    SOURCE_DATE_EPOCH=$(stat -c %Y "$program") x86_64-w64-mingw32-strip -o "$work/expected.exe" "$program"
    cmp -s "$work/expected.exe" "$install_dir/$file" || fail "$file not installed as packaged"
done
[ -f "$install_dir/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$menu/Uninstall Korvex Card Writer.lnk" ] || fail "no Start-menu entry for the uninstaller"
if printf '%s\n' "${programs[@]}" | grep -q '/korvex-card-writer.exe$'; then
    [ -f "$menu/Korvex Card Writer.lnk" ] || fail "no Start-menu entry for the window"
fi
wine reg query "$uninstall_key" /v DisplayVersion 2>>"$KCW_WINE_LOG" | grep -qF "$version" ||
    fail "no uninstall entry with the version"

if [ $writer = 1 ]; then
    [ "$(user_path)" = "$own_path;C:\Program Files\Korvex Card Writer" ] ||
        fail "the user's PATH after the install is '$(user_path)'"
    # A new console finds the writer by its name alone.
    found=$(wine cmd /c "korvex-write --version" 2>>"$KCW_WINE_LOG" | tr -d '\r')
    [ "$found" = "korvex-write $version" ] ||
        fail "korvex-write from the PATH says '$found', not 'korvex-write $version'"
fi

# The uninstaller runs from a copy of itself and returns at once: wait for it to finish.
wine "C:\\Program Files\\Korvex Card Writer\\Uninstall.exe" /S 2>>"$KCW_WINE_LOG" ||
    fail "the uninstaller failed"
for _ in $(seq 300); do
    [ -e "$install_dir" ] || [ -e "$menu" ] || break
    sleep 0.1
done
[ ! -e "$install_dir" ] || fail "left after uninstalling: $(ls "$install_dir")"
[ ! -e "$menu" ] || fail "Start-menu folder left after uninstalling"
if wine reg query "$uninstall_key" >/dev/null 2>>"$KCW_WINE_LOG"; then
    fail "uninstall entry left"
fi
[ "$(user_path)" = "$own_path" ] || fail "the user's PATH after uninstalling is '$(user_path)', not '$own_path'"
echo "installed ${#programs[@]} program(s) into C:\\Program Files\\Korvex Card Writer and removed them"
