# SPDX-License-Identifier: MIT
"""Where the device objects hear that a reading of the board changed.

A reading is named as kq7d's polls name them: "pins" (getpins, the pins byte), "pin/N" (input
N), "a2d/C" (a2d C) and "counter". A ChangeSource tells a watcher each value a reading takes;
source_for() chooses the source for a board, so that a source fed by events instead of polling
serves the device objects without a change to them."""
from __future__ import annotations

import abc
import os
import re
import signal
import stat
import threading
import traceback
import weakref
from typing import Callable, Dict, List, Optional, Tuple, TypeVar

from ._kq7 import Board

T = TypeVar("T")
OnValue = Callable[[int], None]
OnEnd = Callable[[BaseException], None]


class Watch(abc.ABC):
    """One watcher's hold on a reading."""

    @abc.abstractmethod
    def cancel(self) -> None:
        """Ends the watch: once it returns, the watcher is called no more (a call running on
        another thread has finished). Calling it again does nothing."""


class ChangeSource(abc.ABC):
    """Tells watchers the values of a board's readings."""

    @abc.abstractmethod
    def watch(self, reading: str, period: float, on_value: OnValue, on_end: OnEnd) -> Watch:
        """Starts telling on_value the values of reading: first its value now (before watch
        returns or after, but before any other), then each value that differs from the one
        told before, in order, one call at a time. Once no more values can come (the board was
        closed, the line failed) on_end gets the exception that says why, once, and nothing
        follows it. period is the longest time in seconds between two looks at the board that
        the watcher asks for; a source that hears of changes as they happen may look less
        often. Raises ValueError for a reading it does not know, and what reading the board
        raises when the value now cannot be had."""


def _reader(board: Board, reading: str) -> Callable[[], int]:
    if reading == "pins":
        return board.getpins
    if reading == "counter":
        return board.counter
    m = re.fullmatch(r"(pin|a2d)/([0-7])", reading)
    if m:
        n = int(m.group(2))
        if m.group(1) == "pin":
            return lambda: board.input(n)
        return lambda: board.a2d(n)
    raise ValueError("unknown reading %r: pins, pin/N, a2d/C or counter (N, C 0..7)" % reading)


class _PolledWatch(Watch):
    def __init__(self, poller: "_Poller", on_value: OnValue, on_end: OnEnd) -> None:
        self._poller = poller
        self.on_value = on_value
        self.on_end = on_end

    def cancel(self) -> None:
        self._poller.remove(self)


class _Poller:
    """One thread reading one reading every period for all its watchers. Everything it tells
    is told under its source's lock, so a watcher that joins hears the value now before the
    next change, and a cancelled watch is never called again."""

    def __init__(self, source: "PollingSource", key: Tuple[str, float],
                 read: Callable[[], int]) -> None:
        self._source = source
        self._key = key
        self._read = read
        self._watchers: List[_PolledWatch] = []
        self._stopping = threading.Event()
        self._value = read()  # the value now, which the first watchers hear at once
        self._thread = threading.Thread(target=self._run, name="kq7 polls " + key[0],
                                        daemon=True)
        self._thread.start()

    def add(self, on_value: OnValue, on_end: OnEnd) -> _PolledWatch:
        w = _PolledWatch(self, on_value, on_end)
        self._watchers.append(w)
        _tell(w.on_value, self._value)
        return w

    def remove(self, w: _PolledWatch) -> None:
        with self._source.lock:
            if w not in self._watchers:
                return
            self._watchers.remove(w)
            if self._watchers:
                return
            self._source.forget(self._key, self)
            self._stopping.set()
        # The last watcher gone: the thread ends at its next look, and the caller waits for it
        # (so that no read follows a close), unless the caller is that thread, in a callback.
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def _run(self) -> None:
        try:
            self._poll()
        except BaseException as e:  # never a dead poller still registered
            self._end(e)

    def _poll(self) -> None:
        while not self._stopping.wait(self._key[1]):
            try:
                value = self._read()
            except BaseException as e:
                self._end(e)
                return
            with self._source.lock:
                if self._stopping.is_set():
                    return
                if value != self._value:
                    self._value = value
                    for w in list(self._watchers):
                        _tell(w.on_value, value)

    def _end(self, error: BaseException) -> None:
        with self._source.lock:
            if self._stopping.is_set():
                return  # a read cut short by the end of the watch is no failure
            self._stopping.set()
            self._source.forget(self._key, self)
            # A board closed under the watch ends it quietly; anything else is worth a report,
            # made before the watchers hear of it.
            if not self._source.board_closed():
                traceback.print_exception(type(error), error, error.__traceback__)
            watchers, self._watchers = self._watchers, []
            for w in watchers:
                _tell(w.on_end, error)


