// Connecting, probing and discovering over "usb://" end to end, on the scripted libusb: each
// plugged arm's bulk pipe is answered by a simulated arm speaking the link as a byte stream.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adapters/usb/usb_error.h"
#include "link/messages/qrv_messages.h"
#include "sdk/arm.h"
#include "sdk/connect.h"
#include "sdk/discovery.h"
#include "sim/sim_arm.h"
#include "tests/sdk/test_connect_capture.h"
#include "tests/fakes/libusb/fake_libusb.h"

namespace tavrel {
namespace {

using connect_test::StderrCapture;
using quellor::halvent::UsbError;
using sim::Reply;
using sim::SimArm;
using sim::SimArmConfig;

// Request type ids the tests hand to SimArm::countRequests and setReply, to count what the host
// sent or to script the arm's answer to one kind of request.
constexpr std::uint16_t kAcquireLease = qrv_msg_acquire_control_lease_request_type;
constexpr std::uint16_t kReleaseLease = qrv_msg_release_control_lease_request_type;
constexpr std::uint16_t kGetDeviceInfo = qrv_msg_get_device_info_request_type;
constexpr std::uint16_t kSetArmMode = qrv_msg_set_arm_mode_request_type;

// Each test starts from an empty fake USB bus and must end with nothing left open, claimed or
// pending; the simulated arms plugged during the test are owned by the fixture until TearDown.
class UsbArms : public ::testing::Test {
 protected:
  // Clears devices and counters left by any earlier test, so stats() and violations() speak only
  // of this one.
  void SetUp() override { fakeusb::reset(); }
  void TearDown() override {
    for (auto& s : sims_) s->stop();
    sims_.clear();
    // Every connection and probe has let go of its device.
    const fakeusb::Stats st = fakeusb::stats();
    EXPECT_EQ(st.handles, 0);
    EXPECT_EQ(st.claims, 0);
    EXPECT_EQ(st.contexts, 0);
    EXPECT_EQ(st.pending, 0);
    // front() is streamed only when the check fails, that is when the list is not empty, since
    // gtest evaluates the streamed text only on failure.
    EXPECT_TRUE(fakeusb::violations().empty()) << fakeusb::violations().front();
    // Reset again so nothing plugged here is left on the fake bus for whatever runs next.
    fakeusb::reset();
  }

  // Plugs an arm with this USB serial number, answered by a simulated arm with `config` whose
  // firmware serial is the same unless the config names another.
  SimArm& plugArm(const std::string& serial, SimArmConfig config = {},
                  const std::function<void(fakeusb::DeviceSpec&)>& edit = nullptr) {
    fakeusb::DeviceSpec spec;
    spec.manufacturer = "Tavrel";
    spec.product = "Tavrel Arm";
    spec.serialNumber = serial;
    // Address and port follow the number of arms already plugged, so each arm gets its own: the
    // third arm plugged gets address 4 and port path {1, 3}.
    spec.deviceAddress = static_cast<std::uint8_t>(2 + sims_.size());
    spec.portPath = {1, static_cast<std::uint8_t>(1 + sims_.size())};
    // The edit runs after the defaults, so a test can override any of them or add a failure, such
    // as the claim and open errors used below.
    if (edit) edit(spec);
    // Only a config still carrying the default firmware serial takes the USB one; a config that
    // names its own, such as FW-9, keeps it and so makes the two serials differ.
    if (config.serial_number == SimArmConfig{}.serial_number) config.serial_number = serial;
    const fakeusb::DeviceId id = fakeusb::plug(spec);
    last_plugged_ = id;
    // Each arm is held by unique_ptr so its address stays fixed as the vector grows; the lambdas
    // below and the returned reference rely on that pointer.
    sims_.push_back(std::make_unique<SimArm>(config));
    SimArm* arm = sims_.back().get();
    // Bytes the host writes to this device's bulk pipe are fed to the arm; the returned function
    // carries bytes back to the host, and the arm's outgoing stream is wired to it.
    const fakeusb::BytesFn to_host = fakeusb::connectPeer(
        id, [arm](const std::uint8_t* data, std::size_t n) { arm->feedFromHost(data, n); });
    EXPECT_TRUE(
        arm->startStream([to_host](const std::uint8_t* data, std::size_t n) { to_host(data, n); }));
    return *arm;
  }

  // Id from the most recent plugArm call, for unplug and replug.
  fakeusb::DeviceId lastPlugged() const { return last_plugged_; }

