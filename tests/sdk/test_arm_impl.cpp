// ArmImpl against the simulated arm: the handshake and its failures, the destructor, the state
// mailbox shared by every reader, diagnostics and the connection state.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "link/core/qrv_link_error.h"
#include "tests/sdk/arm_fixture.h"
#include "tests/support/sim_program.h"

namespace arm_test {
namespace {

using tavrel::ArmConnectionState;
using tavrel::ArmImpl;

// The transport of a connection that never opens.
class RefusingTransport final : public tavrel::Transport {
 public:
  // lastError reports the stored code once open fails. ArmImpl turns a non-empty code into a
  // NetworkException that carries it, and an empty one into a ProtocolException, as
  // TransportFailures checks.
  explicit RefusingTransport(std::error_code cause) : cause_(cause) {}
  // Returns QRV_ERR_IO on every call, so construction fails at the transport step before any
  // request is sent.
  int open(QrvLinkContext*, tavrel::TransportNotifyFn, void*) override { return QRV_ERR_IO; }
  int poll() override { return QRV_ERR_WRONG_STATE; }
  void close() override {}
  int pollIntervalMs() const override { return -1; }
  std::error_code lastError() const override { return cause_; }
  int state() const override { return 0; }

 private:
  std::error_code cause_;
};

// Reduces the simulated arm's request log to its message types in arrival order, so a test can
// compare the whole request sequence in one expectation.
std::vector<std::uint16_t> types(const std::vector<tavrel::sim::RequestRecord>& log) {
  std::vector<std::uint16_t> out;
  for (const auto& r : log) out.push_back(r.type);
  return out;
}

// Expects `fn` to throw exactly E with exactly `text`.
template <class E, class Fn>
void expectThrowText(Fn&& fn, const std::string& text) {
  // If fn returns normally, control reaches ADD_FAILURE, which records the failure without ending
  // the test. If fn throws an E, its what() text is compared.
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    // Any other std::exception is reported with its text. An exception not derived from
    // std::exception passes both handlers and leaves the test.
    ADD_FAILURE() << "wrong exception class: " << e.what();
  }
}

// The handshake sends exactly three requests in this order: identity read, lease acquisition,
// settings read. The settings then come from the cache, so both deviceSettings and
// firmwarePeriodUs show the configured 1000 µs.
TEST_F(ArmSimTest, HandshakeVerifiesIdentityHoldsTheLeaseAndCachesTheSettings) {
  // 0.0.7 connects, while the next test refuses 0.1.0 and 1.0.0.
  config.protocol_version = {0, 0, 7};  // the patch number is not checked
  config.settings.firmware_period_us = 1000;
  auto impl = connect("SIM-0001");
  ASSERT_TRUE(impl);
  EXPECT_EQ(types(sim->requests()),
            (std::vector<std::uint16_t>{msg::kGetDeviceInfo, msg::kAcquireLease,
                                        msg::kGetDeviceSettings}));
  // Index 1 is the lease request, since the sequence checked above puts it second.
  const auto lease_req = sim->requests()[1];
  // The lease is asked for 2000 ms and, being the first one, carries no lease id.
  EXPECT_EQ(lease_req.lease_duration_ms, 2000u);
  EXPECT_FALSE(lease_req.has_lease_id);

  EXPECT_EQ(impl->deviceInfo().protocol_version.patch, 7u);
  EXPECT_EQ(impl->deviceInfo().serial_number, "SIM-0001");
  EXPECT_EQ(impl->deviceInfo().board_name, "sim-board");
  EXPECT_EQ(impl->deviceInfo().capabilities, 0x7Fu);
  EXPECT_EQ(impl->deviceSettings().firmware_period_us, 1000u);
  EXPECT_EQ(impl->firmwarePeriodUs(), 1000u);
  EXPECT_EQ(impl->connectionState(), ArmConnectionState::Ready);
}

// A change of the minor or major number stops the handshake after the identity read. No lease
// request goes out, and the transport is closed at least once and destroyed before the exception
// leaves connect().
TEST_F(ArmSimTest, UnsupportedProtocolVersionsAreRefused) {
  const std::pair<tavrel::Version, const char*> cases[] = {
      {{0, 1, 0}, "unsupported QPX protocol version 0.1.0"},
      {{1, 0, 0}, "unsupported QPX protocol version 1.0.0"},
  };
  for (const auto& [version, text] : cases) {
    config.protocol_version = version;
    expectThrowText<tavrel::IncompatibleVersionException>([&] { connect(); }, text);
    EXPECT_EQ(count(msg::kAcquireLease), 0u) << text;
    EXPECT_GE(probe->closes.load(), 1) << text;
    EXPECT_TRUE(probe->destroyed.load()) << text;
    sim->stop();
  }
}

// The caller's expected serial is compared in full with the one the firmware reports, and an empty
// expected serial skips the comparison. A mismatch is refused with IncompatibleVersionException
// before the lease is requested.
TEST_F(ArmSimTest, SerialCheck) {
  struct Case {
    const char* expected;
    const char* firmware;
    bool accepted;
  };
  const Case cases[] = {
      {"SIM-0001", "SIM-0001", true},
      {"", "SIM-0001", true},  // not a USB connection: nothing to check
      {"SIM-0002", "SIM-0001", false},
      {"SIM-000", "SIM-0001", false},  // a prefix is not a match
  };
  for (const Case& c : cases) {
    config.serial_number = c.firmware;
    if (c.accepted) {
      EXPECT_TRUE(connect(c.expected)) << c.expected;
    } else {
      expectThrowText<tavrel::IncompatibleVersionException>(
          [&] { connect(c.expected); }, "USB serial and firmware serial do not match");
      EXPECT_EQ(count(msg::kAcquireLease), 0u);
      EXPECT_TRUE(probe->destroyed.load());
    }
    sim->stop();
  }
}

// An empty firmware serial fails the identity read itself, as a ProtocolException rather than a
// serial mismatch, even though "SIM-0001" is expected here.
TEST_F(ArmSimTest, EmptyFirmwareSerialFailsTheIdentityRead) {
  config.serial_number = "";
  expectThrowText<tavrel::ProtocolException>(
      [&] { connect("SIM-0001"); }, "GetDeviceInfo failed (endpoint=13, domain=0, link=0)");
  EXPECT_TRUE(probe->destroyed.load());
}

TEST_F(ArmSimTest, LeaseRefusalIsACommandFailure) {
  // The refusal's second field, 5, comes back as domain=5 in the text. The handshake stops with a
  // CommandException before the settings are read.
  replies.push_back({msg::kAcquireLease, Reply{false, 5, 0}});
  expectThrowText<tavrel::CommandException>(
      [&] { connect(); }, "AcquireControlLease failed (endpoint=12, domain=5, link=0)");
  EXPECT_EQ(count(msg::kGetDeviceSettings), 0u);
  EXPECT_GE(probe->closes.load(), 1);
  EXPECT_TRUE(probe->destroyed.load());
}

// The settings request is acknowledged but never answered, so the handshake waits it out and fails
// with a ProtocolException. Only the start of the text is compared.
TEST_F(ArmSimTest, UnansweredSettingsReadTimesOut) {
  replies.push_back({msg::kGetDeviceSettings, Reply{true, 0, 0}});  // acknowledged, never answered
  try {
    connect();
    ADD_FAILURE() << "connected";
  } catch (const tavrel::ProtocolException& e) {
    // rfind with start position 0 can match only at index 0, which makes this a starts-with test.
    EXPECT_EQ(std::string(e.what()).rfind("GetDeviceSettings failed (endpoint=10, domain=", 0), 0u)
        << e.what();
  }
  EXPECT_GE(probe->closes.load(), 1);
  EXPECT_TRUE(probe->destroyed.load());
}

// A settings request that is never acknowledged fails at the link level. The text shows link=-31
// instead of a domain code, and the exception is still a ProtocolException.
TEST_F(ArmSimTest, UnacknowledgedSettingsReadIsALinkFailure) {
  Reply r;
  r.unacknowledged = true;
  replies.push_back({msg::kGetDeviceSettings, r});
  expectThrowText<tavrel::ProtocolException>(
      [&] { connect(); }, "GetDeviceSettings failed (endpoint=9, domain=0, link=-31)");
  EXPECT_TRUE(probe->destroyed.load());
}

// A null transport is refused with a NetworkException whose code is empty, value 0.
TEST(ArmImplSetup, TransportFailures) {
  expectThrowText<tavrel::NetworkException>([] { ArmImpl impl(nullptr, ""); },
                                            "ArmImpl requires a transport");
  // The constructor runs again only to read the exception's code; the check just above covers
  // whether it throws at all.
  try {
    ArmImpl impl(nullptr, "");
  } catch (const tavrel::NetworkException& e) {
    EXPECT_EQ(e.code().value(), 0);
  }

  // With a refusing transport whose last error is set, the message ends with that error's text and
  // the exception carries the same code.
  const std::error_code cause = std::make_error_code(std::errc::permission_denied);
  try {
    ArmImpl impl(std::make_unique<RefusingTransport>(cause), "");
    ADD_FAILURE() << "connected";
  } catch (const tavrel::NetworkException& e) {
    EXPECT_EQ(std::string(e.what()), "Quellor direct transport setup failed: " + cause.message());
    EXPECT_EQ(e.code(), cause);
  }
  // With an empty last error there is no cause to report. The failure becomes a ProtocolException
  // with an endpoint code in place of a message.
  expectThrowText<tavrel::ProtocolException>(
      [] { ArmImpl impl(std::make_unique<RefusingTransport>(std::error_code{}), ""); },
      "Quellor direct transport setup failed (endpoint=9)");
}

// Variant 0 gets a normal answer to the release, variant 1 an acknowledgement without an answer,
// and variant 2 nothing, because the simulated arm stops listening. In each variant, destruction
// must finish within 600 ms and destroy the transport.
TEST_F(ArmSimTest, DestructorReleasesTheLeaseOnce) {
  // Answered, acknowledged but unanswered, and not even acknowledged.
  for (int variant = 0; variant < 3; ++variant) {
    auto impl = connect();
    ASSERT_TRUE(impl);
    if (variant == 1) sim->setReply(msg::kReleaseLease, Reply{true, 0, 0});
    const auto start = std::chrono::steady_clock::now();
    if (variant == 2) sim->setDeaf(true);
    impl.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // About 250 ms at most; the bound leaves room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(600)) << "variant " << variant;
    EXPECT_TRUE(probe->destroyed.load());
    // The release is counted only for variants 0 and 1; for the deaf arm, only the timing and the
    // destruction are checked.
    if (variant < 2) {
      EXPECT_EQ(count(msg::kReleaseLease), 1u) << "variant " << variant;
    }
    sim->stop();
  }
}

// The lease is released by hand through the endpoint first. The destructor must then send no
// second release, so the count stays at 1.
TEST_F(ArmSimTest, DestructorWithoutALeaseSendsNoRelease) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  quellor::RequestResult r;
  const auto s = impl->endpoint().releaseControlLease(500);
  // The hand-made release must complete within a 750 ms wait.
  ASSERT_EQ(impl->endpoint().wait(s.op_id, 750, &r), quellor::EndpointStatus::Ok);
  impl->endpoint().takeResult(s.op_id, &r);
  impl.reset();
  EXPECT_EQ(count(msg::kReleaseLease), 1u);
}

