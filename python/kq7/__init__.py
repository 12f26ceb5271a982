# SPDX-License-Identifier: MIT
"""Drives a kq7 I/O controller board on a serial line; see help(kq7.Board)."""
from ._kq7 import Board, Port, ports, __doc__, __version__  # noqa: F401
from .devices import LED, AnalogInput, Counter, DigitalInputPin, DigitalOutputPin, PWMOutput

__doc__ = (__doc__ or "") + """

Device objects over a Board, each with its own help: LED, PWMOutput, DigitalOutputPin,
DigitalInputPin, AnalogInput, Counter (see help(kq7.devices)).

    led = kq7.LED(board)
    led.blink(on_time=0.5, off_time=0.5)   # seconds, in the background until led.close()"""

__all__ = ["Board", "Port", "ports", "LED", "PWMOutput", "DigitalOutputPin", "DigitalInputPin",
           "AnalogInput", "Counter"]
