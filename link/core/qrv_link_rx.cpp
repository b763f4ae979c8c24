// The receive half of the link: receive-buffer wrappers, frame extraction, acknowledgements,
// the duplicate filter and events.
#include <cstring>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/core/detail/qrv_link_internal.h"

namespace {

// Argument errors are reported before the initialisation check.
int check_link(const QrvLinkContext* link, bool args_ok) {
  if (link == nullptr || !args_ok) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  return QRV_OK;
}

// Byte-ring calls exist only in stream mode; the other modes get QRV_ERR_UNSUPPORTED.
int check_stream(const QrvLinkContext* link, bool args_ok) {
  const int rc = check_link(link, args_ok);
  if (rc != QRV_OK) return rc;
  return link->config.transport_mode == QRV_TRANSPORT_STREAM ? QRV_OK : QRV_ERR_UNSUPPORTED;
}

// Clamps at the top instead of wrapping: counter 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, since 0x20
// exceeds the 0xF of headroom.
void add_saturating(std::uint32_t& counter, std::uint32_t n) {
  counter = n > 0xFFFFFFFFu - counter ? 0xFFFFFFFFu : counter + n;
}

bool is_data_kind(std::uint32_t kind) {
  return kind == QRV_LINK_EVENT_DATA || kind == QRV_LINK_EVENT_DATA_ACKED;
}

// Builds the acknowledgement of a received reliable frame and hands it over at once.
int send_ack(QrvLinkContext* link, std::uint64_t session_id, std::uint32_t sequence) {
  if (link->send_fn == nullptr) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  // The link has one acknowledgement buffer and one ack_wire_length, so a second acknowledgement
  // is refused while the first waits.
  if (link->ack_pending != 0) return QRV_ERR_EXHAUSTED;
  const QrvFrameDesc desc{
      QRV_FRAME_KIND_ACK, link->config.crc_mode, 0, 0, session_id, sequence, nullptr, 0};
  std::size_t wire = 0;
  const int rc = qrv_frame_build(&desc, link->config.transport_mode, link->buffers.ack_frame.data,
                                 static_cast<std::size_t>(link->buffers.ack_frame.size), &wire);
  if (rc != QRV_OK) return rc;
  link->ack_wire_length = wire;
  // Marked pending before the flush; if the write cannot finish now, qrv_link_poll flushes it
  // again, and reception stays closed meanwhile.
  link->ack_pending = 1;
  return qrv_link_flush_ack(link);
}

// The payload points into the received frame and is not copied, so it stays valid only while the
// frame's storage is held.
QrvLinkEvent data_event(std::uint32_t kind, const QrvFrameHeader& h) {
  QrvLinkEvent ev{};
  ev.kind = kind;
  ev.message_type = h.message_type;
  ev.payload = h.payload;
  ev.payload_length = h.payload_length;
  ev.session_id = h.session_id;
  return ev;
}

// The filter remembers only the last delivered session and sequence. A repeat of it is counted and
// acknowledged again but not delivered, so a retransmission after a lost acknowledgement reaches
// the user once. Example: sequences 7, 7, 8 deliver 7, count one duplicate, then deliver 8; 7, 8,
// 7 would deliver 7 twice. When the event cannot be emitted the frame is neither recorded nor
// acknowledged, so the sender's retry can still deliver it.
int receive_reliable(QrvLinkContext* link, const QrvFrameHeader& h) {
  if (link->dup_valid != 0 && link->dup_session_id == h.session_id &&
      link->dup_sequence == h.sequence) {
    ++link->rx_duplicates;
  } else {
    const QrvLinkEvent ev = data_event(QRV_LINK_EVENT_DATA_ACKED, h);
    const int rc = qrv_link_emit_event(link, &ev);
    if (rc != QRV_OK) return rc;
    link->dup_session_id = h.session_id;
    link->dup_sequence = h.sequence;
    link->dup_valid = 1;
  }
  return send_ack(link, h.session_id, h.sequence);
}

bool data_event_pending(const QrvLinkContext* link) {
  return link->event_pending != 0 && is_data_kind(link->pending_event.kind);
}

}  // namespace