def _tell(f: Callable[[T], None], value: T) -> None:
    call_back(f, value)


def call_back(f: Callable[[T], object], argument: T) -> None:
    """Runs a callback on a watcher's thread. Whatever it raises never ends the watching: an
    exception is reported through threading.excepthook, as one that ends a thread is, and the
    watching goes on; KeyboardInterrupt and SystemExit are passed to the main thread, so that
    the program stops as the callback meant (button.when_activated = sys.exit), while the
    watcher goes on until it is closed."""
    try:
        f(argument)
    except (KeyboardInterrupt, SystemExit) as e:
        _pass_to_main(e)
    except BaseException as e:
        _report(e)


def _report(error: BaseException) -> None:
    try:
        threading.excepthook(threading.ExceptHookArgs(
            (type(error), error, error.__traceback__, threading.current_thread())))
    except BaseException:
        traceback.print_exception(type(error), error, error.__traceback__)


# The signal that brings a callback's SystemExit to the main thread, whose handler raises it
# there: a real-time signal, which programs seldom take, and a signal because only a signal
# ends the main thread's sleep, pause or wait at once. A KeyboardInterrupt goes as Ctrl-C does,
# by SIGINT, to whatever handles that.
_EXIT_SIGNAL = signal.SIGRTMAX - 2
_exit_signal_ours = False
_exits: List[BaseException] = []
_exits_lock = threading.Lock()


def _raise_exit(signum: int, frame: object) -> None:
    with _exits_lock:
        error = _exits.pop(0) if _exits else None
    if error is not None:
        raise error


def _take_exit_signal() -> None:
    """On the main thread, makes _EXIT_SIGNAL's handler the one that raises a callback's
    SystemExit, unless the program has a handler of its own for it."""
    global _exit_signal_ours
    if _exit_signal_ours or threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(_EXIT_SIGNAL) in (signal.SIG_DFL, None):
            signal.signal(_EXIT_SIGNAL, _raise_exit)
            _exit_signal_ours = True
    except (ValueError, OSError):
        pass


def _pass_to_main(error: BaseException) -> None:
    main = threading.main_thread()
    if threading.current_thread() is main:
        raise error
    if not main.is_alive() or main.ident is None:
        return  # the program is ending already
    signum: int = signal.SIGINT
    if isinstance(error, SystemExit) and _exit_signal_ours:
        with _exits_lock:
            _exits.append(error)
        signum = _EXIT_SIGNAL
    # Without the signal of its own (the board's watch began on another thread), a SystemExit
    # stops the program as Ctrl-C does.
    signal.pthread_kill(main.ident, signum)


class PollingSource(ChangeSource):
    """Reads each watched reading of one board every period, once however many watch it."""

    def __init__(self, board: Board) -> None:
        self._board = weakref.ref(board)
        self.lock = threading.RLock()
        self._pollers: Dict[Tuple[str, float], _Poller] = {}

    def watch(self, reading: str, period: float, on_value: OnValue, on_end: OnEnd) -> Watch:
        if not period > 0:
            raise ValueError("period must be a positive number of seconds")
        board = self._board()
        if board is None:
            raise ValueError("the board is gone")
        read = _reader(board, reading)
        key = (reading, float(period))
        with self.lock:
            poller = self._pollers.get(key)
            if poller is None:
                poller = _Poller(self, key, read)
                self._pollers[key] = poller
            return poller.add(on_value, on_end)

    def forget(self, key: Tuple[str, float], poller: _Poller) -> None:
        with self.lock:
            if self._pollers.get(key) is poller:
                del self._pollers[key]

    def board_closed(self) -> bool:
        board = self._board()
        return board is None or board.closed


class _EventWatch(Watch):
    def __init__(self, source: "EventSource", reading: str, period: float,
                 on_value: OnValue, on_end: OnEnd) -> None:
        self._source = source
        self.reading = reading
        self.period = period
        self.on_value = on_value
        self.on_end = on_end

    def cancel(self) -> None:
        self._source.remove(self)


