// The link: reliable and unreliable delivery of frames over a caller-owned context.
//
// Nothing is allocated, no thread is started, nothing blocks and no clock is read: the caller
// hands in the time (32-bit milliseconds) with every poll and every reliable send. Apart from
// the receive-buffer producers (qrv_link_rx_stream_*, qrv_link_rx_slot_reserve/commit/abort,
// qrv_link_rx_write), which one adapter thread may call while the owner polls, every function
// is called from the owner's thread only.
//
// All functions return 0 or a negative QrvLinkError unless stated otherwise. Each refuses a
// null link (QRV_ERR_ARGUMENT) and, after its own argument checks, a link that is not initialised
// (QRV_ERR_NOT_INITIALISED). Send paths and qrv_link_set_send_callback refuse with
// QRV_ERR_REENTRANT when called from inside the send callback, before anything else is changed.
//
// Usage (stream framing, 256-byte payloads):
//   QrvLinkConfig cfg{.max_payload = 256, .transport_mode = QRV_TRANSPORT_STREAM,
//                     .crc_mode = QRV_CRC_NONE, .session_id = nonce, .retries = 2,
//                     .ack_timeout_ms = 20, .max_wire_frame = 0};
//   QrvLinkSizes need{};
//   qrv_link_required_sizes(&cfg, &need);  // buffers of at least these sizes, owned by the caller
//   QrvLinkBuffers buf{{staging, need.max_payload}, {tx, need.max_wire_frame},
//                      {ack, need.ack_wire_frame}, {ring, 4096}, {scratch, need.rx_scratch}};
//   QrvLinkContext link;
//   qrv_link_init(&link, &cfg, &buf);
//   qrv_link_set_send_callback(&link, &my_send, my_transport);  // QRV_LINK_SEND_RESULT_* each
//   qrv_link_send_unreliable(&link, 0x6301, payload, length);
//   // the transport feeds received bytes: qrv_link_rx_stream_put(&link, bytes, n, &written)
//   QrvLinkEvent ev;
//   while (qrv_link_poll(&link, now_ms, &ev) == QRV_OK) {
//     if (ev.kind == QRV_LINK_EVENT_DATA) handle(ev.message_type, ev.payload, ev.payload_length);
//     qrv_link_release_event(&link, &ev);  // data events hold their bytes until released
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/qrv_frame.h"
#include "link/core/qrv_ring.h"

struct QrvLinkConfig {
  std::uint16_t max_payload;     // 1 to 2,048
  std::uint32_t transport_mode;  // QrvTransportMode: 0 stream, 1 datagram, 2 bulk
  std::uint32_t crc_mode;        // QrvCrcMode: 0 none, 1 CRC-16, 2 CRC-32C
  std::uint64_t session_id;      // non-zero
  std::uint16_t retries;         // retransmissions per reliable frame
  std::int32_t ack_timeout_ms;   // 0 = wait forever
  std::uint64_t max_wire_frame;  // 0 = no cap; else at least the largest wire frame
};

struct QrvLinkBuffer {
  std::uint8_t* data;
  std::uint64_t size;
};

struct QrvLinkBuffers {
  QrvLinkBuffer staging;     // >= max_payload
  QrvLinkBuffer tx_frame;    // >= max wire frame W
  QrvLinkBuffer ack_frame;   // >= acknowledgement wire size A
  QrvLinkBuffer rx_ring;     // stream mode only, >= W; the whole buffer becomes the ring
  QrvLinkBuffer rx_scratch;  // >= W - 1 in stream mode, >= W otherwise
};

struct QrvLinkSizes {
  std::uint64_t max_payload;
  std::uint64_t max_wire_frame;
  std::uint64_t ack_wire_frame;
  std::uint64_t rx_ring;
  std::uint64_t rx_scratch;
};

// Hands one frame's wire bytes to the transport and returns a QrvLinkSendResult:
// QRV_LINK_SEND_RESULT_SENT (taken), QRV_LINK_SEND_RESULT_PENDING (report later through
// qrv_link_tx_complete with this send id; the bytes stay untouched until then),
// QRV_LINK_SEND_RESULT_BUSY (nothing taken, offered again at a later poll) or
// QRV_LINK_SEND_RESULT_FAILED; the link takes any other value as a failure too.
using QrvLinkSendFn = int (*)(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                              std::size_t length);

