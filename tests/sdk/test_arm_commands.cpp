// The command layer and the public handles against the simulated arm: control-mode starts and
// their caches, capability checks, queries and writes, Home and error recovery as the device
// records them, readiness, the streaming writers and the lifetime of the handles.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sdk/arm_fixture.h"

namespace arm_test {
namespace {

using tavrel::Arm;
using tavrel::CommandException;
using tavrel::MotorRegister;
using tavrel::sim::RequestRecord;

// Keeps the records of one message type in the order the device logged them; an empty vector when
// none match, which the size checks below rely on.
std::vector<RequestRecord> ofType(const std::vector<RequestRecord>& log, std::uint16_t type) {
  std::vector<RequestRecord> out;
  for (const auto& r : log) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

// Returns the what() text of a CommandException thrown by fn. Any other exception type leaves this
// helper and fails the test on its own, and no throw yields a fixed text that matches no expected
// message, so EXPECT_EQ prints what happened instead.
std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CommandException& e) {
    return e.what();
  }
  return "(no CommandException)";
}

// Releases the control lease straight through the endpoint, bypassing Arm, then waits up to 750 ms
// for the operation and collects its result with takeResult.
void releaseLease(tavrel::ArmImpl& impl) {
  quellor::RequestResult r;
  const auto s = impl.endpoint().releaseControlLease(500);
  ASSERT_EQ(impl.endpoint().wait(s.op_id, 750, &r), quellor::EndpointStatus::Ok);
  impl.endpoint().takeResult(s.op_id, &r);
}

enum class Start { Mit, PosVel, Vel, Pvt, CartPose, CartVel, Gripper };

void start(Arm& arm, Start which) {
  switch (which) {
    case Start::Mit:
      arm.startJointMITControl();
      break;
    case Start::PosVel:
      arm.startJointPosVelControl();
      break;
    case Start::Vel:
      arm.startJointVelControl();
      break;
    case Start::Pvt:
      arm.startJointPVTControl();
      break;
    case Start::CartPose:
      arm.startCartesianPoseControl();
      break;
    case Start::CartVel:
      arm.startCartesianVelocityControl();
      break;
    case Start::Gripper:
      arm.gripper().startJointMITControl();
      break;
  }
}

TEST_F(ArmSimTest, ControlModeIsSentOnlyWhenTheCacheDiffers) {
  struct Case {
    std::vector<Start> starts;
    std::vector<std::int64_t> modes_sent;
  };
  // modes_sent lists the SetArmControlMode values in device order. Repeating Mit sends 1 once;
  // Mit, Vel, Mit sends 1, 3, 1 since only the previous value is cached; after Mit both Cartesian
  // starts send nothing, as they want mode 1 too; PosVel, Pvt, CartVel sends 2, 4, 1.
  const Case cases[] = {
      {{Start::Mit, Start::Mit}, {1}},
      {{Start::Mit, Start::Vel, Start::Mit}, {1, 3, 1}},
      {{Start::Mit, Start::CartPose, Start::CartVel}, {1}},
      {{Start::PosVel, Start::Pvt, Start::CartVel}, {2, 4, 1}},
  };
  for (const Case& c : cases) {
    // Each case connects anew, which replaces `sim`, so the log holds only this case's handshake
    // and starts.
    Arm arm(connect());
    for (Start s : c.starts) start(arm, s);
    const auto log = sim->requests();
    std::vector<std::int64_t> modes;
    for (const auto& r : ofType(log, msg::kSetArmControlMode)) modes.push_back(r.mode);
    EXPECT_EQ(modes, c.modes_sent);
    const auto arm_modes = ofType(log, msg::kSetArmMode);
    EXPECT_EQ(arm_modes.size(), c.starts.size());  // SetArmMode(Pc) on every start
    for (const auto& r : arm_modes) EXPECT_EQ(r.mode, 0);
    sim->stop();
  }
}

TEST_F(ArmSimTest, GripperModeHasItsOwnCache) {
  Arm arm(connect());
  arm.gripper().startJointMITControl();
  arm.gripper().startJointMITControl();
  arm.startJointMITControl();
  const auto log = sim->requests();
  // Two gripper starts send the gripper mode once, and the arm start after them still sends its
  // own mode once, so neither cache suppresses the other; SetArmMode still goes out on all three
  // starts.
  ASSERT_EQ(ofType(log, msg::kSetGripperControlMode).size(), 1u);
  EXPECT_EQ(ofType(log, msg::kSetGripperControlMode)[0].mode, 1);
  EXPECT_EQ(ofType(log, msg::kSetArmControlMode).size(), 1u);
  EXPECT_EQ(ofType(log, msg::kSetArmMode).size(), 3u);
}

TEST_F(ArmSimTest, RefusedStartLeavesTheCacheUnset) {
  struct Case {
    std::uint16_t refused;
    Start start;
    const char* text;
    std::uint16_t mode_type;
    std::size_t modes_sent;  // after a second, accepted start
  };
  // In each case the first start is refused with status 3, shown as domain=3, and a second start
  // is answered. A refused SetArmControlMode or SetGripperControlMode is sent again, giving 2;
  // when SetArmMode is refused, SetArmControlMode reaches the device once over both starts.
  const Case cases[] = {
      {msg::kSetArmControlMode, Start::Mit,
       "SetArmControlMode failed (endpoint=12, domain=3, link=0)", msg::kSetArmControlMode, 2},
      {msg::kSetGripperControlMode, Start::Gripper,
       "SetGripperControlMode failed (endpoint=12, domain=3, link=0)", msg::kSetGripperControlMode,
       2},
      {msg::kSetArmMode, Start::Mit, "SetArmMode(Pc) failed (endpoint=12, domain=3, link=0)",
       msg::kSetArmControlMode, 1},
  };
  for (const Case& c : cases) {
    // Set before connect, since connect applies `replies` to the new arm before it starts.
    replies = {{c.refused, Reply{false, 3, 0}}};
    Arm arm(connect());
    EXPECT_EQ(failureText([&] { start(arm, c.start); }), c.text);
    // A default Reply puts back the normal answer for the refused type.
    sim->setReply(c.refused, Reply{});
    EXPECT_NO_THROW(start(arm, c.start));
    EXPECT_EQ(count(c.mode_type), c.modes_sent) << c.text;
    sim->stop();
  }
}

TEST_F(ArmSimTest, MissingCapabilitySendsNothing) {
  struct Case {
    std::uint64_t capabilities;
    Start start;
    const char* text;
  };
  const char* arm_text = "firmware does not advertise this arm command capability";
  const char* gripper_text = "firmware does not advertise this gripper command capability";
  // Each arm case clears from 0x7F the one bit the table pairs with that start; 0x3F clears only
  // 0x40, which the gripper start needs.
  const Case cases[] = {
      {0x7F & ~0x01ull, Start::Mit, arm_text},      {0x7F & ~0x02ull, Start::PosVel, arm_text},
      {0x7F & ~0x04ull, Start::Vel, arm_text},      {0x7F & ~0x08ull, Start::Pvt, arm_text},
      {0x7F & ~0x10ull, Start::CartPose, arm_text}, {0x7F & ~0x20ull, Start::CartVel, arm_text},
      {0x3F, Start::Gripper, gripper_text},
  };
  for (const Case& c : cases) {
    config.capabilities = c.capabilities;
    Arm arm(connect());
    const std::size_t before = sim->requests().size();
    EXPECT_EQ(failureText([&] { start(arm, c.start); }), c.text);
    // An unchanged request count shows the check runs locally, before anything reaches the device.
    EXPECT_EQ(sim->requests().size(), before);
    sim->stop();
  }
}

TEST_F(ArmSimTest, JointNumbersAndValueChecks) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  Arm arm(impl);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Joints 0 and 8 and non-finite values: refused, nothing sent.
  EXPECT_FALSE(arm.readMotorRegister(0, MotorRegister::GearRatio));
  EXPECT_FALSE(arm.readMotorRegister(8, MotorRegister::GearRatio));
  EXPECT_FALSE(arm.writeMotorRegister(0, MotorRegister::MaxSpeed, 1.0f));
  EXPECT_FALSE(arm.writeMotorRegister(3, MotorRegister::MaxSpeed, nan));
  EXPECT_FALSE(arm.writeMotorRegister(3, MotorRegister::MaxSpeed, inf));
  EXPECT_FALSE(arm.writeMotorRegister(3, MotorRegister::MaxSpeed, -inf));
  EXPECT_FALSE(arm.setZeroPoint(0));
  EXPECT_FALSE(arm.setZeroPoint(8));
  EXPECT_FALSE(arm.storeParameters(0));
  EXPECT_FALSE(arm.storeParameters(8));
  EXPECT_EQ(sim->requests().size(), 3u);  // the handshake only

