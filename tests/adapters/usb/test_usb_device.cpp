/*
 * Exercises a libusb bulk-transfer device adapter against a fake bus supplied by the FakeBus
 * fixture, with no real hardware. The fakeusb calls plug and unplug devices, inject one-shot or
 * lasting failures, hold or shorten OUT transfers, and record the writes and IN submit lengths
 * each device saw. The device runs its callbacks on its own event thread, so the tests use
 * eventually to wait for a condition and fail when it returns false. Receiver and WriteResult
 * record every callback under their own mutex so the test thread can read them. The cases cover
 * error mapping, open and matching, receiving, writing, loss and reconnection, close under races,
 * and enumeration.
 */
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <mutex>
#include <random>
#include <vector>

#include "adapters/usb/usb_device.h"
#include "tests/adapters/usb/usb_fixture.h"

namespace quellor::halvent {
namespace {

using fakeusb::Bytes;
using usbtest::armConfig;
using usbtest::armSpec;
using usbtest::eventually;
using usbtest::FakeBus;

// Shorthand for the std::error_code of a UsbError, so expectations can compare whole codes,
// category included.
std::error_code usb(UsbError e) {
  return make_error_code(e);
}

// ---- error category and the two status maps -------------------------------------------------

TEST(UsbErrorCategory, NamesAndTexts) {
  // Values 0 to 11 each have their own text, while 12, -1 and INT_MIN all read "unknown USB
  // error". The category must therefore accept any int, including the most negative one.
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "success"},
               {1, "USB device not found"},
               {2, "permission denied"},
               {3, "USB interface busy"},
               {4, "invalid argument"},
               {5, "USB device disconnected"},
               {6, "USB transfer timed out"},
               {7, "USB transfer cancelled"},
               {8, "USB endpoint stalled"},
               {9, "USB transfer overflow"},
               {10, "operation not supported"},
               {11, "USB I/O error"},
               {12, "unknown USB error"},
               {-1, "unknown USB error"},
               {INT_MIN, "unknown USB error"}};
  // Each value is checked for both its message and the category name.
  for (const auto& c : cases) {
    const std::error_code ec(c.value, usbErrorCategory());
    EXPECT_EQ(ec.message(), c.text) << c.value;
    EXPECT_STREQ(ec.category().name(), "halvent.usb");
  }
  // One instance: codes of equal value compare equal wherever they were made.
  EXPECT_EQ(&usb(UsbError::IoError).category(), &usbErrorCategory());
  // A code built from the raw value 1 in the same category equals the enum-made code, so the enum
  // value for DeviceNotFound must be 1.
  EXPECT_EQ(usb(UsbError::DeviceNotFound), std::error_code(1, usbErrorCategory()));
  EXPECT_EQ(usb(UsbError::DeviceNotFound), UsbError::DeviceNotFound);
  // std::error_code compares category as well as value, so the same 1 in system_category is a
  // different error.
  EXPECT_NE(usb(UsbError::DeviceNotFound), std::error_code(1, std::system_category()));
}

TEST(UsbErrorCategory, LibusbCodes) {
  // Several libusb results collapse into IoError (11): IO, NO_MEM and OTHER, and also any code
  // outside the list, such as -13, a positive 1 or INT_MAX.
  const struct {
    int code;
    int expected;  // -1: the empty error code
  } cases[] = {{LIBUSB_SUCCESS, -1},
               {LIBUSB_ERROR_IO, 11},
               {LIBUSB_ERROR_INVALID_PARAM, 4},
               {LIBUSB_ERROR_ACCESS, 2},
               {LIBUSB_ERROR_NO_DEVICE, 5},
               {LIBUSB_ERROR_NOT_FOUND, 1},
               {LIBUSB_ERROR_BUSY, 3},
               {LIBUSB_ERROR_TIMEOUT, 6},
               {LIBUSB_ERROR_OVERFLOW, 9},
               {LIBUSB_ERROR_PIPE, 8},
               {LIBUSB_ERROR_INTERRUPTED, 7},
               {LIBUSB_ERROR_NO_MEM, 11},
               {LIBUSB_ERROR_NOT_SUPPORTED, 10},
               {LIBUSB_ERROR_OTHER, 11},
               {-13, 11},
               {1, 11},
               {INT_MAX, 11}};
  for (const auto& c : cases) {
    const std::error_code ec = toUsbError(c.code);
    // Success maps to an empty code whose category is system_category, the same as a
    // default-constructed std::error_code, so it compares equal to {}.
    if (c.expected < 0) {
      EXPECT_FALSE(ec) << c.code;
      EXPECT_EQ(&ec.category(), &std::system_category());
    } else {
      EXPECT_EQ(ec, std::error_code(c.expected, usbErrorCategory())) << c.code;
    }
  }
}

TEST(UsbErrorCategory, TransferStates) {
  // Only COMPLETED means no error; a status past the listed ones (7) or a negative one falls to
  // IoError.
  const struct {
    int status;
    int expected;
  } cases[] = {{LIBUSB_TRANSFER_COMPLETED, -1},
               {LIBUSB_TRANSFER_ERROR, 11},
               {LIBUSB_TRANSFER_TIMED_OUT, 6},
               {LIBUSB_TRANSFER_CANCELLED, 7},
               {LIBUSB_TRANSFER_STALL, 8},
               {LIBUSB_TRANSFER_NO_DEVICE, 5},
               {LIBUSB_TRANSFER_OVERFLOW, 9},
               {7, 11},
               {-1, 11}};
  for (const auto& c : cases) {
    const std::error_code ec = toUsbTransferError(c.status);
    if (c.expected < 0) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(&ec.category(), &std::system_category());
    } else {
      EXPECT_EQ(ec, std::error_code(c.expected, usbErrorCategory())) << c.status;
    }
  }
}

TEST(UsbReconnectDeadline, SaturatesInsteadOfWrapping) {
  constexpr std::int64_t kMax = INT64_MAX;
  // Taken from the cases, the deadline is now plus interval_ms × 1,000,000 ns, clamped to
  // INT64_MAX. For example, now 1000 with 500 ms gives 1000 + 500,000,000. A negative interval
  // adds nothing (0, -5 gives 0). One millisecond past kMax - 10 clamps to kMax, as does an
  // interval whose product alone overflows (kMax / 1,000,000 + 1).
  const struct {
    std::int64_t now, interval_ms, expected;
  } cases[] = {{1000, 0, 1000},
               {1000, 500, 1000 + 500'000'000},
               {0, -5, 0},
               {kMax - 10, 1, kMax},
               {0, kMax / 1'000'000, kMax / 1'000'000 * 1'000'000},
               {1, kMax / 1'000'000 + 1, kMax},
               {5, kMax, kMax}};
  for (const auto& c : cases) {
    EXPECT_EQ(reconnectDeadlineNs(c.now, c.interval_ms), c.expected) << c.interval_ms;
  }
}

// ---- open -----------------------------------------------------------------------------------

using UsbOpen = FakeBus;

