#!/usr/bin/env bash
# Fails when a relative link in the documents leads nowhere: to a file that does not exist, or to
# a heading that the linked document does not have.
#   doc_links.sh REPOSITORY_ROOT [DOCUMENT.md...]   default: README.md, docs/*.md, bench/README.md
# Links inside code (fenced blocks, `spans`) are not links; links with a scheme (https:, ...) are
# not checked.
set -uo pipefail
cd "$1" || exit 1
shift
if [ $# -gt 0 ]; then
    documents=("$@")
else
    shopt -s nullglob
    documents=(README.md docs/*.md bench/README.md)
fi

# The anchors of a Markdown file's headings, one a line, made as the hosting site makes them:
# the text of any link kept, lower case, punctuation dropped, each space a hyphen, and a repeated
# anchor numbered -1, -2, ...
anchors() {
    awk '/^ ? ? ?(```|~~~)/ { code = !code; next }
         !code && /^ ? ? ?#+( |$)/ { sub(/^ *#+ */, ""); sub(/ +#+ *$/, ""); print }' "$1" |
        sed -E 's/!?\[([^]]*)\]\([^)]*\)/\1/g' |
        tr 'A-Z' 'a-z' | tr -cd 'a-z0-9 _\n\200-\377-' | tr ' ' '-' |
        awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# The link targets of a Markdown file, one a line: inline links and images, and reference
# definitions; code left out.
targets() {
    awk '/^ ? ? ?(```|~~~)/ { code = !code; next } !code { print }' "$1" |
        sed -E 's/`[^`]*`//g' |
        {
            grep -oE '\]\([^)]*\)' | sed -E 's/^\]\(//; s/\)$//'
            grep -oE '^ {0,3}\[[^]]+\]: *[^ ]+' "$1" | sed -E 's/^[^:]*: *//'
        } |
        sed -E 's/^<(.*)>$/\1/; s/ +"[^"]*"$//'
}

failures=0
fail() {
    echo "$1: $2"
    failures=$((failures + 1))
}

for doc in "${documents[@]}"; do
    [ -f "$doc" ] || { fail "$doc" "the document itself is missing"; continue; }
    dir=$(dirname "$doc")
    while IFS= read -r target; do
        [ -n "$target" ] || { fail "$doc" "a link with no target"; continue; }
        [[ "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] && continue  # https:, mailto:, ...
        path=${target%%#*}
        anchor=""
        [[ "$target" == *"#"* ]] && anchor=${target#*#}
        if [ -z "$path" ]; then
            file=$doc
        elif [[ "$path" == /* ]]; then
            file=.$path
        else
            file=$dir/$path
        fi
        if [ ! -e "$file" ]; then
            fail "$doc" "($target): there is no $file"
            continue
        fi
        [ -n "$anchor" ] || continue
        if [[ "$file" != *.md ]] || [ ! -f "$file" ]; then
            fail "$doc" "($target): $file is no Markdown document, so it has no heading #$anchor"
        elif ! anchors "$file" | grep -qxF -- "$anchor"; then
            fail "$doc" "($target): $file has no heading with the anchor #$anchor"
        fi
    done < <(targets "$doc")
done

if [ "$failures" -gt 0 ]; then
    echo "FAILED: $failures broken link(s)"
    exit 1
fi
echo "every relative link in ${documents[*]} leads to its file and heading"
