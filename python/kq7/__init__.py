"""Drives a kq7 I/O controller board on a serial line; see help(kq7.Board)."""
from ._kq7 import Board, Port, ports, __doc__  # noqa: F401

__all__ = ["Board", "Port", "ports"]
