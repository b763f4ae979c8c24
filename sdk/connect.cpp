/*
 * Turns connection requests into Arm objects. Arm::create parses a URI with parseDeviceUri, then
 * either resolves a USB URI to a descriptor and goes through Arm::connectDevice, or opens a serial
 * or UDP transport directly. connectBySelector runs discovery, narrows the result with
 * selectDevice and hands the single match to Arm::connectDevice. Every successful path ends in
 * connectOver, which wraps one transport in a shared ArmImpl owned by a new Arm. Arm::create
 * reports failure as one line on standard error plus a null pointer; the other factories fill a
 * ConnectResult, translating discovery and USB errors through the mapping functions below.
 */
#include "sdk/connect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "adapters/transport/usb_bulk_transport.h"
#include "adapters/transport/serial_transport.h"
#include "adapters/transport/udp_transport.h"
#include "adapters/usb/usb_error.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/exceptions.h"
#include "sdk/usb_uri.h"

namespace tavrel {

// The special members are defaulted here rather than in the header because ConnectResult holds a
// unique_ptr<Arm>, and its destructor and move assignment need Arm to be a complete type, which
// only this file's includes provide.
ConnectResult::ConnectResult() = default;
ConnectResult::ConnectResult(ConnectResult&&) noexcept = default;
ConnectResult& ConnectResult::operator=(ConnectResult&&) noexcept = default;
ConnectResult::~ConnectResult() = default;

const char* connectErrorMessage(ConnectError code) noexcept {
  switch (code) {
    case ConnectError::None:
      return "no error";
    case ConnectError::EnumerationFailed:
      return "USB enumeration failed";
    case ConnectError::InvalidSelector:
      return "invalid device selector";
    case ConnectError::DeviceNotFound:
      return "device not found";
    case ConnectError::MultipleMatches:
      return "selector matches multiple devices";
    case ConnectError::PermissionDenied:
      return "USB device permission denied";
    case ConnectError::InterfaceBusy:
      return "USB interface is busy";
    case ConnectError::DeviceDisconnected:
      return "USB device disconnected";
    case ConnectError::IncompatibleDevice:
      return "incompatible device";
    case ConnectError::ControlUnavailable:
      return "device control is unavailable";
    case ConnectError::TransportFailed:
      return "transport connection failed";
    case ConnectError::ProtocolFailed:
      return "protocol connection failed";
  }
  // Reached only for values outside the listed enumerators, which a plain int32-based enum can
  // hold.
  return "unknown connection error";
}

ConnectError connectErrorFromUsbError(const std::error_code& code) noexcept {
  using quellor::halvent::UsbError;
  // Each comparison matches the error code against a UsbError enumerator through std::error_code
  // equality, so a code from another category never matches and falls through to TransportFailed.
  if (code == UsbError::PermissionDenied) return ConnectError::PermissionDenied;
  if (code == UsbError::InterfaceBusy) return ConnectError::InterfaceBusy;
  // A device that vanished between discovery and open reports DeviceNotFound; both cases are
  // reported as a disconnection.
  if (code == UsbError::DeviceDisconnected || code == UsbError::DeviceNotFound)
    return ConnectError::DeviceDisconnected;
  return ConnectError::TransportFailed;
}

ConnectError connectErrorFromSelection(DiscoveryError code) noexcept {
  switch (code) {
    case DiscoveryError::None:
      return ConnectError::None;
    case DiscoveryError::EnumerationFailed:
      return ConnectError::EnumerationFailed;
    case DiscoveryError::InvalidSelector:
      return ConnectError::InvalidSelector;
    case DiscoveryError::DeviceNotFound:
      return ConnectError::DeviceNotFound;
    case DiscoveryError::MultipleMatches:
      return ConnectError::MultipleMatches;
    // A selection that timed out still means no device was found, so it has no connect code of its
    // own.
    case DiscoveryError::TimedOut:
      return ConnectError::DeviceNotFound;
  }
  // Only values outside DiscoveryError's enumerators get here.
  return ConnectError::ProtocolFailed;
}

std::optional<std::uint16_t> parsePortText(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoul signals overflow only through errno, so errno is cleared first to keep a stale ERANGE
  // from an earlier call from rejecting a valid port.
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, 10);
  // For example "6000" gives 6000, "80x" gives 80 because the trailing bytes are ignored, ""
  // leaves end at begin and is refused, and "70000" or "-1" (which wraps to a huge value) exceed
  // 65535 and are refused.
  if (end == begin || errno == ERANGE || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

constexpr std::string_view kUsb = "usb://";
constexpr std::string_view kSerial = "serial://";
constexpr std::string_view kUdp = "udp://";
constexpr std::uint16_t kDefaultUdpPort = 5080;

// Builds a result whose scheme stays at its default, Refused, carrying the line Arm::create will
// print.
DeviceUri refuse(std::string line) {
  DeviceUri out;
  out.refusal = std::move(line);
  return out;
}

std::string quoted(std::string_view uri) {
  return "'" + std::string(uri) + "'";
}

}  // namespace

DeviceUri parseDeviceUri(std::string_view uri) {
  DeviceUri out;
  // The rest of a USB URI is not examined here; createOverUsb resolves the whole URI text later.
  if (uri.starts_with(kUsb)) {
    out.scheme = DeviceUri::Scheme::Usb;
    return out;
  }
  if (uri.starts_with(kSerial)) {
    out.target = std::string(uri.substr(kSerial.size()));
    if (out.target.empty()) return refuse("Arm::create: empty serial path\n");
    out.scheme = DeviceUri::Scheme::Serial;
    return out;
  }
  if (uri.starts_with(kUdp)) {
    const std::string_view rest = uri.substr(kUdp.size());
    const std::size_t colon = rest.rfind(':');
    out.port = kDefaultUdpPort;
    if (colon != std::string_view::npos) {
      const std::optional<std::uint16_t> port = parsePortText(std::string(rest.substr(colon + 1)));
      if (!port) return refuse("Arm::create: invalid port in " + quoted(uri) + "\n");
      out.port = *port;
    }
    out.target = std::string(rest.substr(0, colon));
    if (out.target.empty()) return refuse("Arm::create: empty host in " + quoted(uri) + "\n");
    out.scheme = DeviceUri::Scheme::Udp;
    return out;
  }
  return refuse("Arm::create: unknown URI scheme " + quoted(uri) + "\n");
}

namespace {

// One call per line, so that lines of concurrent callers are never interleaved.
void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushing right away puts the line on the stream even when stderr is buffered.
  std::fflush(stderr);
}

// The Arm owns a shared ArmImpl that in turn owns the transport; usb_serial is empty for serial
// and UDP links. Anything the constructors throw propagates to the caller.
std::unique_ptr<Arm> connectOver(std::unique_ptr<Transport> transport, std::string usb_serial) {
  return std::make_unique<Arm>(
      std::make_shared<ArmImpl>(std::move(transport), std::move(usb_serial)));
}

std::unique_ptr<Arm> createOverUsb(const std::string& uri) {
  const UsbResolveResult resolved = resolveUsbUri(uri);
  // A descriptor is required as well as a None code, so a resolver that reports no error but found
  // nothing is still refused.
  if (!resolved.device || resolved.error != UsbUriError::None) {
    std::string line =
        "Arm::create: " + std::string(usbUriErrorMessage(resolved.error)) + " for '" + uri + "'";
    // An ambiguous URI reports how many devices matched instead of an underlying error; otherwise
    // the cause's text is appended only when it carries a nonzero code.
    if (resolved.error == UsbUriError::MultipleMatches) {
      char count[64];
      std::snprintf(count, sizeof count, " (%zu matches; use an exact URI)",
                    static_cast<std::size_t>(resolved.match_count));
      line += count;
    } else if (resolved.cause.value() != 0) {
      line += ": " + resolved.cause.message();
    }
    writeLine(line + "\n");
    return nullptr;
  }
  // The resolved device goes through the same checks and exception mapping as a discovered one,
  // but unprobed, since makeDescriptor fills only the USB fields.
  ConnectResult connected = Arm::connectDevice(makeDescriptor(*resolved.device));
  if (!connected.arm || connected.error != ConnectError::None) {
    writeLine("Arm::create failed: " + connected.message + "\n");
    return nullptr;
  }
  return std::move(connected.arm);
}

}  // namespace

