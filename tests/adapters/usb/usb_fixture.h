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
#include "tests/support/test_link.h"

namespace usbtest {

using fakeusb::Bytes;
using linktest::TestLink;
using linktest::wire;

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
