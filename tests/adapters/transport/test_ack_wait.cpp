// An endpoint whose device is slow to take our writes: the device sends two reliable frames back
// to back, the first one's acknowledgement stays in the transport's write, and the second frame
// waits in the receive ring behind it. The worker must sleep until the write completes, then
// acknowledge the second frame; over a serial port whose peer does not read, and over USB with
// the OUT transfer held by the fake bus.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "adapters/transport/serial_transport.h"
#include "adapters/transport/usb_bulk_transport.h"
#include "link/core/platform.h"
#include "link/endpoint/endpoint.h"
#include "tests/adapters/serial/pty_fixture.h"
#include "tests/adapters/usb/usb_fixture.h"
#include "tests/link/core/link_pair.h"

namespace tavrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kDeviceSession = 0xD0D0D0D0ull;

// The device's two reliable frames, back to back, and the acknowledgements they call for.
Bytes twoReliableFrames() {
  Bytes out = linktest::data_wire(0x6001, {1}, true, kDeviceSession, 0);
  const Bytes second = linktest::data_wire(0x6001, {2}, true, kDeviceSession, 1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}
Bytes bothAcks() {
  Bytes out = linktest::ack_wire(kDeviceSession, 0);
  const Bytes second = linktest::ack_wire(kDeviceSession, 1);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

using ptytest::eventually;

class AckWait : public usbtest::FakeBus {
 protected:
  void TearDown() override {
    ep_.stop();
    FakeBus::TearDown();
  }

  void startEndpoint(std::unique_ptr<Transport> transport) {
    transport_ = std::move(transport);
    quellor::EndpointConfig ec{};
    ec.random = &quellor::defaultRandom64;
    ASSERT_EQ(ep_.init(ec), quellor::EndpointStatus::Ok);
    ASSERT_EQ(ep_.attachTransport(transport_.get()), quellor::EndpointStatus::Ok);
    ASSERT_EQ(ep_.start(), quellor::EndpointStatus::Ok);
  }

  std::uint64_t dataEvents() const { return ep_.engine().counters().data_events.load(); }
  std::uint64_t passes() const { return ep_.engine().counters().passes.load(); }

  // With the first acknowledgement held in the transport and the second frame in the ring: the
  // worker goes to sleep and stays asleep, since no deadline is due and nothing wakes it.
  void expectWorkerSleepsWhileTheWriteIsHeld(const char* path) {
    ASSERT_TRUE(eventually([&] { return dataEvents() >= 1; })) << path;
    // A spinning worker never marks itself asleep; the pass count ends the wait early then.
    const std::uint64_t first = passes();
    ASSERT_TRUE(eventually([&] { return ep_.engine().sleeping() || passes() > first + 1000000; }));
    const std::uint64_t before = passes();
    const double cpu_before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t held = passes() - before;
    const double cpu = processCpuMs() - cpu_before;
    std::printf("[ %s ] worker passes during a 500 ms hold: %llu, process CPU: %.1f ms\n", path,
                static_cast<unsigned long long>(held), cpu);
    EXPECT_TRUE(ep_.engine().sleeping()) << path;
    EXPECT_LE(held, 10u) << path;
    EXPECT_EQ(dataEvents(), 1u) << path;  // the second frame waits behind the acknowledgement
  }

  ptytest::Pty pty_;
  std::unique_ptr<Transport> transport_;
  quellor::Endpoint ep_;  // last: stopped first, before the transport and the terminal go
};

TEST_F(AckWait, SerialPeerThatDoesNotRead) {
  ASSERT_TRUE(pty_.ok());
  ASSERT_NO_FATAL_FAILURE(
      startEndpoint(std::make_unique<HalventUSBTransport>(pty_.slavePath(), 115200)));
  ASSERT_TRUE(pty_.fillOutput());  // the port's next write stays in progress
  ASSERT_TRUE(pty_.write(twoReliableFrames()));
  expectWorkerSleepsWhileTheWriteIsHeld("serial");

  // The peer reads again: the held write completes, and its completion wakes the worker.
  const Bytes acks = bothAcks();
  Bytes seen;
  const bool found = eventually([&] {
    const Bytes got = pty_.read(4096, 10);
    seen.insert(seen.end(), got.begin(), got.end());
    return std::search(seen.begin(), seen.end(), acks.begin(), acks.end()) != seen.end();
  });
  EXPECT_TRUE(found) << "both acknowledgements, in order";
  EXPECT_TRUE(eventually([&] { return dataEvents() == 2; }));
}

TEST_F(AckWait, UsbDeviceThatHoldsTheOutTransfer) {
  const fakeusb::DeviceId device = fakeusb::plug(usbtest::armSpec());
  fakeusb::holdOut(device, true);
  ASSERT_NO_FATAL_FAILURE(startEndpoint(
      std::make_unique<HalventBulkTransport>(0x2FE3, 0x5156, "", std::vector<std::uint8_t>{})));
  fakeusb::queueIn(device, twoReliableFrames());
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(device) == 1; }));
  expectWorkerSleepsWhileTheWriteIsHeld("usb");

  // Let go of the held write first: with the hold lifted the bus would complete it by itself,
  // and the release could find nothing held.
  ASSERT_TRUE(fakeusb::releaseOut(device));
  fakeusb::holdOut(device, false);
  EXPECT_TRUE(eventually([&] { return fakeusb::writes(device).size() == 2; }));
  const std::vector<Bytes> writes = fakeusb::writes(device);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], linktest::ack_wire(kDeviceSession, 0));
  EXPECT_EQ(writes[1], linktest::ack_wire(kDeviceSession, 1));
  EXPECT_TRUE(eventually([&] { return dataEvents() == 2; }));
}

}  // namespace
}  // namespace tavrel
