// The cell grid of the cutoff paths (see spatial.hpp for the structure and
// the proof that what it leaves out cannot pass the filter).

#include "spatial.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>

#include "shares.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vontral::detail {

CutoffBound cutoff_bound(double cutoff) {
  CutoffBound b;
  if (!(cutoff > 0)) {  // nothing passes (NaN included: d < NaN never holds)
    b.indexable = true;
    return b;
  }
  const double t = cutoff + 2e-6 + std::fabs(cutoff) * 1e-9;
  const double t2 = t * t * (1 + 1e-12);  // >= t^2 despite the rounding of t * t
  if (!(t2 <= 1e11))
    return b;
  float keep = static_cast<float>(t2);
  if (double(keep) < t2)
    keep = std::nextafter(keep, INFINITY);
  if (!(double(keep) <= 1e11))
    return b;
  float r = static_cast<float>(std::sqrt(double(keep)));
  while (r * r < keep)
    r = std::nextafter(r, INFINITY);
  while (r > 0 && std::nextafter(r, 0.0f) * std::nextafter(r, 0.0f) >= keep)
    r = std::nextafter(r, 0.0f);
  b.keep = keep;
  b.reach = r;
  b.indexable = true;
  return b;
}

namespace {

// The sorted arrays are padded so that a sweep may read a whole vector past
// the end of a run; the pads are NaN, so they never count.
constexpr size_t kPad = 16;

// The or of the lanes of v, by halves.
template <int W, class I>
[[gnu::always_inline]] inline uint32_t or_lanes(const I& v) {
  if constexpr (W == 4) {
    return uint32_t((v[0] | v[1]) | (v[2] | v[3]));
  } else {
    typedef int32_t H __attribute__((vector_size(2 * W)));
    H lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    H both = lo | hi;
    return or_lanes<W / 2>(both);
  }
}

// The lanes of `lt` (all ones or zero) as bits: each lane keeps its own
// bit, then the lanes are or-ed together.
template <int W, class I>
[[gnu::always_inline]] inline uint32_t lane_bits(const I& lt) {
  I bit;
#pragma GCC unroll 16
  for (int k = 0; k < W; ++k)
    bit[k] = int32_t(1) << k;
  return or_lanes<W>(I(lt & bit));
}

// The lanes of the minima m of atoms b.. that are below keep, in the
// index range and before nb, appended to out[kept..]; the new count.
template <int W, class V>
[[gnu::always_inline]] inline size_t take(const V& m, float keep, size_t b, size_t nb,
                                          const uint32_t* atom, uint32_t b_lo, uint32_t b_span,
                                          uint32_t* out_res, float* out_m, size_t kept) {
  typedef int32_t I __attribute__((vector_size(4 * W)));
  I lt = m < (V{} + keep);
  uint32_t bits = lane_bits<W>(lt);
  if (nb - b < size_t(W))
    bits &= (uint32_t(1) << (nb - b)) - 1;
  while (bits) {
    const int k = __builtin_ctz(bits);
    bits &= bits - 1;
    const uint32_t index = atom[b + k];
    if (index - b_lo < b_span) {
      out_res[kept] = index;
      out_m[kept++] = m[k];
    }
  }
  return kept;
}

// The whole run as vectors, the last one reaching into the pads or the
// next cells (its lanes past nb do not count).  The element-wise
// expressions are those of dist2.
template <int W>
[[gnu::always_inline]] inline size_t sweep_vector(const float* ax, const float* ay,
                                                  const float* az, size_t na, const float* bx,
                                                  const float* by, const float* bz,
                                                  const uint32_t* atom, size_t nb, float keep,
                                                  uint32_t b_lo, uint32_t b_span,
                                                  uint32_t* out_res, float* out_m) {
  typedef float V __attribute__((vector_size(4 * W)));
  size_t kept = 0;
  size_t b = 0;
  for (; b + W < nb; b += 2 * W) {  // two vectors for each broadcast atom a
    V x0, y0, z0, x1, y1, z1;
    std::memcpy(&x0, bx + b, sizeof(V));
    std::memcpy(&y0, by + b, sizeof(V));
    std::memcpy(&z0, bz + b, sizeof(V));
    std::memcpy(&x1, bx + b + W, sizeof(V));
    std::memcpy(&y1, by + b + W, sizeof(V));
    std::memcpy(&z1, bz + b + W, sizeof(V));
    V m0 = V{} + INFINITY, m1 = m0;
    for (size_t a = 0; a < na; ++a) {
      V px = ax[a] - V{}, py = ay[a] - V{}, pz = az[a] - V{};  // broadcasts: x - 0 is x
      V dx0 = px - x0, dy0 = py - y0, dz0 = pz - z0;
      V dx1 = px - x1, dy1 = py - y1, dz1 = pz - z1;
      V s0 = (dx0 * dx0 + dy0 * dy0) + dz0 * dz0;
      V s1 = (dx1 * dx1 + dy1 * dy1) + dz1 * dz1;
      m0 = s0 < m0 ? s0 : m0;
      m1 = s1 < m1 ? s1 : m1;
    }
    kept = take<W>(m0, keep, b, nb, atom, b_lo, b_span, out_res, out_m, kept);
    kept = take<W>(m1, keep, b + W, nb, atom, b_lo, b_span, out_res, out_m, kept);
  }
  if (b < nb) {
    V x0, y0, z0;
    std::memcpy(&x0, bx + b, sizeof(V));
    std::memcpy(&y0, by + b, sizeof(V));
    std::memcpy(&z0, bz + b, sizeof(V));
    V m0 = V{} + INFINITY;
    for (size_t a = 0; a < na; ++a) {
      V px = ax[a] - V{}, py = ay[a] - V{}, pz = az[a] - V{};
      V dx0 = px - x0, dy0 = py - y0, dz0 = pz - z0;
      V s0 = (dx0 * dx0 + dy0 * dy0) + dz0 * dz0;
      m0 = s0 < m0 ? s0 : m0;
    }
    kept = take<W>(m0, keep, b, nb, atom, b_lo, b_span, out_res, out_m, kept);
  }
  return kept;
}

// Atoms gathered before a sweep (see sweep_runs).
constexpr size_t kBatch = 256;

// Every run in one call, so that a call's cost is paid once a row.  The
// runs' atoms of the residues [b_lo, b_lo + b_span) are first gathered into
// batches on the stack, which are swept whole: a whole row's runs are the
// lines of its box, about half of whose atoms belong to the residues before
// the row, and those are left out in a few instructions each instead of
// being swept against every atom of the row.  The atoms keep their order,
// so what is kept is what sweeping the runs would keep.
template <int W>
[[gnu::always_inline]] inline size_t sweep_runs(const float* ax, const float* ay,
                                                const float* az, size_t na, const float* bx,
                                                const float* by, const float* bz,
                                                const uint32_t* atom, const uint32_t* runs,
                                                size_t nruns, float keep, uint32_t b_lo,
                                                uint32_t b_span, uint32_t* out_res,
                                                float* out_m) {
  // A batch is swept when it is full; the sweep reads past its end, where
  // NaN atoms never count.
  float gx[kBatch + 32], gy[kBatch + 32], gz[kBatch + 32];
  uint32_t gr[kBatch + 32];
  size_t kept = 0, n = 0;
  auto sweep = [&]() __attribute__((always_inline)) {
    for (size_t q = n; q < n + 2 * W; ++q) {
      gx[q] = gy[q] = gz[q] = NAN;
      gr[q] = UINT32_MAX;
    }
    kept += sweep_vector<W>(ax, ay, az, na, gx, gy, gz, gr, n, keep, b_lo, b_span,
                            out_res + kept, out_m + kept);
    n = 0;
  };
  for (size_t r = 0; r < nruns; ++r)
    for (size_t b = runs[2 * r]; b < runs[2 * r + 1]; ++b) {
      gx[n] = bx[b];
      gy[n] = by[b];
      gz[n] = bz[b];
      gr[n] = atom[b];
      n += atom[b] - b_lo < b_span;
      if (n == kBatch)
        sweep();
    }
  if (n > 0)
    sweep();
  return kept;
}

#define VONTRAL_SWEEP_ARGS                                                              \
  const float *ax, const float *ay, const float *az, size_t na, const float *bx,      \
      const float *by, const float *bz, const uint32_t *atom, const uint32_t *runs,    \
      size_t nruns, float keep, uint32_t b_lo, uint32_t b_span, uint32_t *out_res,         \
      float *out_m
#define VONTRAL_SWEEP_CALL \
  ax, ay, az, na, bx, by, bz, atom, runs, nruns, keep, b_lo, b_span, out_res, out_m
}  // namespace

