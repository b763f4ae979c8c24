/*
 * Adapts a SerialAdapter to the Transport interface. The constructor fixes the port settings and
 * points the adapter's notify hook at this object; open creates the adapter on the link, poll and
 * pollIntervalMs forward to it, and close stops it before dropping it. Wake-ups from the port's
 * thread reach the endpoint through forwardNotify, which reads notify_ and notifyContext_.
 */
#include "adapters/transport/serial_transport.h"

#include "link/core/qrv_link_error.h"

namespace tavrel {

HalventUSBTransport::HalventUSBTransport(const std::string& portName, std::uint32_t baudRate) {
  settings_.portName = portName;
  settings_.baudRate = baudRate;
  settings_.notify = &HalventUSBTransport::forwardNotify;
  // The adapter calls back with this pointer, so the transport must outlive its adapter; copying
  // is deleted and the destructor closes first.
  settings_.notifyContext = this;
}

HalventUSBTransport::~HalventUSBTransport() {
  close();
}

int HalventUSBTransport::open(QrvLinkContext* link, TransportNotifyFn notify,
                              void* notify_context) {
  if (adapter_ || notify == nullptr) return QRV_ERR_WRONG_STATE;
  // Stored before the port's thread exists and cleared after it is joined, so the thread
  // never sees them change.
  notify_ = notify;
  notifyContext_ = notify_context;
  try {
    auto created = quellor::halvent::SerialAdapter::create(link, settings_);
    if (created) {
      adapter_ = std::move(*created);
      return QRV_OK;
    }
  } catch (...) {
    // A character size outside 5 to 8, or a thread that cannot be started.
  }
  // Both failure paths end here, so a failed open leaves the hooks cleared, as on a closed
  // transport.
  notify_ = nullptr;
  notifyContext_ = nullptr;
  return QRV_ERR_IO;
}

int HalventUSBTransport::poll() {
  return adapter_ ? adapter_->poll() : QRV_ERR_WRONG_STATE;
}

void HalventUSBTransport::close() {
  if (adapter_) {
    adapter_->stop();
    adapter_.reset();
  }
  notify_ = nullptr;
  notifyContext_ = nullptr;
}

int HalventUSBTransport::pollIntervalMs() const {
  return adapter_ ? adapter_->pollIntervalMs() : -1;
}

std::error_code HalventUSBTransport::lastError() const {
  return std::error_code(0, std::system_category());
}

int HalventUSBTransport::state() const {
  return static_cast<int>(TransportState::NotReported);
}

void HalventUSBTransport::forwardNotify(void* context) {
  if (context == nullptr) return;
  const auto* self = static_cast<const HalventUSBTransport*>(context);
  if (self->notify_ != nullptr) self->notify_(self->notifyContext_);
}

}  // namespace tavrel