class EventSource(ChangeSource):
    """Takes the changes of a board reached through kq7d (its socket or a broker) from the
    daemon's events: kq7d polls each reading once, for every program that watches it, and
    tells this source each change.
    The events come on a connection of the source's own, read by one thread, so that the
    board's other calls never wait behind it. Everything it tells is told under its lock."""

    # How long the thread waits for an event before it looks at what is asked of it.
    _LOOK = 0.05

    def __init__(self, board: Board) -> None:
        self._board = weakref.ref(board)
        self.lock = threading.RLock()
        self._events = board._reopened(timeout=5)
        self._watchers: Dict[str, List[_EventWatch]] = {}
        self._values: Dict[str, int] = {}
        self._periods: Dict[str, float] = {}  # as asked of kq7d
        self._ended = False
        self._thread = threading.Thread(target=self._run, name="kq7 events", daemon=True)
        self._thread.start()

    def watch(self, reading: str, period: float, on_value: OnValue, on_end: OnEnd) -> Watch:
        if not period > 0:
            raise ValueError("period must be a positive number of seconds")
        board = self._board()
        if board is None:
            raise ValueError("the board is gone")
        value = _reader(board, reading)()  # the value now, or the board's error
        with self.lock:
            if self._ended:
                raise ValueError("I/O operation on a closed kq7.Board")
            w = _EventWatch(self, reading, float(period), on_value, on_end)
            self._watchers.setdefault(reading, []).append(w)
            self._values[reading] = value
            _tell(on_value, value)
            return w

    def remove(self, w: _EventWatch) -> None:
        with self.lock:
            ws = self._watchers.get(w.reading, [])
            if w in ws:
                ws.remove(w)

    def _wanted(self) -> Dict[str, float]:
        """The period each watched reading needs: its watchers' shortest."""
        with self.lock:
            return {r: min(w.period for w in ws) for r, ws in self._watchers.items() if ws}

    def _board_closed(self) -> bool:
        board = self._board()
        return board is None or board.closed

    def _run(self) -> None:
        try:
            while not self._board_closed():
                wanted = self._wanted()
                for reading in [r for r in self._periods if r not in wanted]:
                    self._events.unwatch(reading)
                    del self._periods[reading]
                for reading, period in wanted.items():
                    if self._periods.get(reading) != period:
                        self._events.watch(reading, max(period, 0.01))
                        self._periods[reading] = period
                event = self._events.next_event(self._LOOK)
                if event is not None:
                    self._take(*event)
            error: BaseException = ValueError("I/O operation on a closed kq7.Board")
        except BaseException as e:
            error = e
        self._end(error)

    def _take(self, reading: str, value: int) -> None:
        with self.lock:
            if self._values.get(reading) == value:
                return  # the value the watchers were told already
            self._values[reading] = value
            for w in list(self._watchers.get(reading, [])):
                _tell(w.on_value, value)

    def _end(self, error: BaseException) -> None:
        with self.lock:
            self._ended = True
            if not self._board_closed():
                traceback.print_exception(type(error), error, error.__traceback__)
            watchers = [w for ws in self._watchers.values() for w in ws]
            self._watchers.clear()
            for w in watchers:
                _tell(w.on_end, error)
        self._events.close()
        # A daemon gone and back: the board's next watch gets a source of its own.
        board = self._board()
        with _sources_lock:
            if board is not None and _sources.get(board) is self:
                del _sources[board]


def _through_kq7d(board: Board) -> bool:
    if board.path.startswith(("mqtt://", "mqtts://")):
        return True  # kq7d's bridge polls for its watchers there too
    try:
        return stat.S_ISSOCK(os.stat(board.path).st_mode)
    except OSError:
        return False


_sources: "weakref.WeakKeyDictionary[Board, ChangeSource]" = weakref.WeakKeyDictionary()
_sources_lock = threading.Lock()


def source_for(board: Board) -> ChangeSource:
    """The one change source of board's readings, shared by all its device objects: fed by
    kq7d's events for a board reached through kq7d, else polling the board."""
    _take_exit_signal()
    with _sources_lock:
        source: Optional[ChangeSource] = _sources.get(board)
        if source is None:
            made: ChangeSource = (EventSource(board) if _through_kq7d(board)
                                  else PollingSource(board))
            source = _sources[board] = made
        return source
