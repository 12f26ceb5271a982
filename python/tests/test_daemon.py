# SPDX-License-Identifier: MIT
"""A board reached through kq7d: the daemon's socket given as the port, with another program
using the same board at the same time."""
import errno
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


@pytest.fixture
def world_daemon(start_sim, tell_world, tmp_path):
    """A kq7d serving a kq7sim whose inputs the test drives through its control socket; yields
    (the daemon's socket, a function sending one control request, the sim)."""
    control = str(tmp_path / "control")
    sim = start_sim("--control", control)
    path = str(tmp_path / "world.sock")
    process = subprocess.Popen([KQ7D, "--socket", path, sim.path], stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.exists(path), "kq7d did not start: " + process.stderr.read()

    yield path, lambda request: tell_world(control, request), sim
    process.terminate()
    process.wait(timeout=20)
    process.stderr.close()


def test_an_input_device_hears_the_daemons_events(world_daemon):
    path, world, sim = world_daemon
    with kq7.Board(path, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 2, period=0.02)
        heard = []
        pin.when_changed = heard.append
        assert isinstance(kq7._changes.source_for(board), kq7._changes.EventSource)
        world("pin 2 1")
        assert pin.wait_for_active(timeout=5)
        world("pin 2 0")
        assert pin.wait_for_inactive(timeout=5)
        assert heard == [True, False]
        pin.close()


def test_two_programs_watching_one_input_cost_one_poll(world_daemon):
    path, world, sim = world_daemon
    with kq7.Board(path, timeout=5) as first, kq7.Board(path, timeout=5) as second:
        pins = [kq7.DigitalInputPin(b, 5, period=0.05) for b in (first, second)]
        for p in pins:
            p.when_changed = lambda: None
        sim.commands()
        began = time.monotonic()
        time.sleep(1.0)
        polls = sum(1 for text, _ in sim.commands() if text.startswith("getpins"))
        took = time.monotonic() - began
        # One poll each 50 ms at most (and one for the boundary): two would make twice as many.
        assert 3 <= polls <= took / 0.05 + 2
        world("pin 5 1")
        assert all(p.wait_for_active(timeout=5) for p in pins)


def test_a_serial_lines_board_has_no_events(sim):
    with kq7.Board(sim.path, timeout=5) as board:
        with pytest.raises(OSError) as raised:
            board.watch("pins", 0.1)
        assert raised.value.errno == errno.ENOTSUP
        assert isinstance(kq7._changes.source_for(board), kq7._changes.PollingSource)


def test_a_board_through_the_daemon_gives_its_events(world_daemon):
    path, world, sim = world_daemon
    with kq7.Board(path, timeout=5) as board:
        assert board.next_event(0) is None
        board.watch("pin/4", 0.02)
        assert board.next_event(5) == ("pin/4", 0)
        world("pin 4 1")
        assert board.next_event(5) == ("pin/4", 1)
        with pytest.raises(ValueError):
            board.watch("eeprom", 1)
        board.unwatch()


def test_opening_the_daemons_port_names_its_socket(start_sim, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    link = str(tmp_path / ("board-%d" % os.getpid()))
    start_sim("--link", link)
    if os.geteuid() == 0:
        os.makedirs("/run/kq7", exist_ok=True)
        path = "/run/kq7/%s.sock" % os.path.basename(link)
    else:
        path = str(tmp_path / ("kq7-%s.sock" % os.path.basename(link)))
    process = subprocess.Popen([KQ7D, "--socket", path, link], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the board open too
        with pytest.raises(OSError) as raised:
            kq7.Board(link)
        assert raised.value.errno == errno.EBUSY
        said = str(raised.value)
        assert ("held by kq7d (pid %d), which serves it on %s: give that socket as the port"
                % (process.pid, path)) in said, said
        assert said.count(path) == 1, said  # said once, not once by the library and again here
    finally:
        process.terminate()
        process.wait(timeout=20)
        process.stderr.close()
