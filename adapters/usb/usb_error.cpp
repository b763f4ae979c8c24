/*
 * Maps libusb result codes and transfer states onto UsbError codes in the "halvent.usb" category,
 * and gives that category its name and messages. Success in either map gives the empty
 * system-category code from none(), so callers test for an error with a plain boolean check. Every
 * unlisted libusb value becomes IoError.
 */
#include "adapters/usb/usb_error.h"

#include <libusb.h>

#include <string>

namespace quellor::halvent {

namespace {

// message() uses a switch with no default, so a value outside UsbError, such as 12 or -1, falls
// through to the generic text after it.
class UsbErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "halvent.usb"; }

  std::string message(int value) const override {
    switch (static_cast<UsbError>(value)) {
      case UsbError::Success:
        return "success";
      case UsbError::DeviceNotFound:
        return "USB device not found";
      case UsbError::PermissionDenied:
        return "permission denied";
      case UsbError::InterfaceBusy:
        return "USB interface busy";
      case UsbError::InvalidArgument:
        return "invalid argument";
      case UsbError::DeviceDisconnected:
        return "USB device disconnected";
      case UsbError::TransferTimedOut:
        return "USB transfer timed out";
      case UsbError::TransferCancelled:
        return "USB transfer cancelled";
      case UsbError::EndpointStalled:
        return "USB endpoint stalled";
      case UsbError::TransferOverflow:
        return "USB transfer overflow";
      case UsbError::NotSupported:
        return "operation not supported";
      case UsbError::IoError:
        return "USB I/O error";
    }
    return "unknown USB error";
  }
};

std::error_code none() noexcept {
  return std::error_code(0, std::system_category());
}

}  // namespace

const std::error_category& usbErrorCategory() noexcept {
  // A function-local static is built once, thread-safely, on the first call. Error codes compare
  // their categories by address, so every code must share this one instance.
  static const UsbErrorCategory category;
  return category;
}

std::error_code make_error_code(UsbError error) noexcept {
  return std::error_code(static_cast<int>(error), usbErrorCategory());
}

// Each UsbError returned here becomes an error_code through the is_error_code_enum specialisation
// and the make_error_code above.
std::error_code toUsbError(int libusb_code) noexcept {
  switch (libusb_code) {
    case LIBUSB_SUCCESS:
      return none();
    case LIBUSB_ERROR_IO:
      return UsbError::IoError;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbError::InvalidArgument;
    case LIBUSB_ERROR_ACCESS:
      return UsbError::PermissionDenied;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbError::DeviceDisconnected;
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbError::DeviceNotFound;
    case LIBUSB_ERROR_BUSY:
      return UsbError::InterfaceBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbError::TransferTimedOut;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbError::TransferOverflow;
    case LIBUSB_ERROR_PIPE:
      return UsbError::EndpointStalled;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbError::TransferCancelled;
    // Out-of-memory has no code of its own and is reported as IoError.
    case LIBUSB_ERROR_NO_MEM:
      return UsbError::IoError;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbError::NotSupported;
    default:
      return UsbError::IoError;
  }
}

// Takes a libusb_transfer_status, which is numbered apart from the result codes that toUsbError
// takes, so the two maps must not be swapped.
std::error_code toUsbTransferError(int transfer_status) noexcept {
  switch (transfer_status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return none();
    case LIBUSB_TRANSFER_ERROR:
      return UsbError::IoError;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return UsbError::TransferTimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
      return UsbError::TransferCancelled;
    case LIBUSB_TRANSFER_STALL:
      return UsbError::EndpointStalled;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return UsbError::DeviceDisconnected;
    case LIBUSB_TRANSFER_OVERFLOW:
      return UsbError::TransferOverflow;
    default:
      return UsbError::IoError;
  }
}

}  // namespace quellor::halvent
