// Link context, configuration and the send half: the single send slot and its state machine.
#include "link/core/qrv_link.h"

#include <cstring>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_link_error.h"
#include "link/core/detail/qrv_link_internal.h"

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Send ids come from one counter that skips 0, so no hand-over ever gets id 0. The counter also
// stores the last id handed out, which qrv_link_tx_complete compares against. For example,
// 0xFFFFFFFF wraps to 0 and becomes 1; init sets the counter to 1, so the first id handed out is
// 2.
std::uint32_t next_send_id(QrvLinkContext* link) {
  ++link->send_id_counter;
  if (link->send_id_counter == 0) link->send_id_counter = 1;
  return link->send_id_counter;
}

// Send events carry the slot's current request id, which stays set so the result can still be
// collected with qrv_link_take_request_result.
void raise_send_event(QrvLinkContext* link, std::uint32_t kind) {
  QrvLinkEvent ev{};
  ev.kind = kind;
  ev.request_id = link->request_id;
  qrv_link_emit_event(link, &ev);
}

// Clears the acknowledgement wait first, so a late acknowledgement or a timeout check can no
// longer move the slot out of FAILED.
void fail_send(QrvLinkContext* link, std::int32_t error, std::uint32_t kind) {
  link->awaiting_ack = 0;
  link->awaited_sequence = 0;
  link->send_state = QRV_LINK_SEND_STATE_FAILED;
  link->request_error = error;
  raise_send_event(link, kind);
}

// Hands the built acknowledgement to the callback.
int hand_over_ack(QrvLinkContext* link) {
  // The acknowledgement takes a send id of its own, so qrv_link_tx_complete can tell its
  // completion apart from a data frame's. in_callback is set around the call so that any send path
  // called from inside the callback is refused.
  const std::uint32_t id = next_send_id(link);
  link->in_callback = 1;
  const int r = link->send_fn(link->send_user, id, link->buffers.ack_frame.data,
                              static_cast<std::size_t>(link->ack_wire_length));
  link->in_callback = 0;
  // SENT drops the pending acknowledgement. PENDING keeps it pending and marks it in flight until
  // qrv_link_tx_complete reports it. BUSY leaves it pending, so a later flush offers it again. Any
  // other value drops it and reports QRV_ERR_IO.
  switch (r) {
    case QRV_LINK_SEND_RESULT_SENT:
      link->ack_pending = 0;
      return QRV_OK;
    case QRV_LINK_SEND_RESULT_PENDING:
      link->ack_in_flight = 1;
      return QRV_OK;
    case QRV_LINK_SEND_RESULT_BUSY:
      return QRV_OK;
    default:
      link->ack_pending = 0;
      return QRV_ERR_IO;
  }
}

// Steps 4 and 5 of a reliable send: the request id, then the first hand-over.
int start_reliable(QrvLinkContext* link, std::uint32_t* out_request_id) {
  // The counter skips 0 and the id is counter * 65536 + 1, so counter 3 gives 196609. Even counter
  // 65535 gives 4294901761, which still fits in 32 bits, so the id is never 0.
  ++link->request_counter;
  if (link->request_counter == 0) link->request_counter = 1;
  link->request_id = static_cast<std::uint32_t>(link->request_counter) * 65536u + 1u;
  // Reads the sequence that set_frame stored, so set_frame must run first.
  link->awaited_sequence = link->frame_sequence;
  link->retries_left = link->retries_configured;
  link->retransmissions = 0;
  // Stays 0 until frame_taken runs, so an acknowledgement that arrives before the transport took
  // the frame is ignored by qrv_link_on_ack.
  link->awaiting_ack = 0;
  // On failure the request id, the reliable flag and the frame are undone, so qrv_link_busy no
  // longer sees the slot as taken; the sequence number stays consumed.
  const int rc = qrv_link_transmit(link);
  if (rc != QRV_OK) {
    link->request_id = 0;
    link->reliable = 0;
    qrv_link_clear_frame(link);
    return rc;
  }
  // Placeholder error while the request is outstanding. qrv_link_on_ack, fail_send or
  // qrv_link_cancel_request overwrites it before the result can be taken.
  link->request_error = QRV_ERR_BUSY;
  if (out_request_id != nullptr) *out_request_id = link->request_id;
  return QRV_OK;
}

