#include "sdk/usb_uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/usb/usb_error.h"
#include "tests/fakes/libusb/fake_libusb.h"

namespace tavrel {
namespace {

using Path = std::vector<std::uint8_t>;

// Codes 5 and -1 have no named error of their own and both get the fallback text, so any integer
// cast to UsbUriError still yields a message.
TEST(UsbUri, ErrorTexts) {
  const struct {
    std::int32_t code;
    const char* text;
  } cases[] = {{0, "no error"},
               {1, "invalid USB URI"},
               {2, "USB enumeration failed"},
               {3, "USB device not found"},
               {4, "USB selector matches multiple devices"},
               {5, "unknown USB discovery error"},
               {-1, "unknown USB discovery error"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(usbUriErrorMessage(static_cast<UsbUriError>(c.code)), c.text) << c.code;
  }
}

TEST(UsbUri, Grammar) {
  struct Case {
    std::string uri;
    bool ok;
    std::uint16_t vid = 0x2FE3, pid = 0x5156;
    std::optional<std::string> serial = std::nullopt;
    std::optional<Path> path = std::nullopt;
  };
  // Ids are hex with an optional 0x or 0X prefix, must be nonzero and at most FFFF, and may carry
  // any number of leading zeros. A serial follows a slash, is percent-decoded, may hold further
  // slashes, and must be nonempty and free of 0x00; '+' stays literal. The only query accepted is
  // port=, made of dot-separated decimal hops from 1 to 255, with one trailing dot allowed.
  const Case cases[] = {
      {"usb://", true},
      {"usb://2fe3:5156", true},
      {"usb://0x1234:0XABCD", true, 0x1234, 0xABCD},
      {"usb://00001:FFFF", true, 0x0001, 0xFFFF},
      {"usb://000000000000001:1", true, 1, 1},  // leading zeros do not overflow
      {"usb://1:2:3", false},                   // the product id holds a colon
      {"usb://0:5156", false},
      {"usb://2fe3:0x0", false},
      {"usb://1ffff:5156", false},
      {"usb://2fe3", false},
      {"usb://:5156", false},
      {"usb://2fe3:", false},
      {"usb://0x:5156", false},
      {"usb://2fg3:5156", false},
      {"usb://+2fe3:5156", false},
      {"usb:// 2fe3:5156", false},
      {"usb://100000000:1", false},  // beyond a 32-bit accumulator
      {"usb:/", false},
      {"USB://", false},
      {"usb:", false},
      // Serial numbers.
      {"usb://2fe3:5156/AB12", true, 0x2FE3, 0x5156, "AB12"},
      {"usb:///AB12", true, 0x2FE3, 0x5156, "AB12"},
      {"usb://2fe3:5156/a%2Fb", true, 0x2FE3, 0x5156, "a/b"},
      {"usb://2fe3:5156/%2f%7E", true, 0x2FE3, 0x5156, "/~"},
      {"usb://2fe3:5156/a+b%20c", true, 0x2FE3, 0x5156, "a+b c"},
      {"usb://2fe3:5156/x/y", true, 0x2FE3, 0x5156, "x/y"},
      {"usb://2fe3:5156/", false},
      {"usb://2fe3:5156/a?port=1", false},
      {"usb://2fe3:5156/%00", false},
      {"usb://2fe3:5156/a%0", false},
      {"usb://2fe3:5156/a%", false},
      {"usb://2fe3:5156/%G1", false},
      // Port paths.
      {"usb://?port=1", true, 0x2FE3, 0x5156, std::nullopt, Path{1}},
      {"usb://2fe3:5156?port=1.2.", true, 0x2FE3, 0x5156, std::nullopt, Path{1, 2}},
      {"usb://2fe3:5156?port=255.001", true, 0x2FE3, 0x5156, std::nullopt, Path{255, 1}},
      {"usb://2fe3:5156?port=1.2.3.4.5.6.7.8.9", true, 0x2FE3, 0x5156, std::nullopt,
       Path{1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"usb://2fe3:5156?port=", false},
      {"usb://2fe3:5156?port=.", false},
      {"usb://2fe3:5156?port=0", false},
      {"usb://2fe3:5156?port=256", false},
      {"usb://2fe3:5156?port=99999999999", false},
      {"usb://2fe3:5156?port=1..2", false},
      {"usb://2fe3:5156?port=1.2..", false},
      {"usb://2fe3:5156?port=.1", false},
      {"usb://2fe3:5156?port=+1", false},
      {"usb://2fe3:5156?port=1 ", false},
      {"usb://2fe3:5156?port=1/2", false},
      {"usb://2fe3:5156?serial=AB", false},
      {"usb://2fe3:5156?port", false},
      {"usb://2fe3:5156?", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parseUsbUri(c.uri);
    // ASSERT stops the test at the first URI whose acceptance differs, so the field checks below
    // never run on a wrongly parsed result.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.uri;
    if (!parsed) continue;
    EXPECT_EQ(parsed->vendor_id, c.vid) << c.uri;
    EXPECT_EQ(parsed->product_id, c.pid) << c.uri;
    EXPECT_EQ(parsed->serial, c.serial) << c.uri;
    EXPECT_EQ(parsed->port_path, c.path) << c.uri;
  }
}

TEST(UsbUri, PercentEncodingRoundTrips) {
  std::string every;
  // Byte 0 is left out because its encoding, %00, is refused by the decoder.
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string samples[] = {"SN-0001", "a b/c?d%e", "~._-", every};
  for (const std::string& s : samples) {
    const std::string encoded = percentEncode(s);
    // Whatever the input, the encoder's output holds only unreserved characters and '%'.
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    std::string decoded;
    ASSERT_TRUE(percentDecode(encoded, decoded));
    EXPECT_EQ(decoded, s);
  }
  EXPECT_EQ(percentEncode("a b/"), "a%20b%2F");
  // Hex digits come out uppercase, and a high byte is encoded as its own value, as "\xFF" becoming
  // "%FF" shows.
  EXPECT_EQ(percentEncode(std::string("\xFF", 1)), "%FF");
  // A 0x00 byte encodes as %00, which no URI may carry.
  std::string decoded = "stale";
  // Encoding succeeds on an embedded NUL, but decoding the result fails.
  EXPECT_FALSE(percentDecode(percentEncode(std::string("a\0b", 3)), decoded));
  EXPECT_FALSE(percentDecode("", decoded));
  // After the failed decodes the output is empty, not the "stale" text it started with.
  EXPECT_TRUE(decoded.empty());
}

// Builds a candidate with the 2fe3:5156 ids and lets finishUsbCandidate fill usb_display_name and
// uri from the fields set before it.
UsbCandidate candidate(std::string serial, Path path, std::string product = "",
                       std::string manufacturer = "") {
  UsbCandidate c;
  c.vendor_id = 0x2FE3;
  c.product_id = 0x5156;
  c.port_path = std::move(path);
  c.serial_number = std::move(serial);
  c.product = std::move(product);
  c.manufacturer = std::move(manufacturer);
  finishUsbCandidate(c);
  return c;
}

// The display name is the product, else the manufacturer, else "USB device vid:pid". The URI names
// the serial when it can be encoded, else the port path, else just the ids.
TEST(UsbUri, CandidateNamesAndUrisFindTheirDeviceAgain) {
  const struct {
    UsbCandidate c;
    const char* display;
    const char* uri;
  } cases[] = {
      {candidate("SN 1/2", {1, 4}, "Arm", "Maker"), "Arm", "usb://2fe3:5156/SN%201%2F2"},
      {candidate("", {1, 4}, "", "Maker"), "Maker", "usb://2fe3:5156?port=1.4"},
      {candidate("", {}), "USB device 2fe3:5156", "usb://2fe3:5156"},
      // A serial number with a 0x00 byte cannot be written: the URI names the port path.
      {candidate(std::string("A\0B", 3), {2, 3}), "USB device 2fe3:5156",
       "usb://2fe3:5156?port=2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.usb_display_name, c.display);
    EXPECT_EQ(c.c.uri, c.uri);
    const auto parsed = parseUsbUri(c.c.uri);
    ASSERT_TRUE(parsed) << c.uri;
    // Matching the generated URI against a one-element list shows that the URI selects its own
    // device.
    const std::vector<UsbCandidate> one{c.c};
    const UsbResolveResult r = matchUsbCandidates(one, c.c.uri);
    EXPECT_EQ(r.error, UsbUriError::None) << c.uri;
    ASSERT_TRUE(r.device);
    EXPECT_EQ(r.device->uri, c.c.uri);
  }
  UsbCandidate other = candidate("", {});
  other.vendor_id = 0x0abc;
  other.product_id = 0x0001;
  // Changing the ids after finishing needs a second call before name and URI reflect them; each id
  // prints as four lowercase hex digits.
  finishUsbCandidate(other);
  EXPECT_EQ(other.usb_display_name, "USB device 0abc:0001");
  EXPECT_EQ(other.uri, "usb://0abc:0001");
}

// Serials and port paths compare whole, not by prefix. "A" matches neither "AA" nor "AAB", and
// port 1 matches neither path 1.2 nor 1.2.3.
TEST(UsbUri, MatchingIsExact) {
  const std::vector<UsbCandidate> two = {candidate("AA", {1, 2, 3}), candidate("AAB", {1, 2})};
  const struct {
    const char* uri;
    UsbUriError error;
    std::uint64_t count;
    const char* serial;  // of the device found
  } cases[] = {
      {"usb://", UsbUriError::MultipleMatches, 2, ""},
      {"usb://2fe3:5156/AA", UsbUriError::None, 1, "AA"},
      {"usb://2fe3:5156/AAB", UsbUriError::None, 1, "AAB"},
      {"usb://2fe3:5156/A", UsbUriError::DeviceNotFound, 0, ""},
      {"usb://?port=1.2", UsbUriError::None, 1, "AAB"},
      {"usb://?port=1.2.3", UsbUriError::None, 1, "AA"},
      {"usb://?port=1", UsbUriError::DeviceNotFound, 0, ""},
      {"usb://2fe3:5157", UsbUriError::DeviceNotFound, 0, ""},
      {"usb://2fe3", UsbUriError::InvalidUri, 0, ""},
  };
  for (const auto& c : cases) {
    const UsbResolveResult r = matchUsbCandidates(two, c.uri);
    EXPECT_EQ(r.error, c.error) << c.uri;
    EXPECT_EQ(r.match_count, c.count) << c.uri;
    // Matching a given list involves no libusb call, so no cause is ever set here.
    EXPECT_FALSE(r.cause);
    // A device comes back only on success; MultipleMatches reports the count of 2 but no device.
    EXPECT_EQ(r.device.has_value(), c.error == UsbUriError::None) << c.uri;
    if (r.device) {
      EXPECT_EQ(r.device->serial_number, c.serial);
    }
  }
}

// ---- over the fake bus ----------------------------------------------------------------------

class UsbCandidates : public ::testing::Test {
 protected:
  void SetUp() override { fakeusb::reset(); }
  // Each libusb context, handle and device reference the code took must have been released, and
  // the fake must have logged no misuse.
  void TearDown() override {
    EXPECT_THAT(fakeusb::violations(), ::testing::IsEmpty());
    EXPECT_EQ(fakeusb::stats().contexts, 0);
    EXPECT_EQ(fakeusb::stats().handles, 0);
    EXPECT_EQ(fakeusb::stats().deviceRefs, 0);
  }

  // Every fake device reports the product "Arm", so a candidate whose strings were read takes that
  // as its display name.
  static fakeusb::DeviceSpec device(std::uint16_t vid, std::uint16_t pid, std::string serial,
                                    Path path) {
    fakeusb::DeviceSpec s;
    s.vendorId = vid;
    s.productId = pid;
    s.serialNumber = std::move(serial);
    s.portPath = std::move(path);
    s.product = "Arm";
    return s;
  }
};

// Only devices with both ids are kept, in plug order. One whose open fails is still listed, with
// its bus, address and path but no strings.
TEST_F(UsbCandidates, EnumerationFiltersByIdsAndKeepsOrder) {
  fakeusb::plug(device(0x2FE3, 0x5156, "B", {2}));
  fakeusb::plug(device(0x1234, 0x5156, "X", {3}));
  fakeusb::plug(device(0x2FE3, 0x5157, "Y", {4}));
  fakeusb::DeviceSpec locked = device(0x2FE3, 0x5156, "A", {1, 7});
  locked.openError = LIBUSB_ERROR_ACCESS;
  locked.busNumber = 3;
  locked.deviceAddress = 9;
  fakeusb::plug(locked);
  const UsbCandidateList list = enumerateUsbCandidates(0x2FE3, 0x5156);
  EXPECT_FALSE(list.cause);
  ASSERT_EQ(list.candidates.size(), 2u);
  EXPECT_EQ(list.candidates[0].serial_number, "B");
  EXPECT_EQ(list.candidates[0].uri, "usb://2fe3:5156/B");
  EXPECT_EQ(list.candidates[0].usb_display_name, "Arm");
  // The device that cannot be opened has no strings: its URI names its port path.
  const UsbCandidate& l = list.candidates[1];
  EXPECT_EQ(l.bus_number, 3);
  EXPECT_EQ(l.device_address, 9);
  EXPECT_EQ(l.port_path, (Path{1, 7}));
  EXPECT_TRUE(l.serial_number.empty() && l.product.empty());
  EXPECT_EQ(l.uri, "usb://2fe3:5156?port=1.7");
  EXPECT_EQ(l.usb_display_name, "USB device 2fe3:5156");
}

// resolveUsbUri enumerates for the URI's ids and matches the result.
TEST_F(UsbCandidates, ResolveOverTheBus) {
  fakeusb::plug(device(0x2FE3, 0x5156, "SN 1/2", {1, 2}));
  fakeusb::plug(device(0x2FE3, 0x5156, "SN3", {1, 2, 3}));
  fakeusb::plug(device(0x1234, 0x0001, "", {5}));
  UsbResolveResult r = resolveUsbUri("usb://2fe3:5156/SN%201%2F2");
  EXPECT_EQ(r.error, UsbUriError::None);
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.device->port_path, (Path{1, 2}));
  EXPECT_EQ(r.device->uri, "usb://2fe3:5156/SN%201%2F2");

  r = resolveUsbUri("usb://");
  EXPECT_EQ(r.error, UsbUriError::MultipleMatches);
  EXPECT_EQ(r.match_count, 2u);
  EXPECT_FALSE(r.device);

  r = resolveUsbUri("usb://1234:1");
  EXPECT_EQ(r.error, UsbUriError::None);
  ASSERT_TRUE(r.device);
  // The device with an empty serial is named by its port path, with its product id zero-padded to
  // 0001.
  EXPECT_EQ(r.device->uri, "usb://1234:0001?port=5");

  // Port 1 is a prefix of both 2fe3:5156 paths, yet it matches neither.
  r = resolveUsbUri("usb://2fe3:5156?port=1");
  EXPECT_EQ(r.error, UsbUriError::DeviceNotFound);

  r = resolveUsbUri("usb:/");
  EXPECT_EQ(r.error, UsbUriError::InvalidUri);
  // A URI that fails to parse carries no libusb cause.
  EXPECT_FALSE(r.cause);
}

TEST_F(UsbCandidates, AnEnumerationFailureIsTheCause) {
  fakeusb::plug(device(0x2FE3, 0x5156, "A", {1}));
  // A failed device list yields no candidates and maps LIBUSB_ERROR_ACCESS to PermissionDenied.
  fakeusb::failNextDeviceList(LIBUSB_ERROR_ACCESS);
  const UsbCandidateList list = enumerateUsbCandidates(0x2FE3, 0x5156);
  EXPECT_TRUE(list.candidates.empty());
  EXPECT_EQ(list.cause, quellor::halvent::UsbError::PermissionDenied);

  // A failed init surfaces through resolve as EnumerationFailed with zero matches, its
  // LIBUSB_ERROR_NO_MEM cause mapped to IoError.
  fakeusb::failNextInit(LIBUSB_ERROR_NO_MEM);
  const UsbResolveResult r = resolveUsbUri("usb://");
  EXPECT_EQ(r.error, UsbUriError::EnumerationFailed);
  EXPECT_EQ(r.cause, quellor::halvent::UsbError::IoError);
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_STREQ(usbUriErrorMessage(r.error), "USB enumeration failed");
}

}  // namespace
}  // namespace tavrel
