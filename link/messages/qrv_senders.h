// Request senders: encode a request straight into the link's reserved payload space and commit
// it as one data frame.
#pragma once

#include <cstdint>

#include "link/core/qrv_codec.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_messages.h"

// Outcome of a request sender.
enum QrvSendStatus : std::uint32_t {
  QRV_SEND_OK = 0,             // the frame was handed to the link
  QRV_SEND_ENCODE_FAILED = 1,  // codec_status says why; nothing was sent
  QRV_SEND_LINK_REFUSED = 2,   // link_status says why (reserve or commit refused)
};

struct QrvSendResult {
  std::uint32_t status;        // QrvSendStatus
  std::int32_t codec_status;   // QrvCodecStatus of the encode step
  std::int32_t link_status;    // QrvLinkError of the reserve or commit step
  std::uint64_t encoded_size;  // request bytes encoded
  std::uint32_t request_id;    // the link's request id of a reliable send, else 0
};

// One sender per request with a sender (all but QrvRequest6213), for example
//   QrvSendResult qrv_msg_acquire_control_lease_request_send(QrvSendResult* out,
//       QrvLinkContext* link, const QrvAcquireControlLeaseRequest* request, std::uint8_t reliable,
//       std::uint32_t now_ms);
// The result is returned and, when out is not null, also stored there.
// Failures: LINK_REFUSED with the reservation's code (QRV_ERR_BUSY busy link, QRV_ERR_ARGUMENT null
// link or reliable above 1, ...); ENCODE_FAILED with the encode code (QRV_CODEC_NO_SPACE: the
// request does not fit the link's payload; QRV_CODEC_INVALID, QRV_CODEC_MISSING_REQUIRED,
// QRV_CODEC_BAD_UTF8: invalid, missing or non-UTF-8 fields), after which the reservation
// is given back; LINK_REFUSED with the commit's code. The reservation never stays open.
#define QRV_DECLARE_SENDER(Name, snake)                                            \
  QrvSendResult qrv_msg_##snake##_send(QrvSendResult* out, QrvLinkContext* link,   \
                                       const Name* request, std::uint8_t reliable, \
                                       std::uint32_t now_ms);
QRV_SENDERS(QRV_DECLARE_SENDER)
#undef QRV_DECLARE_SENDER
