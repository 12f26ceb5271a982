# SPDX-License-Identifier: MIT
"""The generated stubs and the docstrings agree with the module's methods."""
import ast
import inspect
import os

import kq7

STUBS = os.path.join(os.path.dirname(kq7.__file__), "_kq7.pyi")


def stub_methods():
    tree = ast.parse(open(STUBS).read())
    board = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Board")
    return {f.name: f for f in board.body if isinstance(f, ast.FunctionDef)}


def module_signature(name):
    """pybind11's first docstring line: "pwm(self: kq7.Board, channel: int, ...) -> None"."""
    return getattr(kq7.Board, name).__doc__.splitlines()[0]


def test_every_method_of_the_module_has_its_stub_with_the_same_parameters():
    stubs = stub_methods()
    methods = [n for n, v in inspect.getmembers(kq7.Board) if not n.startswith("_")
               and callable(v)]
    assert len(methods) >= 26
    for name in methods:
        assert name in stubs, name
        f = stubs[name]
        args = f.args.args[1:]
        defaults = [None] * (len(args) - len(f.args.defaults)) + f.args.defaults
        params = ["self: kq7.Board"] + ["%s: %s" % (a.arg, ast.unparse(a.annotation)) +
                                        ("" if d is None else " = %r" % ast.literal_eval(d))
                                        for a, d in zip(args, defaults)]
        signature = module_signature(name)
        assert signature.startswith("%s(%s)" % (name, ", ".join(params))), signature
        assert signature.endswith("-> " + ast.unparse(f.returns))


def test_stubs_and_docstrings_tell_the_bytes_and_the_ranges():
    stubs = stub_methods()
    assert "Sends (hex): 11+2*pin" in ast.get_docstring(stubs["high"])
    assert "pin: 0..7" in kq7.Board.high.__doc__
    assert "arg: 0..65535, default 0" in kq7.Board.pwm.__doc__
    assert "scale: 1, 2, 4 or 8" in kq7.Board.setcounter.__doc__
    assert "reply word" in kq7.Board.a2d.__doc__
    assert "TimeoutError" in kq7.Board.check.__doc__
    assert "dialout" in kq7.__doc__
    assert "timeout" in kq7.Board.__doc__
