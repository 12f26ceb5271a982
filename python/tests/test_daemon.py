"""A board reached through kq7d: the daemon's socket given as the port, with another program
using the same board at the same time."""
import os
import socket
import subprocess
import time

import pytest

import kq7

KQ7D = os.environ.get("KQ7D", "kq7d")


@pytest.fixture
def daemon(start_sim, tmp_path):
    """A kq7d serving a kq7sim that answers a2d on channel 3 with 777; yields its socket."""
    sim = start_sim("--a2d", "3=777")
    path = str(tmp_path / "board.sock")
    process = subprocess.Popen([KQ7D, "--socket", path, sim.path], stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.exists(path), "kq7d did not start: " + process.stderr.read()
    yield path
    process.terminate()
    process.wait(timeout=20)
    process.stderr.close()


def test_a_board_through_the_daemon_answers_as_on_its_port(daemon):
    with kq7.Board(daemon, timeout=5) as board:
        assert board.path == daemon
        assert board.a2d(3) == 777
        board.writeee(addr=300, value=0x5A)
        assert board.readee(addr=300) == 0x5A
        with pytest.raises(ValueError, match="^high: pin 9 is out of range 0..7$"):
            board.high(9)


def test_another_program_shares_the_board_meanwhile(daemon):
    with kq7.Board(daemon, timeout=5) as board, socket.socket(socket.AF_UNIX) as other:
        other.connect(daemon)
        stream = other.makefile("rw")
        for i in range(50):
            stream.write("writeee 7 %d readee 7\n" % i)
            stream.flush()
            board.writeee(addr=8, value=200 - i)
            assert stream.readline() == "%d\n" % i
            assert board.readee(addr=8) == 200 - i