  // Joints 1 and 7 go out zero-based.
  EXPECT_EQ(arm.readMotorRegister(1, MotorRegister::GearRatio), 1.5f);
  EXPECT_EQ(arm.readMotorRegister(7, MotorRegister::OutputPosition), 1.5f);
  EXPECT_TRUE(arm.writeMotorRegister(7, MotorRegister::MaxSpeed, 2.0f));
  EXPECT_TRUE(arm.setZeroPoint(1));
  EXPECT_TRUE(arm.storeParameters(7));
  const auto log = sim->requests();
  const auto reads = ofType(log, msg::kReadMotorRegister);
  ASSERT_EQ(reads.size(), 2u);
  // Joint 1 arrives as 0 and joint 7 as 6; the zero point and store checks below repeat this for
  // the other two requests.
  EXPECT_EQ(reads[0].joint, 0);
  EXPECT_EQ(reads[1].joint, 6);
  ASSERT_EQ(ofType(log, msg::kSetZeroPoint).size(), 1u);
  EXPECT_EQ(ofType(log, msg::kSetZeroPoint)[0].joint, 0);
  ASSERT_EQ(ofType(log, msg::kStoreParameters).size(), 1u);
  EXPECT_EQ(ofType(log, msg::kStoreParameters)[0].joint, 6);
  EXPECT_EQ(ofType(log, msg::kWriteMotorRegister).size(), 1u);
}

