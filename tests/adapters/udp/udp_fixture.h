// Test helpers for the UDP adapter and transport: a link over heap storage, a scripted device
// socket on 127.0.0.1, wire-form frames, and polling with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "tests/support/test_link.h"

namespace udptest {

using linktest::Bytes;
using linktest::TestLink;
using linktest::wire;

// Wire form of a reliable data frame, or of the acknowledgement for one (type 0, no payload).
inline Bytes wireReliable(std::uint16_t type, const Bytes& payload, std::uint64_t session,
                          std::uint32_t sequence, bool ack = false) {
  const QrvFrameDesc d{ack ? QRV_FRAME_KIND_ACK : QRV_FRAME_KIND_DATA,
                       QRV_CRC_NONE,
                       static_cast<std::uint8_t>(ack ? 0 : 1),
                       type,
                       session,
                       sequence,
                       payload.empty() ? nullptr : payload.data(),
                       payload.size()};
  Bytes out(QRV_FRAME_MAX_SIZE + 32);
  std::size_t n = 0;
  if (qrv_frame_build(&d, QRV_TRANSPORT_STREAM, out.data(), out.size(), &n) != 0) return {};
  out.resize(n);
  return out;
}

// The device side: a plain UDP socket on 127.0.0.1 with a system-chosen port.
class DeviceSocket {
 public:
  DeviceSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeviceSocket() { ::close(fd_); }
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;

  std::uint16_t port() const { return port_; }

  bool sendTo(std::uint16_t port, const Bytes& data) const {
    const sockaddr_in a = loopback(port);
    const auto n =
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(data.size());
  }

  // Waits until datagrams sent before this call have been delivered on the loopback: a
  // marker sent to this socket itself travels behind them. Other datagrams waiting here are
  // discarded.
  bool settle() const {
    const Bytes marker = {0xEE, 0x5E, 0x77};
    if (!sendTo(port_, marker)) return false;
    for (int i = 0; i < 64; ++i) {
      const auto got = receive(1000);
      if (!got) return false;
      if (*got == marker) return true;
    }
    return false;
  }

  // One datagram, or nothing within timeout_ms.
  std::optional<Bytes> receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Bytes buf(70000);
    const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Calls step until it returns true, for at most deadline_ms; short sleeps in between.
template <typename F>
bool eventually(F step, int deadline_ms = 2000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (!step()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace udptest
