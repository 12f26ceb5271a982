// SPDX-License-Identifier: MIT
#include "errors.h"

#include "kq7.h"

#include <cerrno>
#include <pybind11/pybind11.h>
#include <sstream>
#include <system_error>

namespace kq7py {

namespace {

std::string text_of(int err, const std::string &path, std::optional<double> timeout) {
    std::string text = std::generic_category().message(err);
    switch (err) {
    case EACCES:
    case EPERM: {
        // Only when a group is what the user lacks: the library says which, and what to do.
        char hint[512];
        if (kq7_permission_hint(path.c_str(), hint, sizeof hint) > 0)
            return text + " (" + hint + ")";
        return text;
    }
    case EBUSY: {
        char hint[256];
        if (kq7_busy_hint(path.c_str(), hint, sizeof hint) > 0)
            return text + " (" + hint + ")";
        return text + " (another program has the port open)";
    }
    case ETIMEDOUT: {
        std::ostringstream s;
        s << "no answer from the board within " << timeout.value_or(0) << " s";
        return s.str();
    }
    default:
        return text;
    }
}

} // namespace

void raise_os_error(int err, const std::string &path, std::optional<double> timeout,
                    const std::string &detail) {
    // A board on a broker is no terminal device: the library gives it no group's hint, and its
    // reasons are the broker's, in detail.
    // Where the library has said more (a busy port's holder, say), its words stand alone: the
    // module's own guess beside them would only repeat them.
    std::string text = detail.empty() || err == ETIMEDOUT ? text_of(err, path, timeout)
                                                          : std::generic_category().message(err);
    if (!detail.empty())
        text += " (" + detail + ")";
    // OSError's constructor picks the subclass that matches err, as open() does in Python.
    PyObject *e = PyObject_CallFunction(PyExc_OSError, "isN", err, text.c_str(),
                                        PyUnicode_DecodeFSDefault(path.c_str()));
    if (e) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
        Py_DECREF(e);
    }
    throw pybind11::error_already_set();
}

} // namespace kq7py
