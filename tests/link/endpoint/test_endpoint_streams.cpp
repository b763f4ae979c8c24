// Realtime commands and stream delivery against the simulated arm.
#include <cmath>
#include <limits>

#include "link/core/platform.h"
#include "link/messages/qrv_messages.h"
#include "tests/link/endpoint/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// NaN and infinity feed the endpoint's finite-value checks; every send given one below must be
// refused with InvalidArgument before anything reaches the sim.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fixture for command tests: it connects and fetches device info first, because an endpoint with
// no GetDeviceInfo holds zero capability bits and refuses Cartesian commands as Unsupported.
class EndpointCommandTest : public EndpointSimTest {
 protected:
  void SetUp() override {
    config.capabilities = 0x7F;
    connect();
    ASSERT_EQ(run(ep.getDeviceInfo(1000)), EndpointStatus::Ok);
  }
  // Polls the sim for up to 2000 ms until at least n commands are recorded, then returns all
  // records; it does not fail on timeout, so callers assert the size themselves.
  std::vector<tavrel::sim::CommandRecord> waitCommands(std::size_t n) {
    eventually([&] { return arm->commands().size() >= n; }, 2000);
    return arm->commands();
  }
};

TEST_F(EndpointCommandTest, RefusalsComeBeforeAnythingIsSent) {
  tavrel::JointMIT mit{};
  // No lease is held yet, so even this all-zero, valid command is refused as NoControlLease; the
  // lease check precedes the value checks.
  EXPECT_EQ(ep.sendJointMitCommand(mit, 1000, 1), EndpointStatus::NoControlLease);
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);

  tavrel::JointMIT bad_kd = mit;
  bad_kd.kd[5] = kNaN;
  EXPECT_EQ(ep.sendJointMitCommand(bad_kd, 1000, 1), EndpointStatus::InvalidArgument);
  // A period of 0 is refused like a non-finite value.
  EXPECT_EQ(ep.sendJointMitCommand(mit, 0, 1), EndpointStatus::InvalidArgument);
  tavrel::JointVel vel{};
  vel.dq[2] = kInf;
  EXPECT_EQ(ep.sendJointVelocityCommand(vel, 1), EndpointStatus::InvalidArgument);
  tavrel::JointPVT pvt{};
  pvt.current_limit_norm[0] = -kInf;
  EXPECT_EQ(ep.sendJointPvtCommand(pvt, 1), EndpointStatus::InvalidArgument);
  tavrel::JointPosVel pv{};
  pv.dq[1] = kNaN;
  EXPECT_EQ(ep.sendJointPositionVelocityCommand(pv, 1), EndpointStatus::InvalidArgument);
  tavrel::JointMIT grip_bad{};
  grip_bad.tau[0] = kNaN;
  EXPECT_EQ(ep.sendGripperMitCommand(grip_bad, 1000, 1), EndpointStatus::InvalidArgument);

  // Refused commands used no sequence number: the first accepted one carries 1.
  tavrel::JointMIT grip_ok{};
  grip_ok.q[1] = kNaN;  // only element 0 is sent and checked
  grip_ok.q[0] = 0.25f;
  EXPECT_EQ(ep.sendGripperMitCommand(grip_ok, 1000, 5), EndpointStatus::Ok);
  const auto cmds = waitCommands(1);
  ASSERT_EQ(cmds.size(), 1u);
  // The type table in the next test pairs this type with sendGripperMitCommand.
  EXPECT_EQ(cmds[0].type, 0x6305);
  EXPECT_EQ(cmds[0].command_seq, 1u);
  EXPECT_EQ(cmds[0].first_value, 0.25f);
}

// The endpoint is neither initialized nor connected, and the pose holds NaN with a zero period,
// yet the answer is Unsupported: capability is checked before the arguments.
TEST(EndpointCartesian, CapabilityCheckComesFirst) {
  // Without a GetDeviceInfo the capability bits are 0: refused before any other check.
  Endpoint ep;
  tavrel::CartesianPose pose{};
  pose.T[0] = kNaN;
  EXPECT_EQ(ep.sendCartesianPoseCommand(pose, 0, 1), EndpointStatus::Unsupported);
  tavrel::CartesianVelocities v{};
  EXPECT_EQ(ep.sendCartesianVelocityCommand(v, 1000, 1), EndpointStatus::Unsupported);
}

