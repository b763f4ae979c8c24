// One producer thread writes a known byte stream into the link's receive ring through every
// writer interface (copies, spans, one or two reservations, which also rewind the empty ring);
// the consumer reads it with find/peek/consume and must see every byte intact and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/core/qrv_ring.h"
#include "tests/link/core/link_pair.h"
#include "tests/support/test_link.h"

namespace {

// Byte i of the stream; about one byte in 200 is a delimiter.
std::uint8_t stream_byte(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return (x % 200) == 0 ? 0 : static_cast<std::uint8_t>(1 + (x >> 40) % 255);
}

void fill_stream(std::uint8_t* dst, std::uint64_t from, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; ++k) dst[k] = stream_byte(from + k);
}

constexpr std::uint64_t kTotal = 8'000'000;

struct Producer {
  QrvLinkContext* link;
  std::mt19937 rng;
  std::uint64_t pos = 0;  // next stream byte to write
  std::uint64_t rewinds_seen = 0;

  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  }
  std::uint64_t left() const { return kTotal - pos; }

  void copy_chunk() {
    std::uint8_t tmp[700];
    const std::uint64_t n = std::min<std::uint64_t>(pick(1, sizeof tmp), left());
    fill_stream(tmp, pos, n);
    std::size_t written = 0;
    const int rc = qrv_link_rx_write(link, tmp, n, &written);
    ASSERT_TRUE(rc == 0 || rc == QRV_ERR_FULL) << rc;
    pos += written;  // what did not fit is offered again later
  }

  void span_chunk() {
    QrvSpan span{};
    ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
    const std::uint64_t n = std::min<std::uint64_t>(pick(0, span.length), left());
    fill_stream(span.data, pos, n);
    ASSERT_EQ(qrv_link_rx_stream_commit(link, n), 0);
    pos += n;
  }

  // Fills a reservation in up to three parts; returns the bytes filled.
  std::uint64_t fill(const QrvRxReservation& r, std::uint64_t total) {
    std::uint64_t done = 0;
    while (done < total) {
      const std::uint64_t n = done + 1 == total ? 1 : pick(1, total - done);
      fill_stream(r.data + done, pos + done, n);
      EXPECT_EQ(qrv_link_rx_stream_fill(link, &r, done, n), 0);
      done += n;
    }
    return done;
  }

  void one_reservation(bool after_drain) {
    if (after_drain) {
      // Let the reader empty the ring, so that a long request may rewind it.
      while (qrv_ring_readable(&link->rx_ring) != 0) std::this_thread::yield();
    }
    const std::uint64_t before = link->rx_ring.write_index;
    QrvRxReservation r{};
    const int rc = qrv_link_rx_stream_reserve(link, after_drain ? 1024 : pick(1, 1024), &r);
    if (rc == QRV_ERR_FULL) return;
    ASSERT_EQ(rc, 0);
    if (link->rx_ring.write_index != before) ++rewinds_seen;
    const std::uint64_t n = std::min<std::uint64_t>(pick(0, r.length), left());
    pos += fill(r, n);
    ASSERT_EQ(qrv_link_rx_stream_release(link, &r), 0);
  }

  void two_reservations() {
    QrvRxReservation a{}, b{};
    int rc = qrv_link_rx_stream_reserve(link, pick(1, 600), &a);
    if (rc == QRV_ERR_FULL) return;
    ASSERT_EQ(rc, 0);
    rc = qrv_link_rx_stream_reserve(link, pick(1, 600), &b);
    if (rc == QRV_ERR_FULL) {  // the first stays the sole reservation
      pos += fill(a, std::min<std::uint64_t>(pick(0, a.length), left()));
      ASSERT_EQ(qrv_link_rx_stream_release(link, &a), 0);
      return;
    }
    if (a.length > left()) {  // nothing filled yet, so dropping both loses no byte
      ASSERT_EQ(qrv_link_rx_stream_abort(link), 0);
      return;
    }
    ASSERT_EQ(rc, 0);
    // The older one must be complete before it can be released while the newer is active.
    pos += fill(a, a.length);
    ASSERT_EQ(qrv_link_rx_stream_release(link, &a), 0);
    const std::uint64_t n = std::min<std::uint64_t>(pick(0, b.length), left());
    pos += fill(b, n);
    ASSERT_EQ(qrv_link_rx_stream_release(link, &b), 0);
  }

  void run() {
    while (pos < kTotal) {
      switch (pick(0, 16)) {
        case 0:
          one_reservation(true);
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          copy_chunk();
          break;
        case 5:
        case 6:
        case 7:
        case 8:
          span_chunk();
          break;
        case 9:
        case 10:
        case 11:
        case 12:
          one_reservation(false);
          break;
        default:
          two_reservations();
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (pick(0, 7) == 0) std::this_thread::yield();
    }
  }
};

