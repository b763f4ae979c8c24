#include "sdk/connect.h"

#include <cerrno>
#include <cstdlib>

namespace tavrel {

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
  return "unknown connection error";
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
    case DiscoveryError::TimedOut:
      return ConnectError::DeviceNotFound;
  }
  return ConnectError::ProtocolFailed;
}

std::optional<std::uint16_t> parsePortText(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, 10);
  if (end == begin || errno == ERANGE || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

constexpr std::string_view kUsb = "usb://";
constexpr std::string_view kSerial = "serial://";
constexpr std::string_view kUdp = "udp://";
constexpr std::uint16_t kDefaultUdpPort = 5080;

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

}  // namespace tavrel
