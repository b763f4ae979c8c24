// Kinematics and dynamics of the six-joint arm as stateless straight-line kernels.
//
// Joint angles q are six floats in radians (q[0] is joint 1). Outputs:
//   fkKernel            16 floats: flange pose in the base frame, 4x4 column-major
//                       (element 4*col + row); 3, 7, 11 are exactly 0 and 15 exactly 1.
//   zeroJacobianKernel  36 floats: flange Jacobian in base axes, row-major (6*row + col),
//                       rows vx vy vz wx wy wz, column j for joint j+1. Never reads q[5].
//   bodyJacobianKernel  36 floats: the same Jacobian in flange axes. Never reads q[0].
//   massKernel          36 floats: joint-space mass matrix M(q), row-major, symmetric bit
//                       for bit. Never reads q[0].
//   gravityKernel       6 floats: torques holding the arm against gravity g (arg[1], three
//                       floats in m/s^2, base axes; (0, 0, -9.81) for an upright base).
//   coriolisKernel      6 floats: Coriolis and centrifugal torques c(q, dq), dq in arg[1].
//                       Never reads q[0].
//
// Kernel form: arg holds the input pointers (arg[0] = q, arg[1] = g or dq), res[0] the output.
// The int work pointer, float work pointer and memory slot are never read. A null arg or a
// null input pointer reads as zeros; a null res or res[0] writes nothing. Every kernel returns
// 0, allocates nothing and reads all its inputs before writing its output, so an output may
// overlap an input.
//
// Calling form:
//   const float q[6] = {0, 0.5f, -0.5f, 0, 0, 0}, g[3] = {0, 0, -9.81f};
//   float tau[6], pose[16];
//   const float* arg[2] = {q, g};
//   float* res[1] = {tau};
//   tavrel::VintoralTraits::gravityKernel(arg, res, nullptr, nullptr, 0);
//   tavrel::Model<tavrel::VintoralTraits>().fkKernel(q, pose);
#pragma once

#include "model/vintoral_sizes.h"

namespace tavrel {

// Kernel signature shared by the Jacobian and dynamics kernels.
using ModelKernel = int (*)(const float** arg, float** res, int* iw, float* w, int mem);

// The arm's constants live inside these generated functions (model/vintoral_kernels.cpp).
struct VintoralTraits {
  static constexpr int kJoints = vintoral::kJoints;
  // Floats written to res[0]; the second inputs (g, dq) take kGravityInputs and kJoints floats.
  static constexpr int kFkOutputs = vintoral::kFkKernelRes0;
  static constexpr int kJacobianOutputs = vintoral::kZeroJacobianKernelRes0;
  static constexpr int kMassOutputs = vintoral::kMassKernelRes0;
  static constexpr int kTorqueOutputs = vintoral::kGravityKernelRes0;
  static constexpr int kGravityInputs = vintoral::kGravityKernelArg1;
  static_assert(vintoral::kBodyJacobianKernelRes0 == kJacobianOutputs &&
                vintoral::kCoriolisKernelRes0 == kTorqueOutputs &&
                vintoral::kCoriolisKernelArg1 == kJoints);

  static int fkKernel(const float** arg, float** res, int* iw, float* w, int mem);
  static int zeroJacobianKernel(const float** arg, float** res, int* iw, float* w, int mem);
  static int bodyJacobianKernel(const float** arg, float** res, int* iw, float* w, int mem);
  static int massKernel(const float** arg, float** res, int* iw, float* w, int mem);
  static int gravityKernel(const float** arg, float** res, int* iw, float* w, int mem);
  static int coriolisKernel(const float** arg, float** res, int* iw, float* w, int mem);
};

// An empty object: no data, no virtual functions; every instance computes the same results.
template <typename Traits>
class Model {
 public:
  // Writes the Traits::kFkOutputs floats of the flange transform; a null q reads as zeros, a
  // null out writes nothing.
  void fkKernel(const float* q, float* out) const {
    const float* arg[1] = {q};
    float* res[1] = {out};
    Traits::fkKernel(arg, res, nullptr, nullptr, 0);
  }

  static int zeroJacobianKernel(const float** arg, float** res, int* iw, float* w, int mem) {
    return Traits::zeroJacobianKernel(arg, res, iw, w, mem);
  }
  static int bodyJacobianKernel(const float** arg, float** res, int* iw, float* w, int mem) {
    return Traits::bodyJacobianKernel(arg, res, iw, w, mem);
  }
  static int massKernel(const float** arg, float** res, int* iw, float* w, int mem) {
    return Traits::massKernel(arg, res, iw, w, mem);
  }
  static int gravityKernel(const float** arg, float** res, int* iw, float* w, int mem) {
    return Traits::gravityKernel(arg, res, iw, w, mem);
  }
  static int coriolisKernel(const float** arg, float** res, int* iw, float* w, int mem) {
    return Traits::coriolisKernel(arg, res, iw, w, mem);
  }
};

extern template class Model<VintoralTraits>;

}  // namespace tavrel