// Stores the current frame; the payload is copied to staging unless it is used in place.
void set_frame(QrvLinkContext* link, std::uint16_t type, bool reliable, std::uint32_t sequence,
               const std::uint8_t* payload, std::size_t length, bool in_place) {
  // memmove rather than memcpy, so a payload that overlaps the staging buffer is still copied
  // correctly. In place, only the pointer is kept, and every retransmission reads those bytes
  // again until the frame is cleared.
  link->frame_message_type = type;
  link->frame_ack_requested = reliable ? 1 : 0;
  link->frame_sequence = sequence;
  link->reliable = reliable ? 1 : 0;
  if (in_place) {
    link->tx_payload = payload;
  } else {
    if (length != 0) std::memmove(link->buffers.staging.data, payload, length);
    link->tx_payload = link->buffers.staging.data;
  }
  link->tx_payload_length = length;
}

// The transport took the current frame: a reliable frame now awaits its acknowledgement, an
// unreliable one is done and waits to be reported by a poll.
int frame_taken(QrvLinkContext* link) {
  // handover_ms takes the time stored at the last send call, not a fresh clock reading; the
  // timeout counts from this point.
  if (link->reliable != 0) {
    link->handover_ms = link->now_ms;
    link->send_state = QRV_LINK_SEND_STATE_AWAIT_ACK;
    link->awaiting_ack = 1;
    return QRV_OK;
  }
  // At the saturation limit the frame is neither counted nor cleared, and the caller gets
  // QRV_ERR_EXHAUSTED.
  if (link->unreported_completions == kMax32) return QRV_ERR_EXHAUSTED;
  link->send_state = QRV_LINK_SEND_STATE_DONE;
  ++link->unreported_completions;
  qrv_link_clear_frame(link);
  return QRV_OK;
}

// Refusals shared by the copying send paths, in their order.
int check_copy_send(const QrvLinkContext* link, const std::uint8_t* payload, std::size_t length) {
  // An open reservation is refused as busy before the arguments are even looked at.
  if (link->txr_open != 0) return QRV_ERR_BUSY;
  if ((payload == nullptr && length != 0) || link->own_session_id == 0) return QRV_ERR_ARGUMENT;
  if (length > link->config.max_payload) return QRV_ERR_TOO_LARGE;
  return qrv_link_busy(link) ? QRV_ERR_BUSY : QRV_OK;
}

