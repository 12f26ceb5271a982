# SPDX-License-Identifier: MIT
"""The device objects against kq7sim: the bytes each one sends, as kq7sim decoded them, their
fades and blinks step by step, background work stopped by close() and at exit, and what they
do once closed or with a wrong operand."""
import os
import subprocess
import sys
import threading
import time

import pytest

import kq7


def then(obj, *steps):
    """Runs each step on obj: a method name, or (attribute, value) to set; returns obj."""
    for step in steps:
        if isinstance(step, tuple):
            setattr(obj, *step)
        else:
            getattr(obj, step)()
    return obj


def main_duty(duty):
    """The bytes of pwm(-1, duty): arg 0, then 54 80+(duty>>1)."""
    return "06 80 54 %02x" % (0x80 + (duty >> 1))


def duties(channel, values):
    return " ".join("06 80 %02x %02x" % (0x60 + 2 * channel + (d & 1), 0x80 + (d >> 1))
                    for d in values)


# name, what is done on a power-on board, the bytes it sends.
BYTES = [
    ("led_starts_off", lambda b: kq7.LED(b), "0c"),
    ("led_starts_on", lambda b: kq7.LED(b, initial_value=True), "0d"),
    ("led_on_toggle_off", lambda b: then(kq7.LED(b), "on", "toggle", "toggle", "off", "off"),
     "0c 0d 0c 0d 0c 0c"),
    ("led_value", lambda b: then(kq7.LED(b), ("value", True), ("value", False)), "0c 0d 0c"),
    ("pwm_main_starts_off", lambda b: kq7.PWMOutput(b), main_duty(0)),
    ("pwm_channel_starts_at_half", lambda b: kq7.PWMOutput(b, 3, 0.5), duties(3, [128])),
    ("pwm_duty", lambda b: then(kq7.PWMOutput(b, 3), ("duty", 201)), duties(3, [0, 201])),
    ("pwm_value_to_the_nearest_duty",
     lambda b: then(kq7.PWMOutput(b, 0), ("value", 0.1), ("value", 1.0)), duties(0, [0, 26, 255])),
    ("pwm_on_toggle_off", lambda b: then(kq7.PWMOutput(b, 7), "on", "toggle", "toggle", "off"),
     duties(7, [0, 255, 0, 255, 0])),
    ("output_pin_level_then_direction", lambda b: kq7.DigitalOutputPin(b, 2), "14 56 03 fd"),
    ("output_pin_starts_high", lambda b: kq7.DigitalOutputPin(b, 2, True), "15 56 03 fd"),
    ("output_pin_level_as_it_is", lambda b: kq7.DigitalOutputPin(b, 2, None), "56 03 fd"),
    ("output_pin_on_off_toggle", lambda b: then(kq7.DigitalOutputPin(b, 5, None), "on", "off",
                                                "toggle", ("value", False)),
     "56 03 ef 1b 1a 2a 1a"),
    ("output_pin_keeps_the_other_directions",
     lambda b: (b.settris(0x0F), kq7.DigitalOutputPin(b, 1, None)), "03 87 56 03 86"),
    ("output_pin_already_an_output",
     lambda b: (b.settris(0x00), kq7.DigitalOutputPin(b, 1, None)), "02 80 56"),
    ("output_pin_value_reads_the_pin", lambda b: kq7.DigitalOutputPin(b, 6, None).value,
     "56 03 df 2d"),
    ("input_pin_already_an_input", lambda b: kq7.DigitalInputPin(b, 4), "56"),
    ("input_pin_sets_its_bit_only",
     lambda b: (b.settris(0x01), kq7.DigitalInputPin(b, 4)), "03 80 56 03 88"),
    ("input_pin_value", lambda b: kq7.DigitalInputPin(b, 6).value, "56 2d"),
    ("analog_input_raw", lambda b: kq7.AnalogInput(b, 3).raw, "36"),
    ("analog_input_value", lambda b: kq7.AnalogInput(b, 5, full_scale=1000).value, "3a"),
    ("counter_as_it_is", lambda b: kq7.Counter(b), ""),
    ("counter_prescaler", lambda b: kq7.Counter(b, scale=8, flag=1), "0e 97"),
    ("counter_value", lambda b: kq7.Counter(b).value, "5a"),
    # Fades and blinks, to their end, step by step.
    ("pulse", lambda b: kq7.PWMOutput(b).pulse(0.1, 0.1, n=1, background=False),
     " ".join(main_duty(d) for d in [0, 51, 102, 153, 204, 255, 204, 153, 102, 51, 0])),
    ("pulse_twice_from_a_duty", lambda b: kq7.PWMOutput(b, 1, 0.5).pulse(0.02, 0.04, n=2,
                                                                        background=False),
     duties(1, [128, 0, 255, 128, 0, 255, 128, 0])),
    ("fade_up", lambda b: kq7.PWMOutput(b, 2).fade(0.5, 0.1, background=False),
     duties(2, [0, 26, 51, 77, 102, 128])),
    ("fade_down_from_where_it_is", lambda b: kq7.PWMOutput(b, 2, 1.0).fade(0, 0.1, False),
     duties(2, [255, 204, 153, 102, 51, 0])),
    ("fade_one_step_per_duty", lambda b: kq7.PWMOutput(b, 2).fade(3 / 255, 0.2, False),
     duties(2, [0, 1, 2, 3])),
    ("fade_at_once", lambda b: kq7.PWMOutput(b, 2).fade(1, 0, False), duties(2, [0, 255])),
    ("fade_to_where_it_is", lambda b: kq7.PWMOutput(b, 2).fade(0, 0.1, False), duties(2, [0])),
    ("pwm_blink", lambda b: kq7.PWMOutput(b, 4).blink(0.02, 0.02, n=2, background=False),
     duties(4, [0, 255, 0, 255, 0])),
    ("pwm_blink_with_fades",
     lambda b: kq7.PWMOutput(b, 4).blink(0.02, 0.02, 0.04, 0.02, n=1, background=False),
     duties(4, [0, 128, 255, 0])),
    ("led_blink", lambda b: kq7.LED(b).blink(0.02, 0.02, n=2, background=False),
     "0c 0d 0c 0d 0c"),
    ("led_blink_when_lit", lambda b: kq7.LED(b, True).blink(0.02, 0.02, n=1, background=False),
     "0d 0c"),
    ("led_blink_no_times", lambda b: kq7.LED(b).blink(n=0, background=False), "0c"),
    ("output_pin_blink",
     lambda b: kq7.DigitalOutputPin(b, 2, None).blink(0.02, 0.02, n=2, background=False),
     "56 03 fd 15 14 15 14"),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in BYTES], ids=[c[0] for c in BYTES])
