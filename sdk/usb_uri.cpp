#include "sdk/usb_uri.h"

#include <cstdio>

#include "adapters/usb/usb_device.h"

namespace tavrel {

namespace {

constexpr std::string_view kScheme = "usb://";
constexpr std::string_view kPortQuery = "port=";

// Returns the value 0..15 of one hexadecimal digit in either case, or -1 for any other character;
// every caller treats a negative result as a parse failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly these bytes pass through percentEncode unchanged.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The longest text built here, "USB device ffff:ffff", is 20 characters, well inside the 40-byte
// buffer; snprintf truncates anything longer instead of overflowing.
std::string idsText(const char* format, std::uint16_t vendor_id, std::uint16_t product_id) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), format, static_cast<unsigned>(vendor_id),
                static_cast<unsigned>(product_id));
  return buffer;
}

}  // namespace

// The switch has no default, so a value outside the enum falls out of it to the final return.
const char* usbUriErrorMessage(UsbUriError code) noexcept {
  switch (code) {
    case UsbUriError::None:
      return "no error";
    case UsbUriError::InvalidUri:
      return "invalid USB URI";
    case UsbUriError::EnumerationFailed:
      return "USB enumeration failed";
    case UsbUriError::DeviceNotFound:
      return "USB device not found";
    case UsbUriError::MultipleMatches:
      return "USB selector matches multiple devices";
  }
  return "unknown USB discovery error";
}

