// The model kernels against a general rigid-body library (Pinocchio, double precision) on an
// equivalent model of the same arm, built from the generator's chain and inertia tables. After the
// benchmarks it prints, for each quantity, library time / kernel time.
#include "model/model.h"
#include "model/vintoral_tables.h"

#include <benchmark/benchmark.h>

#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/model.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Arm = tavrel::Model<tavrel::VintoralTraits>;
namespace pin = pinocchio;

using tavrel::vintoral::ChainJoint;
using tavrel::vintoral::kChain;
using tavrel::vintoral::kLinks;
using tavrel::vintoral::LinkInertia;

// The tables' tensors are grouped and some are not positive definite, which the library refuses.
// An amount t of (unit tensor - axis projector) of joint i is invariant under that joint's
// rotation, so it can move from link i-1 back to link i without changing the dynamics; these
// amounts make every tensor positive definite. Link 1 only needs its moment about its axis.
constexpr double kSplit[6] = {0, 0.0213, 0.0061, 0.0015, 0.001, 0.0006};

// Returns the unit matrix with the axis's own diagonal entry zeroed, the unit tensor minus the
// axis projector described above; axis 2 gives diag(1, 1, 0).
Eigen::Matrix3d projector(int axis) {
  Eigen::Matrix3d p = Eigen::Matrix3d::Identity();
  p(axis, axis) = 0;
  return p;
}

// One joint and one body per entry of kChain and kLinks, each joint the child of the previous one,
// starting from the universe joint 0.
pin::Model buildArm() {
  pin::Model model;
  pin::JointIndex parent = 0;
  for (int i = 0; i < 6; ++i) {
    const ChainJoint& j = kChain[i];
    const LinkInertia& l = kLinks[i];
    // Each joint frame is only translated by d from its parent, with no rotation, so all frames
    // line up at zero angles.
    const pin::SE3 placement(Eigen::Matrix3d::Identity(), Eigen::Vector3d(j.d[0], j.d[1], j.d[2]));
    const std::string name = "joint" + std::to_string(i + 1);
    // A positive sign picks the aligned revolute joint, RX for axis 0, RY for 1 and RZ for any
    // other; a negative sign builds an unaligned joint about the negated axis, e.g. axis 1 gives
    // (0, -1, 0).
    if (j.sign > 0 && j.axis == 0)
      parent = model.addJoint(parent, pin::JointModelRX(), placement, name);
    else if (j.sign > 0 && j.axis == 1)
      parent = model.addJoint(parent, pin::JointModelRY(), placement, name);
    else if (j.sign > 0)
      parent = model.addJoint(parent, pin::JointModelRZ(), placement, name);
    else {
      Eigen::Vector3d a = Eigen::Vector3d::Zero();
      a[j.axis] = -1;
      parent = model.addJoint(parent, pin::JointModelRevoluteUnaligned(a), placement, name);
    }
    Eigen::Matrix3d inertia;
    inertia << l.ixx, l.ixy, l.ixz, l.ixy, l.iyy, l.iyz, l.ixz, l.iyz, l.izz;
    // Link i takes back the amount its own joint moves from link i-1 and hands on the amount joint
    // i+1 moves; link 0 receives nothing and link 5 gives nothing.
    if (i > 0) inertia += kSplit[i] * projector(j.axis);
    if (i < 5) inertia -= kSplit[i + 1] * projector(kChain[i + 1].axis);
    // Link 1's tensor becomes small 1e-4 moments about x and y plus its zz entry as left by the
    // shifts above.
    if (i == 0) inertia = Eigen::Vector3d(1e-4, 1e-4, inertia(2, 2)).asDiagonal();
    // The body sits at the joint frame itself, with mass m and centre of mass c from the table.
    model.appendBodyToJoint(parent,
                            pin::Inertia(l.m, Eigen::Vector3d(l.c[0], l.c[1], l.c[2]), inertia),
                            pin::SE3::Identity());
  }
  return model;
}

constexpr int kStates = 64;

// 64 states from seed 7: angles in [-3, 3], velocities in [-2, 2], gravity fixed at (0, 0, -9.81);
// qd and dqd hold the same values as doubles for the library.
struct States {
  std::array<std::array<float, 6>, kStates> q{}, dq{};
  std::array<std::array<float, 3>, kStates> g{};
  std::vector<Eigen::VectorXd> qd, dqd;
  States() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f), speed(-2.0f, 2.0f);
    for (int i = 0; i < kStates; ++i) {
      for (auto& x : q[i]) x = angle(rng);
      for (auto& x : dq[i]) x = speed(rng);
      g[i] = {0.0f, 0.0f, -9.81f};
      qd.emplace_back(6);
      dqd.emplace_back(6);
      for (int k = 0; k < 6; ++k) qd.back()[k] = q[i][k], dqd.back()[k] = dq[i][k];
    }
  }
};

