# SPDX-License-Identifier: MIT
"""Fixtures of the Python tests: kq7sim as a real process, its port, its trace and its world; a
slow board the test plays on a pseudo-terminal."""
import os
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

KQ7SIM = os.environ.get("KQ7SIM", "kq7sim")


class Sim:
    """kq7sim serving a pseudo-terminal; trace() returns the bytes of the commands it decoded."""

    def __init__(self, trace_path, options):
        self.trace_path = trace_path
        self.process = subprocess.Popen(
            [KQ7SIM, "--trace", str(trace_path), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        assert self.path, "kq7sim printed no port: " + self.process.stderr.read()
        self.seen = 0

    def commands(self):
        """The trace lines written since the last call: (text, hex bytes) each."""
        with open(self.trace_path) as f:
            lines = f.read().splitlines()
        new, self.seen = lines[self.seen:], len(lines)
        # Each line is the command's text, padded to 40 columns, then its bytes.
        return [(line[:40].rstrip(), line[41:]) for line in new]

    def sent(self, board, call):
        """The hex bytes call() made board send, one string; check() after it waits until
        kq7sim has decoded them all, and is left out."""
        self.commands()
        call()
        board.check()
        lines = self.commands()
        assert lines[-1][0].startswith("check")
        return " ".join(b for _, b in lines[:-1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(*options) starts a kq7sim; each is stopped at the end of the test."""
    sims = []

    def start(*options):
        sim = Sim(tmp_path / ("trace%d" % len(sims)), options)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim()


@pytest.fixture
def tell_world():
    """tell_world(control, request): one request to the control socket of a kq7sim started with
    --control, which must answer it ok (such as "pin 2 1")."""
    def tell(control, request):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(control)
            s.sendall((request + "\n").encode())
            assert s.makefile().readline() == "ok\n"
    return tell


def a2d_value(channel):
    return 1000 + channel


def input_value(pin):
    return 0x40 + pin


class LateBoard:
    """A board the test plays on a pseudo-terminal of its own: it reads each request in turn and
    answers it delay seconds later, whatever the host flushes meanwhile, as a slow board does.
    a2d and input have a reply of their own per channel and pin, check answers 0x4B; requests in
    silent get no answer at all."""

    def __init__(self, delay):
        self.delay = delay
        self.silent = set()
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.requests = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reply_to(self, code):
        if 0x30 <= code <= 0x3E and code % 2 == 0:
            v = a2d_value((code - 0x30) // 2)
            return bytes([v >> 8, v & 0xFF])
        if 0x21 <= code <= 0x2F and code % 2 == 1:
            return bytes([input_value((code - 0x21) // 2)])
        if code == 0x01:
            return bytes([0x4B])
        return b""

    def serve(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                request = os.read(self.master, 1)
            except OSError:
                return
            self.requests.append(request[0])
            reply = self.reply_to(request[0])
            if not reply or request[0] in self.silent:
                continue
            time.sleep(self.delay)
            os.write(self.master, reply)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def late_board():
    """late_board(delay) starts a LateBoard; each is stopped at the end of the test."""
    boards = []

    def start(delay=0.0):
        board = LateBoard(delay)
        boards.append(board)
        return board

    yield start
    for board in boards:
        board.stop()


@pytest.fixture
def play_board():
    """play_board(script, ...) makes a PlayedBoard (played_board.py); each is closed at the end
    of the test, and must have been sent nothing it does not know."""
    from played_board import PlayedBoard
    boards = []

    def play(*args, **kwargs):
        board = PlayedBoard(*args, **kwargs)
        boards.append(board)
        return board

    yield play
    for board in boards:
        board.close()
        assert board.unexpected == [], "bytes the played board does not know"
