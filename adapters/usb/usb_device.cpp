#include "adapters/usb/usb_device.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "link/core/platform.h"

namespace quellor::halvent {

namespace {

constexpr std::uint64_t kMaxTransferBytes = 1ull << 31;  // libusb lengths are int
constexpr std::uint64_t kMaxTransferCount = 32;
constexpr int kEventWaitUs = 10000;
// After a failed IN transfer the next submit waits one event pass.
constexpr std::int64_t kInRetryDelayMs = kEventWaitUs / 1000;
// Failed IN transfers in a row, with none completed between them, that count as a loss.
constexpr int kMaxInFailures = 5;
// How long close waits for cancelled transfers before it gives them up.
constexpr std::int64_t kCloseWaitMs = 500;
constexpr int kMaxPortDepth = 8;

// One private context, never the process-wide default. No option is used, so libusb_init on
// versions without libusb_init_context loses nothing.
int initContext(libusb_context** context) {
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
  return libusb_init_context(context, nullptr, 0);
#else
  return libusb_init(context);
#endif
}

bool validConfig(const UsbDeviceConfig& c) {
  return c.vendorId != 0 && c.productId != 0 && (c.inEndpoint & 0x80) != 0 &&
         (c.outEndpoint & 0x80) == 0 && c.transferCount >= 1 &&
         c.transferCount <= kMaxTransferCount && c.reconnectIntervalMs >= 0;
}

bool portPathMatches(libusb_device* device, const std::vector<std::uint8_t>& wanted) {
  std::uint8_t ports[kMaxPortDepth] = {};
  const int n = libusb_get_port_numbers(device, ports, kMaxPortDepth);
  return n >= 0 && static_cast<std::size_t>(n) == wanted.size() &&
         std::equal(wanted.begin(), wanted.end(), ports);
}

std::error_code noError() {
  return std::error_code(0, std::system_category());
}

}  // namespace

std::string readStringDescriptor(libusb_device_handle* handle, std::uint8_t index) {
  if (handle == nullptr || index == 0) return {};
  unsigned char buffer[256] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof(buffer));
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(buffer),
                     std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer)));
}

std::int64_t reconnectDeadlineNs(std::int64_t now_ns, std::int64_t interval_ms) noexcept {
  constexpr std::int64_t kNsPerMs = 1000000;
  if (interval_ms <= 0) return now_ns;
  if (interval_ms > INT64_MAX / kNsPerMs) return INT64_MAX;
  const std::int64_t add = interval_ms * kNsPerMs;
  if (now_ns > INT64_MAX - add) return INT64_MAX;
  return now_ns + add;
}

tl::expected<std::vector<UsbDeviceEntry>, std::error_code> enumerateUsbDevices() {
  libusb_context* context = nullptr;
  const int rc = initContext(&context);
  if (rc != 0) return tl::unexpected(toUsbError(rc));
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    libusb_exit(context);
    return tl::unexpected(toUsbError(static_cast<int>(count)));
  }
  std::vector<UsbDeviceEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor desc{};
    UsbDeviceEntry entry;
    if (libusb_get_device_descriptor(device, &desc) == 0) {
      entry.vendorId = desc.idVendor;
      entry.productId = desc.idProduct;
    }
    entry.busNumber = libusb_get_bus_number(device);
    entry.deviceAddress = libusb_get_device_address(device);
    std::uint8_t ports[kMaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    if (depth > 0) entry.portPath.assign(ports, ports + depth);
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) {
      entry.manufacturer = readStringDescriptor(handle, desc.iManufacturer);
      entry.product = readStringDescriptor(handle, desc.iProduct);
      entry.serialNumber = readStringDescriptor(handle, desc.iSerialNumber);
      libusb_close(handle);
    }
    entries.push_back(std::move(entry));
  }
  libusb_free_device_list(list, 1);
  libusb_exit(context);
  return entries;
}

// ---- UsbBulkDevice -------------------------------------------------------------------------

UsbBulkDevice::UsbBulkDevice(const UsbDeviceConfig& config) : config_(config) {}

