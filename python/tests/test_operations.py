# SPDX-License-Identifier: MIT
"""Each encoding case's bytes (testing/encoding_cases.txt), as kq7sim decoded them, called with
the operands' keyword names, and each query's reply."""
import os
import re

import pytest

import kq7


def sent(sim, board, call):
    """The hex bytes call(board) sent. A check() after it waits until kq7sim has decoded all
    before it; its own line is left out."""
    call(board)
    board.check()
    lines = sim.commands()
    assert lines[-1][0].startswith("check")
    return " ".join(b for _, b in lines[:-1])


def encoding_cases():
    """The cases of testing/encoding_cases.txt: (command, name, operands, bytes) each."""
    path = os.path.join(os.environ["KQ7_SOURCE_DIR"], "testing", "encoding_cases.txt")
    cases = []
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            command, _, expected = line.strip().partition(" = ")
            name, *operands = command.split()
            cases.append((command, name, [int(o, 0) for o in operands], expected))
    return cases


CASES = encoding_cases()


def keywords(name):
    """The method's operand names, from pybind11's signature line:
    "pwm(self: kq7.Board, channel: int, duty: int, arg: int = 0) -> None"."""
    signature = getattr(kq7.Board, name).__doc__.splitlines()[0]
    return re.findall(r"(\w+): int", signature)


@pytest.mark.parametrize("command, name, operands, expected", CASES, ids=[c[0] for c in CASES])
def test_each_case_sends_its_bytes_called_with_the_keyword_names(sim, command, name, operands,
                                                                expected):
    with kq7.Board(sim.path, timeout=5) as board:
        result = getattr(board, name)(**dict(zip(keywords(name), operands)))
        board.check()
        lines = sim.commands()
    assert lines[-1][0].startswith("check")
    assert " ".join(b for _, b in lines[:-1]) == expected
    # A query is one kq7sim answered ("a2d 3 -> 0" in its trace): its reply comes back as an
    # int; an output command returns None.
    if "->" in lines[-2][0]:
        assert type(result) is int
    else:
        assert result is None


ANSWERS = ("--check", "0xF0", "--a2d", "3=1023", "--count", "258", "--counter", "65534",
           "--pulsein", "4660", "--rctime", "513")

# name, the call, its reply (from the answers above, or the board's state).
QUERIES = [
    ("check", lambda b: b.check(), 240),
    ("input_high_pin", lambda b: (b.high(3), b.input(pin=3))[1], 1),
    ("input_low_pin", lambda b: b.input(pin=4), 0),
    ("a2d", lambda b: b.a2d(channel=3), 1023),
    ("count", lambda b: b.count(pin=0, arg=100), 258),
    ("readee_erased", lambda b: b.readee(addr=300), 255),
    ("readee_written", lambda b: (b.writeee(10, 0xA5), b.readee(addr=10))[1], 0xA5),
    ("gettris_power_on", lambda b: b.gettris(), 0xFF),
    ("gettris_set", lambda b: (b.settris(0x0F), b.gettris())[1], 0x0F),
    ("getpins", lambda b: (b.setpins(0x81), b.getpins())[1], 0x81),
    ("counter", lambda b: b.counter(), 65534),
    ("pulsein", lambda b: b.pulsein(pin=7, level=0), 4660),
    ("rctime", lambda b: b.rctime(pin=2, level=1), 513),
]


@pytest.mark.parametrize("call, reply", [q[1:] for q in QUERIES], ids=[q[0] for q in QUERIES])
def test_queries_return_the_reply(start_sim, call, reply):
    sim = start_sim(*ANSWERS)
    with kq7.Board(sim.path, timeout=5) as board:
        result = call(board)
        assert result == reply
        assert type(result) is int


def test_path_may_be_a_path_like_object(sim):
    import pathlib
    with kq7.Board(pathlib.Path(sim.path)) as board:
        assert board.path == sim.path
        assert sent(sim, board, lambda b: b.setled(0)) == "0c"


def test_many_commands_over_one_board_stay_in_step(start_sim):
    sim = start_sim("--a2d", "1=111", "--a2d", "2=222")
    with kq7.Board(sim.path, timeout=5) as board:
        for i in range(200):
            board.setled(i & 1)
            assert board.a2d(1 + i % 2) == (111, 222)[i % 2]
