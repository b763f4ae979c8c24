"""Per-call costs of the Python module, printed as a table (a benchmark, not a test).

    python bench/python/bench_python.py [--seconds S] [--sim build/sim/sim_arm]

Baseline: a no-op bound call of the test-only extension (built in build/tests/python). Control
loop: write_once + read_once of a joint MIT handle on the simulated arm program over UDP
loopback, and each alone. Model: each method on float32 inputs beside the same quantity
computed by the float64 numpy reference of the tests and, when the `pin` package is installed,
by Pinocchio.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _pytavrel  # noqa: E402
import reference_arm as ref  # noqa: E402


def per_call_ns(fn, seconds):
    """Median over five rounds of the mean time per call, in nanoseconds."""
    n = 1
    while True:  # calls per round: enough for a tenth of the round time
        start = time.perf_counter_ns()
        for _ in range(n):
            fn()
        if time.perf_counter_ns() - start > 2e7 or n > 1 << 24:
            break
        n *= 2
    rounds = []
    per_round = max(1, int(n * seconds / 5 / max((time.perf_counter_ns() - start) / 1e9, 1e-9)))
    for _ in range(5):
        start = time.perf_counter_ns()
        for _ in range(per_round):
            fn()
        rounds.append((time.perf_counter_ns() - start) / per_round)
    return sorted(rounds)[2]


def load_testing():
    directory = pathlib.Path(os.environ.get("TAVREL_TESTING_MODULE_DIR", ROOT / "build/tests/python"))
    sys.path.insert(0, str(directory))
    try:
        import _pytavrel_testing
        return _pytavrel_testing
    except ImportError:
        return None


def connected_handle(program):
    """A joint MIT handle on the simulated arm program over UDP loopback, with the process and
    the Arm; None when the program or the connection is missing."""
    if not pathlib.Path(program).exists():
        return None
    # The program serves the next socket this process binds: the connection's, on a port of the
    # system's choice.
    process = subprocess.Popen([str(program), "--host-pid", str(os.getpid()), "--state-rate",
                                "500"], stdout=subprocess.PIPE, text=True)
    if not process.stdout.readline().startswith("ready"):
        process.kill()
        return None
    arm = _pytavrel.Arm.create("udp://127.0.0.1:0")
    if arm is None:
        process.terminate()
        return None
    arm.enable()
    return process, arm, arm.start_joint_mit_control()


def pinocchio_model():
    try:
        import pinocchio as pin
    except ImportError:
        return None
    model = pin.Model()
    parent = 0
    for i, ((d, axis, sign), link) in enumerate(zip(ref.CHAIN, ref.LINKS)):
        direction = np.zeros(3)
        direction[axis] = sign
        joint = model.addJoint(parent, pin.JointModelRevoluteUnaligned(direction),
                               pin.SE3(np.eye(3), np.asarray(d, float)), f"joint{i + 1}")
        mass, com, ixx, iyy, izz, ixy, ixz, iyz = link
        tensor = np.array([[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]])
        # The model's grouped tensors need not be positive definite, which the Inertia
        # constructor refuses; set the members directly.
        inertia = pin.Inertia.Zero()
        inertia.mass, inertia.lever, inertia.inertia = mass, np.asarray(com, float), tensor
        model.appendBodyToJoint(joint, inertia, pin.SE3.Identity())
        parent = joint
    data = model.createData()
    flange = model.njoints - 1
    zero_gravity = pin.Motion.Zero()

    def fk(q):
        pin.forwardKinematics(model, data, q)
        return data.oMi[flange].homogeneous

    def zero_jacobian(q):
        pin.computeJointJacobians(model, data, q)
        return pin.getJointJacobian(model, data, flange, pin.ReferenceFrame.LOCAL_WORLD_ALIGNED)

    def body_jacobian(q):
        pin.computeJointJacobians(model, data, q)
        return pin.getJointJacobian(model, data, flange, pin.ReferenceFrame.LOCAL)

    def mass(q):
        m = pin.crba(model, data, q)
        return np.triu(m) + np.triu(m, 1).T

    def gravity(q, g):
        model.gravity.linear = g
        return pin.computeGeneralizedGravity(model, data, q)

    def coriolis(q, dq):
        model.gravity = zero_gravity
        return pin.rnea(model, data, q, dq, np.zeros(6))

    return {"fk": fk, "zero_jacobian": zero_jacobian, "body_jacobian": body_jacobian,
            "mass": mass, "gravity": gravity, "coriolis": coriolis}, pin.__version__


def check_pinocchio(methods, model, q, dq, g):
    """Largest difference from the module's result, so that the figures compare like with
    like (the module's matrices are flat: 4x4 column-major, 6x6 row-major)."""
    own = {
        "fk": model.fk(q).reshape(4, 4, order="F"),
        "zero_jacobian": model.zero_jacobian(q).reshape(6, 6),
        "body_jacobian": model.body_jacobian(q).reshape(6, 6),
        "mass": model.mass(q).reshape(6, 6),
        "gravity": model.gravity(q, g),
        "coriolis": model.coriolis(q, dq),
    }
    args = {"gravity": (q, g), "coriolis": (q, dq)}
    return {name: float(np.max(np.abs(np.asarray(fn(*[np.asarray(a, float) for a in
                                                    args.get(name, (q,))])) - own[name])))
            for name, fn in methods.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=0.5, help="time per measurement")
    parser.add_argument("--sim", default=ROOT / "build" / "sim" / "sim_arm",
                        help="the simulated arm program")
    options = parser.parse_args()
    s = options.seconds

    q = np.array([0.1, -0.2, 0.3, -0.4, 0.5, -0.6], dtype=np.float32)
    dq = np.array([0.7, -0.3, 0.2, 0.5, -0.1, 0.4], dtype=np.float32)
    g = np.array([0.0, 0.0, -9.81], dtype=np.float32)
    q64, dq64, g64 = (a.astype(np.float64) for a in (q, dq, g))
    model = _pytavrel.Model()

    rows = []
    testing = load_testing()
    if testing is not None:
        rows.append(("no-op bound call", per_call_ns(testing.noop, s), None, None))
    link = connected_handle(options.sim)
    if link is not None:
        process, arm, handle = link
        command = _pytavrel.JointMIT()
        command.kp = np.full(6, 10.0, dtype=np.float32)

        def cycle():
            handle.write_once(command)
            handle.read_once()

        rows.append(("write_once + read_once", per_call_ns(cycle, s), None, None))
        rows.append(("write_once", per_call_ns(lambda: handle.write_once(command), s), None, None))
        rows.append(("read_once", per_call_ns(handle.read_once, s), None, None))
        del handle, arm
        process.terminate()
        process.wait(timeout=10)

    pin_methods = pinocchio_model()
    pin_fns, pin_version = pin_methods if pin_methods else ({}, None)
    cases = {
        "fk": ((q,), (q64,)),
        "zero_jacobian": ((q,), (q64,)),
        "body_jacobian": ((q,), (q64,)),
        "mass": ((q,), (q64,)),
        "gravity": ((q, g), (q64, g64)),
        "coriolis": ((q, dq), (q64, dq64)),
    }
    for name, (own_args, ref_args) in cases.items():
        method, reference, other = getattr(model, name), getattr(ref, name), pin_fns.get(name)
        rows.append((f"Model.{name}",
                     per_call_ns(lambda: method(*own_args), s),
                     per_call_ns(lambda: reference(*ref_args), s),
                     per_call_ns(lambda: other(*ref_args), s) if other else None))
    rows.append(("Model.fk, list input", per_call_ns(lambda: model.fk([0.1] * 6), s), None, None))

    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"pinocchio {pin_version or 'not installed'}")
    print(f"{'call':<28}{'_pytavrel ns':>14}{'numpy ns':>12}{'pinocchio ns':>14}")
    for name, own, numpy_ns, pin_ns in rows:
        cells = [f"{v:.0f}" if v is not None else "-" for v in (own, numpy_ns, pin_ns)]
        print(f"{name:<28}{cells[0]:>14}{cells[1]:>12}{cells[2]:>14}")
    if pin_fns:
        diffs = check_pinocchio(pin_fns, model, q, dq, g)
        print("largest |pinocchio - _pytavrel|: " +
              ", ".join(f"{k} {v:.1e}" for k, v in diffs.items()))


if __name__ == "__main__":
    main()
