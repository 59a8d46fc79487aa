#!/usr/bin/env bash
# debian-source.sh PACKAGE DEST: unpacks the source of Debian's PACKAGE into DEST/PACKAGE, for a
# build that cannot use Debian's binary package (the Windows build needs cpp-httplib's header
# whole; Debian ships it split, with its code in a Linux library). apt fetches the source from
# the machine's own Debian mirror and checks it against the signed index, as it checks a
# binary package; dpkg-source checks the pieces against the .dsc and applies Debian's patches.
# No system setting is changed: apt's lists for the source go to DEST.
set -euo pipefail
package=$1
dest=$(mkdir -p "$2" && cd "$2" && pwd)
[ -d "$dest/$package" ] && exit 0
work="$dest/.apt-$package"
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
# The deb lines of the machine's own sources (one-line or deb822), as deb-src.
{
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed 's/^deb /deb-src /' || true
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN{RS=""; FS="\n"} /Types:[^\n]*deb/ {
                 uris=""; suites=""; comps="";
                 for (i = 1; i <= NF; i++) {
                     if ($i ~ /^URIs:/) { uris = substr($i, 6) }
                     if ($i ~ /^Suites:/) { suites = substr($i, 8) }
                     if ($i ~ /^Components:/) { comps = substr($i, 12) }
                 }
                 n = split(uris, u, " "); m = split(suites, s, " ");
                 for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
                     if (u[a] ~ /debian/) print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " u[a] " " s[b] " " comps
             }' "$f"
    done
} | grep -v 'cloud.google\|nodesource' >"$work/sources.list"
[ -s "$work/sources.list" ] || { echo "debian-source.sh: no Debian source in /etc/apt" >&2; exit 1; }
apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -q update >/dev/null
(cd "$work/get" && apt-get "${apt[@]}" -q source --download-only "$package" >/dev/null)
# The .dsc's own signature needs the maintainers' keyring; apt has checked the files already.
dpkg-source -x "$work/get/"*.dsc "$dest/$package" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; exit 1; }
rm -rf "$work"