// Each call fails a different way: the read gets an answer naming another register, the write and
// zero point are refused with statuses 2 and 1, and storeParameters, left unscripted, succeeds;
// each failure comes back as false rather than an exception.
TEST_F(ArmSimTest, QueriesAndWritesReportRequestFailures) {
  replies.push_back({msg::kWriteMotorRegister, Reply{false, 2, 0}});
  replies.push_back({msg::kSetZeroPoint, Reply{false, 1, 0}});
  config.register_reply_offset = 1;  // the answer names another register
  Arm arm(connect());
  EXPECT_FALSE(arm.readMotorRegister(2, MotorRegister::Inertia));
  EXPECT_FALSE(arm.writeMotorRegister(2, MotorRegister::Inertia, 1.0f));
  EXPECT_FALSE(arm.setZeroPoint(2));
  EXPECT_TRUE(arm.storeParameters(2));
}

TEST_F(ArmSimTest, CustomNameLimitAndIdentityReload) {
  Arm arm(connect());
  const std::string name31(31, 'n');
  // A 32-byte name is refused locally and 31 is accepted, so 31 is the longest name; the refusal
  // sends neither the name nor a reload.
  EXPECT_FALSE(arm.setCustomName(std::string(32, 'n')));
  EXPECT_EQ(count(msg::kSetCustomName), 0u);
  EXPECT_EQ(count(msg::kGetDeviceInfo), 1u);

  EXPECT_TRUE(arm.setCustomName(name31));
  const auto names = ofType(sim->requests(), msg::kSetCustomName);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, name31);
  EXPECT_EQ(count(msg::kGetDeviceInfo), 2u);  // one reload
  EXPECT_EQ(arm.deviceInfo().custom_name, name31);
}

