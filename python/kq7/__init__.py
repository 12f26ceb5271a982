# SPDX-License-Identifier: MIT
"""Drives a kq7 I/O controller board on a serial line; see help(kq7.Board)."""
import datetime
from typing import List, NamedTuple, Optional

from ._kq7 import Board, Port, _boards, ports, __doc__, __version__  # noqa: F401
from .devices import LED, AnalogInput, Counter, DigitalInputPin, DigitalOutputPin, PWMOutput
from ._button import Button
from ._world import World, sim_board

__doc__ = (__doc__ or "") + """

Device objects over a Board, each with its own help: LED, PWMOutput, DigitalOutputPin,
DigitalInputPin, Button, AnalogInput, Counter (see help(kq7.devices)); an output follows
another object's values with led.source = button. kq7.Board("sim:") is a simulated board inside
the program, for tests, with its world in board.world (see help(kq7.World)).

    led = kq7.LED(board)
    led.blink(on_time=0.5, off_time=0.5)   # seconds, in the background until led.close()"""

__all__ = ["Board", "BoardStatus", "Port", "boards", "ports", "LED", "PWMOutput",
           "DigitalOutputPin", "DigitalInputPin", "AnalogInput", "Counter", "Button", "World",
           "sim_board"]


class BoardStatus(NamedTuple):
    """A board on a broker, as its kq7d last told: online or not, since when (UTC)."""
    name: str
    online: bool
    version: Optional[str]
    since: Optional[datetime.datetime]


def boards(url: str, timeout: Optional[float] = None, mqtt_password_file: Optional[str] = None,
           mqtt_cafile: Optional[str] = None) -> List[BoardStatus]:
    """The boards on the broker at url (mqtt://[USER@]HOST[:PORT] or mqtts://...), sorted by
    name, from the status each kq7d leaves retained there. Each is a BoardStatus; open one with
    kq7.Board(url + "/" + status.name). Errors are raised as kq7.Board's are."""
    return [BoardStatus(name, online, version,
                        None if since is None else
                        datetime.datetime.fromtimestamp(since, datetime.timezone.utc))
            for name, online, version, since in _boards(url, timeout, mqtt_password_file,
                                                        mqtt_cafile)]