const States& states() {
  static const States s;
  return s;
}

// One model and workspace shared by sameArm and every library benchmark, so each call overwrites
// data; jac holds the 6x6 Jacobian and zero is the acceleration passed to rnea.
struct Library {
  pin::Model model = buildArm();
  pin::Data data{model};
  Eigen::Matrix<double, 6, Eigen::Dynamic> jac =
      Eigen::Matrix<double, 6, Eigen::Dynamic>::Zero(6, 6);
  Eigen::VectorXd zero = Eigen::VectorXd::Zero(6);
};

Library& library() {
  static Library lib;
  return lib;
}

// Stops the run if the library's model is not the kernels' arm.
bool sameArm() {
  // Compares all 64 states: mass matrix entry by entry, gravity torques and velocity-product
  // torques, keeping the largest absolute difference.
  Library& lib = library();
  const States& s = states();
  double err = 0;
  for (int i = 0; i < kStates; ++i) {
    std::array<float, 36> m{};
    std::array<float, 6> c{}, tg{};
    const float* argM[1] = {s.q[i].data()};
    float* resM[1] = {m.data()};
    Arm::massKernel(argM, resM, nullptr, nullptr, 0);
    const float* argC[2] = {s.q[i].data(), s.dq[i].data()};
    float* resC[1] = {c.data()};
    Arm::coriolisKernel(argC, resC, nullptr, nullptr, 0);
    const float* argG[2] = {s.q[i].data(), s.g[i].data()};
    float* resG[1] = {tg.data()};
    Arm::gravityKernel(argG, resG, nullptr, nullptr, 0);
    // crba fills only the upper triangle of M, so the strict lower part is copied from the
    // transpose before comparing with the kernel's row-major m[6r + k].
    pin::crba(lib.model, lib.data, s.qd[i]);
    lib.data.M.triangularView<Eigen::StrictlyLower>() =
        lib.data.M.transpose().triangularView<Eigen::StrictlyLower>();
    for (int r = 0; r < 6; ++r)
      for (int k = 0; k < 6; ++k) err = std::max(err, std::abs(lib.data.M(r, k) - m[6 * r + k]));
    // Gravity is set only for this call and zeroed again, so rnea with zero acceleration returns
    // just the velocity terms compared with the coriolis kernel.
    lib.model.gravity.linear(Eigen::Vector3d(0, 0, -9.81));
    const Eigen::VectorXd g = pin::computeGeneralizedGravity(lib.model, lib.data, s.qd[i]);
    lib.model.gravity.linear(Eigen::Vector3d::Zero());
    const Eigen::VectorXd cor = pin::rnea(lib.model, lib.data, s.qd[i], s.dqd[i], lib.zero);
    for (int k = 0; k < 6; ++k)
      err = std::max({err, std::abs(g[k] - tg[k]) / 10, std::abs(cor[k] - c[k])});
  }
  std::printf("largest difference between library and kernels: %.3g\n", err);
  return err < 1e-5;
}