TEST_F(ArmSimTest, SettingsWriteAdoptsTheReply) {
  Arm arm(connect());
  tavrel::DeviceSettings bad = arm.deviceSettings();
  // A period of 99 is refused before sending, as the zero count of SetDeviceSettings shows.
  bad.firmware_period_us = 99;
  EXPECT_FALSE(arm.setDeviceSettings(bad));
  EXPECT_EQ(count(msg::kSetDeviceSettings), 0u);

  tavrel::DeviceSettings s = arm.deviceSettings();
  s.firmware_period_us = 4000;
  s.gravity_scale[2] = 0.5f;
  EXPECT_TRUE(arm.setDeviceSettings(s));
  // The handle adopts the device's reply, so both changed fields and firmwarePeriodUs read back
  // the written values.
  EXPECT_EQ(arm.deviceSettings().firmware_period_us, 4000u);
  EXPECT_EQ(arm.deviceSettings().gravity_scale[2], 0.5f);
  EXPECT_EQ(arm.firmwarePeriodUs(), 4000u);

  // Once the write is refused with status 7, the cached period stays 4000 and 3000 is not adopted.
  sim->setReply(msg::kSetDeviceSettings, Reply{false, 7, 0});
  s.firmware_period_us = 3000;
  EXPECT_FALSE(arm.setDeviceSettings(s));
  EXPECT_EQ(arm.firmwarePeriodUs(), 4000u);
}

TEST_F(ArmSimTest, HomeSequence) {
  Arm arm(connect());
  arm.home();
  auto log = sim->requests();
  log.erase(log.begin(), log.begin() + 3);  // the handshake
  // After the handshake Home makes exactly three requests: the held lease extended to 15000 ms,
  // the Home itself, then the lease returned to 2000 ms, each renewal carrying the held lease id.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].type, msg::kAcquireLease);
  EXPECT_EQ(log[0].lease_duration_ms, 15000u);
  EXPECT_TRUE(log[0].has_lease_id);  // an extension of the held lease
  EXPECT_EQ(log[1].type, msg::kHome);
  EXPECT_EQ(log[2].type, msg::kAcquireLease);
  EXPECT_EQ(log[2].lease_duration_ms, 2000u);
  EXPECT_TRUE(log[2].has_lease_id);
  EXPECT_EQ(arm.connectionState(), tavrel::ArmConnectionState::Ready);
}

TEST_F(ArmSimTest, FailedHomeRestoresTheLeaseAndRethrows) {
  replies.push_back({msg::kHome, Reply{false, 5, 0}});
  Arm arm(connect());
  // The refusal's status 5 shows as domain=5, and the lease is still brought back to 2000 ms
  // before the exception leaves home().
  EXPECT_EQ(failureText([&] { arm.home(); }), "Home failed (endpoint=12, domain=5, link=0)");
  auto log = sim->requests();
  log.erase(log.begin(), log.begin() + 3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].lease_duration_ms, 15000u);
  EXPECT_EQ(log[1].type, msg::kHome);
  EXPECT_EQ(log[2].type, msg::kAcquireLease);
  EXPECT_EQ(log[2].lease_duration_ms, 2000u);
}

TEST_F(ArmSimTest, ErrorRecoverySequence) {
  Arm arm(connect());
  arm.automaticErrorRecovery();
  auto log = sim->requests();
  log.erase(log.begin(), log.begin() + 3);
  // ClearFaults first, then one ClearError per joint index 0 to 5, zero-based; seven requests in
  // all.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].type, msg::kClearFaults);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(log[j + 1].type, msg::kClearError);
    EXPECT_EQ(log[j + 1].joint, j);
  }
}

TEST_F(ArmSimTest, ErrorRecoveryStopsAtClearFaults) {
  replies.push_back({msg::kClearFaults, Reply{false, 4, 0}});
  Arm arm(connect());
  EXPECT_EQ(failureText([&] { arm.automaticErrorRecovery(); }),
            "ClearFaults failed (endpoint=12, domain=4, link=0)");
  // A refused ClearFaults ends the sequence, so no ClearError is sent.
  EXPECT_EQ(count(msg::kClearError), 0u);
}