// A sample as the worker would hand it over.
quellor::ArmStateSample sample(std::uint64_t publish_seq, float q0) {
  // seq is publish_seq cut to 32 bits, and gripper_q is twice q0, so a gripper read can be told
  // from an arm read: sample(2, 0.5f) gives the gripper 1.0.
  quellor::ArmStateSample s{};
  s.arm_state.seq = static_cast<std::uint32_t>(publish_seq);
  s.arm_state.time = 1.0;
  s.arm_state.q[0] = q0;
  s.arm_state.gripper_q = q0 * 2;
  s.publish_seq = publish_seq;
  return s;
}

// The test calls onArmState directly, in place of the worker. readOnce returns the newest unread
// sample and marks it consumed; with no unread sample it returns a zeroed state.
TEST_F(ArmSimTest, MailboxReturnsEachSampleOnce) {
  auto impl = connect();  // the simulated arm streams nothing by default
  ASSERT_TRUE(impl);
  // Nothing has been published yet, so seq and time are both 0.
  EXPECT_EQ(impl->readOnce().seq, 0u);
  EXPECT_EQ(impl->readOnce().time, 0.0);

  auto s1 = sample(1, 0.5f);
  ArmImpl::onArmState(impl.get(), &s1);
  EXPECT_EQ(impl->readOnce().q[0], 0.5f);
  EXPECT_EQ(impl->readOnce().q[0], 0.0f);  // consumed

  auto s2 = sample(2, 0.6f);
  auto s3 = sample(3, 0.7f);
  ArmImpl::onArmState(impl.get(), &s2);
  ArmImpl::onArmState(impl.get(), &s3);
  // s3 replaced s2 before any read, so only s3 (seq 3, q 0.7) is seen and s2 is lost.
  const tavrel::ArmState newest = impl->readOnce();
  EXPECT_EQ(newest.q[0], 0.7f);
  EXPECT_EQ(newest.seq, 3u);
  EXPECT_EQ(impl->readOnce().seq, 0u);

  // A null context is ignored, and s3 stays consumed.
  ArmImpl::onArmState(nullptr, &s3);  // ignored
  EXPECT_EQ(impl->readOnce().seq, 0u);
}