std::unique_ptr<Arm> Arm::create(const std::string& uri) {
  // Any std::exception from parsing or from constructing a transport or Arm is turned into one
  // stderr line and a null result, so Arm::create reports failure only through its return value.
  try {
    const DeviceUri target = parseDeviceUri(uri);
    switch (target.scheme) {
      case DeviceUri::Scheme::Usb:
        return createOverUsb(uri);
      case DeviceUri::Scheme::Serial:
        // The serial port name is handed to HalventUSBTransport together with 115200; no USB
        // serial is recorded for this link.
        return connectOver(std::make_unique<HalventUSBTransport>(target.target, 115200), {});
      case DeviceUri::Scheme::Udp:
        return connectOver(std::make_unique<UdpTransport>(target.target, target.port), {});
      case DeviceUri::Scheme::Refused:
        writeLine(target.refusal);
        return nullptr;
    }
  } catch (const std::exception& e) {
    writeLine("Arm::create failed: " + std::string(e.what()) + "\n");
  }
  // Reached after a caught exception, or if the scheme holds a value outside the four listed.
  return nullptr;
}

ConnectResult Arm::connectDevice(const DeviceDescriptor& device) {
  ConnectResult out;
  out.device = device;
  // Every failure path goes through this lambda, so a failed result never keeps an Arm and always
  // has a code and message.
  const auto fail = [&out](ConnectError error, std::error_code cause, std::string message) {
    out.arm.reset();
    out.error = error;
    out.cause = cause;
    out.message = std::move(message);
  };

  // Access problems are checked before compatibility, so a busy device that also failed its probe
  // is reported as InterfaceBusy.
  ConnectError refused = ConnectError::None;
  if (device.access == DeviceAccessStatus::PermissionDenied) {
    refused = ConnectError::PermissionDenied;
  } else if (device.access == DeviceAccessStatus::Busy) {
    refused = ConnectError::InterfaceBusy;
  } else if (device.access == DeviceAccessStatus::Disconnected) {
    refused = ConnectError::DeviceDisconnected;
  } else if (static_cast<std::int32_t>(device.compatibility) >
             static_cast<std::int32_t>(DeviceCompatibility::Compatible)) {
    refused = ConnectError::IncompatibleDevice;
  }
  if (refused != ConnectError::None) {
    fail(refused, device.error_code,
         device.error_message.empty() ? connectErrorMessage(refused) : device.error_message);
    return out;
  }

  try {
    out.arm =
        connectOver(std::make_unique<HalventBulkTransport>(device.vendor_id, device.product_id,
                                                           device.serial_number, device.port_path),
                    device.serial_number);
  } catch (const IncompatibleVersionException& e) {
    fail(ConnectError::IncompatibleDevice, {}, e.what());
  } catch (const NetworkException& e) {
    // A network failure without an underlying code cannot be classified, so it becomes
    // TransportFailed; the code is kept as the cause either way.
    fail(e.code().value() != 0 ? connectErrorFromUsbError(e.code()) : ConnectError::TransportFailed,
         e.code(), e.what());
  } catch (const CommandException& e) {
    fail(ConnectError::ControlUnavailable, {}, e.what());
  } catch (const std::exception& e) {
    fail(ConnectError::ProtocolFailed, {}, e.what());
  }
  return out;
}