TEST_F(ArmSimTest, ActionFailureTexts) {
  replies.push_back({msg::kSetArmMode, Reply{true, 0, 0}});  // acknowledged, never answered
  Arm arm(connect());
  // An unanswered request fails as endpoint=10 with domain 0, while a refused one below fails as
  // endpoint=12 carrying the device status 9 as domain.
  EXPECT_EQ(failureText([&] { arm.enable(); }), "Enable failed (endpoint=10, domain=0, link=0)");
  sim->setReply(msg::kSetArmMode, Reply{false, 9, 0});
  EXPECT_EQ(failureText([&] { arm.disable(); }), "Disable failed (endpoint=12, domain=9, link=0)");
  EXPECT_EQ(failureText([&] { arm.drag(); }), "Drag failed (endpoint=12, domain=9, link=0)");
  sim->setReply(msg::kSetArmMode, Reply{});
  EXPECT_NO_THROW(arm.enable());
  const auto modes = ofType(sim->requests(), msg::kSetArmMode);
  // All four attempts reach the device, failed ones included: enable sends mode 0, disable 2 and
  // drag 1.
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0].mode, 0);
  EXPECT_EQ(modes[1].mode, 2);
  EXPECT_EQ(modes[2].mode, 1);
}

TEST_F(ArmSimTest, WaitUntilReady) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  Arm arm(impl);
  // A negative timeout returns false, and 0 makes a single check, which passes right after
  // connect.
  EXPECT_FALSE(arm.waitUntilReady(-1));
  EXPECT_TRUE(arm.waitUntilReady(0));

  releaseLease(*impl);
  const std::size_t acquisitions = count(msg::kAcquireLease);
  EXPECT_FALSE(arm.waitUntilReady(0));  // checks once, asks for nothing
  EXPECT_EQ(count(msg::kAcquireLease), acquisitions);

  probe->state = 4;  // closed
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(arm.waitUntilReady(5000));
  // With the transport reporting closed, the wait gives up well before its 5000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  probe->state = -1;

  EXPECT_TRUE(arm.waitUntilReady(2000));  // re-acquired
  // Exactly one new lease request: a wait with time acquires the released lease itself.
  EXPECT_EQ(count(msg::kAcquireLease), acquisitions + 1);
  EXPECT_EQ(arm.connectionState(), tavrel::ArmConnectionState::Ready);
}

TEST_F(ArmSimTest, WaitUntilReadyRecoversAnExpiredLease) {
  config.lease_grant_ms = 100;  // renewals every 50 ms
  auto impl = connect();
  ASSERT_TRUE(impl);
  Arm arm(impl);
  // The next renewal is refused late: the lease runs out while it is under way.
  sim->setReply(msg::kAcquireLease, Reply{false, 5, 150});
  // The refusal arrives after 150 ms, longer than the 100 ms grant, so the held lease expires and
  // the state drops to ControlUnavailable.
  ASSERT_TRUE(eventually(
      [&] { return arm.connectionState() == tavrel::ArmConnectionState::ControlUnavailable; },
      2000));
  sim->setReply(msg::kAcquireLease, Reply{});
  // With normal replies restored, the wait acquires a lease and Ready follows.
  EXPECT_TRUE(arm.waitUntilReady(3000));
  EXPECT_EQ(arm.connectionState(), tavrel::ArmConnectionState::Ready);
}

