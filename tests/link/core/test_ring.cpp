// Receive buffers: the byte ring's span, reservations, rewind and reader operations, and the
// slot ring, driven through the link's wrappers as the adapters drive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/core/qrv_ring.h"
#include "tests/link/core/link_pair.h"

namespace {

using linktest::LinkSide;
using linktest::system_config;

struct StreamLink : ::testing::Test {
  LinkSide side;
  QrvLinkContext* link = &side.link;
  QrvByteRing* ring = &side.link.rx_ring;
  void SetUp() override { ASSERT_EQ(side.init(system_config(7)), 0); }
  void set_indices(std::uint64_t read, std::uint64_t write) {
    ring->read_index = read;
    ring->write_index = write;
  }
};

TEST_F(StreamLink, ReservationRewindsAnEmptyRingWhoseTailIsTooShort) {
  struct Case {
    std::uint64_t at;
    std::uint64_t moved_to;
  };
  // An empty ring at index 4,000 (physical 4,000) moves to 4,096 (physical 0); at 8,100
  // (physical 4,004) it moves to 0. At 4,100 (physical 4) there is room and nothing moves.
  for (Case c : {Case{4000, 4096}, Case{8100, 0}, Case{4100, 4100}}) {
    SCOPED_TRACE(c.at);
    set_indices(c.at, c.at);
    QrvRxReservation r{};
    ASSERT_EQ(qrv_link_rx_stream_reserve(link, 200, &r), 0);
    EXPECT_EQ(ring->read_index, c.moved_to);
    EXPECT_EQ(ring->write_index, c.moved_to);
    EXPECT_EQ(r.length, 200u);
    EXPECT_EQ(r.data, side.rx_ring.data() + (c.moved_to % 4096));
    ASSERT_EQ(qrv_link_rx_stream_release(link, &r), 0);
    EXPECT_EQ(ring->write_index, c.moved_to);  // nothing filled, everything given back
  }
}

TEST_F(StreamLink, ReservationIsCutToTheContiguousRoom) {
  set_indices(0, 4000);  // 96 bytes left before the end, ring not empty: no rewind
  QrvRxReservation r{};
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 512, &r), 0);
  EXPECT_EQ(r.length, 96u);
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &r, 0, 96), 0);
  ASSERT_EQ(qrv_link_rx_stream_release(link, &r), 0);
  EXPECT_EQ(ring->write_index, 4096u);
  // 4,096 bytes readable: full, no room at all.
  EXPECT_EQ(qrv_link_rx_stream_reserve(link, 1, &r), QRV_ERR_FULL);
  EXPECT_EQ(qrv_link_rx_stream_reserve(link, 0, &r), QRV_ERR_ARGUMENT);
}

TEST_F(StreamLink, TwoReservationsCompleteOldestFirst) {
  QrvRxReservation older{}, newer{}, third{};
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 512, &older), 0);
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 512, &newer), 0);
  EXPECT_EQ(newer.data, older.data + 512);
  EXPECT_NE(newer.token, older.token);
  EXPECT_EQ(qrv_link_rx_stream_reserve(link, 1, &third), QRV_ERR_FULL);

  EXPECT_EQ(qrv_link_rx_stream_fill(link, &newer, 0, 10), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(qrv_link_rx_stream_release(link, &newer), QRV_ERR_WRONG_STATE);
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &older, 0, 100), 0);
  EXPECT_EQ(qrv_ring_readable(ring), 100u);  // filled bytes are published at once
  EXPECT_EQ(qrv_link_rx_stream_fill(link, &older, 50, 10), QRV_ERR_WRONG_STATE);    // offset
  EXPECT_EQ(qrv_link_rx_stream_fill(link, &older, 100, 413), QRV_ERR_WRONG_STATE);  // too many
  EXPECT_EQ(qrv_link_rx_stream_release(link, &older), QRV_ERR_WRONG_STATE);         // partly filled
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &older, 100, 412), 0);
  ASSERT_EQ(qrv_link_rx_stream_release(link, &older), 0);
  EXPECT_EQ(qrv_link_rx_stream_release(link, &older), QRV_ERR_WRONG_STATE);  // stale token

  // The sole remaining reservation, filled with 10 of 512 bytes, gives the rest back.
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &newer, 0, 10), 0);
  ASSERT_EQ(qrv_link_rx_stream_release(link, &newer), 0);
  EXPECT_EQ(qrv_ring_readable(ring), 522u);
  EXPECT_EQ(ring->reserve_head, ring->write_index);
  QrvSpan span{};
  ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
  EXPECT_EQ(span.length, 4096u - 522u);
  EXPECT_EQ(qrv_link_rx_stream_commit(link, 0), 0);
}

