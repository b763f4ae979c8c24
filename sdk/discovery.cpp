/*
 * Finds attached arm USB devices and describes them as DeviceDescriptors, optionally opening each
 * one to read its firmware DeviceInfo. discoverDevices enumerates candidates, turns each into a
 * descriptor with makeDescriptor or probeDevice, and selectDevice filters those descriptors
 * against a DeviceSelector; waitForDevice repeats both until one device matches or a deadline
 * passes. probeDevice builds a transport and a heap-allocated endpoint, runs one GetDeviceInfo
 * request through runProbe, and records access, compatibility and messages in the descriptor
 * before tearing both down. DiscoveryHooks can replace enumeration, the probe transport, the clock
 * and sleeping; any hook left empty falls back to the real one.
 */
#include "sdk/discovery.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "adapters/transport/usb_bulk_transport.h"
#include "adapters/usb/usb_error.h"
#include "link/core/platform.h"
#include "link/endpoint/endpoint.h"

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
  // Returned only for values outside the enumerators.
  return "unknown device discovery error";
}

bool isSupportedProtocolVersion(const DeviceInfo& info) noexcept {
  // Only protocol version 0.0 is accepted; any other major or minor marks the device
  // ProtocolMismatch in runProbe.
  return info.protocol_version.major == 0 && info.protocol_version.minor == 0;
}

std::string deviceDisplayName(const std::optional<DeviceInfo>& info,
                              const std::string& usb_display_name) {
  // For example custom name "Left" with USB name "Arm 42" gives "Left (Arm 42)"; a matching or
  // empty USB name gives just "Left"; no probe info or an empty custom name gives the USB name
  // unchanged.
  if (!info || info->custom_name.empty()) return usb_display_name;
  const std::string& custom = info->custom_name;
  if (usb_display_name.empty() || usb_display_name == custom) return custom;
  return custom + " (" + usb_display_name + ")";
}