// The arm goes out of reach once connected: every request is dropped unacknowledged, so the
// renewal is lost on the link and sent again while the grant runs. The lease still counts as
// held, but waitUntilReady does not take it for ready: it returns only once the arm answers a
// renewal again, or, when it stays away until the grant ends, once a new lease is acquired; and
// then the arm answers an enable.
TEST_F(ArmSimTest, WaitUntilReadyWaitsForARenewalBeingRetried) {
  struct Gate {
    std::atomic<bool> away{false};
    std::atomic<bool> waiting{false};  // the test is about to wait: the next renewal is answered
    std::atomic<bool> back{false};
  };
  // The same scenario twice: the arm comes back while the renewal is retried, or only once the
  // grant has ended.
  for (const bool until_expiry : {false, true}) {
    SCOPED_TRACE(until_expiry ? "back after the expiry" : "back during the retries");
    auto impl = connect();
    ASSERT_TRUE(impl);
    Arm arm(impl);
    const std::uint64_t id = impl->endpoint().leaseStatus().lease_id;
    auto gate = std::make_shared<Gate>();
    sim->setResponder([gate, until_expiry](const RequestRecord& r) -> std::optional<Reply> {
      // std::nullopt leaves the request to the arm's normal reply; while away, every request is
      // answered with a Reply marked unacknowledged instead.
      if (!gate->away) return std::nullopt;
      const bool lease = r.type == msg::kAcquireLease;
      // In the expiry case only a request without a lease id, a new acquisition, ends the absence;
      // otherwise any lease request after `waiting` is set does, which is the renewal retried
      // while the test waits.
      const bool comes_back =
          (lease && !r.has_lease_id) ||  // a new lease, asked for after the expiry
          (lease && !until_expiry && gate->waiting);
      if (comes_back) {
        gate->away = false;
        gate->back = true;
        return std::nullopt;
      }
      Reply dropped;
      dropped.unacknowledged = true;
      return dropped;
    });
    gate->away = true;
    // Renewals now go unacknowledged until the endpoint reports it is retrying one.
    ASSERT_TRUE(eventually([&] { return impl->endpoint().leaseStatus().renewal_retrying; }, 5000));
    EXPECT_EQ(arm.connectionState(), tavrel::ArmConnectionState::Ready);  // still held
    // Ready as a state, yet a zero wait fails while the renewal is being retried.
    EXPECT_FALSE(arm.waitUntilReady(0));
    gate->waiting = true;
    EXPECT_TRUE(arm.waitUntilReady(5000));
    EXPECT_TRUE(gate->back);
    EXPECT_NO_THROW(arm.enable());
    const quellor::LeaseStatus ls = impl->endpoint().leaseStatus();
    EXPECT_FALSE(ls.renewal_retrying);
    const auto acquires = ofType(sim->requests(), msg::kAcquireLease);
    ASSERT_FALSE(acquires.empty());
    // The last lease request is a renewal when the arm came back early and a fresh acquisition
    // after expiry; only the renewal keeps the original lease id.
    EXPECT_EQ(acquires.back().has_lease_id, !until_expiry);  // a renewal, or a new lease
    if (!until_expiry) {
      EXPECT_EQ(ls.lease_id, id);
    }
  }
}

TEST_F(ArmSimTest, StreamingSendsWithoutALease) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  // With the lease released, each of the seven sends throws a CommandException naming its message
  // type with endpoint=6.
  releaseLease(*impl);
  const std::pair<std::function<void()>, const char*> sends[] = {
      {[&] { impl->sendJointMIT({}); }, "JointMitCommand failed (endpoint=6)"},
      {[&] { impl->sendJointPosVel({}); }, "JointPositionVelocityCommand failed (endpoint=6)"},
      {[&] { impl->sendJointVel({}); }, "JointVelocityCommand failed (endpoint=6)"},
      {[&] { impl->sendJointPVT({}); }, "JointPvtCommand failed (endpoint=6)"},
      {[&] { impl->sendCartesianPose({}); }, "CartesianPoseCommand failed (endpoint=6)"},
      {[&] { impl->sendCartesianVelocities({}); }, "CartesianVelocityCommand failed (endpoint=6)"},
      {[&] { impl->sendGripperMIT({}); }, "GripperMitCommand failed (endpoint=6)"},
  };
  for (const auto& [send, text] : sends) EXPECT_EQ(failureText(send), text);
}

