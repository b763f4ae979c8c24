// The link's receive half and its drivers: frame extraction from the ring and the slots,
// acknowledgements and the duplicate filter, bad input, events, the batch poll and deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/messages/qrv_messages.h"
#include "tests/link/core/link_pair.h"

namespace {

using linktest::ack_wire;
using linktest::data_wire;
using linktest::LinkPair;
using linktest::LinkSide;
using linktest::parse_wire;
using linktest::system_config;

using Bytes = std::vector<std::uint8_t>;

// COBS encoding with the delimiter, for hand-made raw frames.
Bytes cobs_wire(const Bytes& raw) {
  Bytes out{0};
  std::size_t code_at = 0;
  for (std::uint8_t b : raw) {
    if (b == 0) {
      out[code_at] = static_cast<std::uint8_t>(out.size() - code_at);
      code_at = out.size();
      out.push_back(0);
      continue;
    }
    out.push_back(b);
    if (out.size() - code_at == 255) {
      out[code_at] = 0xFF;
      code_at = out.size();
      out.push_back(0);
    }
  }
  out[code_at] = static_cast<std::uint8_t>(out.size() - code_at);
  out.push_back(0);
  return out;
}

int feed(LinkSide& s, const Bytes& bytes) {
  return s.receive(bytes.data(), bytes.size());
}

struct Counters {
  std::uint32_t malformed, crc, overflows, duplicates, unsupported;
  bool operator==(const Counters&) const = default;
};

Counters counters(const LinkSide& s) {
  return {s.link.rx_malformed, s.link.rx_crc_errors, s.link.rx_overflows, s.link.rx_duplicates,
          s.link.rx_unsupported};
}

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{malformed " << c.malformed << ", crc " << c.crc << ", overflows " << c.overflows
            << ", duplicates " << c.duplicates << ", unsupported " << c.unsupported << "}";
}

TEST(LinkReceive, DuplicateIsAcknowledgedAgainAndDeliveredOnce) {
  LinkPair p;
  const std::uint64_t peer = 0x0102030405060708;
  const Bytes frame = data_wire(0x6202, {5, 6}, true, peer, 9);
  ASSERT_EQ(feed(p.b, frame), 0);
  ASSERT_EQ(feed(p.b, frame), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.kind, QRV_LINK_EVENT_DATA_ACKED);
  EXPECT_EQ(got[0].event.session_id, peer);
  EXPECT_EQ(got[0].event.message_type, 0x6202);
  EXPECT_EQ(got[0].payload, (Bytes{5, 6}));
  EXPECT_NE(got[0].event.event_id, 0u);
  EXPECT_EQ(counters(p.b), (Counters{0, 0, 0, 1, 0}));
  // Both copies were acknowledged with the sender's session id and sequence.
  ASSERT_EQ(p.b.sent.size(), 2u);
  for (const auto& s : p.b.sent) EXPECT_EQ(s.bytes, ack_wire(peer, 9));
}

// Every wire form and trailer carries both kinds of data frame and the acknowledgement.
TEST(LinkReceive, RoundTripInEveryModeAndTrailer) {
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    for (std::uint32_t crc : {0u, 1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " crc " << crc);
      QrvLinkConfig cfg = system_config(0x5151);
      cfg.transport_mode = mode;
      cfg.crc_mode = crc;
      cfg.max_wire_frame = 0;
      LinkPair p(cfg);
      ASSERT_EQ(p.init_result, 0);
      const Bytes payload(256, 0x00);  // all delimiters: the worst case for COBS
      std::uint32_t id = 0;
      ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, payload.data(), payload.size(), 0, &id),
                0);
      std::vector<linktest::Received> at_a, at_b;
      p.settle(&at_a, &at_b);
      ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, payload.data(), 17), 0);
      p.settle(&at_a, &at_b);
      ASSERT_EQ(at_b.size(), 2u);
      EXPECT_EQ(at_b[0].event.kind, QRV_LINK_EVENT_DATA_ACKED);
      EXPECT_EQ(at_b[0].payload, payload);
      EXPECT_EQ(at_b[1].event.kind, QRV_LINK_EVENT_DATA);
      EXPECT_EQ(at_b[1].payload, Bytes(17, 0x00));
      ASSERT_EQ(at_a.size(), 2u);
      EXPECT_EQ(at_a[0].event.request_id, id);
      EXPECT_EQ(at_a[1].event.request_id, 0u);
      EXPECT_EQ(counters(p.a), (Counters{0, 0, 0, 0, 0}));
      EXPECT_EQ(counters(p.b), (Counters{0, 0, 0, 0, 0}));
    }
  }
}

TEST(LinkReceive, RestartedPeerWithTheSameSequenceIsDeliveredAgain) {
  LinkPair p;
  ASSERT_EQ(feed(p.b, data_wire(0x6202, {1}, true, 0x111, 0)), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6202, {2}, true, 0x222, 0)), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event.session_id, 0x111u);
  EXPECT_EQ(got[1].event.session_id, 0x222u);
  EXPECT_EQ(p.b.link.rx_duplicates, 0u);
}

TEST(LinkReceive, OneDataEventIsOutstandingAtATime) {
  LinkPair p;
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {1})), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {2})), 0);
  QrvLinkEvent first{}, ev{};
  ASSERT_EQ(p.poll(p.b, &first), 0);
  EXPECT_EQ(first.kind, QRV_LINK_EVENT_DATA);
  EXPECT_EQ(first.session_id, 0u);
  ASSERT_EQ(first.payload_length, 1u);
  EXPECT_EQ(first.payload[0], 1);
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  QrvLinkDeadline d{};
  ASSERT_EQ(qrv_link_next_deadline(&p.b.link, 0, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 0u);  // the waiting frame cannot be taken before the release
  // Releasing anything but the outstanding event is ignored.
  QrvLinkEvent wrong = first;
  wrong.event_id += 1;
  qrv_link_release_event(&p.b.link, &wrong);
  wrong = first;
  wrong.kind = QRV_LINK_EVENT_SEND_DONE;
  qrv_link_release_event(&p.b.link, &wrong);
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  qrv_link_release_event(&p.b.link, &first);
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  ASSERT_EQ(ev.payload_length, 1u);
  EXPECT_EQ(ev.payload[0], 2);
  EXPECT_EQ(ev.event_id, first.event_id + 1);
  qrv_link_release_event(&p.b.link, &ev);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);
}

