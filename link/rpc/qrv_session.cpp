/*
 * Builds and drives an RPC session over one link. A descriptor sizes an arena, and layout() carves
 * it into three latest-value stream buffers, an optional client call table with its response
 * store, and an optional server table with in-flight entries, stored records, response slots and
 * one canonical-request buffer per procedure. qrv_session_create checks the descriptor, places
 * each region and wires the per-procedure blocks to records held inside the session.
 * qrv_session_dispatch routes each link event, by kind and message type, to send-result handling,
 * stream publishing, response delivery to the client table or request admission on the server, and
 * releases every data event it handles. qrv_session_poll is called periodically to expire calls,
 * collect an abandoned send and send one queued server response, and qrv_session_next_timeout says
 * how long the caller may wait before polling.
 */
#include "link/rpc/qrv_session.h"

#include <cstring>

#include "link/core/qrv_link_error.h"

namespace {

// All ones: the limit that means no limit in layout, and the ceiling used by the overflow checks.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
// Marks that no deadline is pending; the minimum taken in qrv_session_next_timeout treats it as
// the largest value.
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;

// ---- per-procedure operations ------------------------------------------------------------------

struct ResponseIds {
  std::uint8_t has_call_id;
  std::uint32_t call_id;
  std::uint8_t has_status;
  std::int32_t status;
};

// Type-erased entry for one procedure, so dispatch can work by index; the lambdas cast the void
// record back to the procedure's request or response type.
struct ProcOps {
  std::uint16_t request_type;
  std::uint16_t response_type;
  const QrvMessageDescriptor* request_descriptor;
  QrvCodecStatus (*decode_request)(const std::uint8_t* data, size_t length, void* record);
  QrvCodecStatus (*decode_response)(const std::uint8_t* data, size_t length, void* record);
  bool (*request_call_id)(const void* record, std::uint32_t* out);  // present and non-zero
  ResponseIds (*response_ids)(const void* record);
};

// Expands to one ProcOps per procedure row; the decode lambdas forward to the generated decoders,
// and request_call_id always writes the id, even when it then reports false.
#define QRV_SESSION_OPS(e, member, Req, Resp, req_snake, resp_snake, canonical)       \
  ProcOps{qrv_msg_##req_snake##_type,                                                 \
          qrv_msg_##resp_snake##_type,                                                \
          &qrv_msg_##req_snake##_descriptor,                                          \
          [](const std::uint8_t* d, size_t n, void* r) {                              \
            return qrv_msg_##req_snake##_decode(d, n, static_cast<Req*>(r));          \
          },                                                                          \
          [](const std::uint8_t* d, size_t n, void* r) {                              \
            return qrv_msg_##resp_snake##_decode(d, n, static_cast<Resp*>(r));        \
          },                                                                          \
          [](const void* r, std::uint32_t* id) {                                      \
            const Req* q = static_cast<const Req*>(r);                                \
            *id = q->call_id;                                                         \
            return q->has_call_id != 0 && q->call_id != 0;                            \
          },                                                                          \
          [](const void* r) {                                                         \
            const Resp* p = static_cast<const Resp*>(r);                              \
            return ResponseIds{p->has_call_id, p->call_id, p->has_status, p->status}; \
          }},
// One entry per QRV_SESSION_PROCEDURES row, in the same order as s->procedures and the
// descriptor's procedures, so one index addresses all three.
const ProcOps kOps[QRV_PROC_COUNT] = {QRV_SESSION_PROCEDURES(QRV_SESSION_OPS)};
#undef QRV_SESSION_OPS

#define QRV_SESSION_CANONICAL(e, member, Req, Resp, rq, rs, canonical) std::uint64_t{canonical},
// Default canonical buffer size of each procedure, copied into the descriptor by
// qrv_session_descriptor_init.
const std::uint64_t kCanonicalDefaults[QRV_PROC_COUNT] = {
    QRV_SESSION_PROCEDURES(QRV_SESSION_CANONICAL)};
#undef QRV_SESSION_CANONICAL

constexpr int kNoProcedure = -1;

// The procedure whose request (side = &ProcOps::request_type) or response type this is; the
// client role looks up responses, the server role requests.
int find_procedure(std::uint16_t type, std::uint16_t ProcOps::*side) {
  // A linear scan that returns the lowest matching index; qrv_session_dispatch tries responses
  // before requests.
  for (int i = 0; i < int(QRV_PROC_COUNT); ++i) {
    if (kOps[i].*side == type) return i;
  }
  return kNoProcedure;
}

int find_by_request(std::uint16_t type) {
  return find_procedure(type, &ProcOps::request_type);
}

int find_by_response(std::uint16_t type) {
  return find_procedure(type, &ProcOps::response_type);
}

// ---- arena layout ------------------------------------------------------------------------------

struct StreamShape {
  std::uint64_t size;
  std::uint64_t align;
};
// Order matches stream indexes 0..2 used by stream_config and by the header array in
// qrv_session_create.
constexpr StreamShape kStreamShapes[3] = {{sizeof(QrvArmState), alignof(QrvArmState)},
                                          {sizeof(QrvStream6002), alignof(QrvStream6002)},
                                          {sizeof(QrvDiagnostics), alignof(QrvDiagnostics)}};

// The latest-value buffer configuration of stream i (0 arm state, 1 0x6002, 2 diagnostics).
QrvLatestConfig stream_config(const QrvSessionDescriptor* d, int i) {
  const std::uint32_t initial[3] = {d->arm_state_initial_sequence, d->stream_6002_initial_sequence,
                                    d->diagnostics_initial_sequence};
  return QrvLatestConfig{kStreamShapes[i].size, kStreamShapes[i].align, initial[i]};
}

// Byte offsets from the arena base; the regions of a disabled role stay 0, and end is the number
// of bytes the arena must hold.
struct Layout {
  std::uint64_t stream_offset[3];
  std::uint64_t stream_size[3];
  std::uint64_t entries_offset;
  std::uint64_t store_offset;
  std::uint64_t store_size;
  std::uint64_t in_flight_offset;
  std::uint64_t records_offset;
  std::uint64_t slots_offset;
  std::uint64_t slots_size;
  std::uint64_t canonical_offset[QRV_PROC_COUNT];
  std::uint64_t end;
};

bool add(std::uint64_t* a, std::uint64_t b) {
  // Refuses when a+b would pass 2^64-1 and leaves *a unchanged.
  if (*a > kNoLimit - b) return false;
  *a += b;
  return true;
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  // Checks b against max/a before multiplying; an a of 0 always passes and gives 0.
  if (a != 0 && b > kNoLimit / a) return false;
  *out = a * b;
  return true;
}

bool round_up(std::uint64_t* a, std::uint64_t align) {
  // Adds align-rem to reach the next multiple; for example, 13 with align 8 becomes 16, while 16
  // stays 16.
  const std::uint64_t rem = *a % align;
  return rem == 0 || add(a, align - rem);
}

// Places every region; -1 for a bad descriptor or an overflow, -11 for a region past limit.
int layout(const QrvSessionDescriptor* d, std::uint64_t limit, Layout* out) {
  *out = Layout{};
  std::uint64_t at = 0;
  // The first stream sits at 0; each later one is rounded up to its alignment, but to at least 4.
  // For example, an end of 1001 with alignment 8 puts the next stream at 1008.
  for (int i = 0; i < 3; ++i) {
    const QrvLatestConfig config = stream_config(d, i);
    QrvLatestStorageNeed need{};
    // A storage-size error is returned unchanged.
    const int rc = qrv_latest_storage_size(&config, &need);
    if (rc != 0) return rc;
    if (i > 0 && !round_up(&at, config.alignment > 4 ? config.alignment : 4)) {
      return QRV_ERR_ARGUMENT;
    }
    out->stream_offset[i] = at;
    out->stream_size[i] = need.total_bytes;
    if (!add(&at, need.total_bytes)) return QRV_ERR_ARGUMENT;
    // Checking after each region lets qrv_session_create pass the real arena size and get
    // BUFFER_TOO_SMALL as soon as a region crosses it.
    if (at > limit) return QRV_ERR_BUFFER_TOO_SMALL;
  }
  // Role flags must be 0 or 1, and each role's own limits are checked only when that role is
  // enabled.
  if (d->client_enabled > 1 || d->server_enabled > 1) return QRV_ERR_ARGUMENT;
  if (d->client_enabled == 1 && (d->client_max_calls == 0 || d->client_max_response_bytes == 0)) {
    return QRV_ERR_ARGUMENT;
  }
  if (d->server_enabled == 1) {
    if (d->server_max_in_flight == 0 || d->server_max_stored == 0 ||
        d->server_max_response_bytes == 0 || d->server_in_flight_timeout_ms < 0 ||
        d->server_cache_timeout_ms < 0 || d->server_evict > 1) {
      return QRV_ERR_ARGUMENT;
    }
    // Serving needs a canonical buffer for every procedure, since dispatch_request re-encodes each
    // received request into it.
    for (const QrvSessionProcedureConfig& p : d->procedures) {
      if (p.canonical_size == 0) return QRV_ERR_ARGUMENT;
    }
  }
  std::uint64_t bytes = 0;
  if (d->client_enabled == 1) {
    // Client region: the entries array, then a response store of client_max_calls times
    // client_max_response_bytes bytes; with the init defaults that is 1 times 218.
    if (!round_up(&at, 8)) return QRV_ERR_ARGUMENT;
    out->entries_offset = at;
    if (!mul(d->client_max_calls, QRV_RPCC_ENTRY_SIZE, &bytes) || !add(&at, bytes)) {
      return QRV_ERR_ARGUMENT;
    }
    out->store_offset = at;
    if (!mul(d->client_max_calls, d->client_max_response_bytes, &out->store_size) ||
        !add(&at, out->store_size)) {
      return QRV_ERR_ARGUMENT;
    }
    if (at > limit) return QRV_ERR_BUFFER_TOO_SMALL;
  }
  if (d->server_enabled == 1) {
    // Server region: the in-flight array and the records array, each 8-aligned, then the response
    // slots, then the canonical buffers packed back to back with no padding.
    if (!round_up(&at, 8)) return QRV_ERR_ARGUMENT;
    out->in_flight_offset = at;
    if (!mul(d->server_max_in_flight, QRV_RPCS_INFLIGHT_SIZE, &bytes) || !add(&at, bytes) ||
        !round_up(&at, 8)) {
      return QRV_ERR_ARGUMENT;
    }
    out->records_offset = at;
    if (!mul(d->server_max_stored, QRV_RPCS_RECORD_SIZE, &bytes) || !add(&at, bytes)) {
      return QRV_ERR_ARGUMENT;
    }
    out->slots_offset = at;
    if (!mul(d->server_max_stored, d->server_max_response_bytes, &out->slots_size) ||
        !add(&at, out->slots_size)) {
      return QRV_ERR_ARGUMENT;
    }
    for (int i = 0; i < int(QRV_PROC_COUNT); ++i) {
      out->canonical_offset[i] = at;
      if (!add(&at, d->procedures[i].canonical_size)) return QRV_ERR_ARGUMENT;
    }
    if (at > limit) return QRV_ERR_BUFFER_TOO_SMALL;
  }
  // end is not rounded up; qrv_session_arena_size reports the alignment of 8 separately.
  out->end = at;
  return 0;
}

bool overlaps(const void* a, std::uint64_t a_size, const void* b, std::uint64_t b_size) {
  const std::uintptr_t pa = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t pb = reinterpret_cast<std::uintptr_t>(b);
  // Half-open ranges intersect when each one starts before the other ends.
  return pa < pb + b_size && pb < pa + a_size;
}

// ---- dispatch branches -------------------------------------------------------------------------

void take_send_result(QrvRpcResult* out, QrvLinkContext* link, std::uint32_t request_id) {
  QrvRequestResult result{};
  // Takes the finished send's result off the link, freeing its request id; released reports
  // whether that happened.
  const int rc = qrv_link_take_request_result(link, request_id, &result);
  out->link_status = rc;
  out->released = rc == 0 ? 1 : 0;
  out->status = rc == 0 ? QRV_RPC_DONE : QRV_RPC_LINK_FAILED;
}

void dispatch_send_result(QrvRpcResult* out, QrvLinkContext* link, const QrvLinkEvent* event,
                          QrvRpcSession* s) {
  if (s == nullptr || link == nullptr) {
    out->status = QRV_RPC_NOT_HANDLED;
    return;
  }
  out->message_class = QRV_RPC_CLASS_CALL;
  out->link_request_id = event->request_id;
  // The server table sees the event first; NOT_FOUND from it hands the event on to the client
  // table, and any other error stops routing.
  if (s->server != nullptr) {
    const int rc = qrv_rpcs_on_link_event(s->server, event);
    out->table_status = rc;
    if (rc == 0) {
      take_send_result(out, link, event->request_id);
      return;
    }
    if (rc != QRV_RPC_NOT_FOUND) {
      out->status = QRV_RPC_TABLE_FAILED;
      return;
    }
  }
  if (s->client == nullptr) {
    out->status = QRV_RPC_NOT_HANDLED;
    return;
  }
  const int rc = qrv_rpcc_on_link_event(s->client, event);
  out->table_status = rc;
  if (rc == 0) {
    take_send_result(out, link, event->request_id);
  } else {
    // A request id that neither table knows is NOT_HANDLED, and its result stays on the link.
    out->status = rc == QRV_RPC_NOT_FOUND ? QRV_RPC_NOT_HANDLED : QRV_RPC_TABLE_FAILED;
  }
}

template <class Record>
void dispatch_stream(QrvRpcResult* out, const QrvLinkEvent* event, QrvLatestBuffer* buffer,
                     QrvCodecStatus (*decode)(const std::uint8_t*, size_t, Record*)) {
  out->message_class = QRV_RPC_CLASS_STREAM;
  // Stream samples must arrive as plain data; an acknowledged delivery of a stream type is refused
  // without touching the buffer.
  if (event->kind != QRV_LINK_EVENT_DATA) {
    out->status = QRV_RPC_WRONG_DELIVERY;
    return;
  }
  if (buffer == nullptr) {
    out->status = QRV_RPC_NOT_CONFIGURED;
    return;
  }
  QrvLatestWriteHandle slot{};
  // After a successful begin, every path below ends the slot with exactly one publish or one
  // abort.
  int rc = qrv_latest_write_begin(buffer, &slot);
  if (rc != 0) {
    out->table_status = rc;
    out->status = QRV_RPC_STREAM_REFUSED;
    return;
  }
  // The record is decoded in place in the slot, so the slot must be large and aligned enough;
  // either failure falls through to the abort at the end.
  if (slot.size < sizeof(Record) || slot.data == nullptr) {
    out->table_status = QRV_ERR_BUFFER_TOO_SMALL;
  } else if (reinterpret_cast<std::uintptr_t>(slot.data) % alignof(Record) != 0) {
    out->table_status = QRV_ERR_ARGUMENT;
  } else {
    const QrvCodecStatus cs =
        decode(event->payload, size_t(event->payload_length), static_cast<Record*>(slot.data));
    if (cs != QRV_CODEC_OK) {
      out->codec_status = cs;
      out->link_status = qrv_latest_write_abort(buffer, &slot);
      out->status = QRV_RPC_CODEC_FAILED;
      return;
    }
    // A failed publish falls through to abort the slot and report STREAM_REFUSED.
    rc = qrv_latest_publish(buffer, &slot);
    if (rc == 0) {
      out->status = QRV_RPC_DONE;
      return;
    }
    out->table_status = rc;
  }
  out->link_status = qrv_latest_write_abort(buffer, &slot);
  out->status = QRV_RPC_STREAM_REFUSED;
}

void dispatch_response(QrvRpcResult* out, const QrvLinkEvent* event, QrvRpcSession* s, int proc) {
  out->message_class = QRV_RPC_CLASS_CALL;
  // Responses must arrive as acknowledged data.
  if (event->kind != QRV_LINK_EVENT_DATA_ACKED) {
    out->status = QRV_RPC_WRONG_DELIVERY;
    return;
  }
  if (s->client == nullptr) {
    out->status = QRV_RPC_NOT_CONFIGURED;
    return;
  }
  // When both roles exist, this is the same storage as the procedure's request_record, so decoding
  // a response overwrites a decoded request of that procedure.
  void* record = s->procedures[proc].response_record;
  if (record == nullptr) {
    out->status = QRV_RPC_NO_RECORD;
    return;
  }
  const ProcOps& ops = kOps[proc];
  const QrvCodecStatus cs =
      ops.decode_response(event->payload, size_t(event->payload_length), record);
  if (cs != QRV_CODEC_OK) {
    out->codec_status = cs;
    out->status = QRV_RPC_CODEC_FAILED;
    return;
  }
  const ResponseIds ids = ops.response_ids(record);
  // A response without a call id or a status cannot be matched to a call, so it is rejected before
  // the table sees it; the status value itself may be anything, including 0.
  if (ids.has_call_id == 0 || ids.call_id == 0 || ids.has_status == 0) {
    out->table_status = QRV_RPC_TYPE_MISMATCH;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  out->call_id = ids.call_id;
  out->device_status = ids.status;
  out->length = event->payload_length;
  // The encoded payload is kept, not the record: its views point into the link's buffer.
  const int rc = qrv_rpcc_deliver_response(s->client, ops.response_type, ids.call_id, ids.status,
                                           event->payload, event->payload_length);
  out->table_status = rc;
  out->status = rc == 0 ? QRV_RPC_DONE : QRV_RPC_TABLE_FAILED;
}

void dispatch_request(QrvRpcResult* out, QrvLinkContext* link, const QrvLinkEvent* event,
                      QrvRpcSession* s, int proc, std::uint32_t now) {
  out->message_class = QRV_RPC_CLASS_CALL;
  if (event->kind != QRV_LINK_EVENT_DATA_ACKED) {
    out->status = QRV_RPC_WRONG_DELIVERY;
    return;
  }
  if (s->server == nullptr) {
    out->status = QRV_RPC_NOT_CONFIGURED;
    return;
  }
  // A session id of 0 leaves the peer unchanged; a new non-zero id switches the server table to
  // that peer, which cancels sends through qrv_session_cancel_link_request on this link.
  if (event->session_id != 0 && event->session_id != s->peer_session_id) {
    QrvPeerSessionChange change{};
    const int rc = qrv_rpcs_set_peer_session(s->server, &s->peer_session_id, event->session_id,
                                             qrv_session_cancel_link_request, link, &change);
    if (rc != 0) {
      out->table_status = rc;
      out->status = QRV_RPC_TABLE_FAILED;
      return;
    }
    if (change.changed != 0) {
      // Only the most recent change that actually changed something is kept.
      s->last_peer_change = change;
      out->peer_session_changed = 1;
    }
    // A send cancelled while its hand-over is pending keeps the link's slot until the transport
    // completes it; the poll takes its result then.
    if (change.sends_cancelled != 0 && link != nullptr && link->request_id != 0 &&
        link->send_state == QRV_LINK_SEND_STATE_CANCELLED) {
      s->abandoned_send = link->request_id;
    }
  }
  QrvSessionProcedureBlock& block = s->procedures[proc];
  // Both are set only when the server role was created.
  if (block.request_record == nullptr || block.canonical == nullptr) {
    out->status = QRV_RPC_NO_RECORD;
    return;
  }
  const ProcOps& ops = kOps[proc];
  QrvCodecStatus cs =
      ops.decode_request(event->payload, size_t(event->payload_length), block.request_record);
  if (cs != QRV_CODEC_OK) {
    out->codec_status = cs;
    out->status = QRV_RPC_CODEC_FAILED;
    return;
  }
  std::uint32_t call_id = 0;
  // A request without a non-zero call id cannot be identified, so it is refused as
  // INVALID_ARGUMENT.
  if (!ops.request_call_id(block.request_record, &call_id)) {
    out->table_status = QRV_RPC_INVALID_ARGUMENT;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  out->call_id = call_id;
  size_t canonical_length = 0;
  // The decoded record is encoded again into the procedure's canonical buffer, so the hash is
  // taken over this encoder's output rather than over the received bytes; a result larger than
  // canonical_size fails here as CODEC_FAILED.
  cs = qrv_msg_encode(ops.request_descriptor, block.request_record, block.canonical,
                      size_t(block.canonical_size), &canonical_length);
  if (cs != QRV_CODEC_OK) {
    out->codec_status = cs;
    out->status = QRV_RPC_CODEC_FAILED;
    return;
  }
  out->length = canonical_length;
  // The table compares this identity (call id, both types, the canonical hash and the event's
  // session id) to choose the admit outcome.
  const QrvRpcIdentity identity{
      call_id, ops.request_type, ops.response_type,
      qrv_session_canonical_request_hash(block.canonical, canonical_length), event->session_id};
  std::uint32_t outcome = 0;
  QrvRpcTicket ticket{};
  QrvRpcResponseRef stored{};
  int rc = qrv_rpcs_admit_request(s->server, &identity, now, &outcome, &ticket, &stored);
  if (rc != 0) {
    out->table_status = rc;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  out->admit_outcome = outcome;
  switch (outcome) {
    // The ticket is finished at once when there is no handler or the handler returns non-zero, so
    // no in-flight entry remains; a return of 0 leaves the ticket open for the handler.
    case QRV_ADMIT_NEW:
      out->area.ticket = ticket;
      if (block.handler == nullptr) {
        out->table_status = qrv_rpcs_finish_request(s->server, &ticket);
        out->status = QRV_RPC_NOT_CONFIGURED;
        return;
      }
      rc = block.handler(block.handler_user, block.request_record, &ticket, 1);
      out->device_status = rc;
      if (rc == 0) {
        out->status = QRV_RPC_DONE;
      } else {
        out->table_status = qrv_rpcs_finish_request(s->server, &ticket);
        out->status = QRV_RPC_HANDLER_REFUSED;
      }
      return;
    // A repeat of a request that is still in flight is accepted without calling the handler again.
    case QRV_ADMIT_IN_PROGRESS:
      out->status = QRV_RPC_DONE;
      return;
    case QRV_ADMIT_STORED:
      // A cached response was re-armed by the table and goes out with the next poll.
      out->link_status = 0;
      out->area.response = stored;
      out->device_status = stored.response_status;
      out->length = stored.response_length;
      out->status = QRV_RPC_DONE;
      return;
    case QRV_ADMIT_CONFLICT:
      out->table_status = QRV_RPC_DUPLICATE;
      out->status = QRV_RPC_TABLE_FAILED;
      return;
    default:
      out->table_status = QRV_RPC_WRONG_STATE;
      out->status = QRV_RPC_TABLE_FAILED;
      return;
  }
}

// ---- stream views ------------------------------------------------------------------------------

int acquire_view(QrvLatestBuffer* buffer, QrvStreamView* view, std::uint64_t size,
                 std::uint64_t align) {
  // On a size or alignment mismatch the handle just acquired is released again, and a release
  // error takes precedence over the mismatch code.
  QrvLatestHandle handle{};
  const int rc = qrv_latest_acquire(buffer, &handle);
  if (rc != 0) return rc;
  int bad = 0;
  if (handle.data == nullptr || handle.size < size) {
    bad = QRV_ERR_BUFFER_TOO_SMALL;
  } else if (reinterpret_cast<std::uintptr_t>(handle.data) % align != 0) {
    bad = QRV_ERR_WRONG_STATE;
  }
  if (bad != 0) {
    const int back = qrv_latest_release(buffer, &handle);
    return back != 0 ? back : bad;
  }
  view->record = handle.data;
  view->sequence = handle.sequence;
  view->handle = handle;
  return 0;
}

int release_view(QrvLatestBuffer* buffer, QrvStreamView* view) {
  // The view must still hold the data pointer and sequence of the handle it embeds; otherwise
  // nothing is released. After a successful release the view is zeroed.
  if (view->record != view->handle.data || view->sequence != view->handle.sequence) {
    return QRV_ERR_WRONG_STATE;
  }
  const int rc = qrv_latest_release(buffer, &view->handle);
  if (rc == 0) *view = QrvStreamView{};
  return rc;
}

}  // namespace

int qrv_session_descriptor_init(QrvSessionDescriptor* d) {
  if (d == nullptr) return QRV_ERR_ARGUMENT;
  // After zeroing, both roles are disabled and every handler is null until the caller sets them.
  std::memset(d, 0, sizeof(*d));
  d->arm_state_initial_sequence = 1;
  d->stream_6002_initial_sequence = 1;
  d->diagnostics_initial_sequence = 1;
  d->client_max_calls = 1;
  d->client_max_response_bytes = 218;
  d->call_id_seed = 1;
  d->server_max_in_flight = 1;
  d->server_max_stored = 1;
  d->server_max_response_bytes = 218;
  for (int i = 0; i < int(QRV_PROC_COUNT); ++i)
    d->procedures[i].canonical_size = kCanonicalDefaults[i];
  return 0;
}

int qrv_session_descriptor_enable_client(QrvSessionDescriptor* d) {
  if (d == nullptr) return QRV_ERR_ARGUMENT;
  // Refuses to enable a client whose limits would make layout() reject the descriptor.
  if (d->client_max_calls == 0 || d->client_max_response_bytes == 0) return QRV_ERR_UNSUPPORTED;
  d->client_enabled = 1;
  return 0;
}

int qrv_session_arena_size(const QrvSessionDescriptor* d, QrvSessionArenaNeed* out) {
  if (out != nullptr) *out = QrvSessionArenaNeed{};
  if (d == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  Layout l{};
  // Layout with no limit, so only descriptor errors or an overflow can fail here.
  const int rc = layout(d, kNoLimit, &l);
  if (rc != 0) return rc;
  *out = QrvSessionArenaNeed{l.end, 8};
  return 0;
}

int qrv_session_create(QrvRpcSession* s, const QrvSessionDescriptor* d,
                       const QrvSessionArena* arena) {
  if (s == nullptr || d == nullptr || arena == nullptr) return QRV_ERR_ARGUMENT;
  Layout l{};
  // The first pass with no limit separates a bad descriptor from an arena that is too small.
  int rc = layout(d, kNoLimit, &l);
  if (rc != 0) return rc;
  if (arena->size < l.end) return QRV_ERR_BUFFER_TOO_SMALL;
  if (arena->data == nullptr || reinterpret_cast<std::uintptr_t>(arena->data) % 8 != 0 ||
      overlaps(arena->data, arena->size, s, sizeof(*s))) {
    return QRV_ERR_ARGUMENT;
  }
  // Offsets depend only on the descriptor, so this pass gives the same placement and repeats the
  // size checks against the real arena.
  rc = layout(d, arena->size, &l);
  if (rc != 0) return rc;
  // The session is zeroed only after every check, so an early failure leaves the caller's session
  // untouched; later failures zero it again so no half-built session remains.
  std::memset(s, 0, sizeof(*s));
  std::uint8_t* base = static_cast<std::uint8_t*>(arena->data);

  // The stream buffer headers live in the session struct; only their storage is in the arena.
  QrvLatestBuffer* headers[3] = {&s->arm_state_storage, &s->stream_6002_storage,
                                 &s->diagnostics_storage};
  for (int i = 0; i < 3; ++i) {
    const QrvLatestConfig config = stream_config(d, i);
    const QrvLatestStorage storage{base + l.stream_offset[i], l.stream_size[i]};
    rc = qrv_latest_init(headers[i], &config, &storage);
    if (rc != 0) {
      std::memset(s, 0, sizeof(*s));
      return rc;
    }
  }
  s->arm_state = headers[0];
  s->stream_6002 = headers[1];
  s->diagnostics = headers[2];

  if (d->client_enabled == 1) {
    const QrvRpcClientTableConfig config{
        reinterpret_cast<QrvRpcClientEntry*>(base + l.entries_offset),
        d->client_max_calls,
        base + l.store_offset,
        l.store_size,
        d->client_max_response_bytes,
        d->call_id_seed};
    if (qrv_rpcc_init(&s->client_storage, &config) != 0) {
      std::memset(s, 0, sizeof(*s));
      return QRV_ERR_ARGUMENT;
    }
    s->client = &s->client_storage;
  }
  if (d->server_enabled == 1) {
    const QrvRpcServerTableConfig config{
        reinterpret_cast<QrvRpcInFlight*>(base + l.in_flight_offset),
        d->server_max_in_flight,
        reinterpret_cast<QrvRpcRequestRecord*>(base + l.records_offset),
        d->server_max_stored,
        base + l.slots_offset,
        l.slots_size,
        d->server_max_response_bytes,
        d->server_in_flight_timeout_ms,
        d->server_cache_timeout_ms,
        d->server_evict};
    if (qrv_rpcs_init(&s->server_storage, &config) != 0) {
      std::memset(s, 0, sizeof(*s));
      return QRV_ERR_ARGUMENT;
    }
    s->server = &s->server_storage;
  }

#define QRV_SESSION_RECORD_PTR(e, member, ...) &s->records.member,
  // The records live in the session struct, not in the arena, with one per procedure serving as
  // both the client response record and the server request record.
  void* records[QRV_PROC_COUNT] = {QRV_SESSION_PROCEDURES(QRV_SESSION_RECORD_PTR)};
#undef QRV_SESSION_RECORD_PTR
  for (int i = 0; i < int(QRV_PROC_COUNT); ++i) {
    QrvSessionProcedureBlock& b = s->procedures[i];
    if (s->client != nullptr) b.response_record = records[i];
    if (s->server != nullptr) {
      b.request_record = records[i];
      b.canonical = base + l.canonical_offset[i];
      b.canonical_size = d->procedures[i].canonical_size;
      b.handler = d->procedures[i].handler;
      b.handler_user = d->procedures[i].handler_user;
    }
  }
  // send_call needs this record; a session with neither role gets none, and send_call then reports
  // NO_RECORD.
  if (s->client != nullptr || s->server != nullptr) s->request_record = &s->request_storage;
  return 0;
}

void qrv_session_dispatch(QrvRpcResult* out, QrvLinkContext* link, const QrvLinkEvent* event,
                          QrvRpcSession* s, std::uint32_t now) {
  if (out == nullptr) return;
  *out = QrvRpcResult{};
  out->status = QRV_RPC_NOT_ATTEMPTED;
  if (event == nullptr) return;
  out->event_kind = event->kind;
  out->message_type = event->message_type;
  // Relies on the send-result kinds being contiguous from SEND_DONE to SEND_FAILED; these events
  // are not released by the release step below.
  if (event->kind >= QRV_LINK_EVENT_SEND_DONE && event->kind <= QRV_LINK_EVENT_SEND_FAILED) {
    dispatch_send_result(out, link, event, s);
    return;
  }
  if (event->kind != QRV_LINK_EVENT_DATA && event->kind != QRV_LINK_EVENT_DATA_ACKED) {
    out->status = QRV_RPC_NOT_HANDLED;
    return;
  }
  // With a null link the event is not released, and released stays 0.
  if (link == nullptr) return;
  if (s != nullptr) {
    const std::uint16_t type = event->message_type;
    int proc = kNoProcedure;
    if (type == QRV_SESSION_ARM_STATE_TYPE) {
      dispatch_stream<QrvArmState>(out, event, s->arm_state, qrv_msg_arm_state_decode);
    } else if (type == QRV_SESSION_STREAM_6002_TYPE) {
      dispatch_stream<QrvStream6002>(out, event, s->stream_6002, qrv_msg_stream_6002_decode);
    } else if (type == QRV_SESSION_DIAGNOSTICS_TYPE) {
      dispatch_stream<QrvDiagnostics>(out, event, s->diagnostics, qrv_msg_diagnostics_decode);
    } else if ((proc = find_by_response(type)) >= 0) {
      dispatch_response(out, event, s, proc);
    } else if ((proc = find_by_request(type)) >= 0) {
      dispatch_request(out, link, event, s, proc, now);
    } else {
      out->status = QRV_RPC_UNKNOWN_TYPE;
    }
  }
  // Always released, whatever the outcome, so that the link goes on receiving.
  qrv_link_release_event(link, event);
  // Set even when the session was null, since the event is released in that case too.
  out->released = 1;
}

int qrv_session_poll(QrvLinkContext* link, QrvRpcSession* s, std::uint32_t now,
                     QrvSessionPollResult* out) {
  if (link == nullptr || s == nullptr || out == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  *out = QrvSessionPollResult{};
  QrvRpcResult& r = out->response_send;
  r.status = QRV_RPC_NOT_ATTEMPTED;
  if (s->client != nullptr) {
    // Client calls are expired first, and an error returns before any server work.
    const int rc = qrv_rpcc_expire(s->client, now, &out->client_calls_expired);
    if (rc != 0) return rc;
  }
  if (s->server == nullptr) return 0;

  // Retried on every poll until taking the result stops answering WRONG_STATE.
  if (s->abandoned_send != 0) {
    QrvRequestResult result{};
    // -33: the hand-over is still pending; anything else: taken, or no longer the link's.
    if (qrv_link_take_request_result(link, s->abandoned_send, &result) != QRV_ERR_WRONG_STATE) {
      s->abandoned_send = 0;
    }
  }
  // At most one expired ticket is reported per poll; NOT_FOUND means none expired.
  int rc = qrv_rpcs_take_expired(s->server, now, &out->expired_ticket);
  if (rc == 0) {
    out->in_flight_expiry_reported = 1;
  } else if (rc != QRV_RPC_NOT_FOUND) {
    return rc;
  }
  rc = qrv_rpcs_expire(s->server, now, &out->cached_responses_dropped);
  if (rc != 0) return rc;

  QrvRpcResponseRef ref{};
  // At most one stored response is sent per poll.
  rc = qrv_rpcs_take_response(s->server, &ref);
  if (rc == QRV_RPC_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  r.area.response = ref;
  r.message_type = ref.identity.response_type;
  r.message_class = QRV_RPC_CLASS_CALL;
  r.call_id = ref.identity.call_id;
  r.device_status = ref.response_status;
  r.length = ref.response_length;

  const int proc = find_by_response(ref.identity.response_type);
  // The response type must map to a procedure whose request type matches the stored identity.
  if (proc < 0 || ref.identity.request_type != kOps[proc].request_type) {
    // Putting it back would retry it for ever and hold up every younger response.
    rc = qrv_rpcs_drop_response(s->server, &ref);
    r.table_status = QRV_RPC_TYPE_MISMATCH;
    r.status = QRV_RPC_TABLE_FAILED;
    out->response_dropped = 1;
    return rc;
  }

  std::uint32_t request_id = 0;
  // Sent reliable, so its send-result event reaches dispatch_send_result, where the server table
  // claims it first.
  rc = qrv_link_send_reliable(link, ref.identity.response_type, ref.response,
                              size_t(ref.response_length), now, &request_id);
  r.link_status = rc;
  r.link_request_id = request_id;
  // A refused send is requeued and 0 is returned so a later poll retries it; only a requeue
  // failure is returned as an error.
  if (rc != 0) {
    const int back = qrv_rpcs_requeue_response(s->server, &ref);
    if (back != 0) return back;
    r.status = QRV_RPC_LINK_FAILED;
    out->response_send_refused = 1;
    return 0;
  }
  rc = qrv_rpcs_mark_response_sent(s->server, &ref, request_id);
  r.table_status = rc;
  if (rc != 0) {
    // The mark-sent code is returned; the requeue's own result is not checked.
    qrv_rpcs_requeue_response(s->server, &ref);
    return rc;
  }
  r.status = QRV_RPC_DONE;
  out->response_sent = 1;
  return 0;
}

int qrv_session_next_timeout(QrvRpcSession* s, std::uint32_t now, std::uint32_t* out_ms) {
  // out_ms is set before the argument checks, so a caller that passed it sees no deadline even on
  // error.
  if (out_ms != nullptr) *out_ms = kNoTimeout;
  if (s == nullptr || out_ms == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  std::uint32_t best = kNoTimeout;
  std::uint32_t t = kNoTimeout;
  if (s->client != nullptr) {
    const int rc = qrv_rpcc_next_timeout(s->client, now, &t);
    if (rc != 0) return rc;
    // The minimum over both roles; a role that answers kNoTimeout does not lower it.
    if (t < best) best = t;
  }
  if (s->server != nullptr) {
    const int rc = qrv_rpcs_next_timeout(s->server, now, &t);
    if (rc != 0) return rc;
    if (t < best) best = t;
  }
  *out_ms = best;
  return 0;
}

int qrv_session_acquire_arm_state(QrvRpcSession* s, QrvStreamView* view) {
  if (view != nullptr) *view = QrvStreamView{};
  if (s == nullptr || view == nullptr) return QRV_ERR_ARGUMENT;
  if (s->arm_state == nullptr) return QRV_ERR_NOT_INITIALISED;
  return acquire_view(s->arm_state, view, sizeof(QrvArmState), alignof(QrvArmState));
}

int qrv_session_acquire_diagnostics(QrvRpcSession* s, QrvStreamView* view) {
  if (view != nullptr) *view = QrvStreamView{};
  if (s == nullptr || view == nullptr) return QRV_ERR_ARGUMENT;
  if (s->diagnostics == nullptr) return QRV_ERR_NOT_INITIALISED;
  return acquire_view(s->diagnostics, view, sizeof(QrvDiagnostics), alignof(QrvDiagnostics));
}

int qrv_session_release_arm_state(QrvRpcSession* s, QrvStreamView* view) {
  if (s == nullptr || view == nullptr) return QRV_ERR_ARGUMENT;
  if (s->arm_state == nullptr) return QRV_ERR_NOT_INITIALISED;
  return release_view(s->arm_state, view);
}

int qrv_session_release_diagnostics(QrvRpcSession* s, QrvStreamView* view) {
  if (s == nullptr || view == nullptr) return QRV_ERR_ARGUMENT;
  if (s->diagnostics == nullptr) return QRV_ERR_NOT_INITIALISED;
  return release_view(s->diagnostics, view);
}

std::uint64_t qrv_session_canonical_request_hash(const std::uint8_t* bytes, size_t length) {
  static const char kTag[] = "qrv.rpc.canonical-request.v1";
  // FNV-1a 64-bit over the tag without its terminating NUL, a 0xFF separator byte, then the bytes;
  // null bytes hash like an empty input.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](std::uint8_t b) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  };
  for (size_t i = 0; i + 1 < sizeof(kTag); ++i) mix(std::uint8_t(kTag[i]));
  // The separator keeps the tag and the payload apart in the hashed stream.
  mix(0xFF);
  if (bytes != nullptr) {
    for (size_t i = 0; i < length; ++i) mix(bytes[i]);
  }
  return hash;
}

void qrv_session_cancel_link_request(void* user, std::uint32_t link_request_id) {
  QrvLinkContext* link = static_cast<QrvLinkContext*>(user);
  if (link == nullptr) return;
  // Cancelling alone would keep the request id held and the link busy for good.
  qrv_link_cancel_request(link, link_request_id);
  // The result is taken right after the cancel so the request id is freed at once; both return
  // codes are ignored.
  QrvRequestResult result{};
  qrv_link_take_request_result(link, link_request_id, &result);
}

std::uint32_t qrv_session_call_id_seed(std::uint64_t nonce) {
  constexpr std::uint64_t kTag = 0x51525643414C4C53ull;  // "QRVCALLS"
  std::uint64_t z = (nonce ^ kTag) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // Mixes the nonce through xor-shift-multiply steps, folds the 64 bits to 32 by xoring the halves
  // and maps 0 to 1, so the seed is never zero.
  const std::uint32_t seed = std::uint32_t(z) ^ std::uint32_t(z >> 32);
  return seed != 0 ? seed : 1;
}