TEST_F(UsbOpen, RefusesBadConfigurationsBeforeCreatingAnything) {
  // Each edit breaks one field of an otherwise valid arm config: a zero vendor or product id, an
  // IN endpoint without the 0x80 direction bit, an OUT endpoint with it, transferCount outside
  // 1..32, or a negative reconnect interval.
  const std::function<void(UsbDeviceConfig&)> edits[] = {
      [](UsbDeviceConfig& c) { c.vendorId = 0; },
      [](UsbDeviceConfig& c) { c.productId = 0; },
      [](UsbDeviceConfig& c) { c.inEndpoint = 0x01; },
      [](UsbDeviceConfig& c) { c.outEndpoint = 0x81; },
      [](UsbDeviceConfig& c) { c.transferCount = 0; },
      [](UsbDeviceConfig& c) { c.transferCount = 33; },
      [](UsbDeviceConfig& c) { c.reconnectIntervalMs = -1; },
  };
  // The arm is plugged so that a refusal here cannot come from a missing device.
  fakeusb::plug(armSpec());
  fakeusb::failNextInit(LIBUSB_ERROR_OTHER);  // would show if a context were made
  for (const auto& edit : edits) {
    UsbDeviceConfig c = armConfig();
    edit(c);
    const auto device = UsbBulkDevice::open(c);
    ASSERT_FALSE(device);
    // Every edit must be refused with InvalidArgument, and never with the IoError the armed init
    // failure would produce.
    EXPECT_EQ(device.error(), UsbError::InvalidArgument);
  }
  // A count of 32 must be accepted, so the upper bound is inclusive. The init failure is re-armed
  // with 0 (LIBUSB_SUCCESS) so this open can succeed.
  UsbDeviceConfig edge = armConfig();
  edge.transferCount = 32;
  fakeusb::failNextInit(0);
  EXPECT_TRUE(UsbBulkDevice::open(edge));
}

// Each step arms one failure for the next open only: init NO_MEM maps to IoError, device list
// ACCESS maps to PermissionDenied.
TEST_F(UsbOpen, ContextAndListFailuresAreMapped) {
  fakeusb::plug(armSpec());
  fakeusb::failNextInit(LIBUSB_ERROR_NO_MEM);
  auto device = UsbBulkDevice::open(armConfig());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), UsbError::IoError);

  fakeusb::failNextDeviceList(LIBUSB_ERROR_ACCESS);
  device = UsbBulkDevice::open(armConfig());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), UsbError::PermissionDenied);

  // An allocation failure carries no libusb code, yet open still reports IoError.
  fakeusb::failNextAlloc();
  device = UsbBulkDevice::open(armConfig());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), UsbError::IoError);
}

// Which of several plugged devices an open took: the one that records the probe write.
int openedDevice(UsbBulkDevice& device, const std::vector<fakeusb::DeviceId>& ids) {
  // The probe is static so its byte stays valid for as long as the asynchronous transfer might
  // read it. The helper returns -1 if the write is refused, never completes, or no plugged device
  // recorded it.
  static const Bytes probe{0xAB};
  std::atomic<bool> done{false};
  if (!device.asyncWrite(probe, [&](const std::error_code&, std::size_t) { done = true; })) {
    return -1;
  }
  if (!eventually([&] { return done.load(); })) return -1;
  // The first id whose fake saw any write is the device this open took.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!fakeusb::writes(ids[i]).empty()) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(UsbOpen, MatchesIdsPortPathAndSerialInEnumerationOrder) {
  // other differs only in vendor id yet shares a's serial. a and b carry the arm ids and differ in
  // port path, serial and address, so each criterion can pick between them.
  fakeusb::DeviceSpec other = armSpec();
  other.vendorId = 0x1234;
  other.serialNumber = "A1";
  fakeusb::DeviceSpec a = armSpec();
  a.portPath = {1, 2, 3};
  a.serialNumber = "A1";
  a.deviceAddress = 5;
  fakeusb::DeviceSpec b = armSpec();
  b.portPath = {1, 2};
  b.serialNumber = "B22";
  b.deviceAddress = 6;
  const std::vector<fakeusb::DeviceId> ids = {fakeusb::plug(other), fakeusb::plug(a),
                                              fakeusb::plug(b)};
  const struct {
    std::string serial;
    std::vector<std::uint8_t> path;
    int expected;  // index into ids; -2 not found
  } cases[] = {
      {"", {}, 1},         // first with the ids
      {"B22", {}, 2},      // serial
      {"", {1, 2}, 2},     // port path, exact: [1,2] is not [1,2,3]
      {"", {1, 2, 3}, 1},  //
      {"", {1}, -2},       //
      {"B2", {}, -2},      // same length and bytes only
      {"B22", {1, 2}, 2},  //
      {"A1", {1, 2}, -2},  // both must hold
  };
  for (const auto& c : cases) {
    // The same three devices are plugged again on a fresh bus for each case, so ids in now belong
    // to this case and the probe search starts from no recorded writes.
    fakeusb::reset();
    std::vector<fakeusb::DeviceId> now = {fakeusb::plug(other), fakeusb::plug(a), fakeusb::plug(b)};
    UsbDeviceConfig config = armConfig();
    config.serialNumber = c.serial;
    config.portPath = c.path;
    auto device = UsbBulkDevice::open(config);
    if (c.expected == -2) {
      ASSERT_FALSE(device) << c.serial;
      EXPECT_EQ(device.error(), UsbError::DeviceNotFound) << c.serial;
      continue;
    }
    ASSERT_TRUE(device) << c.serial << " " << device.error().message();
    // state() returns an int, so it is compared with the enum cast to int.
    EXPECT_EQ((*device)->state(), static_cast<int>(UsbDeviceState::Connected));
    EXPECT_EQ(openedDevice(**device, now), c.expected) << c.serial;
  }
  (void)ids;
}

TEST_F(UsbOpen, ReportsTheLastFailureAndSkipsUnreadableDevices) {
  // Builds an arm spec whose open or claim fails with the given libusb code, 0 meaning no failure.
  const auto spec = [](int open, int claim, std::string serial = "") {
    fakeusb::DeviceSpec s = armSpec();
    s.openError = open;
    s.claimError = claim;
    s.serialNumber = std::move(serial);
    return s;
  };
  fakeusb::DeviceSpec no_descriptor = armSpec();
  no_descriptor.descriptorError = LIBUSB_ERROR_IO;
  fakeusb::DeviceSpec no_ports = armSpec();
  no_ports.portError = LIBUSB_ERROR_IO;
  fakeusb::DeviceSpec too_deep = armSpec();
  // Nine levels, one deeper than the eight the enumeration test shows a path can have, so such a
  // path can never be matched.
  too_deep.portPath = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    std::vector<fakeusb::DeviceSpec> bus;
    std::string serial;
    std::vector<std::uint8_t> path;
    UsbError expected;
  } cases[] = {
      {{}, "", {}, UsbError::DeviceNotFound},
      {{spec(LIBUSB_ERROR_ACCESS, 0)}, "", {}, UsbError::PermissionDenied},
      {{spec(0, LIBUSB_ERROR_BUSY)}, "", {}, UsbError::InterfaceBusy},
      {{spec(LIBUSB_ERROR_ACCESS, 0), spec(0, LIBUSB_ERROR_BUSY)}, "", {}, UsbError::InterfaceBusy},
      {{spec(0, LIBUSB_ERROR_BUSY), spec(LIBUSB_ERROR_ACCESS, 0)},
       "",
       {},
       UsbError::PermissionDenied},
      // A serial mismatch is no failure: the last error stays what it was.
      {{spec(0, 0, "X")}, "S1", {}, UsbError::DeviceNotFound},
      {{spec(LIBUSB_ERROR_ACCESS, 0), spec(0, 0, "X")}, "S1", {}, UsbError::PermissionDenied},
      {{spec(0, 0)}, "S1", {}, UsbError::DeviceNotFound},  // no serial string at all
      {{no_descriptor}, "", {}, UsbError::DeviceNotFound},
      {{no_ports}, "", {1}, UsbError::DeviceNotFound},
      {{too_deep}, "", {1, 2, 3, 4, 5, 6, 7, 8, 9}, UsbError::DeviceNotFound},
  };
  for (const auto& c : cases) {
    fakeusb::reset();
    for (const auto& s : c.bus) fakeusb::plug(s);
    UsbDeviceConfig config = armConfig();
    config.serialNumber = c.serial;
    config.portPath = c.path;
    const auto device = UsbBulkDevice::open(config);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), c.expected) << c.bus.size() << " " << c.serial;
    // A failed open must leave no fake handle or context behind, and the fake must have logged no
    // misuse.
    EXPECT_THAT(fakeusb::violations(), ::testing::IsEmpty());
    EXPECT_EQ(fakeusb::stats().handles, 0);
    EXPECT_EQ(fakeusb::stats().contexts, 0);
  }
}

