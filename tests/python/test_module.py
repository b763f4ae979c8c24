"""Module entry: doc string, attribute surface, re-import and sub-interpreters."""

import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

DOC = "zodirorur Python bindings \u2014 variable-frequency arm control SDK"

# Every name the registration body adds, in registration order.
REGISTERED = [
    "Exception", "NetworkException", "ControlException", "CommandException",
    "InvalidOperationException", "RealtimeException",
    "ControllerMode", "FirmwareType", "DeviceAccessStatus", "DeviceCompatibility",
    "ArmConnectionState", "BusState", "MotorRegister",
    "Version", "DeviceInfo", "DeviceDescriptor", "DeviceSelector",
    "discover_devices", "wait_for_device",
    "TorqueFoldParameters", "JointLimits", "DeviceSettings", "Duration", "ArmState",
    "ArmControl", "Arm",
    "JointDiag", "GripperDiag", "ArmDiagnostics",
    "JointMIT", "JointPosVel", "JointVel", "JointPVT", "CartesianPose", "CartesianVelocities",
    "ActiveJointMIT", "ActiveJointPosVel", "ActiveJointVel", "ActiveJointPVT",
    "ActiveCartesianPose", "ActiveCartesianVelocities",
    "Model",
    "GripperState", "Gripper",
]

# What the import machinery sets on every extension module.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_doc_string_exact(tavrel):
    assert tavrel.__doc__ == DOC
    assert len(tavrel.__doc__) == 62 and len(tavrel.__doc__.encode()) == 64
    assert not hasattr(tavrel, "__version__")


def test_attributes_are_the_surface_in_registration_order(tavrel):
    names = [n for n in vars(tavrel) if n not in IMPORT_ATTRIBUTES]
    assert names == REGISTERED
    assert set(vars(tavrel)) - set(REGISTERED) == IMPORT_ATTRIBUTES


def test_every_class_belongs_to_the_module(tavrel):
    for name in REGISTERED:
        obj = getattr(tavrel, name)
        assert obj.__module__ == "_pytavrel", name
        if inspect.isclass(obj):
            assert obj.__name__ == name
            assert obj.__qualname__ == name


def test_enum_members_are_not_exported(tavrel):
    for member in ("JointImpedance", "StandardArm", "Ready", "Unknown", "TorqueConstant"):
        assert not hasattr(tavrel, member)


def test_reimport_gives_the_same_module_and_classes(tavrel):
    model_class, exception_class = tavrel.Model, tavrel.CommandException
    del sys.modules["_pytavrel"]
    try:
        again = importlib.import_module("_pytavrel")
    finally:
        sys.modules["_pytavrel"] = tavrel
    assert again is tavrel
    assert again.Model is model_class and again.CommandException is exception_class


def test_import_into_sub_interpreter_refused(tavrel):
    # In a child process with a time limit, so that a hang fails the test instead of the run.
    script = textwrap.dedent(
        """
        import sys
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        code = "import sys; sys.path[:0] = %r\\nimport _pytavrel"
        try:
            result = interpreters.run_string(interp, code % (sys.path,))
        except Exception as e:
            print("refused:", e)
        else:
            print("refused:" if result is not None else "imported", result)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused:"), done.stdout
    assert "ImportError" in done.stdout
    assert "subinterpreters" in done.stdout


def test_import_in_main_interpreter_of_a_new_process():
    done = subprocess.run(
        [sys.executable, "-c", "import _pytavrel as t; print(t.Model().fk([0]*6)[15])"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1.0"


def test_installed_module_under_test(tavrel):
    # The test command runs against the installed module, never a build tree.
    if os.environ.get("TAVREL_EXPECT_INSTALLED") == "1":
        assert "site-packages" in pathlib.Path(tavrel.__file__).parts