 private:
  std::vector<std::unique_ptr<SimArm>> sims_;
  fakeusb::DeviceId last_plugged_ = 0;
};

// Polls `pred` every 2 ms for at most two seconds.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // At the deadline the predicate is asked once more, so a change that lands during the last sleep
  // still counts; true returns as soon as it holds.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Ready, enable and disable reach the device, and dropping the Arm releases the lease.
void exercise(std::unique_ptr<Arm> arm, SimArm& device) {
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
  // Counted before enabling, so mode requests made while connecting do not count; enable and
  // disable must each add exactly one.
  const std::size_t modes = device.countRequests(kSetArmMode);
  arm->enable();
  arm->disable();
  EXPECT_EQ(device.countRequests(kSetArmMode), modes + 2);
  arm.reset();
  EXPECT_EQ(device.countRequests(kReleaseLease), 1u);
}

TEST_F(UsbArms, CreateConnectsEndToEnd) {
  SimArm& device = plugArm("SN-1");
  // Capture starts after plugging, so only what Arm::create writes is checked: a successful create
  // writes nothing.
  StderrCapture capture;
  std::unique_ptr<Arm> arm = Arm::create("usb://");
  EXPECT_EQ(capture.take(), "");
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->deviceInfo().serial_number, "SN-1");
  exercise(std::move(arm), device);
}

// An unplug costs the lease: the renewals cannot reach the arm, so after the replug the link is
// back but control is not, until waitUntilReady acquires a new lease; then commands flow again.
TEST_F(UsbArms, ReplugLosesTheLeaseAndWaitUntilReadyRegainsIt) {
  SimArmConfig config;
  config.lease_grant_ms = 200;  // expires while the arm is away
  SimArm& device = plugArm("SN-1", config);
  const fakeusb::DeviceId id = lastPlugged();
  std::unique_ptr<Arm> arm = Arm::create("usb://");
  ASSERT_NE(arm, nullptr);
  ASSERT_EQ(arm->connectionState(), ArmConnectionState::Ready);

  // Unplugging moves the connection to Reconnecting, and while the device is away
  // waitUntilReady(0) returns false without waiting.
  fakeusb::unplug(id);
  ASSERT_TRUE(
      eventually([&] { return arm->connectionState() == ArmConnectionState::Reconnecting; }));
  EXPECT_FALSE(arm->waitUntilReady(0));
  fakeusb::replug(id);
  // After the replug the link returns with the lease expired, so the state settles at
  // ControlUnavailable rather than Ready.
  ASSERT_TRUE(
      eventually([&] { return arm->connectionState() == ArmConnectionState::ControlUnavailable; }));

  // Taken here so only an acquisition made by waitUntilReady counts.
  const std::size_t acquired = device.countRequests(kAcquireLease);
  ASSERT_TRUE(arm->waitUntilReady(3000));
  EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
  EXPECT_GT(device.countRequests(kAcquireLease), acquired);
  const std::size_t modes = device.countRequests(kSetArmMode);
  arm->enable();
  EXPECT_EQ(device.countRequests(kSetArmMode), modes + 1);
  arm.reset();
  EXPECT_GE(device.countRequests(kReleaseLease), 1u);
}

TEST_F(UsbArms, CreateByExactUriAmongSeveral) {
  plugArm("SN-1");
  // A serial with a space and a slash, to show how it is escaped in the URI.
  SimArm& second = plugArm("SN 2/b");
  StderrCapture capture;
  // With two devices the bare scheme is ambiguous: create returns null and writes the match count
  // to stderr.
  EXPECT_EQ(Arm::create("usb://"), nullptr);
  EXPECT_EQ(capture.take(),
            "Arm::create: USB selector matches multiple devices for 'usb://' (2 matches; use an "
            "exact URI)\n");

  const DiscoveryResult found = discoverDevices(DiscoveryOptions{});
  ASSERT_EQ(found.devices.size(), 2u);
  // Devices come in plug order; after the vendor and product ids in hex, the serial is
  // percent-encoded, the space as %20 and the slash as %2F.
  EXPECT_EQ(found.devices[1].uri, "usb://2fe3:5156/SN%202%2Fb");
  StderrCapture again;
  std::unique_ptr<Arm> arm = Arm::create(found.devices[1].uri);
  EXPECT_EQ(again.take(), "");
  exercise(std::move(arm), second);
}

TEST_F(UsbArms, CreateReportsTheEnumerationCause) {
  plugArm("SN-1");
  // The next device listing fails with an I/O error, and create puts that cause's text in its
  // stderr line.
  fakeusb::failNextDeviceList(LIBUSB_ERROR_IO);
  StderrCapture capture;
  EXPECT_EQ(Arm::create("usb://"), nullptr);
  EXPECT_EQ(capture.take(), "Arm::create: USB enumeration failed for 'usb://': " +
                                std::error_code(UsbError::IoError).message() + "\n");
}

// The connection failures of the handshake, as codes with the exception's text.
TEST_F(UsbArms, HandshakeFailuresBecomeCodes) {
  SimArmConfig v010;
  // A minor version of 1 is unsupported, since only 0.0.x is accepted.
  v010.protocol_version = {0, 1, 0};
  SimArm& old = plugArm("SN-OLD", v010);
  const ConnectResult incompatible = Arm::connect();
  EXPECT_EQ(incompatible.error, ConnectError::IncompatibleDevice);
  EXPECT_EQ(incompatible.message, "unsupported QPX protocol version 0.1.0");
  ASSERT_TRUE(incompatible.device.has_value());
  EXPECT_EQ(incompatible.device->serial_number, "SN-OLD");
  // The version is refused before any lease is sought.
  EXPECT_EQ(old.countRequests(kAcquireLease), 0u);

  // Probed, the same device is already known incompatible and never selected.
  const ConnectResult probed = Arm::connectBySelector(DeviceSelector::byCustomName("sim-arm"));
  EXPECT_EQ(probed.error, ConnectError::DeviceNotFound);

  // Leaving GetDeviceInfo unacknowledged turns the handshake failure into ProtocolFailed.
  old.setReply(kGetDeviceInfo, Reply{.unacknowledged = true});
  const ConnectResult silent = Arm::connect();
  EXPECT_EQ(silent.error, ConnectError::ProtocolFailed);
  // rfind at position 0 checks that the message starts with this text; the rest of it is not fixed
  // here.
  EXPECT_EQ(silent.message.rfind("GetDeviceInfo failed (endpoint=9", 0), 0u) << silent.message;
}

TEST_F(UsbArms, LeaseRefusedIsControlUnavailable) {
  SimArm& device = plugArm("SN-1");
  // A non-zero status on the lease request refuses control: connect yields ControlUnavailable and
  // no Arm.
  device.setReply(kAcquireLease, Reply{.status = 3});
  const ConnectResult r = Arm::connect();
  EXPECT_EQ(r.error, ConnectError::ControlUnavailable);
  EXPECT_EQ(r.message.rfind("AcquireControlLease failed (endpoint=12", 0), 0u) << r.message;
  EXPECT_EQ(r.arm, nullptr);
}

TEST_F(UsbArms, SerialMismatchAtConnect) {
  SimArmConfig other;
  other.serial_number = "FW-9";
  plugArm("SN-1", other);
  const ConnectResult r = Arm::connect();
  EXPECT_EQ(r.error, ConnectError::IncompatibleDevice);
  EXPECT_EQ(r.message, "USB serial and firmware serial do not match");
}

TEST_F(UsbArms, OpenFailuresCarryTheUsbError) {
  // Claiming the interface fails as busy; the result keeps the USB error as its cause and puts its
  // text after the transport prefix in the message.
  plugArm("SN-1", {}, [](fakeusb::DeviceSpec& s) { s.claimError = LIBUSB_ERROR_BUSY; });
  const ConnectResult busy = Arm::connect();
  EXPECT_EQ(busy.error, ConnectError::InterfaceBusy);
  EXPECT_EQ(busy.cause, std::error_code(UsbError::InterfaceBusy));
  EXPECT_EQ(busy.message, "Quellor direct transport setup failed: " + busy.cause.message());
}

TEST_F(UsbArms, ConnectPicksTheOnlyCompatibleDevice) {
  SimArm& device = plugArm("SN-1");
  ConnectResult r = Arm::connect();
  EXPECT_EQ(r.error, ConnectError::None);
  EXPECT_EQ(r.message, "");
  ASSERT_TRUE(r.device.has_value());
  // With one device plugged, connect picks it without probing, so its descriptor stays NotProbed.
  EXPECT_EQ(r.device->access, DeviceAccessStatus::NotProbed);
  exercise(std::move(r.arm), device);

  // By custom name the devices are probed first, then the one chosen is opened again.
  SimArm& named = plugArm("SN-2");
  // Both simulated arms carry the custom name sim-arm, so the name alone matches two devices.
  ConnectResult by_name = Arm::connectBySelector(DeviceSelector::byCustomName("sim-arm"));
  EXPECT_EQ(by_name.error, ConnectError::MultipleMatches);
  EXPECT_EQ(by_name.matches.size(), 2u);
  ConnectResult by_serial = Arm::connectBySelector(DeviceSelector::bySerial("SN-2"));
  ASSERT_EQ(by_serial.error, ConnectError::None) << by_serial.message;
  exercise(std::move(by_serial.arm), named);
}

TEST_F(UsbArms, PreChecksOpenNothing) {
  plugArm("SN-1");
  // A real listing gives a valid descriptor to alter; the submit count taken after it lets the
  // check below see any USB transfer a connect attempt starts.
  const DeviceDescriptor found = discoverDevices(DiscoveryOptions{}).devices.at(0);
  const std::uint64_t submits = fakeusb::stats().submits;
  for (const DeviceAccessStatus access :
       {DeviceAccessStatus::PermissionDenied, DeviceAccessStatus::Busy,
        DeviceAccessStatus::Disconnected}) {
    DeviceDescriptor d = found;
    d.access = access;
    // Each of these access states is refused from the descriptor alone.
    EXPECT_NE(Arm::connectDevice(d).error, ConnectError::None);
  }
  DeviceDescriptor incompatible = found;
  incompatible.compatibility = DeviceCompatibility::ProtocolMismatch;
  EXPECT_EQ(Arm::connectDevice(incompatible).error, ConnectError::IncompatibleDevice);
  // No transfer was submitted: every refusal came before anything was opened.
  EXPECT_EQ(fakeusb::stats().submits, submits);
}

TEST_F(UsbArms, ProbesOverTheBulkPipe) {
  // Four arms: a sound one, one whose claim fails as busy, one whose open is denied, and one whose
  // firmware serial differs from its USB serial.
  plugArm("SN-1");
  plugArm("SN-2", {}, [](fakeusb::DeviceSpec& s) { s.claimError = LIBUSB_ERROR_BUSY; });
  plugArm("SN-3", {}, [](fakeusb::DeviceSpec& s) { s.openError = LIBUSB_ERROR_ACCESS; });
  SimArmConfig other;
  other.serial_number = "FW-9";
  plugArm("SN-4", other);

  for (int round = 0; round < 2; ++round) {  // a second probe of each device works the same
    const DiscoveryResult r = discoverDevices(DiscoveryOptions{.probe = true});
    EXPECT_EQ(r.error, DiscoveryError::None);
    ASSERT_EQ(r.devices.size(), 4u);
    const DeviceDescriptor& ok = r.devices[0];
    EXPECT_EQ(ok.access, DeviceAccessStatus::Ready);
    EXPECT_EQ(ok.compatibility, DeviceCompatibility::Compatible);
    EXPECT_EQ(ok.display_name, "sim-arm (Tavrel Arm)");
    ASSERT_TRUE(ok.device_info.has_value());
    EXPECT_EQ(ok.device_info->serial_number, "SN-1");

    const DeviceDescriptor& busy = r.devices[1];
    EXPECT_EQ(busy.access, DeviceAccessStatus::Busy);
    EXPECT_EQ(busy.compatibility, DeviceCompatibility::ProbeFailed);
    EXPECT_EQ(busy.error_code, std::error_code(UsbError::InterfaceBusy));
    EXPECT_EQ(busy.error_message, busy.error_code.message());

    EXPECT_EQ(r.devices[2].access, DeviceAccessStatus::PermissionDenied);
    EXPECT_EQ(r.devices[2].error_code, std::error_code(UsbError::PermissionDenied));

    EXPECT_EQ(r.devices[3].compatibility, DeviceCompatibility::IdentityMismatch);
    EXPECT_EQ(r.devices[3].error_message, "USB serial and firmware serial do not match");

    // After each round every probe has closed its handle and released its claim.
    const fakeusb::Stats st = fakeusb::stats();
    EXPECT_EQ(st.handles, 0);
    EXPECT_EQ(st.claims, 0);
  }
}

}  // namespace
}  // namespace tavrel
