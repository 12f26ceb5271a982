// SPDX-License-Identifier: MIT
// The Python module kq7 (built as kq7._kq7): the class Board, with one method per operation of
// the library's table, named and with keyword names and defaults as the table has them.

#include "board.h"
#include "errors.h"
#include "fast_calls.h"
#include "kq7_operations.h"
#include "operation_text.h"
#include "ports.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <stdexcept>
#include <utility>

namespace py = pybind11;
using kq7py::Board;

namespace {

const char module_doc[] = R"(Drives a kq7 I/O controller board on a serial line.

    import kq7
    with kq7.Board("/dev/ttyAMA0", timeout=0.5) as board:
        board.resetall()
        board.pwm(-1, 128)
        print(board.a2d(3))

A board that a kq7d bridges to an MQTT broker is reached the same way, by its URL:
kq7.Board("mqtt://broker.lan/lab1"); kq7.boards("mqtt://broker.lan") lists a broker's boards.

kq7.ports() lists the serial ports on which a board answers, and those another program holds.

Errors are the standard exceptions: FileNotFoundError, PermissionError (naming the port's group
to join, usually dialout, when the user is not in it, or to log in again when the session began
before the user was added), TimeoutError, OSError with errno EBUSY for a port in use, ValueError
for an operand out of range (nothing is sent), OSError for a line that failed.)";

const char board_doc[] = R"(An open port with a kq7 board on it.

Board(path, timeout=None, shared=False) opens path (str or os.PathLike), sets the line to
57600 baud 8N1 with RTS/CTS, and keeps it until close() or the end of a with block, which put the
port's earlier settings back. timeout, in seconds, bounds each command: a board that does not
answer in time raises TimeoutError; None waits as long as it takes. shared=False takes the port
for this Board alone (another opener gets EBUSY); shared=True opens it alongside other shared
openers, while an exclusive user keeps it to itself.

path may also be a kq7d socket, or mqtt://[USER@]HOST[:PORT]/NAME (mqtts:// over TLS) for the
board a kq7d bridges to that broker as NAME: mqtt_password_file names the file whose first line
is the user's password (default: $KQ7_MQTT_PASSWORD_FILE), mqtt_cafile the authority that signed
the broker's certificate (default: the system's). A broker that cannot be reached raises
ConnectionRefusedError or OSError (EHOSTUNREACH), a refusal PermissionError, a board that is
not there or offline OSError with ENODEV.

Each board operation is a method; queries return the reply as int, output commands None. Calls
release the GIL while they wait, and several threads may share one Board: each gets its own
reply. A signal ends a wait at once: Ctrl-C raises KeyboardInterrupt, and the board stays
usable (the reply still owed is passed over when it comes); close() from another thread ends
the calls under way, which raise ValueError.)";

template <std::size_t> using operand_t = long;

// The I-th operand's py::arg, with its default when it is one of the trailing ones that have one.
template <std::size_t I, std::size_t Required> auto operand_arg(const kq7_operand &o) {
    if constexpr (I < Required)
        return py::arg(o.name);
    else
        return py::arg(o.name) = o.default_value;
}

template <std::size_t N, std::size_t Defaults, std::size_t... I>
void define(py::class_<Board> &cls, const kq7_operation &op, const std::string &doc,
            std::index_sequence<I...>) {
    const kq7_operation *p = &op;
    if (op.reply == KQ7_REPLY_NONE)
        cls.def(
            op.name,
            [p](Board &b, operand_t<I>... v) {
                const long operands[] = {v..., 0};
                b.call(*p, operands);
            },
            operand_arg<I, N - Defaults>(op.operands[I])..., doc.c_str());
    else
        cls.def(
            op.name,
            [p](Board &b, operand_t<I>... v) {
                const long operands[] = {v..., 0};
                return b.call(*p, operands);
            },
            operand_arg<I, N - Defaults>(op.operands[I])..., doc.c_str());
}

using Definer = void (*)(py::class_<Board> &, const kq7_operation &, const std::string &);

template <std::size_t N, std::size_t Defaults>
void define_operation(py::class_<Board> &cls, const kq7_operation &op, const std::string &doc) {
    define<N, Defaults>(cls, op, doc, std::make_index_sequence<N>{});
}

// One method per operation, for every shape the table can have: 0 to 3 operands, of which the
// last 0 to all have defaults.
void define_operations(py::class_<Board> &cls) {
    static const Definer definers[4][4] = {
        {define_operation<0, 0>},
        {define_operation<1, 0>, define_operation<1, 1>},
        {define_operation<2, 0>, define_operation<2, 1>, define_operation<2, 2>},
        {define_operation<3, 0>, define_operation<3, 1>, define_operation<3, 2>,
         define_operation<3, 3>},
    };
    std::size_t count = 0;
    const kq7_operation *ops = kq7_operations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const kq7_operation &op = ops[i];
        int defaults = kq7py::default_count(op);
        if (op.operand_count < 0 || op.operand_count > 3 || defaults < 0)
            throw std::logic_error(std::string("kq7: operation ") + op.name +
                                   " has a shape Python cannot take");
        definers[op.operand_count][defaults](cls, op, kq7py::docstring(op));
    }
}

