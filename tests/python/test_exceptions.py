"""Exception classes and the translation of native exceptions.

Native exceptions are thrown by the test-only extension `_pytavrel_testing`; the translators
that turn them into Python exceptions are those `_pytavrel` registered.
"""

import pytest

NAMES = ["Exception", "NetworkException", "ControlException", "CommandException",
         "InvalidOperationException", "RealtimeException"]


def test_six_direct_runtime_error_subclasses(tavrel):
    classes = [getattr(tavrel, n) for n in NAMES]
    for name, cls in zip(NAMES, classes):
        assert cls.__bases__ == (RuntimeError,), name
        assert cls.__doc__ is None
        assert cls.__module__ == "_pytavrel" and cls.__name__ == name
        assert cls.__qualname__ == name
        assert "__dict__" not in vars(cls) or not isinstance(vars(cls)["__dict__"], dict)
    for a in classes:
        for b in classes:
            assert issubclass(a, b) == (a is b)


# (native kind, Python class name or builtin, message kept)
TRANSLATION = [
    ("Exception", "Exception", True),
    ("NetworkException", "NetworkException", True),
    ("ControlException", "ControlException", True),
    ("CommandException", "CommandException", True),
    ("InvalidOperationException", "InvalidOperationException", True),
    ("RealtimeException", "RealtimeException", True),
    # No class of their own: the family's base.
    ("ProtocolException", "Exception", True),
    ("IncompatibleVersionException", "Exception", True),
    # The binding library's defaults stand behind the translators.
    ("runtime_error", RuntimeError, True),
    ("invalid_argument", ValueError, True),
    ("out_of_range", IndexError, True),
    ("overflow_error", OverflowError, True),
    ("bad_alloc", MemoryError, False),
]


@pytest.mark.parametrize("kind, expected, keeps_message", TRANSLATION)
def test_native_exception_translation(tavrel, testing, kind, expected, keeps_message):
    cls = getattr(tavrel, expected) if isinstance(expected, str) else expected
    message = f"Enable failed (endpoint=12, domain=3, link=0) [{kind}]"
    with pytest.raises(BaseException) as caught:
        testing.throw_native(kind, message)
    assert type(caught.value) is cls
    if keeps_message:
        assert caught.value.args == (message,)


def test_except_clauses_follow_the_python_hierarchy(tavrel, testing):
    with pytest.raises(RuntimeError) as caught:
        try:
            testing.throw_native("CommandException", "Enable failed (endpoint=12)")
        except tavrel.Exception:  # a sibling, not a base: must not catch it
            pytest.fail("CommandException caught as the module's Exception")
    assert isinstance(caught.value, tavrel.CommandException)
    assert not isinstance(caught.value, tavrel.Exception)


def test_translator_raises_stored_class_after_rebinding(tavrel, testing):
    original = tavrel.CommandException
    tavrel.CommandException = KeyError
    try:
        with pytest.raises(original):
            testing.throw_native("CommandException", "x")
    finally:
        tavrel.CommandException = original


def test_star_import_rebinds_exception():
    namespace = {}
    exec("from _pytavrel import *", namespace)
    import _pytavrel
    assert namespace["Exception"] is _pytavrel.Exception
    assert namespace["Exception"] is not Exception