TEST(LinkReceive, FrameAcrossTheRingEndComesFromScratch) {
  LinkPair p;
  // Move the empty ring near its end: 4,090 delimiters are empty frames, skipped uncounted.
  ASSERT_EQ(feed(p.b, Bytes(4090, 0)), 0);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);
  Bytes payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, payload)), 0);
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  EXPECT_EQ(ev.payload, p.b.rx_scratch.data() + 4);
  EXPECT_EQ(Bytes(ev.payload, ev.payload + ev.payload_length), payload);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);  // consumed before the event
  EXPECT_EQ(counters(p.b), (Counters{0, 0, 0, 0, 0}));
  qrv_link_release_event(&p.b.link, &ev);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {3})), 0);
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  // Contiguous frames are decoded out of the ring as well, and free their ring bytes at once.
  EXPECT_EQ(ev.payload, p.b.rx_scratch.data() + 4);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);
}

// A wrapped frame longer than the scratch buffer cannot be decoded: it is counted as an
// overflow and skipped, and the frame behind it is received.
TEST(LinkReceive, WrappedFrameTooLongForScratchIsSkipped) {
  LinkPair p;
  ASSERT_EQ(feed(p.b, Bytes(4000, 0)), 0);  // empty frames move the ring near its end
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  Bytes wire(300, 0x41);  // 300 bytes before the delimiter; the scratch holds 274
  wire.push_back(0);
  const Bytes good = data_wire(0x6001, {8});
  wire.insert(wire.end(), good.begin(), good.end());
  ASSERT_EQ(feed(p.b, wire), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Bytes{8});
  EXPECT_EQ(counters(p.b), (Counters{0, 0, 1, 0, 0}));
}

TEST(LinkReceive, BadFramesAreCountedBySortAndSkipped) {
  struct Case {
    const char* what;
    Bytes wire;
    Counters expected;
  };
  QrvLinkConfig cfg = system_config(77);
  cfg.crc_mode = 1;
  Bytes bad_crc = data_wire(0x6001, {1, 2, 3}, false, 0, 0, 1);
  ASSERT_GT(bad_crc[bad_crc.size() - 2], 1);  // the last trailer byte, non-zero after the flip
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  const Case cases[] = {
      {"empty frames", {0, 0}, {0, 0, 0, 0, 0}},
      {"bad CRC", bad_crc, {0, 1, 0, 0, 0}},
      {"COBS code past the end", {0x05, 0xA4, 0x00}, {1, 0, 0, 0, 0}},
      {"wire kind 3", cobs_wire({0xA7, 0, 0x60, 0x01, 0x11, 0x22}), {0, 0, 0, 0, 1}},
      {"bad version", cobs_wire({0xA0, 0, 0x60, 0x01, 0x11, 0x22}), {1, 0, 0, 0, 0}},
      {"bad magic", cobs_wire({0xB4, 0, 0x60, 0x01, 0x11, 0x22}), {1, 0, 0, 0, 0}},
      {"message type 0", cobs_wire({0xA4, 0, 0, 0, 0x11, 0x22}), {1, 0, 0, 0, 0}},
      {"too short for the trailer", cobs_wire({0xA4, 0, 0x60, 0x01, 0x11}), {1, 0, 0, 0, 0}},
      {"payload above the limit",
       data_wire(0x6001, Bytes(257, 1), false, 0, 0, 1),
       {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkPair p(cfg);
    ASSERT_EQ(p.init_result, 0);
    ASSERT_FALSE(c.wire.empty());
    ASSERT_EQ(feed(p.b, c.wire), 0);
    ASSERT_EQ(feed(p.b, data_wire(0x6001, {9}, false, 0, 0, 1)), 0);
    auto got = p.drain(p.b);
    ASSERT_EQ(got.size(), 1u);  // only the good frame behind the bad one
    EXPECT_EQ(got[0].payload, Bytes{9});
    EXPECT_EQ(counters(p.b), c.expected);
    EXPECT_TRUE(p.b.sent.empty());
  }
}

TEST(LinkReceive, ForeignAcknowledgementsAreIgnoredUncounted) {
  LinkPair p;
  p.a.channel = [](LinkSide&, const std::uint8_t*, std::size_t) {};
  std::uint32_t id = 0;
  const Bytes payload{1};
  ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, payload.data(), 1, 0, &id), 0);
  const std::uint64_t own = p.a.link.config.session_id;
  ASSERT_EQ(feed(p.a, ack_wire(own + 1, 0)), 0);
  ASSERT_EQ(feed(p.a, ack_wire(own, 1)), 0);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(counters(p.a), (Counters{0, 0, 0, 0, 0}));
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
  ASSERT_EQ(feed(p.a, ack_wire(own, 0)), 0);
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_DONE);
  EXPECT_EQ(ev.request_id, id);
}

TEST(LinkReceive, OverflowDiscardsWhatTheRingHolds) {
  LinkPair p;
  const Bytes frame = data_wire(0x6001, Bytes(200, 0x33));
  std::size_t fed = 0;
  while (feed(p.b, frame) == 0) ++fed;  // the last write stops with the ring full
  ASSERT_GT(fed, 0u);
  EXPECT_TRUE(qrv_ring_overflowed(&p.b.link.rx_ring));
  QrvLinkDeadline d{};
  ASSERT_EQ(qrv_link_next_deadline(&p.b.link, 0, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 1u);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);
  EXPECT_EQ(counters(p.b), (Counters{0, 0, 1, 0, 0}));
  ASSERT_EQ(feed(p.b, frame), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Bytes(200, 0x33));
}

