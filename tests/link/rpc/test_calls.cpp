/*
 * Runs every generated request/response call pair through a session on an in-memory link. The
 * table that the QRV_RPC_CALLS macro builds is first checked against hand-written message types.
 * Each pair then becomes a parameterised test that sends a request, lets the simulated device take
 * and acknowledge it, delivers a response and decodes it. Failure cases cover null arguments,
 * negative time-outs, duplicate ids, a busy link, a full call table, missing required fields and
 * views that disagree with the call. The call-id seed passed to create() fixes every id the
 * assertions expect.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/rpc/qrv_calls.h"
#include "tests/link/rpc/session_fixture.h"

using namespace sessiontest;

namespace {

using SendFn = void (*)(QrvRpcResult*, QrvLinkContext*, QrvRpcSession*, const void*, std::int32_t,
                        std::uint32_t);
using DecodeFn = void (*)(QrvRpcResult*, const QrvRpcCallView*, void*);

// One row per procedure: message types and descriptors for both directions, plus type-erased send
// and decode function pointers, so one fixture can drive every pair through untyped record
// pointers.
struct CallPair {
  std::string name;
  std::uint16_t request_type;
  std::uint16_t response_type;
  const QrvMessageDescriptor* request;
  const QrvMessageDescriptor* response;
  size_t request_size;
  SendFn send;
  DecodeFn decode;
};

// Each QRV_RPC_CALLS entry supplies the name, the request and response record types and the
// message stems. The captureless lambdas convert to plain function pointers and cast the untyped
// record back to its real type before calling the generated send and decode. The trailing comma
// lets the expansions sit directly in an array initializer.
#define QRV_TEST_PAIR(name, Req, Resp, rq, rs)                                                   \
  CallPair{                                                                                      \
      #name,                                                                                     \
      qrv_msg_##rq##_type,                                                                       \
      qrv_msg_##rs##_type,                                                                       \
      &qrv_msg_##rq##_descriptor,                                                                \
      &qrv_msg_##rs##_descriptor,                                                                \
      sizeof(Req),                                                                               \
      [](QrvRpcResult* o, QrvLinkContext* l, QrvRpcSession* s, const void* r, std::int32_t t,    \
         std::uint32_t n) { qrv_rpc_##name##_send(o, l, s, static_cast<const Req*>(r), t, n); }, \
      [](QrvRpcResult* o, const QrvRpcCallView* v, void* r) {                                    \
        qrv_rpc_##name##_decode(o, v, static_cast<Resp*>(r));                                    \
      }},
// Rows come out in QRV_RPC_CALLS order, and kExpected must follow that order entry by entry.
const CallPair kPairs[] = {QRV_RPC_CALLS(QRV_TEST_PAIR)};
#undef QRV_TEST_PAIR

// What each pair must put on the wire, written out independently of the generated table.
struct Expected {
  const char* name;
  std::uint16_t request_type;
  std::uint16_t response_type;
};
// The eighteen names are used exactly as the generated table spells them; rows are matched to
// kPairs by position, not by name.
const Expected kExpected[] = {
    {"acquire_control_lease", 0x6209, 0x620A},
    {"release_control_lease", 0x620B, 0x620C},
    {"get_device_info", 0x6215, 0x6216},
    {"set_custom_name", 0x6217, 0x6218},
    {"get_device_settings", 0x6228, 0x6229},
    {"set_device_settings", 0x622A, 0x622B},
    {"set_arm_control_mode", 0x6219, 0x621A},
    {"set_gripper_control_mode", 0x621B, 0x621C},
    {"set_arm_mode", 0x6225, 0x6226},
    {"home", 0x6201, 0x6202},
    {"6107", 0x6107, 0x6108},
    {"clear_error", 0x6109, 0x610A},
    {"clear_faults", 0x6205, 0x6206},
    {"6303", 0x6303, 0x6304},
    {"read_motor_register", 0x621D, 0x621E},
    {"write_motor_register", 0x621F, 0x6220},
    {"store_parameters", 0x6221, 0x6222},
    {"set_zero_point", 0x6223, 0x6224},
};

TEST(CallPairs, EveryProcedureButRequest6213HasItsPair) {
  // ASSERT stops the test on a length mismatch, so indexing both arrays with the same i stays in
  // range.
  ASSERT_EQ(std::size(kPairs), std::size(kExpected));
  for (size_t i = 0; i < std::size(kPairs); ++i) {
    EXPECT_EQ(kPairs[i].name, kExpected[i].name);
    EXPECT_EQ(kPairs[i].request_type, kExpected[i].request_type) << kExpected[i].name;
    EXPECT_EQ(kPairs[i].response_type, kExpected[i].response_type) << kExpected[i].name;
  }
}

// pair_ is the CallPair under test, bound from GetParam() during construction. pair, inherited
// from SessionFixture, is the linked transport whose now field is the clock. Every parameter gets
// a fresh link pair, arena and session.
class CallPairTest : public ::testing::TestWithParam<CallPair>, public SessionFixture {
 protected:
  const CallPair& pair_ = GetParam();
  Record request;

  void SetUp() override {
    // Seed 500 makes the first drawn call id 500 and the next one 501, as the round-trip test
    // expects. The request record then gets zero values for every required field.
    ASSERT_EQ(create(endpoint_descriptor(500)), 0);
    fill_required(pair_.request, request.data());
  }

  // Taking a raw record pointer lets tests pass null, the session's own request record or a
  // partial record.
  QrvRpcResult send(const void* req, std::int32_t timeout_ms = 1000) {
    QrvRpcResult r{};
    pair_.send(&r, &host.link, &session, req, timeout_ms, pair.now);
    return r;
  }
  QrvRpcResult send(std::int32_t timeout_ms = 1000) { return send(request.data(), timeout_ms); }

  // The device receives the request, acknowledges it, and the host takes the acknowledgement.
  std::uint32_t device_takes_request() {
    // Expects exactly one data frame and decodes it with the request descriptor. It returns field
    // 1, the call id that went over the wire, or 0 when no frame arrived.
    const auto frames = device_frames();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return 0;
    EXPECT_EQ(frames[0].event.message_type, pair_.request_type);
    Record got;
    EXPECT_EQ(qrv_codec_decode(pair_.request, frames[0].payload.data(), frames[0].payload.size(),
                               got.data()),
              QRV_CODEC_OK);
    // This pump lets the host process the device's acknowledgement, which moves the call from SENT
    // to ACKNOWLEDGED.
    pump();
    return get_field<std::uint32_t>(pair_.request, got.data(), 1);
  }

  QrvRpcResult decode(const QrvRpcCallView& view, Record* out) {
    QrvRpcResult r{};
    pair_.decode(&r, &view, out->data());
    return r;
  }

  // A finished call's view over caller bytes.
  QrvRpcCallView view_of(std::uint32_t call_id, const std::vector<std::uint8_t>& bytes,
                         std::int32_t status = 0) {
    // The view is built by hand, bypassing the session table, so decode can be fed ids, states and
    // bytes that the table would not produce. A non-zero status marks the view FAILED_RESPONSE.
    QrvRpcCallView v{};
    v.call_id = call_id;
    v.request_type = pair_.request_type;
    v.response_type = pair_.response_type;
    v.state = status == 0 ? QRV_CALL_RESPONSE : QRV_CALL_FAILED_RESPONSE;
    v.response_status = status;
    v.response = bytes.data();
    v.response_length = bytes.size();
    return v;
  }
};

TEST_P(CallPairTest, SendAndDecodeRoundTrip) {
  const QrvRpcResult r = send();
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.message_class, QRV_RPC_CLASS_CALL);
  EXPECT_EQ(r.message_type, pair_.request_type);
  EXPECT_EQ(r.call_id, 500u);
  EXPECT_NE(r.link_request_id, 0u);
  EXPECT_GT(r.length, 0u);
  EXPECT_EQ(r.table_status, 0);
  EXPECT_EQ(query(r.call_id).state, QRV_CALL_SENT);
  // The caller's record keeps its own (absent) call id; the wire carries the registered one.
  EXPECT_EQ(get_field<std::uint32_t>(pair_.request, request.data(), 1), 0u);
  EXPECT_EQ(device_takes_request(), r.call_id);
  EXPECT_EQ(query(r.call_id).state, QRV_CALL_ACKNOWLEDGED);

  // The response carries only the call id and status. Decoding copies field 1 into the output
  // record, which is how the decoded record is tied back to this call.
  EXPECT_EQ(deliver_reliable(pair_.response_type, response_bytes(pair_.response_type, r.call_id, 0))
                .status,
            QRV_RPC_DONE);
  Record out;
  QrvRpcResult d = decode(query(r.call_id), &out);
  EXPECT_EQ(d.status, QRV_RPC_DONE);
  EXPECT_EQ(d.message_type, pair_.response_type);
  EXPECT_EQ(d.call_id, r.call_id);
  EXPECT_EQ(d.link_request_id, r.link_request_id);
  EXPECT_EQ(d.device_status, 0);
  EXPECT_EQ(get_field<std::uint32_t>(pair_.response, out.data(), 1), r.call_id);
  // Releasing frees the table entry before the second call is sent.
  ASSERT_EQ(qrv_rpcc_release(session.client, r.call_id), 0);

  // A refusal by the device decodes as well; its verdict is the device status.
  const QrvRpcResult r2 = send();
  ASSERT_EQ(r2.status, QRV_RPC_DONE);
  // Ids keep counting from the seed after a release: 500, then 501.
  EXPECT_EQ(r2.call_id, 501u);
  device_takes_request();
  deliver_reliable(pair_.response_type, response_bytes(pair_.response_type, r2.call_id, -3));
  const QrvRpcCallView v2 = query(r2.call_id);
  EXPECT_EQ(v2.state, QRV_CALL_FAILED_RESPONSE);
  d = decode(v2, &out);
  EXPECT_EQ(d.status, QRV_RPC_DONE);
  EXPECT_EQ(d.device_status, -3);
}

TEST_P(CallPairTest, SendFailures) {
  // Nothing to work with.
  EXPECT_EQ(send(nullptr).status, QRV_RPC_NOT_ATTEMPTED);
  QrvRpcResult r{};
  pair_.send(&r, nullptr, &session, request.data(), 10, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  pair_.send(&r, &host.link, nullptr, request.data(), 10, 0);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  // The session's own request record would be overwritten by the copy.
  EXPECT_EQ(send(session.request_record).status, QRV_RPC_NOT_ATTEMPTED);
  // Negative time-out.
  r = send(-1);
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_INVALID_ARGUMENT);
  // The negative time-out is rejected before anything reaches the link, so the host has sent no
  // frame.
  EXPECT_TRUE(host.sent.empty());

  // A caller's call id is used as given; a second use while it is unfinished is a duplicate.
  set_field<std::uint32_t>(pair_.request, request.data(), 1, 7);
  r = send();
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.call_id, 7u);
  EXPECT_EQ(device_takes_request(), 7u);
  r = send();
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_DUPLICATE);
  // Call id 0 in a refused send means no table entry was made.
  EXPECT_EQ(r.call_id, 0u);

  // The link still waits for the acknowledgement of the next request: busy.
  set_field<std::uint32_t>(pair_.request, request.data(), 1, 0);
  device.script.push_back(99);  // its acknowledgement is lost
  r = send();
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  const std::uint32_t first = r.call_id;
  // The device takes the frame. Per the script entry above, the link keeps that request
  // outstanding and refuses the next send as busy.
  device_frames();
  r = send();
  // The busy send had already drawn first + 1, which is never registered but is used up, so the
  // next successful send gets first + 2.
  EXPECT_EQ(r.status, QRV_RPC_LINK_FAILED);
  EXPECT_EQ(r.link_status, QRV_ERR_BUSY);
  EXPECT_EQ(r.call_id, 0u);
  QrvRpcCallView v{};
  EXPECT_EQ(qrv_rpcc_query(session.client, first + 1, &v), QRV_RPC_NOT_FOUND);
  // The id it drew is used up.
  for (int i = 0; i < 3; ++i) {  // the unacknowledged request runs out of retries
    // Advancing the shared clock and pumping runs the link's retransmissions until the outstanding
    // call reaches LINK_FAILURE, which frees the link.
    pair.now += 20;
    pump();
  }
  EXPECT_EQ(query(first).state, QRV_CALL_LINK_FAILURE);
  r = send();
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  EXPECT_EQ(r.call_id, first + 2);
}

TEST_P(CallPairTest, FullTableAndEncodingFailures) {
  QrvSessionDescriptor d = endpoint_descriptor(1);
  d.client_max_calls = 1;
  ASSERT_EQ(create(d), 0);
  // With one slot, the unfinished first call fills the table. The second send is refused before
  // reaching the link, so host.sent does not grow.
  ASSERT_EQ(send().status, QRV_RPC_DONE);
  device_takes_request();
  const size_t handed_over = host.sent.size();
  QrvRpcResult r = send();
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_TABLE_FULL);
  EXPECT_EQ(r.call_id, 0u);
  EXPECT_EQ(host.sent.size(), handed_over);

  // A request that lacks a required field (every request but those of the call id alone).
  ASSERT_EQ(create(endpoint_descriptor(1)), 0);
  // create() replaces the arena and session and restarts ids at seed 1. Pairs whose only required
  // request field is the call id stop at the return, because an empty record still encodes once
  // the send fills that id in.
  bool has_more_required = false;
  Record partial;
  for (std::uint64_t i = 0; i < pair_.request->field_count; ++i) {
    if (pair_.request->fields[i].number != 1 && pair_.request->fields[i].required) {
      has_more_required = true;
    }
  }
  if (!has_more_required) return;
  r = send(partial.data());
  // Encoding fails after id 1 was drawn. That id is neither kept nor reused, and the link stays
  // free, so the next send succeeds with id 2.
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);
  EXPECT_EQ(r.codec_status, QRV_CODEC_MISSING_REQUIRED);
  EXPECT_EQ(r.call_id, 0u);
  QrvRpcCallView v{};
  EXPECT_EQ(qrv_rpcc_query(session.client, 1, &v), QRV_RPC_NOT_FOUND);  // no entry left
  r = send();
  EXPECT_EQ(r.status, QRV_RPC_DONE);  // the link was left free
  EXPECT_EQ(r.call_id, 2u);
}

TEST_P(CallPairTest, DecodeFailures) {
  Record out;
  const std::vector<std::uint8_t> good = response_bytes(pair_.response_type, 40, 0);
  EXPECT_EQ(decode(view_of(40, good), &out).status, QRV_RPC_DONE);

  QrvRpcResult r{};
  // Either a null view or a null output record stops decode before anything is checked.
  pair_.decode(&r, nullptr, out.data());
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  QrvRpcCallView v = view_of(40, good);
  pair_.decode(&r, &v, nullptr);
  EXPECT_EQ(r.status, QRV_RPC_NOT_ATTEMPTED);
  // Call id 0 counts as no call and is refused in the same way.
  v.call_id = 0;
  EXPECT_EQ(decode(v, &out).status, QRV_RPC_NOT_ATTEMPTED);

  // Another procedure's view.
  v = view_of(40, good);
  // Substitutes another procedure's response type: 0x6216, or 0x6226 when this pair already uses
  // 0x6216.
  v.response_type = pair_.response_type == 0x6216 ? 0x6226 : 0x6216;
  r = decode(v, &out);
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_TYPE_MISMATCH);

  // A call without a response.
  for (std::uint32_t state : {1u, 2u, 3u, 5u, 6u, 7u}) {
    // Each listed raw state must be refused as WRONG_STATE even though the bytes are good.
    v = view_of(40, good);
    v.state = state;
    r = decode(v, &out);
    EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED) << state;
    EXPECT_EQ(r.table_status, QRV_RPC_WRONG_STATE) << state;
  }

  // Stored bytes that do not decode, or that answer another call or with another status.
  const std::vector<std::uint8_t> junk = {0x08};
  // A single byte does not decode as a complete response and is reported as MALFORMED.
  r = decode(view_of(40, junk), &out);
  EXPECT_EQ(r.status, QRV_RPC_CODEC_FAILED);
  EXPECT_EQ(r.codec_status, QRV_CODEC_MALFORMED);
  // Good bytes carrying call id 40 under a view for 41, or status 0 under a view claiming status
  // 4, are both reported as TYPE_MISMATCH, because the decoded response must agree with the view
  // it came from.
  r = decode(view_of(41, good), &out);
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_TYPE_MISMATCH);
  r = decode(view_of(40, good, 4), &out);
  EXPECT_EQ(r.status, QRV_RPC_TABLE_FAILED);
  EXPECT_EQ(r.table_status, QRV_RPC_TYPE_MISMATCH);
}

// Each instance is named p plus the pair's name, for example All/CallPairTest.SendFailures/phome.
INSTANTIATE_TEST_SUITE_P(All, CallPairTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<CallPair>& info) {
                           return "p" + info.param.name;
                         });

// A zero time-out never expires. next_timeout reports 0xFFFFFFFF for no deadline, and polling at
// 0x7FFFFFFF, the largest positive 32-bit time, expires no call and leaves this one SENT.
TEST(CallPairsTimeout, ZeroTimeOutNeverExpires) {
  SessionFixture f;
  ASSERT_EQ(f.create(endpoint_descriptor(1)), 0);
  QrvHomeRequest req{};
  QrvRpcResult r{};
  qrv_rpc_home_send(&r, &f.host.link, &f.session, &req, 0, 0);
  ASSERT_EQ(r.status, QRV_RPC_DONE);
  std::uint32_t ms = 0;
  ASSERT_EQ(qrv_session_next_timeout(&f.session, 0x7FFFFFFF, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
  QrvSessionPollResult p{};
  ASSERT_EQ(qrv_session_poll(&f.host.link, &f.session, 0x7FFFFFFF, &p), 0);
  EXPECT_EQ(p.client_calls_expired, 0);
  EXPECT_EQ(f.query(r.call_id).state, QRV_CALL_SENT);
}

}  // namespace
