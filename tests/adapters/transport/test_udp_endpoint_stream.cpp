// An Endpoint on UdpTransport at 127.0.0.1 with a plain UDP socket as the device, which cuts
// its stream of state frames into datagrams as a byte stream allows: a frame in two datagrams,
// the delimiter before each frame, seeded random cuts. Every frame reaches the dispatcher once
// and the worker does not spin on a datagram it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/endpoint/endpoint.h"
#include "link/messages/qrv_messages.h"
#include "tests/adapters/udp/udp_fixture.h"

namespace {

using quellor::Endpoint;
using quellor::EndpointStatus;
using udptest::Bytes;
using udptest::DeviceSocket;

// A valid state message with the given sequence number, as one stream frame.
Bytes stateFrame(std::uint32_t seq) {
  QrvArmState m{};
  m.has_mode = m.has_seq = m.has_source_timestamp_us = 1;
  m.has_q = m.has_dq = m.has_tau = m.has_base_gravity = 1;
  m.has_gripper_q = m.has_gripper_dq = m.has_gripper_tau = 1;
  m.has_O_T_EE = m.has_F_ext = m.has_errors = m.has_host_timestamp_us = 1;
  m.mode = 2;
  m.seq = seq;
  m.source_timestamp_us = 1000u * seq;
  for (int i = 0; i < 6; ++i) m.q[i] = 0.25f * static_cast<float>(i) + 0.001f * seq;
  m.O_T_EE[0] = m.O_T_EE[5] = m.O_T_EE[10] = m.O_T_EE[15] = 1.0f;
  std::uint8_t buf[320];
  std::size_t size = 0;
  if (qrv_msg_encode(&qrv_msg_arm_state_descriptor, &m, buf, sizeof buf, &size) != QRV_CODEC_OK) {
    return {};
  }
  return udptest::wire(qrv_msg_arm_state_type, Bytes(buf, buf + size));
}

struct NewestSeq {
  std::atomic<std::uint32_t> seq{0};
  static void onState(void* user, const quellor::ArmStateSample* s) {
    static_cast<NewestSeq*>(user)->seq.store(s->arm_state.seq);
  }
};

class UdpEndpointStream : public ::testing::Test {
 protected:
  void SetUp() override {
    quellor::EndpointConfig ec{};
    ec.random = &quellor::defaultRandom64;
    ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
    ASSERT_EQ(ep.attachTransport(&transport), EndpointStatus::Ok);
    ASSERT_EQ(ep.setCallbacks(&NewestSeq::onState, nullptr, &newest), EndpointStatus::Ok);
    ASSERT_EQ(ep.start(), EndpointStatus::Ok);
    port = transport.adapter()->localPort();
    // One whole frame first: the transport learns the device's address from it.
    ASSERT_TRUE(device.sendTo(port, stateFrame(1)));
    ASSERT_TRUE(events(1));
  }
  void TearDown() override { ep.stop(); }

  // Waits, bounded, until the dispatcher has seen n link events in all.
  bool events(std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ep.counters().events.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The callback runs in the service step after the dispatch that counted the event.
  bool newestIs(std::uint32_t seq) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (newest.seq.load() != seq) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::uint64_t passes() const { return ep.engine().counters().passes.load(); }

  tavrel::UdpTransport transport{"127.0.0.1", 0};
  Endpoint ep;
  NewestSeq newest;
  DeviceSocket device;
  std::uint16_t port = 0;
};

// The reproduction: 200 frames, each as its first 100 bytes and then the rest, 1 ms apart.
// Delivery used to stop after some 17 frames with the worker spinning.
TEST_F(UdpEndpointStream, FramesSplitInTwoDatagramsAllArrive) {
  const std::uint64_t passes_before = passes();
  for (std::uint32_t seq = 2; seq <= 201; ++seq) {
    const Bytes f = stateFrame(seq);
    ASSERT_GT(f.size(), 100u);
    ASSERT_TRUE(device.sendTo(port, Bytes(f.begin(), f.begin() + 100)));
    ASSERT_TRUE(device.sendTo(port, Bytes(f.begin() + 100, f.end())));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the device's pace
  }
  ASSERT_TRUE(events(201));
  EXPECT_EQ(ep.counters().message_errors.load(), 0u);
  EXPECT_TRUE(newestIs(201));
  // Some 400 datagrams over a few hundred milliseconds: a spinning worker makes millions of
  // passes in that time, a sleeping one a few per datagram and one per poll interval.
  EXPECT_LT(passes() - passes_before, 20000u);
}

TEST_F(UdpEndpointStream, DelimiterFirstFramesAllArrive) {
  for (std::uint32_t seq = 2; seq <= 201; ++seq) {
    const Bytes f = stateFrame(seq);
    Bytes d{0x00};
    d.insert(d.end(), f.begin(), f.end() - 1);
    ASSERT_TRUE(device.sendTo(port, d));
    if (seq % 20 == 0) {
      ASSERT_TRUE(events(seq - 1));  // the newest waits for the next 0x00
    }
  }
  ASSERT_TRUE(device.sendTo(port, Bytes{0x00}));
  ASSERT_TRUE(events(201));
  EXPECT_TRUE(newestIs(201));
}

// 10,000 frames cut at seeded random points into datagrams of 1 to 275 bytes, sent in bursts
// that the test lets the endpoint take in before the next: each frame arrives exactly once.
TEST_F(UdpEndpointStream, RandomCutsDeliverEveryFrameOnce) {
  Bytes stream;
  std::vector<std::size_t> ends;  // where each frame's delimiter lies, plus one
  for (std::uint32_t seq = 2; seq <= 10001; ++seq) {
    const Bytes f = stateFrame(seq);
    stream.insert(stream.end(), f.begin(), f.end());
    ends.push_back(stream.size());
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> cut(1, 275);
  const std::uint64_t passes_before = passes();
  std::size_t datagrams = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(cut(rng), stream.size() - at);
    ASSERT_TRUE(device.sendTo(port, Bytes(stream.begin() + at, stream.begin() + at + n)));
    at += n;
    if (++datagrams % 64 == 0) {
      // The burst is taken in before the next one goes out, whatever the kernel buffer.
      const auto complete = std::upper_bound(ends.begin(), ends.end(), at) - ends.begin();
      ASSERT_TRUE(events(1 + static_cast<std::uint64_t>(complete)));
    }
  }
  ASSERT_TRUE(events(10001));
  EXPECT_EQ(ep.counters().events.load(), 10001u);  // none twice
  EXPECT_EQ(ep.counters().message_errors.load(), 0u);
  EXPECT_TRUE(newestIs(10001));
  EXPECT_EQ(transport.adapter()->counters().deliveryFailures, 0u);
  EXPECT_LT(passes() - passes_before, 20 * datagrams);
}

// The socket asks for a receive buffer sized to ride out the worker's sleep under a flood, and
// says what it got.
TEST_F(UdpEndpointStream, ReceiveBufferIsReported) {
  EXPECT_GT(transport.adapter()->receiveBufferBytes(), 0u);
}

}  // namespace
