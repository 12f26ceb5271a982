# SPDX-License-Identifier: MIT
"""Callbacks that raise, on a board opened directly and through kq7d: a ValueError is reported
and the watching goes on; KeyboardInterrupt and SystemExit reach the main thread, which stops
as the callback meant, while the watching goes on. Each time a second device on the same pin
must still get its callbacks. The program under test is a child Python, so that what reaches
its main thread, and how it exits, shows."""
import os
import signal
import subprocess
import sys
import time

import pytest

KQ7D = os.environ.get("KQ7D", "kq7d")

# The child: pin 0 of the board at argv[1] toggles by itself (kq7sim --pin 0=square:...); its
# first device (argv[4], on pin 0) has a callback that raises argv[2]; argv[3] says whether the
# main thread catches it.
CHILD = r'''
import sys, threading, time
import kq7

path, kind, catch, device = sys.argv[1], sys.argv[2], sys.argv[3] == "caught", sys.argv[4]
raised = {"ValueError": ValueError("raised by the callback"),
          "KeyboardInterrupt": KeyboardInterrupt(), "SystemExit": SystemExit(7)}[kind]
board = kq7.Board(path, timeout=5)
make = {"DigitalInputPin": kq7.DigitalInputPin, "Button": kq7.Button}[device]
callback = {"DigitalInputPin": "when_changed", "Button": "when_pressed"}[device]
first = make(board, 0, period=0.01)
told = []

def fail():
    told.append(1)
    if len(told) == 1:  # once: an exit must come once to stop the program
        raise raised

setattr(first, callback, fail)
if not catch:
    time.sleep(20)
    print("main: not stopped", flush=True)
    sys.exit(0)
try:
    time.sleep(1.5)
    print("main: slept on", flush=True)
except KeyboardInterrupt:
    print("main: KeyboardInterrupt", flush=True)
except SystemExit as e:
    print("main: SystemExit %s" % e.code, flush=True)
before = len(told)
second = make(board, 0, period=0.01)
heard = threading.Event()
setattr(second, callback, heard.set)
print("second: " + ("heard" if heard.wait(10) else "nothing"), flush=True)
deadline = time.monotonic() + 10
while len(told) == before and time.monotonic() < deadline:
    time.sleep(0.01)
print("first: " + ("still told" if len(told) > before else "no longer told"), flush=True)
first.close()
second.close()
board.close()
deadline = time.monotonic() + 10  # the events' thread ends at its next look
while time.monotonic() < deadline:
    left = [t for t in threading.enumerate() if t.name.startswith("kq7")]
    if not left:
        break
    time.sleep(0.01)
print("threads left: %d" % len(left), flush=True)
'''


@pytest.fixture
def toggling_board(start_sim, tmp_path):
    """port(way) is the path of a kq7sim whose pin 0 toggles every 50 ms, opened directly or
    through a kq7d started for it."""
    daemons = []

    def port(way):
        sim = start_sim("--pin", "0=square:100")
        if way == "direct":
            return sim.path
        path = str(tmp_path / ("kq7d%d.sock" % len(daemons)))
        process = subprocess.Popen([KQ7D, "--socket", path, sim.path], stderr=subprocess.PIPE,
                                   text=True)
        daemons.append(process)
        deadline = time.monotonic() + 20
        while not os.path.exists(path) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert os.path.exists(path), "kq7d did not start: " + process.stderr.read()
        return path

    yield port
    for process in daemons:
        process.terminate()
        process.wait(timeout=20)
        process.stderr.close()


def run_child(path, kind, catch, device="DigitalInputPin"):
    began = time.monotonic()
    child = subprocess.run([sys.executable, "-c", CHILD, path, kind, catch, device],
                           capture_output=True, text=True, timeout=60)
    return child, time.monotonic() - began


WAYS = ["direct", "kq7d"]


@pytest.mark.parametrize("device", ["DigitalInputPin", "Button"])
@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind, main_hears", [
    ("ValueError", "main: slept on"),
    ("KeyboardInterrupt", "main: KeyboardInterrupt"),
    ("SystemExit", "main: SystemExit 7"),
])
def test_a_raising_callback_never_ends_the_watching(toggling_board, way, kind, main_hears,
                                                    device):
    child, _ = run_child(toggling_board(way), kind, "caught", device)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        main_hears, "second: heard", "first: still told", "threads left: 0"], child.stderr
    if kind == "ValueError":
        # reported as an exception that ends a thread is, and nothing more
        assert "Exception in thread kq7" in child.stderr
        assert child.stderr.count("ValueError: raised by the callback") == 1
    else:
        assert "Traceback" not in child.stderr


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind, status", [
    ("KeyboardInterrupt", -signal.SIGINT),  # as Ctrl-C ends a Python program
    ("SystemExit", 7),
])
def test_a_callbacks_exit_stops_the_program_at_once(toggling_board, way, kind, status):
    child, took = run_child(toggling_board(way), kind, "uncaught")
    assert child.returncode == status, child.stdout + child.stderr
    assert "main: not stopped" not in child.stdout
    assert took < 15  # not the main thread's whole sleep of 20 s