TEST_F(UsbOpen, FindsTheBulkEndpointsOfAlternateSettingZero) {
  using fakeusb::InterfaceSpec;
  const struct {
    std::vector<InterfaceSpec> interfaces;
    int configError;
    bool ok;
    std::uint16_t in, out;
  } cases[] = {
      {{{0, 0, {{0x81, 2, 512}, {0x01, 2, 64}}}}, 0, true, 512, 64},
      // High-bandwidth bits above the size are masked off.
      {{{0, 0, {{0x81, 2, 0x1A00}, {0x01, 2, 0x0840}}}}, 0, true, 0x200, 0x40},
      // Only bulk endpoints count; the interrupt endpoint at 0x81 is skipped.
      {{{0, 0, {{0x81, 3, 64}, {0x01, 2, 64}}}}, 0, false, 0, 0},
      {{{0, 0, {{0x82, 2, 64}, {0x01, 2, 64}}}}, 0, false, 0, 0},
      {{{0, 0, {{0x81, 2, 64}}}}, 0, false, 0, 0},
      {{{0, 0, {{0x81, 2, 0}, {0x01, 2, 64}}}}, 0, false, 0, 0},   // size 0
      {{{1, 0, {{0x81, 2, 64}, {0x01, 2, 64}}}}, 0, false, 0, 0},  // no interface 0
      {{{0, 1, {{0x81, 2, 64}, {0x01, 2, 64}}}}, 0, false, 0, 0},  // alternate 1 only
      {{{0, 0, {}}, {0, 1, {{0x81, 2, 64}, {0x01, 2, 64}}}}, 0, false, 0, 0},
      {{{1, 0, {{0x81, 2, 64}}}, {0, 0, {{0x81, 2, 128}, {0x01, 2, 128}}}}, 0, true, 128, 128},
      {{{0, 0, {{0x81, 2, 64}, {0x01, 2, 64}}}}, LIBUSB_ERROR_NO_MEM, false, 0, 0},
  };
  for (const auto& c : cases) {
    fakeusb::reset();
    fakeusb::DeviceSpec s = armSpec();
    s.interfaces = c.interfaces;
    s.configError = c.configError;
    fakeusb::plug(s);
    auto device = UsbBulkDevice::open(armConfig());
    ASSERT_EQ(static_cast<bool>(device), c.ok) << c.in;
    if (!c.ok) {
      // A failing config descriptor read maps to IoError; every layout without usable endpoints is
      // InvalidArgument.
      EXPECT_EQ(device.error(), c.configError != 0 ? UsbError::IoError : UsbError::InvalidArgument);
      continue;
    }
    EXPECT_EQ((*device)->inMaxPacketSize(), c.in);
    EXPECT_EQ((*device)->outMaxPacketSize(), c.out);
  }
}

// ---- receiving ------------------------------------------------------------------------------

// A receiver that lends buffers of a fixed size from its own storage and records what arrives.
struct Receiver {
  // Storage defaults to one 512-byte block, and every lent buffer points at this same block.
  explicit Receiver(std::uint64_t size = 512) : storage(size) {}

  UsbBulkDevice::BufferProvider provider() {
    // Each lend raises token so callbacks can be matched to lends. When lending is off, an empty
    // UsbBorrowedBuffer is returned, which the device treats as no buffer. A nonzero lendSize
    // overrides the real size, letting a test claim more than the storage holds.
    return [this]() -> UsbBorrowedBuffer {
      const std::lock_guard<std::mutex> lock(m);
      if (!lending) return {};
      ++token;
      return {storage.data(), lendSize != 0 ? lendSize : storage.size(), token};
    };
  }
  UsbBulkDevice::ReceiveCallback callback() {
    return [this](const std::error_code& ec, UsbBorrowedBuffer b, std::size_t n) {
      const std::lock_guard<std::mutex> lock(m);
      errors.push_back(ec);
      at.push_back(std::chrono::steady_clock::now());
      tokens.push_back(b.token);
      // Bytes are copied only when the buffer has data, so a callback without a buffer records an
      // empty entry.
      data.emplace_back(b.data, b.data + (b.data != nullptr ? n : 0));
      ++calls;
    };
  }
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(m);
    return calls;
  }
  std::error_code error(std::size_t i) {
    const std::lock_guard<std::mutex> lock(m);
    return errors.at(i);
  }
  Bytes bytes(std::size_t i) {
    const std::lock_guard<std::mutex> lock(m);
    return data.at(i);
  }

  // m guards every field below, because provider and callback run on the device's event thread
  // while the test thread reads.
  std::mutex m;
  std::vector<std::uint8_t> storage;
  std::uint64_t lendSize = 0;
  bool lending = true;
  std::uint32_t token = 0;
  std::vector<std::error_code> errors;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<std::uint32_t> tokens;
  std::vector<Bytes> data;
  std::size_t calls = 0;
};

using UsbReceive = FakeBus;

TEST_F(UsbReceive, StartRules) {
  // A null provider or callback is InvalidArgument, a second start is InterfaceBusy, and a start
  // after close is DeviceDisconnected, with the state Closed.
  fakeusb::plug(armSpec());
  Receiver r;
  auto device = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(device);
  auto rc = (*device)->start(nullptr, r.callback());
  EXPECT_EQ(rc.error(), UsbError::InvalidArgument);
  rc = (*device)->start(r.provider(), nullptr);
  EXPECT_EQ(rc.error(), UsbError::InvalidArgument);
  EXPECT_TRUE((*device)->start(r.provider(), r.callback()));
  rc = (*device)->start(r.provider(), r.callback());
  EXPECT_EQ(rc.error(), UsbError::InterfaceBusy);
  (*device)->close();
  rc = (*device)->start(r.provider(), r.callback());
  EXPECT_EQ(rc.error(), UsbError::DeviceDisconnected);
  EXPECT_EQ((*device)->state(), static_cast<int>(UsbDeviceState::Closed));
}

