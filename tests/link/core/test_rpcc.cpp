/*
 * Tests the RPC client call table, which tracks each outgoing call by call id from allocation to
 * release. A fixture builds a four-entry table over entry and response storage that it owns. Each
 * test drives calls through allocation, mark_sent with a link request id, link send results,
 * response delivery, expiry, fail or cancel, and release, checking the state and return code at
 * every step. Link events find their call by the link request id given to mark_sent, while every
 * other operation takes the call id. Release succeeds only once a call has finished.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/core/qrv_rpcc.h"
#include "link/messages/qrv_messages.h"

namespace {

// Every call uses this request and response type pair; deliver_response refuses any other response
// type with QRV_RPC_TYPE_MISMATCH.
constexpr std::uint16_t kReq = qrv_msg_get_device_info_request_type;
constexpr std::uint16_t kResp = qrv_msg_get_device_info_response_type;

// Each test gets a fresh table starting at call id 1, with four entries and one 16-byte response
// slot per entry.
struct RpcClientTable : ::testing::Test {
  static constexpr std::uint16_t kEntries = 4;
  static constexpr std::uint16_t kSlot = 16;
  QrvRpcClientEntry entries[kEntries];
  // Sized to exactly kEntries * kSlot bytes; one byte less is refused by init.
  std::uint8_t area[kEntries * kSlot];
  QrvRpcClientTable table;

  void SetUp() override {
    // Zeroed so a test can show that a refused response copied nothing into the area.
    std::memset(area, 0, sizeof area);
    ASSERT_EQ(init(1), 0);
  }

  // Can be called again to reset the table over the same storage. first_id is the first call id
  // handed out, and 0 is taken as 1.
  int init(std::uint32_t first_id) {
    QrvRpcClientTableConfig c{entries, kEntries, area, sizeof area, kSlot, first_id};
    return qrv_rpcc_init(&table, &c);
  }

  // The deadline is now + timeout; a timeout of 0 never expires. On failure the EXPECT fires and
  // the id is 0, because alloc clears its out value on every refusal.
  std::uint32_t alloc(std::int32_t timeout = 100, std::uint32_t now = 0) {
    std::uint32_t id = 0;
    EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, timeout, now, &id), 0);
    return id;
  }

  // Returns 0xDEAD instead of a state when query refuses the id.
  std::uint32_t state(std::uint32_t id) {
    QrvRpcCallView v;
    if (qrv_rpcc_query(&table, id, &v) != 0) return 0xDEAD;
    return v.state;
  }

  // Sets only the fields the table reads. request_id is the link request id given to mark_sent,
  // not the call id.
  static QrvLinkEvent send_event(std::uint32_t kind, std::uint32_t request_id,
                                 std::int32_t error = 0) {
    QrvLinkEvent e{};
    e.kind = kind;
    e.request_id = request_id;
    e.error = error;
    return e;
  }
};

// Each case spoils one field of an otherwise valid config. A refused init must not set the magic,
// so the table stays unusable afterwards.
TEST_F(RpcClientTable, InitRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(QrvRpcClientTableConfig&)> spoil;
  };
  const Case cases[] = {
      {"null entries", [](auto& c) { c.entries = nullptr; }},
      {"zero entries", [](auto& c) { c.entry_count = 0; }},
      {"null area", [](auto& c) { c.response_area = nullptr; }},
      {"zero slot", [](auto& c) { c.slot_size = 0; }},
      {"area too small", [](auto& c) { c.area_size = kEntries * kSlot - 1; }},
  };
  for (const Case& k : cases) {
    QrvRpcClientTableConfig c{entries, kEntries, area, sizeof area, kSlot, 1};
    k.spoil(c);
    QrvRpcClientTable t{};
    // A fresh zeroed table is used each time, so a magic left behind can only come from this
    // failed init.
    EXPECT_EQ(qrv_rpcc_init(&t, &c), QRV_RPC_INVALID_ARGUMENT) << k.name;
    EXPECT_NE(t.magic, QRV_RPCC_MAGIC) << k.name;
  }
  EXPECT_EQ(qrv_rpcc_init(&table, nullptr), QRV_RPC_INVALID_ARGUMENT);
}

// Every function rejects a null table with QRV_RPC_INVALID_ARGUMENT and a zeroed,
// never-initialised table with QRV_RPC_NOT_INITIALISED.
TEST_F(RpcClientTable, EveryFunctionChecksTheHeaderFirst) {
  QrvRpcClientTable blank{};
  QrvLinkEvent ev = send_event(3, 1);
  QrvRpcCallView view;
  std::uint16_t count;
  std::uint32_t out;
  const std::function<int(QrvRpcClientTable*)> calls[] = {
      [&](QrvRpcClientTable* t) { return qrv_rpcc_alloc(t, kReq, kResp, 1, 0, &out); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_alloc_with_id(t, 5, kReq, kResp, 1, 0); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_mark_sent(t, 1, 1); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_on_link_event(t, &ev); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_deliver_response(t, kResp, 1, 0, "", 0); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_fail(t, 1, QRV_ERR_IO); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_cancel(t, 1); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_expire(t, 0, &count); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_next_timeout(t, 0, &out); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_query(t, 1, &view); },
      [&](QrvRpcClientTable* t) { return qrv_rpcc_release(t, 1); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(calls[i](nullptr), QRV_RPC_INVALID_ARGUMENT) << i;
    EXPECT_EQ(calls[i](&blank), QRV_RPC_NOT_INITIALISED) << i;
  }
  // The out pointer of an allocation is checked, and cleared, before the table.
  out = 77;
  // A null out pointer is refused even though the table is also bad, which shows the out pointer
  // is checked first.
  EXPECT_EQ(qrv_rpcc_alloc(&blank, kReq, kResp, 1, 0, nullptr), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_alloc(&blank, kReq, kResp, 1, 0, &out), QRV_RPC_NOT_INITIALISED);
  // The out value is zeroed although the call was refused for the table.
  EXPECT_EQ(out, 0u);
}

TEST_F(RpcClientTable, CallRunsFromAllocationToRelease) {
  // With first_id 1 the first allocation gets id 1 and lands in entries[0], which is checked at
  // the end.
  const std::uint32_t id = alloc(100, 10);
  ASSERT_EQ(id, 1u);
  EXPECT_EQ(state(id), QRV_CALL_ALLOCATED);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, id, 42), 0);
  EXPECT_EQ(state(id), QRV_CALL_SENT);
  // The event names link request id 42, so the call is found by that id rather than by its call
  // id.
  QrvLinkEvent done = send_event(3, 42);
  ASSERT_EQ(qrv_rpcc_on_link_event(&table, &done), 0);
  EXPECT_EQ(state(id), QRV_CALL_ACKNOWLEDGED);

  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, payload, sizeof payload), 0);
  QrvRpcCallView v;
  ASSERT_EQ(qrv_rpcc_query(&table, id, &v), 0);
  EXPECT_EQ(v.call_id, id);
  EXPECT_EQ(v.request_type, kReq);
  EXPECT_EQ(v.response_type, kResp);
  EXPECT_EQ(v.state, QRV_CALL_RESPONSE);
  EXPECT_EQ(v.link_request_id, 42u);
  // acknowledged is set by the send-done event and stays set after the response arrives.
  EXPECT_EQ(v.acknowledged, 1);
  EXPECT_EQ(v.response_length, sizeof payload);
  EXPECT_EQ(0, std::memcmp(v.response, payload, sizeof payload));

  ASSERT_EQ(qrv_rpcc_release(&table, id), 0);
  EXPECT_EQ(qrv_rpcc_query(&table, id, &v), QRV_RPC_NOT_FOUND);
  // Release clears the whole entry in the caller's array, not just its state.
  const QrvRpcClientEntry zero{};
  EXPECT_EQ(0, std::memcmp(&entries[0], &zero, sizeof zero));
}

// The response status is kept in response_status and error stays 0. This separates a peer's
// failure from a table-side error such as an oversize response.
TEST_F(RpcClientTable, NonZeroStatusFinishesAsFailedResponse) {
  const std::uint32_t id = alloc();
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, id, 7), 0);
  ASSERT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 4, "ab", 2), 0);
  QrvRpcCallView v;
  ASSERT_EQ(qrv_rpcc_query(&table, id, &v), 0);
  EXPECT_EQ(v.state, QRV_CALL_FAILED_RESPONSE);
  EXPECT_EQ(v.response_status, 4);
  EXPECT_EQ(v.error, 0);
}

// A response is accepted straight from SENT, skipping ACKNOWLEDGED.
TEST_F(RpcClientTable, ResponseBeforeItsAcknowledgementIsAccepted) {
  const std::uint32_t id = alloc();
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, id, 9), 0);
  ASSERT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, "x", 1), 0);
  EXPECT_EQ(state(id), QRV_CALL_RESPONSE);
  // The late acknowledgement belongs to no sent call any more and changes nothing.
  QrvLinkEvent late = send_event(3, 9);
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, &late), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(state(id), QRV_CALL_RESPONSE);
  EXPECT_EQ(qrv_rpcc_release(&table, id), 0);
}

TEST_F(RpcClientTable, TimeOutRacingAResponse) {
  // Expiry first: the late response is refused and the call stays timed out.
  const std::uint32_t a = alloc(50, 1000);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, a, 1), 0);
  std::uint32_t ms = 0;
  ASSERT_EQ(qrv_rpcc_next_timeout(&table, 1049, &ms), 0);
  EXPECT_EQ(ms, 1u);
  std::uint16_t n = 0;
  ASSERT_EQ(qrv_rpcc_expire(&table, 1049, &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(qrv_rpcc_expire(&table, 1050, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(state(a), QRV_CALL_TIMED_OUT);
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, a, 0, "late", 4), QRV_RPC_WRONG_STATE);
  QrvRpcCallView v;
  ASSERT_EQ(qrv_rpcc_query(&table, a, &v), 0);
  EXPECT_EQ(v.state, QRV_CALL_TIMED_OUT);
  // No byte of the late response was stored.
  EXPECT_EQ(v.response_length, 0u);
  QrvLinkEvent lateAck = send_event(3, 1);
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, &lateAck), QRV_RPC_NOT_FOUND);

  // Response first: a later expiry leaves the finished call alone.
  const std::uint32_t b = alloc(50, 1000);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, b, 2), 0);
  ASSERT_EQ(qrv_rpcc_deliver_response(&table, kResp, b, 0, "ok", 2), 0);
  ASSERT_EQ(qrv_rpcc_expire(&table, 5000, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(state(b), QRV_CALL_RESPONSE);
  // Only finished calls remain, so next_timeout reports 0xFFFFFFFF.
  ASSERT_EQ(qrv_rpcc_next_timeout(&table, 5000, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
}

TEST_F(RpcClientTable, ExpiryAcrossAClockWrap) {
  // The deadline 0xFFFFFFF0 + 0x20 wraps to 0x10. Expiry compares times modulo 2^32, so at 0x0F
  // one millisecond is still left. The call expires while still ALLOCATED, so expiry does not wait
  // for mark_sent.
  const std::uint32_t id = alloc(0x20, 0xFFFFFFF0u);
  const std::uint32_t none = alloc(0, 0xFFFFFFF0u);  // time-out 0: never expires
  std::uint32_t ms = 0;
  std::uint16_t n = 0;
  ASSERT_EQ(qrv_rpcc_next_timeout(&table, 0x0F, &ms), 0);
  EXPECT_EQ(ms, 1u);
  ASSERT_EQ(qrv_rpcc_expire(&table, 0x0F, &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(qrv_rpcc_expire(&table, 0x10, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(state(id), QRV_CALL_TIMED_OUT);
  // Half the clock range later, the timeout-0 call is still untouched.
  ASSERT_EQ(qrv_rpcc_expire(&table, 0x7FFFFFFF, &n), 0);
  EXPECT_EQ(state(none), QRV_CALL_ALLOCATED);
  ASSERT_EQ(qrv_rpcc_next_timeout(&table, 0x10, &ms), 0);
  // With only a call that has no deadline left, next_timeout again reports 0xFFFFFFFF.
  EXPECT_EQ(ms, 0xFFFFFFFFu);
}

TEST_F(RpcClientTable, LinkResultsSetTheLinkError) {
  struct Case {
    std::uint32_t kind;
    std::int32_t event_error;
    std::uint32_t state;
    std::int32_t link_error;
    std::uint8_t acknowledged;
  };
  // A send-done marks the call acknowledged. A timed-out or failed send ends it as LINK_FAILURE
  // with the event's own error, or with QRV_ERR_TIMED_OUT or QRV_ERR_DELIVERY_FAILED when the
  // event carries 0.
  const Case cases[] = {
      {QRV_LINK_EVENT_SEND_DONE, 0, QRV_CALL_ACKNOWLEDGED, 0, 1},
      {QRV_LINK_EVENT_SEND_TIMED_OUT, 0, QRV_CALL_LINK_FAILURE, QRV_ERR_TIMED_OUT, 0},
      {QRV_LINK_EVENT_SEND_FAILED, 0, QRV_CALL_LINK_FAILURE, QRV_ERR_DELIVERY_FAILED, 0},
      {QRV_LINK_EVENT_SEND_TIMED_OUT, QRV_ERR_IO, QRV_CALL_LINK_FAILURE, QRV_ERR_IO, 0},
      {QRV_LINK_EVENT_SEND_FAILED, QRV_ERR_CLOSED, QRV_CALL_LINK_FAILURE, QRV_ERR_CLOSED, 0},
  };
  for (const Case& c : cases) {
    // Re-initialising gives each case call id 1 again and leaves link request id 11 unused.
    ASSERT_EQ(init(1), 0);
    const std::uint32_t id = alloc();
    ASSERT_EQ(qrv_rpcc_mark_sent(&table, id, 11), 0);
    QrvLinkEvent ev = send_event(c.kind, 11, c.event_error);
    ASSERT_EQ(qrv_rpcc_on_link_event(&table, &ev), 0) << c.kind;
    QrvRpcCallView v;
    ASSERT_EQ(qrv_rpcc_query(&table, id, &v), 0);
    EXPECT_EQ(v.state, c.state) << c.kind << " " << c.event_error;
    EXPECT_EQ(v.link_error, c.link_error) << c.kind << " " << c.event_error;
    EXPECT_EQ(v.acknowledged, c.acknowledged);
  }
  // Event kind 2 is not a send result and is refused.
  QrvLinkEvent bad = send_event(2, 11);
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, &bad), QRV_RPC_INVALID_ARGUMENT);
  bad = send_event(3, 0);  // an unreliable completion
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, &bad), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, nullptr), QRV_RPC_INVALID_ARGUMENT);
}

TEST_F(RpcClientTable, IdsAscendAndSkipHeldOnes) {
  // Ids come from a counter that steps past ids still held and never returns to a lower free id.
  ASSERT_EQ(init(0), 0);  // 0 is taken as 1
  EXPECT_EQ(alloc(), 1u);
  EXPECT_EQ(alloc(), 2u);
  ASSERT_EQ(qrv_rpcc_alloc_with_id(&table, 3, kReq, kResp, 10, 0), 0);
  EXPECT_EQ(alloc(), 4u);  // 3 is held
  EXPECT_EQ(qrv_rpcc_alloc_with_id(&table, 2, kReq, kResp, 10, 0), QRV_RPC_DUPLICATE);
  std::uint32_t id = 99;
  // With all four entries held, alloc refuses and still zeroes the out id.
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, 10, 0, &id), QRV_RPC_TABLE_FULL);
  EXPECT_EQ(id, 0u);
  // An explicit id is refused when the table is full too, even though 50 is unused.
  EXPECT_EQ(qrv_rpcc_alloc_with_id(&table, 50, kReq, kResp, 10, 0), QRV_RPC_TABLE_FULL);

  // A released id is not handed out again until the counter comes back to it.
  ASSERT_EQ(qrv_rpcc_cancel(&table, 1), 0);
  // Entry 1 is free again, but the counter has moved past it, so the next id is 5.
  ASSERT_EQ(qrv_rpcc_release(&table, 1), 0);
  EXPECT_EQ(alloc(), 5u);
}

TEST_F(RpcClientTable, IdSpaceRunsOut) {
  // Only two of the four entries end up used, so exhaustion here comes from the id counter, not
  // from a lack of space.
  ASSERT_EQ(init(0xFFFFFFFEu), 0);
  ASSERT_EQ(qrv_rpcc_alloc_with_id(&table, 0xFFFFFFFFu, kReq, kResp, 10, 0), 0);
  // 0xFFFFFFFE is free; the next try would be held 0xFFFFFFFF and then wrap.
  EXPECT_EQ(alloc(), 0xFFFFFFFEu);
  std::uint32_t id = 5;
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, 10, 0, &id), QRV_RPC_ID_EXHAUSTED);
  EXPECT_EQ(id, 0u);

  // Once 0xFFFFFFFF has been handed out, automatic allocation stays exhausted even after that call
  // is released. Both tries fail, so the state is sticky.
  ASSERT_EQ(init(0xFFFFFFFFu), 0);
  EXPECT_EQ(alloc(), 0xFFFFFFFFu);
  ASSERT_EQ(qrv_rpcc_cancel(&table, 0xFFFFFFFFu), 0);
  ASSERT_EQ(qrv_rpcc_release(&table, 0xFFFFFFFFu), 0);
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, 10, 0, &id), QRV_RPC_ID_EXHAUSTED);
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, 10, 0, &id), QRV_RPC_ID_EXHAUSTED);
  // Explicit ids are still accepted after the counter is exhausted.
  EXPECT_EQ(qrv_rpcc_alloc_with_id(&table, 7, kReq, kResp, 10, 0), 0);
}

TEST_F(RpcClientTable, AllocationRefusesBadArguments) {
  std::uint32_t id = 0;
  // Type 0 and negative timeouts are refused for both forms of allocation, and call id 0 is
  // refused for the explicit form.
  EXPECT_EQ(qrv_rpcc_alloc(&table, 0, kResp, 1, 0, &id), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, 0, 1, 0, &id), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_alloc(&table, kReq, kResp, -1, 0, &id), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_alloc_with_id(&table, 0, kReq, kResp, 1, 0), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_alloc_with_id(&table, 3, kReq, kResp, -5, 0), QRV_RPC_INVALID_ARGUMENT);
  // Failed allocations do not advance the id counter.
  EXPECT_EQ(alloc(), 1u);
}

TEST_F(RpcClientTable, ResponseMustFitItsSlot) {
  std::uint8_t big[kSlot + 1];
  std::memset(big, 0xAB, sizeof big);
  const std::uint32_t fits = alloc();
  const std::uint32_t over = alloc();
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, fits, 1), 0);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, over, 2), 0);
  // Exactly kSlot bytes fit, since the limit is inclusive.
  ASSERT_EQ(qrv_rpcc_deliver_response(&table, kResp, fits, 0, big, kSlot), 0);
  // One byte over is refused, and the call is finished as FAILED_RESPONSE with error set, so
  // release can then free it.
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, over, 0, big, kSlot + 1),
            QRV_RPC_RESPONSE_TOO_LARGE);
  QrvRpcCallView v;
  ASSERT_EQ(qrv_rpcc_query(&table, over, &v), 0);
  EXPECT_EQ(v.state, QRV_CALL_FAILED_RESPONSE);
  EXPECT_EQ(v.error, QRV_RPC_RESPONSE_TOO_LARGE);
  EXPECT_EQ(v.response_length, 0u);
  // Nothing of the refused response was copied.
  EXPECT_EQ(area[kSlot], 0);
  EXPECT_EQ(area[2 * kSlot], 0);
}

TEST_F(RpcClientTable, ResponsesAreMatchedToTheirCall) {
  const std::uint32_t id = alloc();
  // Not yet sent: refused and unchanged.
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, "x", 1), QRV_RPC_WRONG_STATE);
  EXPECT_EQ(state(id), QRV_CALL_ALLOCATED);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, id, 3), 0);
  // Once a call is sent, response type, call id, payload pointer and the zero id are each checked
  // before any change, so the call stays SENT.
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp + 2, id, 0, "x", 1), QRV_RPC_TYPE_MISMATCH);
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, id + 1, 0, "x", 1), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, nullptr, 1), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, 0, 0, "x", 1), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(state(id), QRV_CALL_SENT);
  // A null payload is accepted when its length is 0.
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, nullptr, 0), 0);  // empty response
  EXPECT_EQ(state(id), QRV_CALL_RESPONSE);
}

TEST_F(RpcClientTable, MarkSentRules) {
  const std::uint32_t a = alloc();
  const std::uint32_t b = alloc();
  // Link request id 0 is refused, and a link id already held by another sent call is refused as a
  // duplicate without touching that call.
  EXPECT_EQ(qrv_rpcc_mark_sent(&table, a, 0), QRV_RPC_INVALID_ARGUMENT);
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, a, 8), 0);
  EXPECT_EQ(qrv_rpcc_mark_sent(&table, b, 8), QRV_RPC_DUPLICATE);
  EXPECT_EQ(state(b), QRV_CALL_ALLOCATED);
  // A call can be marked sent only once.
  EXPECT_EQ(qrv_rpcc_mark_sent(&table, a, 9), QRV_RPC_WRONG_STATE);
  EXPECT_EQ(qrv_rpcc_mark_sent(&table, 77, 9), QRV_RPC_NOT_FOUND);
}

TEST_F(RpcClientTable, FinishingOperationsRespectTheState) {
  const std::uint32_t id = alloc();
  EXPECT_EQ(qrv_rpcc_release(&table, id), QRV_RPC_WRONG_STATE);  // unfinished
  // fail needs a non-zero error. From ALLOCATED it records the error as the link error, for a
  // frame the link refused to take.
  EXPECT_EQ(qrv_rpcc_fail(&table, id, 0), QRV_RPC_INVALID_ARGUMENT);
  ASSERT_EQ(qrv_rpcc_fail(&table, id, QRV_ERR_IO), 0);  // the link refused the frame
  QrvRpcCallView v;
  ASSERT_EQ(qrv_rpcc_query(&table, id, &v), 0);
  EXPECT_EQ(v.state, QRV_CALL_LINK_FAILURE);
  EXPECT_EQ(v.link_error, QRV_ERR_IO);
  // A finished call can no longer be cancelled or failed, only released.
  EXPECT_EQ(qrv_rpcc_cancel(&table, id), QRV_RPC_WRONG_STATE);  // finished
  EXPECT_EQ(qrv_rpcc_fail(&table, id, QRV_ERR_IO), QRV_RPC_WRONG_STATE);
  EXPECT_EQ(qrv_rpcc_release(&table, id), 0);

  // Acknowledged calls can be cancelled but not failed.
  const std::uint32_t b = alloc();
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, b, 4), 0);
  QrvLinkEvent done = send_event(3, 4);
  ASSERT_EQ(qrv_rpcc_on_link_event(&table, &done), 0);
  // After acknowledgement, fail is refused but cancel is still allowed, and a cancelled call
  // refuses any response.
  EXPECT_EQ(qrv_rpcc_fail(&table, b, QRV_ERR_IO), QRV_RPC_WRONG_STATE);
  ASSERT_EQ(qrv_rpcc_cancel(&table, b), 0);
  EXPECT_EQ(state(b), QRV_CALL_CANCELLED);
  EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, b, 0, "x", 1), QRV_RPC_WRONG_STATE);
  EXPECT_EQ(qrv_rpcc_release(&table, b), 0);
}

TEST_F(RpcClientTable, StaleAndForeignIdsAreRefusedWithoutEffect) {
  QrvRpcClientEntry other_entries[2];
  std::uint8_t other_area[2 * kSlot];
  QrvRpcClientTable other;
  // This table's ids start at 1000, so its first id was never held by the fixture's table, whose
  // ids start at 1.
  QrvRpcClientTableConfig oc{other_entries, 2, other_area, sizeof other_area, kSlot, 1000};
  ASSERT_EQ(qrv_rpcc_init(&other, &oc), 0);
  std::uint32_t foreign = 0;
  ASSERT_EQ(qrv_rpcc_alloc(&other, kReq, kResp, 10, 0, &foreign), 0);

  const std::uint32_t live = alloc();
  ASSERT_EQ(qrv_rpcc_mark_sent(&table, live, 5), 0);
  const std::uint32_t stale = alloc();
  ASSERT_EQ(qrv_rpcc_cancel(&table, stale), 0);
  ASSERT_EQ(qrv_rpcc_release(&table, stale), 0);

  // A byte snapshot of every entry proves that none of the refused calls below changed any state.
  std::uint8_t before[sizeof entries];
  std::memcpy(before, entries, sizeof entries);
  QrvRpcCallView v;
  for (std::uint32_t id : {stale, foreign}) {
    EXPECT_EQ(qrv_rpcc_mark_sent(&table, id, 6), QRV_RPC_NOT_FOUND);
    EXPECT_EQ(qrv_rpcc_deliver_response(&table, kResp, id, 0, "x", 1), QRV_RPC_NOT_FOUND);
    EXPECT_EQ(qrv_rpcc_fail(&table, id, QRV_ERR_IO), QRV_RPC_NOT_FOUND);
    EXPECT_EQ(qrv_rpcc_cancel(&table, id), QRV_RPC_NOT_FOUND);
    EXPECT_EQ(qrv_rpcc_query(&table, id, &v), QRV_RPC_NOT_FOUND);
    EXPECT_EQ(qrv_rpcc_release(&table, id), QRV_RPC_NOT_FOUND);
  }
  // No sent call uses link request id 6; the live call uses 5.
  QrvLinkEvent unknown = send_event(3, 6);
  EXPECT_EQ(qrv_rpcc_on_link_event(&table, &unknown), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(0, std::memcmp(before, entries, sizeof entries));
}

}  // namespace
