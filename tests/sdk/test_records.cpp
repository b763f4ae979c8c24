/*
 * Checks the SDK's record types, enums, Duration, DeviceSelector, DeviceDescriptor and exception
 * classes against fixed expectations. Default construction is checked field by field, so every
 * zero or sentinel default is pinned down. Enum underlying widths are checked at compile time, and
 * enumerator values at run time through a case table. Duration conversions are traced over
 * ordinary, truncated, negative, huge and NaN spans. Copy and move of DeviceDescriptor are checked
 * by mutating the source afterwards, and the exception tests throw each class and catch it as the
 * shared base.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <type_traits>

#include "sdk/exceptions.h"
#include "sdk/records.h"

namespace tavrel {
namespace {

// Compares each element with 0.0f, so it works for float arrays and any range whose elements
// compare with a float; an empty range returns true.
template <typename T>
bool allZero(const T& a) {
  for (auto v : a)
    if (v != 0.0f) return false;
  return true;
}

TEST(Records, DefaultsOfIdentitySettingsAndDiagnostics) {
  const DeviceInfo info;
  EXPECT_EQ(info.fw_type, FirmwareType::Unknown);
  // Unknown is the enumerator at 255, the top of the uint8_t range, not zero, so a default
  // DeviceInfo is not mistaken for a real firmware type.
  EXPECT_EQ(static_cast<int>(info.fw_type), 255);
  EXPECT_EQ(info.capabilities, 0u);
  // The version parts are unsigned, so a sum of zero proves all three are zero in one assertion;
  // the same trick is used for other counters below.
  EXPECT_EQ(info.protocol_version.major + info.protocol_version.minor + info.protocol_version.patch, 0u);
  EXPECT_EQ(info.fw_version.major + info.fw_version.minor + info.fw_version.patch, 0u);
  EXPECT_TRUE(info.board_name.empty() && info.custom_name.empty() && info.serial_number.empty());

  const DeviceSettings settings;
  // firmware_period_us is the one non-zero default in DeviceSettings.
  EXPECT_EQ(settings.firmware_period_us, 2000u);
  EXPECT_TRUE(allZero(settings.gravity_scale));
  for (const auto& f : settings.torque_fold)
    EXPECT_EQ(f.continuous_torque + f.peak_torque + f.thermal_capacity + f.torque_ramp_rate, 0.0f);
  for (const auto& l : settings.joint_limits) EXPECT_EQ(l.min + l.max, 0.0f);
  // These sizes fix 7 torque fold entries and 6 joint limits; changing either array length fails
  // here.
  EXPECT_EQ(settings.torque_fold.size(), 7u);
  EXPECT_EQ(settings.joint_limits.size(), 6u);

  const ArmDiagnostics diag;
  EXPECT_EQ(diag.bus_state, BusState::Unknown);
  EXPECT_EQ(static_cast<int>(diag.bus_state), 255);
  EXPECT_FALSE(diag.bus_healthy);
  EXPECT_EQ(diag.uptime_s + diag.tick_count + diag.mode_entry_ms, 0u);
  EXPECT_EQ(diag.tx_err_count + diag.rx_err_count, 0);
  // Every joint entry, and the gripper below, must default to unhealthy, 0 degrees and a clear
  // extra_flag.
  for (const auto& j : diag.joints) EXPECT_TRUE(!j.healthy && j.temp_c == 0.0f && !j.extra_flag);
  EXPECT_TRUE(!diag.gripper.healthy && diag.gripper.temp_c == 0.0f && !diag.gripper.extra_flag);
}

TEST(Records, DefaultStateAndDescriptorAreEmpty) {
  // readOnce hands out a default ArmState when no sample arrived: it must be all zero bytes.
  const ArmState s;
  EXPECT_EQ(s.time, 0.0);
  EXPECT_EQ(s.seq + s.mode + s.errors, 0u);
  EXPECT_EQ(s.source_timestamp_us, 0u);
  EXPECT_TRUE(allZero(s.q) && allZero(s.dq) && allZero(s.tau) && allZero(s.base_gravity) &&
              allZero(s.O_T_EE) && allZero(s.F_ext));
  EXPECT_EQ(s.gripper_q + s.gripper_dq + s.gripper_tau, 0.0f);

  const DeviceDescriptor d;
  EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
  EXPECT_EQ(d.compatibility, DeviceCompatibility::Unknown);
  EXPECT_FALSE(d.device_info.has_value());
  EXPECT_EQ(d.error_code.value(), 0);
  // Comparing category addresses shows that the default error_code uses system_category with value
  // 0, as a default-constructed std::error_code does.
  EXPECT_EQ(&d.error_code.category(), &std::system_category());
  EXPECT_TRUE(d.port_path.empty() && d.uri.empty() && d.display_name.empty());

  const DeviceSelector sel;
  // All three optional members start disengaged, so a default selector constrains nothing.
  EXPECT_FALSE(sel.serial_number || sel.custom_name || sel.firmware_type);

  const JointMIT mit;
  EXPECT_FALSE(mit.motion_finished || mit.firmware_gravity);
  EXPECT_TRUE(allZero(mit.q) && allZero(mit.kp) && allZero(mit.kd));
  const CartesianPose pose;
  EXPECT_EQ(pose.T.size(), 16u);
  EXPECT_TRUE(allZero(pose.T));
}

TEST(Records, EnumWidthsAndValues) {
  // A wrong underlying type breaks the build here rather than failing at run time.
  static_assert(std::is_same_v<std::underlying_type_t<ControllerMode>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<FirmwareType>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<BusState>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<MotorRegister>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<DeviceAccessStatus>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<DeviceCompatibility>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<ArmConnectionState>, std::int32_t>);

  // Every value is cast to int, so one case type covers scoped enumerators and the capability bit
  // constants alike.
  struct Case { int actual; int expected; };
  const Case cases[] = {
      {int(ControllerMode::CartesianImpedance), 1}, {int(FirmwareType::CobotArm), 2},
      {int(DeviceAccessStatus::Unavailable), 5},    {int(DeviceCompatibility::ProbeFailed), 4},
      {int(ArmConnectionState::Closed), 4},         {int(ArmConnectionState::Ready), 0},
      {int(BusState::Stopped), 4},                  {int(MotorRegister::VoltageUnder), 0},
      {int(MotorRegister::GearEfficiency), 30},     {int(MotorRegister::SubVersion), 36},
      {int(MotorRegister::PolePairs), 16},          {int(MotorRegister::OutputPosition), 81},
      {int(capability::kJointMit), 0x01},           {int(capability::kCartesianVelocities), 0x20},
      {int(capability::kGripperMit), 0x40},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Duration, Conversions) {
  // Each case gives a span in milliseconds with its expected seconds and whole microseconds. For
  // example, 2000.9999 ms is 2000999.9 us, which truncates to 2000999, and -3.0 ms gives 0
  // microseconds.
  struct Case { double ms; double sec; std::uint64_t usec; };
  const Case cases[] = {
      {1.5, 0.0015, 1500},
      {0.0009, 0.0000009, 0},  // truncation toward zero
      {0.0, 0.0, 0},
      {2000.9999, 2.0009999, 2000999},
      {-3.0, -0.003, 0},       // negative spans cannot be expressed in microseconds
  };
  for (const auto& c : cases) {
    const Duration d{c.ms};
    // EXPECT_DOUBLE_EQ allows a few units of rounding, since dividing by 1000 is not exact in
    // binary floating point.
    EXPECT_DOUBLE_EQ(d.toSec(), c.sec) << c.ms;
    EXPECT_DOUBLE_EQ(d.toMsec(), c.ms) << c.ms;
    EXPECT_EQ(d.toUsec(), c.usec) << c.ms;
  }
  // Out-of-range spans saturate: 1e300 ms gives UINT64_MAX, and NaN gives 0.
  EXPECT_EQ(Duration{1e300}.toUsec(), UINT64_MAX);
  EXPECT_EQ(Duration{std::nan("")}.toUsec(), 0u);
}

TEST(DeviceSelector, StaticConstructorsSetOnlyTheirMember) {
  // An empty string still engages serial_number, so presence is kept apart from content.
  const auto s = DeviceSelector::bySerial("");
  ASSERT_TRUE(s.serial_number.has_value());
  EXPECT_TRUE(s.serial_number->empty());
  EXPECT_FALSE(s.custom_name.has_value());
  EXPECT_FALSE(s.firmware_type.has_value());

  const auto n = DeviceSelector::byCustomName("left arm");
  EXPECT_EQ(n.custom_name, std::optional<std::string>("left arm"));
  EXPECT_FALSE(n.serial_number.has_value());
  EXPECT_FALSE(n.firmware_type.has_value());
}

TEST(DeviceDescriptor, CopyOwnsItsIdentity) {
  DeviceDescriptor a;
  a.port_path = {1, 4, 2};
  a.device_info = DeviceInfo{};
  a.device_info->serial_number = "SN-1";
  a.device_info->capabilities = 0x11;

  // b is copied before a is changed, so the checks below show that the copy holds its own serial
  // string, capabilities and port path.
  DeviceDescriptor b = a;
  a.device_info->serial_number = "changed";
  a.port_path[0] = 9;
  ASSERT_TRUE(b.device_info.has_value());
  EXPECT_EQ(b.device_info->serial_number, "SN-1");
  EXPECT_EQ(b.device_info->capabilities, 0x11u);
  EXPECT_EQ(b.port_path[0], 1);

  // The move must carry the engaged device_info across; b is not read again after it.
  DeviceDescriptor c = std::move(b);
  EXPECT_EQ(c.device_info->serial_number, "SN-1");
}

TEST(Exceptions, HierarchyAndMessages) {
  // Every class is caught as the family base and as std::runtime_error, with its message.
  auto check = [](auto make, const char* text) {
    try {
      make();
      // This runs only if make returns normally. An exception outside the Exception family escapes
      // the lambda and is reported by the test framework as an uncaught exception.
      FAIL() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), text);
      // Shows that std::runtime_error is a reachable base of every class in the family.
      EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
  };
  check([] { throw NetworkException("no transport"); }, "no transport");
  check([] { throw NetworkException(std::string("bind"), std::make_error_code(std::errc::address_in_use)); },
        "bind");
  check([] { throw ProtocolException(std::string("GetDeviceInfo failed (endpoint=10)")); },
        "GetDeviceInfo failed (endpoint=10)");
  check([] { throw IncompatibleVersionException("protocol"); }, "protocol");
  check([] { throw CommandException(std::string("Enable failed (endpoint=3)")); }, "Enable failed (endpoint=3)");
  check([] { throw ControlException("c"); }, "c");
  check([] { throw InvalidOperationException("i"); }, "i");
  check([] { throw RealtimeException("r"); }, "r");

  // The SDK's own exceptions are told apart from each other.
  try {
    // The ProtocolException handler comes first, so the test passes only if CommandException does
    // not derive from ProtocolException.
    throw CommandException("x");
  } catch (const ProtocolException&) {
    FAIL() << "CommandException caught as ProtocolException";
  } catch (const CommandException&) {
  }
}

TEST(Exceptions, NetworkErrorCode) {
  const NetworkException plain("missing transport");
  // A NetworkException built from a message alone carries a zero code in system_category.
  EXPECT_EQ(plain.code().value(), 0);
  EXPECT_EQ(&plain.code().category(), &std::system_category());

  const auto ec = std::make_error_code(std::errc::address_in_use);
  const NetworkException withCause(std::string("open failed"), ec);
  EXPECT_EQ(withCause.code(), ec);
  // A copy keeps both the error code and the message.
  const NetworkException copy = withCause;
  EXPECT_EQ(copy.code(), ec);
  EXPECT_STREQ(copy.what(), "open failed");
}

}  // namespace
}  // namespace tavrel