TEST(RingStress, EveryByteArrivesIntactAndInOrder) {
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    linktest::LinkSide side;
    ASSERT_EQ(side.init(linktest::system_config(5)), 0);
    QrvByteRing* ring = &side.link.rx_ring;
    Producer producer{&side.link, std::mt19937(seed)};
    std::thread writer([&] { producer.run(); });

    std::mt19937 rng(seed * 77);
    std::uint64_t pos = 0;  // next stream byte expected
    std::uint64_t mismatches = 0;
    std::vector<std::uint8_t> buf(4096);
    while (pos < kTotal && mismatches == 0) {
      std::uint64_t at = 0;
      if (rng() % 3 != 0 && qrv_ring_find_byte(ring, 0, &at) == 0) {
        ASSERT_EQ(qrv_ring_peek_copy(ring, 0, buf.data(), at + 1), 0);
        for (std::uint64_t k = 0; k <= at; ++k) mismatches += buf[k] != stream_byte(pos + k);
        EXPECT_EQ(buf[at], 0);
        ASSERT_EQ(qrv_ring_consume(ring, at + 1), 0);
        pos += at + 1;
        continue;
      }
      QrvSpan span{};
      ASSERT_EQ(qrv_ring_readable_span(ring, &span), 0);
      if (span.length == 0) {
        ASSERT_EQ(qrv_ring_consume(ring, 0), 0);  // stores nothing on an empty ring
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t n = 1 + rng() % span.length;
      for (std::uint64_t k = 0; k < n; ++k) mismatches += span.data[k] != stream_byte(pos + k);
      ASSERT_EQ(qrv_ring_consume(ring, n), 0);
      pos += n;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(pos, kTotal);
    EXPECT_EQ(qrv_ring_readable(ring), 0u);
    EXPECT_GT(producer.rewinds_seen, 0u);
  }
}

// Whole frames through the link: an adapter thread writes wire frames through spans and
// reservations while the owner polls; every frame arrives once, in order, intact.
TEST(RingStress, FramesWrittenByAnotherThreadArriveInOrder) {
  constexpr std::uint32_t kFrames = 20000;
  linktest::LinkSide side;  // no peer: acknowledgements go nowhere
  ASSERT_EQ(side.init(linktest::system_config(6)), 0);
  auto payload_of = [](std::uint32_t n) {
    std::vector<std::uint8_t> p(n % 257);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = stream_byte(n * 1000u + i);
    return p;
  };

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(99);
    QrvLinkContext* link = &side.link;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      const auto wire = linktest::data_wire(0x6001, payload_of(n), n % 3 == 0, 0x1234, n);
      std::size_t done = 0;
      while (done < wire.size()) {
        if (stop.load()) return;
        const std::size_t rest = wire.size() - done;
        if (rng() % 2 == 0) {
          QrvSpan span{};
          if (qrv_link_rx_stream_begin(link, &span) != 0) return;
          const std::size_t k = std::min<std::size_t>(span.length, rest);
          std::memcpy(span.data, wire.data() + done, k);
          if (qrv_link_rx_stream_commit(link, k) != 0) return;
          done += k;
          if (k == 0) std::this_thread::yield();
        } else {
          QrvRxReservation r{};
          const int rc = qrv_link_rx_stream_reserve(link, 1 + rng() % 512, &r);
          if (rc == QRV_ERR_FULL) {
            std::this_thread::yield();
            continue;
          }
          if (rc != 0) return;
          const std::size_t k = std::min<std::size_t>(r.length, rest);
          std::memcpy(r.data, wire.data() + done, k);
          if (qrv_link_rx_stream_fill(link, &r, 0, k) != 0) return;
          if (qrv_link_rx_stream_release(link, &r) != 0) return;
          done += k;
        }
      }
    }
  });

  std::uint32_t next = 0;
  std::uint32_t now = 0;
  for (std::uint64_t spins = 0; next < kFrames && spins < 50'000'000; ++spins) {
    QrvLinkEvent ev{};
    if (qrv_link_poll(&side.link, ++now, &ev) != 0) {
      std::this_thread::yield();
      continue;
    }
    if (ev.kind == QRV_LINK_EVENT_SEND_DONE) continue;
    const auto expected = payload_of(next);
    const bool same =
        std::vector<std::uint8_t>(ev.payload, ev.payload + ev.payload_length) == expected &&
        ev.kind == (next % 3 == 0 ? QRV_LINK_EVENT_DATA_ACKED : QRV_LINK_EVENT_DATA);
    qrv_link_release_event(&side.link, &ev);
    if (!same) {
      ADD_FAILURE() << "frame " << next << " malformed " << side.link.rx_malformed << " overflows "
                    << side.link.rx_overflows << " crc " << side.link.rx_crc_errors
                    << " got length " << ev.payload_length;
      break;
    }
    ++next;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(side.link.rx_malformed, 0u);
  EXPECT_EQ(side.link.rx_overflows, 0u);
  EXPECT_EQ(side.link.rx_duplicates, 0u);
}

