// Endpoint throughput and latency over UDP loopback against the simulated arm.
//
// For each stream rate the arm sends ArmState for the run time while the host sends one
// JointMitCommand per millisecond. Reported: samples sent and delivered, the worker thread's CPU
// use (its thread CPU clock, sampled inside the state callback), the delay from the arm's send
// to the state callback, and the delay from a command's post to its arrival at the arm.
//
// First, the cost of LinkEngine::wake while the worker is awake (it runs pass after pass, as it
// does while commands and state keep it busy) and no wake-up is pending, beside an atomic
// exchange measured the same way.
//
// Usage: bench_endpoint [seconds per rate, default 10]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/core/platform.h"
#include "link/core/qrv_link_error.h"
#include "link/endpoint/endpoint.h"
#include "link/endpoint/link_engine.h"
#include "sim/sim_arm.h"

namespace {

std::uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Probe {
  std::mutex mutex;
  std::vector<std::uint32_t> delays_us;
  bool measuring = false;
  std::uint64_t delivered = 0;
  std::uint64_t first_cpu_ns = 0, last_cpu_ns = 0;
  std::uint64_t first_wall_us = 0, last_wall_us = 0;

  static void onState(void* user, const quellor::ArmStateSample* s) {
    auto* self = static_cast<Probe*>(user);
    const std::uint64_t now = quellor::platform::steadyUs();
    const std::uint64_t cpu = threadCpuNs();
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->measuring) return;
    if (self->delivered == 0) {
      self->first_cpu_ns = cpu;
      self->first_wall_us = now;
    }
    self->last_cpu_ns = cpu;
    self->last_wall_us = now;
    ++self->delivered;
    const std::uint64_t sent = s->arm_state.source_timestamp_us;
    if (self->delays_us.size() < self->delays_us.capacity() && now >= sent) {
      self->delays_us.push_back(static_cast<std::uint32_t>(now - sent));
    }
  }
};

// A worker that never sleeps: its service step always reports work, so it takes the pending
// wake-up at the start of every pass, and a wake-up finds it awake. It also reads a flag of its
// own every pass: an exchange on that flag is the floor of any signal to a running worker (the
// cache line has to come over from the worker's core).
std::atomic<bool> g_worker_flag{false};
struct BusyOwner {
  static std::uint64_t clock(void*) {
    return static_cast<std::uint64_t>(quellor::platform::steadyMs());
  }
  static bool service(void*, QrvLinkContext*, std::uint32_t) {
    g_worker_flag.load();
    return true;
  }
  static int sink(void*, std::uint32_t, const std::uint8_t*, std::size_t) {
    return QRV_LINK_SEND_RESULT_SENT;
  }
};

int wakeCost() {
  QrvLinkConfig cfg{};
  cfg.max_payload = 512;
  cfg.transport_mode = 1;
  cfg.session_id = 1;
  cfg.ack_timeout_ms = 20;
  static std::uint8_t staging[512], tx[600], ack[64], scratch[600];
  QrvLinkBuffers b{};
  b.staging = {staging, sizeof(staging)};
  b.tx_frame = {tx, sizeof(tx)};
  b.ack_frame = {ack, sizeof(ack)};
  b.rx_ring = {nullptr, 0};
  b.rx_scratch = {scratch, sizeof(scratch)};
  quellor::LinkEngine engine;
  quellor::LinkEngineOps ops{};
  ops.service = &BusyOwner::service;
  if (engine.configure(cfg, b, &BusyOwner::clock, nullptr) != 0 || engine.setOps(ops) != 0 ||
      engine.setSendCallback(&BusyOwner::sink, nullptr) != 0 || engine.start() != 0) {
    std::fprintf(stderr, "engine set-up failed\n");
    return 1;
  }
  // Each timed call comes after the worker has begun two more passes, so that it has taken the
  // previous wake-up and the call finds none pending, as a post between two passes does. The
  // clock's own cost (an empty timed region) is subtracted from both.
  constexpr int kSamples = 20001;
  std::atomic<bool> flag{false};
  bool toggle = false;
  std::vector<std::int64_t> empty_ns, exchange_ns, shared_ns, wake_ns;
  empty_ns.reserve(kSamples);
  shared_ns.reserve(kSamples);
  exchange_ns.reserve(kSamples);
  wake_ns.reserve(kSamples);
  const auto timed = [&](std::vector<std::int64_t>& into, auto op) {
    const std::uint64_t seen = engine.counters().passes.load();
    while (engine.counters().passes.load() < seen + 2) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    into.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  };
  for (int i = 0; i < kSamples; ++i) {
    timed(empty_ns, [] {});
    timed(exchange_ns, [&] {
      toggle = !toggle;
      flag.exchange(toggle);
    });
    timed(shared_ns, [&] { g_worker_flag.exchange(toggle); });
    timed(wake_ns, [&] { engine.wake(); });
  }
  engine.stop();
  const auto median = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  const double clock_ns = median(empty_ns);
  const double floor_ns = std::max(1.0, median(exchange_ns) - clock_ns);
  const double shared_floor_ns = std::max(1.0, median(shared_ns) - clock_ns);
  const double wake_cost_ns = std::max(0.0, median(wake_ns) - clock_ns);
  std::printf(
      "wake while the worker is awake, none pending (median of %d, clock %.0f ns taken off):\n",
      kSamples, clock_ns);
  std::printf("  wake %.0f ns, atomic exchange %.0f ns, ratio %.1fx\n", wake_cost_ns, floor_ns,
              wake_cost_ns / floor_ns);
  std::printf("  atomic exchange on a flag the worker reads every pass %.0f ns, ratio %.1fx\n",
              shared_floor_ns, wake_cost_ns / shared_floor_ns);
  return 0;
}

