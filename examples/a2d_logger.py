#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Logs A/D readings as CSV: a header, then one row per reading time, with the seconds since
the first and each channel's raw reading (in the board's units) and, given --full-scale, its
value (raw / full scale). Runs until --count rows are written or Ctrl-C; each row is written
whole, at once.

Usage: a2d_logger.py [--channels 0,1] [--interval SECONDS] [--count N] [--full-scale F]
                     [--output FILE] PORT
On the simulated board: kq7sim --a2d 0=512 -- python3 examples/a2d_logger.py --count 5"""
import argparse
import csv
import itertools
import sys
import time
from typing import List, Optional, TextIO

import kq7


def channels(text: str) -> List[int]:
    try:
        result = [int(c) for c in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("not a list of channels: %r" % text) from None
    if any(not 0 <= c <= 7 for c in result):
        raise argparse.ArgumentTypeError("channels are 0..7: %r" % text)
    return result


def log(board: kq7.Board, out: TextIO, chosen: List[int], interval: float,
        count: Optional[int], full_scale: Optional[float]) -> None:
    inputs = [kq7.AnalogInput(board, c, full_scale=full_scale) for c in chosen]
    writer = csv.writer(out)
    header = ["seconds"] + ["a2d%d" % c for c in chosen]
    if full_scale:
        header += ["value%d" % c for c in chosen]
    writer.writerow(header)
    out.flush()
    start = time.monotonic()
    for row in itertools.count() if count is None else range(count):
        # Each row at its own time from the start, so that the rows do not drift.
        time.sleep(max(0.0, start + row * interval - time.monotonic()))
        raw = [i.raw for i in inputs]
        line = ["%.3f" % (time.monotonic() - start)] + [str(r) for r in raw]
        if full_scale:
            line += ["%.4f" % (r / full_scale) for r in raw]
        writer.writerow(line)
        out.flush()


parser = argparse.ArgumentParser(description="Logs A/D readings as CSV.")
parser.add_argument("--channels", type=channels, default=[0], help="e.g. 0,3 (default 0)")
parser.add_argument("--interval", type=float, default=1.0, help="seconds between rows (1)")
parser.add_argument("--count", type=int, help="rows to write (default: until Ctrl-C)")
parser.add_argument("--full-scale", type=float, help="the raw reading that is 1.0")
parser.add_argument("--output", help="the CSV file (default: standard output)")
parser.add_argument("port")
args = parser.parse_args()

try:
    with kq7.Board(args.port, timeout=5) as board:
        if args.output:
            with open(args.output, "w", newline="") as f:
                log(board, f, args.channels, args.interval, args.count, args.full_scale)
        else:
            log(board, sys.stdout, args.channels, args.interval, args.count, args.full_scale)
except KeyboardInterrupt:
    sys.exit(130)
except OSError as e:
    sys.exit("%s: %s" % (e.filename or args.port, e.strerror or e))
