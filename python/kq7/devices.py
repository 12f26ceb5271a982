# SPDX-License-Identifier: MIT
"""Device objects: the board's LED, PWM outputs, pins, A/D channels and counter as objects of
their own, over a kq7.Board.

    import kq7
    board = kq7.Board("/dev/ttyAMA0", timeout=1)
    led = kq7.LED(board)
    led.blink(on_time=0.5, off_time=0.5)          # in the background
    button = kq7.DigitalInputPin(board, 0)
    button.when_activated = led.on

Times are in seconds. Each object takes the Board it works on; one Board serves any number of
them, and their background work, at once. close() (or the end of a with block) stops an
object's background work; so does the interpreter's exit. The board keeps the state the
object left. An object raises ValueError once it, or its Board, is closed."""
from __future__ import annotations

import atexit
import inspect
import itertools
import math
import threading
import weakref
from types import TracebackType
from typing import Any, Callable, Iterator, List, Optional, Tuple, Type, TypeVar

from . import _changes, _jobs
from ._kq7 import Board

D = TypeVar("D", bound="Device")

# A callback of an input: called with no argument, or with one (see each property's help).
Callback = Callable[..., Any]


class Device:
    """What every device object has: its board, close(), closed, and use in a with block."""

    def __init__(self, board: Board) -> None:
        if not isinstance(board, Board):
            raise TypeError("%s needs a kq7.Board, not %s" % (type(self).__name__,
                                                             type(board).__name__))
        if board.closed:
            raise ValueError("I/O operation on a closed kq7.Board")
        self._board = board
        self._closed = False
        self._job: Optional[_jobs.Job] = None
        # Held while a job is replaced, never by a job itself, so that stopping one may wait.
        self._job_lock = threading.Lock()
        # Held while a command is sent and the state it sets is kept: one writer at a time.
        self._write_lock = threading.Lock()
        _live.add(self)

    @property
    def board(self) -> Board:
        """The Board this object works on."""
        return self._board

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self._closed

    def close(self) -> None:
        """Stops the object's background work, waiting until it has stopped; the board keeps
        the state it left. Later use of the object raises ValueError. Calling it again does
        nothing."""
        with self._job_lock:
            self._closed = True
            job, self._job = self._job, None
        if job is not None:
            job.stop()
        self._closing()

    def _closing(self) -> None:
        """What a kind of device has to end on close() besides its job."""

    @property
    def values(self) -> Iterator[Any]:
        """The object's value, read anew each time the next one is asked for, until the object
        is closed: what an output's source takes (led.source = button copies the button to the
        LED)."""
        return _jobs.values_of(self)

    def __enter__(self: D) -> D:
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<kq7.%s%s board=%r%s>" % (type(self).__name__, self._what(), self._board.path,
                                          " closed" if self._closed else "")

    def _what(self) -> str:
        return ""

    def _check(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on a closed kq7.%s" % type(self).__name__)
        if self._board.closed:
            raise ValueError("I/O operation on a closed kq7.Board")

    def _stop_job(self) -> None:
        with self._job_lock:
            job, self._job = self._job, None
        if job is not None:
            job.stop()

    def _run_job(self, name: str, body: Callable[[threading.Event], None],
                 background: bool) -> None:
        """Replaces the running job, if any, with body: on a thread of its own, or on the
        calling thread until it ends (close() from another thread stops it there too)."""
        with self._job_lock:
            old, self._job = self._job, None
            if old is not None:
                old.stop()
            self._check()
            job = _jobs.Job("kq7 %s %s" % (type(self).__name__, name), body,
                            lambda e: self._board.closed)
            self._job = job
            if background:
                job.start()
        if not background:
            job.run_here()


_live: "weakref.WeakSet[Device]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    # A device with background work is alive (its job holds it), so all of them are here.
    for device in list(_live):
        device.close()


def _seconds(name: str, value: float) -> float:
    if not (isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0
            and math.isfinite(value)):
        raise ValueError("%s must be a number of seconds, 0 or more, not %r" % (name, value))
    return float(value)


def _period(value: float) -> float:
    """The seconds between two reads of the pins: more than 0."""
    if not (isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0
            and math.isfinite(value)):
        raise ValueError("period must be a positive number of seconds, not %r" % (value,))
    return float(value)


def _times(n: Optional[int]) -> Iterator[int]:
    if n is None:
        return itertools.count()
    if isinstance(n, bool) or not isinstance(n, int) or n < 0:
        raise ValueError("n must be a count, 0 or more, or None for ever, not %r" % (n,))
    return iter(range(n))


def _index(kind: str, value: int, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError("%s must be an int in %d..%d, not %r" % (kind, low, high, value))
    return value


def _blinks(cycles: Iterator[int], on_time: float,
            off_time: float) -> Iterator[Tuple[float, bool]]:
    for i in cycles:
        start = i * (on_time + off_time)
        yield start, True
        yield start + on_time, False


class _Output(Device):
    """An output whose value can follow a source: another device object's values
    (led.source = button), or any iterable of values."""

    source_delay: float = 0.01
    """The seconds between two values taken from the source."""

    _source: Any = None
    _source_job: Optional[_jobs.Job] = None

    def _take(self, value: Any) -> None:
        """A value of the source, written as value is set (without ending the source)."""
        raise NotImplementedError

    @property
    def source(self) -> Any:
        """What the output's value follows, on a thread of its own: a device object (its
        values), or an iterable of values, each set in turn every source_delay seconds until
        it ends. None (the default): nothing. Setting the value, a blink, a fade, another
        source or close() ends it; so does the source object's close()."""
        with self._job_lock:
            job = self._job
            return self._source if job is not None and job is self._source_job \
                and not job.finished else None

    @source.setter
    def source(self, source: Any) -> None:
        if source is None:
            self._stop_job()
            return
        values = iter(source.values if isinstance(source, Device) else source)
        self._run_job("source", lambda stopping: _jobs.follow(
            values, self._take, stopping, lambda: self.source_delay), True)
        with self._job_lock:
            self._source, self._source_job = source, self._job


class _Switch(_Output):
    """An output that is on or off: on(), off(), toggle(), value, blink()."""

    def _take(self, value: Any) -> None:
        self._check()
        self._step(bool(value))

    def _write(self, on: bool) -> None:
        raise NotImplementedError

    def _step(self, on: bool) -> None:
        """A blink's step: _write, or nothing when the output is known to be so already."""
        self._write(on)

    def _toggle(self) -> None:
        raise NotImplementedError

    def on(self) -> None:
        """Turns it on, ending a blink."""
        self._stop_job()
        self._check()
        self._write(True)

    def off(self) -> None:
        """Turns it off, ending a blink."""
        self._stop_job()
        self._check()
        self._write(False)

    def toggle(self) -> None:
        """Turns it on when it is off and off when it is on, ending a blink."""
        self._stop_job()
        self._check()
        self._toggle()

    @property
    def is_active(self) -> bool:
        """True while it is on."""
        raise NotImplementedError

    @property
    def value(self) -> bool:
        """True while it is on; setting it turns it on or off, ending a blink."""
        return self.is_active

    @value.setter
    def value(self, on: bool) -> None:
        if on:
            self.on()
        else:
            self.off()

    def blink(self, on_time: float = 1.0, off_time: float = 1.0, n: Optional[int] = None,
              background: bool = True) -> None:
        """Turns it on for on_time seconds, then off for off_time seconds, n times (None: until
        stopped), ending off. background=True returns at once and blinks on a thread of its
        own until then, or until on(), off(), toggle(), another blink or close();
        background=False returns when the blinking ends."""
        steps = _blinks(_times(n), _seconds("on_time", on_time), _seconds("off_time", off_time))
        self._run_job("blink", lambda stopping: _jobs.play(steps, self._step, stopping),
                      background)


class LED(_Switch):
    """The board's LED. The board cannot tell whether it is lit, so is_lit is what this object
    last set. LED(board, initial_value=False) switches it off at once (True: on)."""

    def __init__(self, board: Board, initial_value: bool = False) -> None:
        super().__init__(board)
        self._lit = bool(initial_value)
        self._board.setled(int(self._lit))

    def _write(self, on: bool) -> None:
        with self._write_lock:
            self._board.setled(int(on))
            self._lit = on

    def _step(self, on: bool) -> None:
        if on != self._lit:
            self._write(on)

    def _toggle(self) -> None:
        with self._write_lock:
            self._board.setled(int(not self._lit))
            self._lit = not self._lit

    @property
    def is_lit(self) -> bool:
        """True while the LED is on (as this object last switched it)."""
        self._check()
        return self._lit

    @property
    def is_active(self) -> bool:
        """True while the LED is on; the same as is_lit."""
        return self.is_lit


def _set_direction(board: Board, pin: int, as_input: bool) -> None:
    """Sets one pin's tris bit (1: input), keeping the others', by reading the tris byte first.
    One lock keeps two objects of this process from losing each other's bit."""
    with _tris_lock:
        tris = board.gettris()
        bit = 1 << pin
        wanted = tris | bit if as_input else tris & ~bit
        if wanted != tris:
            board.settris(wanted)


_tris_lock = threading.Lock()


class DigitalOutputPin(_Switch):
    """One of the board's pins, 0..7, driven as an output: on() drives it high, off() low.
    DigitalOutputPin(board, pin, initial_value=False) sets its level first (False: low, True:
    high, None: as it is), then makes it an output by clearing its tris bit, leaving the other
    pins' directions as they are. value reads the pin's level from the board."""

    def __init__(self, board: Board, pin: int, initial_value: Optional[bool] = False) -> None:
        self._pin = _index("pin", pin, 0, 7)
        super().__init__(board)
        # The level before the direction: the pin starts driving the level asked for.
        if initial_value is not None:
            self._write(bool(initial_value))
        _set_direction(board, pin, as_input=False)

    @property
    def pin(self) -> int:
        """The pin's number, 0..7."""
        return self._pin

    def _what(self) -> str:
        return " %d" % self._pin

    def _write(self, on: bool) -> None:
        if on:
            self._board.high(self._pin)
        else:
            self._board.low(self._pin)

    def _toggle(self) -> None:
        self._board.toggle(self._pin)

    @property
    def is_active(self) -> bool:
        """True while the pin is high, as the board reads it."""
        self._check()
        return self._board.input(self._pin) != 0


def _caller(name: str, f: Optional[Callback]) -> Optional[Callable[[Any], Any]]:
    """f as a function of one argument, for a callback that takes none or one."""
    if f is None:
        return None
    if not callable(f):
        raise TypeError("%s must be callable or None, not %s" % (name, type(f).__name__))
    try:
        signature = inspect.signature(f)
    except (TypeError, ValueError):  # some built-ins have none: given the argument
        return f
    try:
        signature.bind(None)
        return f
    except TypeError:
        pass
    try:
        signature.bind()
    except TypeError:
        raise TypeError("%s must take no argument or one" % name) from None
    without_argument: Callback = f
    return lambda _: without_argument()


class DigitalInputPin(Device):
    """One of the board's pins, 0..7, read as an input. DigitalInputPin(board, pin, period=0.05)
    makes it an input by setting its tris bit, leaving the other pins' directions as they are.

    value reads the pin's level now. The callbacks (when_changed, when_activated,
    when_deactivated) and the waits (wait_for_change, wait_for_active, wait_for_inactive) learn
    of changes by reading the board's pins byte every period seconds, from the first callback
    set or wait on: one read serves every input of the board watched at that period. On a board
    reached through kq7d (its socket or a broker) the daemon does the reads, once for every
    program that watches, and tells the changes as events. A change that comes and goes between
    two reads is not seen. The callbacks run one at a time, in the order of the changes, on the
    thread that reads: keep them short, or hand the work on. What a callback raises never ends
    the watching: an exception is reported through threading.excepthook; KeyboardInterrupt and
    SystemExit are raised in the main thread (when_activated = sys.exit stops the program)."""

    def __init__(self, board: Board, pin: int, period: float = 0.05) -> None:
        self._pin = _index("pin", pin, 0, 7)
        self._period = _period(period)
        self._watch: Optional[_changes.Watch] = None
        self._watch_lock = threading.Lock()
        self._state = threading.Condition()  # guards what follows
        self._level: Optional[bool] = None  # the level the watch told last
        self._changes = 0
        self._ended: Optional[BaseException] = None
        self._on_change: Optional[Callable[[Any], Any]] = None
        self._on_high: Optional[Callable[[Any], Any]] = None
        self._on_low: Optional[Callable[[Any], Any]] = None
        self._given: List[Optional[Callback]] = [None, None, None]
        super().__init__(board)
        _set_direction(board, pin, as_input=True)

    @property
    def pin(self) -> int:
        """The pin's number, 0..7."""
        return self._pin

    @property
    def period(self) -> float:
        """The seconds between two reads of the pins while changes are watched."""
        return self._period

    def _what(self) -> str:
        return " %d" % self._pin

    @property
    def value(self) -> bool:
        """The pin's level now, read from the board: True for high."""
        self._check()
        return self._board.input(self._pin) != 0

    @property
    def is_active(self) -> bool:
        """True while the pin is high; the same as value."""
        return self.value

    @property
    def when_changed(self) -> Optional[Callback]:
        """Called at each change of the pin's level, with the new level (True for high) when it
        takes an argument. None: nothing is called."""
        return self._given[0]

    @when_changed.setter
    def when_changed(self, f: Optional[Callback]) -> None:
        self._set_callback(0, "when_changed", f)

    @property
    def when_activated(self) -> Optional[Callback]:
        """Called when the pin goes high, with this object when it takes an argument."""
        return self._given[1]

    @when_activated.setter
    def when_activated(self, f: Optional[Callback]) -> None:
        self._set_callback(1, "when_activated", f)

    @property
    def when_deactivated(self) -> Optional[Callback]:
        """Called when the pin goes low, with this object when it takes an argument."""
        return self._given[2]

    @when_deactivated.setter
    def when_deactivated(self, f: Optional[Callback]) -> None:
        self._set_callback(2, "when_deactivated", f)

    def _set_callback(self, which: int, name: str, f: Optional[Callback]) -> None:
        call = _caller(name, f)
        self._check()
        with self._state:
            self._given[which] = f
            if which == 0:
                self._on_change = call
            elif which == 1:
                self._on_high = call
            else:
                self._on_low = call
        if f is not None:
            self._start_watching()

    def wait_for_change(self, timeout: Optional[float] = None) -> bool:
        """Waits until the pin's level changes, at most timeout seconds (None: as long as it
        takes). True when it changed, False when the time ran out. Raises ValueError when the
        object or its board is closed meanwhile, and the board's error when reading it failed."""
        self._start_watching()
        with self._state:
            seen = self._changes
            self._state.wait_for(lambda: self._changes != seen or self._stopped(), timeout)
            if self._changes != seen:
                return True
            self._raise_stopped()
            return False

    def wait_for_active(self, timeout: Optional[float] = None) -> bool:
        """Waits until the pin is high (at once when it is), at most timeout seconds. True when
        it is, False when the time ran out; raises as wait_for_change does."""
        return self._wait_for_level(True, timeout)

    def wait_for_inactive(self, timeout: Optional[float] = None) -> bool:
        """Waits until the pin is low (at once when it is), at most timeout seconds. True when
        it is, False when the time ran out; raises as wait_for_change does."""
        return self._wait_for_level(False, timeout)

    def _wait_for_level(self, level: bool, timeout: Optional[float]) -> bool:
        self._start_watching()
        with self._state:
            self._state.wait_for(lambda: self._level is level or self._stopped(), timeout)
            if self._level is level:
                return True
            self._raise_stopped()
            return False

    def _stopped(self) -> bool:
        return self._closed or self._ended is not None

    def _raise_stopped(self) -> None:
        self._check()
        if self._ended is not None:
            raise self._ended

    def _start_watching(self) -> None:
        with self._watch_lock:
            self._check()
            if self._watch is None and self._ended is None:
                self._watch = _changes.source_for(self._board).watch(
                    "pins", self._period, self._pins_changed, self._watch_ended)

    def _pins_changed(self, pins: int) -> None:
        level = bool(pins >> self._pin & 1)
        with self._state:
            if self._closed or self._level is level:
                return
            first = self._level is None
            self._level = level
            if not first:
                self._changes += 1
            self._state.notify_all()
            if first:
                return
            calls = [self._on_change, self._on_high if level else self._on_low]
        for call, argument in zip(calls, (level, self)):
            if call is not None:
                _changes.call_back(call, argument)

    def _watch_ended(self, error: BaseException) -> None:
        with self._state:
            self._ended = error
            self._state.notify_all()

    def _closing(self) -> None:
        with self._watch_lock:
            watch, self._watch = self._watch, None
        with self._state:
            self._state.notify_all()
        if watch is not None:
            watch.cancel()


def _round(x: float) -> int:
    return int(math.floor(x + 0.5))


def _ramp(start: int, end: int, duration: float, at: float,
          steps_per_second: float) -> Iterator[Tuple[float, int]]:
    """The duties from start (exclusive) to end (inclusive), evenly spread over duration seconds
    from at, at most steps_per_second of them a second and one per duty."""
    span = end - start
    count = max(1, min(abs(span), int(duration * steps_per_second)))
    for i in range(1, count + 1):
        yield at + duration * i / count, start + _round(span * i / count)


class PWMOutput(_Output):
    """A PWM output of the board: channel -1, the main one (which does not take the duty's
    lowest bit), or 0..7. The board cannot tell its duty, so value and duty are what this
    object last set. PWMOutput(board, channel=-1, initial_value=0.0) sets the duty at once.

    value is the duty as a fraction, 0.0 (off) to 1.0 (full on); duty the same as the board
    takes it, 0 to 255. The fades (pulse, fade, blink with fade times) step the duty at most
    steps_per_second times a second, and at most once per duty."""

    steps_per_second: float = 50.0

    def __init__(self, board: Board, channel: int = -1, initial_value: float = 0.0) -> None:
        self._channel = _index("channel", channel, -1, 7)
        duty = _duty_of(initial_value)
        super().__init__(board)
        self._duty = duty
        self._board.pwm(self._channel, duty)

    @property
    def channel(self) -> int:
        """The PWM channel: -1 for the main output, else 0..7."""
        return self._channel

    def _what(self) -> str:
        return " %d" % self._channel

    def _write(self, duty: int) -> None:
        with self._write_lock:
            self._board.pwm(self._channel, duty)
            self._duty = duty

    def _step(self, duty: int) -> None:
        """A fade's step: nothing when the duty is that already."""
        if duty != self._duty:
            self._write(duty)

    def _take(self, value: Any) -> None:
        self._check()
        self._step(_duty_of(float(value)))

    @property
    def duty(self) -> int:
        """The duty, 0 (off) to 255 (full on); setting it ends a fade or blink."""
        self._check()
        return self._duty

    @duty.setter
    def duty(self, duty: int) -> None:
        duty = _index("duty", duty, 0, 255)
        self._stop_job()
        self._check()
        self._write(duty)

    @property
    def value(self) -> float:
        """The duty as a fraction, 0.0 (off) to 1.0 (full on), set to the nearest of the 256
        duties; setting it ends a fade or blink."""
        return self.duty / 255

    @value.setter
    def value(self, value: float) -> None:
        self.duty = _duty_of(value)

    @property
    def is_active(self) -> bool:
        """True while the duty is above 0."""
        return self.duty > 0

    def on(self) -> None:
        """Full on (duty 255), ending a fade or blink."""
        self.duty = 255

    def off(self) -> None:
        """Off (duty 0), ending a fade or blink."""
        self.duty = 0

    def toggle(self) -> None:
        """value becomes 1.0 - value (duty 255 - duty), ending a fade or blink."""
        self._stop_job()
        self._check()
        with self._write_lock:
            self._board.pwm(self._channel, 255 - self._duty)
            self._duty = 255 - self._duty

    def fade(self, value: float, duration: float = 1.0, background: bool = True) -> None:
        """Steps the duty from where it is to value (0.0 to 1.0) over duration seconds.
        background=True returns at once and fades on a thread of its own, until the fade
        ends or a new setting, fade, pulse, blink or close() ends it; background=False
        returns when the fade ends."""
        end = _duty_of(value)
        duration = _seconds("duration", duration)
        rate = self.steps_per_second
        # From the duty the job before this one left.
        self._run_job("fade", lambda stopping: _jobs.play(
            _ramp(self._duty, end, duration, 0.0, rate), self._step, stopping), background)

    def pulse(self, fade_in_time: float = 1.0, fade_out_time: float = 1.0,
              n: Optional[int] = None, background: bool = True) -> None:
        """Fades from off to full on over fade_in_time seconds and back to off over
        fade_out_time seconds, n times (None: until stopped). background as for fade."""
        self.blink(0.0, 0.0, fade_in_time, fade_out_time, n, background)

    def blink(self, on_time: float = 1.0, off_time: float = 1.0, fade_in_time: float = 0.0,
              fade_out_time: float = 0.0, n: Optional[int] = None,
              background: bool = True) -> None:
        """Each time: fades on over fade_in_time seconds (0: at once), stays full on for
        on_time seconds, fades off over fade_out_time seconds, stays off for off_time seconds;
        n times (None: until stopped), ending off. background as for fade."""
        times = [_seconds(name, t) for name, t in (("on_time", on_time), ("off_time", off_time),
                                                   ("fade_in_time", fade_in_time),
                                                   ("fade_out_time", fade_out_time))]
        cycles = _times(n)
        self._run_job("blink", lambda stopping: _jobs.play(
            self._blinks(cycles, *times), self._step, stopping), background)

    def _blinks(self, cycles: Iterator[int], on_time: float, off_time: float,
                fade_in_time: float, fade_out_time: float) -> Iterator[Tuple[float, int]]:
        rate = self.steps_per_second
        period = on_time + off_time + fade_in_time + fade_out_time
        for i in cycles:
            at = i * period
            if fade_in_time > 0:
                yield at, 0  # a fade starts from off
            yield from _ramp(0, 255, fade_in_time, at, rate)
            at += fade_in_time + on_time
            yield from _ramp(255, 0, fade_out_time, at, rate)


def _duty_of(value: float) -> int:
    if not (isinstance(value, (int, float)) and not isinstance(value, bool)
            and 0.0 <= value <= 1.0):
        raise ValueError("value must be a number from 0.0 to 1.0, not %r" % (value,))
    return _round(value * 255)


class AnalogInput(Device):
    """One of the board's A/D channels, 0..7. raw is the reading in the board's units, whose
    range is its firmware's; value scales it by the full_scale given:
    AnalogInput(board, channel, full_scale=1023) makes value raw / 1023."""

    def __init__(self, board: Board, channel: int, full_scale: Optional[float] = None) -> None:
        self._channel = _index("channel", channel, 0, 7)
        if full_scale is not None and not (isinstance(full_scale, (int, float))
                                           and not isinstance(full_scale, bool)
                                           and full_scale > 0 and math.isfinite(full_scale)):
            raise ValueError("full_scale must be a positive number, not %r" % (full_scale,))
        super().__init__(board)
        self._full_scale = full_scale

    @property
    def channel(self) -> int:
        """The A/D channel, 0..7."""
        return self._channel

    @property
    def full_scale(self) -> Optional[float]:
        """The raw reading that value gives as 1.0, as given (None: value cannot be had)."""
        return self._full_scale

    def _what(self) -> str:
        return " %d" % self._channel

    @property
    def raw(self) -> int:
        """A reading taken now, in the board's units: the reply word, 0..65535."""
        self._check()
        return self._board.a2d(self._channel)

    @property
    def value(self) -> float:
        """A reading taken now as a fraction of full_scale: raw / full_scale. Raises ValueError
        when no full_scale was given."""
        if self._full_scale is None:
            raise ValueError("AnalogInput.value needs the full_scale that the board's firmware "
                             "reads as its top (AnalogInput(board, channel, full_scale=...))")
        return self.raw / self._full_scale


class Counter(Device):
    """The board's counter. Counter(board) leaves its settings as they are; Counter(board,
    scale=S, flag=F) sets its prescaler first (setcounter: scale 1, 2, 4 or 8; flag 0 or 1, in
    the firmware's meaning)."""

    def __init__(self, board: Board, scale: Optional[int] = None, flag: int = 0) -> None:
        super().__init__(board)
        if scale is not None:
            board.setcounter(scale, flag)

    @property
    def value(self) -> int:
        """The count now, in the board's units: the reply word, 0..65535."""
        self._check()
        return self._board.counter()
