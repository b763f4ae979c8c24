// The USB layer under the bulk transport: a one-shot enumeration of the machine's USB devices,
// and UsbBulkDevice, one opened bulk interface on a libusb context of its own.
//
// A device keeps its bulk IN transfers in flight into buffers that its owner lends, writes one
// buffer at a time on the bulk OUT endpoint (with a zero-length packet when the length is a
// non-zero multiple of the OUT packet size), and runs one event thread that drives libusb,
// notices the loss of the device and reopens it at a fixed interval until closed. No byte is
// copied: IN transfers land in the lent buffers, OUT transfers send from the caller's bytes.
//
// A failed IN transfer or submit (other than a vanished device or a cancel of ours) is retried
// no sooner than one event pass later, after clearing the halt of a stalled endpoint; five such
// failures with no completed IN transfer between them count as a loss of the device (a stale
// handle may report an unplug only as I/O errors). A failing event loop pauses one event pass
// before it retries.
//
// Errors are UsbError codes ("halvent.usb", usb_error.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "adapters/usb/usb_error.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

// A buffer lent for one bulk IN transfer. A size of 0 means no buffer is available now.
struct UsbBorrowedBuffer {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint32_t token = 0;  // the owner's tag for the buffer
};

namespace quellor::halvent {

struct UsbDeviceConfig {
  std::uint16_t vendorId = 0;          // must not be 0
  std::uint16_t productId = 0;         // must not be 0
  std::string serialNumber;            // empty matches any device
  std::vector<std::uint8_t> portPath;  // port numbers from the root hub down; empty: any port
  std::uint8_t interfaceNumber = 0;
  std::uint8_t inEndpoint = 0;           // bulk IN address, bit 7 set
  std::uint8_t outEndpoint = 0;          // bulk OUT address, bit 7 clear
  std::uint64_t transferCount = 1;       // IN transfers kept in flight, 1 to 32
  bool autoReconnect = false;            // after a loss, reopen (Reconnecting) or stay Disconnected
  std::int64_t reconnectIntervalMs = 0;  // between reopen attempts, >= 0
};

// One enumerated USB device. The strings are empty when the device cannot be opened, lacks the
// string, or the read fails.
struct UsbDeviceEntry {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint8_t busNumber = 0;
  std::uint8_t deviceAddress = 0;
  std::vector<std::uint8_t> portPath;  // at most 8 entries; empty when libusb gives none
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
};

enum class UsbDeviceState : int {
  Disconnected = 0,
  Connected = 1,
  Reconnecting = 2,
  Closed = 3,
};

// What the owner's loss hook is told (see UsbBulkDevice::start).
enum class UsbLoss : int {
  Noticed = 0,  // the device was just lost; the transfers this cancels complete after it
  Ongoing = 1,  // one event pass while the device stays lost (Reconnecting or Disconnected)
};

class UsbBulkDevice;

// One bulk IN transfer of a device.
struct UsbTransferSlot {
  UsbBulkDevice* owner = nullptr;
  libusb_transfer* transfer = nullptr;  // owned: allocated at open, freed at close
  UsbBorrowedBuffer buffer{};           // empty while none is lent
  std::atomic<bool> inFlight{false};    // set while the transfer is submitted
};

// Every device on the machine, whatever its vendor, on a private libusb context, in libusb's
// order. A device that cannot be opened is listed with empty strings. Fails with the mapped
// libusb code when the context or the device list cannot be had.
tl::expected<std::vector<UsbDeviceEntry>, std::error_code> enumerateUsbDevices();

// A string descriptor as ASCII ("?" for other characters); empty for a null handle, index 0 or a
// failed read.
std::string readStringDescriptor(libusb_device_handle* handle, std::uint8_t index);

// The steady-clock instant (ns) of the next reopen attempt: now + interval, saturating at the
// largest instant instead of wrapping into the past. A negative interval counts as 0.
std::int64_t reconnectDeadlineNs(std::int64_t now_ns, std::int64_t interval_ms) noexcept;

struct UsbDeviceCounters {
  std::uint64_t inSubmitted = 0;
  std::uint64_t inCompleted = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t writesSubmitted = 0;
  std::uint64_t outCompleted = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  // Transfers that close gave up on because libusb could not complete them (event handling kept
  // failing); their owners were called with TransferCancelled.
  std::uint64_t abandoned = 0;
};

// Threads: open() on any thread; start(), asyncWrite(), wake() and state() from any thread
// (asyncWrite one write at a time); the buffer provider, the receive callback, the loss hook, the
// write completion and the disconnect and reconnect observers all run on the event thread,
// without a lock held. close() from any thread, the event thread included (there it only stops; the
// destructor joins and frees). The owner never destroys the device on its event thread.
class UsbBulkDevice {
 public:
  using BufferProvider = std::function<UsbBorrowedBuffer()>;
  using ReceiveCallback = std::function<void(const std::error_code&, UsbBorrowedBuffer, size_t)>;
  using WriteCompletion = std::function<void(const std::error_code&, size_t)>;
  using DisconnectCallback = std::function<void(const std::error_code&)>;
  using ReconnectCallback = std::function<void()>;
  using LossHook = std::function<void(UsbLoss)>;

