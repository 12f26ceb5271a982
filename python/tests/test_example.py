"""examples/fade.py on kq7sim: the demo's fade, ended by Ctrl-C."""
import os
import signal
import subprocess
import sys
import time

FADE = os.path.join(os.environ.get("KQ7_SOURCE_DIR", "."), "examples", "fade.py")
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
