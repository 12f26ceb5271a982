#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A doorbell: the LED is lit while the button on pin 0 (to ground) is pressed, and each press
chimes twice on the main PWM output, until Ctrl-C.  Usage: doorbell.py PORT
Its test, examples/test_doorbell.py, runs it on a simulated board: pytest examples/"""
import signal
import sys
from typing import List

import kq7


def doorbell(board: kq7.Board) -> List[kq7.devices.Device]:
    """Sets the doorbell up on board; its device objects, to close when done."""
    button = kq7.Button(board, 0, bounce_time=0.02)
    led = kq7.LED(board)
    chime = kq7.PWMOutput(board, -1)
    led.source = button  # lit while pressed
    button.when_pressed = lambda: chime.blink(on_time=0.1, off_time=0.1, n=2)
    return [button, led, chime]


def main() -> None:
    if len(sys.argv) < 2:
        sys.exit("Usage: doorbell.py port")
    try:
        with kq7.Board(sys.argv[1], timeout=5) as board:
            devices = doorbell(board)
            try:
                signal.pause()
            finally:
                for device in devices:
                    device.close()
    except KeyboardInterrupt:
        sys.exit(130)
    except OSError as e:
        sys.exit("%s: %s" % (sys.argv[1], e.strerror or e))


if __name__ == "__main__":
    main()
