#!/usr/bin/env bash
# The manual pages say what the programs do: korvex-write(1) names exactly the options, --tail
# values and exit statuses that `korvex-write --help` names, and both pages render without a
# warning from man (as lintian renders them).
#   man_test.sh KORVEX_WRITE KORVEX_WRITE_PAGE OTHER_PAGE...
set -uo pipefail
writer=$1 page=$2
shift 2

fail() {
    echo "FAILED: $*"
    exit 1
}
command -v man >/dev/null || fail "man is not installed (tools/setup.sh installs man-db)"

help=$("$writer" --help) || fail "$writer --help failed"

# The lines of one section of --help: from its heading to the next blank line.
help_section() { awk -v h="$1" '$0 == h {on = 1; next} on && /^$/ {exit} on' <<<"$help"; }
# The roff source of one section of the page: from .SH NAME to the next .SH.
page_section() { awk -v h=".SH $1" '$0 == h {on = 1; next} on && /^\.SH/ {exit} on' "$page"; }
# The tag lines of a list (the line after each .TP), with roff's \- read as -.
page_tags() { awk 'tag {print; tag = 0} /^\.TP/ {tag = 1}' | sed 's/\\-/-/g'; }

# Options: "  -q,--quiet   text" in --help; ".BR \-q ", " \-\-quiet" in the page.
help_options=$(help_section 'Options:' | grep -E '^ +-' | awk '{print $1}' | tr ',' '\n' |
    sed -E 's/[:=].*//' | sort -u)
page_options=$(page_section OPTIONS | page_tags | grep -oE '(^|[ "])--?[a-z][a-z0-9-]*' |
    tr -d ' "' | sort -u)
[ -n "$help_options" ] || fail "no options found in --help"
diff <(echo "$help_options") <(echo "$page_options") >/dev/null ||
    fail "options differ (< only in --help, > only in $(basename "$page")):
$(diff <(echo "$help_options") <(echo "$page_options") | grep '^[<>]')"

# The values of --tail: "{ramp,erased}" in --help; the nested list under --tail in the page.
help_tails=$(grep -oE -- '--tail [A-Z]+:\{[^}]*\}' <<<"$help" | sed -E 's/.*\{(.*)\}/\1/' |
    tr ',' '\n' | sort)
page_tails=$(page_section OPTIONS |
    awk '/^\.BI \\-\\-tail/ {on = 1; next} on && /^\.RE/ {exit} on' | page_tags |
    sed -E 's/^\.B //' | sort)
[ -n "$help_tails" ] || fail "no --tail values found in --help"
[ "$help_tails" = "$page_tails" ] ||
    fail "--tail values differ: --help has" $help_tails"; the page has" $page_tails

# Exit statuses: "   64    wrong usage" in --help; ".TP / .B 64" in the page.
help_statuses=$(help_section 'Exit status:' | grep -oE '^ +[0-9]+ ' | tr -d ' ' | sort -n)
page_statuses=$(page_section 'EXIT STATUS' | page_tags | sed -E 's/^\.B //' | sort -n)
[ -n "$help_statuses" ] || fail "no exit statuses found in --help"
[ "$help_statuses" = "$page_statuses" ] ||
    fail "exit statuses differ: --help has" $help_statuses"; the page has" $page_statuses

for p in "$page" "$@"; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null) ||
        fail "man cannot render $p: $warnings"
    [ -z "$warnings" ] || fail "man warns about $(basename "$p"): $warnings"
done
echo "passed: $(wc -w <<<"$help_options") options, $(wc -w <<<"$help_tails") --tail values," \
    "$(wc -w <<<"$help_statuses") exit statuses"
