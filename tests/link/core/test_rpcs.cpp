/*
 * Tests the server-side RPC table (qrv_rpcs_*). The table admits requests keyed by call id and
 * peer session and sorts repeats into in-progress, conflict or stored outcomes. It holds each
 * response in a fixed slot until the link has sent it, then caches it so that a repeat gets it
 * again without being executed again. The RpcServerTable fixture backs the table with two
 * in-flight entries, two records and a response area of two 8-byte slots, and tests may
 * re-initialise it with other eviction and time-out settings. The tests check the outcome codes
 * and also read the active flags and record states of the backing arrays directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/core/qrv_rpcs.h"
#include "link/messages/qrv_messages.h"

namespace {

// Every identity built by ident() carries this request and response type pair, so a different pair
// under the same key is a conflict.
constexpr std::uint16_t kReq = qrv_msg_acquire_control_lease_request_type;
constexpr std::uint16_t kResp = qrv_msg_acquire_control_lease_response_type;
// Two distinct nonzero peer session ids; set_peer_session and purge_session refuse 0.
constexpr std::uint64_t kPeerA = 0xA1;
constexpr std::uint64_t kPeerB = 0xB2;

// The key is call id plus peer, and the hash tells whether a repeat under that key is the same
// request. The positional order is call id, request type, response type, hash, peer.
QrvRpcIdentity ident(std::uint32_t call_id, std::uint64_t hash = 0x1111,
                     std::uint64_t peer = kPeerA) {
  return QrvRpcIdentity{call_id, kReq, kResp, hash, peer};
}

// Only kind and request id are filled. The tests use kind 3 and kind 4 as completed sends that
// move a record to cached, and kind 1 as a kind that on_link_event refuses.
QrvLinkEvent send_event(std::uint32_t kind, std::uint32_t request_id) {
  QrvLinkEvent e{};
  e.kind = kind;
  e.request_id = request_id;
  return e;
}

// Collects the link request ids handed to the send-cancel callback during a peer change; `user`
// must point at the Cancelled instance.
struct Cancelled {
  std::vector<std::uint32_t> ids;
  static void record(void* user, std::uint32_t link_request_id) {
    static_cast<Cancelled*>(user)->ids.push_back(link_request_id);
  }
};

struct RpcServerTable : ::testing::Test {
  // Table capacities; kSlot is the per-record response slot, so a response longer than 8 bytes is
  // refused.
  static constexpr std::uint16_t kInFlight = 2;
  static constexpr std::uint16_t kRecords = 2;
  static constexpr std::uint16_t kSlot = 8;
  QrvRpcInFlight in_flight[kInFlight];
  QrvRpcRequestRecord records[kRecords];
  // Sized exactly records times slot; init refuses an area even one byte smaller.
  std::uint8_t area[kRecords * kSlot];
  QrvRpcServerTable table;

  // evict must be 0 or 1, and time-outs are milliseconds that must not be negative. An in-flight
  // time-out of 0 disables in-flight expiry.
  QrvRpcServerTableConfig config(std::uint32_t evict = 0, std::int32_t in_flight_timeout = 100,
                                 std::int32_t cache_timeout = 1000) {
    return QrvRpcServerTableConfig{in_flight,   kInFlight, records,           kRecords,      area,
                                   sizeof area, kSlot,     in_flight_timeout, cache_timeout, evict};
  }

  void SetUp() override { init(); }

  // Re-initialising over the same arrays resets them, including the ordinal counter. An ASSERT
  // failure here returns only from this helper, not from the test.
  void init(std::uint32_t evict = 0, std::int32_t in_flight_timeout = 100,
            std::int32_t cache_timeout = 1000) {
    QrvRpcServerTableConfig c = config(evict, in_flight_timeout, cache_timeout);
    ASSERT_EQ(qrv_rpcs_init(&table, &c), 0);
  }

  struct Admission {
    int rc;
    std::uint32_t outcome;
    QrvRpcTicket ticket;
    QrvRpcResponseRef response;
  };

  // The outcome is preset to 0xFF so that a check sees a value the call never wrote rather than
  // leftover memory.
  Admission admit(const QrvRpcIdentity& id, std::uint32_t now = 0) {
    Admission a{};
    a.outcome = 0xFF;
    a.rc = qrv_rpcs_admit_request(&table, &id, now, &a.outcome, &a.ticket, &a.response);
    return a;
  }

  // Admits a request and runs it through to a cached response; returns its ticket.
  QrvRpcTicket cache(const QrvRpcIdentity& id, std::uint32_t link_request_id,
                     std::uint32_t now = 0) {
    // Walks the full server path: admitted (new), stored (ready), taken (sending), marked sent
    // under the link id, then a kind-3 link event for that id moves the record to cached.
    Admission a = admit(id, now);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.outcome, QRV_ADMIT_NEW);
    EXPECT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, "resp", 4, now), 0);
    QrvRpcResponseRef ref;
    EXPECT_EQ(qrv_rpcs_take_response(&table, &ref), 0);
    EXPECT_EQ(qrv_rpcs_mark_response_sent(&table, &ref, link_request_id), 0);
    QrvLinkEvent ev = send_event(3, link_request_id);
    EXPECT_EQ(qrv_rpcs_on_link_event(&table, &ev), 0);
    return a.ticket;
  }

  // Counts live entries through their active flags, independent of the table's own bookkeeping.
  int active_records() const {
    int n = 0;
    for (const auto& r : records) n += r.active;
    return n;
  }
  int active_in_flight() const {
    int n = 0;
    for (const auto& f : in_flight) n += f.active;
    return n;
  }
};

// Each case spoils one field of an otherwise valid config. The magic check shows a failed init
// leaves the header unmarked, so later calls report the table as not initialised.
TEST_F(RpcServerTable, InitRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(QrvRpcServerTableConfig&)> spoil;
  };
  const Case cases[] = {
      {"null in-flight", [](auto& c) { c.in_flight = nullptr; }},
      {"null records", [](auto& c) { c.records = nullptr; }},
      {"null area", [](auto& c) { c.response_area = nullptr; }},
      {"zero in-flight", [](auto& c) { c.in_flight_count = 0; }},
      {"zero records", [](auto& c) { c.record_count = 0; }},
      {"zero slot", [](auto& c) { c.slot_size = 0; }},
      {"negative in-flight time-out", [](auto& c) { c.in_flight_timeout = -1; }},
      {"negative cache time-out", [](auto& c) { c.cache_timeout = INT32_MIN; }},
      {"evict 2", [](auto& c) { c.evict = 2; }},
      {"area too small", [](auto& c) { c.area_size = kRecords * kSlot - 1; }},
  };
  for (const Case& k : cases) {
    QrvRpcServerTableConfig c = config();
    k.spoil(c);
    QrvRpcServerTable t{};
    EXPECT_EQ(qrv_rpcs_init(&t, &c), QRV_RPC_INVALID_ARGUMENT) << k.name;
    EXPECT_NE(t.magic, QRV_RPCS_MAGIC) << k.name;
  }
}

// Each call rejects a null table as an invalid argument and a zeroed table as not initialised.
// `current` staying 0 shows set_peer_session writes nothing when it refuses.
TEST_F(RpcServerTable, EveryFunctionChecksTheHeaderFirst) {
  QrvRpcServerTable blank{};
  QrvRpcIdentity id = ident(1);
  QrvRpcTicket ticket{id, 1};
  QrvRpcResponseRef ref{};
  QrvLinkEvent ev = send_event(3, 1);
  QrvPeerSessionChange change;
  QrvPurgeCounts counts;
  std::uint64_t current = 0;
  std::uint32_t out;
  std::uint16_t count;
  const std::function<int(QrvRpcServerTable*)> calls[] = {
      [&](QrvRpcServerTable* t) { return qrv_rpcs_admit_request(t, &id, 0, &out, &ticket, &ref); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_finish_request(t, &ticket); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_store_response(t, &ticket, 0, "x", 1, 0); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_take_expired(t, 0, &ticket); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_take_response(t, &ref); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_requeue_response(t, &ref); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_mark_response_sent(t, &ref, 1); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_drop_response(t, &ref); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_on_link_event(t, &ev); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_expire(t, 0, &count); },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_next_timeout(t, 0, &out); },
      [&](QrvRpcServerTable* t) {
        return qrv_rpcs_set_peer_session(t, &current, 5, nullptr, nullptr, &change);
      },
      [&](QrvRpcServerTable* t) { return qrv_rpcs_purge_session(t, 5, nullptr, nullptr, &counts); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(calls[i](nullptr), QRV_RPC_INVALID_ARGUMENT) << i;
    EXPECT_EQ(calls[i](&blank), QRV_RPC_NOT_INITIALISED) << i;
  }
  EXPECT_EQ(current, 0u);
}

// The first new admission gets ordinal 1. Repeats return ordinal 0 and take no extra in-flight
// entry or record.
TEST_F(RpcServerTable, AdmissionRecognisesRepeats) {
  Admission first = admit(ident(7), 10);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(first.outcome, QRV_ADMIT_NEW);
  EXPECT_EQ(first.ticket.ordinal, 1u);
  const QrvRpcIdentity seven = ident(7);
  EXPECT_TRUE(qrv_rpcs_same_identity(&first.ticket.identity, &seven));

  struct Case {
    const char* name;
    QrvRpcIdentity id;
    std::uint32_t outcome;
  };
  const Case cases[] = {
      {"same request in progress", ident(7), QRV_ADMIT_IN_PROGRESS},
      {"same key, other hash", ident(7, 0x2222), QRV_ADMIT_CONFLICT},
      {"same key, other types", QrvRpcIdentity{7, 0x6215, 0x6216, 0x1111, kPeerA},
       QRV_ADMIT_CONFLICT},
  };
  for (const Case& c : cases) {
    Admission a = admit(c.id, 20);
    ASSERT_EQ(a.rc, 0) << c.name;
    EXPECT_EQ(a.outcome, c.outcome) << c.name;
    EXPECT_EQ(a.ticket.ordinal, 0u) << c.name;
    EXPECT_EQ(active_in_flight(), 1) << c.name;
    EXPECT_EQ(active_records(), 1) << c.name;
  }
  // Same call id from another peer is another key.
  Admission other = admit(ident(7, 0x1111, kPeerB), 20);
  EXPECT_EQ(other.outcome, QRV_ADMIT_NEW);
  // Ordinals count new admissions across keys, so this second new key gets 2.
  EXPECT_EQ(other.ticket.ordinal, 2u);

  QrvRpcIdentity zero_type = ident(8);
  zero_type.response_type = 0;
  // A zero response type, a zero call id and a null response output are all refused before any
  // lookup.
  EXPECT_EQ(admit(zero_type).rc, QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(admit(ident(0)).rc, QRV_RPC_INVALID_ARGUMENT);
  std::uint32_t outcome;
  QrvRpcTicket t;
  QrvRpcIdentity id = ident(9);
  EXPECT_EQ(qrv_rpcs_admit_request(&table, &id, 0, &outcome, &t, nullptr),
            QRV_RPC_INVALID_ARGUMENT);
}

// With both in-flight entries taken, a third key fails with TABLE_FULL, yet held keys are still
// matched as in-progress or conflict.
TEST_F(RpcServerTable, FullTableStillRecognisesRepeats) {
  ASSERT_EQ(admit(ident(1)).outcome, QRV_ADMIT_NEW);
  ASSERT_EQ(admit(ident(2)).outcome, QRV_ADMIT_NEW);
  EXPECT_EQ(admit(ident(3)).rc, QRV_RPC_TABLE_FULL);
  EXPECT_EQ(admit(ident(2)).outcome, QRV_ADMIT_IN_PROGRESS);
  EXPECT_EQ(admit(ident(2, 0x3333)).outcome, QRV_ADMIT_CONFLICT);
}

// Finishing frees both the in-flight entry and the record, so the key is unknown afterwards and a
// second finish is NOT_FOUND.
TEST_F(RpcServerTable, FinishWithoutResponseForgetsTheRequest) {
  Admission a = admit(ident(4));
  ASSERT_EQ(qrv_rpcs_finish_request(&table, &a.ticket), 0);
  EXPECT_EQ(active_in_flight(), 0);
  EXPECT_EQ(active_records(), 0);
  EXPECT_EQ(qrv_rpcs_finish_request(&table, &a.ticket), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(admit(ident(4)).outcome, QRV_ADMIT_NEW);  // executed again: nothing was answered

  QrvRpcTicket bad = a.ticket;
  bad.ordinal = 0;
  // Ordinal 0 never names an admission and is refused as an argument. A changed hash simply
  // matches nothing.
  EXPECT_EQ(qrv_rpcs_finish_request(&table, &bad), QRV_RPC_INVALID_ARGUMENT);
  bad = a.ticket;
  bad.identity.request_hash ^= 1;  // a forged ticket
  EXPECT_EQ(qrv_rpcs_finish_request(&table, &bad), QRV_RPC_NOT_FOUND);
}

// Status 3 is stored alongside the bytes and comes back both in the repeat's reference and in
// take_response.
TEST_F(RpcServerTable, StoredResponseIsReadyToSend) {
  Admission a = admit(ident(5), 0);
  ASSERT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 3, "abcd", 4, 10), 0);
  EXPECT_EQ(active_in_flight(), 0);  // storing finishes the request
  EXPECT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 3, "abcd", 4, 10), QRV_RPC_NOT_FOUND);
  std::uint32_t ms = 0;
  // next_timeout reports 0 whenever a response is ready, so the caller polls take_response at
  // once.
  ASSERT_EQ(qrv_rpcs_next_timeout(&table, 10, &ms), 0);
  EXPECT_EQ(ms, 0u);  // a response is ready to send

  // A repeat before the send gets the stored response without re-arming anything.
  Admission early = admit(ident(5), 11);
  EXPECT_EQ(early.outcome, QRV_ADMIT_STORED);
  EXPECT_EQ(early.response.response_status, 3);
  EXPECT_EQ(records[0].state, QRV_SERVER_READY);

  QrvRpcResponseRef ref;
  ASSERT_EQ(qrv_rpcs_take_response(&table, &ref), 0);
  EXPECT_EQ(ref.response_length, 4u);
  EXPECT_EQ(ref.response_status, 3);
  EXPECT_EQ(0, std::memcmp(ref.response, "abcd", 4));
  // Only one response was ready and it is now sending, so a second take finds nothing.
  EXPECT_EQ(qrv_rpcs_take_response(&table, &ref), QRV_RPC_NOT_FOUND);

  // A reference that does not match its record exactly is refused.
  QrvRpcResponseRef forged = early.response;
  forged.response_length = 3;
  EXPECT_EQ(qrv_rpcs_requeue_response(&table, &forged), QRV_RPC_NOT_FOUND);
  forged = early.response;
  // Points at the second record's slot; records[0] owns the first slot, so the pointer no longer
  // matches the record.
  forged.response = area + kSlot;
  EXPECT_EQ(qrv_rpcs_mark_response_sent(&table, &forged, 5), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(records[0].state, QRV_SERVER_SENDING);
}

// Walks the retry path: requeue returns a sending response to ready, and the second requeue is
// WRONG_STATE because it is no longer sending.
TEST_F(RpcServerTable, CachedResponseIsResentForARepeat) {
  Admission a = admit(ident(5), 0);
  ASSERT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, "abcd", 4, 0), 0);
  QrvRpcResponseRef ref;
  ASSERT_EQ(qrv_rpcs_take_response(&table, &ref), 0);
  // Refused by the link, then retried.
  ASSERT_EQ(qrv_rpcs_requeue_response(&table, &ref), 0);
  EXPECT_EQ(qrv_rpcs_requeue_response(&table, &ref), QRV_RPC_WRONG_STATE);
  ASSERT_EQ(qrv_rpcs_take_response(&table, &ref), 0);
  ASSERT_EQ(qrv_rpcs_mark_response_sent(&table, &ref, 21), 0);
  // Once marked sent, the response waits on link id 21, and a second mark is refused.
  EXPECT_EQ(qrv_rpcs_mark_response_sent(&table, &ref, 22), QRV_RPC_WRONG_STATE);
  QrvLinkEvent ev = send_event(4, 21);  // a timed-out send caches it all the same
  ASSERT_EQ(qrv_rpcs_on_link_event(&table, &ev), 0);
  // The first event consumed link id 21, so the same event again matches nothing.
  EXPECT_EQ(qrv_rpcs_on_link_event(&table, &ev), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(records[0].state, QRV_SERVER_CACHED);

  Admission repeat = admit(ident(5), 50);
  ASSERT_EQ(repeat.rc, 0);
  EXPECT_EQ(repeat.outcome, QRV_ADMIT_STORED);
  EXPECT_EQ(repeat.response.ordinal, a.ticket.ordinal);
  EXPECT_EQ(0, std::memcmp(repeat.response.response, "abcd", 4));
  EXPECT_EQ(records[0].state, QRV_SERVER_READY);
  EXPECT_EQ(active_in_flight(), 0);  // nothing is executed again

  QrvRpcResponseRef resend;
  ASSERT_EQ(qrv_rpcs_take_response(&table, &resend), 0);
  EXPECT_EQ(resend.ordinal, a.ticket.ordinal);
  // The resend hands out the same slot pointer and ordinal; the cached bytes are not copied
  // elsewhere.
  EXPECT_EQ(resend.response, repeat.response.response);

  // A different request under the same key is a conflict, never the stored response.
  EXPECT_EQ(admit(ident(5, 0x9999), 60).outcome, QRV_ADMIT_CONFLICT);
}

TEST_F(RpcServerTable, ResponsesGoOutOldestFirst) {
  // Zero time-outs keep expiry out of the ordering checks.
  init(0, 0, 0);
  Admission a = admit(ident(1));
  Admission b = admit(ident(2));
  ASSERT_EQ(qrv_rpcs_store_response(&table, &b.ticket, 0, "b", 1, 0), 0);
  ASSERT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, "a", 1, 0), 0);
  QrvRpcResponseRef r1, r2;
  // b was stored first, but call 1 comes out first: take_response follows admission order
  // (ordinal), not store order.
  ASSERT_EQ(qrv_rpcs_take_response(&table, &r1), 0);
  ASSERT_EQ(qrv_rpcs_take_response(&table, &r2), 0);
  EXPECT_EQ(r1.identity.call_id, 1u);
  EXPECT_EQ(r2.identity.call_id, 2u);
  ASSERT_EQ(qrv_rpcs_mark_response_sent(&table, &r1, 30), 0);
  // Link id 30 is already bound to r1, so it cannot be reused; link id 0 is refused outright.
  EXPECT_EQ(qrv_rpcs_mark_response_sent(&table, &r2, 30), QRV_RPC_DUPLICATE);
  EXPECT_EQ(qrv_rpcs_mark_response_sent(&table, &r2, 0), QRV_RPC_INVALID_ARGUMENT);
  ASSERT_EQ(qrv_rpcs_drop_response(&table, &r2), 0);
  EXPECT_EQ(qrv_rpcs_drop_response(&table, &r2), QRV_RPC_NOT_FOUND);
  // Dropping r2 frees its record, leaving only r1 awaiting its send result.
  EXPECT_EQ(active_records(), 1);
}

// A failed store leaves the request handling and in flight, so the handler can retry; exactly
// kSlot bytes fit.
TEST_F(RpcServerTable, StoreResponseRules) {
  Admission a = admit(ident(1));
  std::uint8_t big[kSlot + 1] = {};
  EXPECT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, big, kSlot + 1, 0),
            QRV_RPC_RESPONSE_TOO_LARGE);
  EXPECT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, nullptr, 1, 0), QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(records[0].state, QRV_SERVER_HANDLING);
  EXPECT_EQ(active_in_flight(), 1);
  EXPECT_EQ(qrv_rpcs_store_response(&table, &a.ticket, 0, big, kSlot, 0), 0);
}

TEST_F(RpcServerTable, EvictionDropsTheOldestCachedResponse) {
  // Each pass re-initialises, so the ordinal counter restarts and five.ordinal is 5 in both
  // passes.
  for (std::uint32_t evict : {1u, 0u}) {
    init(evict);
    // Ordinals 1..4 are used up by requests finished without a response.
    for (std::uint32_t i = 0; i < 4; ++i) {
      Admission x = admit(ident(100 + i));
      ASSERT_EQ(qrv_rpcs_finish_request(&table, &x.ticket), 0);
    }
    // Ordinals 1 to 4 are used above, so this gets 5; three more finished requests use 6 to 8, and
    // cache(ident(11)) gets 9. Both records are then cached.
    const QrvRpcTicket five = cache(ident(10), 1);
    for (std::uint32_t i = 0; i < 3; ++i) {
      Admission x = admit(ident(200 + i));
      ASSERT_EQ(qrv_rpcs_finish_request(&table, &x.ticket), 0);
    }
    const QrvRpcTicket nine = cache(ident(11), 2);
    ASSERT_EQ(five.ordinal, 5u);
    ASSERT_EQ(nine.ordinal, 9u);

    Admission fresh = admit(ident(12));
    // A new key needs a record. With evict 1, the cached record with the lowest ordinal (5) is
    // dropped. With evict 0, admission fails with NOTHING_EVICTABLE, takes no in-flight entry, and
    // call 10 stays stored.
    if (evict == 1) {
      ASSERT_EQ(fresh.rc, 0);
      EXPECT_EQ(fresh.outcome, QRV_ADMIT_NEW);
      EXPECT_EQ(admit(ident(11)).outcome, QRV_ADMIT_STORED);  // ordinal 9 survived
      for (const auto& r : records) EXPECT_NE(r.identity.call_id, 10u);
    } else {
      EXPECT_EQ(fresh.rc, QRV_RPC_NOTHING_EVICTABLE);
      EXPECT_EQ(active_in_flight(), 0);
      EXPECT_EQ(admit(ident(10)).outcome, QRV_ADMIT_STORED);
    }
  }
}

TEST_F(RpcServerTable, CacheTimeOutDropsResponses) {
  // With a 1000 ms cache time-out, these responses cached at 0 and 500 expire at 1000 and 1500.
  cache(ident(1), 1, 0);
  cache(ident(2), 2, 500);
  std::uint32_t ms = 0;
  ASSERT_EQ(qrv_rpcs_next_timeout(&table, 900, &ms), 0);
  // At 900 the earliest expiry, 1000, is 100 ms away.
  EXPECT_EQ(ms, 100u);
  // Lazily during admission: the expired repeat is admitted as new.
  Admission late = admit(ident(1), 1000);
  ASSERT_EQ(late.rc, 0);
  EXPECT_EQ(late.outcome, QRV_ADMIT_NEW);
  // Preset to 9 so the check proves expire writes 0 when nothing is due.
  std::uint16_t dropped = 9;
  ASSERT_EQ(qrv_rpcs_expire(&table, 1499, &dropped), 0);
  EXPECT_EQ(dropped, 0);
  // Expiry is inclusive: at 1499 nothing goes, at exactly 1500 call 2's record is dropped.
  ASSERT_EQ(qrv_rpcs_expire(&table, 1500, &dropped), 0);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(admit(ident(2), 1500).outcome, QRV_ADMIT_NEW);
}

TEST_F(RpcServerTable, InFlightTimeOutIsReportedOnce) {
  // Deadline is 0xFFFFFFC0 + 100 ms, which wraps to 0x24. At 0x20, 4 ms remain, and 0x23 is still
  // too early.
  Admission a = admit(ident(1), 0xFFFFFFC0u);  // across a clock wrap
  std::uint32_t ms = 0;
  ASSERT_EQ(qrv_rpcs_next_timeout(&table, 0x20, &ms), 0);
  EXPECT_EQ(ms, 4u);
  QrvRpcTicket t;
  EXPECT_EQ(qrv_rpcs_take_expired(&table, 0x23, &t), QRV_RPC_NOT_FOUND);
  ASSERT_EQ(qrv_rpcs_take_expired(&table, 0x24, &t), 0);
  EXPECT_EQ(t.ordinal, a.ticket.ordinal);
  // A request is reported expired once; afterwards the ticket comes back with ordinal 0.
  // 0xFFFFFFFF from next_timeout means nothing is pending.
  EXPECT_EQ(qrv_rpcs_take_expired(&table, 0x1000, &t), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(t.ordinal, 0u);
  ASSERT_EQ(qrv_rpcs_next_timeout(&table, 0x1000, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
  // Reported but still blocking its key until finished.
  EXPECT_EQ(admit(ident(1), 0x1000).outcome, QRV_ADMIT_IN_PROGRESS);
  ASSERT_EQ(qrv_rpcs_finish_request(&table, &a.ticket), 0);

  // With the in-flight time-out at 0, a request never expires, even after 0x7FFFFFFF ms.
  init(0, 0, 0);  // no in-flight time-out
  admit(ident(1), 0);
  EXPECT_EQ(qrv_rpcs_take_expired(&table, 0x7FFFFFFF, &t), QRV_RPC_NOT_FOUND);
}

TEST_F(RpcServerTable, PeerSessionChangePurgesTheOldPeer) {
  // Peer A: one cached response, one awaiting its acknowledgement (link id 41).
  QrvRpcInFlight more_in_flight[3];
  QrvRpcRequestRecord more_records[4];
  std::uint8_t more_area[4 * kSlot];
  QrvRpcServerTableConfig c{
      more_in_flight, 3, more_records, 4, more_area, sizeof more_area, kSlot, 0, 0, 0};
  ASSERT_EQ(qrv_rpcs_init(&table, &c), 0);
  std::uint64_t current = 0;
  QrvPeerSessionChange change;
  Cancelled cancelled;
  // Moving from no peer (0) to peer A changes the peer but finds nothing to purge.
  ASSERT_EQ(
      qrv_rpcs_set_peer_session(&table, &current, kPeerA, Cancelled::record, &cancelled, &change),
      0);
  EXPECT_EQ(change.changed, 1);
  EXPECT_EQ(change.records_purged, 0);
  EXPECT_EQ(current, kPeerA);

  cache(ident(1), 40);
  Admission awaiting = admit(ident(2));
  ASSERT_EQ(qrv_rpcs_store_response(&table, &awaiting.ticket, 0, "r", 1, 0), 0);
  QrvRpcResponseRef ref;
  ASSERT_EQ(qrv_rpcs_take_response(&table, &ref), 0);
  ASSERT_EQ(qrv_rpcs_mark_response_sent(&table, &ref, 41), 0);
  admit(ident(3));                  // in progress
  admit(ident(4, 0x1111, kPeerB));  // another peer's request stays

  // The same peer again changes nothing.
  ASSERT_EQ(
      qrv_rpcs_set_peer_session(&table, &current, kPeerA, Cancelled::record, &cancelled, &change),
      0);
  EXPECT_EQ(change.changed, 0);
  // A peer session id of 0 never changes the peer.
  EXPECT_EQ(qrv_rpcs_set_peer_session(&table, &current, 0, Cancelled::record, &cancelled, &change),
            QRV_RPC_INVALID_ARGUMENT);
  EXPECT_EQ(current, kPeerA);

  // Leaving peer A purges call 3 from flight and calls 1 and 2 from the records. It passes link id
  // 41, the only send still awaiting its result, to the cancel callback; call 1's send had already
  // completed under id 40.
  ASSERT_EQ(
      qrv_rpcs_set_peer_session(&table, &current, kPeerB, Cancelled::record, &cancelled, &change),
      0);
  EXPECT_EQ(change.changed, 1);
  EXPECT_EQ(change.old_peer_session_id, kPeerA);
  EXPECT_EQ(change.new_peer_session_id, kPeerB);
  EXPECT_EQ(change.in_flight_purged, 1);
  EXPECT_EQ(change.records_purged, 2);  // the in-progress request counts as in flight only
  EXPECT_EQ(change.sends_cancelled, 1);
  EXPECT_EQ(cancelled.ids, std::vector<std::uint32_t>{41});
  EXPECT_EQ(current, kPeerB);

  // Only peer B's request is left; peer A's references are stale.
  int records_left = 0;
  for (const auto& r : more_records) records_left += r.active;
  EXPECT_EQ(records_left, 1);
  EXPECT_EQ(admit(ident(4, 0x1111, kPeerB)).outcome, QRV_ADMIT_IN_PROGRESS);
  QrvLinkEvent ev = send_event(3, 41);
  EXPECT_EQ(qrv_rpcs_on_link_event(&table, &ev), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(qrv_rpcs_requeue_response(&table, &ref), QRV_RPC_NOT_FOUND);
  // Admitted under peer A although peer B is current: admission itself does not check the current
  // peer.
  EXPECT_EQ(admit(ident(1)).outcome, QRV_ADMIT_NEW);

  QrvPurgeCounts counts;
  // Purging peer B takes its in-progress call 4. A null callback is accepted when no send needs
  // cancelling.
  EXPECT_EQ(qrv_rpcs_purge_session(&table, 0, nullptr, nullptr, &counts), QRV_RPC_INVALID_ARGUMENT);
  ASSERT_EQ(qrv_rpcs_purge_session(&table, kPeerB, nullptr, nullptr, &counts), 0);
  EXPECT_EQ(counts.in_flight_purged, 1);
  EXPECT_EQ(counts.records_purged, 0);
  EXPECT_EQ(counts.sends_cancelled, 0);
}

TEST_F(RpcServerTable, LinkEventsAreChecked) {
  QrvLinkEvent ev = send_event(1, 5);
  EXPECT_EQ(qrv_rpcs_on_link_event(&table, &ev), QRV_RPC_INVALID_ARGUMENT);
  // Kind 3 is a valid kind, so a request id that names no send is NOT_FOUND rather than an invalid
  // argument.
  ev = send_event(3, 0);
  EXPECT_EQ(qrv_rpcs_on_link_event(&table, &ev), QRV_RPC_NOT_FOUND);
  EXPECT_EQ(qrv_rpcs_on_link_event(&table, nullptr), QRV_RPC_INVALID_ARGUMENT);
  std::uint32_t ms;
  // On an empty table, next_timeout reports 0xFFFFFFFF, meaning no deadline.
  ASSERT_EQ(qrv_rpcs_next_timeout(&table, 0, &ms), 0);
  EXPECT_EQ(ms, 0xFFFFFFFFu);
  EXPECT_EQ(qrv_rpcs_next_timeout(&table, 0, nullptr), QRV_RPC_INVALID_ARGUMENT);
}

}  // namespace