TEST_F(UsbReceive, TransfersLandInLentBuffersAndCarryTheirErrors) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  fakeusb::queueIn(id, Bytes{1, 2, 3});  // waits: nothing is submitted before start
  // More than two event passes with the data queued prove the loop ran and still submitted nothing
  // before start.
  ASSERT_TRUE(eventually([] { return fakeusb::stats().eventPasses > 2; }));
  EXPECT_TRUE(fakeusb::inSubmitLengths(id).empty());
  ASSERT_TRUE(device.start(r.provider(), r.callback()));
  // The queued three bytes arrive as soon as the first IN transfer is submitted.
  ASSERT_TRUE(eventually([&] { return r.count() == 1; }));

  Bytes big(700);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // The next transfer is already in flight, so the refused submit is the one after it.
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 2; }));
  // Arms a failure for the next submit on IN endpoint 0x81 only.
  fakeusb::failNextSubmit(0x81, LIBUSB_ERROR_IO);
  fakeusb::queueIn(id, big);                                 // two transfers: 512 + 188
  fakeusb::queueIn(id, Bytes{9, 9}, LIBUSB_TRANSFER_ERROR);  // bytes with an error
  // Five callbacks: the 3 bytes, the first 512 of big, the refused submit, the remaining 188, and
  // the two bytes that came with a transfer error.
  ASSERT_TRUE(eventually([&] { return r.count() == 5; }));
  {
    const std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.data[0], (Bytes{1, 2, 3}));
    EXPECT_FALSE(r.errors[0]);
    EXPECT_EQ(r.data[1], Bytes(big.begin(), big.begin() + 512));
    // The refused submit is reported with its buffer and no bytes, then receiving goes on.
    EXPECT_EQ(r.errors[2], UsbError::IoError);
    EXPECT_EQ(r.data[2].size(), 0u);
    EXPECT_EQ(r.data[3], Bytes(big.begin() + 512, big.end()));
    // A LIBUSB_TRANSFER_ERROR completion maps to IoError, yet its bytes are still passed on.
    EXPECT_EQ(r.errors[4], UsbError::IoError);
    EXPECT_EQ(r.data[4], (Bytes{9, 9}));
  }
  // Every IN submit asks for the whole 512-byte lent buffer, not for the size of what is queued.
  EXPECT_THAT(fakeusb::inSubmitLengths(id), ::testing::Each(512));
  device.close();
  const UsbDeviceCounters c = device.counters();
  // After close, every IN transfer that was submitted has completed.
  EXPECT_EQ(c.inSubmitted, c.inCompleted);
  EXPECT_EQ(c.bytesReceived, 3u + 512u + 188u);  // the failed transfer's bytes are not counted
}

TEST_F(UsbReceive, NoBufferNoTransferAndOversizedBuffersAreRefused) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  // With lending off the provider yields no buffer, so start succeeds but nothing is submitted and
  // no callback runs.
  r.lending = false;
  ASSERT_TRUE((*opened)->start(r.provider(), r.callback()));
  ASSERT_TRUE(eventually([] { return fakeusb::stats().eventPasses > 3; }));
  EXPECT_EQ(r.count(), 0u);
  {
    const std::lock_guard<std::mutex> lock(r.m);
    r.lending = true;
    // A 2^31-byte claim on 512 bytes of storage must be refused before any transfer uses it.
    r.lendSize = 1ull << 31;
  }
  (*opened)->wake();
  ASSERT_TRUE(eventually([&] { return r.count() >= 1; }));
  {
    const std::lock_guard<std::mutex> lock(r.m);
    r.lending = false;
    // The oversized buffer comes back through the callback as InvalidArgument with no bytes.
    // Lending is turned off first so no further attempt adds entries, and no IN transfer was ever
    // submitted.
    EXPECT_EQ(r.errors[0], UsbError::InvalidArgument);
    EXPECT_TRUE(r.data[0].empty());
  }
  EXPECT_TRUE(fakeusb::inSubmitLengths(id).empty());
}

// ---- writing --------------------------------------------------------------------------------

struct WriteResult {
  std::mutex m;
  // Each completion's error and reported byte count, guarded by m because completions run on the
  // event thread.
  std::vector<std::pair<std::error_code, std::size_t>> calls;
  UsbBulkDevice::WriteCompletion callback() {
    return [this](const std::error_code& ec, std::size_t n) {
      const std::lock_guard<std::mutex> lock(m);
      calls.emplace_back(ec, n);
    };
  }
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(m);
    return calls.size();
  }
};

using UsbWrite = FakeBus;

TEST_F(UsbWrite, ZeroLengthPacketExactlyAfterANonZeroMultipleOfThePacketSize) {
  // A write whose length is a nonzero multiple of the packet size is followed by one zero-length
  // transfer. For example, 128 on a 64-byte packet gives {128, 0}. Any other length, including 0
  // itself, goes out as a single transfer.
  const struct {
    std::uint16_t packet;
    std::size_t length;
    std::vector<std::size_t> wire;  // transfer lengths the device sees
  } cases[] = {{64, 128, {128, 0}},    {64, 100, {100}}, {64, 64, {64, 0}},
               {64, 0, {0}},           {64, 63, {63}},   {512, 512, {512, 0}},
               {512, 1024, {1024, 0}}, {512, 320, {320}}};
  for (const auto& c : cases) {
    fakeusb::reset();
    // armSpec takes the packet size the fake's bulk endpoints report.
    const fakeusb::DeviceId id = fakeusb::plug(armSpec(c.packet));
    WriteResult done;
    auto device = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(device);
    const Bytes bytes(c.length, 0x5A);
    ASSERT_TRUE((*device)->asyncWrite(bytes, done.callback()));
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    std::vector<std::size_t> wire;
    for (const Bytes& w : fakeusb::writes(id)) wire.push_back(w.size());
    EXPECT_EQ(wire, c.wire) << c.packet << "/" << c.length;
    EXPECT_FALSE(done.calls[0].first);
    // The completion reports the data length alone, never counting the zero-length packet.
    EXPECT_EQ(done.calls[0].second, c.length);  // the zero-length packet adds nothing
  }
}

