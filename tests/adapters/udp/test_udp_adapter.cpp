#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>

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
      {std::string("127.0.0.1\0.5", 12), 0, std::errc::invalid_argument},  // not cut short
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
  EXPECT_EQ(a->poll(), QRV_ERR_NOTHING_AVAILABLE);  // nothing has arrived
  EXPECT_EQ(a->pollIntervalMs(), 1);
}

TEST(UdpAdapterPeer, SendsNothingUntilTheDeviceSpeaksThenFlushesTheWaitingFrame) {
  TestLink t;
  DeviceSocket device;
  auto a = make(t);
  ASSERT_TRUE(a);

  // A frame offered before the peer is known is kept by the link as busy; nothing leaves.
  const Bytes cmd = {1, 2, 3};
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, cmd.data(), cmd.size()), QRV_LINK_SEND_RESULT_BUSY);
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
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, kState.data(), kState.size()), QRV_LINK_SEND_RESULT_BUSY);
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
  EXPECT_EQ(a->poll(), QRV_ERR_NOTHING_AVAILABLE);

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
  // finds 236 bytes free in all.
  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  Bytes filler(275, 0x33);
  filler.back() = 0;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(device.sendTo(a->localPort(), filler));

  int rc = 0;
  ASSERT_TRUE(eventually([&] {
    rc = a->poll();
    return rc == QRV_ERR_FULL;
  }));
  EXPECT_EQ(a->counters().datagramsAccepted, 16u);
  EXPECT_EQ(a->counters().deliveryFailures, 1u);
  EXPECT_EQ(a->pollIntervalMs(), 1);  // a held datagram makes the worker wait, not spin
  // The 15th datagram's head fills the ring; its last 39 bytes stay held.
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 4096u);
  ASSERT_EQ(wire(0x6001, kState).size() + 14 * 275u, 4096u - 236u);
  EXPECT_EQ(a->poll(), QRV_ERR_FULL);  // still no room: the rest stays held
  EXPECT_EQ(a->counters().deliveryFailures, 2u);

  // Once the link has read the ring, the worker is asked to poll at once and the rest goes in;
  // the socket is then empty.
  ASSERT_TRUE(t.nextData());
  while (t.nextData()) {
  }
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 236u);
  EXPECT_EQ(a->pollIntervalMs(), 0);
  EXPECT_EQ(a->poll(), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 275u);
  EXPECT_EQ(a->pollIntervalMs(), 1);
}

// ---- a byte stream cut into datagrams anywhere ----------------------------------------------

// Frames whose payload starts with their index, so that loss, duplication and order show.
std::vector<Bytes> numberedFrames(std::size_t count, std::size_t min_payload,
                                  std::size_t max_payload, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> length(min_payload, max_payload);
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes p(length(rng));
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());  // zeros included
    for (std::size_t k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(i >> (8 * k));
    payloads.push_back(std::move(p));
  }
  return payloads;
}

// Sends datagrams from the device and runs the adapter and the link the way the worker does,
// counting adapter polls; collects every payload the link delivers.
struct StreamRun {
  StreamRun(TestLink& link, UdpAdapter& adapter, DeviceSocket& socket)
      : t(link), a(adapter), device(socket) {}
  TestLink& t;
  UdpAdapter& a;
  DeviceSocket& device;
  std::vector<Bytes> delivered;
  std::uint64_t polls = 0;

