# SPDX-License-Identifier: MIT
"""Waits that end early: a signal (Ctrl-C) while a call waits, and close() from another thread."""
import os
import signal
import threading
import time

import pytest

import kq7
from conftest import a2d_value, input_value


def signal_after(seconds, sig=signal.SIGINT):
    """Sends sig to this process after the given time, as a Ctrl-C does; returns when it went."""
    sent = []

    def send():
        time.sleep(seconds)
        sent.append(time.monotonic())
        os.kill(os.getpid(), sig)
    threading.Thread(target=send, daemon=True).start()
    return sent


def test_ctrl_c_on_a_silent_board_raises_keyboard_interrupt_at_once(late_board):
    silent = late_board()
    silent.silent.add(0x36)  # a2d 3 gets no answer, ever
    with kq7.Board(silent.path, timeout=None) as board:
        sent = signal_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            board.a2d(3)
        assert time.monotonic() - sent[0] < 0.5
        # The board stays usable: the next call gets its own answer (once the reply owed has
        # had its time, a second, to come).
        assert board.check() == 0x4B


def test_ctrl_c_ends_a_wait_long_before_the_timeout_and_the_late_reply_is_passed_over(
        late_board):
    slow = late_board(1.5)
    with kq7.Board(slow.path, timeout=10) as board:
        sent = signal_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            board.a2d(3)
        assert time.monotonic() - sent[0] < 0.5
        assert board.input(2) == input_value(2)


def test_a_signal_whose_handler_returns_does_not_end_the_call(late_board):
    slow = late_board(0.5)
    caught = []
    old = signal.signal(signal.SIGALRM, lambda *_: caught.append(1))
    try:
        with kq7.Board(slow.path) as board:
            signal_after(0.1, signal.SIGALRM)
            assert board.a2d(2) == a2d_value(2)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert caught == [1]


def silent_to_check(request):
    """A board that never answers check: a wait with no timeout would never end by itself."""
    silent = request.getfixturevalue("late_board")()
    silent.silent.add(0x01)
    return kq7.Board(silent.path)


def late_to_check(request):
    """A board that answers check after 3 s, well within the call's timeout."""
    sim = request.getfixturevalue("start_sim")("--reply-delay", "3000", "--check", "5")
    return kq7.Board(sim.path, timeout=10)


@pytest.mark.parametrize("open_board", [silent_to_check, late_to_check],
                         ids=["silent board, no timeout", "reply 3 s late"])
def test_close_from_another_thread_ends_a_waiting_call_at_once(request, open_board):
    board = open_board(request)
    outcome = []

    def ask():
        try:
            outcome.append(board.check())
        except ValueError as e:
            outcome.append(str(e))
    t = threading.Thread(target=ask)
    t.start()
    time.sleep(0.2)
    start = time.monotonic()
    board.close()
    took = time.monotonic() - start
    t.join(10)
    assert not t.is_alive()
    assert outcome == ["I/O operation on a closed kq7.Board"]
    assert board.closed
    assert took < 0.5  # not the wait for a reply that never comes, or comes after 3 s


def test_close_gets_its_turn_among_eight_hammering_threads(start_sim):
    sim = start_sim(*[a for ch in range(8) for a in ("--a2d", "%d=%d" % (ch, 100 + ch))])
    board = kq7.Board(sim.path, timeout=10)
    wrong, calls = [], [0] * 8

    def hammer(channel):
        while True:
            try:
                reply = board.a2d(channel)
            except ValueError:
                return
            calls[channel] += 1
            if reply != 100 + channel:
                wrong.append((channel, reply))
    threads = [threading.Thread(target=hammer, args=(ch,)) for ch in range(8)]
    for t in threads:
        t.start()
    # Every thread hammering when close comes: on a busy machine one may take a while to begin.
    deadline = time.monotonic() + 20
    while not all(calls) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(calls), calls
    time.sleep(0.2)
    start = time.monotonic()
    board.close()
    took = time.monotonic() - start
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads)
    assert wrong == []
    assert took < 0.5