TEST(LinkReceive, AbortedReservationDropsThePartialFrame) {
  LinkPair p;
  const Bytes frame = data_wire(0x6001, {1, 2, 3});
  QrvRxReservation r{};
  ASSERT_EQ(qrv_link_rx_stream_reserve(&p.b.link, 512, &r), 0);
  std::memcpy(r.data, frame.data(), 4);
  ASSERT_EQ(qrv_link_rx_stream_fill(&p.b.link, &r, 0, 4), 0);
  ASSERT_EQ(qrv_link_rx_stream_abort(&p.b.link), 0);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(feed(p.b, frame), 0);
  // The torn start was discarded with the overflow; the whole frame behind it arrives.
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.b.link.rx_overflows, 1u);
}

// A writer whose peer was lost ends the ring at a frame boundary: the lost peer's unfinished
// frame counts once as malformed and the next peer's first frame arrives whole.
TEST(LinkReceive, ABoundaryEndsALostPeersUnfinishedFrame) {
  LinkPair p;
  const Bytes frame = data_wire(0x6001, {1, 2, 3});
  ASSERT_EQ(feed(p.b, Bytes(frame.begin(), frame.begin() + frame.size() / 2)), 0);
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
  ASSERT_EQ(feed(p.b, frame), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(counters(p.b), (Counters{1, 0, 0, 0, 0}));

  // Behind a whole frame it costs nothing.
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
  ASSERT_EQ(feed(p.b, frame), 0);
  EXPECT_EQ(p.drain(p.b).size(), 1u);
  EXPECT_EQ(counters(p.b), (Counters{1, 0, 0, 0, 0}));

  // A full ring has no room for it: the writer waits, as for any byte.
  const std::size_t room = qrv_link_rx_stream_free(&p.b.link);
  ASSERT_EQ(feed(p.b, Bytes(room, 0x41)), 0);
  EXPECT_EQ(qrv_link_rx_stream_boundary(&p.b.link), QRV_ERR_FULL);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), room);
  EXPECT_EQ(qrv_link_rx_stream_boundary(nullptr), QRV_ERR_ARGUMENT);
}

// A record with every field present, encoded.
template <class Record>
Bytes encoded_in_full(Record r, const QrvMessageDescriptor* d) {
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    reinterpret_cast<std::uint8_t*>(&r)[d->fields[i].presence_offset] = 1;
  }
  Bytes out(512);
  std::size_t n = 0;
  if (qrv_msg_encode(d, &r, out.data(), out.size(), &n) != QRV_CODEC_OK) return {};
  out.resize(n);
  return out;
}

struct CutFrame {
  const char* what;
  Bytes wire;
  bool reliable;
  std::uint32_t sequence;
};

// Two frames of this system: a state sample with every field present, and a lease grant sent
// reliable. Both hold zero bytes, so their wire forms have code bytes all through.
std::vector<CutFrame> frames_to_cut(std::uint64_t device) {
  QrvArmState state{};
  state.seq = 123456;
  state.mode = 2;
  state.source_timestamp_us = 0x0123456789ABull;
  for (int j = 0; j < 6; ++j) state.q[j] = 0.1f * static_cast<float>(j);
  state.host_timestamp_us = 42;
  QrvAcquireControlLeaseResponse grant{};
  grant.call_id = 7;
  grant.lease_id = 0x1122000033440055ull;
  grant.granted_ms = 2000;
  return {
      {"state sample",
       data_wire(qrv_msg_arm_state_type, encoded_in_full(state, &qrv_msg_arm_state_descriptor)),
       false, 0},
      {"reliable lease grant",
       data_wire(qrv_msg_acquire_control_lease_response_type,
                 encoded_in_full(grant, &qrv_msg_acquire_control_lease_response_descriptor), true,
                 device, 41),
       true, 41},
  };
}

// Wherever a lost peer was cut off, a frame that ends at the boundary is never delivered,
// acknowledged or taken into the duplicate filter: it counts once as malformed, and the peer's
// retransmission of it arrives as new. A boundary behind a whole frame (or behind nothing)
// counts nothing.
TEST(LinkReceive, AFrameCutOffAtABoundaryIsNeverDeliveredWhereverItWasCut) {
  const std::uint64_t device = 0xD0D0D0D0D0D0D0D0ull;
  const Bytes next = data_wire(0x6001, {4, 0, 2});
  for (const CutFrame& f : frames_to_cut(device)) {
    ASSERT_GT(f.wire.size(), 30u) << f.what;
    for (std::size_t cut = 0; cut <= f.wire.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << f.what << ", " << cut << " of " << f.wire.size());
      const bool whole = cut == f.wire.size();
      LinkPair p;
      ASSERT_EQ(feed(p.b, Bytes(f.wire.begin(), f.wire.begin() + cut)), 0);
      ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
      ASSERT_EQ(feed(p.b, next), 0);
      const auto got = p.drain(p.b);
      EXPECT_EQ(got.size(), whole ? 2u : 1u);
      if (got.empty()) continue;
      EXPECT_EQ(got.back().event.kind, QRV_LINK_EVENT_DATA);
      EXPECT_EQ(got.back().payload, (Bytes{4, 0, 2}));
      EXPECT_EQ(counters(p.b), (Counters{whole || cut == 0 ? 0u : 1u, 0, 0, 0, 0}));
      EXPECT_EQ(p.b.sent.size(), whole && f.reliable ? 1u : 0u);
      if (!f.reliable || whole) continue;
      // The device sends the whole frame again: new to the filter, delivered and acknowledged.
      ASSERT_EQ(feed(p.b, f.wire), 0);
      const auto again = p.drain(p.b);
      EXPECT_EQ(again.size(), 1u);
      EXPECT_TRUE(!again.empty() && again[0].event.kind == QRV_LINK_EVENT_DATA_ACKED);
      EXPECT_TRUE(!p.b.sent.empty() && p.b.sent.back().bytes == ack_wire(device, f.sequence));
      EXPECT_EQ(p.b.link.rx_duplicates, 0u);
    }
  }
}

