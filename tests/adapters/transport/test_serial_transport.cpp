/*
 * Tests HalventUSBTransport with a pseudo-terminal standing in for the serial port and a TestLink
 * as the link it binds to. The checks cover the settings the constructor stores, what open refuses
 * and what close clears, and what the transport reports once its port vanishes. Wakeups counts
 * notify calls, showing that the port's own thread reaches the caller's function through
 * forwardNotify.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "adapters/transport/serial_transport.h"
#include "link/core/qrv_link_error.h"
#include "tests/adapters/serial/pty_fixture.h"
#include "tests/adapters/udp/udp_fixture.h"

namespace tavrel {
namespace {

using ptytest::eventually;
using ptytest::Pty;
using udptest::TestLink;

// The count is atomic because notify runs on the port's thread while the test thread reads it.
struct Wakeups {
  static void notify(void* context) { ++static_cast<Wakeups*>(context)->count; }
  std::atomic<int> count{0};
};

TEST(HalventUSBTransport, StoresSettingsAndDoesNothingUntilOpened) {
  HalventUSBTransport tr("/dev/ttyACM0", 115200);
  const auto& s = tr.settings();
  EXPECT_EQ(s.portName, "/dev/ttyACM0");
  EXPECT_EQ(s.baudRate, 115200u);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.stopBits, 0);
  EXPECT_EQ(s.characterSize, 8);
  EXPECT_TRUE(s.autoReconnect);
  EXPECT_EQ(s.reconnectIntervalMs, 2000);
  EXPECT_EQ(s.notify, &HalventUSBTransport::forwardNotify);
  EXPECT_EQ(s.notifyContext, &tr);
  EXPECT_EQ(HalventUSBTransport("/dev/ttyUSB1", 9600).settings().baudRate, 9600u);

  const Transport& t = tr;
  EXPECT_TRUE(t.isDirect());
  // Before open, each call on the unopened transport answers as closed: send fails, poll gives
  // QRV_ERR_WRONG_STATE and there is no adapter.
  EXPECT_FALSE(tr.send(nullptr, 0));
  EXPECT_EQ(tr.adapter(), nullptr);
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.pollIntervalMs(), -1);
  EXPECT_EQ(tr.state(), static_cast<int>(TransportState::NotReported));
  EXPECT_EQ(tr.lastError(), std::error_code(0, std::system_category()));
  // Closing twice, with nothing ever opened, must not fail.
  tr.close();
  tr.close();
}

TEST(HalventUSBTransport, OpenRules) {
  TestLink t;
  Pty pty;
  Wakeups w;
  {
    // A failed open keeps no cause and leaves the transport closed.
    HalventUSBTransport missing("/dev/serial-test-no-such-port", 115200);
    // A port that does not exist gives QRV_ERR_IO, and the adapter stays null.
    EXPECT_EQ(missing.open(&t.link, &Wakeups::notify, &w), QRV_ERR_IO);
    EXPECT_EQ(missing.adapter(), nullptr);
    EXPECT_EQ(missing.lastError().value(), 0);
    EXPECT_EQ(missing.poll(), QRV_ERR_WRONG_STATE);
    TestLink datagram(QRV_TRANSPORT_DATAGRAM);
    HalventUSBTransport wrongMode(pty.slavePath(), 115200);
    // A datagram-mode link is refused even with a working port, since the serial transport only
    // takes a stream link here.
    EXPECT_EQ(wrongMode.open(&datagram.link, &Wakeups::notify, &w), QRV_ERR_IO);
  }

  HalventUSBTransport tr(pty.slavePath(), 115200);
  // A null notify function is refused before any port is opened.
  EXPECT_EQ(tr.open(&t.link, nullptr, nullptr), QRV_ERR_WRONG_STATE);
  ASSERT_EQ(tr.open(&t.link, &Wakeups::notify, &w), 0);
  const auto* first = tr.adapter();
  ASSERT_NE(first, nullptr);
  // A second open while already open fails and keeps the same adapter.
  EXPECT_EQ(tr.open(&t.link, &Wakeups::notify, &w), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.adapter(), first);
  EXPECT_EQ(tr.poll(), 0);
  EXPECT_EQ(tr.pollIntervalMs(), -1);

  // The port's thread reaches the endpoint's notify function through the transport.
  ASSERT_TRUE(pty.write({0x55}));
  EXPECT_TRUE(eventually([&] { return w.count > 0; }));

  tr.close();
  EXPECT_EQ(tr.adapter(), nullptr);
  // Close also clears the link's send function, so nothing can write through the closed transport.
  EXPECT_EQ(t.link.send_fn, nullptr);
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  const int before = w.count;
  // After close, forwardNotify reaches nothing, and a null context is ignored; the count must stay
  // where it was.
  HalventUSBTransport::forwardNotify(&tr);  // closed: the notify function is forgotten
  HalventUSBTransport::forwardNotify(nullptr);
  EXPECT_EQ(w.count, before);

  ASSERT_EQ(tr.open(&t.link, &Wakeups::notify, &w), 0);  // a closed transport opens again
  EXPECT_NE(tr.adapter(), nullptr);
}

TEST(HalventUSBTransport, ReportsNothingWhileItsPortReconnects) {
  ptytest::Watchdog dog(30, "ReportsNothingWhileItsPortReconnects");
  TestLink t;
  Wakeups w;
  ptytest::PortLink name;
  auto pty = std::make_unique<Pty>();
  ASSERT_TRUE(name.pointAt(pty->slavePath()));
  HalventUSBTransport tr(name.path(), 115200);
  ASSERT_EQ(tr.open(&t.link, &Wakeups::notify, &w), 0);
  ASSERT_TRUE(name.pointAt("/dev/serial-test-unplugged"));
  pty->closeMaster();
  // With the link pointed elsewhere and the master closed, the adapter's error counter shows the
  // port noticed the loss. The transport still reports NotReported, no error and a successful
  // poll, leaving recovery to the port's own reconnect.
  ASSERT_TRUE(eventually([&] { return tr.adapter()->counters().errors > 0; }));
  EXPECT_EQ(tr.state(), static_cast<int>(TransportState::NotReported));
  EXPECT_EQ(tr.lastError().value(), 0);
  EXPECT_EQ(tr.poll(), 0);
}

}  // namespace
}  // namespace tavrel
