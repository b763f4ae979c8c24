// Connection outcomes and the device URIs of Arm::create.
//
// The factories themselves are static members of Arm: Arm::create takes a "usb://", "serial://"
// or "udp://" URI and reports a failure as one line on standard error; Arm::connectDevice,
// Arm::connectBySelector and Arm::connect work on discovered USB devices and return a
// ConnectResult. Each successful call makes a new, independent connection; the factories keep
// no state and block the calling thread for the whole handshake. Each function states its
// failures once, in a comment starting "Fails:".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sdk/discovery.h"
#include "link/records/records.h"

namespace tavrel {

class Arm;

// A plain code: values outside the list are possible and have a text of their own.
enum class ConnectError : std::int32_t {
  None = 0,
  EnumerationFailed = 1,
  InvalidSelector = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
  PermissionDenied = 5,
  InterfaceBusy = 6,
  DeviceDisconnected = 7,
  IncompatibleDevice = 8,
  ControlUnavailable = 9,
  TransportFailed = 10,
  ProtocolFailed = 11,
};

// The text of a code (static storage); "unknown connection error" for other values.
// Fails: never.
const char* connectErrorMessage(ConnectError code) noexcept;

// The connect code of a selection outcome: None to MultipleMatches keep their number, TimedOut
// is DeviceNotFound, any other value ProtocolFailed.
// Fails: never.
ConnectError connectErrorFromSelection(DiscoveryError code) noexcept;

// The connect code of a USB error: PermissionDenied, InterfaceBusy, DeviceDisconnected and
// DeviceNotFound (a device gone between discovery and open) of the "halvent.usb" category give
// PermissionDenied, InterfaceBusy, DeviceDisconnected and DeviceDisconnected; anything else
// TransportFailed.
// Fails: never.
ConnectError connectErrorFromUsbError(const std::error_code& code) noexcept;

// The outcome of Arm::connectDevice, Arm::connectBySelector and Arm::connect. Movable: the Arm
// moves with it.
struct ConnectResult {
  std::unique_ptr<Arm> arm;                // the connected arm; empty on failure
  std::optional<DeviceDescriptor> device;  // the descriptor a connection was attempted with
  std::vector<DeviceDescriptor> matches;   // the devices an ambiguous selector matched
  ConnectError error = ConnectError::None;
  std::error_code cause;  // the underlying error, else value 0 (system category)
  std::string message;    // the failure text, empty on success

  ConnectResult();
  ConnectResult(ConnectResult&&) noexcept;
  ConnectResult& operator=(ConnectResult&&) noexcept;
  ~ConnectResult();
};

// Arm::connectBySelector with replaceable discovery parts (tests); the Arm's own passes none.
// Fails: a ConnectResult without an arm, with its code and message; never throws.
ConnectResult connectBySelector(const DeviceSelector& selector, const DiscoveryHooks& hooks);

// What Arm::create makes of a URI before it opens anything. The scheme is matched byte for
// byte at the start: "usb://" (resolved later against the attached devices), "serial://" and
// a non-empty port name, "udp://" and a host with an optional ":port" split at the last colon
// (the host is the local address the socket binds; the port defaults to 5080).
struct DeviceUri {
  enum class Scheme { Usb, Serial, Udp, Refused };
  Scheme scheme = Scheme::Refused;
  std::string target;      // Serial: the port name; Udp: the host
  std::uint16_t port = 0;  // Udp only
  std::string refusal;     // Refused: the line Arm::create writes, line feed included
};

// Fails: Scheme::Refused with its refusal line; never throws.
DeviceUri parseDeviceUri(std::string_view uri);

// Reads a port text as the C library's string-to-unsigned conversion does: leading white space
// and a sign are accepted, the digits up to the first other byte are used, the rest is ignored.
// Fails: empty without digits, beyond the conversion's range or above 65535.
std::optional<std::uint16_t> parsePortText(const std::string& text);

}  // namespace tavrel
