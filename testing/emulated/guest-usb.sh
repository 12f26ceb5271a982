# SPDX-License-Identifier: MIT
# guest-usb.sh: runs on the emulated Pi (busybox sh, under boot-pi) with two USB serial adapters,
# QEMU's FTDI model with the serial numbers KQ7A and KQ7B, under the kernel's own usbserial and
# ftdi_sio, a kq7sim on the host behind each. KQ7A is the board's; KQ7B stands for another
# adapter, whose kq7sim must never hear a byte (run-usb checks its trace).
#
# The adapters are unplugged and plugged back during requests from here, through each one's
# authorized attribute in sysfs: the kernel then takes the device away as at an unplug (its
# driver disconnected, the tty hung up, the node removed) and enumerates it anew. QEMU 7.2 cannot
# do it from the host while the port is open: its USB host controller (dwc2) aborts on an
# assertion (usb_ep_get: dev != NULL) when a device leaves with transfers pending, as a read is
# on an open adapter. An unplug and a plug from the host (run-usb's helper ends and starts the
# cable to KQ7A's simulator when asked on the console: "boot-pi host: unplug" or "plug") are
# shown with the port closed.
#
# A line "FAIL: ..." for each failure; the exit status is the number of failures (0: passed).

P=/dev/ttyUSB0
S=/tmp/kq7.sock
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }
# Hundredths of a second since boot, for sums in the shell.
now_cs() { sed 's/^\([0-9]*\)\.\([0-9][0-9]\).*/\1\2/' /proc/uptime; }
host() { echo "boot-pi host: $1"; }
# Waits up to $2 hundredths for the port to be there (there) or gone (gone); its time in $waited.
wait_port() {
    start=$(now_cs)
    while :; do
        if [ "$1" = there ] && [ -e "$P" ]; then break; fi
        if [ "$1" = gone ] && [ ! -e "$P" ]; then break; fi
        [ $(($(now_cs) - start)) -ge "$2" ] && { waited=-1; return 1; }
        sleep 0.02
    done
    waited=$(($(now_cs) - start))
}
adapter() { readlink -f /sys/class/tty/ttyUSB0/device/../..; }
serial_of_port() { cat "$(adapter)/serial" 2>/dev/null; }

# Both adapters taken away, then KQ7A alone brought back: it is ttyUSB0, and KQ7B is ttyUSB0 too
# when it is let in while KQ7A is away.
usb_device() {
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] && { echo "$d"; return 0; }
    done
    return 1
}
i=0
while ! { A=$(usb_device KQ7A) && B=$(usb_device KQ7B); } && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
[ -n "$A" ] && [ -n "$B" ] || { fail "the adapters KQ7A and KQ7B did not come within 30 s"; exit "$failures"; }
plug() { echo 1 >"$1/authorized"; }
unplug() { echo 0 >"$1/authorized"; }
unplug "$A"
unplug "$B"
wait_port gone 1000 || fail "$P still there with both adapters away"
plug "$A"
wait_port there 3000 || { fail "no $P within 30 s"; exit "$failures"; }
usb=$(adapter)
echo "== Linux $(uname -r); $P is $(cat "$usb/manufacturer") $(cat "$usb/product")," \
    "$(cat "$usb/idVendor"):$(cat "$usb/idProduct") serial $(cat "$usb/serial") at $(basename "$usb")," \
    "driver $(basename "$(readlink -f /sys/class/tty/ttyUSB0/device/driver)")"
[ "$(serial_of_port)" = KQ7A ] || fail "$P is not the adapter KQ7A"
# The stable name udev's rules would make (busybox has no udev): usb-MAKER_MODEL_SERIAL-if00-port0.
by_id=/dev/serial/by-id/usb-$(cat "$usb/manufacturer" "$usb/product" "$usb/serial" | tr '\n ' '__' |
    sed 's/_$//')-if$(cat /sys/class/tty/ttyUSB0/device/../bInterfaceNumber)-port0
mkdir -p /dev/serial/by-id && ln -s ../../ttyUSB0 "$by_id"

