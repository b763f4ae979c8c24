// A direct transport that joins a host's link to a simulated arm in memory, through the arm's
// byte stream: no socket and no thread of its own, so a test's timing is the arm's and the
// endpoint's alone. open() starts the arm in stream mode and close() stops it; the arm's
// scripts and records outlive both, so the next open serves a new host session.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "link/core/qrv_link_error.h"
#include "link/endpoint/transport.h"
#include "link/core/qrv_link.h"
#include "sim/sim_arm.h"

namespace testsupport {

// open, poll and close on the endpoint's side as any transport; state() on any thread.
class SimStreamTransport final : public tavrel::Transport {
 public:
  // The arm must not be running; it must outlive the transport.
  explicit SimStreamTransport(tavrel::sim::SimArm& arm) : arm_(arm) {}
  ~SimStreamTransport() override { close(); }
  SimStreamTransport(const SimStreamTransport&) = delete;
  SimStreamTransport& operator=(const SimStreamTransport&) = delete;

  int open(QrvLinkContext* link, tavrel::TransportNotifyFn notify, void* context) override {
    if (link == nullptr || notify == nullptr || host_->link != nullptr) return QRV_ERR_WRONG_STATE;
    {
      std::lock_guard<std::mutex> lock(host_->mutex);
      host_->link = link;
      host_->notify = notify;
      host_->context = context;
    }
    qrv_link_set_send_callback(link, &SimStreamTransport::sink, &arm_);
    // The arm's thread is the ring's only producer while the stream runs.
    if (!arm_.startStream([host = host_](const std::uint8_t* d, std::size_t n) {
          std::lock_guard<std::mutex> lock(host->mutex);
          if (host->link == nullptr) return;
          std::size_t written = 0;
          qrv_link_rx_write(host->link, d, n, &written);
          host->notify(host->context);
        })) {
      detach();
      return QRV_ERR_IO;
    }
    open_.store(true);
    return 0;
  }
  int poll() override { return host_->link != nullptr ? 0 : QRV_ERR_WRONG_STATE; }
  void close() override {
    if (host_->link == nullptr) return;
    open_.store(false);
    arm_.stop();
    detach();
  }
  // Woken by the arm's writes; nothing to poll for. state() may be read on any thread.
  int pollIntervalMs() const override { return -1; }
  std::error_code lastError() const override { return {}; }
  int state() const override {
    return static_cast<int>(open_.load() ? tavrel::TransportState::Connected
                                         : tavrel::TransportState::Closed);
  }

 private:
  struct Host {
    std::mutex mutex;
    QrvLinkContext* link = nullptr;
    tavrel::TransportNotifyFn notify = nullptr;
    void* context = nullptr;
  };

  static int sink(void* user, std::uint32_t, const std::uint8_t* data, std::size_t length) {
    static_cast<tavrel::sim::SimArm*>(user)->feedFromHost(data, length);
    return QRV_LINK_SEND_RESULT_SENT;
  }

  void detach() {
    qrv_link_set_send_callback(host_->link, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->link = nullptr;
  }

  tavrel::sim::SimArm& arm_;
  std::atomic<bool> open_{false};
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
};

}  // namespace testsupport