// Seven command kinds share one sequence counter: records carry 1..7 in send order whatever the
// type, and each carries the current lease id and the caller's timestamp.
TEST_F(EndpointCommandTest, CommandsArriveStampedWithOneSequenceForAllTypes) {
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  const std::uint64_t lease = ep.leaseStatus().lease_id;
  tavrel::JointMIT mit{};
  mit.q[0] = 1.5f;
  tavrel::JointPosVel pv{};
  pv.q[0] = 2.5f;
  tavrel::JointVel vel{};
  vel.dq[0] = 3.5f;
  tavrel::JointPVT pvt{};
  pvt.q[0] = 4.5f;
  tavrel::CartesianPose pose{};
  pose.T[0] = 5.5f;
  tavrel::CartesianVelocities cv{};
  cv.v[0] = 6.5f;
  // Every send gets t0 + 1 + i, so each record can be matched to its send by host_timestamp_us.
  const std::uint64_t t0 = quellor::platform::steadyUs();
  // One at a time, so that none replaces another.
  std::size_t n = 0;
  auto sent = [&](EndpointStatus s) {
    EXPECT_EQ(s, EndpointStatus::Ok);
    waitCommands(++n);
  };
  sent(ep.sendJointMitCommand(mit, 1000, t0 + 1));
  sent(ep.sendGripperMitCommand(mit, 1000, t0 + 2));
  sent(ep.sendJointPositionVelocityCommand(pv, t0 + 3));
  sent(ep.sendJointVelocityCommand(vel, t0 + 4));
  sent(ep.sendJointPvtCommand(pvt, t0 + 5));
  sent(ep.sendCartesianPoseCommand(pose, 2000, t0 + 6));
  sent(ep.sendCartesianVelocityCommand(cv, 3000, t0 + 7));

  const auto cmds = arm->commands();
  ASSERT_EQ(cmds.size(), 7u);
  const std::uint16_t types[] = {0x6301, 0x6305, 0x6306, 0x6307, 0x6308, 0x6309, 0x630A};
  const float firsts[] = {1.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
  // The position-velocity, velocity and PVT sends take no period and arrive with 0. The others
  // carry the period passed in. Gripper MIT reuses the joint MIT struct, so its first value is 1.5
  // as well.
  const std::uint32_t periods[] = {1000, 1000, 0, 0, 0, 2000, 3000};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(cmds[i].type, types[i]);
    EXPECT_EQ(cmds[i].command_seq, i + 1);
    EXPECT_EQ(cmds[i].lease_id, lease);
    EXPECT_EQ(cmds[i].period_us, periods[i]);
    EXPECT_EQ(cmds[i].host_timestamp_us, t0 + 1 + i);
    EXPECT_EQ(cmds[i].first_value, firsts[i]);
  }
}

