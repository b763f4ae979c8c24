// Argument conversions of our own on top of the binding library's. registration.h includes this
// header, so every file that binds a class sees the same casters.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "model/model.h"
#include "sdk/arm.h"
#include "link/records/records.h"

namespace tavrel::python {

namespace py = pybind11;

// A fixed-length list value: a sequence of exactly the right length (generators, sets, dictionary
// views, map and zip objects too), never str, bytes or bytearray. The value is read once, into a
// tuple, and only that tuple is checked and converted, so a sequence that changes its length or
// raises while it is read is refused with TypeError and the target stays as it was.
template <typename A>
struct FixedList {
  A value{};
};

// An unsigned integer: a Python int or an object with __index__, within the type's range.
// Floats, numpy floats, Decimal, Fraction and objects with only __int__ are refused.
template <typename T>
struct Unsigned {
  T value{};
};

// Text: a str (stored as UTF-8), or bytes or a bytearray that hold valid UTF-8 (stored
// unchanged). Anything a str getter could not give back is refused.
struct Text {
  std::string value;
};

// Text or None (empty).
struct OptionalText {
  std::optional<std::string> value;
};

// A read-write field whose assignment converts through `Input` (Unsigned<T> or OptionalText).
template <typename Input, typename C, typename T>
void defConverted(py::class_<C>& c, const char* name, T C::*field) {
  static_assert(std::is_same_v<decltype(Input::value), T>, "the input must hold the field's type");
  c.def_property(
      name, [field](const C& r) -> const T& { return r.*field; },
      [field](C& r, const Input& v) { r.*field = v.value; });
}

// Classes without a constructor: calling the class or its __new__ raises TypeError.
template <typename C>
void refuseNew(py::class_<C>& c) {
  c.def_static("__new__", [](py::handle cls, const py::args&, const py::kwargs&) -> py::object {
    const std::string name =
        PyType_Check(cls.ptr())
            ? py::detail::get_fully_qualified_tp_name(reinterpret_cast<PyTypeObject*>(cls.ptr()))
            : std::string("object");
    throw py::type_error(name + ": No constructor defined!");
  });
}

// Every class and enum the module binds. An instance made by __new__ without __init__ holds no
// native object; the casters of these types refuse it (TypeError), so no method, property or
// argument ever reaches native code with one.
template <typename T, typename... Bound>
constexpr bool kOneOf = (std::is_same_v<T, Bound> || ...);

template <typename T>
constexpr bool kBound =
    kOneOf<T, ControllerMode, FirmwareType, DeviceAccessStatus, DeviceCompatibility,
           ArmConnectionState, BusState, MotorRegister, Version, DeviceInfo, DeviceDescriptor,
           DeviceSelector, TorqueFoldParameters, JointLimits, DeviceSettings, Duration, ArmState,
           ArmControl, Arm, JointDiagnostics, GripperDiagnostics, ArmDiagnostics, JointMIT,
           JointPosVel, JointVel, JointPVT, CartesianPose, CartesianVelocities,
           ActiveControl<JointMIT>, ActiveControl<JointPosVel>, ActiveControl<JointVel>,
           ActiveControl<JointPVT>, ActiveControl<CartesianPose>,
           ActiveControl<CartesianVelocities>, Model<VintoralTraits>, GripperState, Gripper>;

// False only for an instance of the class `type` whose native object was never made. Anything
// else (None, other types) is left to the library's caster.
inline bool nativeObjectMade(py::handle src, const py::detail::type_info* type) {
  if (type == nullptr || !PyObject_TypeCheck(src.ptr(), type->type)) return true;
  auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
  const py::detail::value_and_holder v_h = inst->get_value_and_holder(type, false);
  return v_h && v_h.value_ptr() != nullptr;
}

}  // namespace tavrel::python

namespace pybind11::detail {

// Our enums take the guarded caster below instead of the library's enum caster.
template <typename T>
struct type_caster_enum_type_enabled<T, enable_if_t<tavrel::python::kBound<T>>> : std::false_type {
};

template <typename T>
using bound_caster_base =
    conditional_t<std::is_enum_v<T>, type_caster_enum_type<T>, type_caster_base<T>>;

template <typename T>
class type_caster<T, enable_if_t<tavrel::python::kBound<T>>> : public bound_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    if (!tavrel::python::nativeObjectMade(src, get_type_info(typeid(T)))) return false;
    return bound_caster_base<T>::load(src, convert);
  }
};

