"""Model: the six methods against the printed reference values and an independent float64
reference, input forms, outputs, and non-finite inputs."""

import numpy as np
import pytest

import reference_arm as ref

Q = np.array([0.1, -0.2, 0.3, -0.4, 0.5, -0.6], dtype=np.float32)
DQ = np.array([0.7, -0.3, 0.2, 0.5, -0.1, 0.4], dtype=np.float32)
G = np.array([0.0, 0.0, -9.81], dtype=np.float32)
ZERO = np.zeros(6, dtype=np.float32)

# Printed values, six digits (magnitudes below 1e-7 printed as 0).
PRINTED = {
    ("fk", "q"): [0.916699, -0.389856, 0.0876121, 0, 0.375523, 0.765615, -0.522319, 0,
                  0.136552, 0.511709, 0.848238, 0, 0.148051, -0.0595403, 0.229445, 1],
    ("fk", "zero"): [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.212599, 0, 0.157639, 1],
    ("zero_jacobian", "zero"): [
        0, 0.0556391, -0.0556391, 0.0043609, 0, 0, 0.212599, 0, 0, 0, -0.1544, 0,
        0, -0.1944, 0.4544, 0.2244, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, -1, -1, 0, 0, 1, 0, 0, 0, -1, 0],
    ("zero_jacobian", "q"): [
        0.0595403, 0.126809, -0.178205, -0.0160957, -0.0597582, 0,
        0.148051, 0.0127233, -0.0178801, -0.00161496, -0.142175, 0,
        0, -0.123169, 0.377986, 0.204908, -0.00739, 0,
        0, -0.0998334, 0.0998334, 0.0998334, 0.0993347, 0.916699,
        0, 0.995004, -0.995004, -0.995004, 0.00996671, -0.389856,
        1, 0, 0, 0, -0.995004, 0.0876121],
    ("body_jacobian", "q"): [
        -0.00313824, 0.100494, -0.123273, 0.00382706, 0, 0,
        0.135709, 0.121694, -0.278038, -0.114308, -0.127432, 0,
        0.0838896, -0.0806497, 0.287138, 0.170786, -0.0871808, 0,
        0.0876121, -0.479426, 0.479426, 0.479426, 0, 1,
        -0.522319, 0.7243, -0.7243, -0.7243, 0.564642, 0,
        0.848238, 0.49552, -0.49552, -0.49552, -0.825336, 0],
    ("mass", "q"): [
        0.0488983, 0.00334058, -0.00477605, -0.00053425, -0.00752214, 4.69573e-5,
        0.00334058, 0.0834264, -0.0444465, -0.0127347, -0.00306789, -0.000266224,
        -0.00477605, -0.0444465, 0.163126, 0.0453464, 0.0037183, 0.00026883,
        -0.00053425, -0.0127347, 0.0453464, 0.0190104, 8.92183e-5, 0.000266101,
        -0.00752214, -0.00306789, 0.0037183, 8.92183e-5, 0.00724734, 1.29828e-6,
        4.69573e-5, -0.000266224, 0.00026883, 0.000266101, 1.29828e-6, 0.000552101],
    ("mass", "zero"): [
        0.0557369, 6.80377e-5, -6.94662e-5, -8.26636e-6, -0.0104471, -2.54324e-6,
        6.80377e-5, 0.0677802, -0.0426111, -0.0185299, -7.75055e-6, 0,
        -6.94662e-5, -0.0426111, 0.175101, 0.0524361, 7.75055e-6, 0,
        -8.26636e-6, -0.0185299, 0.0524361, 0.0212143, 6.31164e-6, 0,
        -0.0104471, -7.75055e-6, 7.75055e-6, 6.31164e-6, 0.00740684, 1.57303e-6,
        -2.54324e-6, 0, 0, 0, 1.57303e-6, 0.000552101],
    ("gravity", "q"): [0, 1.99034, 3.95806, 1.19039, -0.0245405, 8.54193e-5],
    ("gravity", "zero"): [0, 1.06965, 4.99895, 1.27931, 0, 0],
    ("gravity", "q_x"): [-0.434781, -1.80263, 2.99846, 0.319565, 0.198473, 6.14124e-5],
    ("coriolis", "q"): [-0.00849891, -0.0264683, 0.00851092, -0.00275186, 0.00970811,
                        0.000201508],
    ("coriolis", "zero"): [-0.00433323, -0.0148652, 0.00268808, -0.000879624, 0.00145887,
                           -5.12314e-5],
}

ARGS = {
    "fk": {"q": (Q,), "zero": (ZERO,)},
    "zero_jacobian": {"q": (Q,), "zero": (ZERO,)},
    "body_jacobian": {"q": (Q,), "zero": (ZERO,)},
    "mass": {"q": (Q,), "zero": (ZERO,)},
    "gravity": {"q": (Q, G), "zero": (ZERO, G), "q_x": (Q, np.float32([9.81, 0, 0]))},
    "coriolis": {"q": (Q, DQ), "zero": (ZERO, DQ)},
}

LENGTHS = {"fk": 16, "zero_jacobian": 36, "body_jacobian": 36, "mass": 36, "gravity": 6,
           "coriolis": 6}

# Against the same equations in double precision (float32 rounding of the kernels).
TOLERANCE = {"fk": 3e-7, "zero_jacobian": 3e-7, "body_jacobian": 3e-7, "mass": 1e-7,
             "gravity": 2e-6, "coriolis": 4e-7}