ConnectResult connectBySelector(const DeviceSelector& selector, const DiscoveryHooks& hooks) {
  ConnectResult out;
  try {
    DiscoveryOptions options;
    // Probing opens each device to read its firmware info, which only a custom name or firmware
    // type needs; a serial selector is matched against the USB serial of unprobed devices.
    options.probe = selector.custom_name.has_value() || selector.firmware_type.has_value();
    options.probe_timeout_ms = 1500;
    DiscoveryResult found = discoverDevices(options, hooks);
    if (found.error != DiscoveryError::None) {
      // Discovery fails only with codes that selection shares, mapped alike.
      out.error = connectErrorFromSelection(found.error);
      out.cause = found.cause;
      // On discovery failure the result keeps the enumeration cause; on selection failure below it
      // keeps the matching devices, which let a caller list the choices behind MultipleMatches.
      out.message = discoveryErrorMessage(found.error);
      return out;
    }
    SelectionResult selected = selectDevice(found.devices, selector);
    if (!selected.device || selected.error != DiscoveryError::None) {
      out.error = connectErrorFromSelection(selected.error);
      out.matches = std::move(selected.matches);
      out.message = discoveryErrorMessage(selected.error);
      return out;
    }
    // The chosen descriptor, including any probe result, decides access and compatibility refusals
    // in connectDevice.
    return Arm::connectDevice(*selected.device);
  } catch (const std::exception& e) {
    // Only an allocation failure can get here; the promise is a result, never a throw.
    out = ConnectResult();
    out.error = ConnectError::ProtocolFailed;
    out.message = e.what();
    return out;
  }
}

ConnectResult Arm::connectBySelector(const DeviceSelector& selector) {
  // Empty hooks make discovery use the real USB enumeration, probe transport and clock.
  return tavrel::connectBySelector(selector, DiscoveryHooks{});
}

ConnectResult Arm::connect() {
  // An empty selector matches every device not known to be unusable, so this succeeds only when
  // exactly one such device is attached.
  return connectBySelector(DeviceSelector{});
}

}  // namespace tavrel