// Arm, its gripper and the control object share one consumed mark. The first of them to read a
// sample takes it, and the others see a zeroed state until the next sample.
TEST_F(ArmSimTest, EveryReaderSharesOneMark) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  tavrel::Arm arm(impl);
  auto control = arm.startJointMITControl();

  auto s1 = sample(1, 0.25f);
  ArmImpl::onArmState(impl.get(), &s1);
  EXPECT_EQ(arm.readOnce().q[0], 0.25f);
  // arm.readOnce above already took s1, so the gripper sees 0.
  EXPECT_EQ(arm.gripper().readOnce().q, 0.0f);
  EXPECT_EQ(control->readOnce().seq, 0u);

  auto s2 = sample(2, 0.5f);
  ArmImpl::onArmState(impl.get(), &s2);
  // s2 has q0 = 0.5, so the gripper reads 2 × 0.5 = 1.0, and arm and control then get nothing.
  EXPECT_EQ(arm.gripper().readOnce().q, 1.0f);
  EXPECT_EQ(arm.readOnce().seq, 0u);
  EXPECT_EQ(control->readOnce().seq, 0u);

  auto s3 = sample(3, 0.75f);
  ArmImpl::onArmState(impl.get(), &s3);
  EXPECT_EQ(control->readOnce().q[0], 0.75f);
  EXPECT_EQ(arm.gripper().readOnce().q, 0.0f);
  // gripper() hands out the same object on every call.
  EXPECT_EQ(&arm.gripper(), &arm.gripper());
}