// The plain loops, which the tests compare the others with.
size_t index_sweep_scalar(VONTRAL_SWEEP_ARGS) {
  size_t kept = 0;
  for (size_t r = 0; r < nruns; ++r)
    for (size_t b = runs[2 * r]; b < runs[2 * r + 1]; ++b) {
      float m = INFINITY;
      for (size_t a = 0; a < na; ++a) {
        const float s = dist2(ax[a], ay[a], az[a], bx[b], by[b], bz[b]);
        m = s < m ? s : m;
      }
      if (m < keep && atom[b] - b_lo < b_span) {
        out_res[kept] = atom[b];
        out_m[kept++] = m;
      }
    }
  return kept;
}

#if defined(__x86_64__)
size_t index_sweep_sse2(VONTRAL_SWEEP_ARGS) {
  return sweep_runs<4>(VONTRAL_SWEEP_CALL);
}
[[gnu::target("avx2")]] size_t index_sweep_avx2(VONTRAL_SWEEP_ARGS) {
  return sweep_runs<8>(VONTRAL_SWEEP_CALL);
}
// With AVX-512 the kept lanes are written compressed, without a loop over
// them; the arithmetic is the same element-wise expression
// (minps(s, m) is s < m ? s : m).
// (GCC 12's min intrinsic warns of the undefined vector it starts from.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {
[[gnu::target("avx512f"), gnu::always_inline]] inline size_t take512(
    __m512 m, __m512 keepv, const uint32_t* atom, size_t left, __m512i lo, __m512i span,
    uint32_t* out_res, float* out_m) {
  __mmask16 mask = _mm512_cmp_ps_mask(m, keepv, _CMP_LT_OQ);
  if (left < 16)
    mask &= __mmask16((1u << left) - 1);
  if (!mask)
    return 0;
  __m512i r = _mm512_loadu_si512(atom);
  mask &= _mm512_cmp_epu32_mask(_mm512_sub_epi32(r, lo), span, _MM_CMPINT_LT);
  // Compressed in registers, then stored whole (out has room for a vector
  // past what is kept): a compressing store to memory is microcoded on some
  // processors, several times slower.
  _mm512_storeu_si512(out_res, _mm512_maskz_compress_epi32(mask, r));
  _mm512_storeu_ps(out_m, _mm512_maskz_compress_ps(mask, m));
  return size_t(__builtin_popcount(mask));
}
}  // namespace

