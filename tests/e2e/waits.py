"""Waiting in a scenario for what it checks: eventually() looks at a
condition until it holds or the limit has passed, and hands back its last
answer; a scenario asserts on what it sees then and never sleeps a fixed
time before an assertion."""
import time


def eventually(condition, limit=10.0, step=0.05):
    until = time.monotonic() + limit
    while True:
        seen = condition()
        if seen or time.monotonic() >= until:
            return seen
        time.sleep(step)
