// A fake libusb-1.0 for tests on machines without USB hardware: a static library that defines
// the libusb functions the USB code calls, over a process-wide fake bus that tests script.
//
// It is as strict as the real library where the code could go wrong: device lists and devices
// are refcounted, handles and claims are tracked, a transfer may be submitted only once at a
// time, transfers complete only inside libusb_handle_events_timeout_completed on the thread
// calling it, cancellation works from any thread and completes the transfer with CANCELLED on
// the next event pass, callbacks may resubmit, libusb_interrupt_event_handler latches until the
// next event pass, and an unplugged device completes its pending transfers with NO_DEVICE. As the
// real library does, a halted endpoint stalls every transfer until libusb_clear_halt, and
// libusb_close drops the handle's pending transfers without calling them. What the code does
// wrong (submitting a pending transfer, freeing it, exiting a context that still holds devices,
// handles or pending transfers...) is recorded as a violation; a test ends by checking
// violations() and the live counts of stats().
//
// Every function here is thread-safe. Callbacks given to the fake are called without its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakeusb {

using Bytes = std::vector<std::uint8_t>;

struct EndpointSpec {
  std::uint8_t address = 0;
  std::uint8_t attributes = 2;  // bmAttributes; 2 = bulk
  std::uint16_t maxPacket = 512;
};

struct InterfaceSpec {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
  std::uint16_t vendorId = 0x2FE3;
  std::uint16_t productId = 0x5156;
  std::uint8_t busNumber = 1;
  std::uint8_t deviceAddress = 1;
  std::vector<std::uint8_t> portPath{1};  // deeper than the caller's array: LIBUSB_ERROR_OVERFLOW
  std::string manufacturer;               // an empty string has no descriptor (index 0)
  std::string product;
  std::string serialNumber;
  // The arm's interface: 0, bulk IN 0x81 and OUT 0x01, 512-byte packets.
  std::vector<InterfaceSpec> interfaces{{0, 0, {{0x81, 2, 512}, {0x01, 2, 512}}}};
  // Injected libusb error codes; 0 = none.
  int openError = 0;
  int claimError = 0;
  int descriptorError = 0;  // libusb_get_device_descriptor
  int configError = 0;      // libusb_get_active_config_descriptor
  int stringError = 0;      // libusb_get_string_descriptor_ascii
  int portError = 0;        // libusb_get_port_numbers
};

using DeviceId = int;

// Empties the bus, every record and every injected fault. Contexts still alive are recorded as
// a violation.
void reset();

DeviceId plug(const DeviceSpec& spec);
// The device leaves the bus: its pending transfers complete with NO_DEVICE, its handles answer
// LIBUSB_ERROR_NO_DEVICE, and lists no longer hold it.
void unplug(DeviceId device);
// The device leaves the bus as unplug does, but the handles open on it are not told: every
// transfer on them, pending or newly submitted, completes with ERROR at the next event pass, and
// libusb_clear_halt answers LIBUSB_ERROR_IO (some hosts report an unplug only so).
void unplugAsIoErrors(DeviceId device);
// The device comes back (as a new libusb device); address 0 keeps the old address.
void replug(DeviceId device, std::uint8_t new_address = 0);
// Changes a plugged device's spec (injected errors, strings); takes effect at the next call.
void edit(DeviceId device, const std::function<void(DeviceSpec&)>& change);

// One-shot failures of the next call of their kind (libusb codes).
void failNextInit(int code);
// The next libusb_init throws std::bad_alloc (what a failing allocation inside it would do).
void throwOnNextInit();
void failNextDeviceList(int code);
void failNextHandleEvents(int code);
// Every libusb_handle_events_timeout_completed returns code at once, handling nothing, until
// called again with 0.
void failHandleEvents(int code);
void failNextAlloc();
// The next submit on this endpoint address of any device fails with code.
void failNextSubmit(std::uint8_t endpoint, int code);
// Called at the start of every submit, before it takes effect (without the fake's lock): a test
// sleeps or yields here to widen the window between a caller's checks and its submit.
void setSubmitHook(std::function<void(std::uint8_t endpoint)> hook);
// Called at the start of every libusb_handle_events_timeout_completed (without the fake's lock):
// a test holds the event thread here until the other side has done its part.
void setEventHook(std::function<void()> hook);

// ---- the device side of the bulk pipe -------------------------------------------------------

// One device-side write towards the host: IN transfers take its bytes in order, each at most its
// own length; a transfer ends at the end of a write (a short packet). status is the completion
// state of the transfer that takes the write's last bytes (a libusb_transfer_status).
void queueIn(DeviceId device, const Bytes& bytes, int status = 0);
std::size_t pendingInBytes(DeviceId device);
// The endpoint is halted: every transfer on it completes with STALL and no bytes at the next event
// pass, until libusb_clear_halt on one of the device's handles (or a replug).
void halt(DeviceId device, std::uint8_t endpoint);
// While held, IN transfers stay pending with the queued bytes as if they were still arriving; a
// cancelled one then completes with CANCELLED and the bytes it holds (up to its length).
void holdIn(DeviceId device, bool hold);

// OUT transfers complete on the next event pass (the default), or stay held until releaseOut:
// all of them, or only zero-length packets (a device that never takes the packet ending a
// transfer).
void holdOut(DeviceId device, bool hold);
void holdZeroLengthOut(DeviceId device, bool hold);
// Completes the oldest held OUT transfer with this status and actual length (-1: its length).
// False when none is held.
bool releaseOut(DeviceId device, int status = 0, int actual_length = -1);
std::size_t heldOutCount(DeviceId device);
// From now on every OUT transfer takes at most this many bytes (a short write); -1 ends it.
void shortenOut(DeviceId device, int actual_length);

// Completed OUT transfers of a device, in order, with the bytes the device took; a zero-length
// packet is an empty entry.
std::vector<Bytes> writes(DeviceId device);
// Lengths of every IN transfer submitted to a device, in order.
std::vector<int> inSubmitLengths(DeviceId device);

// The scripted peer: a pair of plain callbacks. from_host receives the bytes of every OUT
// transfer as it completes (on the thread running the host's event pass, before the host's
// callback); the returned writer sends bytes to the host from any thread, as queueIn does.
// Replaces any earlier peer of the device; a writer outliving reset() does nothing.
using BytesFn = std::function<void(const std::uint8_t* data, std::size_t length)>;
BytesFn connectPeer(DeviceId device, BytesFn from_host);

// ---- checks ---------------------------------------------------------------------------------

struct Stats {
  int contexts = 0;    // live contexts
  int handles = 0;     // open device handles
  int transfers = 0;   // allocated, not freed
  int pending = 0;     // submitted, not completed
  int lists = 0;       // device lists not freed
  int configs = 0;     // config descriptors not freed
  int deviceRefs = 0;  // references held on devices (lists and handles)
  int claims = 0;      // claimed interfaces
  std::uint64_t submits = 0;
  std::uint64_t cancels = 0;  // accepted cancellations
  std::uint64_t interrupts = 0;
  std::uint64_t eventPasses = 0;
  std::uint64_t callbacks = 0;
  std::uint64_t clearHalts = 0;  // libusb_clear_halt calls
  std::uint64_t dropped = 0;     // pending transfers that libusb_close dropped uncalled
};
Stats stats();
// Misuse seen since the last reset, one line each.
std::vector<std::string> violations();

}  // namespace fakeusb