def test_each_device_sends_its_bytes(sim, call, expected):
    with kq7.Board(sim.path, timeout=5) as board:
        assert sim.sent(board, lambda: call(board)) == expected


def test_the_readings_are_the_boards_replies(start_sim):
    sim = start_sim("--a2d", "3=1023", "--a2d", "5=250", "--counter", "65534")
    with kq7.Board(sim.path, timeout=5) as board:
        assert kq7.AnalogInput(board, 3).raw == 1023
        analog = kq7.AnalogInput(board, 5, full_scale=1000)
        assert analog.value == 0.25 and type(analog.value) is float
        assert kq7.Counter(board).value == 65534
        pin = kq7.DigitalOutputPin(board, 3, None)
        assert (pin.value, pin.is_active) == (False, False)
        pin.on()
        assert pin.value is True
        assert kq7.DigitalInputPin(board, 3).value is True  # the same pin, now read as input
        pwm = kq7.PWMOutput(board, 2, 0.2)
        assert (pwm.duty, pwm.value, pwm.is_active) == (51, 0.2, True)
        led = kq7.LED(board)
        assert (led.is_lit, led.is_active, led.value) == (False, False, False)
        led.toggle()
        assert led.is_lit is True


def test_a_pulse_in_the_background_keeps_its_pace(start_sim):
    sim = start_sim("--timestamps")

    def traced(word):
        """The times of the trace's lines of that command ("0.012345 pwm channel ...")."""
        with open(sim.trace_path) as f:
            return [float(t) for t, w in (line.split()[:2] for line in f) if w == word]

    with kq7.Board(sim.path, timeout=5) as board:
        pwm = kq7.PWMOutput(board, 5)
        board.check()
        start = traced("check")[-1]  # the pulse starts after this
        pwm.pulse(0.5, 0.5, n=1)
        deadline = time.monotonic() + 20
        while len(traced("pwm")) < 1 + 50 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)  # for a step too many, were there one
    steps = traced("pwm")[1:]
    assert len(steps) == 50  # 25 up and 25 down, at 50 a second
    assert steps[-1] - start >= 1.0  # never early