  // Opens the first matching device (ids, then port path, then serial number, in enumeration
  // order), claims the interface and starts the event thread; the device is Connected, and no IN
  // transfer is submitted before start(). Errors:
  //   InvalidArgument: a bad config (ids 0, endpoint direction bits, transferCount outside
  //     1..32, negative interval), nothing created; or the interface (alternate setting 0) or a
  //     bulk endpoint at either address is missing;
  //   DeviceNotFound: nothing matches, or the matches differ only in the serial number;
  //   the mapped libusb code of the last failed open or claim, or of the context or list (on
  //   Linux a device node the user may not open gives PermissionDenied, and an interface that a
  //   kernel driver holds gives InterfaceBusy: no driver is ever detached);
  //   IoError: a transfer cannot be allocated.
  // Throws std::system_error when the thread cannot be started (nothing is leaked).
  static tl::expected<std::unique_ptr<UsbBulkDevice>, std::error_code> open(
      const UsbDeviceConfig& config);

  // Installs the buffer provider and the receive callback once and lets receiving begin.
  // InvalidArgument: either is empty; DeviceDisconnected: closing; InterfaceBusy: second call.
  // The optional loss hook is the owner's own (the observers below are for tests): on the event
  // thread, once started, it hears Noticed when a loss is noticed and Ongoing on every event
  // pass while the device stays lost, each before that pass's reopen attempt, so that what the
  // owner still holds from before the loss can move on while no transfer runs.
  tl::expected<void, std::error_code> start(BufferProvider provider, ReceiveCallback on_receive,
                                            LossHook on_loss = nullptr);

  // Submits one bulk OUT write of bytes, which stay valid and unchanged until completion runs
  // (on the event thread, with the bytes written: the actual count, 0 on an error).
  // InvalidArgument: 2^31 bytes or more; InterfaceBusy: a write is in flight;
  // DeviceDisconnected: closing or not Connected; else the mapped libusb refusal, in which case
  // completion is never called.
  tl::expected<void, std::error_code> asyncWrite(std::span<const std::uint8_t> bytes,
                                                 WriteCompletion completion);

  // Makes the event thread leave its current wait for libusb events at once. Safe against a
  // concurrent close (then it does nothing).
  void wake();
  // A UsbDeviceState value.
  int state() const noexcept;
  // Idempotent: stops every transfer and the event thread and frees every libusb resource.
  // Returns once every transfer callback has run (on the event thread: at once, see above). A
  // transfer that has not completed 500 ms after the close began is given up: its owner's
  // callback runs with TransferCancelled and 0 bytes, and it is counted as abandoned.
  void close();

  // For tests and extension (nothing in the SDK sets them): optional observers of the loss and
  // reopening of the device; set before start().
  void setDisconnectCallback(DisconnectCallback callback);
  void setReconnectCallback(ReconnectCallback callback);

  UsbDeviceCounters counters() const noexcept;
  std::uint16_t inMaxPacketSize() const;
  std::uint16_t outMaxPacketSize() const;

  UsbBulkDevice(const UsbBulkDevice&) = delete;
  UsbBulkDevice& operator=(const UsbBulkDevice&) = delete;
  ~UsbBulkDevice();

 private:
  explicit UsbBulkDevice(const UsbDeviceConfig& config);

  struct PacketSizes {
    std::uint16_t in = 0;
    std::uint16_t out = 0;
  };

  std::error_code openMatchingDevice();
  tl::expected<PacketSizes, std::error_code> findBulkEndpoints(libusb_device* device) const;
  void runEventThread();
  void fillIdleSlots();
  void tryReopen();
  void handleDisconnect(const std::error_code& error);
  void noteInResult(const std::error_code& error);
  void handleEvents();
  void abandonTransfers();
  void cancelInFlight();
  void stopTransfers();
  bool busy() const noexcept;
  static void onInTransferComplete(libusb_transfer* transfer);
  static void onOutTransferComplete(libusb_transfer* transfer);

  UsbDeviceConfig config_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  std::uint16_t inMaxPacket_ = 0;
  std::uint16_t outMaxPacket_ = 0;
  std::vector<std::unique_ptr<UsbTransferSlot>> slots_;
  libusb_transfer* outTransfer_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> eventThread_{};  // set once the thread runs; never cleared
  mutable std::mutex callbackMutex_;
  std::mutex startMutex_;
  std::mutex closeMutex_;  // one closer at a time (the event thread never takes it)
  // Held by asyncWrite and wake while they use the OUT transfer and the context, and by close
  // while it frees them; never held across a callback.
  std::mutex resourceMutex_;
  BufferProvider provider_;
  ReceiveCallback onReceive_;
  LossHook onLoss_;
  WriteCompletion writeCompletion_;
  DisconnectCallback onDisconnect_;
  ReconnectCallback onReconnect_;
  std::atomic<bool> started_{false};
  std::atomic<bool> writeBusy_{false};
  std::atomic<bool> outInFlight_{false};
  std::uint64_t writeLength_ = 0;
  std::uint64_t writeActual_ = 0;  // bytes the data part of the write took (not the ZLP)
  bool zlpPending_ = false;
  bool zlpSent_ = false;
  std::atomic<int> state_{static_cast<int>(UsbDeviceState::Disconnected)};
  std::atomic<bool> closing_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> inSubmitted_{0};
  std::atomic<std::uint64_t> inCompleted_{0};
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint64_t> writesSubmitted_{0};
  std::atomic<std::uint64_t> outCompleted_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> abandoned_{0};
  std::int64_t reconnectDeadlineNs_ = 0;
  // Event thread only: the run of failed IN transfers since the last completed one.
  int inFailures_ = 0;
  bool inHalted_ = false;         // clear the IN endpoint's halt before the next submit
  std::int64_t inRetryAtNs_ = 0;  // no IN submit before this instant
};

}  // namespace quellor::halvent
