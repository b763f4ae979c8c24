#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "adapters/udp/udp_adapter.h"
#include "link/core/qrv_ring.h"
#include "tests/adapters/udp/udp_fixture.h"

namespace tavrel {
namespace {

using udptest::Bytes;
using udptest::DeviceSocket;
using udptest::eventually;
using udptest::TestLink;
using udptest::wire;

UdpAdapterConfig loopbackConfig() {
  UdpAdapterConfig c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.maxPayload = 2048;
  c.learnPeer = true;
  return c;
}

std::unique_ptr<UdpAdapter> make(TestLink& t, const UdpAdapterConfig& c = loopbackConfig()) {
  std::error_code ec;
  auto a = UdpAdapter::create(&t.link, c, ec);
  EXPECT_TRUE(a) << ec.message();
  return a;
}

// Polls the adapter until it has accepted `count` datagrams in total.
bool acceptUntil(UdpAdapter& a, std::uint64_t count) {
  return eventually([&] {
    a.poll();
    return a.counters().datagramsAccepted >= count;
  });
}

bool dropUntil(UdpAdapter& a, std::uint64_t count) {
  return eventually([&] {
    a.poll();
    return a.counters().datagramsDropped >= count;
  });
}

const Bytes kState = {0x08, 0x01, 0x10, 0x2A};  // any payload will do

TEST(UdpAdapterCreate, RefusesBadSettings) {
  TestLink t;
  ASSERT_TRUE(t.ok);
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  const auto size = std::make_error_code(std::errc::message_size);
  struct Case {
    const char* name;
    void (*edit)(UdpAdapterConfig&);
    std::error_code expected;
  };
  const Case cases[] = {
      {"interval 0", [](UdpAdapterConfig& c) { c.pollIntervalMs = 0; }, invalid},
      {"interval negative", [](UdpAdapterConfig& c) { c.pollIntervalMs = -5; }, invalid},
      {"no datagrams per poll", [](UdpAdapterConfig& c) { c.maxDatagramsPerPoll = 0; }, invalid},
      {"one buffer", [](UdpAdapterConfig& c) { c.bufferCount = 1; }, invalid},
      {"nine buffers", [](UdpAdapterConfig& c) { c.bufferCount = 9; }, invalid},
      {"limit above UDP", [](UdpAdapterConfig& c) { c.maxPayload = 65508; }, size},
      {"limit below frame", [](UdpAdapterConfig& c) { c.maxPayload = 274; }, size},  // W = 275
  };
  for (const auto& c : cases) {
    auto cfg = loopbackConfig();
    c.edit(cfg);
    std::error_code ec;
    EXPECT_EQ(UdpAdapter::create(&t.link, cfg, ec), nullptr) << c.name;
    EXPECT_EQ(ec, c.expected) << c.name;
  }
  // Nothing was registered by the refused attempts.
  EXPECT_EQ(t.link.send_fn, nullptr);
}

TEST(UdpAdapterCreate, RefusesLinksItCannotServe) {
  std::error_code ec;
  QrvLinkContext uninitialised{};
  EXPECT_EQ(UdpAdapter::create(&uninitialised, loopbackConfig(), ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_EQ(UdpAdapter::create(nullptr, loopbackConfig(), ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);

  TestLink bulk(QRV_TRANSPORT_BULK);
  ASSERT_TRUE(bulk.ok);
  EXPECT_EQ(UdpAdapter::create(&bulk.link, loopbackConfig(), ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST(UdpAdapterCreate, AddressAndBindFailures) {
  TestLink t;
  DeviceSocket taken;  // holds a port on 127.0.0.1
  struct Case {
    std::string host;
    std::uint16_t port;
    std::errc expected;  // errc{}: any failure
  };
  const Case cases[] = {
      {"localhost", 0, {}},  // names are not resolved
      {"127.0.0.256", 0, {}},
      {"", 0, {}},
      {"127.0.0.1", taken.port(), std::errc::address_in_use},
      {"192.0.2.1", 0, std::errc::address_not_available},  // not a local address
  };
  for (const auto& c : cases) {
    auto cfg = loopbackConfig();
    cfg.host = c.host;
    cfg.port = c.port;
    std::error_code ec;
    EXPECT_EQ(UdpAdapter::create(&t.link, cfg, ec), nullptr) << c.host;
    EXPECT_TRUE(ec) << c.host;
    if (c.expected != std::errc{}) {
      EXPECT_EQ(ec, c.expected) << c.host;
      EXPECT_EQ(&ec.category(), &std::system_category()) << c.host;
    }
  }
  EXPECT_EQ(t.link.send_fn, nullptr);
}

TEST(UdpAdapterCreate, BindsAndRegistersTheSink) {
  TestLink t;
  auto cfg = loopbackConfig();
  cfg.maxPayload = 0;  // take the link's largest wire frame
  auto a = make(t, cfg);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->datagramLimit(), t.wire_frame);
  EXPECT_EQ(t.wire_frame, 275u);
  EXPECT_NE(a->localPort(), 0);
  EXPECT_EQ(t.link.send_fn, &UdpAdapter::sink);
  EXPECT_EQ(t.link.send_user, a.get());
  EXPECT_FALSE(a->peerKnown());
  EXPECT_EQ(a->poll(), -13);  // nothing has arrived
  EXPECT_EQ(a->pollIntervalMs(), 1);
}

TEST(UdpAdapterPeer, SendsNothingUntilTheDeviceSpeaksThenFlushesTheWaitingFrame) {
  TestLink t;
  DeviceSocket device;
  auto a = make(t);
  ASSERT_TRUE(a);

  // A frame offered before the peer is known is kept by the link as busy; nothing leaves.
  const Bytes cmd = {1, 2, 3};
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, cmd.data(), cmd.size()), 2);
  ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6301, cmd.data(), cmd.size()), 0);
  EXPECT_EQ(t.link.busy_retry, 1);
  QrvLinkEvent ev{};
  qrv_link_poll(&t.link, 0, &ev);
  EXPECT_EQ(a->counters().datagramsSent, 0u);

  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  EXPECT_TRUE(a->peerKnown());
  EXPECT_EQ(device.receive(0), std::nullopt);  // still nothing sent to anyone

  // The link offers the waiting frame again on its next poll; it goes to the learnt peer.
  const auto data = t.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, 0x6001);
  EXPECT_EQ(data->second, kState);
  EXPECT_FALSE(t.nextData());  // this poll hands the waiting frame over again
  const auto got = device.receive(1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire(0x6301, cmd));
  EXPECT_EQ(a->counters().datagramsSent, 1u);
  EXPECT_EQ(a->counters().bytesSent, got->size());
}

TEST(UdpAdapterPeer, LearnsOnlyFromAWellFormedFrameThenIgnoresOthers) {
  TestLink t(QRV_TRANSPORT_STREAM, QRV_CRC_16);
  DeviceSocket impostor, device;
  auto a = make(t);
  ASSERT_TRUE(a);
  const auto port = a->localPort();

  Bytes noCrc = wire(0x6001, kState, QRV_TRANSPORT_STREAM, QRV_CRC_NONE);
  Bytes longPayload(300, 0x41);  // within the datagram limit, but not one frame for this link
  longPayload.back() = 0;
  const Bytes refused[] = {
      {'h', 'e', 'l', 'l', 'o'},  // no delimiter
      {0x00, 0x00},               // only empty frames
      {0x03, 0x41, 0x42, 0x00},   // decodes, but is no frame
      {0x05, 0x41, 0x00},         // COBS block runs past its end
      noCrc,                      // frame without the link's CRC trailer
      wire(0x6001, kState, QRV_TRANSPORT_DATAGRAM, QRV_CRC_16),  // raw, not COBS-framed
  };
  for (const auto& d : refused) ASSERT_TRUE(impostor.sendTo(port, d));
  ASSERT_TRUE(impostor.sendTo(port, {}));           // empty: dropped before any check
  ASSERT_TRUE(impostor.sendTo(port, longPayload));  // above the link frame size
  ASSERT_TRUE(dropUntil(*a, 8));
  EXPECT_FALSE(a->peerKnown());
  EXPECT_EQ(a->counters().peerCandidatesRefused, 6u);
  EXPECT_EQ(a->counters().datagramsAccepted, 0u);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 0u);  // none reached the link

