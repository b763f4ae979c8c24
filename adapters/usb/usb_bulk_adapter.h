// Joins one link context to one UsbBulkDevice. No thread of its own:
//  - on the device's event thread it lends the device receive buffers that are reservations in
//    the link's receive ring (stream mode) or slots of its own pool (datagram mode), so each bulk
//    IN transfer lands in place, and commits what arrived when the transfer completes;
//  - the link hands it outgoing frames through sink() on the endpoint's worker thread; it starts
//    one bulk write of the link's own frame bytes and records the outcome;
//  - on the worker, poll() reports a finished write to the link and restarts a receive that had
//    to pause for room.
// It calls the notify hook whenever received data, a paused receive or a finished write needs
// the worker. At most one frame is on the wire at a time. Nothing is allocated after create.
//
// An IN transfer lands in one contiguous piece of the ring. When the room before the ring's end
// is shorter than transferSize, a shorter transfer of whole IN packets is lent (it cannot
// overflow); when not even one packet fits, the transfer goes into a packet-sized buffer of the
// adapter's own and is copied in across the ring's end. A full ring holds the transfer back,
// and the device with it, until the reader has moved, however long that takes: nothing that
// can still become a frame is dropped.
//
// What the adapter holds back goes into the ring ahead of any new transfer, as soon as the
// reader makes room and whatever the device's state (the device's loss hook runs while no
// transfer does): bytes waiting in its own buffer, then, after a loss of the device, a frame
// boundary, so a frame the lost device left unfinished counts once as malformed, is never
// delivered or acknowledged, and never joins the reopened device's first frame. Every such move
// wakes the worker once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include <tl/expected.hpp>

#include "adapters/usb/usb_device.h"
#include "link/core/qrv_link.h"
#include "link/endpoint/transport.h"

namespace quellor::halvent {

struct UsbBulkAdapterConfig : UsbDeviceConfig {
  std::uint64_t transferSize = 0;  // bytes of every receive buffer and IN transfer; non-zero
  std::uint8_t bufferCount = 0;    // datagram-mode pool slots, 2 to 8 (checked in every mode)
  std::uint32_t suppressTransmitNotify = 0;    // non-zero: a finished write does not notify
  tavrel::TransportNotifyFn notify = nullptr;  // wakes the worker; may be null
  void* notifyContext = nullptr;
};

struct UsbBulkAdapterCounters {
  std::uint64_t buffersLent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t receiveCompletions = 0;
  std::uint64_t receiveStalls = 0;
  std::uint64_t writesSubmitted = 0;
  std::uint64_t transmitReports = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t wakeups = 0;
  std::uint64_t polls = 0;
  std::uint64_t errors = 0;
  // Transfers received into the adapter's own buffer because less than a packet was left
  // before the ring's end (also counted in buffersLent).
  std::uint64_t bounceTransfers = 0;
};

class UsbBulkAdapter {
 public:
  // Opens the device (transferCount forced to 1), registers sink() with the link and starts
  // receiving. Errors: InvalidArgument for an unreadable link configuration, the bulk transport
  // mode, transferSize 0, bufferCount outside 2..8 (nothing opened), or a refused slot pool,
  // send callback or device start (the device is closed again); the device's open error as is.
  static tl::expected<std::unique_ptr<UsbBulkAdapter>, std::error_code> create(
      QrvLinkContext* link, const UsbBulkAdapterConfig& config);

  // Worker thread. Reports a finished write to the link (qrv_link_tx_complete: 0 written, -38
  // failed or short) and wakes a receive that paused on a full ring once the link has read
  // since. 0, -1 for an adapter without state, or the link's refusal of the report.
  int poll();

  // Worker thread, after its poll of the link: 0 when the link has read since a receive paused
  // on a full ring, so the next poll should come at once to restart it; else -1 (no limit).
  int pollIntervalMs() const noexcept;

  // Idempotent, never throws: closes the device (after which every transfer callback has run),
  // reports a write still unreported, drops a lent receive buffer and unregisters sink().
  void stop() noexcept;

  // The owned device; the bulk transport reads its state through it.
  UsbBulkDevice* device() const noexcept;
  UsbBulkAdapterCounters counters() const noexcept;

  UsbBulkAdapter(const UsbBulkAdapter&) = delete;
  UsbBulkAdapter& operator=(const UsbBulkAdapter&) = delete;
  ~UsbBulkAdapter();

 private:
  struct State;
  explicit UsbBulkAdapter(std::unique_ptr<State> state);

  // The link's send callback (user = the adapter): QRV_LINK_SEND_RESULT_PENDING,
  // QRV_LINK_SEND_RESULT_BUSY or QRV_LINK_SEND_RESULT_FAILED.
  static int sink(void* user, std::uint32_t send_id, const std::uint8_t* frame, std::size_t length);
  int start();

  std::unique_ptr<State> state_;
};

}  // namespace quellor::halvent