# --- the hardware test and the demo on the adapter ---
echo "== kq7hwtest on $P at $(uptime_s) s"
timeout 60 kq7hwtest --blink-seconds 1 "$P" >/tmp/hwtest.txt 2>&1
st=$?
cat /tmp/hwtest.txt
# QEMU's FTDI model never sets the transmitter-empty bit (TEMT) in its status bytes, which
# ftdi_sio answers TIOCSERGETLSR from: the last bytes seem never to leave, and the close, which
# waits for them, gives up after the timeout. A real FTDI chip sets it once its line is idle. So
# every check but the close must pass, and the close must fail for that reason alone.
grep '^FAIL' /tmp/hwtest.txt | grep -v '^FAIL close: the board did not take the last bytes' |
    grep -q . && fail "kq7hwtest failed a check"
grep -q '^ok   ready: CTS asserted (1)' /tmp/hwtest.txt || fail "kq7hwtest did not read CTS on"
grep -q '^ok   flow: no output held back' /tmp/hwtest.txt || fail "kq7hwtest's flow check did not pass"
grep -q '^ok   led: ' /tmp/hwtest.txt || fail "kq7hwtest did not get to its last check"
echo "== kq7pwm on $P for 2.5 s at $(uptime_s) s"
kq7pwm "$P" &
pid=$!
sleep 2.5
kill "$pid"
wait "$pid"
st=$?
[ "$st" = 143 ] || fail "kq7pwm ended with status $st, not by our SIGTERM"

# --- kq7ctl find: the adapter by its stable name ---
echo "== kq7ctl find at $(uptime_s) s"
# Its usual names but the serial ones: /dev/ttyS1 is this Pi's console, which is no board's.
timeout 30 kq7ctl find '/dev/ttyUSB*' '/dev/ttyACM*' '/dev/serial/by-id/*' >/tmp/find.txt 2>/tmp/find-err.txt
cat /tmp/find.txt
grep -qx "$by_id: a board answers (check 0) on $P" /tmp/find.txt ||
    fail "kq7ctl find did not list the adapter as $by_id"
rm "$by_id" # udev would take it away at the unplug

# --- the library: the adapter unplugged during calls ---
echo "== the library's calls, the adapter unplugged at $(uptime_s) s"
kq7_unplug_probe "$P" 5000 >/tmp/probe.txt 2>&1 &
probe=$!
i=0
while ! grep -qs 'waiting' /tmp/probe.txt && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
sleep 0.5 # into the probe's wait
unplug "$A"
wait_port gone 1000 || fail "$P still there 10 s after the unplug"
sleep 1
plug "$A"
# Bounded: the probe waits 30 s at most for the port, and makes 1200 calls at most.
i=0
while kill -0 "$probe" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
kill -0 "$probe" 2>/dev/null && { fail "the probe hung"; kill -9 "$probe"; }
wait "$probe" || fail "the probe failed"
cat /tmp/probe.txt
wait_port there 3000 || fail "$P not back"

