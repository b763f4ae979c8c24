// Double-precision reference for the arm model, written independently of the kernels: world
// frame products of joint transforms, the geometric Jacobian, the mass matrix as a sum over the
// links, and a world-frame recursive Newton-Euler pass about each link's centre of mass.
#pragma once

#include <array>
#include <cmath>

namespace refarm {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;  // row-major: m[row][col]
using Vec6 = std::array<double, 6>;
using Mat6 = std::array<Vec6, 6>;

constexpr int kJoints = 6;

struct Joint {
  Vec3 d;    // translation from the parent frame
  int axis;  // 0 x, 1 y, 2 z
  int sign;  // rotation by sign * q
};

struct Link {
  double m;
  Vec3 c;
  double ixx, iyy, izz, ixy, ixz, iyz;
};

inline constexpr std::array<Joint, kJoints> kChain = {{
    {{0.0, 0.0, 0.0}, 2, +1},
    {{0.018199, 0.0, 0.102}, 1, +1},
    {{-0.26, 0.0, 0.0}, 1, -1},
    {{0.23, 0.0, 0.06}, 1, -1},
    {{0.07, 0.0, -0.0043609}, 2, -1},
    {{0.1544, 0.0, 0.0}, 0, +1},
}};

inline constexpr std::array<Link, kJoints> kLinks = {{
    {0.260287136, {0.002892852, -0.00243379, 0.0}, 0, 0, 0.0214551, 0, 0, 0},
    {1.11531758,
     {-0.12834932, -0.00222483, 0.00035524},
     -0.015164,
     0.01566528,
     0,
     -4.1e-6,
     -3.036e-5,
     -2.31e-6},
    {0.639852166,
     {0.1652453, -0.00170876, 0.05354643},
     -0.00437068,
     0.00496672,
     0,
     -4.31e-5,
     -6.419e-4,
     -2.107e-5},
    {0.413217425,
     {0.05777801, -0.00089887, 0.053455},
     0.000883566,
     0.00148842,
     0,
     -1.976e-5,
     -2.0722e-4,
     -1.79e-5},
    {0.365634263,
     {0.00141338, -6.559e-5, 0.00476275},
     -0.000736897,
     0,
     0.00088123,
     -5.1e-7,
     5e-6,
     -4.8e-8},
    {0.41, {-0.028248, 0.0, 4.066e-5}, 0.0005521, -0.00048172, 0, 0, 5.3e-7, 6.35e-6},
}};

inline Vec3 add(const Vec3& a, const Vec3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline Vec3 scale(double s, const Vec3& a) {
  return {s * a[0], s * a[1], s * a[2]};
}
inline double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 mul(const Mat3& m, const Vec3& v) {
  return {dot(m[0], v), dot(m[1], v), dot(m[2], v)};
}
inline Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
inline Mat3 transpose(const Mat3& a) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  return r;
}
inline Mat3 identity() {
  return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

// Rotation about a coordinate axis by angle t (Rodrigues' formula for a unit axis).
inline Mat3 axisRotation(int axis, double t) {
  Vec3 k{};
  k[axis] = 1.0;
  const double c = std::cos(t), s = std::sin(t);
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = (i == j ? c : 0.0) + (1 - c) * k[i] * k[j];
  r[0][1] -= s * k[2];
  r[1][0] += s * k[2];
  r[0][2] += s * k[1];
  r[2][0] -= s * k[1];
  r[1][2] -= s * k[0];
  r[2][1] += s * k[0];
  return r;
}

// Every frame of the chain in base coordinates: frame 0 is the base, frame 6 the flange.
struct Frames {
  std::array<Mat3, kJoints + 1> R;
  std::array<Vec3, kJoints + 1> o;
  std::array<Vec3, kJoints> axis;  // joint j+1's signed axis in base coordinates
};

inline Frames frames(const Vec6& q) {
  Frames f{};
  f.R[0] = identity();
  f.o[0] = {0, 0, 0};
  for (int i = 0; i < kJoints; ++i) {
    const Joint& jt = kChain[i];
    f.o[i + 1] = add(f.o[i], mul(f.R[i], jt.d));
    f.R[i + 1] = mul(f.R[i], axisRotation(jt.axis, jt.sign * q[i]));
    Vec3 e{};
    e[jt.axis] = jt.sign;
    f.axis[i] = mul(f.R[i + 1], e);
  }
  return f;
}

// Column-major 4x4 flange transform.
inline std::array<double, 16> fk(const Vec6& q) {
  const Frames f = frames(q);
  std::array<double, 16> t{};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) t[4 * c + r] = f.R[kJoints][r][c];
  for (int r = 0; r < 3; ++r) t[12 + r] = f.o[kJoints][r];
  t[15] = 1.0;
  return t;
}

inline Mat6 zeroJacobian(const Vec6& q) {
  const Frames f = frames(q);
  Mat6 j{};
  for (int c = 0; c < kJoints; ++c) {
    const Vec3 v = cross(f.axis[c], sub(f.o[kJoints], f.o[c + 1]));
    for (int r = 0; r < 3; ++r) {
      j[r][c] = v[r];
      j[3 + r][c] = f.axis[c][r];
    }
  }
  return j;
}

inline Mat6 bodyJacobian(const Vec6& q) {
  const Mat3 rt = transpose(frames(q).R[kJoints]);
  const Mat6 z = zeroJacobian(q);
  Mat6 b{};
  for (int c = 0; c < kJoints; ++c) {
    const Vec3 v = mul(rt, Vec3{z[0][c], z[1][c], z[2][c]});
    const Vec3 w = mul(rt, Vec3{z[3][c], z[4][c], z[5][c]});
    for (int r = 0; r < 3; ++r) {
      b[r][c] = v[r];
      b[3 + r][c] = w[r];
    }
  }
  return b;
}

inline Mat3 centroidalInertia(const Link& l) {
  return {{{l.ixx, l.ixy, l.ixz}, {l.ixy, l.iyy, l.iyz}, {l.ixz, l.iyz, l.izz}}};
}

// M = sum over links of m J_c^T J_c + J_w^T R I R^T J_w.
inline Mat6 massMatrix(const Vec6& q) {
  const Frames f = frames(q);
  Mat6 m{};
  for (int i = 0; i < kJoints; ++i) {
    const Link& l = kLinks[i];
    const Vec3 pc = add(f.o[i + 1], mul(f.R[i + 1], l.c));
    const Mat3 iw = mul(mul(f.R[i + 1], centroidalInertia(l)), transpose(f.R[i + 1]));
    std::array<Vec3, kJoints> jc{}, jw{};
    for (int j = 0; j <= i; ++j) {
      jc[j] = cross(f.axis[j], sub(pc, f.o[j + 1]));
      jw[j] = f.axis[j];
    }
    for (int r = 0; r < kJoints; ++r)
      for (int c = 0; c < kJoints; ++c)
        m[r][c] += l.m * dot(jc[r], jc[c]) + dot(jw[r], mul(iw, jw[c]));
  }
  return m;
}

// U = -sum m g . p_c
inline double potentialEnergy(const Vec6& q, const Vec3& g) {
  const Frames f = frames(q);
  double u = 0;
  for (int i = 0; i < kJoints; ++i) {
    const Vec3 pc = add(f.o[i + 1], mul(f.R[i + 1], kLinks[i].c));
    u -= kLinks[i].m * dot(g, pc);
  }
  return u;
}

// Joint torques for motion (q, dq, ddq) under gravity g, Newton-Euler in base coordinates.
inline Vec6 inverseDynamics(const Vec6& q, const Vec6& dq, const Vec6& ddq, const Vec3& g) {
  const Frames f = frames(q);
  std::array<Vec3, kJoints> w{}, dw{}, ao{}, pc{}, force{}, moment{};
  Vec3 wp{0, 0, 0}, dwp{0, 0, 0}, ap = scale(-1.0, g);  // base accelerating against gravity
  for (int i = 0; i < kJoints; ++i) {
    const Vec3 a = f.axis[i];
    const Vec3 r = sub(f.o[i + 1], f.o[i]);
    ao[i] = add(ap, add(cross(dwp, r), cross(wp, cross(wp, r))));
    w[i] = add(wp, scale(dq[i], a));
    dw[i] = add(dwp, add(scale(ddq[i], a), cross(wp, scale(dq[i], a))));
    const Vec3 rc = mul(f.R[i + 1], kLinks[i].c);
    pc[i] = add(f.o[i + 1], rc);
    const Vec3 ac = add(ao[i], add(cross(dw[i], rc), cross(w[i], cross(w[i], rc))));
    const Mat3 iw = mul(mul(f.R[i + 1], centroidalInertia(kLinks[i])), transpose(f.R[i + 1]));
    force[i] = scale(kLinks[i].m, ac);
    moment[i] = add(mul(iw, dw[i]), cross(w[i], mul(iw, w[i])));
    wp = w[i];
    dwp = dw[i];
    ap = ao[i];
  }
  Vec6 tau{};
  Vec3 fn{0, 0, 0}, nn{0, 0, 0};  // force and moment about frame i+1's origin from link i up
  for (int i = kJoints - 1; i >= 0; --i) {
    const Vec3 o = f.o[i + 1];
    const Vec3 oc = i + 1 < kJoints ? f.o[i + 2] : o;
    nn = add(add(moment[i], cross(sub(pc[i], o), force[i])), add(nn, cross(sub(oc, o), fn)));
    fn = add(force[i], fn);
    tau[i] = dot(f.axis[i], nn);
  }
  return tau;
}

}  // namespace refarm
