// Endpoint requests against the simulated arm: the connect sequence, results, every failure
// status, slots and their release, and stop.
#include <cmath>
#include <cstring>
#include <limits>

#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_messages.h"
#include "tests/link/endpoint/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// Request type ids are compared against the simulated arm's request log; types used only once
// below are written as bare numbers and matched by the arguments their calls carried.
constexpr std::uint16_t kGetDeviceInfo = qrv_msg_get_device_info_request_type;
constexpr std::uint16_t kAcquireLease = qrv_msg_acquire_control_lease_request_type;
constexpr std::uint16_t kGetSettings = qrv_msg_get_device_settings_request_type;
constexpr std::uint16_t kHome = qrv_msg_home_request_type;
constexpr std::uint16_t kSetArmMode = qrv_msg_set_arm_mode_request_type;

// Walks the phases in order (before init, initialised, started, stopped) and checks which calls
// each phase refuses. ec is the configuration reused by every init; changing one field of a copy
// is enough to make init fail.
TEST(EndpointLifecycle, InitAndPhaseChecks) {
  Endpoint ep;
  quellor::EndpointConfig ec{&quellor::defaultRandom64, nullptr, 2, 20};
  // Before init, requests and start report NotStarted, while wait on any id reports
  // UnknownOperation because there is nothing to look up.
  EXPECT_EQ(ep.getDeviceInfo(100).status, EndpointStatus::NotStarted);
  EXPECT_EQ(ep.start(), EndpointStatus::NotStarted);
  EXPECT_EQ(ep.setCallbacks(nullptr, nullptr, nullptr), EndpointStatus::NotStarted);
  RequestResult r;
  EXPECT_EQ(ep.wait(1, 0, &r), EndpointStatus::UnknownOperation);

  quellor::EndpointConfig bad = ec;
  bad.ack_timeout_ms = 0;
  EXPECT_EQ(ep.init(bad), EndpointStatus::InvalidArgument);
  bad = ec;
  // A random hook that succeeds but yields zero is refused; the fixed output makes the outcome
  // repeatable.
  bad.random = [](void*, std::uint64_t* out) {
    *out = 0;
    return 0;
  };
  EXPECT_EQ(ep.init(bad), EndpointStatus::NotStarted);  // a zero nonce
  // A failing random hook's error code is mapped the way toEndpointStatus maps an unlisted code:
  // to LinkFailure.
  bad.random = [](void*, std::uint64_t*) -> int { return QRV_ERR_IO; };
  EXPECT_EQ(ep.init(bad), EndpointStatus::LinkFailure);

  // Only the first init succeeds. After it, attachTransport with no transport and requests are
  // still refused, because requests are taken only once the endpoint is started.
  ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
  EXPECT_EQ(ep.init(ec), EndpointStatus::WrongState);
  EXPECT_EQ(ep.attachTransport(nullptr), EndpointStatus::NotStarted);
  EXPECT_EQ(ep.getDeviceInfo(100).status, EndpointStatus::NotStarted);  // initialised only
  // A null send function is refused as InvalidArgument here, before start; after start setSink
  // reports NotStarted instead (see SinkAndFeed).
  EXPECT_EQ(ep.setSink(nullptr, nullptr), EndpointStatus::InvalidArgument);
  ASSERT_EQ(ep.start(), EndpointStatus::Ok);
  // start succeeds only once, and setCallbacks is refused both before init and once started.
  EXPECT_EQ(ep.start(), EndpointStatus::NotStarted);
  EXPECT_EQ(ep.setCallbacks(nullptr, nullptr, nullptr), EndpointStatus::NotStarted);
  ep.stop();
  // A stopped endpoint cannot be started again, and its requests stay refused.
  EXPECT_EQ(ep.start(), EndpointStatus::NotStarted);
  EXPECT_EQ(ep.getDeviceInfo(100).status, EndpointStatus::NotStarted);
}

// init refuses a zero value from the random hook, so the default hook must reject a null output
// pointer and never yield zero.
TEST(EndpointLifecycle, DefaultRandomNeverGivesZero) {
  std::uint64_t v = 0;
  EXPECT_EQ(quellor::defaultRandom64(nullptr, nullptr), QRV_ERR_ARGUMENT);
  ASSERT_EQ(quellor::defaultRandom64(nullptr, &v), 0);
  EXPECT_NE(v, 0u);
}

