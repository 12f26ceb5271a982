# SPDX-License-Identifier: MIT
"""The device objects' background work (a blink, a fade): a job runs on a thread of its own, or
on the caller's, and stops between two of its steps when asked."""
from __future__ import annotations

import threading
import time
from typing import Any, Callable, Iterable, Iterator, Optional, Tuple, TypeVar

T = TypeVar("T")

# A step of a schedule: when (seconds from the job's start) and what to write then.
Schedule = Iterable[Tuple[float, T]]


class Job:
    """Runs body(stopping) once, where stopping is an Event the body waits on between its steps
    and returns as soon as it is set. An exception that quiet(exception) accepts ends a job on
    its own thread silently; any other is reported there as an uncaught thread exception."""

    def __init__(self, name: str, body: Callable[[threading.Event], None],
                 quiet: Callable[[BaseException], bool]) -> None:
        self._name = name
        self._body = body
        self._quiet = quiet
        self._stopping = threading.Event()
        self._done = threading.Event()
        self._runner: Optional[threading.Thread] = None  # the thread running the body
        self._own: Optional[threading.Thread] = None  # the job's own thread, when it has one

    def start(self) -> None:
        """Runs the body on a thread of its own. It is a daemon thread, so that a job without
        an end does not keep the interpreter from reaching its exit handlers, which stop it."""
        self._own = self._runner = threading.Thread(target=self._run_on_thread,
                                                    name=self._name, daemon=True)
        self._own.start()

    def run_here(self) -> None:
        """Runs the body on the calling thread; its exceptions pass on to the caller."""
        self._runner = threading.current_thread()
        try:
            self._body(self._stopping)
        finally:
            self._done.set()

    def _run_on_thread(self) -> None:
        try:
            self._body(self._stopping)
        except BaseException as e:
            if not self._quiet(e):
                raise
        finally:
            self._done.set()

    @property
    def finished(self) -> bool:
        """True once the body has returned."""
        return self._done.is_set()

    def stop(self) -> None:
        """Asks the job to stop and waits until it has (its own thread ended), unless called
        from the job itself."""
        self._stopping.set()
        if self._runner is threading.current_thread():
            return
        if self._own is not None:
            self._own.join()
        else:
            self._done.wait()


def play(schedule: Schedule[T], write: Callable[[T], None], stopping: threading.Event) -> None:
    """Writes each step's value at its time, measured from now, until the schedule ends or
    stopping is set. A step that falls late is still written, late: every value reaches the
    board, in order."""
    start = time.monotonic()
    for at, value in schedule:
        if stopping.wait(max(0.0, start + at - time.monotonic())):
            return
        write(value)


def follow(values: Iterator[T], write: Callable[[T], None], stopping: threading.Event,
           delay: Callable[[], float]) -> None:
    """Writes each of values in turn, delay() seconds apart, until they end or stopping is set:
    an output following its source."""
    for value in values:
        if stopping.is_set():
            return
        write(value)
        if stopping.wait(delay()):
            return


def values_of(device: Any) -> Iterator[Any]:
    """The device's value (every kind of device object has one), read anew at each step,
    until it is closed."""
    while not device.closed:
        yield device.value