  // One batch: sent, settled on the loopback, then polled until the socket is empty.
  void batch(const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) ASSERT_TRUE(device.sendTo(a.localPort(), d));
    ASSERT_TRUE(device.settle());
    for (int guard = 0; guard < 10000; ++guard) {
      const int rc = a.poll();
      ++polls;
      while (auto data = t.nextData()) delivered.push_back(data->second);
      if (rc == QRV_ERR_NOTHING_AVAILABLE) return;
      ASSERT_EQ(rc, 0);
    }
    FAIL() << "the adapter never emptied the socket";
  }
  void send(const std::vector<Bytes>& datagrams, std::size_t per_batch = 32) {
    for (std::size_t i = 0; i < datagrams.size(); i += per_batch) {
      const auto end = datagrams.begin() + std::min(datagrams.size(), i + per_batch);
      batch(std::vector<Bytes>(datagrams.begin() + i, end));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
};

struct UdpStream : ::testing::Test {
  TestLink t;
  DeviceSocket device;
  std::unique_ptr<UdpAdapter> a = make(t);
  void SetUp() override {
    ASSERT_TRUE(a);
    // The device is heard first with one whole frame.
    ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
    ASSERT_TRUE(acceptUntil(*a, 1));
    ASSERT_EQ(t.nextData()->second, kState);
  }
};

// A frame in two datagrams (the first 100 bytes, then the rest with its delimiter), 200 times:
// a partial frame near the ring's end must not stop reception.
TEST_F(UdpStream, FramesSplitAcrossTwoDatagramsAllArrive) {
  const auto payloads = numberedFrames(200, 200, 240, 5);
  std::vector<Bytes> datagrams;
  for (const auto& p : payloads) {
    const Bytes w = wire(0x6001, p);
    datagrams.emplace_back(w.begin(), w.begin() + 100);
    datagrams.emplace_back(w.begin() + 100, w.end());
  }
  StreamRun run(t, *a, device);
  run.send(datagrams, 2);
  EXPECT_EQ(run.delivered, payloads);
  EXPECT_EQ(t.link.rx_malformed + t.link.rx_overflows, 0u);
}

// The delimiter before each frame instead of after it: each frame completes with the next.
TEST_F(UdpStream, DelimiterFirstStreamArrives) {
  const auto payloads = numberedFrames(300, 4, 250, 6);
  std::vector<Bytes> datagrams;
  for (const auto& p : payloads) {
    Bytes d{0x00};
    const Bytes w = wire(0x6001, p);
    d.insert(d.end(), w.begin(), w.end() - 1);
    datagrams.push_back(std::move(d));
  }
  datagrams.push_back({0x00});
  StreamRun run(t, *a, device);
  run.send(datagrams);
  EXPECT_EQ(run.delivered, payloads);
}

// A long stream cut at seeded random points into datagrams of 1 to 275 bytes: every frame
// arrives once, in order, and the adapter never polls without moving data.
TEST_F(UdpStream, RandomCutsDeliverEveryFrameExactlyOnce) {
  const auto payloads = numberedFrames(10000, 4, 256, 7);
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes w = wire(0x6001, p);
    stream.insert(stream.end(), w.begin(), w.end());
  }
  std::mt19937 rng(8);
  std::uniform_int_distribution<std::size_t> cut(1, 275);
  std::vector<Bytes> datagrams;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(cut(rng), stream.size() - at);
    datagrams.emplace_back(stream.begin() + at, stream.begin() + at + n);
    at += n;
  }
  StreamRun run(t, *a, device);
  constexpr std::size_t kPerBatch = 32;
  run.send(datagrams, kPerBatch);
  EXPECT_EQ(run.delivered.size(), payloads.size());
  EXPECT_TRUE(run.delivered == payloads);
  EXPECT_EQ(a->counters().deliveryFailures, 0u);
  // Per batch: one poll for each eight datagrams and one that finds the socket empty.
  const std::size_t batches = (datagrams.size() + kPerBatch - 1) / kPerBatch;
  EXPECT_LE(run.polls, batches * (kPerBatch / 8 + 1));
}

// Noise first (with and without delimiters, and a delimiter-free run longer than any frame),
// then good frames: every good frame after the first arrives; the first may be lost to the
// noise in front of it.
TEST_F(UdpStream, GarbageThenGoodFramesRecovers) {
  std::mt19937 rng(9);
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 20; ++i) {
    Bytes g(1 + rng() % 275);
    for (auto& b : g) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
    datagrams.push_back(std::move(g));
  }
  for (int i = 0; i < 3; ++i) datagrams.emplace_back(250, 0x5A);
  const auto payloads = numberedFrames(50, 4, 200, 10);
  for (const auto& p : payloads) datagrams.push_back(wire(0x6001, p));
  StreamRun run(t, *a, device);
  run.send(datagrams);
  ASSERT_GE(run.delivered.size(), payloads.size() - 1);
  const std::vector<Bytes> tail(run.delivered.end() - (payloads.size() - 1), run.delivered.end());
  EXPECT_EQ(tail, std::vector<Bytes>(payloads.begin() + 1, payloads.end()));
  EXPECT_GT(t.link.rx_malformed, 0u);
}

// 45 frames of 100 wire bytes, one per datagram, more than the 4,096-byte ring holds, while the
// reader stands still for 12 ms, 100 ms, 1 s: the datagram that finds the ring full stays held
// and the rest wait in the socket; no immediate repoll is asked for until the reader moves, and
// then every frame arrives in order.
TEST(UdpAdapterReceive, AReaderThatStandsStillLosesNoFrame) {
  for (const int pauseMs : {12, 100, 1000}) {
    SCOPED_TRACE(pauseMs);
    TestLink t;
    DeviceSocket device;
    auto a = make(t);
    ASSERT_TRUE(a);
    ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
    ASSERT_TRUE(acceptUntil(*a, 1));
    ASSERT_TRUE(t.nextData());
    std::vector<Bytes> payloads;
    for (int i = 0; i < 45; ++i) {
      payloads.emplace_back(94, static_cast<std::uint8_t>(i + 1));
      const Bytes w = wire(0x6001, payloads.back());
      ASSERT_EQ(w.size(), 100u);
      ASSERT_TRUE(device.sendTo(a->localPort(), w));
    }
    ASSERT_TRUE(device.settle());

    // The worker's passes while the reader stands still: until the ring is full, then one
    // before the pause and one after it.
    int polls = 0;
    while (a->poll() != QRV_ERR_FULL) ASSERT_LT(++polls, 20);
    EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), t.ring.size());
    EXPECT_EQ(a->pollIntervalMs(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    EXPECT_EQ(a->poll(), QRV_ERR_FULL);
    EXPECT_EQ(a->pollIntervalMs(), 1);

    std::vector<Bytes> got;
    int repolls = 0;
    for (int guard = 0; got.size() < payloads.size() && guard < 100; ++guard) {
      while (auto d = t.nextData()) got.push_back(d->second);
      if (a->pollIntervalMs() == 0) ++repolls;
      a->poll();
    }
    EXPECT_EQ(got, payloads);
    EXPECT_GE(repolls, 1);  // the reader's first move hands the held datagram on at once
    EXPECT_EQ(t.link.rx_overflows + t.link.rx_malformed, 0u);
    EXPECT_EQ(a->counters().datagramsDropped, 0u);
  }
}

