"""Hostile callers: sequences that change under the list setters, objects made around their
constructor, non-integers where an integer belongs, and bytes that are not UTF-8.

Each case runs in a child interpreter, so that a crash fails that case alone. A case prints
"ok" when every check held; a refusal must be a TypeError and leave the record as it was.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = r'''
import inspect
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import _pytavrel as t


def refused(call):
    try:
        call()
    except TypeError:
        return
    except BaseException as e:
        raise AssertionError(f"{type(e).__name__} instead of TypeError: {e}") from e
    raise AssertionError("accepted")


def dump(value):
    """Everything a record shows, read through its lists and views."""
    if isinstance(value, list):
        return [dump(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if hasattr(type(value), "__members__"):
        return (type(value).__name__, int(value))
    if type(value).__module__ == t.__name__:
        return {name: dump(getattr(value, name)) for name in dir(type(value))
                if isinstance(inspect.getattr_static(type(value), name), property)}
    return value


def refused_unchanged(record, prop, values):
    kept = dump(record)
    for value in values:
        refused(lambda: setattr(record, prop, value))
        assert dump(record) == kept, (prop, value)


def unmade(cls):
    """An instance that no constructor ran for; classes that refuse __new__ are made through
    the base type's __new__."""
    try:
        return cls.__new__(cls)
    except TypeError:
        return cls.__mro__[1].__new__(cls)


def every_member_refuses(obj, args=None):
    """Every method and property of the object's class raises TypeError."""
    args = args or {}
    cls, checked = type(obj), 0
    for name, member in vars(cls).items():
        if (name.startswith("_") and name != "__repr__") or isinstance(member, staticmethod):
            continue
        if isinstance(member, property):
            refused(lambda: member.fget(obj))
            if member.fset is not None:
                value = getattr(cls(), name)
                refused(lambda: member.fset(obj, value))
        else:
            refused(lambda: getattr(obj, name)(*args.get(name, ())))
        checked += 1
    assert checked, cls


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class OnlyInt:
    def __int__(self):
        return 3


class Shifting:
    """Reports `lengths` from successive __len__ calls; gives `given` items, then IndexError."""

    def __init__(self, lengths, given, item):
        self.lengths, self.given, self.item = list(lengths), given, item

    def __len__(self):
        return self.lengths.pop(0) if len(self.lengths) > 1 else self.lengths[0]

    def __getitem__(self, i):
        if i >= self.given:
            raise IndexError(i)
        return self.item()


class Raising:
    """A sequence of six whose item 3 raises a non-index error."""

    def __len__(self):
        return 6

    def __getitem__(self, i):
        if i == 3:
            raise ZeroDivisionError("item 3")
        if i >= 6:
            raise IndexError(i)
        return 1.0


class BadLen(Raising):
    def __len__(self):
        raise ZeroDivisionError("len")


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float")


def raising_generator(item):
    yield item()
    raise KeyError("generator")


def requests_of(sim, *types):
    return [r for r in sim.requests() if r["type"] in types]


def connected():
    """The simulated arm in this process over UDP loopback, and an Arm connected to it."""
    import _pytavrel_testing as testing
    sim = testing.SimArm()
    assert sim.start() and sim.serve_next_host(5000)
    arm = t.Arm.create("udp://127.0.0.1:0")
    assert arm is not None
    sim.clear_records()
    return sim, arm
