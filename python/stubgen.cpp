// SPDX-License-Identifier: MIT
// Writes the type stubs of the compiled module kq7._kq7 (kq7/_kq7.pyi) from the library's table
// of operations, so that editors complete and check every method as the module defines it.
//   kq7_pystubs OUTPUT

#include "kq7_operations.h"
#include "operation_text.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The docstring as a stub's indented triple-quoted block; the table's text has no quotes or
// backslashes of its own, but is escaped all the same.
std::string quoted(const std::string &text, const std::string &indent) {
    std::string s = indent + "\"\"\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            s += '\\';
        s += c;
    }
    // Indent every line after the first, leaving empty ones empty.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] != '\n')
            out += indent;
    }
    return out + "\"\"\"\n";
}

const char head[] =
    R"(# Generated from the library's table of operations when kq7 is built; do not edit.
import os
from types import TracebackType
from typing import List, Optional, Sequence, Tuple, Type, Union

from ._world import World

# The broker's boards as (name, online, version, since in Unix time); kq7.boards makes them
# BoardStatus.
def _boards(
    url: str,
    timeout: Optional[float] = None,
    mqtt_password_file: Optional[str] = None,
    mqtt_cafile: Optional[str] = None,
) -> List[Tuple[str, bool, Optional[str], Optional[int]]]: ...

class Port:
    """A serial port found by kq7.ports()."""
    @property
    def path(self) -> str: ...
    @property
    def device(self) -> str: ...
    @property
    def held(self) -> bool: ...
    @property
    def check(self) -> Optional[int]: ...
    @property
    def holder_pid(self) -> Optional[int]: ...
    @property
    def holder(self) -> Optional[str]: ...
    @property
    def socket(self) -> Optional[str]: ...

def ports(paths: Optional[Sequence[str]] = None, timeout: float = 0.25) -> List[Port]:
    """The serial ports on which a board answers check, and those another program holds."""

__version__: str

class Board:
    def __init__(
        self,
        path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
        timeout: Optional[float] = None,
        shared: bool = False,
        mqtt_password_file: Optional[str] = None,
        mqtt_cafile: Optional[str] = None,
    ) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> str: ...
    def _reopened(self, timeout: Optional[float]) -> "Board": ...
    def watch(self, reading: str, period: float) -> None: ...
    def unwatch(self, reading: Optional[str] = None) -> None: ...
    def next_event(self, timeout: Optional[float] = None) -> Optional[Tuple[str, int]]: ...
    def _sim_request(self, request: str) -> None: ...
    def _sim_output(self, output: str) -> int: ...
    def _sim_trace(self) -> List[str]: ...
    @property
    def world(self) -> "World": ...
    def __enter__(self) -> "Board": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
)";

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: kq7_pystubs OUTPUT\n");
        return 2;
    }
    std::ofstream out(argv[1]);
    out << head;
    std::size_t count = 0;
    const kq7_operation *ops = kq7_operations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const kq7_operation &op = ops[i];
        std::string params = kq7py::parameters(op);
        out << "    def " << op.name << "(self" << (params.empty() ? "" : ", ") << params << ") -> "
            << kq7py::result(op) << ":\n"
            << quoted(kq7py::docstring(op), "        ");
    }
    out.close();
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
