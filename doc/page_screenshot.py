# SPDX-License-Identifier: MIT
"""Takes doc/page.png, kq7d's page on the simulated board, in headless Chromium:
    python3 doc/page_screenshot.py BUILD/bin doc/page.png
The board is set through the page's own API first (the LED, pins, PWM duties), its A/D channels
and pin 6 driven by the simulator's waves; kq7d keeps their samples for a few seconds before
the page is opened, which shows them at once (kq7d's history) on its shortest span."""
import os
import pathlib
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests" / "http"))
bin_dir, out = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
os.environ.setdefault("KQ7SIM", str(bin_dir / "kq7sim"))
os.environ.setdefault("KQ7D", str(bin_dir / "kq7d"))

import conftest  # noqa: E402  (the tests' kq7sim and kq7d)
import test_page  # noqa: E402  (the tests' Chromium)

with tempfile.TemporaryDirectory() as folder:
    folder = pathlib.Path(folder)
    (folder / "sim").mkdir()
    (folder / "kq7d").mkdir()
    sim = conftest.Sim(folder / "sim", ["--a2d", "3=sine:20000:100:900",
                                        "--a2d", "5=square:8000:200:700",
                                        "--pin", "6=square:3000", "--counter", "1234"])
    d = conftest.Daemon(folder / "kq7d", sim.path,
                        ["--http-watch", "a2d/3=100ms", "--http-watch", "a2d/5=200ms",
                         "--http-watch", "pins=100ms"])
    driver = test_page.chromium(str(folder / "profile"))
    try:
        driver.set_window_size(1100, 1700)
        for line in ["setled 1", "settris 0xf0", "high 0", "high 2", "pwm -1 180 0", "pwm 0 64 0",
                     "pwm 3 200 0", "pwm 6 32 0", "a2d 3"]:
            assert d.post(line)[0] == 200, line
        time.sleep(25)  # the waves' samples, kept by kq7d
        driver.get(d.url)
        time.sleep(1)
        driver.execute_script("""
            const span = document.getElementById('span');
            span.value = '60000';
            span.dispatchEvent(new Event('change'));""")
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1100, height + 80)
        time.sleep(1)
        driver.save_screenshot(str(out))
    finally:
        driver.quit()
        d.stop()
        sim.stop()
print("page_screenshot: " + str(out))
