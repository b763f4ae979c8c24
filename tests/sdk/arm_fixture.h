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
  ProbedTransport(std::unique_ptr<tavrel::Transport> inner, std::shared_ptr<TransportProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  ~ProbedTransport() override { probe_->destroyed = true; }

  int open(QrvLinkContext* link, tavrel::TransportNotifyFn notify, void* context) override {
    const int rc = inner_->open(link, notify, context);
    if (rc == 0) ++probe_->opens;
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
  // handshake against it. The handshake's exception propagates. A port picked as free may be
  // taken by a test running beside this one: then both sides move to another port.
  std::shared_ptr<tavrel::ArmImpl> connect(const std::string& expected_serial = "") {
    for (int attempt = 0;; ++attempt) {
      const std::uint16_t port = tavrel::sim::pickFreeUdpPort();
      config.host_port = port;
      sim = std::make_unique<SimArm>(config);
      for (const auto& [type, reply] : replies) sim->setReply(type, reply);
      if (!sim->start()) {
        if (attempt < 5) continue;
        ADD_FAILURE() << "simulated arm did not start";
        return nullptr;
      }
      probe = std::make_shared<TransportProbe>();
      std::unique_ptr<tavrel::Transport> inner =
          make_transport ? make_transport(port)
                         : std::make_unique<tavrel::UdpTransport>("127.0.0.1", port);
      if (!inner) {
        sim->stop();
        continue;
      }
      auto transport = std::make_unique<ProbedTransport>(std::move(inner), probe);
      try {
        return std::make_shared<tavrel::ArmImpl>(std::move(transport), expected_serial);
      } catch (const tavrel::ProtocolException& e) {
        if (attempt >= 5 || std::string(e.what()).rfind("Quellor direct transport setup", 0) != 0) {
          throw;
        }
      }
      sim->stop();
    }
  }

  void TearDown() override {
    if (sim) sim->stop();
  }

  std::size_t count(std::uint16_t type) const { return sim->countRequests(type); }

  SimArmConfig config;
  std::vector<std::pair<std::uint16_t, Reply>> replies;
  // Builds the transport for a port (null: the port is taken, try another); UdpTransport when
  // empty.
  std::function<std::unique_ptr<tavrel::Transport>(std::uint16_t)> make_transport;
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