// The mapping is not name for name: QRV_ERR_BUSY and QRV_ERR_FULL become WrongState,
// QRV_ERR_DEST_TOO_SMALL and QRV_ERR_EXHAUSTED become Busy, and QRV_ERR_WRONG_STATE becomes
// NotStarted. QRV_ERR_TIMED_OUT, -1002 and the positive 7 all fall to LinkFailure.
TEST(EndpointStatusMapping, CoreCodes) {
  const std::pair<int, EndpointStatus> cases[] = {
      {0, EndpointStatus::Ok},
      {QRV_ERR_ARGUMENT, EndpointStatus::InvalidArgument},
      {QRV_ERR_NOT_INITIALISED, EndpointStatus::NotStarted},
      {QRV_ERR_UNSUPPORTED, EndpointStatus::Unsupported},
      {QRV_ERR_DEST_TOO_SMALL, EndpointStatus::Busy},
      {QRV_ERR_NOTHING_AVAILABLE, EndpointStatus::UnknownOperation},
      {QRV_ERR_BUSY, EndpointStatus::WrongState},
      {QRV_ERR_WRONG_STATE, EndpointStatus::NotStarted},
      {QRV_ERR_FULL, EndpointStatus::WrongState},
      {QRV_ERR_EXHAUSTED, EndpointStatus::Busy},
      {QRV_ERR_CLOSED, EndpointStatus::Closed},
      {QRV_ERR_TIMED_OUT, EndpointStatus::LinkFailure},
      {-1002, EndpointStatus::LinkFailure},
      {7, EndpointStatus::LinkFailure},
  };
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(quellor::toEndpointStatus(code), status) << code;
  }
  // Call-table states 0..9 in order.
  const RequestState states[] = {
      RequestState::Free,         RequestState::Queued,           RequestState::Sent,
      RequestState::Acknowledged, RequestState::ResponseReceived, RequestState::LinkFailure,
      RequestState::TimedOut,     RequestState::Cancelled,        RequestState::FailedResponse,
      RequestState::Free,
  };
  // Index 9 is past the last call-table state, and it reads as Free, just as 0 does.
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(quellor::toRequestState(i), states[i]) << i;
}

// Each case changes a single field of a valid default, so the expected flag depends on that change
// alone. The period cases bracket the accepted range, 100 to 1000000 µs inclusive.
TEST(EndpointSettings, Validation) {
  const tavrel::DeviceSettings good = SimArmConfig::defaultSettings();
  EXPECT_TRUE(quellor::isValidDeviceSettings(good));
  struct Case {
    const char* what;
    void (*change)(tavrel::DeviceSettings&);
    bool valid;
  };
  const Case cases[] = {
      {"period 99", [](tavrel::DeviceSettings& s) { s.firmware_period_us = 99; }, false},
      {"period 100", [](tavrel::DeviceSettings& s) { s.firmware_period_us = 100; }, true},
      {"period 1e6", [](tavrel::DeviceSettings& s) { s.firmware_period_us = 1000000; }, true},
      {"period 1e6+1", [](tavrel::DeviceSettings& s) { s.firmware_period_us = 1000001; }, false},
      {"negative capacity",
       [](tavrel::DeviceSettings& s) { s.torque_fold[3].thermal_capacity = -1; }, false},
      {"continuous above peak",
       [](tavrel::DeviceSettings& s) { s.torque_fold[0].continuous_torque = 30; }, false},
      {"min equals max", [](tavrel::DeviceSettings& s) { s.joint_limits[2] = {1.0f, 1.0f}; },
       false},
      {"NaN gravity",
       [](tavrel::DeviceSettings& s) {
         s.gravity_scale[5] = std::numeric_limits<float>::quiet_NaN();
       },
       false},
  };
  // A fresh copy for each case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    tavrel::DeviceSettings s = good;
    c.change(s);
    EXPECT_EQ(quellor::isValidDeviceSettings(s), c.valid) << c.what;
  }
}