TEST_F(UsbWrite, OneWriteAtATimeAndFailuresReported) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec(64));
  WriteResult a, b;
  WriteResult c;
  WriteResult d;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  const Bytes first(10, 1), second(20, 2), big(128, 3);

  // holdOut keeps OUT transfers in the fake until releaseOut, so the first write is still in
  // flight when the second is tried.
  fakeusb::holdOut(id, true);
  ASSERT_TRUE(device.asyncWrite(first, a.callback()));
  const auto busy = device.asyncWrite(second, b.callback());
  // Only one write may be outstanding, and a second is refused at once with InterfaceBusy.
  EXPECT_EQ(busy.error(), UsbError::InterfaceBusy);
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(id) == 1; }));
  EXPECT_TRUE(fakeusb::releaseOut(id));
  ASSERT_TRUE(eventually([&] { return a.count() == 1; }));
  EXPECT_EQ(a.calls[0].second, 10u);
  EXPECT_EQ(b.count(), 0u);  // the refused write never completes
  EXPECT_EQ(fakeusb::writes(id), (std::vector<Bytes>{first}));

  // A short write reports what the device took.
  fakeusb::holdOut(id, false);
  // The fake completes the next write with only 7 of its 20 bytes; -1 ends the shortening
  // afterwards.
  fakeusb::shortenOut(id, 7);
  ASSERT_TRUE(device.asyncWrite(second, b.callback()));
  ASSERT_TRUE(eventually([&] { return b.count() == 1; }));
  fakeusb::shortenOut(id, -1);
  EXPECT_FALSE(b.calls[0].first);
  // A short write is still a success and reports what the device took.
  EXPECT_EQ(b.calls[0].second, 7u);

  // A refused submit returns its error and never completes.
  fakeusb::failNextSubmit(0x01, LIBUSB_ERROR_PIPE);
  // A refused submit returns its mapped error straight from asyncWrite, here PIPE to
  // EndpointStalled.
  EXPECT_EQ(device.asyncWrite(big, c.callback()).error(), UsbError::EndpointStalled);

  // A failing zero-length packet fails the write, with no bytes reported.
  fakeusb::holdOut(id, true);
  // 128 bytes on 64-byte packets need a zero-length packet, and that second submit is the one made
  // to fail after the data transfer is released.
  ASSERT_TRUE(device.asyncWrite(big, c.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(id) == 1; }));
  fakeusb::failNextSubmit(0x01, LIBUSB_ERROR_IO);
  EXPECT_TRUE(fakeusb::releaseOut(id));
  ASSERT_TRUE(eventually([&] { return c.count() == 1; }));
  EXPECT_EQ(c.calls[0].first, UsbError::IoError);
  // The failing zero-length packet fails the whole write with 0 bytes, although 128 were sent.
  EXPECT_EQ(c.calls[0].second, 0u);

  // A write that the device completes with an error reports 0 bytes.
  ASSERT_TRUE(device.asyncWrite(first, d.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(id) == 1; }));
  // The device completes the write with a stall after 4 bytes, and the completion reports 0, not
  // 4.
  EXPECT_TRUE(fakeusb::releaseOut(id, LIBUSB_TRANSFER_STALL, 4));
  ASSERT_TRUE(eventually([&] { return d.count() == 1; }));
  EXPECT_EQ(d.calls[0].first, UsbError::EndpointStalled);
  EXPECT_EQ(d.calls[0].second, 0u);

  const Bytes one(1);
  // A span claiming 2^31 bytes is refused with InvalidArgument. nullptr as the completion is
  // harmless because the write never starts.
  EXPECT_EQ(
      device.asyncWrite(std::span<const std::uint8_t>(one.data(), 1ull << 31), nullptr).error(),
      UsbError::InvalidArgument);
}

// ---- loss and reconnection ------------------------------------------------------------------

using UsbReconnect = FakeBus;

TEST_F(UsbReconnect, UnplugWithTransfersInFlightThenReplug) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  WriteResult w;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  std::atomic<int> lost{0}, back{0};
  // The disconnect observer hears DeviceDisconnected once per loss.
  device.setDisconnectCallback([&](const std::error_code& ec) {
    EXPECT_EQ(ec, UsbError::DeviceDisconnected);
    ++lost;
  });
  device.setReconnectCallback([&] { ++back; });
  ASSERT_TRUE(device.start(r.provider(), r.callback()));
  // Wait for the IN transfer to be in flight before the write, so both are outstanding when the
  // device goes.
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
  fakeusb::holdOut(id, true);
  const Bytes frame(40, 7);
  ASSERT_TRUE(device.asyncWrite(frame, w.callback()));

  const auto unplugged = std::chrono::steady_clock::now();
  fakeusb::unplug(id);
  // Both in-flight transfers complete once each with DeviceDisconnected, the write reporting 0
  // bytes.
  ASSERT_TRUE(eventually([&] { return w.count() == 1 && r.count() == 1; }));
  EXPECT_EQ(device.state(), static_cast<int>(UsbDeviceState::Reconnecting));
  EXPECT_EQ(w.calls[0].first, UsbError::DeviceDisconnected);
  EXPECT_EQ(w.calls[0].second, 0u);
  EXPECT_EQ(r.error(0), UsbError::DeviceDisconnected);
  // While Reconnecting, writes are refused synchronously.
  EXPECT_EQ(device.asyncWrite(frame, w.callback()).error(), UsbError::DeviceDisconnected);
  EXPECT_EQ(lost.load(), 1);

  fakeusb::holdOut(id, false);
  fakeusb::replug(id, 9);
  // The reconnect observer runs just after the state turns Connected.
  ASSERT_TRUE(eventually([&] {
    return device.state() == static_cast<int>(UsbDeviceState::Connected) && back.load() == 1;
  }));
  // The reopen comes no sooner than 20 ms after the unplug, so the reconnect interval is waited
  // out.
  EXPECT_GE(std::chrono::steady_clock::now() - unplugged, std::chrono::milliseconds(20));
  EXPECT_EQ(device.counters().reconnects, 1u);

  // Receiving resumes without a new start, and writes go out again.
  fakeusb::queueIn(id, Bytes{4, 5});
  ASSERT_TRUE(eventually([&] { return r.count() == 2; }));
  EXPECT_EQ(r.bytes(1), (Bytes{4, 5}));
  ASSERT_TRUE(device.asyncWrite(frame, w.callback()));
  ASSERT_TRUE(eventually([&] { return w.count() == 2; }));
  EXPECT_EQ(w.calls[1].second, frame.size());
}