void summary(const char* what, std::vector<std::uint32_t> v) {
  if (v.empty()) {
    std::printf("  %s: no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("  %s: n=%zu median %u us, p99 %u us, max %u us\n", what, v.size(), at(0.5), at(0.99),
              v.back());
}

int runRate(double rate_hz, int seconds) {
  tavrel::sim::SimArmConfig cfg;
  cfg.state_rate_hz = 0;  // started once the connection is up
  tavrel::sim::SimArm arm(cfg);
  tavrel::UdpTransport transport("127.0.0.1", 0);  // the arm is told the port once bound
  quellor::Endpoint ep;
  Probe probe;
  probe.delays_us.reserve(static_cast<std::size_t>(rate_hz * seconds * 1.2) + 16);

  const quellor::PlatformHooks hooks = quellor::defaultPlatformHooks();
  const bool attached =
      ep.init({hooks.random, hooks.random_user, 2, 20}) == quellor::EndpointStatus::Ok &&
      ep.attachTransport(&transport) == quellor::EndpointStatus::Ok;
  if (attached) arm.setHostPort(transport.adapter()->localPort());
  if (!attached ||
      ep.setCallbacks(&Probe::onState, nullptr, &probe) != quellor::EndpointStatus::Ok ||
      !arm.start() || ep.start() != quellor::EndpointStatus::Ok) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  quellor::SubmitResult lease = ep.acquireControlLease(2000, 1000);
  quellor::RequestResult r;
  if (lease.status != quellor::EndpointStatus::Ok ||
      ep.wait(lease.op_id, 1500, &r) != quellor::EndpointStatus::Ok) {
    std::fprintf(stderr, "lease failed\n");
    return 1;
  }
  ep.takeResult(lease.op_id, &r);

  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.measuring = true;
  }
  const std::uint64_t sent_before = arm.statesSent();
  const std::uint64_t skipped_before = arm.statesSkipped();
  arm.setStateRate(rate_hz);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next = std::chrono::steady_clock::now();
  std::uint64_t posted = 0, refused = 0;
  tavrel::JointMIT cmd{};
  while (std::chrono::steady_clock::now() < end) {
    cmd.q[0] = static_cast<float>(posted % 1000) * 0.001f;
    if (ep.sendJointMitCommand(cmd, 1000, quellor::platform::steadyUs()) ==
        quellor::EndpointStatus::Ok) {
      ++posted;
    } else {
      ++refused;
    }
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  arm.setStateRate(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.measuring = false;
  }
  const std::uint64_t sent = arm.statesSent() - sent_before;
  const std::uint64_t skipped = arm.statesSkipped() - skipped_before;
  const auto commands = arm.commands();
  const auto& ec = ep.engine().counters();
  const std::uint64_t replaced = ec.replaced.load(), out_sent = ec.outbox_sent.load(),
                      out_failed = ec.outbox_failed.load();
  ep.stop();
  arm.stop();

  std::vector<std::uint32_t> cmd_delays;
  cmd_delays.reserve(commands.size());
  for (const auto& c : commands) {
    if (c.at_us >= c.host_timestamp_us)
      cmd_delays.push_back(static_cast<std::uint32_t>(c.at_us - c.host_timestamp_us));
  }
  std::lock_guard<std::mutex> lock(probe.mutex);
  const double wall_s = static_cast<double>(probe.last_wall_us - probe.first_wall_us) / 1e6;
  const double cpu_s = static_cast<double>(probe.last_cpu_ns - probe.first_cpu_ns) / 1e9;
  std::printf("state stream at %.0f Hz for %d s:\n", rate_hz, seconds);
  std::printf(
      "  samples sent %" PRIu64 " (skipped by the arm's busy link %" PRIu64 "), delivered %" PRIu64
      " (%.2f%%)\n",
      sent, skipped, probe.delivered,
      sent != 0 ? 100.0 * static_cast<double>(probe.delivered) / static_cast<double>(sent) : 0.0);
  std::printf("  worker CPU %.3f s over %.3f s = %.1f%% of one core\n", cpu_s, wall_s,
              wall_s > 0 ? 100.0 * cpu_s / wall_s : 0.0);
  summary("arm send -> state callback", probe.delays_us);
  std::printf("  commands posted %" PRIu64 " (refused %" PRIu64 "), received by the arm %zu\n",
              posted, refused, commands.size());
  std::printf("  outbox: sent %" PRIu64 ", replaced before sending %" PRIu64 ", failed %" PRIu64
              "\n",
              out_sent, replaced, out_failed);
  summary("command post -> arrival at the arm", cmd_delays);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int rc = wakeCost();
  if (rc == 0) rc = runRate(1000.0, seconds);
  if (rc == 0) rc = runRate(4000.0, seconds);
  return rc;
}