namespace {
// One run [p, p1) of the arrays, two vectors for each broadcast atom a.
[[gnu::target("avx512f"), gnu::always_inline]] inline size_t sweep512(
    const float* ax, const float* ay, const float* az, size_t na, const float* bx,
    const float* by, const float* bz, const uint32_t* atom, size_t p, size_t p1, __m512 keepv,
    __m512i lo, __m512i span, uint32_t* out_res, float* out_m) {
  size_t kept = 0;
  for (; p + 16 < p1; p += 32) {
    __m512 x0 = _mm512_loadu_ps(bx + p), y0 = _mm512_loadu_ps(by + p), z0 = _mm512_loadu_ps(bz + p);
    __m512 x1 = _mm512_loadu_ps(bx + p + 16), y1 = _mm512_loadu_ps(by + p + 16),
           z1 = _mm512_loadu_ps(bz + p + 16);
    __m512 m0 = _mm512_set1_ps(INFINITY), m1 = m0;
    for (size_t a = 0; a < na; ++a) {
      __m512 px = _mm512_set1_ps(ax[a]), py = _mm512_set1_ps(ay[a]), pz = _mm512_set1_ps(az[a]);
      __m512 dx0 = _mm512_sub_ps(px, x0), dy0 = _mm512_sub_ps(py, y0), dz0 = _mm512_sub_ps(pz, z0);
      __m512 dx1 = _mm512_sub_ps(px, x1), dy1 = _mm512_sub_ps(py, y1), dz1 = _mm512_sub_ps(pz, z1);
      __m512 s0 = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(dx0, dx0), _mm512_mul_ps(dy0, dy0)),
                                _mm512_mul_ps(dz0, dz0));
      __m512 s1 = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(dx1, dx1), _mm512_mul_ps(dy1, dy1)),
                                _mm512_mul_ps(dz1, dz1));
      m0 = _mm512_min_ps(s0, m0);
      m1 = _mm512_min_ps(s1, m1);
    }
    kept += take512(m0, keepv, atom + p, p1 - p, lo, span, out_res + kept, out_m + kept);
    kept += take512(m1, keepv, atom + p + 16, p1 - p - 16, lo, span, out_res + kept,
                    out_m + kept);
  }
  if (p < p1) {
    __m512 x0 = _mm512_loadu_ps(bx + p), y0 = _mm512_loadu_ps(by + p), z0 = _mm512_loadu_ps(bz + p);
    __m512 m0 = _mm512_set1_ps(INFINITY);
    for (size_t a = 0; a < na; ++a) {
      __m512 px = _mm512_set1_ps(ax[a]), py = _mm512_set1_ps(ay[a]), pz = _mm512_set1_ps(az[a]);
      __m512 dx0 = _mm512_sub_ps(px, x0), dy0 = _mm512_sub_ps(py, y0), dz0 = _mm512_sub_ps(pz, z0);
      __m512 s0 = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(dx0, dx0), _mm512_mul_ps(dy0, dy0)),
                                _mm512_mul_ps(dz0, dz0));
      m0 = _mm512_min_ps(s0, m0);
    }
    kept += take512(m0, keepv, atom + p, p1 - p, lo, span, out_res + kept, out_m + kept);
  }
  return kept;
}

// A gathered batch of n atoms; the lanes past it are read but do not
// count (NaN all the same).
[[gnu::target("avx512f"), gnu::always_inline]] inline size_t sweep_batch512(
    const float* ax, const float* ay, const float* az, size_t na, float* gx, float* gy,
    float* gz, uint32_t* gr, size_t n, __m512 keepv, __m512i lo, __m512i span, uint32_t* out_res,
    float* out_m) {
  const __m512 nan = _mm512_set1_ps(NAN);
  _mm512_storeu_ps(gx + n, nan);
  _mm512_storeu_ps(gy + n, nan);
  _mm512_storeu_ps(gz + n, nan);
  _mm512_storeu_si512(gr + n, _mm512_set1_epi32(-1));
  return sweep512(ax, ay, az, na, gx, gy, gz, gr, 0, n, keepv, lo, span, out_res, out_m);
}
}  // namespace