  // The real device's frame fixes the peer; the impostor's frames are dropped from then on,
  // even well-formed ones from the same address.
  ASSERT_TRUE(device.sendTo(port, wire(0x6001, kState, QRV_TRANSPORT_STREAM, QRV_CRC_16)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  EXPECT_EQ(a->counters().peersLearned, 1u);
  ASSERT_TRUE(impostor.sendTo(port, wire(0x6004, kState, QRV_TRANSPORT_STREAM, QRV_CRC_16)));
  ASSERT_TRUE(dropUntil(*a, 9));
  EXPECT_EQ(a->counters().peersLearned, 1u);
  EXPECT_EQ(a->counters().datagramsAccepted, 1u);

  const auto data = t.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, 0x6001);
  EXPECT_FALSE(t.nextData());

  // Frames go to the device only.
  const Bytes cmd = {9, 9};
  ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6302, cmd.data(), cmd.size()), 0);
  ASSERT_TRUE(device.receive(1000));
  EXPECT_EQ(impostor.receive(0), std::nullopt);
}

TEST(UdpAdapterPeer, ReliableFrameIsAcknowledgedToThePeer) {
  TestLink t;
  DeviceSocket device;
  auto a = make(t);
  ASSERT_TRUE(a);
  const std::uint64_t deviceSession = 0x5555666677778888ull;
  const Bytes response = {0x08, 0x01, 0x10, 0x00};
  ASSERT_TRUE(
      device.sendTo(a->localPort(), udptest::wireReliable(0x6102, response, deviceSession, 7)));
  ASSERT_TRUE(acceptUntil(*a, 1));

  QrvLinkEvent ev{};
  ASSERT_EQ(qrv_link_poll(&t.link, 0, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_DATA_ACKED);
  EXPECT_EQ(ev.session_id, deviceSession);
  qrv_link_release_event(&t.link, &ev);
  const auto ack = device.receive(1000);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, udptest::wireReliable(0, {}, deviceSession, 7, true));
}

