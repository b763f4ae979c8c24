"""Arm, Gripper and the control handles against the simulated arm over UDP loopback.

The simulated arm runs in this process (through the test-only extension) on its own thread, so
that the tests see what the device received; one test also runs the `sim_arm` program.
"""

import gc
import os
import subprocess
import time
import weakref

import numpy as np
import pytest
from waiting import wait_until

# Message types of the device protocol.
SET_ARM_MODE = 0x6225
SET_DEVICE_SETTINGS = 0x622A
RELEASE_LEASE = 0x620B
WRITE_REGISTER = 0x621F
READ_REGISTER = 0x621D
STORE_PARAMETERS = 0x6221
SET_ZERO_POINT = 0x6223
SET_CUSTOM_NAME = 0x6217

# (start method, record class, array to mark, message type)
MODES = [
    ("start_joint_mit_control", "JointMIT", "q", 0x6301),
    ("start_joint_posvel_control", "JointPosVel", "q", 0x6306),
    ("start_joint_vel_control", "JointVel", "dq", 0x6307),
    ("start_joint_pvt_control", "JointPVT", "q", 0x6308),
    ("start_cartesian_pose_control", "CartesianPose", "T", 0x6309),
    ("start_cartesian_velocity_control", "CartesianVelocities", "v", 0x630A),
]
HANDLES = {"JointMIT": "ActiveJointMIT", "JointPosVel": "ActiveJointPosVel",
           "JointVel": "ActiveJointVel", "JointPVT": "ActiveJointPVT",
           "CartesianPose": "ActiveCartesianPose",
           "CartesianVelocities": "ActiveCartesianVelocities"}


def start_sim(testing, **config):
    sim = testing.SimArm(**config)
    assert sim.start()
    return sim


def connect(tavrel, testing, sim):
    """The connection binds a port of the system's choice and the simulated arm finds it among
    this process's sockets, so no port is picked beforehand that another process could take."""
    assert sim.serve_next_host(5000)
    return tavrel.Arm.create("udp://127.0.0.1:0")


@pytest.fixture
def sim(testing):
    arm = start_sim(testing)
    yield arm
    arm.stop()


@pytest.fixture
def arm(tavrel, testing, sim):
    connected = connect(tavrel, testing, sim)
    assert connected is not None
    sim.clear_records()
    yield connected
    del connected
    gc.collect()


def commands_of(sim, kind):
    return [c for c in sim.commands() if c["type"] == kind]


def requests_of(sim, kind):
    return [r for r in sim.requests() if r["type"] == kind]


def test_handshake_identity_and_settings(tavrel, arm):
    assert type(arm) is tavrel.Arm
    info = arm.device_info()
    assert type(info) is tavrel.DeviceInfo
    assert (info.board_name, info.custom_name, info.serial_number) == (
        "sim-board", "sim-arm", "SIM-0001")
    assert (info.fw_version.major, info.fw_version.minor, info.fw_version.patch) == (1, 2, 3)
    assert info.fw_type == tavrel.FirmwareType.StandardArm
    assert arm.connection_state() == tavrel.ArmConnectionState.Ready
    assert arm.connection_state() is not tavrel.ArmConnectionState.Ready
    assert arm.wait_until_ready() is True and arm.wait_until_ready(0) is True
    assert arm.firmware_period_us() == arm.device_settings().firmware_period_us == 2000


def test_settings_view_changes_the_cache_only(tavrel, arm, sim):
    view = arm.device_settings()
    owner = weakref.ref(arm)
    view.firmware_period_us = 1000
    view.torque_fold[6].peak_torque = 3.5
    assert arm.device_settings().firmware_period_us == 1000
    assert arm.device_settings().torque_fold[6].peak_torque == 3.5
    # A fence: requests reach the device oldest first, and this one is answered before it returns.
    assert arm.store_parameters(1) is True
    assert requests_of(sim, STORE_PARAMETERS)
    assert requests_of(sim, SET_DEVICE_SETTINGS) == []
    del arm
    gc.collect()
    assert owner() is not None  # the view keeps its Arm alive
    assert view.firmware_period_us == 1000


def test_gripper_is_one_view_that_keeps_the_arm(tavrel, arm):
    gripper = arm.gripper()
    assert type(gripper) is tavrel.Gripper and arm.gripper() is gripper
    owner = weakref.ref(arm)
    del arm
    gc.collect()
    assert owner() is not None
    assert type(gripper.read_once()) is tavrel.GripperState