def lines_of(sim, text):
    return [line for line, _ in sim.commands() if line.startswith(text)]


def wait_for_lines(sim, board, text, count):
    seen = []
    deadline = time.monotonic() + 20
    while len(seen) < count and time.monotonic() < deadline:
        board.check()
        seen += lines_of(sim, text)
    assert len(seen) >= count, seen


def no_thread(prefix):
    return not [t for t in threading.enumerate() if t.name.startswith(prefix)]


def threads_end(prefix):
    deadline = time.monotonic() + 20
    while not no_thread(prefix) and time.monotonic() < deadline:
        time.sleep(0.01)
    return no_thread(prefix)


STOPS = [
    ("close", lambda led: led.close(), None),
    ("on", lambda led: led.on(), "led on"),
    ("off", lambda led: led.off(), "led off"),
    ("another_blink", lambda led: led.blink(0.01, 0.01, n=0), None),
]


@pytest.mark.parametrize("stop, last", [s[1:] for s in STOPS], ids=[s[0] for s in STOPS])
def test_a_blink_in_the_background_ends_with_close_on_off_or_another(sim, stop, last):
    with kq7.Board(sim.path, timeout=5) as board:
        led = kq7.LED(board)
        led.blink(0.01, 0.01)
        wait_for_lines(sim, board, "led", 6)
        stop(led)
        assert threads_end("kq7 LED blink")
        board.check()
        after = lines_of(sim, "led")
        if last:
            assert after[-1:] == [last]
        time.sleep(0.2)
        board.check()
        assert lines_of(sim, "led") == []


def test_a_pulse_in_the_background_ends_with_close(sim):
    with kq7.Board(sim.path, timeout=5) as board:
        pwm = kq7.PWMOutput(board, 3)
        pwm.pulse(0.05, 0.05)
        wait_for_lines(sim, board, "pwm", 10)
        pwm.close()
        assert no_thread("kq7 PWMOutput")  # close() waited for it
        board.check()
        sim.commands()
        time.sleep(0.2)
        board.check()
        assert lines_of(sim, "pwm") == []


def test_a_blink_on_the_callers_thread_ends_with_close_from_another(sim):
    with kq7.Board(sim.path, timeout=5) as board:
        led = kq7.LED(board)
        threading.Timer(0.2, led.close).start()
        start = time.monotonic()
        led.blink(0.01, 0.01, background=False)  # for ever, but for the close
        assert time.monotonic() - start < 20
        assert led.closed


def test_background_work_on_a_board_closed_under_it_ends_quietly(sim, capfd):
    board = kq7.Board(sim.path, timeout=5)
    led = kq7.LED(board)
    pwm = kq7.PWMOutput(board)
    led.blink(0.01, 0.01)
    pwm.pulse(0.05, 0.05)
    wait_for_lines(sim, board, "led", 4)
    board.close()
    assert threads_end("kq7 ")
    assert capfd.readouterr().err == ""
    with pytest.raises(ValueError, match="closed kq7.Board"):
        led.blink()


# Busy to the end: a job cut off at the interpreter's end, in the middle of a call, aborts it.
AT_EXIT = r"""
import sys, time, kq7
board = kq7.Board(sys.argv[1], timeout=5)
kq7.LED(board).blink(0, 0)
for channel in range(8):
    kq7.PWMOutput(board, channel).pulse(0.01, 0.01)
kq7.DigitalInputPin(board, 0, period=0.001).when_changed = print
time.sleep(0.3)
print("end")
"""


def test_background_work_stops_at_exit(sim):
    r = subprocess.run([sys.executable, "-c", AT_EXIT, sim.path], capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "end\n", "")
    first = sim.commands()
    assert {line.split()[0] for line, _ in first} >= {"led", "pwm", "getpins"}
    time.sleep(0.3)
    with kq7.Board(sim.path, timeout=5) as board:
        board.check()
    assert [line for line, _ in sim.commands()] == ["check -> 0"]


