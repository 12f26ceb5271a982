#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every function a public header declares is in the library's man page.
#   man_covers_header.sh PAGE.scd HEADER...
set -uo pipefail
page=$1
shift
# The declarations without the comments, whose examples (kq7high(8)) are no declarations.
declared=$(perl -0777 -pe 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g' "$@" |
    grep -oE '\bkq7[A-Za-z0-9_]*[[:space:]]*\(' | tr -d '( \t' | sort -u)
[[ -n $declared ]] || { echo "man_covers_header: no functions found in $*"; exit 1; }
missing=()
for name in $declared; do
    grep -qE "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)" "$page" || missing+=("$name")
done
if ((${#missing[@]} > 0)); then
    echo "man_covers_header: ${page##*/} does not mention: ${missing[*]}"
    exit 1
fi
echo "man_covers_header: ${page##*/} mentions all $(wc -w <<<"$declared") functions of ${*##*/}"