TEST(UdpAdapterPeer, DatagramModeChecksTheRawFrame) {
  TestLink t(QRV_TRANSPORT_DATAGRAM, QRV_CRC_NONE, 16);  // W = 32
  DeviceSocket impostor, device;
  auto a = make(t);
  ASSERT_TRUE(a);
  const auto port = a->localPort();

  // A 4-byte-header frame with a 20-byte payload fits the 32-byte limit but not the payload cap.
  ASSERT_TRUE(impostor.sendTo(port, wire(0x6001, Bytes(20, 7), QRV_TRANSPORT_DATAGRAM)));
  ASSERT_TRUE(impostor.sendTo(port, wire(0x6001, kState, QRV_TRANSPORT_STREAM)));  // COBS form
  ASSERT_TRUE(dropUntil(*a, 2));
  EXPECT_FALSE(a->peerKnown());
  EXPECT_FALSE(qrv_link_rx_slot_ready(&t.link));

  ASSERT_TRUE(device.sendTo(port, wire(0x6001, kState, QRV_TRANSPORT_DATAGRAM)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  const auto data = t.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second, kState);

  const Bytes cmd = {5};
  ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6303, cmd.data(), cmd.size()), 0);
  const auto got = device.receive(1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire(0x6303, cmd, QRV_TRANSPORT_DATAGRAM));
}

TEST(UdpAdapterPeer, WithoutLearningNothingIsAccepted) {
  TestLink t;
  DeviceSocket device;
  auto cfg = loopbackConfig();
  cfg.learnPeer = false;
  auto a = make(t, cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(dropUntil(*a, 1));
  EXPECT_FALSE(a->peerKnown());
  EXPECT_EQ(a->counters().datagramsAccepted, 0u);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, kState.data(), kState.size()), 2);
}

TEST(UdpAdapterReceive, DatagramSizesAgainstTheLimits) {
  struct Case {
    const char* name;
    std::uint64_t maxPayload;  // 0: the link frame size (275)
    std::size_t length;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the limit", 0, 275, true},
      {"limit + 1", 0, 276, false},
      {"above the link frame size", 2048, 276, false},
      {"above the datagram limit", 2048, 2049, false},
      {"far above the limit", 2048, 60000, false},
      {"one byte", 2048, 1, true},
  };
  for (const auto& c : cases) {
    TestLink t;
    DeviceSocket device;
    auto cfg = loopbackConfig();
    cfg.maxPayload = c.maxPayload;
    auto a = make(t, cfg);
    ASSERT_TRUE(a);
    ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
    ASSERT_TRUE(acceptUntil(*a, 1)) << c.name;
    const auto before = qrv_ring_readable(&t.link.rx_ring);

    Bytes d(c.length, 0x5A);
    ASSERT_TRUE(device.sendTo(a->localPort(), d)) << c.name;
    ASSERT_TRUE(eventually([&] {
      a->poll();
      return a->counters().datagramsAccepted + a->counters().datagramsDropped >= 2;
    })) << c.name;
    EXPECT_EQ(a->counters().datagramsAccepted, c.accepted ? 2u : 1u) << c.name;
    EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), before + (c.accepted ? c.length : 0)) << c.name;
  }
}

