// Connects an Endpoint through UdpTransport to a simulated arm on the loopback interface, prints
// the identity, a few state samples and the receive counters, then stops.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/core/platform.h"
#include "link/endpoint/endpoint.h"
#include "sim/sim_arm.h"

namespace {

// Gathers what the endpoint's callbacks deliver: each callback receives as `user` the pointer
// given to setCallbacks, and the mutex guards both fields against main reading them while
// callbacks still run.
struct Samples {
  std::mutex mutex;
  std::vector<quellor::ArmStateSample> states;
  std::uint64_t diagnostics = 0;

  static void onState(void* user, const quellor::ArmStateSample* s) {
    auto* self = static_cast<Samples*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    // Keeps at most 1000 samples and drops the rest, so the delivered count printed at the end is
    // capped at 1000 even when the arm sent more.
    if (self->states.size() < 1000) self->states.push_back(*s);
  }
  static void onDiagnostics(void* user, const tavrel::ArmDiagnostics*) {
    auto* self = static_cast<Samples*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->diagnostics;
  }
};

// Submits a request, waits for it and takes its result.
quellor::EndpointStatus finish(quellor::Endpoint& ep, quellor::SubmitResult s,
                               std::int64_t wait_ms) {
  // A request that was never submitted has no op id to wait on, so its submit status is returned
  // unchanged.
  if (s.status != quellor::EndpointStatus::Ok) return s.status;
  quellor::RequestResult r;
  // Only WrongState from wait gives up and abandons the op. Any other wait status goes on to
  // takeResult, whose status is the one returned.
  if (ep.wait(s.op_id, wait_ms, &r) == quellor::EndpointStatus::WrongState) {
    ep.abandon(s.op_id);
    return quellor::EndpointStatus::WrongState;
  }
  return ep.takeResult(s.op_id, &r);
}

int fail(const char* what, quellor::EndpointStatus s) {
  std::fprintf(stderr, "%s failed (endpoint=%u)\n", what, static_cast<unsigned>(s));
  return 1;
}

}  // namespace

