/*
 * Keeps at most one pending command per key in a fixed table of entries over caller storage, where
 * entry i owns the payload slot at slot_storage + i * slot_size. Post either overwrites the
 * pending entry with the same key or claims the first free one, stamping each with a fresh nonzero
 * sequence. Take copies the first pending entry found from cursor onward and records its index and
 * sequence as in transit. While that is recorded, take and clear return QRV_ERR_BUSY until
 * complete is called with the matching index and sequence. Complete then frees the entry unless
 * post replaced it meanwhile, and moves cursor past it.
 */
#include "link/core/qrv_outbox.h"

#include <cstring>

#include "link/core/qrv_link_error.h"

namespace {

int check(const QrvOutbox* o) {
  if (o == nullptr) return QRV_ERR_ARGUMENT;
  if (o->magic != QRV_OUTBOX_MAGIC) return QRV_ERR_NOT_INITIALISED;
  return QRV_OK;
}

std::uint8_t* slot_of(const QrvOutbox* o, std::uint16_t index) {
  // size_t{index} widens before multiplying, e.g. index 3 with slot_size 64 gives offset 192; init
  // required storage of at least entry_count * slot_size, so every index below entry_count stays
  // inside it.
  return o->slot_storage + size_t{index} * o->slot_size;
}

}  // namespace

int qrv_outbox_init(QrvOutbox* outbox, const QrvOutboxConfig* config) {
  if (outbox == nullptr || config == nullptr || config->entries == nullptr ||
      config->entry_count == 0 || config->slot_storage == nullptr || config->slot_size == 0) {
    return QRV_ERR_ARGUMENT;
  }
  // Both factors are 16-bit, so the product cannot overflow 64 bits.
  if (config->storage_size < std::uint64_t{config->entry_count} * config->slot_size) {
    return QRV_ERR_ARGUMENT;
  }
  // Zeroing sets every counter, cursor, occupied and in_transit to 0, and the next line makes
  // every entry free, since a free entry is all zero.
  memset(outbox, 0, sizeof *outbox);
  memset(config->entries, 0, size_t{config->entry_count} * sizeof(QrvOutboxEntry));
  outbox->entries = config->entries;
  outbox->slot_storage = config->slot_storage;
  outbox->sequence = config->initial_sequence;
  outbox->entry_count = config->entry_count;
  outbox->slot_size = config->slot_size;
  outbox->magic = QRV_OUTBOX_MAGIC;
  return QRV_OK;
}

int qrv_outbox_post(QrvOutbox* outbox, std::uint16_t key, const void* payload, std::uint64_t length,
                    std::uint8_t* out_replaced) {
  if (out_replaced != nullptr) *out_replaced = 0;
  if (int rc = check(outbox)) return rc;
  if (key == 0 || length > outbox->slot_size || (payload == nullptr && length != 0)) {
    return QRV_ERR_ARGUMENT;
  }
  QrvOutboxEntry* target = nullptr;
  QrvOutboxEntry* free_entry = nullptr;
  // The scan keeps going past a free entry because a pending entry with the same key may sit
  // later; e.g. with [key 5, free, key 7], posting key 7 records index 1 as free but replaces
  // index 2.
  for (std::uint16_t i = 0; i < outbox->entry_count && target == nullptr; ++i) {
    QrvOutboxEntry* e = &outbox->entries[i];
    if (e->pending && e->key == key) {
      target = e;
    } else if (!e->pending && free_entry == nullptr) {
      free_entry = e;
    }
  }
  const bool replacing = target != nullptr;
  if (!replacing) target = free_entry;
  // Full is counted only when the key has no pending entry and no entry is free.
  if (target == nullptr) {
    ++outbox->full;
    return QRV_ERR_EXHAUSTED;
  }
  // Skips 0 on wrap (UINT64_MAX becomes 1), so 0 stays free to mean "none" in sequence_in_transit
  // and in free entries.
  outbox->sequence = outbox->sequence + 1 == 0 ? 1 : outbox->sequence + 1;
  const std::uint16_t index = static_cast<std::uint16_t>(target - outbox->entries);
  if (length != 0) memcpy(slot_of(outbox, index), payload, length);
  // Replacing an entry that is in transit gives it a new sequence, which is how complete later
  // tells the replacement from the command it took.
  target->sequence = outbox->sequence;
  target->length = length;
  target->key = key;
  target->pending = 1;
  ++outbox->posted;
  if (replacing) {
    ++outbox->replaced;
  } else {
    ++outbox->occupied;
  }
  if (out_replaced != nullptr) *out_replaced = replacing ? 1 : 0;
  return QRV_OK;
}