// One boundary is recorded at a time: the next waits, as for room, until the reader has passed
// the one before, then both lost peers' unfinished frames count once each. The boundary is known
// by its place in the stream, so a later delimiter at the same place in the ring is a frame's.
TEST(LinkReceive, BoundariesWaitForOneAnotherAndAreKnownByTheirPlaceInTheStream) {
  LinkPair p;
  const Bytes frame = data_wire(0x6001, {1, 2, 3});
  const Bytes half(frame.begin(), frame.begin() + 4);
  ASSERT_EQ(feed(p.b, half), 0);
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);  // nothing came since: nothing put in
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), half.size() + 1);
  ASSERT_EQ(feed(p.b, half), 0);
  EXPECT_EQ(qrv_link_rx_stream_boundary(&p.b.link), QRV_ERR_FULL);
  QrvRxStall stall{};
  EXPECT_EQ(qrv_link_rx_stream_stalled(&p.b.link, &stall), QRV_RX_STALL_BEGUN);  // room or not
  EXPECT_FALSE(qrv_link_rx_stream_resumable(&p.b.link, &stall));
  EXPECT_TRUE(p.drain(p.b).empty());
  EXPECT_TRUE(qrv_link_rx_stream_resume(&p.b.link, &stall));
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
  ASSERT_EQ(feed(p.b, frame), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(counters(p.b), (Counters{2, 0, 0, 0, 0}));

  // Frames past two laps of the ring's indices, so delimiters fall where both boundaries stood.
  std::size_t fed = 0;
  std::size_t frames = 0;
  for (; fed < 3 * 4096; fed += frame.size(), ++frames) {
    ASSERT_EQ(feed(p.b, frame), 0);
    ASSERT_EQ(p.drain(p.b).size(), 1u) << "frame " << frames;
  }
  EXPECT_EQ(counters(p.b), (Counters{2, 0, 0, 0, 0}));

  // An overflow discard passes a boundary as it passes everything else.
  ASSERT_EQ(feed(p.b, half), 0);
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
  ASSERT_EQ(qrv_link_rx_stream_abort(&p.b.link), 0);
  EXPECT_TRUE(p.drain(p.b).empty());
  ASSERT_EQ(feed(p.b, half), 0);
  ASSERT_EQ(qrv_link_rx_stream_boundary(&p.b.link), 0);
}

// Bytes without any delimiter can never end a frame once W of them are waiting: they are
// dropped, counted once, and the frame after the run's delimiter is received.
TEST(LinkReceive, DelimiterFreeGarbageDoesNotStopReception) {
  Bytes garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<std::uint8_t>(1 + i % 255);
  }
  LinkPair p;
  ASSERT_EQ(feed(p.b, garbage), 0);  // fills the ring completely
  QrvLinkDeadline d{};
  ASSERT_EQ(qrv_link_next_deadline(&p.b.link, 0, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 1u);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(qrv_ring_readable(&p.b.link.rx_ring), 0u);
  ASSERT_EQ(feed(p.b, Bytes{0x00}), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {4, 2})), 0);
  auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{4, 2}));
  EXPECT_EQ(p.b.link.rx_malformed, 1u);
  EXPECT_EQ(p.b.link.rx_overflows, 0u);

  // A run that arrives in chunks counts once; a run shorter than W is waited for.
  LinkPair q;
  const Bytes chunk(300, 0x41);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(feed(q.b, chunk), 0);
    EXPECT_EQ(q.poll(q.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
    EXPECT_EQ(qrv_ring_readable(&q.b.link.rx_ring), 0u);
  }
  ASSERT_EQ(feed(q.b, Bytes(274, 0x41)), 0);
  EXPECT_EQ(q.poll(q.b, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(qrv_ring_readable(&q.b.link.rx_ring), 274u);
  ASSERT_EQ(feed(q.b, Bytes{0x00}), 0);  // ends the run: its rest goes undecoded, uncounted
  ASSERT_EQ(feed(q.b, data_wire(0x6001, {7})), 0);
  got = q.drain(q.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(q.b.link.rx_malformed, 1u);
}

// However the reader's polls cut a delimiter-free run, it counts once, the rest of it up to its
// delimiter is never decoded (not even when it ends in a frame's bytes), and the frame after the
// delimiter arrives.
TEST(LinkReceive, ADroppedRunCountsOnceWhereverThePollsCutIt) {
  const std::size_t w = 275;  // the largest wire frame of the system's configuration
  const Bytes glued = data_wire(0x6001, {9, 9});
  struct Case {
    const char* name;
    std::size_t ring;
    std::size_t run;    // bytes of 0xFF
    std::size_t piece;  // written in pieces of this size, the reader polling after each
    bool frame_ends_run;
  };
  const Case cases[] = {
      {"10,000 bytes in 50-byte pieces", 4096, 10000, 50, false},
      {"10,000 bytes in 1-byte pieces", 4096, 10000, 1, false},
      {"10,000 bytes in 50-byte pieces, ring of one frame", w, 10000, 50, false},
      {"10,000 bytes in 1-byte pieces, ring of one frame", w, 10000, 1, false},
      {"3 rings and 11 bytes in 300-byte pieces", 4096, 3 * 4096 + 11, 300, false},
      {"3 rings and 11 bytes in 300-byte pieces, ring of one frame", w, 3 * 4096 + 11, 300, false},
      {"300 bytes, then a frame's bytes without a delimiter before them", 4096, 300, 50, true},
  };
  for (const Case& c : cases) {
    LinkPair p;
    ASSERT_EQ(p.b.init(system_config(0xB0B), c.ring), 0) << c.name;
    Bytes run(c.run, 0xFF);
    if (c.frame_ends_run) run.insert(run.end(), glued.begin(), glued.end() - 1);
    run.push_back(0x00);
    const Bytes after = data_wire(0x6001, {4, 2});
    run.insert(run.end(), after.begin(), after.end());
    std::vector<linktest::Received> got;
    // A writer that waits for room, as the adapters do.
    for (std::size_t at = 0; at < run.size();) {
      std::size_t written = 0;
      const std::size_t n = std::min(c.piece, run.size() - at);
      const int rc = qrv_link_rx_stream_put(&p.b.link, run.data() + at, n, &written);
      ASSERT_TRUE(rc == 0 || rc == QRV_ERR_FULL) << c.name << ": " << rc;
      at += written;
      const auto polled = p.drain(p.b);
      got.insert(got.end(), polled.begin(), polled.end());
      if (written == 0) {
        ASSERT_GT(qrv_link_rx_stream_free(&p.b.link), 0u) << c.name << ": stuck";
      }
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].payload, (Bytes{4, 2})) << c.name;
    EXPECT_EQ(counters(p.b), (Counters{1, 0, 0, 0, 0})) << c.name;
  }

  // An overflow's discard ends the run: the whole frame written after it arrives.
  LinkPair p;
  ASSERT_EQ(feed(p.b, Bytes(300, 0xFF)), 0);
  EXPECT_TRUE(p.drain(p.b).empty());
  ASSERT_EQ(qrv_link_rx_stream_abort(&p.b.link), 0);  // a transfer failed: an overflow
  EXPECT_TRUE(p.drain(p.b).empty());
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {4, 2})), 0);
  const auto got = p.drain(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{4, 2}));
  EXPECT_EQ(counters(p.b), (Counters{1, 0, 1, 0, 0}));
}

