"""Each operation's bytes, as kq7sim decoded them, and each query's reply, called with the
operands' keyword names."""
import pytest

import kq7


def sent(sim, board, call):
    """The hex bytes call(board) sent. A check() after it waits until kq7sim has decoded all
    before it; its own line is left out."""
    call(board)
    board.check()
    lines = sim.commands()
    assert lines[-1][0].startswith("check")
    return " ".join(b for _, b in lines[:-1])


OUTPUTS = [
    ("reset", lambda b: b.reset(), "00"),
    ("settris", lambda b: b.settris(value=0xA5), "03 d2"),
    ("setpins", lambda b: b.setpins(value=0x3C), "04 9e"),
    ("setled", lambda b: b.setled(on=1), "0d"),
    ("low", lambda b: b.low(pin=2), "14"),
    ("high", lambda b: b.high(pin=7), "1f"),
    ("toggle", lambda b: b.toggle(pin=3), "26"),
    ("pulseout", lambda b: b.pulseout(pin=7, arg=100), "06 b2 4f"),
    ("writeee_long_address", lambda b: b.writeee(addr=266, value=0x5A), "0a 80 85 50 ad"),
    ("pwm_channel", lambda b: b.pwm(channel=3, duty=201, arg=0), "06 80 67 e4"),
    ("pwm_main_arg_default", lambda b: b.pwm(-1, 200), "06 80 54 e4"),
    ("pwm_arg", lambda b: b.pwm(channel=0, duty=1, arg=5), "07 82 61 80"),
    ("argdecr", lambda b: b.argdecr(), "58"),
    ("argincr", lambda b: b.argincr(), "59"),
    ("repeat_once", lambda b: b.repeat(times=1), "06 80 5b"),
    ("repeat_most", lambda b: b.repeat(times=65536), "0b ff ff 5b"),
    ("resetall", lambda b: b.resetall(), "5c"),
    ("freq", lambda b: b.freq(pin=2, arg=10, freq=0x234), "06 85 0e 84 82 9a"),
    ("setcounter", lambda b: b.setcounter(scale=8, flag=1), "0e 97"),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in OUTPUTS], ids=[c[0] for c in OUTPUTS])
def test_output_commands_send_their_bytes_and_return_none(sim, call, expected):
    with kq7.Board(sim.path, timeout=5) as board:
        result = []
        assert sent(sim, board, lambda b: result.append(call(b))) == expected
        assert result == [None]


ANSWERS = ("--check", "0xF0", "--a2d", "3=1023", "--count", "258", "--counter", "65534",
           "--pulsein", "4660", "--rctime", "513")

# name, the call, its bytes, its reply (from the answers above, or the power-on board).
QUERIES = [
    ("check", lambda b: b.check(), "01", 240),
    ("input_high_pin", lambda b: (b.high(3), b.input(pin=3))[1], "17 27", 1),
    ("input_low_pin", lambda b: b.input(pin=4), "29", 0),
    ("a2d", lambda b: b.a2d(channel=3), "36", 1023),
    ("count", lambda b: b.count(pin=0, arg=100), "06 b2 40", 258),
    ("readee_erased", lambda b: b.readee(addr=300), "0a 80 96 52", 255),
    ("readee_written", lambda b: (b.writeee(10, 0xA5), b.readee(addr=10))[1],
     "06 85 51 d2 06 85 52", 0xA5),
    ("gettris_power_on", lambda b: b.gettris(), "56", 0xFF),
    ("gettris_set", lambda b: (b.settris(0x0F), b.gettris())[1], "03 87 56", 0x0F),
    ("getpins", lambda b: (b.setpins(0x81), b.getpins())[1], "05 c0 57", 0x81),
    ("counter", lambda b: b.counter(), "5a", 65534),
    ("pulsein", lambda b: b.pulsein(pin=7, level=0), "7e", 4660),
    ("rctime", lambda b: b.rctime(pin=2, level=1), "0e a5", 513),
]


@pytest.mark.parametrize("call, expected, reply", [q[1:] for q in QUERIES],
                         ids=[q[0] for q in QUERIES])
def test_queries_send_their_bytes_and_return_the_reply(start_sim, call, expected, reply):
    sim = start_sim(*ANSWERS)
    with kq7.Board(sim.path, timeout=5) as board:
        result = []
        assert sent(sim, board, lambda b: result.append(call(b))) == expected
        assert result == [reply]
        assert type(result[0]) is int


def test_path_may_be_a_path_like_object(sim):
    import pathlib
    with kq7.Board(pathlib.Path(sim.path)) as board:
        assert board.path == sim.path
        assert sent(sim, board, lambda b: b.setled(0)) == "0c"


def test_many_commands_over_one_board_stay_in_step(start_sim):
    sim = start_sim("--a2d", "1=111", "--a2d", "2=222")
    with kq7.Board(sim.path, timeout=5) as board:
        for i in range(200):
            board.setled(i & 1)
            assert board.a2d(1 + i % 2) == (111, 222)[i % 2]
