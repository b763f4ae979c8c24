// Control lease against the simulated arm: acquisition, renewal at half the grant, extension
// around Home, refusals, expiry on a silent device, and lossy links.
#include "link/messages/qrv_messages.h"
#include "tests/link/endpoint/clocked_fixture.h"

namespace endpoint_test {
namespace {

constexpr std::uint16_t kAcquireLease = qrv_msg_acquire_control_lease_request_type;

std::vector<tavrel::sim::RequestRecord> ofType(const std::vector<tavrel::sim::RequestRecord>& log,
                                               std::uint16_t type) {
  std::vector<tavrel::sim::RequestRecord> out;
  for (const auto& r : log) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

// Renewal falls due at half the grant (at least 1 ms), expiry at the full grant, across the wrap
// of the 32-bit millisecond clock; the times are handed in.
TEST(EndpointLeaseTicks, RenewalAndExpiryFollowTheGrant) {
  using Access = quellor::EndpointTestAccess;
  struct Case {
    std::uint32_t now, granted, renew_after;
  };
  const Case cases[] = {
      {1000, 1, 1}, {1000, 2, 1}, {1000, 3, 1}, {1000, 2000, 1000}, {0xFFFFFF00u, 2000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    Endpoint ep;
    Access::grantLease(ep, c.granted, c.now);
    EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
    EXPECT_EQ(Access::leaseDeadline(ep, c.now), c.renew_after);
    EXPECT_EQ(Access::leaseDeadline(ep, c.now + c.renew_after), 0u);
    EXPECT_FALSE(Access::checkLeaseExpiry(ep, c.now + c.granted));  // held: not checked

    Access::setLeaseState(ep, LeaseState::RenewQueued);  // the renewal is on its way
    EXPECT_EQ(Access::leaseDeadline(ep, c.now), c.granted);
    EXPECT_FALSE(Access::checkLeaseExpiry(ep, c.now + c.granted - 1));
    EXPECT_EQ(ep.leaseStatus().lease_id, 0x77u);
    EXPECT_TRUE(Access::checkLeaseExpiry(ep, c.now + c.granted));
    const quellor::LeaseStatus ls = ep.leaseStatus();
    EXPECT_EQ(ls.state, LeaseState::Expired);
    EXPECT_EQ(ls.last_status, EndpointStatus::TimedOut);
    EXPECT_EQ(ls.lease_id, 0u);
    EXPECT_EQ(ls.granted_ms, 0u);
  }
}

// Grants beyond the clock's reach expire at the farthest tick it can hold and renew at half of
// that, so a renewal on its way never reads as expired.
TEST(EndpointLeaseTicks, HugeGrantsStayHeldThroughTheRenewal) {
  using Access = quellor::EndpointTestAccess;
  for (std::uint32_t granted : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(granted);
    Endpoint ep;
    const std::uint32_t now = 0xFFFFF000u;  // across the wrap as well
    Access::grantLease(ep, granted, now);
    const std::uint32_t renew = Access::leaseDeadline(ep, now);
    EXPECT_EQ(renew, 0x3FFFFFFFu);
    Access::setLeaseState(ep, LeaseState::RenewQueued);
    EXPECT_FALSE(Access::checkLeaseExpiry(ep, now + renew));
    EXPECT_EQ(Access::leaseDeadline(ep, now + renew), 0x7FFFFFFFu - renew);
    EXPECT_EQ(ep.leaseStatus().state, LeaseState::RenewQueued);
    EXPECT_EQ(ep.leaseStatus().lease_id, 0x77u);
    EXPECT_TRUE(Access::checkLeaseExpiry(ep, now + 0x7FFFFFFFu));
  }
}

// The device stops for 250 ms across the renewal tick: every renewal sent meanwhile is lost on
// the link, but the grant still runs, so the same renewal goes out again until one is answered.
// Control is never lost, and realtime commands go on being accepted.
TEST_F(ClockedEndpointTest, RenewalLostWhileTheDeviceStallsIsSentAgain) {
  holdLease(2000);
  const std::uint32_t granted_at = now;
  advance(900);
  stall();
  for (int ms = 0; ms < 250; ++ms) {
    advance(1);
    ASSERT_TRUE(leaseHeld(ep.leaseStatus().state)) << "at +" << now - granted_at;
    std::uint64_t id = 0;
    ASSERT_EQ(ep.currentLeaseId(&id), EndpointStatus::Ok);
    EXPECT_EQ(id, kGrantedId);
  }
  resume();
  advance(20);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
  const std::vector<PeerRequest> renewals = ofType(kAcquire);
  // One acquisition and several attempts of one renewal, read in a burst on resuming.
  ASSERT_GE(renewals.size(), 4u);
  for (std::size_t i = 1; i < renewals.size(); ++i) {
    EXPECT_TRUE(renewals[i].has_lease_id);
    EXPECT_EQ(renewals[i].lease_id, kGrantedId);
    EXPECT_EQ(renewals[i].lease_ms, 2000u);
  }
  // Renewed from the answer: held well past the first grant's end, renewing on the new grant.
  advance(2500);
  EXPECT_TRUE(leaseHeld(ep.leaseStatus().state));
  EXPECT_GT(ofType(kAcquire).size(), renewals.size());
}

// A device that stays away: the retries stop at the grant's end and the lease expires there.
TEST_F(ClockedEndpointTest, RenewalRetriesEndAtTheExpiryTick) {
  holdLease(2000);
  stall();
  advance(1990);
  EXPECT_TRUE(leaseHeld(ep.leaseStatus().state));
  advance(15);
  const quellor::LeaseStatus ls = ep.leaseStatus();
  EXPECT_EQ(ls.state, LeaseState::Expired);
  EXPECT_EQ(ls.last_status, EndpointStatus::TimedOut);
  EXPECT_EQ(Access::leaseDeadline(ep, now), 0xFFFFFFFFu);
  advance(80);  // the attempt that was on its way at the expiry ends as well
  const std::size_t frames = held.size();
  EXPECT_GE(frames, 3u * 10u);  // attempt after attempt, each sent three times
  advance(500);
  EXPECT_EQ(held.size(), frames);  // nothing more is tried
  resume();
  advance(50);
  EXPECT_FALSE(leaseHeld(ep.leaseStatus().state));
}

// A renewal lost on the link is reported as being retried from its first failure through every
// attempt that follows (queued and on its way alike), until it ends one of three ways: the
// device answers, the grant runs out, or the endpoint closes. Only the first leaves it held.
enum class RetryEnd { Answered, Expired, Closed };

class RenewalRetryTest : public ClockedEndpointTest,
                         public ::testing::WithParamInterface<RetryEnd> {};

TEST_P(RenewalRetryTest, IsReportedUntilTheRenewalEnds) {
  const RetryEnd end = GetParam();
  holdLease(2000);
  advance(900);
  EXPECT_FALSE(ep.leaseStatus().renewal_retrying);
  stall();
  bool seen = false, seen_under_way = false;
  for (int ms = 0; ms < 600; ++ms) {
    advance(1);
    const quellor::LeaseStatus ls = ep.leaseStatus();
    ASSERT_TRUE(leaseHeld(ls.state));
    if (seen) {
      ASSERT_TRUE(ls.renewal_retrying) << "cleared while failing, at +" << ms;
    }
    seen = seen || ls.renewal_retrying;
    seen_under_way = seen_under_way || (ls.renewal_retrying && ls.state == LeaseState::Renewing);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(seen_under_way);  // the attempt after a failure is on its way, still retrying
  switch (end) {
    case RetryEnd::Answered:
      resume();
      advance(20);
      break;
    case RetryEnd::Expired:
      advance(600);
      break;
    case RetryEnd::Closed:
      Access::resetRequests(ep);
      break;
  }
  const quellor::LeaseStatus ls = ep.leaseStatus();
  EXPECT_EQ(leaseHeld(ls.state), end == RetryEnd::Answered) << static_cast<int>(ls.state);
  EXPECT_FALSE(ls.renewal_retrying);
}

INSTANTIATE_TEST_SUITE_P(Ends, RenewalRetryTest,
                         ::testing::Values(RetryEnd::Answered, RetryEnd::Expired,
                                           RetryEnd::Closed));

// A refusal or an incomplete answer still ends the lease at once: only a renewal that got no
// answer is sent again.
TEST_F(EndpointSimTest, RefusedRenewalEndsTheLease) {
  config.lease_grant_ms = 200;
  connect();
  ASSERT_EQ(acquire(200), EndpointStatus::Ok);
  arm->setReply(kAcquireLease, {false, 4, 0});
  ASSERT_TRUE(eventually([&] { return ep.leaseStatus().state == LeaseState::Failed; }, 2000));
  EXPECT_EQ(ep.leaseStatus().last_status, EndpointStatus::DeviceRefused);
  const std::size_t after = arm->countRequests(kAcquireLease);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(arm->countRequests(kAcquireLease), after);
}

// Seven caller requests that the device never answers are queued when the renewal falls due: it
// goes out as soon as the one in flight ends, not behind the other six.
TEST_F(ClockedEndpointTest, RenewalIsDispatchedBeforeQueuedCallerRequests) {
  holdLease(2000);
  const std::uint32_t granted_at = now;
  silent.insert(0x6225);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(ep.setArmMode(0, 500).status, EndpointStatus::Ok);
  advance(2500);
  const std::vector<PeerRequest> acquires = ofType(kAcquire);
  ASSERT_GE(acquires.size(), 2u);
  EXPECT_LE(acquires[1].at - granted_at, 1000u + 500u);  // at most one caller time-out late
  EXPECT_TRUE(leaseHeld(ep.leaseStatus().state));
  EXPECT_GE(ofType(0x6225).size(), 4u);  // the callers' requests went on around it
}

// Lease requests given up while they wait for their turn never go out, and the lease stays as
// the device holds it: a withdrawn release or extension leaves it held.
TEST_F(ClockedEndpointTest, WithdrawnLeaseRequestsLeaveTheLeaseAsTheDeviceHasIt) {
  holdLease(2000);
  silent.insert(0x6201);
  const SubmitResult home = ep.home(500);  // on its way, never answered
  advance(2);
  ASSERT_EQ(ofType(0x6201).size(), 1u);
  const SubmitResult release = ep.releaseControlLease(500);
  ASSERT_EQ(ep.leaseStatus().state, LeaseState::ReleaseQueued);
  EXPECT_EQ(ep.abandon(release.op_id), EndpointStatus::Ok);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
  const SubmitResult extend = ep.acquireControlLease(15000, 500);
  ASSERT_EQ(ep.leaseStatus().state, LeaseState::RenewQueued);
  EXPECT_EQ(ep.abandon(extend.op_id), EndpointStatus::Ok);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
  EXPECT_EQ(ep.leaseStatus().lease_id, kGrantedId);
  RequestResult r;
  EXPECT_EQ(ep.wait(release.op_id, 0, &r), EndpointStatus::UnknownOperation);
  EXPECT_EQ(ep.wait(extend.op_id, 0, &r), EndpointStatus::UnknownOperation);

  advance(600);
  EXPECT_EQ(ep.takeResult(home.op_id, &r), EndpointStatus::TimedOut);
  EXPECT_TRUE(ofType(0x620B).empty());
  EXPECT_EQ(ofType(kAcquire).size(), 1u);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
}

// With all seven caller slots held by results nobody takes, the renewal still finds slot 7.
TEST_F(EndpointSimTest, RenewalFindsItsSlotWhileCallersHoldTheirSeven) {
  config.lease_grant_ms = 300;
  connect();
  ASSERT_EQ(acquire(300), EndpointStatus::Ok);
  const std::uint64_t id = ep.leaseStatus().lease_id;
  arm->setReply(0x6215, {true, 0, 0});
  for (int i = 0; i < 7; ++i) ASSERT_EQ(ep.getDeviceInfo(20).status, EndpointStatus::Ok);
  EXPECT_EQ(ep.getDeviceInfo(20).status, EndpointStatus::Busy);
  ASSERT_TRUE(eventually([&] { return arm->countRequests(kAcquireLease) >= 2; }, 2000));
  const auto acquires = ofType(arm->requests(), kAcquireLease);
  EXPECT_TRUE(acquires[1].has_lease_id);
  EXPECT_EQ(acquires[1].lease_id, id);
  EXPECT_EQ(ep.getDeviceInfo(20).status, EndpointStatus::Busy);  // the seven are still held
}

TEST_F(EndpointSimTest, LeaseIsRenewedAtHalfTheGrant) {
  config.lease_grant_ms = 200;
  connect();
  ASSERT_EQ(acquire(200), EndpointStatus::Ok);
  const std::uint64_t id = ep.leaseStatus().lease_id;
  ASSERT_TRUE(eventually([&] { return arm->countRequests(kAcquireLease) >= 4; }, 2000));

  const auto acquires = ofType(arm->requests(), kAcquireLease);
  EXPECT_FALSE(acquires[0].has_lease_id);
  for (std::size_t i = 1; i < acquires.size(); ++i) {
    EXPECT_TRUE(acquires[i].has_lease_id);
    EXPECT_EQ(acquires[i].lease_id, id);
    EXPECT_EQ(acquires[i].lease_duration_ms, 200u);
    const double gap_ms = static_cast<double>(acquires[i].at_us - acquires[i - 1].at_us) / 1000.0;
    // Near half the grant, and always before the grant runs out (the exact tick is checked on a
    // fake clock; this loopback run only has to keep the lease).
    EXPECT_GT(gap_ms, 80.0);
    EXPECT_LT(gap_ms, 200.0);
  }
  const quellor::LeaseStatus ls = ep.leaseStatus();
  EXPECT_EQ(ls.lease_id, id);
  EXPECT_TRUE(ls.state == LeaseState::Held || ls.state == LeaseState::RenewQueued ||
              ls.state == LeaseState::Renewing);
}

TEST_F(EndpointSimTest, LeaseIsExtendedAroundHomeAndRestored) {
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  const std::uint64_t id = ep.leaseStatus().lease_id;
  ASSERT_EQ(acquire(15000), EndpointStatus::Ok);
  EXPECT_EQ(ep.leaseStatus().granted_ms, 15000u);
  ASSERT_EQ(run(ep.home(10000), 10500), EndpointStatus::Ok);
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  EXPECT_EQ(ep.leaseStatus().granted_ms, 2000u);
  EXPECT_EQ(ep.leaseStatus().lease_id, id);

  const auto acquires = ofType(arm->requests(), kAcquireLease);
  ASSERT_EQ(acquires.size(), 3u);
  EXPECT_EQ(acquires[1].lease_duration_ms, 15000u);
  EXPECT_TRUE(acquires[1].has_lease_id);
  EXPECT_EQ(acquires[1].lease_id, id);
  EXPECT_EQ(acquires[2].lease_duration_ms, 2000u);
  EXPECT_EQ(acquires[2].lease_id, id);
}

TEST_F(EndpointSimTest, LeaseRequestRules) {
  connect();
  EXPECT_EQ(ep.releaseControlLease(100).status, EndpointStatus::NoControlLease);
  std::uint64_t id = 0;
  EXPECT_EQ(ep.currentLeaseId(&id), EndpointStatus::NoControlLease);

  arm->setReply(kAcquireLease, {false, 0, 100});
  const SubmitResult first = ep.acquireControlLease(2000, 1000);
  ASSERT_EQ(first.status, EndpointStatus::Ok);
  EXPECT_EQ(ep.acquireControlLease(2000, 1000).status, EndpointStatus::WrongState);
  EXPECT_EQ(ep.releaseControlLease(100).status, EndpointStatus::NoControlLease);
  ASSERT_EQ(run(first), EndpointStatus::Ok);
  EXPECT_EQ(ep.currentLeaseId(&id), EndpointStatus::Ok);
  EXPECT_EQ(id, ep.leaseStatus().lease_id);

  // Refused acquisitions leave the lease failed; a new one is allowed afterwards.
  ASSERT_EQ(run(ep.releaseControlLease(500)), EndpointStatus::Ok);
  arm->setReply(kAcquireLease, {false, 3, 0});
  EXPECT_EQ(acquire(2000), EndpointStatus::DeviceRefused);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Failed);
  EXPECT_EQ(ep.leaseStatus().last_status, EndpointStatus::DeviceRefused);
  EXPECT_EQ(ep.leaseStatus().last_device_status, 3);
  arm->setReply(kAcquireLease, {true, 0, 0});
  EXPECT_EQ(run(ep.acquireControlLease(2000, 100)), EndpointStatus::TimedOut);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Expired);
  arm->setReply(kAcquireLease, {false, 0, 0});
  EXPECT_EQ(acquire(2000), EndpointStatus::Ok);
}

TEST_F(EndpointSimTest, GrantWithoutLeaseIdIsAnInvalidResponse) {
  config.lease_without_id = true;
  connect();
  EXPECT_EQ(acquire(2000), EndpointStatus::InvalidResponse);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Failed);
  EXPECT_EQ(ep.leaseStatus().lease_id, 0u);
}

// A call that cannot be made for want of a call-table entry ends its request with 2 at once. A
// release that never went out leaves the lease failed with its id on record; an acquisition that
// never went out clears it.
TEST_F(EndpointSimTest, FullCallTableEndsRequestsBusy) {
  config.state_rate_hz = 200;
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  const std::uint64_t id = ep.leaseStatus().lease_id;
  std::atomic<bool> filled{false};
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.on_state = [&] {
      if (!filled.exchange(true)) quellor::EndpointTestAccess::fillCallTable(ep);
    };
  }
  ASSERT_TRUE(eventually([&] { return filled.load(); }, 2000));
  const std::size_t requests_before = arm->requests().size();