TEST_F(ArmSimTest, WritersReachTheDeviceAsTheirMessageType) {
  Arm arm(connect());
  auto mit = arm.startJointMITControl();
  auto posvel = arm.startJointPosVelControl();
  auto vel = arm.startJointVelControl();
  auto pvt = arm.startJointPVTControl();
  auto pose = arm.startCartesianPoseControl();
  auto twist = arm.startCartesianVelocityControl();
  auto grip = arm.gripper().startJointMITControl();

  // Each kind its own marker in its first element; one at a time, so the outbox (which keeps
  // only the newest message of a type) drops nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<std::uint16_t, float>> expected;
  // Waits up to 2 s for the device to record one more command before the next write, and records
  // the type and marker that write should arrive with.
  auto sent = [&](std::uint16_t type, float marker, const std::function<void()>& write) {
    const std::size_t before = sim->commands().size();
    write();
    ASSERT_TRUE(eventually([&] { return sim->commands().size() > before; }, 2000));
    expected.push_back({type, marker});
  };
  // The expected message type of each writer, checked below against what the device recorded.
  sent(0x6301, 0.1f, [&] {
    tavrel::JointMIT c{};
    c.q[0] = 0.1f;
    mit->writeOnce(c);
  });
  sent(0x6306, 0.2f, [&] {
    tavrel::JointPosVel c{};
    c.q[0] = 0.2f;
    posvel->writeOnce(c);
  });
  sent(0x6307, 0.3f, [&] {
    tavrel::JointVel c{};
    c.dq[0] = 0.3f;
    vel->writeOnce(c);
  });
  sent(0x6308, 0.4f, [&] {
    tavrel::JointPVT c{};
    c.q[0] = 0.4f;
    pvt->writeOnce(c);
  });
  sent(0x6309, 0.5f, [&] {
    tavrel::CartesianPose c{};
    c.T[0] = 0.5f;
    pose->writeOnce(c);
  });
  sent(0x630A, 0.6f, [&] {
    tavrel::CartesianVelocities c{};
    c.v[0] = 0.6f;
    twist->writeOnce(c);
  });
  sent(0x6305, 0.7f, [&] {
    tavrel::JointMIT c{};
    c.q[0] = 0.7f;
    c.q[1] = nan;  // only element 0 is the gripper's
    c.kd[5] = nan;
    grip->writeOnce(c);
  });

  const auto commands = sim->commands();
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].type, expected[i].first) << i;
    EXPECT_EQ(commands[i].first_value, expected[i].second) << i;
    // command_seq runs 1, 2, 3 and on across all seven writers in write order, so one counter
    // serves them all.
    EXPECT_EQ(commands[i].command_seq, i + 1);
    EXPECT_NE(commands[i].lease_id, 0u);
  }
  EXPECT_EQ(commands[0].period_us, arm.firmwarePeriodUs());

  tavrel::JointMIT bad{};
  bad.kd[3] = nan;
  // A NaN gain is refused as endpoint=4, unlike the NaNs in the gripper command, where only
  // element 0 is used.
  EXPECT_EQ(failureText([&] { mit->writeOnce(bad); }), "JointMitCommand failed (endpoint=4)");
  arm.stop();  // changes nothing
  EXPECT_NO_THROW(mit->writeOnce(tavrel::JointMIT{}));
}

TEST_F(ArmSimTest, HandleOutlivesItsArm) {
  std::unique_ptr<tavrel::ActiveControl<tavrel::JointMIT>> control;
  {
    Arm arm(connect());
    control = arm.startJointMITControl();
  }
  // After the Arm is gone the handle still holds the connection: the transport is alive, commands
  // and states still flow, and no release has been sent.
  EXPECT_FALSE(probe->destroyed.load());
  EXPECT_NO_THROW(control->writeOnce(tavrel::JointMIT{}));
  EXPECT_TRUE(eventually([&] { return !sim->commands().empty(); }, 2000));
  sim->setStateRate(200);
  EXPECT_TRUE(eventually([&] { return control->readOnce().seq != 0; }, 2000));
  EXPECT_EQ(count(msg::kReleaseLease), 0u);

  control.reset();  // the last holder
  // Dropping the last handle destroys the transport, closes it at least once and releases the
  // lease exactly once.
  EXPECT_TRUE(probe->destroyed.load());
  EXPECT_GE(probe->closes.load(), 1);
  EXPECT_EQ(count(msg::kReleaseLease), 1u);
}

}  // namespace
}  // namespace arm_test