UsbBulkDevice::~UsbBulkDevice() {
  close();
}

tl::expected<std::unique_ptr<UsbBulkDevice>, std::error_code> UsbBulkDevice::open(
    const UsbDeviceConfig& config) {
  if (!validConfig(config)) return tl::unexpected(make_error_code(UsbError::InvalidArgument));
  // Every failure below returns through the device's destructor, which frees what was taken.
  std::unique_ptr<UsbBulkDevice> device(new UsbBulkDevice(config));
  const int rc = initContext(&device->context_);
  if (rc != 0) {
    device->context_ = nullptr;
    return tl::unexpected(toUsbError(rc));
  }
  if (const std::error_code ec = device->openMatchingDevice()) return tl::unexpected(ec);
  device->slots_.reserve(static_cast<std::size_t>(config.transferCount));
  for (std::uint64_t i = 0; i < config.transferCount; ++i) {
    auto slot = std::make_unique<UsbTransferSlot>();
    slot->owner = device.get();
    slot->transfer = libusb_alloc_transfer(0);
    if (slot->transfer == nullptr) return tl::unexpected(make_error_code(UsbError::IoError));
    device->slots_.push_back(std::move(slot));
  }
  device->outTransfer_ = libusb_alloc_transfer(0);
  if (device->outTransfer_ == nullptr) {
    return tl::unexpected(make_error_code(UsbError::IoError));
  }
  device->state_.store(static_cast<int>(UsbDeviceState::Connected));
  device->thread_ = std::thread(&UsbBulkDevice::runEventThread, device.get());
  device->eventThread_.store(device->thread_.get_id());
  return device;
}

std::error_code UsbBulkDevice::openMatchingDevice() {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return toUsbError(static_cast<int>(count));
  std::error_code last = make_error_code(UsbError::DeviceNotFound);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != 0) continue;
    if (desc.idVendor != config_.vendorId || desc.idProduct != config_.productId) continue;
    if (!config_.portPath.empty() && !portPathMatches(device, config_.portPath)) continue;
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(device, &handle);
    if (rc != 0) {
      last = toUsbError(rc);
      continue;
    }
    // A device that lacks the asked-for serial is simply not this one: the last error stays.
    if (!config_.serialNumber.empty() &&
        readStringDescriptor(handle, desc.iSerialNumber) != config_.serialNumber) {
      libusb_close(handle);
      continue;
    }
    const auto sizes = findBulkEndpoints(device);
    if (!sizes) {
      last = sizes.error();
      libusb_close(handle);
      continue;
    }
    rc = libusb_claim_interface(handle, config_.interfaceNumber);
    if (rc != 0) {
      last = toUsbError(rc);
      libusb_close(handle);
      continue;
    }
    {
      const std::lock_guard<std::mutex> lock(callbackMutex_);
      inMaxPacket_ = sizes->in;
      outMaxPacket_ = sizes->out;
    }
    handle_ = handle;
    libusb_free_device_list(list, 1);
    return noError();
  }
  libusb_free_device_list(list, 1);
  return last;
}

tl::expected<UsbBulkDevice::PacketSizes, std::error_code> UsbBulkDevice::findBulkEndpoints(
    libusb_device* device) const {
  libusb_config_descriptor* config = nullptr;
  const int rc = libusb_get_active_config_descriptor(device, &config);
  if (rc != 0) return tl::unexpected(toUsbError(rc));
  PacketSizes sizes;
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      if (alt.bInterfaceNumber != config_.interfaceNumber || alt.bAlternateSetting != 0) continue;
      found = true;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress == config_.inEndpoint) {
          sizes.in = ep.wMaxPacketSize & 0x7FF;
        } else if (ep.bEndpointAddress == config_.outEndpoint) {
          sizes.out = ep.wMaxPacketSize & 0x7FF;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (!found || sizes.in == 0 || sizes.out == 0) {
    return tl::unexpected(make_error_code(UsbError::InvalidArgument));
  }
  return sizes;
}

