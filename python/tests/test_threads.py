# SPDX-License-Identifier: MIT
"""Blocking calls release the GIL, and threads sharing one Board each get their own replies."""
import threading
import time

import kq7


def test_threads_on_one_board_get_their_own_replies(start_sim):
    sim = start_sim(*[a for ch in range(4) for a in ("--a2d", "%d=%d" % (ch, 1000 + ch))])
    wrong = []
    with kq7.Board(sim.path, timeout=10) as board:
        def ask(channel):
            for _ in range(300):
                reply = board.a2d(channel)
                if reply != 1000 + channel:
                    wrong.append((channel, reply))
        threads = [threading.Thread(target=ask, args=(ch,)) for ch in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


def test_other_threads_run_while_a_query_waits(start_sim):
    sim = start_sim("--reply-delay", "600", "--check", "9")
    with kq7.Board(sim.path, timeout=10) as board:
        replies = []
        waiting = threading.Thread(target=lambda: replies.append(board.check()))
        # The longest pause of this thread while the other waits for its reply: with the GIL
        # held through the wait it would be the whole 600 ms.
        longest, last = 0.0, time.monotonic()
        waiting.start()
        while waiting.is_alive():
            now = time.monotonic()
            longest, last = max(longest, now - last), now
        waiting.join()
    assert replies == [9]
    assert longest < 0.3

