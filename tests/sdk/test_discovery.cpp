/*
 * Exercises the discovery layer without hardware: error texts, the protocol-version and
 * display-name rules, device selection over hand-built descriptors, descriptors made from USB
 * candidates, probing, listing and waiting. DiscoveryHooks carries the injected pieces: enumerate
 * replaces the USB listing, probe_transport supplies the transport a probe opens, and now_ms and
 * sleep_ms replace the clock. LoggedTransport wraps that transport and counts its creation, opens,
 * closes and deletion in a TransportLog, so each test can see the probe let it go. probeSim points
 * a UDP transport at a SimArm, and FakeClock moves its time forward only when the code under test
 * sleeps, so waits can be traced in exact milliseconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "adapters/usb/usb_error.h"
#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_messages.h"
#include "sdk/discovery.h"
#include "sim/sim_arm.h"

namespace tavrel {
namespace {

using quellor::halvent::UsbError;
using sim::Reply;
using sim::SimArm;
using sim::SimArmConfig;

// Used to script the simulated arm's answer to the probe and to count the probe requests it
// received.
constexpr std::uint16_t kGetDeviceInfo = qrv_msg_get_device_info_request_type;

// Every value from 0 to 5 has its own text; 6 and -1, cast in from int, both give the fallback
// text.
TEST(DiscoveryTexts, EveryCodeAndAnUnknownOne) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "timed out waiting for device"},
      {6, "unknown device discovery error"},
      {-1, "unknown device discovery error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(discoveryErrorMessage(static_cast<DiscoveryError>(c.code)), c.text) << c.code;
}

// Only major and minor are checked: patch may be any value up to the 32-bit maximum, while a
// non-zero minor or major is refused.
TEST(DiscoveryProtocol, OnlyMajorAndMinorZeroAreSupported) {
  const struct {
    Version v;
    bool ok;
  } cases[] = {
      {{0, 0, 0}, true},  {{0, 0, 7}, true},  {{0, 0, 0xFFFFFFFF}, true},
      {{0, 1, 0}, false}, {{1, 0, 0}, false}, {{0xFFFFFFFF, 0, 0}, false},
  };
  for (const auto& c : cases) {
    DeviceInfo info;
    info.protocol_version = c.v;
    EXPECT_EQ(isSupportedProtocolVersion(info), c.ok)
        << c.v.major << "." << c.v.minor << "." << c.v.patch;
  }
}

TEST(DiscoveryDisplayName, CustomNameWithTheUsbNameBesideIt) {
  // Builds a DeviceInfo holding only a custom name.
  const auto withName = [](const char* custom) {
    DeviceInfo info;
    info.custom_name = custom;
    return std::optional<DeviceInfo>(info);
  };
  // The custom name leads, with the USB name in parentheses after it; an absent or empty custom
  // name shows the USB name alone, an empty USB name shows the custom name alone, and an exact
  // match shows it once.
  const struct {
    std::optional<DeviceInfo> info;
    const char* usb;
    const char* shown;
  } cases[] = {
      {std::nullopt, "Tavrel Arm", "Tavrel Arm"},
      {std::nullopt, "", ""},
      {withName(""), "Tavrel Arm", "Tavrel Arm"},
      {withName("left"), "Tavrel Arm", "left (Tavrel Arm)"},
      {withName("left"), "", "left"},
      {withName("Tavrel Arm"), "Tavrel Arm", "Tavrel Arm"},
      // Equality is exact: a case difference still shows both.
      {withName("tavrel arm"), "Tavrel Arm", "tavrel arm (Tavrel Arm)"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceDisplayName(c.info, c.usb), c.shown) << c.shown;
}

// A descriptor as discovery leaves it: unprobed, or probed with the given identity.
DeviceDescriptor unprobed(const std::string& usb_serial) {
  // Only serial and URI are set; access, compatibility and device_info stay as a default
  // DeviceDescriptor has them.
  DeviceDescriptor d;
  d.serial_number = usb_serial;
  d.uri = "usb://2fe3:5156/" + usb_serial;
  return d;
}

DeviceDescriptor probed(const std::string& usb_serial, const std::string& fw_serial,
                        const std::string& custom, FirmwareType type,
                        DeviceCompatibility compat = DeviceCompatibility::Compatible) {
  // Marks the device reachable with the given compatibility and attaches a DeviceInfo carrying the
  // firmware serial, custom name and firmware type.
  DeviceDescriptor d = unprobed(usb_serial);
  d.access = DeviceAccessStatus::Ready;
  d.compatibility = compat;
  DeviceInfo info;
  info.serial_number = fw_serial;
  info.custom_name = custom;
  info.fw_type = type;
  d.device_info = info;
  return d;
}

// Lets matches be compared by URI and in order.
std::vector<std::string> urisOf(const std::vector<DeviceDescriptor>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.uri);
  return out;
}

TEST(DiscoverySelect, Table) {
  const std::vector<DeviceDescriptor> devices = {
      probed("U1", "F1", "left", FirmwareType::StandardArm),  // firmware serial differs from USB
      probed("U2", "", "right", FirmwareType::CobotArm),      // no firmware serial: USB one counts
      unprobed("U3"),
      probed("U4", "F4", "left", FirmwareType::MobileArm, DeviceCompatibility::ProtocolMismatch),
      probed("U5", "F5", "bad", FirmwareType::StandardArm, DeviceCompatibility::ProbeFailed),
      probed("U6", "F6", "odd", FirmwareType::StandardArm, DeviceCompatibility::IdentityMismatch),
  };
  // An absent criterion is left out of the selection; a present one must hold.
  const auto by = [](std::optional<std::string> serial, std::optional<std::string> name,
                     std::optional<FirmwareType> type) {
    DeviceSelector s;
    s.serial_number = std::move(serial);
    s.custom_name = std::move(name);
    s.firmware_type = type;
    return s;
  };
  const auto none = std::nullopt;
  // The rows trace the rules: a probed device is found by its firmware serial, and by its USB
  // serial only when the firmware gave none; an unprobed device is found by USB serial; custom
  // name and firmware type need a probed, compatible device; devices marked incompatible or failed
  // never match; every criterion given must hold; an empty selector over three usable devices is
  // ambiguous; an empty serial or name is invalid.
  const struct {
    const char* what;
    DeviceSelector selector;
    DiscoveryError error;
    std::vector<std::string> matches;
  } cases[] = {
      {"firmware serial of a probed device",
       by("F1", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"USB serial hidden by the firmware one",
       by("U1", none, none),
       DiscoveryError::DeviceNotFound,
       {}},
      {"USB serial when the firmware has none",
       by("U2", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U2"}},
      {"USB serial of an unprobed device",
       by("U3", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U3"}},
      {"serial is exact", by("U", none, none), DiscoveryError::DeviceNotFound, {}},
      {"incompatible devices never match",
       by("F4", none, none),
       DiscoveryError::DeviceNotFound,
       {}},
      {"custom name skips unprobed and incompatible",
       by(none, "left", none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"firmware type",
       by(none, none, FirmwareType::CobotArm),
       DiscoveryError::None,
       {"usb://2fe3:5156/U2"}},
      {"firmware type of no compatible device",
       by(none, none, FirmwareType::MobileArm),
       DiscoveryError::DeviceNotFound,
       {}},
      {"every criterion must hold", by("F1", "right", none), DiscoveryError::DeviceNotFound, {}},
      {"all three together",
       by("F1", "left", FirmwareType::StandardArm),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"empty selector: ambiguous",
       by(none, none, none),
       DiscoveryError::MultipleMatches,
       {"usb://2fe3:5156/U1", "usb://2fe3:5156/U2", "usb://2fe3:5156/U3"}},
      {"empty serial", by("", none, none), DiscoveryError::InvalidSelector, {}},
      {"empty custom name",
       by(none, "", FirmwareType::StandardArm),
       DiscoveryError::InvalidSelector,
       {}},
  };
  // A device is returned exactly when the error is None, and then it is the first match.
  for (const auto& c : cases) {
    const SelectionResult r = selectDevice(devices, c.selector);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(urisOf(r.matches), c.matches) << c.what;
    EXPECT_EQ(r.device.has_value(), c.error == DiscoveryError::None) << c.what;
    if (r.device) {
      EXPECT_EQ(r.device->uri, c.matches.front()) << c.what;
    }
  }
}

TEST(DiscoverySelect, EmptySelectorPicksTheOnlyUsableDevice) {
  const std::vector<DeviceDescriptor> devices = {
      probed("U4", "F4", "x", FirmwareType::StandardArm, DeviceCompatibility::ProtocolMismatch),
      unprobed("U3"),
  };
  // U4 is a protocol mismatch and drops out, leaving the unprobed U3 as the only usable device, so
  // an empty selector picks it.
  const SelectionResult r = selectDevice(devices, DeviceSelector{});
  ASSERT_TRUE(r.device.has_value());
  EXPECT_EQ(r.device->serial_number, "U3");
  EXPECT_EQ(r.error, DiscoveryError::None);

  // No device at all: any valid selector finds nothing; an invalid one is still invalid.
  EXPECT_EQ(selectDevice({}, DeviceSelector{}).error, DiscoveryError::DeviceNotFound);
  EXPECT_EQ(selectDevice({}, DeviceSelector::bySerial("X")).error, DiscoveryError::DeviceNotFound);
  EXPECT_EQ(selectDevice({}, DeviceSelector::byCustomName("")).error,
            DiscoveryError::InvalidSelector);
}

// ---------------------------------------------------------------------------------------------
// Descriptors from candidates

UsbCandidate candidate(const std::string& serial, const std::string& display = "Tavrel Arm") {
  // Every candidate shares bus 3, address 9 and port path {1, 4}; the display argument fills both
  // product and usb_display_name, so an empty one leaves the device with no USB name to show.
  UsbCandidate c;
  c.vendor_id = kArmVendorId;
  c.product_id = kArmProductId;
  c.bus_number = 3;
  c.device_address = 9;
  c.port_path = {1, 4};
  c.manufacturer = "Tavrel";
  c.product = display;
  c.serial_number = serial;
  c.usb_display_name = display;
  c.uri = "usb://2fe3:5156/" + serial;
  return c;
}

TEST(DiscoveryDescriptor, UnprobedCopiesTheCandidate) {
  const UsbCandidate c = candidate("A1");
  // makeDescriptor copies each USB field, marks the device NotProbed with Unknown compatibility,
  // no identity and no error, and shows the USB name.
  const DeviceDescriptor d = makeDescriptor(c);
  EXPECT_EQ(d.vendor_id, c.vendor_id);
  EXPECT_EQ(d.product_id, c.product_id);
  EXPECT_EQ(d.bus_number, 3);
  EXPECT_EQ(d.device_address, 9);
  EXPECT_EQ(d.port_path, c.port_path);
  EXPECT_EQ(d.manufacturer, "Tavrel");
  EXPECT_EQ(d.product, "Tavrel Arm");
  EXPECT_EQ(d.serial_number, "A1");
  EXPECT_EQ(d.usb_display_name, "Tavrel Arm");
  EXPECT_EQ(d.uri, c.uri);
  EXPECT_FALSE(d.device_info.has_value());
  EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
  EXPECT_EQ(d.compatibility, DeviceCompatibility::Unknown);
  EXPECT_EQ(d.error_code, std::error_code());
  EXPECT_TRUE(d.error_message.empty());
  EXPECT_EQ(d.display_name, "Tavrel Arm");
}

// ---------------------------------------------------------------------------------------------
// Probing. The probe's transport is injected: a UDP transport to a simulated arm, or one whose
// open fails with a chosen USB error. Either way the test sees it opened, closed and deleted.

struct TransportLog {
  // Counters for one probe's transport: made at construction, opens only for successful inner
  // opens, closes for each close call, destroyed in the destructor.
  std::atomic<int> made{0};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> destroyed{0};
};

// Forwards to an inner transport while logging its lifecycle, so tests can require the probe to
// open, close and delete the transport it was given.
class LoggedTransport final : public Transport {
 public:
  // A null inner transport fails every open with `open_error` as its last error. `opened` is
  // called after each open of the inner transport that succeeds.
  LoggedTransport(std::unique_ptr<Transport> inner, std::error_code open_error, TransportLog& log,
                  std::function<void(Transport&)> opened = {})
      : inner_(std::move(inner)), open_error_(open_error), log_(log), opened_(std::move(opened)) {
    ++log_.made;
  }
  ~LoggedTransport() override { ++log_.destroyed; }

  int open(QrvLinkContext* link, TransportNotifyFn notify, void* context) override {
    // Without an inner transport every open fails with QRV_ERR_IO, and lastError then reports
    // open_error_, the cause the probe turns into an access status.
    if (!inner_) return QRV_ERR_IO;
    const int rc = inner_->open(link, notify, context);
    if (rc == 0) {
      ++log_.opens;
      // Runs once the inner transport is open and bound; probeSim uses it to tell the arm the
      // port.
      if (opened_) opened_(*inner_);
    }
    return rc;
  }
  int poll() override { return inner_ ? inner_->poll() : QRV_ERR_WRONG_STATE; }
  void close() override {
    // Counted even without an inner transport, so a close after a failed open still shows up.
    ++log_.closes;
    if (inner_) inner_->close();
  }
  int pollIntervalMs() const override { return inner_ ? inner_->pollIntervalMs() : -1; }
  std::error_code lastError() const override { return inner_ ? inner_->lastError() : open_error_; }
  int state() const override { return inner_ ? inner_->state() : 4; }

 private:
  std::unique_ptr<Transport> inner_;
  std::error_code open_error_;
  TransportLog& log_;
  std::function<void(Transport&)> opened_;
};

// The probe's descriptor together with how many GetDeviceInfo requests the arm received.
struct ProbeRun {
  DeviceDescriptor d;
  std::size_t info_requests = 0;
};

// Probes `c` against a simulated arm with `config`, scripted by `script` before it starts, and
// logs the probe's transport in `log`. The transport binds a port of the system's choice, and
// the arm is told that port once it is bound: no port is picked beforehand that anything else
// could take, so one attempt always suffices.
ProbeRun probeSim(SimArmConfig config, const std::function<void(SimArm&)>& script,
                  const UsbCandidate& c, std::int64_t timeout_ms, TransportLog& log) {
  config.host_port = 0;
  SimArm arm(config);
  // The script runs before start, so the scripted reply is in place for the first request.
  if (script) script(arm);
  EXPECT_TRUE(arm.start());
  DiscoveryHooks hooks;
  hooks.probe_transport = [&](const UsbCandidate&) -> std::unique_ptr<Transport> {
    return std::make_unique<LoggedTransport>(
        std::make_unique<UdpTransport>("127.0.0.1", 0), std::error_code(), log,
        [&arm](Transport& t) {
          // The inner transport is the UdpTransport made just above, so the downcast matches; the
          // arm learns the locally bound port from its adapter.
          arm.setHostPort(static_cast<UdpTransport&>(t).adapter()->localPort());
        });
  };
  ProbeRun run;
  run.d = probeDevice(c, timeout_ms, hooks);
  run.info_requests = arm.countRequests(kGetDeviceInfo);
  arm.stop();
  return run;
}

TEST(DiscoveryProbe, OutcomesOverTheLink) {
  SimArmConfig good;
  SimArmConfig v010;
  v010.protocol_version = {0, 1, 0};
  SimArmConfig no_serial;  // a GetDeviceInfo answer without firmware serial does not decode
  no_serial.serial_number = "";
  // Each scripted outcome replaces the arm's answer to GetDeviceInfo with the given Reply.
  const auto reply = [](Reply r) { return [r](SimArm& a) { a.setReply(kGetDeviceInfo, r); }; };
  const auto deaf = reply(Reply{.unacknowledged = true});
  const auto silent = reply(Reply{.silent = true});
  const auto malformed = reply(Reply{.malformed = true});
  const auto bare = reply(Reply{.bare = true});
  const auto refused = reply(Reply{.status = 5});
  const auto none = std::function<void(SimArm&)>();

  // The rows show precedence and timing: a serial mismatch outranks an unsupported version, the
  // two cases whose answer never usably arrives get a 300 ms time-out and report a time-out, and a
  // time-out of 0xFFFFFFFF ms still probes normally. Without a decoded identity the display name
  // falls back to the USB name.
  const struct {
    const char* what;
    SimArmConfig config;
    std::function<void(SimArm&)> script;
    std::string usb_serial;
    std::int64_t timeout_ms;
    DeviceAccessStatus access;
    DeviceCompatibility compat;
    const char* message;
    bool identity;
    const char* display;
  } cases[] = {
      {"compatible", good, none, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::Compatible, "", true, "sim-arm (Tavrel Arm)"},
      {"no USB serial: nothing to compare", good, none, "", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::Compatible, "", true, "sim-arm (Tavrel Arm)"},
      {"time-out beyond the endpoint's largest", good, none, "SIM-0001", 0xFFFFFFFFll,
       DeviceAccessStatus::Ready, DeviceCompatibility::Compatible, "", true,
       "sim-arm (Tavrel Arm)"},
      {"serial differs", good, none, "OTHER", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::IdentityMismatch, "USB serial and firmware serial do not match", true,
       "sim-arm (Tavrel Arm)"},
      {"serial differs and version unsupported", v010, none, "OTHER", 1500,
       DeviceAccessStatus::Ready, DeviceCompatibility::IdentityMismatch,
       "USB serial and firmware serial do not match", true, "sim-arm (Tavrel Arm)"},
      {"version unsupported", v010, none, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProtocolMismatch, "unsupported QPX protocol version", true,
       "sim-arm (Tavrel Arm)"},
      {"acknowledged but unanswered", good, silent, "SIM-0001", 300, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe timed out", false, "Tavrel Arm"},
      {"never acknowledged", good, deaf, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe failed", false, "Tavrel Arm"},
      // A response that does not decode is dropped on arrival: as good as none.
      {"undecodable response", good, malformed, "SIM-0001", 300, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe timed out", false, "Tavrel Arm"},
      {"response without the identity", good, bare, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe failed", false, "Tavrel Arm"},
      {"identity without serial", no_serial, none, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe failed", false, "Tavrel Arm"},
      {"refused by the device", good, refused, "SIM-0001", 1500, DeviceAccessStatus::Ready,
       DeviceCompatibility::ProbeFailed, "GetDeviceInfo probe failed", false, "Tavrel Arm"},
  };
  for (const auto& c : cases) {
    TransportLog log;
    const ProbeRun run = probeSim(c.config, c.script, candidate(c.usb_serial), c.timeout_ms, log);
    const DeviceDescriptor& d = run.d;
    EXPECT_EQ(d.access, c.access) << c.what;
    EXPECT_EQ(d.compatibility, c.compat) << c.what;
    EXPECT_EQ(d.error_message, c.message) << c.what;
    // No outcome over the link carries an error code; only open failures do, as the next test
    // shows.
    EXPECT_EQ(d.error_code, std::error_code()) << c.what;
    EXPECT_EQ(d.device_info.has_value(), c.identity) << c.what;
    EXPECT_EQ(d.display_name, c.display) << c.what;
    // One request, no lease, and the transport opened once, closed and deleted before return.
    EXPECT_EQ(run.info_requests, 1u) << c.what;
    EXPECT_EQ(log.opens.load(), 1) << c.what;
    // At least one close is required, but the transport must be deleted exactly once.
    EXPECT_GE(log.closes.load(), 1) << c.what;
    EXPECT_EQ(log.destroyed.load(), 1) << c.what;
    if (d.device_info) {
      EXPECT_EQ(d.device_info->serial_number, c.config.serial_number) << c.what;
      EXPECT_EQ(d.device_info->board_name, "sim-board") << c.what;
    }
  }
}

// Only the UsbError codes for permission, busy, disconnection and not-found map to their own
// states; any other code, a generic permission_denied included, and the empty code give
// Unavailable.
TEST(DiscoveryProbe, OpenFailuresByTheirUsbError) {
  const struct {
    std::error_code code;
    DeviceAccessStatus access;
  } cases[] = {
      {UsbError::PermissionDenied, DeviceAccessStatus::PermissionDenied},
      {UsbError::InterfaceBusy, DeviceAccessStatus::Busy},
      {UsbError::DeviceDisconnected, DeviceAccessStatus::Disconnected},
      {UsbError::DeviceNotFound, DeviceAccessStatus::Disconnected},
      {UsbError::IoError, DeviceAccessStatus::Unavailable},
      {std::make_error_code(std::errc::permission_denied), DeviceAccessStatus::Unavailable},
      {std::error_code(), DeviceAccessStatus::Unavailable},
  };
  for (const auto& c : cases) {
    TransportLog log;
    DiscoveryHooks hooks;
    hooks.probe_transport = [&](const UsbCandidate&) -> std::unique_ptr<Transport> {
      return std::make_unique<LoggedTransport>(nullptr, c.code, log);
    };
    const DeviceDescriptor d = probeDevice(candidate("B"), 1500, hooks);
    EXPECT_EQ(d.access, c.access) << c.code.message();
    EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed) << c.code.message();
    EXPECT_EQ(d.error_code, c.code) << c.code.message();
    // An empty code has no text of its own, so the probe gives a fixed message instead.
    EXPECT_EQ(d.error_message, c.code ? c.code.message() : "USB interface open failed");
    EXPECT_FALSE(d.device_info.has_value());
    EXPECT_EQ(d.display_name, "Tavrel Arm");
    EXPECT_EQ(log.destroyed.load(), 1);
  }
}

TEST(DiscoveryProbe, TimeoutNotPositiveOpensNothing) {
  // A time-out of zero or less, down to INT64_MIN, is refused before any transport is made.
  for (const std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    TransportLog log;
    DiscoveryHooks hooks;
    hooks.probe_transport = [&](const UsbCandidate&) -> std::unique_ptr<Transport> {
      return std::make_unique<LoggedTransport>(nullptr, std::error_code(), log);
    };
    const DeviceDescriptor d = probeDevice(candidate("Z"), t, hooks);
    EXPECT_EQ(d.access, DeviceAccessStatus::Unavailable);
    EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed);
    EXPECT_EQ(d.error_message, "probe timeout must be positive");
    EXPECT_EQ(log.made.load(), 0) << t;
  }
}

// ---------------------------------------------------------------------------------------------
// Discovery over an injected enumerator

TEST(DiscoveryList, InEnumerationOrderProbedOrNot) {
  int enumerations = 0;
  TransportLog log;
  DiscoveryHooks hooks;
  hooks.enumerate = [&](std::uint16_t vid, std::uint16_t pid, std::error_code&) {
    ++enumerations;
    // discoverDevices must ask for the arm's vendor and product ids.
    EXPECT_EQ(vid, 0x2FE3);
    EXPECT_EQ(pid, 0x5156);
    // B2 comes before A1 and has an empty USB name, showing that the order is kept as enumerated
    // and the display name copies the USB name even when empty.
    return std::vector<UsbCandidate>{candidate("B2", ""), candidate("A1")};
  };
  hooks.probe_transport = [&](const UsbCandidate&) -> std::unique_ptr<Transport> {
    return std::make_unique<LoggedTransport>(nullptr, UsbError::InterfaceBusy, log);
  };

  const DiscoveryResult listed = discoverDevices(DiscoveryOptions{}, hooks);
  EXPECT_EQ(listed.error, DiscoveryError::None);
  ASSERT_EQ(listed.devices.size(), 2u);
  EXPECT_EQ(listed.devices[0].serial_number, "B2");
  EXPECT_EQ(listed.devices[1].serial_number, "A1");
  for (const auto& d : listed.devices) {
    EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
    EXPECT_EQ(d.display_name, d.usb_display_name);
  }
  // A listing without probe makes no transport.
  EXPECT_EQ(log.made.load(), 0);

  // Probing: one busy device does not hide the other; each keeps its own outcome.
  const DiscoveryResult probed = discoverDevices(DiscoveryOptions{.probe = true}, hooks);
  ASSERT_EQ(probed.devices.size(), 2u);
  EXPECT_EQ(probed.devices[0].serial_number, "B2");
  for (const auto& d : probed.devices) EXPECT_EQ(d.access, DeviceAccessStatus::Busy);
  // Each device got its own transport and both were deleted; each discover call enumerated once.
  EXPECT_EQ(log.made.load(), 2);
  EXPECT_EQ(log.destroyed.load(), 2);
  EXPECT_EQ(enumerations, 2);
}

TEST(DiscoveryList, EnumerationFailureIsTheCause) {
  DiscoveryHooks hooks;
  hooks.enumerate = [](std::uint16_t, std::uint16_t, std::error_code& cause) {
    cause = UsbError::IoError;
    // The candidate returned alongside the failure is ignored: the result lists no device.
    return std::vector<UsbCandidate>{candidate("lost")};
  };
  const DiscoveryResult r = discoverDevices(DiscoveryOptions{.probe = true}, hooks);
  EXPECT_EQ(r.error, DiscoveryError::EnumerationFailed);
  EXPECT_EQ(r.cause, std::error_code(UsbError::IoError));
  EXPECT_TRUE(r.devices.empty());
}

// No USB device is attached to this machine: the real enumeration finds nothing, without error.
TEST(DiscoveryList, NothingAttachedHere) {
  for (const bool probe : {false, true}) {
    const DiscoveryResult r = discoverDevices(DiscoveryOptions{.probe = probe});
    EXPECT_EQ(r.error, DiscoveryError::None);
    EXPECT_EQ(r.cause, std::error_code());
    EXPECT_TRUE(r.devices.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting, on a fake clock: sleeping moves it forward.

struct FakeClock {
  // Time in ms, advanced only by sleeps, each of which is recorded; enumerations counts the
  // listings made.
  std::int64_t now = 50'000;
  std::vector<std::int64_t> sleeps;
  int enumerations = 0;
};

// Wires the hooks to the clock: sleeping adds its length to now, and each listing calls attached
// with the current time, so a device can appear at a chosen moment; a null attached makes every
// listing fail with IoError and no candidates.
DiscoveryHooks onFakeClock(FakeClock& clock,
                           std::function<std::vector<UsbCandidate>(std::int64_t now)> attached) {
  DiscoveryHooks hooks;
  hooks.now_ms = [&clock] { return clock.now; };
  hooks.sleep_ms = [&clock](std::int64_t ms) {
    clock.sleeps.push_back(ms);
    clock.now += ms;
  };
  hooks.enumerate = [&clock, attached](std::uint16_t, std::uint16_t, std::error_code& cause) {
    ++clock.enumerations;
    if (!attached) {
      cause = UsbError::IoError;
      return std::vector<UsbCandidate>{};
    }
    return attached(clock.now);
  };
  return hooks;
}

TEST(DiscoveryWait, RefusedArgumentsEndAtOnce) {
  const struct {
    std::int64_t timeout, poll;
  } cases[] = {{-1, 100}, {INT64_MIN, 100}, {1000, 0}, {1000, -5}};
  for (const auto& c : cases) {
    FakeClock clock;
    const SelectionResult r = waitForDevice(
        DeviceSelector{}, c.timeout, c.poll,
        onFakeClock(clock, [](std::int64_t) { return std::vector<UsbCandidate>{candidate("A")}; }));
    EXPECT_EQ(r.error, DiscoveryError::InvalidSelector);
    EXPECT_FALSE(r.device.has_value());
    EXPECT_EQ(clock.enumerations, 0);
  }
}

TEST(DiscoveryWait, DeviceArrivingLaterIsFoundWithinOnePoll) {
  FakeClock clock;
  const std::int64_t start = clock.now;
  const std::int64_t arrival = start + 300;
  // Listings at 0, 70, 140, 210 and 280 ms miss the device due at 300; after the fifth 70 ms sleep
  // the look at 350 finds it, 50 ms after arrival.
  const SelectionResult r = waitForDevice(
      DeviceSelector::bySerial("A1"), 10'000, 70, onFakeClock(clock, [&](std::int64_t now) {
        return now >= arrival ? std::vector<UsbCandidate>{candidate("X"), candidate("A1")}
                              : std::vector<UsbCandidate>{candidate("X")};
      }));
  EXPECT_EQ(r.error, DiscoveryError::None);
  ASSERT_TRUE(r.device.has_value());
  EXPECT_EQ(r.device->serial_number, "A1");
  EXPECT_GE(clock.now, arrival);
  EXPECT_LE(clock.now - arrival, 70);
  EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>(5, 70));
}

TEST(DiscoveryWait, NoMatchWaitsUntilTheDeadline) {
  // An empty serial is invalid for selection, yet waited on like a device not yet there.
  for (const DeviceSelector& selector :
       {DeviceSelector::bySerial(""), DeviceSelector::bySerial("Q")}) {
    FakeClock clock;
    const std::int64_t start = clock.now;
    // With a 250 ms deadline and 100 ms polls: looks at 0, 100 and 200, then a last sleep cut to
    // the 50 ms left and a fourth look at 250, then TimedOut.
    const SelectionResult r = waitForDevice(
        selector, 250, 100,
        onFakeClock(clock, [](std::int64_t) { return std::vector<UsbCandidate>{candidate("A")}; }));
    EXPECT_EQ(r.error, DiscoveryError::TimedOut);
    EXPECT_STREQ(discoveryErrorMessage(r.error), "timed out waiting for device");
    EXPECT_FALSE(r.device.has_value());
    EXPECT_TRUE(r.matches.empty());
    EXPECT_EQ(clock.now, start + 250);
    EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>{100, 100, 50}));
    EXPECT_EQ(clock.enumerations, 4);
  }
  // A time-out of 0 still looks once.
  FakeClock clock;
  const SelectionResult r =
      waitForDevice(DeviceSelector::bySerial("Q"), 0, 100,
                    onFakeClock(clock, [](std::int64_t) { return std::vector<UsbCandidate>{}; }));
  EXPECT_EQ(r.error, DiscoveryError::TimedOut);
  EXPECT_EQ(clock.enumerations, 1);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(DiscoveryWait, AmbiguityAndEnumerationFailureEndAtOnce) {
  FakeClock clock;
  // A wait ends at the first result other than not-found: two matches end it with MultipleMatches
  // before any sleep.
  const SelectionResult two =
      waitForDevice(DeviceSelector{}, 10'000, 100, onFakeClock(clock, [](std::int64_t) {
                      return std::vector<UsbCandidate>{candidate("A"), candidate("B")};
                    }));
  EXPECT_EQ(two.error, DiscoveryError::MultipleMatches);
  EXPECT_FALSE(two.device.has_value());
  EXPECT_EQ(two.matches.size(), 2u);
  EXPECT_TRUE(clock.sleeps.empty());

  FakeClock failing;
  // With no attached list the first listing fails, and the wait returns EnumerationFailed without
  // retrying.
  const SelectionResult lost =
      waitForDevice(DeviceSelector{}, 10'000, 100, onFakeClock(failing, nullptr));
  EXPECT_EQ(lost.error, DiscoveryError::EnumerationFailed);
  EXPECT_FALSE(lost.device.has_value());
  EXPECT_EQ(failing.enumerations, 1);
  EXPECT_TRUE(failing.sleeps.empty());
}

TEST(DiscoveryWait, NamedSelectorsProbe) {
  // A custom name can only be matched on a probed device: here every probe fails (busy), so
  // nothing matches and the wait runs out.
  FakeClock clock;
  TransportLog log;
  DiscoveryHooks hooks =
      onFakeClock(clock, [](std::int64_t) { return std::vector<UsbCandidate>{candidate("A")}; });
  hooks.probe_transport = [&](const UsbCandidate&) -> std::unique_ptr<Transport> {
    return std::make_unique<LoggedTransport>(nullptr, UsbError::InterfaceBusy, log);
  };
  // Deadline 200 and poll 100 give looks at 0, 100 and 200, each probing the one device: three
  // transports made.
  const SelectionResult r = waitForDevice(DeviceSelector::byCustomName("left"), 200, 100, hooks);
  EXPECT_EQ(r.error, DiscoveryError::TimedOut);
  EXPECT_EQ(log.made.load(), 3);

  const SelectionResult by_serial = waitForDevice(DeviceSelector::bySerial("A"), 200, 100, hooks);
  EXPECT_TRUE(by_serial.device.has_value());
  EXPECT_EQ(log.made.load(), 3);  // a serial number alone needs no probe
}

// The real clock and enumeration: no device here, so the wait ends at its deadline.
TEST(DiscoveryWait, RealClockRunsToTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // No hooks are passed, so the real clock and USB enumeration are used.
  const SelectionResult r = waitForDevice(DeviceSelector{}, 250, 100);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(r.error, DiscoveryError::TimedOut);
  // duration_cast truncates, so a wait of 250 ms can read as 249 here.
  EXPECT_GE(ms, 249);  // the deadline is kept in whole milliseconds
}

}  // namespace
}  // namespace tavrel
