#include "sdk/discovery.h"

#include <utility>

namespace tavrel {

const char* discoveryErrorMessage(DiscoveryError code) noexcept {
  switch (code) {
    case DiscoveryError::None:
      return "no error";
    case DiscoveryError::EnumerationFailed:
      return "USB enumeration failed";
    case DiscoveryError::InvalidSelector:
      return "invalid device selector";
    case DiscoveryError::DeviceNotFound:
      return "device not found";
    case DiscoveryError::MultipleMatches:
      return "selector matches multiple devices";
    case DiscoveryError::TimedOut:
      return "timed out waiting for device";
  }
  return "unknown device discovery error";
}

bool isSupportedProtocolVersion(const DeviceInfo& info) noexcept {
  return info.protocol_version.major == 0 && info.protocol_version.minor == 0;
}

std::string deviceDisplayName(const std::optional<DeviceInfo>& info,
                              const std::string& usb_display_name) {
  if (!info || info->custom_name.empty()) return usb_display_name;
  const std::string& custom = info->custom_name;
  if (usb_display_name.empty() || usb_display_name == custom) return custom;
  return custom + " (" + usb_display_name + ")";
}

namespace {

bool matches(const DeviceDescriptor& d, const DeviceSelector& selector) {
  const bool probed = d.device_info.has_value();
  if (selector.serial_number) {
    const bool firmware = probed && !d.device_info->serial_number.empty();
    const std::string& serial = firmware ? d.device_info->serial_number : d.serial_number;
    if (serial != *selector.serial_number) return false;
  }
  if (selector.custom_name && !(probed && d.device_info->custom_name == *selector.custom_name))
    return false;
  if (selector.firmware_type && !(probed && d.device_info->fw_type == *selector.firmware_type))
    return false;
  return true;
}

}  // namespace

SelectionResult selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector) {
  SelectionResult out;
  if ((selector.serial_number && selector.serial_number->empty()) ||
      (selector.custom_name && selector.custom_name->empty())) {
    out.error = DiscoveryError::InvalidSelector;
    return out;
  }
  for (const DeviceDescriptor& d : devices) {
    // Devices known to be unusable never take part; unprobed ones (Unknown) do.
    if (static_cast<std::int32_t>(d.compatibility) >
        static_cast<std::int32_t>(DeviceCompatibility::Compatible))
      continue;
    if (matches(d, selector)) out.matches.push_back(d);
  }
  if (out.matches.empty()) {
    out.error = DiscoveryError::DeviceNotFound;
  } else if (out.matches.size() > 1) {
    out.error = DiscoveryError::MultipleMatches;
  } else {
    out.device = out.matches.front();
  }
  return out;
}

}  // namespace tavrel