# name, a device made on a power-on board, a use of it.
USES = [
    ("led_on", lambda b: kq7.LED(b), lambda d: d.on()),
    ("led_is_lit", lambda b: kq7.LED(b), lambda d: d.is_lit),
    ("led_blink", lambda b: kq7.LED(b), lambda d: d.blink()),
    ("pwm_value", lambda b: kq7.PWMOutput(b), lambda d: d.value),
    ("pwm_set_duty", lambda b: kq7.PWMOutput(b), lambda d: setattr(d, "duty", 3)),
    ("pwm_toggle", lambda b: kq7.PWMOutput(b), lambda d: d.toggle()),
    ("pwm_fade", lambda b: kq7.PWMOutput(b), lambda d: d.fade(1)),
    ("pwm_pulse", lambda b: kq7.PWMOutput(b), lambda d: d.pulse()),
    ("output_pin_on", lambda b: kq7.DigitalOutputPin(b, 1), lambda d: d.on()),
    ("output_pin_value", lambda b: kq7.DigitalOutputPin(b, 1), lambda d: d.value),
    ("input_pin_value", lambda b: kq7.DigitalInputPin(b, 1), lambda d: d.value),
    ("input_pin_wait", lambda b: kq7.DigitalInputPin(b, 1), lambda d: d.wait_for_change(0)),
    ("input_pin_callback", lambda b: kq7.DigitalInputPin(b, 1),
     lambda d: setattr(d, "when_changed", print)),
    ("analog_raw", lambda b: kq7.AnalogInput(b, 1, 10), lambda d: d.raw),
    ("analog_value", lambda b: kq7.AnalogInput(b, 1, 10), lambda d: d.value),
    ("counter_value", lambda b: kq7.Counter(b), lambda d: d.value),
]


@pytest.mark.parametrize("make, use", [u[1:] for u in USES], ids=[u[0] for u in USES])
@pytest.mark.parametrize("closing, message", [
    (lambda board, device: board.close(), "closed kq7.Board"),
    (lambda board, device: device.close(), "closed kq7.[A-Z]"),
], ids=["board_closed", "device_closed"])
def test_a_device_raises_once_it_or_its_board_is_closed(sim, make, use, closing, message):
    board = kq7.Board(sim.path, timeout=5)
    device = make(board)
    board.check()
    sim.commands()
    closing(board, device)
    closing(board, device)  # again: nothing happens
    with pytest.raises(ValueError, match=message):
        use(device)
    board.close()
    with kq7.Board(sim.path, timeout=5) as again:
        again.check()
    assert [line for line, _ in sim.commands()] == ["check -> 0"]  # nothing was sent


@pytest.mark.parametrize("make", [
    lambda b: kq7.LED(b), lambda b: kq7.PWMOutput(b), lambda b: kq7.DigitalOutputPin(b, 0),
    lambda b: kq7.DigitalInputPin(b, 0), lambda b: kq7.AnalogInput(b, 0), lambda b: kq7.Counter(b),
], ids=["LED", "PWMOutput", "DigitalOutputPin", "DigitalInputPin", "AnalogInput", "Counter"])
def test_a_device_on_a_closed_board_cannot_be_made(sim, make):
    board = kq7.Board(sim.path)
    board.close()
    with pytest.raises(ValueError, match="closed kq7.Board"):
        make(board)


def test_a_device_needs_a_board():
    with pytest.raises(TypeError, match="LED needs a kq7.Board, not str"):
        kq7.LED("/dev/ttyAMA0")


