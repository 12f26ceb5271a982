// SPDX-License-Identifier: MIT
// kq7.ports() and kq7.Port: the serial ports with a board on them, found by the library
// (kq7_find), as kq7ctl find lists them.
#pragma once

#include <pybind11/pybind11.h>

namespace kq7py {

void define_ports(pybind11::module_ &m);

} // namespace kq7py
