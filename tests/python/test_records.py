"""Record classes: defaults, conversions, list setters, views and arrays."""

import gc
import weakref

import numpy as np
import pytest

U32_MAX = 2 ** 32 - 1
U64_MAX = 2 ** 64 - 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


def test_defaults(tavrel):
    s = tavrel.DeviceSettings()
    assert s.firmware_period_us == 2000
    assert s.gravity_scale == [0.0] * 6
    assert [(t.continuous_torque, t.peak_torque, t.thermal_capacity, t.torque_ramp_rate)
            for t in s.torque_fold] == [(0.0,) * 4] * 7
    assert [(j.min, j.max) for j in s.joint_limits] == [(0.0, 0.0)] * 6

    info = tavrel.DeviceInfo()
    assert info.fw_type == tavrel.FirmwareType.Unknown
    assert (info.board_name, info.custom_name, info.serial_number) == ("", "", "")
    for v in (info.protocol_version, info.fw_version):
        assert (v.major, v.minor, v.patch) == (0, 0, 0)
    assert not hasattr(info, "capabilities")

    d = tavrel.ArmDiagnostics()
    assert d.bus_state == tavrel.BusState.Unknown and d.bus_healthy is False
    assert (d.uptime_s, d.tick_count, d.mode_entry_ms, d.tx_err_count, d.rx_err_count) == (0,) * 5
    assert [(j.healthy, j.temp_c) for j in d.joints] == [(False, 0.0)] * 6
    assert (d.gripper.healthy, d.gripper.temp_c) == (False, 0.0)

    sel = tavrel.DeviceSelector()
    assert (sel.serial_number, sel.custom_name, sel.firmware_type) == (None, None, None)

    st = tavrel.ArmState()
    assert (st.time, st.seq, st.mode, st.source_timestamp_us, st.errors) == (0.0, 0, 0, 0, 0)
    assert (st.gripper_q, st.gripper_dq, st.gripper_tau) == (0.0, 0.0, 0.0)

    dur = tavrel.Duration()
    assert repr(dur) == "0.000000ms"
    assert (dur.to_sec(), dur.to_msec(), dur.to_usec()) == (0.0, 0.0, 0)
    assert type(dur.to_usec()) is int

    assert (tavrel.TorqueFoldParameters().peak_torque, tavrel.JointLimits().max) == (0.0, 0.0)
    assert (tavrel.Version().major, tavrel.GripperState().tau) == (0, 0.0)


# (class, property, accepted values with what reads back, refused values)
CONVERSIONS = [
    ("Version", "major", [(0, 0), (U32_MAX, U32_MAX), (Index(7), 7), (True, 1)],
     [-1, U32_MAX + 1, 1.0, "1", None]),
    ("ArmState", "seq", [(U32_MAX, U32_MAX)], [-1, U32_MAX + 1, U64_MAX, 2.0]),
    ("ArmState", "source_timestamp_us", [(U64_MAX, U64_MAX), (0, 0)], [-1, U64_MAX + 1, 1.5]),
    ("ArmState", "time", [(12.5, 12.5), (3, 3.0), (Floaty(), 2.5)], ["1", None]),
    ("DeviceSettings", "firmware_period_us", [(1000, 1000)], [-5, 0.5, "2000"]),
    ("TorqueFoldParameters", "peak_torque", [(0.1, np.float32(0.1)), (2, 2.0), (Floaty(), 2.5)],
     ["x", None, [1.0]]),
    ("JointLimits", "min", [(-1e40, -np.inf), (1, 1.0)], ["x"]),
    ("DeviceSelector", "serial_number",
     [("A\u00e9", "A\u00e9"), (b"raw", "raw"), (bytearray(b"ba"), "ba"), (None, None)], [5, ["x"]]),
    ("DeviceSelector", "custom_name", [("left", "left"), (None, None)], [1.5]),
]


@pytest.mark.parametrize("cls, prop, accepted, refused", CONVERSIONS)
def test_assignment_conversions(tavrel, cls, prop, accepted, refused):
    record = getattr(tavrel, cls)()
    for value, back in accepted:
        setattr(record, prop, value)
        assert getattr(record, prop) == back, (prop, value)
    kept = getattr(record, prop)
    for value in refused:
        with pytest.raises(TypeError):
            setattr(record, prop, value)
        assert getattr(record, prop) == kept


