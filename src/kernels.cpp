// The pair kernels: a plain one, and vector ones for SSE2, AVX2 and AVX-512
// (NEON on 64-bit Arm); and the table of instruction sets, which gives each
// with the spatial index's and the periodic search's forms for the same
// instructions, chosen at run time.

#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vontral::detail {

namespace {

// The atoms a of (ax, ay, az)'s [a0, a1) against the atoms b of (x, y,
// z)'s [b0, b1): the same arrays for a pair kernel, apart for the images'.
void sweep_scalar(const float* ax, const float* ay, const float* az, size_t a0, size_t a1,
                  const float* x, const float* y, const float* z, size_t b0, size_t b1,
                  float* mins) {
  for (size_t b = b0; b < b1; ++b) {
    float m = INFINITY;
    for (size_t a = a0; a < a1; ++a) {
      float s = dist2(ax[a], ay[a], az[a], x[b], y[b], z[b]);
      m = s < m ? s : m;
    }
    mins[b - b0] = m;
  }
}

void reduce_scalar(const AtomArrays& atoms, size_t j0, size_t j1, const float* atom_mins,
                   float* residue_mins) {
  const size_t* start = atoms.start.data();
  const size_t b0 = start[j0];
  for (size_t j = j0; j < j1; ++j) {
    float m = INFINITY;
    for (size_t b = start[j]; b < start[j + 1]; ++b)
      m = atom_mins[b - b0] < m ? atom_mins[b - b0] : m;
    residue_mins[j - j0] = m;
  }
}

// The plain path, for processors without a vector kernel here (and the tests).
void pairs_scalar(const AtomArrays& atoms, size_t i, size_t j0, size_t j1, float* atom_mins,
                  float* residue_mins) {
  const size_t* start = atoms.start.data();
  const float *x = atoms.x.data(), *y = atoms.y.data(), *z = atoms.z.data();
  sweep_scalar(x, y, z, start[i], start[i + 1], x, y, z, start[j0], start[j1], atom_mins);
  reduce_scalar(atoms, j0, j1, atom_mins, residue_mins);
}

void apart_scalar(const float* ax, const float* ay, const float* az, size_t na,
                  const AtomArrays& atoms, size_t j0, size_t j1, float* atom_mins,
                  float* residue_mins) {
  const size_t* start = atoms.start.data();
  sweep_scalar(ax, ay, az, 0, na, atoms.x.data(), atoms.y.data(), atoms.z.data(), start[j0],
               start[j1], atom_mins);
  reduce_scalar(atoms, j0, j1, atom_mins, residue_mins);
}

// The vector versions are written with the compiler's vector types and
// always inlined into the wrappers below, so that each wrapper's target
// decides the instructions (SSE2, AVX2, AVX-512, or NEON elsewhere).  The
// element-wise expressions are those of dist2, and s < m ? s : m is exactly
// what minps computes.

// The sweep with W atoms b to a vector, U vectors at a time so that each
// broadcast atom a serves U vectors.
template <int W, int U>
[[gnu::always_inline]] inline void sweep_vector(const float* ax_, const float* ay_,
                                                const float* az_, size_t a0, size_t a1,
                                                const float* x, const float* y,
                                                const float* z, size_t b0, size_t b1,
                                                float* mins) {
  typedef float V __attribute__((vector_size(4 * W)));
  size_t b = b0;
  for (; b + U * W <= b1; b += U * W) {
    V bx[U], by[U], bz[U], m[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
      std::memcpy(&bx[u], x + b + u * W, sizeof(V));
      std::memcpy(&by[u], y + b + u * W, sizeof(V));
      std::memcpy(&bz[u], z + b + u * W, sizeof(V));
      m[u] = V{} + INFINITY;
    }
    for (size_t a = a0; a < a1; ++a) {
      V ax = ax_[a] - V{}, ay = ay_[a] - V{}, az = az_[a] - V{};  // broadcasts: x - 0 is x
#pragma GCC unroll 16
      for (int u = 0; u < U; ++u) {
        V dx = ax - bx[u], dy = ay - by[u], dz = az - bz[u];
        V s = (dx * dx + dy * dy) + dz * dz;
        m[u] = s < m[u] ? s : m[u];
      }
    }
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u)
      std::memcpy(mins + (b - b0) + u * W, &m[u], sizeof(V));
  }
  sweep_scalar(ax_, ay_, az_, a0, a1, x, y, z, b, b1, mins + (b - b0));
}

// W floats (or W 32-bit masks) as one vector.
template <int W> struct Vec {
  typedef float F __attribute__((vector_size(4 * W)));
  typedef int32_t I __attribute__((vector_size(4 * W)));
};

// The smallest lane, by halves.
template <int W>
[[gnu::always_inline]] inline float min_lane(const typename Vec<W>::F& v) {
  if constexpr (W == 2) {
    return v[0] < v[1] ? v[0] : v[1];
  } else {
    typename Vec<W / 2>::F lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    typename Vec<W / 2>::F m = lo < hi ? lo : hi;
    return min_lane<W / 2>(m);
  }
}