TEST(UdpAdapterReceive, NineWaitingDatagramsTakeTwoPolls) {
  TestLink t;
  DeviceSocket device;
  auto cfg = loopbackConfig();
  cfg.pollIntervalMs = 5;
  auto a = make(t, cfg);
  ASSERT_TRUE(a);
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 9; ++i)
    frames.push_back(wire(0x6001, {0x08, static_cast<std::uint8_t>(i + 1)}));
  for (const auto& f : frames) ASSERT_TRUE(device.sendTo(a->localPort(), f));
  ASSERT_TRUE(device.settle());
  const std::size_t each = frames[0].size();

  EXPECT_EQ(a->poll(), 0);
  EXPECT_EQ(a->counters().datagramsAccepted, 8u);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 7 * each);  // the eighth is held
  EXPECT_EQ(a->pollIntervalMs(), 0);

  EXPECT_EQ(a->poll(), 0);
  EXPECT_EQ(a->counters().datagramsAccepted, 9u);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 9 * each);
  EXPECT_EQ(a->pollIntervalMs(), 5);
  EXPECT_EQ(a->poll(), -13);

  // Every datagram became one frame, in order.
  for (std::uint8_t i = 0; i < 9; ++i) {
    const auto data = t.nextData();
    ASSERT_TRUE(data) << int(i);
    EXPECT_EQ(data->second, (Bytes{0x08, static_cast<std::uint8_t>(i + 1)}));
  }
  EXPECT_FALSE(t.nextData());
}

TEST(UdpAdapterReceive, FullRingKeepsTheDatagramUntilThereIsRoom) {
  TestLink t;
  DeviceSocket device;
  auto a = make(t);
  ASSERT_TRUE(a);
  // A small frame, then 15 datagrams of 275 bytes: 14 fit the 4,096-byte ring, the 15th
  // finds fewer than 246 contiguous bytes.
  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  Bytes filler(275, 0x33);
  filler.back() = 0;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(device.sendTo(a->localPort(), filler));

  int rc = 0;
  ASSERT_TRUE(eventually([&] {
    rc = a->poll();
    return rc == -34;
  }));
  EXPECT_EQ(a->counters().datagramsAccepted, 16u);
  EXPECT_EQ(a->counters().deliveryFailures, 1u);
  EXPECT_EQ(a->pollIntervalMs(), 0);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), wire(0x6001, kState).size() + 14 * 275u);
  EXPECT_EQ(a->poll(), -34);  // still no room: the datagram stays held
  EXPECT_EQ(a->counters().deliveryFailures, 2u);

  // Once the link has read the ring, the held datagram goes in; the socket is then empty.
  ASSERT_TRUE(t.nextData());
  while (t.nextData()) {
  }
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 0u);
  EXPECT_EQ(a->poll(), -13);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 275u);
  EXPECT_EQ(a->pollIntervalMs(), 1);
}

TEST(UdpAdapterSink, RefusesBadFramesAndWorksOnlyWhileRunning) {
  TestLink t;
  DeviceSocket device;
  auto cfg = loopbackConfig();
  cfg.maxPayload = 300;
  auto a = make(t, cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(acceptUntil(*a, 1));

  const Bytes big(301, 1), max(300, 2);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, nullptr, 4), 3);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, big.data(), 0), 3);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, big.data(), big.size()), 3);
  EXPECT_EQ(UdpAdapter::sink(nullptr, 1, max.data(), max.size()), 3);
  EXPECT_EQ(device.receive(0), std::nullopt);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, max.data(), max.size()), 0);
  EXPECT_EQ(device.receive(1000), max);

  a->stop();
  a->stop();  // idempotent
  EXPECT_TRUE(a->stopped());
  EXPECT_EQ(t.link.send_fn, nullptr);
  EXPECT_EQ(a->poll(), -33);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, max.data(), max.size()), 3);
  EXPECT_EQ(a->pollIntervalMs(), -1);
  EXPECT_EQ(a->localPort(), 0);
}

TEST(UdpAdapterCreate, AnyAddressBindings) {
  // "0.0.0.0" takes IPv4 loopback traffic; "::" is dual-stack and also takes it, mapped.
  for (const char* host : {"0.0.0.0", "::"}) {
    TestLink t;
    DeviceSocket device;
    auto cfg = loopbackConfig();
    cfg.host = host;
    std::error_code ec;
    auto a = UdpAdapter::create(&t.link, cfg, ec);
    if (!a && std::string(host) == "::" &&
        (ec == std::errc::address_family_not_supported || ec == std::errc::address_not_available)) {
      GTEST_SKIP() << "no IPv6 on this machine";
    }
    ASSERT_TRUE(a) << host << ": " << ec.message();
    ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState))) << host;
    ASSERT_TRUE(acceptUntil(*a, 1)) << host;
    EXPECT_EQ(UdpAdapter::sink(a.get(), 1, kState.data(), kState.size()), 0) << host;
    EXPECT_EQ(device.receive(1000), kState) << host;
  }
}

}  // namespace
}  // namespace tavrel
