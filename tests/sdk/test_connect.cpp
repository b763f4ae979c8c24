/*
 * Tests how a caller reaches an arm: the text of each connection error, how selection outcomes and
 * USB error codes map to ConnectError, how port texts and device URIs are read, and the entry
 * points Arm::create, Arm::connectDevice, Arm::connectBySelector and Arm::connect. Arm::create
 * reports through stderr, so its tests capture that stream. Each refusal writes one whole line and
 * returns null, and successful runs against the simulated arm over UDP or a pseudo-terminal write
 * nothing. The other entry points return a ConnectResult whose error, message, cause, device and
 * matches are checked. Where a selection outcome needs candidates, DiscoveryHooks supply the
 * enumeration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adapters/usb/usb_error.h"
#include "link/messages/qrv_messages.h"
#include "sdk/arm.h"
#include "sdk/connect.h"
#include "sim/sim_arm.h"
#include "tests/sdk/test_connect_capture.h"

namespace tavrel {
namespace {

using connect_test::StderrCapture;
using quellor::halvent::UsbError;

// Message type ids used to count the requests the simulated arm records.
constexpr std::uint16_t kReleaseLease = qrv_msg_release_control_lease_request_type;
constexpr std::uint16_t kSetArmMode = qrv_msg_set_arm_mode_request_type;

// Whole milliseconds since start on the steady clock, truncated by the cast.
std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Codes 0 to 11 each have their own text. 12 and -1, though cast to ConnectError, fall to the
// unknown-error text.
TEST(ConnectTexts, EveryCodeAndAnUnknownOne) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "USB device permission denied"},
      {6, "USB interface is busy"},
      {7, "USB device disconnected"},
      {8, "incompatible device"},
      {9, "device control is unavailable"},
      {10, "transport connection failed"},
      {11, "protocol connection failed"},
      {12, "unknown connection error"},
      {-1, "unknown connection error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(connectErrorMessage(static_cast<ConnectError>(c.code)), c.text) << c.code;
}

// TimedOut is reported as DeviceNotFound, and any value outside the listed ones, such as 6 or -1,
// as ProtocolFailed.
TEST(ConnectTexts, SelectionOutcomes) {
  using D = DiscoveryError;
  using E = ConnectError;
  const struct {
    D selection;
    E error;
  } cases[] = {
      {D::None, E::None},
      {D::EnumerationFailed, E::EnumerationFailed},
      {D::InvalidSelector, E::InvalidSelector},
      {D::DeviceNotFound, E::DeviceNotFound},
      {D::MultipleMatches, E::MultipleMatches},
      {D::TimedOut, E::DeviceNotFound},
      {static_cast<D>(6), E::ProtocolFailed},
      {static_cast<D>(-1), E::ProtocolFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectErrorFromSelection(c.selection), c.error) << static_cast<int>(c.selection);
}

// The port is read as strtoul reads it: leading whitespace and one '+' are skipped, reading stops
// at the first non-digit, and at least one digit is needed. A result above 65535 or beyond the
// conversion's range is refused. A leading '-' negates modulo 2^64 where unsigned long has 64
// bits: "-1" becomes 2^64−1 and is refused, while "-18446744073709551615" becomes 1.
TEST(ConnectUri, PortTextsReadLikeStrtoul) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"5080", 5080},
      {" 5080", 5080},
      {"\t\n 7", 7},
      {"+5080", 5080},
      {"5080abc", 5080},
      {"0", 0},
      {"00065535", 65535},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},                    // wraps to the largest value
      {"-18446744073709551615", 1},            // wraps all the way round to 1
      {"99999999999999999999", std::nullopt},  // beyond the conversion's range
      {"0x10", 0},                             // decimal: reading stops at the x
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortText(c.text), c.port) << "'" << c.text << "'";
}

TEST(ConnectUri, SchemesTargetsAndRefusals) {
  using S = DeviceUri::Scheme;
  const struct {
    const char* uri;
    S scheme;
    const char* target;
    std::uint16_t port;
    const char* refusal;
  } cases[] = {
      {"usb://", S::Usb, "", 0, ""},
      {"usb://2fe3:5156/ABC", S::Usb, "", 0, ""},
      {"usb:/", S::Refused, "", 0, "Arm::create: unknown URI scheme 'usb:/'\n"},
      {"USB://", S::Refused, "", 0, "Arm::create: unknown URI scheme 'USB://'\n"},
      {"tcp://x", S::Refused, "", 0, "Arm::create: unknown URI scheme 'tcp://x'\n"},
      {"", S::Refused, "", 0, "Arm::create: unknown URI scheme ''\n"},
      {"serial:///dev/ttyACM0", S::Serial, "/dev/ttyACM0", 0, ""},
      {"serial://COM3", S::Serial, "COM3", 0, ""},
      {"serial://", S::Refused, "", 0, "Arm::create: empty serial path\n"},
      {"serial:/", S::Refused, "", 0, "Arm::create: unknown URI scheme 'serial:/'\n"},
      {"udp://127.0.0.1", S::Udp, "127.0.0.1", 5080, ""},
      {"udp://127.0.0.1:6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1: 6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:+6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:6000abc", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:0", S::Udp, "127.0.0.1", 0, ""},
      {"udp://::1:7", S::Udp, "::1", 7, ""},  // split at the last colon
      {"udp://", S::Refused, "", 0, "Arm::create: empty host in 'udp://'\n"},
      {"udp://:5080", S::Refused, "", 0, "Arm::create: empty host in 'udp://:5080'\n"},
      {"udp://h:", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:'\n"},
      {"udp://h:abc", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:abc'\n"},
      {"udp://h:65536", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:65536'\n"},
      {"udp://h:-1", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:-1'\n"},
      // The port is read before the host is looked at.
      {"udp://:", S::Refused, "", 0, "Arm::create: invalid port in 'udp://:'\n"},
  };
  // On refusal, target stays empty and port 0, as every Refused row checks.
  for (const auto& c : cases) {
    const DeviceUri u = parseDeviceUri(c.uri);
    EXPECT_EQ(u.scheme, c.scheme) << c.uri;
    EXPECT_EQ(u.target, c.target) << c.uri;
    EXPECT_EQ(u.port, c.port) << c.uri;
    EXPECT_EQ(u.refusal, c.refusal) << c.uri;
  }
}

// Only codes in the USB category are mapped by name, and DeviceNotFound counts as a disconnect.
// Success, an empty code or any code in another category gives TransportFailed.
TEST(ConnectTexts, UsbErrorsByValueAndCategory) {
  const struct {
    std::error_code code;
    ConnectError error;
  } cases[] = {
      {UsbError::PermissionDenied, ConnectError::PermissionDenied},
      {UsbError::InterfaceBusy, ConnectError::InterfaceBusy},
      {UsbError::DeviceDisconnected, ConnectError::DeviceDisconnected},
      {UsbError::DeviceNotFound,
       ConnectError::DeviceDisconnected},  // gone between discovery and open
      {UsbError::IoError, ConnectError::TransportFailed},
      {UsbError::TransferTimedOut, ConnectError::TransportFailed},
      {UsbError::Success, ConnectError::TransportFailed},
      {std::error_code(), ConnectError::TransportFailed},
      // The same numbers in another category are not USB errors.
      {std::error_code(2, std::generic_category()), ConnectError::TransportFailed},
      {std::error_code(3, std::system_category()), ConnectError::TransportFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectErrorFromUsbError(c.code), c.error) << c.code.message();
}

// ---------------------------------------------------------------------------------------------
// Arm::create

// Every URI refused before a connection exists writes exactly one line and returns nothing.
TEST(ConnectCreate, RefusalsWriteTheirLine) {
  // This line is written when the transport cannot be opened; the last two rows get that far.
  const std::string setup_failed =
      "Arm::create failed: Quellor direct transport setup failed (endpoint=9)\n";
  const struct {
    std::string uri;
    std::string line;
  } cases[] = {
      // No USB device is attached to this machine.
      {"usb://", "Arm::create: USB device not found for 'usb://'\n"},
      {"usb://2fe3:5156/SN-1", "Arm::create: USB device not found for 'usb://2fe3:5156/SN-1'\n"},
      {"usb://2fe3", "Arm::create: invalid USB URI for 'usb://2fe3'\n"},
      {"usb://2fe3:5156?port=0", "Arm::create: invalid USB URI for 'usb://2fe3:5156?port=0'\n"},
      {"serial://", "Arm::create: empty serial path\n"},
      {"udp://", "Arm::create: empty host in 'udp://'\n"},
      {"udp://:5080", "Arm::create: empty host in 'udp://:5080'\n"},
      {"udp://127.0.0.1:", "Arm::create: invalid port in 'udp://127.0.0.1:'\n"},
      {"udp://127.0.0.1:abc", "Arm::create: invalid port in 'udp://127.0.0.1:abc'\n"},
      {"udp://127.0.0.1:65536", "Arm::create: invalid port in 'udp://127.0.0.1:65536'\n"},
      {"udp://127.0.0.1:-1", "Arm::create: invalid port in 'udp://127.0.0.1:-1'\n"},
      {"USB://", "Arm::create: unknown URI scheme 'USB://'\n"},
      {"tcp://x", "Arm::create: unknown URI scheme 'tcp://x'\n"},
      {"", "Arm::create: unknown URI scheme ''\n"},
      {"serial:/", "Arm::create: unknown URI scheme 'serial:/'\n"},
      // These get as far as opening the transport.
      {"serial:///dev/tavrel-no-such-port", setup_failed},
      {"udp://no-such-host.invalid:5080", setup_failed},
  };
  // Each case gets a fresh capture, so its stderr is compared alone: exactly its own line, and a
  // null Arm.
  for (const auto& c : cases) {
    StderrCapture capture;
    const std::unique_ptr<Arm> arm = Arm::create(c.uri);
    EXPECT_EQ(capture.take(), c.line) << c.uri;
    EXPECT_EQ(arm, nullptr) << c.uri;
  }
}

// Each line is written with one call, so lines of concurrent callers never mix.
TEST(ConnectCreate, LinesOfConcurrentCallsStayWhole) {
  // The 3006-character URI makes one of the two lines long. Each captured line must still match
  // one of the two in full.
  const std::string long_uri = "tcp://" + std::string(3000, 'x');
  const std::string lines[] = {"Arm::create: unknown URI scheme '" + long_uri + "'",
                               "Arm::create: invalid port in 'udp://h:abc'"};
  constexpr int kThreads = 4;
  constexpr int kCalls = 100;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // (i + t) % 2 alternates between the two URIs, so every thread writes both lines: 4 × 100 =
      // 400 lines in all.
      for (int i = 0; i < kCalls; ++i) (void)Arm::create((i + t) % 2 ? long_uri : "udp://h:abc");
    });
  for (auto& t : threads) t.join();
  std::istringstream text(capture.take());
  int count = 0;
  // Any line that is not exactly one of the two, such as a mix of both, fails the test, and only
  // its first 80 characters are printed.
  for (std::string line; std::getline(text, line); ++count)
    ASSERT_TRUE(line == lines[0] || line == lines[1]) << line.substr(0, 80);
  EXPECT_EQ(count, kThreads * kCalls);
}

// Nothing serves the pseudo-terminal's master side, so the identity request is never acknowledged
// (link=-31) and Arm::create returns null.
TEST(ConnectCreate, PtyWhereNobodyAnswers) {
  sim::Pty pty;
  ASSERT_TRUE(sim::openPty(&pty));
  StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<Arm> arm = Arm::create("serial://" + pty.slave_path);
  const std::int64_t ms = msSince(start);
  EXPECT_EQ(capture.take(),
            "Arm::create failed: GetDeviceInfo failed (endpoint=9, domain=0, link=-31)\n");
  EXPECT_EQ(arm, nullptr);
  // The link gave up after its retries, well before the request's own 1,000 ms time-out.
  EXPECT_LT(ms, 1000);
  // Records the measured time in the test report.
  RecordProperty("elapsed_ms", std::to_string(ms));
  sim::closePty(&pty);
}

// A zero byte in a host or a path fails like a host or a path that does not exist: the part
// before it is never bound or opened, so nothing waits for a device.
TEST(ConnectCreate, ZeroByteInAHostOrPathFailsAtOnce) {
  sim::Pty pty;
  ASSERT_TRUE(sim::openPty(&pty));
  // The std::string holds the zero byte, so each URI reaches Arm::create with it intact. In the
  // first URI, the part before the zero is an existing pseudo-terminal path.
  const std::string zero(1, '\0');
  for (const std::string& uri :
       {"serial://" + pty.slave_path + zero + "x", "udp://127.0.0.1" + zero + ".5:0"}) {
    StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<Arm> arm = Arm::create(uri);
    const std::int64_t ms = msSince(start);
    // Both URIs fail as a transport setup failure within 500 ms. Failure messages print only the
    // URI's first 12 characters.
    EXPECT_EQ(capture.take(),
              "Arm::create failed: Quellor direct transport setup failed (endpoint=9)\n")
        << uri.substr(0, 12);
    EXPECT_EQ(arm, nullptr);
    EXPECT_LT(ms, 500) << uri.substr(0, 12);
  }
  sim::closePty(&pty);
}

// The port is the system's choice, so no other process can hold it.
TEST(ConnectCreate, UdpWithNoDevice) {
  StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<Arm> arm = Arm::create("udp://127.0.0.1:0");
  const std::int64_t ms = msSince(start);
  EXPECT_EQ(arm, nullptr);
  // Nothing is sent before the device speaks, so the request runs out its 1,000 ms.
  EXPECT_EQ(capture.take(),
            "Arm::create failed: GetDeviceInfo failed (endpoint=10, domain=0, link=0)\n");
  EXPECT_GE(ms, 999);  // time-outs run on a whole-millisecond clock
  RecordProperty("elapsed_ms", std::to_string(ms));
}

// A connection that ends Ready: enable and disable reach the device, and dropping the Arm
// releases the lease.
void exercise(std::unique_ptr<Arm> arm, sim::SimArm& sim) {
  // When no Arm was made, ASSERT_NE in this void helper ends the helper, not the whole test.
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
  EXPECT_EQ(arm->deviceInfo().serial_number, "SIM-0001");
  // Counting from the current value leaves out the handshake's own requests: enable and disable
  // must add exactly two SetArmMode requests.
  const std::size_t modes = sim.countRequests(kSetArmMode);
  arm->enable();
  arm->disable();
  EXPECT_EQ(sim.countRequests(kSetArmMode), modes + 2);
  // No release is sent before the Arm is dropped, and exactly one after. exercise owns the Arm, so
  // reset destroys it.
  EXPECT_EQ(sim.countRequests(kReleaseLease), 0u);
  arm.reset();
  EXPECT_EQ(sim.countRequests(kReleaseLease), 1u);
}

// The connection binds a port of the system's choice, which the arm finds among this process's
// sockets: no port is picked beforehand that another process could take.
TEST(ConnectCreate, UdpToTheSimulatedArm) {
  sim::SimArm device(sim::SimArmConfig{});
  ASSERT_TRUE(device.start());
  ASSERT_TRUE(device.serveNextHost(5000));
  StderrCapture capture;
  std::unique_ptr<Arm> arm = Arm::create("udp://127.0.0.1:0");
  // A successful create writes nothing to stderr.
  EXPECT_EQ(capture.take(), "");
  exercise(std::move(arm), device);
}

TEST(ConnectCreate, PtyToTheSimulatedArm) {
  sim::Pty pty;
  ASSERT_TRUE(sim::openPty(&pty));
  sim::SimArm device(sim::SimArmConfig{});
  // The simulated arm talks on the master end, while Arm::create opens the slave path.
  ASSERT_TRUE(device.startOnFd(pty.master));
  StderrCapture capture;
  std::unique_ptr<Arm> arm = Arm::create("serial://" + pty.slave_path);
  EXPECT_EQ(capture.take(), "");
  exercise(std::move(arm), device);
  // The device is stopped before the pseudo-terminal is closed.
  device.stop();
  sim::closePty(&pty);
}

// ---------------------------------------------------------------------------------------------
// Arm::connectDevice, Arm::connectBySelector, Arm::connect

DeviceDescriptor described(DeviceAccessStatus access, DeviceCompatibility compat,
                           std::error_code code, std::string message) {
  // A descriptor with the arm's vendor and product ids and serial "SN-7"; only access,
  // compatibility, error code and message vary.
  DeviceDescriptor d;
  d.vendor_id = kArmVendorId;
  d.product_id = kArmProductId;
  d.serial_number = "SN-7";
  d.uri = "usb://2fe3:5156/SN-7";
  d.access = access;
  d.compatibility = compat;
  d.error_code = code;
  d.error_message = std::move(message);
  return d;
}

// Access problems are checked before compatibility, so Busy, PermissionDenied and Disconnected win
// even over ProtocolMismatch. Otherwise a protocol or identity mismatch, a failed probe, or
// Unavailable with ProbeFailed gives IncompatibleDevice. The message is the descriptor's own text
// when set and the error's default text when empty. cause is always the descriptor's code, and the
// descriptor comes back in device.
TEST(ConnectDevice, PreChecksRefuse) {
  using A = DeviceAccessStatus;
  using C = DeviceCompatibility;
  const std::error_code busy = UsbError::InterfaceBusy;
  const std::error_code denied = UsbError::PermissionDenied;
  const std::error_code gone = UsbError::DeviceDisconnected;
  const struct {
    const char* what;
    DeviceDescriptor d;
    ConnectError error;
    const char* message;
  } cases[] = {
      {"busy", described(A::Busy, C::ProbeFailed, busy, "claimed elsewhere"),
       ConnectError::InterfaceBusy, "claimed elsewhere"},
      {"busy without text", described(A::Busy, C::ProbeFailed, busy, ""),
       ConnectError::InterfaceBusy, "USB interface is busy"},
      {"permission denied before incompatible",
       described(A::PermissionDenied, C::ProtocolMismatch, denied, ""),
       ConnectError::PermissionDenied, "USB device permission denied"},
      {"disconnected", described(A::Disconnected, C::ProbeFailed, gone, "gone"),
       ConnectError::DeviceDisconnected, "gone"},
      {"protocol mismatch", described(A::Ready, C::ProtocolMismatch, {}, "unsupported"),
       ConnectError::IncompatibleDevice, "unsupported"},
      {"identity mismatch", described(A::Ready, C::IdentityMismatch, {}, ""),
       ConnectError::IncompatibleDevice, "incompatible device"},
      {"probe failed", described(A::Ready, C::ProbeFailed, {}, "GetDeviceInfo probe failed"),
       ConnectError::IncompatibleDevice, "GetDeviceInfo probe failed"},
      {"unavailable but known incompatible",
       described(A::Unavailable, C::ProbeFailed, UsbError::IoError, "USB interface open failed"),
       ConnectError::IncompatibleDevice, "USB interface open failed"},
  };
  for (const auto& c : cases) {
    const ConnectResult r = Arm::connectDevice(c.d);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.cause, c.d.error_code) << c.what;
    EXPECT_EQ(r.arm, nullptr) << c.what;
    ASSERT_TRUE(r.device.has_value()) << c.what;
    EXPECT_EQ(r.device->uri, c.d.uri) << c.what;
    EXPECT_TRUE(r.matches.empty()) << c.what;
  }
}

// Unavailable, not probed or compatible pass the pre-checks and try to open the device, which
// is not attached here.
TEST(ConnectDevice, PassingDescriptorsTryTheDevice) {
  using A = DeviceAccessStatus;
  using C = DeviceCompatibility;
  // Opening fails with UsbError::DeviceNotFound, which maps to DeviceDisconnected. The message
  // joins the setup prefix and that code's text.
  const std::string not_found = "Quellor direct transport setup failed: " +
                                std::error_code(UsbError::DeviceNotFound).message();
  const DeviceDescriptor cases[] = {
      described(A::Unavailable, C::Unknown, UsbError::IoError, "not this time"),
      described(A::NotProbed, C::Unknown, {}, ""),
      described(A::Ready, C::Compatible, {}, ""),
  };
  for (const auto& d : cases) {
    const ConnectResult r = Arm::connectDevice(d);
    EXPECT_EQ(r.error, ConnectError::DeviceDisconnected);
    EXPECT_EQ(r.cause, std::error_code(UsbError::DeviceNotFound));
    EXPECT_EQ(r.message, not_found);
    EXPECT_EQ(r.arm, nullptr);
    ASSERT_TRUE(r.device.has_value());
    EXPECT_EQ(r.device->uri, d.uri);
  }
  // An empty descriptor is only required to fail with some error and a non-empty message.
  const ConnectResult r = Arm::connectDevice(DeviceDescriptor{});
  EXPECT_EQ(r.arm, nullptr);
  EXPECT_NE(r.error, ConnectError::None);
  EXPECT_FALSE(r.message.empty());
}

// No arm is attached here. The default selector finds nothing, with an empty cause and no device,
// and an empty serial is refused as an invalid selector.
TEST(ConnectSelector, NothingAttachedHere) {
  const ConnectResult any = Arm::connect();
  EXPECT_EQ(any.error, ConnectError::DeviceNotFound);
  EXPECT_EQ(any.message, "device not found");
  EXPECT_EQ(any.cause, std::error_code());
  EXPECT_FALSE(any.device.has_value());
  EXPECT_EQ(any.arm, nullptr);

  const ConnectResult by_name = Arm::connectBySelector(DeviceSelector::byCustomName("left"));
  EXPECT_EQ(by_name.error, ConnectError::DeviceNotFound);

  const ConnectResult empty = Arm::connectBySelector(DeviceSelector::bySerial(""));
  EXPECT_EQ(empty.error, ConnectError::InvalidSelector);
  EXPECT_EQ(empty.message, "invalid device selector");
}

UsbCandidate candidate(const std::string& serial) {
  UsbCandidate c;
  c.vendor_id = kArmVendorId;
  c.product_id = kArmProductId;
  c.serial_number = serial;
  c.usb_display_name = "Tavrel Arm";
  c.uri = "usb://2fe3:5156/" + serial;
  return c;
}

TEST(ConnectSelector, OutcomesOfDiscoveryAndSelection) {
  DiscoveryHooks two;
  // Enumerates the two candidates "A" and "B", whatever vendor and product ids are asked for.
  two.enumerate = [](std::uint16_t, std::uint16_t, std::error_code&) {
    return std::vector<UsbCandidate>{candidate("A"), candidate("B")};
  };
  // The default selector matches both. MultipleMatches lists them in enumeration order, with no
  // device and no cause.
  const ConnectResult ambiguous = connectBySelector(DeviceSelector{}, two);
  EXPECT_EQ(ambiguous.error, ConnectError::MultipleMatches);
  EXPECT_EQ(ambiguous.message, "selector matches multiple devices");
  ASSERT_EQ(ambiguous.matches.size(), 2u);
  EXPECT_EQ(ambiguous.matches[0].serial_number, "A");
  EXPECT_EQ(ambiguous.matches[1].serial_number, "B");
  EXPECT_FALSE(ambiguous.device.has_value());
  EXPECT_EQ(ambiguous.cause, std::error_code());

  // A serial that no candidate has gives DeviceNotFound with an empty match list.
  const ConnectResult missing = connectBySelector(DeviceSelector::bySerial("C"), two);
  EXPECT_EQ(missing.error, ConnectError::DeviceNotFound);
  EXPECT_TRUE(missing.matches.empty());

  // An enumeration that sets its cause gives EnumerationFailed, and the cause comes back in the
  // result.
  DiscoveryHooks failing;
  failing.enumerate = [](std::uint16_t, std::uint16_t, std::error_code& cause) {
    cause = UsbError::IoError;
    return std::vector<UsbCandidate>{};
  };
  const ConnectResult lost = connectBySelector(DeviceSelector{}, failing);
  EXPECT_EQ(lost.error, ConnectError::EnumerationFailed);
  EXPECT_EQ(lost.message, "USB enumeration failed");
  EXPECT_EQ(lost.cause, std::error_code(UsbError::IoError));
  EXPECT_FALSE(lost.device.has_value());

  // The one device selected is connected to: here it is not really attached.
  const ConnectResult chosen = connectBySelector(DeviceSelector::bySerial("B"), two);
  ASSERT_TRUE(chosen.device.has_value());
  EXPECT_EQ(chosen.device->serial_number, "B");
  EXPECT_EQ(chosen.error, ConnectError::DeviceDisconnected);
}

}  // namespace
}  // namespace tavrel
