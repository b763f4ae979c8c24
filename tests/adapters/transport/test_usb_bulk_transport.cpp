/*
 * Tests HalventBulkTransport against a fake libusb bus, whose devices the tests plug, edit, unplug
 * and replug through fakeusb calls. Construction only stores settings, including forwardNotify
 * with the transport as its context, so the adapter's wake-ups come back through the transport to
 * whatever wake function open was given. open creates the adapter and registers it on the link; on
 * failure it keeps the cause in lastError until the next successful open. close drops the adapter,
 * unhooks the link and stops forwarding wake-ups. The BulkEndpoint fixture stacks an Endpoint on
 * the transport and puts a simulated arm behind the fake device, so requests, commands and state
 * samples cross the whole path.
 */
#include "adapters/transport/usb_bulk_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <memory>

#include "link/core/platform.h"
#include "link/core/qrv_link_error.h"
#include "link/endpoint/endpoint.h"
#include "sim/sim_arm.h"
#include "tests/adapters/usb/usb_fixture.h"

namespace tavrel {
namespace {

using quellor::halvent::UsbError;
using usbtest::armSpec;
using usbtest::eventually;
using usbtest::FakeBus;
using usbtest::TestLink;

// Counts wake-ups in the atomic int given as context; the tests read it while the adapter may
// still be delivering them.
void countWake(void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// state() returns an int, so expected enum values are converted the same way.
int state(TransportState s) {
  return static_cast<int>(s);
}

using BulkTransport = FakeBus;

TEST_F(BulkTransport, StoresTheArmsSettingsAndOpensNothing) {
  fakeusb::failNextInit(LIBUSB_ERROR_OTHER);  // would show if anything were opened
  const HalventBulkTransport tr(0x1234, 0x5678, "SN9", {1, 2});
  const auto& s = tr.settings();
  EXPECT_EQ(s.vendorId, 0x1234);
  EXPECT_EQ(s.productId, 0x5678);
  EXPECT_EQ(s.serialNumber, "SN9");
  EXPECT_EQ(s.portPath, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(s.interfaceNumber, 0);
  EXPECT_EQ(s.inEndpoint, 0x81);
  EXPECT_EQ(s.outEndpoint, 0x01);
  EXPECT_EQ(s.transferCount, 1u);
  EXPECT_TRUE(s.autoReconnect);
  EXPECT_EQ(s.reconnectIntervalMs, 500);
  EXPECT_EQ(s.transferSize, 512u);
  EXPECT_EQ(s.bufferCount, 4);
  EXPECT_EQ(s.suppressTransmitNotify, 0u);
  // The adapter's notify goes to forwardNotify with this transport as context, which relays it to
  // the wake function given at open.
  EXPECT_EQ(s.notify, &HalventBulkTransport::forwardNotify);
  EXPECT_EQ(s.notifyContext, &tr);
  EXPECT_EQ(tr.adapter(), nullptr);
  EXPECT_TRUE(tr.isDirect());
  EXPECT_EQ(tr.pollIntervalMs(), -1);
  EXPECT_EQ(tr.state(), state(TransportState::Closed));
  EXPECT_FALSE(tr.lastError());
  EXPECT_EQ(&tr.lastError().category(), &std::system_category());
  // Disarms the init failure, which nothing consumed, so it does not reach the next test.
  fakeusb::failNextInit(0);
}

TEST_F(BulkTransport, OpenKeepsTheCauseOfAFailureUntilTheNextSuccess) {
  TestLink t;
  std::atomic<int> wakes{0};
  HalventBulkTransport tr(0x2FE3, 0x5156, "", {});
  // A null wake function is refused with WRONG_STATE and nothing is opened.
  EXPECT_EQ(tr.open(&t.link, nullptr, nullptr), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);

  // With nothing plugged, the open fails and the cause is DeviceNotFound.
  EXPECT_EQ(tr.open(&t.link, &countWake, &wakes), QRV_ERR_IO);
  EXPECT_EQ(tr.lastError(), UsbError::DeviceNotFound);
  EXPECT_EQ(tr.adapter(), nullptr);
  HalventBulkTransport::forwardNotify(&tr);  // forgotten after the failed open
  EXPECT_EQ(wakes.load(), 0);

  fakeusb::DeviceSpec locked = armSpec();
  locked.openError = LIBUSB_ERROR_ACCESS;
  const fakeusb::DeviceId id = fakeusb::plug(locked);
  // A device that refuses access maps to PermissionDenied, which replaces the previous cause.
  EXPECT_EQ(tr.open(&t.link, &countWake, &wakes), QRV_ERR_IO);
  EXPECT_EQ(tr.lastError(), UsbError::PermissionDenied);

  fakeusb::edit(id, [](fakeusb::DeviceSpec& s) { s.openError = 0; });
  // Once the device opens, the success clears the stored cause.
  ASSERT_EQ(tr.open(&t.link, &countWake, &wakes), 0);
  EXPECT_FALSE(tr.lastError());
  EXPECT_EQ(&tr.lastError().category(), &std::system_category());
  const auto* first = tr.adapter();
  EXPECT_EQ(tr.open(&t.link, &countWake, &wakes), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.adapter(), first);
  EXPECT_EQ(tr.state(), state(TransportState::Connected));
  EXPECT_EQ(tr.poll(), 0);

  // The adapter's wake-ups reach the endpoint's notify function through forwardNotify.
  fakeusb::queueIn(id, usbtest::wire(0x6001, {1}));
  ASSERT_TRUE(eventually([&] { return wakes.load() > 0; }));
  // A null context is tolerated.
  HalventBulkTransport::forwardNotify(nullptr);

  tr.close();
  EXPECT_EQ(tr.adapter(), nullptr);
  EXPECT_EQ(tr.state(), state(TransportState::Closed));
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(t.link.send_fn, nullptr);
  tr.close();
  // After close, the transport no longer forwards wake-ups to the counter.
  const int before = wakes.load();
  HalventBulkTransport::forwardNotify(&tr);
  EXPECT_EQ(wakes.load(), before);
  ASSERT_EQ(tr.open(&t.link, &countWake, &wakes), 0);  // a closed transport opens again
}

// An exception thrown while the adapter is being created is caught by open and reported as
// QRV_ERR_IO with cause IoError.
TEST_F(BulkTransport, AThrowingFactoryIsAnIoError) {
  TestLink t;
  std::atomic<int> wakes{0};
  fakeusb::plug(armSpec());
  HalventBulkTransport tr(0x2FE3, 0x5156, "", {});
  fakeusb::throwOnNextInit();
  EXPECT_EQ(tr.open(&t.link, &countWake, &wakes), QRV_ERR_IO);
  EXPECT_EQ(tr.lastError(), UsbError::IoError);
  EXPECT_EQ(tr.adapter(), nullptr);
}

TEST_F(BulkTransport, StateFollowsTheDevice) {
  TestLink t;
  std::atomic<int> wakes{0};
  const fakeusb::DeviceId id = fakeusb::plug(armSpec());
  HalventBulkTransport tr(0x2FE3, 0x5156, "", {});
  // A short reconnect interval keeps each replug round fast.
  tr.settings().reconnectIntervalMs = 10;
  // A host may report the unplug as NO_DEVICE, or only as I/O errors on the stale handle.
  void (*const unplugs[])(fakeusb::DeviceId) = {&fakeusb::unplug, &fakeusb::unplugAsIoErrors};
  // The number of IN submissions seen before this round; each round waits for a new one, so the
  // unplug comes after this open has started reading.
  std::size_t submits = 0;
  for (const auto unplug : unplugs) {
    ASSERT_EQ(tr.open(&t.link, &countWake, &wakes), 0);
    EXPECT_EQ(tr.state(), state(TransportState::Connected));
    ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() > submits; }));
    unplug(id);
    ASSERT_TRUE(eventually([&] { return tr.state() == state(TransportState::Reconnecting); }));
    fakeusb::replug(id);
    ASSERT_TRUE(eventually([&] { return tr.state() == state(TransportState::Connected); }));
    tr.close();
    // Later rounds compare against the count taken at this close.
    submits = fakeusb::inSubmitLengths(id).size();
  }

