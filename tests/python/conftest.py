"""Fixtures of the Python tests.

The module under test is the installed `_pytavrel` (never a build-tree path). Test support
built by CMake is found through environment variables that scripts/test.sh sets:
TAVREL_TESTING_MODULE_DIR (the test-only extension `_pytavrel_testing`) and TAVREL_SIM_ARM
(the simulated arm program). Without them the build tree `build/` is searched.
"""

import importlib
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _support_path(variable, default):
    value = os.environ.get(variable)
    if value:
        path = pathlib.Path(value)
        if not path.exists():
            raise pytest.UsageError(f"{variable}={value} does not exist")
        return path
    return ROOT / default


@pytest.fixture(scope="session")
def tavrel():
    return importlib.import_module("_pytavrel")


@pytest.fixture(scope="session")
def testing(tavrel):
    """The test-only extension; its exceptions and records go through `_pytavrel`."""
    directory = _support_path("TAVREL_TESTING_MODULE_DIR", "build/tests/python")
    if not any(directory.glob("_pytavrel_testing*.so")):
        pytest.skip(f"test-only extension not built in {directory}")
    sys.path.insert(0, str(directory))
    try:
        return importlib.import_module("_pytavrel_testing")
    finally:
        sys.path.remove(str(directory))


@pytest.fixture(scope="session")
def sim_program():
    """The simulated arm program, run as a process by the tests that need one."""
    program = _support_path("TAVREL_SIM_ARM", "build/sim/sim_arm")
    if not program.exists():
        pytest.skip(f"simulated arm program not built: {program}")
    return program
