/*
 * Checks the link layer's plain records and the SDK exceptions without any link or session. It
 * covers default values, member order through designated initializers, enum widths and numbers,
 * and Duration's unit conversions. It also covers the DeviceSelector factories, copying and moving
 * a DeviceDescriptor, and the exception family. Each test builds records directly and compares
 * fields, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <type_traits>

#include "sdk/exceptions.h"
#include "link/records/records.h"

namespace tavrel {
namespace {

// Works on any iterable of values comparable with 0.0f, such as joint arrays or the 16-entry pose.
// An empty range returns true without checking anything, and -0.0f compares equal to 0.0f, so
// negative zero also passes.
template <typename T>
bool allZero(const T& a) {
  for (auto v : a)
    if (v != 0.0f) return false;
  return true;
}

// The two Unknown enum defaults sit at 255, apart from the numbers pinned in EnumWidthsAndValues
// (CobotArm is 2, Stopped is 4), so an unset firmware type or bus state stays distinguishable from
// a reported one.
TEST(Records, DefaultsOfIdentitySettingsAndDiagnostics) {
  const DeviceInfo info;
  EXPECT_EQ(info.fw_type, FirmwareType::Unknown);
  EXPECT_EQ(static_cast<int>(info.fw_type), 255);
  EXPECT_EQ(info.capabilities, 0u);
  // The initializer list holds copies of both versions, which is enough for comparing defaults
  // field by field.
  for (const Version& v : {info.protocol_version, info.fw_version}) {
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.patch, 0u);
  }
  EXPECT_TRUE(info.board_name.empty() && info.custom_name.empty() && info.serial_number.empty());

  const DeviceSettings settings;
  // Unlike the arrays checked below, the firmware period has a non-zero default of 2000
  // microseconds.
  EXPECT_EQ(settings.firmware_period_us, 2000u);
  EXPECT_TRUE(allZero(settings.gravity_scale));
  for (const auto& f : settings.torque_fold) {
    EXPECT_EQ(f.continuous_torque, 0.0f);
    EXPECT_EQ(f.peak_torque, 0.0f);
    EXPECT_EQ(f.thermal_capacity, 0.0f);
    EXPECT_EQ(f.torque_ramp_rate, 0.0f);
  }
  for (const auto& l : settings.joint_limits) {
    EXPECT_EQ(l.min, 0.0f);
    EXPECT_EQ(l.max, 0.0f);
  }
  // The two arrays differ in length, 7 against 6, so code walking both must use each array's own
  // size rather than one shared count.
  EXPECT_EQ(settings.torque_fold.size(), 7u);
  EXPECT_EQ(settings.joint_limits.size(), 6u);

  const ArmDiagnostics diag;
  EXPECT_EQ(diag.bus_state, BusState::Unknown);
  EXPECT_EQ(static_cast<int>(diag.bus_state), 255);
  EXPECT_FALSE(diag.bus_healthy);
  EXPECT_EQ(diag.uptime_s, 0u);
  EXPECT_EQ(diag.tick_count, 0u);
  EXPECT_EQ(diag.mode_entry_ms, 0u);
  EXPECT_EQ(diag.tx_err_count, 0);
  EXPECT_EQ(diag.rx_err_count, 0);
  // Every joint entry and the gripper start unhealthy, at 0 °C and with extra_flag clear, so a
  // default diagnostics record reports nothing healthy until it is filled in.
  for (const auto& j : diag.joints) EXPECT_TRUE(!j.healthy && j.temp_c == 0.0f && !j.extra_flag);
  EXPECT_TRUE(!diag.gripper.healthy && diag.gripper.temp_c == 0.0f && !diag.gripper.extra_flag);
}

TEST(Records, DefaultStateAndDescriptorAreEmpty) {
  // readOnce hands out a default ArmState when no sample arrived: it must be all zero bytes.
  const ArmState s;
  EXPECT_EQ(s.time, 0.0);
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.mode, 0u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.source_timestamp_us, 0u);
  // The six arrays go through allZero, so this check holds whatever their lengths are.
  EXPECT_TRUE(allZero(s.q) && allZero(s.dq) && allZero(s.tau) && allZero(s.base_gravity) &&
              allZero(s.O_T_EE) && allZero(s.F_ext));
  EXPECT_EQ(s.gripper_q, 0.0f);
  EXPECT_EQ(s.gripper_dq, 0.0f);
  EXPECT_EQ(s.gripper_tau, 0.0f);

  const DeviceDescriptor d;
  EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
  EXPECT_EQ(d.compatibility, DeviceCompatibility::Unknown);
  EXPECT_FALSE(d.device_info.has_value());
  // A value-initialised std::error_code is value 0 in the system category. Comparing category
  // addresses checks that it is that same category object and not merely one with an equal value.
  EXPECT_EQ(d.error_code.value(), 0);
  EXPECT_EQ(&d.error_code.category(), &std::system_category());
  EXPECT_TRUE(d.port_path.empty() && d.uri.empty() && d.display_name.empty());

  const DeviceSelector sel;
  // The three criteria are optionals, and all of them start disengaged.
  EXPECT_FALSE(sel.serial_number || sel.custom_name || sel.firmware_type);

  const JointMIT mit;
  EXPECT_FALSE(mit.motion_finished || mit.firmware_gravity);
  EXPECT_TRUE(allZero(mit.q) && allZero(mit.kp) && allZero(mit.kd));
  const CartesianPose pose;
  // The pose keeps 16 entries, and all of them start at zero.
  EXPECT_EQ(pose.T.size(), 16u);
  EXPECT_TRUE(allZero(pose.T));
}

// Designated initializers must follow declaration order, so this only compiles while the
// records keep their member order (the endpoint and the bindings rely on it). Compiling is the
// whole check: nothing here is read back.
TEST(Records, MemberOrder) {
  // A single braced value sets only the first array element, so .q = {6} gives q[0] == 6 with the
  // rest zero-filled. Only the names and their order matter here.
  [[maybe_unused]] const ArmState s{.time = 1.0,
                                    .seq = 2,
                                    .mode = 3,
                                    .source_timestamp_us = 4,
                                    .errors = 5,
                                    .q = {6},
                                    .dq = {7},
                                    .tau = {8},
                                    .base_gravity = {9},
                                    .O_T_EE = {10},
                                    .F_ext = {11},
                                    .gripper_q = 12,
                                    .gripper_dq = 13,
                                    .gripper_tau = 14};

  // 0x7F sets the low seven bits, which include kJointMit (0x01), kCartesianVelocities (0x20) and
  // kGripperMit (0x40), as pinned in EnumWidthsAndValues.
  [[maybe_unused]] const DeviceInfo info{.protocol_version = {1, 2, 3},
                                         .fw_version = {4, 5, 6},
                                         .board_name = "b",
                                         .custom_name = "c",
                                         .fw_type = FirmwareType::CobotArm,
                                         .serial_number = "s",
                                         .capabilities = 0x7F};

  // The empty braces for error_code value-initialise it to the same value-0, system-category state
  // as the default checked earlier.
  [[maybe_unused]] const DeviceDescriptor d{.vendor_id = 1,
                                            .product_id = 2,
                                            .bus_number = 3,
                                            .device_address = 4,
                                            .port_path = {5},
                                            .manufacturer = "m",
                                            .product = "p",
                                            .serial_number = "s",
                                            .usb_display_name = "u",
                                            .uri = "usb://",
                                            .device_info = info,
                                            .access = DeviceAccessStatus::Ready,
                                            .compatibility = DeviceCompatibility::Compatible,
                                            .error_code = {},
                                            .error_message = "",
                                            .display_name = "n"};

  // The braced list for joints fills only the first joint; the remaining entries are
  // value-initialised.
  [[maybe_unused]] const ArmDiagnostics diag{
      .uptime_s = 1,
      .tick_count = 2,
      .mode_entry_ms = 3,
      .bus_healthy = true,
      .bus_state = BusState::BusOff,
      .tx_err_count = 4,
      .rx_err_count = 5,
      .joints = {JointDiagnostics{.healthy = true, .temp_c = 6, .extra_flag = true}},
      .gripper = {.healthy = true, .temp_c = 7, .extra_flag = false}};

  [[maybe_unused]] const DeviceSettings settings{
      .firmware_period_us = 1,
      .gravity_scale = {},
      .torque_fold = {TorqueFoldParameters{
          .continuous_torque = 1, .peak_torque = 2, .thermal_capacity = 3, .torque_ramp_rate = 4}},
      .joint_limits = {JointLimits{.min = -1, .max = 1}}};

  [[maybe_unused]] const JointMIT mit{.motion_finished = true,
                                      .q = {},
                                      .dq = {},
                                      .tau = {},
                                      .kp = {},
                                      .kd = {},
                                      .firmware_gravity = true};
  // Every motion command record is spelled here with motion_finished first, so each of them must
  // keep that member leading.
  [[maybe_unused]] const JointPVT pvt{
      .motion_finished = false, .q = {}, .dq_limit = {}, .current_limit_norm = {1}};
  [[maybe_unused]] const CartesianPose pose{.motion_finished = false, .T = {1}, .kp = {}, .kd = {}};
  [[maybe_unused]] const CartesianVelocities vel{
      .motion_finished = false, .v = {}, .kp = {}, .kd = {1}};
  [[maybe_unused]] const JointPosVel posvel{.motion_finished = false, .q = {}, .dq = {1}};
  [[maybe_unused]] const JointVel jv{.motion_finished = false, .dq = {1}};

  [[maybe_unused]] const GripperState g{.q = 1, .dq = 2, .tau = 3};
  [[maybe_unused]] const DeviceSelector sel{
      .serial_number = "a", .custom_name = "b", .firmware_type = FirmwareType::MobileArm};
}

// The static_asserts make the widths a build-time check, so changing an underlying type breaks
// compilation rather than failing at run time. FirmwareType, ControllerMode, BusState and
// MotorRegister are one byte wide; the access, compatibility and connection enums are 32-bit.
TEST(Records, EnumWidthsAndValues) {
  static_assert(std::is_same_v<std::underlying_type_t<ControllerMode>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<FirmwareType>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<BusState>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<MotorRegister>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<DeviceAccessStatus>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<DeviceCompatibility>, std::int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<ArmConnectionState>, std::int32_t>);

  // Widening every enum and capability constant to int lets one EXPECT_EQ in a loop compare them
  // all.
  struct Case {
    int actual;
    int expected;
  };
  // The checked MotorRegister values are not contiguous (0, 16, 30, 36, 81), so each one is pinned
  // to its own number instead of being inferred from its position.
  const Case cases[] = {
      {int(ControllerMode::CartesianImpedance), 1},
      {int(FirmwareType::CobotArm), 2},
      {int(DeviceAccessStatus::Unavailable), 5},
      {int(DeviceCompatibility::ProbeFailed), 4},
      {int(ArmConnectionState::Closed), 4},
      {int(ArmConnectionState::Ready), 0},
      {int(BusState::Stopped), 4},
      {int(MotorRegister::VoltageUnder), 0},
      {int(MotorRegister::GearEfficiency), 30},
      {int(MotorRegister::SubVersion), 36},
      {int(MotorRegister::PolePairs), 16},
      {int(MotorRegister::OutputPosition), 81},
      {int(capability::kJointMit), 0x01},
      {int(capability::kCartesianVelocities), 0x20},
      {int(capability::kGripperMit), 0x40},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Duration, Conversions) {
  struct Case {
    double ms;
    double sec;
    std::uint64_t usec;
  };
  const Case cases[] = {
      {1.5, 0.0015, 1500}, {0.0009, 0.0000009, 0},  // truncation toward zero
      {0.0, 0.0, 0},       {2000.9999, 2.0009999, 2000999},
      {-3.0, -0.003, 0},  // negative spans cannot be expressed in microseconds
  };
  for (const auto& c : cases) {
    const Duration d{c.ms};
    // EXPECT_DOUBLE_EQ allows a few ULPs, so rounding in the division by 1000 does not fail these
    // comparisons.
    EXPECT_DOUBLE_EQ(d.toSec(), c.sec) << c.ms;
    EXPECT_DOUBLE_EQ(d.toMsec(), c.ms) << c.ms;
    EXPECT_EQ(d.toUsec(), c.usec) << c.ms;
  }
  // A span too large for 64 bits saturates at UINT64_MAX instead of wrapping, and NaN maps to 0
  // just as negative spans do.
  EXPECT_EQ(Duration{1e300}.toUsec(), UINT64_MAX);
  EXPECT_EQ(Duration{std::nan("")}.toUsec(), 0u);
}

TEST(DeviceSelector, StaticConstructorsSetOnlyTheirMember) {
  // An empty string still engages serial_number, so it is the presence of the optional, not its
  // content, that records which criterion the factory set.
  const auto s = DeviceSelector::bySerial("");
  ASSERT_TRUE(s.serial_number.has_value());
  EXPECT_TRUE(s.serial_number->empty());
  EXPECT_FALSE(s.custom_name.has_value());
  EXPECT_FALSE(s.firmware_type.has_value());

  const auto n = DeviceSelector::byCustomName("left arm");
  // Comparing against an engaged optional checks both presence and value in one step.
  EXPECT_EQ(n.custom_name, std::optional<std::string>("left arm"));
  EXPECT_FALSE(n.serial_number.has_value());
  EXPECT_FALSE(n.firmware_type.has_value());
}

TEST(DeviceDescriptor, CopyOwnsItsIdentity) {
  // Changing a's serial number and first port entry after the copy must leave b at "SN-1" and 1.
  // That shows the copy owns its own port_path and its own DeviceInfo inside the optional.
  DeviceDescriptor a;
  a.port_path = {1, 4, 2};
  a.device_info = DeviceInfo{};
  a.device_info->serial_number = "SN-1";
  a.device_info->capabilities = 0x11;

  DeviceDescriptor b = a;
  a.device_info->serial_number = "changed";
  a.port_path[0] = 9;
  ASSERT_TRUE(b.device_info.has_value());
  EXPECT_EQ(b.device_info->serial_number, "SN-1");
  EXPECT_EQ(b.device_info->capabilities, 0x11u);
  EXPECT_EQ(b.port_path[0], 1);

  // The move must carry the identity into c; b's moved-from state is not examined.
  DeviceDescriptor c = std::move(b);
  EXPECT_EQ(c.device_info->serial_number, "SN-1");
}

TEST(Exceptions, HierarchyAndMessages) {
  // Every class is caught as the family base and as std::runtime_error, with its message.
  auto check = [](auto make, const char* text) {
    // check accepts any callable that throws, and returning normally fails the test. A throw that
    // does not derive from Exception escapes the catch and is reported by gtest as an unexpected
    // exception.
    try {
      make();
      FAIL() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), text);
      // A non-null cast shows that Exception derives from std::runtime_error, so handlers written
      // for std::runtime_error also catch these.
      EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
  };
  check([] { throw NetworkException("no transport"); }, "no transport");
  check(
      [] {
        // what() comes from the string argument alone; attaching an error code leaves the message
        // as "bind".
        throw NetworkException(std::string("bind"),
                               std::make_error_code(std::errc::address_in_use));
      },
      "bind");
  check([] { throw ProtocolException(std::string("GetDeviceInfo failed (endpoint=10)")); },
        "GetDeviceInfo failed (endpoint=10)");
  check([] { throw IncompatibleVersionException("protocol"); }, "protocol");
  check([] { throw CommandException(std::string("Enable failed (endpoint=3)")); },
        "Enable failed (endpoint=3)");
  check([] { throw ControlException("c"); }, "c");
  check([] { throw InvalidOperationException("i"); }, "i");
  check([] { throw RealtimeException("r"); }, "r");

  // The SDK's own exceptions are told apart from each other.
  try {
    // ProtocolException is tried first. Reaching the second handler shows that CommandException is
    // not derived from ProtocolException.
    throw CommandException("x");
  } catch (const ProtocolException&) {
    FAIL() << "CommandException caught as ProtocolException";
  } catch (const CommandException&) {
  }
}

TEST(Exceptions, NetworkErrorCode) {
  // Without a cause, code() is value 0 in the system category. With a cause, code() returns that
  // exact error_code, and a copy of the exception keeps both the code and the message.
  const NetworkException plain("missing transport");
  EXPECT_EQ(plain.code().value(), 0);
  EXPECT_EQ(&plain.code().category(), &std::system_category());

  const auto ec = std::make_error_code(std::errc::address_in_use);
  const NetworkException withCause(std::string("open failed"), ec);
  EXPECT_EQ(withCause.code(), ec);
  const NetworkException copy = withCause;
  EXPECT_EQ(copy.code(), ec);
  EXPECT_STREQ(copy.what(), "open failed");
}

}  // namespace
}  // namespace tavrel
