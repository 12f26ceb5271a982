#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The demo's fade in Python: resets the board, then fades its PWM output up and down for ever,
the LED showing each step's bit 0. Ctrl-C ends it.  Usage: fade.py PORT
On the simulated board: kq7sim -- python3 examples/fade.py"""
import sys
import time

import kq7

if len(sys.argv) < 2:
    sys.exit("Usage: fade.py port")
try:
    with kq7.Board(sys.argv[1]) as board:
        board.resetall()
        while True:
            for value in [*range(1, 256), *range(255, 0, -1)]:
                board.setled(value & 1)
                board.pwm(-1, value)
                time.sleep(0.05)
except KeyboardInterrupt:
    sys.exit(130)
except OSError as e:
    sys.exit("%s: %s" % (sys.argv[1], e.strerror))
