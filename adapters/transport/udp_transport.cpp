/*
 * Wraps a UdpAdapter as a Transport: open creates it on the link with the stored settings, poll
 * and pollIntervalMs forward to it, and close stops and drops it.
 */
#include "adapters/transport/udp_transport.h"

#include "link/core/qrv_link_error.h"

namespace tavrel {

UdpTransport::UdpTransport(const std::string& host, std::uint16_t port) {
  settings_.host = host;
  settings_.port = port;
  settings_.maxPayload = 2048;
  // With learnPeer false no datagram could set the adapter's peer, so every receive would be
  // dropped and every send would stay busy.
  settings_.learnPeer = true;
}

UdpTransport::~UdpTransport() {
  close();
}

int UdpTransport::open(QrvLinkContext* link, TransportNotifyFn notify, void* /*notify_context*/) {
  if (adapter_ || notify == nullptr) return QRV_ERR_WRONG_STATE;
  std::error_code error(0, std::system_category());
  adapter_ = UdpAdapter::create(link, settings_, error);
  return adapter_ ? QRV_OK : QRV_ERR_IO;
}

int UdpTransport::poll() {
  return adapter_ ? adapter_->poll() : QRV_ERR_WRONG_STATE;
}

void UdpTransport::close() {
  if (!adapter_) return;
  adapter_->stop();
  adapter_.reset();
}

int UdpTransport::pollIntervalMs() const {
  return adapter_ ? adapter_->pollIntervalMs() : -1;
}

std::error_code UdpTransport::lastError() const {
  return std::error_code(0, std::system_category());
}

int UdpTransport::state() const {
  return static_cast<int>(TransportState::NotReported);
}

}  // namespace tavrel
