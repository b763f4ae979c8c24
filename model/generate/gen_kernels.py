#!/usr/bin/env python3
"""Writes model/vintoral_kernels.cpp: the straight-line kernels of the arm model.

Usage: python3 model/generate/gen_kernels.py [kernels.cpp [sizes.h [tables.h]]]
       python3 model/generate/gen_kernels.py --check   (float32 vs float64 error report)

Writes the kernels and, beside them, a header with each kernel's input and output sizes and a
header with the tables below in double precision, for code that builds the same arm another way
(by default model/vintoral_kernels.cpp, model/vintoral_sizes.h and model/vintoral_tables.h; the
headers default to the directory of kernels.cpp). Every file opens with "clang-format off", so
formatting the tree leaves them exactly as generated; a test regenerates and compares them.
Python code that needs the tables imports CHAIN and LINKS from this module.

The only inputs are the chain and inertia tables below. Each algorithm runs once over
symbolic values; every arithmetic step becomes a node of a hash-consed expression graph
(so common subexpressions are shared by construction), model constants are folded exactly
as rationals and rounded once when printed, and structural zeros and ones vanish. The
reachable nodes are then printed in creation order, which is a topological order.
"""

from __future__ import annotations

import sys
from fractions import Fraction
from pathlib import Path

# ---------------------------------------------------------------------------
# Tables: chain (translation from the parent frame, rotation axis, sign of the angle)
# and links (mass, centre of mass, inertia about the centre of mass:
# Ixx Iyy Izz Ixy Ixz Iyz, product entries are the matrix elements themselves).

CHAIN = [
    (("0", "0", "0"), 2, +1),
    (("0.018199", "0", "0.102"), 1, +1),
    (("-0.26", "0", "0"), 1, -1),
    (("0.23", "0", "0.06"), 1, -1),
    (("0.07", "0", "-0.0043609"), 2, -1),
    (("0.1544", "0", "0"), 0, +1),
]

LINKS = [
    ("0.260287136", ("0.002892852", "-0.00243379", "0"),
     ("0", "0", "0.0214551", "0", "0", "0")),
    ("1.11531758", ("-0.12834932", "-0.00222483", "0.00035524"),
     ("-0.015164", "0.01566528", "0", "-4.1e-6", "-3.036e-5", "-2.31e-6")),
    ("0.639852166", ("0.1652453", "-0.00170876", "0.05354643"),
     ("-0.00437068", "0.00496672", "0", "-4.31e-5", "-6.419e-4", "-2.107e-5")),
    ("0.413217425", ("0.05777801", "-0.00089887", "0.053455"),
     ("0.000883566", "0.00148842", "0", "-1.976e-5", "-2.0722e-4", "-1.79e-5")),
    ("0.365634263", ("0.00141338", "-6.559e-5", "0.00476275"),
     ("-0.000736897", "0", "0.00088123", "-5.1e-7", "5e-6", "-4.8e-8")),
    ("0.41", ("-0.028248", "0", "4.066e-5"),
     ("0.0005521", "-0.00048172", "0", "0", "5.3e-7", "6.35e-6")),
]

N = len(CHAIN)


# ---------------------------------------------------------------------------
# Expression graph.

class Node:
    __slots__ = ("op", "args", "value", "id", "name")

    def __init__(self, op, args, value, nid, name=None):
        self.op = op          # const, input, sin, cos, neg, add, sub, mul
        self.args = args
        self.value = value    # Fraction for const
        self.id = nid
        self.name = name      # input name


