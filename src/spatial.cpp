// The cell grid of the cutoff paths (see spatial.hpp for the structure and
// the proof that what it leaves out cannot pass the filter).

#include "spatial.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Every run in one call, so that a call's cost is paid once a row.
template <int W>
[[gnu::always_inline]] inline size_t sweep_runs(const float* ax, const float* ay,
                                                const float* az, size_t na, const float* bx,
                                                const float* by, const float* bz,
                                                const uint32_t* atom, const uint32_t* runs,
                                                size_t nruns, float keep, uint32_t b_lo,
                                                uint32_t b_span, uint32_t* out_res,
                                                float* out_m) {
  size_t kept = 0;
  for (size_t r = 0; r < nruns; ++r) {
    const size_t p = runs[2 * r], nb = runs[2 * r + 1] - p;
    kept += sweep_vector<W>(ax, ay, az, na, bx + p, by + p, bz + p, atom + p, nb, keep, b_lo,
                            b_span, out_res + kept, out_m + kept);
  }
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
// With AVX-512 the kept lanes are written by compressing stores, without a
// loop over them; the arithmetic is the same element-wise expression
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
  _mm512_mask_compressstoreu_epi32(out_res, mask, r);
  _mm512_mask_compressstoreu_ps(out_m, mask, m);
  return size_t(__builtin_popcount(mask));
}
}  // namespace

[[gnu::target("avx512f")]] size_t index_sweep_avx512(VONTRAL_SWEEP_ARGS) {
  const __m512 keepv = _mm512_set1_ps(keep);
  const __m512i lo = _mm512_set1_epi32(int(b_lo)), span = _mm512_set1_epi32(int(b_span));
  size_t kept = 0;
  for (size_t run = 0; run < nruns; ++run) {
    const size_t p0 = runs[2 * run], p1 = runs[2 * run + 1];
    size_t p = p0;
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
  }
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

// The grid's box along one coordinate: the finite values' range, or, when
// a few values far out stretch it beyond any structure's size, the range of
// all but the outermost 0.5% at either end (the others are clamped into the
// border cells, which is sound, only slower for them).
void box_along(std::span<const float> v, const std::vector<char>& finite, double& lo_out,
               double& hi_out) {
  float lo = INFINITY, hi = -INFINITY;
  for (size_t a = 0; a < v.size(); ++a)
    if (finite[a]) {
      lo = std::min(lo, v[a]);
      hi = std::max(hi, v[a]);
    }
  lo_out = lo;
  hi_out = hi;
  if (double(hi) - double(lo) <= 1e5)
    return;
  std::vector<float> kept;
  for (size_t a = 0; a < v.size(); ++a)
    if (finite[a])
      kept.push_back(v[a]);
  const size_t cut = kept.size() / 200;
  std::nth_element(kept.begin(), kept.begin() + cut, kept.end());
  lo_out = kept[cut];
  std::nth_element(kept.begin(), kept.end() - 1 - cut, kept.end());
  hi_out = kept[kept.size() - 1 - cut];
}

}  // namespace