// Runs identity, acquisition and settings in that order, then release and stop. The arm's log
// below confirms the order, and the endpoint's cached capabilities come from the identity answer.
TEST_F(EndpointSimTest, ConnectSequenceThenReleaseAndStop) {
  config.capabilities = 0x33;
  connect();

  const SubmitResult info_req = ep.getDeviceInfo(1000);
  ASSERT_EQ(info_req.status, EndpointStatus::Ok);
  RequestResult r;
  // wait reports how the request ended but leaves it in place; takeDeviceInfo then decodes the
  // typed answer from the same slot.
  ASSERT_EQ(ep.wait(info_req.op_id, 1500, &r), EndpointStatus::Ok);
  tavrel::DeviceInfo info;
  ASSERT_EQ(ep.takeDeviceInfo(info_req.op_id, &r, &info), EndpointStatus::Ok);
  EXPECT_EQ(info.serial_number, config.serial_number);
  EXPECT_EQ(info.board_name, config.board_name);
  EXPECT_EQ(info.custom_name, config.custom_name);
  EXPECT_EQ(info.fw_version.major, 1u);
  EXPECT_EQ(info.fw_version.patch, 3u);
  EXPECT_EQ(info.protocol_version.patch, 1u);
  EXPECT_EQ(info.fw_type, tavrel::FirmwareType::StandardArm);
  EXPECT_EQ(info.capabilities, 0x33u);
  // The endpoint keeps the capabilities from the identity answer; it stays 0 when the identity is
  // invalid or carries none (see the tests further down).
  EXPECT_EQ(ep.capabilities(), 0x33u);

  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  const quellor::LeaseStatus held = ep.leaseStatus();
  EXPECT_EQ(held.state, LeaseState::Held);
  EXPECT_EQ(held.granted_ms, 2000u);
  EXPECT_NE(held.lease_id, 0u);

  const SubmitResult set_req = ep.getDeviceSettings(1000);
  ASSERT_EQ(ep.wait(set_req.op_id, 1500, &r), EndpointStatus::Ok);
  tavrel::DeviceSettings settings;
  ASSERT_EQ(ep.takeDeviceSettings(set_req.op_id, &r, &settings), EndpointStatus::Ok);
  EXPECT_EQ(settings.firmware_period_us, config.settings.firmware_period_us);
  EXPECT_EQ(settings.torque_fold[6].peak_torque, config.settings.torque_fold[6].peak_torque);
  EXPECT_EQ(settings.joint_limits[5].min, config.settings.joint_limits[5].min);

  // At least three records, because renewals of the 2000 ms grant may follow; only the first three
  // are checked. The first acquisition carries no lease id.
  const auto log = arm->requests();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].type, kGetDeviceInfo);
  EXPECT_EQ(log[1].type, kAcquireLease);
  EXPECT_EQ(log[1].lease_duration_ms, 2000u);
  EXPECT_FALSE(log[1].has_lease_id);
  EXPECT_EQ(log[2].type, kGetSettings);

  // The release goes out as type 0x620B carrying the held lease id. Afterwards the lease is None
  // and its last status is NoControlLease.
  ASSERT_EQ(run(ep.releaseControlLease(100), 250), EndpointStatus::Ok);
  EXPECT_EQ(arm->requests().back().type, 0x620B);
  EXPECT_EQ(arm->requests().back().lease_id, held.lease_id);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::None);
  EXPECT_EQ(ep.leaseStatus().last_status, EndpointStatus::NoControlLease);

  // stop closes the transport on the worker, moves the lease's last status to Closed, and makes
  // currentLeaseId report NotStarted rather than NoControlLease.
  ep.stop();
  EXPECT_EQ(transport_->adapter(), nullptr);  // closed by the worker
  EXPECT_EQ(ep.leaseStatus().last_status, EndpointStatus::Closed);
  std::uint64_t id = 0;
  EXPECT_EQ(ep.currentLeaseId(&id), EndpointStatus::NotStarted);
}