class Graph:
    def __init__(self):
        self.nodes: list[Node] = []
        self.table: dict = {}

    def _make(self, op, args, value=None, name=None):
        key = (op, tuple(a.id for a in args), value, name)
        node = self.table.get(key)
        if node is None:
            node = Node(op, args, value, len(self.nodes), name)
            self.nodes.append(node)
            self.table[key] = node
        return node

    def const(self, v) -> Node:
        return self._make("const", (), Fraction(v))

    def input(self, name) -> Node:
        return self._make("input", (), None, name)

    def sin(self, a):
        return self._make("sin", (a,))

    def cos(self, a):
        return self._make("cos", (a,))

    @staticmethod
    def is_const(a, v=None):
        return a.op == "const" and (v is None or a.value == v)

    def neg(self, a):
        if a.op == "const":
            return self.const(-a.value)
        if a.op == "neg":
            return a.args[0]
        if a.op == "sub":
            return self.sub(a.args[1], a.args[0])
        return self._make("neg", (a,))

    def add(self, a, b):
        if self.is_const(a, 0):
            return b
        if self.is_const(b, 0):
            return a
        if a.op == "const" and b.op == "const":
            return self.const(a.value + b.value)
        if b.op == "neg":
            return self.sub(a, b.args[0])
        if a.op == "neg":
            return self.sub(b, a.args[0])
        if a.id > b.id:
            a, b = b, a
        return self._make("add", (a, b))

    def sub(self, a, b):
        if self.is_const(b, 0):
            return a
        if self.is_const(a, 0):
            return self.neg(b)
        if a.op == "const" and b.op == "const":
            return self.const(a.value - b.value)
        if b.op == "neg":
            return self.add(a, b.args[0])
        if a.op == "neg":
            return self.neg(self.add(a.args[0], b))
        return self._make("sub", (a, b))

    def mul(self, a, b):
        if a.op == "const" and b.op == "const":
            return self.const(a.value * b.value)
        if b.op == "const":
            a, b = b, a
        if a.op == "const":
            if a.value == 0:
                return a
            if a.value == 1:
                return b
            if a.value == -1:
                return self.neg(b)
            if a.value < 0:
                return self.neg(self.mul(self.const(-a.value), b))
            if b.op == "neg":
                return self.neg(self.mul(a, b.args[0]))
            if b.op == "mul" and b.args[0].op == "const":
                return self.mul(self.const(a.value * b.args[0].value), b.args[1])
            return self._make("mul", (a, b))
        if a.op == "neg" and b.op == "neg":
            return self.mul(a.args[0], b.args[0])
        if a.op == "neg":
            return self.neg(self.mul(a.args[0], b))
        if b.op == "neg":
            return self.neg(self.mul(a, b.args[0]))
        if a.id > b.id:
            a, b = b, a
        return self._make("mul", (a, b))

    def sum(self, terms):
        acc = self.const(0)
        for t in terms:
            acc = self.add(acc, t)
        return acc


# Small vector algebra over graph nodes.

class Alg:
    def __init__(self, g: Graph):
        self.g = g

    def c(self, v):
        return self.g.const(v)

    def vec(self, vals):
        return [self.c(v) if not isinstance(v, Node) else v for v in vals]

    def dot(self, a, b):
        return self.g.sum(self.g.mul(x, y) for x, y in zip(a, b))

    def cross(self, a, b):
        g = self.g
        return [g.sub(g.mul(a[1], b[2]), g.mul(a[2], b[1])),
                g.sub(g.mul(a[2], b[0]), g.mul(a[0], b[2])),
                g.sub(g.mul(a[0], b[1]), g.mul(a[1], b[0]))]

    def vadd(self, a, b):
        return [self.g.add(x, y) for x, y in zip(a, b)]

    def vscale(self, s, a):
        return [self.g.mul(s, x) for x in a]

    def matvec(self, m, v):
        return [self.dot(row, v) for row in m]

    def tmatvec(self, m, v):  # m^T v
        return [self.dot([m[r][col] for r in range(3)], v) for col in range(3)]

    def matmul(self, a, b):
        return [[self.dot(a[r], [b[k][col] for k in range(3)]) for col in range(3)]
                for r in range(3)]

    def ident(self):
        return [[self.c(1 if r == col else 0) for col in range(3)] for r in range(3)]

    def rot(self, axis, cs, sn):
        """Rotation about a coordinate axis by an angle with cosine cs and sine sn."""
        g = self.g
        one, zero, nsn = self.c(1), self.c(0), g.neg(sn)
        if axis == 0:
            return [[one, zero, zero], [zero, cs, nsn], [zero, sn, cs]]
        if axis == 1:
            return [[cs, zero, sn], [zero, one, zero], [nsn, zero, cs]]
        return [[cs, nsn, zero], [sn, cs, zero], [zero, zero, one]]


