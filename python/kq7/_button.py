# SPDX-License-Identifier: MIT
"""A push button on one of the board's pins, as gpiozero's Button is one on a GPIO pin: pressed,
released and held, with its bounce left out."""
from __future__ import annotations

import math
import threading
import time
from typing import Any, Callable, List, Optional

from . import _changes
from ._kq7 import Board
from .devices import Callback, Device, _caller, _index, _period, _seconds, _set_direction


class Button(Device):
    """A push button on one of the board's pins, 0..7, which Button makes an input (its tris bit
    set). Button(board, pin, pull_up=True, bounce_time=None, hold_time=1.0, hold_repeat=False,
    period=0.01).

    pull_up=True (the default): the button is active low, pressed while the pin reads low, as
    one wired between the pin and ground with a resistor pulling the pin up; False: pressed
    while it reads high. The board has no pull-up of its own to switch on: the resistor is
    outside it.

    The board's pins are read every period seconds (one read serves every input of the board
    watched at that period), from the moment the object is made until close(): is_pressed and
    value are the button as the last read left it. bounce_time (seconds, None for none): a
    change counts only once the pin has kept its new level that long, as the reads see it, so
    that a contact's bounce makes one press and not many; a bounce_time shorter than period has
    nothing to leave out. hold_time: after that long pressed, the button is held (is_held) and
    when_held is called, once, or every hold_time seconds while it stays pressed with
    hold_repeat=True.

    The callbacks (when_pressed, when_released, when_held) run one at a time, in order, on the
    button's own thread; one that takes an argument is given the button. What one raises never
    ends the button's watching: an exception is reported through threading.excepthook;
    KeyboardInterrupt and SystemExit are raised in the main thread (when_pressed = sys.exit
    stops the program)."""

    def __init__(self, board: Board, pin: int, pull_up: bool = True,
                 bounce_time: Optional[float] = None, hold_time: float = 1.0,
                 hold_repeat: bool = False, period: float = 0.01) -> None:
        self._pin = _index("pin", pin, 0, 7)
        self._period = _period(period)
        self._bounce = None if bounce_time is None else _seconds("bounce_time", bounce_time)
        self._hold_time = _seconds("hold_time", hold_time)
        if self._hold_time == 0:
            raise ValueError("hold_time must be more than 0 seconds")
        self._hold_repeat = bool(hold_repeat)
        self._pull_up = bool(pull_up)
        self._state = threading.Condition()  # guards what follows
        self._raw: Optional[bool] = None  # pressed, as the last read of the pins said
        self._raw_at = 0.0  # when that read saw it change
        self._pressed = False  # the button's state, its bounce left out
        self._held_at: Optional[float] = None  # when when_held was first due, while held
        self._next_hold = math.inf  # when when_held is next due
        self._ended: Optional[BaseException] = None
        self._stopping = False
        self._callbacks: List[Optional[Callable[[Any], Any]]] = [None, None, None]
        self._given: List[Optional[Callback]] = [None, None, None]
        self._watch: Optional[_changes.Watch] = None
        self._thread: Optional[threading.Thread] = None
        super().__init__(board)
        _set_direction(board, pin, as_input=True)
        # The source tells the level now before watch returns: the button starts as it is.
        self._watch = _changes.source_for(board).watch("pins", self._period, self._read,
                                                       self._watch_ended)
        self._thread = threading.Thread(target=self._run, daemon=True,
                                        name="kq7 Button %d" % self._pin)
        self._thread.start()

    # What it is.
    @property
    def pin(self) -> int:
        """The pin's number, 0..7."""
        return self._pin

    @property
    def pull_up(self) -> bool:
        """True: pressed while the pin reads low (active low); False: while it reads high."""
        return self._pull_up

    @property
    def bounce_time(self) -> Optional[float]:
        """The seconds a new level must last before it counts (None: it counts at once)."""
        return self._bounce

    @property
    def hold_time(self) -> float:
        """The seconds pressed after which the button is held."""
        return self._hold_time

    @property
    def hold_repeat(self) -> bool:
        """True: when_held is called every hold_time seconds while the button stays held."""
        return self._hold_repeat

    @property
    def period(self) -> float:
        """The seconds between two reads of the pins."""
        return self._period

    def _what(self) -> str:
        return " %d" % self._pin

    # Its state.
    @property
    def is_pressed(self) -> bool:
        """True while the button is pressed, as the last read of the pins left it."""
        self._raise_stopped()
        with self._state:
            return self._pressed

    @property
    def value(self) -> bool:
        """True while pressed; the same as is_pressed (and what another object's source takes
        from values)."""
        return self.is_pressed

    @property
    def is_active(self) -> bool:
        """True while pressed; the same as is_pressed."""
        return self.is_pressed

    @property
    def is_held(self) -> bool:
        """True once the button has been pressed for hold_time, until it is released."""
        self._raise_stopped()
        with self._state:
            return self._held_at is not None

    @property
    def held_time(self) -> Optional[float]:
        """The seconds the button has been held, counted from when it became held (hold_time
        after the press); None while it is not held."""
        with self._state:
            return None if self._held_at is None else time.monotonic() - self._held_at

    # The callbacks.
    @property
    def when_pressed(self) -> Optional[Callback]:
        """Called when the button is pressed. None: nothing is called."""
        return self._given[0]

    @when_pressed.setter
    def when_pressed(self, f: Optional[Callback]) -> None:
        self._set_callback(0, "when_pressed", f)

    @property
    def when_released(self) -> Optional[Callback]:
        """Called when the button is released."""
        return self._given[1]

    @when_released.setter
    def when_released(self, f: Optional[Callback]) -> None:
        self._set_callback(1, "when_released", f)

    @property
    def when_held(self) -> Optional[Callback]:
        """Called once the button has been pressed for hold_time (and again every hold_time
        while it stays pressed, with hold_repeat)."""
        return self._given[2]

    @when_held.setter
    def when_held(self, f: Optional[Callback]) -> None:
        self._set_callback(2, "when_held", f)

    def _set_callback(self, which: int, name: str, f: Optional[Callback]) -> None:
        call = _caller(name, f)
        self._check()
        with self._state:
            self._given[which] = f
            self._callbacks[which] = call

    # The waits.
    def wait_for_press(self, timeout: Optional[float] = None) -> bool:
        """Waits until the button is pressed (at once when it is), at most timeout seconds
        (None: as long as it takes). True when it is, False when the time ran out. Raises
        ValueError when the button or its board is closed meanwhile, and the board's error when
        reading it failed."""
        return self._wait_for(True, timeout)

    def wait_for_release(self, timeout: Optional[float] = None) -> bool:
        """Waits until the button is released (at once when it is); as wait_for_press."""
        return self._wait_for(False, timeout)

    def wait_for_active(self, timeout: Optional[float] = None) -> bool:
        """The same as wait_for_press."""
        return self.wait_for_press(timeout)

    def wait_for_inactive(self, timeout: Optional[float] = None) -> bool:
        """The same as wait_for_release."""
        return self.wait_for_release(timeout)

    def _wait_for(self, pressed: bool, timeout: Optional[float]) -> bool:
        with self._state:
            self._state.wait_for(lambda: self._pressed is pressed or self._stopped(), timeout)
            if self._pressed is pressed and not self._stopped():
                return True
        self._raise_stopped()
        return False

    def _stopped(self) -> bool:
        return self._closed or self._ended is not None or self._board.closed

    def _raise_stopped(self) -> None:
        self._check()
        if self._ended is not None:
            raise self._ended

    # The reads, on the source's thread: the level and when it changed, for the button's
    # thread to take.
    def _read(self, pins: int) -> None:
        pressed = bool(pins >> self._pin & 1) != self._pull_up
        with self._state:
            if self._raw is None:  # the level when the button was made
                self._raw = self._pressed = pressed
                if pressed:
                    self._next_hold = time.monotonic() + self._hold_time
                return
            if pressed is self._raw:
                return
            self._raw, self._raw_at = pressed, time.monotonic()
            self._state.notify_all()

    def _watch_ended(self, error: BaseException) -> None:
        with self._state:
            self._ended = error
            self._state.notify_all()

    # The button's thread: a change counts once it has lasted bounce_time; a press held
    # hold_time makes the button held. Its callbacks are called here, outside the lock.
    def _run(self) -> None:
        while True:
            calls: List[Optional[Callable[[Any], Any]]] = []
            with self._state:
                if self._stopping or self._ended is not None:
                    return
                now = time.monotonic()
                due = math.inf
                if self._raw is not None and self._raw is not self._pressed:
                    counts_at = self._raw_at + (self._bounce or 0.0)
                    if now >= counts_at:
                        self._pressed = self._raw
                        self._state.notify_all()
                        if self._pressed:
                            self._next_hold = now + self._hold_time
                            calls.append(self._callbacks[0])
                        else:
                            self._next_hold = math.inf
                            self._held_at = None
                            calls.append(self._callbacks[1])
                    else:
                        due = counts_at
                if self._pressed and now >= self._next_hold:
                    if self._held_at is None:
                        self._held_at = self._next_hold
                    self._next_hold = (self._next_hold + self._hold_time if self._hold_repeat
                                       else math.inf)
                    calls.append(self._callbacks[2])
                due = min(due, self._next_hold)
                if not calls:
                    self._state.wait(None if due == math.inf else max(0.0, due - now))
                    continue
            for call in calls:
                if call is not None:
                    _changes.call_back(call, self)

    def _closing(self) -> None:
        if self._watch is not None:
            self._watch.cancel()
        with self._state:
            self._stopping = True
            self._state.notify_all()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()
