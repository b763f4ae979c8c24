// Error codes of the USB path, in the "halvent.usb" category, and the maps from libusb result
// codes and transfer states onto them. The absence of an error is always the empty
// std::error_code (value 0, system category), never UsbError::Success.
#pragma once

#include <system_error>
#include <type_traits>

namespace quellor::halvent {

enum class UsbError : int {
  Success = 0,
  DeviceNotFound = 1,
  PermissionDenied = 2,
  InterfaceBusy = 3,
  InvalidArgument = 4,
  DeviceDisconnected = 5,
  TransferTimedOut = 6,
  TransferCancelled = 7,
  EndpointStalled = 8,
  TransferOverflow = 9,
  NotSupported = 10,
  IoError = 11,
};

// The one "halvent.usb" category instance (built on first use, thread-safe).
const std::error_category& usbErrorCategory() noexcept;

std::error_code make_error_code(UsbError error) noexcept;

// A libusb result code: 0 gives the empty error code; unknown codes give IoError.
std::error_code toUsbError(int libusb_code) noexcept;

// A libusb_transfer_status: COMPLETED gives the empty error code; unknown states give IoError.
std::error_code toUsbTransferError(int transfer_status) noexcept;

}  // namespace quellor::halvent

template <>
struct std::is_error_code_enum<quellor::halvent::UsbError> : std::true_type {};