TEST_F(StreamLink, CopyIntoAFullRingOverflows) {
  std::vector<std::uint8_t> bytes(5000, 0x55);
  std::size_t written = 7;
  EXPECT_EQ(qrv_link_rx_write(link, bytes.data(), bytes.size(), &written), QRV_ERR_FULL);
  EXPECT_EQ(written, 4096u);
  EXPECT_EQ(ring->overflow_count, 1u);

  // The span on a full ring is empty; committing 0 closes it.
  QrvSpan span{};
  ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
  EXPECT_EQ(span.length, 0u);
  EXPECT_EQ(qrv_link_rx_stream_begin(link, &span), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(qrv_link_rx_stream_commit(link, 1), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_rx_stream_commit(link, 0), 0);
  EXPECT_EQ(qrv_link_rx_stream_commit(link, 0), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(qrv_ring_take_overflow(ring), 1u);
  EXPECT_FALSE(qrv_ring_overflowed(ring));
}

// A write takes as many bytes as are free in total, across the buffer's end if the free space
// wraps, and says how many; nothing is counted when not all fit.
TEST_F(StreamLink, PutUsesFreeSpaceThatWrapsAndTakesWhatFits) {
  struct Case {
    std::uint64_t read, write, n, written;
    int rc;
  };
  const Case cases[] = {
      {4000, 4050, 100, 100, QRV_OK},          // 46 bytes before the end, the rest at the start
      {4000, 4050, 4046, 4046, QRV_OK},        // exactly the free bytes
      {4000, 4050, 4047, 4046, QRV_ERR_FULL},  // one too many: all but that one go in
      {0, 4096, 1, 0, QRV_ERR_FULL},           // full
      {100, 100, 4096, 4096, QRV_OK},          // an empty ring takes its capacity
      {100, 100, 5000, 4096, QRV_ERR_FULL},    // more than the capacity
      {8000, 8000, 0, 0, QRV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    set_indices(c.read, c.write);
    std::vector<std::uint8_t> bytes(c.n);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(qrv_link_rx_stream_free(link), 4096 - (c.write - c.read));
    std::size_t written = 99;
    EXPECT_EQ(qrv_link_rx_stream_put(link, bytes.data(), bytes.size(), &written), c.rc);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(qrv_ring_readable(ring), c.write - c.read + c.written);
    EXPECT_EQ(ring->overflow_count, 0u);
    std::vector<std::uint8_t> back(c.written);
    ASSERT_EQ(qrv_ring_peek_copy(ring, c.write - c.read, back.data(), c.written), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
  }
  std::uint8_t b = 0;
  std::size_t written = 0;
  EXPECT_EQ(qrv_link_rx_stream_put(link, nullptr, 1, &written), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_rx_stream_put(link, &b, 1, nullptr), QRV_ERR_ARGUMENT);
  QrvSpan span{};
  ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
  EXPECT_EQ(qrv_link_rx_stream_put(link, &b, 1, &written), QRV_ERR_WRONG_STATE);
  ASSERT_EQ(qrv_link_rx_stream_commit(link, 0), 0);
}

// Two reservations take free space that wraps: the tail first, then the start.
TEST_F(StreamLink, TwoReservationsCoverFreeSpaceThatWraps) {
  set_indices(4000, 4050);
  QrvRxReservation tail{}, start{};
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 100, &tail), 0);
  EXPECT_EQ(tail.length, 46u);
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 100 - tail.length, &start), 0);
  EXPECT_EQ(start.length, 54u);
  EXPECT_EQ(start.data, side.rx_ring.data());
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &tail, 0, tail.length), 0);
  ASSERT_EQ(qrv_link_rx_stream_release(link, &tail), 0);
  ASSERT_EQ(qrv_link_rx_stream_fill(link, &start, 0, start.length), 0);
  ASSERT_EQ(qrv_link_rx_stream_release(link, &start), 0);
  EXPECT_EQ(qrv_ring_readable(ring), 150u);
}