tl::expected<void, std::error_code> UsbBulkDevice::start(BufferProvider provider,
                                                         ReceiveCallback on_receive,
                                                         LossHook on_loss) {
  if (!provider || !on_receive) return tl::unexpected(make_error_code(UsbError::InvalidArgument));
  if (closing_.load()) return tl::unexpected(make_error_code(UsbError::DeviceDisconnected));
  {
    const std::lock_guard<std::mutex> lock(startMutex_);
    if (started_.load()) return tl::unexpected(make_error_code(UsbError::InterfaceBusy));
    provider_ = std::move(provider);
    onReceive_ = std::move(on_receive);
    onLoss_ = std::move(on_loss);
    started_.store(true);  // publishes the callbacks to the event thread
  }
  wake();
  return {};
}

void UsbBulkDevice::setDisconnectCallback(DisconnectCallback callback) {
  const std::lock_guard<std::mutex> lock(callbackMutex_);
  onDisconnect_ = std::move(callback);
}

void UsbBulkDevice::setReconnectCallback(ReconnectCallback callback) {
  const std::lock_guard<std::mutex> lock(callbackMutex_);
  onReconnect_ = std::move(callback);
}

tl::expected<void, std::error_code> UsbBulkDevice::asyncWrite(std::span<const std::uint8_t> bytes,
                                                              WriteCompletion completion) {
  if (bytes.size() >= kMaxTransferBytes) {
    return tl::unexpected(make_error_code(UsbError::InvalidArgument));
  }
  // Close frees the OUT transfer under this lock once the event thread has ended.
  const std::lock_guard<std::mutex> lock(resourceMutex_);
  bool idle = false;
  if (!writeBusy_.compare_exchange_strong(idle, true)) {
    return tl::unexpected(make_error_code(UsbError::InterfaceBusy));
  }
  // Connected was stored after the handle and packet sizes of the last (re)open.
  if (closing_.load() || state_.load() != static_cast<int>(UsbDeviceState::Connected)) {
    writeBusy_.store(false);
    return tl::unexpected(make_error_code(UsbError::DeviceDisconnected));
  }
  const std::uint64_t length = bytes.size();
  writeCompletion_ = std::move(completion);
  writeLength_ = length;
  writeActual_ = 0;
  zlpPending_ = length > 0 && outMaxPacket_ > 0 && length % outMaxPacket_ == 0;
  zlpSent_ = false;
  libusb_fill_bulk_transfer(outTransfer_, handle_, config_.outEndpoint,
                            const_cast<unsigned char*>(bytes.data()), static_cast<int>(length),
                            &UsbBulkDevice::onOutTransferComplete, this, 0);
  outInFlight_.store(true);
  const int rc = libusb_submit_transfer(outTransfer_);
  if (rc != 0) {
    outInFlight_.store(false);
    writeCompletion_ = nullptr;
    writeBusy_.store(false);
    errors_.fetch_add(1);
    return tl::unexpected(toUsbError(rc));
  }
  writesSubmitted_.fetch_add(1);
  // Close may have swept the transfers between the check above and the submit.
  if (closing_.load() && libusb_cancel_transfer(outTransfer_) == 0) cancelled_.fetch_add(1);
  return {};
}

void UsbBulkDevice::wake() {
  const std::lock_guard<std::mutex> lock(resourceMutex_);
  if (context_ != nullptr) libusb_interrupt_event_handler(context_);
}

int UsbBulkDevice::state() const noexcept {
  return state_.load();
}

UsbDeviceCounters UsbBulkDevice::counters() const noexcept {
  return {inSubmitted_.load(),  inCompleted_.load(), bytesReceived_.load(), writesSubmitted_.load(),
          outCompleted_.load(), bytesSent_.load(),   cancelled_.load(),     errors_.load(),
          reconnects_.load(),   abandoned_.load()};
}

std::uint16_t UsbBulkDevice::inMaxPacketSize() const {
  const std::lock_guard<std::mutex> lock(callbackMutex_);
  return inMaxPacket_;
}

