#include "adapters/usb/usb_bulk_adapter.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "adapters/support/transmit_slot.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"

namespace quellor::halvent {

namespace {

constexpr int kSinkPending = 1;
constexpr int kSinkBusy = 2;
constexpr int kSinkFailed = 3;

// How long the reader may stand still while a transfer waits for room before its stale bytes
// are dropped: about one pass of the device's event thread.
constexpr std::uint32_t kStallLimitMs = 10;

std::uint32_t steadyMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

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
  void (*notify)(void*) = nullptr;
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
  QrvRxStall rxStall{};          // the wait for room in the ring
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
  std::atomic<std::uint64_t> staleFramesDropped{0};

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
    } else {
      qrv_link_rx_stream_abort(link);
    }
    clearHeld();
  }

  void clearHeld() {
    bufferHeld = false;
    heldReservation = {};
    heldSlot = {};
    heldLength = 0;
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
    const int rc = qrv_link_rx_stream_reserve(link, transferSize, &r);
    if (rc == QRV_OK && r.length >= transferSize) return lend(r, transferSize);
    if (rc == QRV_OK) {
      // Only the room up to the ring's end is left. A transfer of whole packets cannot
      // overflow, so it may be shorter than transferSize; less than one packet is never lent.
      const std::uint64_t packet = device->inMaxPacketSize();
      const std::uint64_t usable = packet == 0 ? 0 : r.length / packet * packet;
      if (usable != 0) return lend(r, usable);
      if (qrv_link_rx_stream_release(link, &r) != QRV_OK) {
        qrv_link_rx_stream_abort(link);
        errors.fetch_add(1);
        return stall();
      }
    } else if (rc != QRV_ERR_FULL) {
      return stall();
    }
    // Too little room. The ring empties, and so rewinds, only when the reader can take all it
    // holds; a partial frame waiting at the end for bytes that cannot come would stop reception
    // for good. A reader that stands still for the bound has its stale bytes dropped (counted).
    const std::uint32_t discards = rxStall.discards;
    qrv_link_rx_stream_stalled(link, &rxStall, steadyMs());
    staleFramesDropped.fetch_add(rxStall.discards - discards);
    return stall();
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
    if (slotMode) {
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
  qrv_rx_stall_init(&state->rxStall, kStallLimitMs);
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
                                            std::size_t n) { s->onReceive(error, buffer, n); });
  if (!started) {
    s->running = false;
    qrv_link_set_send_callback(s->link, nullptr, nullptr);
    return QRV_ERR_ARGUMENT;
  }
  return QRV_OK;
}

int UsbBulkAdapter::sink(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                         std::size_t length) {
  if (user == nullptr || frame == nullptr || length == 0) return kSinkFailed;
  State* s = static_cast<UsbBulkAdapter*>(user)->state_.get();
  if (s == nullptr || !s->running || s->stopping.load()) return kSinkFailed;
  bool idle = false;
  if (!s->transmitInFlight.compare_exchange_strong(idle, true)) return kSinkBusy;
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
    return kSinkPending;
  }
  s->transmitId = 0;
  s->transmitInFlight.store(false);
  if (written.error() == UsbError::InterfaceBusy) return kSinkBusy;
  s->errors.fetch_add(1);
  return kSinkFailed;
}

int UsbBulkAdapter::poll() {
  State* s = state_.get();
  if (s == nullptr) return -1;
  s->polls.fetch_add(1);
  const int rc = s->reportTransmit();
  if (rc != QRV_OK) return rc;
  // The worker has consumed ring bytes since the stall: let the device ask again now.
  if (s->receiveStalled.exchange(false) && !s->stopping.load()) s->device->wake();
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

UsbBulkDevice* UsbBulkAdapter::device() const noexcept {
  return state_ ? state_->device.get() : nullptr;
}

UsbBulkAdapterCounters UsbBulkAdapter::counters() const noexcept {
  if (!state_) return {};
  const State& s = *state_;
  return {s.buffersLent.load(),   s.bytesReceived.load(),     s.receiveCompletions.load(),
          s.receiveStalls.load(), s.writesSubmitted.load(),   s.transmitReports.load(),
          s.bytesSent.load(),     s.wakeups.load(),           s.polls.load(),
          s.errors.load(),        s.staleFramesDropped.load()};
}

}  // namespace quellor::halvent