// An adapter thread whose device is lost again and again: some frames are cut off and followed
// by a boundary, which waits (through the stall handshake) while an earlier one is unread. Only
// the whole frames arrive, in order, and each cut-off frame counts once as malformed.
TEST(RingStress, FramesCutOffByBoundariesNeverArrive) {
  constexpr std::uint32_t kFrames = 20000;
  linktest::LinkSide side;
  ASSERT_EQ(side.init(linktest::system_config(7)), 0);
  auto payload_of = [](std::uint32_t n) {
    std::vector<std::uint8_t> p(1 + n % 200);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = stream_byte(n * 1000u + i);
    return p;
  };
  auto cut_off = [](std::uint32_t n) { return n % 5 == 2; };
  QrvRxStall stall{};
  std::atomic<bool> resumed{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> waits{0};

  std::thread writer([&] {
    QrvLinkContext* link = &side.link;
    // Keeps trying while the reader makes room; a wait ends only when the owner resumes it.
    const auto until_done = [&](const auto& attempt) {
      while (!stop.load()) {
        if (attempt()) return true;
        const int st = qrv_link_rx_stream_stalled(link, &stall);
        if (st == QRV_RX_STALL_ROOM) continue;
        waits.fetch_add(1);
        while (!resumed.exchange(false)) {
          if (stop.load()) return false;
          std::this_thread::yield();
        }
      }
      return false;
    };
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      const auto wire = linktest::data_wire(0x6001, payload_of(n), n % 3 == 0, 0x1234, n);
      std::size_t length = wire.size();
      if (cut_off(n)) {
        const auto codes = linktest::codeByteOffsets(wire);
        length = n % 2 == 0 ? codes[n % codes.size()] : 1 + n % (wire.size() - 1);
        if (length == 0) length = 1;
      }
      std::size_t done = 0;
      const bool written = until_done([&] {
        std::size_t k = 0;
        const int rc = qrv_link_rx_stream_put(link, wire.data() + done, length - done, &k);
        done += k;
        return rc == 0;
      });
      if (!written) return;
      if (cut_off(n) && !until_done([&] { return qrv_link_rx_stream_boundary(link) == 0; })) {
        return;
      }
    }
  });

  std::uint32_t next = 0;
  std::uint32_t now = 0;
  const auto skip_cut = [&] {
    while (next < kFrames && cut_off(next)) ++next;
  };
  skip_cut();
  for (std::uint64_t spins = 0; next < kFrames && spins < 50'000'000; ++spins) {
    QrvLinkEvent ev{};
    const int rc = qrv_link_poll(&side.link, ++now, &ev);
    if (qrv_link_rx_stream_resume(&side.link, &stall)) resumed.store(true);
    if (rc != 0) {
      std::this_thread::yield();
      continue;
    }
    if (ev.kind == QRV_LINK_EVENT_SEND_DONE) continue;
    const bool same =
        std::vector<std::uint8_t>(ev.payload, ev.payload + ev.payload_length) == payload_of(next);
    qrv_link_release_event(&side.link, &ev);
    if (!same) {
      ADD_FAILURE() << "expected frame " << next << ", got length " << ev.payload_length
                    << "; malformed " << side.link.rx_malformed;
      break;
    }
    ++next;
    skip_cut();
  }
  // The last boundary ends the stream: the reader still has it to pass.
  for (int i = 0; i < 1000 && side.link.rx_malformed < kFrames / 5; ++i) {
    QrvLinkEvent ev{};
    qrv_link_poll(&side.link, ++now, &ev);
    if (qrv_link_rx_stream_resume(&side.link, &stall)) resumed.store(true);
    std::this_thread::yield();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(side.link.rx_malformed, kFrames / 5);
  EXPECT_EQ(side.link.rx_overflows, 0u);
  EXPECT_EQ(side.link.rx_duplicates, 0u);
  EXPECT_GT(waits.load(), 0u);
}

}  // namespace