// With no awaited sequence and no retries, a failed completion drops the frame instead of
// retransmitting it. A failed hand-over clears the frame, and since no request id exists, the slot
// is free again at once.
int send_unreliable_current(QrvLinkContext* link) {
  link->awaited_sequence = 0;
  link->retries_left = 0;
  link->retransmissions = 0;
  const int rc = qrv_link_transmit(link);
  if (rc != QRV_OK) qrv_link_clear_frame(link);
  return rc;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------

bool qrv_link_busy(const QrvLinkContext* link) {
  // Any of these flags holds the single slot. A finished unreliable frame sets none of them, so
  // unreported completions never block a new send. A pending or in-flight acknowledgement does
  // block one, because qrv_link_tx_complete matches only the last send id.
  return link->awaiting_ack != 0 || link->request_id != 0 || link->completion_pending != 0 ||
         link->ack_pending != 0 || link->ack_in_flight != 0 || link->busy_retry != 0;
}

// Pointing tx_payload back at staging drops any in-place payload pointer left by an earlier frame.
void qrv_link_clear_frame(QrvLinkContext* link) {
  link->frame_message_type = 0;
  link->frame_ack_requested = 0;
  link->frame_sequence = 0;
  link->tx_payload = link->buffers.staging.data;
  link->tx_payload_length = 0;
}

// A 0 from the frame size helper, or SIZE_MAX from the COBS bound, is turned into 0, which every
// caller reads as an invalid configuration.
std::uint64_t qrv_link_max_wire(const QrvLinkConfig* config) {
  const std::size_t w0 = qrv_frame_max_size(config->max_payload, config->crc_mode);
  if (w0 == 0) return 0;
  switch (config->transport_mode) {
    case QRV_TRANSPORT_STREAM: {
      const std::size_t enc = qrv_cobs_max_encoded(w0);
      // Stream mode adds one byte to the COBS-encoded bound; qrv_link_required_sizes sizes the
      // stream scratch buffer one byte below this total.
      return enc == SIZE_MAX ? 0 : enc + 1;
    }
    case QRV_TRANSPORT_DATAGRAM:
      return w0;
    case QRV_TRANSPORT_BULK:
      // Bulk mode adds two bytes, with a check that the sum cannot overflow size_t.
      return w0 > SIZE_MAX - 2 ? 0 : w0 + 2;
    default:
      return 0;
  }
}

void qrv_link_on_ack(QrvLinkContext* link, std::uint64_t session_id, std::uint32_t sequence) {
  // Only a frame already handed over (state 2) is completed; an early acknowledgement is
  // ignored and the peer acknowledges the retransmitted duplicate instead.
  if (link->awaiting_ack == 0 || link->send_state != QRV_LINK_SEND_STATE_AWAIT_ACK ||
      session_id != link->own_session_id || sequence != link->awaited_sequence) {
    return;
  }
  // request_id is left set, so the owner still collects the result; retries_left is cleared so no
  // later retransmission can happen.
  link->send_state = QRV_LINK_SEND_STATE_DONE;
  link->awaiting_ack = 0;
  link->awaited_sequence = 0;
  link->retries_left = 0;
  link->request_error = QRV_OK;
  raise_send_event(link, QRV_LINK_EVENT_SEND_DONE);
}

void qrv_link_check_timeout(QrvLinkContext* link, std::uint32_t now_ms) {
  // No timeout is judged while an acknowledgement of our own waits to go out, and none at all when
  // ack_timeout_ms is 0.
  if (link->send_state != QRV_LINK_SEND_STATE_AWAIT_ACK || link->ack_pending != 0 ||
      link->config.ack_timeout_ms == 0) {
    return;
  }
  // Unsigned subtraction survives clock wrap. For example, handover_ms 0xFFFFFFF0 and now_ms 0x10
  // give an elapsed time of 32.
  const std::uint32_t elapsed = now_ms - link->handover_ms;
  if (elapsed < static_cast<std::uint32_t>(link->config.ack_timeout_ms)) return;
  // With retries 2 and a timeout of 20 ms, a frame is handed over at most three times. The third
  // timeout then fails it with QRV_ERR_TIMED_OUT.
  if (link->retries_left == 0) {
    fail_send(link, QRV_ERR_TIMED_OUT, QRV_LINK_EVENT_SEND_TIMED_OUT);
    return;
  }
  if (qrv_link_transmit(link) != QRV_OK) {
    fail_send(link, QRV_ERR_IO, QRV_LINK_EVENT_SEND_FAILED);
    return;
  }
  ++link->retransmissions;
  --link->retries_left;
  // If the transport took the frame at once, frame_taken stamped the stored send time. That stamp
  // is replaced here with the current time, so the next timeout counts from this retransmission. A
  // PENDING or BUSY answer leaves the state PENDING and the stamp alone.
  if (link->send_state == QRV_LINK_SEND_STATE_AWAIT_ACK) link->handover_ms = now_ms;
}

// ---- configuration -------------------------------------------------------------------------

int qrv_link_required_sizes(const QrvLinkConfig* config, QrvLinkSizes* out) {
  if (config == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  // Every field is checked before any size is computed; session id 0 and a negative timeout are
  // rejected here along with out-of-range modes.
  if (config->max_payload == 0 || config->max_payload > QRV_FRAME_MAX_PAYLOAD ||
      config->transport_mode > QRV_TRANSPORT_BULK || config->crc_mode > QRV_CRC_32C ||
      config->session_id == 0 || config->ack_timeout_ms < 0) {
    return QRV_ERR_ARGUMENT;
  }
  const std::uint64_t w = qrv_link_max_wire(config);
  const std::uint64_t a = qrv_frame_ack_wire_size(config->transport_mode, config->crc_mode);
  if (w == 0 || a == 0) return QRV_ERR_ARGUMENT;
  // A non-zero cap must be at least the computed wire size W; a cap of 0 means no cap.
  if (config->max_wire_frame != 0 && config->max_wire_frame < w) return QRV_ERR_ARGUMENT;
  const bool stream = config->transport_mode == QRV_TRANSPORT_STREAM;
  *out = QrvLinkSizes{config->max_payload, w, a, stream ? w : 0, stream ? w - 1 : w};
  return QRV_OK;
}

int qrv_link_init(QrvLinkContext* link, const QrvLinkConfig* config,
                  const QrvLinkBuffers* buffers) {
  if (link == nullptr || config == nullptr || buffers == nullptr) return QRV_ERR_ARGUMENT;
  QrvLinkSizes sizes{};
  if (qrv_link_required_sizes(config, &sizes) != QRV_OK) return QRV_ERR_ARGUMENT;
  const bool stream = config->transport_mode == QRV_TRANSPORT_STREAM;
  auto short_of = [](const QrvLinkBuffer& b, std::uint64_t min) {
    return b.data == nullptr || b.size < min;
  };
  // Every check runs before the memset, so a refused init leaves the context untouched. A missing
  // buffer counts as too small.
  if (short_of(buffers->staging, sizes.max_payload) ||
      short_of(buffers->tx_frame, sizes.max_wire_frame) ||
      short_of(buffers->ack_frame, sizes.ack_wire_frame) ||
      short_of(buffers->rx_scratch, sizes.rx_scratch) ||
      (stream && short_of(buffers->rx_ring, sizes.rx_ring))) {
    return QRV_ERR_BUFFER_TOO_SMALL;
  }
  // A failed ring set-up after this point leaves a zeroed context with initialised 0, which every
  // entry point refuses.
  std::memset(static_cast<void*>(link), 0, sizeof *link);
  link->config = *config;
  link->buffers = *buffers;
  link->retries_left = config->retries;
  link->retries_configured = config->retries;
  link->own_session_id = config->session_id;
  link->send_id_counter = 1;
  link->tx_payload = buffers->staging.data;
  link->held_data = buffers->rx_scratch.data;
  if (stream &&
      qrv_ring_init(&link->rx_ring, buffers->rx_ring.data, buffers->rx_ring.size) != QRV_OK) {
    return QRV_ERR_ARGUMENT;
  }
  link->initialised = 1;
  return QRV_OK;
}

int qrv_link_get_config(const QrvLinkContext* link, QrvLinkConfig* out) {
  if (link == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  *out = link->config;
  return QRV_OK;
}

int qrv_link_set_send_callback(QrvLinkContext* link, QrvLinkSendFn fn, void* user) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  link->send_fn = fn;
  // The user pointer is dropped along with a null callback, so no stale pointer survives removal.
  link->send_user = fn == nullptr ? nullptr : user;
  return QRV_OK;
}

// ---- sending -------------------------------------------------------------------------------

int qrv_link_send_reliable(QrvLinkContext* link, std::uint16_t message_type,
                           const std::uint8_t* payload, std::size_t length, std::uint32_t now_ms,
                           std::uint32_t* out_request_id) {
  if (link == nullptr || out_request_id == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  // Refused before the sequence number is taken, so a re-entrant call changes nothing.
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  if (link->sequence_counter == kMax32) return QRV_ERR_WRONG_STATE;
  // The sequence number is consumed before the remaining checks, so a refused send leaves a gap in
  // the sequence.
  const std::uint32_t sequence = link->sequence_counter++;
  *out_request_id = 0;
  const int rc = check_copy_send(link, payload, length);
  if (rc != QRV_OK) return rc;
  // Stored for frame_taken, which stamps the hand-over time from this value.
  link->now_ms = now_ms;
  set_frame(link, message_type, true, sequence, payload, length, false);
  return start_reliable(link, out_request_id);
}

int qrv_link_send_unreliable(QrvLinkContext* link, std::uint16_t message_type,
                             const std::uint8_t* payload, std::size_t length) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  const int rc = check_copy_send(link, payload, length);
  if (rc != QRV_OK) return rc;
  // Checked after the shared refusals, so a busy or oversized send reports those errors first.
  if (link->unreported_completions == kMax32) return QRV_ERR_EXHAUSTED;
  set_frame(link, message_type, false, 0, payload, length, false);
  return send_unreliable_current(link);
}

int qrv_link_tx_reserve(QrvLinkContext* link, std::uint16_t message_type, std::uint8_t reliable,
                        QrvTxReservation* out) {
  if (link == nullptr || out == nullptr || message_type == 0 || reliable > 1) {
    return QRV_ERR_ARGUMENT;
  }
  *out = QrvTxReservation{};
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  if (link->txr_open != 0 || qrv_link_busy(link)) return QRV_ERR_BUSY;
  if (reliable == 0 && link->unreported_completions == kMax32) return QRV_ERR_EXHAUSTED;
  // In datagram mode the payload is encoded straight behind the header of the outgoing frame.
  std::uint8_t* area = link->buffers.staging.data;
  if (link->config.transport_mode == QRV_TRANSPORT_DATAGRAM) {
    // The area starts after the data header size for this reliability, inside the buffer the frame
    // is later built in.
    area = link->buffers.tx_frame.data + qrv_frame_header_size(QRV_FRAME_KIND_DATA, reliable);
  }
  // A fresh non-zero token for each reservation makes a copy of an older reservation fail
  // reservation_matches.
  ++link->txr_token_counter;
  if (link->txr_token_counter == 0) link->txr_token_counter = 1;
  link->txr_open = 1;
  link->txr_reliable = reliable;
  link->txr_message_type = message_type;
  link->txr_data = area;
  link->txr_capacity = link->config.max_payload;
  *out = QrvTxReservation{area, link->txr_capacity, link->txr_token_counter};
  return QRV_OK;
}

namespace {
bool reservation_matches(const QrvLinkContext* link, const QrvTxReservation* r) {
  // The token and the data pointer must both match the open reservation.
  return link->txr_open != 0 && r->token == link->txr_token_counter && r->data == link->txr_data;
}
}  // namespace

int qrv_link_tx_abort(QrvLinkContext* link, const QrvTxReservation* reservation) {
  if (link == nullptr || reservation == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (!reservation_matches(link, reservation)) return QRV_ERR_STALE;
  link->txr_open = 0;
  return QRV_OK;
}

int qrv_link_tx_commit(QrvLinkContext* link, const QrvTxReservation* reservation,
                       std::size_t length, std::uint32_t now_ms, std::uint32_t* out_request_id) {
  if (link == nullptr || reservation == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (!reservation_matches(link, reservation)) return QRV_ERR_STALE;
  // Once the token matches the reservation closes, refused or not: a sender that returns must
  // never leave it open for every later send to trip over.
  link->txr_open = 0;
  if (out_request_id != nullptr) *out_request_id = 0;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  // The reservation is already closed at this point, so a too-long length loses it.
  if (length > link->txr_capacity) return QRV_ERR_ARGUMENT;
  const std::uint8_t reliable = link->txr_reliable;
  std::uint32_t sequence = 0;
  if (reliable != 0) {
    if (out_request_id == nullptr) return QRV_ERR_ARGUMENT;
    if (link->sequence_counter == kMax32) return QRV_ERR_WRONG_STATE;
    // Only reliable commits consume a sequence number, and only after the out id check has passed.
    sequence = link->sequence_counter++;
  }
  const QrvFrameDesc desc{QRV_FRAME_KIND_DATA,
                          link->config.crc_mode,
                          reliable,
                          link->txr_message_type,
                          link->own_session_id,
                          sequence,
                          link->txr_data,
                          length};
  // Sends with the payload in place, so the bytes are used where the caller wrote them instead of
  // being copied to staging.
  return qrv_link_send_frame(link, &desc, out_request_id, reliable, 1, now_ms);
}

int qrv_link_send_frame(QrvLinkContext* link, const QrvFrameDesc* desc,
                        std::uint32_t* out_request_id, std::uint8_t reliable,
                        std::uint8_t payload_in_place, std::uint32_t now_ms) {
  // reliable decides the kind of send; desc->ack_requested is not read, and a reliable send needs
  // a place for its request id.
  if (link == nullptr || desc == nullptr ||
      (desc->payload == nullptr && desc->payload_length != 0) ||
      (reliable != 0 && out_request_id == nullptr)) {
    return QRV_ERR_ARGUMENT;
  }
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  if (out_request_id != nullptr) *out_request_id = 0;
  if (link->own_session_id == 0) return QRV_ERR_ARGUMENT;
  if (desc->payload_length > link->config.max_payload) return QRV_ERR_TOO_LARGE;
  if (qrv_link_busy(link)) return QRV_ERR_BUSY;
  if (reliable == 0 && link->unreported_completions == kMax32) return QRV_ERR_EXHAUSTED;
  const std::size_t length = static_cast<std::size_t>(desc->payload_length);
  if (reliable == 0) {
    set_frame(link, desc->message_type, false, 0, desc->payload, length, payload_in_place != 0);
    return send_unreliable_current(link);
  }
  link->now_ms = now_ms;
  set_frame(link, desc->message_type, true, desc->sequence, desc->payload, length,
            payload_in_place != 0);
  // A reliable send uses the sequence the caller put in desc rather than taking one from the
  // link's counter.
  return start_reliable(link, out_request_id);
}

int qrv_link_transmit(QrvLinkContext* link) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->send_fn == nullptr) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  // The frame is rebuilt from the stored fields on every call, so a retransmission carries the
  // same type, sequence and payload.
  const QrvFrameDesc desc{QRV_FRAME_KIND_DATA,       link->config.crc_mode,
                          link->frame_ack_requested, link->frame_message_type,
                          link->own_session_id,      link->frame_sequence,
                          link->tx_payload,          link->tx_payload_length};
  std::size_t wire = 0;
  const int rc = qrv_frame_build(&desc, link->config.transport_mode, link->buffers.tx_frame.data,
                                 static_cast<std::size_t>(link->buffers.tx_frame.size), &wire);
  // A build failure returns before a send id is taken or any state changes.
  if (rc != QRV_OK) return rc;
  const std::uint32_t id = next_send_id(link);
  link->in_callback = 1;
  const int r = link->send_fn(link->send_user, id, link->buffers.tx_frame.data, wire);
  link->in_callback = 0;
  switch (r) {
    // The transport holds the bytes until its completion arrives. completion_pending keeps the
    // slot busy, and the reliability of this hand-over is recorded for that completion.
    case QRV_LINK_SEND_RESULT_PENDING:
      link->completion_pending = 1;
      link->send_state = QRV_LINK_SEND_STATE_PENDING;
      link->handover_ms = link->now_ms;
      link->pending_frame_reliable = link->reliable;
      link->busy_retry = 0;
      return QRV_OK;
    // Nothing was taken and no completion will come; busy_retry keeps the slot busy so a later
    // poll offers the frame again.
    case QRV_LINK_SEND_RESULT_BUSY:
      link->completion_pending = 0;
      link->busy_retry = 1;
      link->send_state = QRV_LINK_SEND_STATE_PENDING;
      return QRV_OK;
    case QRV_LINK_SEND_RESULT_SENT:
      link->busy_retry = 0;
      return frame_taken(link);
    // The state is left unchanged; each caller either clears the frame or fails the send itself.
    default:
      return QRV_ERR_IO;
  }
}

int qrv_link_flush_ack(QrvLinkContext* link) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  // Nothing to do counts as success. A pending data completion also holds the acknowledgement
  // back, because handing it over would advance the send id and make that completion stale.
  if (link->ack_pending == 0 || link->ack_in_flight != 0 || link->completion_pending != 0) {
    return QRV_OK;
  }
  if (link->send_fn == nullptr) return QRV_ERR_NOT_INITIALISED;
  if (link->in_callback != 0) return QRV_ERR_REENTRANT;
  return hand_over_ack(link);
}

int qrv_link_tx_complete(QrvLinkContext* link, std::uint32_t send_id, int failed) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  // An acknowledgement in flight is matched first; its completion only ends the acknowledgement
  // and never touches the data slot.
  if (link->ack_in_flight != 0 && send_id == link->send_id_counter) {
    link->ack_pending = 0;
    link->ack_in_flight = 0;
    return failed != 0 ? QRV_ERR_IO : QRV_OK;
  }
  if (send_id != link->send_id_counter) return QRV_ERR_STALE;
  // A cancel during the hand-over waited for this completion to release the bytes. The frame is
  // cleared, and the CANCELLED state is left for the owner to collect.
  if (link->cancelled_while_pending != 0) {
    link->completion_pending = 0;
    link->pending_frame_reliable = 0;
    link->cancelled_while_pending = 0;
    qrv_link_clear_frame(link);
    return QRV_OK;
  }
  // A completion that finds the slot in another state, such as an already cancelled one, changes
  // nothing more.
  if (link->send_state != QRV_LINK_SEND_STATE_PENDING) return QRV_OK;

  if (failed == 0) {
    const int rc = frame_taken(link);
    if (rc != QRV_OK) return rc;
  } else if (link->reliable != 0) {
    // A failed completion is retried at once and uses up a retry, without waiting for the
    // acknowledgement timeout.
    if (link->retries_left > 0) {
      link->completion_pending = 0;
      if (qrv_link_transmit(link) == QRV_OK) {
        ++link->retransmissions;
        --link->retries_left;
        return QRV_OK;
      }
      link->pending_frame_reliable = 0;
      fail_send(link, QRV_ERR_IO, QRV_LINK_EVENT_SEND_FAILED);
      return QRV_OK;
    }
    fail_send(link, QRV_ERR_IO, QRV_LINK_EVENT_SEND_FAILED);
  } else {
    // A failed unreliable frame is dropped without an event and without being counted as a
    // completion.
    link->send_state = QRV_LINK_SEND_STATE_IDLE;
    qrv_link_clear_frame(link);
  }

  link->completion_pending = 0;
  link->pending_frame_reliable = 0;
  if (failed != 0) {
    link->awaiting_ack = 0;
    link->awaited_sequence = 0;
  }
  // An acknowledgement held back by qrv_link_flush_ack goes out now that the data completion has
  // arrived; its own result is not reported here.
  if (link->ack_pending != 0 && link->ack_in_flight == 0 && link->send_fn != nullptr &&
      link->in_callback == 0) {
    hand_over_ack(link);
  }
  return QRV_OK;
}

