// Test helpers for the USB path over the fake libusb: a fixture that resets the fake bus and
// checks, when the test ends, that nothing was misused or left behind; the arm's device
// configuration; and polling with a deadline.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "adapters/usb/usb_device.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "tests/fakes/libusb/fake_libusb.h"

namespace usbtest {

using fakeusb::Bytes;

// True as soon as pred() holds, false after timeout_ms (a bound for failing tests, not a
// measured time).
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// What the bulk transport asks for, with a short reconnect interval.
inline quellor::halvent::UsbDeviceConfig armConfig() {
  quellor::halvent::UsbDeviceConfig c;
  c.vendorId = 0x2FE3;
  c.productId = 0x5156;
  c.interfaceNumber = 0;
  c.inEndpoint = 0x81;
  c.outEndpoint = 0x01;
  c.transferCount = 1;
  c.autoReconnect = true;
  c.reconnectIntervalMs = 20;
  return c;
}

inline fakeusb::DeviceSpec armSpec(std::uint16_t packet = 512) {
  fakeusb::DeviceSpec s;
  s.interfaces = {{0, 0, {{0x81, 2, packet}, {0x01, 2, packet}}}};
  return s;
}

// A link over heap storage, as the endpoint sets it up: 256-byte payloads, no CRC.
struct TestLink {
  explicit TestLink(std::uint32_t mode = QRV_TRANSPORT_STREAM, std::size_t ring_size = 4096) {
    config = QrvLinkConfig{256, mode, QRV_CRC_NONE, 0x0A0B0C0D0E0F1011ull, 2, 20, 0};
    QrvLinkSizes sizes{};
    ok = qrv_link_required_sizes(&config, &sizes) == 0;
    staging.resize(256);
    tx.resize(sizes.max_wire_frame);
    ack.resize(64);
    ring.resize(mode == QRV_TRANSPORT_STREAM ? ring_size : 0);
    scratch.resize(sizes.max_wire_frame);
    const QrvLinkBuffers buffers{{staging.data(), staging.size()},
                                 {tx.data(), tx.size()},
                                 {ack.data(), ack.size()},
                                 {ring.empty() ? nullptr : ring.data(), ring.size()},
                                 {scratch.data(), scratch.size()}};
    ok = ok && qrv_link_init(&link, &config, &buffers) == 0;
  }

  // Every data event the link has now, released at once, as (type, payload).
  std::vector<std::pair<std::uint16_t, Bytes>> drain(std::uint32_t now = 0) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    QrvLinkEvent ev{};
    while (qrv_link_poll(&link, now, &ev) == 0) {
      if (ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED) {
        out.emplace_back(ev.message_type, Bytes(ev.payload, ev.payload + ev.payload_length));
        qrv_link_release_event(&link, &ev);
      } else {
        events.push_back(ev);
      }
    }
    return out;
  }

  QrvLinkConfig config{};
  QrvLinkContext link{};
  bool ok = false;
  Bytes staging, tx, ack, ring, scratch;
  std::vector<QrvLinkEvent> events;  // send events seen by drain()
};

// Stream wire form (COBS and the delimiter) of an unreliable data frame.
inline Bytes wire(std::uint16_t type, const Bytes& payload) {
  const QrvFrameDesc d{
      QRV_FRAME_KIND_DATA, QRV_CRC_NONE, 0, type, 0, 0, payload.empty() ? nullptr : payload.data(),
      payload.size()};
  Bytes out(QRV_FRAME_MAX_SIZE + 32);
  std::size_t n = 0;
  if (qrv_frame_build(&d, QRV_TRANSPORT_STREAM, out.data(), out.size(), &n) != 0) return {};
  out.resize(n);
  return out;
}

class FakeBus : public ::testing::Test {
 protected:
  void SetUp() override { fakeusb::reset(); }
  void TearDown() override {
    EXPECT_THAT(fakeusb::violations(), ::testing::IsEmpty());
    const fakeusb::Stats s = fakeusb::stats();
    EXPECT_EQ(s.contexts, 0);
    EXPECT_EQ(s.handles, 0);
    EXPECT_EQ(s.transfers, 0);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.lists, 0);
    EXPECT_EQ(s.configs, 0);
    EXPECT_EQ(s.deviceRefs, 0);
    EXPECT_EQ(s.claims, 0);
  }
};

}  // namespace usbtest
