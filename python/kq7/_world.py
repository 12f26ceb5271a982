# SPDX-License-Identifier: MIT
"""The world around a simulated board (kq7.Board("sim:")): what drives its inputs, its faults,
what it does, and the trace of what it received. Every change takes effect at once, from any
thread, even while another waits for the board's reply."""
from typing import List, Optional, Union

from ._kq7 import Board

Level = Union[int, bool, str, None]


def _ms(name: str, seconds: float, least: float) -> int:
    ms = round(seconds * 1000)
    if not seconds * 1000 >= least or ms > 3600000:
        raise ValueError("%s must be %g to 3600 seconds" % (name, least / 1000))
    return ms


def _level(level: Level) -> str:
    if level is None or level == "z":
        return "z"
    if isinstance(level, str):
        return level  # a wave as kq7sim writes it: "square:40"
    return "1" if level else "0"


class World:
    """board.world of a sim: board:

        board = kq7.Board("sim:")
        board.world.pin(2, 1)              # drive input pin 2 high (0, 1, or None: released)
        board.world.square(0, period=0.04) # a square wave on pin 0, high first
        board.world.a2d(3, 512)            # A/D channel 3 reads 512
        board.world.silent(True)           # no replies from now on (TimeoutError)
        board.world.led                    # what the board does: its LED, pins, duties...
        board.world.trace()                # the lines of what it received, as kq7sim traces

    On any other board its methods raise OSError (ENOTSUP)."""

    def __init__(self, board: Board) -> None:
        self._board = board

    def request(self, line: str) -> None:
        """One request in kq7sim's words ("pin 2 1", "pins 0x0f", "a2d 0 sine:1000:0:1023",
        "counter 5", "silent on", "reply-delay 50"): ValueError saying what is wrong."""
        self._board._sim_request(line)

    # The inputs.
    def pin(self, pin: int, level: Level) -> None:
        """Drives input pin 0..7: 1 or True high, 0 or False low, None released (it then reads
        what was last written to it); a string is a wave as kq7sim takes it ("square:40")."""
        self.request("pin %d %s" % (pin, _level(level)))

    def pins(self, levels: Optional[int]) -> None:
        """Drives all eight pins to the bits of levels (0..255), or releases them (None)."""
        self.request("pins " + ("z" if levels is None else str(levels)))

    def square(self, pin: int, period: float) -> None:
        """A square wave on pin: high for the first half of each period (seconds, 0.002 up, in
        whole milliseconds), then low."""
        self.request("pin %d square:%d" % (pin, _ms("period", period, 2)))

    def a2d(self, channel: int, value: Union[int, str]) -> None:
        """A/D channel 0..7 reads value (0..65535), or a wave as kq7sim takes it
        ("square:200:0:1023", "sine:1000:0:1023")."""
        self.request("a2d %d %s" % (channel, value))

    def counter(self, value: int) -> None:
        """The counter's value, 0..65535."""
        self.request("counter %d" % value)

    # The faults, as kq7sim's --silent, --short-reply and --reply-delay.
    def silent(self, on: bool = True) -> None:
        """The board decodes but never replies: a query raises TimeoutError with a timeout."""
        self.request("silent " + ("on" if on else "off"))

    def short_reply(self, on: bool = True) -> None:
        """The board sends only the first byte of each word reply (OSError EPROTO)."""
        self.request("short-reply " + ("on" if on else "off"))

    def reply_delay(self, seconds: float) -> None:
        """Each reply comes this late (0 to 60 seconds, in whole milliseconds)."""
        if not 0 <= seconds <= 60:
            raise ValueError("reply_delay must be 0 to 60 seconds")
        self.request("reply-delay %d" % round(seconds * 1000))

    # What the board does.
    @property
    def led(self) -> bool:
        """True while the board's LED is on."""
        return self._board._sim_output("led") == 1

    @property
    def levels(self) -> int:
        """The pins' levels as the board reads them, a bit each."""
        return self._board._sim_output("pins")

    def level(self, pin: int) -> bool:
        """Pin 0..7's level as the board reads it: its own for an output, the world's for an
        input."""
        return self._board._sim_output("pin/%d" % pin) == 1

    @property
    def tris(self) -> int:
        """The board's tris byte: a bit each pin, 1 for an input."""
        return self._board._sim_output("tris")

    def duty(self, channel: int = -1) -> int:
        """The PWM duty of channel 0..7, or of the main output (-1)."""
        return self._board._sim_output("pwm/%d" % channel)

    def eeprom(self, address: int) -> int:
        """The EEPROM's byte at address, 0..65535."""
        return self._board._sim_output("eeprom/%d" % address)

    def trace(self) -> List[str]:
        """The lines of the board's trace not taken yet, oldest first, as kq7sim --trace writes
        them: "led on                                   0d", "world: pin 2 driven 1". The
        latest 10000 are kept."""
        return self._board._sim_trace()

    def commands(self) -> List[str]:
        """The trace's commands without their bytes, the world's lines left out: ["led on",
        "getpins -> 4"]."""
        return [line[:40].rstrip() for line in self.trace() if not line.startswith("world: ")]


def sim_board(timeout: Optional[float] = None, **options: Union[int, str, bool]) -> Board:
    """A simulated board opened with kq7sim's options of the board as keyword arguments, "_"
    for its "-": sim_board(timeout=1, check=0x5A, a2d="3=512", eeprom="/tmp/ee.bin",
    reply_delay=50, silent=True) opens "sim:check=90,a2d=3=512,eeprom=/tmp/ee.bin,
    reply-delay=50,silent". True gives a flag, False leaves it out; values are as kq7sim takes
    them (reply_delay in milliseconds). An option the board does not take raises OSError
    (EINVAL) as kq7.Board does; a value with a comma, ValueError."""
    words = []
    for name, value in options.items():
        if value is False:
            continue
        word = name.replace("_", "-")
        if value is not True:
            text = str(value)
            if "," in text:
                raise ValueError("%s: a sim: board's option may hold no comma: %r" % (name, text))
            word += "=" + text
        words.append(word)
    return Board("sim:" + ",".join(words), timeout=timeout)
