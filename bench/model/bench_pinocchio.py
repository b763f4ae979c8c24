#!/usr/bin/env python3
"""Times a general rigid-body library on the same arm and sets it against the kernels.

Usage: python3 bench/model/bench_pinocchio.py [path/to/bench_model]

Needs the PyPI package `pin` (e.g. in a throwaway venv). Builds the arm from the chain and
inertia tables, checks it against the kernels' printed values, then times each corresponding
algorithm through its Python API in a tight loop. Those figures include the Python call and
argument conversion overhead. Given the bench_model program, also runs it in the same go and
prints the ratio library time / kernel time for each quantity.
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pinocchio as pin

# The generator's own tables, so that the library builds exactly the arm the kernels were made from.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "model" / "generate"))
from gen_kernels import CHAIN as _CHAIN, LINKS as _LINKS  # noqa: E402

CHAIN = [(tuple(float(x) for x in d), axis, sign) for d, axis, sign in _CHAIN]
LINKS = [(float(m), tuple(float(x) for x in c), tuple(float(x) for x in it))
         for m, c, it in _LINKS]

ALIGNED = {0: pin.JointModelRX, 1: pin.JointModelRY, 2: pin.JointModelRZ}

# The table's tensors are grouped and some are not positive definite, which the library
# refuses. Any amount t_i of (unit tensor - axis projector) of joint i can move from link
# i-1 back to link i without changing the dynamics (it is invariant under joint i's
# rotation); these amounts make every link's tensor positive definite. Link 1's entries other
# than its moment about its own axis have no effect, so they are set to small positive values.
SPLIT = [None, 0.0213, 0.0061, 0.0015, 0.001, 0.0006]


def physical_inertias():
    def projector(axis):
        p = np.eye(3)
        p[axis, axis] = 0.0
        return p

    out = []
    for i, (m, c, it) in enumerate(LINKS):
        ixx, iyy, izz, ixy, ixz, iyz = it
        inertia = np.array([[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]])
        if i == 0:
            inertia = np.diag([1e-4, 1e-4, izz])
        else:
            inertia = inertia + SPLIT[i] * projector(CHAIN[i][1])
        if i + 1 < len(LINKS):
            # Joint i+1's axis has the same coordinates in frame i as in frame i+1.
            inertia = inertia - SPLIT[i + 1] * projector(CHAIN[i + 1][1])
        if i == 0:
            inertia = np.diag([1e-4, 1e-4, inertia[2, 2]])
        assert np.all(np.linalg.eigvalsh(inertia) > 0), (i, inertia)
        out.append(inertia)
    return out


def build_arm():
    model = pin.Model()
    parent = 0
    inertias = physical_inertias()
    for i, ((d, axis, sign), (m, c, _)) in enumerate(zip(CHAIN, LINKS)):
        if sign > 0:
            joint = ALIGNED[axis]()
        else:
            a = np.zeros(3)
            a[axis] = -1.0
            joint = pin.JointModelRevoluteUnaligned(a)
        placement = pin.SE3(np.eye(3), np.array(d, dtype=float))
        parent = model.addJoint(parent, joint, placement, f"joint{i + 1}")
        model.appendBodyToJoint(parent, pin.Inertia(m, np.array(c, dtype=float), inertias[i]),
                                pin.SE3.Identity())
    return model


def check(model, data):
    q = np.array([0.1, -0.2, 0.3, -0.4, 0.5, -0.6])
    dq = np.array([0.7, -0.3, 0.2, 0.5, -0.1, 0.4])
    pin.forwardKinematics(model, data, q)
    assert np.allclose(data.oMi[6].translation, [0.148051, -0.0595403, 0.229445], atol=1e-6)
    m = pin.crba(model, data, q)
    m = np.triu(m) + np.triu(m, 1).T
    printed = [0.0488983, 0.00334058, -0.00477605, -0.00053425, -0.00752214, 4.69573e-5,
               0.00334058, 0.0834264, -0.0444465, -0.0127347, -0.00306789, -0.000266224,
               -0.00477605, -0.0444465, 0.163126, 0.0453464, 0.0037183, 0.00026883,
               -0.00053425, -0.0127347, 0.0453464, 0.0190104, 8.92183e-5, 0.000266101,
               -0.00752214, -0.00306789, 0.0037183, 8.92183e-5, 0.00724734, 1.29828e-6,
               4.69573e-5, -0.000266224, 0.00026883, 0.000266101, 1.29828e-6, 0.000552101]
    assert np.allclose(m.ravel(), printed, atol=1e-6), m
    model.gravity.linear = np.array([0, 0, -9.81])
    tg = pin.computeGeneralizedGravity(model, data, q)
    assert np.allclose(tg, [0, 1.99034, 3.95806, 1.19039, -0.0245405, 8.54193e-5], atol=1e-5), tg
    model.gravity.linear = np.zeros(3)
    c = pin.rnea(model, data, q, dq, np.zeros(6))
    assert np.allclose(c, [-0.00849891, -0.0264683, 0.00851092, -0.00275186, 0.00970811, 0.000201508],
                       atol=1e-7), c
    j = pin.computeJointJacobian(model, data, q, 6)
    assert abs(j[1, 1] - 0.121694) < 1e-6, j


def time_ns(fn, states, rounds=5, calls=20000):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for k in range(calls):
            fn(states[k & 63])
        best = min(best, (time.perf_counter_ns() - t0) / calls)
    return best


def main():
    model = build_arm()
    data = model.createData()
    check(model, data)
    rng = np.random.default_rng(7)
    qs = [rng.uniform(-3, 3, 6) for _ in range(64)]
    dqs = [rng.uniform(-2, 2, 6) for _ in range(64)]
    zero = np.zeros(6)
    pairs = list(zip(qs, dqs))

    def zero_jacobian(q):
        pin.computeJointJacobians(model, data, q)
        return pin.getJointJacobian(model, data, 6, pin.LOCAL_WORLD_ALIGNED)

    lib = {}
    lib["fk"] = ("forwardKinematics", time_ns(lambda q: pin.forwardKinematics(model, data, q), qs))
    lib["zero_jacobian"] = ("computeJointJacobians + getJointJacobian(LOCAL_WORLD_ALIGNED)",
                            time_ns(zero_jacobian, qs))
    lib["body_jacobian"] = ("computeJointJacobian (LOCAL)",
                            time_ns(lambda q: pin.computeJointJacobian(model, data, q, 6), qs))
    lib["mass"] = ("crba", time_ns(lambda q: pin.crba(model, data, q), qs))
    model.gravity.linear = np.array([0, 0, -9.81])
    lib["gravity"] = ("computeGeneralizedGravity",
                      time_ns(lambda q: pin.computeGeneralizedGravity(model, data, q), qs))
    model.gravity.linear = np.zeros(3)
    lib["coriolis"] = ("rnea(q, dq, 0) without gravity",
                       time_ns(lambda s: pin.rnea(model, data, s[0], s[1], zero), pairs))
    # What a Python call costs by itself, for reading the figures above.
    overhead = time_ns(lambda q: pin.neutral(model), qs)

    kernels = {}
    if len(sys.argv) > 1:
        out = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                kernels[b["run_name"]] = b["real_time"] if b["time_unit"] == "ns" else None

    print(f"pinocchio {pin.__version__} through Python (python call of pin.neutral: {overhead:.0f} ns)")
    print(f"{'quantity':15s} {'kernel ns':>10s} {'library ns':>11s} {'ratio':>7s}  library algorithm")
    for name, (algo, ns) in lib.items():
        k = kernels.get(name)
        ks = f"{k:10.1f}" if k else f"{'-':>10s}"
        ratio = f"{ns / k:7.1f}" if k else f"{'-':>7s}"
        print(f"{name:15s} {ks} {ns:11.0f} {ratio}  {algo}")


if __name__ == "__main__":
    main()
