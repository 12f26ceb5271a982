# SPDX-License-Identifier: MIT
"""A simulated board inside the test's own process (kq7.Board("sim:")): each encoding case's bytes
as its trace shows them, its options, its world (inputs, outputs, a square wave, the trace) and
its faults. Nothing here needs a pseudo-terminal: the file also runs where none can be made."""
import errno
import os
import threading
import time

import pytest

import kq7
from test_operations import CASES, keywords


def sent_bytes(lines):
    """The hex bytes of the trace's commands (text padded to 40 columns, then the bytes)."""
    return " ".join(line[41:] for line in lines if not line.startswith("world: "))


@pytest.mark.parametrize("command, name, operands, expected", CASES, ids=[c[0] for c in CASES])
def test_each_case_sends_its_bytes(command, name, operands, expected):
    with kq7.Board("sim:check=0xA5,a2d=3=1023", timeout=5) as board:
        result = getattr(board, name)(**dict(zip(keywords(name), operands)))
        lines = board.world.trace()
    assert sent_bytes(lines) == expected
    if "->" in lines[-1]:
        assert "-> %d " % result in lines[-1] + " "
    else:
        assert result is None


def test_answers_as_the_options_say():
    with kq7.Board("sim:check=0xF0,a2d=3=1023,count=258,counter=65534,pulsein=4660,rctime=513",
                   timeout=5) as board:
        assert board.check() == 0xF0
        assert board.a2d(3) == 1023
        assert board.count(1, 10) == 258
        assert board.counter() == 65534
        assert board.pulsein(1, 0) == 4660
        assert board.rctime(1, 0) == 513


def test_options_in_the_open_call(tmp_path):
    path = tmp_path / "ee.bin"
    with kq7.sim_board(timeout=0.1, check=0x5A, a2d="3=512", eeprom=path, short_reply=True,
                       silent=False) as board:
        assert board.path == "sim:check=90,a2d=3=512,eeprom=%s,short-reply" % path
        assert board.check() == 0x5A
        with pytest.raises(OSError) as e:
            board.a2d(3)  # half of each word
        assert e.value.errno == errno.EPROTO
        board.writeee(5, 7)
    assert path.stat().st_size == 65536
    with pytest.raises(OSError) as e:
        kq7.sim_board(link="/tmp/x")
    assert e.value.errno == errno.EINVAL
    with pytest.raises(ValueError, match="comma"):
        kq7.sim_board(pin="2=1,3")


@pytest.mark.parametrize("path, words", [
    ("sim:link=/tmp/x", "unknown option 'link'"),
    ("sim:check=300", "check"),
    ("sim:silent=yes", "silent takes no value"),
    ("sim:pin=9=1", "pin"),
])
def test_refuses_options_that_are_not_the_boards(path, words):
    with pytest.raises(OSError) as e:
        kq7.Board(path)
    assert e.value.errno == errno.EINVAL
    assert words in str(e.value)


def test_the_world_drives_the_inputs_and_shows_the_outputs():
    with kq7.Board("sim:", timeout=5) as board:
        world = board.world
        world.pin(2, 1)
        world.pin(5, True)
        assert board.getpins() == 0x24
        world.pin(5, None)
        world.pins(0x81)
        world.a2d(3, 512)
        world.counter(77)
        assert (board.getpins(), board.a2d(3), board.counter()) == (0x81, 512, 77)
        world.pins(None)
        assert board.getpins() == 0

        board.settris(0xFE)
        board.high(0)
        board.setled(1)
        board.pwm(2, 99)
        board.writeee(7, 0x33)
        assert world.led and world.level(0) and world.levels & 1
        assert (world.tris, world.duty(2), world.eeprom(7)) == (0xFE, 99, 0x33)
        assert world.commands()[-7:] == [
            "settris 0xfe", "high pin 0", "led on", "setarg 0", "pwm channel 2 duty 99",
            "setarg 7", "writeee addr 7 value 0x33"]
        with pytest.raises(ValueError, match="unknown request"):
            world.request("wiggle 2")
        with pytest.raises(ValueError):
            world.pin(8, 1)
        with pytest.raises(ValueError):
            world.square(0, period=0.001)


def test_the_trace_says_what_the_board_received_in_order():
    with kq7.Board("sim:", timeout=5) as board:
        board.setled(1)
        board.world.pin(2, 1)
        board.input(2)
        lines = board.world.trace()
        assert [line[:40].rstrip() for line in lines] == [
            "led on", "world: pin 2 driven 1", "input pin 2 -> 1"]
        assert board.world.trace() == []  # each line is taken once


def test_a_square_wave_steps_in_time():
    with kq7.Board("sim:", timeout=5) as board:
        board.world.square(0, period=0.04)
        seen = []
        end = time.monotonic() + 0.2
        while time.monotonic() < end:
            level = board.input(0)
            if not seen or seen[-1] != level:
                seen.append(level)
            time.sleep(0.002)
        assert len(seen) >= 6  # about ten changes in 0.2 s


def test_faults_fail_as_a_line_would():
    with kq7.Board("sim:check=7", timeout=0.1) as board:
        world = board.world
        world.silent()
        with pytest.raises(TimeoutError):
            board.check()
        board.setled(1)  # commands go as ever
        world.silent(False)
        world.short_reply()
        with pytest.raises(OSError) as e:
            board.counter()
        assert e.value.errno == errno.EPROTO
        world.short_reply(False)
        world.reply_delay(0.3)
        with pytest.raises(TimeoutError):
            board.check()
        world.reply_delay(0.04)
        start = time.monotonic()
        assert board.check() == 7  # late, in time, and its own reply, not the one before
        assert time.monotonic() - start >= 0.04
    with kq7.Board("sim:silent", timeout=0.05) as board:
        with pytest.raises(TimeoutError):
            board.check()


def test_close_ends_a_wait_on_a_silent_board_without_a_timeout():
    board = kq7.Board("sim:silent")
    failed = []

    def query():
        try:
            board.check()
        except ValueError as e:
            failed.append(e)

    t = threading.Thread(target=query)
    t.start()
    time.sleep(0.1)
    board.close()
    t.join(5)
    assert not t.is_alive() and failed


def test_keeps_its_eeprom_in_a_file(tmp_path):
    path = tmp_path / "ee.bin"
    with kq7.Board("sim:eeprom=%s" % path, timeout=5) as board:
        board.writeee(1000, 0x42)
    assert path.stat().st_size == 65536
    with kq7.Board("sim:eeprom=%s" % path, timeout=5) as board:
        assert board.readee(1000) == 0x42


def test_other_boards_have_no_world(sim):
    with kq7.Board(sim.path, timeout=5) as board:
        with pytest.raises(OSError) as e:
            board.world.pin(2, 1)
        assert e.value.errno == errno.ENOTSUP


def _pty_possible():
    try:
        a, b = os.openpty()
    except OSError:
        return False
    os.close(a)
    os.close(b)
    return True


if not _pty_possible():
    test_other_boards_have_no_world = pytest.mark.skip(  # type: ignore[assignment]
        reason="no pseudo-terminal can be made here for kq7sim")(test_other_boards_have_no_world)
