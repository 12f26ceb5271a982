# SPDX-License-Identifier: MIT
"""kq7.ports(): the serial ports with a board on them, and those another program holds, found
among simulators, a silent one, a plain pseudo-terminal and a port kq7d serves."""
import os
import select
import subprocess
import sys

import pytest

import kq7

KQ7D = os.environ.get("KQ7D", "kq7d")


@pytest.fixture
def served(start_sim, tmp_path):
    """A kq7sim served by kq7d: (its port, kq7d's socket, kq7d's pid)."""
    sim = start_sim()
    path = str(tmp_path / "board.sock")
    process = subprocess.Popen([KQ7D, "--socket", path, sim.path], stderr=subprocess.PIPE,
                               text=True)
    # The socket listens before the board is open; "serving" is logged once both are.
    log = ""
    while "serving" not in log:
        line = process.stderr.readline()
        assert line, "kq7d did not start: " + log
        log += line
    yield sim.path, path, process.pid
    process.terminate()
    process.wait(timeout=20)
    process.stderr.close()


def test_only_the_boards_and_the_held_ports_are_listed(start_sim, served):
    board = start_sim("--check", "7")
    silent = start_sim("--silent")
    master, slave = os.openpty()
    plain = os.ttyname(slave)
    try:
        found = kq7.ports([board.path, silent.path, plain, served[0]], timeout=0.3)
        assert [p.path for p in found] == [board.path, served[0]]
        answered, held = found
        assert (answered.held, answered.check, answered.device) == (False, 7, board.path)
        assert answered.socket is None and answered.holder is None
        assert held.held and held.check is None
        assert (held.holder, held.holder_pid, held.socket) == ("kq7d", served[2], served[1])
        assert repr(answered) == "<kq7.Port %r check=7>" % board.path
        # The board kq7d serves is reached through the socket the search named.
        with kq7.Board(held.socket, timeout=5) as through:
            assert through.check() == 0
        # The silent simulator got the one check, no more; so did the plain pty.
        assert [b for _, b in silent.commands()] == ["01"]
        assert select.select([master], [], [], 5)[0], "nothing reached the plain pty"
        assert os.read(master, 16) == b"\x01"
    finally:
        os.close(master)
        os.close(slave)


def test_patterns_are_expanded(start_sim, tmp_path):
    for n in (1, 2):
        start_sim("--check", str(n), "--link", str(tmp_path / ("board%d" % n)))
    found = kq7.ports([str(tmp_path / "board*")])
    assert [(os.path.basename(p.path), p.check) for p in found] == [("board1", 1), ("board2", 2)]


def test_a_timeout_that_is_not_a_positive_number_is_value_error():
    for timeout in (0, -1, float("nan")):
        with pytest.raises(ValueError, match="timeout"):
            kq7.ports(["/nonexistent"], timeout=timeout)


def test_ports_that_cannot_be_opened_are_left_out(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("not a port\n")
    assert kq7.ports([str(notes), str(tmp_path / "none")]) == []


def test_help_tells_of_ports():
    assert "kq7.ports()" in kq7.__doc__
    assert "by-id" in kq7.ports.__doc__
    assert "holder" in kq7.Port.__doc__
    assert {"Board", "Port", "ports"} <= set(kq7.__all__)


def test_pydoc_shows_the_package_with_its_functions_and_classes():
    r = subprocess.run([sys.executable, "-m", "pydoc", "kq7"], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, PAGER="cat"))
    assert r.returncode == 0, r.stderr
    for text in ("kq7.ports() lists the serial ports", "class Board", "class Port",
                 "ports(paths=None, timeout=0.25)", "setled(self: kq7.Board, on: int)"):
        assert text in r.stdout, text


def test_ports_the_user_may_not_open_are_a_warning_naming_the_group(tmp_path):
    import grp
    import pwd
    if os.geteuid() != 0:
        pytest.skip("needs root, to let a child drop to an unprivileged user")
    names = [g.gr_name for g in grp.getgrall()]
    group = next((g for g in ("dialout", "tty") if g in names), None)
    if group is None:
        pytest.skip("no group dialout or tty here")
    nobody = pwd.getpwnam("nobody")
    master, slave = os.openpty()
    tty = os.ttyname(slave)
    try:
        os.chown(tty, 0, grp.getgrnam(group).gr_gid)
        os.chmod(tty, 0o660)
        script = ("import kq7, os, warnings\nos.setgroups([])\nos.setgid(%d)\nos.setuid(%d)\n"
                  "with warnings.catch_warnings(record=True) as w:\n"
                  "    warnings.simplefilter('always')\n"
                  "    print(kq7.ports([%r]))\n"
                  "    print(w[0].category.__name__, w[0].message)\n"
                  % (nobody.pw_gid, nobody.pw_uid, tty))
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == [
            "[]", "RuntimeWarning %s: Permission denied (the port's group is %s, and %s is not "
            "in it: sudo usermod -aG %s %s, then log out and in again)"
            % (tty, group, nobody.pw_name, group, nobody.pw_name)]
    finally:
        os.close(master)
        os.close(slave)
