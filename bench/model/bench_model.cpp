// Nanoseconds per call of each model kernel, over a rotating set of seeded random states.
#include "model/model.h"

#include <benchmark/benchmark.h>

#include <array>
#include <random>

namespace {

using Arm = tavrel::Model<tavrel::VintoralTraits>;

// Size of the rotating set; each loop turn moves to the next state and wraps after 64, so
// successive calls do not see the same inputs.
constexpr int kStates = 64;

// Holds 64 joint angle, joint velocity and gravity triples drawn from the fixed seed 7, so every
// run times the same states; angles lie in [-3, 3], velocities in [-2, 2] and gravity components
// in [-10, 10].
struct Inputs {
  std::array<std::array<float, 6>, kStates> q{}, dq{};
  std::array<std::array<float, 3>, kStates> g{};
  Inputs() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f), speed(-2.0f, 2.0f),
        grav(-10.0f, 10.0f);
    for (int i = 0; i < kStates; ++i) {
      for (auto& x : q[i]) x = angle(rng);
      for (auto& x : dq[i]) x = speed(rng);
      for (auto& x : g[i]) x = grav(rng);
    }
  }
};

// Built on first call as a function-local static, before any timing loop starts.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_fk(benchmark::State& state) {
  const Inputs& in = inputs();
  std::array<float, 16> out{};
  const Arm arm;
  int i = 0;
  for (auto _ : state) {
    arm.fkKernel(in.q[i].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    i = (i + 1) % kStates;
  }
}

template <tavrel::ModelKernel K, int Outputs, int Second>
void BM_kernel(benchmark::State& state) {
  const Inputs& in = inputs();
  std::array<float, Outputs> out{};
  int i = 0;
  for (auto _ : state) {
    // Second picks the kernel's second input: 1 the gravity vector, 2 the joint velocities, 0
    // none.
    const float* second = Second == 1 ? in.g[i].data() : Second == 2 ? in.dq[i].data() : nullptr;
    const float* arg[2] = {in.q[i].data(), second};
    float* res[1] = {out.data()};
    benchmark::DoNotOptimize(K(arg, res, nullptr, nullptr, 0));
    benchmark::ClobberMemory();
    i = (i + 1) % kStates;
  }
}

}  // namespace

BENCHMARK(BM_fk)->Name("fk");
BENCHMARK(BM_kernel<&Arm::zeroJacobianKernel, 36, 0>)->Name("zero_jacobian");
BENCHMARK(BM_kernel<&Arm::bodyJacobianKernel, 36, 0>)->Name("body_jacobian");
BENCHMARK(BM_kernel<&Arm::massKernel, 36, 0>)->Name("mass");
BENCHMARK(BM_kernel<&Arm::gravityKernel, 6, 1>)->Name("gravity");
BENCHMARK(BM_kernel<&Arm::coriolisKernel, 6, 2>)->Name("coriolis");

BENCHMARK_MAIN();
