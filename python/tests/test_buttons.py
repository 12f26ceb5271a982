# SPDX-License-Identifier: MIT
"""Button on a sim: board, the world driving its pin: presses and releases (active low, and
high), the waits, bounce left out with bounce_time and counted without it, holding; and
chaining, an output following a source (led.source = button, an iterable), ended as it should."""
import threading
import time

import pytest

import kq7


@pytest.fixture
def board():
    with kq7.Board("sim:", timeout=5) as b:
        b.world.pin(0, 1)  # released: a button to ground, the pin pulled up
        yield b


def until(condition, timeout=5.0):
    end = time.monotonic() + timeout
    while not condition() and time.monotonic() < end:
        time.sleep(0.005)
    return condition()


class Recorder:
    """Callbacks that keep what they were called with, in order."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, name):
        def called(*args):
            with self.lock:
                self.calls.append((name, args))
        return called

    def names(self):
        with self.lock:
            return [n for n, _ in self.calls]


def test_presses_and_releases_active_low(board):
    with kq7.Button(board, 0) as button:
        seen = Recorder()
        button.when_pressed = seen("pressed")
        button.when_released = seen("released")
        assert not button.is_pressed and not button.value
        assert not button.wait_for_press(timeout=0.1)
        board.world.pin(0, 0)
        assert button.wait_for_press(timeout=5)
        assert button.is_pressed and button.value
        board.world.pin(0, 1)
        assert button.wait_for_release(timeout=5)
        assert until(lambda: seen.names() == ["pressed", "released"])
        assert seen.calls[0][1] == (button,)  # a callback that takes one is given the button
    assert board.gettris() & 1  # the pin was made an input


def test_an_active_high_button_and_callbacks_of_no_argument(board):
    board.world.pin(3, 0)
    with kq7.Button(board, 3, pull_up=False) as button:
        got = []
        button.when_pressed = lambda: got.append("pressed")
        board.world.pin(3, 1)
        assert button.wait_for_press(timeout=5)
        assert until(lambda: got == ["pressed"])


def bounce(board, pin, times, gap):
    """The contact bounces: the pin low and high times times, gap seconds apart (longer than
    the reads' period, so the reads see each), ending low (pressed)."""
    for _ in range(times):
        board.world.pin(pin, 0)
        time.sleep(gap)
        board.world.pin(pin, 1)
        time.sleep(gap)
    board.world.pin(pin, 0)


def test_bounce_time_makes_one_press_of_a_bouncing_contact(board):
    with kq7.Button(board, 0, period=0.005, bounce_time=0.25) as button:
        seen = Recorder()
        button.when_pressed = seen("pressed")
        button.when_released = seen("released")
        bounce(board, 0, 3, 0.03)
        assert button.wait_for_press(timeout=5)
        time.sleep(0.3)
        assert seen.names() == ["pressed"]
        # A release that bounces back within bounce_time is no release at all.
        board.world.pin(0, 1)
        time.sleep(0.03)
        board.world.pin(0, 0)
        time.sleep(0.4)
        assert seen.names() == ["pressed"] and button.is_pressed


def test_without_bounce_time_each_bounce_the_reads_see_counts(board):
    with kq7.Button(board, 0, period=0.005) as button:
        seen = Recorder()
        button.when_pressed = seen("pressed")
        bounce(board, 0, 3, 0.05)
        assert until(lambda: len(seen.names()) >= 2)


def test_held_once_after_hold_time_and_again_with_hold_repeat(board):
    with kq7.Button(board, 0, hold_time=0.1) as button:
        seen = Recorder()
        button.when_held = seen("held")
        board.world.pin(0, 0)
        assert button.wait_for_press(timeout=5)
        assert not button.is_held and button.held_time is None
        assert until(lambda: button.is_held)
        time.sleep(0.35)
        assert seen.names() == ["held"]
        assert button.held_time >= 0.3
        board.world.pin(0, 1)
        assert button.wait_for_release(timeout=5)
        assert until(lambda: not button.is_held) and button.held_time is None

    with kq7.Button(board, 0, hold_time=0.05, hold_repeat=True) as button:
        seen = Recorder()
        button.when_held = seen("held")
        board.world.pin(0, 0)
        assert until(lambda: len(seen.names()) >= 3)
        board.world.pin(0, 1)
        assert button.wait_for_release(timeout=5)
        time.sleep(0.05)
        count = len(seen.names())
        time.sleep(0.2)
        assert len(seen.names()) == count  # none once released


def test_a_short_press_is_never_held(board):
    with kq7.Button(board, 0, hold_time=0.3) as button:
        seen = Recorder()
        button.when_held = seen("held")
        board.world.pin(0, 0)
        assert button.wait_for_press(timeout=5)
        board.world.pin(0, 1)
        assert button.wait_for_release(timeout=5)
        time.sleep(0.5)
        assert seen.names() == []


def test_arguments_and_closing(board):
    for bad in [dict(pin=8), dict(pin=0, bounce_time=-1), dict(pin=0, hold_time=0),
                dict(pin=0, period=0)]:
        with pytest.raises(ValueError):
            kq7.Button(board, **bad)
    button = kq7.Button(board, 0)
    with pytest.raises(TypeError):
        button.when_pressed = 5
    ended = []

    def wait():
        try:
            button.wait_for_press()
        except ValueError as e:
            ended.append(e)

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.1)
    button.close()
    t.join(5)
    assert ended and not t.is_alive()
    with pytest.raises(ValueError):
        button.is_pressed