// The runs' atoms of the residues [b_lo, b_lo + b_span) are first gathered,
// by compressing each vector of them, into batches on the stack, which are
// swept whole: a whole row's runs are the lines of its box, about half of
// whose atoms belong to the residues before the row, and a cell's atoms
// are in file order, so those are left out in a few instructions a vector
// instead of being swept against every atom of the row.  The atoms keep
// their order, so what is kept is what sweeping the runs would keep.
[[gnu::target("avx512f")]] size_t index_sweep_avx512(VONTRAL_SWEEP_ARGS) {
  const __m512 keepv = _mm512_set1_ps(keep);
  const __m512i lo = _mm512_set1_epi32(int(b_lo)), span = _mm512_set1_epi32(int(b_span));
  // A batch reaches past kBatch by at most a vector less one, and the
  // sweep reads a vector past its end.
  alignas(64) float gx[kBatch + 32], gy[kBatch + 32], gz[kBatch + 32];
  alignas(64) uint32_t gr[kBatch + 32];
  // The row's range in each coordinate, over its atoms with three finite
  // coordinates (another atom's every s is NaN or inf, and never counts).
  // An atom b below it in x by d = fl(min x - xb) > 0 with fl(d * d) >=
  // keep has every fl(xa - xb) >= d (rounding is monotone), so every s >=
  // keep: it can be left out, and so on each side of each coordinate.  No
  // finite atom: the range is empty, and every b is left out.
  float lo3[3] = {INFINITY, INFINITY, INFINITY}, hi3[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (size_t a = 0; a < na; ++a)
    if (std::isfinite(ax[a]) && std::isfinite(ay[a]) && std::isfinite(az[a])) {
      lo3[0] = std::min(lo3[0], ax[a]);
      lo3[1] = std::min(lo3[1], ay[a]);
      lo3[2] = std::min(lo3[2], az[a]);
      hi3[0] = std::max(hi3[0], ax[a]);
      hi3[1] = std::max(hi3[1], ay[a]);
      hi3[2] = std::max(hi3[2], az[a]);
    }
  const __m512 lox = _mm512_set1_ps(lo3[0]), loy = _mm512_set1_ps(lo3[1]),
               loz = _mm512_set1_ps(lo3[2]), hix = _mm512_set1_ps(hi3[0]),
               hiy = _mm512_set1_ps(hi3[1]), hiz = _mm512_set1_ps(hi3[2]);
  const __m512 zero = _mm512_setzero_ps();
  size_t kept = 0, n = 0;
  for (size_t run = 0; run < nruns; ++run) {
    const size_t p0 = runs[2 * run], p1 = runs[2 * run + 1];
    for (size_t p = p0; p < p1; p += 16) {
      __mmask16 in = _mm512_cmp_epu32_mask(_mm512_sub_epi32(_mm512_loadu_si512(atom + p), lo),
                                           span, _MM_CMPINT_LT);
      if (p1 - p < 16)
        in &= __mmask16((1u << (p1 - p)) - 1);
      const __m512 x = _mm512_loadu_ps(bx + p), y = _mm512_loadu_ps(by + p),
                   z = _mm512_loadu_ps(bz + p);
      const __m512 dx = _mm512_max_ps(_mm512_sub_ps(lox, x), _mm512_sub_ps(x, hix));
      const __m512 dy = _mm512_max_ps(_mm512_sub_ps(loy, y), _mm512_sub_ps(y, hiy));
      const __m512 dz = _mm512_max_ps(_mm512_sub_ps(loz, z), _mm512_sub_ps(z, hiz));
      const __mmask16 far =
          (_mm512_cmp_ps_mask(dx, zero, _CMP_GT_OQ) &
           _mm512_cmp_ps_mask(_mm512_mul_ps(dx, dx), keepv, _CMP_GE_OQ)) |
          (_mm512_cmp_ps_mask(dy, zero, _CMP_GT_OQ) &
           _mm512_cmp_ps_mask(_mm512_mul_ps(dy, dy), keepv, _CMP_GE_OQ)) |
          (_mm512_cmp_ps_mask(dz, zero, _CMP_GT_OQ) &
           _mm512_cmp_ps_mask(_mm512_mul_ps(dz, dz), keepv, _CMP_GE_OQ));
      in &= __mmask16(~far);
      _mm512_storeu_ps(gx + n, _mm512_maskz_compress_ps(in, x));
      _mm512_storeu_ps(gy + n, _mm512_maskz_compress_ps(in, y));
      _mm512_storeu_ps(gz + n, _mm512_maskz_compress_ps(in, z));
      _mm512_storeu_si512(gr + n, _mm512_maskz_compress_epi32(in, _mm512_loadu_si512(atom + p)));
      n += size_t(__builtin_popcount(in));
      if (n >= kBatch) {
        kept += sweep_batch512(ax, ay, az, na, gx, gy, gz, gr, n, keepv, lo, span, out_res + kept,
                               out_m + kept);
        n = 0;
      }
    }
  }
  if (n > 0)
    kept += sweep_batch512(ax, ay, az, na, gx, gy, gz, gr, n, keepv, lo, span, out_res + kept,
                           out_m + kept);
  return kept;
}
#pragma GCC diagnostic pop
#elif defined(__aarch64__)
size_t index_sweep_neon(VONTRAL_SWEEP_ARGS) {
  return sweep_runs<4>(VONTRAL_SWEEP_CALL);
}
#endif
#undef VONTRAL_SWEEP_ARGS
#undef VONTRAL_SWEEP_CALL

namespace {

bool finite_atom(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// The grid's range along one coordinate: the finite atoms' range [lo, hi],
// or, when that would take more than kMostCells cells of width w, the
// range of all but the outermost 0.5% at either end (the others are
// clamped into the border cells, which is sound, only slower for them).
void range_along(const AtomArrays& atoms, int d, double w, float lo, float hi, double& lo_out,
                 double& hi_out) {
  lo_out = lo;
  hi_out = hi;
  if ((double(hi) - double(lo)) / w < double(SpatialIndex::kMostCells) - 1)
    return;
  const std::span<const float>* coord[3] = {&atoms.x, &atoms.y, &atoms.z};
  const std::span<const float>& v = *coord[d];
  std::vector<float> kept;
  for (size_t a = 0; a < v.size(); ++a)
    if (finite_atom(atoms.x[a], atoms.y[a], atoms.z[a]))
      kept.push_back(v[a]);
  const size_t cut = kept.size() / 200;
  std::nth_element(kept.begin(), kept.begin() + cut, kept.end());
  lo_out = kept[cut];
  std::nth_element(kept.begin(), kept.end() - 1 - cut, kept.end());
  hi_out = kept[kept.size() - 1 - cut];
}

// The finite atoms of a share: their count and their range along each
// coordinate.
struct Extent {
  size_t count = 0;
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  void add(const Extent& e) {
    count += e.count;
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], e.lo[d]);
      hi[d] = std::max(hi[d], e.hi[d]);
    }
  }
};

