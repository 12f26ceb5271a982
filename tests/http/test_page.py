# SPDX-License-Identifier: MIT
"""kq7d's page in a real browser (headless Chromium, driven by Selenium) against kq7sim: it
loads cleanly, its controls put the right bytes on the line, pages see each other's changes,
the plot grows and comes back after a reload, its CSV is its samples, an unknown duty is shown
as unknown, a slider keeps one request in flight, its log holds every request, and no other
site, nor anyone without the password, can move the board."""
import datetime
import http.server
import os
import shutil
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("KQ7_CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = os.environ.get("KQ7_CHROMEDRIVER") or shutil.which("chromedriver")
if not CHROMIUM or not CHROMEDRIVER:
    pytest.skip("Chromium or its driver not found (Debian: chromium chromium-driver; or set "
                "KQ7_CHROMIUM and KQ7_CHROMEDRIVER)", allow_module_level=True)

QUIET = ("--http-watch", "pins=1440min", "--http-watch", "counter=1440min")


def chromium(user_data_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + user_data_dir, "--window-size=1200,1800"):
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium's sandbox does not run as root
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


@pytest.fixture
def browser():
    """browser() starts a Chromium of its own (a fresh profile); each is quit at the end."""
    started = []

    def start():
        folder = tempfile.mkdtemp(prefix="kq7-chromium-")
        driver = chromium(folder)
        started.append((driver, folder))
        return driver

    yield start
    for driver, folder in started:
        driver.quit()
        shutil.rmtree(folder, ignore_errors=True)


def text_of(driver, element_id, text, timeout=10):
    """Waits until the element's text is text; fails with what it is instead."""
    try:
        WebDriverWait(driver, timeout).until(
            lambda d: d.find_element(By.ID, element_id).text == text)
    except Exception:
        pytest.fail("#%s shows %r, not %r" % (element_id, driver.find_element(By.ID, element_id).text,
                                              text))


def open_page(driver, url):
    driver.get(url)
    text_of(driver, "board-status", "board online")
    text_of(driver, "live-status", "live")


def severe(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def test_the_page_loads_with_no_console_error(board, daemon, browser):
    sim = board("--a2d", "3=512", "--counter", "77")
    d = daemon(sim, "--http-watch", "a2d/3=200ms")
    driver = browser()
    open_page(driver, d.url)
    text_of(driver, "counter", "77")
    text_of(driver, "a2d-3", "512")
    assert len(driver.find_elements(By.CSS_SELECTOR, "#pins tbody tr")) == 8
    text_of(driver, "pin0-direction", "input")  # as a board comes up: every pin an input
    assert driver.find_element(By.ID, "port").text == sim.path
    time.sleep(1)  # a moment for late errors (a failed resource, a script's exception)
    assert severe(driver) == []


def test_the_led_a_pin_and_a_slider_put_their_bytes_on_the_line(board, daemon, browser):
    sim = board()
    d = daemon(sim, *QUIET)
    driver = browser()
    open_page(driver, d.url)
    sim.skip()
    driver.find_element(By.ID, "led").click()
    assert sim.saw(("led on", "0d"))
    text_of(driver, "led", "on")
    driver.find_element(By.ID, "led").click()
    assert sim.saw(("led off", "0c"))
    text_of(driver, "led", "off")

    # Pin 0 made an output, then driven high.
    driver.find_element(By.ID, "pin0-direction").click()
    assert sim.saw(("settris 0xfe", "02 ff"))
    text_of(driver, "pin0-direction", "output")
    driver.find_element(By.ID, "pin0-level").click()
    assert sim.saw(("high pin 0", "11"))
    text_of(driver, "pin0-level", "high")

    # The main output's slider to its end, and channel 3's one step.
    driver.find_element(By.ID, "pwm").send_keys(Keys.END)
    assert sim.saw(("pwm channel -1 duty 254", "54 ff"))  # the main output's duty is 7 bits
    text_of(driver, "pwm-value", "254")  # as the board has it
    driver.find_element(By.ID, "pwm-3").send_keys(Keys.ARROW_RIGHT)
    assert sim.saw(("pwm channel 3 duty 1", "67 80"))
    text_of(driver, "pwm-3-value", "1")
    assert severe(driver) == []


def test_a_second_page_sees_the_first_ones_change(board, daemon, browser):
    sim = board()
    d = daemon(sim)
    first, second = browser(), browser()
    open_page(first, d.url)
    open_page(second, d.url)
    text_of(second, "led", "not known")
    first.find_element(By.ID, "led").click()
    text_of(second, "led", "on")
    WebDriverWait(second, 10).until(
        lambda b: "setled 1 → ok" in b.find_element(By.ID, "request-log").text)
    second.find_element(By.ID, "pwm-5").send_keys(Keys.END)
    text_of(first, "pwm-5-value", "255")
    # A request typed in the text box is answered on its page, and told to the other.
    box = first.find_element(By.ID, "request-line")
    box.send_keys("settris 0x0f gettris", Keys.ENTER)
    text_of(first, "request-answer", "settris 0x0f gettris → 15")
    text_of(second, "pin7-direction", "output")
    text_of(second, "pin0-direction", "input")


def levels(driver):
    return [driver.find_element(By.ID, "pin%d-level" % pin).text for pin in range(8)]


# What the world outside does to the pins, and the levels the page then shows, pin 0 first.
WORLD = [
    ("pin 2 1", ["low", "low", "high", "low", "low", "low", "low", "low"]),
    ("pins 0x81", ["high", "low", "low", "low", "low", "low", "low", "high"]),
    ("pin 7 0", ["high", "low", "low", "low", "low", "low", "low", "low"]),
]


def test_an_input_changed_in_the_simulator_shows_on_the_page(board, daemon, browser):
    sim = board(control=True)
    period = 0.2
    d = daemon(sim, "--http-watch", "pins=200ms", "--http-watch", "counter=1440min")
    driver = browser()
    open_page(driver, d.url)
    text_of(driver, "pin0-direction", "input")  # every pin an input, as the board comes up
    assert levels(driver) == ["low"] * 8
    for line, shown in WORLD:
        sim.world(line)
        # Within a few periods: the next poll, the event, the page's drawing, on a busy machine.
        try:
            WebDriverWait(driver, 10 * period, poll_frequency=0.02).until(
                lambda b: levels(b) == shown)
        except Exception:
            pytest.fail("after %r the page shows %r, not %r" % (line, levels(driver), shown))
        assert driver.find_element(By.ID, "pin0-lamp").get_attribute("class") == (
            "lamp on" if shown[0] == "high" else "lamp")
    assert severe(driver) == []


def test_the_plot_gains_points(board, daemon, browser):
    sim = board("--a2d", "3=600")
    d = daemon(sim, "--http-watch", "a2d/3=100ms")
    driver = browser()
    open_page(driver, d.url)
    points = lambda: int(driver.find_element(By.ID, "a2d-3-plot").get_attribute("data-points"))
    start = points()
    WebDriverWait(driver, 10).until(lambda _: points() >= start + 5)
    text_of(driver, "a2d-3", "600")
    # Something was drawn: the canvas is not blank.
    drawn = driver.execute_script("""
        const c = document.getElementById('a2d-3-plot');
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i]) return true;
        return false;""")
    assert drawn


class OtherSite:
    """Another origin, serving a page that tries to move the board through kq7d."""

    def __init__(self, folder, target):
        (folder / "attack.html").write_text("""<!DOCTYPE html>
<html><body>
<form id="form" method="post" action="%s/api/request" enctype="text/plain" target="sink">
  <input name="setled 1 #" value="">
</form>
<iframe name="sink"></iframe>
<script>
fetch("%s/api/request", {method: "POST", mode: "no-cors", body: "setled 1",
                         headers: {"Content-Type": "text/plain"}})
  .finally(() => {
    document.getElementById("form").submit();
    setTimeout(() => { document.title = "tried"; }, 500);
  });
</script>
</body></html>""" % (target, target))
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=str(folder))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/attack.html" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_request_from_another_origin_sends_nothing(board, daemon, browser, tmp_path):
    sim = board()
    d = daemon(sim, *QUIET)
    d.wait_polled()
    sim.skip()
    site = OtherSite(tmp_path, d.origin)
    try:
        driver = browser()
        driver.get(site.url)
        WebDriverWait(driver, 10).until(lambda b: b.title == "tried")
        time.sleep(0.5)
        assert sim.commands() == []
        assert d.state()["readings"]["led"] is None
    finally:
        site.close()


def test_without_the_password_a_request_is_refused_and_sends_nothing(board, daemon, browser,
                                                                     tmp_path):
    (tmp_path / "pw").write_text("s3cret\n")
    sim = board()
    d = daemon(sim, "--http-password-file", str(tmp_path / "pw"), "--verbose", *QUIET)
    d.wait_polled({"Authorization": "Basic a3E3OnMzY3JldA=="})  # kq7:s3cret
    sim.skip()
    # Nothing of kq7d's loads without the password: another site's page tries, with none.
    (tmp_path / "site").mkdir()
    site = OtherSite(tmp_path / "site", d.origin)
    try:
        driver = browser()
        driver.get(site.url)
        WebDriverWait(driver, 10).until(lambda b: b.title == "tried")
        time.sleep(0.5)
        assert sim.commands() == []
        refusals = [line for line in d.log if "POST /api/request: " in line]
        assert len(refusals) == 2 and all(": 401 " in line for line in refusals), refusals
    finally:
        site.close()
    # With it, the page works.
    driver.get(d.url.replace("://", "://kq7:s3cret@"))
    text_of(driver, "live-status", "live")
    driver.find_element(By.ID, "led").click()
    assert sim.saw(("led on", "0d"))


def data_points(driver, element_id):
    return int(driver.find_element(By.ID, element_id).get_attribute("data-points"))


def downloads_to(driver, folder):
    """Lets the page's downloads land in folder (headless Chromium keeps none otherwise)."""
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(folder)})