TEST(LinkReceive, DatagramSlotsHoldTheirFrameUntilRelease) {
  QrvLinkConfig cfg = system_config(31);
  cfg.transport_mode = 1;
  LinkPair p(cfg);
  ASSERT_EQ(p.init_result, 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {1}, false, 0, 0, 0, 1)), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6002, {2}, true, 0x55, 3, 0, 1)), 0);
  QrvLinkEvent ev{}, none{};
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  EXPECT_EQ(ev.payload, p.b.slot_pool.data() + 4);
  EXPECT_EQ(p.poll(p.b, &none), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_TRUE(qrv_link_rx_slot_ready(&p.b.link));
  qrv_link_release_event(&p.b.link, &ev);
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_DATA_ACKED);
  ASSERT_EQ(p.b.sent.size(), 1u);
  EXPECT_EQ(p.b.sent[0].bytes, ack_wire(0x55, 3, 0, 1));
  qrv_link_release_event(&p.b.link, &ev);
  EXPECT_FALSE(qrv_link_rx_slot_ready(&p.b.link));
}

TEST(LinkReceive, BulkTransfersAreCheckedAroundTheLengthPrefix) {
  QrvLinkConfig cfg = system_config(41);
  cfg.transport_mode = 2;
  LinkPair p(cfg);
  ASSERT_EQ(p.init_result, 0);
  const Bytes five{0xA4, 0x00, 0x60, 0x01, 0x09};  // a data frame with payload 09
  struct Case {
    const char* what;
    Bytes transfer;
    bool delivered;
  };
  auto transfer = [&](const Bytes& tail) {
    Bytes t(2 + five.size() + tail.size(), 0);
    t[1] = 0x05;
    std::copy(five.begin(), five.end(), t.begin() + 2);
    std::copy(tail.begin(), tail.end(), t.begin() + 2 + static_cast<std::ptrdiff_t>(five.size()));
    return t;
  };
  const Case cases[] = {
      {"exact", transfer({}), true},
      {"zero padding", transfer(Bytes(100, 0)), true},
      {"one non-zero trailing byte", transfer({0x01}), false},
      {"non-zero byte behind zeros", transfer({0x00, 0x00, 0x07}), false},
      {"length beyond the transfer", {0x00, 0x09, 0xA4, 0x00, 0x60, 0x01, 0x09}, false},
      {"shorter than a prefix", {0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t before = p.b.link.rx_malformed;
    ASSERT_EQ(feed(p.b, c.transfer), 0);
    auto got = p.drain(p.b);
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(p.b.link.rx_malformed - before, c.delivered ? 0u : 1u);
    EXPECT_FALSE(qrv_link_rx_slot_ready(&p.b.link));  // the slot is freed either way
  }
}

TEST(LinkReceive, BulkLengthAboveTheFrameCapIsMalformed) {
  QrvLinkConfig cfg = system_config(42);
  cfg.transport_mode = 2;
  LinkPair p(cfg);
  ASSERT_EQ(p.init_result, 0);
  Bytes pool(2 * 400);
  QrvSlotPool big{pool.data(), pool.size(), 400, 2};
  ASSERT_EQ(qrv_link_attach_rx_slots(&p.b.link, &big), 0);
  for (std::uint16_t f : {319, 318}) {
    SCOPED_TRACE(f);
    Bytes t(2 + f, 0x11);
    t[0] = static_cast<std::uint8_t>(f >> 8);
    t[1] = static_cast<std::uint8_t>(f);
    t[2] = 0xA4;
    t[3] = 0x00;
    ASSERT_EQ(feed(p.b, t), 0);
    EXPECT_TRUE(p.drain(p.b).empty());
    // 321 bytes exceed the 320-byte cap; 320 bytes pass it and the long payload is dropped.
    EXPECT_EQ(p.b.link.rx_malformed, 1u);
  }
}

TEST(LinkAck, BusyAcknowledgementGoesOutBeforeAnythingElse) {
  LinkPair p;
  p.b.script = {QRV_LINK_SEND_RESULT_BUSY};
  ASSERT_EQ(feed(p.b, data_wire(0x6202, {1}, true, 0x77, 4)), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {2})), 0);
  QrvLinkEvent ev{};
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  qrv_link_release_event(&p.b.link, &ev);
  EXPECT_EQ(p.b.link.ack_pending, 1);
  std::uint32_t id = 0;
  EXPECT_EQ(qrv_link_send_unreliable(&p.b.link, 0x6301, nullptr, 0), QRV_ERR_BUSY);
  EXPECT_EQ(qrv_link_send_reliable(&p.b.link, 0x6101, nullptr, 0, 0, &id), QRV_ERR_BUSY);
  // The next poll hands the acknowledgement over first, then receives again.
  ASSERT_EQ(p.poll(p.b, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_DATA);
  ASSERT_EQ(p.b.sent.size(), 2u);
  EXPECT_EQ(p.b.sent[1].bytes, ack_wire(0x77, 4));
  EXPECT_EQ(p.b.link.ack_pending, 0);
}

TEST(LinkAck, PendingAcknowledgementCompletesThroughItsSendId) {
  LinkPair p;
  p.b.script = {QRV_LINK_SEND_RESULT_PENDING, QRV_LINK_SEND_RESULT_PENDING};
  ASSERT_EQ(feed(p.b, data_wire(0x6202, {1}, true, 0x77, 4)), 0);
  p.drain(p.b);
  EXPECT_EQ(p.b.link.ack_in_flight, 1);
  EXPECT_EQ(qrv_link_send_unreliable(&p.b.link, 0x6301, nullptr, 0), QRV_ERR_BUSY);
  EXPECT_EQ(qrv_link_tx_complete(&p.b.link, p.b.last_send_id() + 1, 0), QRV_ERR_STALE);
  ASSERT_EQ(qrv_link_tx_complete(&p.b.link, p.b.last_send_id(), 0), 0);
  EXPECT_EQ(p.b.link.ack_pending, 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6202, {2}, true, 0x77, 5)), 0);
  p.drain(p.b);
  EXPECT_EQ(qrv_link_tx_complete(&p.b.link, p.b.last_send_id(), QRV_ERR_IO), QRV_ERR_IO);
  EXPECT_EQ(p.b.link.ack_pending, 0);
  EXPECT_EQ(p.b.link.ack_in_flight, 0);
  ASSERT_EQ(qrv_link_send_unreliable(&p.b.link, 0x6301, nullptr, 0), 0);
}

