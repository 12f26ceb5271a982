# SPDX-License-Identifier: MIT
"""pip builds kq7 from the source tree as the guide says, in two ways.

Through the Python package index, in a plain virtual environment: pip fetches the build
requirements pyproject.toml declares (setuptools, wheel, pybind11) into a build environment of
its own. Skipped, saying why, where the index cannot be reached.

Offline, as a user with a virtual environment would:
setuptools and pybind11 as the system has them (Debian: python3-setuptools, python3-pybind11),
so the environment that builds is made with --system-site-packages and pip runs with
--no-build-isolation and no package index. It installs the package there, and makes a wheel;
the wheel is installed into a second environment that has nothing but the standard library,
where the module imports from that environment alone and drives kq7sim.

The source tree is copied first: pip builds in the tree it is given (setuptools' build-pip/),
and the builds of CI share one tree."""
import os
import shutil
import socket
import subprocess
import sys
import urllib.parse
import zipfile

import pytest

import kq7

SOURCE = os.environ["KQ7_SOURCE_DIR"]


def copy_source(to):
    def ignored(folder, names):
        top = os.path.samefile(folder, SOURCE)
        return [n for n in names if n == "__pycache__" or
                top and (n.startswith("build") or n in (".git", "out"))]
    shutil.copytree(SOURCE, to, ignore=ignored, symlinks=True)


def run(tmp_path, *command, index=False):
    """command with an environment of its own: no PYTHONPATH (nor the test build's preloaded
    sanitizers), no pip configuration, no index (unless index), no cache; two compilers at a
    time."""
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "PIP_CONFIG_FILE": os.devnull, "PIP_NO_CACHE_DIR": "1",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "KQ7_BUILD_JOBS": "2"}
    if index:
        env.update({k: v for k, v in os.environ.items() if k in INDEX_VARIABLES})
    else:
        env["PIP_NO_INDEX"] = "1"
    r = subprocess.run([str(c) for c in command], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=500)
    assert r.returncode == 0, "%s\n%s\n%s" % (" ".join(map(str, command)), r.stdout, r.stderr)
    return r.stdout


# What says which index pip uses, and through which proxy: taken from the test's environment.
INDEX_VARIABLES = ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST", "HTTPS_PROXY",
                   "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                   "PIP_CERT", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE")


def index_unreachable():
    """Why pip's index cannot be reached from here, or None when a connection to it (or to the
    proxy) is made within a few seconds."""
    url = os.environ.get("PIP_INDEX_URL", "https://pypi.org/simple/")
    proxy = os.environ.get("HTTPS_PROXY") or os.environ.get("https_proxy")
    target = urllib.parse.urlsplit(proxy or url)
    port = target.port or (443 if target.scheme == "https" else 80)
    try:
        socket.create_connection((target.hostname, port), timeout=5).close()
    except OSError as e:
        return "the package index (%s) cannot be reached from here: %s:%d: %s" % (
            url, target.hostname, port, e.strerror or e)
    return None


# How a broker with nobody listening is refused: ECONNREFUSED from a module built with
# libmosquitto, ENOTSUP from one built without it.
BROKER_REACHED = r"""
import errno
try:
    kq7.boards("mqtt://127.0.0.1:1", timeout=5)
    print("listed")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
"""

# Run in the bare environment, with -I (no PYTHON* variables, no user site, no script folder).
BARE_CHECK = r"""
import sys, sysconfig
std = [sysconfig.get_path("stdlib"), sysconfig.get_path("platstdlib")]
for p in sys.path:
    inside = [d for d in [sys.prefix] + std if p == d or p.startswith(d + "/")]
    assert inside or p.endswith(".zip"), "outside the environment and the standard library: " + p
try:
    import pytest
    raise AssertionError("the system's packages are on sys.path")
except ModuleNotFoundError:
    pass
import kq7
assert kq7.__file__.startswith(sys.prefix + "/"), kq7.__file__
with kq7.Board(sys.argv[1], timeout=5) as board:
    kq7.LED(board, initial_value=True)
    assert board.check() == 0
print(kq7.__version__)
""" + BROKER_REACHED


def test_pip_installs_and_makes_a_wheel_that_imports_with_nothing_else(tmp_path, sim):
    source = tmp_path / "kq7"
    copy_source(source)
    before = set(os.listdir(source))
    builder = tmp_path / "builder"
    run(tmp_path, sys.executable, "-m", "venv", "--system-site-packages", builder)
    python = builder / "bin" / "python"

    run(tmp_path, python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", source)
    installed = run(tmp_path, python, "-I", "-c",
                    "import kq7; print(kq7.__file__); print(kq7.__version__)").split()
    assert installed[0].startswith(str(builder) + "/")
    assert installed[1] == kq7.__version__
    # setuptools kept to its folder, clear of build/, where CMake builds by default.
    assert set(os.listdir(source)) - before == {"build-pip"}

    run(tmp_path, python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
        "-w", tmp_path / "wheels", source)
    wheels = os.listdir(tmp_path / "wheels")
    assert len(wheels) == 1 and wheels[0].startswith("kq7-%s-" % kq7.__version__), wheels
    wheel = tmp_path / "wheels" / wheels[0]
    # The package holds what the CMake build's package folder holds.
    built = {f for f in os.listdir(os.path.dirname(kq7.__file__)) if f != "__pycache__"}
    with zipfile.ZipFile(wheel) as z:
        packaged = {n.split("/", 1)[1] for n in z.namelist() if n.startswith("kq7/")}
    assert packaged == built

    bare = tmp_path / "bare"
    run(tmp_path, sys.executable, "-m", "venv", bare)
    run(tmp_path, bare / "bin" / "python", "-m", "pip", "install", "--no-deps", wheel)
    sim.commands()
    out = run(tmp_path, bare / "bin" / "python", "-I", "-c", BARE_CHECK, sim.path)
    # The wheel reaches brokers as the CMake build's module does, linked alike.
    here = {}
    exec(BROKER_REACHED, {"kq7": kq7, "print": lambda text: here.setdefault("said", text)})
    assert out == kq7.__version__ + "\n" + here["said"] + "\n"
    assert [b for _, b in sim.commands()] == ["0d", "01"]


# The board inside the module, for the environment the index built: no kq7sim needed.
SIM_CHECK = r"""
import kq7
with kq7.Board("sim:check=9", timeout=5) as board:
    board.world.pin(1, 1)
    assert board.check() == 9 and board.input(1) == 1
print(kq7.__version__)
"""


def test_pip_install_in_a_plain_venv_takes_the_build_requirements_from_the_index(tmp_path):
    why = index_unreachable()
    if why:
        pytest.skip(why)
    source = tmp_path / "kq7"
    copy_source(source)
    plain = tmp_path / "plain"
    run(tmp_path, sys.executable, "-m", "venv", plain)
    python = plain / "bin" / "python"
    # Nothing to build with in the environment itself: pip's isolated build fetches it all.
    run(tmp_path, python, "-I", "-c",
        "import importlib.util as u; assert u.find_spec('pybind11') is None")
    run(tmp_path, python, "-m", "pip", "install", "--no-deps", source, index=True)
    assert run(tmp_path, python, "-I", "-c", SIM_CHECK) == kq7.__version__ + "\n"
