// Public value types of the SDK: device identity and settings, state samples, diagnostics,
// discovered devices, selectors, command records and the enumerations. Plain aggregates with
// value semantics; header-only so that lower layers can name them without linking the SDK.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrel {

// ---------------------------------------------------------------------------------------------
// Enumerations

enum class ControllerMode : std::uint8_t {
  JointImpedance = 0,
  CartesianImpedance = 1,
};

enum class FirmwareType : std::uint8_t {
  StandardArm = 0,
  MobileArm = 1,
  CobotArm = 2,
  Unknown = 255,
};

enum class DeviceAccessStatus : std::int32_t {
  NotProbed = 0,
  Ready = 1,
  PermissionDenied = 2,
  Busy = 3,
  Disconnected = 4,
  Unavailable = 5,
};

enum class DeviceCompatibility : std::int32_t {
  Unknown = 0,
  Compatible = 1,
  ProtocolMismatch = 2,
  IdentityMismatch = 3,
  ProbeFailed = 4,
};

enum class ArmConnectionState : std::int32_t {
  Ready = 0,
  Disconnected = 1,
  Reconnecting = 2,
  ControlUnavailable = 3,
  Closed = 4,
};

// Values outside 0..4 on the wire become Unknown.
enum class BusState : std::uint8_t {
  ErrorActive = 0,
  ErrorWarning = 1,
  ErrorPassive = 2,
  BusOff = 3,
  Stopped = 4,
  Unknown = 255,
};

// Register numbers of the joint drives, passed unchanged to the register requests. Unnamed
// values (7..10, 15, 35, 37..79) are passed through as well. Listed in registration order.
enum class MotorRegister : std::uint8_t {
  TorqueConstant = 1,
  GearEfficiency = 30,
  CurrentLoopBandwidth = 24,
  SpeedLoopKp = 25,
  SpeedLoopKi = 26,
  PositionLoopKp = 27,
  PositionLoopKi = 28,
  SpeedLoopDamping = 31,
  SpeedLoopFilterBW = 32,
  CurrentEnhanceFactor = 33,
  VelocityEnhanceFactor = 34,
  VoltageUnder = 0,
  VoltageOver = 29,
  TemperatureLimit = 2,
  OvercurrentLimit = 3,
  Acceleration = 4,
  Deceleration = 5,
  MaxSpeed = 6,
  PositionMax = 21,
  VelocityMax = 22,
  TorqueMax = 23,
  DampingCoefficient = 11,
  Inertia = 12,
  HardwareVersion = 13,
  SoftwareVersion = 14,
  PolePairs = 16,
  PhaseResistance = 17,
  PhaseInductance = 18,
  FluxLinkage = 19,
  GearRatio = 20,
  SubVersion = 36,
  MotorPosition = 80,
  OutputPosition = 81,
};

// Command capability bits of DeviceInfo::capabilities. Other bits mean nothing to the SDK.
namespace capability {
inline constexpr std::uint64_t kJointMit = 0x01;
inline constexpr std::uint64_t kJointPosVel = 0x02;
inline constexpr std::uint64_t kJointVel = 0x04;
inline constexpr std::uint64_t kJointPvt = 0x08;
inline constexpr std::uint64_t kCartesianPose = 0x10;
inline constexpr std::uint64_t kCartesianVelocities = 0x20;
inline constexpr std::uint64_t kGripperMit = 0x40;
}  // namespace capability

// ---------------------------------------------------------------------------------------------
// Identity and settings

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

struct DeviceInfo {
  Version protocol_version{};
  Version fw_version{};
  std::string board_name;   // at most 31 bytes on the wire
  std::string custom_name;  // at most 31 bytes on the wire
  FirmwareType fw_type = FirmwareType::Unknown;
  std::string serial_number;  // at most 31 bytes on the wire
  std::uint64_t capabilities = 0;
};

struct TorqueFoldParameters {
  float continuous_torque = 0.0f;
  float peak_torque = 0.0f;
  float thermal_capacity = 0.0f;
  float torque_ramp_rate = 0.0f;
};

struct JointLimits {
  float min = 0.0f;
  float max = 0.0f;
};

