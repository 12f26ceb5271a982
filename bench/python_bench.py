#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module's cost per command against the C++ API's and against pyserial's, on one
kq7sim pseudo-terminal in one run: for setled and a2d, rounds of COUNT calls from Python
(kq7.Board), from C++ (kq7_api_bench, kq7::board) and from Python through pyserial (serial.Serial
writing the bytes kq7 sends), in a shuffled order each round so that a slow spell of the machine
does not fall on one side; medians of the rounds' nanoseconds per call, by the clock and in the
calling thread's CPU time (which leaves out the waits for the simulator and the scheduler), and
their ratios. The simulator runs on one CPU and every side on another, so that none gets a
better place next to the simulator than the others.

What each side's call does on the line (strace shows it):
  setled  kq7.Board and kq7::board: poll(2) for POLLOUT, then write(2) of 0C or 0D;
          pyserial: write(2) of the same byte, then select(2) for writable; neither drains.
  a2d     kq7.Board and kq7::board: tcflush(TCIFLUSH), poll and write(2) of 36 (channel 3),
          then poll and read(2) for each of the reply's two bytes;
          pyserial: reset_input_buffer() (the same tcflush), write(36) as above, read(2): select
          and read(2) until both bytes are in, most often one read. The reply is left as bytes.
All open the port the same way: 57600 baud 8N1, RTS/CTS, raw, an exclusive lock, a 5 s timeout
on each read and write.
Usage: python_bench.py KQ7SIM KQ7_API_BENCH [ROUNDS [COUNT]]   (PYTHONPATH finds kq7)"""
import os
import random
import statistics
import subprocess
import sys
import time

import kq7

try:
    import serial
except ImportError:
    serial = None

CHANNEL = 3  # a2d(3) sends 36
REPLY = 1023


def python_side(port, op, count):
    with kq7.Board(port, timeout=5) as board:
        if op == "setled":
            setled = board.setled
            cpu, start = time.thread_time_ns(), time.perf_counter_ns()
            for i in range(count):
                setled(i & 1)
        else:
            a2d = board.a2d
            cpu, start = time.thread_time_ns(), time.perf_counter_ns()
            for _ in range(count):
                a2d(CHANNEL)
        took = (time.perf_counter_ns() - start) / count, (time.thread_time_ns() - cpu) / count
        if op == "a2d" and a2d(CHANNEL) != REPLY:
            raise SystemExit("python_bench: kq7.Board read a wrong reply")
        return took


def pyserial_side(port, op, count):
    with serial.Serial(port, baudrate=57600, bytesize=serial.EIGHTBITS,
                       parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE, rtscts=True,
                       timeout=5, write_timeout=5, exclusive=True) as line:
        write = line.write
        if op == "setled":
            leds = (bytes([0x0C]), bytes([0x0D]))  # setled(0), setled(1)
            cpu, start = time.thread_time_ns(), time.perf_counter_ns()
            for i in range(count):
                write(leds[i & 1])
        else:
            request = bytes([0x30 + 2 * CHANNEL])
            drop_input, read = line.reset_input_buffer, line.read
            cpu, start = time.thread_time_ns(), time.perf_counter_ns()
            for _ in range(count):
                drop_input()
                write(request)
                reply = read(2)
        took = (time.perf_counter_ns() - start) / count, (time.thread_time_ns() - cpu) / count
        if op == "a2d" and reply != REPLY.to_bytes(2, "big"):
            raise SystemExit("python_bench: pyserial read %r" % reply)
        return took


def cpp_side(api_bench, port, op, count):
    out = subprocess.run([api_bench, port, op, str(count)], check=True, capture_output=True,
                         text=True).stdout
    wall, cpu = out.split()
    return float(wall), float(cpu)


def main():
    sim_path, api_bench = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    cpus = sorted(os.sched_getaffinity(0))
    sim_cpus, bench_cpus = ({cpus[-1]}, {cpus[-2]}) if len(cpus) > 1 else (set(cpus), set(cpus))
    os.sched_setaffinity(0, bench_cpus)  # the C++ side inherits it
    sim = subprocess.Popen([sim_path, "--a2d", "%d=%d" % (CHANNEL, REPLY)],
                           stdout=subprocess.PIPE, text=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, sim_cpus))
    port = sim.stdout.readline().strip()
    sides = {"python": lambda op, n: python_side(port, op, n),
             "c++": lambda op, n: cpp_side(api_bench, port, op, n)}
    if serial:
        sides["pyserial"] = lambda op, n: pyserial_side(port, op, n)
    try:
        times = {}
        runs = [(side, op) for side in sides for op in ("setled", "a2d")]
        for _ in range(rounds):
            random.shuffle(runs)
            for side, op in runs:
                n = count if op == "setled" else count // 10
                times.setdefault((side, op), []).append(sides[side](op, n))
    finally:
        sim.terminate()
        sim.wait()
    print("per command, median of %d rounds (ns), %s:" % (rounds, sys.version.split()[0]))
    for op in ("setled", "a2d"):
        for i, clock in enumerate(("clock", "CPU")):
            t = {side: statistics.median(r[i] for r in times[(side, op)]) for side in sides}
            print("  %-7s %-5s Python %9.1f   C++ %9.1f   Python / C++ %.3f  (target <= 1.25)"
                  % (op, clock, t["python"], t["c++"], t["python"] / t["c++"]))
            if serial:
                print("  %-7s %-5s Python %9.1f   pyserial %9.1f   Python / pyserial %.3f"
                      "  (target <= 0.5)"
                      % (op, clock, t["python"], t["pyserial"], t["python"] / t["pyserial"]))
    if not serial:
        print("pyserial: not installed for %s (Debian: python3-serial)" % sys.executable)


if __name__ == "__main__":
    main()