enum QrvLinkSendResult : int {
  QRV_LINK_SEND_RESULT_SENT = 0,
  QRV_LINK_SEND_RESULT_PENDING = 1,
  QRV_LINK_SEND_RESULT_BUSY = 2,
  QRV_LINK_SEND_RESULT_FAILED = 3,
};

// The state of the link's one send slot.
enum QrvLinkSendState : std::uint32_t {
  QRV_LINK_SEND_STATE_IDLE = 0,
  QRV_LINK_SEND_STATE_PENDING = 1,  // completion awaited, or busy retry
  QRV_LINK_SEND_STATE_AWAIT_ACK = 2,
  QRV_LINK_SEND_STATE_DONE = 3,
  QRV_LINK_SEND_STATE_FAILED = 4,
  QRV_LINK_SEND_STATE_CANCELLED = 5,
};

enum QrvLinkEventKind : std::uint32_t {
  QRV_LINK_EVENT_DATA = 1,            // data without acknowledgement request
  QRV_LINK_EVENT_DATA_ACKED = 2,      // data with acknowledgement request, already acknowledged
  QRV_LINK_EVENT_SEND_DONE = 3,       // reliable frame acknowledged, or unreliable handed over
  QRV_LINK_EVENT_SEND_TIMED_OUT = 4,  // reliable frame ran out of retries
  QRV_LINK_EVENT_SEND_FAILED = 5,     // reliable frame's hand-over or completion failed
};

enum QrvLinkHoldKind : std::uint8_t {
  QRV_LINK_HOLD_NONE = 0,
  QRV_LINK_HOLD_RING = 1,
  QRV_LINK_HOLD_SCRATCH = 2,
  QRV_LINK_HOLD_SLOT = 3,
};

struct QrvTxReservation {
  std::uint8_t* data;
  std::uint64_t capacity;  // always max_payload
  std::uint32_t token;     // never 0
};

struct QrvRequestResult {
  std::uint32_t state;  // 3 done, 4 failed, 5 cancelled
  std::int32_t error;   // 0, QRV_ERR_TIMED_OUT, QRV_ERR_IO or QRV_ERR_CLOSED
  std::uint16_t retransmissions;
};

struct QrvLinkEvent {
  std::uint32_t kind;  // QrvLinkEventKind
  std::uint16_t message_type;
  const std::uint8_t* payload;  // valid until the event is released
  std::uint64_t payload_length;
  std::uint32_t request_id;  // send events; 0 for an unreliable completion
  std::int32_t error;        // always 0
  std::uint32_t event_id;    // data events; never 0
  std::uint64_t session_id;  // kind 2: the sender's session id
};

struct QrvLinkContext {
  QrvByteRing rx_ring;
  QrvSlotRing rx_slots;
  QrvLinkConfig config;
  QrvLinkBuffers buffers;
  std::uint8_t initialised;

  QrvLinkSendFn send_fn;
  void* send_user;

  // The single send slot.
  std::uint32_t send_state;  // QrvLinkSendState
  std::uint32_t request_id;  // 0 = none held
  std::uint32_t unreported_completions;
  std::uint32_t send_id_counter;
  std::uint32_t handover_ms;
  std::uint16_t retries_left;
  std::uint16_t retries_configured;
  std::uint16_t retransmissions;
  std::uint32_t sequence_counter;
  std::uint32_t frame_sequence;
  std::uint32_t awaited_sequence;
  std::uint8_t completion_pending;
  std::uint8_t awaiting_ack;
  std::uint8_t reliable;
  std::uint8_t cancelled_while_pending;
  std::uint16_t request_counter;
  std::int32_t request_error;
  std::uint16_t frame_message_type;
  std::uint8_t frame_ack_requested;