// An acknowledgement that could not go out while a data frame's completion was pending is
// handed over as soon as that completion is reported.
TEST(LinkAck, WaitingAcknowledgementFollowsTheCompletionReport) {
  LinkPair p;
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING};
  p.b.channel = [](LinkSide&, const std::uint8_t*, std::size_t) {};
  std::uint32_t id = 0;
  ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, nullptr, 0, 0, &id), 0);
  ASSERT_EQ(feed(p.a, data_wire(0x6202, {1}, true, 0x99, 8)), 0);
  QrvLinkEvent ev{};
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_DATA_ACKED);
  EXPECT_EQ(p.a.link.ack_pending, 1);
  EXPECT_EQ(p.a.sent.size(), 1u);
  qrv_link_release_event(&p.a.link, &ev);
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), 0), 0);
  ASSERT_EQ(p.a.sent.size(), 2u);
  EXPECT_EQ(p.a.sent[1].bytes, ack_wire(0x99, 8));
  EXPECT_EQ(p.a.link.ack_pending, 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
}

// ---- batch poll and deadlines --------------------------------------------------------------

struct Hooks {
  int transport_result = 0;
  int transport_calls = 0;
  int consume = 0;  // what the event hook answers
  std::vector<QrvLinkEvent> offered;
  int service_calls = 0;
  bool service_result = false;
  std::uint32_t handler_wait = QRV_LINK_NO_DEADLINE;
  std::uint32_t transport_wait = QRV_LINK_NO_DEADLINE;
  int closed = 0;

  QrvEndpointHooks table() {
    QrvEndpointHooks h{};
    h.transport_user = this;
    h.handler_user = this;
    h.transport_poll = [](void* u, std::uint32_t) {
      auto* self = static_cast<Hooks*>(u);
      ++self->transport_calls;
      return self->transport_result;
    };
    h.transport_close = [](void* u) { ++static_cast<Hooks*>(u)->closed; };
    h.transport_poll_interval = [](void* u, std::uint32_t) {
      return static_cast<Hooks*>(u)->transport_wait;
    };
    h.service = [](void* u, QrvLinkContext*, std::uint32_t) {
      auto* self = static_cast<Hooks*>(u);
      ++self->service_calls;
      return self->service_result;
    };
    h.next_timeout = [](void* u, std::uint32_t) { return static_cast<Hooks*>(u)->handler_wait; };
    h.on_message = [](void* u, QrvLinkContext*, const QrvLinkEvent* ev, std::uint32_t) {
      auto* self = static_cast<Hooks*>(u);
      self->offered.push_back(*ev);
      return self->consume;
    };
    return h;
  }
};