def test_optional_firmware_type(tavrel):
    sel = tavrel.DeviceSelector()
    sel.firmware_type = tavrel.FirmwareType.CobotArm
    got = sel.firmware_type
    assert got == tavrel.FirmwareType.CobotArm and got is not tavrel.FirmwareType.CobotArm
    for bad in (0, 2, tavrel.BusState.Stopped, "CobotArm"):
        with pytest.raises(TypeError):
            sel.firmware_type = bad
    assert sel.firmware_type == tavrel.FirmwareType.CobotArm
    sel.firmware_type = None
    assert sel.firmware_type is None


def test_selector_factories(tavrel):
    s = tavrel.DeviceSelector.by_serial("SN-1")
    assert (s.serial_number, s.custom_name, s.firmware_type) == ("SN-1", None, None)
    n = tavrel.DeviceSelector.by_custom_name("")
    assert (n.serial_number, n.custom_name) == (None, "")
    with pytest.raises(TypeError):
        tavrel.DeviceSelector.by_serial(serial="x")
    with pytest.raises(TypeError):
        tavrel.DeviceSelector.by_serial(None)


READ_ONLY = [
    ("DeviceInfo", ["protocol_version", "fw_version", "board_name", "custom_name", "fw_type",
                    "serial_number"]),
    ("ArmState", ["q", "dq", "tau", "base_gravity", "O_T_EE", "F_ext", "gripper_q",
                  "gripper_dq", "gripper_tau"]),
    ("ArmDiagnostics", ["uptime_s", "tick_count", "mode_entry_ms", "bus_healthy", "bus_state",
                        "tx_err_count", "rx_err_count", "joints", "gripper"]),
    ("JointDiag", ["healthy", "temp_c"]),
    ("GripperDiag", ["healthy", "temp_c"]),
    ("GripperState", ["q", "dq", "tau"]),
]


@pytest.mark.parametrize("cls, props", READ_ONLY)
def test_read_only_properties_and_no_new_attributes(tavrel, cls, props):
    record = getattr(tavrel, cls)()
    for prop in props:
        before = getattr(record, prop)
        with pytest.raises(AttributeError):
            setattr(record, prop, before)
    with pytest.raises(AttributeError):
        record.not_a_field = 1
    assert record != getattr(tavrel, cls)()  # identity only, no equality of its own


def test_no_constructor_for_descriptor(tavrel):
    with pytest.raises(TypeError):
        tavrel.DeviceDescriptor()


