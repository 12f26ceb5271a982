#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of kq7's programs, run as bash runs it: the completion file sourced,
# COMP_WORDS and COMP_CWORD set as for a line typed up to the cursor, the function called, and
# COMPREPLY compared with what a user should be offered.
#   completion_test.sh COMPLETION_DIR BIN_DIR [EMULATOR...]
# With EMULATOR (a cross build), the programs are started through it, as the user's machine
# would start them itself.
set -uo pipefail
export LC_ALL=C
completion_dir=$1
bin=$(cd "$2" && pwd)
shift 2
failures=0 passed=0
work=$(mktemp -d)
started=()
# The programs this test started, by their pid, then its folder.
finish() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap finish EXIT
if (($# > 0)); then
    mkdir "$work/bin"
    for program in kq7ctl kq7sim kq7d kq7hwtest kq7pwm; do
        printf '#!/bin/sh\nexec %s %q "$@"\n' "$*" "$bin/$program" >"$work/bin/$program"
        chmod +x "$work/bin/$program"
    done
    bin=$work/bin
fi

source "$completion_dir/kq7.bash"

# offered FUNCTION WORD... : what the completion offers with the cursor at the end of the last
# word ("" for a new, empty word), one per line, in the order given.
offered() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function"
    ((${#COMPREPLY[@]} > 0)) && printf '%s\n' "${COMPREPLY[@]}"
}

# expect NAME EXPECTED ACTUAL: compares whole lists (a space-separated EXPECTED).
expect() {
    local name=$1 expected actual
    expected=$(tr ' ' '\n' <<<"$2" | sed '/^$/d')
    actual=$3
    if [[ "$expected" == "$actual" ]]; then
        ((passed++))
    else
        ((failures++))
        echo "FAILED: $name"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /'
    fi
}

ctl=$bin/kq7ctl
sim=$bin/kq7sim
mkdir -p "$work/run" "$work/here"
touch "$work/here/notes.txt"
# A kq7d serving kq7sim's board on kq7-ttyAMA0.sock, one that died (SIGKILL) and left its
# kq7-ttyS0.sock behind, and a plain file with a socket's name: only the first is a port.
"$sim" >"$work/sim.out" 2>/dev/null &
started+=($!)
for ((tries = 0; tries < 200; tries++)); do
    sim_port=$(head -n 1 "$work/sim.out")
    [[ -n $sim_port ]] && break
    sleep 0.05
done
# serve SOCKET: a kq7d on the simulator's port at SOCKET, its pid in served once it answers. (The
# socket's file is there from its bind, before kq7d listens: a slow machine, an emulator, showed
# the gap.)
serve() {
    "$bin/kq7d" --socket "$1" "$sim_port" 2>>"$work/kq7d.err" &
    served=$!
    for ((tries = 0; tries < 400; tries++)); do
        [[ -S $1 ]] && "$ctl" "$1" check >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "kq7d did not serve $1: $(cat "$work/kq7d.err")"
    return 1
}
serve "$work/run/kq7-ttyS0.sock" && kill -KILL "$served" && wait "$served" 2>/dev/null
serve "$work/run/kq7-ttyAMA0.sock" && started+=("$served")
touch "$work/run/kq7-ttyUSB0.sock"

# Options before PORT, nothing after an option that takes a value.
expect "kq7ctl options" "--help --hex" "$(offered _kq7ctl "$ctl" --h | sort)"
expect "kq7ctl --timeout takes a number" "" "$(offered _kq7ctl "$ctl" --timeout "")"
expect "kq7ctl --help ends the line" "" "$(offered _kq7ctl "$ctl" --help /dev/tty "")"

# Commands after PORT, and after each command's last operand; never before PORT.
expect "commands after PORT" "setcounter setled setpins settris" \
    "$(offered _kq7ctl "$ctl" /dev/ttyUSB0 se)"
expect "commands after options and PORT" "a2d argdecr argincr" \
    "$(offered _kq7ctl "$ctl" --hex --timeout 1 /dev/ttyUSB0 a)"
expect "commands after a complete command" "readee repeat reset resetall" \
    "$(offered _kq7ctl "$ctl" /dev/ttyUSB0 writeee 300 0x5a re)"
expect "commands after operand-less ones" "getpins gettris" \
    "$(offered _kq7ctl "$ctl" P reset check get | sort)"
# Where the list begins, watch too (its usage is in the help).
expect "every command of the help is offered" \
    "$( (echo watch; "$ctl" --help | awk '/^Commands:/ {on = 1; next} on && /^  [a-z]/ {print $1}') |
        sort)" \
    "$(offered _kq7ctl "$ctl" P "" | sort)"
expect "a script's file after -f" "$work/here/notes.txt" \
    "$(offered _kq7ctl "$ctl" P high 3 -f "$work/here/n")"
expect "commands after a script" "readee repeat reset resetall" \
    "$(offered _kq7ctl "$ctl" P -f "$work/here/notes.txt" re)"
expect "an unknown command's operands are not guessed" "" \
    "$(offered _kq7ctl "$ctl" P blink "")"

# Operands: a few values are offered as such; wide ranges by name and range, inserting nothing.
expect "pin" "0 1 2 3 4 5 6 7" "$(offered _kq7ctl "$ctl" P high "")"
expect "pin, partly typed" "" "$(offered _kq7ctl "$ctl" P high 9)"
expect "pwm's channel includes -1" "-1 0 1 2 3 4 5 6 7" "$(offered _kq7ctl "$ctl" P pwm "")"
expect "setcounter's scale" "1 2 4 8" "$(offered _kq7ctl "$ctl" P setcounter "")"
expect "setcounter's flag" "0 1" "$(offered _kq7ctl "$ctl" P setcounter 4 "")"
expect "writeee's first operand" "ADDR 0..65535" "$(offered _kq7ctl "$ctl" P writeee "")"
expect "writeee's second operand" "VALUE 0..255" "$(offered _kq7ctl "$ctl" P writeee 1 "")"
expect "a wide operand being typed" "" "$(offered _kq7ctl "$ctl" P writeee 12)"
expect "freq's third operand" "FREQ 0..32767" "$(offered _kq7ctl "$ctl" P high 3 freq 1 2 "")"

# watch: its readings as the help names them, then PERIOD's range, then watch again alone.
expect "readings after watch" "a2d/ counter pin/ pins" "$(offered _kq7ctl "$ctl" S watch "" | sort)"
expect "a reading being typed" "pin/ pins" "$(offered _kq7ctl "$ctl" S watch pi | sort)"
expect "a numbered reading" "a2d/3" "$(offered _kq7ctl "$ctl" S watch a2d/3)"
expect "the period after a reading" "PERIOD 10ms..24h" "$(offered _kq7ctl "$ctl" S watch pins "")"
expect "a period being typed" "" "$(offered _kq7ctl "$ctl" S watch pins 5)"
expect "only watch after a watch" "watch" "$(offered _kq7ctl "$ctl" S watch pins 50ms "")"
expect "a second watch's readings" "counter" \
    "$(offered _kq7ctl "$ctl" S watch pins 50ms watch co)"
expect "nothing after a watch but watch" "" "$(offered _kq7ctl "$ctl" S watch pins 1s check "")"
expect "watch where PORT goes (the port in KQ7_PORT)" "a2d/ counter pin/ pins" \
    "$(offered _kq7ctl "$ctl" watch "" | sort)"
expect "no watch after a command" "" "$(offered _kq7ctl "$ctl" S check wat)"
expect "no watch after a script" "" "$(offered _kq7ctl "$ctl" -f "$work/here/notes.txt" wat)"

# -f FILE among the options: a file after it, then PORT.
expect "a script's file among the options" "$work/here/notes.txt" \
    "$(offered _kq7ctl "$ctl" --hex -f "$work/here/n")"
expect "PORT after a script among the options" "$work/here/notes.txt" \
    "$(offered _kq7ctl "$ctl" -f "$work/here/notes.txt" "$work/here/n")"
expect "commands after a script and PORT" "readee repeat reset resetall" \
    "$(offered _kq7ctl "$ctl" -f "$work/here/notes.txt" P re)"

# PORT: the serial devices and daemon sockets come first, then the files here; a socket only
# where a kq7d listens.
ports=$(cd "$work/here" && XDG_RUNTIME_DIR=$work/run offered _kq7ctl "$ctl" "")
expect "the daemon's socket is offered, not a dead one's nor a plain file" \
    "$work/run/kq7-ttyAMA0.sock" "$(grep -F "$work/run/" <<<"$ports")"
[[ -e $work/run/kq7-ttyS0.sock ]]
expect "the dead daemon's socket is still there" "0" "$?"
expect "files come last" "notes.txt" "$(tail -n 1 <<<"$ports")"
# A ttyS with no UART behind it (the kernel's type 0) is no port.
uart() { [[ $1 != /dev/ttyS* || $(cat "/sys/class/tty/${1#/dev/}/type" 2>/dev/null) != 0 ]]; }
for device in /dev/ttyAMA0 /dev/ttyS0 /dev/ttyUSB0 /dev/ttyACM0 /dev/serial0; do
    [[ -e $device ]] && uart "$device" &&
        expect "$device is offered" "$device" "$(grep -Fx "$device" <<<"$ports")"
done
for device in /dev/ttyS*; do
    [[ -e $device ]] && ! uart "$device" &&
        expect "$device, no UART, is not offered" "" "$(grep -Fx "$device" <<<"$ports")"
done
expect "a port being typed" "$work/here/notes.txt" \
    "$(offered _kq7ctl "$ctl" "$work/here/no")"

# find in PORT's place, then ports; a command in PORT's place (the port in KQ7_PORT).
expect "find is offered where PORT goes" "find" "$(cd "$work/here" && offered _kq7ctl "$ctl" fi)"
expect "find takes ports" "$work/here/notes.txt" \
    "$(offered _kq7ctl "$ctl" --timeout 1 find "$work/here/no")"
expect "a command where PORT goes begins the commands" "getpins gettris" \
    "$(offered _kq7ctl "$ctl" settris 5 get | sort)"
expect "its operands too" "0 1" "$(offered _kq7ctl "$ctl" setled "")"

# The list comes from the --help of the kq7ctl on the line, whatever it holds: a newer one with
# a command more and an optional operand in brackets.
cat >"$work/kq7ctl" <<'HELP'
#!/bin/sh
cat <<'TEXT'
Usage: kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]...

Options:
  --hex              print replies as 0x.. instead of decimal
  -t, --timeout SECONDS  wait at most this long for each step (default 2)
  -h, --help         show this help

Commands:
  blink PIN TIMES                    PIN 0..7, TIMES 1..100
  pwm CHANNEL DUTY [ARG]             CHANNEL -1..7, DUTY 0..255, ARG 0..65535
  reset
TEXT
HELP
chmod +x "$work/kq7ctl"
fake=$work/kq7ctl
expect "another help's commands" "blink pwm reset" "$(offered _kq7ctl "$fake" P "")"
expect "another help's options" "--help --hex --timeout -h -t" "$(offered _kq7ctl "$fake" - | sort)"
expect "its short option takes a value" "" "$(offered _kq7ctl "$fake" -t "")"
expect "its operand names" "TIMES 1..100" "$(offered _kq7ctl "$fake" P blink 3 "")"
expect "an optional operand's place" "ARG 0..65535" "$(offered _kq7ctl "$fake" P pwm -1 128 "")"
expect "or a command in its place" "reset" "$(offered _kq7ctl "$fake" P pwm -1 128 re)"
expect "a command after the optional operand" "reset" "$(offered _kq7ctl "$fake" P pwm -1 128 5 re)"
expect "the operand left out" "0 1 2 3 4 5 6 7" \
    "$(offered _kq7ctl "$fake" P pwm -1 128 blink "")"
expect "a kq7ctl that is not there offers nothing" "" \
    "$(offered _kq7ctl "$work/missing/kq7ctl" P "")"

# kq7sim: its options, files for the trace and the EEPROM, nothing for numbers.
expect "kq7sim options" "--rctime --reply-delay" "$(offered _kq7sim "$sim" --r | sort)"
expect "kq7sim --trace takes a file" "$work/here/notes.txt" \
    "$(offered _kq7sim "$sim" --trace "$work/here/n")"
expect "kq7sim --eeprom takes a file" "$work/here/notes.txt" \
    "$(offered _kq7sim "$sim" --silent --eeprom "$work/here/n")"
expect "kq7sim --a2d takes CH=VALUE" "" "$(offered _kq7sim "$sim" --a2d "")"
expect "kq7sim -- starts a command" "kq7ctl" "$(PATH=$bin offered _kq7sim "$sim" -- kq7c)"
expect "kq7sim offers -- too" "--" "$(offered _kq7sim "$sim" --silent "-" | grep -x -- --)"

# kq7d, kq7hwtest, kq7pwm: options from their help, a path for --socket, then one PORT.
daemon=$bin/kq7d hwtest=$bin/kq7hwtest pwm=$bin/kq7pwm
expect "kq7d options" "--no-reopen" "$(offered _kq7_port_program "$daemon" --no)"
expect "kq7d --socket takes a path" "$work/here/notes.txt" \
    "$(offered _kq7_port_program "$daemon" --socket "$work/here/n")"
expect "kq7d --timeout takes a number" "" "$(offered _kq7_port_program "$daemon" --timeout "")"
expect "kq7d's port" "$work/run/kq7-ttyAMA0.sock" \
    "$(XDG_RUNTIME_DIR=$work/run offered _kq7_port_program "$daemon" --verbose "$work/run/kq7-ttyA")"
expect "kq7d --poll takes a reading and its period" "a2d/ counter= pins=" \
    "$(offered _kq7_port_program "$daemon" --poll "" | sort)"
expect "kq7d --poll's numbered reading" "a2d/3=" "$(offered _kq7_port_program "$daemon" --poll a2d/3)"
expect "kq7d --http-watch takes the same" "pins=" \
    "$(offered _kq7_port_program "$daemon" --http-watch pi)"
expect "kq7d takes one port only" "" \
    "$(offered _kq7_port_program "$daemon" --timeout 5 /dev/ttyS0 "$work/here/")"
expect "kq7hwtest options" "--blink-seconds" "$(offered _kq7_port_program "$hwtest" --b)"
expect "kq7hwtest's port after an option's value" "$work/here/notes.txt" \
    "$(offered _kq7_port_program "$hwtest" --timeout 100 "$work/here/n")"
expect "kq7pwm has no options" "" "$(offered _kq7_port_program "$pwm" --)"
expect "kq7pwm's port" "$work/here/notes.txt" "$(offered _kq7_port_program "$pwm" "$work/here/n")"

echo "$passed passed, $failures failed"
((failures == 0))