@pytest.mark.parametrize("reply, text", [
    ({"status": 5}, "Enable failed (endpoint=12, domain=5, link=0)"),  # refused by the device
    ({"silent": True}, "Enable failed (endpoint=10, domain=0, link=0)"),  # never answered
])
def test_failed_action_raises_command_exception(tavrel, arm, sim, reply, text):
    sim.set_reply(SET_ARM_MODE, **reply)
    with pytest.raises(tavrel.CommandException) as caught:
        arm.enable()
    assert caught.value.args == (text,)
    assert isinstance(caught.value, RuntimeError) and not isinstance(caught.value, tavrel.Exception)
    sim.set_reply(SET_ARM_MODE, status=0)
    arm.enable()
    arm.disable()
    arm.drag()
    arm.stop()


def test_registers_names_and_settings(tavrel, arm, sim):
    reg = tavrel.MotorRegister.TorqueConstant
    assert arm.read_motor_register(1, reg) == pytest.approx(1.5)
    assert arm.write_motor_register(2, tavrel.MotorRegister.MaxSpeed, 3) is True
    assert arm.store_parameters(3) is True
    assert arm.set_zero_point(4) is True
    written = requests_of(sim, WRITE_REGISTER)
    assert [r["joint"] for r in written] == [1]  # joints are sent zero-based
    assert [r["joint"] for r in requests_of(sim, STORE_PARAMETERS)] == [2]
    assert [r["joint"] for r in requests_of(sim, SET_ZERO_POINT)] == [3]
    for call in (lambda: arm.read_motor_register(joint=1, reg=reg),
                 lambda: arm.read_motor_register(256, reg),
                 lambda: arm.read_motor_register(1, 1),
                 lambda: arm.read_motor_register(1.0, reg),
                 lambda: arm.store_parameters(joint=1),
                 lambda: arm.set_custom_name(name="x")):
        with pytest.raises(TypeError):
            call()

    assert arm.set_custom_name("left") is True
    assert requests_of(sim, SET_CUSTOM_NAME)[-1]["name"] == b"left"
    assert arm.device_info().custom_name == "left"

    current = arm.device_settings()
    settings = tavrel.DeviceSettings()  # the device's settings with a new period
    settings.firmware_period_us = 1000
    settings.gravity_scale = current.gravity_scale
    settings.torque_fold = current.torque_fold
    settings.joint_limits = current.joint_limits
    assert arm.set_device_settings(settings) is True
    assert len(requests_of(sim, SET_DEVICE_SETTINGS)) == 1
    assert arm.device_settings().firmware_period_us == 1000
    with pytest.raises(TypeError):
        arm.set_device_settings(None)


@pytest.mark.parametrize("start, record, field, kind", MODES, ids=[m[0] for m in MODES])
def test_write_once_reaches_the_device(tavrel, arm, sim, start, record, field, kind):
    handle = getattr(arm, start)()
    assert type(handle).__name__ == HANDLES[record]
    command = getattr(tavrel, record)()
    values = np.zeros(16 if field == "T" else 6, dtype=np.float32)
    values[0] = 0.25
    setattr(command, field, values)
    handle.write_once(command)
    sent = wait_until(lambda: commands_of(sim, kind))
    assert [c["first_value"] for c in sent] == [np.float32(0.25)]
    assert sent[0]["lease_id"] != 0
    handle.write_once(command=command)  # the record is not held: reuse it
    values[0] = -1.5
    setattr(command, field, values)
    handle.write_once(command)
    assert wait_until(lambda: commands_of(sim, kind)[-1]["first_value"] == np.float32(-1.5))
    seqs = [c["command_seq"] for c in commands_of(sim, kind)]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)

    other = tavrel.JointVel() if record != "JointVel" else tavrel.JointMIT()
    for bad in (other, None, 1):
        with pytest.raises(TypeError):
            handle.write_once(bad)


def test_non_finite_command_refused_with_nothing_sent(tavrel, arm, sim):
    handle = arm.start_joint_mit_control()
    command = tavrel.JointMIT()
    for bad in (np.nan, np.inf):
        q = np.zeros(6, dtype=np.float32)
        q[3] = bad
        command.q = q
        with pytest.raises(tavrel.CommandException):
            handle.write_once(command)
    # A fence of another type, which a newer post of the refused one could not replace: commands
    # leave in the order they were posted.
    fence = tavrel.JointMIT()
    fence.q = np.full(6, 0.5, dtype=np.float32)
    arm.gripper().start_joint_mit_control().write_once(fence)
    assert wait_until(lambda: commands_of(sim, 0x6305))
    assert commands_of(sim, 0x6301) == []


