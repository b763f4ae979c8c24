/*
 * Sends one request message over the link: it reserves a transmit slot for the type, encodes the
 * record straight into it, then commits or aborts. Each generated qrv_msg_<snake>_send function
 * forwards its record's type number and descriptor to the shared helper.
 */
#include "link/messages/qrv_senders.h"

namespace {

QrvSendResult send_request(QrvSendResult* out, QrvLinkContext* link, std::uint16_t type,
                           const QrvMessageDescriptor* desc, const void* request,
                           std::uint8_t reliable, std::uint32_t now_ms) {
  // Starting from LINK_REFUSED means a non-zero status from reserve or commit leaves that status;
  // only a committed send sets OK.
  QrvSendResult r{QRV_SEND_LINK_REFUSED, QRV_CODEC_OK, 0, 0, 0};
  QrvTxReservation tx{};
  r.link_status = qrv_link_tx_reserve(link, type, reliable, &tx);
  if (r.link_status == 0) {
    size_t size = 0;
    // The encoding goes into the reserved space, bounded by its capacity.
    QrvCodecStatus s = qrv_msg_encode(desc, request, tx.data, tx.capacity, &size);
    if (s != QRV_CODEC_OK) {
      r.codec_status = s;
      r.status = QRV_SEND_ENCODE_FAILED;
      // The reservation is released on failure; link_status stays 0 here, which tells this failure
      // apart from a refusal.
      qrv_link_tx_abort(link, &tx);
    } else {
      r.encoded_size = size;
      // A request id is asked for only when reliable is exactly 1; any other value commits without
      // one and request_id stays 0.
      r.link_status =
          qrv_link_tx_commit(link, &tx, size, now_ms, reliable == 1 ? &r.request_id : nullptr);
      if (r.link_status == 0) r.status = QRV_SEND_OK;
    }
  }
  // The result is stored through out when it is given, and also returned.
  if (out != nullptr) *out = r;
  return r;
}

}  // namespace

#define QRV_DEFINE_SENDER(Name, snake)                                                             \
  QrvSendResult qrv_msg_##snake##_send(QrvSendResult* out, QrvLinkContext* link,                   \
                                       const Name* request, std::uint8_t reliable,                 \
                                       std::uint32_t now_ms) {                                     \
    return send_request(out, link, qrv_msg_##snake##_type, &qrv_msg_##snake##_descriptor, request, \
                        reliable, now_ms);                                                         \
  }
QRV_SENDERS(QRV_DEFINE_SENDER)
