"""Drive an arm from Python: the simulated arm runs as its own process on UDP loopback; the
example connects, enables, starts joint MIT control, runs a 500 Hz loop for two seconds that
reads the newest state and writes one command per cycle, prints what came back, disables and
exits.

    python examples/arm_loop.py [--sim build/sim/sim_arm] [--seconds 2] [--rate 500]

In a "udp://" URI the host is the local address to bind and the port the local port (0: one
of the system's choice); the arm is learnt from the first datagram it sends. Here the simulated
arm is told to serve the socket this process binds next, so no port is picked in advance that
another program could take first.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

import _pytavrel as tavrel

ROOT = pathlib.Path(__file__).resolve().parents[1]


def start_simulated_arm(program, rate):
    """Starts the simulated arm, serving the next UDP socket this process binds on 127.0.0.1;
    returns once it reports ready."""
    process = subprocess.Popen([str(program), "--host-pid", str(os.getpid()), "--state-rate",
                                str(rate)], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("ready"):
        process.kill()
        raise SystemExit(f"simulated arm did not start: {line!r}")
    return process


def version(v):
    return f"{v.major}.{v.minor}.{v.patch}"


def run(arm, seconds, rate):
    info = arm.device_info()
    print(f"connected: {info.board_name} '{info.custom_name}' serial {info.serial_number}, "
          f"firmware {version(info.fw_version)} ({info.fw_type.name}), protocol "
          f"{version(info.protocol_version)}, period {arm.firmware_period_us()} us")

    # Each of these is a request the device must answer; a refusal raises CommandException.
    arm.enable()
    print("enable: acknowledged by the device")
    control = arm.start_joint_mit_control()
    print("joint MIT control: acknowledged by the device")

    command = tavrel.JointMIT()
    command.kp = np.full(6, 20.0, dtype=np.float32)
    command.kd = np.full(6, 0.5, dtype=np.float32)
    hold = None
    samples = written = 0
    newest = None
    period = 1.0 / rate
    start = next_tick = time.perf_counter()
    for cycle in range(int(seconds * rate)):
        state = control.read_once()
        if state.seq != 0:  # an all-zero sample: nothing new since the last read
            samples += 1
            newest = state
            if hold is None:
                hold = state.q
        if hold is not None:
            # Hold the first position read, with a small slow wave on the last joint.
            target = hold.copy()
            target[5] += np.float32(0.05 * np.sin(2 * np.pi * 0.5 * cycle * period))
            command.q = target
            control.write_once(command)
            written += 1
        next_tick += period
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    elapsed = time.perf_counter() - start

    print(f"loop: {int(seconds * rate)} cycles in {elapsed:.3f} s, {written} commands written")
    print(f"state: {samples} new samples, receive rate {samples / elapsed:.1f} Hz")
    if newest is not None:
        q = " ".join(f"{x:+.3f}" for x in newest.q)
        print(f"newest sample: seq {newest.seq}, mode {newest.mode}, q [{q}], "
              f"gripper {newest.gripper_q:.3f}")
    diagnostics = arm.read_diagnostics()
    print(f"diagnostics: uptime {diagnostics.uptime_s} s, bus {diagnostics.bus_state.name}, "
          f"joint temperatures {[round(j.temp_c, 1) for j in diagnostics.joints]}")
    arm.disable()
    print("disable: acknowledged by the device")
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=ROOT / "build" / "sim" / "sim_arm",
                        help="the simulated arm program")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rate", type=float, default=500.0)
    options = parser.parse_args()

    simulated = start_simulated_arm(options.sim, options.rate)
    try:
        arm = tavrel.Arm.create("udp://127.0.0.1:0")
        if arm is None:  # Arm.create has said why on standard error
            return 1
        samples = run(arm, options.seconds, options.rate)
        del arm  # the last holder: releases the control lease and closes the connection
        return 0 if samples > 0 else 1
    finally:
        simulated.terminate()
        simulated.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