# A wrong operand raises ValueError, and nothing is sent: the device made (None: none), the
# wrong call, the message.
WRONG = [
    ("pwm_channel", None, lambda b: kq7.PWMOutput(b, 8), "channel must be an int in -1..7, not 8"),
    ("pwm_initial_value", None, lambda b: kq7.PWMOutput(b, 0, 1.5), "0.0 to 1.0, not 1.5"),
    ("pwm_value", kq7.PWMOutput, lambda d: setattr(d, "value", -0.1), "0.0 to 1.0"),
    ("pwm_value_bool", kq7.PWMOutput, lambda d: setattr(d, "value", True), "0.0 to 1.0"),
    ("pwm_duty", kq7.PWMOutput, lambda d: setattr(d, "duty", 256), r"0\.\.255, not 256"),
    ("pwm_duty_float", kq7.PWMOutput, lambda d: setattr(d, "duty", 2.0), "an int"),
    ("pwm_fade_value", kq7.PWMOutput, lambda d: d.fade(2), "0.0 to 1.0, not 2"),
    ("pwm_fade_time", kq7.PWMOutput, lambda d: d.fade(1, -1), "duration must be"),
    ("pwm_pulse_count", kq7.PWMOutput, lambda d: d.pulse(n=-1), "n must be a count"),
    ("pwm_blink_time", kq7.PWMOutput, lambda d: d.blink(fade_in_time=None), "fade_in_time must"),
    ("led_blink_time", kq7.LED, lambda d: d.blink(on_time=float("inf")), "on_time must be"),
    ("led_blink_count", kq7.LED, lambda d: d.blink(n=1.5), "n must be a count"),
    ("output_pin", None, lambda b: kq7.DigitalOutputPin(b, 8), r"pin must be an int in 0\.\.7"),
    ("input_pin", None, lambda b: kq7.DigitalInputPin(b, -1), r"pin must be an int in 0\.\.7"),
    ("input_period", None, lambda b: kq7.DigitalInputPin(b, 0, period=0), "period must be"),
    ("analog_channel", None, lambda b: kq7.AnalogInput(b, 8), r"channel must be an int in 0\.\.7"),
    ("analog_full_scale", None, lambda b: kq7.AnalogInput(b, 0, full_scale=0), "full_scale must"),
    ("analog_no_full_scale", lambda b: kq7.AnalogInput(b, 0), lambda d: d.value,
     "needs the full_scale"),
    ("counter_scale", None, lambda b: kq7.Counter(b, scale=3),
     "scale 3 is not one of 1, 2, 4 or 8"),
]


@pytest.mark.parametrize("make, call, message", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_a_wrong_operand_raises_valueerror_and_sends_nothing(sim, make, call, message):
    with kq7.Board(sim.path, timeout=5) as board:
        target = make(board) if make else board
        board.check()
        sim.commands()
        with pytest.raises(ValueError, match=message):
            call(target)
        board.check()
    assert [line for line, _ in sim.commands()] == ["check -> 0"]


DEVICES = [kq7.LED, kq7.PWMOutput, kq7.DigitalOutputPin, kq7.DigitalInputPin, kq7.AnalogInput,
           kq7.Counter]


def test_help_tells_what_each_device_and_member_does():
    import inspect
    for cls in DEVICES:
        assert cls.__module__ == "kq7.devices"
        assert cls.__doc__
        for name, member in inspect.getmembers(cls):
            if not name.startswith("_") and (callable(member) or isinstance(member, property)):
                assert member.__doc__, "%s.%s" % (cls.__name__, name)
    import pydoc
    text = pydoc.render_doc(kq7.PWMOutput, renderer=pydoc.plaintext)
    assert "0.0 (off) to 1.0 (full on)" in text and "0 (off) to 255" in text


UNITS = [
    (kq7.LED.blink, "seconds"), (kq7.PWMOutput.fade, "seconds"), (kq7.PWMOutput.pulse, "seconds"),
    (kq7.PWMOutput.blink, "seconds"), (kq7.DigitalInputPin.wait_for_change, "seconds"),
    (kq7.DigitalInputPin.period, "seconds"), (kq7.DigitalInputPin, "period seconds"),
    (kq7.AnalogInput.raw, "in the board's units"), (kq7.Counter.value, "in the board's units"),
    (kq7.AnalogInput.value, "raw / full_scale"), (kq7.PWMOutput.duty, "0 (off) to 255"),
]


@pytest.mark.parametrize("member, words", UNITS, ids=[
    getattr(m, "__qualname__", None) or m.fget.__qualname__ for m, _ in UNITS])
def test_help_gives_the_units(member, words):
    assert words in " ".join(member.__doc__.split())


def test_the_version_is_the_projects():
    cmake = open(os.path.join(os.environ["KQ7_SOURCE_DIR"], "CMakeLists.txt")).read()
    assert "project(kq7 VERSION %s " % kq7.__version__ in cmake
    assert kq7.__version__.count(".") == 2
