/*
 * Builds new numpy results from native floats and checks array inputs before native code reads
 * them. Command-record inputs go through numpy's safe-cast conversion into a C-contiguous float32
 * array; model inputs, already converted by the argument caster, are only length-checked. Both
 * paths share throwTooShort, so their ValueError texts match.
 */
#include "python/arrays.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tavrel::python {
namespace {

[[noreturn]] void throwTooShort(const char* name, std::size_t need, py::ssize_t got) {
  char text[128];
  // A very long name is cut to fit the 128-byte buffer rather than overflowing it.
  std::snprintf(text, sizeof text, "%s: expected at least %zu values, got %zd", name, need, got);
  throw py::value_error(text);
}

}  // namespace

py::array_t<float> newFloatArray(const float* data, std::size_t n) {
  return py::array_t<float>(static_cast<py::ssize_t>(n), data);
}

void assignSafeFloat32(py::handle value, float* out, std::size_t n, const char* name) {
  auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(value.ptr())) {
    throw py::type_error(std::string(name) + ": expected a numpy array of float32, got " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  // Safe casting only (no force flag): numpy itself refuses float64 and 32/64-bit integers.
  const int flags = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                    py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                    py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_;
  // The dtype reference is released because PyArray_FromAny steals it.
  PyObject* converted = api.PyArray_FromAny_(value.ptr(), py::dtype::of<float>().release().ptr(), 0,
                                             0, flags, nullptr);
  if (converted == nullptr) throw py::error_already_set();
  auto array = py::reinterpret_steal<py::array>(converted);
  // size counts every element across all dimensions, so a 2x3 array satisfies n = 6.
  if (array.size() < static_cast<py::ssize_t>(n)) throwTooShort(name, n, array.size());
  // out is written only after every check has passed.
  std::memcpy(out, array.data(), n * sizeof(float));
}

const float* requireElements(const ForcedFloat32& values, std::size_t n, const char* name) {
  if (values.size() < static_cast<py::ssize_t>(n)) throwTooShort(name, n, values.size());
  return values.data();
}

}  // namespace tavrel::python