  // Without reconnection a loss stays Disconnected.
  tr.settings().autoReconnect = false;
  ASSERT_EQ(tr.open(&t.link, &countWake, &wakes), 0);
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(id).size() > submits; }));
  fakeusb::unplug(id);
  ASSERT_TRUE(eventually([&] { return tr.state() == state(TransportState::Disconnected); }));
}

// ---- an endpoint over the bulk transport, against the simulated arm -------------------------

class BulkEndpoint : public FakeBus {
 protected:
  // Host writes reach the simulator through connectPeer, and the simulator streams states at
  // state_rate_hz back through the handle that connectPeer returns. The endpoint is then
  // initialised, given the transport and the state callback, and started.
  void connect(double state_rate_hz) {
    device_ = fakeusb::plug(armSpec());
    sim::SimArmConfig config;
    config.state_rate_hz = state_rate_hz;
    arm_ = std::make_unique<sim::SimArm>(config);
    sim::SimArm* arm = arm_.get();
    const auto to_host = fakeusb::connectPeer(
        device_, [arm](const std::uint8_t* d, std::size_t n) { arm->feedFromHost(d, n); });
    ASSERT_TRUE(arm_->startStream(to_host));
    quellor::EndpointConfig ec{};
    ec.random = &quellor::defaultRandom64;
    ASSERT_EQ(ep_.init(ec), quellor::EndpointStatus::Ok);
    transport_ =
        std::make_unique<HalventBulkTransport>(0x2FE3, 0x5156, "", std::vector<std::uint8_t>{});
    transport_->settings().reconnectIntervalMs = 20;
    ASSERT_EQ(ep_.attachTransport(transport_.get()), quellor::EndpointStatus::Ok);
    ASSERT_EQ(ep_.setCallbacks(&onState, nullptr, this), quellor::EndpointStatus::Ok);
    ASSERT_EQ(ep_.start(), quellor::EndpointStatus::Ok);
  }

