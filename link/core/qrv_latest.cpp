/*
 * Implements a lock-free triple buffer over three caller-provided slots. One 32-bit state word
 * holds the index of the shared slot and a fresh bit, while the writer and the reader each own one
 * other slot. Publish swaps the writer's filled slot into the shared position, marks it fresh and
 * gives the writer the slot that was shared; acquire swaps the reader's slot in and takes the
 * fresh one. Calls go init first, then write_begin followed by publish or write_abort on the
 * writer side, and acquire followed by release on the reader side; tokens reject stale or foreign
 * handles.
 */
#include "link/core/qrv_latest.h"

#include <atomic>
#include <initializer_list>
#include <cstring>

#include "link/core/qrv_link_error.h"

namespace {

// Gives atomic access to a plain header field with the default sequentially consistent ordering;
// used for the state word, the sequence and the counters.
std::atomic_ref<std::uint32_t> atomic(std::uint32_t& field) {
  return std::atomic_ref<std::uint32_t>(field);
}

// Saturating increment: on failure the compare-exchange reloads seen and retries, and the loop
// stops once the counter reaches 0xFFFFFFFF, leaving it there.
void bump(std::uint32_t& counter) {
  auto a = atomic(counter);
  std::uint32_t seen = a.load();
  while (seen != 0xFFFFFFFFu && !a.compare_exchange_weak(seen, seen + 1)) {
  }
}

// Skips 0 on wrap (0xFFFFFFFF goes to 1), because a cleared handle has token 0 and must never
// match.
std::uint32_t next_token(std::uint32_t token) {
  return token == 0xFFFFFFFFu ? 1 : token + 1;
}

int check(const QrvLatestBuffer* b) {
  if (b == nullptr) return QRV_ERR_ARGUMENT;
  if (b->magic != QRV_LATEST_MAGIC) return QRV_ERR_NOT_INITIALISED;
  return QRV_OK;
}

int stride_of(const QrvLatestConfig* c, std::uint64_t* stride) {
  // Rejects an alignment of 0 or one that is not a power of two, and a size whose rounding would
  // wrap. Example: element_size 10 with alignment 8 rounds up to a stride of 16.
  const std::uint64_t align = c->alignment;
  if (align == 0 || (align & (align - 1)) != 0 || c->element_size == 0 ||
      c->element_size > UINT64_MAX - (align - 1)) {
    return QRV_ERR_ARGUMENT;
  }
  const std::uint64_t s = (c->element_size + align - 1) & ~(align - 1);
  // 3 * 0x5555555555555555 is 0xFFFFFFFFFFFFFFFF, so any larger stride would overflow the
  // three-slot total.
  if (s > 0x5555555555555555ull) return QRV_ERR_ARGUMENT;
  *stride = s;
  return QRV_OK;
}

std::uint8_t* slot_data(const QrvLatestBuffer* b, std::uint32_t slot) {
  // slot comes from writer_slot or reader_slot, which hold only 0, 1 or 2.
  return b->storage + slot * b->stride;
}

bool writer_handle_matches(const QrvLatestBuffer* b, const QrvLatestWriteHandle* h) {
  // Every field of the handle must equal the writer's current holding: a handle from an earlier
  // write_begin differs in its token, and an altered one differs in slot, data or size.
  return h != nullptr && b->writer_holding && h->token != 0 && h->token == b->writer_token &&
         h->slot == b->writer_slot && h->data == slot_data(b, b->writer_slot) &&
         h->size == b->element_size;
}

}  // namespace

