// Discovery of the arms attached over USB, probing of their identity, selection of the one a
// DeviceSelector names, and waiting until it appears.
//
// Everything here runs on the calling thread and blocks it: a probe for up to its time-out per
// device (devices are probed one after another, each with an Endpoint and its worker thread
// for the length of the probe), a wait until its deadline. Nothing is kept between calls.
// No function here throws for a device problem: discovery reports an enumeration failure as a
// code, every per-device problem stays in that device's descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sdk/records.h"

namespace tavrel {

// Discovery only looks at devices with these ids.
inline constexpr std::uint16_t kArmVendorId = 0x2FE3;
inline constexpr std::uint16_t kArmProductId = 0x5156;

// A plain code: values outside the list are possible and have a text of their own.
enum class DiscoveryError : std::int32_t {
  None = 0,
  EnumerationFailed = 1,
  InvalidSelector = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
  TimedOut = 5,
};

// The text of a code (static storage); "unknown device discovery error" for other values.
const char* discoveryErrorMessage(DiscoveryError code) noexcept;

struct DiscoveryOptions {
  bool probe = false;                    // false lists the devices without opening them
  std::int64_t probe_timeout_ms = 1500;  // per device; 0 or less fails every probe
};

struct DiscoveryResult {
  std::vector<DeviceDescriptor> devices;  // in enumeration order
  DiscoveryError error = DiscoveryError::None;
  std::error_code cause;  // the enumeration's error, else value 0 (system category)
};

struct SelectionResult {
  std::optional<DeviceDescriptor> device;  // set only when exactly one device matched
  std::vector<DeviceDescriptor> matches;   // every device the selector matched
  DiscoveryError error = DiscoveryError::None;
};

// True for protocol version 0.0.x, the only one this SDK speaks (the patch is ignored).
bool isSupportedProtocolVersion(const DeviceInfo& info) noexcept;

// The name shown to users. With a probed identity whose custom name is set: the custom name
// alone when the USB display name is empty or the same, else "custom (usb display name)";
// otherwise the USB display name.
std::string deviceDisplayName(const std::optional<DeviceInfo>& info,
                              const std::string& usb_display_name);

// Picks the one device the selector names. A present but empty serial number or custom name
// gives InvalidSelector without looking at the devices. Devices whose compatibility is above
// Compatible are skipped; unprobed ones take part. A serial number matches the firmware serial
// of a probed device (when that is non-empty), else the USB serial; a custom name or firmware
// type matches probed devices only. No match: DeviceNotFound; two or more: MultipleMatches with
// no device. So an empty selector picks the only compatible (or unprobed) device.
SelectionResult selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector);

}  // namespace tavrel
