/*
 * Tests a three-slot latest-value buffer in which one writer publishes fixed-size samples into
 * caller-supplied storage and one reader acquires only the newest unread sample. The fixture
 * starts the sequence at 100, so the nth publish carries sequence 100 + n. Its publish() helper
 * runs the required writer order: write_begin, fill the slot, then publish, or write_abort instead
 * of publish. The reader must pair each acquire with a release. The tests cover size arithmetic,
 * init argument checks, handle validation, statistics counters, sequence wrap, and a two-thread
 * run that looks for torn samples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "link/core/qrv_latest.h"
#include "link/core/qrv_link_error.h"
#include "tests/support/guarded_buffer.h"

namespace {

// 8 + 15 × 8 = 128 bytes. Every word holds the same value, so a sample mixed from two publishes
// shows up as a field that differs from counter.
struct Sample {
  std::uint64_t counter;
  std::uint64_t fields[15];  // every field carries the counter
};

struct LatestBuffer : ::testing::Test {
  // Three samples ending against a guarded page: a write past the last one faults.
  testsupport::GuardedBuffer storage{3 * sizeof(Sample)};
  // The header lives outside the storage, because init refuses a header that overlaps its storage.
  QrvLatestBuffer buf;

  // Starting at 100 makes the first publish read back as sequence 101 and the second as 102.
  void SetUp() override { ASSERT_EQ(init(100), 0); }

  // Tests can call this again to re-initialise the same header and storage with another starting
  // sequence.
  int init(std::uint32_t initial_sequence) {
    QrvLatestConfig c{sizeof(Sample), alignof(Sample), initial_sequence};
    QrvLatestStorage s{storage.data(), storage.size()};
    return qrv_latest_init(&buf, &c, &s);
  }

  // Returns the first nonzero code. If write_begin fails, nothing is written and publish is not
  // called.
  int publish(std::uint64_t value) {
    QrvLatestWriteHandle w;
    if (int rc = qrv_latest_write_begin(&buf, &w)) return rc;
    auto* s = static_cast<Sample*>(w.data);
    s->counter = value;
    for (std::uint64_t& f : s->fields) f = value;
    return qrv_latest_publish(&buf, &w);
  }

  // Loads a 32-bit header counter through atomic_ref so the read is atomic, as in the threaded
  // test. atomic_ref needs a non-const referent, hence the const_cast.
  std::uint32_t counter(const std::uint32_t& field) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load();
  }
};

// Stride is size rounded up to a multiple of the alignment, and total is 3 × stride. For example,
// size 5 with alignment 8 gives stride 8 and total 24. Alignments 3 and 0 are refused, and so is
// size 0. 0x5555555555555555 × 3 is exactly UINT64_MAX and fits, while one more overflows.
TEST(LatestBufferSize, StrideAndNeed) {
  struct Case {
    std::uint64_t size, align;
    int rc;
    std::uint64_t stride, total;
  };
  const Case cases[] = {
      {272, 8, 0, 272, 816},
      {76, 4, 0, 76, 228},
      {140, 4, 0, 140, 420},
      {5, 8, 0, 8, 24},
      {1, 1, 0, 1, 3},
      {76, 3, -1, 0, 0},
      {76, 0, -1, 0, 0},
      {0, 8, -1, 0, 0},
      {UINT64_MAX, 2, -1, 0, 0},             // size + alignment - 1 overflows
      {0x5555555555555556ull, 1, -1, 0, 0},  // 3 x stride overflows
      {0x5555555555555555ull, 1, 0, 0x5555555555555555ull, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    QrvLatestConfig cfg{c.size, c.align, 0};
    // Prefilled with 7s to show that every field is overwritten even on failure, where all three
    // end up zero.
    QrvLatestStorageNeed need{7, 7, 7};
    EXPECT_EQ(qrv_latest_storage_size(&cfg, &need), c.rc) << c.size << "/" << c.align;
    EXPECT_EQ(need.stride, c.stride) << c.size << "/" << c.align;
    EXPECT_EQ(need.total_bytes, c.total) << c.size << "/" << c.align;
    EXPECT_EQ(need.slot_count, c.rc == 0 ? 3u : 0u);
  }
  QrvLatestStorageNeed need;
  EXPECT_EQ(qrv_latest_storage_size(nullptr, &need), QRV_ERR_ARGUMENT);
}

TEST_F(LatestBuffer, InitRefusesBadStorage) {
  // 1024 bytes at 8-byte alignment is comfortably more than the 384 bytes that three 128-byte
  // slots need.
  alignas(8) static std::uint8_t big[1024];
  QrvLatestConfig c{sizeof(Sample), 8, 0};
  QrvLatestBuffer b{};
  struct Case {
    const char* name;
    QrvLatestStorage storage;
    int rc;
  };
  const Case cases[] = {
      {"one byte short", {big, 3 * sizeof(Sample) - 1}, QRV_ERR_BUFFER_TOO_SMALL},
      {"null data", {nullptr, sizeof big}, QRV_ERR_ARGUMENT},
      {"misaligned", {big + 4, sizeof big - 4}, QRV_ERR_ARGUMENT},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qrv_latest_init(&b, &c, &k.storage), k.rc) << k.name;
    // A failed init must not mark the header as initialised.
    EXPECT_NE(b.magic, QRV_LATEST_MAGIC) << k.name;
  }
  // Storage that begins inside the header, or a header inside the storage.
  struct alignas(8) Overlap {
    QrvLatestBuffer header;
    std::uint8_t rest[3 * sizeof(Sample)];
  } o;
  // Storage that starts 8 bytes into the header it would be attached to.
  QrvLatestStorage inside{reinterpret_cast<std::uint8_t*>(&o.header) + 8, sizeof o - 8};
  EXPECT_EQ(qrv_latest_init(&o.header, &c, &inside), QRV_ERR_ARGUMENT);
  // A header placed 64 bytes into the storage it describes.
  auto* header_in_storage = reinterpret_cast<QrvLatestBuffer*>(big + 64);
  QrvLatestStorage around{big, sizeof big};
  EXPECT_EQ(qrv_latest_init(header_in_storage, &c, &around), QRV_ERR_ARGUMENT);
  QrvLatestStorage fine{big, sizeof big};
  EXPECT_EQ(qrv_latest_init(&b, nullptr, &fine), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_init(&b, &c, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_init(&b, &c, &fine), 0);
}

// A null header gives QRV_ERR_ARGUMENT. A zeroed header without the magic gives
// QRV_ERR_NOT_INITIALISED. A null out-handle to write_begin or acquire is an argument error.
TEST_F(LatestBuffer, FunctionsCheckTheHeader) {
  QrvLatestBuffer blank{};
  QrvLatestWriteHandle w;
  QrvLatestHandle r;
  EXPECT_EQ(qrv_latest_write_begin(nullptr, &w), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_write_begin(&blank, &w), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_latest_publish(nullptr, &w), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_publish(&blank, &w), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_latest_write_abort(&blank, &w), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_latest_acquire(nullptr, &r), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_acquire(&blank, &r), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_latest_release(nullptr, &r), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_release(&blank, &r), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_latest_write_begin(&buf, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_latest_acquire(&buf, nullptr), QRV_ERR_ARGUMENT);
}

// Publishing 1 and then 2 before any read replaces the unread 1. That counts one
// overwritten_unread, and the reader sees 2 with sequence 102. nothing_new ends at 2 because it
// counts both the initial empty acquire and the one after release.
TEST_F(LatestBuffer, ReaderGetsTheNewestValueOnce) {
  QrvLatestHandle r;
  EXPECT_EQ(qrv_latest_acquire(&buf, &r),
            QRV_ERR_NOTHING_AVAILABLE);  // the initial shared slot is not fresh
  EXPECT_EQ(r.data, nullptr);
  ASSERT_EQ(publish(1), 0);
  ASSERT_EQ(publish(2), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(static_cast<const Sample*>(r.data)->counter, 2u);
  EXPECT_EQ(r.sequence, 102u);
  EXPECT_EQ(r.size, sizeof(Sample));
  EXPECT_EQ(counter(buf.published), 2u);
  EXPECT_EQ(counter(buf.overwritten_unread), 1u);
  EXPECT_EQ(counter(buf.consumed), 1u);

  QrvLatestHandle again;
  // Only one sample may be held at a time, so a second acquire before release is refused and
  // counted.
  EXPECT_EQ(qrv_latest_acquire(&buf, &again), QRV_ERR_BUSY);
  EXPECT_EQ(counter(buf.refused), 1u);
  ASSERT_EQ(qrv_latest_release(&buf, &r), 0);
  EXPECT_EQ(qrv_latest_release(&buf, &r), QRV_ERR_WRONG_STATE);  // nothing held any more
  EXPECT_EQ(qrv_latest_acquire(&buf, &again), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(counter(buf.nothing_new), 2u);
  ASSERT_EQ(publish(3), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(static_cast<const Sample*>(r.data)->counter, 3u);
  EXPECT_EQ(r.sequence, 103u);
}

// release accepts only a handle identical in every field to the one acquire returned. Each case
// changes one field, and the held sample must stay held.
TEST_F(LatestBuffer, AlteredHandlesAreRefused) {
  ASSERT_EQ(publish(1), 0);
  QrvLatestHandle r;
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  const QrvLatestHandle good = r;
  struct Case {
    const char* name;
    void (*spoil)(QrvLatestHandle&);
  };
  const Case cases[] = {
      {"token", [](QrvLatestHandle& h) { h.token += 1; }},
      {"zero token", [](QrvLatestHandle& h) { h.token = 0; }},
      {"slot", [](QrvLatestHandle& h) { h.slot = (h.slot + 1) % 3; }},
      {"data", [](QrvLatestHandle& h) { h.data = static_cast<const std::uint8_t*>(h.data) + 8; }},
      {"size", [](QrvLatestHandle& h) { h.size -= 1; }},
      {"sequence", [](QrvLatestHandle& h) { h.sequence += 1; }},
  };
  for (const Case& c : cases) {
    QrvLatestHandle bad = good;
    c.spoil(bad);
    EXPECT_EQ(qrv_latest_release(&buf, &bad), QRV_ERR_WRONG_STATE) << c.name;
    EXPECT_EQ(buf.reader_holding, 1) << c.name;  // still held
  }
  EXPECT_EQ(qrv_latest_release(&buf, nullptr), QRV_ERR_WRONG_STATE);
  // Six spoiled handles plus the null one give seven refusals.
  EXPECT_EQ(counter(buf.refused), std::size(cases) + 1);
  EXPECT_EQ(qrv_latest_release(&buf, &good), 0);

  // A writer handle from before a later begin is stale.
  QrvLatestWriteHandle w1, w2;
  ASSERT_EQ(qrv_latest_write_begin(&buf, &w1), 0);
  // A second begin while one is open is refused, and its handle's data is cleared.
  EXPECT_EQ(qrv_latest_write_begin(&buf, &w2), QRV_ERR_BUSY);
  EXPECT_EQ(w2.data, nullptr);
  ASSERT_EQ(qrv_latest_write_abort(&buf, &w1), 0);
  EXPECT_EQ(qrv_latest_publish(&buf, &w1), QRV_ERR_WRONG_STATE);  // aborted: nothing held
  ASSERT_EQ(qrv_latest_write_begin(&buf, &w2), 0);
  // After an abort, the next begin reuses the same slot.
  EXPECT_EQ(w2.data, w1.data);  // the writer kept its slot
  EXPECT_EQ(qrv_latest_publish(&buf, &w1), QRV_ERR_WRONG_STATE);
  QrvLatestHandle nothing;
  EXPECT_EQ(qrv_latest_acquire(&buf, &nothing),
            QRV_ERR_NOTHING_AVAILABLE);  // the abort published nothing
  ASSERT_EQ(qrv_latest_publish(&buf, &w2), 0);
  EXPECT_EQ(qrv_latest_publish(&buf, &w2), QRV_ERR_WRONG_STATE);
}

// The reader holds one of the three slots, so the writer cycles through the other two and the held
// sample keeps the value 1.
TEST_F(LatestBuffer, PublishingNeverTouchesTheReadersSlot) {
  ASSERT_EQ(publish(1), 0);
  QrvLatestHandle r;
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  for (std::uint64_t v = 2; v < 10; ++v) {
    ASSERT_EQ(publish(v), 0);
    const auto* s = static_cast<const Sample*>(r.data);
    ASSERT_EQ(s->counter, 1u);
    for (std::uint64_t f : s->fields) ASSERT_EQ(f, 1u);
  }
  ASSERT_EQ(qrv_latest_release(&buf, &r), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(static_cast<const Sample*>(r.data)->counter, 9u);
  // Publishes 2 to 9 are eight values. Values 2 to 8 were replaced before any read, and 9 is read,
  // giving 7.
  EXPECT_EQ(counter(buf.overwritten_unread), 7u);
}

// From 0xFFFFFFFE the first publish gives 0xFFFFFFFF, and the next wraps to 1, not 0.
TEST_F(LatestBuffer, SequenceWrapSkipsZero) {
  ASSERT_EQ(init(0xFFFFFFFEu), 0);
  QrvLatestHandle r;
  ASSERT_EQ(publish(1), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(r.sequence, 0xFFFFFFFFu);
  ASSERT_EQ(qrv_latest_release(&buf, &r), 0);
  ASSERT_EQ(publish(2), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(r.sequence, 1u);
  ASSERT_EQ(qrv_latest_release(&buf, &r), 0);
  ASSERT_EQ(publish(3), 0);
  ASSERT_EQ(qrv_latest_acquire(&buf, &r), 0);
  EXPECT_EQ(r.sequence, 2u);
}

// Counters stop at UINT32_MAX instead of wrapping. Each failed release is counted, so refused
// climbs from 0xFFFFFFFE to the maximum and stays there.
TEST_F(LatestBuffer, CountersSaturate) {
  std::atomic_ref<std::uint32_t>(buf.refused).store(0xFFFFFFFEu);
  std::atomic_ref<std::uint32_t>(buf.nothing_new).store(0xFFFFFFFFu);
  QrvLatestHandle r;
  EXPECT_EQ(qrv_latest_acquire(&buf, &r), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(counter(buf.nothing_new), 0xFFFFFFFFu);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qrv_latest_release(&buf, &r), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(counter(buf.refused), 0xFFFFFFFFu);
}

// One writer and one reader on their own threads: every sample the reader sees is whole (all
// fields carry the same counter, and the sequence matches it) and newer than the one before.
TEST_F(LatestBuffer, WriterAndReaderThreads) {
  // The writer runs until the reader has taken enough samples to make the two overlap, with a
  // cap so that a starved reader cannot stall the test.
  constexpr std::uint64_t kWanted = 20000;
  // kCap bounds the writer's loop if the reader stops taking samples.
  constexpr std::uint64_t kCap = 20000000;
  std::atomic<std::uint64_t> taken{0};
  // Holds the writer back until the reader loop is about to run, so the two overlap.
  std::atomic<bool> reader_ready{false};
  // Nonzero once the writer has finished. v is incremented before any call, so even a failure on
  // the first iteration stores at least 1.
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> reader_failed{false};
  std::thread writer([&] {
    while (!reader_ready.load()) std::this_thread::yield();
    std::uint64_t v = 0;
    while (v < kCap && taken.load(std::memory_order_relaxed) < kWanted && !reader_failed) {
      ++v;
      QrvLatestWriteHandle w;
      if (qrv_latest_write_begin(&buf, &w) != 0) break;
      auto* s = static_cast<Sample*>(w.data);
      for (std::uint64_t& f : s->fields) f = v;
      s->counter = v;
      if (qrv_latest_publish(&buf, &w) != 0) break;
    }
    written.store(v);  // also ends the reader when a call above failed
  });

  std::uint64_t last = 0;
  std::uint64_t torn = 0;
  std::uint64_t repeated = 0;
  reader_ready.store(true);
  for (;;) {
    // Read before acquire. If the writer had already finished, a later empty acquire proves the
    // final value was taken, so the loop can end.
    const bool finished = written.load() != 0;
    QrvLatestHandle r;
    const int rc = qrv_latest_acquire(&buf, &r);
    if (rc == 0) {
      const auto* s = static_cast<const Sample*>(r.data);
      for (std::uint64_t f : s->fields) torn += f != s->counter;
      // Each publish advances the sequence by one from 100, so the sequence must equal 100 +
      // counter.
      torn += r.sequence != 100 + s->counter;
      // Counts any sample not strictly newer than the previous one, whether a repeat or an older
      // sample.
      repeated += s->counter <= last;
      last = s->counter;
      taken.fetch_add(1, std::memory_order_relaxed);
      const int released = qrv_latest_release(&buf, &r);
      EXPECT_EQ(released, 0);
      if (released != 0) reader_failed = true;
    } else {
      EXPECT_EQ(rc, QRV_ERR_NOTHING_AVAILABLE);
      if (rc != QRV_ERR_NOTHING_AVAILABLE) reader_failed = true;
    }
    if (reader_failed || (rc != 0 && finished)) break;
  }
  writer.join();
  // After a reader failure the counts no longer balance, so only the failure already reported
  // stands.
  if (reader_failed) return;
  const std::uint64_t published = written.load();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(repeated, 0u);
  EXPECT_EQ(last, published);  // the final value is never lost (and no writer call failed)
  EXPECT_GT(taken.load(), 1u);
  EXPECT_EQ(counter(buf.published), published);
  EXPECT_EQ(counter(buf.consumed), taken.load());
  // Every publish is either consumed or overwritten unread, so published = taken +
  // overwritten_unread.
  EXPECT_EQ(counter(buf.overwritten_unread), published - taken.load());
  // The reader always releases before acquiring again, so nothing is refused.
  EXPECT_EQ(counter(buf.refused), 0u);
}

}  // namespace