// Strips one optional prefix, then builds the value in 32 bits. The test value > UINT32_MAX >> 4
// stops before a shift could lose bits. So "000000000001" still gives 1, because leading zeros
// keep the value small, while the 9-digit "123456789" fails on its last digit. "0x" alone leaves
// empty text and fails, "0" fails because 0 is refused, and "FFFFF" fails as above 0xFFFF.
std::optional<std::uint16_t> parseHexU16(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const int d = hexDigit(c);
    if (d < 0 || value > (UINT32_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  if (value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits on dots; each piece must be decimal digits. The per-digit test value > 255 stops long
// digit strings before they can overflow. "1.12.3" gives {1,12,3}; "1." gives {1}, because the
// loop ends when at reaches the end. "1..", ".1" and "1..2" fail on an empty piece, "0.1" fails
// because 0 is below 1, and "256" fails the range test.
std::optional<std::vector<std::uint8_t>> parsePortPath(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint8_t> path;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t dot = text.find('.', at);
    const std::string_view piece =
        text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9' || value > 255) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 255) return std::nullopt;
    path.push_back(static_cast<std::uint8_t>(value));
    if (dot == std::string_view::npos) break;
    at = dot + 1;  // a dot at the very end leaves nothing to read: the trailing "." is ignored
  }
  if (path.empty()) return std::nullopt;
  return path;
}

// Copies bytes through and replaces each %XY by its byte. The test i + 2 >= size refuses an escape
// without two following characters: for "a%4" (size 3) at i = 1, 3 >= 3 fails, while "a%41"
// passes. Refusing %00 means a decoded serial never holds a 0 byte.
bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return !out.empty();
}

// Each other byte becomes three characters: a space gives "%20", "/" gives "%2F". The cast to
// unsigned char lets bytes above 0x7F index kHex correctly, so 0xE9 gives "%E9". reserve covers
// only output with no escapes; longer output grows the string.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<UsbUri> parseUsbUri(std::string_view uri) {
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  UsbUri parsed;
  if (!authority.empty()) {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto vendor = parseHexU16(authority.substr(0, colon));
    // Everything after the first colon is the product id, so "1:2:3" fails because "2:3" is not
    // hexadecimal.
    const auto product = parseHexU16(authority.substr(colon + 1));
    if (!vendor || !product) return std::nullopt;
    parsed.vendor_id = *vendor;
    parsed.product_id = *product;
  }
  if (end == std::string_view::npos) return parsed;
  // rest[end] is "/" or "?", as found by find_first_of above.
  const char separator = rest[end];
  rest = rest.substr(end + 1);
  if (separator == '/') {
    std::string serial;
    // A "?" after the serial is refused, so a serial and a port query never come together; a
    // serial holding "?" must write it as %3F.
    if (rest.empty() || rest.find('?') != std::string_view::npos || !percentDecode(rest, serial)) {
      return std::nullopt;
    }
    parsed.serial = std::move(serial);
    return parsed;
  }
  // Any query other than one starting "port=" fails, including an empty one after a bare "?".
  if (rest.size() < kPortQuery.size() || rest.substr(0, kPortQuery.size()) != kPortQuery) {
    return std::nullopt;
  }
  auto path = parsePortPath(rest.substr(kPortQuery.size()));
  if (!path) return std::nullopt;
  parsed.port_path = std::move(*path);
  return parsed;
}

void finishUsbCandidate(UsbCandidate& c) {
  if (!c.product.empty()) {
    c.usb_display_name = c.product;
  } else if (!c.manufacturer.empty()) {
    c.usb_display_name = c.manufacturer;
  } else {
    c.usb_display_name = idsText("USB device %04x:%04x", c.vendor_id, c.product_id);
  }
  c.uri = idsText("usb://%04x:%04x", c.vendor_id, c.product_id);
  const bool serial_writable =
      !c.serial_number.empty() && c.serial_number.find('\0') == std::string::npos;
  if (serial_writable) {
    c.uri += '/';
    c.uri += percentEncode(c.serial_number);
  } else if (!c.port_path.empty()) {
    c.uri += "?port=";
    for (std::size_t i = 0; i < c.port_path.size(); ++i) {
      if (i != 0) c.uri += '.';
      // std::to_string promotes the uint8_t to int, so 12 is written as "12", not as a character.
      c.uri += std::to_string(c.port_path[i]);
    }
  }
}

// Keeps only entries whose vendor and product ids both equal the ones asked for, and moves their
// strings into the candidates. When enumeration fails the cause is set and the list stays empty.
UsbCandidateList enumerateUsbCandidates(std::uint16_t vendor_id, std::uint16_t product_id) {
  UsbCandidateList list;
  auto entries = quellor::halvent::enumerateUsbDevices();
  if (!entries) {
    list.cause = entries.error();
    return list;
  }
  for (auto& e : *entries) {
    if (e.vendorId != vendor_id || e.productId != product_id) continue;
    UsbCandidate c;
    c.vendor_id = e.vendorId;
    c.product_id = e.productId;
    c.bus_number = e.busNumber;
    c.device_address = e.deviceAddress;
    c.port_path = e.portPath;
    c.manufacturer = std::move(e.manufacturer);
    c.product = std::move(e.product);
    c.serial_number = std::move(e.serialNumber);
    finishUsbCandidate(c);
    list.candidates.push_back(std::move(c));
  }
  return list;
}

// Counts every candidate that passes the three filters but keeps only the first. That copy is
// finished again, so its display name and URI come from its own members even when the caller's
// candidate was never finished. Two candidates with the same ids and no serial or port in the URI
// give match_count 2 and MultipleMatches with no device.
UsbResolveResult matchUsbCandidates(std::span<const UsbCandidate> candidates,
                                    std::string_view uri) {
  UsbResolveResult result;
  const auto parsed = parseUsbUri(uri);
  if (!parsed) {
    result.error = UsbUriError::InvalidUri;
    return result;
  }
  const UsbCandidate* first = nullptr;
  for (const UsbCandidate& c : candidates) {
    if (c.vendor_id != parsed->vendor_id || c.product_id != parsed->product_id) continue;
    if (parsed->serial && c.serial_number != *parsed->serial) continue;
    if (parsed->port_path && c.port_path != *parsed->port_path) continue;
    if (first == nullptr) first = &c;
    ++result.match_count;
  }
  if (result.match_count == 1) {
    result.device = *first;
    finishUsbCandidate(*result.device);
  } else {
    result.error =
        result.match_count == 0 ? UsbUriError::DeviceNotFound : UsbUriError::MultipleMatches;
  }
  return result;
}

// Parses here only to learn which ids to enumerate; matchUsbCandidates parses the same URI again.
UsbResolveResult resolveUsbUri(std::string_view uri) {
  const auto parsed = parseUsbUri(uri);
  if (!parsed) {
    UsbResolveResult result;
    result.error = UsbUriError::InvalidUri;
    return result;
  }
  UsbCandidateList list = enumerateUsbCandidates(parsed->vendor_id, parsed->product_id);
  if (list.cause) {
    UsbResolveResult result;
    result.error = UsbUriError::EnumerationFailed;
    result.cause = list.cause;
    return result;
  }
  return matchUsbCandidates(list.candidates, uri);
}

}  // namespace tavrel