// Handles filled slots in order until an event arises or a data event is outstanding. In bulk mode
// a slot holds a two-byte big-endian frame length, the frame, then only zero padding. Example:
// slot length 10 holding 00 05, five frame bytes and three zeros gives f = 5, 7 <= 10 and bytes 7
// to 9 zero, so a 5-byte frame from offset 2. A slot whose data event is handed out stays in the
// ring and is popped at release.
void qrv_link_rx_slots_process(QrvLinkContext* link) {
  QrvSlotRing* slots = &link->rx_slots;
  while (link->data_event_outstanding == 0) {
    const QrvSpan slot = qrv_slot_ring_peek(slots);
    if (slot.data == nullptr) return;
    // Set before the frame is handled: qrv_link_emit_event refuses a data event while hold_kind is
    // none.
    link->hold_kind = QRV_LINK_HOLD_SLOT;
    std::uint8_t* frame = slot.data;
    std::uint64_t length = slot.length;
    bool ok = true;
    if (link->config.transport_mode == QRV_TRANSPORT_BULK) {
      const std::uint64_t f =
          slot.length < 2 ? 0 : (std::uint64_t{slot.data[0]} << 8) | slot.data[1];
      ok = slot.length >= 2 && f + 2 <= slot.length &&
           (link->config.max_wire_frame == 0 || f + 2 <= link->config.max_wire_frame);
      for (std::uint64_t i = f + 2; ok && i < slot.length; ++i) ok = slot.data[i] == 0;
      frame = slot.data + 2;
      length = f;
      // A malformed slot produces no event and is popped below.
      if (!ok) ++link->rx_malformed;
    }
    if (ok) qrv_link_rx_frame(link, frame, static_cast<std::size_t>(length));
    if (data_event_pending(link)) {
      // held_bytes only marks the hold here; release pops the slot by hold_kind.
      link->held_bytes = 1;
      return;
    }
    qrv_slot_ring_pop(slots);
    link->hold_kind = QRV_LINK_HOLD_NONE;
    // A non-data event ends the loop with its slot already popped, so poll can hand the event out.
    if (link->event_pending != 0) return;
  }
}

// ---- receive-buffer wrappers ---------------------------------------------------------------

int qrv_link_rx_write(QrvLinkContext* link, const std::uint8_t* bytes, std::size_t length,
                      std::size_t* out_written) {
  // out_written is zeroed first, so any failure reports nothing written; bytes may be null only
  // with a zero length.
  if (out_written != nullptr) *out_written = 0;
  const int rc = check_stream(link, out_written != nullptr && (bytes != nullptr || length == 0));
  if (rc != QRV_OK) return rc;
  std::uint64_t written = 0;
  const int wr = qrv_ring_write(&link->rx_ring, bytes, length, &written);
  *out_written = static_cast<std::size_t>(written);
  return wr;
}

// This and the stream wrappers below check the link and stream mode, then pass the call unchanged
// to the byte ring.
int qrv_link_rx_stream_begin(QrvLinkContext* link, QrvSpan* out) {
  const int rc = check_stream(link, out != nullptr);
  return rc != QRV_OK ? rc : qrv_ring_span_begin(&link->rx_ring, out);
}

int qrv_link_rx_stream_commit(QrvLinkContext* link, std::size_t n) {
  const int rc = check_stream(link, true);
  return rc != QRV_OK ? rc : qrv_ring_span_commit(&link->rx_ring, n);
}

int qrv_link_rx_stream_reserve(QrvLinkContext* link, std::size_t n, QrvRxReservation* out) {
  const int rc = check_stream(link, out != nullptr);
  return rc != QRV_OK ? rc : qrv_ring_reserve(&link->rx_ring, n, out);
}

int qrv_link_rx_stream_fill(QrvLinkContext* link, const QrvRxReservation* reservation,
                            std::size_t offset, std::size_t n) {
  const int rc = check_stream(link, reservation != nullptr);
  return rc != QRV_OK ? rc : qrv_ring_fill(&link->rx_ring, reservation, offset, n);
}

int qrv_link_rx_stream_release(QrvLinkContext* link, const QrvRxReservation* reservation) {
  const int rc = check_stream(link, reservation != nullptr);
  return rc != QRV_OK ? rc : qrv_ring_release(&link->rx_ring, reservation);
}

int qrv_link_rx_stream_abort(QrvLinkContext* link) {
  const int rc = check_stream(link, true);
  return rc != QRV_OK ? rc : qrv_ring_abort(&link->rx_ring);
}

int qrv_link_rx_stream_put(QrvLinkContext* link, const std::uint8_t* bytes, std::size_t n,
                           std::size_t* written) {
  if (written != nullptr) *written = 0;
  const int rc = check_stream(link, written != nullptr && (bytes != nullptr || n == 0));
  if (rc != QRV_OK) return rc;
  std::uint64_t put = 0;
  const int result = qrv_ring_put(&link->rx_ring, bytes, n, &put);
  *written = static_cast<std::size_t>(put);
  return result;
}