  RequestResult r;
  EXPECT_EQ(run(ep.getDeviceInfo(500), 1000, &r), EndpointStatus::Busy);
  EXPECT_EQ(r.state, RequestState::LinkFailure);

  EXPECT_EQ(run(ep.releaseControlLease(500), 1000), EndpointStatus::Busy);
  quellor::LeaseStatus ls = ep.leaseStatus();
  EXPECT_EQ(ls.state, LeaseState::Failed);
  EXPECT_EQ(ls.last_status, EndpointStatus::Busy);
  EXPECT_EQ(ls.lease_id, id);
  std::uint64_t current = 0;
  EXPECT_EQ(ep.currentLeaseId(&current), EndpointStatus::NoControlLease);

  EXPECT_EQ(acquire(2000), EndpointStatus::Busy);
  ls = ep.leaseStatus();
  EXPECT_EQ(ls.state, LeaseState::Failed);
  EXPECT_EQ(ls.lease_id, 0u);
  EXPECT_EQ(arm->requests().size(), requests_before);  // nothing went out
  ep.stop();                                           // the callback refers to this test's locals
}

TEST_F(EndpointSimTest, VeryLongGrantStaysHeld) {
  config.lease_grant_ms = 0x80000000u;  // beyond the reach of a signed 32-bit tick
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  // A fence: requests reach the arm oldest first, so a renewal queued at once would be there
  // before this request's answer.
  ASSERT_EQ(run(ep.getDeviceInfo(1000)), EndpointStatus::Ok);
  std::uint64_t id = 0;
  EXPECT_EQ(ep.currentLeaseId(&id), EndpointStatus::Ok);
  EXPECT_EQ(arm->countRequests(kAcquireLease), 1u);  // no renewal due yet
}

TEST_F(EndpointSimTest, SilentDeviceLosesTheLeaseAndFailsRequests) {
  config.lease_grant_ms = 200;
  connect();
  ASSERT_EQ(acquire(200), EndpointStatus::Ok);
  arm->setDeaf(true);
  arm->setMute(true);
  ASSERT_TRUE(eventually(
      [&] {
        const LeaseState s = ep.leaseStatus().state;
        return s == LeaseState::Expired || s == LeaseState::Failed;
      },
      2000));
  std::uint64_t id = 0;
  EXPECT_EQ(ep.currentLeaseId(&id), EndpointStatus::NoControlLease);
  tavrel::JointMIT cmd{};
  EXPECT_EQ(ep.sendJointMitCommand(cmd, 1000, 1), EndpointStatus::NoControlLease);
  EXPECT_EQ(run(ep.getDeviceInfo(300), 1000), EndpointStatus::LinkFailure);
}

TEST_F(EndpointSimTest, LossyLinkKeepsTheLeaseAndRequestsEndWithTheRightStatus) {
  config.lease_grant_ms = 300;
  config.faults.loss_in = 0.10;
  config.faults.loss_out = 0.10;
  config.faults.seed = 7;
  connect();
  EndpointStatus first = acquire(300);
  if (first != EndpointStatus::Ok) first = acquire(300);  // one unlucky acquisition is allowed
  ASSERT_EQ(first, EndpointStatus::Ok);

  int ok = 0;
  for (int i = 0; i < 25; ++i) {
    RequestResult r;
    const EndpointStatus s = run(ep.getDeviceInfo(500), 1000, &r);
    EXPECT_TRUE(s == EndpointStatus::Ok || s == EndpointStatus::TimedOut ||
                s == EndpointStatus::LinkFailure)
        << static_cast<int>(s);
    if (s == EndpointStatus::LinkFailure) {
      EXPECT_EQ(r.state, RequestState::LinkFailure);
    }
    if (s == EndpointStatus::Ok) ++ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(ok, 20);
  const LeaseState s = ep.leaseStatus().state;
  EXPECT_TRUE(s == LeaseState::Held || s == LeaseState::RenewQueued || s == LeaseState::Renewing)
      << static_cast<int>(s);
  EXPECT_GE(arm->countRequests(kAcquireLease), 4u);
}

TEST_F(EndpointSimTest, DuplicatedAndDelayedDatagramsGiveOneResultPerRequest) {
  config.faults.dup_out = 0.5;
  config.faults.delay_out_ms = 5;
  config.faults.seed = 11;
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(run(ep.setArmMode(static_cast<std::uint8_t>(i % 5), 500)), EndpointStatus::Ok);
  }
  EXPECT_EQ(arm->countRequests(0x6225), 10u);
  // Duplicated responses are dropped by the host's link: none reaches the dispatcher twice.
  EXPECT_EQ(ep.counters().message_errors.load(), 0u);
  EXPECT_EQ(ep.leaseStatus().state, LeaseState::Held);
}

}  // namespace
}  // namespace endpoint_test
