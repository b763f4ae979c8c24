/*
 * Adapts a UsbBulkAdapter to the Transport interface. The constructor fixes the USB settings and
 * points the adapter's notify hook at this object. open creates the adapter and records why
 * creation failed; poll and pollIntervalMs forward to the adapter, and state reads the device's
 * state through it. Wake-ups from the adapter's thread reach the endpoint through forwardNotify,
 * which reads notify_ and notifyContext_.
 */
#include "adapters/transport/usb_bulk_transport.h"

#include <utility>

#include "link/core/qrv_link_error.h"

namespace tavrel {

using quellor::halvent::UsbBulkAdapter;
using quellor::halvent::UsbDeviceState;
using quellor::halvent::UsbError;

HalventBulkTransport::HalventBulkTransport(std::uint16_t vendor_id, std::uint16_t product_id,
                                           std::string serial_number,
                                           std::vector<std::uint8_t> port_path) {
  settings_.vendorId = vendor_id;
  settings_.productId = product_id;
  settings_.serialNumber = std::move(serial_number);
  settings_.portPath = std::move(port_path);
  settings_.interfaceNumber = 0;
  settings_.inEndpoint = 0x81;
  settings_.outEndpoint = 0x01;
  settings_.transferCount = 1;
  settings_.autoReconnect = true;
  settings_.reconnectIntervalMs = 500;
  settings_.transferSize = 512;
  settings_.bufferCount = 4;
  settings_.suppressTransmitNotify = 0;
  settings_.notify = &HalventBulkTransport::forwardNotify;
  // The adapter calls back with this pointer, so the transport must outlive its adapter; copying
  // is deleted and the destructor closes first.
  settings_.notifyContext = this;
}

HalventBulkTransport::~HalventBulkTransport() {
  close();
}

int HalventBulkTransport::open(QrvLinkContext* link, TransportNotifyFn notify,
                               void* notify_context) {
  if (adapter_ || notify == nullptr) return QRV_ERR_WRONG_STATE;
  // Written before the adapter's thread exists and cleared after it is gone, so forwardNotify
  // never sees them change.
  notify_ = notify;
  notifyContext_ = notify_context;
  // Reset on each open, so a success leaves value 0 and a failure overwrites it with its own
  // cause.
  lastError_ = std::error_code(0, std::system_category());
  try {
    auto created = UsbBulkAdapter::create(link, settings_);
    if (created) {
      adapter_ = std::move(*created);
      return QRV_OK;
    }
    lastError_ = created.error();
  } catch (...) {
    // A throw is recorded as the generic USB I/O error.
    lastError_ = make_error_code(UsbError::IoError);
  }
  notify_ = nullptr;
  notifyContext_ = nullptr;
  return QRV_ERR_IO;
}

int HalventBulkTransport::poll() {
  return adapter_ ? adapter_->poll() : QRV_ERR_WRONG_STATE;
}

void HalventBulkTransport::close() {
  if (adapter_) {
    adapter_->stop();
    adapter_.reset();
  }
  notify_ = nullptr;
  notifyContext_ = nullptr;
}

int HalventBulkTransport::pollIntervalMs() const {
  return adapter_ ? adapter_->pollIntervalMs() : -1;
}

std::error_code HalventBulkTransport::lastError() const {
  return lastError_;
}

int HalventBulkTransport::state() const {
  // A missing device object reports Closed, as a closed transport does.
  if (!adapter_ || adapter_->device() == nullptr) return static_cast<int>(TransportState::Closed);
  switch (static_cast<UsbDeviceState>(adapter_->device()->state())) {
    case UsbDeviceState::Disconnected:
      return static_cast<int>(TransportState::Disconnected);
    case UsbDeviceState::Connected:
      return static_cast<int>(TransportState::Connected);
    case UsbDeviceState::Reconnecting:
      return static_cast<int>(TransportState::Reconnecting);
    case UsbDeviceState::Closed:
      return static_cast<int>(TransportState::Closed);
  }
  // Reached only for a device state value outside the four handled cases.
  return static_cast<int>(TransportState::NotReported);
}

void HalventBulkTransport::forwardNotify(void* context) {
  if (context == nullptr) return;
  auto* self = static_cast<HalventBulkTransport*>(context);
  if (self->notify_ != nullptr) self->notify_(self->notifyContext_);
}

}  // namespace tavrel