int qrv_outbox_take(QrvOutbox* outbox, void* dest, std::uint64_t capacity, QrvOutboxTaken* out) {
  if (int rc = check(outbox)) return rc;
  if (dest == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (outbox->in_transit) return QRV_ERR_BUSY;
  const std::uint16_t count = outbox->entry_count;
  for (std::uint16_t i = 0; i < count; ++i) {
    // The 32-bit sum keeps cursor + i from wrapping at 16 bits; with count 4 and cursor 3 the
    // order is 3, 0, 1, 2.
    const std::uint16_t index =
        static_cast<std::uint16_t>((std::uint32_t{outbox->cursor} + i) % count);
    const QrvOutboxEntry& e = outbox->entries[index];
    if (!e.pending) continue;
    // Returns at the first pending entry found, before any state changes, so the caller can retry
    // with a larger destination and get the same command.
    if (e.length > capacity) return QRV_ERR_DEST_TOO_SMALL;
    if (e.length != 0) memcpy(dest, slot_of(outbox, index), e.length);
    memset(out, 0, sizeof *out);
    out->sequence = e.sequence;
    out->entry_index = index;
    out->key = e.key;
    out->length = e.length;
    outbox->in_transit = 1;
    outbox->index_in_transit = index;
    outbox->sequence_in_transit = e.sequence;
    ++outbox->taken;
    return QRV_OK;
  }
  return QRV_ERR_NOTHING_AVAILABLE;
}

int qrv_outbox_complete(QrvOutbox* outbox, const QrvOutboxTaken* taken, std::uint32_t disposition) {
  if (int rc = check(outbox)) return rc;
  if (taken == nullptr || taken->entry_index >= outbox->entry_count ||
      disposition > QRV_OUTBOX_DROPPED) {
    return QRV_ERR_ARGUMENT;
  }
  // Both index and sequence must match, so a QrvOutboxTaken from an earlier take is refused.
  if (!outbox->in_transit || taken->entry_index != outbox->index_in_transit ||
      taken->sequence != outbox->sequence_in_transit) {
    return QRV_ERR_WRONG_STATE;
  }
  outbox->in_transit = 0;
  outbox->sequence_in_transit = 0;
  // Keep leaves cursor unchanged, so the next take scans the same range again and reaches this
  // entry unless a command was posted into an entry before it in that range.
  if (disposition == QRV_OUTBOX_KEEP) {
    ++outbox->kept;
    return QRV_OK;
  }
  QrvOutboxEntry& e = outbox->entries[taken->entry_index];
  // If post replaced the entry while it was in transit, its sequence differs, so the newer command
  // stays pending; e.g. taken as sequence 10, now 11: counted as superseded.
  if (e.pending && e.sequence == taken->sequence) {
    memset(&e, 0, sizeof e);
    --outbox->occupied;
  } else {
    ++outbox->superseded;
  }
  // Cursor moves past the completed entry whether it was sent, dropped or superseded, so other
  // keys are looked at first next time.
  const std::uint32_t next = (std::uint32_t{taken->entry_index} + 1) % outbox->entry_count;
  outbox->cursor = static_cast<std::uint16_t>(next);
  if (disposition == QRV_OUTBOX_SENT) {
    ++outbox->sent;
  } else {
    ++outbox->dropped;
  }
  return QRV_OK;
}

int qrv_outbox_stats(const QrvOutbox* outbox, QrvOutboxStats* out) {
  if (int rc = check(outbox)) return rc;
  if (out == nullptr) return QRV_ERR_ARGUMENT;
  out->posted = outbox->posted;
  out->replaced = outbox->replaced;
  out->full = outbox->full;
  out->taken = outbox->taken;
  out->sent = outbox->sent;
  out->kept = outbox->kept;
  out->dropped = outbox->dropped;
  out->superseded = outbox->superseded;
  out->cleared = outbox->cleared;
  out->occupied = outbox->occupied;
  return QRV_OK;
}

int qrv_outbox_clear(QrvOutbox* outbox, std::uint16_t* out_pending) {
  if (int rc = check(outbox)) return rc;
  if (outbox->in_transit) return QRV_ERR_BUSY;
  if (out_pending != nullptr) *out_pending = outbox->occupied;
  // Entries are zeroed but the counters stay; only occupied and cursor are reset.
  memset(outbox->entries, 0, size_t{outbox->entry_count} * sizeof(QrvOutboxEntry));
  ++outbox->cleared;
  outbox->cursor = 0;
  outbox->occupied = 0;
  return QRV_OK;
}
