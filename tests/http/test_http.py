# SPDX-License-Identifier: MIT
"""kq7d's page server over plain HTTP, against kq7sim: what it serves, what it refuses (and
that a refused request sends nothing to the board), its password, its limits, its live feed."""
import base64
import json
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import KQ7D, wait_for

# The readings the page always shows are polled once at start, then only after a request
# through the page: whatever else reaches the board's trace came from a request.
QUIET = ("--http-watch", "pins=1440min", "--http-watch", "counter=1440min")


@pytest.fixture
def quiet(board, daemon):
    sim = board("--a2d", "3=512")
    d = daemon(sim, *QUIET)
    d.wait_polled()
    sim.skip()
    return sim, d


def settle():
    """Time for a request that did reach the worker to reach the board's trace."""
    time.sleep(0.5)


def test_the_page_and_its_files_are_served(quiet):
    _, d = quiet
    status, headers, body = d.request("GET", "/")
    assert status == 200
    assert headers["Content-Type"].startswith("text/html")
    assert '<script src="/page.js"' in body
    # Nothing of another site runs on it, and no other site may frame it.
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"
    for path, kind in [("/page.js", "text/javascript"), ("/page.css", "text/css"),
                       ("/icon.svg", "image/svg+xml"), ("/index.html", "text/html")]:
        status, headers, body = d.request("GET", path)
        assert (status, headers["Content-Type"].split(";")[0]) == (200, kind), path
        assert body
    status, headers, body = d.request("HEAD", "/")
    assert (status, body) == (200, "")
    state = d.state()
    assert state["board"] == "online"
    assert state["readings"]["tris"] == 255 and state["readings"]["led"] is None


def test_a_request_line_from_the_page_reaches_the_board(quiet):
    sim, d = quiet
    status, _, body = d.post("setled 1")
    assert status == 200
    assert json.loads(body) == {"request": "setled 1", "answer": "ok", "ok": True}
    assert sim.saw(("led on", "0d"))
    status, _, body = d.post("a2d 3\n")
    assert (status, json.loads(body)["answer"]) == (200, "512")
    assert d.state()["readings"]["led"] == 1
    # Outputs that the board cannot be asked for are known from the page's requests.
    status, _, _ = d.post("pwm 2 90 0")
    assert status == 200
    assert d.state()["readings"]["pwm/2"] == 90


REFUSED = [
    # (what, method, path, body, headers, status)
    ("no Origin", "POST", "/api/request", "setled 1", {"Origin": None}, 403),
    ("another site", "POST", "/api/request", "setled 1", {"Origin": "http://evil.example"}, 403),
    ("a sandboxed frame", "POST", "/api/request", "setled 1", {"Origin": "null"}, 403),
    ("another port of this host", "POST", "/api/request", "setled 1",
     {"Origin": "http://127.0.0.1:1"}, 403),
    ("a name made to point here", "POST", "/api/request", "setled 1",
     {"Origin": "http://evil.example:8080", "Host": "evil.example:8080"}, 403),
    ("GET of a request", "GET", "/api/request?setled+1", None, {}, 405),
    ("PUT", "PUT", "/api/request", "setled 1", {}, 405),
    ("POST elsewhere", "POST", "/api/state", "setled 1", {}, 405),
    ("POST of the page", "POST", "/", "setled 1", {}, 405),
    ("no such page", "GET", "/api/led", None, {}, 404),
    ("a bad operand", "POST", "/api/request", "setled 1 high 9", {}, 400),
    ("an unknown command", "POST", "/api/request", "frobnicate", {}, 400),
    ("two lines", "POST", "/api/request", "setled 1\nsetled 0", {}, 400),
    ("an empty line", "POST", "/api/request", "", {}, 400),
    ("a NUL", "POST", "/api/request", "setled 1\0", {}, 400),
    ("too long", "POST", "/api/request", "setled 1 " * 600, {}, 413),
]


@pytest.mark.parametrize("what,method,path,body,headers,status", REFUSED,
                         ids=[case[0] for case in REFUSED])
def test_a_refused_request_gets_a_4xx_and_sends_nothing(quiet, what, method, path, body, headers,
                                                        status):
    sim, d = quiet
    all_headers = {"Origin": d.origin, "Content-Type": "text/plain"}
    host = headers.pop("Host", None) if "Host" in headers else None
    all_headers.update(headers)
    got, _, answer = d.request(method, path, body, all_headers, host=host)
    assert got == status, answer
    assert "error" in json.loads(answer)
    settle()
    assert sim.commands() == []