// The minimum of one residue's atom minima as W lanes, a window of kWindow
// at a time, lanes beyond the residue masked to +inf: no loop per atom, so
// no branch that depends on the residue's size (larger residues take more
// windows).
// (Vectors go in and out by reference: these helpers are compiled outside
// the wrappers' targets, where passing them by value has no fixed ABI.)
template <int W>
[[gnu::always_inline]] inline void window_min(const float* p, size_t left,
                                              typename Vec<W>::F& m) {
  typedef typename Vec<W>::F V;
  typename Vec<W>::I lane;
  for (int k = 0; k < W; ++k)
    lane[k] = k;
  const V inf = V{} + INFINITY;
  m = inf;
  for (;; left -= kWindow, p += kWindow) {
    const int32_t count = int32_t(std::min(left, kWindow));
#pragma GCC unroll 16
    for (size_t k = 0; k < kWindow; k += W) {
      V v;
      std::memcpy(&v, p + k, sizeof v);
      v = lane + int32_t(k) < count ? v : inf;
      m = v < m ? v : m;
    }
    if (left <= kWindow)
      return;
  }
}

// Lane k of the halving step below: the first W/2 lanes come from a, the
// others from b; each block of s lanes of the source gives s/2 lanes, its
// first half (or, for `upper`, its second half).
constexpr int halving_index(int W, int s, bool upper, int k) {
  int from_b = k / (W / 2), kk = k % (W / 2), block = kk / (s / 2), t = kk % (s / 2);
  return from_b * W + block * s + t + (upper ? s / 2 : 0);
}

template <int W, int S, bool kUpper, class V, size_t... K>
[[gnu::always_inline]] inline void halving_pick(const V& a, const V& b, V& out,
                                                std::index_sequence<K...>) {
  out = __builtin_shufflevector(a, b, halving_index(W, S, kUpper, int(K))...);
}

// a and b each hold g residues' partial minima in blocks of S lanes; the
// result holds a's then b's, 2g residues in blocks of S/2 lanes.
template <int W, int S, class V>
[[gnu::always_inline]] inline void halve(const V& a, const V& b, V& out) {
  V lo, hi;
  halving_pick<W, S, false>(a, b, lo, std::make_index_sequence<W>{});
  halving_pick<W, S, true>(a, b, hi, std::make_index_sequence<W>{});
  out = lo < hi ? lo : hi;
}

// W residues' W-lane minima to one vector of W minima, in order: a
// transposing tree of shuffles and minima, three operations a residue
// instead of a chain of log2(W) dependent steps for each.
// At the step of blocks of S lanes, S vectors hold W / S residues each.
template <int W, int S, class V>
[[gnu::always_inline]] inline void halve_all(V* v) {
#pragma GCC unroll 16
  for (int m = 0; m < S / 2; ++m)
    halve<W, S>(v[2 * m], v[2 * m + 1], v[m]);
  if constexpr (S > 2)
    halve_all<W, S / 2>(v);
}

// The reduction: W residues at a time through the tree, the last few one by
// one.
template <int W>
[[gnu::always_inline]] inline void reduce_windows(const AtomArrays& atoms, size_t j0,
                                                  size_t j1, const float* atom_mins,
                                                  float* residue_mins) {
  typedef typename Vec<W>::F V;
  const size_t* start = atoms.start.data();
  const size_t b0 = start[j0];
  size_t j = j0;
  for (; j + W <= j1; j += W) {
    V part[W];
#pragma GCC unroll 16
    for (int r = 0; r < W; ++r)
      window_min<W>(atom_mins + (start[j + r] - b0), start[j + r + 1] - start[j + r], part[r]);
    halve_all<W, W>(part);
    std::memcpy(residue_mins + (j - j0), &part[0], sizeof(V));
  }
  for (; j < j1; ++j) {
    V m;
    window_min<W>(atom_mins + (start[j] - b0), start[j + 1] - start[j], m);
    residue_mins[j - j0] = min_lane<W>(m);
  }
}

template <int W, int U>
[[gnu::always_inline]] inline void pairs_vector(const AtomArrays& atoms, size_t i, size_t j0,
                                                size_t j1, float* atom_mins,
                                                float* residue_mins) {
  const size_t* start = atoms.start.data();
  const float *x = atoms.x.data(), *y = atoms.y.data(), *z = atoms.z.data();
  sweep_vector<W, U>(x, y, z, start[i], start[i + 1], x, y, z, start[j0], start[j1], atom_mins);
  reduce_windows<W>(atoms, j0, j1, atom_mins, residue_mins);
}

