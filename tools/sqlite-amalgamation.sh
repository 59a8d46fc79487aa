#!/usr/bin/env bash
# sqlite-amalgamation.sh DEST: makes SQLite's amalgamation (sqlite3.c and sqlite3.h, the whole
# library in one file) in DEST/sqlite3-amalgamation from Debian's source of sqlite3, for the
# Windows build: Debian has no SQLite built for mingw-w64. SQLite's own build joins its sources
# with tclsh (Debian: tcl8.6); the source is fetched and checked by debian-source.sh.
set -euo pipefail
dest=$(mkdir -p "$1" && cd "$1" && pwd)
out="$dest/sqlite3-amalgamation"
[ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && exit 0
command -v tclsh >/dev/null || { echo "sqlite-amalgamation.sh: tclsh is missing (Debian: tcl8.6)" >&2; exit 1; }
"$(dirname "${BASH_SOURCE[0]}")/debian-source.sh" sqlite3 "$dest"
work="$dest/.sqlite3-amalgamation"
rm -rf "$work"
mkdir -p "$work"
# The build host's compiler makes SQLite's helper programs; only the joined sources are kept.
if ! (cd "$work" && env -u CC -u CFLAGS "$dest/sqlite3/configure" --disable-tcl >configure.log 2>&1 &&
      make sqlite3.c >make.log 2>&1); then
    echo "sqlite-amalgamation.sh: making sqlite3.c failed; see $work" >&2
    exit 1
fi
mkdir -p "$out"
cp "$work/sqlite3.c" "$work/sqlite3.h" "$out/"
rm -rf "$work"