int qrv_link_cancel_request(QrvLinkContext* link, std::uint32_t request_id) {
  if (link == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (request_id == 0 || request_id != link->request_id) return QRV_ERR_STALE;
  // Only a send that is still being handed over or awaiting its acknowledgement can be cancelled.
  if (link->send_state != QRV_LINK_SEND_STATE_PENDING &&
      link->send_state != QRV_LINK_SEND_STATE_AWAIT_ACK) {
    return QRV_ERR_WRONG_STATE;
  }
  // While the transport still holds the bytes, the frame is kept until qrv_link_tx_complete.
  // Otherwise any busy retry is simply stopped.
  if (link->completion_pending != 0) {
    link->cancelled_while_pending = 1;
  } else {
    link->busy_retry = 0;
  }
  link->send_state = QRV_LINK_SEND_STATE_CANCELLED;
  link->awaiting_ack = 0;
  link->awaited_sequence = 0;
  link->retries_left = 0;
  // request_id is kept, so qrv_link_take_request_result returns CANCELLED with QRV_ERR_CLOSED.
  link->request_error = QRV_ERR_CLOSED;
  return QRV_OK;
}

int qrv_link_take_request_result(QrvLinkContext* link, std::uint32_t request_id,
                                 QrvRequestResult* out) {
  if (link == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  if (request_id == 0 || request_id != link->request_id) return QRV_ERR_STALE;
  // Refused while a completion is pending, so the frame is never cleared while the transport still
  // owns its bytes.
  if (link->completion_pending != 0 || (link->send_state != QRV_LINK_SEND_STATE_DONE &&
                                        link->send_state != QRV_LINK_SEND_STATE_FAILED &&
                                        link->send_state != QRV_LINK_SEND_STATE_CANCELLED)) {
    return QRV_ERR_WRONG_STATE;
  }
  *out = QrvRequestResult{link->send_state, link->request_error, link->retransmissions};
  // After the result is copied out, the whole slot returns to idle and the request id becomes
  // stale.
  link->send_state = QRV_LINK_SEND_STATE_IDLE;
  link->request_id = 0;
  link->reliable = 0;
  link->cancelled_while_pending = 0;
  link->awaiting_ack = 0;
  link->awaited_sequence = 0;
  qrv_link_clear_frame(link);
  return QRV_OK;
}
