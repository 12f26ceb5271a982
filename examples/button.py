#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Watches pin 0 as an input: prints each change of its level, and lights the LED while it is
high, until Ctrl-C.  Usage: button.py PORT"""
import signal
import sys

import kq7


def changed(high: bool) -> None:
    print("pin 0:", "high" if high else "low", flush=True)


if len(sys.argv) < 2:
    sys.exit("Usage: button.py port")
try:
    with kq7.Board(sys.argv[1], timeout=5) as board, kq7.LED(board) as led, \
            kq7.DigitalInputPin(board, 0) as button:
        button.when_changed = changed
        button.when_activated = led.on
        button.when_deactivated = led.off
        signal.pause()
except KeyboardInterrupt:
    sys.exit(130)
except OSError as e:
    sys.exit("%s: %s" % (sys.argv[1], e.strerror or e))
