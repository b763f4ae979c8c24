// Test support only: throws the SDK's exceptions and hands out descriptors, so that the
// translators and the record classes of _pytavrel can be exercised without a device. Import
// _pytavrel first: the translators and classes are registered there and shared.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sdk/exceptions.h"
#include "sdk/records.h"

namespace py = pybind11;

namespace {

[[noreturn]] void throwNative(const std::string& kind, const std::string& message) {
  if (kind == "Exception") throw tavrel::Exception(message);
  if (kind == "NetworkException")
    throw tavrel::NetworkException(message, std::make_error_code(std::errc::io_error));
  if (kind == "ProtocolException") throw tavrel::ProtocolException(message);
  if (kind == "IncompatibleVersionException") throw tavrel::IncompatibleVersionException(message);
  if (kind == "CommandException") throw tavrel::CommandException(message);
  if (kind == "ControlException") throw tavrel::ControlException(message);
  if (kind == "InvalidOperationException") throw tavrel::InvalidOperationException(message);
  if (kind == "RealtimeException") throw tavrel::RealtimeException(message);
  if (kind == "runtime_error") throw std::runtime_error(message);
  if (kind == "invalid_argument") throw std::invalid_argument(message);
  if (kind == "out_of_range") throw std::out_of_range(message);
  if (kind == "overflow_error") throw std::overflow_error(message);
  if (kind == "bad_alloc") throw std::bad_alloc();
  throw std::logic_error("unknown kind " + kind);
}

// A descriptor as discovery makes it; with `probed`, carrying an identity read by a probe.
tavrel::DeviceDescriptor descriptor(bool probed, const std::string& usb_serial,
                                    const std::string& fw_serial) {
  tavrel::DeviceDescriptor d;
  d.vendor_id = 0x2FE3;
  d.product_id = 0x5156;
  d.bus_number = 3;
  d.device_address = 17;
  d.port_path = {1, 4, 255};
  d.manufacturer = "Maker";
  d.product = "Arm";
  d.serial_number = usb_serial;
  d.usb_display_name = "Arm";
  d.uri = "usb://2fe3:5156/" + usb_serial;
  d.display_name = "Arm";
  if (probed) {
    tavrel::DeviceInfo info;
    info.protocol_version = {0, 0, 4};
    info.fw_version = {1, 2, 3};
    info.board_name = "board";
    info.custom_name = "left";
    info.fw_type = tavrel::FirmwareType::CobotArm;
    info.serial_number = fw_serial;
    d.device_info = info;
    d.access = tavrel::DeviceAccessStatus::Ready;
    d.compatibility = tavrel::DeviceCompatibility::Compatible;
  } else {
    d.access = tavrel::DeviceAccessStatus::Busy;
    d.compatibility = tavrel::DeviceCompatibility::ProbeFailed;
    d.error_message = "USB interface is busy";
  }
  return d;
}

}  // namespace

PYBIND11_MODULE(_pytavrel_testing, m) {
  m.def("throw_native", &throwNative, py::arg("kind"), py::arg("message"));
  // The cheapest bound call, for the benchmark's baseline.
  m.def("noop", [] {});
  m.def("descriptor", &descriptor, py::arg("probed"), py::arg("usb_serial"), py::arg("fw_serial"));
}
