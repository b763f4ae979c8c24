// Transport over the arm's USB bulk interface, through one UsbBulkAdapter per open: interface 0,
// bulk endpoints 0x81 in and 0x01 out, 512-byte IN transfers, reopened every 500 ms after a
// loss. The only transport that reports the device's connection state and keeps the cause of a
// failed open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "link/endpoint/transport.h"
#include "adapters/usb/usb_bulk_adapter.h"

namespace tavrel {

class HalventBulkTransport final : public Transport {
 public:
  // Stores the settings; nothing is opened. An empty serial number or port path matches any.
  HalventBulkTransport(std::uint16_t vendor_id, std::uint16_t product_id, std::string serial_number,
                       std::vector<std::uint8_t> port_path);
  ~HalventBulkTransport() override;

  HalventBulkTransport(const HalventBulkTransport&) = delete;
  HalventBulkTransport& operator=(const HalventBulkTransport&) = delete;

  // QRV_ERR_WRONG_STATE when already open or notify is null; QRV_ERR_IO when the adapter cannot
  // be created, with the cause kept for lastError() (IoError when the factory threw).
  int open(QrvLinkContext* link, TransportNotifyFn notify, void* notify_context) override;
  // QRV_ERR_WRONG_STATE when closed; otherwise the adapter's poll result.
  int poll() override;
  void close() override;
  // -1: the adapter's thread wakes the worker, so no poll deadline is needed; 0 once the link
  // has made room for a receive that paused on a full ring, so the next poll restarts it.
  int pollIntervalMs() const override;
  // The cause of the last failed open; value 0 (system category) after a successful one.
  std::error_code lastError() const override;
  // Closed while closed; otherwise the USB device's state mapped to a TransportState.
  int state() const override;

  // The notify hook stored in the settings: forwards to the endpoint's wake-up, if any.
  static void forwardNotify(void* context);

  // Settings used by the next open.
  quellor::halvent::UsbBulkAdapterConfig& settings() { return settings_; }
  const quellor::halvent::UsbBulkAdapterConfig& settings() const { return settings_; }
  // The open adapter, null while closed.
  const quellor::halvent::UsbBulkAdapter* adapter() const { return adapter_.get(); }

 private:
  quellor::halvent::UsbBulkAdapterConfig settings_;
  TransportNotifyFn notify_ = nullptr;
  void* notifyContext_ = nullptr;
  std::unique_ptr<quellor::halvent::UsbBulkAdapter> adapter_;
  std::error_code lastError_{0, std::system_category()};
};

}  // namespace tavrel
