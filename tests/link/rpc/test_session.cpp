/*
 * Tests for an RPC session built over a link. They cover how the session's arena need is computed
 * and checked, and how stream messages are published into per-stream buffers read through acquire
 * and release. They also follow client calls from send through acknowledgement and response to
 * expiry, and the server role's path of admitting, handling, storing and resending responses,
 * including what happens when the peer session changes. Every fixture derives from SessionFixture,
 * which supplies create, the reliable and unreliable deliveries, device_frames, pump, query, the
 * recorded results and the pair.now clock. Each test rebuilds the session in SetUp or calls create
 * itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/rpc/qrv_calls.h"
#include "tests/link/rpc/session_fixture.h"
#include "tests/support/guarded_buffer.h"

using namespace sessiontest;

namespace {

// ---- layout -------------------------------------------------------------------------------------

TEST(SessionLayout, EndpointDescriptorNeedsItsArenaAndRefusesBadArenas) {
  // The exact need asserted for this descriptor becomes the boundary for every create call below,
  // so any change to record or region sizes shows up here first.
  const QrvSessionDescriptor d = endpoint_descriptor();
  QrvSessionArenaNeed need{};
  // arena_size fills need and returns 0 on success; the 4024 bytes at 8-byte alignment are then
  // probed from both sides.
  ASSERT_EQ(qrv_session_arena_size(&d, &need), 0);
  EXPECT_EQ(need.bytes, 4024u);
  EXPECT_EQ(need.alignment, 8u);

  // An 8-aligned static base guarantees that arena + 4 is misaligned, and the extra 8 bytes leave
  // room for a 4096-byte view at that offset.
  alignas(8) static std::uint8_t arena[4096 + 8];
  QrvRpcSession s{};
  // The length is ample here, so the refusal can only come from the 4-byte offset breaking the
  // 8-byte alignment; it is reported as an argument error, not a size error.
  QrvSessionArena misaligned{arena + 4, 4096};
  EXPECT_EQ(qrv_session_create(&s, &d, &misaligned), QRV_ERR_ARGUMENT);
  // 4023 is exactly one byte under need.bytes, which shows the size is compared against the full
  // need with no slack.
  QrvSessionArena short_by_one{arena, 4023};
  EXPECT_EQ(qrv_session_create(&s, &d, &short_by_one), QRV_ERR_BUFFER_TOO_SMALL);
  // A null base is refused as an argument error even though its length would be enough.
  QrvSessionArena null_arena{nullptr, 4096};
  EXPECT_EQ(qrv_session_create(&s, &d, &null_arena), QRV_ERR_ARGUMENT);

  // An arena that runs into the session record itself.
  struct Both {
    // The session record comes first, so an arena starting 64 bytes into it overlaps the record
    // that create fills in.
    QrvRpcSession session;
    alignas(8) std::uint8_t tail[4096];
  };
  static Both both{};
  QrvSessionArena overlapping{reinterpret_cast<std::uint8_t*>(&both.session) + 64, 4096};
  // The overlap is detected and refused before anything is written into the arena.
  EXPECT_EQ(qrv_session_create(&both.session, &d, &overlapping), QRV_ERR_ARGUMENT);

  // Exactly the bytes asked for, ending against a guarded page: an overrun faults.
  testsupport::GuardedBuffer exact_storage(4024, 0);
  QrvSessionArena exact{exact_storage.data(), exact_storage.size()};
  // Success with exactly need.bytes shows create places nothing past the computed size, since a
  // stray byte would hit the guard.
  ASSERT_EQ(qrv_session_create(&s, &d, &exact), 0);
  // The endpoint layout gives a client but no server role, and GetDeviceInfo gets a response
  // record while its canonical buffer stays null.
  EXPECT_NE(s.client, nullptr);
  EXPECT_EQ(s.server, nullptr);
  EXPECT_NE(s.request_record, nullptr);
  EXPECT_NE(s.procedures[QRV_PROC_GET_DEVICE_INFO].response_record, nullptr);
  EXPECT_EQ(s.procedures[QRV_PROC_GET_DEVICE_INFO].canonical, nullptr);
}

TEST(SessionLayout, DescriptorChecks) {
  QrvSessionDescriptor d{};
  ASSERT_EQ(qrv_session_descriptor_init(&d), 0);
  // With client_max_calls at 0 the client role cannot be enabled, so UNSUPPORTED is expected.
  d.client_max_calls = 0;
  const QrvSessionDescriptor before = d;
  EXPECT_EQ(qrv_session_descriptor_enable_client(&d), QRV_ERR_UNSUPPORTED);
  // The byte comparison with the saved copy checks that the refused call left the descriptor
  // untouched.
  EXPECT_EQ(std::memcmp(&before, &d, sizeof(d)), 0);
  EXPECT_EQ(qrv_session_descriptor_enable_client(nullptr), QRV_ERR_ARGUMENT);

  // Each case applies one corruption through spoil to an otherwise valid server-enabled
  // descriptor.
  struct Case {
    const char* what;
    void (*spoil)(QrvSessionDescriptor*);
  };
  const Case cases[] = {
      {"negative in-flight time-out",
       [](QrvSessionDescriptor* x) { x->server_in_flight_timeout_ms = -1; }},
      {"negative cache time-out", [](QrvSessionDescriptor* x) { x->server_cache_timeout_ms = -5; }},
      {"evict 2", [](QrvSessionDescriptor* x) { x->server_evict = 2; }},
      {"canonical size 0", [](QrvSessionDescriptor* x) { x->procedures[16].canonical_size = 0; }},
      {"server enabled 2", [](QrvSessionDescriptor* x) { x->server_enabled = 2; }},
      {"no stored records", [](QrvSessionDescriptor* x) { x->server_max_stored = 0; }},
  };
  // Every case starts from a fresh init with server_enabled set and first asserts that this
  // baseline sizes fine, so the later refusal is caused by that one spoiled field alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QrvSessionDescriptor s{};
    qrv_session_descriptor_init(&s);
    s.server_enabled = 1;
    QrvSessionArenaNeed need{};
    ASSERT_EQ(qrv_session_arena_size(&s, &need), 0);
    c.spoil(&s);
    EXPECT_EQ(qrv_session_arena_size(&s, &need), QRV_ERR_ARGUMENT);
    // A refusal also resets need.bytes to 0, even though the preceding successful call on the same
    // need had set it.
    EXPECT_EQ(need.bytes, 0u);
  }
}

TEST(SessionLayout, ServerRoleAddsItsRegions) {
  QrvSessionDescriptor d{};
  qrv_session_descriptor_init(&d);
  d.server_enabled = 1;
  d.server_max_in_flight = 2;
  d.server_max_stored = 3;
  QrvSessionArenaNeed need{};
  // With server_enabled set, the need grows by regions sized from server_max_in_flight and
  // server_max_stored.
  ASSERT_EQ(qrv_session_arena_size(&d, &need), 0);
  // Streams, 2 in-flight and 3 request records, 3 response slots, the canonical buffers.
  std::uint64_t canonical = 0;
  for (const auto& p : d.procedures) canonical += p.canonical_size;
  // 423 pins the default canonical_size values left by descriptor_init.
  EXPECT_EQ(canonical, 423u);
  // Worked: 1464 + 2*48 + 3*96 + 3*218 + 423 = 1464 + 96 + 288 + 654 + 423 = 2925 bytes.
  EXPECT_EQ(need.bytes, 1464u + 2 * 48 + 3 * 96 + 3 * 218 + canonical);
}

// ---- streams ------------------------------------------------------------------------------------

class SessionStreams : public ::testing::Test, public SessionFixture {
 protected:
  // Each test gets a fresh session from the endpoint descriptor; a failed create stops the test
  // here.
  void SetUp() override { ASSERT_EQ(create(endpoint_descriptor()), 0); }

  // fill_required sets every required field first, so encode yields a complete message; seq and q0
  // vary per call so tests can tell deliveries apart.
  static std::vector<std::uint8_t> arm_state(std::uint32_t seq, float q0) {
    QrvArmState m{};
    fill_required(&qrv_msg_arm_state_descriptor, &m);
    m.seq = seq;
    m.mode = 2;
    m.q[0] = q0;
    m.host_timestamp_us = 777;
    return encode(&qrv_msg_arm_state_descriptor, &m);
  }
};

TEST_F(SessionStreams, MessagesLandInTheirBuffersAndAreReadInPlace) {
  // An accepted stream message finishes as DONE, is classed STREAM and gives its receive slot back
  // to the link.
  QrvRpcResult r = deliver_unreliable(0x6001, arm_state(41, 0.5f));
  EXPECT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.message_class, QRV_RPC_CLASS_STREAM);
  EXPECT_EQ(r.released, 1);
  r = deliver_unreliable(0x6001, arm_state(42, 1.5f));
  EXPECT_EQ(r.status, QRV_RPC_DONE);

  QrvDiagnostics diag{};
  fill_required(&qrv_msg_diagnostics_descriptor, &diag);
  diag.uptime_s = 99;
  diag.joint_temp_c[5] = 31.0f;
  EXPECT_EQ(deliver_unreliable(0x6004, encode(&qrv_msg_diagnostics_descriptor, &diag)).status,
            QRV_RPC_DONE);
  QrvStream6002 other{};
  fill_required(&qrv_msg_stream_6002_descriptor, &other);
  EXPECT_EQ(deliver_unreliable(0x6002, encode(&qrv_msg_stream_6002_descriptor, &other)).status,
            QRV_RPC_DONE);
  // published counts accepted messages on that stream, one here.
  EXPECT_EQ(session.stream_6002->published, 1u);

  QrvStreamView view{};
  ASSERT_EQ(qrv_session_acquire_arm_state(&session, &view), 0);
  // view.record is read directly as the stream's record type.
  const auto* m = static_cast<const QrvArmState*>(view.record);
  // The second arm-state delivery overwrote the first in the single buffer.
  EXPECT_EQ(m->seq, 42u);  // only the newest is kept
  EXPECT_EQ(m->q[0], 1.5f);
  EXPECT_EQ(m->host_timestamp_us, 777u);
  // Worked: the sequence starts at 1 and each of the two arm-state publishes adds 1, giving 3.
  EXPECT_EQ(view.sequence, 3u);  // initial 1, two publishes

  QrvStreamView again{};
  // While a view is held, a second acquire of the same stream is refused as BUSY.
  EXPECT_EQ(qrv_session_acquire_arm_state(&session, &again), QRV_ERR_BUSY);
  // release compares the sequence with the one handed out; a view with a bumped sequence is
  // refused with WRONG_STATE and the real view stays held.
  QrvStreamView altered = view;
  altered.sequence += 1;
  EXPECT_EQ(qrv_session_release_arm_state(&session, &altered), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(qrv_session_release_arm_state(&session, &view), 0);
  // Release clears view.record. With no newer publish, the next acquire finds NOTHING_AVAILABLE,
  // so each published value is handed out once.
  EXPECT_EQ(view.record, nullptr);
  EXPECT_EQ(qrv_session_acquire_arm_state(&session, &view), QRV_ERR_NOTHING_AVAILABLE);

  QrvStreamView dview{};
  // Diagnostics keeps its own buffer, untouched by the arm-state acquire and release above.
  ASSERT_EQ(qrv_session_acquire_diagnostics(&session, &dview), 0);
  EXPECT_EQ(static_cast<const QrvDiagnostics*>(dview.record)->uptime_s, 99u);
  EXPECT_EQ(static_cast<const QrvDiagnostics*>(dview.record)->joint_temp_c[5], 31.0f);
  EXPECT_EQ(qrv_session_release_diagnostics(&session, &dview), 0);
}

TEST_F(SessionStreams, BadDeliveriesAreReleasedAndPublishNothing) {
  // Reliable instead of unreliable.
  QrvRpcResult r = deliver_reliable(0x6001, arm_state(1, 0.0f));
  // A stream message on reliable delivery is refused as WRONG_DELIVERY, and its slot is still
  // released.
  EXPECT_EQ(r.status, QRV_RPC_WRONG_DELIVERY);
  EXPECT_EQ(r.released, 1);
  // Lacking field 14.
  std::vector<std::uint8_t> truncated = arm_state(1, 0.0f);
  truncated.resize(truncated.size() - 9);  // field 14 is last: tag and 8 bytes
  r = deliver_unreliable(0x6001, truncated);
  // The codec refuses the truncated message, and the session reports the codec's own reason beside
  // its status.
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);
  EXPECT_EQ(r.codec_status, QRV_CODEC_MISSING_REQUIRED);
  EXPECT_EQ(r.link_status, 0);  // the slot went back cleanly
  EXPECT_EQ(r.released, 1);
  QrvStreamView view{};
  // Neither bad delivery published anything, so the stream still has nothing to hand out.
  EXPECT_EQ(qrv_session_acquire_arm_state(&session, &view), QRV_ERR_NOTHING_AVAILABLE);
  // The link goes on receiving after both.
  EXPECT_EQ(deliver_unreliable(0x6001, arm_state(5, 0.0f)).status, QRV_RPC_DONE);
  EXPECT_EQ(qrv_session_acquire_arm_state(&session, &view), 0);
}

TEST_F(SessionStreams, EventsThatAreNotOurs) {
  // An unknown message type is refused, yet the recorded result shows its receive slot was
  // released.
  EXPECT_EQ(deliver_unreliable(0x7777, {0x08, 0x01}).status, QRV_RPC_UNKNOWN_TYPE);
  EXPECT_EQ(results.back().released, 1);

  QrvRpcResult r{};
  QrvLinkEvent ev{};
  // Kind 0 is not an event the session takes, so dispatch leaves it NOT_HANDLED.
  ev.kind = 0;
  qrv_session_dispatch(&r, &host.link, &ev, &session, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_HANDLED);

  // A send result for a request id nobody knows stays with the link.
  ev.kind = QRV_LINK_EVENT_SEND_DONE;
  // This request id matches nothing in the session's tables; released stays 0, so the send result
  // is left with the link.
  ev.request_id = 0x00420001;
  qrv_session_dispatch(&r, &host.link, &ev, &session, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_HANDLED);
  EXPECT_EQ(r.released, 0);
  EXPECT_EQ(r.table_status, QRV_RPC_NOT_FOUND);

  // An unreliable completion is refused by the client table.
  ev.request_id = 0;
  qrv_session_dispatch(&r, &host.link, &ev, &session, 0);
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_INVALID_ARGUMENT);

  // No session: a data event is still released; no link: nothing happens.
  ev = QrvLinkEvent{};
  ev.kind = QRV_LINK_EVENT_DATA;
  ev.message_type = 0x6001;
  // Even without a session, the data event's slot is released so the link does not stay held.
  qrv_session_dispatch(&r, &host.link, &ev, nullptr, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  EXPECT_EQ(r.released, 1);
  // Without a link, nothing can be released.
  qrv_session_dispatch(&r, nullptr, &ev, &session, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  EXPECT_EQ(r.released, 0);
  qrv_session_dispatch(&r, &host.link, nullptr, &session, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
}

// ---- client calls over the link
// ------------------------------------------------------------------

class SessionCalls : public ::testing::Test, public SessionFixture {
 protected:
  // With this descriptor the first call id comes out as 100, as ResponseCompletesItsCall asserts.
  void SetUp() override { ASSERT_EQ(create(endpoint_descriptor(100)), 0); }

  // Sends GetDeviceInfo and returns the call id.
  std::uint32_t send_info(std::int32_t timeout_ms = 1000) {
    QrvGetDeviceInfoRequest req{};
    QrvRpcResult r{};
    // Passing pair.now as the send time makes every call deadline follow the fixture's clock.
    qrv_rpc_get_device_info_send(&r, &host.link, &session, &req, timeout_ms, pair.now);
    EXPECT_EQ(r.status, QRV_RPC_DONE);
    return r.call_id;
  }
};

TEST_F(SessionCalls, ResponseCompletesItsCall) {
  const std::uint32_t id = send_info();
  ASSERT_EQ(id, 100u);
  const auto frames = device_frames();  // the request arrives and is acknowledged
  ASSERT_EQ(frames.size(), 1u);
  // The delivered frame carries the GetDeviceInfo request type, and the response comes back below
  // as type 0x6216.
  EXPECT_EQ(frames[0].event.message_type, 0x6215);
  pump();  // the acknowledgement
  EXPECT_EQ(results.back().status, QRV_RPC_DONE);
  EXPECT_EQ(results.back().released, 1);  // the send result was taken
  // The link acknowledgement moves the call from SENT to ACKNOWLEDGED; the response moves it on to
  // RESPONSE.
  EXPECT_EQ(query(id).state, QRV_CALL_ACKNOWLEDGED);

  QrvGetDeviceInfoResponse resp{};
  resp.has_call_id = 1;
  resp.call_id = id;
  resp.has_status = 1;
  resp.has_device_info = 1;
  fill_required(&qrv_msg_device_info_descriptor, &resp.device_info);
  resp.device_info.fw_version.major = 3;
  static const char kName[] = "arm-7";
  // custom_name is a view over kName, and its length of 5 leaves out the terminating NUL.
  resp.device_info.custom_name = QrvView{reinterpret_cast<const std::uint8_t*>(kName), 5};
  const QrvRpcResult r =
      deliver_reliable(0x6216, encode(&qrv_msg_get_device_info_response_descriptor, &resp));
  EXPECT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.message_class, QRV_RPC_CLASS_CALL);
  EXPECT_EQ(r.call_id, id);
  // device_status carries the status field from the response, 0 here.
  EXPECT_EQ(r.device_status, 0);

  const QrvRpcCallView v = query(id);
  EXPECT_EQ(v.state, QRV_CALL_RESPONSE);
  // The stored copy outlives the link's receive buffer.
  QrvGetDeviceInfoResponse out{};
  QrvRpcResult d{};
  // Decode reads from the call view after delivery has returned, and the fields still compare
  // equal.
  qrv_rpc_get_device_info_decode(&d, &v, &out);
  ASSERT_EQ(d.status, QRV_RPC_DONE);
  EXPECT_EQ(out.device_info.fw_version.major, 3u);
  ASSERT_EQ(out.device_info.custom_name.length, 5u);
  EXPECT_EQ(std::memcmp(out.device_info.custom_name.data, kName, 5), 0);
  // Releasing the call frees its slot once the caller is done with the stored response.
  EXPECT_EQ(qrv_rpcc_release(session.client, id), 0);
}

TEST_F(SessionCalls, DeviceRefusalFailsTheCallWithItsStatus) {
  const std::uint32_t id = send_info();
  device_frames();
  // response_bytes builds a response with status 12. Delivery itself succeeds, but the call ends
  // FAILED_RESPONSE and keeps 12 as response_status.
  const QrvRpcResult r = deliver_reliable(0x6216, response_bytes(0x6216, id, 12));
  EXPECT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.device_status, 12);
  EXPECT_EQ(query(id).state, QRV_CALL_FAILED_RESPONSE);
  EXPECT_EQ(query(id).response_status, 12);
}

TEST_F(SessionCalls, ResponseBeforeTheAcknowledgementIsAccepted) {
  device.script.push_back(99);  // the device's acknowledgement is lost
  const std::uint32_t id = send_info();
  device_frames();
  // Without the acknowledgement the call is still SENT, and the response is accepted straight from
  // that state.
  EXPECT_EQ(query(id).state, QRV_CALL_SENT);
  const QrvRpcResult r = deliver_reliable(0x6216, response_bytes(0x6216, id, 0));
  EXPECT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(query(id).state, QRV_CALL_RESPONSE);
}

TEST_F(SessionCalls, ResponsesThatMatchNoCall) {
  const std::uint32_t id = send_info();
  device_frames();
  // id + 5 matches no pending call, so the client table reports NOT_FOUND and the slot is
  // released.
  QrvRpcResult r = deliver_reliable(0x6216, response_bytes(0x6216, id + 5, 0));
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_NOT_FOUND);
  EXPECT_EQ(r.released, 1);
  // Another procedure's response for this call.
  r = deliver_reliable(0x6226, response_bytes(0x6226, id, 0));
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_TYPE_MISMATCH);
  // No status field.
  r = deliver_reliable(0x6216, {0x08, std::uint8_t(id)});
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);  // status is a required field
  // Unreliable delivery of a response.
  r = deliver_unreliable(0x6216, response_bytes(0x6216, id, 0));
  EXPECT_EQ(r.status, QRV_RPC_WRONG_DELIVERY);
  // None of the refused responses changed the call, which remains acknowledged and pending.
  EXPECT_EQ(query(id).state, QRV_CALL_ACKNOWLEDGED);  // still waiting
}

TEST(SessionCallsSmallSlot, OversizedResponseFailsTheCall) {
  SessionFixture f;
  QrvSessionDescriptor d = endpoint_descriptor(1);
  // A 4-byte response limit is smaller than this encoded response, so the table reports
  // RESPONSE_TOO_LARGE and fails the call instead of leaving it pending.
  d.client_max_response_bytes = 4;
  ASSERT_EQ(f.create(d), 0);
  QrvGetDeviceInfoRequest req{};
  QrvRpcResult r{};
  qrv_rpc_get_device_info_send(&r, &f.host.link, &f.session, &req, 1000, 0);
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  f.device_frames();
  QrvGetDeviceInfoResponse resp{};
  resp.has_call_id = 1;
  resp.call_id = r.call_id;
  resp.has_status = 1;
  resp.has_device_info = 1;
  fill_required(&qrv_msg_device_info_descriptor, &resp.device_info);
  const QrvRpcResult got =
      f.deliver_reliable(0x6216, encode(&qrv_msg_get_device_info_response_descriptor, &resp));
  EXPECT_EQ(got.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(got.table_status, QRV_RPC_RESPONSE_TOO_LARGE);
  EXPECT_EQ(f.query(r.call_id).state, QRV_CALL_FAILED_RESPONSE);
}

TEST_F(SessionCalls, CallsExpireAndTheNextDeadlineIsReported) {
  std::uint32_t ms = 0;
  // With no call pending, next_timeout reports 0xFFFFFFFF as no deadline.
  ASSERT_EQ(qrv_session_next_timeout(&session, pair.now, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);

  // Worked: starting at 0xFFFFFFF0 with a 100 ms timeout, the deadline wraps to 0x54. After +99
  // the clock reads 0x53, so 1 ms remains; after +1 the deadline is reached and poll expires the
  // call.
  pair.now = 0xFFFFFFF0u;  // the clock wraps during the call
  const std::uint32_t id = send_info(100);
  device_frames();
  pump();
  pair.now += 99;
  ASSERT_EQ(qrv_session_next_timeout(&session, pair.now, &ms), 0);
  EXPECT_EQ(ms, 1u);
  QrvSessionPollResult p{};
  ASSERT_EQ(qrv_session_poll(&host.link, &session, pair.now, &p), 0);
  EXPECT_EQ(p.client_calls_expired, 0);
  // This session has no server role, so poll attempts no response send.
  EXPECT_EQ(p.response_send.status, QRV_RPC_NOT_ATTEMPTED);
  pair.now += 1;
  ASSERT_EQ(qrv_session_poll(&host.link, &session, pair.now, &p), 0);
  EXPECT_EQ(p.client_calls_expired, 1);
  EXPECT_EQ(query(id).state, QRV_CALL_TIMED_OUT);
  ASSERT_EQ(qrv_session_next_timeout(&session, pair.now, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
  // A null link or session is refused; ms still reads as no deadline afterwards.
  EXPECT_EQ(qrv_session_poll(nullptr, &session, 0, &p), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_session_next_timeout(nullptr, 0, &ms), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
}

TEST_F(SessionCalls, InboundRequestIsRefusedAndReleased) {
  QrvSetArmModeRequest req{};
  fill_required(&qrv_msg_set_arm_mode_request_descriptor, &req);
  req.call_id = 3;
  QrvRpcResult r = deliver_reliable(0x6225, encode(&qrv_msg_set_arm_mode_request_descriptor, &req));
  // The endpoint session has no server role, so inbound requests are refused NOT_CONFIGURED while
  // still being classed as calls and released.
  EXPECT_EQ(r.status, QRV_RPC_NOT_CONFIGURED);
  EXPECT_EQ(r.message_class, QRV_RPC_CLASS_CALL);
  EXPECT_EQ(r.released, 1);
  QrvAcquireControlLeaseRequest lease{};
  fill_required(&qrv_msg_acquire_control_lease_request_descriptor, &lease);
  lease.call_id = 4;
  r = deliver_reliable(0x6209, encode(&qrv_msg_acquire_control_lease_request_descriptor, &lease));
  EXPECT_EQ(r.status, QRV_RPC_NOT_CONFIGURED);
  // The link keeps receiving: a response after the refused requests still completes its call.
  const std::uint32_t id = send_info();
  device_frames();
  EXPECT_EQ(deliver_reliable(0x6216, response_bytes(0x6216, id, 0)).status, QRV_RPC_DONE);
}

// ---- server role --------------------------------------------------------------------------------

struct Handled {
  // answer is what record_handler returns and calls counts invocations; ticket and call_id keep
  // what the last invocation saw, so a response can be stored later.
  int answer = 0;
  int calls = 0;
  QrvRpcTicket ticket{};
  std::uint32_t call_id = 0;
};

// Copies *ticket into Handled so answer() can store a response after the handler has returned;
// every invocation is expected with flags equal to 1.
int record_handler(void* user, void* request, const QrvRpcTicket* ticket, std::uint32_t flags) {
  auto* h = static_cast<Handled*>(user);
  ++h->calls;
  h->ticket = *ticket;
  h->call_id = static_cast<QrvReadMotorRegisterRequest*>(request)->call_id;
  EXPECT_EQ(flags, 1u);
  return h->answer;
}

class SessionServer : public ::testing::Test, public SessionFixture {
 protected:
  Handled handled;

  // A server-only session with room for 4 in-flight and 4 stored requests, where only
  // ReadMotorRegister has a handler.
  void SetUp() override {
    QrvSessionDescriptor d{};
    qrv_session_descriptor_init(&d);
    d.server_enabled = 1;
    d.server_max_in_flight = 4;
    d.server_max_stored = 4;
    d.procedures[QRV_PROC_READ_MOTOR_REGISTER].handler = record_handler;
    d.procedures[QRV_PROC_READ_MOTOR_REGISTER].handler_user = &handled;
    ASSERT_EQ(create(d), 0);
  }

  // register_ is fixed at 9; call_id and joint vary so a test can send the same call id with
  // different content.
  static std::vector<std::uint8_t> read_register(std::uint32_t call_id, std::uint8_t joint) {
    QrvReadMotorRegisterRequest req{};
    fill_required(&qrv_msg_read_motor_register_request_descriptor, &req);
    req.call_id = call_id;
    req.joint = joint;
    req.register_ = 9;
    return encode(&qrv_msg_read_motor_register_request_descriptor, &req);
  }

  // The handler's answer, stored as the response of its ticket.
  void answer(std::int32_t status) {
    const auto bytes = response_bytes(0x621E, handled.call_id, status);
    ASSERT_EQ(qrv_rpcs_store_response(session.server, &handled.ticket, status, bytes.data(),
                                      bytes.size(), pair.now),
              0);
  }

  QrvSessionPollResult poll() {
    QrvSessionPollResult p{};
    EXPECT_EQ(qrv_session_poll(&host.link, &session, pair.now, &p), 0);
    return p;
  }
};

TEST_F(SessionServer, RequestIsHandledAnsweredAndRepeatsGetTheStoredResponse) {
  // The first request is admitted as NEW and the peer's session id is learned from it, which
  // counts as a peer change.
  QrvRpcResult r = deliver_reliable(0x621D, read_register(21, 2));
  EXPECT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.admit_outcome, QRV_ADMIT_NEW);
  EXPECT_EQ(r.peer_session_changed, 1);
  EXPECT_EQ(session.peer_session_id, kDeviceSession);
  EXPECT_EQ(handled.calls, 1);
  EXPECT_EQ(handled.call_id, 21u);
  // The result's ticket identity carries both the call id and the peer session it came from.
  EXPECT_EQ(r.area.ticket.identity.call_id, 21u);
  EXPECT_EQ(r.area.ticket.identity.peer_session_id, kDeviceSession);

  // The same request again while it is handled: recognised, not handled twice.
  r = deliver_reliable(0x621D, read_register(21, 2));
  EXPECT_EQ(r.admit_outcome, QRV_ADMIT_IN_PROGRESS);
  EXPECT_EQ(handled.calls, 1);
  // Same call id, other content.
  r = deliver_reliable(0x621D, read_register(21, 3));
  // Same call id with joint 3 does not match the admitted request, so the table refuses it as
  // DUPLICATE rather than treating it as a repeat.
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_DUPLICATE);

  answer(0);
  std::uint32_t ms = 1;
  ASSERT_EQ(qrv_session_next_timeout(&session, pair.now, &ms), 0);
  // A stored response waiting to be sent makes the next timeout 0 ms.
  EXPECT_EQ(ms, 0u);  // a response is ready
  QrvSessionPollResult p = poll();
  EXPECT_EQ(p.response_sent, 1);
  EXPECT_EQ(p.response_send.message_type, 0x621E);
  EXPECT_EQ(p.response_send.call_id, 21u);
  auto frames = device_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event.message_type, 0x621E);
  pump();  // acknowledgement: the response is cached and the link free
  EXPECT_EQ(results.back().status, QRV_RPC_DONE);
  EXPECT_EQ(results.back().released, 1);

  // The peer missed it and asks again: the cached response goes out once more.
  r = deliver_reliable(0x621D, read_register(21, 2));
  // The request matches the stored response, so it is served from storage without running the
  // handler again.
  EXPECT_EQ(r.admit_outcome, QRV_ADMIT_STORED);
  EXPECT_EQ(r.area.response.identity.call_id, 21u);
  EXPECT_EQ(handled.calls, 1);
  p = poll();
  EXPECT_EQ(p.response_sent, 1);
  frames = device_frames();
  ASSERT_EQ(frames.size(), 1u);
  // The resent payload is byte-identical to the original response.
  EXPECT_EQ(frames[0].payload, response_bytes(0x621E, 21, 0));
}

TEST_F(SessionServer, FieldOrderDoesNotMatterButTheCallIdDoes) {
  // call_id 5, joint 2, register 9 with the fields in reverse order on the wire.
  const std::vector<std::uint8_t> reversed = {0x18, 0x09, 0x10, 0x02, 0x08, 0x05};
  EXPECT_EQ(deliver_reliable(0x621D, read_register(5, 2)).admit_outcome, QRV_ADMIT_NEW);
  // The reordered bytes are recognised as the same request as read_register(5, 2), so admission
  // does not depend on raw field order.
  EXPECT_EQ(deliver_reliable(0x621D, reversed).admit_outcome, QRV_ADMIT_IN_PROGRESS);
  EXPECT_EQ(handled.calls, 1);

  std::vector<std::uint8_t> canonical = read_register(5, 2);
  std::vector<std::uint8_t> other = read_register(6, 2);
  // A different call id gives a different canonical hash.
  EXPECT_NE(qrv_session_canonical_request_hash(canonical.data(), canonical.size()),
            qrv_session_canonical_request_hash(other.data(), other.size()));
}

TEST_F(SessionServer, RefusedUnhandledAndMalformedRequests) {
  handled.answer = 7;
  QrvRpcResult r = deliver_reliable(0x621D, read_register(30, 1));
  // A nonzero handler return refuses the request; the handler's value is reported as
  // device_status.
  EXPECT_EQ(r.status, QRV_RPC_HANDLER_REFUSED);
  EXPECT_EQ(r.device_status, 7);
  EXPECT_EQ(r.table_status, 0);  // finished
  // Finished, so the same request is admitted as new again.
  handled.answer = 0;
  EXPECT_EQ(deliver_reliable(0x621D, read_register(30, 1)).admit_outcome, QRV_ADMIT_NEW);

  QrvHomeRequest home{};
  home.has_call_id = 1;
  home.call_id = 8;
  // Home has no handler; it is still admitted NEW before being refused NOT_CONFIGURED.
  r = deliver_reliable(0x6201, encode(&qrv_msg_home_request_descriptor, &home));
  EXPECT_EQ(r.status, QRV_RPC_NOT_CONFIGURED);  // no handler
  EXPECT_EQ(r.admit_outcome, QRV_ADMIT_NEW);

  r = deliver_reliable(0x621D, {0x10, 0x02, 0x18, 0x09});  // no call id
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);
  // A zero call id passes the codec but is refused by the request table.
  r = deliver_reliable(0x621D, {0x08, 0x00, 0x10, 0x02, 0x18, 0x09});  // call id 0
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_INVALID_ARGUMENT);
  r = deliver_unreliable(0x621D, read_register(31, 1));
  EXPECT_EQ(r.status, QRV_RPC_WRONG_DELIVERY);

  // A canonical buffer too small for the request's encoding.
  QrvSessionDescriptor d{};
  qrv_session_descriptor_init(&d);
  d.server_enabled = 1;
  // A canonical buffer of 5 bytes cannot hold this request's encoding, so the codec reports
  // NO_SPACE and the slot is still released.
  d.procedures[QRV_PROC_READ_MOTOR_REGISTER].canonical_size = 5;
  ASSERT_EQ(create(d), 0);
  r = deliver_reliable(0x621D, read_register(32, 1));
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);
  EXPECT_EQ(r.codec_status, QRV_CODEC_NO_SPACE);
  EXPECT_EQ(r.released, 1);
}

TEST_F(SessionServer, PeerChangeFreesTheLinkOfAPurgedResponse) {
  deliver_reliable(0x621D, read_register(21, 2));
  answer(0);
  device.script.push_back(99);  // the device's acknowledgement of the response is lost
  ASSERT_EQ(poll().response_sent, 1);
  device_frames();
  // A nonzero request_id shows the response send is still waiting on the lost acknowledgement.
  EXPECT_NE(host.link.request_id, 0u);  // the response awaits its acknowledgement

  // The device restarts with a new session and calls again.
  QrvLinkConfig restarted = linktest::system_config(kDeviceSession + 1);
  // The device is re-initialised with the next session id, so its next request carries a new peer
  // session.
  ASSERT_EQ(device.init(restarted), 0);
  QrvRpcResult r = deliver_reliable(0x621D, read_register(1, 4));
  EXPECT_EQ(r.peer_session_changed, 1);
  EXPECT_EQ(session.last_peer_change.old_peer_session_id, kDeviceSession);
  // The peer change cancels the response send still awaiting acknowledgement, taking its result
  // and clearing the link's request_id.
  EXPECT_EQ(session.last_peer_change.sends_cancelled, 1);
  EXPECT_EQ(host.link.request_id, 0u);  // cancelled and its result taken

  // So the new peer's answer can go out.
  answer(0);
  const QrvSessionPollResult p = poll();
  EXPECT_EQ(p.response_send_refused, 0);
  EXPECT_EQ(p.response_sent, 1);
  const auto frames = device_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, response_bytes(0x621E, 1, 0));
}

TEST_F(SessionServer, PeerChangeWhileTheResponseHandOverIsPendingStillFreesTheLink) {
  deliver_reliable(0x621D, read_register(21, 2));
  answer(0);
  // PENDING leaves the transport hand-over of the response incomplete.
  host.script.push_back(QRV_LINK_SEND_RESULT_PENDING);  // the transport completes later
  ASSERT_EQ(poll().response_sent, 1);
  // The send id is kept so the hand-over can be completed later through qrv_link_tx_complete.
  const std::uint32_t pending_send = host.last_send_id();
  device_frames();

  QrvLinkConfig restarted = linktest::system_config(kDeviceSession + 1);
  ASSERT_EQ(device.init(restarted), 0);
  const QrvRpcResult r = deliver_reliable(0x621D, read_register(1, 4));
  EXPECT_EQ(r.peer_session_changed, 1);
  EXPECT_EQ(session.last_peer_change.sends_cancelled, 1);
  answer(0);

  // Until the hand-over completes the cancelled send cannot give up its slot.
  QrvSessionPollResult p = poll();
  EXPECT_EQ(p.response_sent, 0);
  // The link is still held by the cancelled send, so the new response is refused and stays stored.
  EXPECT_EQ(p.response_send_refused, 1);
  // The worker's next pass: the transport reports the hand-over, the link sends the
  // acknowledgement it held back meanwhile, then the session is polled.
  ASSERT_EQ(qrv_link_tx_complete(&host.link, pending_send, 0), 0);
  // pump lets the link send the acknowledgement it held back, after which the slot is free for the
  // poll.
  pump();
  p = poll();
  EXPECT_EQ(p.response_send_refused, 0);
  EXPECT_EQ(p.response_sent, 1);
  const auto frames = device_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, response_bytes(0x621E, 1, 0));
}

TEST_F(SessionServer, StoredResponseWithWrongTypesIsDroppedNotRetried) {
  // A record whose types fit no procedure, ahead of a good one.
  const QrvRpcIdentity bad{9, 0x7000, 0x7001, 1, kDeviceSession};
  std::uint32_t outcome = 0;
  QrvRpcTicket ticket{};
  QrvRpcResponseRef ref{};
  ASSERT_EQ(qrv_rpcs_admit_request(session.server, &bad, pair.now, &outcome, &ticket, &ref), 0);
  const std::uint8_t junk[2] = {0x08, 0x09};
  ASSERT_EQ(qrv_rpcs_store_response(session.server, &ticket, 0, junk, 2, pair.now), 0);
  deliver_reliable(0x621D, read_register(21, 2));
  answer(0);

  QrvSessionPollResult p = poll();
  // The mismatched record is dropped with TYPE_MISMATCH and its response type reported; no frame
  // goes out in that pass.
  EXPECT_EQ(p.response_dropped, 1);
  EXPECT_EQ(p.response_sent, 0);
  EXPECT_EQ(p.response_send.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(p.response_send.table_status, QRV_RPC_TYPE_MISMATCH);
  EXPECT_EQ(p.response_send.message_type, 0x7001);
  EXPECT_TRUE(device_frames().empty());

  p = poll();  // the younger response is not held up
  EXPECT_EQ(p.response_dropped, 0);
  EXPECT_EQ(p.response_sent, 1);
  EXPECT_EQ(p.response_send.message_type, 0x621E);
  pump();
  p = poll();
  // After pump acknowledges the good response, no stored response remains to send.
  EXPECT_EQ(p.response_send.status, QRV_RPC_NOT_ATTEMPTED);  // nothing left
}

TEST_F(SessionServer, RefusedResponseSendStaysReady) {
  deliver_reliable(0x621D, read_register(21, 2));
  answer(0);
  QrvTxReservation hold{};
  // Holding a transmit reservation keeps the link busy, so the response send is refused with the
  // link's BUSY status.
  ASSERT_EQ(qrv_link_tx_reserve(&host.link, 0x6301, 0, &hold), 0);  // link busy
  QrvSessionPollResult p = poll();
  EXPECT_EQ(p.response_send_refused, 1);
  EXPECT_EQ(p.response_send.status, QRV_RPC_LINK_FAILED);
  EXPECT_EQ(p.response_send.link_status, QRV_ERR_BUSY);
  ASSERT_EQ(qrv_link_tx_abort(&host.link, &hold), 0);
  p = poll();
  // The refused response stayed ready, and once the reservation is aborted the next poll sends it.
  EXPECT_EQ(p.response_sent, 1);
}

TEST_F(SessionServer, InFlightTimeoutIsReportedOnce) {
  QrvSessionDescriptor d{};
  qrv_session_descriptor_init(&d);
  d.server_enabled = 1;
  // The handler stores no answer, so the request stays in flight until the 50 ms in-flight
  // timeout.
  d.server_in_flight_timeout_ms = 50;
  d.procedures[QRV_PROC_READ_MOTOR_REGISTER].handler = record_handler;
  d.procedures[QRV_PROC_READ_MOTOR_REGISTER].handler_user = &handled;
  ASSERT_EQ(create(d), 0);
  deliver_reliable(0x621D, read_register(21, 2));
  std::uint32_t ms = 0;
  ASSERT_EQ(qrv_session_next_timeout(&session, pair.now, &ms), 0);
  // The only deadline is the in-flight timeout, so 50 ms remain.
  EXPECT_EQ(ms, 50u);
  pair.now += 50;
  QrvSessionPollResult p = poll();
  EXPECT_EQ(p.in_flight_expiry_reported, 1);
  EXPECT_EQ(p.expired_ticket.identity.call_id, 21u);
  // The expiry is reported with its ticket on the first poll past the deadline and not again.
  EXPECT_EQ(poll().in_flight_expiry_reported, 0);
}

}  // namespace
