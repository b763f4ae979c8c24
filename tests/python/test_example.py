"""The example of the main command, run as a user runs it (shorter)."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "arm_loop.py"


def test_example_drives_the_simulated_arm(tavrel, sim_program):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--sim", str(sim_program),
                           "--seconds", "0.5"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("connected: sim-board 'sim-arm' serial SIM-0001, firmware 1.2.3")
    assert "enable: acknowledged by the device" in lines
    assert "joint MIT control: acknowledged by the device" in lines
    assert lines[-1] == "disable: acknowledged by the device"
    rate = next(line for line in lines if line.startswith("state: "))
    assert float(rate.split("receive rate ")[1].split(" Hz")[0]) > 100
    assert done.stderr == ""