def test_gravity_scale_list_setter(tavrel):
    s = tavrel.DeviceSettings()
    s.gravity_scale = (1, 2, 3, 4, 5, 6)
    assert s.gravity_scale == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert all(type(x) is float for x in s.gravity_scale)
    for good, expected in [
        ((x / 2 for x in range(6)), [0.0, 0.5, 1.0, 1.5, 2.0, 2.5]),
        ({0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, None),
        (map(float, range(6)), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        (np.arange(6, dtype=np.float64), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        ({i: 0 for i in range(6)}.keys(), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
    ]:
        s.gravity_scale = good
        if expected is not None:
            assert s.gravity_scale == expected
        else:
            assert sorted(s.gravity_scale) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    s.gravity_scale = [0.25] * 6
    for bad in ([1.0] * 5, [1.0] * 7, "abcdef", b"abcdef", bytearray(6), [1.0] * 5 + ["x"],
                [1.0] * 5 + [None], 6, None, iter([1.0] * 5)):
        with pytest.raises(TypeError):
            s.gravity_scale = bad
        assert s.gravity_scale == [0.25] * 6
    items = s.gravity_scale
    items[0] = 9.0  # a copy: the record is unchanged
    assert s.gravity_scale[0] == 0.25


def test_torque_fold_copies_in_and_views_out(tavrel):
    s = tavrel.DeviceSettings()
    new = [tavrel.TorqueFoldParameters() for _ in range(7)]
    for i, t in enumerate(new):
        t.peak_torque = float(i)
    s.torque_fold = new
    new[0].peak_torque = 99.0  # the settings hold copies
    assert [t.peak_torque for t in s.torque_fold] == [float(i) for i in range(7)]

    first = s.torque_fold
    assert first is not s.torque_fold
    first[6].thermal_capacity = 4.5  # items are views of the entries
    assert s.torque_fold[6].thermal_capacity == 4.5

    limits = s.joint_limits
    limits[2].max = 1.25
    assert s.joint_limits[2].max == 1.25

    for bad in (new[:6], new + new[:1], [None] * 7, [tavrel.JointLimits()] * 7, bytearray(7)):
        with pytest.raises(TypeError):
            s.torque_fold = bad
    with pytest.raises(TypeError):
        s.joint_limits = [tavrel.TorqueFoldParameters()] * 6
    assert [t.peak_torque for t in s.torque_fold] == [float(i) for i in range(7)]


def test_views_keep_their_parent_alive(tavrel):
    s = tavrel.DeviceSettings()
    parent = weakref.ref(s)
    item = s.torque_fold[3]
    item.continuous_torque = 7.0
    del s
    gc.collect()
    assert parent() is not None  # the item keeps the settings alive
    assert item.continuous_torque == 7.0
    assert parent().torque_fold[3].continuous_torque == 7.0

    info = tavrel.DeviceInfo()
    owner = weakref.ref(info)
    version = info.protocol_version
    version.minor = 3  # a writable field of a view writes the parent
    assert info.protocol_version.minor == 3
    del info
    gc.collect()
    assert owner() is not None and version.minor == 3

    d = tavrel.ArmDiagnostics()
    gripper = d.gripper
    diag = weakref.ref(d)
    del d
    gc.collect()
    assert diag() is not None and gripper.temp_c == 0.0


def test_diagnostics_joints_are_new_copies(tavrel):
    d = tavrel.ArmDiagnostics()
    a, b = d.joints, d.joints
    assert len(a) == 6 and a is not b
    assert len({id(x) for x in a + b}) == 12


ARRAYS = [("q", 6), ("dq", 6), ("tau", 6), ("base_gravity", 3), ("O_T_EE", 16), ("F_ext", 6)]


@pytest.mark.parametrize("prop, n", ARRAYS)
def test_state_arrays_are_new_float32_copies(tavrel, prop, n):
    st = tavrel.ArmState()
    a = getattr(st, prop)
    assert isinstance(a, np.ndarray) and a.dtype == np.float32 and a.shape == (n,)
    assert np.all(a == 0)
    a[:] = 5.0
    b = getattr(st, prop)
    assert b is not a and np.all(b == 0)


def test_pose_layout_documented(tavrel):
    for prop in (tavrel.ArmState.O_T_EE, tavrel.CartesianPose.T):
        assert "column-major: element 4*column + row, as Model.fk" in prop.__doc__


def test_duration_repr_format(tavrel):
    assert repr(tavrel.Duration()) == "0.000000ms"


def test_descriptor_probed_and_failed(tavrel, testing):
    probed = testing.descriptor(True, "USB-1", "FW-9")
    assert type(probed) is tavrel.DeviceDescriptor
    assert (probed.vendor_id, probed.product_id, probed.bus_number, probed.device_address) == (
        0x2FE3, 0x5156, 3, 17)
    assert probed.port_path == [1, 4, 255] and probed.port_path is not probed.port_path
    assert (probed.manufacturer, probed.product, probed.uri, probed.display_name) == (
        "Maker", "Arm", "usb://2fe3:5156/USB-1", "Arm")
    assert probed.serial_number == "FW-9"  # the firmware serial wins when present
    info = probed.device_info
    assert type(info) is tavrel.DeviceInfo
    assert (info.custom_name, info.fw_type, info.protocol_version.patch) == (
        "left", tavrel.FirmwareType.CobotArm, 4)
    assert probed.access == tavrel.DeviceAccessStatus.Ready
    assert probed.compatibility == tavrel.DeviceCompatibility.Compatible
    assert probed.access is not tavrel.DeviceAccessStatus.Ready
    assert probed.error_message == ""
    for hidden in ("usb_display_name", "error_code"):
        assert not hasattr(probed, hidden)

    owner = weakref.ref(probed)
    del probed
    gc.collect()
    assert owner() is not None and info.serial_number == "FW-9"

    assert testing.descriptor(True, "USB-1", "").serial_number == "USB-1"
    failed = testing.descriptor(False, "USB-2", "ignored")
    assert failed.device_info is None
    assert failed.serial_number == "USB-2"
    assert failed.access == tavrel.DeviceAccessStatus.Busy
    assert failed.compatibility == tavrel.DeviceCompatibility.ProbeFailed
    assert failed.error_message == "USB interface is busy"
    with pytest.raises(AttributeError):
        failed.uri = "usb://"
