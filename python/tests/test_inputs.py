# SPDX-License-Identifier: MIT
"""DigitalInputPin against a board the test plays on a pty, whose pins byte changes from one
getpins to the next as a script says: each change reaches the callbacks once, in order, and
the waits; the polls stop with close() and end with the board."""
import threading
import time

import pytest

import kq7

PERIOD = 0.01


class Events:
    """What the callbacks were called with, in order, to wait on."""

    def __init__(self):
        self.seen = []
        self.changed = threading.Condition()

    def add(self, *event):
        with self.changed:
            self.seen.append(event)
            self.changed.notify_all()

    def wait_for(self, count, timeout=20):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.seen) >= count, timeout), self.seen
        return list(self.seen)


def settle(played, extra_polls=3):
    """Waits until the played board answered its whole script and a few polls more, so that
    every value of it has been told."""
    assert played.script_done.wait(20)
    with played.lock:
        target = played.polls + extra_polls
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with played.lock:
            if played.polls >= target:
                return
        time.sleep(PERIOD)
    pytest.fail("the polls stopped")


def test_each_change_of_the_pin_is_told_once_in_order(play_board):
    # Pin 0's levels, one getpins each: changes, holds, and other pins changing meanwhile.
    script = [0x00, 0x01, 0x00, 0x00, 0x01, 0x05, 0x04, 0x06, 0x07, 0x07, 0x00]
    played = play_board(script, held=True)
    events = Events()
    with kq7.Board(played.path, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
        pin.when_changed = lambda level: events.add("changed", level)
        pin.when_activated = lambda device: events.add("activated", device is pin)
        pin.when_deactivated = lambda: events.add("deactivated")
        played.release()
        settle(played)
        pin.close()
    assert events.seen == [
        ("changed", True), ("activated", True),
        ("changed", False), ("deactivated",),
        ("changed", True), ("activated", True),
        ("changed", False), ("deactivated",),
        ("changed", True), ("activated", True),
        ("changed", False), ("deactivated",),
    ]


def test_setting_up_the_pin_sets_its_tris_bit_and_only_it(play_board):
    played = play_board([0x00], tris=0x00)
    with kq7.Board(played.path, timeout=5) as board:
        kq7.DigitalInputPin(board, 4)
        kq7.DigitalInputPin(board, 4)  # already an input: nothing to set
        kq7.DigitalInputPin(board, 1)
        assert board.gettris() == 0x12  # after every byte before it
    assert played.settris == [0x10, 0x12]


def test_inputs_of_one_board_share_one_poll(play_board):
    # Every getpins answers a new byte: a second poll of the same board would take some of
    # them, and one of the pins would miss changes.
    script = [0x00, 0x01, 0x03, 0x02, 0x00, 0x02, 0x03, 0x01, 0x00]
    played = play_board(script, held=True)
    events = Events()
    with kq7.Board(played.path, timeout=5) as board:
        pins = [kq7.DigitalInputPin(board, n, period=PERIOD) for n in (0, 1)]
        for n, pin in enumerate(pins):
            pin.when_changed = lambda level, n=n: events.add(n, level)
        played.release()
        settle(played)
        for pin in pins:
            pin.close()
    assert [e for e in events.seen if e[0] == 0] == [(0, v) for v in (1, 0, 1, 0)]
    assert [e for e in events.seen if e[0] == 1] == [(1, v) for v in (1, 0, 1, 0)]


def test_wait_for_change_returns_at_the_change_or_false_at_the_timeout(play_board):
    played = play_board([0x00] * 20 + [0x08])
    with kq7.Board(played.path, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 3, period=PERIOD)
        assert pin.wait_for_change(timeout=20) is True
        assert pin.wait_for_active(timeout=0) is True  # high now: at once
        start = time.monotonic()
        assert pin.wait_for_change(timeout=0.2) is False
        assert time.monotonic() - start >= 0.2
        assert pin.wait_for_inactive(timeout=0.05) is False
        pin.close()


def test_a_callback_taking_no_argument_one_or_more_than_one(play_board):
    played = play_board([0x00, 0x01])
    with kq7.Board(played.path, timeout=5) as board:
        led = kq7.LED(board)
        pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
        with pytest.raises(TypeError, match="no argument or one"):
            pin.when_changed = lambda a, b: None
        with pytest.raises(TypeError, match="callable"):
            pin.when_activated = 3
        pin.when_activated = led.on  # a bound method of no argument
        assert pin.when_activated == led.on
        settle(played)
        pin.when_activated = None
        assert pin.when_activated is None
        pin.close()
    assert played.leds == [0, 1]


def test_a_callback_that_raises_is_reported_and_the_next_change_still_told(play_board,
                                                                          monkeypatch):
    played = play_board([0x00, 0x01, 0x00, 0x01])
    events = Events()
    reported = []  # through threading.excepthook, as an exception that ends a thread is
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args))

    def changed(level):
        events.add(level)
        if level:
            raise RuntimeError("callback failed")

    with kq7.Board(played.path, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
        pin.when_changed = changed
        settle(played)
        pin.close()
    assert events.seen == [(True,), (False,), (True,)]
    assert [str(r.exc_value) for r in reported] == ["callback failed"] * 2
    assert all(r.thread.name == "kq7 polls pins" for r in reported)


def test_close_stops_the_polls(play_board):
    played = play_board([0x00])
    with kq7.Board(played.path, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
        pin.when_changed = lambda level: None
        settle(played)
        pin.close()
        with played.lock:
            polls = played.polls
        time.sleep(20 * PERIOD)
        with played.lock:
            assert played.polls == polls
        assert not [t for t in threading.enumerate() if t.name.startswith("kq7 polls")]
        with pytest.raises(ValueError, match="closed kq7.DigitalInputPin"):
            pin.wait_for_change(0)
        with pytest.raises(ValueError, match="closed kq7.DigitalInputPin"):
            pin.value


def test_a_wait_ends_with_valueerror_when_the_board_is_closed_meanwhile(play_board, capfd):
    played = play_board([0x00])
    board = kq7.Board(played.path, timeout=5)
    pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
    threading.Timer(0.2, board.close).start()
    with pytest.raises(ValueError, match="closed kq7.Board"):
        pin.wait_for_change(timeout=20)
    with pytest.raises(ValueError, match="closed kq7.Board"):
        pin.wait_for_change(timeout=20)
    assert capfd.readouterr().err == ""  # a closed board ends the polls quietly


def test_a_wait_ends_with_the_boards_error_when_it_falls_silent(play_board, capfd):
    played = play_board([0x00, 0x01], silent_after=2)
    with kq7.Board(played.path, timeout=0.2) as board:
        pin = kq7.DigitalInputPin(board, 0, period=PERIOD)
        assert pin.wait_for_change(timeout=20) is True
        with pytest.raises(TimeoutError):
            pin.wait_for_change(timeout=20)
        pin.close()
    assert "TimeoutError" in capfd.readouterr().err  # reported: the polls have ended