// Diagnostics are kept as last received, not consumed. Before any arrive they read Unknown,
// unhealthy and zero uptime; after one arrives, each read returns it again.
TEST_F(ArmSimTest, DiagnosticsHaveNoConsumedMark) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  const tavrel::ArmDiagnostics before = impl->readDiagnostics();
  EXPECT_EQ(before.bus_state, tavrel::BusState::Unknown);
  EXPECT_FALSE(before.bus_healthy);
  EXPECT_EQ(before.uptime_s, 0u);

  tavrel::ArmDiagnostics d{};
  d.uptime_s = 42;
  d.bus_state = tavrel::BusState::ErrorPassive;
  ArmImpl::onDiagnostics(impl.get(), &d);
  EXPECT_EQ(impl->readDiagnostics().uptime_s, 42u);
  EXPECT_EQ(impl->readDiagnostics().bus_state, tavrel::BusState::ErrorPassive);
}

// The simulated arm streams at 500 Hz here. Within 2 s the statistics must show a receive rate and
// readOnce a sample, and firmwarePeriod in milliseconds must equal firmwarePeriodUs / 1000.
TEST_F(ArmSimTest, StreamedSamplesReachTheStatistics) {
  config.state_rate_hz = 500;
  auto impl = connect();
  ASSERT_TRUE(impl);
  tavrel::ArmControl control(impl.get());
  EXPECT_TRUE(eventually([&] { return control.receiveHz() > 0.0; }, 2000));
  EXPECT_TRUE(eventually([&] { return impl->readOnce().seq != 0; }, 2000));
  EXPECT_GE(control.stateAge().toMsec(), 0.0);
  EXPECT_EQ(control.firmwarePeriod().toMsec(), impl->firmwarePeriodUs() / 1000.0);
}

