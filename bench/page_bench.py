#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kq7d's page, against real processes: kq7sim --control and kq7d --http on it.

1. From an input change in the simulator to the page's DOM showing it, against the polling
   period of the pins (--http-watch pins=PERIOD), in headless Chromium driven by Selenium. A
   MutationObserver on pin 0's level stamps each change with performance.now(); that clock is
   set against this process's time.monotonic() by the execute_script round trip (the shortest
   of 20: its half is the stamps' uncertainty, printed). Each change is timed from just before
   the line "pin 0 0|1" is written to the simulator's control socket, at a random moment within
   a period, to the observer's stamp of the DOM showing it (before the browser paints it).
2. 50 pages' live feeds open at once (50 plain HTTP connections to /api/events, read by a child
   process as they come, while an A/D channel watched at 50 ms sends each of them an event per
   poll) beside a client of kq7d's socket timing requests (a2d 3): the requests' median time
   with 0 and with 50 event clients, in rounds that alternate the two in a shuffled order.
Usage: page_bench.py KQ7SIM KQ7D [CHANGES [ROUNDS]]
(needs python3-selenium, chromium and chromium-driver; KQ7_CHROMIUM, KQ7_CHROMEDRIVER name others)"""
import http.client
import os
import random
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PERIODS_MS = (50, 200)
EVENT_CLIENTS = 50
REQUESTS = 2000  # a round's requests on kq7d's socket


class Sim:
    def __init__(self, kq7sim, folder, *options):
        self.control_path = os.path.join(folder, "control")
        self.process = subprocess.Popen([kq7sim, "--control", self.control_path, *options],
                                        stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            raise SystemExit("page_bench: kq7sim printed no port")
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(self.control_path)
        self.answers = self.control.makefile("r")

    def world(self, line):
        self.control.sendall((line + "\n").encode())
        answer = self.answers.readline().strip()
        if answer != "ok":
            raise SystemExit("page_bench: %s: %s" % (line, answer))

    def stop(self):
        self.answers.close()
        self.control.close()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        self.process.stdout.close()


class Daemon:
    def __init__(self, kq7d, folder, port, *options):
        self.socket_path = os.path.join(folder, "kq7d.sock")
        self.process = subprocess.Popen(
            [kq7d, "--socket", self.socket_path, "--http=127.0.0.1:0", *options, port],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.process.stderr:
            if "serving the page on " in line:
                self.url = line.split("serving the page on ", 1)[1].strip()
                break
        else:
            raise SystemExit("page_bench: kq7d did not serve the page")
        # The rest of its log is read, so that kq7d never waits on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.http_port = parsed.hostname, parsed.port

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)


def chromium(folder):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("KQ7_CHROMIUM") or shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + folder):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = os.environ.get("KQ7_CHROMEDRIVER") or shutil.which("chromedriver")
    return webdriver.Chrome(service=Service(driver), options=options)


def wait(predicate, timeout=10.0, step=0.005):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise SystemExit("page_bench: timed out")
        time.sleep(step)


OBSERVE = """
window.kq7Stamps = [];
const level = document.getElementById('pin0-level');
new MutationObserver(() => kq7Stamps.push([performance.now(), level.textContent]))
    .observe(level, {childList: true, characterData: true, subtree: true});"""


def clock_offset(driver):
    """time.monotonic() - performance.now()/1000, from the shortest of 20 round trips, and
    half that round trip (the offset's uncertainty), both in seconds."""
    best = None
    for _ in range(20):
        before = time.monotonic()
        now = driver.execute_script("return performance.now();") / 1000
        after = time.monotonic()
        if best is None or after - before < best[1]:
            best = ((before + after) / 2 - now, after - before)
    return best[0], best[1] / 2


def latency(kq7sim, kq7d, period_ms, changes):
    folder = tempfile.mkdtemp(prefix="kq7-page-bench-")
    sim = Sim(kq7sim, folder)
    daemon = Daemon(kq7d, folder, sim.port, "--http-watch", "pins=%dms" % period_ms,
                    "--http-watch", "counter=1440min")
    driver = chromium(os.path.join(folder, "chromium"))
    try:
        driver.get(daemon.url)
        level = lambda: driver.execute_script(
            "return document.getElementById('pin0-level').textContent;")
        wait(lambda: level() == "low")
        driver.execute_script(OBSERVE)
        offset, uncertainty = clock_offset(driver)
        times = []
        for i in range(changes):
            high = i % 2 == 0
            time.sleep(random.uniform(0, period_ms / 1000))
            written = time.monotonic()
            sim.world("pin 0 %d" % high)
            want = "high" if high else "low"
            stamps = []
            wait(lambda: stamps.extend(driver.execute_script(
                "const s = kq7Stamps; kq7Stamps = []; return s;")) or any(
                    text == want for _, text in stamps))
            shown = next(t for t, text in stamps if text == want) / 1000 + offset
            times.append((shown - written) * 1000)
            time.sleep(period_ms / 1000)  # the next change starts after the next poll
        return times, uncertainty * 1000
    finally:
        driver.quit()
        daemon.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def event_clients(host, port, count):
    """A child process holding count /api/events streams, reading them as they come; it prints
    'open' once each has had its first event, then reads until its standard input closes."""
    code = r"""
import selectors, socket, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sel = selectors.DefaultSelector()
started = set()
last = {}
for i in range(count):
    s = socket.create_connection((host, port))
    s.sendall(("GET /api/events HTTP/1.1\r\nHost: %s:%d\r\nAccept: text/event-stream\r\n\r\n"
               % (host, port)).encode())
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
sel.register(sys.stdin, selectors.EVENT_READ, None)
told = False
while True:
    for key, _ in sel.select():
        if key.data is None:
            sys.exit(0)
        data = key.fileobj.recv(65536)
        if not data:
            sys.exit("an event stream ended: %r" % last.get(key.data))
        last[key.data] = data
        if b"event: " in data:
            started.add(key.data)
    if not told and len(started) == count:
        print("open", flush=True)
        told = True
"""
    child = subprocess.Popen([sys.executable, "-c", code, host, str(port), str(count)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if child.stdout.readline().strip() != "open":
        raise SystemExit("page_bench: the event clients did not all get their first event")
    return child


def request_times(socket_path, count):
    """Each of count requests' time on kq7d's socket, in microseconds."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(socket_path)
        answers = s.makefile("rb")
        took = []
        for _ in range(count + 20):
            start = time.perf_counter_ns()
            s.sendall(b"a2d 3\n")
            answer = answers.readline()
            took.append((time.perf_counter_ns() - start) / 1000)
            if not answer.strip().isdigit():
                raise SystemExit("page_bench: kq7d answered %r" % answer)
        return took[20:]  # after a few to warm up


def event_load(kq7sim, kq7d, rounds):
    folder = tempfile.mkdtemp(prefix="kq7-page-bench-")
    sim = Sim(kq7sim, folder, "--a2d", "3=sine:1000:0:1023")
    daemon = Daemon(kq7d, folder, sim.port, "--http-watch", "a2d/3=50ms",
                    "--http-watch", "pins=50ms")
    results = {0: [], EVENT_CLIENTS: []}
    try:
        for _ in range(rounds):
            order = [0, EVENT_CLIENTS]
            random.shuffle(order)
            for clients in order:
                child = event_clients(daemon.host, daemon.http_port, clients) if clients else None
                try:
                    results[clients].append(statistics.median(
                        request_times(daemon.socket_path, REQUESTS)))
                finally:
                    if child:
                        child.stdin.close()
                        child.wait(timeout=20)
                        child.stdout.close()
                        if child.returncode != 0:
                            raise SystemExit("page_bench: an event client failed")
                        # kq7d learns that a stream was closed when a write to it fails,
                        # the second event after the close: a second's events at 50 ms.
                        time.sleep(1)
        return results
    finally:
        daemon.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    kq7sim, kq7d = sys.argv[1], sys.argv[2]
    changes = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    try:
        import selenium  # noqa: F401
        browser = (os.environ.get("KQ7_CHROMIUM") or shutil.which("chromium")) and (
            os.environ.get("KQ7_CHROMEDRIVER") or shutil.which("chromedriver"))
    except ImportError:
        browser = False
    if browser:
        print("input change in kq7sim to the page's DOM, %d changes a period:" % changes)
        for period in PERIODS_MS:
            times, uncertainty = latency(kq7sim, kq7d, period, changes)
            times.sort()
            print("  period %4d ms: median %6.1f ms, mean %6.1f ms, max %6.1f ms  (stamps ±%.1f ms)"
                  % (period, statistics.median(times), statistics.mean(times), times[-1],
                     uncertainty))
    else:
        print("the page's latency: left out (python3-selenium, chromium or chromium-driver missing)")
    results = event_load(kq7sim, kq7d, rounds)
    idle = statistics.median(results[0])
    busy = statistics.median(results[EVENT_CLIENTS])
    print("a2d on kq7d's socket, median of %d rounds' medians: %.1f us with no event client, "
          "%.1f us with %d: %.3f  (target <= 1.10)" % (rounds, idle, busy, EVENT_CLIENTS,
                                                        busy / idle))
    print("  rounds, no event client: %s" % " ".join("%.0f" % t for t in results[0]))
    print("  rounds, %d event clients: %s" % (EVENT_CLIENTS, " ".join(
        "%.0f" % t for t in results[EVENT_CLIENTS])))


if __name__ == "__main__":
    main()