class Model:
    """The arm over symbolic joint values; joint index i is 0-based."""

    def __init__(self, g: Graph):
        self.g = g
        self.a = Alg(g)
        self.d = [[Fraction(x) for x in row[0]] for row in CHAIN]
        self.axis = [row[1] for row in CHAIN]
        self.sign = [row[2] for row in CHAIN]
        self.q = [g.input(f"q[{i}]") for i in range(N)]
        self._rot = {}

    def unit_axis(self, i):
        v = [0, 0, 0]
        v[self.axis[i]] = self.sign[i]
        return self.a.vec(v)

    def rot(self, i):
        """Rotation of frame i+1 relative to frame i (the joint's own rotation)."""
        if i not in self._rot:
            g = self.g
            cs, sn = g.cos(self.q[i]), g.sin(self.q[i])
            if self.sign[i] < 0:
                sn = g.neg(sn)
            self._rot[i] = self.a.rot(self.axis[i], cs, sn)
        return self._rot[i]

    def dvec(self, i):
        return self.a.vec(self.d[i])


def link_inertia(i):
    """Mass, first moment m*c and inertia about the frame origin, as exact constants."""
    m = Fraction(LINKS[i][0])
    c = [Fraction(x) for x in LINKS[i][1]]
    ixx, iyy, izz, ixy, ixz, iyz = (Fraction(x) for x in LINKS[i][2])
    ic = [[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]]
    cc = sum(x * x for x in c)
    io = [[ic[r][k] + m * ((cc if r == k else 0) - c[r] * c[k]) for k in range(3)]
          for r in range(3)]
    return m, [m * x for x in c], io


# ---------------------------------------------------------------------------
# Algorithms. Each returns (inputs used, outputs) where outputs is a list of nodes.

def build_fk(g):
    M = Model(g)
    a = M.a
    R = a.ident()
    o = a.vec([0, 0, 0])
    for i in range(N):
        o = a.vadd(o, a.matvec(R, M.dvec(i)))
        R = a.matmul(R, M.rot(i))
    out = []
    for col in range(3):
        out += [R[0][col], R[1][col], R[2][col], a.c(0)]
    out += [o[0], o[1], o[2], a.c(1)]
    return out


def build_zero_jacobian(g):
    M = Model(g)
    a = M.a
    # World rotations of frames 0..N-1 and the joint offsets w_k = R_{k-1} d_k.
    R = [a.ident()]
    for i in range(N - 1):
        R.append(a.matmul(R[-1], M.rot(i)))
    # r[j] = flange origin minus origin of frame j+1, summed from the tip for accuracy.
    r = [None] * N
    acc = a.vec([0, 0, 0])
    r[N - 1] = acc
    for k in range(N - 1, 0, -1):
        acc = a.vadd(a.matvec(R[k], M.dvec(k)), acc)
        r[k - 1] = acc
    cols = []
    for j in range(N):
        axis = a.matvec(R[j], M.unit_axis(j))  # R_{j} and R_{j+1} agree on the joint axis
        cols.append(a.cross(axis, r[j]) + axis)
    return [cols[col][row] for row in range(6) for col in range(N)]


def build_body_jacobian(g):
    M = Model(g)
    a = M.a
    # Pose of the flange relative to frame j+1 (after joint j), built from the tip.
    Rt = a.ident()
    pt = a.vec([0, 0, 0])
    cols = [None] * N
    for j in range(N - 1, -1, -1):
        # Here Rt, pt: flange in the frame just after joint j's rotation.
        axis = M.unit_axis(j)
        w = a.tmatvec(Rt, axis)
        v = a.tmatvec(Rt, a.cross(axis, pt))
        cols[j] = v + w
        if j > 0:
            Rj = M.rot(j)
            pt = a.vadd(M.dvec(j), a.matvec(Rj, pt))
            Rt = a.matmul(Rj, Rt)
    return [cols[col][row] for row in range(6) for col in range(N)]


