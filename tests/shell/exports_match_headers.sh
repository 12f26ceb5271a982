#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library exports exactly the functions its public headers declare: none of its
# internals (nor the C++ standard library's templates it instantiates), and no declared function
# missing.
#   exports_match_headers.sh NM LIBRARY HEADER...
set -uo pipefail
nm=$1 library=$2
shift 2
# The declarations without the comments, whose examples (kq7high(8)) are no declarations, and
# without the macros: a function-like macro (kq7_list_boards) is no symbol, and what it expands to
# is declared as a function of its own.
declared=$(perl -0777 -pe 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g; s{^[ \t]*#[ \t]*define(?:[^\n]*\\\n)*[^\n]*}{}gm' "$@" |
    grep -oE '\bkq7[A-Za-z0-9_]*[[:space:]]*\(' | tr -d '( \t' | sort -u)
[[ -n $declared ]] || { echo "exports_match_headers: no functions found in $*"; exit 1; }
exported=$("$nm" -D --defined-only "$library" | awk 'NF == 3 {print $3}' | sed 's/@.*//' | sort -u)
[[ -n $exported ]] || { echo "exports_match_headers: $nm found no symbols in $library"; exit 1; }
if [[ "$exported" != "$declared" ]]; then
    echo "exports_match_headers: ${library##*/} differs from the headers (< exported only, > declared only):"
    diff <(echo "$exported") <(echo "$declared") | grep '^[<>]'
    exit 1
fi
echo "exports_match_headers: ${library##*/} exports the $(wc -l <<<"$exported") functions of ${*##*/} and nothing else"