def test_a_body_over_the_limit_without_a_length_is_cut_off(quiet):
    sim, d = quiet
    with socket.create_connection((d.host, d.port), timeout=10) as s:
        s.sendall(("POST /api/request HTTP/1.1\r\nHost: %s:%d\r\nOrigin: %s\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n" % (d.host, d.port, d.origin)).encode())
        chunk = b"setled 1 " * 100
        try:
            for _ in range(20):
                s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            s.sendall(b"0\r\n\r\n")
            reply = s.recv(4096)
        except (BrokenPipeError, ConnectionResetError):
            reply = b""
    assert not reply.startswith(b"HTTP/1.1 200"), reply
    settle()
    assert sim.commands() == []


def auth(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def test_with_a_password_nothing_is_served_or_sent_without_it(board, daemon, tmp_path):
    (tmp_path / "pw").write_text("s3cret\n")
    sim = board()
    d = daemon(sim, "--http-password-file", str(tmp_path / "pw"), *QUIET)
    good = auth("anyone", "s3cret")
    d.wait_polled(good)
    sim.skip()
    status, headers, _ = d.request("GET", "/")
    assert status == 401
    assert headers["WWW-Authenticate"].startswith('Basic realm="kq7"')
    for headers in [{}, auth("anyone", "s3cre"), auth("anyone", "s3cret!"), auth("s3cret", ""),
                    {"Authorization": "Basic !!!"}, {"Authorization": "Bearer s3cret"}]:
        status, _, _ = d.post("setled 1", headers)
        assert status == 401, headers
        assert d.request("GET", "/api/events", headers=headers)[0] == 401
    settle()
    assert sim.commands() == []
    status, _, body = d.post("setled 1", good)
    assert (status, json.loads(body)["answer"]) == (200, "ok")
    assert sim.saw(("led on", "0d"))
    # With a password the page may be reached by any name (through a reverse proxy, say), but
    # a request must still come from the name it was sent to.
    other = {"Origin": "http://pi.example", **good}
    assert d.request("POST", "/api/request", "setled 0", other, host="pi.example")[0] == 200
    assert d.request("POST", "/api/request", "setled 0", other, host="pi2.example")[0] == 403


def test_an_address_off_this_machine_needs_a_password(board, daemon, tmp_path):
    sim = board()
    refused = subprocess.run([KQ7D, "--socket", str(tmp_path / "s"), "--http", "0.0.0.0:0",
                              sim.path], capture_output=True, text=True, timeout=20)
    assert refused.returncode == 2
    assert "give a password with --http-password-file" in refused.stderr
    (tmp_path / "pw").write_text("s3cret\n")
    d = daemon(sim, "--http-password-file", str(tmp_path / "pw"), listen="0.0.0.0:0")
    assert d.url.startswith("http://0.0.0.0:")
    d.host = "127.0.0.1"
    assert d.request("GET", "/api/state")[0] == 401
    assert d.request("GET", "/api/state", headers=auth("u", "s3cret"))[0] == 200


class Events:
    """A page's live feed, read event by event."""

    def __init__(self, d, headers=None, source=None):
        self.socket = socket.create_connection((d.host, d.port), timeout=10,
                                               source_address=source)
        extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
        self.socket.sendall(("GET /api/events HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n"
                             % (d.host, d.port, extra)).encode())
        self.buffer = b""
        self.body = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split()[1])
        self.chunked = b"chunked" in head.lower()

    def _until(self, mark):
        while mark not in self.buffer:
            data = self.socket.recv(65536)
            if not data:
                raise EOFError("the feed ended")
            self.buffer += data
        head, self.buffer = self.buffer.split(mark, 1)
        return head

    def _fill(self):
        """Adds the next piece of the body (a chunk, when chunked) to self.body."""
        if not self.chunked:
            data = self.buffer or self.socket.recv(65536)
            if not data:
                raise EOFError("the feed ended")
            self.body, self.buffer = self.body + data, b""
            return
        size = int(self._until(b"\r\n"), 16)
        if size == 0:
            raise EOFError("the feed ended")
        while len(self.buffer) < size + 2:
            data = self.socket.recv(65536)
            if not data:
                raise EOFError("the feed ended")
            self.buffer += data
        self.body, self.buffer = self.body + self.buffer[:size], self.buffer[size + 2:]

    def next(self):
        """The next event as (name, data); comments and the retry time skipped."""
        while True:
            while b"\n\n" not in self.body:
                self._fill()
            block, self.body = self.body.split(b"\n\n", 1)
            event = {}
            for line in block.decode().split("\n"):
                key, _, value = line.partition(":")
                event[key] = value.strip()
            if "event" in event:
                return event["event"], json.loads(event["data"])

    def until(self, name, test=lambda data: True):
        while True:
            event, data = self.next()
            if event == name and test(data):
                return data

    def close(self):
        self.socket.close()


