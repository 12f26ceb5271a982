#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library keeps every symbol that packaging/libkq7.symbols, the Debian package's ABI,
# records: dpkg-gensymbols fails at its first check level when one is lost, and lists the new
# ones that the file does not record yet.
#   symbols_kept.sh DPKG_GENSYMBOLS PACKAGE VERSION LIBRARY TEMPLATE
# VERSION is the package's, with a Debian revision: later than every version the file records,
# so that a symbol missing from the library counts as lost.
set -uo pipefail
gensymbols=$1 package=$2 version=$3 library=$4 template=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gensymbols" -p"$package" -v"$version" -P"$work" -e"$library" -I"$template" \
    -O"$work/symbols" -c1 || { echo "symbols_kept: ${library##*/} lost symbols of ${template##*/}"; exit 1; }
echo "symbols_kept: ${library##*/} has every symbol of ${template##*/}"
