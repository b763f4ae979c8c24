// Two links talk both ways through a seeded channel that loses 20% and duplicates 10% of the
// frames each way, while their transports answer sent, pending (reported later, sometimes as a
// failure), busy or failed at random. Every reliable frame must end delivered exactly once or
// reported failed after its retries, never both silently; an unreliable frame is delivered
// once per copy the channel carried, never repeated by the link.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "link/core/qrv_link.h"
#include "tests/link/core/link_pair.h"

namespace {

using linktest::LinkPair;
using linktest::LinkSide;
using Bytes = std::vector<std::uint8_t>;

// A reliable frame stays kNone until its request reports done or failed.
enum Outcome { kNone, kDone, kFailed };

// Per-side sender state. It keeps at most one reliable request in flight and starts no new send
// while a hand-over awaits its report.
struct Traffic {
  LinkSide* side = nullptr;
  std::uint8_t tag = 0;
  std::mt19937 rng;
  std::uint32_t next_id = 1;
  std::uint32_t request_id = 0;    // the reliable send in flight
  std::uint32_t in_flight = 0;     // its payload id
  std::uint32_t pending_send = 0;  // a hand-over answered "pending", not yet reported
  // Index of the next record in side->sent still to inspect.
  std::size_t sent_seen = 0;
  std::map<std::uint32_t, Outcome> reliable;  // payload id -> outcome
  std::vector<std::uint32_t> unreliable;
  std::uint64_t completions_failed = 0;

  // Draws from this side's generator, so each side's choices depend only on the seed.
  std::uint32_t pick(std::uint32_t n) { return rng() % n; }

