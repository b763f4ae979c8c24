// The module entry: the interpreter checks, the multi-phase definition and its create and exec
// steps, and the registration body that fills the module once per interpreter.
#include <pybind11/pybind11.h>

#include <exception>

#include "python/registration.h"
#include "python/version_check.h"

namespace tavrel::python {
namespace {

constexpr char kBuiltFor[] =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

constexpr char kModuleDoc[] = "zodirorur Python bindings \u2014 variable-frequency arm control SDK";

void registerPythonApi(py::module_& m) {
  m.doc() = kModuleDoc;
  registerExceptions(m);
  registerEnums(m);
  registerDeviceRecords(m);
  registerDiscovery(m);
  registerStateRecords(m);
  registerArm(m);
  registerDiagnosticsRecords(m);
  registerCommandRecords(m);
  registerActiveControls(m);
  registerModel(m);
  registerGripper(m);
}

// A pending Python error becomes the cause of "initialization failed"; any other native
// exception gives its own text.
void setImportErrorFromCurrentException() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
}

// The registry key: the module name being imported, as a str (any other object through str()).
py::str moduleKey(const py::object& name) {
  return py::str(name);
}

PyObject* createModule(PyObject* spec, PyModuleDef*) {
  try {
    py::object name = py::getattr(spec, "name", py::none());
    if (name.is_none()) {
      py::set_error(PyExc_ImportError, "module spec is missing a name");
      return nullptr;
    }
    py::str key = moduleKey(name);
    if (PyObject* cached = py::detail::get_cached_module(key))
      return py::handle(cached).inc_ref().ptr();
    return PyModule_NewObject(key.ptr());
  } catch (...) {
    setImportErrorFromCurrentException();
  }
  return nullptr;
}

int execModule(PyObject* module) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    py::str key = moduleKey(m.attr("__spec__").attr("name"));
    if (py::detail::get_cached_module(key) == nullptr) {
      registerPythonApi(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (...) {
    setImportErrorFromCurrentException();
  }
  return -1;
}

PyModuleDef_Slot* moduleSlots() {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&createModule)},
      {Py_mod_exec, reinterpret_cast<void*>(&execModule)},
#ifdef Py_mod_multiple_interpreters
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
      {0, nullptr},
  };
  return slots;
}

}  // namespace
}  // namespace tavrel::python

extern "C" PYBIND11_EXPORT PyObject* PyInit__pytavrel();

extern "C" PYBIND11_EXPORT PyObject* PyInit__pytavrel() {
  using namespace tavrel::python;
  const char* running = Py_GetVersion();
  if (!interpreterVersionMatches(kBuiltFor, running)) {
    py::set_error(PyExc_ImportError, versionMismatchMessage(kBuiltFor, running).c_str());
    return nullptr;
  }
#ifndef Py_mod_multiple_interpreters
  // Interpreters before 3.12 have no slot to declare this; refuse every sub-interpreter here.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    py::set_error(PyExc_ImportError,
                  "module _pytavrel does not support loading in subinterpreters");
    return nullptr;
  }
#endif
  try {
    py::detail::ensure_internals();
    static PyModuleDef def{
        PyModuleDef_HEAD_INIT, "_pytavrel", nullptr, 0,       nullptr,
        moduleSlots(),         nullptr,     nullptr, nullptr,
    };
    return PyModuleDef_Init(&def);
  } catch (...) {
    setImportErrorFromCurrentException();
  }
  return nullptr;
}
