// The arm model. Inputs are forced to contiguous float32 (a float32 C-ordered array is used
// without a copy); each call returns a new one-dimensional float32 array.
#include "model/model.h"

#include "python/arrays.h"
#include "python/registration.h"

namespace tavrel::python {
namespace {

using ArmModel = Model<VintoralTraits>;

// The expected element count passed to requireElements for every q and dq.
constexpr std::size_t kJoints = 6;
// The expected element count for g_vec: three components.
constexpr std::size_t kGravity = 3;

// Calls a kernel with a two-slot argument table and a one-slot result table, passing null, null
// and 0 for the remaining parameters. b stays null for the single-input kernels. n must equal the
// kernel's output size: 36 for a 6x6 matrix, 6 for one value per joint.
py::array_t<float> runKernel(ModelKernel kernel, py::ssize_t n, const float* a,
                             const float* b = nullptr) {
  py::array_t<float> out(n);
  const float* arg[2] = {a, b};
  float* res[1] = {out.mutable_data()};
  kernel(arg, res, nullptr, nullptr, 0);
  return out;
}

}  // namespace

void registerModel(py::module_& m) {
  py::class_<ArmModel>(m, "Model")
      .def(py::init<>())
      .def(
          "fk",
          [](const ArmModel& model, const ForcedFloat32& q) {
            const float* qp = requireElements(q, kJoints, "q");
            // 16 floats form the 4x4 pose, column-major, matching the layout of ArmState.O_T_EE.
            py::array_t<float> out(16);
            // fk is the only kernel called on the model instance; the others are taken by address
            // as ModelKernel function pointers and need no object.
            model.fkKernel(qp, out.mutable_data());
            return out;
          },
          py::arg("q"))
      .def(
          "zero_jacobian",
          [](const ArmModel&, const ForcedFloat32& q) {
            // 36 = 6 rows x 6 joints.
            return runKernel(&ArmModel::zeroJacobianKernel, 36, requireElements(q, kJoints, "q"));
          },
          py::arg("q"))
      .def(
          "body_jacobian",
          [](const ArmModel&, const ForcedFloat32& q) {
            return runKernel(&ArmModel::bodyJacobianKernel, 36, requireElements(q, kJoints, "q"));
          },
          py::arg("q"))
      .def(
          "mass",
          [](const ArmModel&, const ForcedFloat32& q) {
            return runKernel(&ArmModel::massKernel, 36, requireElements(q, kJoints, "q"));
          },
          py::arg("q"))
      .def(
          "gravity",
          [](const ArmModel&, const ForcedFloat32& q, const ForcedFloat32& g_vec) {
            const float* qp = requireElements(q, kJoints, "q");
            const float* gp = requireElements(g_vec, kGravity, "g_vec");
            // Six outputs, one per joint; gp fills the second argument slot.
            return runKernel(&ArmModel::gravityKernel, 6, qp, gp);
          },
          py::arg("q"), py::arg("g_vec"))
      .def(
          "coriolis",
          [](const ArmModel&, const ForcedFloat32& q, const ForcedFloat32& dq) {
            const float* qp = requireElements(q, kJoints, "q");
            const float* dqp = requireElements(dq, kJoints, "dq");
            return runKernel(&ArmModel::coriolisKernel, 6, qp, dqp);
          },
          py::arg("q"), py::arg("dq"));
}

}  // namespace tavrel::python