// A default-constructed ArmControl has no connection: it reports a 2 ms firmware period and zero
// for age, latency, jitter and rate.
TEST(ArmControlIdle, WithoutAConnection) {
  const tavrel::ArmControl control;
  EXPECT_EQ(control.firmwarePeriod().toMsec(), 2.0);
  EXPECT_EQ(control.stateAge().toMsec(), 0.0);
  EXPECT_EQ(control.estimatedLatency().toMsec(), 0.0);
  EXPECT_EQ(control.receiveJitterUs(), 0.0);
  EXPECT_EQ(control.receiveHz(), 0.0);
}

// probe->state overrides the transport's state. States 0 and 1 give Ready with a lease and
// ControlUnavailable without one; states 2, 3 and 4 give Disconnected, Reconnecting and Closed
// whether or not the lease is held.
TEST_F(ArmSimTest, ConnectionStateFromTransportAndLease) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  struct Case {
    int transport_state;
    ArmConnectionState with_lease;
    ArmConnectionState without_lease;
  };
  const Case cases[] = {
      {0, ArmConnectionState::Ready, ArmConnectionState::ControlUnavailable},
      {1, ArmConnectionState::Ready, ArmConnectionState::ControlUnavailable},
      {2, ArmConnectionState::Disconnected, ArmConnectionState::Disconnected},
      {3, ArmConnectionState::Reconnecting, ArmConnectionState::Reconnecting},
      {4, ArmConnectionState::Closed, ArmConnectionState::Closed},
  };
  for (const Case& c : cases) {
    probe->state = c.transport_state;
    EXPECT_EQ(impl->connectionState(), c.with_lease) << c.transport_state;
  }
  // The lease is released by hand, as in DestructorWithoutALeaseSendsNoRelease, so the second pass
  // sees a connection without one.
  quellor::RequestResult r;
  const auto s = impl->endpoint().releaseControlLease(500);
  ASSERT_EQ(impl->endpoint().wait(s.op_id, 750, &r), quellor::EndpointStatus::Ok);
  impl->endpoint().takeResult(s.op_id, &r);
  for (const Case& c : cases) {
    probe->state = c.transport_state;
    EXPECT_EQ(impl->connectionState(), c.without_lease) << c.transport_state;
  }
  probe->state = -1;
}

#ifdef SIM_ARM_PROGRAM
// The simulated arm's process is stopped for 250 ms across the lease renewal, as a loaded
// machine or a slow line stops a device: the renewals sent meanwhile are lost, yet the device
// still holds the lease, and so does the connection, which stays ready throughout.
TEST(ArmImplStalledDevice, StoppedProcessAcrossTheRenewalKeepsControl) {
  // The program serves the socket this process binds next: the connection's, on a port of the
  // system's choice.
  testsupport::SimProgram sim(SIM_ARM_PROGRAM,
                              {"--host-pid", std::to_string(::getpid()), "--state-rate", "200"});
  // The program receives this process's id and a 200 Hz state rate. Its first output line must
  // start with "ready " before the connection is made.
  const pid_t pid = sim.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(sim.firstLine().rfind("ready ", 0), 0u) << sim.firstLine();
  {
    // The lease is granted just before the constructor returns; its renewal falls due 1,000 ms
    // later.
    ArmImpl impl(std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0), "");
    const auto connected = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    // Sleeping to fixed offsets from the connection keeps the schedule independent of how long
    // each step takes. The program is stopped at 900 ms and resumed at 1150 ms, a window that
    // spans the renewal due at 1000 ms.
    std::this_thread::sleep_until(connected + milliseconds(900));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_until(connected + milliseconds(1150));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    int not_ready = 0;
    // Samples the connection state every 5 ms until 3000 ms after connecting, which covers the
    // stop and the renewals after it. A single non-Ready sample fails the test.
    while (std::chrono::steady_clock::now() < connected + milliseconds(3000)) {
      if (impl.connectionState() != ArmConnectionState::Ready) ++not_ready;
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(not_ready, 0);
    // The lease is still held, so a command can still be sent.
    EXPECT_NO_THROW(impl.sendJointMIT(tavrel::JointMIT{}));
  }
  EXPECT_NE(sim.terminate(), -1);
}
#endif

}  // namespace
}  // namespace arm_test