namespace {

bool matches(const DeviceDescriptor& d, const DeviceSelector& selector) {
  const bool probed = d.device_info.has_value();
  // The firmware's serial wins once a probe has read a non-empty one; otherwise the USB
  // descriptor's serial is compared.
  if (selector.serial_number) {
    const bool firmware = probed && !d.device_info->serial_number.empty();
    const std::string& serial = firmware ? d.device_info->serial_number : d.serial_number;
    if (serial != *selector.serial_number) return false;
  }
  // Custom name and firmware type exist only in probed info, so an unprobed device never matches a
  // selector that sets either.
  if (selector.custom_name && !(probed && d.device_info->custom_name == *selector.custom_name))
    return false;
  if (selector.firmware_type && !(probed && d.device_info->fw_type == *selector.firmware_type))
    return false;
  return true;
}

// Maps the same USB errors as connectErrorFromUsbError, so a probe's access status and a later
// connect refusal agree; anything unrecognized is Unavailable.
DeviceAccessStatus accessFromUsbError(const std::error_code& code) {
  using quellor::halvent::UsbError;
  if (code == UsbError::PermissionDenied) return DeviceAccessStatus::PermissionDenied;
  if (code == UsbError::InterfaceBusy) return DeviceAccessStatus::Busy;
  if (code == UsbError::DeviceDisconnected || code == UsbError::DeviceNotFound)
    return DeviceAccessStatus::Disconnected;
  return DeviceAccessStatus::Unavailable;
}

void failProbe(DeviceDescriptor& d, DeviceAccessStatus access, std::string message) {
  d.access = access;
  // Every probe failure marks the descriptor ProbeFailed, which ranks above Compatible, so
  // selectDevice skips it and connectDevice refuses it. The error code is left untouched; only the
  // open failure below sets it.
  d.compatibility = DeviceCompatibility::ProbeFailed;
  d.error_message = std::move(message);
}

// The probe proper, over an endpoint and a transport that the caller destroys afterwards (the
// endpoint first: it closes the transport it attached).
void runProbe(quellor::Endpoint& endpoint, Transport* transport, std::int64_t timeout_ms,
              DeviceDescriptor& d) {
  using quellor::EndpointStatus;
  quellor::EndpointConfig config{};
  // The endpoint takes its random source from the platform defaults; retries and ack time-out are
  // fixed for probing.
  const quellor::PlatformHooks platform = quellor::defaultPlatformHooks();
  config.random = platform.random;
  config.random_user = platform.random_user;
  config.retries = 2;
  config.ack_timeout_ms = 20;
  if (endpoint.init(config) != EndpointStatus::Ok) {
    failProbe(d, DeviceAccessStatus::Unavailable, "Quellor probe initialization failed");
    return;
  }
  if (transport == nullptr || endpoint.attachTransport(transport) != EndpointStatus::Ok) {
    // A null transport has no last error, so it is reported as Unavailable with the generic open
    // message and a zero code.
    const std::error_code code = transport ? transport->lastError() : std::error_code();
    failProbe(d, accessFromUsbError(code),
              code.value() != 0 ? code.message() : "USB interface open failed");
    // Keeping the USB error code lets connectDevice report it as the cause when it later refuses
    // this descriptor.
    d.error_code = code;
    return;
  }
  if (endpoint.start() != EndpointStatus::Ok) {
    failProbe(d, DeviceAccessStatus::Unavailable, "Quellor probe start failed");
    return;
  }
  // The device is open from here on, so later failures keep access Ready and only mark the probe
  // as failed.
  d.access = DeviceAccessStatus::Ready;

  // The endpoint refuses request time-outs above kMaxTimeoutMs; the wait itself may be longer.
  constexpr auto kLargestRequestMs = static_cast<std::int64_t>(quellor::kMaxTimeoutMs);
  // For example, a timeout above kMaxTimeoutMs submits the request with kMaxTimeoutMs while the
  // wait below still runs for the full timeout_ms.
  const auto request_ms = static_cast<std::uint32_t>(std::min(timeout_ms, kLargestRequestMs));
  const quellor::SubmitResult submitted = endpoint.getDeviceInfo(request_ms);
  if (submitted.status != EndpointStatus::Ok) {
    failProbe(d, DeviceAccessStatus::Ready, "GetDeviceInfo submission failed");
    return;
  }
  quellor::RequestResult result{};
  const EndpointStatus waited = endpoint.wait(submitted.op_id, timeout_ms, &result);
  // The request expires on the worker's millisecond clock at about the moment the wait ends,
  // so a device that never answers may show as either; both are the same time-out.
  if (waited == EndpointStatus::WrongState || waited == EndpointStatus::TimedOut) {
    failProbe(d, DeviceAccessStatus::Ready, "GetDeviceInfo probe timed out");
    return;
  }
  if (waited != EndpointStatus::Ok) {
    failProbe(d, DeviceAccessStatus::Ready, "GetDeviceInfo probe failed");
    return;
  }
  DeviceInfo info;
  if (endpoint.takeDeviceInfo(submitted.op_id, &result, &info) != EndpointStatus::Ok) {
    failProbe(d, DeviceAccessStatus::Ready, "GetDeviceInfo response was invalid");
    return;
  }

  // A successful exchange clears any message left from earlier so that only a compatibility
  // problem set below leaves text.
  d.error_message.clear();
  // The identity check runs first and only when both serials are known, so a device whose serials
  // differ reports the mismatch even if its protocol version is also unsupported.
  if (!d.serial_number.empty() && !info.serial_number.empty() &&
      d.serial_number != info.serial_number) {
    d.compatibility = DeviceCompatibility::IdentityMismatch;
    d.error_message = "USB serial and firmware serial do not match";
  } else if (!isSupportedProtocolVersion(info)) {
    d.compatibility = DeviceCompatibility::ProtocolMismatch;
    d.error_message = "unsupported QPX protocol version";
  } else {
    d.compatibility = DeviceCompatibility::Compatible;
  }
  // The info is kept even for a mismatched device, so its custom name and serial remain visible to
  // callers and to matches.
  d.device_info = std::move(info);
  d.display_name = deviceDisplayName(d.device_info, d.usb_display_name);
}

std::vector<UsbCandidate> enumerateWith(const DiscoveryHooks& hooks, std::error_code& cause) {
  // A hook replaces enumeration entirely and must report its own error through cause.
  if (hooks.enumerate) return hooks.enumerate(kArmVendorId, kArmProductId, cause);
  UsbCandidateList listed = enumerateUsbCandidates(kArmVendorId, kArmProductId);
  cause = listed.cause;
  return std::move(listed.candidates);
}

}  // namespace

// Only the USB fields are copied; device_info stays empty and access and compatibility keep their
// defaults, which is what an unprobed descriptor looks like. The display name starts as the USB
// name until a probe adds a custom one.
DeviceDescriptor makeDescriptor(const UsbCandidate& candidate) {
  DeviceDescriptor d;
  d.vendor_id = candidate.vendor_id;
  d.product_id = candidate.product_id;
  d.bus_number = candidate.bus_number;
  d.device_address = candidate.device_address;
  d.port_path = candidate.port_path;
  d.manufacturer = candidate.manufacturer;
  d.product = candidate.product;
  d.serial_number = candidate.serial_number;
  d.usb_display_name = candidate.usb_display_name;
  d.uri = candidate.uri;
  d.display_name = candidate.usb_display_name;
  return d;
}

DeviceDescriptor probeDevice(const UsbCandidate& candidate, std::int64_t timeout_ms) {
  return probeDevice(candidate, timeout_ms, DiscoveryHooks{});
}

