// SPDX-License-Identifier: MIT
#include "ports.h"

#include "kq7.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <pybind11/stl.h>
#include <string>
#include <vector>

namespace py = pybind11;

namespace kq7py {

namespace {

struct Port {
    std::string path;
    std::string device;
    bool held = false;
    std::optional<int> check;
    std::optional<int> holder_pid;
    std::optional<std::string> holder;
    std::optional<std::string> socket;
};

const char port_doc[] = R"(A serial port found by kq7.ports().

path: the name to open, the /dev/serial/by-id/ link when there is one; device: the device node
it leads to; check: the board's check byte (None when held); held: True when another program
holds the port (nothing was sent to it), holder and holder_pid saying which when that can be
told; socket: the socket of the kq7d that serves the board there, which kq7.Board opens too
(None when there is none).)";

const char ports_doc[] =
    R"(The serial ports on which a board answers check, and those another program holds.

ports(paths=None, timeout=0.25) tries each port briefly, one at a time: paths (glob patterns
too), or else the usual names (/dev/serial0, /dev/serial1, /dev/ttyAMA*, /dev/ttyS*,
/dev/ttyUSB*, /dev/ttyACM* and the links in /dev/serial/by-id/), each device once. A port
another program holds is left alone. Returns a list of kq7.Port. Ports the user may not open
are left out with a RuntimeWarning that names the group to join, when that would mend it.)";

struct Search {
    std::vector<Port> found;
    // The ports the user may not open, by what stopped them.
    std::map<std::string, std::vector<std::string>> denied;
    bool interrupted = false;
};

int seen(const kq7_port *p, void *context) {
    Search &s = *static_cast<Search *>(context);
    if (p->state == KQ7_PORT_ANSWERS || p->state == KQ7_PORT_HELD) {
        Port port;
        port.path = p->path;
        port.device = p->device;
        port.held = p->state == KQ7_PORT_HELD;
        if (!port.held)
            port.check = p->check;
        if (p->holder_pid > 0)
            port.holder_pid = p->holder_pid;
        if (*p->holder)
            port.holder = p->holder;
        if (*p->socket)
            port.socket = p->socket;
        s.found.push_back(std::move(port));
    } else if (p->state == KQ7_PORT_FAILED && (p->error == EACCES || p->error == EPERM)) {
        std::string text = std::strerror(p->error);
        char hint[512];
        if (kq7_permission_hint(p->device, hint, sizeof hint) > 0)
            text += std::string(" (") + hint + ")";
        s.denied[text].push_back(p->path);
    }
    // Ctrl-C ends the search after this port: its handler runs here, in the main thread.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        s.interrupted = true;
        return 1;
    }
    return 0;
}

std::vector<Port> ports(const std::optional<std::vector<std::string>> &paths, double timeout) {
    double ms = std::ceil(timeout * 1000);
    if (!(timeout > 0) || !(ms <= INT_MAX))
        throw py::value_error("timeout must be a positive number of seconds");
    std::vector<const char *> candidates;
    if (paths) {
        for (const std::string &p : *paths)
            candidates.push_back(p.c_str());
        candidates.push_back(nullptr);
    }
    Search s;
    int result;
    int err;
    {
        py::gil_scoped_release unlocked;
        result = kq7_find(paths ? candidates.data() : nullptr, static_cast<int>(ms), seen, &s);
        err = errno;
    }
    if (s.interrupted)
        throw py::error_already_set();
    if (result < 0)
        throw std::system_error(err, std::generic_category(), "kq7.ports");
    for (const auto &[text, names] : s.denied) {
        std::string which = names.front();
        if (names.size() > 1)
            which += " and " + std::to_string(names.size() - 1) + " other port" +
                     (names.size() > 2 ? "s" : "");
        if (PyErr_WarnEx(PyExc_RuntimeWarning, (which + ": " + text).c_str(), 1) != 0)
            throw py::error_already_set(); // warnings made errors
    }
    return s.found;
}

std::string repr(const Port &p) {
    std::string r = "<kq7.Port " + py::repr(py::str(p.path)).cast<std::string>();
    if (p.held) {
        r += " held";
        if (p.holder)
            r += " by " + *p.holder;
        if (p.socket)
            r += ", socket " + py::repr(py::str(*p.socket)).cast<std::string>();
    } else {
        r += " check=" + std::to_string(*p.check);
    }
    return r + ">";
}

} // namespace

void define_ports(py::module_ &m) {
    py::class_<Port> port(m, "Port", port_doc);
    port.attr("__module__") = "kq7";
    port.def_readonly("path", &Port::path,
                      "The name to open: the /dev/serial/by-id/ link when there is one.")
        .def_readonly("device", &Port::device, "The device node, links resolved.")
        .def_readonly("held", &Port::held, "True when another program holds the port.")
        .def_readonly("check", &Port::check, "The board's check byte; None when held.")
        .def_readonly("holder_pid", &Port::holder_pid,
                      "The process holding the port, when that can be told; else None.")
        .def_readonly("holder", &Port::holder, "Its name, when that can be told; else None.")
        .def_readonly("socket", &Port::socket,
                      "The socket of the kq7d that serves a held port (kq7.Board opens it); "
                      "else None.")
        .def("__repr__", repr, "<kq7.Port '/dev/ttyAMA0' check=0>, or held by whom.");
    m.def("ports", ports, py::arg("paths") = py::none(), py::arg("timeout") = 0.25, ports_doc);
}

} // namespace kq7py
