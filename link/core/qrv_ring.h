// Receive buffers of the link: a byte ring for byte streams and a ring of datagram slots.
//
// One producer (an adapter's receive thread) and one consumer (the link's poll) share each
// buffer. Indices and counters are plain fields so that the owner may zero the whole record;
// every shared access goes through std::atomic_ref (stores release, loads acquire).
//
// Codes are QrvLinkError values: 0 success, negative failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct QrvSpan {
  std::uint8_t* data;
  std::uint64_t length;
};

// A region of the byte ring or a slot lent to a writer. The token is never 0.
struct QrvRxReservation {
  std::uint8_t* data;
  std::uint64_t length;
  std::uint32_t token;
};

struct QrvRingReservation {
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t filled;
  std::uint64_t sequence;
  std::uint32_t token;
  std::uint8_t active;
};

// Indices run over [0, 2 * capacity): equal means empty, a distance of capacity means full.
struct QrvByteRing {
  std::uint8_t* buffer;
  std::uint64_t capacity;
  std::uint64_t read_index;
  std::uint64_t write_index;
  std::uint32_t overflow_count;
  std::uint64_t span_start;
  std::uint64_t span_length;
  std::uint8_t span_open;
  std::uint64_t reserve_head;
  std::uint64_t reservation_sequence;
  std::uint32_t token_counter;
  QrvRingReservation reservations[2];
  // Stream positions count bytes since set-up, so unlike the indices they never repeat: the
  // producer counts what it published, the consumer what it consumed.
  std::uint64_t produced;  // producer only
  std::uint64_t consumed;  // consumer only
  // A delimiter the producer put in to end a lost peer's bytes: 1 + its stream position, 0 none.
  // Set by the producer, cleared by the consumer once it has read past it.
  std::uint64_t boundary;
  std::uint8_t boundary_waiting;  // producer only: a boundary waits for the previous one to be read
};

// Counters are free-running but wrap at the largest multiple of the slot count that fits in
// 32 bits, so that counter modulo count stays continuous across the wrap for every count.
struct QrvSlotRing {
  std::uint8_t* base;
  std::uint64_t slot_size;
  std::uint64_t filled[8];
  std::uint32_t write_counter;
  std::uint32_t read_counter;
  std::uint32_t reserved_counter;
  std::uint32_t token_counter;
  std::uint8_t slot_count;
  std::uint8_t reservation_open;
  std::uint8_t attached;
};

// A writer's wait for room in the byte ring. The producer records a wait when its bytes found
// the ring full; the owner (the consumer's thread) ends it once the reader has moved on, and
// restarts the writer. Zero it before the first use. Fields are shared: access them only
// through the functions below.
struct QrvRxStall {
  std::uint64_t read_index;  // the reader's position when the writer last found no room
  std::uint8_t waiting;
};

enum QrvRxStallResult : int {
  QRV_RX_STALL_ROOM = 0,     // the reader made room meanwhile: write again now
  QRV_RX_STALL_WAITING = 1,  // the wait goes on; the owner was told when it began
  QRV_RX_STALL_BEGUN = 2,    // a new wait: tell the owner, once
};

struct QrvSlotPool {
  std::uint8_t* base;
  std::uint64_t total_bytes;
  std::uint64_t slot_size;
  std::uint8_t slot_count;
};

// ---- byte ring: set-up -------------------------------------------------------------------

// Clears the ring and covers buffer[0, capacity). QRV_ERR_ARGUMENT: null buffer, capacity 0 or >=
// 2^63.
int qrv_ring_init(QrvByteRing* ring, std::uint8_t* buffer, std::uint64_t capacity);

// ---- byte ring: producer side (the link's qrv_link_rx_* wrappers check the link first) ----

