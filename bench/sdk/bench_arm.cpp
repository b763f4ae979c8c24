// Per-call cost of ActiveControl::writeOnce and ::readOnce on an arm connected to the simulated
// arm over UDP loopback, beside a plain function call measured in the same run.
//
// writeOnce encodes one JointMitCommand and posts it to the outbox (the worker sends it later;
// BM_EndpointSend posts the same command without the SDK layer); BM_WriteOnce1kHz times the same
// call once per millisecond, as a control loop makes it, when the worker is usually asleep and
// the call has to wake it;
// readOnce copies the newest state sample under the mailbox lock. The arm streams at 1 kHz
// meanwhile, so the worker competes for the locks as it would in a control loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/exceptions.h"
#include "sim/sim_arm.h"

namespace {

struct Connection {
  std::unique_ptr<tavrel::sim::SimArm> sim;
  std::shared_ptr<tavrel::ArmImpl> impl;
  std::unique_ptr<tavrel::Arm> arm;
  std::unique_ptr<tavrel::ActiveControl<tavrel::JointMIT>> control;

  Connection() {
    tavrel::sim::SimArmConfig config;
    config.state_rate_hz = 1000;
    // The connection binds a port of the system's choice, which the arm finds.
    sim = std::make_unique<tavrel::sim::SimArm>(config);
    if (!sim->start() || !sim->serveNextHost(5000)) return;
    try {
      impl = std::make_shared<tavrel::ArmImpl>(
          std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0), "");
      arm = std::make_unique<tavrel::Arm>(impl);
    } catch (const tavrel::Exception& e) {
      std::fprintf(stderr, "connect failed: %s\n", e.what());
    }
    if (arm) control = arm->startJointMITControl();
  }
  ~Connection() {
    control.reset();
    arm.reset();
    impl.reset();
    if (sim) sim->stop();
  }
};

Connection& connection() {
  static Connection c;
  return c;
}

// The control handle of the connection, or nothing, with the run marked skipped.
tavrel::ActiveControl<tavrel::JointMIT>* controlOrSkip(benchmark::State& state) {
  auto* control = connection().control.get();
  if (control == nullptr) state.SkipWithError("not connected");
  return control;
}

// The joint MIT command every write benchmark sends: moderate gains, the same in every run.
tavrel::JointMIT holdingCommand() {
  tavrel::JointMIT cmd{};
  cmd.kp.fill(20.0f);
  cmd.kd.fill(1.0f);
  return cmd;
}

// The baseline: a call the compiler may not inline or fold away.
[[gnu::noinline]] float plainCall(const tavrel::JointMIT& c) {
  benchmark::DoNotOptimize(c);
  return c.q[0];
}

void BM_PlainCall(benchmark::State& state) {
  tavrel::JointMIT cmd{};
  for (auto _ : state) {
    cmd.q[0] += 1e-6f;
    benchmark::DoNotOptimize(plainCall(cmd));
  }
}

void BM_WriteOnce(benchmark::State& state) {
  auto* control = controlOrSkip(state);
  if (control == nullptr) return;
  tavrel::JointMIT cmd = holdingCommand();
  for (auto _ : state) {
    cmd.q[0] += 1e-6f;
    control->writeOnce(cmd);
  }
}

void BM_WriteOnce1kHz(benchmark::State& state) {
  auto* control = controlOrSkip(state);
  if (control == nullptr) return;
  tavrel::JointMIT cmd = holdingCommand();
  using clock = std::chrono::steady_clock;
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(state.max_iterations));
  auto next = clock::now();
  for (auto _ : state) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    cmd.q[0] += 1e-6f;
    const auto t0 = clock::now();
    control->writeOnce(cmd);
    const std::chrono::duration<double> took = clock::now() - t0;
    state.SetIterationTime(took.count());
    ns.push_back(took.count() * 1e9);
  }
  // The mean above carries the calls that lost their core; the median is the usual call.
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) state.counters["median_ns"] = ns[ns.size() / 2];
}

// The same command posted straight to the endpoint: what writeOnce adds on top of it.
void BM_EndpointSend(benchmark::State& state) {
  auto* impl = connection().impl.get();
  if (impl == nullptr) {
    state.SkipWithError("not connected");
    return;
  }
  tavrel::JointMIT cmd = holdingCommand();
  for (auto _ : state) {
    cmd.q[0] += 1e-6f;
    benchmark::DoNotOptimize(impl->endpoint().sendJointMitCommand(cmd, 2000, 1));
  }
}

void BM_ReadOnce(benchmark::State& state) {
  auto* control = controlOrSkip(state);
  if (control == nullptr) return;
  std::int64_t fresh = 0;
  for (auto _ : state) {
    const tavrel::ArmState s = control->readOnce();
    fresh += s.seq != 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["new_samples"] = static_cast<double>(fresh);
}

BENCHMARK(BM_PlainCall);
BENCHMARK(BM_WriteOnce);
BENCHMARK(BM_WriteOnce1kHz)->UseManualTime()->Iterations(3000)->Repetitions(3);
BENCHMARK(BM_EndpointSend);
BENCHMARK(BM_ReadOnce);

}  // namespace

BENCHMARK_MAIN();