def test_read_once_gives_a_sample_once_shared_with_the_gripper(tavrel, arm, sim):
    gripper = arm.gripper()
    handle = arm.start_joint_mit_control()
    sim.burst_states(1)
    sample = wait_until(lambda: (s := arm.read_once()).seq != 0 and s)
    assert sample.q[1] - sample.q[0] == pytest.approx(0.1, abs=1e-6)
    assert sample.O_T_EE[0] == 1.0 and sample.O_T_EE[15] == 1.0
    for again in (arm.read_once(), handle.read_once()):
        assert again.seq == 0 and not again.q.any() and again.time == 0.0
    zeros = gripper.read_once()
    assert (zeros.q, zeros.dq, zeros.tau) == (0.0, 0.0, 0.0)

    sim.burst_states(1)
    state = wait_until(lambda: (g := gripper.read_once()).q != 0.0 and g)
    assert state.q == pytest.approx(0.02)
    assert arm.read_once().seq == 0 and handle.read_once().seq == 0


def test_handle_outlives_its_arm(tavrel, sim, testing):
    arm = connect(tavrel, testing, sim)
    handle = arm.start_joint_mit_control()
    owner = weakref.ref(arm)
    del arm
    gc.collect()
    assert owner() is None
    sim.clear_records()
    command = tavrel.JointMIT()
    command.q = np.full(6, 0.5, dtype=np.float32)
    handle.write_once(command)
    assert wait_until(lambda: commands_of(sim, 0x6301))
    sim.burst_states(1)
    assert wait_until(lambda: handle.read_once().seq != 0)
    assert requests_of(sim, RELEASE_LEASE) == []
    del handle  # the last holder: the lease is released and the connection closed
    gc.collect()
    assert requests_of(sim, RELEASE_LEASE)


def test_gripper_control(tavrel, arm, sim):
    handle = arm.gripper().start_joint_mit_control()
    assert type(handle) is tavrel.ActiveJointMIT
    command = tavrel.JointMIT()
    command.q = np.full(6, 0.75, dtype=np.float32)
    handle.write_once(command)
    sent = wait_until(lambda: commands_of(sim, 0x6305))
    assert sent[0]["first_value"] == np.float32(0.75)


def test_missing_capability(tavrel, testing):
    sim = start_sim(testing, capabilities=0x01)
    try:
        arm = connect(tavrel, testing, sim)
        with pytest.raises(tavrel.CommandException,
                           match="^firmware does not advertise this arm command capability$"):
            arm.start_cartesian_pose_control()
        with pytest.raises(tavrel.CommandException,
                           match="^firmware does not advertise this gripper command capability$"):
            arm.gripper().start_joint_mit_control()
        arm.start_joint_mit_control()
        del arm
    finally:
        sim.stop()


def test_diagnostics_are_copies(tavrel, testing):
    sim = start_sim(testing, diag_rate_hz=200.0)
    try:
        arm = connect(tavrel, testing, sim)
        first = wait_until(lambda: (d := arm.read_diagnostics()).bus_state != tavrel.BusState.Unknown
                           and d)
        assert first.bus_healthy is True
        assert first.gripper.healthy is True and first.gripper.temp_c == pytest.approx(28.0)
        assert len(first.joints) == 6 and all(j.temp_c > 0 for j in first.joints)
        assert arm.read_diagnostics() is not first
        owner = weakref.ref(arm)
        del arm
        gc.collect()
        assert owner() is None  # a copy holds no connection
        assert first.gripper.temp_c == pytest.approx(28.0)
    finally:
        sim.stop()


def test_no_constructors(tavrel):
    for name in ("Arm", "Gripper", "ArmControl", *HANDLES.values()):
        with pytest.raises(TypeError):
            getattr(tavrel, name)()


def test_signatures_name_native_types_registered_later(tavrel):
    assert "tavrel::Gripper" in tavrel.Arm.gripper.__doc__
    assert "tavrel::ArmDiagnostics" in tavrel.Arm.read_diagnostics.__doc__
    assert "ActiveControl" in tavrel.Arm.start_joint_mit_control.__doc__
    assert "_pytavrel.ArmState" in tavrel.Arm.read_once.__doc__


def test_simulated_arm_program(tavrel, testing, sim_program):
    # The program serves the next socket this process binds on 127.0.0.1: the connection's.
    process = subprocess.Popen([str(sim_program), "--host-pid", str(os.getpid()), "--state-rate",
                                "500"], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith("ready ")
        arm = tavrel.Arm.create("udp://127.0.0.1:0")
        handle = arm.start_joint_mit_control()
        command = tavrel.JointMIT()
        samples, start = 0, time.monotonic()
        while time.monotonic() - start < 0.3:
            samples += handle.read_once().seq != 0
            handle.write_once(command)
            time.sleep(0.002)
        assert samples > 20
        del arm, handle
    finally:
        process.terminate()
        assert process.wait(timeout=10) == 0