# --- kq7d: unplugged during its clients' requests, another adapter, the same one back ---
echo "== kq7d on $P at $(uptime_s) s"
kq7d --socket "$S" "$P" 2>/tmp/kq7d.log &
daemon=$!
i=0
while [ ! -S "$S" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
# The requests that only ask whether kq7d serves wait up to 8 s: a guest beside other work can
# be held back for seconds (one stood still for 34 s while the host was busy), and how fast
# kq7d answers is not what these ask.
answer=$(timeout 20 kq7ctl --timeout 8 "$S" setpins 0x5a gettris 2>&1) || fail "kq7d's first request: $answer"
# A client asking every 50 ms, each answer a line: hundredths since boot, status, what it said.
(
    n=0
    while [ $n -lt 1200 ] && [ ! -e /tmp/clients.stop ]; do
        out=$(timeout 10 kq7ctl "$S" getpins 2>&1)
        echo "$(now_cs) $? $out" | tr '\n' ' ' >>/tmp/clients.txt
        echo >>/tmp/clients.txt
        sleep 0.05
        n=$((n + 1))
    done
) &
client=$!
# run-usb reads the trace from this marker on; the query after it, so that kq7d need not wait for
# the marker's bytes to leave (see the close above).
kq7ctl --timeout 8 "$S" pulseout 7 9 getpins >/dev/null || fail "kq7d: the marker"
sleep 1
unplug "$A"
wait_port gone 1000 || fail "$P still there 10 s after the second unplug"
lost_at=$(($(now_cs) + 50)) # the request under way at the unplug aside
sleep 1
plug "$B"
wait_port there 3000 || fail "the other adapter did not come"
echo "== $P is now the adapter $(serial_of_port) at $(uptime_s) s"
[ "$(serial_of_port)" = KQ7B ] || fail "$P is not the other adapter KQ7B"
sleep 2
unplug "$B"
wait_port gone 1000 || fail "the other adapter still there 10 s after its unplug"
sleep 0.5
plug_at=$(now_cs)
plug "$A"
wait_port there 3000 || fail "the adapter KQ7A did not come back"
back_at=$(now_cs)
echo "== $P is the adapter $(serial_of_port) again at $(uptime_s) s"
# Served again: the first good answer after the plug, looked for 10 s at most. (kq7d may be
# serving before this script has seen the node, which it looks for every 20 ms or so.)
served_at=
i=0
while [ -z "$served_at" ] && [ $i -lt 200 ]; do
    served_at=$(awk -v t="$plug_at" '$1 >= t && $2 == 0 { print $1; exit }' /tmp/clients.txt)
    [ -n "$served_at" ] || sleep 0.05
    i=$((i + 1))
done
sleep 0.3
touch /tmp/clients.stop
wait "$client"
answer=$(timeout 20 kq7ctl --timeout 8 "$S" gettris getpins 2>&1) || fail "kq7d after the adapter came back: $answer"
echo "after the adapter came back: gettris getpins: $answer"
kill "$daemon"
i=0
while kill -0 "$daemon" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if kill -0 "$daemon" 2>/dev/null; then
    fail "kq7d did not end within 10 s of SIGTERM; its threads:"
    for t in /proc/$daemon/task/*; do
        echo "  thread $(basename "$t"), state $(cut -d' ' -f3 "$t/stat"), in $(cat "$t/wchan" 2>/dev/null)," \
            "system call $(cut -d' ' -f1 "$t/syscall" 2>/dev/null)"
        sed 's/^/    /' "$t/stack" 2>/dev/null
    done
    kill -9 "$daemon"
fi
wait "$daemon"
st=$?
[ "$st" = 0 ] || fail "kq7d ended with status $st on SIGTERM"
echo "== kq7d's log:"
cat /tmp/kq7d.log
echo "== the client's answers while the adapter was away (first and last):"
awk -v a="$lost_at" -v b="$plug_at" '$1 >= a && $1 < b' /tmp/clients.txt >/tmp/away.txt
head -n 2 /tmp/away.txt
tail -n 1 /tmp/away.txt
[ -s /tmp/away.txt ] || fail "no client's request while the adapter was away"
awk '$2 == 0 { bad = 1 } END { exit bad }' /tmp/away.txt || fail "a request answered while the adapter was away"
# kq7d answers "error ENODEV: /dev/ttyUSB0: the board is not connected (...)"; kq7ctl says ENODEV's name.
grep -v 'kq7ctl: /tmp/kq7.sock: getpins: No such device' /tmp/away.txt | grep -q . &&
    fail "an answer while the adapter was away was not ENODEV"
[ "$(grep -c 'lost the board' /tmp/kq7d.log)" = 1 ] || fail "kq7d did not log the loss once"
[ "$(grep -c 'KQ7B.*not opening it' /tmp/kq7d.log)" = 1 ] || fail "kq7d did not log the other adapter once"
[ "$(grep -c 'the board is back' /tmp/kq7d.log)" = 1 ] || fail "kq7d did not log the board back once"
secs() { echo "$(($1 / 100)).$(printf %02d $(($1 % 100)))"; }
if [ -n "$served_at" ]; then
    echo "== the adapter plugged back: its node seen $(secs $((back_at - plug_at))) s after the plug," \
        "kq7d serving again (a client's first good answer) $(secs $((served_at - plug_at))) s after the plug"
    [ $((served_at - plug_at)) -le 200 ] || fail "kq7d took more than 2 s to serve again"
else
    fail "no client's request answered after the adapter came back"
fi

# --- from the host, with the port closed: the adapter off QEMU's bus and back ---
echo "== the host unplugs the adapter at $(uptime_s) s"
host unplug
wait_port gone 1000 || fail "$P still there 10 s after the host's unplug"
host plug
wait_port there 3000 || fail "$P not back 30 s after the host's plug"
echo "== back after $(secs "$waited") s; $P is the adapter $(serial_of_port)"
timeout 10 kq7ctl find "$P" 2>&1 | grep -q "^$P: a board answers" || fail "no board on $P after the host's plug"
echo "== done at $(uptime_s) s: $failures failure(s)"
exit "$failures"
