# SPDX-License-Identifier: MIT
"""Fixtures of the page's tests: kq7sim and kq7d as real processes, the page's URL, the trace."""
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

KQ7SIM = os.environ.get("KQ7SIM", "kq7sim")
KQ7D = os.environ.get("KQ7D", "kq7d")


def wait_for(predicate, timeout=10.0, step=0.02):
    """predicate()'s first true value within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class Sim:
    """kq7sim on a pseudo-terminal; commands() gives the trace's lines since the last call;
    with control, world() changes its inputs through its control socket."""

    def __init__(self, folder, options, control=False):
        self.trace_path = folder / "trace"
        self.control_path = folder / "control" if control else None
        self.control = None
        if control:
            options = ("--control", str(self.control_path), *options)
        self.process = subprocess.Popen(
            [KQ7SIM, "--trace", str(self.trace_path), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        assert self.path, "kq7sim printed no port: " + self.process.stderr.read()
        self.seen = 0

    def world(self, line):
        """One request to the control socket (such as "pin 2 1"), on a connection kept open;
        fails unless it is answered ok."""
        if self.control is None:
            self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.control.settimeout(10)
            self.control.connect(str(self.control_path))
            self.control_answers = self.control.makefile("r")
        self.control.sendall((line + "\n").encode())
        answer = self.control_answers.readline().strip()
        assert answer == "ok", "%s: %s" % (line, answer)

    def lines(self):
        with open(self.trace_path) as f:
            return f.read().splitlines()

    def commands(self):
        """The trace lines written since the last call, as (text, hex bytes) each."""
        lines = self.lines()
        new, self.seen = lines[self.seen:], len(lines)
        # Each line is the command's text, padded to 40 columns, then its bytes.
        return [(line[:40].rstrip(), line[41:]) for line in new]

    def saw(self, command, timeout=10.0):
        """Whether command, as (text, hex bytes), reaches the trace within the timeout (its
        lines are written behind the board's replies): the lines up to it are taken."""
        taken = []

        def look():
            taken.extend(self.commands())
            return command in taken

        return wait_for(look, timeout)

    def skip(self):
        """Forgets what the trace holds so far."""
        self.seen = len(self.lines())

    def stop(self):
        if self.control is not None:
            self.control_answers.close()
            self.control.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.process.stdout.close()
        self.process.stderr.close()


class Daemon:
    """kq7d serving the page on a free loopback port (or the given --http), its log read as it
    comes; url is the page's address as kq7d logs it."""

    def __init__(self, folder, port, options, listen="127.0.0.1:0"):
        self.folder = folder
        # The periodic read of the directions off unless asked for: the tests count the board's
        # commands.
        check = [] if any(o.startswith("--check-tris") for o in options) else ["--check-tris=0"]
        args = [KQ7D, "--socket", str(folder / "kq7d.sock"), "--http=" + listen, *check,
                *options, port]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        served = lambda: next((l for l in self.log if "serving the page on " in l), None)
        wait_for(lambda: served() or self.process.poll() is not None, timeout=20)
        self.reader.join(timeout=0.2)  # an early exit's last words
        line = served()
        assert line, "kq7d did not serve the page: " + "\n".join(self.log)
        self.url = line.split("serving the page on ", 1)[1].strip()
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port = parsed.hostname, parsed.port
        self.origin = "%s://%s:%d" % (parsed.scheme, self.host, self.port)

    def _read(self):
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def request(self, method, path, body=None, headers=None, host=None):
        """One request on a connection of its own: (status, headers, body as text)."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=20)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            all_headers = {"Host": host if host is not None else "%s:%d" % (self.host, self.port)}
            all_headers.update(headers or {})
            if body is not None:
                all_headers.setdefault("Content-Length", str(len(body)))
            for name, value in all_headers.items():
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders(body.encode() if isinstance(body, str) else body)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def post(self, line, headers=None):
        """A request line as the page sends it, from the page's own origin."""
        all_headers = {"Origin": self.origin, "Content-Type": "text/plain"}
        all_headers.update(headers or {})
        return self.request("POST", "/api/request", line, all_headers)

    def state(self, headers=None):
        status, _, body = self.request("GET", "/api/state", headers=headers)
        assert status == 200, body
        return json.loads(body)

    def wait_polled(self, headers=None):
        """Waits until the readings polled at start are in."""
        assert wait_for(lambda: all(self.state(headers)["readings"][n] is not None
                                    for n in ("tris", "pins", "counter"))), self.state(headers)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=20)
        self.reader.join(timeout=5)
        return status


@pytest.fixture
def board(tmp_path):
    """board(*sim_options, control=False) starts a kq7sim (with control, its control socket for
    Sim.world); each is stopped at the end of the test."""
    sims = []

    def start(*options, control=False):
        folder = tmp_path / ("sim%d" % len(sims))
        folder.mkdir()
        sim = Sim(folder, options, control)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def daemon(tmp_path):
    """daemon(sim, *options, listen=...) starts kq7d on that board; stopped at the end."""
    daemons = []

    def start(sim, *options, listen="127.0.0.1:0"):
        folder = tmp_path / ("kq7d%d" % len(daemons))
        folder.mkdir()
        d = Daemon(folder, sim.path, options, listen)
        daemons.append(d)
        return d

    yield start
    for d in daemons:
        d.stop()