DeviceDescriptor probeDevice(const UsbCandidate& candidate, std::int64_t timeout_ms,
                             const DiscoveryHooks& hooks) {
  DeviceDescriptor d = makeDescriptor(candidate);
  // A zero or negative timeout is refused before any transport is created, so no device is opened.
  if (timeout_ms <= 0) {
    failProbe(d, DeviceAccessStatus::Unavailable, "probe timeout must be positive");
    return d;
  }
  std::unique_ptr<Transport> transport =
      hooks.probe_transport
          ? hooks.probe_transport(candidate)
          : std::make_unique<HalventBulkTransport>(candidate.vendor_id, candidate.product_id,
                                                   candidate.serial_number, candidate.port_path);
  // The endpoint is large (its buffers and arena live inside it): keep it off the stack.
  auto endpoint = std::make_unique<quellor::Endpoint>();
  runProbe(*endpoint, transport.get(), timeout_ms, d);
  endpoint.reset();  // stops the worker and closes the device
  // The transport goes last because the endpoint closes the transport it attached while it is
  // destroyed.
  transport.reset();
  return d;
}

DiscoveryResult discoverDevices(const DiscoveryOptions& options) {
  return discoverDevices(options, DiscoveryHooks{});
}

DiscoveryResult discoverDevices(const DiscoveryOptions& options, const DiscoveryHooks& hooks) {
  DiscoveryResult out;
  const std::vector<UsbCandidate> candidates = enumerateWith(hooks, out.cause);
  // A nonzero cause means enumeration failed; the device list stays empty.
  if (out.cause) {
    out.error = DiscoveryError::EnumerationFailed;
    return out;
  }
  out.devices.reserve(candidates.size());
  // Probes run one after another, each waiting up to probe_timeout_ms for its answer, so discovery
  // time grows with the number of attached devices.
  for (const UsbCandidate& c : candidates)
    out.devices.push_back(options.probe ? probeDevice(c, options.probe_timeout_ms, hooks)
                                        : makeDescriptor(c));
  return out;
}

SelectionResult selectDevice(std::span<const DeviceDescriptor> devices,
                             const DeviceSelector& selector) {
  SelectionResult out;
  // An empty serial or custom name is refused outright; an empty optional means that field is not
  // used at all, so an empty selector matches every eligible device.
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
  // Every matching descriptor is copied into matches, and device is set only for exactly one
  // match, so a caller can list the candidates behind MultipleMatches.
  if (out.matches.empty()) {
    out.error = DiscoveryError::DeviceNotFound;
  } else if (out.matches.size() > 1) {
    out.error = DiscoveryError::MultipleMatches;
  } else {
    out.device = out.matches.front();
  }
  return out;
}

SelectionResult waitForDevice(const DeviceSelector& selector, std::int64_t timeout_ms,
                              std::int64_t poll_interval_ms) {
  return waitForDevice(selector, timeout_ms, poll_interval_ms, DiscoveryHooks{});
}

SelectionResult waitForDevice(const DeviceSelector& selector, std::int64_t timeout_ms,
                              std::int64_t poll_interval_ms, const DiscoveryHooks& hooks) {
  SelectionResult out;
  // A negative timeout or a poll interval below 1 ms is reported as InvalidSelector; a timeout of
  // 0 makes exactly one discovery attempt.
  if (timeout_ms < 0 || poll_interval_ms < 1) {
    out.error = DiscoveryError::InvalidSelector;
    return out;
  }
  const auto now = [&hooks] {
    return hooks.now_ms ? hooks.now_ms() : quellor::platform::steadyMs();
  };
  const auto sleep = [&hooks](std::int64_t ms) {
    if (hooks.sleep_ms) {
      hooks.sleep_ms(ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  };
  const std::int64_t start = now();
  // The deadline saturates at the largest int64 instead of overflowing when the timeout is very
  // large.
  const std::int64_t deadline = timeout_ms > std::numeric_limits<std::int64_t>::max() - start
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : start + timeout_ms;
  DiscoveryOptions options;
  options.probe = selector.custom_name.has_value() || selector.firmware_type.has_value();
  options.probe_timeout_ms = 1500;
  for (;;) {
    // An enumeration failure is returned at once rather than retried.
    DiscoveryResult found = discoverDevices(options, hooks);
    if (found.error != DiscoveryError::None) {
      out.error = found.error;
      return out;
    }
    SelectionResult selected = selectDevice(found.devices, selector);
    // A single match or an ambiguous selector ends the wait at once; any other selection outcome
    // is retried until the deadline and then reported as TimedOut.
    if ((selected.device && selected.error == DiscoveryError::None) ||
        selected.error == DiscoveryError::MultipleMatches)
      return selected;
    const std::int64_t t = now();
    if (t >= deadline) {
      out.error = DiscoveryError::TimedOut;
      return out;
    }
    // The last pause is cut to the time left: with a 200 ms interval and 50 ms remaining it sleeps
    // 50 ms, makes one more discovery attempt and then reports TimedOut if nothing matched.
    const std::int64_t pause = std::min(poll_interval_ms, deadline - t);
    if (pause > 0) sleep(pause);
  }
}

}  // namespace tavrel
