# SPDX-License-Identifier: MIT
"""Closing, by close() or at the end of a with block, puts the port's settings back and frees it."""
import os
import subprocess
import sys
import termios

import pytest

import kq7
from conftest import a2d_value


@pytest.fixture
def held(sim):
    """A descriptor of the test's own on the port, to look at its settings."""
    fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
    yield fd
    os.close(fd)


def test_the_with_block_sets_up_the_port_and_restores_it(sim, held):
    before = termios.tcgetattr(held)
    with kq7.Board(sim.path) as board:
        during = termios.tcgetattr(held)
        assert during[4] == during[5] == termios.B57600
        assert during[2] & termios.CRTSCTS
        assert during != before
        assert not board.closed
    assert board.closed
    assert termios.tcgetattr(held) == before


def test_an_exception_in_the_with_block_closes_and_passes_on(sim, held):
    before = termios.tcgetattr(held)
    with pytest.raises(KeyError):
        with kq7.Board(sim.path) as board:
            raise KeyError("out")
    assert board.closed
    assert termios.tcgetattr(held) == before


def test_a_closed_board_refuses_calls_and_frees_the_port(sim):
    board = kq7.Board(sim.path)
    board.close()
    board.close()  # again: nothing happens
    assert board.closed and "closed" in repr(board)
    with pytest.raises(ValueError, match="closed"):
        board.setled(1)
    with kq7.Board(sim.path, timeout=5) as again:  # the exclusive use has ended
        assert again.check() == 0


def test_a_board_dropped_without_close_frees_the_port(sim):
    kq7.Board(sim.path)
    with kq7.Board(sim.path, timeout=5) as again:
        assert again.check() == 0


FORKED_CHILD = """
import os, sys, termios
import kq7
board = kq7.Board(sys.argv[1], timeout=5)
held = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
before = termios.tcgetattr(held)
if os.fork() == 0:
    %s
os.wait()
print("same" if termios.tcgetattr(held) == before else "changed")
print(board.a2d(3))
"""


@pytest.mark.parametrize("child_ends", ["sys.exit(0)", "board.close(); os._exit(0)"],
                         ids=["finalizer_at_exit", "close"])
def test_a_forked_child_leaves_the_parents_port_alone(late_board, child_ends):
    board = late_board()
    r = subprocess.run([sys.executable, "-c", FORKED_CHILD % child_ends, board.path],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["same", str(a2d_value(3))]