// Each request kind is run once against the simulated arm; the request log is then checked to
// confirm that each call's arguments reached the device.
TEST_F(EndpointSimTest, ResultsOfEveryRequestKind) {
  connect();
  RequestResult r;
  EXPECT_EQ(run(ep.setArmMode(2, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.setArmControlMode(4, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.setGripperControlMode(1, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.home(500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.clearFaults(500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.clearError(6, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.storeParameters(3, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.setZeroPoint(0, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.writeMotorRegister(2, 25, 3.5f, 500)), EndpointStatus::Ok);
  // The array holds 9 bytes with its terminator; passing 8 sends only the visible name, which the
  // arm logs as "new-name".
  const std::uint8_t name[] = "new-name";
  EXPECT_EQ(run(ep.setCustomName(name, 8, 500)), EndpointStatus::Ok);
  EXPECT_EQ(run(ep.setCustomName(nullptr, 0, 500)), EndpointStatus::Ok);  // empty is allowed

  const SubmitResult rd = ep.readMotorRegister(4, 80, 500);
  ASSERT_EQ(ep.wait(rd.op_id, 750, &r), EndpointStatus::Ok);
  float value = 0.0f;
  // A take of the wrong typed kind is refused as UnknownOperation and does not consume the result,
  // so the matching takeMotorRegister still succeeds. Once taken, the slot is freed.
  EXPECT_EQ(ep.takeDeviceInfo(rd.op_id, &r, nullptr), EndpointStatus::UnknownOperation);
  ASSERT_EQ(ep.takeMotorRegister(rd.op_id, &r, &value), EndpointStatus::Ok);
  EXPECT_EQ(value, config.register_value);
  EXPECT_EQ(ep.takeResult(rd.op_id, &r), EndpointStatus::UnknownOperation);  // freed

  tavrel::DeviceSettings s = SimArmConfig::defaultSettings();
  s.firmware_period_us = 500;
  // The settings answer echoes what was written, so the 500 µs period is read back.
  const SubmitResult ws = ep.setDeviceSettings(s, 500);
  ASSERT_EQ(ep.wait(ws.op_id, 750, &r), EndpointStatus::Ok);
  tavrel::DeviceSettings echoed;
  ASSERT_EQ(ep.takeDeviceSettings(ws.op_id, &r, &echoed), EndpointStatus::Ok);
  EXPECT_EQ(echoed.firmware_period_us, 500u);

  const auto log = arm->requests();
  // Returns the first record of the type, or a default-constructed record when none is logged, so
  // a missing type fails on its field values.
  auto find = [&](std::uint16_t type) {
    for (const auto& q : log) {
      if (q.type == type) return q;
    }
    return tavrel::sim::RequestRecord{};
  };
  EXPECT_EQ(find(kSetArmMode).mode, 2);
  EXPECT_EQ(find(0x6219).mode, 4);
  EXPECT_EQ(find(0x6109).joint, 6);
  EXPECT_EQ(find(0x6221).joint, 3);
  EXPECT_EQ(find(0x621D).joint, 4);
  EXPECT_EQ(find(0x6217).name, "new-name");
}

// Each call is refused at submission with InvalidArgument and op_id 0, so nothing is queued. The
// bounds are shown by the values accepted elsewhere: modes 2, 4 and 1, joints up to 6, store index
// 3, and a 31-byte name.
TEST_F(EndpointSimTest, ArgumentChecksRefuseBeforeAnythingIsQueued) {
  connect();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::uint8_t name[32] = {};
  tavrel::DeviceSettings bad = SimArmConfig::defaultSettings();
  bad.firmware_period_us = 99;
  const SubmitResult cases[] = {
      ep.getDeviceInfo(0),
      ep.getDeviceInfo(0x7FFFFFFF),
      ep.home(0),
      ep.setCustomName(name, 32, 500),
      ep.setArmMode(5, 500),
      ep.setArmControlMode(0, 500),
      ep.setGripperControlMode(5, 500),
      ep.clearError(7, 500),
      ep.readMotorRegister(7, 1, 500),
      ep.writeMotorRegister(1, 1, nan, 500),
      ep.storeParameters(9, 500),
      ep.setZeroPoint(7, 500),
      ep.setDeviceSettings(bad, 500),
      ep.acquireControlLease(0, 500),
      ep.acquireControlLease(2000, 0),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, EndpointStatus::InvalidArgument);
    EXPECT_EQ(c.op_id, 0u);
  }
  EXPECT_EQ(run(ep.setCustomName(name, 31, 500)), EndpointStatus::Ok);  // 31 bytes fit
  RequestResult r;
  // A negative wait limit is refused even for an unknown id, so the limit is checked before the
  // lookup.
  EXPECT_EQ(ep.wait(12345, 0, &r), EndpointStatus::UnknownOperation);
  EXPECT_EQ(ep.wait(12345, -1, &r), EndpointStatus::InvalidArgument);
}

// Covers each way a request can fail. The arm's reply settings decide whether it answers, which
// device status it gives and how long it delays.
TEST_F(EndpointSimTest, FailureStatuses) {
  connect();
  RequestResult r;

  // The device refuses.
  arm->setReply(kSetArmMode, {false, 5, 0});
  const SubmitResult refused = ep.setArmMode(1, 500);
  ASSERT_EQ(ep.wait(refused.op_id, 750, &r), EndpointStatus::DeviceRefused);
  EXPECT_EQ(r.device_status, 5);
  // A refusal keeps the device's status 5 in the result. Because wait does not consume, takeResult
  // reports the same status again.
  EXPECT_EQ(r.state, RequestState::FailedResponse);
  EXPECT_EQ(ep.takeResult(refused.op_id, &r), EndpointStatus::DeviceRefused);

  // A refused identity leaves the typed output untouched.
  arm->setReply(kGetDeviceInfo, {false, 5, 0});
  const SubmitResult ri = ep.getDeviceInfo(500);
  ASSERT_EQ(ep.wait(ri.op_id, 750, &r), EndpointStatus::DeviceRefused);
  tavrel::DeviceInfo untouched;
  untouched.board_name = "keep";
  EXPECT_EQ(ep.takeDeviceInfo(ri.op_id, &r, &untouched), EndpointStatus::DeviceRefused);
  EXPECT_EQ(untouched.board_name, "keep");

  // Acknowledged but never answered: the request time-out ends it.
  arm->setReply(kHome, {true, 0, 0});
  const SubmitResult silent = ep.home(150);
  // A zero-limit wait and takeResult on an unfinished request both return WrongState at once and
  // leave the request running.
  ASSERT_EQ(ep.wait(silent.op_id, 0, &r), EndpointStatus::WrongState);  // still under way
  ASSERT_EQ(ep.takeResult(silent.op_id, &r), EndpointStatus::WrongState);
  // The 150 ms request time-out ends it well inside the 1000 ms wait.
  ASSERT_EQ(ep.wait(silent.op_id, 1000, &r), EndpointStatus::TimedOut);
  EXPECT_EQ(r.state, RequestState::TimedOut);
  EXPECT_EQ(ep.takeResult(silent.op_id, &r), EndpointStatus::TimedOut);

  // Never acknowledged: the link gives up after its retries.
  arm->setDeaf(true);
  const SubmitResult lost = ep.clearFaults(1000);
  // The mapped status is LinkFailure, but the result keeps the link's own error code,
  // QRV_ERR_TIMED_OUT. The link gives up before the 1000 ms request time-out.
  ASSERT_EQ(ep.wait(lost.op_id, 1000, &r), EndpointStatus::LinkFailure);
  EXPECT_EQ(r.state, RequestState::LinkFailure);
  EXPECT_EQ(r.link_error, QRV_ERR_TIMED_OUT);
  EXPECT_EQ(ep.takeResult(lost.op_id, &r), EndpointStatus::LinkFailure);
  // The arm hears again, so later requests get through.
  arm->setDeaf(false);

  // A delayed answer inside the time-out is fine.
  arm->setReply(kHome, {false, 0, 80});
  EXPECT_EQ(run(ep.home(500)), EndpointStatus::Ok);
}

TEST_F(EndpointSimTest, InvalidResponseWithEmptySerial) {
  config.serial_number = "";
  connect();
  // An identity with an empty serial is rejected, and the capabilities stay 0.
  EXPECT_EQ(run(ep.getDeviceInfo(500)), EndpointStatus::InvalidResponse);
  EXPECT_EQ(ep.capabilities(), 0u);
}

TEST_F(EndpointSimTest, InvalidResponseForAnotherRegisterOrBadSettings) {
  // The arm answers for the neighbouring register, and the period of 50 µs is below the 100 µs
  // minimum from Validation; both answers must be rejected.
  config.register_reply_offset = 1;
  config.settings.firmware_period_us = 50;  // outside what the host accepts
  connect();
  const SubmitResult rd = ep.readMotorRegister(1, 25, 500);
  RequestResult r;
  ASSERT_EQ(ep.wait(rd.op_id, 750, &r), EndpointStatus::InvalidResponse);
  float value = -1.0f;
  EXPECT_EQ(ep.takeMotorRegister(rd.op_id, &r, &value), EndpointStatus::InvalidResponse);
  // The typed outputs stay as the caller left them: value keeps -1, and the settings keep their
  // default-constructed period, which is expected to be 2000.
  EXPECT_EQ(value, -1.0f);
  const SubmitResult gs = ep.getDeviceSettings(500);
  ASSERT_EQ(ep.wait(gs.op_id, 750, &r), EndpointStatus::InvalidResponse);
  tavrel::DeviceSettings untouched;
  EXPECT_EQ(ep.takeDeviceSettings(gs.op_id, &r, &untouched), EndpointStatus::InvalidResponse);
  EXPECT_EQ(untouched.firmware_period_us, 2000u);
}

// A transport that is not direct: frames leave through the sink, bytes come in through feed.
TEST(EndpointByteStream, SinkAndFeed) {
  // send runs on the endpoint's worker while the test thread reads frames, so both sides take the
  // mutex.
  struct Sink {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> frames;
    static int send(void* u, std::uint32_t, const std::uint8_t* f, std::size_t n) {
      auto* self = static_cast<Sink*>(u);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->frames.emplace_back(f, f + n);
      return QRV_LINK_SEND_RESULT_SENT;
    }
    std::size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return frames.size();
    }
  } sink;
  Endpoint ep;
  // No transport is attached; the sink set before start carries every outgoing frame.
  ASSERT_EQ(ep.init({&quellor::defaultRandom64, nullptr, 2, 20}), EndpointStatus::Ok);
  ASSERT_EQ(ep.setSink(&Sink::send, &sink), EndpointStatus::Ok);
  ASSERT_EQ(ep.start(), EndpointStatus::Ok);
  EXPECT_EQ(ep.setSink(&Sink::send, &sink), EndpointStatus::NotStarted);  // only before start
  const SubmitResult s = ep.getDeviceInfo(1000);
  ASSERT_EQ(s.status, EndpointStatus::Ok);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls for up to 2 s for the identity request's first frame.
  while (sink.count() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(sink.count(), 1u);
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    const auto& f = sink.frames[0];
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f.back(), 0x00);  // stream framing: COBS and a delimiter
  }
  const std::uint8_t noise[2] = {0x00, 0x00};  // empty frames, skipped by the link
  std::size_t consumed = 0;
  // Each zero byte ends an empty frame, and both are consumed with no error.
  EXPECT_EQ(ep.feed(noise, sizeof(noise), &consumed), EndpointStatus::Ok);
  EXPECT_EQ(consumed, sizeof(noise));
  ep.stop();
  RequestResult r;
  // stop ends the unanswered identity request as Closed, and feed after stop is refused with
  // nothing consumed.
  EXPECT_EQ(ep.takeResult(s.op_id, &r), EndpointStatus::Closed);
  EXPECT_EQ(ep.feed(noise, sizeof(noise), &consumed), EndpointStatus::Closed);
  EXPECT_EQ(consumed, 0u);
}

TEST_F(EndpointSimTest, IdentityWithoutCapabilitiesSucceedsWithZero) {
  config.send_capabilities = false;
  connect();
  // A missing capabilities field is not an error: the identity succeeds and the capabilities read
  // 0.
  EXPECT_EQ(run(ep.getDeviceInfo(500)), EndpointStatus::Ok);
  EXPECT_EQ(ep.capabilities(), 0u);
}

TEST_F(EndpointSimTest, SevenCallerSlotsThenBusyAndGivenUpRequestsFreeTheirSlots) {
  connect();
  // With this reply setting the arm leaves identity requests unanswered, so the first stays in
  // flight and the other six wait behind it.
  arm->setReply(kGetDeviceInfo, {true, 0, 0});
  std::vector<SubmitResult> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(ep.getDeviceInfo(200));
    ASSERT_EQ(held.back().status, EndpointStatus::Ok);
  }
  const SubmitResult eighth = ep.getDeviceInfo(200);
  // The eighth finds no free caller slot, so it is refused as Busy with op_id 0.
  EXPECT_EQ(eighth.status, EndpointStatus::Busy);
  EXPECT_EQ(eighth.op_id, 0u);
  // Operation ids are handed out in order and the requests go out oldest first.
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i].op_id, held[i - 1].op_id + 1);
  // Exactly one identity request has reached the arm, which shows the others are still waiting.
  ASSERT_TRUE(eventually([&] { return arm->countRequests(kGetDeviceInfo) == 1; }, 2000));

  // The callers give up without taking the results. The six still waiting for their turn are
  // withdrawn at once; the one on its way is left to finish and frees its slot when it ends.
  for (const auto& h : held) EXPECT_EQ(ep.abandon(h.op_id), EndpointStatus::Ok);
  // Abandoning an id that was never issued is refused.
  EXPECT_EQ(ep.abandon(999999), EndpointStatus::UnknownOperation);
  RequestResult r;
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(ep.wait(held[i].op_id, 0, &r), EndpointStatus::UnknownOperation);
  }
  arm->setReply(kGetDeviceInfo, {false, 0, 0});
  ASSERT_TRUE(eventually(
      [&] { return ep.wait(held[0].op_id, 0, &r) == EndpointStatus::UnknownOperation; }, 2000));
  // With all seven slots free again, seven new requests fit and are answered.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run(ep.getDeviceInfo(500)), EndpointStatus::Ok);
  EXPECT_EQ(arm->countRequests(kGetDeviceInfo), 1u + 7u);  // the withdrawn six never went out
}

// Also: a request's time-out runs from when it is sent, not while it waits for its turn.
TEST_F(EndpointSimTest, QueuedRequestsGoOutOldestFirstWhateverTheirSlots) {
  connect();
  arm->setReply(kHome, {true, 0, 0});
  // Requests go out one at a time: x holds the link for its 100 ms time-out, then y does, so z
  // waits about 200 ms. Its 150 ms time-out has not yet started, and it still succeeds.
  const SubmitResult x = ep.home(100);         // slot 0, in flight, never answered
  const SubmitResult y = ep.home(100);         // slot 1
  const SubmitResult z = ep.clearFaults(150);  // slot 2: queued for some 200 ms, then answered
  RequestResult r;
  // Taking x's result frees slot 0 while y is still in flight.
  ASSERT_EQ(ep.wait(x.op_id, 1000, &r), EndpointStatus::TimedOut);
  ASSERT_EQ(ep.takeResult(x.op_id, &r), EndpointStatus::TimedOut);  // frees slot 0 while y runs
  // w reuses slot 0 but still goes out after z, so the order follows when requests were made, not
  // slot numbers.
  const SubmitResult w = ep.setArmMode(1, 500);  // lands in slot 0 with the newest id
  EXPECT_EQ(run(y), EndpointStatus::TimedOut);
  EXPECT_EQ(run(z), EndpointStatus::Ok);
  EXPECT_EQ(run(w), EndpointStatus::Ok);
  std::vector<std::uint16_t> order;
  for (const auto& q : arm->requests()) order.push_back(q.type);
  const std::vector<std::uint16_t> expected = {kHome, kHome, 0x6205, kSetArmMode};
  EXPECT_EQ(order, expected);
}

// With a lease held and nothing to do, the worker wakes only for the UDP transport's 1 ms poll
// interval (and the lease's renewal), not in a busy loop.
// The endpoint only calls the device: a request from the device is acknowledged by the link,
// left unanswered and counted as a message error, and the endpoint carries on.
TEST_F(EndpointSimTest, InboundRequestIsAcknowledgedCountedAndLeftUnanswered) {
  connect();
  // An identity request built as the device would send it, with a call id of its own.
  QrvGetDeviceInfoRequest q{};
  q.has_call_id = 1;
  q.call_id = 0x1234;
  std::uint8_t buf[16];
  std::size_t n = 0;
  // Sixteen bytes are enough for this message; the encoder reports failure if they are not.
  ASSERT_EQ(qrv_msg_encode(&qrv_msg_get_device_info_request_descriptor, &q, buf, sizeof(buf), &n),
            QRV_CODEC_OK);
  arm->injectFrame(qrv_msg_get_device_info_request_type, {buf, buf + n}, true);
  // The link acknowledges the injected frame, and the endpoint counts it as one message error.
  ASSERT_TRUE(eventually([&] { return ep.counters().message_errors.load() == 1; }, 2000));
  EXPECT_TRUE(eventually([&] { return arm->injectedAcked() == 1; }, 2000));

  // The endpoint keeps working, and a normal request adds no further error.
  EXPECT_EQ(run(ep.getDeviceInfo(500)), EndpointStatus::Ok);
  EXPECT_EQ(ep.counters().message_errors.load(), 1u);
  // The arm saw only the host's own request, no response to the injected one.
  const auto log = arm->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, kGetDeviceInfo);
  // The one logged request is the host's own, not an answer to the injected one.
  EXPECT_NE(log[0].call_id, q.call_id);
}