int main() {
  tavrel::sim::SimArmConfig cfg;
  cfg.state_rate_hz = 500;
  cfg.diag_rate_hz = 20;
  tavrel::sim::SimArm arm(cfg);

  // Port 0 lets the system choose a free port. localPort() below reads the port that was bound,
  // and the arm is given it before it starts.
  tavrel::UdpTransport transport("127.0.0.1", 0);  // the system picks the port
  quellor::Endpoint ep;
  Samples samples;
  const quellor::PlatformHooks hooks = quellor::defaultPlatformHooks();
  // Platform randomness is taken from the default hooks. The link makes two retries with a 20 ms
  // acknowledgement timeout.
  quellor::EndpointStatus st = ep.init({.random = hooks.random,
                                        .random_user = hooks.random_user,
                                        .retries = 2,
                                        .ack_timeout_ms = 20});
  if (st != quellor::EndpointStatus::Ok) return fail("Endpoint init", st);
  st = ep.attachTransport(&transport);
  if (st != quellor::EndpointStatus::Ok) return fail("Transport attach", st);
  const std::uint16_t port = transport.adapter()->localPort();
  arm.setHostPort(port);
  // The callbacks are registered before the endpoint starts, and the arm's streaming state can
  // reach `samples` from then on.
  ep.setCallbacks(&Samples::onState, &Samples::onDiagnostics, &samples);
  if (!arm.start()) {
    std::fprintf(stderr, "simulated arm failed to start\n");
    return 1;
  }
  st = ep.start();
  if (st != quellor::EndpointStatus::Ok) return fail("Endpoint start", st);
  std::printf("simulated arm on udp://127.0.0.1:%u\n", static_cast<unsigned>(port));

  const quellor::SubmitResult info_req = ep.getDeviceInfo(1000);
  quellor::RequestResult r;
  tavrel::DeviceInfo info;
  if (info_req.status != quellor::EndpointStatus::Ok) return fail("GetDeviceInfo", info_req.status);
  // The status from wait is not checked here. takeDeviceInfo's status decides whether the identity
  // is printed, and it is given 1500 ms against the 1000 passed to the request.
  ep.wait(info_req.op_id, 1500, &r);
  st = ep.takeDeviceInfo(info_req.op_id, &r, &info);
  if (st != quellor::EndpointStatus::Ok) return fail("GetDeviceInfo", st);
  std::printf(
      "device: board %s, name %s, serial %s, firmware %u.%u.%u, protocol %u.%u.%u, "
      "capabilities 0x%" PRIx64 "\n",
      info.board_name.c_str(), info.custom_name.c_str(), info.serial_number.c_str(),
      info.fw_version.major, info.fw_version.minor, info.fw_version.patch,
      info.protocol_version.major, info.protocol_version.minor, info.protocol_version.patch,
      info.capabilities);

  st = finish(ep, ep.acquireControlLease(2000, 1000), 1500);
  if (st != quellor::EndpointStatus::Ok) return fail("AcquireControlLease", st);
  const quellor::LeaseStatus lease = ep.leaseStatus();
  std::printf("control lease 0x%" PRIx64 " for %u ms\n", lease.lease_id, lease.granted_ms);

  const quellor::SubmitResult set_req = ep.getDeviceSettings(1000);
  tavrel::DeviceSettings settings;
  ep.wait(set_req.op_id, 1500, &r);
  // As with the device info, only the take's status is checked before the settings are used.
  st = ep.takeDeviceSettings(set_req.op_id, &r, &settings);
  if (st != quellor::EndpointStatus::Ok) return fail("GetDeviceSettings", st);
  std::printf("firmware period %u us\n", settings.firmware_period_us);

  // Stream for a moment with a few commands, then show what arrived.
  for (int i = 0; i < 20; ++i) {
    tavrel::JointMIT cmd{};
    cmd.q[0] = 0.01f * static_cast<float>(i);
    cmd.kp.fill(5.0f);
    // Each command carries the firmware period and the current steady time in microseconds. Twenty
    // commands 10 ms apart stream for about 200 ms.
    ep.sendJointMitCommand(cmd, settings.firmware_period_us, quellor::platform::steadyUs());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(samples.mutex);
    const std::size_t n = samples.states.size();
    // Prints the newest five samples at most. For example, n = 1000 prints indices 995 to 999, and
    // n = 3 prints 0 to 2.
    for (std::size_t i = (n > 5 ? n - 5 : 0); i < n; ++i) {
      const tavrel::ArmState& s = samples.states[i].arm_state;
      std::printf("state seq %u mode %u q0 %.3f tau2 %.2f gravity %.2f echo %" PRIu64 " us\n",
                  s.seq, s.mode, s.q[0], s.tau[2], s.base_gravity[2], samples.states[i].echo_us);
    }
  }

  // The result of releasing the lease is ignored, and the counters are printed either way.
  finish(ep, ep.releaseControlLease(100), 250);
  const auto& c = ep.counters();
  std::printf("receive counters: link events %" PRIu64 ", samples taken %" PRIu64
              ", released %" PRIu64 ", message errors %" PRIu64 ", requests sent %" PRIu64 "\n",
              c.events.load(), c.samples_taken.load(), c.samples_released.load(),
              c.message_errors.load(), c.requests_sent.load());
  {
    // The lock is taken again because callbacks can still arrive until ep.stop() runs below.
    std::lock_guard<std::mutex> lock(samples.mutex);
    std::printf("state samples: sent by the arm %" PRIu64
                ", delivered %zu; diagnostics "
                "delivered %" PRIu64 "; commands received by the arm %zu\n",
                arm.statesSent(), samples.states.size(), samples.diagnostics,
                arm.commands().size());
  }
  ep.stop();
  arm.stop();
  std::printf("stopped\n");
  return 0;
}