// A writer that finds the ring full keeps its bytes and waits for the reader, however many
// times it tries: one wait begins, nothing is dropped or counted, and the owner is told to
// restart the writer once, when the reader has moved.
TEST_F(StreamLink, StalledWriterWaitsForTheReaderAsLongAsItTakes) {
  // Forty whole frames of 100 wire bytes, then the first 96 bytes of one more: full.
  const std::vector<std::uint8_t> frame =
      linktest::data_wire(0x6001, std::vector<std::uint8_t>(94, 0x21));
  ASSERT_EQ(frame.size(), 100u);
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 41; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  std::size_t written = 0;
  EXPECT_EQ(qrv_link_rx_stream_put(link, stream.data(), stream.size(), &written), QRV_ERR_FULL);
  ASSERT_EQ(written, 4096u);

  QrvRxStall stall{};
  EXPECT_FALSE(qrv_link_rx_stream_resumable(link, &stall));  // no wait recorded
  EXPECT_EQ(qrv_link_rx_stream_stalled(link, &stall), QRV_RX_STALL_BEGUN);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(qrv_link_rx_stream_stalled(link, &stall), QRV_RX_STALL_WAITING);
    ASSERT_FALSE(qrv_link_rx_stream_resume(link, &stall));
  }
  EXPECT_FALSE(qrv_ring_overflowed(ring));
  EXPECT_EQ(qrv_ring_readable(ring), 4096u);

  // The reader takes one frame: the writer is restarted once, and its bytes then fit.
  QrvLinkEvent ev{};
  ASSERT_EQ(qrv_link_poll(link, 0, &ev), 0);
  qrv_link_release_event(link, &ev);
  EXPECT_TRUE(qrv_link_rx_stream_resumable(link, &stall));
  EXPECT_TRUE(qrv_link_rx_stream_resume(link, &stall));
  EXPECT_FALSE(qrv_link_rx_stream_resume(link, &stall));
  EXPECT_EQ(qrv_link_rx_stream_put(link, stream.data() + written, 4, &written), QRV_OK);

  // Room made between the writer's try and its report: it is told to write again, no wait.
  ASSERT_EQ(qrv_link_rx_stream_stalled(link, &stall), QRV_RX_STALL_ROOM);
  EXPECT_FALSE(qrv_link_rx_stream_resumable(link, &stall));
  int delivered = 1;
  while (qrv_link_poll(link, 0, &ev) == 0) {
    ++delivered;
    qrv_link_release_event(link, &ev);
  }
  EXPECT_EQ(delivered, 41);
  EXPECT_EQ(link->rx_overflows + link->rx_malformed, 0u);

  EXPECT_EQ(qrv_link_rx_stream_stalled(link, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_FALSE(qrv_link_rx_stream_resumable(nullptr, &stall));
}

// A full ring without a delimiter is a run longer than any frame: the reader's next poll drops
// it (counted once), which restarts the writer, and the frame behind it arrives.
TEST_F(StreamLink, AFullRingWithoutADelimiterIsDroppedAtTheReadersNextPoll) {
  std::vector<std::uint8_t> noise(5000, 0x5A);
  std::size_t written = 0;
  ASSERT_EQ(qrv_link_rx_stream_put(link, noise.data(), noise.size(), &written), QRV_ERR_FULL);
  QrvRxStall stall{};
  ASSERT_EQ(qrv_link_rx_stream_stalled(link, &stall), QRV_RX_STALL_BEGUN);
  QrvLinkDeadline deadline{};
  ASSERT_EQ(qrv_link_next_deadline(link, 0, nullptr, &deadline), 0);
  EXPECT_EQ(deadline.ready_now, 1u);  // the owner polls at once
  QrvLinkEvent ev{};
  EXPECT_EQ(qrv_link_poll(link, 0, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(link->rx_malformed, 1u);
  ASSERT_TRUE(qrv_link_rx_stream_resume(link, &stall));
  std::vector<std::uint8_t> rest(noise.begin() + written, noise.end());
  rest.push_back(0x00);
  const std::vector<std::uint8_t> frame =
      linktest::data_wire(0x6001, std::vector<std::uint8_t>(20, 0x21));
  rest.insert(rest.end(), frame.begin(), frame.end());
  ASSERT_EQ(qrv_link_rx_stream_put(link, rest.data(), rest.size(), &written), QRV_OK);
  ASSERT_EQ(qrv_link_poll(link, 0, &ev), 0);
  EXPECT_EQ(ev.message_type, 0x6001);
  EXPECT_EQ(ev.payload_length, 20u);
}

TEST_F(StreamLink, SpanAndReservationsExcludeEachOther) {
  QrvSpan span{};
  QrvRxReservation r{};
  ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
  EXPECT_EQ(qrv_link_rx_stream_reserve(link, 10, &r), QRV_ERR_FULL);
  EXPECT_EQ(qrv_link_rx_stream_abort(link), QRV_ERR_WRONG_STATE);
  ASSERT_EQ(qrv_link_rx_stream_commit(link, 0), 0);
  ASSERT_EQ(qrv_link_rx_stream_reserve(link, 10, &r), 0);
  EXPECT_EQ(qrv_link_rx_stream_begin(link, &span), QRV_ERR_WRONG_STATE);
  // Abort drops the reservation and marks an overflow for the reader.
  ASSERT_EQ(qrv_link_rx_stream_abort(link), 0);
  EXPECT_TRUE(qrv_ring_overflowed(ring));
  EXPECT_EQ(qrv_link_rx_stream_fill(link, &r, 0, 1), QRV_ERR_WRONG_STATE);
  ASSERT_EQ(qrv_link_rx_stream_begin(link, &span), 0);
  EXPECT_EQ(qrv_link_rx_stream_commit(link, 0), 0);
}

TEST_F(StreamLink, ReaderOperationsWorkAcrossTheWrap) {
  set_indices(4090, 4090);
  std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 0, 9, 10};
  std::size_t written = 0;
  ASSERT_EQ(qrv_link_rx_write(link, bytes.data(), bytes.size(), &written), 0);
  ASSERT_EQ(written, 10u);
  EXPECT_EQ(qrv_ring_readable(ring), 10u);
  QrvSpan first{};
  ASSERT_EQ(qrv_ring_readable_span(ring, &first), 0);
  EXPECT_EQ(first.length, 6u);
  EXPECT_EQ(first.data, side.rx_ring.data() + 4090);
  std::uint64_t at = 0;
  ASSERT_EQ(qrv_ring_find_byte(ring, 0, &at), 0);
  EXPECT_EQ(at, 7u);
  ASSERT_EQ(qrv_ring_find_byte(ring, 10, &at), 0);
  EXPECT_EQ(at, 9u);
  EXPECT_EQ(qrv_ring_find_byte(ring, 99, &at), QRV_ERR_NOTHING_AVAILABLE);
  std::uint8_t out[10] = {};
  ASSERT_EQ(qrv_ring_peek_copy(ring, 0, out, 10), 0);
  EXPECT_EQ(std::memcmp(out, bytes.data(), 10), 0);
  ASSERT_EQ(qrv_ring_peek_copy(ring, 4, out, 6), 0);
  EXPECT_EQ(std::memcmp(out, bytes.data() + 4, 6), 0);
  EXPECT_EQ(qrv_ring_peek_copy(ring, 5, out, 6), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(qrv_ring_consume(ring, 11), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(qrv_ring_consume(ring, 8), 0);
  EXPECT_EQ(qrv_ring_readable(ring), 2u);
  ASSERT_EQ(qrv_ring_readable_span(ring, &first), 0);
  EXPECT_EQ(first.data, side.rx_ring.data() + 2);
}

TEST(ByteRing, InconsistentIndicesReadAsEmptyAndRefuseWriters) {
  std::vector<std::uint8_t> buf(64);
  QrvByteRing ring{};
  EXPECT_EQ(qrv_ring_init(&ring, nullptr, 64), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_ring_init(&ring, buf.data(), 0), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_ring_init(&ring, buf.data(), std::uint64_t{1} << 63), QRV_ERR_ARGUMENT);
  ASSERT_EQ(qrv_ring_init(&ring, buf.data(), 64), 0);
  // The pair a reader may see across a rewind: the old write index with the new read index.
  ring.write_index = 40;
  ring.read_index = 64;
  EXPECT_EQ(qrv_ring_readable(&ring), 0u);
  std::uint64_t at = 0;
  EXPECT_EQ(qrv_ring_find_byte(&ring, 0, &at), QRV_ERR_NOTHING_AVAILABLE);
  QrvSpan span{};
  EXPECT_EQ(qrv_ring_span_begin(&ring, &span), QRV_ERR_WRONG_STATE);
  QrvByteRing unset{};
  EXPECT_EQ(qrv_ring_consume(&unset, 0), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_ring_readable(&unset), 0u);
}

TEST(LinkRxWrappers, CheckTheLinkAndTheMode) {
  QrvLinkContext blank{};
  QrvSpan span{};
  QrvRxReservation r{};
  std::size_t written = 0;
  EXPECT_EQ(qrv_link_rx_stream_begin(nullptr, &span), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_rx_stream_begin(&blank, &span), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_write(&blank, nullptr, 3, &written), QRV_ERR_ARGUMENT);
  // An uninitialised link is reported before the values handed in are judged.
  std::vector<std::uint8_t> bytes(64);
  const QrvSlotPool one_slot{bytes.data(), bytes.size(), 32, 1};
  EXPECT_EQ(qrv_link_attach_rx_slots(&blank, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_attach_rx_slots(&blank, &one_slot), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_slot_reserve(&blank, 0, &r), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_slot_reserve(&blank, 4, nullptr), QRV_ERR_ARGUMENT);

  QrvLinkConfig cfg = system_config(9);
  cfg.transport_mode = 1;
  LinkSide datagram;
  ASSERT_EQ(datagram.init(cfg), 0);
  EXPECT_EQ(qrv_link_rx_stream_begin(&datagram.link, &span), QRV_ERR_UNSUPPORTED);
  EXPECT_EQ(qrv_link_rx_stream_reserve(&datagram.link, 4, &r), QRV_ERR_UNSUPPORTED);
  EXPECT_EQ(qrv_link_rx_write(&datagram.link, nullptr, 0, &written), QRV_ERR_UNSUPPORTED);
  QrvRxStall stall{};
  EXPECT_EQ(qrv_link_rx_stream_put(&datagram.link, bytes.data(), 4, &written), QRV_ERR_UNSUPPORTED);
  EXPECT_EQ(qrv_link_rx_stream_stalled(&datagram.link, &stall), QRV_ERR_UNSUPPORTED);
  EXPECT_FALSE(qrv_link_rx_stream_resumable(&datagram.link, &stall));
  EXPECT_EQ(qrv_link_rx_stream_put(&blank, bytes.data(), 4, &written), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_stream_free(&datagram.link), 0u);
}

// ---- slot ring ---------------------------------------------------------------------------

struct DatagramLink : ::testing::Test {
  LinkSide side;
  QrvLinkContext* link = &side.link;
  std::vector<std::uint8_t> pool;
  void SetUp() override {
    QrvLinkConfig cfg = system_config(11);
    cfg.transport_mode = 1;
    ASSERT_EQ(side.init(cfg), 0);
  }
  int attach(std::uint64_t slot_size, std::uint8_t count) {
    pool.assign(slot_size * count, 0);
    QrvSlotPool p{pool.data(), pool.size(), slot_size, count};
    return qrv_link_attach_rx_slots(link, &p);
  }
};

TEST_F(DatagramLink, AttachChecksThePool) {
  // Largest frame for 256-byte payloads without CRC: 272 bytes.
  EXPECT_EQ(attach(271, 2), QRV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(attach(272, 1), QRV_ERR_ARGUMENT);
  EXPECT_EQ(attach(272, 9), QRV_ERR_ARGUMENT);
  pool.assign(272 * 2, 0);
  QrvSlotPool short_pool{pool.data(), 272 * 2 - 1, 272, 2};
  EXPECT_EQ(qrv_link_attach_rx_slots(link, &short_pool), QRV_ERR_ARGUMENT);
  EXPECT_EQ(attach(272, 2), 0);

  LinkSide stream;
  ASSERT_EQ(stream.init(system_config(12)), 0);
  QrvSlotPool p{pool.data(), pool.size(), 272, 2};
  EXPECT_EQ(qrv_link_attach_rx_slots(&stream.link, &p), QRV_ERR_UNSUPPORTED);
}

TEST_F(DatagramLink, SlotsFillUpAndFreeInOrder) {
  ASSERT_EQ(attach(300, 2), 0);
  QrvRxReservation r{}, second{};
  EXPECT_EQ(qrv_link_rx_slot_reserve(link, 301, &r), QRV_ERR_BUFFER_TOO_SMALL);
  for (std::uint8_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(qrv_link_rx_slot_reserve(link, 300, &r), 0);
    EXPECT_EQ(qrv_link_rx_slot_reserve(link, 300, &second), QRV_ERR_BUSY);
    EXPECT_EQ(qrv_link_rx_slot_commit(link, &r, 0), QRV_ERR_ARGUMENT);
    QrvRxReservation stale = r;
    stale.token += 1;
    EXPECT_EQ(qrv_link_rx_slot_commit(link, &stale, 5), QRV_ERR_STALE);
    std::memset(r.data, i, 5);
    ASSERT_EQ(qrv_link_rx_slot_commit(link, &r, 5), 0);
  }
  EXPECT_EQ(qrv_link_rx_slot_reserve(link, 10, &r), QRV_ERR_FULL);
  QrvSpan s{};
  ASSERT_EQ(qrv_link_rx_slot_peek(link, &s), 0);
  ASSERT_EQ(s.length, 5u);
  EXPECT_EQ(s.data[0], 1);
  ASSERT_EQ(qrv_link_rx_slot_pop(link), 0);
  ASSERT_EQ(qrv_link_rx_slot_reserve(link, 10, &r), 0);
  ASSERT_EQ(qrv_link_rx_slot_abort(link, &r), 0);
  EXPECT_EQ(qrv_link_rx_slot_abort(link, &r), QRV_ERR_STALE);
  ASSERT_EQ(qrv_link_rx_slot_peek(link, &s), 0);
  EXPECT_EQ(s.data[0], 2);
  ASSERT_EQ(qrv_link_rx_slot_pop(link), 0);
  EXPECT_FALSE(qrv_link_rx_slot_ready(link));
  EXPECT_EQ(qrv_link_rx_slot_pop(link), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(qrv_link_rx_slot_peek(link, &s), 0);
  EXPECT_EQ(s.length, 0u);
}

TEST(SlotRing, WithoutAPoolEverythingIsRefused) {
  LinkSide side;
  QrvLinkConfig cfg = system_config(13);
  cfg.transport_mode = 2;
  QrvLinkSizes sz{};
  ASSERT_EQ(qrv_link_required_sizes(&cfg, &sz), 0);
  std::vector<std::uint8_t> a(sz.max_payload), b(sz.max_wire_frame), c(sz.ack_wire_frame),
      d(sz.rx_scratch);
  QrvLinkBuffers bufs{{a.data(), a.size()},
                      {b.data(), b.size()},
                      {c.data(), c.size()},
                      {nullptr, 0},
                      {d.data(), d.size()}};
  ASSERT_EQ(qrv_link_init(&side.link, &cfg, &bufs), 0);
  QrvRxReservation r{};
  QrvSpan s{};
  EXPECT_EQ(qrv_link_rx_slot_reserve(&side.link, 4, &r), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_slot_peek(&side.link, &s), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_rx_slot_pop(&side.link), QRV_ERR_NOT_INITIALISED);
}

// Free-running counters near 2^32: slots stay consecutive across the wrap for every count,
// including those that do not divide 2^32.
TEST(SlotRing, CountersWrapWithoutBreakingTheSlotOrder) {
  for (std::uint32_t count : {2u, 3u, 5u, 7u, 8u}) {
    SCOPED_TRACE(count);
    std::vector<std::uint8_t> pool(16u * count);
    QrvSlotRing ring{};
    QrvSlotPool p{pool.data(), pool.size(), 16, static_cast<std::uint8_t>(count)};
    ASSERT_EQ(qrv_slot_ring_attach(&ring, &p), 0);
    const std::uint64_t modulus = ((std::uint64_t{1} << 32) / count) * count;
    ring.write_counter = ring.read_counter = static_cast<std::uint32_t>(modulus - 3);
    std::int64_t previous = -1;
    for (std::uint32_t i = 0; i < 3u * count; ++i) {
      QrvRxReservation r{};
      ASSERT_EQ(qrv_slot_ring_reserve(&ring, 16, &r), 0);
      const std::int64_t slot = (r.data - pool.data()) / 16;
      if (previous >= 0) {
        EXPECT_EQ(slot, (previous + 1) % count);
      }
      previous = slot;
      r.data[0] = static_cast<std::uint8_t>(i);
      ASSERT_EQ(qrv_slot_ring_commit(&ring, &r, 1 + i % 16), 0);
      // Fill the ring completely now and then, so fullness is judged across the wrap too.
      if (i % count == count - 1) {
        EXPECT_EQ(qrv_slot_ring_reserve(&ring, 1, &r), QRV_ERR_FULL);
      }
      if (i % count == count - 1 || i + 1 == 3u * count) {
        for (std::uint32_t k = i + 1 - (i % count + 1); k <= i; ++k) {
          QrvSpan s = qrv_slot_ring_peek(&ring);
          ASSERT_EQ(s.length, 1 + k % 16);
          EXPECT_EQ(s.data[0], static_cast<std::uint8_t>(k));
          ASSERT_EQ(qrv_slot_ring_pop(&ring), 0);
        }
        EXPECT_FALSE(qrv_slot_ring_ready(&ring));
      }
    }
    EXPECT_LT(ring.write_counter, 3u * count);  // wrapped
  }
}

}  // namespace
