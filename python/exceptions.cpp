// The six exception classes. Each translator goes to the front of the shared list, so the
// classes registered later are tried first and the family's base, registered first, catches
// what has no class of its own (ProtocolException, IncompatibleVersionException).
#include "python/registration.h"
#include "sdk/exceptions.h"

namespace tavrel::python {

void registerExceptions(py::module_& m) {
  py::register_exception<tavrel::Exception>(m, "Exception", PyExc_RuntimeError);
  py::register_exception<NetworkException>(m, "NetworkException", PyExc_RuntimeError);
  py::register_exception<ControlException>(m, "ControlException", PyExc_RuntimeError);
  py::register_exception<CommandException>(m, "CommandException", PyExc_RuntimeError);
  py::register_exception<InvalidOperationException>(m, "InvalidOperationException",
                                                    PyExc_RuntimeError);
  py::register_exception<RealtimeException>(m, "RealtimeException", PyExc_RuntimeError);
}

}  // namespace tavrel::python