int qrv_latest_storage_size(const QrvLatestConfig* config, QrvLatestStorageNeed* out) {
  // The output is cleared before the arguments are checked, so a failed call still leaves a
  // non-null out zeroed.
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (config == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  std::uint64_t stride = 0;
  if (int rc = stride_of(config, &stride)) return rc;
  out->total_bytes = 3 * stride;
  out->stride = stride;
  out->slot_count = 3;
  return QRV_OK;
}

int qrv_latest_init(QrvLatestBuffer* buffer, const QrvLatestConfig* config,
                    const QrvLatestStorage* storage) {
  if (buffer == nullptr || config == nullptr || storage == nullptr || storage->data == nullptr) {
    return QRV_ERR_ARGUMENT;
  }
  std::uint64_t stride = 0;
  if (int rc = stride_of(config, &stride)) return rc;
  const std::uint64_t need = 3 * stride;
  if (storage->size < need) return QRV_ERR_BUFFER_TOO_SMALL;
  const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(storage->data);
  const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(buffer);
  // Storage must not start inside the header, and the header must not start inside the first 3 *
  // stride bytes of storage.
  const bool storage_in_header = s >= h && s - h < sizeof *buffer;
  const bool header_in_storage = h >= s && h - s < need;
  if (s % config->alignment != 0 || storage_in_header || header_in_storage) {
    return QRV_ERR_ARGUMENT;
  }

  // All validation comes before this memset, so a refused init leaves the header untouched;
  // zeroing sets reader_slot, both holding flags and both tokens to 0.
  memset(buffer, 0, sizeof *buffer);
  buffer->storage = static_cast<std::uint8_t*>(storage->data);
  buffer->element_size = config->element_size;
  buffer->stride = stride;
  // Slot 2 goes to the writer, slot 1 is shared (state 1, fresh bit clear, so acquire finds
  // nothing yet), and slot 0 belongs to the reader through the memset.
  buffer->writer_slot = 2;
  atomic(buffer->state).store(1);
  atomic(buffer->publish_sequence).store(config->initial_sequence);
  for (std::uint32_t* c : {&buffer->published, &buffer->consumed, &buffer->overwritten_unread,
                           &buffer->nothing_new, &buffer->unused_counter, &buffer->refused}) {
    atomic(*c).store(0);
  }
  // Every other call checks magic first, so it is set only after the fields above.
  buffer->magic = QRV_LATEST_MAGIC;
  return QRV_OK;
}

int qrv_latest_write_begin(QrvLatestBuffer* buffer, QrvLatestWriteHandle* out) {
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (buffer == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (int rc = check(buffer)) return rc;
  if (buffer->writer_holding) {
    bump(buffer->refused);
    return QRV_ERR_BUSY;
  }
  // A new token on each begin makes the previous handle stale even when it names the same slot.
  buffer->writer_token = next_token(buffer->writer_token);
  buffer->writer_holding = 1;
  out->data = slot_data(buffer, buffer->writer_slot);
  out->size = buffer->element_size;
  out->token = buffer->writer_token;
  out->slot = buffer->writer_slot;
  return QRV_OK;
}

int qrv_latest_publish(QrvLatestBuffer* buffer, const QrvLatestWriteHandle* handle) {
  if (int rc = check(buffer)) return rc;
  if (!writer_handle_matches(buffer, handle)) {
    bump(buffer->refused);
    return QRV_ERR_WRONG_STATE;
  }
  // Readers take 0 for "no sample", so a wrapping sequence skips it.
  auto seq = atomic(buffer->publish_sequence);
  // The compare-exchange loop advances the sequence, going from 0xFFFFFFFF to 1; with
  // initial_sequence 5 the first published value gets 6.
  std::uint32_t last = seq.load();
  std::uint32_t next = 0;
  do {
    next = last + 1 == 0 ? 1 : last + 1;
  } while (!seq.compare_exchange_weak(last, next));
  // Stored before the exchange below publishes the slot, so a reader that takes the slot also sees
  // its sequence.
  buffer->slot_sequence[buffer->writer_slot] = next;

  // Example: shared slot 1 unread (1 | FRESH) and writer slot 2 leave state 2 | FRESH and writer
  // slot 1, and overwritten_unread grows because the value in slot 1 was never taken.
  const std::uint32_t old = atomic(buffer->state).exchange(buffer->writer_slot | QRV_LATEST_FRESH);
  buffer->writer_holding = 0;
  buffer->writer_slot = old & 3;
  bump(buffer->published);
  if (old & QRV_LATEST_FRESH) bump(buffer->overwritten_unread);
  return QRV_OK;
}

int qrv_latest_write_abort(QrvLatestBuffer* buffer, const QrvLatestWriteHandle* handle) {
  if (int rc = check(buffer)) return rc;
  if (!writer_handle_matches(buffer, handle)) {
    bump(buffer->refused);
    return QRV_ERR_WRONG_STATE;
  }
  // Slot and token are kept, so the next write_begin hands out the same slot again.
  buffer->writer_holding = 0;
  return QRV_OK;
}

int qrv_latest_acquire(QrvLatestBuffer* buffer, QrvLatestHandle* out) {
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (buffer == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (int rc = check(buffer)) return rc;
  if (buffer->reader_holding) {
    bump(buffer->refused);
    return QRV_ERR_BUSY;
  }
  auto state = atomic(buffer->state);
  // Nothing fresh means no publish since the last acquire; the reader keeps its current slot and
  // the call counts in nothing_new.
  if ((state.load() & QRV_LATEST_FRESH) == 0) {
    bump(buffer->nothing_new);
    return QRV_ERR_NOTHING_AVAILABLE;
  }
  // Only the writer changes the state meanwhile, and only by making it fresh again, so the
  // exchange always takes a fresh value.
  const std::uint32_t old = state.exchange(buffer->reader_slot);
  // The value stored holds only the reader's old slot with the fresh bit clear, so the next
  // acquire fails until the writer publishes again.
  buffer->reader_slot = old & 3;
  buffer->reader_holding = 1;
  buffer->reader_token = next_token(buffer->reader_token);
  out->data = slot_data(buffer, buffer->reader_slot);
  out->size = buffer->element_size;
  // Read from the slot the reader now owns, which the writer no longer writes.
  out->sequence = buffer->slot_sequence[buffer->reader_slot];
  out->token = buffer->reader_token;
  out->slot = buffer->reader_slot;
  bump(buffer->consumed);
  return QRV_OK;
}

int qrv_latest_release(QrvLatestBuffer* buffer, const QrvLatestHandle* handle) {
  if (int rc = check(buffer)) return rc;
  const std::uint32_t slot = buffer->reader_slot;
  // Besides token, slot, data and size, the handle's sequence must still equal the slot's, so a
  // handle altered after acquire is refused.
  if (handle == nullptr || !buffer->reader_holding || handle->token == 0 ||
      handle->token != buffer->reader_token || handle->slot != slot ||
      handle->data != slot_data(buffer, slot) || handle->size != buffer->element_size ||
      handle->sequence != buffer->slot_sequence[slot]) {
    bump(buffer->refused);
    return QRV_ERR_WRONG_STATE;
  }
  // The reader keeps reader_slot after release; the next acquire moves it back to the shared
  // position.
  buffer->reader_holding = 0;
  return QRV_OK;
}
