"""Fixtures of the Python tests: kq7sim as a real process, its port and its trace."""
import os
import signal
import subprocess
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

    def commands(self, fences=1, fence="check", timeout=5.0):
        """The trace lines written since the last call, up to and including the fences-th of the
        command fence: (text, hex bytes) each. The simulator writes its trace from a thread of its
        own, so a line may land after the reply that followed it: wait for the fence's line."""
        deadline = time.monotonic() + timeout
        while True:
            with open(self.trace_path) as f:
                lines = f.read().splitlines()
            new = lines[self.seen:]
            ends = [i for i, line in enumerate(new) if line.startswith(fence)]
            if len(ends) >= fences or time.monotonic() > deadline:
                new = new[:ends[fences - 1] + 1] if len(ends) >= fences else new
                self.seen += len(new)
                # Each line is the command's text, padded to 40 columns, then its bytes.
                return [(line[:40].rstrip(), line[41:]) for line in new]
            time.sleep(0.01)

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
