#!/usr/bin/env bash
# A man page renders without a single warning from man and groff, at a terminal's 80 columns.
#   man_renders.sh PAGE
set -euo pipefail
page=$1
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
echo "man_renders: $page: $lines lines, no warnings"
