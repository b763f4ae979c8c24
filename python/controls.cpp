// Command records, the control handles, the gripper's state record and the gripper.
// Array properties are stored inside the record; assignment accepts numpy arrays that cast
// safely to float32 and copies their first N values in row-major order.
#include <array>
#include <cstddef>

#include "python/arrays.h"
#include "python/registration.h"
#include "sdk/arm.h"
#include "link/records/records.h"

namespace tavrel::python {
namespace {

// The getter returns a new array, so rec.q[0] = 1 changes only that copy, never the record; only
// assigning the whole property writes through.
template <typename R, std::size_t N>
void defCommandArray(py::class_<R>& c, const char* name, std::array<float, N> R::*field,
                     const char* doc = nullptr) {
  c.def_property(
      name, [field](const R& r) { return newFloatArray(r.*field); },
      [field, name](R& r, py::handle value) {
        // Staging keeps the field as it was if conversion or the length check throws.
        std::array<float, N> staged;
        assignSafeFloat32(value, staged.data(), N, name);
        // The field is replaced in one step, only after all N values were read.
        r.*field = staged;
      },
      doc);
}

template <typename R>
py::class_<R> commandRecord(py::module_& m, const char* name) {
  py::class_<R> c(m, name);
  c.def(py::init<>());
  return c;
}

// Each handle class is bound once for each record type, and write_once takes only the matching
// record.
template <typename T>
void defHandle(py::module_& m, const char* name) {
  // No constructor: handles come only from the start methods. Each owns its native handle and
  // with it a share of the connection.
  py::class_<ActiveControl<T>> handle(m, name);
  refuseNew(handle);
  // The command record reaches write_once through the guarded caster, so an uninitialized record
  // is refused with TypeError.
  handle.def("read_once", &ActiveControl<T>::readOnce)
      .def("write_once", &ActiveControl<T>::writeOnce, py::arg("command"));
}

}  // namespace

void registerCommandRecords(py::module_& m) {
  // N is deduced from each field's std::array, so the accepted lengths always match the record
  // definitions.
  auto mit = commandRecord<JointMIT>(m, "JointMIT");
  defCommandArray(mit, "q", &JointMIT::q);
  defCommandArray(mit, "dq", &JointMIT::dq);
  defCommandArray(mit, "tau", &JointMIT::tau);
  defCommandArray(mit, "kp", &JointMIT::kp);
  defCommandArray(mit, "kd", &JointMIT::kd);
  // Flags use the library's bool conversion, not the float32 path.
  mit.def_readwrite("firmware_gravity", &JointMIT::firmware_gravity)
      .def_readwrite("motion_finished", &JointMIT::motion_finished);

  auto posvel = commandRecord<JointPosVel>(m, "JointPosVel");
  defCommandArray(posvel, "q", &JointPosVel::q);
  defCommandArray(posvel, "dq", &JointPosVel::dq);
  posvel.def_readwrite("motion_finished", &JointPosVel::motion_finished);

  auto vel = commandRecord<JointVel>(m, "JointVel");
  defCommandArray(vel, "dq", &JointVel::dq);
  vel.def_readwrite("motion_finished", &JointVel::motion_finished);

  auto pvt = commandRecord<JointPVT>(m, "JointPVT");
  defCommandArray(pvt, "q", &JointPVT::q);
  defCommandArray(pvt, "dq_limit", &JointPVT::dq_limit);
  defCommandArray(pvt, "current_limit_norm", &JointPVT::current_limit_norm);
  pvt.def_readwrite("motion_finished", &JointPVT::motion_finished);

  // Example: a row-major matrix M copied as-is puts the translation M[0][3] at index 3 (column 0,
  // row 3), not at index 12, where column 3 starts.
  auto pose = commandRecord<CartesianPose>(m, "CartesianPose");
  defCommandArray(pose, "T", &CartesianPose::T,
                  "Target pose, 4x4 column-major: element 4*column + row, as Model.fk. An "
                  "assigned array is copied in row-major order, so pass the matrix transposed "
                  "(or flattened with order='F').");
  defCommandArray(pose, "kp", &CartesianPose::kp);
  defCommandArray(pose, "kd", &CartesianPose::kd);
  pose.def_readwrite("motion_finished", &CartesianPose::motion_finished);

  auto twist = commandRecord<CartesianVelocities>(m, "CartesianVelocities");
  defCommandArray(twist, "v", &CartesianVelocities::v);
  defCommandArray(twist, "kp", &CartesianVelocities::kp);
  defCommandArray(twist, "kd", &CartesianVelocities::kd);
  twist.def_readwrite("motion_finished", &CartesianVelocities::motion_finished);
}

void registerActiveControls(py::module_& m) {
  // Registered beside the records, so start methods can return these handles.
  defHandle<JointMIT>(m, "ActiveJointMIT");
  defHandle<JointPosVel>(m, "ActiveJointPosVel");
  defHandle<JointVel>(m, "ActiveJointVel");
  defHandle<JointPVT>(m, "ActiveJointPVT");
  defHandle<CartesianPose>(m, "ActiveCartesianPose");
  defHandle<CartesianVelocities>(m, "ActiveCartesianVelocities");
}

void registerGripper(py::module_& m) {
  // Only the state record gets a Python constructor; its fields are read-only to Python.
  py::class_<GripperState>(m, "GripperState")
      .def(py::init<>())
      .def_readonly("q", &GripperState::q)
      .def_readonly("dq", &GripperState::dq)
      .def_readonly("tau", &GripperState::tau);

  // Reached only through Arm.gripper, a view that keeps its Arm alive.
  py::class_<Gripper> gripper(m, "Gripper");
  // Gripper() raises TypeError like the other handle classes.
  refuseNew(gripper);
  gripper.def("read_once", &Gripper::readOnce)
      .def("start_joint_mit_control", &Gripper::startJointMITControl);
}

}  // namespace tavrel::python
