#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Blinks the board's LED, half a second on and half a second off, until Ctrl-C.
Usage: blink.py PORT       On the simulated board: kq7sim -- python3 examples/blink.py"""
import signal
import sys

import kq7

if len(sys.argv) < 2:
    sys.exit("Usage: blink.py port")
try:
    with kq7.Board(sys.argv[1], timeout=5) as board, kq7.LED(board) as led:
        led.blink(on_time=0.5, off_time=0.5)  # in the background
        signal.pause()
except KeyboardInterrupt:
    sys.exit(130)
except OSError as e:
    sys.exit("%s: %s" % (sys.argv[1], e.strerror or e))