def composite_moving_down(M, body, child, i):
    """Adds a child's spatial inertia (m, h, I about its origin) into frame i."""
    a, g = M.a, M.g
    m, h, io = child
    R = M.rot(i + 1)
    p = M.dvec(i + 1)
    hr = a.matvec(R, h)
    IR = [[a.dot(R[r], [io[k][col] for k in range(3)]) for col in range(3)] for r in range(3)]
    IRR = [[a.dot(IR[r], R[col]) for col in range(3)] for r in range(3)]  # R I R^T
    pp = a.dot(p, p)
    ph = a.dot(p, hr)
    bm, bh, bio = body
    out_io = []
    for r in range(3):
        row = []
        for k in range(3):
            shift = g.sub(g.mul(m, g.sub(pp if r == k else a.c(0), g.mul(p[r], p[k]))),
                          g.add(g.mul(hr[r], p[k]), g.mul(p[r], hr[k])))
            if r == k:
                shift = g.add(shift, g.mul(a.c(2), ph))
            row.append(g.add(bio[r][k], g.add(IRR[r][k], shift)))
        out_io.append(row)
    out_h = a.vadd(bh, a.vadd(hr, a.vscale(m, p)))
    return g.add(bm, m), out_h, out_io


def const_inertia(a, i):
    m, h, io = link_inertia(i)
    return a.c(m), a.vec(h), [a.vec(row) for row in io]


def build_mass(g):
    M = Model(g)
    a = M.a
    comp = [None] * N
    comp[N - 1] = const_inertia(a, N - 1)
    for i in range(N - 2, -1, -1):
        comp[i] = composite_moving_down(M, const_inertia(a, i), comp[i + 1], i)
    H = [[None] * N for _ in range(N)]
    for i in range(N):
        _, h, io = comp[i]
        s = M.unit_axis(i)
        n = a.matvec(io, s)
        f = a.cross(s, h)
        for j in range(i, -1, -1):
            H[i][j] = a.dot(M.unit_axis(j), n)
            if j > 0:
                R = M.rot(j)
                f = a.matvec(R, f)
                n = a.vadd(a.matvec(R, n), a.cross(M.dvec(j), f))
    return H  # lower triangle, H[i][j] with j <= i


def build_gravity(g):
    M = Model(g)
    a = M.a
    gin = [g.input(f"gv[{k}]") for k in range(3)]
    # Gravity in frame 1 and further frames: g_i = R_i^T g_{i-1}.
    gf = [a.tmatvec(M.rot(0), gin)]
    for i in range(1, N):
        gf.append(a.tmatvec(M.rot(i), gf[-1]))
    # First moments of the subtrees about their frame origins.
    mt = [None] * N
    hs = [None] * N
    m, h, _ = link_inertia(N - 1)
    mt[N - 1], hs[N - 1] = m, a.vec(h)
    for i in range(N - 2, -1, -1):
        m, h, _ = link_inertia(i)
        child = a.vadd(a.matvec(M.rot(i + 1), hs[i + 1]), a.vscale(a.c(mt[i + 1]), M.dvec(i + 1)))
        hs[i] = a.vadd(a.vec(h), child)
        mt[i] = m + mt[i + 1]
    return [g.neg(a.dot(M.unit_axis(i), a.cross(hs[i], gf[i]))) for i in range(N)]


def build_coriolis(g):
    M = Model(g)
    a = M.a
    qd = [g.input(f"dq[{k}]") for k in range(N)]
    zero = a.vec([0, 0, 0])
    w = [a.vscale(qd[0], M.unit_axis(0))]
    wd = [zero]
    acc = [zero]
    for i in range(1, N):
        R = M.rot(i)
        d = M.dvec(i)
        wp, wdp, ap = w[-1], wd[-1], acc[-1]
        lin = a.vadd(ap, a.vadd(a.cross(wdp, d), a.cross(wp, a.cross(wp, d))))
        acc.append(a.tmatvec(R, lin))
        wr = a.tmatvec(R, wp)
        qa = a.vscale(qd[i], M.unit_axis(i))
        w.append(a.vadd(wr, qa))
        wd.append(a.vadd(a.tmatvec(R, wdp), a.cross(wr, qa)))
    f = [None] * N
    n = [None] * N
    for i in range(N):
        m, h, io = const_inertia(a, i)
        Iw = a.matvec(io, w[i])
        f[i] = a.vadd(a.vscale(m, acc[i]), a.vadd(a.cross(wd[i], h), a.cross(w[i], a.cross(w[i], h))))
        n[i] = a.vadd(a.matvec(io, wd[i]), a.vadd(a.cross(h, acc[i]), a.cross(w[i], Iw)))
    tau = [None] * N
    for i in range(N - 1, -1, -1):
        tau[i] = a.dot(M.unit_axis(i), n[i])
        if i > 0:
            R = M.rot(i)
            fr = a.matvec(R, f[i])
            f[i - 1] = a.vadd(f[i - 1], fr)
            n[i - 1] = a.vadd(n[i - 1], a.vadd(a.matvec(R, n[i]), a.cross(M.dvec(i), fr)))
    return tau