// The table's slot for a key: Fibonacci hashing, which spreads the cells
// of a line (consecutive keys) over the table.
inline size_t slot_of(uint64_t key, int bits) {
  return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace

template <class Number>
void SpatialIndex::boxes_of(size_t r0, size_t r1, uint32_t* cell, Number number) {
  const AtomArrays& atoms = atoms_;
  for (size_t r = r0; r < r1; ++r) {
    Box& box = boxes_[r];
    for (int d = 0; d < 3; ++d) {
      box.lo[d] = UINT32_MAX;
      box.hi[d] = 0;
    }
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      if (!finite_atom(atoms.x[a], atoms.y[a], atoms.z[a])) {
        cell[a] = kNoAtomCell;
        continue;
      }
      const uint32_t q[3] = {cell_coord(0, atoms.x[a]), cell_coord(1, atoms.y[a]),
                             cell_coord(2, atoms.z[a])};
      for (int d = 0; d < 3; ++d) {
        box.lo[d] = std::min(box.lo[d], q[d]);
        box.hi[d] = std::max(box.hi[d], q[d]);
      }
      cell[a] = number(q);
    }
    if (box.lo[0] > box.hi[0]) {
      box = Box{{1, 1, 1}, {0, 0, 0}};
      continue;
    }
    for (int d = 0; d < 3; ++d) {
      box.lo[d] = box.lo[d] >= k_ ? box.lo[d] - k_ : 0;
      box.hi[d] = std::min(box.hi[d] + k_, g_[d] - 1);
    }
  }
}

