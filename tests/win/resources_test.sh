#!/usr/bin/env bash
# The Windows programs carry what Windows reads from them: version information with the
# project's version and a well-formed manifest (run as the invoker, UTF-8 as the active code
# page; for the window also common controls 6 and DPI awareness).
#   resources_test.sh VERSION WINDRES PROGRAM.exe...
set -uo pipefail
version=$1 windres=$2
shift 2

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
command -v xmllint >/dev/null || { echo "FAILED: xmllint is not installed (libxml2-utils)"; exit 1; }

numbers=$(tr . ' ' <<<"$version" | awk '{printf "%d, %d, %d, 0", $1, $2, $3}')
for program in "$@"; do
    name=$(basename "$program")
    dump=$("$windres" -i "$program" -O rc 2>&1) || { fail "$name: windres cannot read it: $dump"; continue; }
    for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" "VALUE \"FileVersion\", \"$version\"" \
        "VALUE \"ProductVersion\", \"$version\"" "VALUE \"OriginalFilename\", \"$name\"" \
        'VALUE "ProductName", "Korvex Card Writer"'; do
        grep -qF "$line" <<<"$dump" || fail "$name: no $line in its version information"
    done

    # The manifest (resource type 24, id 1) as the text it was written as.
    [ "$(grep -c 'RT_MANIFEST' <<<"$dump")" = 1 ] || { fail "$name: not one manifest"; continue; }
    manifest=$(awk '/RT_MANIFEST/ {on = 1; next} on && /^END/ {exit} on && /^ *"/' <<<"$dump" |
        sed -E 's/^ *"//; s/"$//; s/""/"/g' | sed 's/\\n$//')
    out=$(xmllint --noout - <<<"$manifest" 2>&1) || { fail "$name: the manifest is not well-formed XML: $out"; continue; }
    expected=('<requestedExecutionLevel level="asInvoker"'
              '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>')
    if [ "$name" = korvex-card-writer.exe ]; then
        expected+=('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'
                   '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>')
    fi
    for text in "${expected[@]}"; do
        grep -qF "$text" <<<"$manifest" || fail "$name: the manifest lacks $text"
    done
done
[ $failures -eq 0 ] || exit 1
echo "passed: $# programs"
