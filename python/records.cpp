// The SDK's plain records. Value properties are copied out on every read; a property whose type
// is a record class returns a view that keeps its parent alive; arrays are new float32 arrays.
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "python/arrays.h"
#include "python/conversions.h"
#include "python/registration.h"
#include "link/records/records.h"

namespace tavrel::python {
namespace {

// ArmState arrays: read-only, a new copy on every read.
template <std::size_t N>
void defStateArray(py::class_<ArmState>& c, const char* name, std::array<float, N> ArmState::*field,
                   const char* doc = nullptr) {
  // Capturing the member pointer lets one template body serve every array field, whatever its
  // length N.
  c.def_property_readonly(
      name, [field](const ArmState& s) { return newFloatArray(s.*field); }, doc);
}

// The probed identity's serial number wins when it is not empty.
std::string descriptorSerial(const DeviceDescriptor& d) {
  // device_info is tested before it is dereferenced because it may hold nothing. For example, a
  // probed serial of "" with a descriptor serial of "A1" returns "A1".
  if (d.device_info && !d.device_info->serial_number.empty()) return d.device_info->serial_number;
  return d.serial_number;
}

// %f prints six decimals and never an exponent, so 1.5 ms becomes "1.500000ms". snprintf truncates
// to the buffer rather than writing past it.
std::string durationRepr(const Duration& d) {
  char text[352];  // "%f" of the largest double needs 316 characters
  std::snprintf(text, sizeof text, "%fms", d.toMsec());
  return text;
}

}  // namespace

// Runs after registerEnums, so fw_type, access and compatibility show their enum classes in
// signatures.
void registerDeviceRecords(py::module_& m) {
  py::class_<Version> version(m, "Version");
  version.def(py::init<>());
  // Version's fields, like ArmState.seq, go through the uint32 conversion rather than a plain
  // def_readwrite.
  defConverted<Unsigned<std::uint32_t>>(version, "major", &Version::major);
  defConverted<Unsigned<std::uint32_t>>(version, "minor", &Version::minor);
  defConverted<Unsigned<std::uint32_t>>(version, "patch", &Version::patch);

  // serial_number here is the raw probed value; DeviceDescriptor.serial_number is the property
  // that chooses between this one and the descriptor's own.
  py::class_<DeviceInfo>(m, "DeviceInfo")
      .def(py::init<>())
      .def_readonly("protocol_version", &DeviceInfo::protocol_version)
      .def_readonly("fw_version", &DeviceInfo::fw_version)
      .def_readonly("board_name", &DeviceInfo::board_name)
      .def_readonly("custom_name", &DeviceInfo::custom_name)
      .def_readonly("fw_type", &DeviceInfo::fw_type)
      .def_readonly("serial_number", &DeviceInfo::serial_number);

  // Descriptors come only from discovery: no constructor.
  py::class_<DeviceDescriptor> descriptor(m, "DeviceDescriptor");
  refuseNew(descriptor);
  // Every field is read-only. Only serial_number is computed; device_info is returned as stored.
  descriptor.def_readonly("vendor_id", &DeviceDescriptor::vendor_id)
      .def_readonly("product_id", &DeviceDescriptor::product_id)
      .def_readonly("bus_number", &DeviceDescriptor::bus_number)
      .def_readonly("device_address", &DeviceDescriptor::device_address)
      .def_readonly("port_path", &DeviceDescriptor::port_path)
      .def_readonly("manufacturer", &DeviceDescriptor::manufacturer)
      .def_readonly("product", &DeviceDescriptor::product)
      .def_property_readonly("serial_number", &descriptorSerial)
      .def_readonly("uri", &DeviceDescriptor::uri)
      .def_readonly("display_name", &DeviceDescriptor::display_name)
      .def_readonly("device_info", &DeviceDescriptor::device_info)
      .def_readonly("access", &DeviceDescriptor::access)
      .def_readonly("compatibility", &DeviceDescriptor::compatibility)
      .def_readonly("error_message", &DeviceDescriptor::error_message);

  py::class_<DeviceSelector> selector(m, "DeviceSelector");
  selector.def(py::init<>());
  // Both name fields accept text or none through OptionalText; firmware_type is assigned directly.
  defConverted<OptionalText>(selector, "serial_number", &DeviceSelector::serial_number);
  defConverted<OptionalText>(selector, "custom_name", &DeviceSelector::custom_name);
  // The static factories unwrap the Text argument and return the selector built by the C++
  // factory.
  selector.def_readwrite("firmware_type", &DeviceSelector::firmware_type)
      .def_static("by_serial",
                  [](const Text& serial) { return DeviceSelector::bySerial(serial.value); })
      .def_static("by_custom_name",
                  [](const Text& name) { return DeviceSelector::byCustomName(name.value); });
}

// Registered after discovery and before registerArm, so the arm methods can name ArmState and
// DeviceSettings.
void registerStateRecords(py::module_& m) {
  py::class_<TorqueFoldParameters>(m, "TorqueFoldParameters")
      .def(py::init<>())
      .def_readwrite("continuous_torque", &TorqueFoldParameters::continuous_torque)
      .def_readwrite("peak_torque", &TorqueFoldParameters::peak_torque)
      .def_readwrite("thermal_capacity", &TorqueFoldParameters::thermal_capacity)
      .def_readwrite("torque_ramp_rate", &TorqueFoldParameters::torque_ramp_rate);

  // Entries of DeviceSettings.joint_limits; because of the list getter's policy, an item read from
  // that list writes back into the settings.
  py::class_<JointLimits>(m, "JointLimits")
      .def(py::init<>())
      .def_readwrite("min", &JointLimits::min)
      .def_readwrite("max", &JointLimits::max);

  using GravityScale = decltype(DeviceSettings::gravity_scale);
  using TorqueFold = decltype(DeviceSettings::torque_fold);
  using Limits = decltype(DeviceSettings::joint_limits);
  // The list getters run with the internal-reference policy: float items are copies, record
  // items views of the settings' own entries.
  py::class_<DeviceSettings> settings(m, "DeviceSettings");
  // firmware_period_us uses the same uint32 conversion as the Version fields.
  settings.def(py::init<>());
  defConverted<Unsigned<std::uint32_t>>(settings, "firmware_period_us",
                                        &DeviceSettings::firmware_period_us);
  // Each setter replaces the whole member from a FixedList. The list a getter returns is a new
  // Python list, so appending to it or removing from it changes nothing. Setting an attribute on a
  // TorqueFoldParameters or JointLimits item, however, reaches the settings through the non-const
  // getters.
  settings
      .def_property(
          "gravity_scale",
          [](const DeviceSettings& s) -> const GravityScale& { return s.gravity_scale; },
          [](DeviceSettings& s, const FixedList<GravityScale>& v) { s.gravity_scale = v.value; })
      .def_property(
          "torque_fold", [](DeviceSettings& s) -> TorqueFold& { return s.torque_fold; },
          [](DeviceSettings& s, const FixedList<TorqueFold>& v) { s.torque_fold = v.value; })
      .def_property(
          "joint_limits", [](DeviceSettings& s) -> Limits& { return s.joint_limits; },
          [](DeviceSettings& s, const FixedList<Limits>& v) { s.joint_limits = v.value; });

  // Exposes only the unit conversions and a millisecond repr; Python cannot construct it from a
  // number.
  py::class_<Duration>(m, "Duration")
      .def(py::init<>())
      .def("to_sec", &Duration::toSec)
      .def("to_msec", &Duration::toMsec)
      .def("to_usec", &Duration::toUsec)
      .def("__repr__", &durationRepr);

  py::class_<ArmState> state(m, "ArmState");
  // time is writable, unlike the gripper fields below.
  state.def(py::init<>()).def_readwrite("time", &ArmState::time);
  defConverted<Unsigned<std::uint32_t>>(state, "seq", &ArmState::seq);
  // mode is exposed as a plain unsigned integer, not as ControllerMode.
  defConverted<Unsigned<std::uint32_t>>(state, "mode", &ArmState::mode);
  defConverted<Unsigned<std::uint64_t>>(state, "source_timestamp_us",
                                        &ArmState::source_timestamp_us);
  // errors is also a bare unsigned integer.
  defConverted<Unsigned<std::uint32_t>>(state, "errors", &ArmState::errors);
  defStateArray(state, "q", &ArmState::q);
  defStateArray(state, "dq", &ArmState::dq);
  defStateArray(state, "tau", &ArmState::tau);
  defStateArray(state, "base_gravity", &ArmState::base_gravity);
  // Example: the x translation sits at column 3, row 0, which is element 4*3 + 0 = 12.
  defStateArray(state, "O_T_EE", &ArmState::O_T_EE,
                "End-effector pose, 4x4 column-major: element 4*column + row, as Model.fk.");
  defStateArray(state, "F_ext", &ArmState::F_ext);
  // Plain read-only scalars, with no array copy.
  state.def_readonly("gripper_q", &ArmState::gripper_q)
      .def_readonly("gripper_dq", &ArmState::gripper_dq)
      .def_readonly("gripper_tau", &ArmState::gripper_tau);
}

// Every field of these three records is read-only from Python.
void registerDiagnosticsRecords(py::module_& m) {
  // The Python name JointDiag differs from the C++ name JointDiagnostics; GripperDiag likewise.
  py::class_<JointDiagnostics>(m, "JointDiag")
      .def(py::init<>())
      .def_readonly("healthy", &JointDiagnostics::healthy)
      .def_readonly("temp_c", &JointDiagnostics::temp_c);

  py::class_<GripperDiagnostics>(m, "GripperDiag")
      .def(py::init<>())
      .def_readonly("healthy", &GripperDiagnostics::healthy)
      .def_readonly("temp_c", &GripperDiagnostics::temp_c);

  py::class_<ArmDiagnostics>(m, "ArmDiagnostics")
      .def(py::init<>())
      .def_readonly("uptime_s", &ArmDiagnostics::uptime_s)
      .def_readonly("tick_count", &ArmDiagnostics::tick_count)
      .def_readonly("mode_entry_ms", &ArmDiagnostics::mode_entry_ms)
      .def_readonly("bus_healthy", &ArmDiagnostics::bus_healthy)
      .def_readonly("bus_state", &ArmDiagnostics::bus_state)
      .def_readonly("tx_err_count", &ArmDiagnostics::tx_err_count)
      .def_readonly("rx_err_count", &ArmDiagnostics::rx_err_count)
      // New objects, copies of the entries, on every read.
      .def_property_readonly("joints",
                             [](const ArmDiagnostics& d) {
                               // The list is rebuilt on every read, so editing it leaves the
                               // diagnostics record untouched.
                               py::list joints;
                               for (const JointDiagnostics& j : d.joints)
                                 joints.append(py::cast(j));
                               return joints;
                             })
      .def_readonly("gripper", &ArmDiagnostics::gripper);
}

}  // namespace tavrel::python
