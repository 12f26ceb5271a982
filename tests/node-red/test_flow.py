# SPDX-License-Identifier: MIT
"""examples/node-red/kq7-flow.json in a real Node-RED, pinned, installed from the npm registry
into the build folder: a mosquitto on 127.0.0.1, kq7d bridging kq7sim to it, Node-RED loading
the flow with its own MQTT nodes. The flow's inject nodes are fired through Node-RED's HTTP
admin API (POST /inject/ID); kq7sim's trace shows each one's bytes, and the flow's own GET /kq7
what it heard: the answer to its query, through an MQTT 5 response topic with its correlation
data, and the states of the board, an input's among them."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "http"))
from conftest import KQ7D, Sim, wait_for  # noqa: E402  (the page's tests' kq7sim)

# The Node-RED the flow is tested with (and written for): 4.0's last, which runs on the Node.js
# of Debian 12 (18).
NODE_RED = "4.0.9"
FLOW = pathlib.Path(__file__).resolve().parents[2] / "examples" / "node-red" / "kq7-flow.json"
MOSQUITTO = os.environ.get("KQ7_MOSQUITTO") or shutil.which("mosquitto") or "/usr/sbin/mosquitto"
NODE_RED_DIR = pathlib.Path(os.environ.get("KQ7_NODE_RED_DIR", "node-red")).resolve()
# What npm says when it cannot reach the registry.
UNREACHABLE = re.compile(r"ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|"
                         r"network|proxy|getaddrinfo|CERT_", re.I)


def node_red():
    """red.js of the pinned Node-RED, installed once into NODE_RED_DIR; or a skip, saying why."""
    red = NODE_RED_DIR / "node_modules" / "node-red" / "red.js"
    installed = NODE_RED_DIR / "node_modules" / "node-red" / "package.json"
    if installed.exists() and json.loads(installed.read_text())["version"] == NODE_RED:
        return red
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        pytest.skip("Node.js or npm not found (Debian: nodejs npm)")
    version = subprocess.run([node, "--version"], capture_output=True, text=True).stdout.strip()
    major, minor = (int(n) for n in version.lstrip("v").split(".")[:2])
    if (major, minor) < (18, 5):
        pytest.skip("Node-RED %s needs Node.js 18.5 or later, not %s" % (NODE_RED, version))
    NODE_RED_DIR.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--no-save",
                           "--prefix", str(NODE_RED_DIR), "node-red@" + NODE_RED],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        if UNREACHABLE.search(done.stderr):
            pytest.skip("npm cannot reach its registry: " + done.stderr.strip().splitlines()[-1])
        pytest.fail("npm install node-red@%s failed:\n%s" % (NODE_RED, done.stderr))
    return red


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Started:
    """A process listening on a port of its own: another port is tried when one taken meanwhile
    by something else stops it (the port is found free, then bound by the process)."""

    def __init__(self, command_for, listening, tries=5):
        for _ in range(tries):
            self.port = free_port()
            self.process = subprocess.Popen(command_for(self.port), stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, **listening[1])
            if wait_for(lambda: listening[0](self) or self.process.poll() is not None,
                        timeout=60) and self.process.poll() is None:
                return
            self.stop()
        pytest.fail("%s did not start" % command_for(0)[0])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            out, _ = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out


def get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return None, ""


def inject(port, node):
    request = urllib.request.Request("http://127.0.0.1:%d/inject/%s" % (port, node), data=b"",
                                     method="POST")
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.status


@pytest.fixture
def world(tmp_path):
    red = node_red()
    broker = Started(lambda port: [MOSQUITTO, "-c", str(write_conf(tmp_path, port))],
                     (lambda s: accepts(s.port), {}))
    (tmp_path / "sim").mkdir()
    sim = Sim(tmp_path / "sim", ["--pin", "5=1", "--a2d", "3=517"])
    kq7d = subprocess.Popen([KQ7D, "--socket", str(tmp_path / "kq7d.sock"), "--mqtt",
                             "mqtt://127.0.0.1:%d" % broker.port, "--mqtt-name", "lab1",
                             "--poll", "pins=100ms", sim.path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    user = tmp_path / "node-red"
    user.mkdir()
    environment = dict(os.environ, KQ7_MQTT_HOST="127.0.0.1", KQ7_MQTT_PORT=str(broker.port))
    flows = Started(lambda port: ["node", str(red), "--userDir", str(user), "--port", str(port),
                                  str(FLOW)],
                    (lambda s: get(s.port, "/kq7")[0] == 200, {"env": environment}))
    yield sim, flows
    log = flows.stop()
    kq7d.terminate()
    kq7d.wait(timeout=20)
    kq7d.stderr.close()
    sim.stop()
    broker.stop()
    print(log)


def write_conf(folder, port):
    path = folder / "mosquitto.conf"
    path.write_text("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n" % port)
    return path


def heard(flows):
    status, body = get(flows.port, "/kq7")
    return json.loads(body) if status == 200 else {"answers": {}, "states": {}}


def test_the_flow_drives_the_board_and_hears_its_answers_and_states(world):
    sim, flows = world
    # The flow is connected and subscribed once the input's retained state has come to it.
    assert wait_for(lambda: heard(flows)["states"].get("kq7/lab1/pin/5") == "ON", timeout=30), \
        heard(flows)
    sim.skip()
    for node, command in [("kq7-led-on", ("led on", "0d")),
                          ("kq7-pin3-high", ("high pin 3", "17")),
                          ("kq7-pwm2-half", ("pwm channel 2 duty 128", "64 c0")),
                          ("kq7-ask-a2d3", ("a2d channel 3 -> 517", "36"))]:
        assert inject(flows.port, node) == 200, node
        assert sim.saw(command), (node, command)
    # The query's answer came to the flow's response topic, with the correlation data it sent.
    assert wait_for(lambda: heard(flows)["answers"].get("a2d-3") == "517"), heard(flows)
    assert wait_for(lambda: heard(flows)["states"].get("kq7/lab1/led") == "ON"), heard(flows)
    assert wait_for(lambda: heard(flows)["states"].get("kq7/lab1/pwm/2") == "128"), heard(flows)
    # Pin 3 was made an output for its set topic, the other pins' directions left as they were.
    assert any(line.startswith("settris 0xf7 ") and line.endswith("03 fb") for line in sim.lines())