  // Transmit reservation.
  std::uint8_t txr_open;
  std::uint8_t txr_reliable;
  std::uint16_t txr_message_type;
  std::uint32_t txr_token_counter;
  std::uint8_t* txr_data;
  std::uint64_t txr_capacity;

  std::uint64_t own_session_id;

  // Duplicate filter: the last accepted reliable frame.
  std::uint32_t dup_sequence;
  std::uint64_t dup_session_id;
  std::uint8_t dup_valid;

  QrvLinkEvent pending_event;
  std::uint8_t event_pending;

  std::uint8_t in_callback;
  std::uint8_t pending_frame_reliable;
  std::uint8_t ack_pending;
  std::uint8_t ack_in_flight;
  std::uint8_t busy_retry;
  std::uint64_t ack_wire_length;

  // Receive hold.
  std::uint8_t data_event_outstanding;
  std::uint8_t hold_kind;  // QrvLinkHoldKind
  std::uint32_t event_id_counter;
  std::uint64_t held_bytes;

  // Receive counters (only ever incremented).
  std::uint32_t rx_malformed;
  std::uint32_t rx_crc_errors;
  std::uint32_t rx_overflows;
  std::uint32_t rx_duplicates;
  std::uint32_t rx_unsupported;

  std::uint32_t now_ms;

  const std::uint8_t* held_data;
  std::uint64_t held_length;
  const std::uint8_t* tx_payload;
  std::uint64_t tx_payload_length;

  // Set after a delimiter-free run of bytes was discarded; the rest of the same run, up to and
  // including its delimiter, is discarded without decoding or counting again.
  std::uint8_t rx_resyncing;
};

// ---- configuration and set-up ------------------------------------------------------------

// QRV_ERR_ARGUMENT: null argument, max_payload 0 or above 2,048, a mode above 2, session id 0,
// negative ack_timeout_ms, size overflow, or a non-zero max_wire_frame below the largest wire
// frame.
int qrv_link_required_sizes(const QrvLinkConfig* config, QrvLinkSizes* out);
// Zeroes the whole context, then stores config and buffers. QRV_ERR_ARGUMENT as
// qrv_link_required_sizes or a null argument; QRV_ERR_BUFFER_TOO_SMALL a buffer missing or below
// its minimum.
int qrv_link_init(QrvLinkContext* link, const QrvLinkConfig* config, const QrvLinkBuffers* buffers);
// QRV_ERR_ARGUMENT null out.
int qrv_link_get_config(const QrvLinkContext* link, QrvLinkConfig* out);
// Installs the callback, or removes it when null. QRV_ERR_REENTRANT from inside the callback.
int qrv_link_set_send_callback(QrvLinkContext* link, QrvLinkSendFn fn, void* user);

// ---- sending -----------------------------------------------------------------------------

// Copies the payload and sends it as a reliable frame with the next sequence number (consumed
// even when a later check refuses). QRV_ERR_ARGUMENT null out, missing payload; QRV_ERR_WRONG_STATE
// sequence exhausted; QRV_ERR_BUSY busy rule or a reservation open; QRV_ERR_TOO_LARGE above
// max_payload; QRV_ERR_REENTRANT; a transmit failure (QRV_ERR_NOT_INITIALISED no callback,
// QRV_ERR_IO callback failed, a build error).
int qrv_link_send_reliable(QrvLinkContext* link, std::uint16_t message_type,
                           const std::uint8_t* payload, std::size_t length, std::uint32_t now_ms,
                           std::uint32_t* out_request_id);
// Copies the payload and sends it without acknowledgement request. QRV_ERR_ARGUMENT missing
// payload; QRV_ERR_BUSY busy rule or a reservation open; QRV_ERR_TOO_LARGE; QRV_ERR_EXHAUSTED
// completion count exhausted; QRV_ERR_REENTRANT re-entrant; a transmit failure.
int qrv_link_send_unreliable(QrvLinkContext* link, std::uint16_t message_type,
                             const std::uint8_t* payload, std::size_t length);
