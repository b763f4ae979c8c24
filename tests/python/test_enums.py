"""The seven enums: members, values, widths and the behaviour every enum class shares."""

import operator
import pickle

import pytest

ENUMS = {
    "ControllerMode": (8, False, [("JointImpedance", 0), ("CartesianImpedance", 1)]),
    "FirmwareType": (8, False, [("StandardArm", 0), ("MobileArm", 1), ("CobotArm", 2),
                                ("Unknown", 255)]),
    "DeviceAccessStatus": (32, True, [("NotProbed", 0), ("Ready", 1), ("PermissionDenied", 2),
                                      ("Busy", 3), ("Disconnected", 4), ("Unavailable", 5)]),
    "DeviceCompatibility": (32, True, [("Unknown", 0), ("Compatible", 1),
                                       ("ProtocolMismatch", 2), ("IdentityMismatch", 3),
                                       ("ProbeFailed", 4)]),
    "ArmConnectionState": (32, True, [("Ready", 0), ("Disconnected", 1), ("Reconnecting", 2),
                                      ("ControlUnavailable", 3), ("Closed", 4)]),
    "BusState": (8, False, [("ErrorActive", 0), ("ErrorWarning", 1), ("ErrorPassive", 2),
                            ("BusOff", 3), ("Stopped", 4), ("Unknown", 255)]),
    "MotorRegister": (8, False, [
        ("TorqueConstant", 1), ("GearEfficiency", 30), ("CurrentLoopBandwidth", 24),
        ("SpeedLoopKp", 25), ("SpeedLoopKi", 26), ("PositionLoopKp", 27),
        ("PositionLoopKi", 28), ("SpeedLoopDamping", 31), ("SpeedLoopFilterBW", 32),
        ("CurrentEnhanceFactor", 33), ("VelocityEnhanceFactor", 34), ("VoltageUnder", 0),
        ("VoltageOver", 29), ("TemperatureLimit", 2), ("OvercurrentLimit", 3),
        ("Acceleration", 4), ("Deceleration", 5), ("MaxSpeed", 6), ("PositionMax", 21),
        ("VelocityMax", 22), ("TorqueMax", 23), ("DampingCoefficient", 11), ("Inertia", 12),
        ("HardwareVersion", 13), ("SoftwareVersion", 14), ("PolePairs", 16),
        ("PhaseResistance", 17), ("PhaseInductance", 18), ("FluxLinkage", 19),
        ("GearRatio", 20), ("SubVersion", 36), ("MotorPosition", 80), ("OutputPosition", 81)]),
}


def width_range(bits, signed):
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


@pytest.mark.parametrize("name", ENUMS)
def test_members_values_names_and_order(tavrel, name):
    cls = getattr(tavrel, name)
    _, _, members = ENUMS[name]
    assert list(cls.__members__.items()) == [(n, getattr(cls, n)) for n, _ in members]
    assert cls.__members__ is not cls.__members__
    assert cls.__doc__ == "Members:" + "".join(f"\n\n  {n}" for n, _ in members)
    assert cls.__module__ == "_pytavrel"
    for member_name, value in members:
        member = getattr(cls, member_name)
        assert type(member) is cls
        assert member.value == value and type(member.value) is int
        assert member.name == member_name
        assert int(member) == value and operator.index(member) == value
        assert repr(member) == f"<{name}.{member_name}: {value}>"
        assert str(member) == f"{name}.{member_name}"
        assert hash(member) == hash(value)
        assert bool(member)  # no truth rule of its own, value 0 included
        again = cls(value)
        assert again == member and not (again != member) and again is not member
        assert cls(value=value) == member
        assert pickle.loads(pickle.dumps(member)) == member
        assert member != value and not (member == value)
        assert {member: 1}.get(again) == 1 and {member: 1}.get(value) is None


@pytest.mark.parametrize("name", ENUMS)
def test_width_and_signedness(tavrel, name):
    cls = getattr(tavrel, name)
    bits, signed, members = ENUMS[name]
    low, high = width_range(bits, signed)
    known = {v for _, v in members}
    for value in (low, high):
        e = cls(value)
        assert e.value == value
        assert e.name == ("???" if value not in known else e.name)
    for bad in (low - 1, high + 1, 2 ** 31, 1.0, "1", None):
        if isinstance(bad, int) and low <= bad <= high:
            continue
        with pytest.raises(TypeError):
            cls(bad)


def test_unknown_values_and_cross_class_comparison(tavrel):
    f7 = tavrel.FirmwareType(7)
    assert f7.name == "???" and repr(f7) == "<FirmwareType.???: 7>" and str(f7) == "FirmwareType.???"
    assert tavrel.FirmwareType(255) == tavrel.FirmwareType.Unknown
    assert tavrel.FirmwareType(255).name == "Unknown"
    assert tavrel.BusState.Unknown.value == 255 and tavrel.DeviceCompatibility.Unknown.value == 0
    assert tavrel.FirmwareType.Unknown != tavrel.BusState.Unknown
    assert tavrel.DeviceAccessStatus.Ready != tavrel.ArmConnectionState.Ready
    assert tavrel.ControllerMode.JointImpedance != None  # noqa: E711
    assert tavrel.DeviceAccessStatus(-1).value == -1
    assert tavrel.DeviceAccessStatus(2 ** 31 - 1).name == "???"
    assert hex(tavrel.MotorRegister.OutputPosition) == "0x51"
    assert [10, 20, 30][tavrel.ControllerMode.CartesianImpedance] == 20


def test_index_objects_accepted(tavrel):
    class Index:
        def __index__(self):
            return 2

    assert tavrel.FirmwareType(Index()) == tavrel.FirmwareType.CobotArm


def test_no_ordering_arithmetic_or_iteration(tavrel):
    a, b = tavrel.ControllerMode.JointImpedance, tavrel.ControllerMode.CartesianImpedance
    for op in (operator.lt, operator.le, operator.gt, operator.ge, operator.add, operator.or_):
        with pytest.raises(TypeError):
            op(a, b)
    with pytest.raises(TypeError):
        iter(tavrel.ControllerMode)