TEST(LinkBatchPoll, WithoutAHandlerEverythingIsReleasedAndTaken) {
  LinkPair p;
  std::uint32_t id = 0;
  const Bytes payload{1, 2};
  ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, payload.data(), 2, 0, &id), 0);
  ASSERT_EQ(qrv_link_send_unreliable(&p.b.link, 0x6301, payload.data(), 2), 0);
  QrvLinkPollStats st{};
  ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 64, nullptr, &st), 0);
  EXPECT_EQ(st.events_handled, 2u);  // the data event and the unreliable completion
  EXPECT_EQ(st.data_events, 1u);
  EXPECT_EQ(st.transport_result, QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(st.last_poll_result, QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(st.work_done, 1);
  ASSERT_EQ(qrv_link_poll_batch(&p.a.link, 0, 64, nullptr, &st), 0);
  EXPECT_EQ(st.events_handled, 2u);  // b's frame and the completion of a's send
  EXPECT_EQ(p.a.link.request_id, 0u);
  EXPECT_EQ(p.a.link.data_event_outstanding, 0);
  ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, payload.data(), 2, 0, &id), 0);

  EXPECT_EQ(qrv_link_poll_batch(&p.a.link, 0, 0, nullptr, &st), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_poll_batch(&p.a.link, 0, 1, nullptr, nullptr), QRV_ERR_ARGUMENT);
  QrvLinkContext blank{};
  EXPECT_EQ(qrv_link_poll_batch(&blank, 0, 1, nullptr, &st), QRV_ERR_NOT_INITIALISED);
}

TEST(LinkBatchPoll, HooksSeeEventsTransportAndService) {
  LinkPair p;
  Hooks hooks;
  const QrvEndpointHooks table = hooks.table();
  struct Case {
    int transport;
    std::uint32_t error_flag;
  };
  for (Case c : {Case{0, 0}, Case{QRV_ERR_NOTHING_AVAILABLE, 0}, Case{QRV_ERR_FULL, 0},
                 Case{QRV_ERR_IO, 1}, Case{QRV_ERR_NOT_INITIALISED, 1}}) {
    SCOPED_TRACE(c.transport);
    hooks.transport_result = c.transport;
    QrvLinkPollStats st{};
    ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 8, &table, &st), 0);
    EXPECT_EQ(st.transport_result, c.transport);
    EXPECT_EQ(st.transport_error, c.error_flag);
    EXPECT_EQ(st.work_done, 0);
  }
  EXPECT_EQ(hooks.service_calls, 5);

  // A consuming handler keeps the event: the link stays held until it releases it.
  hooks.consume = 1;
  hooks.service_result = true;
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {1})), 0);
  ASSERT_EQ(feed(p.b, data_wire(0x6001, {2})), 0);
  QrvLinkPollStats st{};
  ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 8, &table, &st), 0);
  EXPECT_EQ(st.events_handled, 1u);
  EXPECT_EQ(st.data_events, 1u);
  EXPECT_EQ(st.work_done, 1);
  ASSERT_EQ(hooks.offered.size(), 1u);
  EXPECT_EQ(p.b.link.data_event_outstanding, 1);
  qrv_link_release_event(&p.b.link, &hooks.offered[0]);
  hooks.consume = 0;
  ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 8, &table, &st), 0);
  EXPECT_EQ(hooks.offered.size(), 2u);
  EXPECT_EQ(p.b.link.data_event_outstanding, 0);

  // At most max_events per batch.
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(feed(p.b, data_wire(0x6001, {i})), 0);
  ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 2, &table, &st), 0);
  EXPECT_EQ(st.events_handled, 2u);
  ASSERT_EQ(qrv_link_poll_batch(&p.b.link, 0, 2, &table, &st), 0);
  EXPECT_EQ(st.events_handled, 1u);

  qrv_link_hooks_close(&table);
  EXPECT_EQ(hooks.closed, 1);
  qrv_link_hooks_close(nullptr);
}

TEST(LinkDeadline, CombinesTheLinkTimerWithTheHooks) {
  LinkPair p;
  Hooks hooks;
  QrvEndpointHooks table = hooks.table();
  QrvLinkDeadline d{};
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 0, &table, &d), 0);
  EXPECT_EQ(d.ready_now, 0u);
  EXPECT_EQ(d.wait_ms, QRV_LINK_NO_DEADLINE);

  p.a.channel = [](LinkSide&, const std::uint8_t*, std::size_t) {};
  std::uint32_t id = 0;
  ASSERT_EQ(qrv_link_send_reliable(&p.a.link, 0x6101, nullptr, 0, 100, &id), 0);
  hooks.handler_wait = 30;
  hooks.transport_wait = 12;
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 105, &table, &d), 0);
  EXPECT_EQ(d.wait_ms, 12u);
  hooks.transport_wait = QRV_LINK_NO_DEADLINE;
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 105, &table, &d), 0);
  EXPECT_EQ(d.wait_ms, 15u);
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 120, &table, &d), 0);
  EXPECT_EQ(d.ready_now, 1u);
  EXPECT_EQ(d.wait_ms, 0u);
  // Elapsed time is taken modulo 2^32.
  QrvLinkContext& l = p.a.link;
  l.handover_ms = 0xFFFFFFF0u;
  ASSERT_EQ(qrv_link_next_deadline(&l, 0x00000002u, nullptr, &d), 0);
  EXPECT_EQ(d.wait_ms, 2u);

  QrvLinkContext blank{};
  d = QrvLinkDeadline{7, 7};
  EXPECT_EQ(qrv_link_next_deadline(&blank, 0, nullptr, &d), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(d.ready_now, 0u);
  EXPECT_EQ(d.wait_ms, QRV_LINK_NO_DEADLINE);
}