struct DeviceSettings {
  std::uint32_t firmware_period_us = 2000;
  std::array<float, 6> gravity_scale{};
  std::array<TorqueFoldParameters, 7> torque_fold{};  // six joints, then the gripper
  std::array<JointLimits, 6> joint_limits{};
};

// ---------------------------------------------------------------------------------------------
// Time span

struct Duration {
  double ms = 0.0;

  double toSec() const noexcept { return ms / 1000.0; }
  double toMsec() const noexcept { return ms; }
  // Truncates toward zero. Negative or NaN spans give 0 and spans beyond the 64-bit range
  // saturate, since converting those to an unsigned integer is undefined.
  std::uint64_t toUsec() const noexcept {
    const double us = ms * 1000.0;
    if (!(us >= 0.0)) return 0;
    if (us >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(us);
  }
};

// ---------------------------------------------------------------------------------------------
// State samples and diagnostics

struct ArmState {
  double time = 0.0;  // host steady clock, whole milliseconds at conversion
  std::uint32_t seq = 0;
  std::uint32_t mode = 0;
  std::uint64_t source_timestamp_us = 0;
  std::uint32_t errors = 0;
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
  std::array<float, 6> tau{};
  std::array<float, 3> base_gravity{};
  std::array<float, 16> O_T_EE{};
  std::array<float, 6> F_ext{};
  float gripper_q = 0.0f;
  float gripper_dq = 0.0f;
  float gripper_tau = 0.0f;
};

struct GripperState {
  float q = 0.0f;
  float dq = 0.0f;
  float tau = 0.0f;
};

struct JointDiagnostics {
  bool healthy = false;
  float temp_c = 0.0f;
  bool extra_flag = false;
};

struct GripperDiagnostics {
  bool healthy = false;
  float temp_c = 0.0f;
  bool extra_flag = false;
};

struct ArmDiagnostics {
  std::uint32_t uptime_s = 0;
  std::uint32_t tick_count = 0;
  std::uint32_t mode_entry_ms = 0;
  bool bus_healthy = false;
  BusState bus_state = BusState::Unknown;
  std::uint16_t tx_err_count = 0;
  std::uint16_t rx_err_count = 0;
  std::array<JointDiagnostics, 6> joints{};
  GripperDiagnostics gripper{};
};

// ---------------------------------------------------------------------------------------------
// Discovery

struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
  std::vector<std::uint8_t> port_path;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  std::string usb_display_name;
  std::string uri;
  std::optional<DeviceInfo> device_info;
  DeviceAccessStatus access = DeviceAccessStatus::NotProbed;
  DeviceCompatibility compatibility = DeviceCompatibility::Unknown;
  std::error_code error_code;  // value 0 (system category) unless a probe failed
  std::string error_message;
  std::string display_name;
};

struct DeviceSelector {
  std::optional<std::string> serial_number;
  std::optional<std::string> custom_name;
  std::optional<FirmwareType> firmware_type;

  static DeviceSelector bySerial(std::string serial) {
    DeviceSelector s;
    s.serial_number = std::move(serial);
    return s;
  }
  static DeviceSelector byCustomName(std::string name) {
    DeviceSelector s;
    s.custom_name = std::move(name);
    return s;
  }
};

// ---------------------------------------------------------------------------------------------
// Command records. motion_finished is carried for the caller only; it is never sent.

struct JointMIT {
  bool motion_finished = false;
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
  std::array<float, 6> tau{};
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
  bool firmware_gravity = false;
};

struct JointPosVel {
  bool motion_finished = false;
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
};

struct JointVel {
  bool motion_finished = false;
  std::array<float, 6> dq{};
};

struct JointPVT {
  bool motion_finished = false;
  std::array<float, 6> q{};
  std::array<float, 6> dq_limit{};
  std::array<float, 6> current_limit_norm{};
};

struct CartesianPose {
  bool motion_finished = false;
  std::array<float, 16> T{};
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
};

struct CartesianVelocities {
  bool motion_finished = false;
  std::array<float, 6> v{};
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
};

}  // namespace tavrel
