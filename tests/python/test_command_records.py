"""Command records: defaults, the array setter's dtype rule and layouts, bool properties."""

import numpy as np
import pytest

RECORDS = {
    "JointMIT": ([("q", 6), ("dq", 6), ("tau", 6), ("kp", 6), ("kd", 6)],
                 ["firmware_gravity", "motion_finished"]),
    "JointPosVel": ([("q", 6), ("dq", 6)], ["motion_finished"]),
    "JointVel": ([("dq", 6)], ["motion_finished"]),
    "JointPVT": ([("q", 6), ("dq_limit", 6), ("current_limit_norm", 6)], ["motion_finished"]),
    "CartesianPose": ([("T", 16), ("kp", 6), ("kd", 6)], ["motion_finished"]),
    "CartesianVelocities": ([("v", 6), ("kp", 6), ("kd", 6)], ["motion_finished"]),
}

ARRAY_PROPERTIES = [(cls, prop, n) for cls, (arrays, _) in RECORDS.items() for prop, n in arrays]

STORED = [np.float32, np.float16, np.bool_, np.int8, np.uint8, np.int16, np.uint16]
REFUSED = [np.float64, np.int32, np.int64, np.uint32, np.uint64, np.complex64]


@pytest.mark.parametrize("cls", RECORDS)
def test_defaults(tavrel, cls):
    record = getattr(tavrel, cls)()
    arrays, bools = RECORDS[cls]
    for prop, n in arrays:
        value = getattr(record, prop)
        assert value.dtype == np.float32 and value.shape == (n,) and not value.any()
    for prop in bools:
        assert getattr(record, prop) is False
    with pytest.raises(AttributeError):
        record.extra = 1


@pytest.mark.parametrize("cls, prop, n", ARRAY_PROPERTIES)
def test_dtype_rule(tavrel, cls, prop, n):
    record = getattr(tavrel, cls)()
    for dtype in STORED:
        values = (np.arange(n) % 2 if dtype is np.bool_ else np.arange(n)).astype(dtype)
        setattr(record, prop, values)
        np.testing.assert_array_equal(getattr(record, prop), values.astype(np.float32))
    kept = np.arange(n, dtype=np.float32) + 0.5
    setattr(record, prop, kept)
    for dtype in REFUSED:
        with pytest.raises(TypeError):
            setattr(record, prop, np.ones(n, dtype=dtype))
        np.testing.assert_array_equal(getattr(record, prop), kept)
    for bad in (list(range(n)), tuple(range(n)), 1.0, np.float32(1.0), None, "abc"):
        with pytest.raises(TypeError):
            setattr(record, prop, bad)
        np.testing.assert_array_equal(getattr(record, prop), kept)


@pytest.mark.parametrize("cls, prop, n", ARRAY_PROPERTIES)
def test_lengths(tavrel, cls, prop, n):
    record = getattr(tavrel, cls)()
    kept = np.full(n, 3.0, dtype=np.float32)
    setattr(record, prop, kept)
    for short in (np.zeros(n - 1, np.float32), np.zeros(0, np.float32), np.array(1.0, np.float32)):
        with pytest.raises(ValueError, match=f"at least {n}"):
            setattr(record, prop, short)
        np.testing.assert_array_equal(getattr(record, prop), kept)
    setattr(record, prop, np.arange(n + 3, dtype=np.float32))
    np.testing.assert_array_equal(getattr(record, prop), np.arange(n, dtype=np.float32))


def test_layouts_are_row_major_copies(tavrel):
    pose = tavrel.CartesianPose()
    m = np.arange(16, dtype=np.float32).reshape(4, 4)
    pose.T = m
    assert pose.T.shape == (16,) and pose.T[1] == m[0, 1]
    pose.T = np.asfortranarray(m)  # the buffer is column-major; the values go in C order
    np.testing.assert_array_equal(pose.T, m.ravel())
    pose.T = m.T  # the column-major flange transform of Model.fk goes in transposed
    np.testing.assert_array_equal(pose.T, m.T.ravel())

    mit = tavrel.JointMIT()
    mit.q = np.arange(6, dtype=np.float32).reshape(2, 3)
    np.testing.assert_array_equal(mit.q, np.arange(6))
    mit.q = np.arange(24, dtype=np.float32)[::4]  # strided
    np.testing.assert_array_equal(mit.q, [0, 4, 8, 12, 16, 20])
    mit.q = np.arange(6, dtype=">f4")  # big-endian
    np.testing.assert_array_equal(mit.q, np.arange(6))
    mit.q = np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2]  # strided 2-D int16
    np.testing.assert_array_equal(mit.q, [0, 2, 4, 6, 8, 10])

    class Sub(np.ndarray):
        pass

    mit.dq = np.ones(6, np.float32).view(Sub)
    assert type(mit.dq) is np.ndarray and mit.dq.sum() == 6


def test_reads_are_distinct_copies_and_inputs_untouched(tavrel):
    pose = tavrel.CartesianPose()
    source = np.eye(4, dtype=np.float32)
    pose.T = source
    a, b = pose.T, pose.T
    assert a is not b
    a[:] = 7.0
    np.testing.assert_array_equal(pose.T, np.eye(4).ravel())
    source[0, 0] = 5.0  # the record does not alias the assigned array
    assert pose.T[0] == 1.0


@pytest.mark.parametrize("cls", RECORDS)
def test_bool_properties(tavrel, cls):
    record = getattr(tavrel, cls)()
    for prop in RECORDS[cls][1]:
        for value, back in [(True, True), (False, False), (np.bool_(True), True), (None, False),
                            (1, True), (0.0, False), (np.int32(3), True)]:
            setattr(record, prop, value)
            assert getattr(record, prop) is back
        setattr(record, prop, True)
        for bad in ("yes", [True], object()):
            with pytest.raises(TypeError):
                setattr(record, prop, bad)
            assert getattr(record, prop) is True
