/*
 * Implements two single-producer, single-consumer transports over caller buffers. QrvByteRing
 * keeps read and write indexes modulo 2 * capacity, so a full ring (distance capacity) differs
 * from an empty one (distance 0); the producer adds bytes through a span, put or write, or through
 * up to two reservations filled oldest first, and the consumer finds, peeks and consumes them.
 * Shared indexes, counters and stall fields go through atomic_ref with acquire and release, and
 * the producer stores its index only after the bytes it covers. The boundary field lets at most
 * one unconsumed delimiter byte be outstanding, and QrvRxStall records the read index a blocked
 * producer waits to see move. QrvSlotRing instead hands out whole slots, one open reservation at a
 * time.
 */
#include "link/core/qrv_ring.h"

#include <atomic>
#include <cstring>

#include "link/core/qrv_link_error.h"

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// The records stay plain (the owner zeroes them); shared fields are accessed atomically here.
template <typename T>
T load_acquire(const T& field) {
  // atomic_ref needs a non-const referent; the cast only serves the load, which writes nothing.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <typename T>
void store_release(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

bool ring_ready(const QrvByteRing* r) {
  return r->buffer != nullptr && r->capacity != 0;
}

u64 physical(const QrvByteRing* r, u64 index) {
  // Maps an index in [0, 2 * capacity) to a buffer offset; with capacity 8, index 11 is offset 3.
  return index >= r->capacity ? index - r->capacity : index;
}

// index + n modulo 2 * capacity, for index < 2 * capacity and n <= 2 * capacity.
u64 advance(const QrvByteRing* r, u64 index, u64 n) {
  // Written so that index + n, which can exceed 64 bits, is never formed; capacity 8, index 14, n
  // 5: rest 2, result 3.
  const u64 rest = 2 * r->capacity - index;
  return n >= rest ? n - rest : index + n;
}

u64 distance(const QrvByteRing* r, u64 write, u64 read) {
  // Capacity 8, write 2, read 14 gives 16 - 12 = 4; a result above capacity can only come from an
  // inconsistent pair.
  return write >= read ? write - read : 2 * r->capacity - (read - write);
}

// Consumer view: the write index is read first, so a pair seen across a producer's rewind of
// an empty ring is inconsistent (distance above capacity) and reads as empty.
u64 readable_from(const QrvByteRing* r, u64* read_out) {
  if (!ring_ready(r)) return 0;
  const u64 w = load_acquire(r->write_index);
  const u64 rd = load_acquire(r->read_index);
  if (read_out != nullptr) *read_out = rd;
  const u64 d = distance(r, w, rd);
  return d > r->capacity ? 0 : d;
}

bool any_reservation(const QrvByteRing* r) {
  return r->reservations[0].active != 0 || r->reservations[1].active != 0;
}

u32 next_token(u32& counter) {
  // Neither the token returned nor the stored counter is ever 0, and oldest_record refuses token
  // 0; counter UINT32_MAX yields that token and leaves the counter at 1.
  const u32 token = counter == 0 ? 1 : counter;
  counter = token + 1 == 0 ? 1 : token + 1;
  return token;
}

// The active record a fill or release names. QRV_ERR_ARGUMENT null ring or reservation, or
// token 0; QRV_ERR_NOT_INITIALISED; QRV_ERR_WRONG_STATE the token is unknown or not the oldest.
int oldest_record(QrvByteRing* r, const QrvRxReservation* res, QrvRingReservation** out) {
  if (r == nullptr || res == nullptr || res->token == 0) return QRV_ERR_ARGUMENT;
  if (!ring_ready(r)) return QRV_ERR_NOT_INITIALISED;
  for (int i = 0; i < 2; ++i) {
    QrvRingReservation& rec = r->reservations[i];
    if (rec.active == 0 || rec.token != res->token) continue;
    const QrvRingReservation& other = r->reservations[1 - i];
    // A lower sequence is older, so the newer record waits; with records 4 and 5 active, the token
    // of 5 is refused until 4 is released.
    if (other.active != 0 && other.sequence < rec.sequence) return QRV_ERR_WRONG_STATE;
    *out = &rec;
    return QRV_OK;
  }
  return QRV_ERR_WRONG_STATE;
}

}  // namespace

int qrv_ring_init(QrvByteRing* ring, std::uint8_t* buffer, std::uint64_t capacity) {
  // Keeping capacity below 2^63 lets 2 * capacity, used by all the index arithmetic, fit in 64
  // bits.
  if (ring == nullptr || buffer == nullptr || capacity == 0 || capacity >= (u64{1} << 63)) {
    return QRV_ERR_ARGUMENT;
  }
  std::memset(static_cast<void*>(ring), 0, sizeof *ring);
  ring->buffer = buffer;
  ring->capacity = capacity;
  // Both start at 1 so that neither a sequence nor a token handed out is 0.
  ring->reservation_sequence = 1;
  ring->token_counter = 1;
  return QRV_OK;
}

int qrv_ring_span_begin(QrvByteRing* ring, QrvSpan* out) {
  if (ring == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  // A span cannot overlap a reservation or another span, since each starts at the write index.
  if (ring->span_open != 0 || any_reservation(ring)) return QRV_ERR_WRONG_STATE;
  const u64 w = ring->write_index;
  const u64 used = distance(ring, w, load_acquire(ring->read_index));
  if (used > ring->capacity) return QRV_ERR_WRONG_STATE;
  const u64 free_bytes = ring->capacity - used;
  const u64 to_end = ring->capacity - physical(ring, w);
  ring->span_start = w;
  // Limited to the contiguous run up to the buffer's end; capacity 8, write 6, read 2: free 4,
  // to_end 2, so 2 bytes at offset 6 and the other 2 come in the next span.
  ring->span_length = free_bytes < to_end ? free_bytes : to_end;
  ring->span_open = 1;
  *out = QrvSpan{ring->buffer + physical(ring, w), ring->span_length};
  return QRV_OK;
}

int qrv_ring_span_commit(QrvByteRing* ring, std::uint64_t n) {
  if (ring == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  if (ring->span_open == 0) return QRV_ERR_WRONG_STATE;
  if (n > ring->span_length) return QRV_ERR_ARGUMENT;
  if (n != 0) store_release(ring->write_index, advance(ring, ring->span_start, n));
  // Produced counts every committed byte; put_boundary compares it with the boundary to see
  // whether anything followed the last delimiter.
  ring->produced += n;
  ring->span_open = 0;
  ring->span_length = 0;
  return QRV_OK;
}

int qrv_ring_write(QrvByteRing* ring, const std::uint8_t* bytes, std::uint64_t length,
                   std::uint64_t* written) {
  if (written == nullptr) return QRV_ERR_ARGUMENT;
  *written = 0;
  if (ring == nullptr || (bytes == nullptr && length != 0)) return QRV_ERR_ARGUMENT;
  // A span stops at the buffer's end, so a write that wraps takes a second pass for the bytes at
  // the start.
  while (*written < length) {
    QrvSpan span{};
    int rc = qrv_ring_span_begin(ring, &span);
    if (rc != QRV_OK) return rc;
    if (span.length == 0) {
      // The empty span is still committed to close it; *written keeps the bytes stored before the
      // ring filled.
      qrv_ring_span_commit(ring, 0);
      std::atomic_ref<u32>(ring->overflow_count).fetch_add(1, std::memory_order_acq_rel);
      return QRV_ERR_FULL;
    }
    const u64 rest = length - *written;
    const u64 n = span.length < rest ? span.length : rest;
    std::memcpy(span.data, bytes + *written, n);
    rc = qrv_ring_span_commit(ring, n);
    if (rc != QRV_OK) return rc;
    *written += n;
  }
  return QRV_OK;
}

std::uint64_t qrv_ring_free(const QrvByteRing* ring) {
  if (ring == nullptr || !ring_ready(ring)) return 0;
  // While reservations are active, reserved but unfilled bytes count as used, so room is measured
  // from reserve_head.
  const u64 head = any_reservation(ring) ? ring->reserve_head : ring->write_index;
  const u64 used = distance(ring, head, load_acquire(ring->read_index));
  return used > ring->capacity ? 0 : ring->capacity - used;
}

int qrv_ring_put(QrvByteRing* ring, const std::uint8_t* bytes, std::uint64_t n,
                 std::uint64_t* written) {
  if (written != nullptr) *written = 0;
  if (ring == nullptr || written == nullptr || (bytes == nullptr && n != 0)) {
    return QRV_ERR_ARGUMENT;
  }
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  if (ring->span_open != 0 || any_reservation(ring)) return QRV_ERR_WRONG_STATE;
  const u64 w = ring->write_index;
  const u64 used = distance(ring, w, load_acquire(ring->read_index));
  if (used > ring->capacity) return QRV_ERR_WRONG_STATE;
  const u64 free_bytes = ring->capacity - used;
  const u64 k = n < free_bytes ? n : free_bytes;
  if (k != 0) {
    // Only the reader moves the read index, and only forward: the room found stays room.
    const u64 pos = physical(ring, w);
    // The copy splits at the buffer's end and the second memcpy may copy nothing; capacity 8, pos
    // 6, k 5: 2 bytes at 6 and 3 at 0.
    const u64 first = k < ring->capacity - pos ? k : ring->capacity - pos;
    std::memcpy(ring->buffer + pos, bytes, first);
    std::memcpy(ring->buffer, bytes + first, k - first);
    store_release(ring->write_index, advance(ring, w, k));
    ring->produced += k;
  }
  *written = k;
  // A partial put keeps what fitted, reports it in *written and returns QRV_ERR_FULL.
  return k == n ? QRV_OK : QRV_ERR_FULL;
}

int qrv_ring_put_boundary(QrvByteRing* ring) {
  if (ring == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  if (ring->span_open != 0 || any_reservation(ring)) return QRV_ERR_WRONG_STATE;
  // Boundary holds the produced count just after the outstanding delimiter, or 0; e.g. 100 bytes
  // produced, 101 stored, and consume clears it once consumed reaches 101.
  const u64 previous = load_acquire(ring->boundary);
  ring->boundary_waiting = 0;
  // Nothing was produced after the outstanding delimiter, so another would repeat it.
  if (previous == ring->produced && previous != 0) return QRV_OK;
  if (previous != 0) {
    // The earlier delimiter is still unconsumed; boundary_waiting makes qrv_ring_stalled report a
    // stall until consume clears the boundary.
    ring->boundary_waiting = 1;
    return QRV_ERR_FULL;
  }
  if (qrv_ring_free(ring) == 0) return QRV_ERR_FULL;
  // Recorded before the delimiter is published: a reader that finds the byte knows what it is.
  store_release(ring->boundary, ring->produced + 1);
  static constexpr std::uint8_t kDelimiter = 0x00;
  u64 written = 0;
  const int rc = qrv_ring_put(ring, &kDelimiter, 1, &written);
  // The boundary is undone when the put did not store the byte, so it never names a missing
  // delimiter.
  if (rc != QRV_OK) store_release(ring->boundary, u64{0});
  return rc;
}

int qrv_ring_stalled(QrvByteRing* ring, QrvRxStall* stall) {
  if (ring == nullptr || stall == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  // Recorded before the room is judged: a reader that moves after this load changes the index
  // the owner compares with, so its move cannot go unseen.
  const u64 rd = load_acquire(ring->read_index);
  store_release(stall->read_index, rd);
  const u64 head = any_reservation(ring) ? ring->reserve_head : ring->write_index;
  // Loaded after the read index: the reader clears the boundary before it moves that index, so
  // a boundary seen here is passed only by a move the owner will see.
  const bool boundary_blocked = ring->boundary_waiting != 0 && load_acquire(ring->boundary) != 0;
  // Less than capacity used means at least one free byte.
  if (distance(ring, head, rd) < ring->capacity && !boundary_blocked) {
    qrv_rx_stall_clear(stall);
    return QRV_RX_STALL_ROOM;
  }
  const std::uint8_t was = std::atomic_ref<std::uint8_t>(stall->waiting).exchange(1);
  // The exchange reports the transition only once: QRV_RX_STALL_BEGUN for the call that set
  // waiting, QRV_RX_STALL_WAITING after.
  return was == 0 ? QRV_RX_STALL_BEGUN : QRV_RX_STALL_WAITING;
}

bool qrv_ring_resumable(const QrvByteRing* ring, const QrvRxStall* stall) {
  return ring != nullptr && stall != nullptr && ring_ready(ring) &&
         load_acquire(stall->waiting) != 0 &&
         load_acquire(stall->read_index) != load_acquire(ring->read_index);
}

bool qrv_ring_resume(const QrvByteRing* ring, QrvRxStall* stall) {
  if (!qrv_ring_resumable(ring, stall)) return false;
  // The exchange lets only one caller see true for a given stall.
  return std::atomic_ref<std::uint8_t>(stall->waiting).exchange(0) != 0;
}

void qrv_rx_stall_clear(QrvRxStall* stall) {
  if (stall != nullptr) store_release(stall->waiting, std::uint8_t{0});
}

int qrv_ring_reserve(QrvByteRing* ring, std::uint64_t n, QrvRxReservation* out) {
  if (ring == nullptr || out == nullptr || n == 0) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  if (ring->span_open != 0) return QRV_ERR_FULL;
  if (ring->reservations[0].active != 0 && ring->reservations[1].active != 0) return QRV_ERR_FULL;

  // The second record, when the first is active, starts at reserve_head, just after the first
  // one's bytes.
  QrvRingReservation& rec = ring->reservations[ring->reservations[0].active == 0 ? 0 : 1];
  const bool sole = !any_reservation(ring);
  u64 head = sole ? ring->write_index : ring->reserve_head;
  u64 rd = load_acquire(ring->read_index);

  // An empty ring whose tail is too short is rewound to the buffer's start. The read index is
  // stored first: a reader that sees the old write index with the new read index finds the
  // pair inconsistent and reads nothing.
  if (sole && head == rd && n <= ring->capacity && ring->capacity - physical(ring, head) < n) {
    // The rewind moves forward to the next lap: capacity 8, both indexes 6, n 4: tail 2 < 4, so
    // both become 8 (offset 0); a reader pairing old write 6 with read 8 gets distance 14 > 8 and
    // sees nothing.
    const u64 start = head < ring->capacity ? ring->capacity : 0;
    store_release(ring->read_index, start);
    store_release(ring->write_index, start);
    ring->reserve_head = start;
    head = start;
    rd = start;
  }

  const u64 used = distance(ring, head, rd);
  if (used > ring->capacity) return QRV_ERR_WRONG_STATE;
  const u64 free_bytes = ring->capacity - used;
  const u64 to_end = ring->capacity - physical(ring, head);
  const u64 room = free_bytes < to_end ? free_bytes : to_end;
  if (room == 0) return QRV_ERR_FULL;
  // The reservation is shrunk to the contiguous room and the caller learns its length from
  // out->length; capacity 8, head 6, n 4 gives 2.
  if (n > room) n = room;

  rec.start = head;
  rec.length = n;
  rec.filled = 0;
  rec.sequence = ring->reservation_sequence++;
  rec.token = next_token(ring->token_counter);
  rec.active = 1;
  // The write index stays where it is; only fills publish bytes.
  ring->reserve_head = advance(ring, head, n);
  *out = QrvRxReservation{ring->buffer + physical(ring, head), n, rec.token};
  return QRV_OK;
}

int qrv_ring_fill(QrvByteRing* ring, const QrvRxReservation* reservation, std::uint64_t offset,
                  std::uint64_t n) {
  QrvRingReservation* rec = nullptr;
  const int rc = oldest_record(ring, reservation, &rec);
  if (rc != QRV_OK) return rc;
  // Fills must be contiguous from the record's start, and only the oldest record may fill, so each
  // published byte follows the ones before it.
  if (offset != rec->filled || n > rec->length - rec->filled) return QRV_ERR_WRONG_STATE;
  rec->filled += n;
  store_release(ring->write_index, advance(ring, rec->start, rec->filled));
  ring->produced += n;
  return QRV_OK;
}

int qrv_ring_release(QrvByteRing* ring, const QrvRxReservation* reservation) {
  QrvRingReservation* rec = nullptr;
  const int rc = oldest_record(ring, reservation, &rec);
  if (rc != QRV_OK) return rc;
  const QrvRingReservation& other = ring->reservations[rec == &ring->reservations[0] ? 1 : 0];
  // A partly filled record is refused while another is active, since its unfilled tail lies
  // between the write index and the other record's bytes.
  if (rec->filled < rec->length && other.active != 0) return QRV_ERR_WRONG_STATE;
  *rec = QrvRingReservation{};
  // With no record left, reserve_head falls back to the write index, giving back any reserved
  // bytes never filled.
  if (!any_reservation(ring)) ring->reserve_head = ring->write_index;
  return QRV_OK;
}

int qrv_ring_abort(QrvByteRing* ring) {
  if (ring == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  if (ring->span_open != 0) return QRV_ERR_WRONG_STATE;
  ring->reservations[0] = QrvRingReservation{};
  ring->reservations[1] = QrvRingReservation{};
  // Bytes already filled stay published; only the unfilled reserved bytes are given back, and the
  // abort is counted as an overflow.
  ring->reserve_head = ring->write_index;
  std::atomic_ref<u32>(ring->overflow_count).fetch_add(1, std::memory_order_acq_rel);
  return QRV_OK;
}

std::uint64_t qrv_ring_readable(const QrvByteRing* ring) {
  return ring == nullptr ? 0 : readable_from(ring, nullptr);
}

int qrv_ring_readable_span(const QrvByteRing* ring, QrvSpan* out) {
  if (ring == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  *out = QrvSpan{nullptr, 0};
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  u64 rd = 0;
  const u64 d = readable_from(ring, &rd);
  const u64 to_end = ring->capacity - physical(ring, rd);
  *out = QrvSpan{ring->buffer + physical(ring, rd), d < to_end ? d : to_end};
  return QRV_OK;
}

int qrv_ring_find_byte(const QrvByteRing* ring, std::uint8_t byte, std::uint64_t* offset) {
  if (ring == nullptr || offset == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  u64 rd = 0;
  const u64 d = readable_from(ring, &rd);
  const u64 start = physical(ring, rd);
  // Searches the run up to the buffer's end first, then the wrapped part; capacity 8, read offset
  // 6, 5 readable: offsets 6 to 7, then 0 to 2, a hit at buffer offset 1 giving offset 3.
  const u64 first = d < ring->capacity - start ? d : ring->capacity - start;
  if (const void* hit = std::memchr(ring->buffer + start, byte, first)) {
    *offset = static_cast<u64>(static_cast<const std::uint8_t*>(hit) - (ring->buffer + start));
    return QRV_OK;
  }
  if (const void* hit = std::memchr(ring->buffer, byte, d - first)) {
    *offset = first + static_cast<u64>(static_cast<const std::uint8_t*>(hit) - ring->buffer);
    return QRV_OK;
  }
  return QRV_ERR_NOTHING_AVAILABLE;
}

int qrv_ring_peek_copy(const QrvByteRing* ring, std::uint64_t offset, std::uint8_t* dst,
                       std::uint64_t n) {
  if (ring == nullptr || (dst == nullptr && n != 0)) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  u64 rd = 0;
  const u64 d = readable_from(ring, &rd);
  // Testing offset > d - n rather than offset + n > d cannot overflow.
  if (n > d || offset > d - n) return QRV_ERR_NOTHING_AVAILABLE;
  if (n == 0) return QRV_OK;
  const u64 pos = physical(ring, advance(ring, rd, offset));
  const u64 first = n < ring->capacity - pos ? n : ring->capacity - pos;
  std::memcpy(dst, ring->buffer + pos, first);
  std::memcpy(dst + first, ring->buffer, n - first);
  return QRV_OK;
}

int qrv_ring_consume(QrvByteRing* ring, std::uint64_t n) {
  if (ring == nullptr) return QRV_ERR_ARGUMENT;
  if (!ring_ready(ring)) return QRV_ERR_NOT_INITIALISED;
  u64 rd = 0;
  const u64 d = readable_from(ring, &rd);
  if (n > d) return QRV_ERR_NOTHING_AVAILABLE;
  // Storing nothing for n = 0 keeps a producer's rewind of an empty ring intact.
  if (n == 0) return QRV_OK;
  // Consumed is the running total compared against boundary.
  ring->consumed += n;
  // Cleared before the read index moves, so a producer that sees the move finds the slot free.
  const u64 b = load_acquire(ring->boundary);
  if (b != 0 && b <= ring->consumed) store_release(ring->boundary, u64{0});
  store_release(ring->read_index, advance(ring, rd, n));
  return QRV_OK;
}

std::uint32_t qrv_ring_take_overflow(QrvByteRing* ring) {
  if (ring == nullptr) return 0;
  // Reads and resets the count in one step, so no increment between is lost.
  return std::atomic_ref<u32>(ring->overflow_count).exchange(0, std::memory_order_acq_rel);
}

bool qrv_ring_overflowed(const QrvByteRing* ring) {
  return ring != nullptr && load_acquire(ring->overflow_count) != 0;
}

// ---- slot ring -----------------------------------------------------------------------------

namespace {

// Counters wrap at the largest multiple of the slot count within 2^32.
u64 counter_modulus(const QrvSlotRing* r) {
  const u64 count = r->slot_count;
  // With 3 slots, 2^32 / 3 * 3 = 4294967295, so counters wrap from 4294967294 to 0 and v %
  // slot_count steps from 2 to 0, continuing the slot order across the wrap.
  return ((u64{1} << 32) / count) * count;
}

u32 counter_next(const QrvSlotRing* r, u32 v) {
  const u64 next = u64{v} + 1;
  return next >= counter_modulus(r) ? 0 : static_cast<u32>(next);
}

u64 counter_distance(const QrvSlotRing* r, u32 write, u32 read) {
  // The distance is the number of committed, unpopped slots; it equals slot_count when all are
  // full.
  return write >= read ? u64{write} - read : counter_modulus(r) - read + write;
}

u64 slot_of(const QrvSlotRing* r, u32 v) {
  return v % r->slot_count;
}

bool matches_open(const QrvSlotRing* r, const QrvRxReservation* res) {
  // The token must be the current one and the data pointer the reserved slot, so an earlier
  // reservation is refused as stale.
  return r->reservation_open != 0 && res->token == r->token_counter &&
         res->data == r->base + slot_of(r, r->reserved_counter) * r->slot_size;
}

}  // namespace

bool qrv_slot_pool_valid(const QrvSlotPool* pool) {
  return pool != nullptr && pool->base != nullptr && pool->slot_size != 0 &&
         pool->slot_count >= 2 && pool->slot_count <= 8 &&
         pool->slot_size <= UINT64_MAX / pool->slot_count &&
         pool->total_bytes >= pool->slot_size * pool->slot_count;
}

int qrv_slot_ring_attach(QrvSlotRing* ring, const QrvSlotPool* pool) {
  if (ring == nullptr || !qrv_slot_pool_valid(pool)) return QRV_ERR_ARGUMENT;
  std::memset(static_cast<void*>(ring), 0, sizeof *ring);
  ring->base = pool->base;
  ring->slot_size = pool->slot_size;
  ring->slot_count = pool->slot_count;
  ring->attached = 1;
  return QRV_OK;
}

int qrv_slot_ring_reserve(QrvSlotRing* ring, std::uint64_t n, QrvRxReservation* out) {
  if (ring == nullptr || out == nullptr || n == 0) return QRV_ERR_ARGUMENT;
  if (ring->attached == 0) return QRV_ERR_NOT_INITIALISED;
  if (ring->reservation_open != 0) return QRV_ERR_BUSY;
  if (n > ring->slot_size) return QRV_ERR_BUFFER_TOO_SMALL;
  const u32 w = ring->write_counter;
  if (counter_distance(ring, w, load_acquire(ring->read_counter)) >= ring->slot_count) {
    return QRV_ERR_FULL;
  }
  // Tokens skip 0 on wrap.
  ring->token_counter = ring->token_counter + 1 == 0 ? 1 : ring->token_counter + 1;
  ring->reserved_counter = w;
  ring->reservation_open = 1;
  *out = QrvRxReservation{ring->base + slot_of(ring, w) * ring->slot_size, n, ring->token_counter};
  return QRV_OK;
}

int qrv_slot_ring_commit(QrvSlotRing* ring, const QrvRxReservation* reservation, std::uint64_t n) {
  if (ring == nullptr || reservation == nullptr) return QRV_ERR_ARGUMENT;
  if (!matches_open(ring, reservation)) return QRV_ERR_STALE;
  if (n == 0 || n > reservation->length || n > ring->slot_size) return QRV_ERR_ARGUMENT;
  // The length is stored before the write counter is released, so a consumer that sees the new
  // counter reads it.
  ring->filled[slot_of(ring, ring->reserved_counter)] = n;
  ring->reservation_open = 0;
  store_release(ring->write_counter, counter_next(ring, ring->reserved_counter));
  return QRV_OK;
}

int qrv_slot_ring_abort(QrvSlotRing* ring, const QrvRxReservation* reservation) {
  if (ring == nullptr || reservation == nullptr) return QRV_ERR_ARGUMENT;
  if (!matches_open(ring, reservation)) return QRV_ERR_STALE;
  // The write counter is untouched, so nothing is published and the next reserve gets the same
  // slot.
  ring->reservation_open = 0;
  return QRV_OK;
}

bool qrv_slot_ring_ready(const QrvSlotRing* ring) {
  return ring != nullptr && ring->attached != 0 &&
         load_acquire(ring->write_counter) != ring->read_counter;
}

QrvSpan qrv_slot_ring_peek(const QrvSlotRing* ring) {
  if (!qrv_slot_ring_ready(ring)) return QrvSpan{nullptr, 0};
  const u64 slot = slot_of(ring, ring->read_counter);
  return QrvSpan{ring->base + slot * ring->slot_size, ring->filled[slot]};
}

int qrv_slot_ring_pop(QrvSlotRing* ring) {
  if (ring == nullptr) return QRV_ERR_ARGUMENT;
  if (ring->attached == 0) return QRV_ERR_NOT_INITIALISED;
  if (!qrv_slot_ring_ready(ring)) return QRV_ERR_NOTHING_AVAILABLE;
  // The length is zeroed before the slot is handed back to the producer.
  ring->filled[slot_of(ring, ring->read_counter)] = 0;
  store_release(ring->read_counter, counter_next(ring, ring->read_counter));
  return QRV_OK;
}
