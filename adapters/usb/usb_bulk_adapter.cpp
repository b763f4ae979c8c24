#include "adapters/usb/usb_bulk_adapter.h"

#include <atomic>
#include <vector>

#include "adapters/support/transmit_slot.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"

namespace quellor::halvent {

namespace {

// The device refuses IN buffers of 2^31 bytes or more, so no such transfer size can ever receive.
constexpr std::uint64_t kMaxTransferSize = (1ull << 31) - 1;

std::error_code invalidArgument() {
  return make_error_code(UsbError::InvalidArgument);
}

}  // namespace

struct UsbBulkAdapter::State : TransmitSlot {
  QrvLinkContext* link = nullptr;
  std::unique_ptr<UsbBulkDevice> device;
  std::uint64_t transferSize = 0;
  std::uint32_t suppressTransmitNotify = 0;
  tavrel::TransportNotifyFn notify = nullptr;
  void* notifyContext = nullptr;
  bool running = false;  // worker side only
  std::atomic<bool> stopping{false};
  std::atomic<bool> receiveStalled{false};
  // Event thread only (stop reads them after the device's close has joined it).
  bool bufferHeld = false;
  bool slotMode = false;
  QrvRxReservation heldReservation{};
  QrvRxReservation heldSlot{};
  std::uint64_t heldLength = 0;  // what was lent; a whole number of packets, at most the grant
  bool heldBounce = false;       // the lent buffer is the bounce buffer, not the ring
  // One packet's room for a transfer that meets the ring's end with less than a packet before
  // it; its bytes go into the ring across the end. Bytes that found the ring full wait here.
  std::vector<std::uint8_t> bounce;
  std::uint64_t bounceLength = 0;
  std::uint64_t bounceOffset = 0;  // bytes of bounceLength already in the ring
  // The device was lost: what the ring and the bounce buffer hold is ended by a delimiter before
  // any byte of the reopened device, so a frame the lost device left unfinished joins nothing.
  bool boundaryPending = false;
  QrvRxStall rxStall{};  // the wait for room; shared with the worker
  std::vector<std::uint8_t> pool;
  std::atomic<std::uint64_t> buffersLent{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> receiveCompletions{0};
  std::atomic<std::uint64_t> receiveStalls{0};
  std::atomic<std::uint64_t> writesSubmitted{0};
  std::atomic<std::uint64_t> transmitReports{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> wakeups{0};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> bounceTransfers{0};

  void wakeEndpoint() {
    wakeups.fetch_add(1);
    if (notify != nullptr) notify(notifyContext);
  }

  // Once per stall, not once per refused request.
  void markStalled() {
    if (receiveStalled.exchange(true)) return;
    wakeEndpoint();
  }

  void dropHeld() {
    if (slotMode) {
      qrv_link_rx_slot_abort(link, &heldSlot);
    } else if (!heldBounce) {
      qrv_link_rx_stream_abort(link);
    }
    clearHeld();
  }

  void clearHeld() {
    bufferHeld = false;
    heldReservation = {};
    heldSlot = {};
    heldLength = 0;
    heldBounce = false;
  }

  UsbBorrowedBuffer lend(const QrvRxReservation& r, std::uint64_t length) {
    bufferHeld = true;
    if (slotMode) {
      heldSlot = r;
    } else {
      heldReservation = r;
    }
    heldLength = length;
    qrv_rx_stall_clear(&rxStall);
    receiveStalled.store(false);
    buffersLent.fetch_add(1);
    return UsbBorrowedBuffer{r.data, length, r.token};
  }

  UsbBorrowedBuffer stall() {
    receiveStalls.fetch_add(1);
    markStalled();
    return {};
  }

  UsbBorrowedBuffer lendBounce() {
    const std::uint64_t packet = device->inMaxPacketSize();
    const std::uint64_t length = packet != 0 && packet < transferSize ? packet : transferSize;
    bufferHeld = true;
    heldBounce = true;
    heldLength = length;
    heldReservation = QrvRxReservation{bounce.data(), length, 0};
    qrv_rx_stall_clear(&rxStall);
    receiveStalled.store(false);
    buffersLent.fetch_add(1);
    bounceTransfers.fetch_add(1);
    return UsbBorrowedBuffer{bounce.data(), length, 0};
  }

  // Moves what waits in the bounce buffer into the ring, as much as fits. True when none is
  // left.
  bool flushBounce() {
    std::size_t written = 0;
    const int rc = qrv_link_rx_stream_put(link, bounce.data() + bounceOffset,
                                          bounceLength - bounceOffset, &written);
    bounceOffset += written;
    if (rc != QRV_OK && rc != QRV_ERR_FULL) {
      // The ring refuses for good (it cannot while this adapter is its only writer): give the
      // bytes up with an overflow mark, so the reader resynchronises.
      qrv_link_rx_stream_abort(link);
      errors.fetch_add(1);
      bounceOffset = bounceLength;
    }
    if (bounceOffset < bounceLength) return false;
    bounceOffset = bounceLength = 0;
    return true;
  }

  // Moves what this adapter holds back into the ring, in order, before any new transfer: the
  // bounce buffer's bytes, then a pending boundary. Any bytes moved wake the worker once: no
  // transfer completion follows to announce them. True when nothing is left.
  bool moveHeldBytes() {
    bool moved = false;
    bool done = true;
    if (bounceOffset < bounceLength) {
      const std::uint64_t before = bounceOffset;
      done = flushBounce();
      moved = bounceOffset != before;
    }
    if (done && boundaryPending) {
      const int rc = qrv_link_rx_stream_boundary(link);
      if (rc == QRV_ERR_FULL) {
        done = false;
      } else {
        if (rc != QRV_OK) {
          // As in flushBounce: the reader then drops what the ring holds, stale bytes with it.
          qrv_link_rx_stream_abort(link);
          errors.fetch_add(1);
        }
        boundaryPending = false;
        moved = true;
      }
    }
    if (moved) wakeEndpoint();
    return done;
  }

  // The ring is full: the transfer waits, and with it the device (USB flow control), for as long
  // as the reader takes. True when the reader made room meanwhile, so the caller tries again.
  bool waitForRoom() {
    receiveStalls.fetch_add(1);
    const int rc = qrv_link_rx_stream_stalled(link, &rxStall);
    if (rc == QRV_RX_STALL_ROOM) return true;
    if (rc == QRV_RX_STALL_BEGUN) wakeEndpoint();
    return false;
  }

  UsbBorrowedBuffer provideBuffer() {
    if (bufferHeld) {
      errors.fetch_add(1);
      markStalled();
      return {};
    }
    QrvRxReservation r{};
    if (slotMode) {
      if (qrv_link_rx_slot_reserve(link, transferSize, &r) != QRV_OK) return stall();
      return lend(r, transferSize);
    }
    // Ends: a second round runs only when the reader made room during the first, and room is
    // always enough for a transfer into the ring or the bounce buffer.
    for (;;) {
      if (!moveHeldBytes()) {
        if (waitForRoom()) continue;
        return {};
      }
      const int rc = qrv_link_rx_stream_reserve(link, transferSize, &r);
      if (rc == QRV_ERR_FULL) {
        if (waitForRoom()) continue;
        return {};
      }
      if (rc != QRV_OK) {
        errors.fetch_add(1);
        return stall();
      }
      if (r.length >= transferSize) return lend(r, transferSize);
      // Only the room up to the ring's end is contiguous. A transfer of whole packets cannot
      // overflow, so it may be shorter than transferSize.
      const std::uint64_t packet = device->inMaxPacketSize();
      const std::uint64_t usable = packet == 0 ? 0 : r.length / packet * packet;
      if (usable != 0) return lend(r, usable);
      if (qrv_link_rx_stream_release(link, &r) != QRV_OK) {
        qrv_link_rx_stream_abort(link);
        errors.fetch_add(1);
        return stall();
      }
      // Less than a packet before the end: the partial frame there may need the very bytes
      // this transfer brings, so they land in the bounce buffer and go in across the end.
      return lendBounce();
    }
  }

  // The device's loss hook. No transfer runs while the device is lost, so nothing else would
  // move what the adapter holds: it goes in here as soon as the reader makes room. A transfer
  // still held completes (cancelled) later; its bytes go first.
  void onLoss(UsbLoss what) {
    if (slotMode) return;
    if (what == UsbLoss::Noticed) boundaryPending = true;
    if (bufferHeld) return;
    while (!moveHeldBytes()) {
      if (!waitForRoom()) return;
    }
  }

  void onReceive(const std::error_code& error, UsbBorrowedBuffer buffer, std::size_t n) {
    if (!bufferHeld) {
      errors.fetch_add(1);
      wakeEndpoint();
      return;
    }
    const QrvRxReservation& held = slotMode ? heldSlot : heldReservation;
    if (buffer.token != held.token || buffer.data != held.data || n > heldLength) {
      dropHeld();
      errors.fetch_add(1);
      wakeEndpoint();
      return;
    }
    if (heldBounce) {
      // Bytes of a failed or cancelled transfer are kept like any others; what does not fit
      // waits here, and the next transfer waits for it.
      bounceLength = n;
      bounceOffset = 0;
      if (n > 0) flushBounce();
    } else if (slotMode) {
      if (error || n == 0 || qrv_link_rx_slot_commit(link, &heldSlot, n) != QRV_OK) {
        dropHeld();
        errors.fetch_add(1);
        wakeEndpoint();
        return;
      }
    } else {
      // Bytes of a failed or cancelled transfer are committed like any others.
      int rc = n > 0 ? qrv_link_rx_stream_fill(link, &heldReservation, 0, n) : QRV_OK;
      if (rc == QRV_OK) rc = qrv_link_rx_stream_release(link, &heldReservation);
      if (rc != QRV_OK) {
        dropHeld();
        errors.fetch_add(1);
        wakeEndpoint();
        return;
      }
    }
    clearHeld();
    bytesReceived.fetch_add(n);
    receiveCompletions.fetch_add(1);
    if (error && !stopping.load() && error != UsbError::TransferCancelled) errors.fetch_add(1);
    wakeEndpoint();
  }

  void onTransmitDone(std::size_t frame_length, const std::error_code& error, std::size_t written) {
    const std::uint32_t outcome =
        !error && written == frame_length ? kTransmitWritten : kTransmitFailed;
    std::uint32_t none = kTransmitNone;
    if (!transmitResult.compare_exchange_strong(none, outcome)) errors.fetch_add(1);
    if (outcome == kTransmitWritten) bytesSent.fetch_add(written);
    if (suppressTransmitNotify == 0) wakeEndpoint();
  }

  // Worker side (or stop, after the event thread ended): hands a stored outcome to the link.
  int reportTransmit() {
    const int rc = TransmitSlot::reportTransmit(link, transmitReports);
    if (rc != QRV_OK) errors.fetch_add(1);
    return rc;
  }
};

UsbBulkAdapter::UsbBulkAdapter(std::unique_ptr<State> state) : state_(std::move(state)) {}

UsbBulkAdapter::~UsbBulkAdapter() {
  stop();
}

tl::expected<std::unique_ptr<UsbBulkAdapter>, std::error_code> UsbBulkAdapter::create(
    QrvLinkContext* link, const UsbBulkAdapterConfig& config) {
  QrvLinkConfig lc{};
  if (link == nullptr || qrv_link_get_config(link, &lc) != QRV_OK ||
      (lc.transport_mode != QRV_TRANSPORT_STREAM && lc.transport_mode != QRV_TRANSPORT_DATAGRAM) ||
      config.transferSize == 0 || config.transferSize > kMaxTransferSize ||
      config.bufferCount < 2 || config.bufferCount > 8) {
    return tl::unexpected(invalidArgument());
  }
  UsbDeviceConfig deviceConfig = config;
  deviceConfig.transferCount = 1;  // one receive buffer is lent at a time
  auto device = UsbBulkDevice::open(deviceConfig);
  if (!device) return tl::unexpected(device.error());

  auto state = std::make_unique<State>();
  state->link = link;
  state->device = std::move(*device);
  state->transferSize = config.transferSize;
  state->suppressTransmitNotify = config.suppressTransmitNotify;
  state->notify = config.notify;
  state->notifyContext = config.notifyContext;
  if (lc.transport_mode == QRV_TRANSPORT_STREAM) {
    state->bounce.assign(static_cast<std::size_t>(config.transferSize), 0);
  }
  // From here on every failure destroys the adapter, which stops it and closes the device.
  std::unique_ptr<UsbBulkAdapter> adapter(new UsbBulkAdapter(std::move(state)));
  State& s = *adapter->state_;
  if (lc.transport_mode == QRV_TRANSPORT_DATAGRAM) {
    s.slotMode = true;
    s.pool.assign(static_cast<std::size_t>(config.bufferCount * config.transferSize), 0);
    const QrvSlotPool pool{s.pool.data(), s.pool.size(), config.transferSize, config.bufferCount};
    if (qrv_link_attach_rx_slots(link, &pool) != QRV_OK) return tl::unexpected(invalidArgument());
  }
  if (adapter->start() != QRV_OK) return tl::unexpected(invalidArgument());
  return adapter;
}

int UsbBulkAdapter::start() {
  State* s = state_.get();
  if (qrv_link_set_send_callback(s->link, &UsbBulkAdapter::sink, this) != QRV_OK) {
    return QRV_ERR_ARGUMENT;
  }
  s->running = true;
  const auto started = s->device->start([s] { return s->provideBuffer(); },
                                        [s](const std::error_code& error, UsbBorrowedBuffer buffer,
                                            std::size_t n) { s->onReceive(error, buffer, n); },
                                        [s](UsbLoss what) { s->onLoss(what); });
  if (!started) {
    s->running = false;
    qrv_link_set_send_callback(s->link, nullptr, nullptr);
    return QRV_ERR_ARGUMENT;
  }
  return QRV_OK;
}

int UsbBulkAdapter::sink(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                         std::size_t length) {
  if (user == nullptr || frame == nullptr || length == 0) return QRV_LINK_SEND_RESULT_FAILED;
  State* s = static_cast<UsbBulkAdapter*>(user)->state_.get();
  if (s == nullptr || !s->running || s->stopping.load()) return QRV_LINK_SEND_RESULT_FAILED;
  bool idle = false;
  if (!s->transmitInFlight.compare_exchange_strong(idle, true)) return QRV_LINK_SEND_RESULT_BUSY;
  s->transmitId = send_id;
  s->transmitResult.store(kTransmitNone);
  // The link keeps the frame unchanged until it hears the outcome, so it is sent in place.
  const auto written =
      s->device->asyncWrite(std::span<const std::uint8_t>(frame, length),
                            [s, length](const std::error_code& error, std::size_t n) {
                              s->onTransmitDone(length, error, n);
                            });
  if (written) {
    s->writesSubmitted.fetch_add(1);
    return QRV_LINK_SEND_RESULT_PENDING;
  }
  s->transmitId = 0;
  s->transmitInFlight.store(false);
  if (written.error() == UsbError::InterfaceBusy) return QRV_LINK_SEND_RESULT_BUSY;
  s->errors.fetch_add(1);
  return QRV_LINK_SEND_RESULT_FAILED;
}

int UsbBulkAdapter::poll() {
  State* s = state_.get();
  if (s == nullptr) return -1;
  s->polls.fetch_add(1);
  const int rc = s->reportTransmit();
  if (rc != QRV_OK) return rc;
  if (s->stopping.load()) return QRV_OK;
  // The device asks for a buffer again once the reader has moved since the ring was found
  // full, not before: asking earlier only finds it full again.
  bool ask = s->receiveStalled.exchange(false);
  if (!s->slotMode && qrv_link_rx_stream_resume(s->link, &s->rxStall)) ask = true;
  if (ask) s->device->wake();
  return QRV_OK;
}

void UsbBulkAdapter::stop() noexcept {
  State* s = state_.get();
  if (s == nullptr || s->stopping.exchange(true)) return;
  // Returns after the event thread ended, so every transfer callback has run.
  s->device->close();
  s->polls.fetch_add(1);
  s->reportTransmit();
  if (s->bufferHeld) s->dropHeld();
  qrv_link_set_send_callback(s->link, nullptr, nullptr);
  s->running = false;
}

int UsbBulkAdapter::pollIntervalMs() const noexcept {
  const State* s = state_.get();
  if (s == nullptr || s->slotMode || s->stopping.load()) return -1;
  return qrv_link_rx_stream_resumable(s->link, &s->rxStall) ? 0 : -1;
}

UsbBulkDevice* UsbBulkAdapter::device() const noexcept {
  return state_ ? state_->device.get() : nullptr;
}

UsbBulkAdapterCounters UsbBulkAdapter::counters() const noexcept {
  if (!state_) return {};
  const State& s = *state_;
  return {s.buffersLent.load(),   s.bytesReceived.load(),   s.receiveCompletions.load(),
          s.receiveStalls.load(), s.writesSubmitted.load(), s.transmitReports.load(),
          s.bytesSent.load(),     s.wakeups.load(),         s.polls.load(),
          s.errors.load(),        s.bounceTransfers.load()};
}

}  // namespace quellor::halvent
