// The Arm class. Device actions raise CommandException through the translators. Nothing here
// releases the interpreter lock: the SDK's threads never enter Python.
#include "sdk/arm.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/registration.h"

namespace tavrel::python {
namespace {

constexpr std::uint32_t kDefaultWaitTimeoutMs = 10000;

}  // namespace

void registerArm(py::module_& m) {
  // Registered for completeness; nothing hands one out, so none can outlive its connection.
  py::class_<ArmControl>(m, "ArmControl")
      .def("firmware_period", &ArmControl::firmwarePeriod)
      .def("state_age", &ArmControl::stateAge)
      .def("estimated_latency", &ArmControl::estimatedLatency)
      .def("receive_jitter_us", &ArmControl::receiveJitterUs)
      .def("receive_hz", &ArmControl::receiveHz)
      .def("finish_motion", &ArmControl::finishMotion)
      .def("stop_control", &ArmControl::stopControl);

  // Views (gripper, device_info, device_settings) keep the Arm alive; handles share the
  // connection on their own and outlive it.
  constexpr auto view = py::return_value_policy::reference_internal;
  py::class_<Arm>(m, "Arm")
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
      .def("read_motor_register", &Arm::readMotorRegister)
      .def("write_motor_register", &Arm::writeMotorRegister)
      .def("store_parameters", &Arm::storeParameters)
      .def("set_zero_point", &Arm::setZeroPoint)
      .def("device_info", &Arm::deviceInfo, view)
      .def("device_settings", &Arm::deviceSettings, view)
      .def("set_custom_name", &Arm::setCustomName)
      .def("set_device_settings", &Arm::setDeviceSettings)
      .def("read_diagnostics", &Arm::readDiagnostics)
      .def("connection_state", &Arm::connectionState)
      .def(
          "wait_until_ready",
          [](Arm& arm, std::uint32_t timeout_ms) { return arm.waitUntilReady(timeout_ms); },
          py::arg("timeout_ms") = kDefaultWaitTimeoutMs);
}

}  // namespace tavrel::python