std::uint16_t UsbBulkDevice::outMaxPacketSize() const {
  const std::lock_guard<std::mutex> lock(callbackMutex_);
  return outMaxPacket_;
}

void UsbBulkDevice::close() {
  // On the event thread only the stop runs: the thread ends once its transfers are done, and
  // the destructor (on another thread) joins and frees.
  if (eventThread_.load() == std::this_thread::get_id()) {
    stopTransfers();
    return;
  }
  // One closer at a time, so that a second caller returns only once everything is freed.
  const std::lock_guard<std::mutex> lock(closeMutex_);
  stopTransfers();
  if (thread_.joinable()) {
    thread_.join();
    eventThread_.store(std::thread::id{});  // a later thread may get the same id
  }
  if (released_.exchange(true)) return;
  const std::lock_guard<std::mutex> resources(resourceMutex_);
  // The handle goes first: libusb_close drops a transfer that was given up, which may then be
  // freed.
  if (handle_ != nullptr) {
    libusb_release_interface(handle_, config_.interfaceNumber);
    libusb_close(handle_);
    handle_ = nullptr;
  }
  for (auto& slot : slots_) {
    if (slot->transfer != nullptr) libusb_free_transfer(slot->transfer);
  }
  slots_.clear();
  if (outTransfer_ != nullptr) {
    libusb_free_transfer(outTransfer_);
    outTransfer_ = nullptr;
  }
  if (context_ != nullptr) {
    libusb_exit(context_);
    context_ = nullptr;
  }
}

void UsbBulkDevice::stopTransfers() {
  if (closing_.exchange(true)) return;
  state_.store(static_cast<int>(UsbDeviceState::Closed));
  cancelInFlight();
  wake();
}

void UsbBulkDevice::cancelInFlight() {
  for (auto& slot : slots_) {
    if (slot->inFlight.load() && libusb_cancel_transfer(slot->transfer) == 0) {
      cancelled_.fetch_add(1);
    }
  }
  if (outInFlight_.load() && libusb_cancel_transfer(outTransfer_) == 0) cancelled_.fetch_add(1);
}

bool UsbBulkDevice::busy() const noexcept {
  if (writeBusy_.load()) return true;
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const auto& slot) { return slot->inFlight.load(); });
}

void UsbBulkDevice::runEventThread() {
  while (!closing_.load()) {
    const bool started = started_.load();
    if (state_.load() == static_cast<int>(UsbDeviceState::Connected) && started) fillIdleSlots();
    // After the slots: a loss noticed there is heard before this pass's reopen attempt.
    const int current = state_.load();
    const bool lost = current == static_cast<int>(UsbDeviceState::Reconnecting) ||
                      current == static_cast<int>(UsbDeviceState::Disconnected);
    if (lost && started && onLoss_) onLoss_(UsbLoss::Ongoing);
    if (state_.load() == static_cast<int>(UsbDeviceState::Reconnecting)) tryReopen();
    handleEvents();
  }
  // Every callback runs before the thread ends, so close can free the transfers after joining.
  // What libusb cannot complete (its event handling keeps failing) is given up after a bound.
  const std::int64_t give_up = reconnectDeadlineNs(platform::steadyNs(), kCloseWaitMs);
  while (busy()) {
    if (platform::steadyNs() >= give_up) {
      abandonTransfers();
      break;
    }
    handleEvents();
  }
}

void UsbBulkDevice::handleEvents() {
  timeval tv{0, kEventWaitUs};
  const int rc = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  if (rc == 0 || rc == LIBUSB_ERROR_INTERRUPTED) return;
  handleDisconnect(toUsbError(rc));
  // A lasting failure returns at once every time: pause as long as one wait would have lasted.
  std::this_thread::sleep_for(std::chrono::microseconds(kEventWaitUs));
}

