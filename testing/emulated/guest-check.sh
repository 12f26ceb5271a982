# SPDX-License-Identifier: MIT
# guest-check.sh: runs on an emulated Pi (busybox sh, under boot-pi), with kq7's static
# programs in PATH and kq7sim on the host at the other end of /dev/ttyAMA0, the Pi's PL011 UART
# under its own Linux driver. What it can see here it checks here; every byte the board received
# is checked on the host afterwards (check-trace), phase by phase. Each phase begins with a
# marker on the line, `kq7ctl PORT pulseout 7 N`, which nothing else sends.
#
# A line "FAIL: ..." for each failure; the exit status is the number of failures (0: passed).

P=/dev/ttyAMA0
# run makes its reference with the same options: what the host build sends must match.
hwtest_options="--blink-seconds 2"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
mark() { timeout 20 kq7ctl "$P" pulseout 7 "$1" || fail "marker $1"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
# busybox's stty also asks for the window size, which a serial port has not: that complaint aside.
settings() { stty -g -F "$P" 2>/dev/null; }
# Whether PID is blocked in a tty's open waiting for the carrier.
blocked_in_open() { [ "$(cat /proc/$1/wchan 2>/dev/null)" = tty_port_block_til_ready ]; }
# Ends the demo with SIGTERM, which has it put the port's settings back first; 143 is that end.
stop_demo() {
    kill "$1"
    wait "$1"
    st=$?
    [ "$st" = 143 ] || fail "$2: kq7pwm ended with status $st, not by our SIGTERM"
}

echo "== Linux $(uname -r), $P is $(basename "$(readlink -f /sys/class/tty/ttyAMA0/device)"), at $(uptime_s) s"
driver_settings=$(settings)
[ -n "$driver_settings" ] || fail "stty cannot read $P"
echo "== the driver's settings before any kq7 program:"
stty -a -F "$P" 2>/dev/null

# --- phase 1: the demo; its settings as the driver keeps them while it runs; then put back ---
mark 1
echo "== phase 1: kq7pwm for 2.5 s at $(uptime_s) s"
kq7pwm "$P" &
pid=$!
sleep 1
running=$(stty -a -F "$P" 2>/dev/null | tr '\n' ' ')
sleep 1.5
stop_demo "$pid" "phase 1"
echo "while kq7pwm ran: $running"
for want in "speed 57600 baud" " cs8 " " crtscts " " clocal " " cread " "-parenb " "-cstopb " \
    " ignpar " "-icrnl " "-inlcr " "-igncr " "-istrip " "-ixon " "-ixoff " "-opost " "-isig " \
    "-icanon " "-iexten " "-echo " "min = 1;" "time = 0;"; do
    case "$running" in
    *"$want"*) ;;
    *) fail "while kq7pwm ran, stty showed no '$want'" ;;
    esac
done
[ "$(settings)" = "$driver_settings" ] ||
    fail "kq7closeport (kq7pwm's SIGTERM) did not put back the driver's settings: $(settings)"

# --- phase 2: the hardware test, as a user runs it on the board ---
mark 2
echo "== phase 2: kq7hwtest at $(uptime_s) s"
timeout 60 kq7hwtest $hwtest_options "$P" >/tmp/hwtest.txt 2>&1
st=$?
cat /tmp/hwtest.txt
[ "$st" = 0 ] || fail "kq7hwtest ended with status $st"
# On a UART kq7ready reads CTS: 0 or 1, never the -1 (skipped) of a pseudo-terminal.
grep -q '^ok   ready: CTS ' /tmp/hwtest.txt || fail "kq7hwtest's ready check did not pass"
[ "$(settings)" = "$driver_settings" ] || fail "kq7hwtest did not put back the driver's settings"

# --- phase 3: a port left at -clocal, whose open would wait for a carrier the PL011 never has ---
stty -F "$P" -clocal 2>/dev/null || fail "stty -clocal"
stty -a -F "$P" 2>/dev/null | grep -q -- ' -clocal' || fail "the port is not at -clocal"
cleared=$(settings)
echo "== phase 3: kq7pwm on a port at -clocal at $(uptime_s) s"
mark 3 # kq7ctl opens the port as the library does, and puts -clocal back when it closes it
kq7pwm "$P" &
pid=$!
sleep 2
if blocked_in_open "$pid"; then
    fail "kq7pwm is blocked in open, waiting for a carrier"
    kill -9 "$pid"
    wait "$pid"
else
    stop_demo "$pid" "phase 3"
fi
[ "$(settings)" = "$cleared" ] || fail "kq7ctl and kq7pwm did not put back -clocal"
stty -F "$P" clocal 2>/dev/null

mark 4
echo "== done at $(uptime_s) s: $failures failure(s)"
exit "$failures"
