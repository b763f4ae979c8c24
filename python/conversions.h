// Argument conversions of our own on top of the binding library's.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

namespace tavrel::python {

// A fixed-length list value. It converts like the array it wraps (a sequence of exactly the
// right length, generators and sets first turned into a tuple, str and bytes refused) and in
// addition refuses bytearray, whose items would otherwise pass as small integers.
template <typename A>
struct FixedList {
  A value{};
};

}  // namespace tavrel::python

namespace pybind11::detail {

template <typename A>
struct type_caster<tavrel::python::FixedList<A>> {
  PYBIND11_TYPE_CASTER(tavrel::python::FixedList<A>, make_caster<A>::name);

  bool load(handle src, bool convert) {
    if (PyByteArray_Check(src.ptr())) return false;
    make_caster<A> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<A&&>(std::move(inner));
    return true;
  }

  static handle cast(const tavrel::python::FixedList<A>& src, return_value_policy policy,
                     handle parent) {
    return make_caster<A>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail
