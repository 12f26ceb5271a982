#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file git tracks says its licence in its first lines (an SPDX line: MIT, as LICENSE
# says), so that a file copied out of the tree still carries it.
#   every_source_is_licensed.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "not a git checkout: nothing to list"
    exit 77
fi
missing=0
checked=0
while IFS= read -r -d '' f; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    checked=$((checked + 1))
    if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "$f: no SPDX-License-Identifier line in its first lines"
        missing=$((missing + 1))
    fi
done < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' '*.py' '*.pyi' '*.sh' '*.cmake' \
             'CMakeLists.txt' '*/CMakeLists.txt' '*.js' '*.css' '*.html' Makefile)
[ "$checked" -gt 0 ] || { echo "no source files found"; exit 1; }
echo "$checked source files, $missing without their licence"
[ "$missing" -eq 0 ]
