// Float arrays across the boundary. Results are always new one-dimensional float32 arrays;
// inputs are read only up to the count the caller needs and refused when shorter.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace tavrel::python {

namespace py = pybind11;

// A new one-dimensional float32 array holding a copy of `n` floats.
py::array_t<float> newFloatArray(const float* data, std::size_t n);

template <std::size_t N>
py::array_t<float> newFloatArray(const std::array<float, N>& values) {
  return newFloatArray(values.data(), N);
}

// Command-record assignment: `value` must be a numpy array that casts safely to float32. Its
// first `n` elements in row-major order are copied into `out`. Raises TypeError for anything
// that is not an array and the TypeError of numpy for an unsafe dtype, ValueError for fewer than
// `n` elements; `out` is left unchanged on every failure.
void assignSafeFloat32(py::handle value, float* out, std::size_t n, const char* name);

// Model inputs: any array-like value forced to contiguous float32 by the argument conversion.
using ForcedFloat32 = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The data of a converted input that must hold at least `n` elements; ValueError otherwise.
const float* requireElements(const ForcedFloat32& values, std::size_t n, const char* name);

}  // namespace tavrel::python