TEST_F(UsbReconnect, FailedEventHandlingCountsAsALoss) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  ASSERT_TRUE(device.start(r.provider(), r.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
  // One failed event-handling pass is taken as a loss, the same as an unplug.
  fakeusb::failNextHandleEvents(LIBUSB_ERROR_IO);
  // The loss cancels the IN transfer; the device is still on the bus, so it is reopened.
  ASSERT_TRUE(eventually([&] { return device.counters().reconnects == 1; }));
  // Here the IN transfer ends as TransferCancelled rather than DeviceDisconnected, because the
  // device itself never left the bus.
  EXPECT_EQ(r.error(0), UsbError::TransferCancelled);
  EXPECT_EQ(device.state(), static_cast<int>(UsbDeviceState::Connected));
  fakeusb::queueIn(id, Bytes{1});
  ASSERT_TRUE(eventually([&] { return r.count() == 2; }));
}

TEST_F(UsbReconnect, WithoutAutoReconnectTheDeviceStaysDisconnected) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  UsbDeviceConfig config = armConfig();
  // With auto-reconnect off, a loss leaves the device Disconnected for good.
  config.autoReconnect = false;
  Receiver r;
  auto opened = UsbBulkDevice::open(config);
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->start(r.provider(), r.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
  fakeusb::unplug(id);
  ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
  fakeusb::replug(id);
  // More than five further passes give a reopen, if there were one, time to happen.
  const auto passes = fakeusb::stats().eventPasses;
  ASSERT_TRUE(eventually([&] { return fakeusb::stats().eventPasses > passes + 5; }));
  EXPECT_EQ((*opened)->state(), static_cast<int>(UsbDeviceState::Disconnected));
  EXPECT_EQ((*opened)->counters().reconnects, 0u);
}

// The owner's loss hook hears Noticed once per loss and Ongoing on every pass while the device
// stays lost (reopened or not), and nothing while it is Connected.
TEST_F(UsbReconnect, TheLossHookHearsEachLossAndEveryPassWhileLost) {
  for (const bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "reopened" : "stays disconnected");
    fakeusb::reset();
    const fakeusb::DeviceId id = fakeusb::plug(armSpec());
    UsbDeviceConfig config = armConfig();
    config.autoReconnect = autoReconnect;
    Receiver r;
    auto opened = UsbBulkDevice::open(config);
    ASSERT_TRUE(opened);
    UsbBulkDevice& device = **opened;
    std::mutex m;
    // Each entry records what was heard and the device state inside the hook.
    std::vector<std::pair<UsbLoss, int>> heard;  // with the state at the time
    const auto count = [&](UsbLoss what) -> std::size_t {
      const std::lock_guard<std::mutex> lock(m);
      return std::count_if(heard.begin(), heard.end(),
                           [&](const auto& h) { return h.first == what; });
    };
    ASSERT_TRUE(device.start(r.provider(), r.callback(), [&](UsbLoss what) {
      const std::lock_guard<std::mutex> lock(m);
      heard.emplace_back(what, device.state());
    }));
    ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
    // Two losses in a row check that recovery re-arms the hook's Noticed.
    for (std::uint64_t loss = 1; loss <= 2; ++loss) {
      fakeusb::unplug(id);
      ASSERT_TRUE(eventually([&] { return count(UsbLoss::Ongoing) >= 3; }));
      {
        const std::lock_guard<std::mutex> lock(m);
        // Noticed comes before any Ongoing, and every call sees the lost state, never Connected.
        ASSERT_EQ(heard.front().first, UsbLoss::Noticed);
        const int lost = static_cast<int>(autoReconnect ? UsbDeviceState::Reconnecting
                                                        : UsbDeviceState::Disconnected);
        for (const auto& h : heard) EXPECT_EQ(h.second, lost);
      }
      EXPECT_EQ(count(UsbLoss::Noticed), 1u);
      fakeusb::replug(id);
      // Without reopening, Ongoing keeps coming even after replug, so one loss is enough.
      if (!autoReconnect) {
        const std::size_t before = count(UsbLoss::Ongoing);
        EXPECT_TRUE(eventually([&] { return count(UsbLoss::Ongoing) > before + 3; }));
        break;
      }
      ASSERT_TRUE(eventually([&] { return device.counters().reconnects == loss; }));
      {
        const std::lock_guard<std::mutex> lock(m);
        // Cleared after recovery, so what follows must be silent while Connected.
        heard.clear();
      }
      const auto passes = fakeusb::stats().eventPasses;
      ASSERT_TRUE(eventually([&] { return fakeusb::stats().eventPasses > passes + 3; }));
      EXPECT_EQ(count(UsbLoss::Ongoing) + count(UsbLoss::Noticed), 0u);
    }
    device.close();
  }
}

TEST_F(UsbReconnect, ASubmitThatFindsTheDeviceGoneStartsTheLoss) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  // The first IN submit after start finds the device gone. The receive callback hears
  // DeviceDisconnected, and since the device is still plugged it is reopened.
  fakeusb::failNextSubmit(0x81, LIBUSB_ERROR_NO_DEVICE);
  ASSERT_TRUE((*opened)->start(r.provider(), r.callback()));
  ASSERT_TRUE(eventually([&] { return (*opened)->counters().reconnects == 1; }));
  EXPECT_EQ(r.error(0), UsbError::DeviceDisconnected);
  (void)id;
}

// ---- IN failures ----------------------------------------------------------------------------

// When the receive callback saw each failed transfer (neither success nor our own cancel).
std::vector<std::chrono::steady_clock::time_point> failureTimes(Receiver& r) {
  // Own cancellations are left out, since close and loss handling produce them deliberately.
  const std::lock_guard<std::mutex> lock(r.m);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (std::size_t i = 0; i < r.errors.size(); ++i) {
    if (r.errors[i] && r.errors[i] != UsbError::TransferCancelled) out.push_back(r.at[i]);
  }
  return out;
}

using UsbInFailure = FakeBus;

// A fault that fails every IN transfer for good: the next submit waits one event pass (10 ms), a
// halt is cleared, and five failures without a completed transfer between them are a loss.
TEST_F(UsbInFailure, APersistentFaultIsPacedThenClearedOrTakenAsALoss) {
  using std::chrono::milliseconds;
  // A stall fails once, its halt is cleared once, and receiving goes on with no reconnect. I/O
  // errors fail five times, become a loss, and are reopened after replug.
  const struct {
    const char* name;
    void (*fault)(fakeusb::DeviceId);
    std::size_t failures;  // in all, until receiving again
    std::uint64_t clearHalts;
    std::uint64_t reconnects;
  } cases[] = {
      {"stall", [](fakeusb::DeviceId id) { fakeusb::halt(id, 0x81); }, 1, 1, 0},
      // Some hosts report an unplug only as I/O errors on the stale handle.
      {"io errors", [](fakeusb::DeviceId id) { fakeusb::unplugAsIoErrors(id); }, 5, 0, 1},
  };
  for (const auto& c : cases) {
    fakeusb::reset();
    const fakeusb::DeviceId id = fakeusb::plug(armSpec());
    Receiver r;
    auto opened = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(opened);
    UsbBulkDevice& device = **opened;
    ASSERT_TRUE(device.start(r.provider(), r.callback()));
    ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
    const std::uint64_t passes = fakeusb::stats().eventPasses;
    c.fault(id);
    // After 80 ms there are between one and five failures and at most 40 event passes, so failed
    // transfers are paced rather than resubmitted in a tight loop.
    std::this_thread::sleep_for(milliseconds(80));
    const auto early = failureTimes(r);
    EXPECT_GE(early.size(), 1u) << c.name;
    EXPECT_LE(early.size(), 5u) << c.name;
    EXPECT_LE(fakeusb::stats().eventPasses - passes, 40u) << c.name;
    if (c.reconnects != 0) {
      ASSERT_TRUE(eventually([&] {
        return device.state() == static_cast<int>(UsbDeviceState::Reconnecting);
      })) << c.name;
      const auto times = failureTimes(r);
      ASSERT_EQ(times.size(), c.failures) << c.name;
      EXPECT_GE(times.back() - times.front(), milliseconds(40)) << c.name;  // four pauses
      // The device must be back on the bus before the reopen can find it.
      fakeusb::replug(id);
    }
    ASSERT_TRUE(eventually([&] {
      return device.state() == static_cast<int>(UsbDeviceState::Connected) &&
             device.counters().reconnects == c.reconnects;
    })) << c.name;
    // Fresh data after recovery proves receiving works again. The failure count is then rechecked
    // to show no new failures came in between.
    fakeusb::queueIn(id, Bytes{1, 2});
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard<std::mutex> lock(r.m);
      return !r.data.empty() && r.data.back() == Bytes{1, 2};
    })) << c.name;
    EXPECT_EQ(failureTimes(r).size(), c.failures) << c.name;
    // Only the stall case clears a halt.
    EXPECT_EQ(fakeusb::stats().clearHalts, c.clearHalts) << c.name;
    device.close();
  }
}