def test_the_plots_past_is_back_after_a_reload_and_in_a_second_browser(board, daemon, browser,
                                                                       tmp_path):
    sim = board("--a2d", "3=600", "--counter", "5", control=True)
    d = daemon(sim, "--http-watch", "a2d/3=100ms", "--http-watch", "counter=100ms")
    driver = browser()
    open_page(driver, d.url)
    WebDriverWait(driver, 10).until(lambda b: data_points(b, "a2d-3-plot") >= 15)
    sim.world("counter 9")
    WebDriverWait(driver, 10).until(lambda b: driver.find_element(By.ID, "counter").text == "9")
    before = data_points(driver, "a2d-3-plot")
    reloaded = time.time()
    driver.refresh()
    open_page(driver, d.url)
    # At once, not sampled again since: what kq7d kept.
    assert data_points(driver, "a2d-3-plot") >= before
    assert data_points(driver, "counter-plot") >= 2  # 5, then 9
    second = browser()
    open_page(second, d.url)
    assert data_points(second, "a2d-3-plot") >= before
    # The samples are from before the reload, at the times they were taken.
    downloads_to(driver, tmp_path)
    driver.find_element(By.ID, "a2d-3-csv").click()
    csv = tmp_path / "kq7-a2d-3.csv"
    assert wait_for_file(csv)
    rows = csv.read_text().splitlines()[1:]
    first = datetime.datetime.fromisoformat(rows[0].split(",")[0].replace("Z", "+00:00"))
    assert first.timestamp() < reloaded - 1
    assert severe(driver) == []


