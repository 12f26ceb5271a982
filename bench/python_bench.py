#!/usr/bin/env python3
"""The Python module's cost per command against the C++ API's, on one kq7sim pseudo-terminal in
one run: for setled and a2d, rounds of COUNT calls from Python (kq7.Board) and from C++
(kq7_api_bench, kq7::board), in a shuffled order each round so that a slow spell of the machine
does not fall on one side; medians of the rounds' nanoseconds per call, by the clock and in the
calling thread's CPU time (which leaves out the waits for the simulator and the scheduler), and
their ratios. The simulator runs on one CPU and both sides on another, so that neither gets a
better place next to the simulator than the other.
Usage: python_bench.py KQ7SIM KQ7_API_BENCH [ROUNDS [COUNT]]   (PYTHONPATH finds kq7)"""
import os
import random
import statistics
import subprocess
import sys
import time

import kq7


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
                a2d(0)
        return ((time.perf_counter_ns() - start) / count, (time.thread_time_ns() - cpu) / count)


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
    sim = subprocess.Popen([sim_path, "--a2d", "0=1023"], stdout=subprocess.PIPE, text=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, sim_cpus))
    port = sim.stdout.readline().strip()
    try:
        times = {}
        runs = [(side, op) for side in ("python", "c++") for op in ("setled", "a2d")]
        for _ in range(rounds):
            random.shuffle(runs)
            for side, op in runs:
                n = count if op == "setled" else count // 10
                t = python_side(port, op, n) if side == "python" else cpp_side(api_bench, port, op, n)
                times.setdefault((side, op), []).append(t)
    finally:
        sim.terminate()
        sim.wait()
    print("per command, median of %d rounds (ns), %s:" % (rounds, sys.version.split()[0]))
    for op in ("setled", "a2d"):
        for i, clock in enumerate(("clock", "CPU")):
            py, cpp = (statistics.median(t[i] for t in times[(s, op)]) for s in ("python", "c++"))
            print("  %-7s %-5s Python %9.1f   C++ %9.1f   Python / C++ %.3f  (target <= 1.25)"
                  % (op, clock, py, cpp, py / cpp))


if __name__ == "__main__":
    main()
