// "usb://" URIs and USB candidates: the URI grammar and its parser, the percent encoding of
// serial numbers, the URI and display name built for every enumerated device, and the
// resolution of a URI against the attached devices.
//
//   usb://[VID:PID][/SERIAL | ?port=P1.P2...]
//
// VID and PID are hexadecimal (an optional "0x"), 1 to 0xFFFF, default 2fe3:5156; SERIAL is
// percent-encoded; the port path is decimal numbers 1 to 255 from the root hub down, joined by
// "." (one trailing "." is allowed). Every function here may be called from any thread and
// states its failures once, in a comment starting "Fails:".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel {

enum class UsbUriError : std::int32_t {
  None = 0,
  InvalidUri = 1,
  EnumerationFailed = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
};

// "no error", "invalid USB URI", "USB enumeration failed", "USB device not found",
// "USB selector matches multiple devices"; "unknown USB discovery error" for any other value.
// Fails: never.
const char* usbUriErrorMessage(UsbUriError code) noexcept;

struct UsbUri {
  std::uint16_t vendor_id = 0x2FE3;
  std::uint16_t product_id = 0x5156;
  std::optional<std::string> serial;                   // at most one of serial and port_path
  std::optional<std::vector<std::uint8_t>> port_path;  // is present
};

// One attached device with the asked-for ids; the first ten members of DeviceDescriptor.
struct UsbCandidate {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus_number = 0;
  std::uint8_t device_address = 0;
  std::vector<std::uint8_t> port_path;
  std::string manufacturer;  // the three strings are empty when the device could not be opened
  std::string product;
  std::string serial_number;
  std::string usb_display_name;
  std::string uri;
};

struct UsbResolveResult {
  std::optional<UsbCandidate> device;  // set only for exactly one match
  UsbUriError error = UsbUriError::None;
  std::uint64_t match_count = 0;
  std::error_code cause{0, std::system_category()};  // the enumeration's error, for error 2
};

struct UsbCandidateList {
  std::vector<UsbCandidate> candidates;
  std::error_code cause{0, std::system_category()};  // non-zero when the enumeration failed
};

// Fails: empty for a URI outside the grammar above; never throws.
std::optional<UsbUri> parseUsbUri(std::string_view uri);
// An optional "0x"/"0X", then hexadecimal digits only; 1 to 0xFFFF.
// Fails: empty for any other text; never throws.
std::optional<std::uint16_t> parseHexU16(std::string_view text);
// Decimal numbers 1 to 255 joined by "."; one trailing "." is ignored; at least one number.
// Fails: empty for any other text; never throws.
std::optional<std::vector<std::uint8_t>> parsePortPath(std::string_view text);

// "%" and two hexadecimal digits (either case) give that byte, never 0; every other byte is
// kept.
// Fails: false, with out cleared or partial, for an empty input, a short or non-hexadecimal
// escape, or an escaped 0; never throws.
bool percentDecode(std::string_view text, std::string& out);
// A-Z a-z 0-9 - . _ ~ stay; every other byte becomes "%" and two upper-case hex digits.
// Fails: never.
std::string percentEncode(std::string_view text);

// Sets usb_display_name (product, else manufacturer, else "USB device vvvv:pppp") and uri
// ("usb://vvvv:pppp", then "/" and the encoded serial number, else "?port=" and the port path).
// A serial number holding a 0x00 byte cannot be written in a URI (the escape %00 is refused):
// it is skipped, and the URI names the port path instead, so that it always parses back.
// Fails: never.
void finishUsbCandidate(UsbCandidate& candidate);

// The attached devices with these ids, in enumeration order, finished.
// Fails: no candidates and the enumeration's error code as cause; never throws.
UsbCandidateList enumerateUsbCandidates(std::uint16_t vendor_id, std::uint16_t product_id);

// Exactly one candidate with the URI's ids and, where the URI has them, the same serial number
// or the same port path (exact: 1.2 does not match 1.2.3).
// Fails: InvalidUri, DeviceNotFound, or MultipleMatches with match_count; never throws.
UsbResolveResult matchUsbCandidates(std::span<const UsbCandidate> candidates, std::string_view uri);

// Parses, enumerates the devices with the URI's ids, and matches.
// Fails: as matchUsbCandidates, or EnumerationFailed with the USB error code as cause; never
// throws.
UsbResolveResult resolveUsbUri(std::string_view uri);

}  // namespace tavrel
