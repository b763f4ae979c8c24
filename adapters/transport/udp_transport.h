// Transport over a UDP socket, through one UdpAdapter per open. No thread and no wake-ups:
// the adapter is driven from the worker's poll. The device must speak first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "link/endpoint/transport.h"
#include "adapters/udp/udp_adapter.h"

namespace tavrel {

class UdpTransport final : public Transport {
 public:
  // Stores the settings; nothing is opened. host is the numeric local address to bind.
  UdpTransport(const std::string& host, std::uint16_t port);
  ~UdpTransport() override;

  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // Failures: QRV_ERR_WRONG_STATE already open, or notify null (it is never called);
  // QRV_ERR_IO the adapter cannot be created (the cause is not kept).
  int open(QrvLinkContext* link, TransportNotifyFn notify, void* notify_context) override;
  // QRV_ERR_WRONG_STATE when closed; otherwise the adapter's poll result.
  int poll() override;
  void close() override;
  // -1 when closed, otherwise the adapter's value.
  int pollIntervalMs() const override;
  // Always value 0, system category.
  std::error_code lastError() const override;
  // Always NotReported: a datagram peer has no connection to report.
  int state() const override;

  // Settings used by the next open.
  UdpAdapterConfig& settings() { return settings_; }
  const UdpAdapterConfig& settings() const { return settings_; }
  // The open adapter, null while closed.
  const UdpAdapter* adapter() const { return adapter_.get(); }

 private:
  UdpAdapterConfig settings_;
  std::unique_ptr<UdpAdapter> adapter_;
};

}  // namespace tavrel
