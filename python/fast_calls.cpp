// SPDX-License-Identifier: MIT
#include "fast_calls.h"

#include "kq7_operations.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kq7py {

namespace {

// Room for the table's operations: each method is its own C function (CPython gives a method
// no data of its own), made from a template for each index up to this many.
constexpr std::size_t max_operations = 48;

struct Method {
    const kq7_operation *op = nullptr;
    std::string doc;
    PyMethodDef def{};
};
std::array<Method, max_operations> methods;

// One operand as pybind11 takes an int: an int (or bool), or an object with __index__; never a
// float or a str. TypeError, as pybind11 raises, for one that is not, or does not fit a long.
bool operand_of(const Method &m, int i, PyObject *value, long &out) {
    int overflow = 0;
    if (PyLong_CheckExact(value)) { // the common case, without a new reference
        out = PyLong_AsLongAndOverflow(value, &overflow);
        if (!overflow)
            return true;
    }
    const char *name = m.op->operands[i].name;
    if (PyFloat_Check(value) || !(PyLong_Check(value) || PyIndex_Check(value))) {
        PyErr_Format(PyExc_TypeError, "%s(): %s must be an int, not %s", m.op->name, name,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    PyObject *number = PyNumber_Index(value);
    if (!number)
        return false;
    out = PyLong_AsLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (overflow) {
        PyErr_Format(PyExc_TypeError, "%s(): %s does not fit a C long", m.op->name, name);
        return false;
    }
    return !(out == -1 && PyErr_Occurred());
}

// The operands from the positional and keyword arguments, those not given taking the table's
// defaults: false with TypeError as a Python function raises it.
bool operands_of(const Method &m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 long (&operands)[3]) {
    const kq7_operation &op = *m.op;
    bool given[3] = {false, false, false};
    if (nargs > op.operand_count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d arguments (%zd given)", op.name,
                     op.operand_count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (!operand_of(m, static_cast<int>(i), args[i], operands[i]))
            return false;
        given[i] = true;
    }
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        const char *word = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        if (!word)
            return false;
        int i = 0;
        while (i < op.operand_count && std::strcmp(op.operands[i].name, word) != 0)
            ++i;
        if (i == op.operand_count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", op.name,
                         word);
            return false;
        }
        if (given[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", op.name,
                         word);
            return false;
        }
        if (!operand_of(m, i, args[nargs + k], operands[i]))
            return false;
        given[i] = true;
    }
    for (int i = 0; i < op.operand_count; ++i) {
        if (given[i])
            continue;
        if (!op.operands[i].has_default) {
            PyErr_Format(PyExc_TypeError, "%s() missing its argument '%s'", op.name,
                         op.operands[i].name);
            return false;
        }
        operands[i] = op.operands[i].default_value;
    }
    return true;
}

PyObject *call(const Method &m, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames) {
    long operands[3] = {0, 0, 0};
    if (!operands_of(m, args, nargs, kwnames, operands))
        return nullptr;
    // The method's descriptor has checked that self is a kq7.Board; its C++ object is there
    // once __init__ has made it.
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    auto *board = static_cast<Board *>(instance->get_value_and_holder().value_ptr());
    if (!board) {
        PyErr_SetString(PyExc_TypeError, "kq7.Board.__init__() has not been called");
        return nullptr;
    }
    try {
        int result = board->call(*m.op, operands);
        if (m.op->reply == KQ7_REPLY_NONE)
            Py_RETURN_NONE;
        return PyLong_FromLong(result);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <std::size_t I>
PyObject *method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call(methods[I], self, args, nargs, kwnames);
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)>
functions(std::index_sequence<I...>) {
    return {&method<I>...};
}

} // namespace

void use_fast_calls(py::class_<Board> &cls) {
    static constexpr auto fast = functions(std::make_index_sequence<max_operations>{});
    std::size_t count = 0;
    const kq7_operation *ops = kq7_operations(&count);
    if (count > max_operations)
        throw std::logic_error("fast_calls.cpp: more operations than max_operations");
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    for (std::size_t i = 0; i < count; ++i) {
        Method &m = methods[i];
        m.op = &ops[i];
        m.doc = py::str(cls.attr(ops[i].name).attr("__doc__")).cast<std::string>();
        m.def.ml_name = ops[i].name;
        m.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast[i]));
        m.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        m.def.ml_doc = m.doc.c_str();
        py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &m.def));
        if (!descriptor)
            throw py::error_already_set();
        cls.attr(ops[i].name) = descriptor;
    }
    PyType_Modified(type);
}

} // namespace kq7py
