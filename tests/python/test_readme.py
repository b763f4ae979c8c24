"""The README's "Connect and command" example, run as written against the simulated arm.

A user copies that block onto a real arm, so it must never command a pose the arm did not report
(a zero pose pulls every joint towards 0 rad) and must pace its loop at the arm's period. Only the
URI is swapped for the simulated arm's.
"""

import gc
import pathlib
import re
import time

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
JOINT_MIT = 0x6301
USB_URI = '"usb://"'


def readme_example():
    """The first Python block under the "Connect and command" heading."""
    section = README.read_text().split("\n## Connect and command\n", 1)[1]
    return section.split("```python\n", 1)[1].split("\n```", 1)[0]


def run_example(testing, block):
    """Runs `block` against a simulated arm streaming at 500 Hz with a 2 ms period; returns the
    simulated arm (stopped) and the seconds the block took."""
    assert block.count(USB_URI) == 1
    sim = testing.SimArm(0, state_rate_hz=500.0, firmware_period_us=2000)
    # The arm finds the socket the block's connection binds: no port is picked beforehand.
    assert sim.start() and sim.serve_next_host(5000)
    try:
        code = block.replace(USB_URI, '"udp://127.0.0.1:0"')
        started = time.monotonic()
        exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})
        elapsed = time.monotonic() - started
        gc.collect()
    finally:
        sim.stop()
    return sim, elapsed


def unreported_poses(sim):
    """The joint MIT commands whose q is no state the arm sent, and all joint MIT commands."""
    reported = {tuple(q) for q in sim.sent_state_q()}
    sent = [tuple(c["q"]) for c in sim.commands() if c["type"] == JOINT_MIT]
    return [q for q in sent if q not in reported], sent


def test_readme_example_holds_a_reported_pose_at_the_arm_period(testing):
    block = readme_example()
    cycles = int(re.search(r"for _ in range\((\d+)\)", block).group(1))
    sim, elapsed = run_example(testing, block)

    unreported, sent = unreported_poses(sim)
    assert sent, "the example sent no joint MIT command"
    assert unreported == [], f"{len(unreported)} of {len(sent)} commands held an unreported pose"
    assert {c["period_us"] for c in sim.commands() if c["type"] == JOINT_MIT} == {2000}
    # Each cycle sleeps until its tick, so the loop cannot end before its last one.
    assert elapsed >= (cycles - 1) * 0.002