  // Layout: the side tag, 'R' or 'U', the id in four big-endian bytes, then 0 to 59 random bytes.
  // key_of reads the tag and id back from each delivered payload.
  Bytes payload(std::uint32_t id, bool is_reliable) {
    Bytes p{tag,
            static_cast<std::uint8_t>(is_reliable ? 'R' : 'U'),
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
    const std::uint32_t extra = pick(60);
    for (std::uint32_t i = 0; i < extra; ++i) p.push_back(static_cast<std::uint8_t>(pick(256)));
    return p;
  }

  // Notes a hand-over that the transport will report later.
  void watch_handovers() {
    // Rescans only the new records and expects at most one pending hand-over at a time.
    for (; sent_seen < side->sent.size(); ++sent_seen) {
      if (side->sent[sent_seen].result == QRV_LINK_SEND_RESULT_PENDING) {
        EXPECT_EQ(pending_send, 0u) << "two hand-overs pending at once";
        pending_send = side->sent[sent_seen].send_id;
      }
    }
  }

  void maybe_report(bool always) {
    // Unless forced, reporting is delayed 30% of the time. During the closing quiet steps it is
    // always forced, so no pending hand-over is left.
    if (pending_send == 0 || (!always && pick(10) < 3)) return;
    const std::uint32_t id = pending_send;
    pending_send = 0;
    // About 15% of reported hand-overs end in failure.
    const bool failed = pick(100) < 15;
    completions_failed += failed ? 1 : 0;
    const int rc = qrv_link_tx_complete(&side->link, id, failed ? QRV_ERR_IO : 0);
    // A failed acknowledgement hand-over is reported back as -38; anything else is a fault.
    EXPECT_TRUE(rc == 0 || (failed && rc == QRV_ERR_IO)) << rc;
    // Reporting a completion can cause new hand-overs, so the sent log is scanned again.
    watch_handovers();
  }

  void maybe_send(std::uint32_t now) {
    // Sends only with nothing in flight and nothing pending, and then on two steps in three.
    // Reliable sends split evenly between reserve/commit and send_reliable.
    if (request_id != 0 || pending_send != 0 || pick(3) == 0) return;
    const std::uint32_t id = next_id++;
    const bool is_reliable = pick(2) == 0;
    const Bytes p = payload(id, is_reliable);
    int rc = 0;
    std::uint32_t req = 0;
    if (is_reliable && pick(2) == 0) {
      QrvTxReservation r{};
      rc = qrv_link_tx_reserve(&side->link, 0x6101, 1, &r);
      // The payload is copied into the reserved space and committed at its actual length.
      if (rc == 0) {
        std::memcpy(r.data, p.data(), p.size());
        rc = qrv_link_tx_commit(&side->link, &r, p.size(), now, &req);
      }
    } else if (is_reliable) {
      rc = qrv_link_send_reliable(&side->link, 0x6101, p.data(), p.size(), now, &req);
    } else {
      rc = qrv_link_send_unreliable(&side->link, 0x6301, p.data(), p.size());
    }
    watch_handovers();
    if (rc == QRV_ERR_BUSY || rc == QRV_ERR_IO)
      return;  // not sent: an acknowledgement first,
               // or the transport refused it
    ASSERT_EQ(rc, 0);
    // Recorded only once the link accepted the frame, so refused sends are never expected.
    if (is_reliable) {
      request_id = req;
      in_flight = id;
      reliable[id] = kNone;
    } else {
      unreliable.push_back(id);
    }
  }
};

// Counts are keyed by (side tag, payload id).
struct Tally {
  std::map<std::pair<std::uint8_t, std::uint32_t>, int> reliable_delivered;
  std::map<std::pair<std::uint8_t, std::uint32_t>, int> unreliable_delivered;
  std::map<std::pair<std::uint8_t, std::uint32_t>, int> unreliable_copies;
};

std::pair<std::uint8_t, std::uint32_t> key_of(const std::uint8_t* p) {
  return {p[0], (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) |
                    (std::uint32_t{p[4]} << 8) | p[5]};
}

// Takes at most 64 events per call, so one step cannot loop without bound.
void drain(LinkPair& pair, Traffic& t, Tally& tally) {
  for (int i = 0; i < 64; ++i) {
    QrvLinkEvent ev{};
    const int rc = pair.poll(*t.side, &ev);
    t.watch_handovers();
    if (rc == QRV_ERR_NOTHING_AVAILABLE) return;
    ASSERT_EQ(rc, 0);
    switch (ev.kind) {
      case QRV_LINK_EVENT_DATA:
      case QRV_LINK_EVENT_DATA_ACKED: {
        ASSERT_GE(ev.payload_length, 6u);
        // Unreliable payloads arrive as DATA and reliable ones as DATA_ACKED.
        EXPECT_EQ(ev.payload[1], ev.kind == QRV_LINK_EVENT_DATA ? 'U' : 'R');
        auto& count =
            ev.kind == QRV_LINK_EVENT_DATA ? tally.unreliable_delivered : tally.reliable_delivered;
        ++count[key_of(ev.payload)];
        qrv_link_release_event(&t.side->link, &ev);
        break;
      }
      default: {
        // A completion with no request id belongs to no tracked reliable send and must be a
        // SEND_DONE.
        if (ev.request_id == 0) {
          EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_DONE);
          break;
        }
        // Only one reliable request is in flight per side, so any completion with an id must be
        // it.
        ASSERT_EQ(ev.request_id, t.request_id);
        QrvRequestResult res{};
        ASSERT_EQ(qrv_link_take_request_result(&t.side->link, ev.request_id, &res), 0);
        Outcome& o = t.reliable[t.in_flight];
        EXPECT_EQ(o, kNone) << "second outcome for one frame";
        if (ev.kind == QRV_LINK_EVENT_SEND_DONE) {
          EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_DONE);
          o = kDone;
        } else {
          EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_FAILED);
          EXPECT_TRUE(res.error == QRV_ERR_TIMED_OUT || res.error == QRV_ERR_IO) << res.error;
          o = kFailed;
        }
        // Clearing this lets maybe_send start the next frame.
        t.request_id = 0;
        break;
      }
    }
  }
}

