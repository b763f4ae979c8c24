"""Finding and connecting without any device attached, and the argument conversions of the
connection functions."""

import os
import time

import pytest


def test_arm_has_no_constructor(tavrel):
    with pytest.raises(TypeError):
        tavrel.Arm()


def test_discovery_without_devices(tavrel):
    assert tavrel.discover_devices() == []
    assert tavrel.discover_devices(True) == []
    assert tavrel.discover_devices(probe=True, probe_timeout_ms=10) == []
    for bad in (-1, 2 ** 32, 1.0, "5"):
        with pytest.raises(TypeError):
            tavrel.discover_devices(probe_timeout_ms=bad)
    assert tavrel.discover_devices.__doc__.endswith(
        "Discover Tavrel USB Bulk devices; optional probing reads identity without taking "
        "control.\n")


def test_connect_without_devices(tavrel):
    for connect in (tavrel.Arm.connect, lambda: tavrel.Arm.connect_by_serial("SN"),
                    lambda: tavrel.Arm.connect_by_name("left")):
        with pytest.raises(RuntimeError) as caught:
            connect()
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == "device not found: device not found"
    with pytest.raises(RuntimeError, match="^invalid device selector: invalid device selector$"):
        tavrel.Arm.connect_by_serial("")
    for bad in (None, 5):
        with pytest.raises(TypeError):
            tavrel.Arm.connect_by_serial(bad)
    with pytest.raises(TypeError):
        tavrel.Arm.connect_device(None)


def test_wait_for_device_times_out(tavrel):
    with pytest.raises(RuntimeError) as caught:
        tavrel.wait_for_device(tavrel.DeviceSelector(), 0)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "timed out waiting for device"
    with pytest.raises(RuntimeError, match="^timed out waiting for device$"):
        tavrel.wait_for_device(tavrel.DeviceSelector.by_serial(""), timeout_ms=150)
    for bad in (-1, 2 ** 32, 0.5):
        with pytest.raises(TypeError):
            tavrel.wait_for_device(tavrel.DeviceSelector(), bad)
    with pytest.raises(TypeError):
        tavrel.wait_for_device(None)


BAD_URIS = [
    ("bogus://x", "Arm::create: unknown URI scheme 'bogus://x'\n"),
    ("USB://", "Arm::create: unknown URI scheme 'USB://'\n"),
    ("", "Arm::create: unknown URI scheme ''\n"),
    ("serial://", "Arm::create: empty serial path\n"),
    ("udp://", "Arm::create: empty host in 'udp://'\n"),
    ("udp://:5080", "Arm::create: empty host in 'udp://:5080'\n"),
    ("udp://127.0.0.1:", "Arm::create: invalid port in 'udp://127.0.0.1:'\n"),
    ("udp://127.0.0.1:abc", "Arm::create: invalid port in 'udp://127.0.0.1:abc'\n"),
    ("udp://127.0.0.1:65536", "Arm::create: invalid port in 'udp://127.0.0.1:65536'\n"),
    ("usb://", "Arm::create: USB device not found for 'usb://'\n"),
]


@pytest.mark.parametrize("uri, line", BAD_URIS)
def test_create_with_bad_uri(tavrel, capfd, uri, line):
    assert tavrel.Arm.create(uri) is None
    out, err = capfd.readouterr()
    assert (out, err) == ("", line)


@pytest.mark.parametrize("kind", ["serial", "udp"])
def test_create_refuses_a_zero_byte_at_once(tavrel, capfd, kind):
    """The part before the zero byte, a terminal or a local address, is never opened."""
    master, slave = os.openpty()
    try:
        uri = (f"serial://{os.ttyname(slave)}\x00x" if kind == "serial"
               else "udp://127.0.0.1\x00.5:0")
        start = time.monotonic()
        assert tavrel.Arm.create(uri) is None
        elapsed = time.monotonic() - start
    finally:
        os.close(master)
        os.close(slave)
    assert capfd.readouterr() == (
        "", "Arm::create failed: Quellor direct transport setup failed (endpoint=9)\n")
    assert elapsed < 0.5


def test_create_without_answer(tavrel, capfd):
    # Port 0: one of the system's choice, so nothing else is listening there.
    assert tavrel.Arm.create("udp://127.0.0.1:0") is None
    err = capfd.readouterr().err
    assert err.startswith("Arm::create failed: ") and err.endswith("\n") and err.count("\n") == 1


def test_create_doc_string(tavrel):
    assert tavrel.Arm.create.__doc__.endswith(
        "Create arm from URI (e.g. 'usb://2fe3:5156/SERIAL' or 'udp://192.168.1.10:5080')\n")
    assert tavrel.Arm.connect.__doc__.endswith("Connect the only visible Tavrel USB Bulk device.\n")


def test_connect_device_pre_check(tavrel, testing):
    busy = testing.descriptor(False, "USB-2", "")  # access Busy, probe failed
    with pytest.raises(RuntimeError) as caught:
        tavrel.Arm.connect_device(busy)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "USB interface is busy: USB interface is busy"
    with pytest.raises(TypeError):
        tavrel.Arm.connect_device(device=tavrel.DeviceSelector())