// The apart kernel's atoms b are padded (kernels.hpp): after the blocks
// of U vectors, the rest a vector at a time, the last one reading past b1
// into the padding, its lanes beyond b1 landing in atom_mins' window.
template <int W, int U>
[[gnu::always_inline]] inline void apart_vector(const float* ax, const float* ay,
                                                const float* az, size_t na,
                                                const AtomArrays& atoms, size_t j0, size_t j1,
                                                float* atom_mins, float* residue_mins) {
  typedef float V __attribute__((vector_size(4 * W)));
  const size_t* start = atoms.start.data();
  const float *x = atoms.x.data(), *y = atoms.y.data(), *z = atoms.z.data();
  const size_t b0 = start[j0], b1 = start[j1];
  size_t b = b0 + (b1 - b0) / (U * W) * (U * W);
  sweep_vector<W, U>(ax, ay, az, 0, na, x, y, z, b0, b, atom_mins);
  for (; b < b1; b += W) {
    V bx, by, bz, m = V{} + INFINITY;
    std::memcpy(&bx, x + b, sizeof(V));
    std::memcpy(&by, y + b, sizeof(V));
    std::memcpy(&bz, z + b, sizeof(V));
    for (size_t a = 0; a < na; ++a) {
      V dx = (ax[a] - V{}) - bx, dy = (ay[a] - V{}) - by, dz = (az[a] - V{}) - bz;
      V s = (dx * dx + dy * dy) + dz * dz;
      m = s < m ? s : m;
    }
    std::memcpy(atom_mins + (b - b0), &m, sizeof(V));
  }
  reduce_windows<W>(atoms, j0, j1, atom_mins, residue_mins);
}

#if defined(__x86_64__)
void pairs_sse2(const AtomArrays& atoms, size_t i, size_t j0, size_t j1,
                float* atom_mins, float* residue_mins) {
  pairs_vector<4, 2>(atoms, i, j0, j1, atom_mins, residue_mins);
}
[[gnu::target("avx2")]] void pairs_avx2(const AtomArrays& atoms, size_t i, size_t j0,
                                        size_t j1, float* atom_mins, float* residue_mins) {
  pairs_vector<8, 4>(atoms, i, j0, j1, atom_mins, residue_mins);
}
[[gnu::target("avx512f")]] void pairs_avx512(const AtomArrays& atoms, size_t i, size_t j0,
                                             size_t j1, float* atom_mins,
                                             float* residue_mins) {
  pairs_vector<16, 4>(atoms, i, j0, j1, atom_mins, residue_mins);
}
#elif defined(__aarch64__)
void pairs_neon(const AtomArrays& atoms, size_t i, size_t j0, size_t j1,
                float* atom_mins, float* residue_mins) {
  pairs_vector<4, 2>(atoms, i, j0, j1, atom_mins, residue_mins);
}
#endif

#define VONTRAL_APART_ARGS                                                               \
  const float *ax, const float *ay, const float *az, size_t na, const AtomArrays &atoms, \
      size_t j0, size_t j1, float *atom_mins, float *residue_mins
#define VONTRAL_APART_CALL ax, ay, az, na, atoms, j0, j1, atom_mins, residue_mins
#if defined(__x86_64__)
void apart_sse2(VONTRAL_APART_ARGS) { apart_vector<4, 2>(VONTRAL_APART_CALL); }
[[gnu::target("avx2")]] void apart_avx2(VONTRAL_APART_ARGS) {
  apart_vector<8, 4>(VONTRAL_APART_CALL);
}
[[gnu::target("avx512f")]] void apart_avx512(VONTRAL_APART_ARGS) {
  apart_vector<16, 4>(VONTRAL_APART_CALL);
}
#elif defined(__aarch64__)
void apart_neon(VONTRAL_APART_ARGS) { apart_vector<4, 2>(VONTRAL_APART_CALL); }
#endif

bool always() { return true; }
#if defined(__x86_64__)
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

constexpr Isa kIsas[] = {
#if defined(__x86_64__)
    {"avx512", has_avx512, pairs_avx512, index_sweep_avx512, row_room_avx512,
     apart_avx512, shift_avx512},
    {"avx2", has_avx2, pairs_avx2, index_sweep_avx2, row_room_avx2, apart_avx2, shift_avx2},
    {"sse2", always, pairs_sse2, index_sweep_sse2, row_room_sse2, apart_sse2, shift_sse2},
#elif defined(__aarch64__)
    {"neon", always, pairs_neon, index_sweep_neon, row_room_neon, apart_neon, shift_neon},
#endif
    {"scalar", always, pairs_scalar, index_sweep_scalar, row_room_scalar,
     apart_scalar, shift_scalar},
};

}  // namespace

std::span<const Isa> isas() { return kIsas; }

std::vector<Isa> runnable_isas() {
  std::vector<Isa> runnable;
  for (const Isa& isa : kIsas)
    if (isa.runs_here())
      runnable.push_back(isa);
  return runnable;
}

const Isa& best_isa() {
  for (const Isa& isa : kIsas)
    if (isa.runs_here())
      return isa;
  return kIsas[std::size(kIsas) - 1];
}

const Isa& isa_of(PairKernel kernel) {
  for (const Isa& isa : kIsas)
    if (isa.kernel == kernel)
      return isa;
  return kIsas[std::size(kIsas) - 1];
}

}  // namespace vontral::detail
