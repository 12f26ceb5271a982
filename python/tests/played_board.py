# SPDX-License-Identifier: MIT
"""A board the test plays itself on a pseudo-terminal, for inputs that change while a program
runs (kq7sim's pins change only by the host's commands). It knows the few commands an input
pin and the LED send, as the bytes the table of operations gives them, and nothing else."""
import os
import random
import select
import threading
import tty

GETTRIS, GETPINS = 0x56, 0x57
SETTRIS = (0x02, 0x03)  # 02+(value&1), then 80+(value>>1)
SETLED = (0x0C, 0x0D)


class PlayedBoard:
    """Answers getpins with the next byte of script (the last one again once it has run out)
    and gettris with tris; takes settris and setled. Each answer comes up to 5 ms late, as a
    busy board's would. Anything else it is sent is kept in unexpected, which the test checks.
    polls counts the getpins answered; script_done is set once the whole script was. held=True
    answers the script's first byte, uncounted, until release(): the test sets up first."""

    def __init__(self, script, tris=0xFF, silent_after=None, held=False):
        self.master, self.slave = os.openpty()
        # A line that starts raw, as a board's does: the settings the host puts back when it
        # closes must not echo a late answer back to the board as bytes it never got.
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.script = list(script)
        self.tris = tris
        self.silent_after = silent_after  # polls answered before the board falls silent
        self.polls = 0
        self.held_polls = 0  # answered before release()
        self.leds = []
        self.settris = []
        self.unexpected = []
        self.script_done = threading.Event()
        self._released = threading.Event()
        if not held:
            self._released.set()
        self.lock = threading.Lock()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _byte(self):
        ready, _, _ = select.select([self.master, self._stop_r], [], [])
        if self._stop_r in ready:
            return None
        data = os.read(self.master, 1)
        return data[0] if data else None

    def _answer(self, value):
        threading.Event().wait(random.uniform(0, 0.005))
        os.write(self.master, bytes([value]))

    def _serve(self):
        while True:
            b = self._byte()
            if b is None:
                return
            with self.lock:
                if b == GETPINS and not self._released.is_set():
                    value = self.script[0]
                    self.held_polls += 1
                elif b == GETPINS:
                    if self.silent_after is not None and self.polls >= self.silent_after:
                        continue
                    value = self.script[min(self.polls, len(self.script) - 1)]
                    self.polls += 1
                    if self.polls >= len(self.script):
                        self.script_done.set()
                elif b == GETTRIS:
                    value = self.tris
                elif b in SETTRIS:
                    second = self._byte()
                    if second is None:
                        return
                    self.tris = ((second - 0x80) << 1) | (b & 1)
                    self.settris.append(self.tris)
                    continue
                elif b in SETLED:
                    self.leds.append(b & 1)
                    continue
                else:
                    self.unexpected.append(b)
                    continue
            self._answer(value)

    def release(self):
        self._released.set()

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=10)
        for fd in (self.master, self.slave, self._stop_r, self._stop_w):
            os.close(fd)
