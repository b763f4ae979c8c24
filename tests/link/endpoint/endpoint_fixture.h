// An Endpoint connected through UdpTransport to a simulated arm on the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/core/qrv_rpcc.h"
#include "link/endpoint/endpoint.h"
#include "link/endpoint/detail/endpoint_slots.h"
#include "sim/sim_arm.h"

namespace quellor {

// Reaches into the endpoint for the few cases that cannot be set up from outside.
struct EndpointTestAccess {
  // Callers blocked in wait(): once counted, a caller is waiting on the condition variable and
  // only a broadcast (or its time-out) ends its wait.
  static std::uint32_t waiters(Endpoint& ep) {
    std::lock_guard<std::mutex> lock(ep.mutex_);
    return ep.waiters_;
  }
  static void setNextOpId(Endpoint& ep, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(ep.mutex_);
    ep.next_op_id_ = id;
  }
  // The lease bookkeeping on a fake clock: a successful acquisition granted `granted` ms,
  // completed at `now`.
  static void grantLease(Endpoint& ep, std::uint32_t granted, std::uint32_t now) {
    RequestSlot s;
    s.kind = RequestKind::AcquireControlLease;
    s.result = EndpointStatus::Ok;
    s.params.lease_ms = granted;
    std::lock_guard<std::mutex> lock(ep.mutex_);
    ep.leaseOnFinish(s, 0x77, granted, now);
  }
  static void setLeaseState(Endpoint& ep, LeaseState state) {
    std::lock_guard<std::mutex> lock(ep.mutex_);
    ep.lease_.state = state;
  }
  static bool checkLeaseExpiry(Endpoint& ep, std::uint32_t now) { return ep.checkLeaseExpiry(now); }
  // What closing does to the requests and the lease, without a worker to stop.
  static void resetRequests(Endpoint& ep) { ep.resetRequests(); }
  static std::uint32_t leaseDeadline(Endpoint& ep, std::uint32_t now) {
    return ep.leaseDeadline(now);
  }
  // Lets requests be submitted without a worker: the test runs the passes (pass()) on its own
  // clock.
  static void markStarted(Endpoint& ep) {
    std::lock_guard<std::mutex> lock(ep.mutex_);
    ep.started_ = true;
  }
  static QrvLinkContext* link(Endpoint& ep) { return ep.engine_.link(); }
  // One worker pass at `now` as the engine runs it: link events to the dispatcher, then the
  // service step. True when it did work.
  static bool pass(Endpoint& ep, std::uint32_t now) {
    QrvEndpointHooks hooks{};
    hooks.handler_user = &ep;
    hooks.service = &Endpoint::onService;
    hooks.next_timeout = &Endpoint::onNextTimeout;
    hooks.on_message = [](void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                          std::uint32_t t) {
      return Endpoint::onMessage(user, link, event, t) ? 1 : 0;
    };
    QrvLinkPollStats stats{};
    qrv_link_poll_batch(ep.engine_.link(), now, 64, &hooks, &stats);
    return stats.work_done != 0;
  }
  // Takes every free entry of the client call table with calls that never expire, so that the
  // next request cannot be made. Worker thread only (the table is the worker's).
  static void fillCallTable(Endpoint& ep) {
    std::uint32_t id = 0;
    while (qrv_rpcc_alloc(ep.session_.client, 0x6215, 0x6216, 0, 0, &id) == 0) {
    }
  }
};

}  // namespace quellor

namespace endpoint_test {

using quellor::Endpoint;
using quellor::EndpointStatus;
using quellor::LeaseState;
using quellor::RequestResult;
using quellor::RequestState;
using quellor::SubmitResult;
using tavrel::sim::SimArm;
using tavrel::sim::SimArmConfig;

// Samples seen by the callbacks (worker thread), read by the test thread.
struct Received {
  std::mutex mutex;
  std::vector<quellor::ArmStateSample> states;
  std::vector<tavrel::ArmDiagnostics> diagnostics;
  std::function<void()> on_state;  // runs on the worker inside the callback

  static void onState(void* user, const quellor::ArmStateSample* s) {
    auto* self = static_cast<Received*>(user);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->states.push_back(*s);
      hook = self->on_state;
    }
    if (hook) hook();
  }
  static void onDiagnostics(void* user, const tavrel::ArmDiagnostics* d) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->diagnostics.push_back(*d);
  }
  std::size_t stateCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return states.size();
  }
  std::size_t diagnosticsCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return diagnostics.size();
  }
};

class EndpointSimTest : public ::testing::Test {
 protected:
  // Tests adjust `config` before calling connect().
  void connect() {
    quellor::EndpointConfig ec{};
    ec.random = &quellor::defaultRandom64;
    ec.retries = 2;
    ec.ack_timeout_ms = 20;
    ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
    // The host binds a port of the system's choice, and the arm is told it.
    transport_ = std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0);
    ASSERT_EQ(ep.attachTransport(transport_.get()), EndpointStatus::Ok);
    port_ = transport_->adapter()->localPort();
    config.host_port = port_;
    if (register_callbacks) {
      ASSERT_EQ(ep.setCallbacks(&Received::onState, &Received::onDiagnostics, &received),
                EndpointStatus::Ok);
    }
    arm = std::make_unique<SimArm>(config);
    ASSERT_TRUE(arm->start());
    ASSERT_EQ(ep.start(), EndpointStatus::Ok);
  }

  void TearDown() override {
    ep.stop();
    if (arm) arm->stop();
  }

  // Submits, waits and takes: the result of one blocking request.
  EndpointStatus run(SubmitResult s, std::int64_t wait_ms = 1500, RequestResult* out = nullptr) {
    if (s.status != EndpointStatus::Ok) return s.status;
    RequestResult r;
    const EndpointStatus w = ep.wait(s.op_id, wait_ms, &r);
    if (w == EndpointStatus::WrongState) return w;
    const EndpointStatus t = ep.takeResult(s.op_id, &r);
    if (out != nullptr) *out = r;
    return t;
  }

  EndpointStatus acquire(std::uint32_t lease_ms) {
    return run(ep.acquireControlLease(lease_ms, 1000));
  }

  static bool eventually(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  SimArmConfig config;
  bool register_callbacks = true;
  std::unique_ptr<SimArm> arm;
  Received received;
  std::unique_ptr<tavrel::UdpTransport> transport_;
  std::uint16_t port_ = 0;
  Endpoint ep;
};

}  // namespace endpoint_test