class LossyChannel : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LossyChannel, NoSilentLossAndNoRepeatedDelivery) {
  const std::uint32_t seed = GetParam();
  LinkPair pair;
  ASSERT_EQ(pair.init_result, 0);
  Tally tally;
  Traffic traffic[2];
  LinkSide* sides[2] = {&pair.a, &pair.b};
  // The channel and the transport draw from separate generators derived from the seed, so the runs
  // can be reproduced.
  std::mt19937 channel_rng(seed * 7919u);
  std::mt19937 transport_rng(seed * 104729u);
  for (int i = 0; i < 2; ++i) {
    traffic[i].side = sides[i];
    traffic[i].tag = static_cast<std::uint8_t>('A' + i);
    traffic[i].rng.seed(seed + 31u * i);
    // The transport's answer to each hand-over.
    sides[i]->inside_send = [&transport_rng](LinkSide& s) {
      // Answers are 70% sent, 12% pending, 12% busy and 6% -1.
      const std::uint32_t r = transport_rng() % 100;
      s.script.push_front(r < 70   ? QRV_LINK_SEND_RESULT_SENT
                          : r < 82 ? QRV_LINK_SEND_RESULT_PENDING
                          : r < 94 ? QRV_LINK_SEND_RESULT_BUSY
                                   : -1);
    };
    sides[i]->channel = [&](LinkSide& from, const std::uint8_t* f, std::size_t n) {
      // Drops 20% of frames and delivers 10% of the rest twice. It counts each copy of an
      // unreliable data frame, so unreliable deliveries can be compared against copies carried.
      if (channel_rng() % 100 < 20) return;
      const int copies = channel_rng() % 100 < 10 ? 2 : 1;
      Bytes storage;
      QrvFrameHeader h{};
      const bool unreliable = linktest::parse_wire(Bytes(f, f + n), 0, 0, storage, &h) == 0 &&
                              h.kind == QRV_FRAME_KIND_DATA && h.ack_requested == 0;
      for (int c = 0; c < copies; ++c) {
        if (unreliable) ++tally.unreliable_copies[key_of(h.payload)];
        from.deliver(f, n);
      }
    };
  }

  const int kSteps = 20000;
  // During the sending steps, time advances 0 to 3 per step. The last 400 steps send nothing,
  // advance time by 5 and force reports, so outstanding retries finish or time out.
  for (int step = 0; step < kSteps + 400; ++step) {
    const bool sending = step < kSteps;
    pair.now += sending ? traffic[0].pick(4) : 5;
    for (int i = 0; i < 2; ++i) {
      traffic[i].maybe_report(!sending);
      if (sending) traffic[i].maybe_send(pair.now);
      // An ASSERT inside a helper returns only from that helper, so the test stops here instead.
      if (HasFatalFailure()) return;
      drain(pair, traffic[i], tally);
      if (HasFatalFailure()) return;
    }
  }

  std::uint64_t done = 0, failed = 0, unreliable_sent = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(static_cast<char>(traffic[i].tag));
    const Traffic& t = traffic[i];
    EXPECT_EQ(t.request_id, 0u);
    for (const auto& [id, outcome] : t.reliable) {
      const int delivered = tally.reliable_delivered[{t.tag, id}];
      EXPECT_NE(outcome, kNone) << "frame " << id << " never reported";
      // A failed frame may still have been delivered once, since only its acknowledgement may have
      // been lost. A repeat delivery is always an error.
      EXPECT_LE(delivered, 1) << "frame " << id << " delivered twice";
      if (outcome == kDone) {
        EXPECT_EQ(delivered, 1) << "frame " << id;
      }
      done += outcome == kDone;
      failed += outcome == kFailed;
    }
    for (std::uint32_t id : t.unreliable) {
      const std::pair<std::uint8_t, std::uint32_t> key{t.tag, id};
      EXPECT_EQ(tally.unreliable_delivered[key], tally.unreliable_copies[key])
          << "unreliable frame " << id;
    }
    unreliable_sent += t.unreliable.size();
    EXPECT_EQ(t.side->link.rx_overflows, 0u);
    EXPECT_EQ(t.side->link.rx_malformed, 0u);
    // The channel's duplicates must have reached the link's duplicate detection.
    EXPECT_GT(t.side->link.rx_duplicates, 0u);
  }
  // Every delivered reliable frame was one that was sent.
  for (const auto& [key, n] : tally.reliable_delivered) {
    // Subtracting 'A' from the tag gives the sending side's index.
    EXPECT_TRUE(traffic[key.first - 'A'].reliable.count(key.second)) << key.second;
  }
  // These lower bounds make sure each seed exercised enough traffic and at least one failure.
  EXPECT_GT(done, 1000u);
  EXPECT_GT(failed, 0u);
  EXPECT_GT(unreliable_sent, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyChannel, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
