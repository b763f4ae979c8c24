"""Polling with a deadline, for tests that wait on another thread or process."""

import time


def wait_until(predicate, timeout=3.0, pause=0.002):
    """The predicate's first true value within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()