int qrv_link_rx_stream_boundary(QrvLinkContext* link) {
  const int rc = check_stream(link, true);
  return rc != QRV_OK ? rc : qrv_ring_put_boundary(&link->rx_ring);
}

int qrv_link_rx_stream_stalled(QrvLinkContext* link, QrvRxStall* stall) {
  const int rc = check_stream(link, stall != nullptr);
  return rc != QRV_OK ? rc : qrv_ring_stalled(&link->rx_ring, stall);
}

// False also when the link is invalid or not in stream mode, which cannot be told apart from the
// ring answering false.
bool qrv_link_rx_stream_resumable(const QrvLinkContext* link, const QrvRxStall* stall) {
  return check_stream(link, stall != nullptr) == QRV_OK &&
         qrv_ring_resumable(&link->rx_ring, stall);
}

bool qrv_link_rx_stream_resume(QrvLinkContext* link, QrvRxStall* stall) {
  return check_stream(link, stall != nullptr) == QRV_OK && qrv_ring_resume(&link->rx_ring, stall);
}

// 0 also stands for an invalid link or another mode, not only for a full ring.
std::size_t qrv_link_rx_stream_free(const QrvLinkContext* link) {
  if (check_stream(link, true) != QRV_OK) return 0;
  return static_cast<std::size_t>(qrv_ring_free(&link->rx_ring));
}

// Slots take the byte ring's place in the datagram and bulk modes. Each slot must hold the largest
// frame that max_payload and crc_mode allow; otherwise the attach fails before the slot ring is
// touched.
int qrv_link_attach_rx_slots(QrvLinkContext* link, const QrvSlotPool* pool) {
  const int rc = check_link(link, pool != nullptr);
  if (rc != QRV_OK) return rc;
  if (!qrv_slot_pool_valid(pool)) return QRV_ERR_ARGUMENT;
  if (link->config.transport_mode == QRV_TRANSPORT_STREAM) return QRV_ERR_UNSUPPORTED;
  if (pool->slot_size < qrv_frame_max_size(link->config.max_payload, link->config.crc_mode)) {
    return QRV_ERR_BUFFER_TOO_SMALL;
  }
  return qrv_slot_ring_attach(&link->rx_slots, pool);
}

int qrv_link_rx_slot_reserve(QrvLinkContext* link, std::size_t n, QrvRxReservation* out) {
  const int rc = check_link(link, out != nullptr);
  return rc != QRV_OK ? rc : qrv_slot_ring_reserve(&link->rx_slots, n, out);
}

int qrv_link_rx_slot_commit(QrvLinkContext* link, const QrvRxReservation* reservation,
                            std::size_t n) {
  const int rc = check_link(link, reservation != nullptr);
  return rc != QRV_OK ? rc : qrv_slot_ring_commit(&link->rx_slots, reservation, n);
}

int qrv_link_rx_slot_abort(QrvLinkContext* link, const QrvRxReservation* reservation) {
  const int rc = check_link(link, reservation != nullptr);
  return rc != QRV_OK ? rc : qrv_slot_ring_abort(&link->rx_slots, reservation);
}

bool qrv_link_rx_slot_ready(const QrvLinkContext* link) {
  return check_link(link, true) == QRV_OK && qrv_slot_ring_ready(&link->rx_slots);
}

// An attached ring with no filled slot still returns QRV_OK, with a null span.
int qrv_link_rx_slot_peek(const QrvLinkContext* link, QrvSpan* out) {
  if (out != nullptr) *out = QrvSpan{nullptr, 0};
  const int rc = check_link(link, out != nullptr);
  if (rc != QRV_OK) return rc;
  if (link->rx_slots.attached == 0) return QRV_ERR_NOT_INITIALISED;
  *out = qrv_slot_ring_peek(&link->rx_slots);
  return QRV_OK;
}

int qrv_link_rx_slot_pop(QrvLinkContext* link) {
  const int rc = check_link(link, true);
  return rc != QRV_OK ? rc : qrv_slot_ring_pop(&link->rx_slots);
}

// ---- frames and events ---------------------------------------------------------------------