// Reserves payload space for the next data frame. QRV_ERR_ARGUMENT null out, type 0, reliable above
// 1; QRV_ERR_BUSY a reservation open or busy; QRV_ERR_EXHAUSTED completion count exhausted;
// QRV_ERR_REENTRANT.
int qrv_link_tx_reserve(QrvLinkContext* link, std::uint16_t message_type, std::uint8_t reliable,
                        QrvTxReservation* out);
// Sends the reserved payload; the reservation closes in every case past the token check.
// QRV_ERR_ARGUMENT null reservation, length above capacity, reliable without out id; QRV_ERR_STALE
// no reservation or token/data differ; QRV_ERR_WRONG_STATE sequence exhausted; otherwise as
// qrv_link_send_frame.
int qrv_link_tx_commit(QrvLinkContext* link, const QrvTxReservation* reservation,
                       std::size_t length, std::uint32_t now_ms, std::uint32_t* out_request_id);
// QRV_ERR_ARGUMENT null reservation; QRV_ERR_STALE no reservation or token/data differ.
int qrv_link_tx_abort(QrvLinkContext* link, const QrvTxReservation* reservation);
// Common send path. QRV_ERR_ARGUMENT null description, missing payload, or a reliable send without
// out_request_id (its id would be lost); QRV_ERR_TOO_LARGE; QRV_ERR_BUSY; QRV_ERR_EXHAUSTED
// completion count exhausted; QRV_ERR_REENTRANT; a transmit failure.
int qrv_link_send_frame(QrvLinkContext* link, const QrvFrameDesc* desc,
                        std::uint32_t* out_request_id, std::uint8_t reliable,
                        std::uint8_t payload_in_place, std::uint32_t now_ms);
// The transport reports a hand-over answered with 1; failed is 0 for success.
// QRV_ERR_STALE a send id other than the last one handed out; QRV_ERR_IO a failed acknowledgement
// hand-over.
int qrv_link_tx_complete(QrvLinkContext* link, std::uint32_t send_id, int failed);
// Abandons the reliable send with this id. QRV_ERR_STALE unknown id; QRV_ERR_WRONG_STATE nothing to
// cancel.
int qrv_link_cancel_request(QrvLinkContext* link, std::uint32_t request_id);
// Collects a finished reliable send's result and frees the send slot. QRV_ERR_ARGUMENT null out;
// QRV_ERR_STALE unknown id; QRV_ERR_WRONG_STATE not finished or a completion still pending.
int qrv_link_take_request_result(QrvLinkContext* link, std::uint32_t request_id,
                                 QrvRequestResult* out);

// ---- receive buffers (producer side unless noted) ----------------------------------------
// Each returns QRV_ERR_ARGUMENT for a null link or required pointer and QRV_ERR_NOT_INITIALISED for
// an uninitialised link first; stream functions then give QRV_ERR_UNSUPPORTED outside stream mode.
// Further codes as the ring functions.

int qrv_link_rx_write(QrvLinkContext* link, const std::uint8_t* bytes, std::size_t length,
                      std::size_t* out_written);
int qrv_link_rx_stream_begin(QrvLinkContext* link, QrvSpan* out);
int qrv_link_rx_stream_commit(QrvLinkContext* link, std::size_t n);
int qrv_link_rx_stream_reserve(QrvLinkContext* link, std::size_t n, QrvRxReservation* out);
int qrv_link_rx_stream_fill(QrvLinkContext* link, const QrvRxReservation* reservation,
                            std::size_t offset, std::size_t n);
int qrv_link_rx_stream_release(QrvLinkContext* link, const QrvRxReservation* reservation);
int qrv_link_rx_stream_abort(QrvLinkContext* link);

