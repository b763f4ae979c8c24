// Connects to a simulated arm over UDP loopback, enables it, starts joint MIT control and runs a
// 2-second control loop at 500 Hz (read the newest state, write one command), then prints the
// receive statistics and disconnects.
//
// Usage: demo_arm
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "adapters/transport/udp_transport.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/exceptions.h"
#include "sim/sim_arm.h"

namespace {

constexpr int kLoopHz = 500;
constexpr int kLoopSeconds = 2;

}  // namespace

int main() {
  // The simulated arm streams state at the loop's rate and answers every request.
  tavrel::sim::SimArmConfig sim_config;
  sim_config.state_rate_hz = kLoopHz;
  sim_config.diag_rate_hz = 10;
  // The connection binds a port of the system's choice; the arm finds it among this process's
  // sockets, so no port is picked that another program could take first.
  auto sim = std::make_unique<tavrel::sim::SimArm>(sim_config);
  if (!sim->start() || !sim->serveNextHost(5000)) {
    std::fprintf(stderr, "simulated arm failed to start\n");
    return 1;
  }
  std::shared_ptr<tavrel::ArmImpl> impl;
  try {
    impl = std::make_shared<tavrel::ArmImpl>(std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0),
                                             "");
  } catch (const tavrel::Exception& e) {
    std::fprintf(stderr, "connect failed: %s\n", e.what());
    return 1;
  }
  const std::uint16_t port = sim->hostPort();

  // The receive statistics are read through the connection itself; the Arm shares it.
  const tavrel::ArmControl timing(impl.get());
  auto arm_holder = std::make_unique<tavrel::Arm>(std::move(impl));
  tavrel::Arm& arm = *arm_holder;
  const tavrel::DeviceInfo& info = arm.deviceInfo();
  std::printf(
      "connected to udp://127.0.0.1:%u: %s \"%s\", serial %s, firmware %u.%u.%u, "
      "protocol %u.%u.%u, period %u us\n",
      static_cast<unsigned>(port), info.board_name.c_str(), info.custom_name.c_str(),
      info.serial_number.c_str(), info.fw_version.major, info.fw_version.minor,
      info.fw_version.patch, info.protocol_version.major, info.protocol_version.minor,
      info.protocol_version.patch, arm.firmwarePeriodUs());

  int samples = 0;
  int commands = 0;
  try {
    arm.enable();
    auto control = arm.startJointMITControl();
    std::printf("enabled; joint MIT control started\n");

    tavrel::JointMIT cmd{};
    cmd.kp.fill(20.0f);
    cmd.kd.fill(1.0f);
    const auto period = std::chrono::microseconds(1000000 / kLoopHz);
    auto next = std::chrono::steady_clock::now();
    tavrel::ArmState last{};
    for (int tick = 0; tick < kLoopHz * kLoopSeconds; ++tick) {
      const tavrel::ArmState s = control->readOnce();
      if (s.seq != 0) {
        last = s;
        ++samples;
      }
      const float t = static_cast<float>(tick) / kLoopHz;
      for (std::size_t j = 0; j < cmd.q.size(); ++j) {
        cmd.q[j] = 0.1f * std::sin(2.0f * 3.14159265f * 0.5f * t + static_cast<float>(j));
      }
      control->writeOnce(cmd);
      ++commands;
      next += period;
      std::this_thread::sleep_until(next);
    }
    std::printf("loop: %d commands written, %d new samples read; last seq %u, q0 %.4f\n", commands,
                samples, last.seq, static_cast<double>(last.q[0]));
  } catch (const tavrel::CommandException& e) {
    std::fprintf(stderr, "control failed: %s\n", e.what());
    return 1;
  }

  std::printf("receive rate %.1f Hz, jitter %.1f us, latency %.3f ms, state age %.3f ms\n",
              timing.receiveHz(), timing.receiveJitterUs(), timing.estimatedLatency().toMsec(),
              timing.stateAge().toMsec());
  std::printf("the simulated arm received %zu commands\n", sim->commands().size());

  arm_holder.reset();  // the last reference: releases the lease, closes the transport
  sim->stop();
  std::printf("disconnected\n");
  return 0;
}