int qrv_link_emit_event(QrvLinkContext* link, const QrvLinkEvent* event) {
  // The link has a single event slot: a second event is refused until poll hands the first out.
  if (link == nullptr || event == nullptr) return QRV_ERR_ARGUMENT;
  if (link->event_pending != 0) return QRV_ERR_EXHAUSTED;
  QrvLinkEvent ev = *event;
  ev.error = 0;
  ev.event_id = 0;
  // A data event needs no outstanding data event, a payload within max_payload that is non-null
  // when non-empty, and a hold naming where the payload lies; any failure returns
  // QRV_ERR_TOO_LARGE. data_event_outstanding is set by qrv_link_poll when it hands the event out,
  // not here.
  if (is_data_kind(ev.kind)) {
    if (link->data_event_outstanding != 0) return QRV_ERR_EXHAUSTED;
    if (ev.payload_length > link->config.max_payload ||
        (ev.payload == nullptr && ev.payload_length != 0) ||
        link->hold_kind == QRV_LINK_HOLD_NONE) {
      return QRV_ERR_TOO_LARGE;
    }
    link->held_data = ev.payload;
    link->held_length = ev.payload_length;
    ++link->event_id_counter;
    // The counter skips 0 when it wraps, so once a data event has been issued an event id of 0
    // never matches it in qrv_link_release_event.
    if (link->event_id_counter == 0) link->event_id_counter = 1;
    ev.event_id = link->event_id_counter;
  } else {
    // Other events carry no payload or message type.
    ev.message_type = 0;
    ev.payload = nullptr;
    ev.payload_length = 0;
  }
  // Only acknowledged data keeps its session id.
  if (ev.kind != QRV_LINK_EVENT_DATA_ACKED) ev.session_id = 0;
  link->pending_event = ev;
  link->event_pending = 1;
  return QRV_OK;
}

// Empty input does nothing. Parse failures are counted by kind and returned; an oversized payload
// is returned without a count. Acknowledgements complete a send and produce no event, frames
// asking for acknowledgement pass the duplicate filter, and the rest become plain data events.
int qrv_link_rx_frame(QrvLinkContext* link, std::uint8_t* frame, std::size_t length) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (length == 0) return QRV_OK;
  QrvFrameHeader h{};
  const int rc = qrv_frame_parse(frame, length, link->config.crc_mode, &h);
  if (rc == QRV_ERR_CRC) {
    ++link->rx_crc_errors;
  } else if (rc == QRV_ERR_UNSUPPORTED) {
    ++link->rx_unsupported;
  } else if (rc != QRV_OK) {
    ++link->rx_malformed;
  }
  if (rc != QRV_OK) return rc;
  if (h.payload_length > link->config.max_payload) return QRV_ERR_TOO_LARGE;
  if (h.kind == QRV_FRAME_KIND_ACK) {
    qrv_link_on_ack(link, h.session_id, h.sequence);
    return QRV_OK;
  }
  if (h.ack_requested != 0) return receive_reliable(link, h);
  const QrvLinkEvent ev = data_event(QRV_LINK_EVENT_DATA, h);
  return qrv_link_emit_event(link, &ev);
}