def test_an_led_follows_a_button(board):
    with kq7.Button(board, 0) as button, kq7.LED(board) as led:
        led.source = button
        assert led.source is button
        board.world.pin(0, 0)
        assert until(lambda: board.world.led)
        board.world.pin(0, 1)
        assert until(lambda: not board.world.led)
        led.source = None
        assert led.source is None
        board.world.pin(0, 0)
        time.sleep(0.1)
        assert not board.world.led  # it follows no more


def test_an_output_follows_an_iterable_and_a_setting_ends_it(board):
    with kq7.PWMOutput(board, 2) as pwm:
        pwm.source_delay = 0.001
        pwm.source = [0.0, 0.5, 1.0]
        assert until(lambda: board.world.duty(2) == 255)
        assert until(lambda: pwm.source is None)  # it ended with its values
        assert [c for c in board.world.commands() if "channel 2" in c][-3:] == [
            "pwm channel 2 duty 0", "pwm channel 2 duty 128", "pwm channel 2 duty 255"]

    with kq7.DigitalOutputPin(board, 5) as pin:
        pin.source = iter(lambda: True, None)  # for ever
        assert until(lambda: board.world.level(5))
        pin.off()  # a setting ends the source
        assert pin.source is None and not board.world.level(5)


def test_values_read_anew_until_the_object_is_closed(board):
    board.world.a2d(1, 100)
    analog = kq7.AnalogInput(board, 1, full_scale=1000)
    values = analog.values
    assert next(values) == 0.1
    board.world.a2d(1, 500)
    assert next(values) == 0.5
    analog.close()
    assert list(values) == []


def test_a_source_closed_ends_the_output_following_it(board):
    button = kq7.Button(board, 0)
    with kq7.LED(board) as led:
        led.source = button
        button.close()
        assert until(lambda: led.source is None)


def test_help_tells_what_each_member_does():
    import inspect
    for cls in (kq7.Button, kq7.World):
        assert cls.__doc__
        for name, member in inspect.getmembers(cls):
            if not name.startswith("_") and (callable(member) or isinstance(member, property)):
                assert member.__doc__, "%s.%s" % (cls.__name__, name)
    assert "seconds" in kq7.Button.__doc__ and "active low" in kq7.Button.__doc__
    assert kq7.LED.source.__doc__ and kq7.LED.values.__doc__