# ---------------------------------------------------------------------------
# Printing.

def reachable(outputs):
    seen = set()
    stack = [o for o in outputs]
    while stack:
        n = stack.pop()
        if n.id in seen:
            continue
        seen.add(n.id)
        stack.extend(n.args)
    return seen


def literal(v: Fraction, real: str) -> str:
    import struct
    x = float(v)  # correctly rounded to double
    if real == "float":
        x = struct.unpack("f", struct.pack("f", x))[0]
        text = f"{x:.9g}"
    else:
        text = repr(x)
    if "e" not in text and "." not in text and "n" not in text:
        text += ".0"
    return text + ("f" if real == "float" else "")


def emit_kernel(name, graph, outputs, out_stmt, inputs, real, doc):
    """outputs: list of nodes; out_stmt(k, expr) -> list of C++ lines writing output k."""
    keep = reachable(outputs)
    lines = []
    lines.append(f"// {doc}")
    lines.append(f"int VintoralTraits::{name}(const float** arg, float** res, int*, float*, int) {{")
    lines.append("  float* out = res ? res[0] : nullptr;")
    lines.append("  if (out == nullptr) return 0;")
    for k, (var, count) in enumerate(inputs):
        lines.append(f"  const float* {var} = arg != nullptr && arg[{k}] != nullptr ? arg[{k}] : kZeros;")
    names = {}
    inputs_used = []
    trig_only = {}
    for n in graph.nodes:
        if n.id in keep:
            for x in n.args:
                if x.op == "input":
                    trig_only[x.id] = trig_only.get(x.id, True) and n.op in ("sin", "cos")
    for n in graph.nodes:
        if n.id not in keep:
            continue
        if n.op == "const":
            names[n.id] = literal(n.value, real)
            continue
        if n.op == "input":
            inputs_used.append(n.name)
            var = "x_" + n.name.replace("[", "").replace("]", "")
            names[n.id] = var
            # Angles only feed the single-precision sine and cosine.
            kind = "float" if trig_only.get(n.id, True) else real
            lines.append(f"  const {kind} {var} = {n.name};")
            continue
        a = [names[x.id] for x in n.args]
        if n.op in ("sin", "cos"):
            fn = "std::sin" if n.op == "sin" else "std::cos"
            expr = f"{fn}({a[0]})" if real == "float" else f"static_cast<double>({fn}({a[0]}))"
        elif n.op == "neg":
            expr = f"-{a[0]}"
        elif n.op == "add":
            expr = f"{a[0]} + {a[1]}"
        elif n.op == "sub":
            expr = f"{a[0]} - {a[1]}"
        elif n.op == "mul":
            expr = f"{a[0]} * {a[1]}"
        else:
            raise ValueError(n.op)
        var = f"t{n.id}"
        names[n.id] = var
        lines.append(f"  const {real} {var} = {expr};")
    for k, o in enumerate(outputs):
        v = names[o.id]
        lines.extend(out_stmt(k, v))
    lines.append("  return 0;")
    lines.append("}")
    return lines, inputs_used


def cast_out(real, v):
    return v if real == "float" else f"static_cast<float>({v})"


# Internal arithmetic of each kernel, chosen from the --check report (worst error against
# float64 over random states). In float32 the mass matrix (2.0e-7 against its 1e-7 bound),
# the Coriolis terms (7.4e-7 against 4e-7) and the gravity torques (2.5e-6 against 2e-6 over
# a million states) miss their bounds, so those three work in double between the
# single-precision sine/cosine and one final rounding of each output.
PRECISION = {
    "fkKernel": "float",
    "zeroJacobianKernel": "float",
    "bodyJacobianKernel": "float",
    "massKernel": "double",
    "gravityKernel": "double",
    "coriolisKernel": "double",
}