SpatialIndex::SpatialIndex(const AtomArrays& atoms, double cutoff, int cells_per_reach,
                           const Isa& isa, unsigned threads, Workers* workers)
    : atoms_(atoms), bound_(cutoff_bound(cutoff)), k_(std::max(1, cells_per_reach)),
      sweep_(isa.sweep) {
  if (!bound_.indexable || atoms.atoms() >= UINT32_MAX / 2)
    return;
  usable_ = true;
  offset_.assign(1, 0);  // no cell
  if (bound_.keep == 0)  // nothing passes
    return;
  const size_t n = atoms.atoms();
  threads = std::max(1u, threads);
  std::vector<Extent> extents(threads);
  each_share(n, threads, [&](unsigned t, size_t a0, size_t a1) {
    Extent e;
    for (size_t a = a0; a < a1; ++a) {
      const float v[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
      if (!finite_atom(v[0], v[1], v[2]))
        continue;
      ++e.count;
      for (int d = 0; d < 3; ++d) {
        e.lo[d] = std::min(e.lo[d], v[d]);
        e.hi[d] = std::max(e.hi[d], v[d]);
      }
    }
    extents[t] = e;
  }, workers);
  Extent all;
  for (const Extent& e : extents)
    all.add(e);
  const size_t count = all.count;
  if (count == 0)
    return;
  // Cells at least reach / cells_per_reach wide (with the margin of the
  // proof's step 3), wider if a coordinate would take more than kMostCells.
  double w = double(bound_.reach) / k_ * (1 + 0x1p-20);
  double extent[3];
  for (int d = 0; d < 3; ++d) {
    range_along(atoms, d, w, all.lo[d], all.hi[d], lo_[d], hi_[d]);
    extent[d] = hi_[d] - lo_[d];
  }
  for (int d = 0; d < 3; ++d)
    while (!(std::floor(extent[d] / w) + 1 <= double(kMostCells)))
      w *= 1.01;
  for (int d = 0; d < 3; ++d) {
    g_[d] = static_cast<uint32_t>(std::floor(extent[d] / w) + 1);
    inv_w_[d] = 1.0 / w;
    hi_[d] = lo_[d] + double(g_[d]) * w;
  }
  // A compact structure takes every cell of its range, in one array: a
  // line is then found without the table.
  dense_ = double(g_[0]) * g_[1] * g_[2] <= 2.0 * double(count) + 64;
  // Each finite atom's cell and each residue's box: the cells its finite
  // atoms are in, widened by the reach (empty, lo > hi, without any).  A
  // dense grid numbers a cell by its place in the range, each share of the
  // residues on a thread; a sparse one in the order first met through the
  // table, then by rank in key order.
  UninitVector<uint32_t> cell(n);
  boxes_.resize(atoms.residues());
  size_t cells = 0;
  if (dense_) {
    each_share(atoms.residues(), threads, [&](unsigned, size_t r0, size_t r1) {
      boxes_of(r0, r1, cell.data(), [this](const uint32_t* q) { return dense_number(q); });
    }, workers);
    cells = size_t(g_[0]) * g_[1] * g_[2];
  } else {
    bits_ = 10;
    table_.assign(size_t(1) << bits_, Slot{kNoCell, 0});
    std::vector<uint64_t> met;  // the cells' keys, in the order met
    uint64_t last_key = kNoCell;
    uint32_t last_cell = 0;
    boxes_of(0, atoms.residues(), cell.data(), [&](const uint32_t* q) {
      const uint64_t key = key_of(q[0], q[1], q[2]);
      if (key == last_key)  // most atoms are in their predecessor's cell
        return last_cell;
      size_t at = slot_of(key, bits_);
      while (table_[at].key != key && table_[at].key != kNoCell)
        at = (at + 1) & (table_.size() - 1);
      if (table_[at].key == kNoCell) {
        table_[at] = {key, uint32_t(met.size())};
        met.push_back(key);
        if (2 * met.size() > table_.size())
          rehash(2);
        last_cell = uint32_t(met.size() - 1);
      } else {
        last_cell = table_[at].rank;
      }
      last_key = key;
      return last_cell;
    });
    // The cells in key order (x fastest): each (y, z) line of cells is then
    // one run of the sorted arrays.
    cells = met.size();
    std::vector<uint32_t> rank(cells);
    sort_cells(met, rank);
    index_lines();
    each_share(n, threads, [&](unsigned, size_t a0, size_t a1) {
      for (size_t a = a0; a < a1; ++a)
        if (cell[a] != kNoAtomCell)
          cell[a] = rank[cell[a]];
    }, workers);
  }
  sort_atoms(cell.data(), cells, count, threads, workers);
}

// The finite atoms by cell, a counting sort: each cell's count (atomic
// increments where several threads count), their running sums, which end
// each cell, and then each thread takes the cells of about an equal share
// of the atoms, walks every atom from the last and puts each of its own
// before the ones of its cell already put.  So every cell holds its atoms
// in file order, whatever the threads, and no thread writes another's
// cells.
void SpatialIndex::sort_atoms(const uint32_t* cell, size_t cells, size_t count,
                              unsigned threads, Workers* workers) {
  const size_t n = atoms_.atoms();
  offset_.resize(cells + 1);
  uint32_t* off = offset_.data();
  each_share(cells + 1, threads, [&](unsigned, size_t c0, size_t c1) {
    std::fill(off + c0, off + c1, 0u);
  }, workers);
  each_share(n, threads, [&](unsigned, size_t a0, size_t a1) {
    if (threads == 1) {
      for (size_t a = a0; a < a1; ++a)
        if (cell[a] != kNoAtomCell)
          ++off[cell[a]];
      return;
    }
    for (size_t a = a0; a < a1; ++a)
      if (cell[a] != kNoAtomCell)
        std::atomic_ref<uint32_t>(off[cell[a]]).fetch_add(1, std::memory_order_relaxed);
  }, workers);
  // off[c]: the atoms of cells 0..c, each share's sums on its own thread
  // from the shares' totals before it.
  std::vector<uint64_t> before(threads + 1, 0);
  each_share(cells, threads, [&](unsigned t, size_t c0, size_t c1) {
    uint64_t sum = 0;
    for (size_t c = c0; c < c1; ++c)
      sum += off[c];
    before[t + 1] = sum;
  }, workers);
  for (unsigned t = 0; t < threads; ++t)
    before[t + 1] += before[t];
  each_share(cells, threads, [&](unsigned t, size_t c0, size_t c1) {
    uint32_t sum = uint32_t(before[t]);
    for (size_t c = c0; c < c1; ++c)
      off[c] = sum += off[c];
  }, workers);
  off[cells] = uint32_t(count);
  x_.resize(count + kPad);
  y_.resize(count + kPad);
  z_.resize(count + kPad);
  res_.resize(count + kPad);
  for (size_t p = count; p < count + kPad; ++p) {
    x_[p] = y_[p] = z_[p] = NAN;
    res_[p] = UINT32_MAX;
  }
  // The cells of thread t: from the first whose atoms end past t's share.
  std::vector<uint32_t> first(threads + 1);
  for (unsigned t = 0; t <= threads; ++t)
    first[t] = t == threads ? uint32_t(cells)
                            : uint32_t(std::upper_bound(off, off + cells,
                                                        uint32_t(share_begin(count, threads, t))) -
                                       off);
  first[0] = 0;
  const size_t* start = atoms_.start.data();
  auto number = [this](const uint32_t* q) { return dense_number(q); };
  each_share(threads, threads, [&](unsigned t, size_t, size_t) {
    const uint32_t c0 = first[t], span = first[t + 1] - c0;
    if (span == 0)
      return;
    for (size_t r = atoms_.residues(); r-- > 0;) {
      // A dense grid's residue has its atoms' cells between those of its
      // box's corners: one wholly in other threads' cells is passed over.
      const Box& box = boxes_[r];
      if (box.lo[0] > box.hi[0])
        continue;  // no finite atom
      if (dense_ && (number(box.hi) < c0 || number(box.lo) >= c0 + span))
        continue;
      for (size_t a = start[r + 1]; a-- > start[r];)
        if (cell[a] - c0 < span) {
          const uint32_t p = --off[cell[a]];
          x_[p] = atoms_.x[a];
          y_[p] = atoms_.y[a];
          z_[p] = atoms_.z[a];
          res_[p] = uint32_t(r);
        }
    }
  }, workers);
}

void SpatialIndex::sort_cells(const std::vector<uint64_t>& met, std::vector<uint32_t>& rank) {
  const size_t cells = met.size();
  std::vector<uint32_t> order(cells);
  for (size_t c = 0; c < cells; ++c)
    order[c] = uint32_t(c);
  std::sort(order.begin(), order.end(), [&](uint32_t p, uint32_t q) { return met[p] < met[q]; });
  sorted_.resize(cells + 1);
  for (size_t c = 0; c < cells; ++c) {
    rank[order[c]] = uint32_t(c);
    sorted_[c] = met[order[c]];
  }
  sorted_[cells] = kNoCell;  // above every key: a line's scan stops there
}

void SpatialIndex::index_lines() {
  // The cells' table is done with: the search finds lines.
  std::vector<Slot>().swap(table_);
  const size_t cells = sorted_.size() - 1;
  line_bits_ = 4;
  line_table_.assign(size_t(1) << line_bits_, Slot{kNoCell, 0});
  uint64_t last_line = kNoCell;
  Lines* entry = nullptr;
  for (size_t c = 0; c < cells; ++c) {
    const uint64_t line = sorted_[c] >> 21;
    const uint32_t y = uint32_t(line & 0x1fffff), z = uint32_t(line >> 21);
    const int at_line = int(y & 3) + 4 * int(z & 3);
    if (line == last_line) {
      ++entry->count[at_line];
      continue;
    }
    last_line = line;
    const uint64_t block = block_of(y, z);
    size_t at = slot_of(block, line_bits_);
    while (line_table_[at].key != block && line_table_[at].key != kNoCell)
      at = (at + 1) & (line_table_.size() - 1);
    if (line_table_[at].key == kNoCell) {
      line_table_[at] = {block, uint32_t(lines_.size())};
      lines_.push_back({});
      entry = &lines_.back();
      if (2 * lines_.size() > line_table_.size()) {
        // Twice the slots, the entries where they are.
        std::vector<Slot> table(line_table_.size() << 2, Slot{kNoCell, 0});
        line_bits_ += 2;
        for (const Slot& slot : line_table_)
          if (slot.key != kNoCell) {
            size_t to = slot_of(slot.key, line_bits_);
            while (table[to].key != kNoCell)
              to = (to + 1) & (table.size() - 1);
            table[to] = slot;
          }
        line_table_.swap(table);
      }
    } else {
      entry = &lines_[line_table_[at].rank];
    }
    entry->first[at_line] = uint32_t(c);
    entry->count[at_line] = 1;
  }
}

const SpatialIndex::Lines* SpatialIndex::lines_of(uint64_t block) const {
  size_t at = slot_of(block, line_bits_);
  while (line_table_[at].key != block) {
    if (line_table_[at].key == kNoCell)
      return nullptr;
    at = (at + 1) & (line_table_.size() - 1);
  }
  return &lines_[line_table_[at].rank];
}

void SpatialIndex::rehash(int grow) {
  std::vector<Slot> table(table_.size() << grow, Slot{kNoCell, 0});
  bits_ += grow;
  for (const Slot& slot : table_)
    if (slot.key != kNoCell) {
      size_t at = slot_of(slot.key, bits_);
      while (table[at].key != kNoCell)
        at = (at + 1) & (table.size() - 1);
      table[at] = slot;
    }
  table_.swap(table);
}

bool SpatialIndex::line_in(const Lines& block, uint32_t y, uint32_t z, uint32_t x0, uint32_t x1,
                           uint32_t& first, uint32_t& last) const {
  const int at = int(y & 3) + 4 * int(z & 3);
  const uint32_t n = block.count[at];
  if (n == 0)
    return false;
  // The line's cells, in key order: the first at or after x0 (a few read
  // one by one, a long line searched), then those after it as far as x1.
  const uint64_t begin = key_of(x0, y, z), end = key_of(x1, y, z);
  const uint64_t* key = sorted_.data();
  uint32_t c = block.first[at];
  const uint32_t stop = c + n;
  if (n <= 8) {
    while (c < stop && key[c] < begin)
      ++c;
  } else {
    c = uint32_t(std::lower_bound(key + c, key + stop, begin) - key);
  }
  if (c == stop || key[c] > end)
    return false;
  first = last = c;
  while (key[last + 1] <= end)  // the key after the line's is above end
    ++last;
  return true;
}

uint32_t SpatialIndex::rank_from(uint64_t key) const {
  return uint32_t(std::lower_bound(sorted_.begin(), sorted_.end() - 1, key) - sorted_.begin());
}

template <class Line>
[[gnu::always_inline]] inline void SpatialIndex::each_line(const Box& box, Line line) const {
  if (dense_) {
    // Line (y, z)'s cells are where its place in the range says.
    const uint32_t width = box.hi[0] - box.lo[0];
    for (uint32_t z = box.lo[2]; z <= box.hi[2]; ++z)
      for (uint32_t y = box.lo[1]; y <= box.hi[1]; ++y) {
        const uint32_t first = box.lo[0] + g_[0] * (y + g_[1] * z);
        line(first, first + width);
      }
    return;
  }
  const uint64_t width = box.hi[0] - box.lo[0] + 1;
  const uint64_t lines = uint64_t(box.hi[1] - box.lo[1] + 1) * (box.hi[2] - box.lo[2] + 1);
  if (width <= 8 && lines <= 256) {
    // A residue's box of a few cells: each line through its block, which
    // the next lines of the box mostly share.
    for (uint32_t z = box.lo[2]; z <= box.hi[2]; ++z) {
      uint64_t last_block = kNoCell;
      const Lines* block = nullptr;
      for (uint32_t y = box.lo[1]; y <= box.hi[1]; ++y) {
        const uint64_t b = block_of(y, z);
        if (b != last_block) {
          block = lines_of(b);
          last_block = b;
        }
        uint32_t first, last;
        if (block && line_in(*block, y, z, box.lo[0], box.hi[0], first, last))
          line(first, last);
      }
    }
    return;
  }
  // A wide box (a scattered residue): the cells in key order, from the
  // box's first key to its last, jumping over those outside it, so that
  // the walk costs a search for each line of cells met, not for each line
  // of the box.
  const uint64_t stop = key_of(box.hi[0], box.hi[1], box.hi[2]);
  uint32_t c = rank_from(key_of(box.lo[0], box.lo[1], box.lo[2]));
  while (sorted_[c] <= stop) {
    const uint64_t key = sorted_[c];
    const uint32_t x = uint32_t(key & 0x1fffff), y = uint32_t(key >> 21 & 0x1fffff),
                   z = uint32_t(key >> 42);
    if (y < box.lo[1]) {
      c = rank_from(key_of(box.lo[0], box.lo[1], z));
    } else if (y > box.hi[1]) {
      c = rank_from(key_of(box.lo[0], box.lo[1], z + 1));
    } else if (x < box.lo[0]) {
      c = rank_from(key_of(box.lo[0], y, z));
    } else if (x > box.hi[0]) {
      c = rank_from(key_of(box.lo[0], y + 1, z));  // y + 1 may be a new plane's: the tests above
    } else {
      const uint64_t end = key_of(box.hi[0], y, z);
      uint32_t last = c;
      while (sorted_[last + 1] <= end)
        ++last;
      line(c, last);
      c = last + 1;
    }
  }
}

bool SpatialIndex::box_of(size_t i, Box& box) const {
  if (boxes_.empty())
    return false;
  box = boxes_[i];
  return box.lo[0] <= box.hi[0];
}

size_t SpatialIndex::candidates(size_t i) const {
  Box box;
  if (!box_of(i, box))
    return 0;
  size_t total = 0;
  each_line(box, [&](uint32_t first, uint32_t last) __attribute__((always_inline)) {
    total += offset_[last + 1] - offset_[first];
  });
  return total;
}

void SpatialIndex::search(size_t i, size_t j0, size_t j1, SpatialScratch& s) const {
  s.hits.clear();
  Box box;
  if (j0 >= j1 || !box_of(i, box))
    return;
  const size_t* start = atoms_.start.data();
  const uint32_t b_lo = uint32_t(j0), b_hi = uint32_t(j1);
  const size_t a0 = start[i], na = start[i + 1] - a0;
  const float* ax = atoms_.x.data() + a0;
  const float* ay = atoms_.y.data() + a0;
  const float* az = atoms_.z.data() + a0;
  const float keep = bound_.keep;
  s.runs.clear();
  size_t total = 0;
  // Each line of the box is one run, of which the sweep takes the atoms of
  // the residues [j0, j1): a chunk of a cut row, too, works on and keeps
  // only its own residues' atoms.
  each_line(box, [&](uint32_t first, uint32_t last) __attribute__((always_inline)) {
    const uint32_t p0 = offset_[first], p1 = offset_[last + 1];
    if (p0 == p1)
      return;
    s.runs.push_back(p0);
    s.runs.push_back(p1);
    total += p1 - p0;
  });
  s.pairs += na * total;
  // Room for what can be kept: the atoms swept, and at most the atoms of
  // the residues [j0, j1).
  const size_t room = std::min<size_t>(total, start[j1] - start[j0]) + kPad;
  if (s.kept_res.size() < room) {
    s.kept_res.resize(room);
    s.kept_m.resize(room);
  }
  const size_t k = sweep_(ax, ay, az, na, x_.data(), y_.data(), z_.data(), res_.data(),
                          s.runs.data(), s.runs.size() / 2, keep, b_lo, b_hi - b_lo,
                          s.kept_res.data(), s.kept_m.data());
  // Each kept residue once, with its smallest minimum, as (residue << 32 |
  // the minimum's bits): for one residue the smaller minimum is the smaller
  // value (the minima are not negative, and such floats order as their bits
  // do).  A residue's kept atoms of one cell are consecutive, so those fold
  // together before the table is probed.
  int bits = 6;
  while ((size_t(1) << bits) < 2 * k)
    ++bits;
  if (s.table.size() < (size_t(1) << bits))
    s.table.assign(size_t(1) << bits, ~uint64_t(0));
  else
    bits = __builtin_ctzll(s.table.size());
  uint64_t* table = s.table.data();
  const size_t mask = s.table.size() - 1;
  s.filled.clear();
  auto insert = [&](uint64_t entry) {
    size_t at = size_t((uint32_t(entry >> 32) * 0x9E3779B1u) >> (32 - bits)) & mask;
    while (table[at] != ~uint64_t(0) && table[at] >> 32 != entry >> 32)
      at = (at + 1) & mask;
    if (table[at] == ~uint64_t(0))
      s.filled.push_back(uint32_t(at));
    table[at] = std::min(table[at], entry);
  };
  uint64_t run_entry = ~uint64_t(0);
  for (size_t q = 0; q < k; ++q) {
    uint32_t m;
    std::memcpy(&m, &s.kept_m[q], 4);
    const uint64_t entry = uint64_t(s.kept_res[q]) << 32 | m;
    if (entry >> 32 == run_entry >> 32) {
      run_entry = std::min(run_entry, entry);
      continue;
    }
    if (run_entry != ~uint64_t(0))
      insert(run_entry);
    run_entry = entry;
  }
  if (run_entry != ~uint64_t(0))
    insert(run_entry);
  // By residue, ascending; the table is left empty.
  if (s.kept.size() < s.filled.size())
    s.kept.resize(s.filled.size());
  uint64_t* kept = s.kept.data();
  for (size_t q = 0; q < s.filled.size(); ++q) {
    kept[q] = table[s.filled[q]];
    table[s.filled[q]] = ~uint64_t(0);
  }
  std::sort(kept, kept + s.filled.size());
  for (size_t q = 0; q < s.filled.size(); ++q) {
    float m;
    const uint32_t m_bits = uint32_t(kept[q]);
    std::memcpy(&m, &m_bits, 4);
    s.hits.push_back({uint32_t(kept[q] >> 32), m});
  }
}

size_t SpatialIndex::bytes() const {
  return offset_.capacity() * sizeof(uint32_t) + boxes_.capacity() * sizeof(Box) +
         (x_.capacity() + y_.capacity() + z_.capacity()) * sizeof(float) +
         res_.capacity() * sizeof(uint32_t) + table_.capacity() * sizeof(Slot) +
         line_table_.capacity() * sizeof(Slot) + lines_.capacity() * sizeof(Lines) +
         sorted_.capacity() * sizeof(uint64_t);
}

}  // namespace vontral::detail
