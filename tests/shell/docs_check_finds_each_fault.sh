#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs_name_what_exists.sh finds each kind of fault: a small tree whose README names only what
# exists passes, and the same README with one fault added fails, naming that fault.
#   docs_check_finds_each_fault.sh CHECKER BIN_DIR [EMULATOR...]
set -uo pipefail
checker=$1
bin=$2
shift 2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/doc" "$tree/src"
printf 'demo:\n\techo demo\n' >"$tree/Makefile"
printf 'option(KQ7_MAN "man pages" ON)\n' >"$tree/CMakeLists.txt"
: >"$tree/doc/kq7ctl.1.scd"
: >"$tree/src/thing.cpp"
printf '# A guide\n\n## A heading\n' >"$tree/doc/guide.md"
fence='```'
base="# A tree

\`src/thing.cpp\`, [a guide](doc/guide.md#a-heading), kq7ctl(1), \`make demo\`, \`-DKQ7_MAN=ON\`.

${fence}sh
kq7ctl --hex /dev/ttyAMA0 a2d 0 -f blink.kq7   # a comment
kq7sim --a2d 0=512 -- kq7hwtest --blink-seconds 1 > /tmp/out &
kq7ctl --timeout 0.5 find /dev/ttyUSB*
kq7sim -- kq7ctl settris 0x0f gettris
${fence}
"

# Each fault, and what the check must say of it.
cases=(
    "\`src/gone.cpp\`" "'src/gone.cpp' is not in the tree"
    "\`lib2/gone.cpp\`" "'lib2/gone.cpp' is not in the tree"
    "[a guide](doc/none.md)" "the link 'doc/none.md' leads to no file"
    "[a guide](doc/guide.md#no-such-heading)" "doc/guide.md has no heading '#no-such-heading'"
    "[here](#nowhere)" "README.md has no heading '#nowhere'"
    "see kq7ctl(8)" "there is no man page kq7ctl(8)"
    "\`make demos\`" "make has no target 'demos'"
    "an inline span over a line break, \`make
demos\`, as Markdown allows" "make has no target 'demos'"
    "\`cmake -DKQ7_NOPE=ON\`" "no CMake file of the tree knows KQ7_NOPE"
    "${fence}sh
kq7ctl --hexx /dev/ttyAMA0 a2d 0
${fence}" "kq7ctl has no option '--hexx'"
    "${fence}sh
kq7ctl /dev/ttyAMA0 find
${fence}" "status 2: kq7ctl: unknown command 'find'"
    "${fence}sh
kq7ctl /dev/ttyAMA0 high 9
${fence}" "status 2: kq7ctl: high: pin 9 is out of range 0..7"
    "${fence}sh
kq7sim -- kq7ctl settris 300 gettris
${fence}" "status 2: kq7ctl: settris: value 300 is out of range 0..255"
    "${fence}sh
kq7ctl --json find
${fence}" "status 2: kq7ctl: --json does not go with find"
    "${fence}sh
kq7ctl --tmeout 1 find
${fence}" "kq7ctl has no option '--tmeout'"
    "${fence}sh
kq7sim --trce -
${fence}" "kq7sim has no option '--trce'"
    "${fence}sh
kq7sim foo
${fence}" "kq7sim takes no word 'foo'"
    "${fence}
kq7sim --trce -
${fence}" "kq7sim has no option '--trce'"
    "${fence}sh
cat src/gone3.cpp
${fence}" "'src/gone3.cpp' is not in the tree"
    "${fence}sh
kq7sim -- kq7hwtest --blink 1 /dev/ttyAMA0
${fence}" "kq7hwtest has no option '--blink'"
    "${fence}sh
kq7sim -- sh -c 'kq7ctl \"\$0\" gettris 5'
${fence}" "status 2: kq7ctl: gettris: "
    "${fence}ini
ExecStart=/usr/bin/kq7d --mqtt-nam lab1 /dev/%I
${fence}" "kq7d has no option '--mqtt-nam'"
    "${fence}console
\$ kq7d --sockt /tmp/s.sock /dev/ttyUSB0
${fence}" "kq7d has no option '--sockt'"
    "${fence}sh
kq7hwtest /dev/ttyAMA0 /dev/ttyUSB0
${fence}" "kq7hwtest takes one port, not also '/dev/ttyUSB0'"
)

status=0
printf '%s' "$base" >"$tree/README.md"
if ! out=$(bash "$checker" "$tree" --programs "$bin" "$@" 2>&1); then
    echo "docs_check_finds_each_fault: the tree without a fault fails:"
    echo "$out"
    exit 1
fi
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    fault=${cases[i]}
    expected=${cases[i + 1]}
    printf '%s\n%s\n' "$base" "$fault" >"$tree/README.md"
    out=$(bash "$checker" "$tree" --programs "$bin" "$@" 2>&1)
    result=$?
    if ((result != 1)) || [[ $out != *"$expected"* ]]; then
        echo "docs_check_finds_each_fault: with '$fault' the check said (status $result):"
        echo "$out"
        echo "  expected: $expected"
        status=1
    fi
done
((status == 0)) && echo "docs_check_finds_each_fault: $((${#cases[@]} / 2)) faults, each found"
exit $status
