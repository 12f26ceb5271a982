#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A man page renders without a single warning from man and groff, at a terminal's 80 columns,
# and its examples (the source's literal blocks) come out as they were written: a backslash that
# groff took for an escape would change a program's text.
#   man_renders.sh PAGE SOURCE.scd
set -euo pipefail
page=$1
source=$2
[[ -s $page ]] || { echo "man_renders: $page is missing or empty"; exit 1; }
warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
    echo "man_renders: $page:"
    echo "$warnings"
    exit 1
fi
# A page that rendered to nothing would be no page at all.
lines=$(MANWIDTH=80 man -l "$page" 2>/dev/null | grep -c .)
((lines > 10)) || { echo "man_renders: $page renders to $lines lines"; exit 1; }
rendered=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | sed -E 's/^ +//; s/ +$//')
missing=0
while IFS= read -r line; do
    line=$(sed -E 's/^ +//; s/ +$//; s/\\\\/\\/g' <<<"$line") # scdoc writes \\ for one backslash
    [[ -z $line ]] && continue
    if ! grep -qxF -- "$line" <<<"$rendered"; then
        echo "man_renders: $page: the example line '$line' is not rendered as written"
        missing=1
    fi
done < <(awk '/^```/ {on = !on; next} on' "$source")
# Each usage of the SYNOPSIS on a line of its own: scdoc joins the lines of a paragraph, so two
# usages with no blank line between them would run together.
while IFS= read -r line; do
    usage=$(sed -E 's/\*//g; s/(^|[^A-Za-z0-9])_([^_]*)_/\1\2/g; s/(^|[^A-Za-z0-9])_([^_]*)_/\1\2/g;
        s/\\//g; s/ +$//' <<<"$line")
    if ! grep -qxF -- "$usage" <<<"$rendered"; then
        echo "man_renders: $page: the usage '$usage' is not a line of its own in the SYNOPSIS"
        missing=1
    fi
done < <(awk '/^# /{on = ($0 == "# SYNOPSIS")} on && /^\*/' "$source")
((missing == 0)) || exit 1
echo "man_renders: $page: $lines lines, no warnings, examples and usages as written"
