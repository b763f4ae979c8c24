// Discovery of the arms attached over USB, probing of their identity, selection of the one a
// DeviceSelector names, and waiting until it appears.
//
// Everything here runs on the calling thread and blocks it: a probe for up to its time-out per
// device (devices are probed one after another, each with an Endpoint and its worker thread
// for the length of the probe), a wait until its deadline. Nothing is kept between calls.
// No function here throws for a device problem: discovery reports an enumeration failure as a
// code, every per-device problem stays in that device's descriptor. Each function states its
// failures once, in a comment starting "Fails:".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "link/endpoint/transport.h"
#include "link/records/records.h"
#include "sdk/usb_uri.h"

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
// Fails: never.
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

// Replaceable parts of discovery, probing and waiting, for tests. An empty member means the
// real one.
struct DiscoveryHooks {
  // Lists the attached devices with these ids (enumerateUsbCandidates); sets cause on failure.
  std::function<std::vector<UsbCandidate>(std::uint16_t vendor_id, std::uint16_t product_id,
                                          std::error_code& cause)>
      enumerate;
  // Builds the transport a probe opens (a HalventBulkTransport for exactly this device).
  std::function<std::unique_ptr<Transport>(const UsbCandidate& candidate)> probe_transport;
  // The steady clock in milliseconds, and a sleep of that many milliseconds (waiting).
  std::function<std::int64_t()> now_ms;
  std::function<void(std::int64_t ms)> sleep_ms;
};

// Lists the attached arms (vendor 0x2FE3, product 0x5156), probing each one in turn when asked.
// Fails: EnumerationFailed with its cause and no devices; a failed probe stays in the device's
// descriptor.
DiscoveryResult discoverDevices(const DiscoveryOptions& options);
DiscoveryResult discoverDevices(const DiscoveryOptions& options, const DiscoveryHooks& hooks);

// The descriptor of a device that was not opened: the candidate's members, NotProbed, Unknown
// compatibility, no identity, the USB display name as display name.
// Fails: never.
DeviceDescriptor makeDescriptor(const UsbCandidate& candidate);

// Opens exactly this device (by ids, USB serial and port path) with an Endpoint of its own,
// asks GetDeviceInfo once (no callbacks, no control lease, so probing never takes control) and
// closes it again before returning.
// Fails: never throws; the outcome is in access, compatibility, error_code and error_message:
//   time-out not positive        Unavailable, ProbeFailed, nothing opened
//   endpoint set-up fails        Unavailable, ProbeFailed
//   the device does not open     PermissionDenied, Busy, Disconnected or Unavailable by the
//                                transport's USB error, which becomes error_code
//   no answer in time            Ready, ProbeFailed, "GetDeviceInfo probe timed out"
//   any other request failure    Ready, ProbeFailed, "GetDeviceInfo probe failed"
//   identity read                Ready; IdentityMismatch when the USB and firmware serials are
//                                both set and differ, else ProtocolMismatch when the version is
//                                not 0.0.x, else Compatible
// The request time-out is the probe time-out, limited to the endpoint's largest (0x7FFFFFFE).
DeviceDescriptor probeDevice(const UsbCandidate& candidate, std::int64_t timeout_ms);
DeviceDescriptor probeDevice(const UsbCandidate& candidate, std::int64_t timeout_ms,
                             const DiscoveryHooks& hooks);

// True for protocol version 0.0.x, the only one this SDK speaks (the patch is ignored).
// Fails: never.
bool isSupportedProtocolVersion(const DeviceInfo& info) noexcept;

// The name shown to users. With a probed identity whose custom name is set: the custom name
// alone when the USB display name is empty or the same, else "custom (usb display name)";
// otherwise the USB display name.
// Fails: never.
std::string deviceDisplayName(const std::optional<DeviceInfo>& info,
                              const std::string& usb_display_name);

// Picks the one device the selector names. Devices whose compatibility is above
// Compatible are skipped; unprobed ones take part. A serial number matches the firmware serial
// of a probed device (when that is non-empty), else the USB serial; a custom name or firmware
// type matches probed devices only. So an empty selector picks the only compatible (or
// unprobed) device.
// Fails: InvalidSelector for a present but empty serial number or custom name (the devices are
// not looked at), DeviceNotFound for no match, MultipleMatches with no device for two or more.
SelectionResult selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector);

// Discovers and selects until the selector names one device or the time-out passes, sleeping
// the poll interval (or what is left of the time-out) between rounds. Probes (1,500 ms per
// device) only when the selector has a custom name or firmware type. Ends with the selection
// as soon as it found a device or is ambiguous.
// Fails: at once InvalidSelector for a negative time-out or a poll interval below 1 ms,
// EnumerationFailed when discovery fails, MultipleMatches; TimedOut when nothing matched (an
// empty serial number or custom name included) by the deadline.
SelectionResult waitForDevice(const DeviceSelector& selector, std::int64_t timeout_ms,
                              std::int64_t poll_interval_ms);
SelectionResult waitForDevice(const DeviceSelector& selector, std::int64_t timeout_ms,
                              std::int64_t poll_interval_ms, const DiscoveryHooks& hooks);

}  // namespace tavrel