def build_all():
    kernels = []
    g = Graph()
    out = build_fk(g)
    kernels.append(("fkKernel", g, out, [("q", 6)], "flange pose, 4x4 column-major"))
    g = Graph()
    out = build_zero_jacobian(g)
    kernels.append(("zeroJacobianKernel", g, out, [("q", 6)], "Jacobian of the flange in base axes, 6x6 row-major"))
    g = Graph()
    out = build_body_jacobian(g)
    kernels.append(("bodyJacobianKernel", g, out, [("q", 6)], "Jacobian of the flange in flange axes, 6x6 row-major"))
    g = Graph()
    H = build_mass(g)
    kernels.append(("massKernel", g, H, [("q", 6)], "joint-space mass matrix, 6x6 row-major"))
    g = Graph()
    out = build_gravity(g)
    kernels.append(("gravityKernel", g, out, [("q", 6), ("gv", 3)], "gravity torques for gravity gv in base axes"))
    g = Graph()
    out = build_coriolis(g)
    kernels.append(("coriolisKernel", g, out, [("q", 6), ("dq", 6)], "Coriolis and centrifugal torques"))
    return kernels


GENERATED_NOTE = [
    "// clang-format off",
    "// Generated by model/generate/gen_kernels.py from the arm's chain and inertia tables.",
    "// Do not edit. Regenerate with: python3 model/generate/gen_kernels.py",
]


def kernel_sizes(kernels):
    """(name, [(input name, floats) per arg], floats written to res[0]) per kernel."""
    sizes = []
    for name, g, out, inputs, doc in kernels:
        count = N * N if name == "massKernel" else len(out)
        sizes.append((name, inputs, count, doc))
    return sizes


def sizes_header(kernels):
    lines = GENERATED_NOTE + [
        "// Floats each kernel of model/vintoral_kernels.cpp reads from arg[k] and writes to res[0].",
        "#pragma once",
        "",
        "namespace tavrel::vintoral {",
        "",
        f"inline constexpr int kJoints = {N};",
    ]
    for name, inputs, count, doc in kernel_sizes(kernels):
        stem = "k" + name[0].upper() + name[1:]
        lines.append("")
        lines.append(f"// {name}: {doc}")
        for k, (var, n) in enumerate(inputs):
            lines.append(f"inline constexpr int {stem}Arg{k} = {n};  // {var}")
        lines.append(f"inline constexpr int {stem}Res0 = {count};")
    lines += ["", "}  // namespace tavrel::vintoral", ""]
    return "\n".join(lines)


def kernels_cpp(kernels):
    body = []
    for name, g, out, inputs, doc in kernels:
        real = PRECISION[name]
        if name == "massKernel":
            H = out
            flat = []
            for i in range(N):
                for j in range(i + 1):
                    flat.append(H[i][j])
            idx = [(i, j) for i in range(N) for j in range(i + 1)]

            def stmt(k, v, idx=idx, real=real):
                i, j = idx[k]
                if i == j:
                    return [f"  out[{6 * i + i}] = {cast_out(real, v)};"]
                # Written from one value, so the matrix is symmetric bit for bit.
                return [f"  out[{6 * i + j}] = out[{6 * j + i}] = {cast_out(real, v)};"]
            lines, used = emit_kernel(name, g, flat, stmt, inputs, real, doc)
        else:
            def stmt(k, v, real=real):
                return [f"  out[{k}] = {cast_out(real, v)};"]
            lines, used = emit_kernel(name, g, out, stmt, inputs, real, doc)
        body.append(f"// reads: {', '.join(sorted(set(used)))}; internal precision: {real}")
        body.extend(lines)
        body.append("")
    header = GENERATED_NOTE + [
        "#include \"model/model.h\"",
        "",
        "#include <cmath>",
        "",
        "namespace tavrel {",
        "namespace {",
        "// Stands in for a null input: every angle, velocity or gravity component 0.",
        "constexpr float kZeros[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};",
        "}  // namespace",
        "",
    ]
    footer = ["}  // namespace tavrel", ""]
    return "\n".join(header + body + footer)