def wait_for_file(path, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists() and path.read_text().endswith("\n"):
            return True
        time.sleep(0.05)
    return False


def test_a_plots_csv_is_its_samples(board, daemon, browser, tmp_path):
    sim = board("--a2d", "3=600", control=True)
    d = daemon(sim, "--http-watch", "a2d/3=100ms")
    driver = browser()
    open_page(driver, d.url)
    WebDriverWait(driver, 10).until(lambda b: data_points(b, "a2d-3-plot") >= 5)
    sim.world("a2d 3 100")
    text_of(driver, "a2d-3", "100")
    WebDriverWait(driver, 10).until(lambda b: data_points(b, "a2d-3-plot") >= 12)
    downloads_to(driver, tmp_path)
    # The count and the click in one task of the page's: no sample comes between them.
    shown = driver.execute_script("""
        const n = Number(document.getElementById('a2d-3-plot').dataset.points);
        document.getElementById('a2d-3-csv').click();
        return n;""")
    csv = tmp_path / "kq7-a2d-3.csv"
    assert wait_for_file(csv)
    lines = csv.read_text().splitlines()
    assert lines[0] == "time,a2d/3"
    rows = [line.split(",") for line in lines[1:]]
    assert len(rows) == shown
    times = [datetime.datetime.fromisoformat(t.replace("Z", "+00:00")) for t, _ in rows]
    assert times == sorted(times)
    values = [int(v) for _, v in rows]
    # What the board read: 600, then 100 from when the world changed, nothing else.
    switch = values.index(100)
    assert switch > 0 and set(values[:switch]) == {600} and set(values[switch:]) == {100}, values


def test_an_unknown_duty_is_shown_as_unknown_not_as_0(board, daemon, browser):
    sim = board()
    d = daemon(sim, *QUIET)
    driver = browser()
    open_page(driver, d.url)
    # Nothing has set a duty: none is known (the board cannot be asked for one).
    for slider in ("pwm", "pwm-3"):
        text_of(driver, slider + "-value", "unknown")
        element = driver.find_element(By.ID, slider)
        assert "unknown" in element.get_attribute("class").split()
        assert element.get_attribute("aria-valuetext") == "unknown"
    text_of(driver, "led", "not known")
    # Set by another client, it is shown as the board has it.
    assert d.post("pwm 3 40 0")[0] == 200
    text_of(driver, "pwm-3-value", "40")
    slider = driver.find_element(By.ID, "pwm-3")
    assert "unknown" not in slider.get_attribute("class").split()
    assert slider.get_attribute("value") == "40"
    assert slider.get_attribute("aria-valuetext") is None
    assert "unknown" in driver.find_element(By.ID, "pwm").get_attribute("class").split()


# Every POST of the page held for a while, as a slow line or a busy board would: the page's
# requests in flight at once are counted.
SLOW_POSTS = """
window.kq7Test = { inFlight: 0, most: 0, sent: [] };
const realFetch = window.fetch;
window.fetch = (url, options) => {
  if (!options || options.method !== "POST") return realFetch(url, options);
  const t = window.kq7Test;
  t.sent.push(options.body);
  t.most = Math.max(t.most, ++t.inFlight);
  return new Promise((done) => setTimeout(done, 300))
    .then(() => realFetch(url, options)).finally(() => { --t.inFlight; });
};"""


def test_a_burst_of_slider_keys_keeps_one_request_in_flight_and_the_last_wins(board, daemon,
                                                                              browser):
    sim = board()
    d = daemon(sim, *QUIET)
    driver = browser()
    open_page(driver, d.url)
    driver.execute_script(SLOW_POSTS)
    sim.skip()
    driver.find_element(By.ID, "pwm-3").send_keys(*([Keys.ARROW_RIGHT] * 10))
    assert sim.saw(("pwm channel 3 duty 10", "66 85"), timeout=15)
    text_of(driver, "pwm-3-value", "10")
    test = driver.execute_script("return window.kq7Test")
    assert test["most"] == 1, test
    assert test["sent"][-1] == "pwm 3 10 0", test
    assert len(test["sent"]) < 10, test  # the values between were dropped
    time.sleep(0.5)
    sent = [c for c in sim.commands() if c[0].startswith("pwm channel 3")]
    assert sent == [], sent  # nothing after the last value: it was the last request


def log_lines(driver):
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#request-log li")]


def test_the_log_holds_queries_answers_refusals_and_others_changes(board, daemon, browser):
    sim = board("--a2d", "3=512")
    d = daemon(sim, *QUIET)
    driver = browser()
    open_page(driver, d.url)
    box = driver.find_element(By.ID, "request-line")
    box.send_keys("a2d 3", Keys.ENTER)
    text_of(driver, "request-answer", "a2d 3 → 512")
    box.clear()
    box.send_keys("a2d 9", Keys.ENTER)  # the page's server refuses it
    WebDriverWait(driver, 10).until(lambda b: any(l.startswith("a2d 9 → refused: ")
                                                  for l in log_lines(b)))
    driver.find_element(By.ID, "led").click()
    assert d.post("setled 0")[0] == 200  # another client's change
    WebDriverWait(driver, 10).until(lambda b: "setled 0 → ok" in log_lines(b))
    lines = log_lines(driver)
    assert "a2d 3 → 512" in lines
    assert lines.count("setled 1 → ok") == 1  # the page's own, once though the feed tells it too
    refused = driver.find_element(By.CSS_SELECTOR, "#request-log li.error")
    assert refused.text.startswith("a2d 9 → refused: ")
