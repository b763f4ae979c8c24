/*
 * Exercises UdpTransport, which holds a settings record until open creates a UdpAdapter on a link,
 * and close or destruction stops that adapter and unhooks it from the link. Each test builds a
 * TestLink, opens the transport with a wake function, and then calls poll and pollIntervalMs as a
 * worker would, with a DeviceSocket on loopback playing the device. While closed, the transport
 * answers every call with fixed values. A failed open leaves it closed and records no error cause.
 */
#include <gtest/gtest.h>

#include <memory>

#include "adapters/transport/udp_transport.h"
#include "link/core/qrv_link_error.h"
#include "link/core/qrv_ring.h"
#include "tests/adapters/udp/udp_fixture.h"

namespace tavrel {
namespace {

using udptest::Bytes;
using udptest::DeviceSocket;
using udptest::eventually;
using udptest::TestLink;
using udptest::wire;

// Does nothing; open refuses a null wake function, so the tests pass this one instead.
void wake(void*) {}

// Payload carried in test frames; it is only compared after a round trip.
const Bytes kState = {0x08, 0x02, 0x10, 0x07};

TEST(UdpTransport, StoresSettingsAndDoesNothingUntilOpened) {
  const UdpTransport tr("127.0.0.1", 5080);
  EXPECT_EQ(tr.settings().host, "127.0.0.1");
  EXPECT_EQ(tr.settings().port, 5080);
  EXPECT_EQ(tr.settings().maxPayload, 2048u);
  EXPECT_EQ(tr.settings().pollIntervalMs, 1);
  EXPECT_TRUE(tr.settings().learnPeer);
  EXPECT_EQ(tr.settings().bufferCount, 4);
  EXPECT_EQ(tr.settings().maxDatagramsPerPoll, 8u);
  EXPECT_EQ(tr.adapter(), nullptr);

  // A record made without the transport neither learns a peer nor sets a datagram limit.
  const UdpAdapterConfig plain;
  EXPECT_EQ(plain.host, "0.0.0.0");
  EXPECT_EQ(plain.maxPayload, 0u);
  EXPECT_FALSE(plain.learnPeer);
}

// Before any open, send fails, poll reports WRONG_STATE, pollIntervalMs is -1 and lastError is an
// empty system error.
TEST(UdpTransport, ClosedTransportAnswersWithoutAnAdapter) {
  UdpTransport tr("127.0.0.1", 0);
  const Transport& t = tr;
  EXPECT_TRUE(t.isDirect());
  EXPECT_FALSE(tr.send(kState.data(), kState.size()));
  tr.setReceiveHandler(nullptr, nullptr);
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.pollIntervalMs(), -1);
  EXPECT_EQ(tr.state(), static_cast<int>(TransportState::NotReported));
  EXPECT_EQ(tr.lastError().value(), 0);
  EXPECT_EQ(&tr.lastError().category(), &std::system_category());
  // Closing a transport that is already closed does nothing, so two calls in a row are allowed.
  tr.close();
  tr.close();
}

TEST(UdpTransport, OpenRules) {
  TestLink t;
  UdpTransport tr("127.0.0.1", 0);

  // A null wake function is refused before any adapter is made.
  EXPECT_EQ(tr.open(&t.link, nullptr, nullptr),
            QRV_ERR_WRONG_STATE);  // even though it never calls it
  EXPECT_EQ(tr.adapter(), nullptr);

  ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
  const UdpAdapter* first = tr.adapter();
  ASSERT_NE(first, nullptr);
  // A second open while open is refused, and the first adapter is kept.
  EXPECT_EQ(tr.open(&t.link, &wake, nullptr), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.adapter(), first);
  // Nothing has arrived yet, and the interval is the settings default of 1.
  EXPECT_EQ(tr.poll(), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(tr.pollIntervalMs(), 1);

  tr.close();
  EXPECT_EQ(tr.adapter(), nullptr);
  // Closing clears the link's send function, so the link no longer reaches the stopped adapter.
  EXPECT_EQ(t.link.send_fn, nullptr);
  EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(tr.pollIntervalMs(), -1);
  tr.close();

  // A closed transport opens again.
  ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
  EXPECT_NE(tr.adapter(), nullptr);
}

TEST(UdpTransport, PollIntervalIsAThirtyTwoBitValue) {
  // The link takes the unsigned minimum of deadlines, so large intervals pass as 32 bits;
  // 4294967295 would read as "no limit" and is never given.
  struct Case {
    std::int64_t configured;
    std::uint32_t expected;
  };
  // Values up to 4294967294 come back unchanged; 4294967295 and 5000000000 are both clamped to
  // 4294967294.
  const Case cases[] = {{1, 1},
                        {250, 250},
                        {3000000000ll, 3000000000u},
                        {4294967294ll, 4294967294u},
                        {4294967295ll, 4294967294u},
                        {5000000000ll, 4294967294u}};
  for (const auto& c : cases) {
    TestLink t;
    UdpTransport tr("127.0.0.1", 0);
    tr.settings().pollIntervalMs = c.configured;
    ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(tr.pollIntervalMs()), c.expected) << c.configured;
  }
}

// A host given as a name rather than a numeric address, a payload limit of 70000 and zero buffers
// each make open fail with QRV_ERR_IO while lastError stays 0.
TEST(UdpTransport, FailedOpenLeavesItClosedWithoutACause) {
  TestLink t;
  struct Case {
    const char* host;
    void (*edit)(UdpAdapterConfig&);
  };
  const Case cases[] = {
      {"arm.local", [](UdpAdapterConfig&) {}},
      {"127.0.0.1", [](UdpAdapterConfig& c) { c.maxPayload = 70000; }},
      {"127.0.0.1", [](UdpAdapterConfig& c) { c.bufferCount = 0; }},
  };
  for (const auto& c : cases) {
    UdpTransport tr(c.host, 0);
    c.edit(tr.settings());
    EXPECT_EQ(tr.open(&t.link, &wake, nullptr), QRV_ERR_IO) << c.host;
    EXPECT_EQ(tr.adapter(), nullptr);
    EXPECT_EQ(tr.lastError().value(), 0);
    EXPECT_EQ(tr.poll(), QRV_ERR_WRONG_STATE);
  }
}

TEST(UdpTransport, DatagramsBecomeFramesAndFramesBecomeDatagrams) {
  TestLink t;
  DeviceSocket device;
  {
    UdpTransport tr("127.0.0.1", 0);
    // An interval other than 1 keeps the immediate-repoll value 0 apart from the configured one.
    tr.settings().pollIntervalMs = 5;
    ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
    const auto port = tr.adapter()->localPort();

    ASSERT_TRUE(device.sendTo(port, wire(0x6001, kState)));
    ASSERT_TRUE(eventually([&] { return tr.poll() == 0; }));
    EXPECT_EQ(tr.poll(), QRV_ERR_NOTHING_AVAILABLE);
    EXPECT_EQ(tr.pollIntervalMs(), 5);
    const auto data = t.nextData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->first, 0x6001);
    EXPECT_EQ(data->second, kState);

    // Eight datagrams in one go end the poll at its limit: the worker must poll again at once.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(device.sendTo(port, wire(0x6004, kState)));
    ASSERT_TRUE(device.settle());
    // One poll takes all eight datagrams, reaching maxDatagramsPerPoll, and asks for an immediate
    // repoll with interval 0; the next poll finds the socket empty and restores 5.
    EXPECT_EQ(tr.poll(), 0);
    EXPECT_EQ(tr.pollIntervalMs(), 0);
    EXPECT_EQ(tr.poll(), QRV_ERR_NOTHING_AVAILABLE);
    EXPECT_EQ(tr.pollIntervalMs(), 5);
    int frames = 0;
    while (t.nextData()) ++frames;
    EXPECT_EQ(frames, 8);

    const Bytes cmd = {0x0A, 0x0B};
    // Sent through the link, the frame reaches the device socket whose datagram was accepted
    // earlier.
    ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6301, cmd.data(), cmd.size()), 0);
    EXPECT_EQ(device.receive(1000), wire(0x6301, cmd));
    EXPECT_EQ(tr.state(), 0);
  }
  // Destroying the open transport stopped its adapter and unhooked it from the link.
  EXPECT_EQ(t.link.send_fn, nullptr);
}

// Close forgets the learnt peer along with the adapter, so after reopening only the second socket,
// which speaks first, receives frames.
TEST(UdpTransport, ReopeningLearnsANewPeer) {
  TestLink t;
  DeviceSocket first, second;
  UdpTransport tr("127.0.0.1", 0);
  ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
  ASSERT_TRUE(first.sendTo(tr.adapter()->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(eventually([&] { return tr.poll() == 0; }));
  EXPECT_TRUE(tr.adapter()->peerKnown());
  // Drains the delivered frames so the link holds nothing from the first peer.
  while (t.nextData()) {
  }

  tr.close();
  ASSERT_EQ(tr.open(&t.link, &wake, nullptr), 0);
  EXPECT_FALSE(tr.adapter()->peerKnown());
  ASSERT_TRUE(second.sendTo(tr.adapter()->localPort(), wire(0x6001, kState)));
  ASSERT_TRUE(eventually([&] { return tr.poll() == 0; }));
  const Bytes cmd = {1};
  ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6301, cmd.data(), cmd.size()), 0);
  EXPECT_TRUE(second.receive(1000));
  EXPECT_EQ(first.receive(0), std::nullopt);
}

}  // namespace
}  // namespace tavrel
