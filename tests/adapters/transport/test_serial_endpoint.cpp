// An Endpoint over HalventUSBTransport on a pseudo-terminal, with the simulated arm speaking the
// link on the master: the whole serial path, through an unplug and a replug.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "adapters/transport/serial_transport.h"
#include "link/core/platform.h"
#include "link/endpoint/endpoint.h"
#include "sim/sim_arm.h"
#include "tests/adapters/serial/pty_fixture.h"

namespace tavrel {
namespace {

using ptytest::eventually;
using quellor::Endpoint;
using quellor::EndpointStatus;
using quellor::RequestResult;
using quellor::SubmitResult;

// Collects state samples from the endpoint's callback. The mutex is needed because samples() reads
// the count from the test thread while onState writes it.
struct States {
  static void onState(void* user, const quellor::ArmStateSample* s) {
    auto* self = static_cast<States*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->last_seq = s->arm_state.seq;
  }
  // Diagnostics are ignored; the function exists so setCallbacks gets both callbacks.
  static void onDiagnostics(void*, const ArmDiagnostics*) {}
  std::size_t samples() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  std::mutex mutex;
  std::size_t count = 0;
  std::uint32_t last_seq = 0;
};

// A pty the arm serves; closing it unplugs the device.
struct Device {
  explicit Device(sim::SimArm& a) : arm(a) {}
  ~Device() { unplug(); }
  // The chain stops at the first failure, so a failed pty open neither moves the link nor starts
  // the arm. Pointing the link at the new slave is what lets the transport, which only knows the
  // link's path, find the replugged device.
  bool plug(const ptytest::PortLink& name) {
    return sim::openPty(&pty) && name.pointAt(pty.slave_path) && arm.startOnFd(pty.master);
  }
  void unplug() {
    arm.stop();
    sim::closePty(&pty);
  }
  sim::SimArm& arm;
  sim::Pty pty;
};

class SerialEndpointTest : public ::testing::Test {
 protected:
  // A submit failure is returned as is. If the wait reports WrongState, the operation is abandoned
  // so it does not linger. Otherwise takeResult's status is the answer.
  EndpointStatus run(SubmitResult s, std::int64_t wait_ms = 1500) {
    if (s.status != EndpointStatus::Ok) return s.status;
    RequestResult r;
    const EndpointStatus w = ep.wait(s.op_id, wait_ms, &r);
    if (w == EndpointStatus::WrongState) {
      ep.abandon(s.op_id);
      return w;
    }
    return ep.takeResult(s.op_id, &r);
  }

  DeviceInfo deviceInfo(EndpointStatus* status) {
    DeviceInfo info{};
    const SubmitResult s = ep.getDeviceInfo(1000);
    *status = s.status;
    if (s.status != EndpointStatus::Ok) return info;
    RequestResult r;
    if (ep.wait(s.op_id, 1500, &r) == EndpointStatus::WrongState) {
      ep.abandon(s.op_id);
      *status = EndpointStatus::WrongState;
      return info;
    }
    *status = ep.takeDeviceInfo(s.op_id, &r, &info);
    return info;
  }

  // A lease, one joint command that the arm records, and fresh state samples.
  void expectTraffic(float marker) {
    // Starts at NotStarted so a status that is never written cannot pass as Ok.
    EndpointStatus st = EndpointStatus::NotStarted;
    const DeviceInfo info = deviceInfo(&st);
    ASSERT_EQ(st, EndpointStatus::Ok);
    EXPECT_EQ(info.serial_number, "SIM-0001");
    ASSERT_EQ(run(ep.acquireControlLease(2000, 1000)), EndpointStatus::Ok);
    JointMIT cmd{};
    cmd.q[0] = marker;
    ASSERT_EQ(ep.sendJointMitCommand(cmd, 1000, quellor::platform::steadyUs()), EndpointStatus::Ok);
    // The marker tells this command apart from earlier ones: the first round uses 1.25 and the
    // replug round 2.5, so the second check cannot be met by a command recorded before the unplug.
    EXPECT_TRUE(arm.waitFor(
        [&] {
          for (const auto& c : arm.commands()) {
            if (c.first_value == marker) return true;
          }
          return false;
        },
        3000));
    // Counting from the current total means ten new samples are needed, which proves the state
    // stream is live now.
    const std::size_t before = states.samples();
    EXPECT_TRUE(eventually([&] { return states.samples() >= before + 10; }, 5000));
  }

  void TearDown() override { ep.stop(); }

  sim::SimArm arm{[] {
    sim::SimArmConfig c;
    // At 200 Hz, ten samples take about 50 ms, well inside the 5000 ms wait.
    c.state_rate_hz = 200;
    return c;
  }()};
  States states;
  std::unique_ptr<HalventUSBTransport> transport;  // outlives the endpoint, which closes it
  Endpoint ep;
};

TEST_F(SerialEndpointTest, TrafficThroughUnplugAndReplug) {
  ptytest::Watchdog dog(120, "TrafficThroughUnplugAndReplug");
  ptytest::PortLink name;
  Device first(arm);
  ASSERT_TRUE(first.plug(name));

  transport = std::make_unique<HalventUSBTransport>(name.path(), 115200);
  quellor::EndpointConfig ec{};
  ec.random = &quellor::defaultRandom64;
  // Two retries 20 ms apart keep a request to an unplugged device short, so the failure shows up
  // within the test's waits.
  ec.retries = 2;
  ec.ack_timeout_ms = 20;
  ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
  ASSERT_EQ(ep.attachTransport(transport.get()), EndpointStatus::Ok);
  ASSERT_EQ(ep.setCallbacks(&States::onState, &States::onDiagnostics, &states), EndpointStatus::Ok);
  ASSERT_EQ(ep.start(), EndpointStatus::Ok);

  expectTraffic(1.25f);

  // Unplugged: requests fail, the transport still reports nothing.
  ASSERT_TRUE(name.pointAt("/dev/serial-test-unplugged"));
  first.unplug();
  EndpointStatus st = EndpointStatus::Ok;
  (void)deviceInfo(&st);
  EXPECT_NE(st, EndpointStatus::Ok);
  // Losing the port does not change what the transport reports; only the failed request shows the
  // unplug.
  EXPECT_EQ(transport->state(), static_cast<int>(TransportState::NotReported));

  // Replugged: the port reopens on its own (every 2 s) and traffic flows again.
  Device second(arm);
  ASSERT_TRUE(second.plug(name));
  // The 10 s bound covers the 2 s reconnect interval plus a device-info round trip after the port
  // reopens.
  EXPECT_TRUE(eventually(
      [&] {
        EndpointStatus s = EndpointStatus::NotStarted;
        (void)deviceInfo(&s);
        return s == EndpointStatus::Ok;
      },
      10000));
  expectTraffic(2.5f);
}

}  // namespace
}  // namespace tavrel
