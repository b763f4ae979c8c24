/*
 * Checks the arm model's generated float kernels (flange transform, zero- and body-frame
 * Jacobians, mass matrix, gravity and Coriolis torques) against the double-precision refarm
 * reference. Small wrappers allocate an output vector and call each kernel through its generated
 * calling form: an input array, a result array, two work pointers and an integer. A seeded States
 * generator supplies the random poses, velocities and gravity vectors. The tests fall into five
 * groups: printed values, worst-case error over random states, identities derived by central
 * differences, bit-exact properties, and pointer handling for null, unread, extra and aliased
 * buffers.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/model/reference_arm.h"

namespace {

using tavrel::Model;
using tavrel::ModelKernel;
using tavrel::VintoralTraits;
using Arm = Model<VintoralTraits>;
namespace vk = tavrel::vintoral;

// The model carries no state and no virtual table, so each wrapper builds a temporary Arm{} per
// call.
static_assert(std::is_empty_v<Arm>);
static_assert(!std::is_polymorphic_v<Arm>);

using Q = std::array<float, 6>;

// NaN and infinity feed the exact tests, where an output must not change even when an input or
// angle is non-finite.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Error bounds against the same equations in double precision.
constexpr double kKinematicsTol = 3e-7;
// Gravity gets the widest bound: its printed torques reach several units, while every printed mass
// entry stays below 0.2.
constexpr double kMassTol = 1e-7;
constexpr double kCoriolisTol = 4e-7;
constexpr double kGravityTol = 2e-6;

// The flange transform is called as a plain member taking q and one output pointer, not through
// the generated form; the printed cases expect 16 column-major values.
std::vector<float> fk(const float* q) {
  std::vector<float> out(vk::kFkKernelRes0, 0.0f);
  Arm{}.fkKernel(q, out.data());
  return out;
}

// Runs one kernel of the generated form on up to two inputs.
std::vector<float> run(ModelKernel k, std::size_t n, const float* a, const float* b = nullptr) {
  // Prefilling with -7 makes any entry the kernel leaves unwritten show up as a wrong value rather
  // than a zero that could match.
  std::vector<float> out(n, -7.0f);
  const float* arg[2] = {a, b};
  float* res[1] = {out.data()};
  // A zero return means success; the work pointers are null here because the pointer tests show
  // they are never read.
  EXPECT_EQ(k(arg, res, nullptr, nullptr, 0), 0);
  return out;
}

std::vector<float> zeroJ(const float* q) {
  return run(&Arm::zeroJacobianKernel, vk::kZeroJacobianKernelRes0, q);
}
std::vector<float> bodyJ(const float* q) {
  return run(&Arm::bodyJacobianKernel, vk::kBodyJacobianKernelRes0, q);
}
std::vector<float> mass(const float* q) {
  return run(&Arm::massKernel, vk::kMassKernelRes0, q);
}
// The second input is the 3-element gravity vector here and the 6-element joint velocity for
// coriolis.
std::vector<float> gravity(const float* q, const float* g) {
  return run(&Arm::gravityKernel, vk::kGravityKernelRes0, q, g);
}
std::vector<float> coriolis(const float* q, const float* dq) {
  return run(&Arm::coriolisKernel, vk::kCoriolisKernelRes0, q, dq);
}

refarm::Vec6 toD(const Q& v) {
  refarm::Vec6 r{};
  for (int i = 0; i < 6; ++i) r[i] = v[i];
  return r;
}

// Row-major flattening; the comparisons therefore read kernel element 6*r+c as row r, column c, as
// the later tests also index it.
std::vector<double> flat(const refarm::Mat6& m) {
  std::vector<double> r;
  for (const auto& row : m) r.insert(r.end(), row.begin(), row.end());
  return r;
}

template <typename A, typename B>
double maxAbsDiff(const A& a, const B& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(double(a[i]) - double(b[i])));
  return e;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // Unlike ==, this tells -0 from +0 and treats identical NaN patterns as equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each test builds its own States, so it sees the same sequence whatever order the tests run in;
// angles are uniform in [-3, 3] and velocities in [-2, 2].
struct States {
  std::mt19937 rng{20241215};
  Q q() { return draw(3.0f); }
  Q dq() { return draw(2.0f); }
  // The direction comes from three normal samples divided by their length, which spreads it evenly
  // over the sphere; the magnitude is uniform in [0, 10).
  refarm::Vec3 g() {
    std::normal_distribution<double> n;
    refarm::Vec3 v{n(rng), n(rng), n(rng)};
    const double s =
        std::uniform_real_distribution<double>(0.0, 10.0)(rng) / std::sqrt(refarm::dot(v, v));
    return refarm::scale(s, v);
  }
  Q draw(float r) {
    std::uniform_real_distribution<float> u(-r, r);
    Q v{};
    for (auto& x : v) x = u(rng);
    return v;
  }
};

// The tests round g to float for the kernel and widen that float copy back with toD3, so the
// reference sees exactly the vector the kernel saw.
std::array<float, 3> toF(const refarm::Vec3& g) {
  return {float(g[0]), float(g[1]), float(g[2])};
}
refarm::Vec3 toD3(const std::array<float, 3>& g) {
  return {g[0], g[1], g[2]};
}

// ---------------------------------------------------------------------------
// Printed reference values (rounded to six digits; below 1e-7 shown as 0).

struct Printed {
  // got holds the kernel output and want the printed values in the same layout; tol is the kernel
  // bound before the rounding allowance is added.
  std::string what;
  std::vector<float> got;
  std::vector<double> want;
  double tol;
};

TEST(ModelReference, PrintedValues) {
  const Q z{};
  const Q q{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
  const Q dq{0.7f, -0.3f, 0.2f, 0.5f, -0.1f, 0.4f};
  const float down[3] = {0, 0, -9.81f};
  const float side[3] = {9.81f, 0, 0};
  // At q = 0 the flange rotation is the identity, so base and flange coordinates coincide and this
  // one row-major table serves for both Jacobians.
  const std::vector<double> jz = {
      0, 0.0556391, -0.0556391, 0.0043609, 0, 0, 0.212599, 0, 0, 0, -0.1544, 0,
      0, -0.1944,   0.4544,     0.2244,    0, 0, 0,        0, 0, 0, 0,       1,
      0, 1,         -1,         -1,        0, 0, 1,        0, 0, 0, -1,      0};
  // In fk(0) the translation is the sum of the chain offsets: x = 0.018199 - 0.26 + 0.23 + 0.07 +
  // 0.1544 = 0.212599 and z = 0.102 + 0.06 - 0.0043609 = 0.1576391. The first gravity torque under
  // downward g is 0 because joint 0 turns about the vertical axis.
  const std::vector<Printed> cases = {
      {"fk(0)",
       fk(z.data()),
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.212599, 0, 0.157639, 1},
       kKinematicsTol},
      {"fk(q)",
       fk(q.data()),
       {0.916699, -0.389856, 0.0876121, 0, 0.375523, 0.765615, -0.522319, 0, 0.136552, 0.511709,
        0.848238, 0, 0.148051, -0.0595403, 0.229445, 1},
       kKinematicsTol},
      {"zeroJ(0)", zeroJ(z.data()), jz, kKinematicsTol},
      {"bodyJ(0)", bodyJ(z.data()), jz, kKinematicsTol},
      {"zeroJ(q)",
       zeroJ(q.data()),
       {0.0595403,  0.126809,    -0.178205, -0.0160957, -0.0597582, 0,         0.148051,  0.0127233,
        -0.0178801, -0.00161496, -0.142175, 0,          0,          -0.123169, 0.377986,  0.204908,
        -0.00739,   0,           0,         -0.0998334, 0.0998334,  0.0998334, 0.0993347, 0.916699,
        0,          0.995004,    -0.995004, -0.995004,  0.00996671, -0.389856, 1,         0,
        0,          0,           -0.995004, 0.0876121},
       kKinematicsTol},
      {"bodyJ(q)",
       bodyJ(q.data()),
       {-0.00313824, 0.100494,  -0.123273, 0.00382706, 0,         0,          0.135709, 0.121694,
        -0.278038,   -0.114308, -0.127432, 0,          0.0838896, -0.0806497, 0.287138, 0.170786,
        -0.0871808,  0,         0.0876121, -0.479426,  0.479426,  0.479426,   0,        1,
        -0.522319,   0.7243,    -0.7243,   -0.7243,    0.564642,  0,          0.848238, 0.49552,
        -0.49552,    -0.49552,  -0.825336, 0},
       kKinematicsTol},
      {"M(q)",
       mass(q.data()),
       {0.0488983,   0.00334058,   -0.00477605, -0.00053425, -0.00752214, 4.69573e-5,
        0.00334058,  0.0834264,    -0.0444465,  -0.0127347,  -0.00306789, -0.000266224,
        -0.00477605, -0.0444465,   0.163126,    0.0453464,   0.0037183,   0.00026883,
        -0.00053425, -0.0127347,   0.0453464,   0.0190104,   8.92183e-5,  0.000266101,
        -0.00752214, -0.00306789,  0.0037183,   8.92183e-5,  0.00724734,  1.29828e-6,
        4.69573e-5,  -0.000266224, 0.00026883,  0.000266101, 1.29828e-6,  0.000552101},
       kMassTol},
      {"M(0)",
       mass(z.data()),
       {0.0557369,   6.80377e-5,  -6.94662e-5, -8.26636e-6, -0.0104471,  -2.54324e-6,
        6.80377e-5,  0.0677802,   -0.0426111,  -0.0185299,  -7.75055e-6, 0,
        -6.94662e-5, -0.0426111,  0.175101,    0.0524361,   7.75055e-6,  0,
        -8.26636e-6, -0.0185299,  0.0524361,   0.0212143,   6.31164e-6,  0,
        -0.0104471,  -7.75055e-6, 7.75055e-6,  6.31164e-6,  0.00740684,  1.57303e-6,
        -2.54324e-6, 0,           0,           0,           1.57303e-6,  0.000552101},
       kMassTol},
      {"g(q, down)",
       gravity(q.data(), down),
       {0, 1.99034, 3.95806, 1.19039, -0.0245405, 8.54193e-5},
       kGravityTol},
      {"g(0, down)", gravity(z.data(), down), {0, 1.06965, 4.99895, 1.27931, 0, 0}, kGravityTol},
      {"g(q, side)",
       gravity(q.data(), side),
       {-0.434781, -1.80263, 2.99846, 0.319565, 0.198473, 6.14124e-5},
       kGravityTol},
      {"c(q, dq)",
       coriolis(q.data(), dq.data()),
       {-0.00849891, -0.0264683, 0.00851092, -0.00275186, 0.00970811, 0.000201508},
       kCoriolisTol},
      {"c(0, dq)",
       coriolis(z.data(), dq.data()),
       {-0.00433323, -0.0148652, 0.00268808, -0.000879624, 0.00145887, -5.12314e-5},
       kCoriolisTol},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // The kernel's bound plus half a unit in the sixth printed digit; a printed 0 stands for
      // any magnitude below 1e-7.
      const double v = std::abs(c.want[i]);
      // Six significant digits put the last printed digit at 10^(floor(log10 v) - 5); for
      // 0.0488983, floor(log10 v) is -2, so the allowance is 0.5e-7.
      const double rounding = v == 0 ? 1e-7 : 0.5 * std::pow(10.0, std::floor(std::log10(v)) - 5);
      EXPECT_NEAR(c.got[i], c.want[i], c.tol + rounding) << c.what << " element " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Error bounds against the double-precision reference over seeded random states.

TEST(ModelReference, AgreesWithDoublePrecisionWithinBounds) {
  States s;
  double efk = 0, ez = 0, eb = 0, em = 0, eg = 0, ec = 0;
  // Errors are kept as maxima over all 3000 states, so each bound applies to the worst state
  // drawn, not to an average.
  for (int n = 0; n < 3000; ++n) {
    const Q q = s.q(), dq = s.dq();
    const auto g = toF(s.g());
    const refarm::Vec6 qd = toD(q);
    efk = std::max(efk, maxAbsDiff(fk(q.data()), refarm::fk(qd)));
    ez = std::max(ez, maxAbsDiff(zeroJ(q.data()), flat(refarm::zeroJacobian(qd))));
    eb = std::max(eb, maxAbsDiff(bodyJ(q.data()), flat(refarm::bodyJacobian(qd))));
    em = std::max(em, maxAbsDiff(mass(q.data()), flat(refarm::massMatrix(qd))));
    // With zero velocity and acceleration, inverse dynamics leaves only the gravity torques; the
    // Coriolis check below uses zero acceleration and zero gravity, leaving only the velocity
    // terms.
    eg = std::max(
        eg, maxAbsDiff(gravity(q.data(), g.data()), refarm::inverseDynamics(qd, {}, {}, toD3(g))));
    ec = std::max(ec, maxAbsDiff(coriolis(q.data(), dq.data()),
                                 refarm::inverseDynamics(qd, toD(dq), {}, {0, 0, 0})));
  }
  EXPECT_LE(efk, kKinematicsTol);
  EXPECT_LE(ez, kKinematicsTol);
  EXPECT_LE(eb, kKinematicsTol);
  EXPECT_LE(em, kMassTol);
  EXPECT_LE(eg, kGravityTol);
  EXPECT_LE(ec, kCoriolisTol);
  // The observed maxima are recorded as a test property, so the report shows how much room remains
  // under each bound.
  char text[160];
  std::snprintf(text, sizeof text, "fk %.3g zeroJ %.3g bodyJ %.3g M %.3g g %.3g c %.3g", efk, ez,
                eb, em, eg, ec);
  RecordProperty("max_errors", text);
}

// ---------------------------------------------------------------------------
// Identities: each kernel against a quantity derived another way from the reference.

constexpr double kStep = 1e-5;

refarm::Vec6 shifted(const refarm::Vec6& q, int j, double h) {
  refarm::Vec6 r = q;
  r[j] += h;
  return r;
}

// Angular velocity w from dR/dq R^T = [w]x, and linear velocity, by central differences.
refarm::Mat6 finiteDifferenceJacobian(const refarm::Vec6& q) {
  refarm::Mat6 j{};
  for (int c = 0; c < 6; ++c) {
    const auto hi = refarm::frames(shifted(q, c, kStep)),
               lo = refarm::frames(shifted(q, c, -kStep));
    const auto mid = refarm::frames(q);
    refarm::Mat3 dr{};
    for (int r = 0; r < 3; ++r) {
      // The linear rows are the derivative of the flange origin; the angular rows come from the
      // skew matrix below.
      j[r][c] = (hi.o[6][r] - lo.o[6][r]) / (2 * kStep);
      for (int k = 0; k < 3; ++k) dr[r][k] = (hi.R[6][r][k] - lo.R[6][r][k]) / (2 * kStep);
    }
    // dR R^T is skew-symmetric, and its entries (2,1), (0,2) and (1,0) are the x, y and z
    // components of the angular velocity.
    const refarm::Mat3 w = refarm::mul(dr, refarm::transpose(mid.R[6]));
    j[3][c] = w[2][1];
    j[4][c] = w[0][2];
    j[5][c] = w[1][0];
  }
  return j;
}

TEST(ModelIdentities, JacobiansMatchFiniteDifferencesOfTheFlangePose) {
  States s;
  for (int n = 0; n < 50; ++n) {
    const Q q = s.q();
    const refarm::Vec6 qd = toD(q);
    const refarm::Mat6 fd = finiteDifferenceJacobian(qd);
    // Rotating both halves of each column by the transposed flange rotation turns the
    // finite-difference Jacobian into flange coordinates, giving an independent value for the body
    // Jacobian.
    const refarm::Mat3 rt = refarm::transpose(refarm::frames(qd).R[6]);
    refarm::Mat6 fdBody{};
    for (int c = 0; c < 6; ++c) {
      const auto v = refarm::mul(rt, refarm::Vec3{fd[0][c], fd[1][c], fd[2][c]});
      const auto w = refarm::mul(rt, refarm::Vec3{fd[3][c], fd[4][c], fd[5][c]});
      for (int r = 0; r < 3; ++r) {
        fdBody[r][c] = v[r];
        fdBody[3 + r][c] = w[r];
      }
    }
    // The extra 1e-9 covers the truncation and rounding of a central difference with step 1e-5.
    EXPECT_LE(maxAbsDiff(zeroJ(q.data()), flat(fd)), kKinematicsTol + 1e-9) << n;
    EXPECT_LE(maxAbsDiff(bodyJ(q.data()), flat(fdBody)), kKinematicsTol + 1e-9) << n;
  }
}

// Cholesky in double: succeeds with positive pivots only for a positive definite matrix.
bool positiveDefinite(const std::vector<float>& m) {
  // Only the lower triangle is read, which is why symmetry is checked separately. A NaN pivot also
  // fails, because !(sum > 0) is true for NaN.
  double l[6][6] = {};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = m[6 * i + j];
      for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(sum > 0)) return false;
        l[i][i] = std::sqrt(sum);
      } else {
        l[i][j] = sum / l[j][j];
      }
    }
  return true;
}

TEST(ModelIdentities, MassMatrixIsSymmetricPositiveDefiniteAndGivesUnitAccelerationTorques) {
  States s;
  for (int n = 0; n < 200; ++n) {
    const Q q = s.q();
    const auto m = mass(q.data());
    // Symmetry is required bit for bit, not just within a tolerance.
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < i; ++j)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m[6 * i + j]),
                  std::bit_cast<std::uint32_t>(m[6 * j + i]));
    EXPECT_TRUE(positiveDefinite(m)) << n;
    // With zero velocity and gravity, tau = M ddq, so a unit acceleration of joint j yields column
    // j of M.
    for (int j = 0; j < 6; ++j) {
      refarm::Vec6 unit{};
      unit[j] = 1.0;
      const refarm::Vec6 col = refarm::inverseDynamics(toD(q), {}, unit, {0, 0, 0});
      for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(m[6 * i + j], col[i], kMassTol) << n << " M" << i << j;
    }
  }
}

// c_k = sum_ij (dM_kj/dq_i - 1/2 dM_ij/dq_k) dq_i dq_j, with dM/dq by central differences.
refarm::Vec6 christoffelTorques(const refarm::Vec6& q, const refarm::Vec6& dq) {
  // dm[i] is dM/dq_i, each found from two mass matrices one step either side.
  std::array<refarm::Mat6, 6> dm{};
  for (int i = 0; i < 6; ++i) {
    const auto hi = refarm::massMatrix(shifted(q, i, kStep)),
               lo = refarm::massMatrix(shifted(q, i, -kStep));
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) dm[i][r][c] = (hi[r][c] - lo[r][c]) / (2 * kStep);
  }
  refarm::Vec6 c{};
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) c[k] += (dm[i][k][j] - 0.5 * dm[k][i][j]) * dq[i] * dq[j];
  return c;
}

TEST(ModelIdentities, CoriolisTermsMatchChristoffelSymbolsOfTheMassMatrix) {
  States s;
  for (int n = 0; n < 50; ++n) {
    const Q q = s.q(), dq = s.dq();
    EXPECT_LE(maxAbsDiff(coriolis(q.data(), dq.data()), christoffelTorques(toD(q), toD(dq))),
              kCoriolisTol + 1e-9)
        << n;
  }
}

// The kernel must equal +dU/dq: the reference inverse dynamics accelerates the base against g, so
// it returns the torque that holds the pose, which is the gradient of U as written.
TEST(ModelIdentities, GravityTorquesAreTheGradientOfPotentialEnergy) {
  States s;
  for (int n = 0; n < 100; ++n) {
    const Q q = s.q();
    const auto g = toF(s.g());
    const refarm::Vec6 qd = toD(q);
    refarm::Vec6 grad{};
    for (int j = 0; j < 6; ++j)
      grad[j] = (refarm::potentialEnergy(shifted(qd, j, kStep), toD3(g)) -
                 refarm::potentialEnergy(shifted(qd, j, -kStep), toD3(g))) /
                (2 * kStep);
    EXPECT_LE(maxAbsDiff(gravity(q.data(), g.data()), grad), kGravityTol + 1e-9) << n;
  }
}

// Homogeneity holds bit for bit: scaling by a power of two commutes with every rounding.
TEST(ModelIdentities, CoriolisIsQuadraticInVelocityAndGravityLinearInG) {
  States s;
  for (int n = 0; n < 100; ++n) {
    const Q q = s.q(), dq = s.dq();
    const auto g = toF(s.g());
    Q dq2{};
    std::array<float, 3> g2{}, gn{};
    // Doubling and negating floats of magnitude up to about 10 are exact, so the scaled inputs
    // differ from the originals only in exponent or sign.
    for (int i = 0; i < 6; ++i) dq2[i] = 2 * dq[i];
    for (int i = 0; i < 3; ++i) g2[i] = 2 * g[i], gn[i] = -g[i];
    const auto c = coriolis(q.data(), dq.data()), c2 = coriolis(q.data(), dq2.data());
    const auto t = gravity(q.data(), g.data()), t2 = gravity(q.data(), g2.data()),
               tn = gravity(q.data(), gn.data());
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(c2[i], 4 * c[i]);
      EXPECT_EQ(t2[i], 2 * t[i]);
      EXPECT_EQ(tn[i], -t[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Exact promises.

TEST(ModelExact, TransformPaddingIsExactForEveryAngle) {
  States s;
  // NaN, infinite and huge angles make the rotation entries meaningless, yet the bottom row must
  // still be +0 bits, which rejects -0 and NaN, with t[15] exactly 1.
  std::vector<Q> qs = {Q{}, Q{kNan, kNan, kNan, kNan, kNan, kNan},
                       Q{kInf, -kInf, 1e30f, -1e30f, 0, 0}};
  for (int n = 0; n < 50; ++n) qs.push_back(s.q());
  for (const Q& q : qs) {
    const auto t = fk(q.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(t[3]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(t[7]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(t[11]), 0u);
    EXPECT_EQ(t[15], 1.0f);
  }
}

// An input a kernel never reads changes no output bit, even when it is NaN.
TEST(ModelExact, UnreadInputsChangeNoOutputBit) {
  struct Case {
    const char* what;
    int index;
    std::vector<float> (*kernel)(const float* q);
  };
  // Joint 0 turns the whole arm about the base z axis, which cancels in flange-frame and
  // joint-space quantities. The last joint turns the flange about the axis it already points
  // along, leaving every base-frame origin and joint axis unchanged.
  static const Case cases[] = {
      {"zero Jacobian, q[5]", 5, &zeroJ},
      {"body Jacobian, q[0]", 0, &bodyJ},
      {"mass matrix, q[0]", 0, &mass},
      {"Coriolis, q[0]", 0,
       [](const float* q) {
         const Q dq{0.7f, -0.3f, 0.2f, 0.5f, -0.1f, 0.4f};
         return coriolis(q, dq.data());
       }},
  };
  States s;
  for (const auto& c : cases) {
    for (int n = 0; n < 20; ++n) {
      Q q = s.q();
      const auto base = c.kernel(q.data());
      // q keeps its last assigned value between iterations; each value must leave the output bits
      // untouched, NaN included.
      for (float v : {0.0f, 1.5f, -3.0f, 1e30f, kInf, kNan}) {
        q[c.index] = v;
        EXPECT_TRUE(sameBits(c.kernel(q.data()), base)) << c.what << " = " << v;
      }
    }
  }
}

// A five-element q is enough for the zero Jacobian (under the address sanitizer a read of
// q[5] would be reported).
TEST(ModelExact, ZeroJacobianNeedsOnlyFiveAngles) {
  const Q full{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, 0.0f};
  // The heap copy ends after index 4, so any read of q[5] falls outside the allocation.
  auto five = std::make_unique<float[]>(5);
  std::memcpy(five.get(), full.data(), 5 * sizeof(float));
  EXPECT_TRUE(sameBits(zeroJ(five.get()), zeroJ(full.data())));
}

TEST(ModelExact, LastMassDiagonalIsTheFlangeMomentForEveryPose) {
  States s;
  // A null input reads as zeros, so this is M at q = 0. The last joint turns about the flange x
  // axis, so M55 = ixx + m(cy^2 + cz^2) = 0.0005521 + 0.41 * (4.066e-5)^2, about 0.000552101.
  const float m55 = mass(nullptr)[35];
  EXPECT_NEAR(m55, 0.000552101, 5e-10);
  // No joint angle changes the last link's inertia about its own axis, so the diagonal is required
  // to be the same bits at every pose.
  for (int n = 0; n < 50; ++n) EXPECT_EQ(mass(s.q().data())[35], m55);
}

TEST(ModelExact, ZeroVelocityOrGravityGivesExactZeros) {
  States s;
  const Q zero{};
  const std::array<float, 3> g0{};
  for (int n = 0; n < 50; ++n) {
    const Q q = s.q();
    // Both an explicit zero vector and a null pointer must give zero; EXPECT_EQ accepts either
    // sign of zero here.
    for (const auto& out : {coriolis(q.data(), zero.data()), coriolis(q.data(), nullptr),
                            gravity(q.data(), g0.data()), gravity(q.data(), nullptr)})
      for (float v : out) EXPECT_EQ(v, 0.0f);
  }
}

// Gravity along the base joint's axis exerts no torque about it, and turning the base leaves the
// potential energy unchanged, so every torque must match the base pose exactly.
TEST(ModelExact, VerticalGravityIgnoresTheBaseJoint) {
  States s;
  for (int n = 0; n < 50; ++n) {
    Q q = s.q();
    const float g[3] = {0, 0, -9.81f};
    const auto base = gravity(q.data(), g);
    EXPECT_EQ(base[0], 0.0f);
    for (float q0 : {0.0f, 1.0f, -2.5f, 3.1f}) {
      q[0] = q0;
      const auto t = gravity(q.data(), g);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], base[i]) << "q0=" << q0 << " joint " << i;
    }
  }
}

// The last joint's axis is the flange x axis and passes through the flange origin, so its column
// has no linear part and an angular part of exactly (1, 0, 0).
TEST(ModelExact, BodyJacobianLastColumnIsTheFlangeXAxis) {
  States s;
  for (int n = 0; n < 50; ++n) {
    const auto j = bodyJ(s.q().data());
    const float want[6] = {0, 0, 0, 1, 0, 0};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(j[6 * r + 5], want[r]);
  }
}

// ---------------------------------------------------------------------------
// Null pointers, unread work arguments, outputs beyond res[0], overlap with inputs.

struct KernelCase {
  const char* name;
  ModelKernel kernel;
  std::size_t outputs;
  std::size_t inputs;  // number of input arrays
};

// outputs is the length of res[0]; the pointer tests below run every entry.
const KernelCase kKernels[] = {
    {"zeroJacobian", &Arm::zeroJacobianKernel, vk::kZeroJacobianKernelRes0, 1},
    {"bodyJacobian", &Arm::bodyJacobianKernel, vk::kBodyJacobianKernelRes0, 1},
    {"mass", &Arm::massKernel, vk::kMassKernelRes0, 1},
    {"gravity", &Arm::gravityKernel, vk::kGravityKernelRes0, 2},
    {"coriolis", &Arm::coriolisKernel, vk::kCoriolisKernelRes0, 2},
};

TEST(ModelPointers, NullInputsReadAsZerosAndNullOutputsWriteNothing) {
  const Q zero{};
  std::vector<float> fkNull(vk::kFkKernelRes0, -7.0f);
  // A null angle array must give the q = 0 transform, and a null output must simply be skipped.
  Arm{}.fkKernel(nullptr, fkNull.data());
  EXPECT_TRUE(sameBits(fkNull, fk(zero.data())));
  Arm{}.fkKernel(zero.data(), nullptr);

  for (const auto& k : kKernels) {
    const float* zeros[2] = {zero.data(), zero.data()};
    std::vector<float> want(k.outputs), got(k.outputs, -7.0f), got2(k.outputs, -7.0f);
    float* res[1] = {want.data()};
    // The reference output comes from explicit zero inputs; null entries in the input array, and a
    // null input array itself, must reproduce it bit for bit.
    ASSERT_EQ(k.kernel(zeros, res, nullptr, nullptr, 0), 0);
    const float* nulls[2] = {nullptr, nullptr};
    res[0] = got.data();
    EXPECT_EQ(k.kernel(nulls, res, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(sameBits(got, want)) << k.name;
    res[0] = got2.data();
    EXPECT_EQ(k.kernel(nullptr, res, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(sameBits(got2, want)) << k.name << " with a null arg";

    float* noOut[1] = {nullptr};
    // A null res[0] and a null result array must both return success without writing.
    EXPECT_EQ(k.kernel(zeros, noOut, nullptr, nullptr, 0), 0) << k.name;
    EXPECT_EQ(k.kernel(zeros, nullptr, nullptr, nullptr, 0), 0) << k.name;
  }
}

TEST(ModelPointers, WorkArgumentsAreNeverReadAndOnlyResZeroIsWritten) {
  const Q q{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
  const Q second{0.7f, -0.3f, 0.2f, 0.5f, -0.1f, 0.4f};
  // Non-null pointers that fault if touched.
  int* iw = reinterpret_cast<int*>(std::uintptr_t{16});
  // The integer argument is 12345 below, and that too must be ignored.
  float* w = reinterpret_cast<float*>(std::uintptr_t{16});
  for (const auto& k : kKernels) {
    const float* arg[2] = {q.data(), second.data()};
    // spare holds 36 floats, as many as the largest output; it must keep its -7 fill, showing only
    // res[0] is written.
    std::vector<float> want(k.outputs), got(k.outputs, -7.0f), spare(36, -7.0f);
    float* res[1] = {want.data()};
    k.kernel(arg, res, nullptr, nullptr, 0);
    float* res2[2] = {got.data(), spare.data()};
    EXPECT_EQ(k.kernel(arg, res2, iw, w, 12345), 0);
    EXPECT_TRUE(sameBits(got, want)) << k.name;
    EXPECT_TRUE(sameBits(spare, std::vector<float>(36, -7.0f))) << k.name;
  }
}

TEST(ModelPointers, OutputMayOverlapTheInputs) {
  const Q q{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
  const Q second{0.7f, -0.3f, 0.2f, 0.5f, -0.1f, 0.4f};
  for (const auto& k : kKernels) {
    const float* arg[2] = {q.data(), second.data()};
    std::vector<float> want(k.outputs);
    float* res[1] = {want.data()};
    k.kernel(arg, res, nullptr, nullptr, 0);
    // The output buffer starts with the inputs themselves.
    std::vector<float> buf(std::max<std::size_t>(k.outputs, 12));
    std::copy(q.begin(), q.end(), buf.begin());
    std::copy(second.begin(), second.end(), buf.begin() + 6);
    const float* inPlace[2] = {buf.data(), buf.data() + 6};
    float* out[1] = {buf.data()};
    k.kernel(inPlace, out, nullptr, nullptr, 0);
    buf.resize(k.outputs);
    EXPECT_TRUE(sameBits(buf, want)) << k.name;
  }
  // The transform is likewise computed in place, with the angles in the first six of its 16
  // floats.
  std::vector<float> t(16);
  std::copy(q.begin(), q.end(), t.begin());
  Arm{}.fkKernel(t.data(), t.data());
  EXPECT_TRUE(sameBits(t, fk(q.data())));
}

}  // namespace
