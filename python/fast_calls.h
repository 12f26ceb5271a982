// SPDX-License-Identifier: MIT
// The operations' methods of kq7.Board called without pybind11's generic dispatch, which costs a
// short call (setled) half as much again as the C++ API's whole call.
#pragma once

#include "board.h"

#include <pybind11/pybind11.h>

namespace kq7py {

// Replaces each operation's method of cls, already defined through pybind11 (whose docstring,
// with its signature line, it keeps), by a method of CPython's own fast calling convention that
// takes the same positional and keyword arguments and raises the same exceptions.
void use_fast_calls(pybind11::class_<Board> &cls);

} // namespace kq7py
