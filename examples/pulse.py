#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fades the board's main PWM output up over a second and down over a second, again and again,
until Ctrl-C.  Usage: pulse.py PORT
On the simulated board: kq7sim -- python3 examples/pulse.py"""
import signal
import sys

import kq7

if len(sys.argv) < 2:
    sys.exit("Usage: pulse.py port")
try:
    with kq7.Board(sys.argv[1], timeout=5) as board, kq7.PWMOutput(board) as output:
        output.pulse(fade_in_time=1.0, fade_out_time=1.0)  # in the background
        signal.pause()
except KeyboardInterrupt:
    sys.exit(130)
except OSError as e:
    sys.exit("%s: %s" % (sys.argv[1], e.strerror or e))
