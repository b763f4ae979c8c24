// An ArmImpl connected through UdpTransport to a simulated arm on the loopback interface. The
// transport is wrapped so that a test can see it closed and deleted and can script the
// connection state it reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/messages/qrv_messages.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/exceptions.h"
#include "sim/sim_arm.h"

namespace arm_test {

using tavrel::sim::Reply;
using tavrel::sim::SimArm;
using tavrel::sim::SimArmConfig;

// What a test can observe of the transport after handing it over.
struct TransportProbe {
  std::atomic<int> state{-1};  // -1: report the wrapped transport's state
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> destroyed{false};
};

class ProbedTransport final : public tavrel::Transport {
 public:
  // `opened` is called after each open of the inner transport that succeeds.
  ProbedTransport(std::unique_ptr<tavrel::Transport> inner, std::shared_ptr<TransportProbe> probe,
                  std::function<void()> opened = {})
      : inner_(std::move(inner)), probe_(std::move(probe)), opened_(std::move(opened)) {}
  ~ProbedTransport() override { probe_->destroyed = true; }

  int open(QrvLinkContext* link, tavrel::TransportNotifyFn notify, void* context) override {
    const int rc = inner_->open(link, notify, context);
    if (rc == 0) {
      ++probe_->opens;
      if (opened_) opened_();
    }
    return rc;
  }
  bool send(const std::uint8_t* data, std::size_t size) override {
    return inner_->send(data, size);
  }
  void setReceiveHandler(tavrel::TransportReceiveHandler handler, void* user) override {
    inner_->setReceiveHandler(handler, user);
  }
  bool isDirect() const override { return inner_->isDirect(); }
  int poll() override { return inner_->poll(); }
  void close() override {
    ++probe_->closes;
    inner_->close();
  }
  int pollIntervalMs() const override { return inner_->pollIntervalMs(); }
  std::error_code lastError() const override { return inner_->lastError(); }
  int state() const override {
    const int s = probe_->state.load();
    return s >= 0 ? s : inner_->state();
  }

 private:
  std::unique_ptr<tavrel::Transport> inner_;
  std::shared_ptr<TransportProbe> probe_;
  std::function<void()> opened_;
};

inline bool eventually(const std::function<bool()>& pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ArmSimTest : public ::testing::Test {
 protected:
  // Starts a simulated arm with `config` (and `replies`, set before it starts) and runs the
  // handshake against it. The handshake's exception propagates. The host binds a port of the
  // system's choice and the arm is told it once bound, so no other process can take it first.
  std::shared_ptr<tavrel::ArmImpl> connect(const std::string& expected_serial = "") {
    config.host_port = 0;
    sim = std::make_unique<SimArm>(config);
    for (const auto& [type, reply] : replies) sim->setReply(type, reply);
    if (!sim->start()) {
      ADD_FAILURE() << "simulated arm did not start";
      return nullptr;
    }
    probe = std::make_shared<TransportProbe>();
    SimArm* arm = sim.get();
    const auto serve = [arm](std::uint16_t port) { arm->setHostPort(port); };
    std::unique_ptr<tavrel::Transport> inner;
    std::function<void()> opened;
    if (make_transport) {
      inner = make_transport(serve);
      if (!inner) {
        ADD_FAILURE() << "transport not made";
        return nullptr;
      }
    } else {
      auto udp = std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0);
      opened = [serve, u = udp.get()] { serve(u->adapter()->localPort()); };
      inner = std::move(udp);
    }
    auto transport = std::make_unique<ProbedTransport>(std::move(inner), probe, std::move(opened));
    return std::make_shared<tavrel::ArmImpl>(std::move(transport), expected_serial);
  }

  void TearDown() override {
    if (sim) sim->stop();
  }

  std::size_t count(std::uint16_t type) const { return sim->countRequests(type); }

  SimArmConfig config;
  std::vector<std::pair<std::uint16_t, Reply>> replies;
  // Builds the transport and hands `serve` the port it bound, which the arm then sends to;
  // UdpTransport on a port of the system's choice when empty.
  std::function<std::unique_ptr<tavrel::Transport>(const std::function<void(std::uint16_t)>& serve)>
      make_transport;
  std::unique_ptr<SimArm> sim;
  std::shared_ptr<TransportProbe> probe;
};

// Request and response types of the device's procedures.
namespace msg {
inline constexpr std::uint16_t kHome = qrv_msg_home_request_type;
inline constexpr std::uint16_t kClearFaults = qrv_msg_clear_faults_request_type;
inline constexpr std::uint16_t kAcquireLease = qrv_msg_acquire_control_lease_request_type;
inline constexpr std::uint16_t kReleaseLease = qrv_msg_release_control_lease_request_type;
inline constexpr std::uint16_t kGetDeviceInfo = qrv_msg_get_device_info_request_type;
inline constexpr std::uint16_t kSetCustomName = qrv_msg_set_custom_name_request_type;
inline constexpr std::uint16_t kSetArmControlMode = qrv_msg_set_arm_control_mode_request_type;
inline constexpr std::uint16_t kSetGripperControlMode =
    qrv_msg_set_gripper_control_mode_request_type;
inline constexpr std::uint16_t kReadMotorRegister = qrv_msg_read_motor_register_request_type;
inline constexpr std::uint16_t kWriteMotorRegister = qrv_msg_write_motor_register_request_type;
inline constexpr std::uint16_t kStoreParameters = qrv_msg_store_parameters_request_type;
inline constexpr std::uint16_t kSetZeroPoint = qrv_msg_set_zero_point_request_type;
inline constexpr std::uint16_t kSetArmMode = qrv_msg_set_arm_mode_request_type;
inline constexpr std::uint16_t kGetDeviceSettings = qrv_msg_get_device_settings_request_type;
inline constexpr std::uint16_t kSetDeviceSettings = qrv_msg_set_device_settings_request_type;
inline constexpr std::uint16_t kClearError = qrv_msg_clear_error_request_type;
}  // namespace msg

}  // namespace arm_test
