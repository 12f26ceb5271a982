# SPDX-License-Identifier: MIT
"""Each failure as the standard Python exception, with its case."""
import errno
import grp
import os
import pwd
import subprocess
import sys
import tempfile
import time

import pytest

import kq7

NOBODY = pwd.getpwnam("nobody")


def test_a_missing_port_is_file_not_found():
    with pytest.raises(FileNotFoundError) as e:
        kq7.Board("/dev/kq7-no-such-port")
    assert e.value.errno == errno.ENOENT
    assert e.value.filename == "/dev/kq7-no-such-port"


def denied_as_nobody(path, session_gid=None):
    """What kq7.Board(path) raises for the user nobody, "errno text": its session's group its own
    from the user database, or session_gid."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to let a child drop to an unprivileged user")
    gid = NOBODY.pw_gid if session_gid is None else session_gid
    # After the import, since the build tree holding the module may be closed to nobody.
    script = ("import kq7, os\nos.setgroups([])\nos.setgid(%d)\nos.setuid(%d)\ntry:\n"
              "    kq7.Board(%r)\nexcept PermissionError as e:\n    print(e.errno, e)\n"
              % (gid, NOBODY.pw_uid, path))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_a_file_the_user_may_not_open_is_permission_error_without_a_hint():
    with tempfile.NamedTemporaryFile(dir="/tmp") as f:
        os.chmod(f.name, 0o600)
        # No group would mend it: a file that is no terminal is no port.
        assert denied_as_nobody(f.name) == "%d [Errno %d] Permission denied: %r" % (
            errno.EACCES, errno.EACCES, f.name)


@pytest.fixture
def tty():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def test_a_terminal_of_another_group_names_the_group_to_join(tty):
    names = [g.gr_name for g in grp.getgrall()]
    group = next((g for g in ("dialout", "tty") if g in names), None)
    if group is None:
        pytest.skip("no group dialout or tty here")
    os.chown(tty, 0, grp.getgrnam(group).gr_gid)
    os.chmod(tty, 0o660)
    hint = ("the port's group is %s, and %s is not in it: sudo usermod -aG %s %s, then log out "
            "and in again" % (group, NOBODY.pw_name, group, NOBODY.pw_name))
    assert denied_as_nobody(tty) == "%d [Errno %d] Permission denied (%s): %r" % (
        errno.EACCES, errno.EACCES, hint, tty)


def test_a_group_the_session_lacks_but_the_user_has_says_to_log_in_again(tty):
    os.chown(tty, 0, NOBODY.pw_gid)
    os.chmod(tty, 0o660)
    said = denied_as_nobody(tty, session_gid=4242)
    assert ("(the port's group is %s: %s was added to it, but this session began before that: "
            "log out and in again)" % (group_name(NOBODY.pw_gid), NOBODY.pw_name)) in said, said


def test_a_port_in_use_is_oserror_ebusy_and_shared_boards_coexist(sim):
    with kq7.Board(sim.path):
        with pytest.raises(OSError) as e:
            kq7.Board(sim.path)
        assert e.value.errno == errno.EBUSY
        assert "(held by %s (pid %d))" % (open("/proc/self/comm").read().strip(), os.getpid()) in \
            str(e.value), str(e.value)
        assert "another program has the port open" not in str(e.value)
    with kq7.Board(sim.path, shared=True) as a, kq7.Board(sim.path, shared=True) as b:
        a.setled(1)
        b.setled(0)


OUT_OF_RANGE = [
    (lambda b: b.high(pin=9), "high: pin 9 is out of range 0..7"),
    (lambda b: b.pwm(channel=-2, duty=0), "pwm: channel -2 is out of range -1..7"),
    (lambda b: b.pwm(channel=0, duty=256), "pwm: duty 256 is out of range 0..255"),
    (lambda b: b.a2d(channel=-1), "a2d: channel -1 is out of range 0..7"),
    (lambda b: b.repeat(times=0), "repeat: times 0 is out of range 1..65536"),
    (lambda b: b.setcounter(scale=3, flag=0), "setcounter: scale 3 is not one of 1, 2, 4 or 8"),
    (lambda b: b.writeee(addr=65536, value=0), "writeee: addr 65536 is out of range 0..65535"),
]


@pytest.mark.parametrize("call, message", OUT_OF_RANGE, ids=[m.split(":")[0] + "-" + m.split()[1]
                                                            for _, m in OUT_OF_RANGE])
def test_an_operand_out_of_range_is_value_error_and_sends_nothing(sim, call, message):
    with kq7.Board(sim.path, timeout=5) as board:
        with pytest.raises(ValueError, match="^" + message + "$"):
            call(board)
        board.check()
        assert [b for _, b in sim.commands()] == ["01"]


def test_calls_with_wrong_arguments_are_type_errors(sim):
    with kq7.Board(sim.path) as board:
        for call in (lambda: board.high(), lambda: board.high("3"), lambda: board.high(3.0),
                     lambda: board.high(pin=1, level=1), lambda: board.setled(2 ** 80)):
            with pytest.raises(TypeError):
                call()


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), 1e12])
def test_a_timeout_that_is_not_a_positive_number_of_seconds_is_value_error(sim, timeout):
    with pytest.raises(ValueError, match="timeout"):
        kq7.Board(sim.path, timeout=timeout)


@pytest.mark.parametrize("timeout", [True, False, "1", [1]])
def test_a_timeout_that_is_not_a_number_is_type_error(sim, timeout):
    with pytest.raises(TypeError, match="timeout" if isinstance(timeout, bool) else ""):
        kq7.Board(sim.path, timeout=timeout)
    with kq7.Board(sim.path, timeout=1) as board:  # the port was never taken
        assert board.check() == 0


def test_a_silent_board_is_timeout_error_after_the_timeout(start_sim):
    sim = start_sim("--silent")
    with kq7.Board(sim.path, timeout=0.3) as board:
        start = time.monotonic()
        with pytest.raises(TimeoutError) as e:
            board.check()
        elapsed = time.monotonic() - start
    assert e.value.errno == errno.ETIMEDOUT
    assert "within 0.3 s" in str(e.value)
    assert 0.3 <= elapsed < 10


def test_a_late_reply_is_timeout_error_within_the_timeout_and_awaited_without_one(start_sim):
    sim = start_sim("--reply-delay", "800", "--check", "7")
    with kq7.Board(sim.path, timeout=0.2) as board:
        with pytest.raises(TimeoutError):
            board.check()
    time.sleep(1)  # the late reply comes in meanwhile; the next open discards it
    with kq7.Board(sim.path, timeout=None) as board:
        assert board.check() == 7


def test_a_line_that_fails_is_oserror(start_sim):
    sim = start_sim("--reply-delay", "2000")
    board = kq7.Board(sim.path, timeout=None)
    board.setled(1)
    sim.process.kill()
    sim.process.wait()
    with pytest.raises(OSError) as e:
        board.check()
    assert not isinstance(e.value, TimeoutError)
    assert e.value.errno == errno.EIO
    assert e.value.filename == sim.path
    # Nor can the output be known to have gone out before the line hung up.
    with pytest.raises(OSError) as e:
        board.close()
    assert e.value.errno == errno.EIO
    assert board.closed
