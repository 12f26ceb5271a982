# SPDX-License-Identifier: MIT
"""Replies that come after the call gave up, from a board that answers each request late: however
late, no call ever returns the answer to another request."""
import errno
import time

import pytest

import kq7
from conftest import a2d_value, input_value

LATENESS = [
    # (the board's delay, the Board's timeout), in seconds
    pytest.param(0.03, 0.2, id="in_time"),
    pytest.param(0.15, 0.1, id="just_after_the_timeout"),
    pytest.param(0.1, 0.1, id="at_the_timeout"),
    pytest.param(0.25, 0.1, id="past_two_timeouts"),
]


@pytest.mark.parametrize("delay, timeout", LATENESS)
def test_a_late_reply_is_never_another_calls_answer(late_board, delay, timeout):
    slow = late_board(delay)
    wrong, answered = [], 0
    with kq7.Board(slow.path, timeout=timeout) as board:
        for i in range(12):
            k = (i // 2) % 8
            # words and bytes in turn: a byte owed must not split a word
            ask, expected = ((board.a2d, a2d_value(k)) if i % 2 == 0
                             else (board.input, input_value(k)))
            try:
                reply = ask(k)
            except OSError as e:
                assert e.errno in (errno.ETIMEDOUT, errno.EPROTO), e
                continue
            if reply != expected:
                wrong.append((i, reply, expected))
            answered += 1
        assert wrong == []
        if 3 * delay <= timeout:
            assert answered == 12
        # Once the board is quick again and has sent what it owed, a call gets its own answer.
        slow.delay = 0
        time.sleep(2 * delay)
        assert board.a2d(5) == a2d_value(5)
        assert board.input(6) == input_value(6)