// Idle, each pass ends in a sleep of the transport's 1 ms poll interval: 200 passes take some
// 200 ms, where a spinning worker would make them in microseconds.
TEST_F(EndpointSimTest, IdleWorkerDoesNotSpin) {
  // Holding a lease makes renewal wake-ups part of the measured idle time.
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = ep.engine().counters().passes.load();
  ASSERT_TRUE(
      eventually([&] { return ep.engine().counters().passes.load() >= before + 200; }, 5000));
  // The 60 ms bound is well under the expected 200 ms, leaving room for scheduling slack while
  // still catching a spinning worker.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

// Refused submissions report op_id 0, so after the largest id the counter wraps to 1, and both
// requests still complete.
TEST_F(EndpointSimTest, OperationIdsWrapToOne) {
  connect();
  quellor::EndpointTestAccess::setNextOpId(ep, std::numeric_limits<std::uint64_t>::max());
  const SubmitResult last = ep.clearFaults(500);
  EXPECT_EQ(last.op_id, std::numeric_limits<std::uint64_t>::max());
  const SubmitResult first = ep.clearFaults(500);
  EXPECT_EQ(first.op_id, 1u);
  EXPECT_EQ(run(last), EndpointStatus::Ok);
  EXPECT_EQ(run(first), EndpointStatus::Ok);
}

TEST_F(EndpointSimTest, StopFailsPendingRequestsWithClosed) {
  connect();
  // Home is acknowledged and never answered, so the 5000 ms request stays in flight and
  // clearFaults stays queued behind it.
  arm->setReply(kHome, {true, 0, 0});
  const SubmitResult in_flight = ep.home(5000);
  const SubmitResult queued = ep.clearFaults(5000);
  ASSERT_TRUE(eventually([&] { return arm->countRequests(kHome) == 1; }, 1000));

  RequestResult waited;
  EndpointStatus waited_status = EndpointStatus::Ok;
  std::chrono::steady_clock::time_point woken;
  // The waiter blocks on the in-flight request with a 5 s limit, well beyond the 2 s bound checked
  // below.
  std::thread waiter([&] {
    waited_status = ep.wait(in_flight.op_id, 5000, &waited);
    woken = std::chrono::steady_clock::now();
  });
  // Stop only once the waiter is blocked: its wait must end by the close, not by its limit.
  ASSERT_TRUE(eventually([&] { return quellor::EndpointTestAccess::waiters(ep) == 1; }, 2000));
  const auto stopped_at = std::chrono::steady_clock::now();
  ep.stop();
  waiter.join();
  // Woken within 2 s, so the close ended the wait, not its 5 s limit.
  EXPECT_LT(woken - stopped_at, std::chrono::seconds(2));
  EXPECT_EQ(waited_status, EndpointStatus::Closed);
  EXPECT_EQ(waited.state, RequestState::Cancelled);

  // Results of cancelled requests remain after stop. wait does not consume them, a take does once,
  // and a second take finds nothing.
  RequestResult r;
  EXPECT_EQ(ep.wait(queued.op_id, 0, &r), EndpointStatus::Closed);
  EXPECT_EQ(r.state, RequestState::Cancelled);
  EXPECT_EQ(ep.takeResult(queued.op_id, &r), EndpointStatus::Closed);
  EXPECT_EQ(ep.takeResult(queued.op_id, &r), EndpointStatus::UnknownOperation);
  EXPECT_EQ(ep.takeResult(in_flight.op_id, &r), EndpointStatus::Closed);
  EXPECT_EQ(transport_->adapter(), nullptr);
  // The worker has ended, and the queued request never reached the arm.
  EXPECT_EQ(ep.engine().state(), quellor::kEngineStopped);  // the worker ended and was joined
  EXPECT_EQ(arm->countRequests(0x6205), 0u);                // the queued one never went out
  // Once stop has finished, new requests are refused as NotStarted rather than Closed.
  EXPECT_EQ(ep.home(500).status, EndpointStatus::NotStarted);
}

TEST_F(EndpointSimTest, RequestsDuringStopAreRefusedAsClosed) {
  // A 200 Hz state rate gives the worker a callback soon after connecting.
  config.state_rate_hz = 200;
  connect();
  // Hold the worker inside a state callback while stop begins.
  std::mutex gate;
  std::condition_variable cv;
  bool in_callback = false;
  bool release = false;
  // The hook is assigned under the fixture's mutex because the worker may read it concurrently.
  std::unique_lock<std::mutex> hook_lock(received.mutex);
  // The first call parks the worker until release is set; calls after that return at once.
  received.on_state = [&] {
    std::unique_lock<std::mutex> lock(gate);
    if (release) return;
    in_callback = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  hook_lock.unlock();
  {
    std::unique_lock<std::mutex> lock(gate);
    // The worker is now held inside the callback.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return in_callback; }));
  }
  // stop runs on its own thread, because it cannot finish while the worker is held.
  std::thread stopper([&] { ep.stop(); });
  ASSERT_TRUE(eventually([&] { return !ep.engine().accepting(); }, 1000));
  // While stop is under way, the engine has stopped accepting and a new request is refused as
  // Closed.
  const SubmitResult late = ep.getDeviceInfo(500);
  EXPECT_EQ(late.status, EndpointStatus::Closed);
  {
    // release is set under the gate, so the parked worker's predicate sees it when woken.
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  cv.notify_all();
  stopper.join();
}

}  // namespace
}  // namespace endpoint_test