SpatialIndex::SpatialIndex(const AtomArrays& atoms, double cutoff, int cells_per_reach,
                           const Isa& isa)
    : atoms_(atoms), bound_(cutoff_bound(cutoff)), k_(std::max(1, cells_per_reach)),
      sweep_(isa.sweep) {
  if (!bound_.indexable || atoms.atoms() >= UINT32_MAX / 2)
    return;
  usable_ = true;
  offset_.assign(2, 0);  // one empty cell
  if (bound_.keep == 0)  // nothing passes
    return;
  const size_t n = atoms.atoms();
  std::vector<char> finite(n);
  size_t count = 0;
  for (size_t a = 0; a < n; ++a)
    count += finite[a] = finite_atom(atoms.x[a], atoms.y[a], atoms.z[a]);
  if (count == 0)
    return;
  const std::span<const float>* coord[3] = {&atoms.x, &atoms.y, &atoms.z};
  // Cells at least reach / cells_per_reach wide (with the margin of the
  // proof's step 3), wider if the box would take more than about two cells
  // an atom or more than 2^21 along a coordinate.
  double w = double(bound_.reach) / k_ * (1 + 0x1p-20);
  double extent[3];
  for (int d = 0; d < 3; ++d) {
    box_along(*coord[d], finite, lo_[d], hi_[d]);
    extent[d] = hi_[d] - lo_[d];
  }
  const double max_cells = 2.0 * double(count) + 64;
  for (;;) {
    double cells = 1;
    for (int d = 0; d < 3; ++d)
      cells *= std::floor(extent[d] / w) + 1;
    bool narrow = true;
    for (int d = 0; d < 3; ++d)
      narrow = narrow && std::floor(extent[d] / w) + 1 <= double(1 << 21);
    if (cells <= max_cells && narrow)
      break;
    w *= std::max(1.01, std::cbrt(cells / max_cells));
  }
  for (int d = 0; d < 3; ++d) {
    g_[d] = static_cast<uint32_t>(std::floor(extent[d] / w) + 1);
    inv_w_[d] = 1.0 / w;
    hi_[d] = lo_[d] + double(g_[d]) * w;
  }
  // Each finite atom's cell, and each residue's box: the cells its finite
  // atoms are in, widened by the reach (empty, lo > hi, without any).
  const size_t cells = size_t(g_[0]) * g_[1] * g_[2];
  std::vector<uint32_t> cell(n);
  boxes_.resize(atoms.residues());
  for (size_t r = 0; r < atoms.residues(); ++r) {
    Box& box = boxes_[r];
    for (int d = 0; d < 3; ++d) {
      box.lo[d] = UINT32_MAX;
      box.hi[d] = 0;
    }
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      if (!finite[a])
        continue;
      uint32_t q[3];
      for (int d = 0; d < 3; ++d) {
        q[d] = cell_coord(d, (*coord[d])[a]);
        box.lo[d] = std::min(box.lo[d], q[d]);
        box.hi[d] = std::max(box.hi[d], q[d]);
      }
      cell[a] = q[0] + g_[0] * (q[1] + g_[1] * q[2]);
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
  offset_.assign(cells + 1, 0);
  for (size_t a = 0; a < n; ++a)
    if (finite[a])
      ++offset_[cell[a] + 1];
  for (size_t c = 0; c < cells; ++c)
    offset_[c + 1] += offset_[c];
  x_.assign(count + kPad, NAN);
  y_.assign(count + kPad, NAN);
  z_.assign(count + kPad, NAN);
  res_.assign(count + kPad, UINT32_MAX);
  std::vector<uint32_t> fill(offset_.begin(), offset_.end() - 1);
  for (size_t r = 0; r < atoms.residues(); ++r)  // in file order, in each cell too
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a)
      if (finite[a]) {
        uint32_t p = fill[cell[a]]++;
        x_[p] = atoms.x[a];
        y_[p] = atoms.y[a];
        z_[p] = atoms.z[a];
        res_[p] = uint32_t(r);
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
  for (uint32_t z = box.lo[2]; z <= box.hi[2]; ++z)
    for (uint32_t y = box.lo[1]; y <= box.hi[1]; ++y) {
      size_t c = box.lo[0] + size_t(g_[0]) * (y + size_t(g_[1]) * z);
      total += offset_[c + (box.hi[0] - box.lo[0]) + 1] - offset_[c];
    }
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
  // A chunk of a cut row takes, in each cell, only the atoms of its
  // residues (a cell's atoms are in file order): its work and its kept atoms
  // stay within the chunk.  A whole row takes each line of the box as one
  // run.
  const bool chunk = j0 > i + 1 || j1 < atoms_.residues();
  for (uint32_t z = box.lo[2]; z <= box.hi[2]; ++z)
    for (uint32_t y = box.lo[1]; y <= box.hi[1]; ++y) {
      size_t c = box.lo[0] + size_t(g_[0]) * (y + size_t(g_[1]) * z);
      if (chunk) {
        for (size_t cx = c; cx <= c + (box.hi[0] - box.lo[0]); ++cx) {
          const uint32_t* r = res_.data();
          const uint32_t p0 = uint32_t(std::lower_bound(r + offset_[cx], r + offset_[cx + 1], b_lo) - r);
          const uint32_t p1 = uint32_t(std::lower_bound(r + p0, r + offset_[cx + 1], b_hi) - r);
          if (p0 == p1)
            continue;
          s.runs.push_back(p0);
          s.runs.push_back(p1);
          total += p1 - p0;
        }
        continue;
      }
      const uint32_t p0 = offset_[c], p1 = offset_[c + (box.hi[0] - box.lo[0]) + 1];
      if (p0 == p1)
        continue;
      s.runs.push_back(p0);
      s.runs.push_back(p1);
      total += p1 - p0;
    }
  s.pairs += na * total;
  // Room for what can be kept: the atoms swept, and at most the atoms of
  // the residues [j0, j1).
  const size_t room = std::min<size_t>(total, start[j1] - start[j0]) + kPad;
  if (s.kept.size() < room) {
    s.kept.resize(room);
    s.kept_res.resize(room);
    s.kept_m.resize(room);
  }
  const size_t k = sweep_(ax, ay, az, na, x_.data(), y_.data(), z_.data(), res_.data(),
                          s.runs.data(), s.runs.size() / 2, keep, b_lo, b_hi - b_lo,
                          s.kept_res.data(), s.kept_m.data());
  // As (residue << 32 | the minimum's bits), which sort by residue, then by
  // minimum (the minima are not negative, and such floats order as their
  // bits do).
  uint64_t* kept = s.kept.data();
  for (size_t q = 0; q < k; ++q) {
    uint32_t bits;
    std::memcpy(&bits, &s.kept_m[q], 4);
    kept[q] = uint64_t(s.kept_res[q]) << 32 | bits;
  }
  std::sort(kept, kept + k);
  // By residue, ascending, each residue's smallest minimum first.
  for (size_t q = 0; q < k; ++q)
    if (q == 0 || kept[q] >> 32 != kept[q - 1] >> 32) {
      float m;
      uint32_t bits = uint32_t(kept[q]);
      std::memcpy(&m, &bits, 4);
      s.hits.push_back({uint32_t(kept[q] >> 32), m});
    }
}

size_t SpatialIndex::bytes() const {
  return offset_.capacity() * sizeof(uint32_t) + boxes_.capacity() * sizeof(Box) +
         (x_.capacity() + y_.capacity() + z_.capacity()) * sizeof(float) +
         res_.capacity() * sizeof(uint32_t);
}

}  // namespace vontral::detail
