# SPDX-License-Identifier: MIT
"""kq7d's page against clients that would lock it: many slow connections from one address, a
request sent a line now and then, TLS too old or without forward secrecy, a password guessed
again and again, a Host or Origin that only looks like the page's own."""
import base64
import json
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import wait_for

QUIET = ("--http-watch", "pins=1440min", "--http-watch", "counter=1440min")


def auth(password):
    return {"Authorization": "Basic " + base64.b64encode(("u:%s" % password).encode()).decode()}


def probe(d, source, headers=None):
    """GET /api/state from the given loopback address: its status, or None without an answer."""
    try:
        with socket.create_connection((d.host, d.port), timeout=5,
                                      source_address=(source, 0)) as s:
            extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
            s.sendall(("GET /api/state HTTP/1.1\r\nHost: %s:%d\r\n%sConnection: close\r\n\r\n"
                       % (d.host, d.port, extra)).encode())
            reply = s.recv(100)
    except OSError:
        return None
    return int(reply.split()[1]) if reply.startswith(b"HTTP/1.1 ") else None


class Trickle:
    """A connection that sends a request's first line and then a header line every period,
    never ending the request, as a client that means to hold the connection does."""

    def __init__(self, d, period, source="127.0.0.1"):
        self.socket = socket.create_connection((d.host, d.port), timeout=30,
                                               source_address=(source, 0))
        self.socket.sendall(b"GET /api/state HTTP/1.1\r\nHost: %s:%d\r\n"
                            % (d.host.encode(), d.port))
        self.closed_at = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._trickle, args=(period,), daemon=True)
        self.thread.start()

    def _trickle(self, period):
        n = 0
        while not self.stop.wait(period):
            try:
                self.socket.sendall(b"X-Slow-%d: 1\r\n" % n)
            except OSError:
                break
            n += 1

    def closed_within(self, timeout):
        """Whether the server closed it within timeout seconds (without answering)."""
        self.socket.settimeout(timeout)
        try:
            data = self.socket.recv(100)
        except socket.timeout:
            return False
        except OSError:
            return True
        return data == b"" or not data.startswith(b"HTTP/1.1 200")

    def close(self):
        self.stop.set()
        self.socket.close()


@pytest.fixture
def quiet(board, daemon):
    sim = board()
    d = daemon(sim, *QUIET)
    d.wait_polled()
    return sim, d


def test_one_address_cannot_take_every_connection(quiet):
    _, d = quiet
    # 130 slow connections from one address, each sending a header line now and then: beyond
    # the address's share they are closed at once, and another address is served beside them.
    slow = []
    for _ in range(130):
        try:
            slow.append(Trickle(d, 2.0))
        except OSError:
            pass
    time.sleep(0.5)
    try:
        for _ in range(3):
            assert probe(d, "127.0.0.2") == 200
    finally:
        for s in slow:
            s.close()


def test_a_request_sent_a_line_now_and_then_is_cut_off(quiet):
    _, d = quiet
    slow = Trickle(d, 1.0)
    try:
        # Never idle long enough for the idle timeout (30 s), but not whole within 10 s.
        started = time.monotonic()
        assert slow.closed_within(20)
        assert time.monotonic() - started >= 9
    finally:
        slow.close()
    assert probe(d, "127.0.0.1") == 200  # the address served again


def test_guessed_passwords_are_slowed_then_refused(board, daemon, tmp_path):
    (tmp_path / "pw").write_text("s3cret\n")
    sim = board()
    d = daemon(sim, "--http-password-file", str(tmp_path / "pw"), *QUIET)
    d.wait_polled(auth("s3cret"))
    took = []
    for i in range(11):
        started = time.monotonic()
        status = probe(d, "127.0.0.3", auth("guess%d" % i))
        took.append(time.monotonic() - started)
        assert status == 401, i
    # The first five at once; the next ones 0.25 s, 0.5 s, 1 s ... later (at least).
    assert took[5] >= 0.25 and took[6] >= 0.5 and took[7] >= 1.0, took
    assert max(took[:5]) + 0.5 < took[7], took
    # The twelfth: the address is refused for a while, whatever it says.
    assert probe(d, "127.0.0.3", auth("guess11")) == 401
    assert probe(d, "127.0.0.3", auth("s3cret")) == 429
    # Another address is served; and the right password forgets its own wrong ones.
    assert probe(d, "127.0.0.4", auth("s3cret")) == 200
    for i in range(4):
        assert probe(d, "127.0.0.4", auth("nope")) == 401
    assert probe(d, "127.0.0.4", auth("s3cret")) == 200
    # Five more at once: nine in a row would have waited 3.75 s for the last four.
    started = time.monotonic()
    for i in range(5):
        assert probe(d, "127.0.0.4", auth("nope")) == 401
    assert time.monotonic() - started < 2.0


# A Host that only begins as loopback's is another host: the page without a password answers
# nothing to it (a name made to point here, DNS rebinding). An Origin must be the page's own,
# scheme and all.
@pytest.mark.parametrize("what,method,path,host,origin", [
    ("more after the port", "GET", "/api/state", "localhost:{port}@evil.example", None),
    ("more after the name", "GET", "/api/state", "localhost@evil.example", None),
    ("a port of letters", "GET", "/", "127.0.0.1:{port}x", None),
    ("an https origin on the plain page", "POST", "/api/request", "127.0.0.1:{port}",
     "https://127.0.0.1:{port}"),
    ("a path in the origin", "POST", "/api/request", "127.0.0.1:{port}",
     "http://127.0.0.1:{port}/"),
])
def test_host_and_origin_are_read_strictly(quiet, what, method, path, host, origin):
    sim, d = quiet
    sim.skip()
    headers = {"Content-Type": "text/plain"}
    if origin:
        headers["Origin"] = origin.format(port=d.port)
    body = "setled 1" if method == "POST" else None
    status, _, answer = d.request(method, path, body, headers, host=host.format(port=d.port))
    assert status == 403, answer
    time.sleep(0.5)
    assert sim.commands() == []


def handshake(d, *options):
    """Whether openssl s_client completes a TLS handshake with the page with these options."""
    done = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (d.host, d.port),
                           "-servername", "127.0.0.1", *options], input=b"", capture_output=True,
                          timeout=20)
    return done.returncode == 0 and b"Cipher is (NONE)" not in done.stdout


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
def test_tls_before_1_2_and_without_forward_secrecy_is_refused(board, daemon, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    sim = board()
    d = daemon(sim, "--http-cert", str(cert), "--http-key", str(key))
    # The client's own floor lowered, so that only the server's choice refuses.
    old = "DEFAULT:@SECLEVEL=0"
    cases = [
        ("TLS 1.0", False, ["-tls1", "-cipher", old]),
        ("TLS 1.1", False, ["-tls1_1", "-cipher", old]),
        ("TLS 1.2 with RSA key exchange", False, ["-tls1_2", "-cipher", "AES128-GCM-SHA256"]),
        ("TLS 1.2 with ECDHE", True, ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"]),
        ("TLS 1.3", True, ["-tls1_3"]),
    ]
    for what, taken, options in cases:
        assert handshake(d, *options) == taken, what
