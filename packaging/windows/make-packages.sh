#!/usr/bin/env bash
# Makes the Windows packages of the given programs (.exe files of the Windows build):
#   make-packages.sh OUTDIR VERSION PROGRAM.exe...
# and prints their paths:
#   OUTDIR/Korvex-Card-Writer-VERSION-win64.zip        portable: the programs in one folder
#   OUTDIR/Korvex-Card-Writer-VERSION-win64-setup.exe  the installer (NSIS)
# The programs are packaged without their debugging information (the build keeps it).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: make-packages.sh OUTDIR VERSION PROGRAM.exe..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=$2
shift 2
name="Korvex-Card-Writer-$version"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
: >"$stage/files.nsh"
: >"$stage/uninstall.nsh"
: >"$stage/shortcuts.nsh"
for program in "$@"; do
    file=$(basename "$program")
    case "$file" in
      *.exe) ;;
      *) echo "make-packages.sh: $program is not a Windows program" >&2; exit 2 ;;
    esac
    # The same program always packs to the same bytes: its time stamp is the build's.
    SOURCE_DATE_EPOCH=$(stat -c %Y "$program") x86_64-w64-mingw32-strip -o "$stage/$name/$file" "$program"
    echo "File \"$stage/$name/$file\"" >>"$stage/files.nsh"
    echo "Delete \"\$INSTDIR\\$file\"" >>"$stage/uninstall.nsh"
    # The window gets the Start-menu entry; the command-line writer is started from a console.
    if [ "$file" = korvex-card-writer.exe ]; then
        echo "CreateShortcut \"\${MENU_FOLDER}\\Korvex Card Writer.lnk\" \"\$INSTDIR\\$file\"" \
            >>"$stage/shortcuts.nsh"
    fi
done

# A short guide beside the programs in the zip, with Windows line ends.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/README.txt.in" >"$stage/$name/README.txt"

# The installer offers the PATH entry when it installs the command-line writer.
writer=()
for program in "$@"; do
    [ "$(basename "$program")" = korvex-write.exe ] && writer=(-DWRITER)
done

rm -f "$out/$name-win64.zip"
(cd "$stage" && zip -q -r "$out/$name-win64.zip" "$name")
makensis -V2 "${writer[@]}" -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out/$name-win64-setup.exe" \
    "$here/korvex-card-writer.nsi"
echo "$out/$name-win64.zip"
echo "$out/$name-win64-setup.exe"