  // Stops the endpoint before the simulator, so nothing is in flight when the fake bus is torn
  // down.
  void TearDown() override {
    ep_.stop();
    if (arm_) arm_->stop();
    FakeBus::TearDown();
  }

  // Runs one submitted request. A failed submission is returned as it is, and a WrongState from
  // the 1500 ms wait is returned without taking the result. Otherwise takeResult's status is
  // returned, with the result copied to out when out is given.
  quellor::EndpointStatus run(quellor::SubmitResult s, quellor::RequestResult* out = nullptr) {
    if (s.status != quellor::EndpointStatus::Ok) return s.status;
    quellor::RequestResult r;
    const auto w = ep_.wait(s.op_id, 1500, &r);
    if (w == quellor::EndpointStatus::WrongState) return w;
    const auto t = ep_.takeResult(s.op_id, &r);
    if (out != nullptr) *out = r;
    return t;
  }

  // State callback whose user is the fixture; the count is atomic because the test waits on it
  // while samples keep arriving.
  static void onState(void* user, const quellor::ArmStateSample*) {
    static_cast<BulkEndpoint*>(user)->states_.fetch_add(1);
  }

  fakeusb::DeviceId device_ = 0;
  std::unique_ptr<sim::SimArm> arm_;
  std::unique_ptr<HalventBulkTransport> transport_;
  std::atomic<int> states_{0};
  quellor::Endpoint ep_;  // last: stopped first, before the transport and the arm go
};

TEST_F(BulkEndpoint, DeviceInfoLeaseCommandsAndStates) {
  connect(200.0);
  const quellor::SubmitResult info = ep_.getDeviceInfo(1000);
  ASSERT_EQ(info.status, quellor::EndpointStatus::Ok);
  quellor::RequestResult r;
  ASSERT_EQ(ep_.wait(info.op_id, 1500, &r), quellor::EndpointStatus::Ok);
  DeviceInfo device;
  ASSERT_EQ(ep_.takeDeviceInfo(info.op_id, &r, &device), quellor::EndpointStatus::Ok);
  EXPECT_EQ(device.serial_number, "SIM-0001");
  EXPECT_EQ(device.board_name, "sim-board");

  ASSERT_EQ(run(ep_.acquireControlLease(2000, 1000)), quellor::EndpointStatus::Ok);
  EXPECT_EQ(ep_.leaseStatus().state, quellor::LeaseState::Held);

  JointMIT mit{};
  mit.q[0] = 1.25f;
  ASSERT_EQ(ep_.sendJointMitCommand(mit, 1000, quellor::platform::steadyUs()),
            quellor::EndpointStatus::Ok);
  ASSERT_TRUE(arm_->waitFor([&] { return !arm_->commands().empty(); }, 2000));
  EXPECT_EQ(arm_->commands()[0].type, 0x6301);
  EXPECT_EQ(arm_->commands()[0].first_value, 1.25f);

  ASSERT_TRUE(eventually([&] { return states_.load() >= 20; }));
  EXPECT_EQ(transport_->state(), state(TransportState::Connected));
  // Every IN transfer was submitted with the default transferSize of 512.
  EXPECT_THAT(fakeusb::inSubmitLengths(device_), ::testing::Each(512));
}

// After an unplug and a replug, the transport reconnects on its own, state samples flow again and
// requests still complete.
TEST_F(BulkEndpoint, StatesResumeAfterTheArmIsReplugged) {
  connect(200.0);
  ASSERT_TRUE(eventually([&] { return states_.load() >= 5; }));
  fakeusb::unplug(device_);
  ASSERT_TRUE(
      eventually([&] { return transport_->state() == state(TransportState::Reconnecting); }));
  fakeusb::replug(device_);
  ASSERT_TRUE(eventually([&] { return transport_->state() == state(TransportState::Connected); }));
  const int before = states_.load();
  ASSERT_TRUE(eventually([&] { return states_.load() >= before + 10; }));
  ASSERT_EQ(run(ep_.getDeviceInfo(1000)), quellor::EndpointStatus::Ok);
}

}  // namespace
}  // namespace tavrel