def tables_header():
    def vec(v):
        return "{" + ", ".join(v) + "}"

    lines = GENERATED_NOTE + [
        "// The chain and inertia tables the kernels are built from, for code that models the same",
        "// arm another way (the benchmark against a general rigid-body library). The kernels",
        "// themselves never read them.",
        "#pragma once",
        "",
        "namespace tavrel::vintoral {",
        "",
        "// Translation from the parent frame, rotation axis (0 x, 1 y, 2 z), sign of the angle.",
        "struct ChainJoint {",
        "  double d[3];",
        "  int axis;",
        "  int sign;",
        "};",
        "// Mass, centre of mass, inertia about the centre of mass (the matrix elements).",
        "struct LinkInertia {",
        "  double m, c[3], ixx, iyy, izz, ixy, ixz, iyz;",
        "};",
        "",
        f"inline constexpr ChainJoint kChain[{N}] = {{",
    ]
    for d, axis, sign in CHAIN:
        lines.append(f"    {{{vec(d)}, {axis}, {sign:+d}}},")
    lines += ["};", "", f"inline constexpr LinkInertia kLinks[{N}] = {{"]
    for m, c, it in LINKS:
        lines.append(f"    {{{m}, {vec(c)}, {', '.join(it)}}},")
    lines += ["};", "", "}  // namespace tavrel::vintoral", ""]
    return "\n".join(lines)


def write_files(cpp_path, header_path, tables_path):
    kernels = build_all()
    Path(cpp_path).write_text(kernels_cpp(kernels))
    Path(header_path).write_text(sizes_header(kernels))
    Path(tables_path).write_text(tables_header())


# ---------------------------------------------------------------------------
# Self-check: evaluates each graph in float32 and float64 over random states.

def evaluate(graph, outputs, env, real):
    """real "float": float32 throughout; "double": float32 trig and output, float64 between;
    "reference": float64 throughout."""
    import numpy as np
    dtype = np.float32 if real == "float" else np.float64
    keep = reachable(outputs)
    val = {}
    for n in graph.nodes:
        if n.id not in keep:
            continue
        if n.op == "const":
            val[n.id] = dtype(float(n.value))
        elif n.op == "input":
            val[n.id] = env[n.name].astype(dtype)
        else:
            a = [val[x.id] for x in n.args]
            if n.op in ("sin", "cos"):
                # Rounded from double, as a correctly rounded sinf/cosf gives.
                v = (np.sin if n.op == "sin" else np.cos)(a[0].astype(np.float64))
                if real != "reference":
                    v = v.astype(np.float32)
                val[n.id] = v.astype(dtype)
            elif n.op == "neg":
                val[n.id] = -a[0]
            elif n.op == "add":
                val[n.id] = a[0] + a[1]
            elif n.op == "sub":
                val[n.id] = a[0] - a[1]
            else:
                val[n.id] = a[0] * a[1]
    res = [np.broadcast_to(val[o.id], env["q[0]"].shape) for o in outputs]
    if real != "reference":
        res = [np.asarray(r, np.float32) for r in res]
    return res


def check():
    import numpy as np
    rng = np.random.default_rng(7)
    S = 50000
    env = {}
    for k in range(6):
        env[f"q[{k}]"] = rng.uniform(-3, 3, S).astype(np.float32)
        env[f"dq[{k}]"] = rng.uniform(-2, 2, S).astype(np.float32)
    gv = rng.normal(size=(3, S))
    gv = gv / np.linalg.norm(gv, axis=0) * rng.uniform(0, 10, S)
    for k in range(3):
        env[f"gv[{k}]"] = gv[k].astype(np.float32)
    for name, g, out, inputs, doc in build_all():
        if name == "massKernel":
            out = [out[i][j] for i in range(N) for j in range(i + 1)]
        ref = evaluate(g, out, env, "reference")
        line = f"{name:20s} nodes {len(reachable(out)):5d}"
        for real in ("float", "double"):
            got = evaluate(g, out, env, real)
            err = max(float(np.max(np.abs(a.astype(np.float64) - b))) for a, b in zip(got, ref))
            line += f"  {real}: {err:.3g}"
        print(line + f"  (built as {PRECISION[name]})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        check()
    else:
        model_dir = Path(__file__).resolve().parents[1]
        cpp = Path(sys.argv[1]) if len(sys.argv) > 1 else model_dir / "vintoral_kernels.cpp"
        header = Path(sys.argv[2]) if len(sys.argv) > 2 else cpp.parent / "vintoral_sizes.h"
        tables = Path(sys.argv[3]) if len(sys.argv) > 3 else cpp.parent / "vintoral_tables.h"
        write_files(cpp, header, tables)