// A deaf sim never acknowledges the clearFaults frame, so it sits in Sent and keeps the link busy.
// Both MIT commands then queue, and b replaces a. Only one record arrives: b's value, timestamp 20
// and sequence 2. So a's sequence number was used when a was accepted, though a was never sent.
TEST_F(EndpointCommandTest, NewerCommandReplacesQueuedOneOfSameType) {
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  // A request whose frame is never acknowledged keeps the link busy, so commands queue.
  arm->setDeaf(true);
  const SubmitResult blocker = ep.clearFaults(1000);
  RequestResult r;
  ASSERT_TRUE(eventually(
      [&] {
        // A timeout of 0 makes wait only read the current state into r.
        ep.wait(blocker.op_id, 0, &r);
        return r.state == RequestState::Sent;
      },
      1000));
  tavrel::JointMIT a{};
  a.q[0] = 1.0f;
  tavrel::JointMIT b{};
  b.q[0] = 2.0f;
  ASSERT_EQ(ep.sendJointMitCommand(a, 1000, 10), EndpointStatus::Ok);
  ASSERT_EQ(ep.sendJointMitCommand(b, 1000, 20), EndpointStatus::Ok);
  arm->setDeaf(false);
  // Once the sim hears again, waits up to 1000 ms for the blocker to finish so that the queued
  // command can go out.
  ep.wait(blocker.op_id, 1000, &r);
  const auto cmds = waitCommands(1);
  // The pause gives a second command time to arrive if the replaced one had been kept; the count
  // must still be 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(arm->commands().size(), 1u);
  EXPECT_EQ(cmds[0].first_value, 2.0f);
  EXPECT_EQ(cmds[0].command_seq, 2u);
  EXPECT_EQ(cmds[0].host_timestamp_us, 20u);
}

// The sim publishes state at 500 Hz and diagnostics at 100 Hz in mode 3; the decoded fields are
// compared with the values the sim fills in.
TEST_F(EndpointSimTest, StateSamplesReachTheCallbackChecked) {
  config.state_rate_hz = 500;
  config.diag_rate_hz = 100;
  config.mode = 3;
  connect();
  ASSERT_TRUE(eventually([&] { return received.stateCount() >= 5; }, 2000));
  ASSERT_TRUE(eventually([&] { return received.diagnosticsCount() >= 2; }, 2000));
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    const quellor::ArmStateSample& s = received.states.back();
    EXPECT_EQ(s.arm_state.mode, 3u);
    EXPECT_FLOAT_EQ(s.arm_state.base_gravity[2], -9.81f);
    EXPECT_EQ(s.arm_state.O_T_EE[15], 1.0f);
    EXPECT_FLOAT_EQ(s.arm_state.tau[2], -1.0f);
    EXPECT_GT(s.arm_state.time, 0.0);
    EXPECT_NE(s.arm_state.source_timestamp_us, 0u);
    // Both publish_seq and the sample's own seq rise strictly, so no sample is delivered twice or
    // out of order.
    for (std::size_t i = 1; i < received.states.size(); ++i) {
      EXPECT_GT(received.states[i].publish_seq, received.states[i - 1].publish_seq);
      EXPECT_GT(received.states[i].arm_state.seq, received.states[i - 1].arm_state.seq);
    }
    const tavrel::ArmDiagnostics& d = received.diagnostics.back();
    EXPECT_EQ(d.bus_state, tavrel::BusState::ErrorActive);
    EXPECT_TRUE(d.bus_healthy);
    EXPECT_FLOAT_EQ(d.joints[5].temp_c, 35.0f);
    EXPECT_TRUE(d.joints[0].extra_flag);
    EXPECT_FALSE(d.joints[1].extra_flag);
    EXPECT_TRUE(d.gripper.extra_flag);
    EXPECT_TRUE(d.gripper.healthy);
  }

  // Field 14 echoes the newest command timestamp.
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  tavrel::JointMIT cmd{};
  // The timestamp is checked through echo_us, which shows up only in samples sent after the sim
  // has taken the command, hence the polling.
  ASSERT_EQ(ep.sendJointMitCommand(cmd, 1000, 777777), EndpointStatus::Ok);
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.states.back().echo_us == 777777u;
      },
      2000));
}

