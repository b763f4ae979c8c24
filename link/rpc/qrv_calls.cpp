/*
 * Implements the client calls as two templates that the macro expands once per procedure.
 * send_call reserves a call in the session's client table, copies the request into the session's
 * shared request record with the call id filled in, and hands it to the procedure's generated
 * sender as a reliable frame. It then either marks the call sent or fails and releases it, so no
 * entry outlives a frame that never left. decode_call checks a finished call's view against the
 * procedure's types and state, decodes the stored bytes into the caller's response record, and
 * confirms that the decoded call id and status match the view.
 */
#include "link/rpc/qrv_calls.h"

#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_senders.h"

namespace {

// Code a call is failed with when its request did not encode.
constexpr std::int32_t kEncodeFailed = -50;

// Signature shared by the generated qrv_msg_*_send functions, so one template can drive every
// request type.
template <class Req>
using Sender = QrvSendResult (*)(QrvSendResult*, QrvLinkContext*, const Req*, std::uint8_t,
                                 std::uint32_t);

// Signature of the generated qrv_msg_*_decode functions for one response type.
template <class Resp>
using Decoder = QrvCodecStatus (*)(const std::uint8_t*, size_t, Resp*);

// Fails and releases a call whose frame never left, so that no entry remains.
void drop_call(QrvRpcResult* out, QrvRpcClientTable* table, std::uint32_t call_id,
               std::int32_t code) {
  // Release runs only when the fail succeeded, and call_id is cleared only when the release
  // succeeded too, so a non-zero call id in the result means an entry may remain; table_status
  // holds the code of the last step that ran.
  int rc = qrv_rpcc_fail(table, call_id, code);
  if (rc == 0) {
    rc = qrv_rpcc_release(table, call_id);
    if (rc == 0) out->call_id = 0;
  }
  out->table_status = rc;
}

template <class Req>
void send_call(QrvRpcResult* out, QrvLinkContext* link, QrvRpcSession* s, const Req* request,
               std::int32_t timeout_ms, std::uint32_t now, std::uint16_t request_type,
               std::uint16_t response_type, Sender<Req> sender) {
  if (out == nullptr) return;
  *out = QrvRpcResult{};
  out->status = QRV_RPC_NOT_ATTEMPTED;
  out->message_type = request_type;
  out->message_class = QRV_RPC_CLASS_CALL;
  // These cases keep NOT_ATTEMPTED and leave the table untouched.
  if (link == nullptr || s == nullptr || s->client == nullptr || request == nullptr) return;
  if (s->request_record == nullptr) {
    out->status = QRV_RPC_NO_RECORD;
    return;
  }
  // The copy below would overwrite a request that lies in the session's own record.
  const std::uintptr_t own = reinterpret_cast<std::uintptr_t>(s->request_record);
  const std::uintptr_t given = reinterpret_cast<std::uintptr_t>(request);
  // Tests whether the request's bytes and the record's bytes intersect; any overlap, not only an
  // identical address, returns before a call is allocated.
  if (given + sizeof(Req) > own && given < own + sizeof(QrvSessionRequestRecord)) return;

  std::uint32_t call_id = 0;
  int rc;
  // A caller's call id is used only when it is flagged present and is non-zero; otherwise the
  // table picks the next id and writes it to call_id.
  if (request->has_call_id != 0 && request->call_id != 0) {
    call_id = request->call_id;
    rc = qrv_rpcc_alloc_with_id(s->client, call_id, request_type, response_type, timeout_ms, now);
  } else {
    rc = qrv_rpcc_alloc(s->client, request_type, response_type, timeout_ms, now, &call_id);
  }
  out->table_status = rc;
  if (rc != 0) {
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  out->call_id = call_id;

  // Every procedure in this file shares this one record, so each send overwrites the request
  // copied by the previous send.
  Req* copy = reinterpret_cast<Req*>(s->request_record);
  *copy = *request;
  copy->call_id = call_id;
  copy->has_call_id = 1;

  QrvSendResult sent{};
  // Always reliable (1), so sent.request_id is the link id that mark_sent ties to the call for the
  // later send-result event.
  sender(&sent, link, copy, 1, now);
  out->codec_status = sent.codec_status;
  out->link_status = sent.link_status;
  out->link_request_id = sent.request_id;
  out->length = sent.encoded_size;
  if (sent.status == QRV_SEND_OK) {
    rc = qrv_rpcc_mark_sent(s->client, call_id, sent.request_id);
    out->table_status = rc;
    // A failed mark leaves status TABLE_FAILED with the table's code, though the link already took
    // the frame.
    out->status = rc == 0 ? QRV_RPC_DONE : QRV_RPC_TABLE_FAILED;
  } else if (sent.status == QRV_SEND_ENCODE_FAILED) {
    // drop_call overwrites table_status; status is set afterwards, so CODEC_FAILED is reported
    // whatever the drop returned.
    drop_call(out, s->client, call_id, kEncodeFailed);
    out->status = QRV_RPC_CODEC_FAILED;
  } else {
    // The table refuses to fail a call with code 0, so a refusal without a code counts as -38.
    drop_call(out, s->client, call_id, sent.link_status != 0 ? sent.link_status : QRV_ERR_IO);
    out->status = QRV_RPC_LINK_FAILED;
  }
}

template <class Resp>
void decode_call(QrvRpcResult* out, const QrvRpcCallView* view, Resp* response,
                 std::uint16_t request_type, std::uint16_t response_type, void (*init)(Resp*),
                 Decoder<Resp> decode) {
  if (out == nullptr) return;
  *out = QrvRpcResult{};
  out->status = QRV_RPC_NOT_ATTEMPTED;
  out->message_type = response_type;
  out->message_class = QRV_RPC_CLASS_CALL;
  if (view == nullptr) return;
  out->link_request_id = view->link_request_id;
  out->link_status = view->link_error;
  out->device_status = view->response_status;
  out->length = view->response_length;
  out->call_id = view->call_id;
  // The view's fields are already copied into the result at this point; only the decode is
  // skipped.
  if (response == nullptr || view->call_id == 0) return;
  // The record is reset before any check, so a failure leaves it initialised rather than holding
  // an earlier response.
  init(response);
  if (view->request_type != request_type || view->response_type != response_type) {
    out->table_status = QRV_RPC_TYPE_MISMATCH;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  // Only a call that holds response bytes can be decoded; a length of 0 counts as the wrong state
  // even when the call is in a response state.
  if ((view->state != QRV_CALL_RESPONSE && view->state != QRV_CALL_FAILED_RESPONSE) ||
      view->response == nullptr || view->response_length == 0) {
    out->table_status = QRV_RPC_WRONG_STATE;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  const QrvCodecStatus cs = decode(view->response, size_t(view->response_length), response);
  if (cs != QRV_CODEC_OK) {
    out->codec_status = cs;
    out->status = QRV_RPC_CODEC_FAILED;
    return;
  }
  // The decoded record must name the same call and carry the status the table stored; for example,
  // a view with call id 7 and status 0 decoding to call id 8 gives TYPE_MISMATCH even though the
  // bytes decoded.
  if (response->has_call_id == 0 || response->call_id != view->call_id ||
      response->has_status == 0 || response->status != view->response_status) {
    out->table_status = QRV_RPC_TYPE_MISMATCH;
    out->status = QRV_RPC_TABLE_FAILED;
    return;
  }
  out->status = QRV_RPC_DONE;
}

}  // namespace

// Binds each row of QRV_RPC_CALLS to its generated type constants, sender, init and decoder.
#define QRV_DEFINE_RPC_CALL(name, Req, Resp, req_snake, resp_snake)                             \
  void qrv_rpc_##name##_send(QrvRpcResult* out, QrvLinkContext* link, QrvRpcSession* session,   \
                             const Req* request, std::int32_t timeout_ms, std::uint32_t now) {  \
    send_call<Req>(out, link, session, request, timeout_ms, now, qrv_msg_##req_snake##_type,    \
                   qrv_msg_##resp_snake##_type, qrv_msg_##req_snake##_send);                    \
  }                                                                                             \
  void qrv_rpc_##name##_decode(QrvRpcResult* out, const QrvRpcCallView* view, Resp* response) { \
    decode_call<Resp>(out, view, response, qrv_msg_##req_snake##_type,                          \
                      qrv_msg_##resp_snake##_type, qrv_msg_##resp_snake##_init,                 \
                      qrv_msg_##resp_snake##_decode);                                           \
  }
QRV_RPC_CALLS(QRV_DEFINE_RPC_CALL)
#undef QRV_DEFINE_RPC_CALL
