// Finding and connecting arms, and the Arm class. Connection and discovery failures become
// RuntimeError with the SDK's texts; device actions raise CommandException through the
// translators. Nothing here releases the interpreter lock: the SDK's threads never enter Python.
#include "sdk/arm.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/registration.h"
#include "sdk/connect.h"
#include "sdk/discovery.h"

namespace tavrel::python {
namespace {

// Default for discover_devices' probe_timeout_ms, in milliseconds; it reaches the SDK unchanged
// through DiscoveryOptions.
constexpr std::uint32_t kDefaultProbeTimeoutMs = 1500;
// Shared default for wait_for_device and Arm.wait_until_ready, in milliseconds.
constexpr std::uint32_t kDefaultWaitTimeoutMs = 10000;
// Poll interval given to waitForDevice on every wait; Python callers cannot change it.
constexpr std::int64_t kWaitPollMs = 100;

using Joint = Unsigned<std::uint8_t>;

// The Arm of a successful connection; otherwise RuntimeError with the code's text and, when
// there is one, ": " and the result's message. Everything else in the result is released here.
std::unique_ptr<Arm> unwrapConnectResult(ConnectResult result) {
  // Success needs both a non-null arm and a value-initialized error code, so an arm paired with an
  // error code, or no arm with no error, goes to the throwing path.
  if (result.arm && result.error == ConnectError{}) return std::move(result.arm);
  // The text is built before the reset below, because the reset also empties result.message.
  std::string text = connectErrorMessage(result.error);
  if (!result.message.empty()) text += ": " + result.message;
  // Releasing here means a partially opened arm is destroyed before the exception leaves, not
  // later during unwinding.
  result = ConnectResult{};
  throw std::runtime_error(text);
}

// Unsigned refuses negative or over-32-bit timeouts with TypeError before discoverDevices runs.
std::vector<DeviceDescriptor> discover(bool probe, Unsigned<std::uint32_t> probe_timeout_ms) {
  DiscoveryOptions options;
  options.probe = probe;
  options.probe_timeout_ms = probe_timeout_ms.value;
  DiscoveryResult result = discoverDevices(options);
  // Any non-default error throws, so a device list that comes with an error never reaches Python.
  if (result.error != DiscoveryError{})
    throw std::runtime_error(discoveryErrorMessage(result.error));
  return std::move(result.devices);
}

DeviceDescriptor waitFor(const DeviceSelector& selector, Unsigned<std::uint32_t> timeout_ms) {
  SelectionResult result = waitForDevice(selector, timeout_ms.value, kWaitPollMs);
  // Either a missing device or an error code throws; a missing device with a value-initialized
  // error code still gets the text for that code.
  if (!result.device || result.error != DiscoveryError{}) {
    throw std::runtime_error(discoveryErrorMessage(result.error));
  }
  return std::move(*result.device);
}

}  // namespace

// Both functions are module-level, so discovery needs no Arm.
void registerDiscovery(py::module_& m) {
  m.def("discover_devices", &discover, py::arg("probe") = false,
        py::arg("probe_timeout_ms") = kDefaultProbeTimeoutMs,
        "Discover Tavrel USB Bulk devices; optional probing reads identity without taking "
        "control.");
  m.def("wait_for_device", &waitFor, py::arg("selector"),
        py::arg("timeout_ms") = kDefaultWaitTimeoutMs);
}

void registerArm(py::module_& m) {
  // Registered for completeness; nothing hands one out, so none can outlive its connection.
  py::class_<ArmControl> control(m, "ArmControl");
  // Calling ArmControl() or ArmControl.__new__ raises TypeError.
  refuseNew(control);
  control.def("firmware_period", &ArmControl::firmwarePeriod)
      .def("state_age", &ArmControl::stateAge)
      .def("estimated_latency", &ArmControl::estimatedLatency)
      .def("receive_jitter_us", &ArmControl::receiveJitterUs)
      .def("receive_hz", &ArmControl::receiveHz)
      .def("finish_motion", &ArmControl::finishMotion)
      .def("stop_control", &ArmControl::stopControl);

  // Views (gripper, device_info, device_settings) keep the Arm alive; handles share the
  // connection on their own and outlive it.
  constexpr auto view = py::return_value_policy::reference_internal;
  // With refuseNew, the static factories below are the only way Python gets an Arm.
  py::class_<Arm> arm(m, "Arm");
  refuseNew(arm);
  // Each connect variant passes through unwrapConnectResult, so Python receives either an owned
  // Arm or a RuntimeError, never a result record.
  arm.def_static("create", &Arm::create, py::arg("uri"),
                 "Create arm from URI (e.g. 'usb://2fe3:5156/SERIAL' or "
                 "'udp://192.168.1.10:5080')")
      .def_static(
          "connect", [] { return unwrapConnectResult(Arm::connect()); },
          "Connect the only visible Tavrel USB Bulk device.")
      .def_static(
          "connect_device",
          [](const DeviceDescriptor& device) {
            // The descriptor comes through the guarded caster, so one made without __init__ is
            // refused with TypeError.
            return unwrapConnectResult(Arm::connectDevice(device));
          },
          py::arg("device"))
      .def_static(
          "connect_by_serial",
          [](const Text& serial_number) {
            // Text accepts str, or bytes and bytearray holding valid UTF-8; anything else fails
            // with TypeError.
            return unwrapConnectResult(
                Arm::connectBySelector(DeviceSelector::bySerial(serial_number.value)));
          },
          py::arg("serial_number"))
      .def_static(
          "connect_by_name",
          [](const Text& custom_name) {
            return unwrapConnectResult(
                Arm::connectBySelector(DeviceSelector::byCustomName(custom_name.value)));
          },
          py::arg("custom_name"))
      .def("home", &Arm::home)
      .def("enable", &Arm::enable)
      .def("drag", &Arm::drag)
      .def("disable", &Arm::disable)
      .def("read_once", &Arm::readOnce)
      .def("firmware_period_us", &Arm::firmwarePeriodUs)
      .def("stop", &Arm::stop)
      .def("automatic_error_recovery", &Arm::automaticErrorRecovery)
      .def("gripper", &Arm::gripper, view)
      .def("start_joint_mit_control", &Arm::startJointMITControl)
      .def("start_joint_posvel_control", &Arm::startJointPosVelControl)
      .def("start_joint_vel_control", &Arm::startJointVelControl)
      .def("start_joint_pvt_control", &Arm::startJointPVTControl)
      .def("start_cartesian_pose_control", &Arm::startCartesianPoseControl)
      .def("start_cartesian_velocity_control", &Arm::startCartesianVelocityControl)
      .def("read_motor_register",
           [](Arm& a, Joint joint, MotorRegister reg) {
             // Joint is Unsigned<uint8_t>: negative numbers, values above 255 and floats are
             // refused before the SDK is called; the SDK applies its own joint range.
             return a.readMotorRegister(joint.value, reg);
           })
      .def("write_motor_register",
           [](Arm& a, Joint joint, MotorRegister reg, float value) {
             // Same joint conversion as read_motor_register; value goes through the library's
             // plain float conversion.
             return a.writeMotorRegister(joint.value, reg, value);
           })
      .def("store_parameters", [](Arm& a, Joint joint) { return a.storeParameters(joint.value); })
      .def("set_zero_point", [](Arm& a, Joint joint) { return a.setZeroPoint(joint.value); })
      .def("device_info", &Arm::deviceInfo, view)
      .def("device_settings", &Arm::deviceSettings, view)
      .def("set_custom_name", [](Arm& a, const Text& name) { return a.setCustomName(name.value); })
      .def("set_device_settings", &Arm::setDeviceSettings)
      .def("read_diagnostics", &Arm::readDiagnostics)
      .def("connection_state", &Arm::connectionState)
      .def(
          "wait_until_ready",
          [](Arm& a, Unsigned<std::uint32_t> timeout_ms) {
            // The timeout is checked as an unsigned 32-bit int; omitting it waits up to
            // kDefaultWaitTimeoutMs.
            return a.waitUntilReady(timeout_ms.value);
          },
          py::arg("timeout_ms") = kDefaultWaitTimeoutMs);
}

}  // namespace tavrel::python