// A timeout as seconds: None, or a number that is not a bool (True is not one second).
std::optional<double> seconds(const py::object &timeout) {
    if (timeout.is_none())
        return std::nullopt;
    if (py::isinstance<py::bool_>(timeout))
        throw py::type_error("timeout must be a number of seconds or None, not bool");
    double s = PyFloat_AsDouble(timeout.ptr());
    if (s == -1.0 && PyErr_Occurred())
        throw py::error_already_set(); // TypeError: not a number
    return s;
}

// kq7.boards(): the broker's boards as tuples, which the package makes BoardStatus of.
py::list boards(const std::string &url, const py::object &timeout_seconds,
                std::optional<std::string> password_file, std::optional<std::string> cafile) {
    std::optional<double> timeout = seconds(timeout_seconds);
    kq7::options o = kq7py::options_of(timeout, false);
    kq7_options c{};
    c.timeout_ms = static_cast<int>(o.timeout.count());
    c.mqtt_password_file = password_file ? password_file->c_str() : nullptr;
    c.mqtt_cafile = cafile ? cafile->c_str() : nullptr;
    kq7_board_status *list = nullptr;
    long count;
    int err = 0;
    std::string detail;
    {
        py::gil_scoped_release unlocked;
        count = kq7_list_boards(url.c_str(), &c, &list);
        if (count < 0) {
            err = errno;
            detail = kq7_error_detail();
        }
    }
    if (count < 0)
        kq7py::raise_os_error(err, url, timeout, detail);
    py::list out;
    for (long i = 0; i < count; ++i) {
        const kq7_board_status &b = list[i];
        out.append(py::make_tuple(b.name, b.online != 0,
                                  *b.version ? py::object(py::str(b.version)) : py::none(),
                                  b.since > 0 ? py::object(py::int_(b.since)) : py::none()));
    }
    kq7_free_board_list(list);
    return out;
}

} // namespace

PYBIND11_MODULE(_kq7, m) {
    m.doc() = module_doc;
    m.attr("__version__") = KQ7_VERSION; // the project's version, from CMake or setup.py
    py::class_<Board> board(m, "Board", board_doc);
    board.attr("__module__") = "kq7";
    board
        .def(py::init([](const std::filesystem::path &path, const py::object &timeout, bool shared,
                         std::optional<std::string> mqtt_password_file,
                         std::optional<std::string> mqtt_cafile) {
                 return new Board(path.string(), seconds(timeout), shared,
                                  mqtt_password_file.value_or(""), mqtt_cafile.value_or(""));
             }),
             py::arg("path"), py::arg("timeout") = py::none(), py::arg("shared") = false,
             py::arg("mqtt_password_file") = py::none(), py::arg("mqtt_cafile") = py::none(),
             "Opens and sets up the port; see the class's help.")
        .def("close", &Board::close,
             "Ends the calls other threads have under way, puts the port's earlier settings "
             "back once the output queued has gone, and closes it. Calling it again does "
             "nothing.")
        .def_property_readonly("closed", &Board::closed, "True once close() has run.")
        .def_property_readonly("path", &Board::path, "The port's path, as given.")
        .def("_reopened", &Board::reopened, py::arg("timeout"),
             "The same board opened again with the same options: a connection of its own.")
        .def("watch", &Board::watch, py::arg("reading"), py::arg("period"),
             "Through kq7d only (OSError ENOTSUP on a serial line): kq7d polls reading (pins, "
             "pin/N, a2d/C or counter) every period seconds, once however many watch it, and "
             "next_event() gives its value, first as it is, then at each change. ValueError for "
             "a reading or period kq7d does not take.")
        .def("unwatch", &Board::unwatch, py::arg("reading") = py::none(),
             "Ends the watch of reading, or every watch of this board when reading is None.")
        .def("next_event", &Board::next_event, py::arg("timeout") = py::none(),
             "The next (reading, value) of the watches, oldest first, or None when none came "
             "within timeout seconds (None: waits as long as it takes; 0: only one already "
             "come).")
        .def("_sim_request", &Board::sim_request, py::arg("request"),
             "A sim: board's world or faults changed, in kq7sim's words; see kq7.World.")
        .def("_sim_output", &Board::sim_output, py::arg("output"),
             "What a sim: board does: led, pins, pin/N, tris, arg, pwm/C or eeprom/ADDRESS.")
        .def("_sim_trace", &Board::sim_trace,
             "The lines of a sim: board's trace not taken yet, oldest first.")
        .def_property_readonly(
            "world",
            [](py::object self) { return py::module_::import("kq7._world").attr("World")(self); },
            "A simulated board's world (kq7.World): what drives its inputs, its faults, what it "
            "does and the trace of what it received. A board opened on \"sim:\" alone has "
            "one; on any other its methods raise OSError (ENOTSUP).")
        .def(
            "__enter__", [](py::object self) { return self; }, "Returns the board itself.")
        .def(
            "__exit__", [](Board &b, const py::args &) { b.close(); },
            "Closes the board; exceptions pass on.")
        .def("__repr__", [](const Board &b) {
            return "<kq7.Board " + py::repr(py::str(b.path())).cast<std::string>() +
                   (b.closed() ? " closed>" : ">");
        });
    define_operations(board);
    kq7py::use_fast_calls(board);
    m.def("_boards", &boards, py::arg("url"), py::arg("timeout") = py::none(),
          py::arg("mqtt_password_file") = py::none(), py::arg("mqtt_cafile") = py::none(),
          "The broker's boards as (name, online, version, since) tuples; see kq7.boards.");
    kq7py::define_ports(m);
}
