// The USB path against the machine's own libusb-1.0: whatever is attached, enumeration works,
// and with no arm attached every way of reaching one says so.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/transport/usb_bulk_transport.h"
#include "adapters/usb/usb_device.h"
#include "link/core/qrv_link_error.h"
#include "sdk/usb_uri.h"
#include "tests/support/test_link.h"

namespace {

using quellor::halvent::UsbError;

// What the bulk transport asks for. The fake bus's fixture has the same; this test links the
// machine's libusb, not the fake.
quellor::halvent::UsbDeviceConfig armConfig() {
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

bool armAttached(const std::vector<quellor::halvent::UsbDeviceEntry>& entries) {
  for (const auto& e : entries) {
    if (e.vendorId == 0x2FE3 && e.productId == 0x5156) return true;
  }
  return false;
}

void wake(void*) {}

TEST(RealLibusb, EnumerationSucceedsAndFindsNoArm) {
  const auto entries = quellor::halvent::enumerateUsbDevices();
  ASSERT_TRUE(entries) << entries.error().message();
  if (!std::filesystem::exists("/dev/bus/usb")) {
    EXPECT_TRUE(entries->empty());
  }
  if (armAttached(*entries)) GTEST_SKIP() << "an arm is attached";

  const tavrel::UsbResolveResult r = tavrel::resolveUsbUri("usb://");
  EXPECT_EQ(r.error, tavrel::UsbUriError::DeviceNotFound);
  EXPECT_STREQ(tavrel::usbUriErrorMessage(r.error), "USB device not found");
  EXPECT_FALSE(r.cause);

  const auto device = quellor::halvent::UsbBulkDevice::open(armConfig());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), UsbError::DeviceNotFound);

  linktest::TestLink t;
  tavrel::HalventBulkTransport transport(0x2FE3, 0x5156, "", {});
  EXPECT_EQ(transport.open(&t.link, &wake, nullptr), QRV_ERR_IO);
  EXPECT_EQ(transport.lastError(), UsbError::DeviceNotFound);
  EXPECT_EQ(transport.lastError().message(), "USB device not found");
}

}  // namespace
