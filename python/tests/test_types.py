# SPDX-License-Identifier: MIT
"""The type hints and stubs as a type checker reads them: mypy --strict finds nothing wrong in
the package or the examples, and finds the calls that the hints rule out."""
import glob
import os
import subprocess
import sys

import kq7

PACKAGE_PARENT = os.path.dirname(os.path.dirname(kq7.__file__))
EXAMPLES = os.path.join(os.environ["KQ7_SOURCE_DIR"], "examples")


def mypy(tmp_path, *targets):
    env = {"PATH": os.environ["PATH"], "MYPYPATH": PACKAGE_PARENT, "HOME": str(tmp_path)}
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                           str(tmp_path / "cache"), *targets], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)


def test_the_package_and_the_examples_pass_mypy_strict(tmp_path):
    for targets in (["-p", "kq7"], sorted(glob.glob(os.path.join(EXAMPLES, "*.py")))):
        r = mypy(tmp_path, *targets)
        assert r.returncode == 0, r.stdout + r.stderr


WRONG = '''
import kq7
board = kq7.Board("/dev/ttyAMA0", timeout=1)
kq7.LED(board).blink(on_time="1")                      # line 4: a str for seconds
duty: str = kq7.PWMOutput(board).duty                  # line 5: duty is an int
kq7.DigitalInputPin(board, 0).wait_for_change(None) + 1  # fine: a bool
kq7.AnalogInput(board, 1).raw.upper()                  # line 7: raw is an int
kq7.Counter(board, scale=2).nonesuch                   # line 8: no such attribute
version: int = kq7.__version__                         # line 9: a str
board.pwm(-1, 128, arg=0, extra=1)                     # line 10: no such operand
'''


def test_mypy_finds_the_uses_the_hints_rule_out(tmp_path):
    (tmp_path / "wrong.py").write_text(WRONG)
    r = mypy(tmp_path, "wrong.py")
    lines = sorted({int(line.split(":")[1]) for line in r.stdout.splitlines()
                    if line.startswith("wrong.py:") and ": error:" in line})
    assert lines == [4, 5, 7, 8, 9, 10], r.stdout
