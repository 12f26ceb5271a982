# SPDX-License-Identifier: MIT
"""kq7d's GET /metrics against kq7sim: Prometheus's own checker (promtool, Debian's prometheus)
takes it, its values are the simulated board's, its counts are the requests each front end
sent, and it is served under the page's access rules."""
import base64
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import wait_for

PROMTOOL = os.environ.get("KQ7_PROMTOOL") or shutil.which("promtool")
SAMPLE = re.compile(r'^([a-z_0-9]+)(?:\{(.*)\})? (\S+)$')


def samples(text):
    """{(name, labels as a frozenset of (label, value)): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        name, labels, value = match.groups()
        pairs = frozenset(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', labels or ""))
        out[(name, pairs)] = float(value)
    return out


def value(got, name, **labels):
    return got.get((name, frozenset(labels.items())))


def ask(d, line):
    """One request line on kq7d's socket, as a local program sends it: its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(d.folder / "kq7d.sock"))
        s.sendall((line + "\n").encode())
        return s.makefile("r").readline().strip()


def metrics(d, headers=None):
    status, response_headers, body = d.request("GET", "/metrics", headers=headers)
    assert status == 200, body
    assert response_headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return body


def promtool_check(text):
    if not PROMTOOL:
        pytest.skip("promtool not found (Debian: prometheus)")
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60)
    # promtool's lint warnings go to its output too, with a status of 1 (3 for a parse error).
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_metrics_pass_promtool_and_are_the_boards(board, daemon):
    sim = board("--a2d", "3=517", "--a2d", "6=40000", "--counter", "300")
    d = daemon(sim, "--http-watch", "a2d/3=50ms", "--http-watch", "a2d/6=50ms")
    d.wait_polled()
    # Before any output is known there is no sample of it: not a made-up 0.
    first = samples(metrics(d))
    assert value(first, "kq7d_output", output="led") is None
    assert value(first, "kq7d_output", output="pwm/2") is None
    assert value(first, "kq7d_output", output="tris") == 255

    assert ask(d, "setled 1") == "ok"
    assert ask(d, "pwm 2 90 0") == "ok"
    assert ask(d, "a2d 3") == "517"
    assert ask(d, "a2d 9").startswith("error EINVAL:")
    status, _, _ = d.post("counter")
    assert status == 200
    status, _, _ = d.post("pwm -1 300 0")  # refused by the page: never the board's request
    assert status == 400
    socket_requests = 4
    got = {}

    def settled():
        got.clear()
        got.update(samples(metrics(d)))
        return value(got, "kq7d_reading", reading="a2d/6") == 40000 and \
            value(got, "kq7d_output", output="led") == 1
    assert wait_for(settled), got
    text = metrics(d)
    promtool_check(text)
    got = samples(text)
    assert value(got, "kq7d_board_up") == 1
    assert value(got, "kq7d_reading", reading="a2d/3") == 517
    assert value(got, "kq7d_reading", reading="counter") == 300
    assert value(got, "kq7d_reading", reading="pins") is not None
    assert value(got, "kq7d_output", output="pwm/2") == 90
    assert value(got, "kq7d_requests_total", front_end="socket") == socket_requests
    assert value(got, "kq7d_requests_total", front_end="http") == 1
    assert value(got, "kq7d_requests_total", front_end="mqtt") == 0
    assert value(got, "kq7d_requests_total", front_end="poll") > 0
    assert value(got, "kq7d_request_errors_total", front_end="socket", error="EINVAL") == 1
    assert value(got, "kq7d_request_errors_total", front_end="http", error="EINVAL") is None
    # Each front end's histogram holds every one of its requests, its buckets growing.
    for front in ("socket", "http", "poll"):
        count = value(got, "kq7d_request_duration_seconds_count", front_end=front)
        assert count == value(got, "kq7d_requests_total", front_end=front), front
        assert value(got, "kq7d_request_duration_seconds_bucket", front_end=front,
                     le="+Inf") == count
        buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in got.items()
                         if name == "kq7d_request_duration_seconds_bucket" and
                         dict(labels)["front_end"] == front)
        assert [v for _, v in buckets] == sorted(v for _, v in buckets), front
        assert value(got, "kq7d_request_duration_seconds_sum", front_end=front) > 0

    # The board is lost: so say the metrics, and a request's error is counted by its name.
    sim.stop()
    assert wait_for(lambda: value(samples(metrics(d)), "kq7d_board_up") == 0), metrics(d)
    status, _, body = d.post("setled 0")
    assert status == 200
    name = body.split('"answer":"error ', 1)[1].split(":", 1)[0]
    lost = samples(metrics(d))
    assert value(lost, "kq7d_request_errors_total", front_end="http", error=name) == 1, body
    assert value(lost, "kq7d_requests_total", front_end="http") == 2


def test_the_metrics_are_served_under_the_pages_access_rules(board, daemon, tmp_path):
    sim = board()
    d = daemon(sim)
    assert d.request("GET", "/metrics")[0] == 200
    # A name that is not loopback's reaches a password-less server only by a rebinding trick.
    assert d.request("GET", "/metrics", host="evil.example")[0] == 403
    assert d.request("POST", "/metrics", "x", {"Origin": d.origin})[0] == 405
    (tmp_path / "pw").write_text("s3cret\n")
    guarded = daemon(board(), "--http-password-file", str(tmp_path / "pw"))
    assert guarded.request("GET", "/metrics")[0] == 401
    good = {"Authorization": "Basic " + base64.b64encode(b"prometheus:s3cret").decode()}
    text = metrics(guarded, good)
    assert "kq7d_board_up 1" in text
