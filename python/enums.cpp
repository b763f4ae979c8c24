// The seven enums: scoped (no arithmetic, no export into the module), each constructed from an
// integer of its own width and compared only with members of its own class.
#include "python/registration.h"
#include "link/records/records.h"

namespace tavrel::python {

// Runs second in the module body, after the exceptions and before any record class whose fields
// carry these enum types, so those fields' doc-string signatures can name the enum classes.
void registerEnums(py::module_& m) {
  // The Python member names are spelled exactly as the C++ enumerators; renaming either side
  // breaks scripts that use the old name.
  py::enum_<ControllerMode>(m, "ControllerMode")
      .value("JointImpedance", ControllerMode::JointImpedance)
      .value("CartesianImpedance", ControllerMode::CartesianImpedance);

  // Unknown also appears in DeviceCompatibility and BusState. Since export_values is never called,
  // each stays reachable only through its own class, so the three do not clash in the module
  // namespace.
  py::enum_<FirmwareType>(m, "FirmwareType")
      .value("StandardArm", FirmwareType::StandardArm)
      .value("MobileArm", FirmwareType::MobileArm)
      .value("CobotArm", FirmwareType::CobotArm)
      .value("Unknown", FirmwareType::Unknown);

  // The type of DeviceDescriptor.access. Ready and Disconnected recur in ArmConnectionState
  // without clashing, for the same reason as Unknown.
  py::enum_<DeviceAccessStatus>(m, "DeviceAccessStatus")
      .value("NotProbed", DeviceAccessStatus::NotProbed)
      .value("Ready", DeviceAccessStatus::Ready)
      .value("PermissionDenied", DeviceAccessStatus::PermissionDenied)
      .value("Busy", DeviceAccessStatus::Busy)
      .value("Disconnected", DeviceAccessStatus::Disconnected)
      .value("Unavailable", DeviceAccessStatus::Unavailable);

  // The type of DeviceDescriptor.compatibility.
  py::enum_<DeviceCompatibility>(m, "DeviceCompatibility")
      .value("Unknown", DeviceCompatibility::Unknown)
      .value("Compatible", DeviceCompatibility::Compatible)
      .value("ProtocolMismatch", DeviceCompatibility::ProtocolMismatch)
      .value("IdentityMismatch", DeviceCompatibility::IdentityMismatch)
      .value("ProbeFailed", DeviceCompatibility::ProbeFailed);

  // Closed is also what Arm::connectionState returns when the Arm holds no connection.
  py::enum_<ArmConnectionState>(m, "ArmConnectionState")
      .value("Ready", ArmConnectionState::Ready)
      .value("Disconnected", ArmConnectionState::Disconnected)
      .value("Reconnecting", ArmConnectionState::Reconnecting)
      .value("ControlUnavailable", ArmConnectionState::ControlUnavailable)
      .value("Closed", ArmConnectionState::Closed);

  // The type of ArmDiagnostics.bus_state.
  py::enum_<BusState>(m, "BusState")
      .value("ErrorActive", BusState::ErrorActive)
      .value("ErrorWarning", BusState::ErrorWarning)
      .value("ErrorPassive", BusState::ErrorPassive)
      .value("BusOff", BusState::BusOff)
      .value("Stopped", BusState::Stopped)
      .value("Unknown", BusState::Unknown);

  // Registration order, which is that of __members__ and the doc string, not value order.
  using R = MotorRegister;
  // The register selector taken by Arm::readMotorRegister and writeMotorRegister, together with a
  // joint numbered 1 to 7.
  py::enum_<MotorRegister>(m, "MotorRegister")
      .value("TorqueConstant", R::TorqueConstant)
      .value("GearEfficiency", R::GearEfficiency)
      .value("CurrentLoopBandwidth", R::CurrentLoopBandwidth)
      .value("SpeedLoopKp", R::SpeedLoopKp)
      .value("SpeedLoopKi", R::SpeedLoopKi)
      .value("PositionLoopKp", R::PositionLoopKp)
      .value("PositionLoopKi", R::PositionLoopKi)
      .value("SpeedLoopDamping", R::SpeedLoopDamping)
      .value("SpeedLoopFilterBW", R::SpeedLoopFilterBW)
      .value("CurrentEnhanceFactor", R::CurrentEnhanceFactor)
      .value("VelocityEnhanceFactor", R::VelocityEnhanceFactor)
      .value("VoltageUnder", R::VoltageUnder)
      .value("VoltageOver", R::VoltageOver)
      .value("TemperatureLimit", R::TemperatureLimit)
      .value("OvercurrentLimit", R::OvercurrentLimit)
      .value("Acceleration", R::Acceleration)
      .value("Deceleration", R::Deceleration)
      .value("MaxSpeed", R::MaxSpeed)
      .value("PositionMax", R::PositionMax)
      .value("VelocityMax", R::VelocityMax)
      .value("TorqueMax", R::TorqueMax)
      .value("DampingCoefficient", R::DampingCoefficient)
      .value("Inertia", R::Inertia)
      .value("HardwareVersion", R::HardwareVersion)
      .value("SoftwareVersion", R::SoftwareVersion)
      .value("PolePairs", R::PolePairs)
      .value("PhaseResistance", R::PhaseResistance)
      .value("PhaseInductance", R::PhaseInductance)
      .value("FluxLinkage", R::FluxLinkage)
      .value("GearRatio", R::GearRatio)
      .value("SubVersion", R::SubVersion)
      .value("MotorPosition", R::MotorPosition)
      .value("OutputPosition", R::OutputPosition);
}

}  // namespace tavrel::python