TEST_F(UsbInFailure, ACompletedTransferEndsTheRunOfFailures) {
  // Four failures, data, four more: never five in a row, so the device stays Connected.
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  ASSERT_TRUE(device.start(r.provider(), r.callback()));
  for (int i = 0; i < 4; ++i) fakeusb::queueIn(id, Bytes{1}, LIBUSB_TRANSFER_ERROR);
  fakeusb::queueIn(id, Bytes{2});
  for (int i = 0; i < 4; ++i) fakeusb::queueIn(id, Bytes{3}, LIBUSB_TRANSFER_ERROR);
  fakeusb::queueIn(id, Bytes{4});
  // Ten callbacks: eight failures and two data transfers.
  ASSERT_TRUE(eventually([&] { return r.count() == 10; }));
  EXPECT_EQ(failureTimes(r).size(), 8u);
  EXPECT_EQ(device.state(), static_cast<int>(UsbDeviceState::Connected));
  EXPECT_EQ(device.counters().reconnects, 0u);
  EXPECT_EQ(r.bytes(9), Bytes{4});
}

// ---- close ----------------------------------------------------------------------------------

using UsbClose = FakeBus;

// Starts `device` on the plugged arm `id` and leaves an IN transfer and a write of `frame` in
// flight, the write held by the fake.
void startWithAWriteInFlight(fakeusb::DeviceId id, UsbBulkDevice& device, Receiver& r,
                             WriteResult& w, const Bytes& frame) {
  // Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop on
  // failure.
  ASSERT_TRUE(device.start(r.provider(), r.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() == 1; }));
  fakeusb::holdOut(id, true);
  ASSERT_TRUE(device.asyncWrite(frame, w.callback()));
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(id) == 1; }));
}

TEST_F(UsbClose, CancelsWhatIsInFlightAndCompletesEverythingOnce) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  WriteResult w;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  const Bytes frame(512, 1);  // a zero-length packet would follow
  ASSERT_NO_FATAL_FAILURE(startWithAWriteInFlight(id, device, r, w, frame));
  device.close();
  // close returns with both transfers already completed, since their callbacks are checked right
  // after with no waiting.
  EXPECT_EQ(device.state(), static_cast<int>(UsbDeviceState::Closed));
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.error(0), UsbError::TransferCancelled);
  ASSERT_EQ(w.count(), 1u);
  EXPECT_EQ(w.calls[0].first, UsbError::TransferCancelled);
  // Both cancellations are counted, and the fake's context is gone once close returns.
  EXPECT_EQ(device.counters().cancelled, 2u);
  EXPECT_EQ(fakeusb::stats().contexts, 0);  // everything was freed
  // A second close is allowed, and writes after close are refused with DeviceDisconnected.
  device.close();
  EXPECT_EQ(device.asyncWrite(frame, w.callback()).error(), UsbError::DeviceDisconnected);
}

TEST_F(UsbClose, FromTheEventThreadAndFromTwoThreadsAtOnce) {
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  {
    std::atomic<int> calls{0};
    auto opened = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(opened);
    UsbBulkDevice* device = opened->get();
    ASSERT_TRUE(device->start(
        [] {
          // Static storage stays valid after the provider returns and across rounds.
          static std::uint8_t buffer[512];
          return UsbBorrowedBuffer{buffer, sizeof(buffer), 1};
        },
        [&](const std::error_code&, UsbBorrowedBuffer, std::size_t) {
          ++calls;
          device->close();  // on the event thread: stops, the destructor joins and frees
        }));
    fakeusb::queueIn(id, Bytes{1});
    // The callback counts itself before it closes, so wait for the close to finish.
    ASSERT_TRUE(
        eventually([&] { return device->state() == static_cast<int>(UsbDeviceState::Closed); }));
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_EQ(fakeusb::stats().contexts, 0);

  // Fifty rounds of two threads closing at once. Each must return, free everything, and deliver at
  // most the one cancelled IN callback.
  for (int round = 0; round < 50; ++round) {
    Receiver r;
    auto opened = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->start(r.provider(), r.callback()));
    std::thread other([&] { (*opened)->close(); });
    (*opened)->close();
    other.join();
    EXPECT_EQ(fakeusb::stats().contexts, 0);
    EXPECT_LE(r.count(), 1u);
  }
}

// A watchdog for tests that would hang: ends the process when the work is not done in time.
class Watchdog {
 public:
  // The thread waits up to the given seconds for done_. The predicate form of wait_for ignores
  // spurious wakeups, and a timeout with done_ still false aborts the process instead of letting
  // the test block forever.
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(m_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the test hung\n");
            std::abort();
          }
        }) {}
  // done_ is set under the mutex before the notify, so the waiting thread cannot miss it. The join
  // then ensures the thread no longer touches the members.
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so the mutex, condition variable and flag already exist when the thread starts
  // using them.
  std::thread thread_;
};

// Makes every submit of the fake sleep a seeded random 0 to max_us microseconds first, so that
// a close on another thread often meets a submit half done; uninstalled at the end of scope.
class SubmitJitter {
 public:
  // max_us must be positive, since it is the modulus. Delays run from 0 to max_us - 1
  // microseconds, and the endpoint argument is ignored.
  SubmitJitter(unsigned seed, int max_us) : rng_(seed) {
    fakeusb::setSubmitHook([this, max_us](std::uint8_t) {
      int us = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Submits can come from several threads, so the generator is drawn under the mutex.
        us = static_cast<int>(rng_() % static_cast<unsigned>(max_us));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    });
  }
  // The hook captures this, so it is removed before the object goes away, and later tests run
  // without delays.
  ~SubmitJitter() { fakeusb::setSubmitHook(nullptr); }
  // Copies would share a hook that points at the original, so copying is disallowed.
  SubmitJitter(const SubmitJitter&) = delete;
  SubmitJitter& operator=(const SubmitJitter&) = delete;

 private:
  std::mt19937 rng_;
  std::mutex mutex_;
};

TEST_F(UsbClose, NeverHangsWhenSubmitsRaceIt) {
  // The fake's submit sleeps a little before taking effect, so that close often sweeps the
  // transfers while an IN transfer or a zero-length packet is being submitted. The device is
  // silent and never takes a zero-length packet: a submit that close missed would never
  // complete.
  fakeusb::holdZeroLengthOut(fakeusb::plug(armSpec(64)), true);
  SubmitJitter jitter(7, 60);
  const Watchdog watchdog(120);
  const Bytes frame(64, 1);  // one packet: a zero-length packet follows
  constexpr int kCycles = 2000;
  for (int i = 0; i < kCycles; ++i) {
    std::atomic<int> received{0}, written{0};
    std::uint8_t buffer[64];
    auto opened = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(opened);
    UsbBulkDevice& device = **opened;
    ASSERT_TRUE(
        device.start([&] { return UsbBorrowedBuffer{buffer, sizeof(buffer), 1}; },
                     [&](const std::error_code&, UsbBorrowedBuffer, std::size_t) { ++received; }));
    // Only an accepted write owes exactly one completion.
    const bool writing =
        device.asyncWrite(frame, [&](const std::error_code&, std::size_t) { ++written; })
            .has_value();
    // Every third cycle adds up to 49 µs of delay, shifting where close lands within the submits.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    // Even cycles close on the test thread, odd ones on a thread joined at once.
    if (i % 2 == 0) {
      device.close();
    } else {
      std::thread other([&] { device.close(); });
      other.join();
    }
    const UsbDeviceCounters c = device.counters();
    // Every submitted IN transfer has completed, with one receive callback each, by the time close
    // returns.
    ASSERT_EQ(static_cast<std::uint64_t>(received.load()), c.inSubmitted) << i;
    ASSERT_EQ(c.inCompleted, c.inSubmitted) << i;
    ASSERT_EQ(written.load(), writing ? 1 : 0) << i;
  }
}