// Received input makes the link ready only for a poll that reads it: behind an acknowledgement
// that is still going out it waits, and the owner may sleep until the transport reports the
// write (in flight) or has room again (refused busy); then one poll takes it.
TEST(LinkDeadline, InputWaitsWithoutAPollWhileAnAcknowledgementGoesOut) {
  QrvLinkConfig datagram = system_config(0xA11CE);
  datagram.transport_mode = QRV_TRANSPORT_DATAGRAM;
  const auto one_frame = [](const LinkSide& s, const std::vector<linktest::Received>& got) {
    return got.size() == 1 && got[0].payload == Bytes{7} && counters(s) == Counters{};
  };
  struct Case {
    const char* name;
    QrvLinkConfig config;
    int ack_answer;
    std::function<void(LinkSide&)> arrive;
    std::function<bool(const LinkSide&, const std::vector<linktest::Received>&)> taken;
  };
  const Case cases[] = {
      {"a frame, acknowledgement in flight", system_config(0xA11CE), QRV_LINK_SEND_RESULT_PENDING,
       [](LinkSide& s) { feed(s, data_wire(0x6001, {7})); }, one_frame},
      {"a frame, acknowledgement refused busy", system_config(0xA11CE), QRV_LINK_SEND_RESULT_BUSY,
       [](LinkSide& s) { feed(s, data_wire(0x6001, {7})); }, one_frame},
      {"an overflow", system_config(0xA11CE), QRV_LINK_SEND_RESULT_PENDING,
       [](LinkSide& s) { qrv_link_rx_stream_abort(&s.link); },
       [](const LinkSide& s, const std::vector<linktest::Received>& got) {
         return got.empty() && counters(s) == Counters{0, 0, 1, 0, 0};
       }},
      {"a delimiter-free run of the largest frame's length", system_config(0xA11CE),
       QRV_LINK_SEND_RESULT_PENDING, [](LinkSide& s) { feed(s, Bytes(275, 0x41)); },
       [](const LinkSide& s, const std::vector<linktest::Received>& got) {
         return got.empty() && counters(s) == Counters{1, 0, 0, 0, 0} &&
                qrv_ring_readable(&s.link.rx_ring) == 0;
       }},
      {"a datagram slot, acknowledgement in flight", datagram, QRV_LINK_SEND_RESULT_PENDING,
       [](LinkSide& s) { feed(s, data_wire(0x6001, {7}, false, 0, 0, 0, 1)); }, one_frame},
  };
  for (const Case& c : cases) {
    LinkPair p(c.config);
    ASSERT_EQ(p.init_result, 0) << c.name;
    const std::uint32_t mode = c.config.transport_mode;
    p.b.default_result = c.ack_answer;  // until the transport has finished or has room
    ASSERT_EQ(feed(p.b, data_wire(0x6202, {1}, true, 0x77, 4, 0, mode)), 0) << c.name;
    ASSERT_EQ(p.drain(p.b).size(), 1u) << c.name;
    ASSERT_EQ(p.b.link.ack_pending, 1) << c.name;
    c.arrive(p.b);

    QrvLinkDeadline d{};
    ASSERT_EQ(qrv_link_next_deadline(&p.b.link, 0, nullptr, &d), 0);
    EXPECT_EQ(d.ready_now, 0u) << c.name;
    EXPECT_EQ(d.wait_ms, QRV_LINK_NO_DEADLINE) << c.name;
    EXPECT_TRUE(p.drain(p.b).empty()) << c.name;  // a poll now would find nothing to do
    EXPECT_EQ(counters(p.b), Counters{}) << c.name;

    p.b.default_result = QRV_LINK_SEND_RESULT_SENT;
    if (c.ack_answer == QRV_LINK_SEND_RESULT_PENDING) {
      ASSERT_EQ(qrv_link_tx_complete(&p.b.link, p.b.last_send_id(), 0), 0) << c.name;
      ASSERT_EQ(qrv_link_next_deadline(&p.b.link, 0, nullptr, &d), 0);
      EXPECT_EQ(d.ready_now, 1u) << c.name;
    }
    const auto got = p.drain(p.b);
    EXPECT_TRUE(c.taken(p.b, got)) << c.name << ": " << got.size() << " events, " << counters(p.b);
    EXPECT_EQ(p.b.sent.back().bytes, ack_wire(0x77, 4, 0, mode)) << c.name;
    EXPECT_EQ(p.b.link.ack_pending, 0) << c.name;
  }
}

TEST(LinkDriver, DetachClosesOnceAndDeadlinesUseTheDriverClock) {
  auto driver = std::make_unique<QrvLinkDriver>();
  QrvLinkDeadline d{};
  EXPECT_EQ(qrv_link_driver_next_deadline(driver.get(), &d), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_driver_next_deadline(nullptr, &d), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_driver_stats(nullptr), nullptr);
  EXPECT_EQ(qrv_link_driver_stats(driver.get()), &driver->stats);

  LinkSide side;
  ASSERT_EQ(side.init(system_config(61)), 0);
  std::memcpy(static_cast<void*>(&driver->link), &side.link, sizeof side.link);
  Hooks hooks;
  driver->hooks = hooks.table();
  driver->attached = 1;
  driver->clock = [](void*) -> std::uint32_t { return 1000; };
  side.channel = [](LinkSide&, const std::uint8_t*, std::size_t) {};
  std::uint32_t id = 0;
  ASSERT_EQ(qrv_link_send_reliable(&driver->link, 0x6101, nullptr, 0, 990, &id), 0);
  ASSERT_EQ(qrv_link_driver_next_deadline(driver.get(), &d), 0);
  EXPECT_EQ(d.wait_ms, 10u);
  driver->fixed_time_ms = 995;
  driver->use_fixed_time = 1;
  ASSERT_EQ(qrv_link_driver_next_deadline(driver.get(), &d), 0);
  EXPECT_EQ(d.wait_ms, 15u);

  driver->stats.events_handled = 5;
  qrv_link_driver_detach(driver.get());
  qrv_link_driver_detach(driver.get());
  EXPECT_EQ(hooks.closed, 1);
  EXPECT_EQ(driver->attached, 0);
  EXPECT_EQ(driver->clock, nullptr);
  EXPECT_EQ(driver->stats.events_handled, 5u);
  EXPECT_EQ(qrv_link_driver_next_deadline(driver.get(), &d), QRV_ERR_NOT_INITIALISED);
}

}  // namespace