// A ring too small for a partial frame and the datagram after it, neither with a delimiter: the
// datagram fills the ring and keeps its rest; the reader drops the full ring, a run longer than
// any frame, at its next poll (counted once), the rest goes in at once, and a frame that
// follows arrives.
TEST(UdpAdapterReceive, AnUndelimitedRunLongerThanTheRingIsDroppedAtOnce) {
  TestLink t(QRV_TRANSPORT_STREAM, QRV_CRC_NONE, 256, 300);
  ASSERT_TRUE(t.ok);
  DeviceSocket device;
  auto a = make(t);
  ASSERT_TRUE(a);
  ASSERT_TRUE(device.sendTo(a->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(acceptUntil(*a, 1));
  ASSERT_TRUE(t.nextData());

  ASSERT_TRUE(device.sendTo(a->localPort(), Bytes(250, 0x44)));  // a frame's start, no end
  ASSERT_TRUE(device.sendTo(a->localPort(), Bytes(100, 0x44)));  // more than the 50 free
  ASSERT_TRUE(device.settle());
  EXPECT_EQ(a->poll(), QRV_ERR_FULL);
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 300u);
  EXPECT_EQ(a->pollIntervalMs(), 1);
  EXPECT_FALSE(t.nextData());  // the reader drops the run and counts it
  EXPECT_EQ(t.link.rx_malformed, 1u);
  EXPECT_EQ(a->pollIntervalMs(), 0);
  EXPECT_EQ(a->poll(), QRV_ERR_NOTHING_AVAILABLE);  // the held rest went in
  EXPECT_EQ(qrv_ring_readable(&t.link.rx_ring), 50u);
  EXPECT_EQ(a->pollIntervalMs(), 1);

  Bytes resync{0x00};  // ends the broken frame; the next one is whole
  const Bytes good = wire(0x6001, kState);
  resync.insert(resync.end(), good.begin(), good.end());
  ASSERT_TRUE(device.sendTo(a->localPort(), resync));
  ASSERT_TRUE(device.settle());
  EXPECT_EQ(a->poll(), 0);
  const auto data = t.nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->second, kState);
  EXPECT_EQ(t.link.rx_overflows, 0u);
}

TEST(UdpAdapterCreate, ReceiveBufferIsAskedForAndReported) {
  TestLink t;
  auto a = make(t);
  ASSERT_TRUE(a);
  // What the system granted; at least its default, and a value the socket itself reports.
  EXPECT_GT(a->receiveBufferBytes(), 0u);
  const UdpAdapterConfig c;
  const std::uint64_t wanted =
      c.kFloodDatagramsPerSecond * (1 + c.kSchedulingSlackMs) / 1000 * c.kKernelBytesPerDatagram;
  EXPECT_GT(wanted, 3000000u);  // some 3,300 small datagrams queued
  auto small = loopbackConfig();
  small.receiveBufferBytes = 4096;
  TestLink t2;
  auto b = make(t2, small);
  ASSERT_TRUE(b);
  EXPECT_LT(b->receiveBufferBytes(), a->receiveBufferBytes());
  a->stop();
  EXPECT_EQ(a->receiveBufferBytes(), 0u);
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
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, nullptr, 4), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, big.data(), 0), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, big.data(), big.size()), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(UdpAdapter::sink(nullptr, 1, max.data(), max.size()), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(device.receive(0), std::nullopt);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, max.data(), max.size()), QRV_LINK_SEND_RESULT_SENT);
  EXPECT_EQ(device.receive(1000), max);

  a->stop();
  a->stop();  // idempotent
  EXPECT_TRUE(a->stopped());
  EXPECT_EQ(t.link.send_fn, nullptr);
  EXPECT_EQ(a->poll(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(UdpAdapter::sink(a.get(), 1, max.data(), max.size()), QRV_LINK_SEND_RESULT_FAILED);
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
    EXPECT_EQ(UdpAdapter::sink(a.get(), 1, kState.data(), kState.size()), QRV_LINK_SEND_RESULT_SENT)
        << host;
    EXPECT_EQ(device.receive(1000), kState) << host;
  }
}

}  // namespace
}  // namespace tavrel
