# SPDX-License-Identifier: MIT
"""The doorbell's test, on a simulated board inside the test (kq7.Board("sim:")): no board, no
port, no other process. Run it with pytest examples/test_doorbell.py."""
import time
from typing import Callable, Iterator

import pytest

import kq7
from doorbell import doorbell


@pytest.fixture
def board() -> Iterator[kq7.Board]:
    with kq7.Board("sim:", timeout=5) as board:
        board.world.pin(0, 1)  # the button's pull-up: released
        devices = doorbell(board)
        yield board
        for device in devices:
            device.close()


def eventually(condition: Callable[[], bool], timeout: float = 5.0) -> None:
    """Waits for condition() to come true: the doorbell works on threads of its own."""
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "it did not happen within %s s" % timeout
        time.sleep(0.01)


def test_the_led_is_lit_while_the_button_is_pressed(board: kq7.Board) -> None:
    assert not board.world.led
    board.world.pin(0, 0)  # pressed
    eventually(lambda: board.world.led)
    board.world.pin(0, 1)
    eventually(lambda: not board.world.led)


def test_a_press_chimes_twice(board: kq7.Board) -> None:
    board.world.trace()  # what the set-up sent
    board.world.pin(0, 0)
    time.sleep(0.6)
    duties = [line for line in board.world.commands() if line.startswith("pwm channel -1")]
    assert duties == ["pwm channel -1 duty 254", "pwm channel -1 duty 0"] * 2