TEST_F(UsbClose, AFailingEventLoopPausesAndCloseGivesUpWhatCannotComplete) {
  // Event handling fails for good, so the cancelled transfers can never complete.
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  Receiver r;
  WriteResult w;
  auto opened = UsbBulkDevice::open(armConfig());
  ASSERT_TRUE(opened);
  UsbBulkDevice& device = **opened;
  ASSERT_NO_FATAL_FAILURE(startWithAWriteInFlight(id, device, r, w, Bytes(40, 7)));
  const Watchdog watchdog(60);
  const std::uint64_t passes = fakeusb::stats().eventPasses;
  // Event handling now fails on every pass, not just once.
  fakeusb::failHandleEvents(LIBUSB_ERROR_IO);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // At most 10 passes in 80 ms: the failing loop pauses between passes instead of spinning.
  EXPECT_LE(fakeusb::stats().eventPasses - passes, 10u);  // one pass per pause, no spinning
  // The device never returns to Connected, because every pass fails and keeps the loss going.
  EXPECT_EQ(device.state(), static_cast<int>(UsbDeviceState::Reconnecting));
  device.close();
  // Each owner got its buffer and its write back, as cancelled; libusb_close dropped both.
  EXPECT_EQ(device.counters().abandoned, 2u);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.error(0), UsbError::TransferCancelled);
  ASSERT_EQ(w.count(), 1u);
  EXPECT_EQ(w.calls[0].first, UsbError::TransferCancelled);
  EXPECT_EQ(w.calls[0].second, 0u);
  EXPECT_EQ(fakeusb::stats().dropped, 2u);
  // Event handling is set back to succeeding, so the fake works again for later tests.
  fakeusb::failHandleEvents(0);
}

TEST_F(UsbClose, WritesAndWakesFromAnotherThreadRaceCloseSafely) {
  // A writer thread keeps writing and waking while the test thread closes; the fake's submit
  // pauses a little, so close often runs while a write is being submitted.
  fakeusb::plug(armSpec(64));
  SubmitJitter jitter(11, 30);
  const Watchdog watchdog(120);
  for (int round = 0; round < 200; ++round) {
    auto opened = UsbBulkDevice::open(armConfig());
    ASSERT_TRUE(opened);
    UsbBulkDevice& device = **opened;
    std::atomic<int> accepted{0}, completed{0};
    std::atomic<bool> closed{false};
    const Bytes frame(16, static_cast<std::uint8_t>(round));
    // The writer writes and wakes until told the close is done. Its last write must then be
    // refused.
    std::thread writer([&] {
      const auto done = [&](const std::error_code&, std::size_t) { ++completed; };
      while (!closed.load()) {
        if (device.asyncWrite(frame, done)) ++accepted;
        device.wake();
      }
      EXPECT_EQ(device.asyncWrite(frame, done).error(), UsbError::DeviceDisconnected);
      device.wake();
    });
    // A delay of 0 to 149 µs varies when close lands among the writer's submits.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 150));
    device.close();
    // Set only after close returns, so the writer's final attempt is sure to see the closed
    // device.
    closed = true;
    writer.join();
    // Every accepted write completes exactly once, even when close races its submit.
    EXPECT_EQ(completed.load(), accepted.load()) << round;
    ASSERT_THAT(fakeusb::violations(), ::testing::IsEmpty()) << round;
  }
}

// ---- enumeration ----------------------------------------------------------------------------

using UsbEnumerate = FakeBus;

TEST_F(UsbEnumerate, ListsEveryDeviceWithWhatCanBeRead) {
  fakeusb::DeviceSpec arm = armSpec();
  arm.manufacturer = "Maker";
  arm.product = "Arm \xC3\xA9";  // outside ASCII: "?" per byte
  arm.serialNumber = "SN 1/2";
  arm.portPath = {3, 1};
  arm.busNumber = 2;
  arm.deviceAddress = 17;
  fakeusb::DeviceSpec locked = armSpec();
  locked.vendorId = 0x1111;
  locked.productId = 0x2222;
  locked.product = "Locked";
  // A device that cannot be opened is still listed with its ids, but with no strings.
  locked.openError = LIBUSB_ERROR_ACCESS;
  fakeusb::DeviceSpec deep = armSpec();
  deep.portPath = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  deep.serialNumber = "D";
  // The string read fails, so the serial is empty; the path is empty because it is too deep.
  deep.stringError = LIBUSB_ERROR_IO;
  fakeusb::DeviceSpec root = armSpec();
  root.portPath = {};
  fakeusb::plug(arm);
  fakeusb::plug(locked);
  fakeusb::plug(deep);
  fakeusb::plug(root);

  // Entries come back in the order the fake enumerates them, which is the order they were plugged.
  const auto entries = enumerateUsbDevices();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  const UsbDeviceEntry& a = (*entries)[0];
  EXPECT_EQ(a.vendorId, 0x2FE3);
  EXPECT_EQ(a.productId, 0x5156);
  EXPECT_EQ(a.busNumber, 2);
  EXPECT_EQ(a.deviceAddress, 17);
  EXPECT_EQ(a.portPath, (std::vector<std::uint8_t>{3, 1}));
  EXPECT_EQ(a.manufacturer, "Maker");
  EXPECT_EQ(a.product, "Arm ??");
  EXPECT_EQ(a.serialNumber, "SN 1/2");
  const UsbDeviceEntry& b = (*entries)[1];
  EXPECT_EQ(b.vendorId, 0x1111);
  EXPECT_TRUE(b.manufacturer.empty() && b.product.empty() && b.serialNumber.empty());
  EXPECT_TRUE((*entries)[2].portPath.empty());  // deeper than 8: no path
  EXPECT_TRUE((*entries)[2].serialNumber.empty());
  EXPECT_TRUE((*entries)[3].portPath.empty());

  // A null handle yields an empty string rather than a failure.
  EXPECT_EQ(readStringDescriptor(nullptr, 1), "");
}

TEST_F(UsbEnumerate, FailuresAreMapped) {
  fakeusb::plug(armSpec());
  // Init and device-list failures are mapped just as open maps them, here NO_MEM to IoError.
  fakeusb::failNextInit(LIBUSB_ERROR_NO_MEM);
  auto entries = enumerateUsbDevices();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), UsbError::IoError);
  fakeusb::failNextDeviceList(LIBUSB_ERROR_NO_MEM);
  entries = enumerateUsbDevices();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), UsbError::IoError);
  // An empty bus is a success with an empty list, not DeviceNotFound.
  fakeusb::reset();
  entries = enumerateUsbDevices();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace quellor::halvent