// Event thread, closing: hands every transfer still in flight back to its owner as cancelled.
// libusb keeps them until close closes the handle, which drops them without a callback.
void UsbBulkDevice::abandonTransfers() {
  const std::error_code cancelled = make_error_code(UsbError::TransferCancelled);
  for (auto& slot : slots_) {
    if (!slot->inFlight.load()) continue;
    const UsbBorrowedBuffer buffer = slot->buffer;
    slot->buffer = {};
    slot->inFlight.store(false);
    abandoned_.fetch_add(1);
    if (onReceive_) onReceive_(cancelled, buffer, 0);
  }
  WriteCompletion completion;
  {
    // No write is half-submitted while this is held.
    const std::lock_guard<std::mutex> lock(resourceMutex_);
    if (!outInFlight_.load()) return;
    completion = std::move(writeCompletion_);
    writeCompletion_ = nullptr;
    writeLength_ = 0;
    writeActual_ = 0;
    zlpPending_ = false;
    zlpSent_ = false;
    outInFlight_.store(false);
    writeBusy_.store(false);
    abandoned_.fetch_add(1);
  }
  if (completion) completion(cancelled, 0);
}

// Event thread: the outcome of an IN transfer or submit. Failures are paced, a halt is cleared,
// and a run of them is a loss.
void UsbBulkDevice::noteInResult(const std::error_code& error) {
  if (!error) {
    inFailures_ = 0;
    return;
  }
  if (error == UsbError::TransferCancelled || error == UsbError::DeviceDisconnected) return;
  if (error == UsbError::EndpointStalled) inHalted_ = true;
  inRetryAtNs_ = reconnectDeadlineNs(platform::steadyNs(), kInRetryDelayMs);
  if (++inFailures_ < kMaxInFailures) return;
  inFailures_ = 0;
  handleDisconnect(error);
}

void UsbBulkDevice::fillIdleSlots() {
  if (platform::steadyNs() < inRetryAtNs_) return;
  if (inHalted_) {
    // Outside event handling: libusb_clear_halt is a synchronous control request.
    inHalted_ = false;
    if (libusb_clear_halt(handle_, config_.inEndpoint) == LIBUSB_ERROR_NO_DEVICE) {
      handleDisconnect(make_error_code(UsbError::DeviceDisconnected));
      return;
    }
  }
  for (auto& slot : slots_) {
    if (slot->inFlight.load()) continue;
    const UsbBorrowedBuffer buffer = provider_();
    if (buffer.size == 0) continue;
    if (buffer.size >= kMaxTransferBytes) {
      onReceive_(make_error_code(UsbError::InvalidArgument), buffer, 0);
      continue;
    }
    slot->buffer = buffer;
    libusb_fill_bulk_transfer(slot->transfer, handle_, config_.inEndpoint, buffer.data,
                              static_cast<int>(buffer.size), &UsbBulkDevice::onInTransferComplete,
                              slot.get(), 0);
    slot->inFlight.store(true);
    const int rc = libusb_submit_transfer(slot->transfer);
    if (rc == 0) {
      inSubmitted_.fetch_add(1);
      // Close may have swept the slots between the state check and the submit; without this
      // cancel a silent device would hold the transfer, and close, for ever.
      if (closing_.load() && libusb_cancel_transfer(slot->transfer) == 0) cancelled_.fetch_add(1);
      continue;
    }
    slot->inFlight.store(false);
    errors_.fetch_add(1);
    slot->buffer = {};
    onReceive_(toUsbError(rc), buffer, 0);
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
      handleDisconnect(make_error_code(UsbError::DeviceDisconnected));
    } else {
      noteInResult(toUsbError(rc));
    }
    break;
  }
}

void UsbBulkDevice::tryReopen() {
  if (platform::steadyNs() < reconnectDeadlineNs_ || busy()) return;
  if (handle_ != nullptr) {
    libusb_release_interface(handle_, config_.interfaceNumber);
    libusb_close(handle_);
    handle_ = nullptr;
  }
  if (openMatchingDevice()) {
    reconnectDeadlineNs_ = reconnectDeadlineNs(platform::steadyNs(), config_.reconnectIntervalMs);
    return;
  }
  inFailures_ = 0;
  // A close that came meanwhile keeps its Closed; the new handle is freed by it.
  int expected = static_cast<int>(UsbDeviceState::Reconnecting);
  if (!state_.compare_exchange_strong(expected, static_cast<int>(UsbDeviceState::Connected))) {
    return;
  }
  reconnects_.fetch_add(1);
  ReconnectCallback callback;
  {
    const std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = onReconnect_;
  }
  if (callback) callback();
}

