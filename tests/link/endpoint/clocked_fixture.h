// An Endpoint without its worker, run pass by pass on a fake millisecond clock against a device
// played by a second link in memory. The device answers every request it reads at once (a
// lease with the asked-for duration), unless the test holds it back:
// - stalled: the device reads nothing; what the host sends piles up as in a stopped process's
//   socket, and is read when it resumes;
// - silent types: requests that the device acknowledges and never answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "link/endpoint/endpoint.h"
#include "tests/link/endpoint/endpoint_fixture.h"
#include "tests/link/rpc/session_fixture.h"

namespace endpoint_test {

// A request as the device read it off the wire.
struct PeerRequest {
  std::uint16_t type = 0;
  std::uint32_t call_id = 0;
  std::uint32_t lease_ms = 0;  // AcquireControlLease
  bool has_lease_id = false;   // AcquireControlLease
  std::uint64_t lease_id = 0;
  std::uint32_t at = 0;  // the clock when the device read it
};

class ClockedEndpointTest : public ::testing::Test {
 protected:
  using Access = quellor::EndpointTestAccess;
  static constexpr std::uint16_t kAcquire = 0x6209;
  static constexpr std::uint64_t kGrantedId = 0x5EA5E;

  void SetUp() override {
    ASSERT_EQ(device.init(linktest::system_config(sessiontest::kDeviceSession)), 0);
    device.channel = [this](linktest::LinkSide&, const std::uint8_t* bytes, std::size_t n) {
      std::size_t written = 0;
      qrv_link_rx_write(Access::link(ep), bytes, n, &written);
    };
    quellor::EndpointConfig ec{};
    ec.random = [](void*, std::uint64_t* out) {
      *out = sessiontest::kHostSession;
      return 0;
    };
    ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
    ASSERT_EQ(ep.setSink(&ClockedEndpointTest::hostSink, this), EndpointStatus::Ok);
    Access::markStarted(ep);
  }

  // One host pass at `now`, then the device's turn.
  void step() {
    Access::pass(ep, now);
    if (!stalled) deviceTurn();
  }
  // Runs `ms` milliseconds of the clock, two passes per millisecond (the second takes what the
  // device's turn sent).
  void advance(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) {
      step();
      step();
      ++now;
    }
  }

  void stall() { stalled = true; }
  void resume() {
    stalled = false;
    for (const auto& bytes : held) device.receive(bytes.data(), bytes.size());
    held.clear();
  }

  // Submits an acquisition and runs until the device granted it.
  void holdLease(std::uint32_t lease_ms) {
    const SubmitResult s = ep.acquireControlLease(lease_ms, 1000);
    ASSERT_EQ(s.status, EndpointStatus::Ok);
    for (int i = 0; i < 10 && ep.leaseStatus().state != LeaseState::Held; ++i) {
      step();
      ++now;
    }
    ASSERT_EQ(ep.leaseStatus().state, LeaseState::Held);
    RequestResult r;
    ASSERT_EQ(ep.takeResult(s.op_id, &r), EndpointStatus::Ok);
  }

  std::vector<PeerRequest> ofType(std::uint16_t type) const {
    std::vector<PeerRequest> out;
    for (const auto& r : log) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  Endpoint ep;
  linktest::LinkSide device;
  std::uint32_t now = 1000;
  bool stalled = false;
  std::set<std::uint16_t> silent;
  std::vector<PeerRequest> log;
  std::vector<std::vector<std::uint8_t>> held;  // what the host sent while the device stalled

 private:
  static int hostSink(void* user, std::uint32_t, const std::uint8_t* frame, std::size_t length) {
    auto* self = static_cast<ClockedEndpointTest*>(user);
    if (self->stalled) {
      self->held.emplace_back(frame, frame + length);
    } else {
      self->device.receive(frame, length);
    }
    return QRV_LINK_SEND_RESULT_SENT;
  }

  void deviceTurn() {
    for (int i = 0; i < 64; ++i) {
      QrvLinkEvent ev{};
      if (qrv_link_poll(&device.link, now, &ev) != 0) break;
      if (ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED) {
        read(ev.message_type, ev.payload, ev.payload_length);
        qrv_link_release_event(&device.link, &ev);
      } else if (ev.request_id != 0) {
        QrvRequestResult res{};
        qrv_link_take_request_result(&device.link, ev.request_id, &res);
      }
    }
    if (!answers.empty()) {
      std::uint32_t id = 0;
      const auto& [type, payload] = answers.front();
      if (qrv_link_send_reliable(&device.link, type, payload.data(), payload.size(), now, &id) ==
          0) {
        answers.pop_front();
      }
    }
  }

  void read(std::uint16_t type, const std::uint8_t* data, std::size_t length) {
    const QrvMessageInfo* info = qrv_msg_find(type);
    ASSERT_NE(info, nullptr);
    sessiontest::Record request;
    ASSERT_EQ(qrv_codec_decode(info->descriptor, data, length, request.data()), QRV_CODEC_OK);
    PeerRequest r;
    r.type = type;
    r.call_id = sessiontest::get_field<std::uint32_t>(info->descriptor, request.data(), 1);
    r.at = now;
    if (type == kAcquire) {
      r.lease_ms = sessiontest::get_field<std::uint32_t>(info->descriptor, request.data(), 2);
      const QrvFieldDescriptor* f = sessiontest::field(info->descriptor, 3);
      r.has_lease_id = request.bytes[f->presence_offset] != 0;
      r.lease_id = sessiontest::get_field<std::uint64_t>(info->descriptor, request.data(), 3);
    }
    log.push_back(r);
    if (silent.count(type) != 0) return;
    const QrvMessageInfo* reply = qrv_msg_find(static_cast<std::uint16_t>(type + 1));
    ASSERT_NE(reply, nullptr);
    sessiontest::Record response;
    sessiontest::set_field<std::uint32_t>(reply->descriptor, response.data(), 1, r.call_id);
    sessiontest::set_field<std::int32_t>(reply->descriptor, response.data(), 2, 0);
    if (type == kAcquire) {
      sessiontest::set_field<std::uint64_t>(reply->descriptor, response.data(), 3, kGrantedId);
      sessiontest::set_field<std::uint32_t>(reply->descriptor, response.data(), 4, r.lease_ms);
    }
    answers.emplace_back(static_cast<std::uint16_t>(type + 1),
                         sessiontest::encode(reply->descriptor, response.data()));
  }

  std::deque<std::pair<std::uint16_t, std::vector<std::uint8_t>>> answers;
};

}  // namespace endpoint_test
