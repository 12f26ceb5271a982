# SPDX-License-Identifier: MIT
"""The examples on kq7sim: fade.py, the demo's fade; blink.py and pulse.py, the device objects'
background work; button.py, an input's callbacks (also on a board the test plays, whose input
changes); a2d_logger.py, A/D readings as CSV. Those that run for ever end well on Ctrl-C."""
import csv
import os
import signal
import subprocess
import sys
import time

EXAMPLES = os.path.join(os.environ.get("KQ7_SOURCE_DIR", "."), "examples")
FADE = os.path.join(EXAMPLES, "fade.py")
KQ7SIM = os.environ.get("KQ7SIM", "kq7sim")


def step(value):
    return ["%02x" % (0x0C + (value & 1)), "06 80", "54 %02x" % (0x80 + (value >> 1))]


def test_fade_resets_then_steps_the_duty_and_led_and_ends_well_on_interrupt(tmp_path):
    trace = tmp_path / "trace"
    sim = subprocess.Popen([KQ7SIM, "--trace", str(trace), "--", sys.executable, FADE],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(trace.read_text().splitlines()
                                              if trace.exists() else []) < 1 + 3 * 4:
        time.sleep(0.05)
    sim.send_signal(signal.SIGINT)  # passed on to fade.py
    _, err = sim.communicate(timeout=30)
    assert sim.returncode == 130, err
    assert err == ""
    sent = [line[41:] for line in trace.read_text().splitlines()]
    assert sent[:13] == ["5c"] + step(1) + step(2) + step(3) + step(4)


def test_fade_without_a_port_prints_its_usage():
    r = subprocess.run([sys.executable, FADE], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr == "Usage: fade.py port\n"


def traced(trace):
    """The trace's lines, timestamped: (seconds, text, hex bytes) each."""
    if not trace.exists():
        return []
    lines = []
    for line in trace.read_text().splitlines():
        seconds, rest = line.split(" ", 1)
        lines.append((float(seconds), rest[:40].rstrip(), rest[41:]))
    return lines


def run_on_sim(tmp_path, example, *args, sim_options=(), until=None):
    """Runs the example under kq7sim (--timestamps) until until(trace lines) holds, then
    interrupts it; or, without until, to its end. Returns its status, output and trace."""
    trace = tmp_path / "trace"
    sim = subprocess.Popen([KQ7SIM, "--timestamps", "--trace", str(trace), *sim_options, "--",
                            sys.executable, os.path.join(EXAMPLES, example), *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sim.stdout.readline()  # the port
    if until:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not until(traced(trace)) and sim.poll() is None:
            time.sleep(0.05)
        sim.send_signal(signal.SIGINT)  # passed on to the example
    out, err = sim.communicate(timeout=30)
    return sim.returncode, out, err, traced(trace)


def test_blink_blinks_the_led_at_its_pace_until_interrupted(tmp_path):
    def leds(trace):
        return [(t, text) for t, text, _ in trace if text.startswith("led")]

    status, out, err, trace = run_on_sim(tmp_path, "blink.py", until=lambda t: len(leds(t)) >= 6)
    assert (status, out, err) == (130, "", "")
    seen = leds(trace)
    assert [text for _, text in seen[:6]] == ["led off"] + ["led on", "led off"] * 2 + ["led on"]
    # LED(board) switched it off before the blink began; 50 ms for kq7sim's own delays, which
    # may have held up that first line more than a later one.
    start = seen[0][0]
    for i, (t, _) in enumerate(seen[1:6]):
        assert t - start >= 0.5 * i - 0.05  # never early


def test_pulse_fades_the_main_output_up_and_down_until_interrupted(tmp_path):
    def duties(trace):
        """The main output's duties: 54 80+(duty>>1)."""
        return [(int(b.split()[1], 16) - 0x80) * 2 for _, _, b in trace if b.startswith("54 ")]

    status, out, err, trace = run_on_sim(tmp_path, "pulse.py",
                                         until=lambda t: len(duties(t)) >= 1 + 100)
    assert (status, out, err) == (130, "", "")
    seen = duties(trace)
    assert seen[0] == 0  # PWMOutput(board) set it off
    up, down = seen[1:51], seen[51:101]  # 50 steps a second, each way
    assert up == sorted(up) and up[-1] == 254  # 255 without its lowest bit
    assert down == sorted(down, reverse=True) and down[-1] == 0
    assert len(set(up)) >= 49 and all(0 < b - a <= 6 for a, b in zip(up, up[1:]) if b != a)


def test_button_sets_up_its_input_and_polls_it_on_kq7sim(tmp_path):
    def polls(trace):
        return [text for _, text, _ in trace if text.startswith("getpins")]

    status, out, err, trace = run_on_sim(tmp_path, "button.py", until=lambda t: len(polls(t)) >= 5)
    assert (status, out, err) == (130, "", "")  # kq7sim's pins do not change
    assert [b for _, _, b in trace[:3]] == ["0c", "56", "57"]  # LED off, tris read, first poll
    assert {text.split()[0] for _, text, _ in trace} == {"led", "gettris", "getpins"}


def test_button_calls_back_on_each_change_of_a_played_input(play_board):
    played = play_board([0x00, 0x00, 0x01, 0x01, 0x00, 0x04, 0x05, 0x05], held=True)
    example = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "button.py"), played.path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while played.held_polls < 4 and time.monotonic() < deadline:  # its callbacks are set
        time.sleep(0.01)
    played.release()
    assert played.script_done.wait(30)
    lines = [example.stdout.readline() for _ in range(3)]
    example.send_signal(signal.SIGINT)
    out, err = example.communicate(timeout=30)
    assert (example.returncode, lines + [out], err) == (
        130, ["pin 0: high\n", "pin 0: low\n", "pin 0: high\n", ""], "")
    while len(played.leds) < 4 and time.monotonic() < deadline:  # the last bytes on their way
        time.sleep(0.01)
    assert played.leds == [0, 1, 0, 1]


def test_a2d_logger_writes_its_rows_as_csv(tmp_path):
    output = tmp_path / "log.csv"
    status, out, err, trace = run_on_sim(
        tmp_path, "a2d_logger.py", "--channels", "0,3", "--interval", "0.05", "--count", "3",
        "--full-scale", "1023", "--output", str(output), sim_options=("--a2d", "0=100",
                                                                       "--a2d", "3=1023"))
    assert (status, out, err) == (0, "", "")
    rows = list(csv.reader(output.open()))
    assert rows[0] == ["seconds", "a2d0", "a2d3", "value0", "value3"]
    assert [r[1:] for r in rows[1:]] == [["100", "1023", "0.0978", "1.0000"]] * 3
    seconds = [float(r[0]) for r in rows[1:]]
    assert seconds[0] >= 0 and all(s >= 0.05 * i for i, s in enumerate(seconds))
    assert [b for _, _, b in trace] == ["30", "36"] * 3


def test_a2d_logger_ends_on_interrupt_with_whole_rows_on_its_output(tmp_path):
    status, out, err, trace = run_on_sim(
        tmp_path, "a2d_logger.py", "--interval", "0.02", sim_options=("--a2d", "0=7"),
        until=lambda t: len(t) >= 5)
    assert (status, err) == (130, "")
    rows = out.splitlines()
    assert rows[0] == "seconds,a2d0" and len(rows) >= 1 + 4
    assert all(r.endswith(",7") and len(r.split(",")) == 2 for r in rows[1:])


def test_a2d_logger_refuses_a_wrong_channel(tmp_path):
    r = subprocess.run([sys.executable, os.path.join(EXAMPLES, "a2d_logger.py"), "--channels",
                        "0,8", "/dev/null"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "channels are 0..7" in r.stderr