// Reads frames from the byte ring, each COBS-encoded and ended by a 0x00 delimiter, until an event
// arises or a data event is outstanding.
int qrv_link_rx_stream_process(QrvLinkContext* link) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  QrvByteRing* ring = &link->rx_ring;
  // An overflow discards everything readable, since those bytes no longer form a continuous
  // stream.
  const std::uint32_t overflow = qrv_ring_take_overflow(ring);
  if (overflow != 0) {
    add_saturating(link->rx_overflows, overflow);
    qrv_ring_consume(ring, qrv_ring_readable(ring));
    // The discard breaks the stream wherever it was: a dropped run cannot be followed across it.
    link->rx_resyncing = 0;
  }
  // An event already pending stops reading, so it is not overwritten.
  if (link->event_pending != 0) return QRV_OK;

  while (link->data_event_outstanding == 0) {
    // Counted before the search: the writer may add bytes (and a delimiter) meanwhile, and
    // only bytes the search has seen may be dropped below.
    const std::uint64_t readable = qrv_ring_readable(ring);
    std::uint64_t at = 0;
    if (qrv_ring_find_byte(ring, 0x00, &at) != QRV_OK) {
      // A run of W bytes without a delimiter can never become a frame: drop it so that a
      // stream of noise cannot stop reception for good. One run counts once.
      if (readable >= qrv_link_max_wire(&link->config)) {
        // Example: with W = 300, 300 readable bytes without a delimiter are dropped and counted
        // once; further delimiter-free bytes of the same run add no count until a delimiter ends
        // it.
        qrv_ring_consume(ring, readable);
        if (link->rx_resyncing == 0) ++link->rx_malformed;
        link->rx_resyncing = 1;
      }
      return QRV_OK;
    }
    // The rest of a dropped run, up to its delimiter, is never decoded: it is no frame, and the
    // run has been counted.
    if (link->rx_resyncing != 0) {
      // The delimiter that ends a dropped run is consumed with the run's remainder.
      link->rx_resyncing = 0;
      qrv_ring_consume(ring, at + 1);
      continue;
    }
    // A delimiter at the front is an empty frame and is skipped.
    if (at == 0) {
      qrv_ring_consume(ring, 1);
      continue;
    }
    // Bytes a lost peer left unfinished: however they were cut, they are no frame.
    if (qrv_ring_is_boundary(ring, at)) {
      ++link->rx_malformed;
      qrv_ring_consume(ring, at + 1);
      continue;
    }
    QrvSpan first{};
    qrv_ring_readable_span(ring, &first);
    std::uint8_t* frame = nullptr;
    std::size_t decoded = 0;
    int cobs = QRV_OK;
    // Example: a delimiter at at = 6 with only 4 bytes before the ring's end decodes 4 bytes from
    // first and 2 from the start of ring->buffer into scratch.
    if (at <= link->buffers.rx_scratch.size) {
      // Decoded while it is copied out of the ring, from both pieces when it wraps (the rest of
      // a wrapped frame lies at the start of the ring's buffer); its ring bytes go at once.
      const std::uint64_t head = first.length < at ? first.length : at;
      frame = link->buffers.rx_scratch.data;
      link->hold_kind = QRV_LINK_HOLD_SCRATCH;
      cobs =
          qrv_cobs_decode_copy(first.data, static_cast<std::size_t>(head), ring->buffer,
                               static_cast<std::size_t>(at - head), frame,
                               static_cast<std::size_t>(link->buffers.rx_scratch.size), &decoded);
    } else if (first.length >= at) {
      // Longer than any frame the scratch buffer is sized for: decoded in place in the ring.
      frame = first.data;
      // In-place decoding needs the frame unwrapped, which the branch condition checks: first must
      // cover all at bytes.
      link->hold_kind = QRV_LINK_HOLD_RING;
      cobs = qrv_cobs_decode(frame, static_cast<std::size_t>(at), &decoded);
    } else {
      // A frame both too long for scratch and wrapped cannot be decoded; it is counted as an
      // overflow and dropped with its delimiter.
      add_saturating(link->rx_overflows, 1);
      qrv_ring_consume(ring, at + 1);
      continue;
    }
    if (cobs != QRV_OK) {
      ++link->rx_malformed;
    } else {
      qrv_link_rx_frame(link, frame, decoded);
    }
    // A data event keeps its bytes until release: ring-held bytes stay unconsumed and their count,
    // delimiter included, goes to held_bytes, while scratch-held bytes were copied out, so the
    // ring is freed now and held_bytes is 0.
    if (data_event_pending(link)) {
      if (link->hold_kind == QRV_LINK_HOLD_RING) {
        link->held_bytes = at + 1;
      } else {
        qrv_ring_consume(ring, at + 1);
        link->held_bytes = 0;
      }
      return QRV_OK;
    }
    // Without a data event the frame and its delimiter are consumed; any other event ends the pass
    // so poll can hand it out.
    qrv_ring_consume(ring, at + 1);
    link->hold_kind = QRV_LINK_HOLD_NONE;
    if (link->event_pending != 0) return QRV_OK;
  }
  return QRV_OK;
}

// Frees the storage a data event's payload occupies, which lets the next poll read frames again.
void qrv_link_release_event(QrvLinkContext* link, const QrvLinkEvent* event) {
  if (link == nullptr || event == nullptr || link->initialised == 0) return;
  // Non-data events, nothing outstanding, or an id other than the last issued are ignored, so a
  // stale or repeated release frees nothing.
  if (!is_data_kind(event->kind) || link->data_event_outstanding == 0 ||
      event->event_id != link->event_id_counter) {
    return;
  }
  link->data_event_outstanding = 0;
  // A slot is popped; ring bytes are consumed by held_bytes, which is 0 for scratch-held frames.
  if (link->hold_kind == QRV_LINK_HOLD_SLOT) {
    qrv_slot_ring_pop(&link->rx_slots);
  } else if (link->held_bytes != 0) {
    qrv_ring_consume(&link->rx_ring, link->held_bytes);
  }
  link->held_bytes = 0;
  link->hold_kind = QRV_LINK_HOLD_NONE;
  link->held_length = 0;
}
