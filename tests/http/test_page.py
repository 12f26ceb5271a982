# SPDX-License-Identifier: MIT
"""kq7d's page in a real browser (headless Chromium, driven by Selenium) against kq7sim: it
loads cleanly, its controls put the right bytes on the line, pages see each other's changes,
the plot grows, and no other site, nor anyone without the password, can move the board."""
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
