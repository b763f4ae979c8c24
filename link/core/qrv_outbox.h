// Command outbox: realtime commands waiting between their producers and the sender, keyed by a
// 16-bit key (the message type). At most one command per key is pending: a newer one replaces the
// older in place, so a sender that falls behind sends the newest of each kind, never a backlog.
// Commands are taken one at a time in rotating order and each taken one is completed as sent,
// kept for a retry, or dropped.
// Flat functions over caller storage; nothing allocated, no lock: the caller serialises calls.
// Codes are QrvLinkError values: 0, QRV_ERR_ARGUMENT, QRV_ERR_NOT_INITIALISED,
// QRV_ERR_DEST_TOO_SMALL destination too small, QRV_ERR_NOTHING_AVAILABLE nothing pending,
// QRV_ERR_BUSY a command is in transit, QRV_ERR_WRONG_STATE not the command in transit,
// QRV_ERR_EXHAUSTED full.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t QRV_OUTBOX_MAGIC = 0x4F555442u;  // "OUTB"
inline constexpr size_t QRV_OUTBOX_ENTRY_SIZE = 32;

// One pending command; a free entry is all zero. Its payload is at slot_storage + i * slot_size.
struct QrvOutboxEntry {
  std::uint64_t sequence;
  std::uint64_t length;
  std::uint16_t key;  // never 0 in a pending entry
  std::uint8_t pending;
  std::uint8_t reserved[13];
};
static_assert(sizeof(QrvOutboxEntry) == QRV_OUTBOX_ENTRY_SIZE, "outbox entry is 32 bytes");

struct QrvOutbox {
  QrvOutboxEntry* entries;
  std::uint8_t* slot_storage;
  std::uint64_t sequence;  // last sequence handed out; 0 is never handed out
  std::uint64_t posted;
  std::uint64_t replaced;
  std::uint64_t full;
  std::uint64_t taken;
  std::uint64_t sent;
  std::uint64_t kept;
  std::uint64_t dropped;
  std::uint64_t superseded;  // completed while a newer command of the key had replaced it
  std::uint64_t cleared;
  std::uint64_t sequence_in_transit;  // 0 when none
  std::uint32_t magic;
  std::uint16_t entry_count;
  std::uint16_t slot_size;
  std::uint16_t cursor;  // where the next take starts looking
  std::uint16_t occupied;
  std::uint16_t index_in_transit;
  std::uint8_t in_transit;
};

struct QrvOutboxConfig {
  QrvOutboxEntry* entries;
  std::uint16_t entry_count;
  std::uint8_t* slot_storage;
  std::uint64_t storage_size;
  std::uint16_t slot_size;
  std::uint64_t initial_sequence;
};

struct QrvOutboxTaken {
  std::uint64_t sequence;
  std::uint16_t entry_index;
  std::uint16_t key;
  std::uint64_t length;
};

enum QrvOutboxDisposition : std::uint32_t {
  QRV_OUTBOX_SENT = 0,
  QRV_OUTBOX_KEEP = 1,  // keep for a retry: taken first next time
  QRV_OUTBOX_DROPPED = 2,
};

struct QrvOutboxStats {
  std::uint64_t posted;
  std::uint64_t replaced;
  std::uint64_t full;
  std::uint64_t taken;
  std::uint64_t sent;
  std::uint64_t kept;
  std::uint64_t dropped;
  std::uint64_t superseded;
  std::uint64_t cleared;
  std::uint64_t occupied;
};

// Every function refuses a null outbox (QRV_ERR_ARGUMENT) and, init aside, a wrong magic
// (QRV_ERR_NOT_INITIALISED) first.

// QRV_ERR_ARGUMENT: null config, entries or storage, count or slot size 0, count * slot size
// overflowing, or storage below it.
int qrv_outbox_init(QrvOutbox* outbox, const QrvOutboxConfig* config);

// Queues a command, replacing the pending one with the same key (*out_replaced = 1).
// QRV_ERR_ARGUMENT: key 0, length above the slot size, null payload with a length;
// QRV_ERR_EXHAUSTED: no entry free for a new key (counted as full).
int qrv_outbox_post(QrvOutbox* outbox, std::uint16_t key, const void* payload, std::uint64_t length,
                    std::uint8_t* out_replaced);

// Copies the next pending command (rotating order) into dest; it stays pending, and may be
// replaced, until completed. QRV_ERR_ARGUMENT: null dest or out; QRV_ERR_BUSY: a command is in
// transit; QRV_ERR_DEST_TOO_SMALL: it does not fit dest (nothing changes);
// QRV_ERR_NOTHING_AVAILABLE: nothing pending.
int qrv_outbox_take(QrvOutbox* outbox, void* dest, std::uint64_t capacity, QrvOutboxTaken* out);

// Ends the command in transit: sent or dropped frees it (unless a newer one replaced it), keep
// leaves it first in line. QRV_ERR_ARGUMENT: null taken, index out of range, unknown disposition;
// QRV_ERR_WRONG_STATE: not the command in transit.
int qrv_outbox_complete(QrvOutbox* outbox, const QrvOutboxTaken* taken, std::uint32_t disposition);

// QRV_ERR_ARGUMENT: null out.
int qrv_outbox_stats(const QrvOutbox* outbox, QrvOutboxStats* out);

// Drops every pending command; *out_pending (optional) = how many. QRV_ERR_BUSY: a command is in
// transit.
int qrv_outbox_clear(QrvOutbox* outbox, std::uint16_t* out_pending);
