# SPDX-License-Identifier: MIT
"""Boards through an MQTT broker: a real mosquitto on 127.0.0.1 and kq7d bridging kq7sim to it,
reached by the board's URL; kq7.boards lists them."""
import datetime
import os
import socket
import subprocess
import time

import pytest

import kq7

KQ7D = os.environ.get("KQ7D", "kq7d")
MOSQUITTO = os.environ.get("MOSQUITTO", "")

pytestmark = pytest.mark.skipif(not MOSQUITTO, reason="mosquitto was not found at build time")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether process pid holds the socket listening on 127.0.0.1:port (/proc/net/tcp)."""
    wanted = "%08X:%04X" % (socket.htonl(0x7F000001), port)
    with open("/proc/net/tcp") as table:
        inodes = [f[9] for f in (line.split() for line in list(table)[1:])
                  if f[1] == wanted and f[3] == "0A"]
    for inode in inodes:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    return True
            except OSError:
                pass
    return False


@pytest.fixture
def broker(tmp_path):
    """A mosquitto of the test's own; yields its URL. mosquitto binds the port itself, so a
    port found free may be taken before it does (CI's groups run side by side): a mosquitto
    that ends without listening is started again on another, and it counts as started only
    once its own process listens there."""
    conf = tmp_path / "mosquitto.conf"
    for _ in range(20):
        port = free_port()
        conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n" % port)
        process = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stderr=subprocess.PIPE,
                                   text=True)
        deadline = time.monotonic() + 20
        while (process.poll() is None and not listens_on(process.pid, port)
               and time.monotonic() < deadline):
            time.sleep(0.02)
        if process.poll() is None:
            break
        process.stderr.close()  # it ended: the port was taken meanwhile
    assert process.poll() is None and listens_on(process.pid, port), "mosquitto did not start"
    yield "mqtt://127.0.0.1:%d" % port
    process.terminate()
    process.wait(timeout=20)
    process.stderr.close()


@pytest.fixture
def bridge(start_sim, broker, tmp_path):
    """bridge(name, *sim_options): kq7d bridging a new kq7sim to the broker as name."""
    daemons = []

    def start(name, *options):
        sim = start_sim(*options)
        process = subprocess.Popen(
            [KQ7D, "--socket", str(tmp_path / (name + ".sock")), "--mqtt", broker,
             "--mqtt-name", name, sim.path], stderr=subprocess.PIPE, text=True)
        daemons.append(process)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if any(b.name == name and b.online for b in kq7.boards(broker, timeout=5)):
                return broker + "/" + name
            time.sleep(0.02)
        pytest.fail("kq7d did not come online as " + name)

    yield start
    for process in daemons:
        process.terminate()
        process.wait(timeout=20)
        process.stderr.close()


def test_a_board_on_the_broker_answers_as_on_its_port(bridge):
    url = bridge("lab1", "--a2d", "3=777")
    with kq7.Board(url, timeout=5) as board:
        assert board.path == url
        assert board.a2d(3) == 777
        board.writeee(addr=300, value=0x5A)
        assert board.readee(addr=300) == 0x5A
        with pytest.raises(ValueError, match="^high: pin 9 is out of range 0..7$"):
            board.high(9)


def test_boards_lists_each_with_its_status_version_and_time(bridge, broker):
    bridge("lab2", "--check", "2")
    bridge("lab1", "--check", "1")
    found = kq7.boards(broker, timeout=5)
    assert [b.name for b in found] == ["lab1", "lab2"]
    now = datetime.datetime.now(datetime.timezone.utc)
    for b in found:
        assert isinstance(b, kq7.BoardStatus)
        assert b.online is True
        assert b.version and b.version[0].isdigit()
        assert now - datetime.timedelta(minutes=5) < b.since <= now + datetime.timedelta(seconds=5)
    with kq7.Board(broker + "/" + found[1].name, timeout=5) as board:
        assert board.check() == 2


def test_the_brokers_errors_are_the_standard_exceptions(broker, tmp_path):
    with pytest.raises(OSError) as missing:
        kq7.Board(broker + "/nobody", timeout=5)
    assert missing.value.errno == 19  # ENODEV
    assert "no kq7d bridges nobody" in str(missing.value)
    with pytest.raises(OSError) as bad:
        kq7.Board("mqtt://user:secret@127.0.0.1/x")
    assert bad.value.errno == 22  # EINVAL
    with pytest.raises(ConnectionRefusedError):
        kq7.Board("mqtt://127.0.0.1:%d/x" % free_port(), timeout=5)
    with pytest.raises(FileNotFoundError):
        kq7.Board(broker.replace("//", "//someone@") + "/x", timeout=5,
                  mqtt_password_file=str(tmp_path / "no-such-file"))
    with pytest.raises(ConnectionRefusedError):
        kq7.boards("mqtt://127.0.0.1:%d" % free_port(), timeout=5)


def test_an_input_device_on_the_broker_hears_the_bridges_events(bridge, tell_world, tmp_path):
    control = str(tmp_path / "control")
    url = bridge("lab3", "--control", control)

    def world(request):
        tell_world(control, request)

    with kq7.Board(url, timeout=5) as board:
        pin = kq7.DigitalInputPin(board, 6, period=0.02)
        heard = []
        pin.when_changed = heard.append
        assert isinstance(kq7._changes.source_for(board), kq7._changes.EventSource)
        world("pin 6 1")
        assert pin.wait_for_active(timeout=10)
        world("pin 6 0")
        assert pin.wait_for_inactive(timeout=10)
        assert heard == [True, False]
        pin.close()
        board.watch("pin/6", 0.02)
        assert board.next_event(10) == ("pin/6", 0)
