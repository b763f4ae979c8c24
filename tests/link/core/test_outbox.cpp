/*
 * Tests a fixed-capacity command outbox that holds at most one queued payload per key, where a
 * newer post for a key overwrites the one still queued. Only one command is out at a time: take
 * copies it out and marks it in transit, and complete must settle it with a disposition before the
 * next take. The fixture builds the outbox over eight entries and eight 16-byte slots. Its helpers
 * wrap post, take-then-complete and stats, so each test checks the order commands leave in and the
 * counters kept.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "link/core/qrv_link_error.h"
#include "link/core/qrv_outbox.h"
#include "tests/support/guarded_buffer.h"

namespace {

struct Outbox : ::testing::Test {
  // Capacity in keys: a ninth distinct key is refused while all eight entries are occupied.
  static constexpr std::uint16_t kEntries = 8;
  // Largest accepted payload in bytes: 16 bytes post, 17 are refused.
  static constexpr std::uint16_t kSlot = 16;
  QrvOutboxEntry entries[kEntries];
  // The slot storage ends against a guarded page: a write past the last slot faults.
  testsupport::GuardedBuffer slots{kEntries * kSlot};
  QrvOutbox box;

  void SetUp() override { ASSERT_EQ(init(0), 0); }

  // Re-runs init on the same storage, so a test can restart the outbox with a chosen first
  // sequence after SetUp has used 0.
  int init(std::uint64_t initial_sequence) {
    QrvOutboxConfig c{entries, kEntries, slots.data(), slots.size(), kSlot, initial_sequence};
    return qrv_outbox_init(&box, &c);
  }

  int post(std::uint16_t key, const std::string& payload, std::uint8_t* replaced = nullptr) {
    return qrv_outbox_post(&box, key, payload.data(), payload.size(), replaced);
  }

  // Takes the next command and completes it; returns "key:payload" or the error.
  std::string send(std::uint32_t disposition = QRV_OUTBOX_SENT) {
    // Sized to kSlot so any accepted payload fits and take never fails for lack of room.
    char dest[kSlot];
    QrvOutboxTaken t;
    const int rc = qrv_outbox_take(&box, dest, sizeof dest, &t);
    // On an empty outbox this yields "rc -13", which the tests compare against.
    if (rc != 0) return "rc " + std::to_string(rc);
    // Completing here clears the in-transit mark; without it the next take would report busy.
    EXPECT_EQ(qrv_outbox_complete(&box, &t, disposition), 0);
    char key[8];
    // Four lowercase hex digits plus a colon: 0x6301 gives "6301:" and 0xA gives "000a:". That is
    // five characters and a terminator, within the 8-byte buffer.
    std::snprintf(key, sizeof key, "%04x:", t.key);
    return key + std::string(dest, t.length);
  }

  QrvOutboxStats stats() {
    QrvOutboxStats s{};
    EXPECT_EQ(qrv_outbox_stats(&box, &s), 0);
    return s;
  }
};

// Each case spoils one field of an otherwise valid config. Init must refuse it and must not write
// the magic, so the object stays uninitialised. The short-storage case gives 127 bytes where 8 ×
// 16 = 128 are needed.
TEST_F(Outbox, InitRefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(QrvOutboxConfig&)> spoil;
  };
  const Case cases[] = {
      {"null entries", [](auto& c) { c.entries = nullptr; }},
      {"zero entries", [](auto& c) { c.entry_count = 0; }},
      {"null storage", [](auto& c) { c.slot_storage = nullptr; }},
      {"zero slot", [](auto& c) { c.slot_size = 0; }},
      {"storage too small", [](auto& c) { c.storage_size = kEntries * kSlot - 1; }},
  };
  for (const Case& k : cases) {
    QrvOutboxConfig c{entries, kEntries, slots.data(), slots.size(), kSlot, 0};
    k.spoil(c);
    QrvOutbox o{};
    EXPECT_EQ(qrv_outbox_init(&o, &c), QRV_ERR_ARGUMENT) << k.name;
    EXPECT_NE(o.magic, QRV_OUTBOX_MAGIC) << k.name;
  }
  EXPECT_EQ(qrv_outbox_init(&box, nullptr), QRV_ERR_ARGUMENT);
}

// A null outbox is an argument error, while a zeroed one without the magic reports not
// initialised.
TEST_F(Outbox, FunctionsCheckTheHeader) {
  QrvOutbox blank{};
  char dest[4];
  QrvOutboxTaken t{};
  QrvOutboxStats s;
  std::uint8_t replaced = 9;
  EXPECT_EQ(qrv_outbox_post(nullptr, 1, "a", 1, &replaced), QRV_ERR_ARGUMENT);
  // A refused post still sets *replaced to 0, overwriting the 9.
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(qrv_outbox_post(&blank, 1, "a", 1, nullptr), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_outbox_take(nullptr, dest, 4, &t), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_take(&blank, dest, 4, &t), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_outbox_complete(nullptr, &t, 0), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_complete(&blank, &t, 0), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_outbox_stats(nullptr, &s), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_stats(&blank, &s), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_outbox_clear(nullptr, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_clear(&blank, nullptr), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_outbox_stats(&box, nullptr), QRV_ERR_ARGUMENT);
}

// Three posts to one key leave one occupied entry, with posted 3 and replaced 2; only "three" goes
// out.
TEST_F(Outbox, NewerCommandReplacesTheQueuedOne) {
  std::uint8_t replaced = 9;
  ASSERT_EQ(post(0x6301, "one", &replaced), 0);
  EXPECT_EQ(replaced, 0);
  ASSERT_EQ(post(0x6301, "two", &replaced), 0);
  EXPECT_EQ(replaced, 1);
  ASSERT_EQ(post(0x6301, "three", &replaced), 0);
  QrvOutboxStats s = stats();
  EXPECT_EQ(s.posted, 3u);
  EXPECT_EQ(s.replaced, 2u);
  EXPECT_EQ(s.occupied, 1u);
  EXPECT_EQ(send(), "6301:three");
  EXPECT_EQ(send(), "rc -13");
  EXPECT_EQ(stats().occupied, 0u);
}

// Only two posts succeed, the full 16-byte slot and the null, zero-length empty command. Refused
// posts are not counted in posted.
TEST_F(Outbox, PostRefusals) {
  std::string slot(kSlot, 'x');
  EXPECT_EQ(post(1, slot), 0);
  EXPECT_EQ(post(2, slot + "y"), QRV_ERR_ARGUMENT);
  EXPECT_EQ(post(0, "a"), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_post(&box, 3, nullptr, 1, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_post(&box, 3, nullptr, 0, nullptr), 0);  // an empty command
  EXPECT_EQ(stats().posted, 2u);
}

// Reposting key 5 overwrites its own entry, so it succeeds when full; occupied stays 8, and posted
// is 9 because the refused key 100 is not counted.
TEST_F(Outbox, FullOutboxRefusesOnlyNewKeys) {
  for (std::uint16_t k = 1; k <= kEntries; ++k) ASSERT_EQ(post(k, "c"), 0);
  EXPECT_EQ(post(100, "new"), QRV_ERR_EXHAUSTED);
  EXPECT_EQ(stats().full, 1u);
  EXPECT_EQ(post(5, "newer"), 0);
  QrvOutboxStats s = stats();
  EXPECT_EQ(s.occupied, kEntries);
  EXPECT_EQ(s.posted, kEntries + 1u);
}

// Take resumes after the entry it last took instead of restarting at entry 0. A key just sent and
// reposted therefore waits behind keys already queued.
TEST_F(Outbox, KeysTakeTurns) {
  ASSERT_EQ(post(0xA, "a1"), 0);
  ASSERT_EQ(post(0xB, "b1"), 0);
  EXPECT_EQ(send(), "000a:a1");
  ASSERT_EQ(post(0xA, "a2"), 0);  // lands in the first entry again
  EXPECT_EQ(send(), "000b:b1");   // but the other key comes first
  EXPECT_EQ(send(), "000a:a2");
  EXPECT_EQ(send(), "rc -13");

  // Three keys over a wrapping cursor, from the start.
  ASSERT_EQ(qrv_outbox_clear(&box, nullptr), 0);
  ASSERT_EQ(post(1, "x"), 0);
  ASSERT_EQ(post(2, "y"), 0);
  ASSERT_EQ(post(3, "z"), 0);
  EXPECT_EQ(send(), "0001:x");
  ASSERT_EQ(post(1, "x2"), 0);
  EXPECT_EQ(send(), "0002:y");
  EXPECT_EQ(send(), "0003:z");
  EXPECT_EQ(send(), "0001:x2");
}

// KEEP leaves the command queued and first in line, and a repost meanwhile replaces the kept
// payload. DROPPED and SENT both remove it. Four takes split into 2 kept, 1 dropped and 1 sent.
TEST_F(Outbox, KeepAndDropCompletions) {
  ASSERT_EQ(post(1, "a"), 0);
  ASSERT_EQ(post(2, "b"), 0);
  EXPECT_EQ(send(QRV_OUTBOX_KEEP), "0001:a");  // kept: first in line again
  ASSERT_EQ(post(1, "a2"), 0);
  EXPECT_EQ(send(QRV_OUTBOX_KEEP), "0001:a2");  // with its newest payload
  EXPECT_EQ(send(QRV_OUTBOX_DROPPED), "0001:a2");
  EXPECT_EQ(send(), "0002:b");
  QrvOutboxStats s = stats();
  EXPECT_EQ(s.taken, 4u);
  EXPECT_EQ(s.kept, 2u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.occupied, 0u);
}

// While key 7 is in transit, a second take is busy. A repost stores "new" without touching the
// taker's copy. Completing as SENT then keeps the entry occupied and counts it as superseded, so
// "new" goes out next.
TEST_F(Outbox, CommandReplacedInTransitIsSuperseded) {
  ASSERT_EQ(post(7, "old"), 0);
  char dest[kSlot];
  QrvOutboxTaken t;
  ASSERT_EQ(qrv_outbox_take(&box, dest, sizeof dest, &t), 0);
  EXPECT_EQ(qrv_outbox_take(&box, dest, sizeof dest, &t), QRV_ERR_BUSY);
  ASSERT_EQ(post(7, "new"), 0);
  EXPECT_EQ(std::string(dest, t.length), "old");  // the taker's copy is untouched
  ASSERT_EQ(qrv_outbox_complete(&box, &t, QRV_OUTBOX_SENT), 0);
  QrvOutboxStats s = stats();
  EXPECT_EQ(s.superseded, 1u);
  EXPECT_EQ(s.occupied, 1u);
  EXPECT_EQ(send(), "0007:new");
}

TEST_F(Outbox, TakeAndCompleteRefusals) {
  ASSERT_EQ(post(1, "12345678"), 0);
  char dest[kSlot];
  QrvOutboxTaken t;
  // Seven bytes cannot hold the 8-byte payload, and the failed take leaves nothing in transit.
  EXPECT_EQ(qrv_outbox_take(&box, dest, 7, &t), QRV_ERR_DEST_TOO_SMALL);
  EXPECT_EQ(box.in_transit, 0);
  EXPECT_EQ(qrv_outbox_take(&box, nullptr, 8, &t), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_outbox_take(&box, dest, 8, nullptr), QRV_ERR_ARGUMENT);
  ASSERT_EQ(qrv_outbox_take(&box, dest, 8, &t), 0);

  struct Case {
    const char* name;
    void (*spoil)(QrvOutboxTaken&, std::uint32_t&);
    int rc;
  };
  // Each case alters a copy of the valid taken record. Every one is refused, and the command stays
  // in transit, until the unaltered record completes it.
  const Case cases[] = {
      {"sequence", [](QrvOutboxTaken& x, std::uint32_t&) { x.sequence += 1; }, QRV_ERR_WRONG_STATE},
      {"other entry", [](QrvOutboxTaken& x, std::uint32_t&) { x.entry_index = 1; },
       QRV_ERR_WRONG_STATE},
      {"index out of range", [](QrvOutboxTaken& x, std::uint32_t&) { x.entry_index = kEntries; },
       QRV_ERR_ARGUMENT},
      {"disposition", [](QrvOutboxTaken&, std::uint32_t& d) { d = 3; }, -1},
  };
  for (const Case& c : cases) {
    QrvOutboxTaken bad = t;
    std::uint32_t disposition = QRV_OUTBOX_SENT;
    c.spoil(bad, disposition);
    EXPECT_EQ(qrv_outbox_complete(&box, &bad, disposition), c.rc) << c.name;
    EXPECT_EQ(box.in_transit, 1) << c.name;
  }
  EXPECT_EQ(qrv_outbox_complete(&box, nullptr, 0), QRV_ERR_ARGUMENT);
  ASSERT_EQ(qrv_outbox_complete(&box, &t, QRV_OUTBOX_SENT), 0);
  EXPECT_EQ(qrv_outbox_complete(&box, &t, QRV_OUTBOX_SENT),
            QRV_ERR_WRONG_STATE);  // nothing in transit
}

// Starting at 0xFFFFFFFFFFFFFFFE, the first take gets 0xFFFFFFFFFFFFFFFF, and the next skips 0
// after wrapping and gets 1.
TEST_F(Outbox, SequenceNeverHandsOutZero) {
  ASSERT_EQ(init(0xFFFFFFFFFFFFFFFEull), 0);
  char dest[kSlot];
  QrvOutboxTaken t;
  ASSERT_EQ(post(1, "a"), 0);
  ASSERT_EQ(qrv_outbox_take(&box, dest, sizeof dest, &t), 0);
  EXPECT_EQ(t.sequence, 0xFFFFFFFFFFFFFFFFull);
  ASSERT_EQ(qrv_outbox_complete(&box, &t, QRV_OUTBOX_SENT), 0);
  ASSERT_EQ(post(1, "b"), 0);
  ASSERT_EQ(qrv_outbox_take(&box, dest, sizeof dest, &t), 0);
  EXPECT_EQ(t.sequence, 1u);
}

// Clear is refused while a command is in transit and leaves *pending at 99. After completion it
// reports the two left (keys 2 and 3), empties the outbox and counts one clear, and posting works
// again afterwards.
TEST_F(Outbox, ClearEmptiesWhenNothingIsInTransit) {
  ASSERT_EQ(post(1, "a"), 0);
  ASSERT_EQ(post(2, "b"), 0);
  ASSERT_EQ(post(3, "c"), 0);
  char dest[kSlot];
  QrvOutboxTaken t;
  ASSERT_EQ(qrv_outbox_take(&box, dest, sizeof dest, &t), 0);
  std::uint16_t pending = 99;
  EXPECT_EQ(qrv_outbox_clear(&box, &pending), QRV_ERR_BUSY);
  EXPECT_EQ(pending, 99);
  ASSERT_EQ(qrv_outbox_complete(&box, &t, QRV_OUTBOX_SENT), 0);
  ASSERT_EQ(qrv_outbox_clear(&box, &pending), 0);
  EXPECT_EQ(pending, 2);
  QrvOutboxStats s = stats();
  EXPECT_EQ(s.cleared, 1u);
  EXPECT_EQ(s.occupied, 0u);
  EXPECT_EQ(send(), "rc -13");
  ASSERT_EQ(post(9, "z"), 0);
  EXPECT_EQ(send(), "0009:z");
}

}  // namespace
