#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdk/connect.h"

namespace tavrel {
namespace {

TEST(ConnectTexts, EveryCodeAndAnUnknownOne) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "USB device permission denied"},
      {6, "USB interface is busy"},
      {7, "USB device disconnected"},
      {8, "incompatible device"},
      {9, "device control is unavailable"},
      {10, "transport connection failed"},
      {11, "protocol connection failed"},
      {12, "unknown connection error"},
      {-1, "unknown connection error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(connectErrorMessage(static_cast<ConnectError>(c.code)), c.text) << c.code;
}

TEST(ConnectTexts, SelectionOutcomes) {
  const int cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 3}, {6, 11}, {-1, 11}};
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(connectErrorFromSelection(static_cast<DiscoveryError>(c[0]))), c[1])
        << c[0];
}

TEST(ConnectUri, PortTextsReadLikeStrtoul) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"5080", 5080},
      {" 5080", 5080},
      {"\t\n 7", 7},
      {"+5080", 5080},
      {"5080abc", 5080},
      {"0", 0},
      {"00065535", 65535},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},                    // wraps to the largest value
      {"-18446744073709551615", 1},            // wraps all the way round to 1
      {"99999999999999999999", std::nullopt},  // beyond the conversion's range
      {"0x10", 0},                             // decimal: reading stops at the x
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortText(c.text), c.port) << "'" << c.text << "'";
}

TEST(ConnectUri, SchemesTargetsAndRefusals) {
  using S = DeviceUri::Scheme;
  const struct {
    const char* uri;
    S scheme;
    const char* target;
    std::uint16_t port;
    const char* refusal;
  } cases[] = {
      {"usb://", S::Usb, "", 0, ""},
      {"usb://2fe3:5156/ABC", S::Usb, "", 0, ""},
      {"usb:/", S::Refused, "", 0, "Arm::create: unknown URI scheme 'usb:/'\n"},
      {"USB://", S::Refused, "", 0, "Arm::create: unknown URI scheme 'USB://'\n"},
      {"tcp://x", S::Refused, "", 0, "Arm::create: unknown URI scheme 'tcp://x'\n"},
      {"", S::Refused, "", 0, "Arm::create: unknown URI scheme ''\n"},
      {"serial:///dev/ttyACM0", S::Serial, "/dev/ttyACM0", 0, ""},
      {"serial://COM3", S::Serial, "COM3", 0, ""},
      {"serial://", S::Refused, "", 0, "Arm::create: empty serial path\n"},
      {"serial:/", S::Refused, "", 0, "Arm::create: unknown URI scheme 'serial:/'\n"},
      {"udp://127.0.0.1", S::Udp, "127.0.0.1", 5080, ""},
      {"udp://127.0.0.1:6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1: 6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:+6000", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:6000abc", S::Udp, "127.0.0.1", 6000, ""},
      {"udp://127.0.0.1:0", S::Udp, "127.0.0.1", 0, ""},
      {"udp://::1:7", S::Udp, "::1", 7, ""},  // split at the last colon
      {"udp://", S::Refused, "", 0, "Arm::create: empty host in 'udp://'\n"},
      {"udp://:5080", S::Refused, "", 0, "Arm::create: empty host in 'udp://:5080'\n"},
      {"udp://h:", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:'\n"},
      {"udp://h:abc", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:abc'\n"},
      {"udp://h:65536", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:65536'\n"},
      {"udp://h:-1", S::Refused, "", 0, "Arm::create: invalid port in 'udp://h:-1'\n"},
      // The port is read before the host is looked at.
      {"udp://:", S::Refused, "", 0, "Arm::create: invalid port in 'udp://:'\n"},
  };
  for (const auto& c : cases) {
    const DeviceUri u = parseDeviceUri(c.uri);
    EXPECT_EQ(u.scheme, c.scheme) << c.uri;
    EXPECT_EQ(u.target, c.target) << c.uri;
    EXPECT_EQ(u.port, c.port) << c.uri;
    EXPECT_EQ(u.refusal, c.refusal) << c.uri;
  }
}

}  // namespace
}  // namespace tavrel