// Opens the single span at the write index; its length may be 0 when the ring is full.
// QRV_ERR_ARGUMENT null argument; QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_WRONG_STATE span or
// reservation open, or indices inconsistent.
int qrv_ring_span_begin(QrvByteRing* ring, QrvSpan* out);
// Publishes n bytes of the open span and closes it (n = 0 closes it empty).
// QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_WRONG_STATE no span open; QRV_ERR_ARGUMENT n above
// the span's length.
int qrv_ring_span_commit(QrvByteRing* ring, std::uint64_t n);
// Copies bytes in through spans. QRV_ERR_ARGUMENT null argument; QRV_ERR_FULL the ring filled up
// (overflow counted, *written holds what fit); a span failure's code with the bytes written so far.
int qrv_ring_write(QrvByteRing* ring, const std::uint8_t* bytes, std::uint64_t length,
                   std::uint64_t* written);
// Copies as many of the n bytes as there is room for, free space that wraps past the buffer's
// end in two pieces, published at once; *written says how many. Nothing is counted when not all
// fit: the writer keeps the rest and waits for room (see qrv_ring_stalled).
// Failures: QRV_ERR_ARGUMENT null ring or written, or null bytes with n > 0 (*written 0);
// QRV_ERR_NOT_INITIALISED; QRV_ERR_WRONG_STATE span or reservation open, or indices inconsistent;
// QRV_ERR_FULL fewer than n bytes were free (*written of them went in).
int qrv_ring_put(QrvByteRing* ring, const std::uint8_t* bytes, std::uint64_t n,
                 std::uint64_t* written);
// Producer: free bytes on both sides of the wrap, reservations counted as used; 0 when not set
// up or inconsistent.
std::uint64_t qrv_ring_free(const QrvByteRing* ring);
// Producer: puts in one delimiter and records it as a boundary, so the reader drops whatever
// frame ends there instead of decoding it (see qrv_ring_is_boundary). One boundary is recorded
// at a time: while the reader has not passed the previous one, a new one waits for it, unless
// nothing was published since, when the stream already ends at a boundary and nothing is put.
// Failures: QRV_ERR_ARGUMENT null ring; QRV_ERR_NOT_INITIALISED; QRV_ERR_WRONG_STATE span or
// reservation open; QRV_ERR_FULL no room, or the previous boundary is unread (report the wait
// with qrv_ring_stalled, which counts that as no room, and call again).
int qrv_ring_put_boundary(QrvByteRing* ring);
// Producer: a write found the ring full, or a boundary found the previous one unread. Records
// the reader's position; when the reader has made room (or passed that boundary) meanwhile the
// wait is not recorded and QRV_RX_STALL_ROOM says to write again.
// Otherwise QRV_RX_STALL_BEGUN for a new wait, QRV_RX_STALL_WAITING for one already recorded.
// Nothing is ever dropped here: while the ring holds a delimiter the reader moves when it next
// polls, and a full ring without one is a run longer than any frame, which the reader drops.
// Failures: QRV_ERR_ARGUMENT null ring or stall; QRV_ERR_NOT_INITIALISED.
int qrv_ring_stalled(QrvByteRing* ring, QrvRxStall* stall);
// Owner: a wait is recorded and the reader has moved since the writer's last try.
bool qrv_ring_resumable(const QrvByteRing* ring, const QrvRxStall* stall);
// Owner: ends a resumable wait; true once per wait, when the writer must be restarted.
bool qrv_ring_resume(const QrvByteRing* ring, QrvRxStall* stall);
// Producer: ends a wait after a write that found room.
void qrv_rx_stall_clear(QrvRxStall* stall);
// Reserves up to n contiguous bytes (at most two reservations at a time).
// QRV_ERR_ARGUMENT n = 0 or null out; QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_FULL span open,
// two active or no room; QRV_ERR_WRONG_STATE inconsistent.
int qrv_ring_reserve(QrvByteRing* ring, std::uint64_t n, QrvRxReservation* out);
// Publishes n more bytes of the oldest reservation at the given offset.
// QRV_ERR_ARGUMENT null reservation or token 0; QRV_ERR_WRONG_STATE unknown token, not the oldest,
// offset or n out of step.
int qrv_ring_fill(QrvByteRing* ring, const QrvRxReservation* reservation, std::uint64_t offset,
                  std::uint64_t n);