'''

# The list setters: property, element count, a valid item and an item that does not convert.
LISTS = [("gravity_scale", 6, "(lambda: 1.5)", "BadFloat()"),
         ("torque_fold", 7, "t.TorqueFoldParameters", "unmade(t.TorqueFoldParameters)"),
         ("joint_limits", 6, "t.JointLimits", "unmade(t.JointLimits)")]

LIST_CASES = {}
for prop, n, item, bad in LISTS:
    LIST_CASES[f"{prop}-length-changes"] = f"""
        s = t.DeviceSettings()
        # Claims {n} items, then none, and gives none: once a heap overread.
        refused_unchanged(s, "{prop}", [Shifting([{n}, 0], 0, {item})])
        # Claims {n}, then 2, and gives 2.
        refused_unchanged(s, "{prop}", [Shifting([{n}, 2], 2, {item})])
        # Claims {n}, then none, but gives {n}: one snapshot, and that is what is stored.
        s.{prop} = Shifting([{n}, 0], {n}, {item})
        assert len(s.{prop}) == {n}
    """
    LIST_CASES[f"{prop}-errors-become-TypeError"] = f"""
        s = t.DeviceSettings()
        refused_unchanged(s, "{prop}", [Raising(), BadLen(), raising_generator({item}),
                                        [{item}()] * {n - 1} + [{bad}]])
    """

# Classes without a constructor, and the arguments their methods need.
NO_CONSTRUCTOR = {
    "Arm": """{"read_motor_register": (1, t.MotorRegister.TorqueConstant),
               "write_motor_register": (1, t.MotorRegister.TorqueConstant, 1.0),
               "store_parameters": (1,), "set_zero_point": (1,), "set_custom_name": ("x",),
               "set_device_settings": (t.DeviceSettings(),), "wait_until_ready": (0,)}""",
    "Gripper": "{}",
    "ArmControl": "{}",
    "DeviceDescriptor": "{}",
    **{f"Active{record}": f'{{"write_once": (t.{record}(),)}}'
       for record in ("JointMIT", "JointPosVel", "JointVel", "JointPVT", "CartesianPose",
                      "CartesianVelocities")},
}

UNMADE_CASES = {
    f"new-{cls}": f"""
        refused(t.{cls})
        refused(lambda: t.{cls}.__new__(t.{cls}))
        every_member_refuses(unmade(t.{cls}), {args})
    """ for cls, args in NO_CONSTRUCTOR.items()
}

MODEL_ARGS = """{name: (np.zeros(6, np.float32),) * (2 if name in ("gravity", "coriolis") else 1)
                 for name in ("fk", "zero_jacobian", "body_jacobian", "mass", "gravity",
                              "coriolis")}"""

for cls in ("Version", "DeviceInfo", "DeviceSelector", "TorqueFoldParameters", "JointLimits",
            "DeviceSettings", "Duration", "ArmState", "JointDiag", "GripperDiag",
            "ArmDiagnostics", "JointMIT", "JointPosVel", "JointVel", "JointPVT", "CartesianPose",
            "CartesianVelocities", "GripperState", "Model"):
    UNMADE_CASES[f"unmade-{cls}"] = f"""
        obj = t.{cls}.__new__(t.{cls})
        every_member_refuses(obj, {MODEL_ARGS if cls == "Model" else "{}"})
        obj.__init__()  # the constructor can still make it
        assert dump(obj) == dump(t.{cls}())
    """

UNMADE_CASES["unmade-enum"] = """
    e = t.FirmwareType.__new__(t.FirmwareType)
    for call in (lambda: e.value, lambda: int(e), lambda: hash(e), lambda: repr(e),
                 lambda: e.__getstate__(), lambda: [0][e], lambda: e == t.FirmwareType.Unknown):
        refused(call)
    e.__setstate__(2)  # unpickling makes it
    assert e == t.FirmwareType.CobotArm
"""

UNMADE_CASES["unmade-arguments"] = """
    s = t.DeviceSettings()
    refused_unchanged(s, "torque_fold", [[unmade(t.TorqueFoldParameters)] * 7])
    sel = t.DeviceSelector()
    refused_unchanged(sel, "firmware_type", [unmade(t.FirmwareType)])
    refused(lambda: t.wait_for_device(unmade(t.DeviceSelector), 0))
    refused(lambda: t.Arm.connect_device(unmade(t.DeviceDescriptor)))
"""

UNMADE_CASES["unmade-arguments-to-a-connection"] = """
    sim, arm = connected()
    handle = arm.start_joint_mit_control()
    refused(lambda: handle.write_once(unmade(t.JointMIT)))
    refused(lambda: arm.set_device_settings(unmade(t.DeviceSettings)))
    handle.write_once(t.JointMIT())  # the connection still works
    deadline = time.monotonic() + 3
    while not sim.commands() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert [c["type"] for c in sim.commands()] == [0x6301]
    assert requests_of(sim, 0x622A) == []  # no settings were sent
"""

NOT_INTEGERS = """[np.float32(1.5), np.float16(1.5), np.float64(2.0), np.array(1.5), np.array([1]),
                   Decimal("5.7"), Decimal(5), Fraction(7, 2), Fraction(4, 1), OnlyInt(), 1.0,
                   "1", None, -1]"""
INTEGERS = """[(7, 7), (True, 1), (np.int64(9), 9), (np.uint8(200), 200), (np.array(11), 11),
               (Index(12), 12)]"""

INT_FIELDS = [("Version", "major"), ("Version", "minor"), ("Version", "patch"),
              ("DeviceSettings", "firmware_period_us"), ("ArmState", "seq"),
              ("ArmState", "mode"), ("ArmState", "errors"), ("ArmState", "source_timestamp_us")]

INT_CASES = {
    f"int-{cls}.{prop}": f"""
        record = t.{cls}()
        for value, back in {INTEGERS}:
            setattr(record, "{prop}", value)
            assert getattr(record, "{prop}") == back and type(getattr(record, "{prop}")) is int
        refused_unchanged(record, "{prop}", {NOT_INTEGERS})
    """ for cls, prop in INT_FIELDS
}

INT_CASES["int-arguments"] = f"""
    for value in {NOT_INTEGERS}:
        refused(lambda: t.discover_devices(probe_timeout_ms=value))
        refused(lambda: t.wait_for_device(t.DeviceSelector(), value))
    assert t.discover_devices(False, np.int64(5)) == []
"""

INT_CASES["int-arguments-to-a-connection"] = f"""
    sim, arm = connected()
    reg = t.MotorRegister.TorqueConstant
    for value in {NOT_INTEGERS}:
        for call in (lambda: arm.read_motor_register(value, reg),
                     lambda: arm.write_motor_register(value, reg, 1.0),
                     lambda: arm.store_parameters(value), lambda: arm.set_zero_point(value),
                     lambda: arm.wait_until_ready(value)):
            refused(call)
    joint_requests = (0x621D, 0x621F, 0x6221, 0x6223)  # register read and write, store, zero
    assert requests_of(sim, *joint_requests) == []  # nothing reached the device
    assert arm.store_parameters(np.int64(2)) and arm.wait_until_ready(Index(0))
    assert [r["joint"] for r in requests_of(sim, *joint_requests)] == [1]  # sent zero-based
"""

NOT_UTF8 = r"""[b"\xff\xfe", bytearray(b"\xff"), b"ok\xc3", "\udcff", 5, ["x"]]"""

TEXT_CASES = {
    f"text-DeviceSelector.{prop}": rf"""
        sel = t.DeviceSelector()
        for value, back in [(b"ok", "ok"), (bytearray(b"\xc3\xa9"), "\u00e9"), ("\u00e9", "\u00e9"),
                            (None, None), ("kept", "kept")]:
            setattr(sel, "{prop}", value)
            assert getattr(sel, "{prop}") == back
        refused_unchanged(sel, "{prop}", {NOT_UTF8})
    """ for prop in ("serial_number", "custom_name")
}

TEXT_CASES["text-factories"] = rf"""
    for value in {NOT_UTF8}:
        for call in (t.DeviceSelector.by_serial, t.DeviceSelector.by_custom_name,
                     t.Arm.connect_by_serial, t.Arm.connect_by_name):
            refused(lambda: call(value))
    assert t.DeviceSelector.by_serial(b"SN-1").serial_number == "SN-1"
    assert t.DeviceSelector.by_custom_name(bytearray(b"left")).custom_name == "left"
"""

TEXT_CASES["text-custom-name-to-a-connection"] = rf"""
    sim, arm = connected()
    for value in {NOT_UTF8}:
        refused(lambda: arm.set_custom_name(value))
    assert requests_of(sim, 0x6217) == []
    assert arm.device_info().custom_name == "sim-arm"
"""

CASES = {**LIST_CASES, **UNMADE_CASES, **INT_CASES, **TEXT_CASES}


@pytest.mark.parametrize("snippet", CASES.values(), ids=CASES.keys())
def test_hostile_case_in_a_child(testing, snippet):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(testing.__file__), env.get("PYTHONPATH")) if p)
    code = PRELUDE + textwrap.dedent(snippet) + "\nprint('ok')\n"
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "ok\n"), child.stderr[-3000:]