void UsbBulkDevice::handleDisconnect(const std::error_code& error) {
  int expected = static_cast<int>(UsbDeviceState::Connected);
  const int next = static_cast<int>(config_.autoReconnect ? UsbDeviceState::Reconnecting
                                                          : UsbDeviceState::Disconnected);
  if (!state_.compare_exchange_strong(expected, next)) return;
  cancelInFlight();
  reconnectDeadlineNs_ = reconnectDeadlineNs(platform::steadyNs(), config_.reconnectIntervalMs);
  if (started_.load() && onLoss_) onLoss_(UsbLoss::Noticed);
  DisconnectCallback callback;
  {
    const std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = onDisconnect_;
  }
  if (callback) callback(error);
}

void UsbBulkDevice::onInTransferComplete(libusb_transfer* transfer) {
  auto* slot = static_cast<UsbTransferSlot*>(transfer->user_data);
  UsbBulkDevice* self = slot->owner;
  const std::error_code error = toUsbTransferError(transfer->status);
  const std::size_t n =
      transfer->actual_length > 0 ? static_cast<std::size_t>(transfer->actual_length) : 0;
  const UsbBorrowedBuffer buffer = slot->buffer;
  slot->buffer = {};
  if (self->onReceive_) self->onReceive_(error, buffer, n);
  self->inCompleted_.fetch_add(1);
  if (!error) {
    self->bytesReceived_.fetch_add(n);
  } else if (error != UsbError::TransferCancelled) {
    self->errors_.fetch_add(1);
  }
  slot->inFlight.store(false);
  if (error == UsbError::DeviceDisconnected) {
    self->handleDisconnect(error);
  } else {
    self->noteInResult(error);
  }
}

void UsbBulkDevice::onOutTransferComplete(libusb_transfer* transfer) {
  auto* self = static_cast<UsbBulkDevice*>(transfer->user_data);
  std::error_code error = toUsbTransferError(transfer->status);
  if (!error && !self->zlpSent_) {
    self->writeActual_ =
        transfer->actual_length > 0 ? static_cast<std::uint64_t>(transfer->actual_length) : 0;
  }
  if (!error && self->zlpPending_ && !self->zlpSent_) {
    self->zlpSent_ = true;
    libusb_fill_bulk_transfer(transfer, self->handle_, self->config_.outEndpoint, nullptr, 0,
                              &UsbBulkDevice::onOutTransferComplete, self, 0);
    const int rc = libusb_submit_transfer(transfer);
    if (rc == 0) {
      // As for IN transfers: a close sweep may have missed this submit.
      if (self->closing_.load() && libusb_cancel_transfer(transfer) == 0) {
        self->cancelled_.fetch_add(1);
      }
      return;
    }
    error = toUsbError(rc);
  }
  WriteCompletion completion = std::move(self->writeCompletion_);
  self->writeCompletion_ = nullptr;
  // The bytes actually taken by the device: a short write must read as one.
  const std::size_t written = error ? 0 : static_cast<std::size_t>(self->writeActual_);
  self->writeLength_ = 0;
  self->writeActual_ = 0;
  self->zlpPending_ = false;
  self->zlpSent_ = false;
  self->outInFlight_.store(false);
  if (error == UsbError::DeviceDisconnected) self->handleDisconnect(error);
  self->writeBusy_.store(false);  // the completion may start the next write
  if (completion) completion(error, written);
  self->outCompleted_.fetch_add(1);
  if (!error) {
    self->bytesSent_.fetch_add(written);
  } else if (error != UsbError::TransferCancelled) {
    self->errors_.fetch_add(1);
  }
}

}  // namespace quellor::halvent