def test_every_page_gets_the_state_then_each_change(quiet):
    sim, d = quiet
    pages = [Events(d), Events(d)]
    for page in pages:
        assert page.status == 200
        state = page.until("state")
        assert state["board"] == "online" and "a2d/3" not in state["readings"]
    assert d.post("setled 1")[0] == 200
    # What a request sets is told as it runs on the board, before its answer.
    for page in pages:
        assert page.until("reading", lambda r: r["name"] == "led") == {"name": "led", "value": 1}
        assert page.until("request") == {"request": "setled 1", "answer": "ok"}
    # A query changes nothing: no page is told of it.
    assert d.post("gettris")[0] == 200
    assert d.post("settris 0x0f")[0] == 200
    for page in pages:
        assert page.until("reading", lambda r: r["name"] == "tris")["value"] == 15
        assert page.until("request") == {"request": "settris 0x0f", "answer": "ok"}
        page.close()


def test_a_watched_channel_is_sampled_for_its_plot(board, daemon):
    sim = board("--a2d", "5=300")
    d = daemon(sim, "--http-watch", "a2d/5=50ms")
    page = Events(d)
    assert page.until("state")["readings"].get("a2d/5", "missing") != "missing"
    samples = [page.until("reading", lambda r: r["name"] == "a2d/5") for _ in range(5)]
    assert all(s["value"] == 300 for s in samples)  # the same value, told again each time
    page.close()


def loopback(i):
    """The i-th of a few loopback addresses to connect from, 16 connections each: kq7d takes at
    most 32 from one address."""
    return ("127.0.0.%d" % (2 + i // 16), 0)


def test_at_most_64_pages_are_kept_up_to_date(quiet):
    _, d = quiet
    pages = [Events(d, source=loopback(i)) for i in range(64)]
    assert all(p.status == 200 for p in pages)
    status, _, body = d.request("GET", "/api/events")
    assert status == 503 and "at most 64" in body
    assert d.post("setled 1")[0] == 200  # the others are still served
    assert pages[0].until("request")["request"] == "setled 1"
    assert pages[63].until("request")["request"] == "setled 1"
    for p in pages:
        p.close()


def test_connections_beyond_the_limit_are_not_served(quiet):
    _, d = quiet
    idle = [socket.create_connection((d.host, d.port), timeout=10, source_address=loopback(i))
            for i in range(128)]
    time.sleep(0.5)
    with socket.create_connection((d.host, d.port), timeout=5) as extra:
        extra.sendall(b"GET /api/state HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                      % (d.host.encode(), d.port))
        try:
            reply = extra.recv(100)
        except (ConnectionResetError, socket.timeout):
            reply = b""
    assert not reply.startswith(b"HTTP/1.1 200"), reply
    for s in idle[:10]:
        s.close()
    # Served again once connections are let go.
    assert wait_for(lambda: d.request("GET", "/api/state")[0] == 200)
    for s in idle[10:]:
        s.close()


def test_stopping_answers_a_request_still_waiting_for_the_board(board, daemon):
    sim = board()
    d = daemon(sim)
    d.wait_polled()
    replies = []
    slow = threading.Thread(target=lambda: replies.append(d.post("sleep 1500")))
    slow.start()
    time.sleep(0.3)
    assert d.stop() == 0
    slow.join(timeout=20)
    status, _, body = replies[0]
    assert (status, json.loads(body)) == (503, {"error": "kq7d is stopping"})


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
def test_https_with_a_certificate(board, daemon, tmp_path):
    import http.client
    import ssl
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    sim = board()
    d = daemon(sim, "--http-cert", str(cert), "--http-key", str(key))
    assert d.url.startswith("https://127.0.0.1:")
    context = ssl.create_default_context(cafile=str(cert))
    connection = http.client.HTTPSConnection(d.host, d.port, context=context, timeout=20)
    connection.request("POST", "/api/request", "setled 1",
                       {"Origin": d.origin, "Content-Type": "text/plain"})
    response = connection.getresponse()
    assert (response.status, json.loads(response.read())["answer"]) == (200, "ok")
    connection.close()
    assert sim.saw(("led on", "0d"))
    # Plain HTTP on the TLS port is no way around it.
    status = None
    try:
        status = d.request("GET", "/api/state")[0]
    except Exception:
        pass
    assert status != 200


def test_the_pages_are_told_when_the_board_is_lost(board, daemon):
    sim = board()
    d = daemon(sim)
    page = Events(d)
    assert page.until("state")["board"] == "online"
    sim.stop()  # its line hangs up: the next poll finds it gone
    assert page.until("board") == {"online": False}
    assert d.state()["board"] == "offline"
    status, _, body = d.post("setled 1")
    assert status == 200 and json.loads(body)["ok"] is False
    assert "not connected" in json.loads(body)["answer"]
    page.close()