// Feeding the stream ring when its free space wraps or runs out. The ring is one byte stream and
// a frame may span writes, so a writer never waits for contiguous room: a partial frame near the
// buffer's end waits for its delimiter, which may be in the very bytes being written. Every
// writer follows the same rule:
//  - room that wraps is used in two pieces: qrv_link_rx_stream_put copies across the end, or two
//    spans are opened one after the other;
//  - bytes that find the ring full are kept, never dropped: the writer reports the wait with
//    qrv_link_rx_stream_stalled and wakes the owner once when it says a wait began. The reader
//    moves at its next poll, taking frames or dropping a full ring without a delimiter (a run
//    longer than any frame, counted as malformed). However long the reader stands still,
//    nothing that can still become a frame is lost;
//  - the owner, after its poll of the link, restarts the writer once qrv_link_rx_stream_resume
//    says the reader has moved (qrv_link_rx_stream_resumable asks without ending the wait), so
//    the writer is woken once per wait and the owner never spins on it;
//  - after a write that found room the wait ends (qrv_rx_stall_clear).
// Writer functions run on the producer thread, the others on the owner's.

// Copies as many of the n bytes as there is room for, across the ring's end, into the stream
// ring; *written says how many went in. Nothing is counted when not all fit.
// Failures: QRV_ERR_ARGUMENT null link or written, or null bytes with n > 0;
// QRV_ERR_NOT_INITIALISED; QRV_ERR_UNSUPPORTED not stream mode; QRV_ERR_WRONG_STATE a span or
// reservation open; QRV_ERR_FULL not all n bytes fitted (keep the rest, report the wait).
int qrv_link_rx_stream_put(QrvLinkContext* link, const std::uint8_t* bytes, std::size_t n,
                           std::size_t* written);
// Writer, after its peer was lost and before the first bytes of the next connection: ends what
// the ring holds at a frame boundary (one delimiter whose place the ring records), so an
// unfinished frame of the lost peer never joins the new peer's first frame. Whatever ends at the
// boundary is never decoded, delivered or acknowledged, wherever the peer was cut off: it counts
// once as malformed (nothing, when the ring already ended at a frame).
// Failures: QRV_ERR_ARGUMENT null link; QRV_ERR_NOT_INITIALISED; QRV_ERR_UNSUPPORTED not stream
// mode; QRV_ERR_WRONG_STATE span or reservation open; QRV_ERR_FULL no room, or an earlier
// boundary not yet read (report the wait with qrv_link_rx_stream_stalled, call again).
int qrv_link_rx_stream_boundary(QrvLinkContext* link);
// A write found the stream ring full. QRV_RX_STALL_ROOM: the reader made room meanwhile, write
// again now; QRV_RX_STALL_BEGUN: a wait began, wake the owner; QRV_RX_STALL_WAITING: it goes on.
// Failures: QRV_ERR_ARGUMENT null link or stall; QRV_ERR_NOT_INITIALISED;
// QRV_ERR_UNSUPPORTED not stream mode.
int qrv_link_rx_stream_stalled(QrvLinkContext* link, QrvRxStall* stall);
// Owner: a wait is recorded and the reader has moved since; false for a null or unready link.
bool qrv_link_rx_stream_resumable(const QrvLinkContext* link, const QrvRxStall* stall);
// Owner: ends such a wait; true once per wait, when the writer must be restarted.
bool qrv_link_rx_stream_resume(QrvLinkContext* link, QrvRxStall* stall);
// Free bytes of the stream ring on both sides of the wrap; 0 when not set up or not stream mode.
std::size_t qrv_link_rx_stream_free(const QrvLinkContext* link);

// Owner. QRV_ERR_ARGUMENT a pool that is not valid; QRV_ERR_UNSUPPORTED in stream mode;
// QRV_ERR_BUFFER_TOO_SMALL slot size below the largest frame.
int qrv_link_attach_rx_slots(QrvLinkContext* link, const QrvSlotPool* pool);
// QRV_ERR_NOT_INITIALISED also when no slot ring is attached.
int qrv_link_rx_slot_reserve(QrvLinkContext* link, std::size_t n, QrvRxReservation* out);
int qrv_link_rx_slot_commit(QrvLinkContext* link, const QrvRxReservation* reservation,
                            std::size_t n);
int qrv_link_rx_slot_abort(QrvLinkContext* link, const QrvRxReservation* reservation);
// Consumer side.
bool qrv_link_rx_slot_ready(const QrvLinkContext* link);
// The oldest filled slot; *out is empty when none. QRV_ERR_NOT_INITIALISED also when no slot ring
// is attached.
int qrv_link_rx_slot_peek(const QrvLinkContext* link, QrvSpan* out);
// QRV_ERR_NOT_INITIALISED not attached; QRV_ERR_NOTHING_AVAILABLE no filled slot.
int qrv_link_rx_slot_pop(QrvLinkContext* link);

