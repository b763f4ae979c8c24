// Transport over a serial port, in practice the arm's USB virtual serial port (/dev/ttyACM0),
// through one SerialAdapter per open. The port's I/O thread wakes the endpoint's worker through
// forwardNotify. A lost port and its reconnection are not reported as a state: they show only
// as failed and then working transmissions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "adapters/serial/serial_adapter.h"
#include "link/endpoint/transport.h"

namespace tavrel {

class HalventUSBTransport final : public Transport {
 public:
  // Stores the settings (8 data bits, no parity, one stop bit, reconnect every 2,000 ms);
  // nothing is opened. portName is a device path such as /dev/ttyACM0.
  HalventUSBTransport(const std::string& portName, std::uint32_t baudRate);
  ~HalventUSBTransport() override;

  HalventUSBTransport(const HalventUSBTransport&) = delete;
  HalventUSBTransport& operator=(const HalventUSBTransport&) = delete;

  // Failures: QRV_ERR_WRONG_STATE already open, or notify null; QRV_ERR_IO the adapter cannot
  // be created or its factory throws (the cause is not kept).
  int open(QrvLinkContext* link, TransportNotifyFn notify, void* notify_context) override;
  // QRV_ERR_WRONG_STATE when closed; otherwise the adapter's poll result.
  int poll() override;
  void close() override;
  // -1: the port's thread wakes the worker, so no poll deadline is needed; 0 once the link has
  // made room for a read that paused on a full ring, so the next poll resumes it.
  int pollIntervalMs() const override;
  // Always value 0, system category.
  std::error_code lastError() const override;
  // Always NotReported.
  int state() const override;

  // The notify hook given to the adapter: calls the endpoint's notify function, when one is
  // set, with its context. A null context does nothing.
  static void forwardNotify(void* context);

  const quellor::halvent::SerialAdapterConfig& settings() const { return settings_; }
  // The open adapter, null while closed.
  const quellor::halvent::SerialAdapter* adapter() const { return adapter_.get(); }

 private:
  quellor::halvent::SerialAdapterConfig settings_;
  TransportNotifyFn notify_ = nullptr;
  void* notifyContext_ = nullptr;
  std::unique_ptr<quellor::halvent::SerialAdapter> adapter_;
};

}  // namespace tavrel