template <typename A>
struct type_caster<tavrel::python::FixedList<A>> {
  PYBIND11_TYPE_CASTER(tavrel::python::FixedList<A>, make_caster<A>::name);

  bool load(handle src, bool convert) {
    using Item = typename A::value_type;
    if (PyByteArray_Check(src.ptr()) || !object_is_convertible_to_std_vector(src)) return false;
    // Without conversion only a sequence: a generator read here could not be read again.
    if (!convert && PySequence_Check(src.ptr()) == 0) return false;
    auto items = reinterpret_steal<object>(PySequence_Tuple(src.ptr()));
    if (!items) {
      PyErr_Clear();
      return false;
    }
    if (PyTuple_GET_SIZE(items.ptr()) != static_cast<Py_ssize_t>(std::tuple_size_v<A>))
      return false;
    A out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      make_caster<Item> item;
      if (!item.load(PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)), convert)) {
        PyErr_Clear();
        return false;
      }
      out[i] = cast_op<Item&&>(std::move(item));
    }
    value.value = out;
    return true;
  }

  static handle cast(const tavrel::python::FixedList<A>& src, return_value_policy policy,
                     handle parent) {
    return make_caster<A>::cast(src.value, policy, parent);
  }
};

template <typename T>
struct type_caster<tavrel::python::Unsigned<T>> {
  PYBIND11_TYPE_CASTER(tavrel::python::Unsigned<T>, const_name("int"));

  bool load(handle src, bool) {
    if (!src) return false;
    auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred() != nullptr) {  // negative, or beyond 64 bits
      PyErr_Clear();
      return false;
    }
    if (v > std::numeric_limits<T>::max()) return false;
    value.value = static_cast<T>(v);
    return true;
  }

  static handle cast(const tavrel::python::Unsigned<T>& src, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(src.value);
  }
};

template <>
struct type_caster<tavrel::python::Text> {
  PYBIND11_TYPE_CASTER(tavrel::python::Text, const_name("str"));

  bool load(handle src, bool) {
    if (!src) return false;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(src.ptr())) {
      data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);  // fails for lone surrogates
    } else if (PyBytes_Check(src.ptr())) {
      data = PyBytes_AS_STRING(src.ptr());
      size = PyBytes_GET_SIZE(src.ptr());
      if (!validUtf8(data, size)) return false;
    } else if (PyByteArray_Check(src.ptr())) {
      data = PyByteArray_AS_STRING(src.ptr());
      size = PyByteArray_GET_SIZE(src.ptr());
      if (!validUtf8(data, size)) return false;
    } else {
      return false;
    }
    if (data == nullptr) {
      PyErr_Clear();
      return false;
    }
    value.value.assign(data, static_cast<std::size_t>(size));
    return true;
  }

  static handle cast(const tavrel::python::Text& src, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(src.value, policy, parent);
  }

 private:
  // The same strict decoding the str getters use.
  static bool validUtf8(const char* data, Py_ssize_t size) {
    auto decoded = reinterpret_steal<object>(PyUnicode_DecodeUTF8(data, size, "strict"));
    if (decoded) return true;
    PyErr_Clear();
    return false;
  }
};

template <>
struct type_caster<tavrel::python::OptionalText> {
  PYBIND11_TYPE_CASTER(tavrel::python::OptionalText, const_name("str | None"));

  bool load(handle src, bool convert) {
    if (!src) return false;
    if (src.is_none()) {
      value.value.reset();
      return true;
    }
    make_caster<tavrel::python::Text> text;
    if (!text.load(src, convert)) return false;
    value.value = std::move(cast_op<tavrel::python::Text&>(text).value);
    return true;
  }

  static handle cast(const tavrel::python::OptionalText& src, return_value_policy policy,
                     handle parent) {
    return make_caster<std::optional<std::string>>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail
