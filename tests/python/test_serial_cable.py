"""Arm over a pseudo-terminal to the simulated arm, through a cable pulled and put back.

The simulated arm runs in this process (through the test-only extension) as a serial device
under a port name; pulling its cable takes the name away and hangs up the host's port, which
tries to reopen every 2 s. A serial port reports no connection state, so only the answers of
the device tell the host that it is back.
"""

import gc
import random
import time

from waiting import wait_until

ACQUIRE_LEASE = 0x6209
RELEASE_LEASE = 0x620B

# Random pulls and replugs under traffic; a few seconds show the fault, the issue used 12.
FLAP_SECONDS = 3.0
# Longer than the lease's renewal period (half the 2 s grant) and shorter than the port's
# reopen interval (2 s): the renewal due meanwhile is lost, and the port is still closed when
# the cable goes back in.
LAST_PULL_SECONDS = 1.3


def requests_of(sim, kind):
    return [r for r in sim.requests() if r["type"] == kind]


def renewals(sim):
    return [r for r in requests_of(sim, ACQUIRE_LEASE) if r["has_lease_id"]]


def flap(tavrel, sim, control, seconds, seed):
    """Pulls and replugs the cable at random while commands go out and samples are read."""
    rng = random.Random(seed)
    cmd = tavrel.JointMIT()
    plugged = True
    end = time.monotonic() + seconds
    flip = time.monotonic() + rng.uniform(0.05, 0.6)
    while time.monotonic() < end:
        try:
            control.write_once(cmd)
        except tavrel.CommandException:
            pass  # no lease while the device is away
        control.read_once()
        if time.monotonic() >= flip:
            assert (sim.unplug() if plugged else sim.replug()) is True
            plugged = not plugged
            flip = time.monotonic() + rng.uniform(0.05, 0.6)
        time.sleep(0.002)
    if not plugged:
        assert sim.replug() is True


def test_ready_after_a_flapping_cable(tavrel, testing, tmp_path):
    name = str(tmp_path / "tty")
    sim = testing.SimArm(0, state_rate_hz=200.0)
    assert sim.start_serial(name)
    try:
        arm = tavrel.Arm.create("serial://" + name)
        assert arm is not None
        control = arm.start_joint_mit_control()
        flap(tavrel, sim, control, FLAP_SECONDS, seed=6)

        # Back to a working connection, then the last pull right after a renewal was answered:
        # the lease is held, and its next renewal is lost while the port stays closed.
        reg = tavrel.MotorRegister.TorqueConstant
        assert wait_until(lambda: arm.read_motor_register(1, reg) is not None, 10)
        assert arm.wait_until_ready(10000) is True
        answered = len(renewals(sim))
        assert wait_until(lambda: len(renewals(sim)) > answered, 5)
        assert sim.unplug() is True
        time.sleep(LAST_PULL_SECONDS)
        assert sim.replug() is True

        # The lease still counts as held, its renewal being sent again: ready only once the
        # device answers.
        assert arm.wait_until_ready(5000) is True
        arm.enable()
        assert arm.read_motor_register(1, reg) is not None
        control.read_once()
        first = wait_until(lambda: control.read_once().seq, 2)
        assert first
        assert wait_until(lambda: control.read_once().seq > first, 2)
        assert requests_of(sim, RELEASE_LEASE) == []
        del control, arm
        gc.collect()
        assert len(requests_of(sim, RELEASE_LEASE)) == 1
    finally:
        sim.stop()
