#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A program's own help and its man page say the same: the usage line, the options with their
# values, and (with --commands) the commands with their operands, compared as lists.
#   help_matches_man.sh [--commands] PAGE.scd -- PROGRAM [ARG...]
# PROGRAM ARG... prints the help (standard output or error; its exit status does not matter).
set -uo pipefail
commands=
[[ $1 == --commands ]] && { commands=1; shift; }
page=$1
shift 2
help=$("$@" 2>&1)
source=$(cat "$page")
status=0

# scdoc's marks away: *bold* and _underlined_ become plain words.
plain() { sed -E 's/\*//g; s/(^|[^A-Za-z0-9])_([^_]*)_/\1\2/g; s/(^|[^A-Za-z0-9])_([^_]*)_/\1\2/g'; }

compare() {
    local what=$1 from_help=$2 from_page=$3
    if [[ -z $from_help ]]; then
        echo "help_matches_man: the help lists no $what"
        status=1
    elif [[ "$from_help" != "$from_page" ]]; then
        echo "help_matches_man: $what differ (< help, > $page):"
        diff <(echo "$from_help") <(echo "$from_page") | grep '^[<>]'
        status=1
    else
        echo "help_matches_man: $what agree: $(echo "$from_help" | wc -l)"
    fi
}

# The usage lines (the first, and those under it that begin with "or:" or with the program's
# name) against the SYNOPSIS section's lines.
usage=$(awk '/^Usage: /{on = 1; sub(/^Usage: +/, ""); name = $1; print; next}
             on && /^ +or: /{sub(/^ +or: +/, ""); print; next}
             on && $1 == name {sub(/^ +/, ""); print; next} {on = 0}' <<<"$help" |
    sed -E 's/ +$//; s/^([a-z0-9]+) +(.*)/\1 \U\2/')
synopsis=$(awk '/^# /{on = ($0 == "# SYNOPSIS")} on && /^\*/' <<<"$source" | plain | sed -E 's/ +$//;
    s/^([a-z0-9]+) +(.*)/\1 \U\2/')
compare "usage lines" "$usage" "$synopsis"

# Options: the help's lines that begin with a dash (their first column), against the page's
# OPTIONS items ("*-h*, *--help*", "*--trace* _FILE_").
options=$(grep -E '^ {1,8}-' <<<"$help" | sed -E 's/^ +//; s/  .*//' | sort)
page_options=$(awk '/^# /{on = ($0 == "# OPTIONS")} on && /^\*-/' <<<"$source" | plain |
    sed -E 's/ +$//' | sort)
if [[ -n $options || -n $page_options ]]; then
    compare "options" "$options" "$page_options"
fi

# Commands: "  name OPERAND..." after the help's "Commands:", against the COMMANDS section's items.
if [[ -n $commands ]]; then
    help_commands=$(awk '/^Commands:/{on = 1; next} on && /^  [a-z]/' <<<"$help" |
        sed -E 's/^  //; s/^(([a-z0-9]+)( \[?[A-Z]+\]?)*).*/\1/')
    page_commands=$(awk '/^# /{on = ($0 == "# COMMANDS")} on && /^\*[a-z]/' <<<"$source" | plain |
        sed -E 's/ +$//')
    compare "commands" "$help_commands" "$page_commands"
fi
exit $status
