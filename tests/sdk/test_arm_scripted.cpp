// The command layer against a device scripted request by request: refusals of one joint,
// clamped settings, answers without the fields a request needs, frames never acknowledged.
#include <limits>
#include <optional>

#include "tests/sdk/arm_fixture.h"

namespace arm_test {
namespace {

using tavrel::Arm;
using tavrel::sim::RequestRecord;

// Turns the outcome into one string: the what() of an E, the text of any other std::exception
// prefixed with "(other exception) ", or "(no exception)". A wrong outcome then shows up in the
// failed comparison.
template <class E>
std::string thrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other exception) ") + e.what();
  }
  return "(no exception)";
}

// A reply with bare set. In the tests below, it yields the endpoint=13 failure of a request whose
// answer lacks the fields it needs.
Reply bare() {
  Reply r;
  r.bare = true;
  return r;
}

TEST_F(ArmSimTest, ErrorRecoveryStopsAtTheRefusedJoint) {
  Arm arm(connect());
  // Drops the handshake's records so the log starts with the recovery.
  sim->clearRecords();
  // Only ClearError for joint 2 is refused, with code 6; every other request gets no scripted
  // reply.
  sim->setResponder([](const RequestRecord& r) -> std::optional<Reply> {
    if (r.type == msg::kClearError && r.joint == 2) return Reply{false, 6, 0};
    return std::nullopt;
  });
  EXPECT_EQ(thrownText<tavrel::CommandException>([&] { arm.automaticErrorRecovery(); }),
            "ClearError failed (endpoint=12, domain=6, link=0)");
  // ClearFaults comes first, then ClearError for joints 0, 1 and 2. The refusal at joint 2 ends
  // the recovery, so the log holds exactly 4 entries.
  const auto log = sim->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].type, msg::kClearFaults);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(log[j + 1].type, msg::kClearError);
    EXPECT_EQ(log[j + 1].joint, j);
  }
}

// The device clamps 50000 µs to 10000 µs. setDeviceSettings still succeeds and the request carries
// 50000, but the cache, firmwarePeriodUs and later command frames all use the 10000 from the
// answer.
TEST_F(ArmSimTest, ClampedSettingsAreAdoptedAndStamped) {
  Arm arm(connect());
  tavrel::DeviceSettings asked = arm.deviceSettings();
  asked.firmware_period_us = 50000;
  tavrel::DeviceSettings clamped = asked;
  clamped.firmware_period_us = 10000;
  Reply r;
  r.settings = clamped;
  sim->setReply(msg::kSetDeviceSettings, r);
  EXPECT_TRUE(arm.setDeviceSettings(asked));
  const auto writes = sim->requests().back();
  EXPECT_EQ(writes.type, msg::kSetDeviceSettings);
  EXPECT_EQ(writes.settings.firmware_period_us, 50000u);  // what was asked
  EXPECT_EQ(arm.deviceSettings().firmware_period_us, 10000u);
  EXPECT_EQ(arm.firmwarePeriodUs(), 10000u);

  auto control = arm.startJointMITControl();
  control->writeOnce(tavrel::JointMIT{});
  ASSERT_TRUE(eventually([&] { return !sim->commands().empty(); }, 2000));
  EXPECT_EQ(sim->commands()[0].period_us, 10000u);
}

TEST_F(ArmSimTest, RegisterNumbersAndValuesPassUnchanged) {
  Arm arm(connect());
  sim->clearRecords();
  Reply value;
  value.register_value = -2.25f;
  sim->setReply(msg::kReadMotorRegister, value);
  // Joint 4 goes out as 3 and joint 5 as 4, one less than given. OutputPosition goes out as 81,
  // and the register value comes back as sent.
  EXPECT_EQ(arm.readMotorRegister(4, tavrel::MotorRegister::OutputPosition), -2.25f);
  EXPECT_TRUE(arm.writeMotorRegister(5, static_cast<tavrel::MotorRegister>(77), 3.5f));
  const auto log = sim->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].register_id, 81);
  EXPECT_EQ(log[0].joint, 3);
  EXPECT_EQ(log[1].register_id, 77);  // unnamed numbers go through
  EXPECT_EQ(log[1].joint, 4);
  EXPECT_EQ(log[1].value, 3.5f);

  // An infinite register value is not passed on: the read gives an empty optional.
  value.register_value = std::numeric_limits<float>::infinity();
  sim->setReply(msg::kReadMotorRegister, value);
  EXPECT_FALSE(arm.readMotorRegister(4, tavrel::MotorRegister::OutputPosition));
}

// Each handshake step answered without its fields fails with endpoint=13: the lease step as a
// CommandException, the two reads as ProtocolException. Assigning replies anew drops the earlier
// script.
TEST_F(ArmSimTest, HandshakeAnswersWithoutTheirFields) {
  replies.push_back({msg::kGetDeviceSettings, bare()});
  EXPECT_EQ(thrownText<tavrel::ProtocolException>([&] { connect(); }),
            "GetDeviceSettings failed (endpoint=13, domain=0, link=0)");
  EXPECT_TRUE(probe->destroyed.load());
  sim->stop();

  replies = {{msg::kAcquireLease, bare()}};
  EXPECT_EQ(thrownText<tavrel::CommandException>([&] { connect(); }),
            "AcquireControlLease failed (endpoint=13, domain=0, link=0)");
  sim->stop();

  replies = {{msg::kGetDeviceInfo, bare()}};
  EXPECT_EQ(thrownText<tavrel::ProtocolException>([&] { connect(); }),
            "GetDeviceInfo failed (endpoint=13, domain=0, link=0)");
}

TEST_F(ArmSimTest, UnacknowledgedIdentityReadIsALinkFailure) {
  Reply r;
  r.unacknowledged = true;
  replies.push_back({msg::kGetDeviceInfo, r});
  EXPECT_EQ(thrownText<tavrel::ProtocolException>([&] { connect(); }),
            "GetDeviceInfo failed (endpoint=9, domain=0, link=-31)");
  EXPECT_GE(probe->closes.load(), 1);
  EXPECT_TRUE(probe->destroyed.load());
}

// The device accepts the new name, but the identity reload after it gets a bare answer.
// setCustomName therefore reports false, and the cached name stays the old one.
TEST_F(ArmSimTest, FailedReloadAfterANameChangeReportsFalse) {
  Arm arm(connect());
  sim->setReply(msg::kGetDeviceInfo, bare());
  EXPECT_FALSE(arm.setCustomName("renamed"));
  EXPECT_EQ(count(msg::kSetCustomName), 1u);  // the device took it
  EXPECT_EQ(arm.deviceInfo().custom_name, "sim-arm");
}

}  // namespace
}  // namespace arm_test