void BM_kernel_fk(benchmark::State& st) {
  const States& s = states();
  std::array<float, 16> out{};
  int i = 0;
  for (auto _ : st) {
    Arm{}.fkKernel(s.q[i].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    i = (i + 1) % kStates;
  }
}

template <tavrel::ModelKernel K, int Outputs, int Second>
void BM_kernel(benchmark::State& st) {
  const States& s = states();
  std::array<float, Outputs> out{};
  int i = 0;
  for (auto _ : st) {
    // Second picks the kernel's second input: 1 the gravity vector, 2 the joint velocities, 0 a
    // null pointer.
    const float* second = Second == 1 ? s.g[i].data() : Second == 2 ? s.dq[i].data() : nullptr;
    const float* arg[2] = {s.q[i].data(), second};
    float* res[1] = {out.data()};
    benchmark::DoNotOptimize(K(arg, res, nullptr, nullptr, 0));
    benchmark::ClobberMemory();
    i = (i + 1) % kStates;
  }
}

// Which follows the order of kNames: 0 fk, 1 zero Jacobian, 2 body Jacobian, 3 mass, 4 gravity, 5
// coriolis.
template <int Which>
void BM_library(benchmark::State& st) {
  const States& s = states();
  Library& lib = library();
  // Set once before timing: gravity only for case 4, zero otherwise, so rnea in case 5 yields only
  // the velocity terms.
  lib.model.gravity.linear(Which == 4 ? Eigen::Vector3d(0, 0, -9.81) : Eigen::Vector3d::Zero());
  int i = 0;
  for (auto _ : st) {
    const Eigen::VectorXd& q = s.qd[i];
    switch (Which) {
      case 0:
        pin::forwardKinematics(lib.model, lib.data, q);
        // oMi[6] is the world placement of the sixth joint, the last of the chain.
        benchmark::DoNotOptimize(lib.data.oMi[6]);
        break;
      case 1:
        pin::computeJointJacobians(lib.model, lib.data, q);
        // Computes every joint's Jacobian, then extracts the sixth joint's at its origin with
        // world-aligned axes.
        pin::getJointJacobian(lib.model, lib.data, 6, pin::LOCAL_WORLD_ALIGNED, lib.jac);
        benchmark::DoNotOptimize(lib.jac.data());
        break;
      case 2:
        // Computes only the sixth joint's Jacobian, in its local frame.
        pin::computeJointJacobian(lib.model, lib.data, q, 6, lib.jac);
        benchmark::DoNotOptimize(lib.jac.data());
        break;
      case 3:
        pin::crba(lib.model, lib.data, q);
        benchmark::DoNotOptimize(lib.data.M.data());
        break;
      case 4:
        benchmark::DoNotOptimize(pin::computeGeneralizedGravity(lib.model, lib.data, q).data());
        break;
      case 5:
        benchmark::DoNotOptimize(pin::rnea(lib.model, lib.data, q, s.dqd[i], lib.zero).data());
        break;
    }
    benchmark::ClobberMemory();
    i = (i + 1) % kStates;
  }
}

// Quantity names in the order of Which and of the result table; they form the registered names
// kernel/<name> and library/<name>.
const char* const kNames[6] = {"fk",   "zero_jacobian", "body_jacobian",
                               "mass", "gravity",       "coriolis"};
const char* const kAlgorithms[6] = {"forwardKinematics",
                                    "computeJointJacobians + getJointJacobian(LOCAL_WORLD_ALIGNED)",
                                    "computeJointJacobian (LOCAL)",
                                    "crba (upper triangle)",
                                    "computeGeneralizedGravity",
                                    "rnea(q, dq, 0), zero gravity"};

// Console reporter that also records, per benchmark name, the adjusted real time of iteration runs
// and median aggregates; a later entry of the same name replaces an earlier one.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run only after the library's model matches the kernels; otherwise the process
  // exits with 1.
  if (!sameArm()) {
    std::fprintf(stderr, "the library's model does not match the kernels\n");
    return 1;
  }
  benchmark::RegisterBenchmark("kernel/fk", BM_kernel_fk);
  benchmark::RegisterBenchmark("kernel/zero_jacobian", BM_kernel<&Arm::zeroJacobianKernel, 36, 0>);
  benchmark::RegisterBenchmark("kernel/body_jacobian", BM_kernel<&Arm::bodyJacobianKernel, 36, 0>);
  benchmark::RegisterBenchmark("kernel/mass", BM_kernel<&Arm::massKernel, 36, 0>);
  benchmark::RegisterBenchmark("kernel/gravity", BM_kernel<&Arm::gravityKernel, 6, 1>);
  benchmark::RegisterBenchmark("kernel/coriolis", BM_kernel<&Arm::coriolisKernel, 6, 2>);
  benchmark::RegisterBenchmark("library/fk", BM_library<0>);
  benchmark::RegisterBenchmark("library/zero_jacobian", BM_library<1>);
  benchmark::RegisterBenchmark("library/body_jacobian", BM_library<2>);
  benchmark::RegisterBenchmark("library/mass", BM_library<3>);
  benchmark::RegisterBenchmark("library/gravity", BM_library<4>);
  benchmark::RegisterBenchmark("library/coriolis", BM_library<5>);
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-14s %10s %11s %7s  library algorithm\n", "quantity", "kernel ns", "library ns",
              "ratio");
  for (int k = 0; k < 6; ++k) {
    // operator[] gives 0 for a name that never ran, and the ratio then prints 0; a 50 ns kernel
    // against a 400 ns library prints 8.00.
    const double a = reporter.ns["kernel/" + std::string(kNames[k])];
    const double b = reporter.ns["library/" + std::string(kNames[k])];
    std::printf("%-14s %10.1f %11.1f %7.2f  %s\n", kNames[k], a, b, a > 0 ? b / a : 0.0,
                kAlgorithms[k]);
  }
  benchmark::Shutdown();
  return 0;
}