// Each case corrupts every state the sim sends while the mutator is set and tags it with the 0xBAD
// errors value. After more than ten such samples the mutator is removed. Delivery must then resume
// with more than two new samples, and no delivered sample may carry the tag.
TEST_F(EndpointSimTest, InvalidSamplesAreDroppedAndDeliveryResumes) {
  config.state_rate_hz = 500;
  config.diag_rate_hz = 200;
  connect();
  ASSERT_TRUE(eventually([&] { return received.stateCount() >= 2; }, 2000));

  struct Case {
    const char* what;
    std::function<void(QrvArmState&)> mutate;
  };
  const Case cases[] = {
      {"mode 5", [](QrvArmState& m) { m.mode = 5; }},
      {"NaN in F_ext", [](QrvArmState& m) { m.F_ext[4] = kNaN; }},
      {"infinite gripper torque", [](QrvArmState& m) { m.gripper_tau = kInf; }},
      {"NaN in the pose", [](QrvArmState& m) { m.O_T_EE[7] = kNaN; }},
  };
  for (const auto& c : cases) {
    // Copying the case's function keeps the mutator independent of the loop variable c.
    arm->setStateMutator([&, mutate = c.mutate](QrvArmState& m) {
      mutate(m);
      m.errors = 0xBAD;
    });
    const std::uint32_t bad_from = arm->lastStateSeq() + 1;
    // Waits for the sim's sequence to pass bad_from + 10, so more than ten corrupted samples were
    // sent.
    ASSERT_TRUE(eventually([&] { return arm->lastStateSeq() > bad_from + 10; }, 2000));
    arm->setStateMutator(nullptr);
    const std::size_t before = received.stateCount();
    ASSERT_TRUE(eventually([&] { return received.stateCount() > before + 2; }, 2000)) << c.what;
    std::lock_guard<std::mutex> lock(received.mutex);
    for (const auto& s : received.states) EXPECT_NE(s.arm_state.errors, 0xBADu) << c.what;
  }

  // An unknown bus-state code does not drop the sample; it still arrives, mapped to
  // BusState::Unknown.
  arm->setDiagnosticsMutator([](QrvDiagnostics& d) { d.bus_state = 7; });
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return !received.diagnostics.empty() &&
               received.diagnostics.back().bus_state == tavrel::BusState::Unknown;
      },
      2000));
  // A NaN gripper temperature must make the endpoint drop the sample; tick_count marks any
  // corrupted sample that got through anyway.
  arm->setDiagnosticsMutator([](QrvDiagnostics& d) {
    d.gripper_temp_c = kNaN;
    d.tick_count = 0xFFFF;
  });
  const std::uint64_t sent_before = arm->diagnosticsSent();
  // Waits until more than five corrupted diagnostics have been sent.
  ASSERT_TRUE(eventually([&] { return arm->diagnosticsSent() > sent_before + 5; }, 2000));
  arm->setDiagnosticsMutator(nullptr);
  std::lock_guard<std::mutex> lock(received.mutex);
  for (const auto& d : received.diagnostics) EXPECT_NE(d.tick_count, 0xFFFFu);
}

// The sim sends 40 states at once. The newest (seq 40) must be delivered, but fewer than 40
// callbacks must run, so older samples in the burst were skipped, while seq still rises.
TEST_F(EndpointSimTest, OnlyTheNewestSampleOfABurstIsDelivered) {
  connect();
  arm->burstStates(40);
  ASSERT_TRUE(eventually([&] { return arm->lastStateSeq() == 40; }, 2000));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(received.mutex);
        return !received.states.empty() && received.states.back().arm_state.seq == 40;
      },
      2000));
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_LT(received.states.size(), 40u);
  for (std::size_t i = 1; i < received.states.size(); ++i) {
    EXPECT_GT(received.states[i].arm_state.seq, received.states[i - 1].arm_state.seq);
  }
}

// With no callbacks registered, samples are still taken from the link, and each taken sample must
// also be released.
TEST_F(EndpointSimTest, WithoutCallbacksSamplesAreStillTakenAndReleased) {
  config.state_rate_hz = 500;
  config.diag_rate_hz = 100;
  register_callbacks = false;
  connect();
  ASSERT_TRUE(eventually([&] { return ep.counters().samples_taken.load() >= 10; }, 2000));
  // Stopping first freezes the counters, so taken and released are compared at rest.
  ep.stop();
  EXPECT_EQ(ep.counters().samples_taken.load(), ep.counters().samples_released.load());
  EXPECT_EQ(ep.counters().message_errors.load(), 0u);
}

}  // namespace
}  // namespace endpoint_test
