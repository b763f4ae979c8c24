// The SDK's interface to a device link. The endpoint opens a transport with its link context
// and a wake-up callback, polls it on every worker pass, asks how long it may sleep, and
// closes it when it stops. Header-only so that the endpoint can name it without linking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "link/core/qrv_link_error.h"

struct QrvLinkContext;

namespace tavrel {

// The device connection as a transport sees it (the value of Transport::state()).
enum class TransportState : int {
  NotReported = 0,
  Connected = 1,
  Disconnected = 2,
  Reconnecting = 3,
  Closed = 4,
};

// Wakes the endpoint's worker; called from adapter threads with the context given to open().
using TransportNotifyFn = void (*)(void* context);

// Receives incoming bytes of a byte-stream transport.
using TransportReceiveHandler = void (*)(void* user, const std::uint8_t* data, std::size_t size);

class Transport {
 public:
  // Stops and deletes the adapter, if one is open.
  virtual ~Transport() = default;

  // Byte-stream mode only: writes one outgoing frame. Returns true when accepted. Direct
  // transports refuse (false).
  virtual bool send(const std::uint8_t* data, std::size_t size) {
    (void)data;
    (void)size;
    return false;
  }

  // Byte-stream mode only: installs the receive handler, or clears it with two nulls.
  // Direct transports ignore it.
  virtual void setReceiveHandler(TransportReceiveHandler handler, void* user) {
    (void)handler;
    (void)user;
  }

  // True when the endpoint drives the transport through open/poll/close/pollIntervalMs and
  // the transport moves bytes straight into the link.
  virtual bool isDirect() const { return true; }

  // Creates the adapter over the link. Returns QRV_OK, QRV_ERR_WRONG_STATE when already open or
  // when notify is null, QRV_ERR_IO when the adapter cannot be created (the transport stays
  // closed).
  virtual int open(QrvLinkContext* link, TransportNotifyFn notify, void* notify_context) = 0;

  // One poll of the adapter from the worker thread. Returns QRV_ERR_WRONG_STATE when closed,
  // otherwise the adapter's result (QRV_OK or a QRV_ERR_* code).
  virtual int poll() = 0;

  // Stops and deletes the adapter and forgets the notify callback. Harmless when closed.
  virtual void close() = 0;

  // Longest time in milliseconds the worker may sleep before the next poll: -1 no limit,
  // 0 poll again at once.
  virtual int pollIntervalMs() const = 0;

  // Error of the last failed open, where the transport keeps one (else value 0).
  virtual std::error_code lastError() const = 0;

  // The device connection, a TransportState value.
  virtual int state() const = 0;
};

}  // namespace tavrel
