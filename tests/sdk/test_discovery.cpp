#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/discovery.h"

namespace tavrel {
namespace {

TEST(DiscoveryTexts, EveryCodeAndAnUnknownOne) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "timed out waiting for device"},
      {6, "unknown device discovery error"},
      {-1, "unknown device discovery error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(discoveryErrorMessage(static_cast<DiscoveryError>(c.code)), c.text) << c.code;
}

TEST(DiscoveryProtocol, OnlyMajorAndMinorZeroAreSupported) {
  const struct {
    Version v;
    bool ok;
  } cases[] = {
      {{0, 0, 0}, true},  {{0, 0, 7}, true},  {{0, 0, 0xFFFFFFFF}, true},
      {{0, 1, 0}, false}, {{1, 0, 0}, false}, {{0xFFFFFFFF, 0, 0}, false},
  };
  for (const auto& c : cases) {
    DeviceInfo info;
    info.protocol_version = c.v;
    EXPECT_EQ(isSupportedProtocolVersion(info), c.ok)
        << c.v.major << "." << c.v.minor << "." << c.v.patch;
  }
}

TEST(DiscoveryDisplayName, CustomNameWithTheUsbNameBesideIt) {
  const auto withName = [](const char* custom) {
    DeviceInfo info;
    info.custom_name = custom;
    return std::optional<DeviceInfo>(info);
  };
  const struct {
    std::optional<DeviceInfo> info;
    const char* usb;
    const char* shown;
  } cases[] = {
      {std::nullopt, "Tavrel Arm", "Tavrel Arm"},
      {std::nullopt, "", ""},
      {withName(""), "Tavrel Arm", "Tavrel Arm"},
      {withName("left"), "Tavrel Arm", "left (Tavrel Arm)"},
      {withName("left"), "", "left"},
      {withName("Tavrel Arm"), "Tavrel Arm", "Tavrel Arm"},
      // Equality is exact: a case difference still shows both.
      {withName("tavrel arm"), "Tavrel Arm", "tavrel arm (Tavrel Arm)"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceDisplayName(c.info, c.usb), c.shown) << c.shown;
}

// A descriptor as discovery leaves it: unprobed, or probed with the given identity.
DeviceDescriptor unprobed(const std::string& usb_serial) {
  DeviceDescriptor d;
  d.serial_number = usb_serial;
  d.uri = "usb://2fe3:5156/" + usb_serial;
  return d;
}

DeviceDescriptor probed(const std::string& usb_serial, const std::string& fw_serial,
                        const std::string& custom, FirmwareType type,
                        DeviceCompatibility compat = DeviceCompatibility::Compatible) {
  DeviceDescriptor d = unprobed(usb_serial);
  d.access = DeviceAccessStatus::Ready;
  d.compatibility = compat;
  DeviceInfo info;
  info.serial_number = fw_serial;
  info.custom_name = custom;
  info.fw_type = type;
  d.device_info = info;
  return d;
}

std::vector<std::string> urisOf(const std::vector<DeviceDescriptor>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.uri);
  return out;
}

TEST(DiscoverySelect, Table) {
  const std::vector<DeviceDescriptor> devices = {
      probed("U1", "F1", "left", FirmwareType::StandardArm),  // firmware serial differs from USB
      probed("U2", "", "right", FirmwareType::CobotArm),      // no firmware serial: USB one counts
      unprobed("U3"),
      probed("U4", "F4", "left", FirmwareType::MobileArm, DeviceCompatibility::ProtocolMismatch),
      probed("U5", "F5", "bad", FirmwareType::StandardArm, DeviceCompatibility::ProbeFailed),
      probed("U6", "F6", "odd", FirmwareType::StandardArm, DeviceCompatibility::IdentityMismatch),
  };
  const auto by = [](std::optional<std::string> serial, std::optional<std::string> name,
                     std::optional<FirmwareType> type) {
    DeviceSelector s;
    s.serial_number = std::move(serial);
    s.custom_name = std::move(name);
    s.firmware_type = type;
    return s;
  };
  const auto none = std::nullopt;
  const struct {
    const char* what;
    DeviceSelector selector;
    DiscoveryError error;
    std::vector<std::string> matches;
  } cases[] = {
      {"firmware serial of a probed device",
       by("F1", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"USB serial hidden by the firmware one",
       by("U1", none, none),
       DiscoveryError::DeviceNotFound,
       {}},
      {"USB serial when the firmware has none",
       by("U2", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U2"}},
      {"USB serial of an unprobed device",
       by("U3", none, none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U3"}},
      {"serial is exact", by("U", none, none), DiscoveryError::DeviceNotFound, {}},
      {"incompatible devices never match",
       by("F4", none, none),
       DiscoveryError::DeviceNotFound,
       {}},
      {"custom name skips unprobed and incompatible",
       by(none, "left", none),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"firmware type",
       by(none, none, FirmwareType::CobotArm),
       DiscoveryError::None,
       {"usb://2fe3:5156/U2"}},
      {"firmware type of no compatible device",
       by(none, none, FirmwareType::MobileArm),
       DiscoveryError::DeviceNotFound,
       {}},
      {"every criterion must hold", by("F1", "right", none), DiscoveryError::DeviceNotFound, {}},
      {"all three together",
       by("F1", "left", FirmwareType::StandardArm),
       DiscoveryError::None,
       {"usb://2fe3:5156/U1"}},
      {"empty selector: ambiguous",
       by(none, none, none),
       DiscoveryError::MultipleMatches,
       {"usb://2fe3:5156/U1", "usb://2fe3:5156/U2", "usb://2fe3:5156/U3"}},
      {"empty serial", by("", none, none), DiscoveryError::InvalidSelector, {}},
      {"empty custom name",
       by(none, "", FirmwareType::StandardArm),
       DiscoveryError::InvalidSelector,
       {}},
  };
  for (const auto& c : cases) {
    const SelectionResult r = selectDevice(devices, c.selector);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(urisOf(r.matches), c.matches) << c.what;
    EXPECT_EQ(r.device.has_value(), c.error == DiscoveryError::None) << c.what;
    if (r.device) {
      EXPECT_EQ(r.device->uri, c.matches.front()) << c.what;
    }
  }
}

TEST(DiscoverySelect, EmptySelectorPicksTheOnlyUsableDevice) {
  const std::vector<DeviceDescriptor> devices = {
      probed("U4", "F4", "x", FirmwareType::StandardArm, DeviceCompatibility::ProtocolMismatch),
      unprobed("U3"),
  };
  const SelectionResult r = selectDevice(devices, DeviceSelector{});
  ASSERT_TRUE(r.device.has_value());
  EXPECT_EQ(r.device->serial_number, "U3");
  EXPECT_EQ(r.error, DiscoveryError::None);

  // No device at all: any valid selector finds nothing; an invalid one is still invalid.
  EXPECT_EQ(selectDevice({}, DeviceSelector{}).error, DiscoveryError::DeviceNotFound);
  EXPECT_EQ(selectDevice({}, DeviceSelector::bySerial("X")).error, DiscoveryError::DeviceNotFound);
  EXPECT_EQ(selectDevice({}, DeviceSelector::byCustomName("")).error,
            DiscoveryError::InvalidSelector);
}

}  // namespace
}  // namespace tavrel