// Retires the oldest reservation; the unfilled rest of a sole reservation is given back.
// QRV_ERR_ARGUMENT null reservation or token 0; QRV_ERR_WRONG_STATE unknown token, not the oldest,
// or partly filled while the other reservation is active.
int qrv_ring_release(QrvByteRing* ring, const QrvRxReservation* reservation);
// Drops every reservation and counts an overflow so the reader resynchronises.
// QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_WRONG_STATE while the span is open.
int qrv_ring_abort(QrvByteRing* ring);

// ---- byte ring: consumer side ------------------------------------------------------------

// Readable bytes; 0 when not set up or when the indices are inconsistent.
std::uint64_t qrv_ring_readable(const QrvByteRing* ring);
// The first contiguous readable region. QRV_ERR_ARGUMENT null argument; QRV_ERR_NOT_INITIALISED not
// set up.
int qrv_ring_readable_span(const QrvByteRing* ring, QrvSpan* out);
// Offset of the first occurrence of byte among the readable bytes.
// QRV_ERR_ARGUMENT null argument; QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_NOTHING_AVAILABLE
// none.
int qrv_ring_find_byte(const QrvByteRing* ring, std::uint8_t byte, std::uint64_t* offset);
// Copies n readable bytes from offset into dst without consuming.
// QRV_ERR_ARGUMENT null argument; QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_NOTHING_AVAILABLE
// fewer readable.
int qrv_ring_peek_copy(const QrvByteRing* ring, std::uint64_t offset, std::uint8_t* dst,
                       std::uint64_t n);
// Discards n readable bytes (n = 0 stores nothing); a boundary among them is passed.
// QRV_ERR_ARGUMENT null; QRV_ERR_NOT_INITIALISED not set up; QRV_ERR_NOTHING_AVAILABLE fewer
// readable.
int qrv_ring_consume(QrvByteRing* ring, std::uint64_t n);
// The readable byte at offset is a delimiter the producer put in as a boundary; false for a null
// ring. Inline: the reader asks it of every frame it finds.
inline bool qrv_ring_is_boundary(const QrvByteRing* ring, std::uint64_t offset) {
  if (ring == nullptr) return false;
  const std::uint64_t b = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(ring->boundary))
                              .load(std::memory_order_acquire);
  return b != 0 && b - 1 == ring->consumed + offset;
}
// Reads and clears the overflow count; 0 for a null ring.
std::uint32_t qrv_ring_take_overflow(QrvByteRing* ring);
bool qrv_ring_overflowed(const QrvByteRing* ring);

// ---- slot ring ---------------------------------------------------------------------------

// A pool that can back a slot ring: base and slot size set, 2 to 8 slots, and total bytes
// that cover every slot without overflow.
bool qrv_slot_pool_valid(const QrvSlotPool* pool);
// Attaches a pool. QRV_ERR_ARGUMENT a null ring or a pool that is not valid (see above).
int qrv_slot_ring_attach(QrvSlotRing* ring, const QrvSlotPool* pool);
// Producer. QRV_ERR_ARGUMENT n = 0 or null out; QRV_ERR_NOT_INITIALISED not attached; QRV_ERR_BUSY
// a slot already reserved; QRV_ERR_BUFFER_TOO_SMALL n above the slot size; QRV_ERR_FULL every slot
// filled.
int qrv_slot_ring_reserve(QrvSlotRing* ring, std::uint64_t n, QrvRxReservation* out);
// Producer. QRV_ERR_STALE nothing reserved or token/data differ; QRV_ERR_ARGUMENT n = 0 or above
// the reservation.
int qrv_slot_ring_commit(QrvSlotRing* ring, const QrvRxReservation* reservation, std::uint64_t n);
// Producer. QRV_ERR_STALE nothing reserved or token/data differ.
int qrv_slot_ring_abort(QrvSlotRing* ring, const QrvRxReservation* reservation);
// Consumer.
bool qrv_slot_ring_ready(const QrvSlotRing* ring);
// Oldest filled slot; an empty span when none.
QrvSpan qrv_slot_ring_peek(const QrvSlotRing* ring);
// QRV_ERR_NOT_INITIALISED not attached; QRV_ERR_NOTHING_AVAILABLE no filled slot.
int qrv_slot_ring_pop(QrvSlotRing* ring);
