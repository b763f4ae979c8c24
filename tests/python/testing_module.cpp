// Test support only: throws the SDK's exceptions and hands out descriptors, so that the
// translators and the record classes of _pytavrel can be exercised without a device. Import
// _pytavrel first: the translators and classes are registered there and shared.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sdk/exceptions.h"
#include "link/records/records.h"
#include "sim/sim_arm.h"

namespace py = pybind11;

namespace {

// Maps a kind name to one thrown exception; every path throws, which keeps [[noreturn]] true. A
// name that matches none, or differs only in case, falls through to std::logic_error carrying the
// unknown kind, so a mistyped kind in a test shows up as that error.
[[noreturn]] void throwNative(const std::string& kind, const std::string& message) {
  if (kind == "Exception") throw tavrel::Exception(message);
  // The only kind built with an error code as well as the message: std::errc::io_error.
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
  // std::bad_alloc takes no message, so `message` is dropped for this kind.
  if (kind == "bad_alloc") throw std::bad_alloc();
  throw std::logic_error("unknown kind " + kind);
}

// A descriptor as discovery makes it; with `probed`, carrying an identity read by a probe.
tavrel::DeviceDescriptor descriptor(bool probed, const std::string& usb_serial,
                                    const std::string& fw_serial) {
  // Every field is set from literals except the two serial numbers, so two calls differ only in
  // those and in `probed`.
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
    // The firmware's serial comes from fw_serial, not usb_serial, so the two identities can be
    // given different values.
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

// The simulated arm, run in this process on its own thread over UDP loopback or as a serial
// device on a pseudo-terminal, so that tests see what the device received. Its thread never
// enters Python.
py::dict requestDict(const tavrel::sim::RequestRecord& r) {
  // Copies each record field into a dict key of the same name; `name` goes out as bytes, so
  // pybind11 does not decode it as UTF-8 and arbitrary bytes reach the test unchanged.
  py::dict d;
  d["type"] = r.type;
  d["lease_duration_ms"] = r.lease_duration_ms;
  d["has_lease_id"] = r.has_lease_id;
  d["lease_id"] = r.lease_id;
  d["joint"] = r.joint;
  d["mode"] = r.mode;
  d["name"] = py::bytes(r.name);
  return d;
}

// The same one-to-one mapping for a streamed command record, giving the commands() list its dict
// entries.
py::dict commandDict(const tavrel::sim::CommandRecord& c) {
  py::dict d;
  d["type"] = c.type;
  d["command_seq"] = c.command_seq;
  d["lease_id"] = c.lease_id;
  d["period_us"] = c.period_us;
  d["host_timestamp_us"] = c.host_timestamp_us;
  d["first_value"] = c.first_value;
  d["q"] = c.q;
  return d;
}

void bindSim(py::module_& m) {
  using tavrel::sim::SimArm;
  using tavrel::sim::SimArmConfig;
  // py::dynamic_attr lets Python code attach its own attributes to a SimArm instance. The factory
  // fills only these six config fields and leaves the rest of SimArmConfig at its defaults; the
  // returned unique_ptr hands ownership of the arm to the Python object.
  py::class_<SimArm>(m, "SimArm", py::dynamic_attr())
      .def(py::init([](std::uint16_t host_port, std::uint64_t capabilities, double state_rate_hz,
                       const std::string& serial_number, std::uint32_t firmware_period_us,
                       double diag_rate_hz) {
             SimArmConfig config;
             config.host_port = host_port;
             config.capabilities = capabilities;
             config.state_rate_hz = state_rate_hz;
             config.serial_number = serial_number;
             config.settings.firmware_period_us = firmware_period_us;
             config.diag_rate_hz = diag_rate_hz;
             return std::make_unique<SimArm>(config);
           }),
           py::arg("host_port") = 0, py::arg("capabilities") = 0x7F, py::arg("state_rate_hz") = 0.0,
           py::arg("serial_number") = "SIM-0001", py::arg("firmware_period_us") = 2000,
           py::arg("diag_rate_hz") = 0.0)
      .def("start", &SimArm::start)
      .def("serve_next_host", &SimArm::serveNextHost, py::arg("timeout_ms"), py::arg("pid") = 0)
      .def("start_serial", &SimArm::startSerial, py::arg("port_name"))
      .def("unplug", &SimArm::unplug)
      .def("replug", &SimArm::replug)
      .def("stop", &SimArm::stop)
      .def(
          "set_reply",
          [](SimArm& arm, std::uint16_t type, std::int32_t status, bool silent,
             std::uint32_t delay_ms) {
            // Only status, silent and delay_ms are exposed; any other Reply field keeps its
            // default.
            tavrel::sim::Reply reply;
            reply.status = status;
            reply.silent = silent;
            reply.delay_ms = delay_ms;
            arm.setReply(type, reply);
          },
          py::arg("type"), py::arg("status") = 0, py::arg("silent") = false,
          py::arg("delay_ms") = 0)
      .def("set_state_rate", &SimArm::setStateRate)
      .def("burst_states", &SimArm::burstStates)
      .def("states_sent", &SimArm::statesSent)
      .def("sent_state_q", &SimArm::sentStateQ)
      .def("clear_records", &SimArm::clearRecords)
      .def("requests",
           [](const SimArm& arm) {
             // Builds a new list of new dicts on every call from the arm's current record, so a
             // test holds a snapshot that later traffic does not change.
             py::list out;
             for (const auto& r : arm.requests()) out.append(requestDict(r));
             return out;
           })
      .def("commands", [](const SimArm& arm) {
        py::list out;
        for (const auto& c : arm.commands()) out.append(commandDict(c));
        return out;
      });
}

}  // namespace

PYBIND11_MODULE(_pytavrel_testing, m) {
  // When the thrown C++ exception leaves the bound call, pybind11 runs the registered translators,
  // so a test sees the Python exception each kind becomes.
  m.def("throw_native", &throwNative, py::arg("kind"), py::arg("message"));
  // The cheapest bound call, for the benchmark's baseline.
  m.def("noop", [] {});
  bindSim(m);
  // All three arguments are required, so a test picks the probed or unprobed shape explicitly.
  m.def("descriptor", &descriptor, py::arg("probed"), py::arg("usb_serial"), py::arg("fw_serial"));
}
