// Glue between the Endpoint and the RPC session: session set-up, dispatch, the per-kind request
// builders and response decoders, and the stream message checks. Internal to the endpoint.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "link/endpoint/endpoint.h"
#include "link/endpoint/detail/endpoint_slots.h"
#include "link/rpc/qrv_session.h"

namespace quellor {

// Whether every float of a record's array is finite: the command senders and the stream checks
// refuse any other.
template <class Array>
bool allFinite(const Array& a) {
  for (float v : a) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Stream message checks and conversions.
// All fourteen fields present, mode 0..4, every float finite.
bool isValidArmStateMessage(const QrvArmState& message);
void toArmStateSample(const QrvArmState& message, std::uint32_t publish_seq, ArmStateSample* out);
// False (and `out` partly untouched) when a field is missing or a temperature is not finite.
bool toArmDiagnostics(const QrvDiagnostics& message, tavrel::ArmDiagnostics* out);
// Field-by-field conversion of a decoded settings record; false when a field is missing or the
// result fails isValidDeviceSettings.
bool toDeviceSettings(const QrvDeviceSettings& message, tavrel::DeviceSettings* out);

namespace rpc {

inline constexpr int kArenaTooSmall = 1;  // positive: not a core code
inline constexpr std::uint32_t kRpcTableFailure = QRV_RPC_TABLE_FAILED;
inline constexpr std::uint32_t kRpcLinkFailure = QRV_RPC_LINK_FAILED;

// Lays the client-only session out in the arena. 0, kArenaTooSmall, or a core code.
int createSession(QrvRpcSession* session, std::uint8_t* arena, std::size_t size,
                  std::uint64_t nonce, std::size_t* used);

// Dispatches one link event; returns the dispatcher's status and whether it consumed the event.
std::uint32_t dispatch(QrvRpcSession* session, QrvLinkContext* link, const QrvLinkEvent* event,
                       std::uint32_t now, bool* released);

// The session's periodic step: expired calls, whether anything else happened, and whether a
// stored response was dropped (a message error).
int pollSession(QrvRpcSession* session, QrvLinkContext* link, std::uint32_t now,
                std::uint32_t* expired, bool* other_work, bool* dropped);

struct SendOutcome {
  std::uint32_t status = QRV_RPC_NOT_ATTEMPTED;
  std::int32_t table_status = 0;
  std::int32_t link_status = 0;
  std::uint32_t call_id = 0;
};

// Builds the request of the slot's kind and sends it through its per-procedure call.
SendOutcome sendRequest(QrvRpcSession* session, QrvLinkContext* link, const RequestSlot& slot,
                        std::uint32_t now);

struct Decoded {
  bool ok = false;          // decoded, matching the call, with a status field
  bool content_ok = false;  // the kind's rule holds (only meaningful with status 0)
  std::int32_t device_status = 0;
  std::uint64_t lease_id = 0;
  std::uint32_t granted_ms = 0;
  RequestSlot slot{};  // decoded identity, settings or register value with their valid flags
};

// Decodes a finished call's stored response by the slot's kind.
void decodeResponse(const QrvRpcCallView& view, const RequestSlot& request, Decoded* out);

}  // namespace rpc
}  // namespace quellor
