"""Double-precision reference of the arm model, written from the chain and link tables alone:
products of joint transforms, geometric Jacobians, the mass matrix as a sum over the links and a
world-frame recursive Newton-Euler pass for the Coriolis and gravity torques."""

import numpy as np

# (translation from the parent frame, rotation axis, sign of the angle)
CHAIN = [
    ((0.0, 0.0, 0.0), 2, +1),
    ((0.018199, 0.0, 0.102), 1, +1),
    ((-0.26, 0.0, 0.0), 1, -1),
    ((0.23, 0.0, 0.06), 1, -1),
    ((0.07, 0.0, -0.0043609), 2, -1),
    ((0.1544, 0.0, 0.0), 0, +1),
]

# (mass, centre of mass, Ixx, Iyy, Izz, Ixy, Ixz, Iyz), frame-i coordinates
LINKS = [
    (0.260287136, (0.002892852, -0.00243379, 0.0), 0, 0, 0.0214551, 0, 0, 0),
    (1.11531758, (-0.12834932, -0.00222483, 0.00035524), -0.015164, 0.01566528, 0,
     -4.1e-6, -3.036e-5, -2.31e-6),
    (0.639852166, (0.1652453, -0.00170876, 0.05354643), -0.00437068, 0.00496672, 0,
     -4.31e-5, -6.419e-4, -2.107e-5),
    (0.413217425, (0.05777801, -0.00089887, 0.053455), 0.000883566, 0.00148842, 0,
     -1.976e-5, -2.0722e-4, -1.79e-5),
    (0.365634263, (0.00141338, -6.559e-5, 0.00476275), -0.000736897, 0, 0.00088123,
     -5.1e-7, 5e-6, -4.8e-8),
    (0.41, (-0.028248, 0.0, 4.066e-5), 0.0005521, -0.00048172, 0, 0, 5.3e-7, 6.35e-6),
]


def _rotation(axis, angle):
    c, s = np.cos(angle), np.sin(angle)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def frames(q):
    """Rotations, origins and world joint axes of frames 1..6."""
    q = np.asarray(q, dtype=np.float64)
    rot, org = np.eye(3), np.zeros(3)
    rotations, origins, axes = [], [], []
    for (d, axis, sign), angle in zip(CHAIN, q):
        org = org + rot @ np.asarray(d)
        rot = rot @ _rotation(axis, sign * angle)
        rotations.append(rot)
        origins.append(org)
        axes.append(sign * rot[:, axis])
    return rotations, origins, axes


def fk(q):
    rotations, origins, _ = frames(q)
    t = np.eye(4)
    t[:3, :3], t[:3, 3] = rotations[-1], origins[-1]
    return t.ravel(order="F")  # element 4*column + row


def zero_jacobian(q):
    _, origins, axes = frames(q)
    p = origins[-1]
    j = np.zeros((6, 6))
    for k in range(6):
        j[:3, k] = np.cross(axes[k], p - origins[k])
        j[3:, k] = axes[k]
    return j.ravel()


def body_jacobian(q):
    rotations, _, _ = frames(q)
    rt = rotations[-1].T
    j = zero_jacobian(q).reshape(6, 6)
    return np.vstack([rt @ j[:3], rt @ j[3:]]).ravel()


def _inertia(link, rotation):
    _, _, ixx, iyy, izz, ixy, ixz, iyz = link
    tensor = np.array([[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]])
    return rotation @ tensor @ rotation.T


def mass(q):
    rotations, origins, axes = frames(q)
    m = np.zeros((6, 6))
    for i, link in enumerate(LINKS):
        pc = origins[i] + rotations[i] @ np.asarray(link[1])
        jc, jw = np.zeros((3, 6)), np.zeros((3, 6))
        for k in range(i + 1):
            jc[:, k] = np.cross(axes[k], pc - origins[k])
            jw[:, k] = axes[k]
        m += link[0] * jc.T @ jc + jw.T @ _inertia(link, rotations[i]) @ jw
    return m.ravel()


def _newton_euler(q, dq, base_acceleration):
    """Joint torques for zero joint acceleration, the base accelerating as given."""
    rotations, origins, axes = frames(q)
    dq = np.asarray(dq, dtype=np.float64)
    w, dw, acc, prev = np.zeros(3), np.zeros(3), np.asarray(base_acceleration, float), np.zeros(3)
    forces, moments, centres = [], [], []
    for i, link in enumerate(LINKS):
        r = origins[i] - prev
        acc = acc + np.cross(dw, r) + np.cross(w, np.cross(w, r))  # origin i, fixed to link i-1
        dw = dw + np.cross(w, axes[i]) * dq[i]
        w = w + axes[i] * dq[i]
        rc = rotations[i] @ np.asarray(link[1])
        ac = acc + np.cross(dw, rc) + np.cross(w, np.cross(w, rc))
        inertia = _inertia(link, rotations[i])
        forces.append(link[0] * ac)
        moments.append(inertia @ dw + np.cross(w, inertia @ w))
        centres.append(origins[i] + rc)
        prev = origins[i]
    tau = np.zeros(6)
    f_next, n_next = np.zeros(3), np.zeros(3)
    for i in reversed(range(6)):
        f = forces[i] + f_next
        n = moments[i] + np.cross(centres[i] - origins[i], forces[i]) + n_next
        if i + 1 < 6:
            n = n + np.cross(origins[i + 1] - origins[i], f_next)
        tau[i] = axes[i] @ n
        f_next, n_next = f, n
    return tau


def gravity(q, g):
    return _newton_euler(q, np.zeros(6), -np.asarray(g, dtype=np.float64))


def coriolis(q, dq):
    return _newton_euler(q, dq, np.zeros(3))