// ---- receiving, events and polling -------------------------------------------------------

// The hooks of a batch poll; each is optional. The engine fills them from its LinkEngineOps of
// the same names: poll, close, pollInterval, service, nextTimeout, onMessage.
struct QrvEndpointHooks {
  void* transport_user;
  int (*transport_poll)(void* user, std::uint32_t now_ms);
  void (*transport_close)(void* user);
  std::uint32_t (*transport_poll_interval)(void* user, std::uint32_t now_ms);
  void* handler_user;
  bool (*service)(void* user, QrvLinkContext* link, std::uint32_t now_ms);
  std::uint32_t (*next_timeout)(void* user, std::uint32_t now_ms);
  // Non-zero when it consumed the event (released it or took the send result itself).
  int (*on_message)(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                    std::uint32_t now_ms);
};

struct QrvLinkPollStats {
  std::uint64_t events_handled;
  std::uint64_t data_events;
  std::uint32_t link_error;
  std::uint32_t transport_error;
  std::int32_t transport_result;  // QRV_ERR_NOTHING_AVAILABLE without a transport poll hook
  std::int32_t last_poll_result;
  std::uint8_t work_done;
};

struct QrvLinkDeadline {
  std::uint32_t ready_now;
  std::uint32_t wait_ms;  // 0xFFFFFFFF = no deadline
};

inline constexpr std::uint32_t QRV_LINK_NO_DEADLINE = 0xFFFFFFFFu;

// For extension: a record for an owner that drives a link with its own clock. Nothing in this
// system creates or attaches one.
struct QrvLinkDriver {
  QrvLinkContext link;
  QrvEndpointHooks hooks;
  QrvLinkPollStats stats;
  std::uint32_t (*clock)(void* user);
  void* clock_user;
  void* owner;  // free for the driver's owner
  std::uint32_t fixed_time_ms;
  std::uint8_t use_fixed_time;
  std::uint8_t attached;
};

// One step: flush a pending acknowledgement, receive, retry and time out the send, and return
// at most one event. 0 with an event; QRV_ERR_NOTHING_AVAILABLE none; QRV_ERR_ARGUMENT null out.
int qrv_link_poll(QrvLinkContext* link, std::uint32_t now_ms, QrvLinkEvent* out);
// Frees a delivered data event's bytes so that receiving continues. Anything that is not the
// outstanding data event is ignored.
void qrv_link_release_event(QrvLinkContext* link, const QrvLinkEvent* event);
// Transport poll, up to max_events polls through the event hook, then the service hook.
// Unconsumed data events are released and unconsumed send results taken. QRV_ERR_ARGUMENT null
// stats or max_events 0.
int qrv_link_poll_batch(QrvLinkContext* link, std::uint32_t now_ms, std::size_t max_events,
                        const QrvEndpointHooks* hooks, QrvLinkPollStats* out);
// How long the owner may sleep; ready now only when a poll can make progress (received bytes
// wait while an acknowledgement is still going out: the transport's completion wakes the owner).
// QRV_ERR_ARGUMENT null out; QRV_ERR_NOT_INITIALISED (out reads {0, no deadline}).
int qrv_link_next_deadline(QrvLinkContext* link, std::uint32_t now_ms,
                           const QrvEndpointHooks* hooks, QrvLinkDeadline* out);
void qrv_link_hooks_close(const QrvEndpointHooks* hooks);

void qrv_link_driver_detach(QrvLinkDriver* driver);
// QRV_ERR_ARGUMENT null argument; QRV_ERR_NOT_INITIALISED not attached.
int qrv_link_driver_next_deadline(QrvLinkDriver* driver, QrvLinkDeadline* out);
// Null for a null driver.
const QrvLinkPollStats* qrv_link_driver_stats(const QrvLinkDriver* driver);
