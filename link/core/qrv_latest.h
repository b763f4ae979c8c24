// Latest-value buffer: hands the newest value of a stream from one writer thread to one reader
// thread without locks and without making the writer wait (a triple buffer). The writer fills a
// slot of its own and publishes it; the reader takes the newest published slot and reads it in
// place; a value the reader never took is overwritten by the next and counted.
// Flat functions over caller storage (a header and three slots); nothing allocated.
// Codes are QrvLinkError values: 0, QRV_ERR_ARGUMENT, QRV_ERR_NOT_INITIALISED,
// QRV_ERR_BUFFER_TOO_SMALL storage too small, QRV_ERR_NOTHING_AVAILABLE nothing new, QRV_ERR_BUSY
// this side already holds a slot, QRV_ERR_WRONG_STATE stale or foreign handle.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t QRV_LATEST_MAGIC = 0x51564C54u;  // "QVLT"
inline constexpr std::uint32_t QRV_LATEST_FRESH =
    0x80000000u;  // state bit: shared slot not yet taken

// The atomic fields (state, publish_sequence, counters) are only touched through atomic
// operations; writer_* fields belong to the writer, reader_* fields to the reader.
struct QrvLatestBuffer {
  std::uint32_t magic;
  std::uint8_t* storage;  // slot i at storage + i * stride
  std::uint64_t element_size;
  std::uint64_t stride;
  std::uint32_t writer_slot;
  std::uint32_t writer_token;
  std::uint8_t writer_holding;
  std::uint32_t reader_slot;
  std::uint32_t reader_token;
  std::uint8_t reader_holding;
  std::uint32_t slot_sequence[3];  // publish sequence of the value in each slot
  std::uint32_t state;             // atomic: shared slot index (bits 0-1) | QRV_LATEST_FRESH
  std::uint32_t publish_sequence;  // atomic: last sequence handed out; 0 is never handed out
  // Atomic counters, saturating at 0xFFFFFFFF.
  std::uint32_t published;
  std::uint32_t consumed;
  std::uint32_t overwritten_unread;
  std::uint32_t nothing_new;
  std::uint32_t unused_counter;  // nothing advances it
  std::uint32_t refused;         // busy and stale-handle refusals of either side
};

struct QrvLatestConfig {
  std::uint64_t element_size;
  std::uint64_t alignment;  // a power of two
  std::uint32_t initial_sequence;
};

struct QrvLatestStorage {
  void* data;
  std::uint64_t size;
};

struct QrvLatestStorageNeed {
  std::uint64_t total_bytes;  // 3 * stride
  std::uint64_t stride;
  std::uint32_t slot_count;  // always 3
};

struct QrvLatestWriteHandle {
  void* data;
  std::uint64_t size;
  std::uint32_t token;
  std::uint32_t slot;
};

struct QrvLatestHandle {
  const void* data;
  std::uint64_t size;
  std::uint32_t sequence;  // the slot's publish sequence
  std::uint32_t token;
  std::uint32_t slot;
};

// Storage a buffer needs (3 slots of element size rounded up to the alignment); out cleared first.
// QRV_ERR_ARGUMENT: null argument, alignment 0 or not a power of two, element size 0, or a size
// that overflows.
int qrv_latest_storage_size(const QrvLatestConfig* config, QrvLatestStorageNeed* out);

// QRV_ERR_ARGUMENT: null argument or storage pointer, bad config, storage misaligned or overlapping
// the header; QRV_ERR_BUFFER_TOO_SMALL: storage below 3 * stride. The first value published gets
// initial_sequence + 1.
int qrv_latest_init(QrvLatestBuffer* buffer, const QrvLatestConfig* config,
                    const QrvLatestStorage* storage);

// Writer: takes its slot; fill handle->data, then publish or abort. The handle is cleared first.
// QRV_ERR_ARGUMENT: null argument; QRV_ERR_NOT_INITIALISED; QRV_ERR_BUSY: the writer already holds
// its slot.
int qrv_latest_write_begin(QrvLatestBuffer* buffer, QrvLatestWriteHandle* out);

// Publishes the held slot as the newest value. QRV_ERR_ARGUMENT: null buffer;
// QRV_ERR_NOT_INITIALISED; QRV_ERR_WRONG_STATE: null, stale or foreign handle, or the writer holds
// nothing.
int qrv_latest_publish(QrvLatestBuffer* buffer, const QrvLatestWriteHandle* handle);

// Gives the held slot back unpublished; the writer keeps it. Codes as publish.
int qrv_latest_write_abort(QrvLatestBuffer* buffer, const QrvLatestWriteHandle* handle);

// Reader: takes the newest published value, read in place until release. The handle is cleared
// first. QRV_ERR_ARGUMENT: null argument; QRV_ERR_NOT_INITIALISED; QRV_ERR_BUSY: the reader already
// holds a slot; QRV_ERR_NOTHING_AVAILABLE: nothing published since the last acquire.
int qrv_latest_acquire(QrvLatestBuffer* buffer, QrvLatestHandle* out);

// QRV_ERR_ARGUMENT: null buffer; QRV_ERR_NOT_INITIALISED; QRV_ERR_WRONG_STATE: null, stale or
// foreign handle, or nothing held.
int qrv_latest_release(QrvLatestBuffer* buffer, const QrvLatestHandle* handle);