def reference(method, *args):
    return np.asarray(getattr(ref, method)(*[np.asarray(a, np.float64) for a in args]))


@pytest.fixture(scope="module")
def model(tavrel):
    return tavrel.Model()


@pytest.mark.parametrize("method, case", list(PRINTED))
def test_printed_values(model, method, case):
    out = getattr(model, method)(*ARGS[method][case])
    assert out.dtype == np.float32 and out.shape == (LENGTHS[method],)
    printed = np.asarray(PRINTED[(method, case)])
    np.testing.assert_allclose(out, printed, rtol=5e-6, atol=1.5e-7)


def test_reference_matches_printed_values():
    for (method, case), printed in PRINTED.items():
        np.testing.assert_allclose(reference(method, *ARGS[method][case]), printed,
                                   rtol=5e-6, atol=1.5e-7, err_msg=f"{method} {case}")


@pytest.mark.parametrize("method", list(LENGTHS))
def test_against_float64_reference(model, method):
    rng = np.random.default_rng(7)
    for _ in range(25):
        q = rng.uniform(-3, 3, 6).astype(np.float32)
        if method == "gravity":
            second = rng.uniform(-10, 10, 3).astype(np.float32)
            second *= min(1.0, 10.0 / np.linalg.norm(second))
        else:
            second = rng.uniform(-2, 2, 6).astype(np.float32) / np.sqrt(6)
        args = (q, second) if method in ("gravity", "coriolis") else (q,)
        out = getattr(model, method)(*args)
        np.testing.assert_allclose(out, reference(method, *args), rtol=0,
                                   atol=TOLERANCE[method], err_msg=method)


def test_structure(model):
    rng = np.random.default_rng(3)
    for _ in range(10):
        q = rng.uniform(-3, 3, 6).astype(np.float32)
        t = model.fk(q)
        assert (t[3], t[7], t[11], t[15]) == (0.0, 0.0, 0.0, 1.0)
        m = model.mass(q).reshape(6, 6)
        np.testing.assert_array_equal(m, m.T)
        assert m[5, 5] == pytest.approx(0.000552101, rel=1e-5)
    assert not model.gravity(Q, np.zeros(3, np.float32)).any()
    assert not model.coriolis(Q, ZERO).any()


INPUT_FORMS = [
    ("list", lambda q: [float(x) for x in q]),
    ("tuple of ints", lambda q: (0, 1, -1, 2, 0, 3)),
    ("float64", lambda q: q.astype(np.float64)),
    ("big-endian", lambda q: q.astype(">f4")),
    ("2x3", lambda q: q.reshape(2, 3)),
    ("strided", lambda q: np.repeat(q, 2)[::2]),
    ("fortran 2x3", lambda q: np.asfortranarray(q.reshape(2, 3))),
    ("longer", lambda q: np.concatenate([q, [9.0, 9.0]])),
    ("int16", lambda q: np.arange(6, dtype=np.int16)),
]


@pytest.mark.parametrize("name, form", INPUT_FORMS, ids=[f[0] for f in INPUT_FORMS])
def test_input_forms_give_the_float32_result(model, name, form):
    given = form(Q)
    expected_q = np.asarray(given, dtype=np.float32).ravel()[:6]
    before = np.array(given, copy=True)
    for method in LENGTHS:
        args = (given, DQ if method == "coriolis" else G) if method in ("gravity", "coriolis") \
            else (given,)
        plain = (expected_q,) + args[1:]
        np.testing.assert_array_equal(getattr(model, method)(*args),
                                      getattr(model, method)(*plain), err_msg=f"{name} {method}")
    np.testing.assert_array_equal(np.asarray(given), before)  # never written


def test_keywords_and_new_outputs(model):
    a = model.gravity(g_vec=G, q=Q)
    b = model.gravity(Q, G)
    assert a is not b and np.array_equal(a, b)
    c = model.coriolis(q=Q, dq=DQ)
    assert np.array_equal(c, model.coriolis(Q, DQ))
    before = Q.copy()
    out = model.fk(Q)
    out[:] = 0
    assert np.array_equal(Q, before) and model.fk(Q)[15] == 1.0


def test_refused_inputs(model):
    with pytest.raises(TypeError):
        model.fk("abc")
    with pytest.raises(TypeError):
        model.fk(object())
    with pytest.raises(TypeError):
        model.fk()
    for short in ([0.0] * 5, np.zeros(5, np.float32), 1.0, []):
        with pytest.raises(ValueError, match="at least 6"):
            model.mass(short)
        with pytest.raises(ValueError, match="at least 6"):
            model.coriolis(Q, short)
    with pytest.raises(ValueError, match="at least 3"):
        model.gravity(Q, [0.0, -9.81])


def test_non_finite_inputs(model):
    q = Q.copy()
    q[5] = np.nan
    assert np.all(np.isfinite(model.zero_jacobian(q)))  # q[5] never enters
    q = Q.copy()
    q[0] = np.nan
    assert np.all(np.isfinite(model.mass(q)))  # nor does q[0] in M
    assert np.isnan(model.fk(q)).any()  # the rest propagates


def test_models_are_interchangeable(tavrel):
    a, b = tavrel.Model(), tavrel.Model()
    assert a is not b
    assert np.array_equal(a.coriolis(Q, DQ), b.coriolis(Q, DQ))
