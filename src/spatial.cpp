// The cell grid of the cutoff paths (see spatial.hpp for the structure and
// the proof that what it leaves out cannot pass the filter).

#include "spatial.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// out[k] = the minimum over the atoms a of s(a, b_k), for k < nb rounded up
// to whole vectors (the lanes past nb are garbage for the caller to ignore).
using Sweep = void (*)(const float* ax, const float* ay, const float* az, size_t na,
                       const float* bx, const float* by, const float* bz, size_t nb, float* out);

template <int W>
[[gnu::always_inline]] inline void sweep_vector(const float* ax, const float* ay,
                                                const float* az, size_t na, const float* bx,
                                                const float* by, const float* bz, size_t nb,
                                                float* out) {
  typedef float V __attribute__((vector_size(4 * W)));
  size_t b = 0;
  for (; b + 2 * W <= nb; b += 2 * W) {  // two vectors for each broadcast atom a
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
    std::memcpy(out + b, &m0, sizeof(V));
    std::memcpy(out + b + W, &m1, sizeof(V));
  }
  for (; b < nb; b += W) {  // the rest as whole vectors, into the pads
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
    std::memcpy(out + b, &m0, sizeof(V));
  }
}

#if defined(__x86_64__)
void sweep_sse2(const float* ax, const float* ay, const float* az, size_t na, const float* bx,
                const float* by, const float* bz, size_t nb, float* out) {
  sweep_vector<4>(ax, ay, az, na, bx, by, bz, nb, out);
}
[[gnu::target("avx2")]] void sweep_avx2(const float* ax, const float* ay, const float* az,
                                        size_t na, const float* bx, const float* by,
                                        const float* bz, size_t nb, float* out) {
  sweep_vector<8>(ax, ay, az, na, bx, by, bz, nb, out);
}
[[gnu::target("avx512f")]] void sweep_avx512(const float* ax, const float* ay, const float* az,
                                             size_t na, const float* bx, const float* by,
                                             const float* bz, size_t nb, float* out) {
  sweep_vector<16>(ax, ay, az, na, bx, by, bz, nb, out);
}
Sweep best_sweep() {
  if (__builtin_cpu_supports("avx512f"))
    return sweep_avx512;
  if (__builtin_cpu_supports("avx2"))
    return sweep_avx2;
  return sweep_sse2;
}
#else
void sweep_generic(const float* ax, const float* ay, const float* az, size_t na,
                   const float* bx, const float* by, const float* bz, size_t nb, float* out) {
  sweep_vector<4>(ax, ay, az, na, bx, by, bz, nb, out);
}
Sweep best_sweep() { return sweep_generic; }
#endif

const Sweep kSweep = best_sweep();

bool finite_atom(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// The grid's box along one coordinate: the finite values' range, or, when
// a few values far out stretch it beyond any structure's size, the range of
// all but the outermost 0.5% at either end (the others are clamped into the
// border cells, which is sound, only slower for them).
void box_along(const std::vector<float>& v, const std::vector<char>& finite, double& lo,
               double& hi) {
  lo = INFINITY;
  hi = -INFINITY;
  for (size_t a = 0; a < v.size(); ++a)
    if (finite[a]) {
      lo = std::min(lo, double(v[a]));
      hi = std::max(hi, double(v[a]));
    }
  if (hi - lo <= 1e5)
    return;
  std::vector<float> kept;
  for (size_t a = 0; a < v.size(); ++a)
    if (finite[a])
      kept.push_back(v[a]);
  const size_t cut = kept.size() / 200;
  std::nth_element(kept.begin(), kept.begin() + cut, kept.end());
  lo = kept[cut];
  std::nth_element(kept.begin(), kept.end() - 1 - cut, kept.end());
  hi = kept[kept.size() - 1 - cut];
}

}  // namespace

SpatialScratch::SpatialScratch()
    : block(std::make_unique_for_overwrite<float[]>(SpatialIndex::kBlock + kPad)) {}

SpatialIndex::SpatialIndex(const AtomArrays& atoms, double cutoff, int cells_per_reach)
    : atoms_(atoms), bound_(cutoff_bound(cutoff)), k_(std::max(1, cells_per_reach)) {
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
  const std::vector<float>* coord[3] = {&atoms.x, &atoms.y, &atoms.z};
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
  const size_t cells = size_t(g_[0]) * g_[1] * g_[2];
  auto cell_of = [&](size_t a) {
    return cell_coord(0, atoms.x[a]) +
           size_t(g_[0]) * (cell_coord(1, atoms.y[a]) + size_t(g_[1]) * cell_coord(2, atoms.z[a]));
  };
  offset_.assign(cells + 1, 0);
  for (size_t a = 0; a < n; ++a)
    if (finite[a])
      ++offset_[cell_of(a) + 1];
  for (size_t c = 0; c < cells; ++c)
    offset_[c + 1] += offset_[c];
  x_.assign(count + kPad, NAN);
  y_.assign(count + kPad, NAN);
  z_.assign(count + kPad, NAN);
  atom_.assign(count + kPad, UINT32_MAX);
  std::vector<uint32_t> fill(offset_.begin(), offset_.end() - 1);
  for (size_t a = 0; a < n; ++a)  // in atom order: each cell's atoms stay in file order
    if (finite[a]) {
      uint32_t p = fill[cell_of(a)]++;
      x_[p] = atoms.x[a];
      y_[p] = atoms.y[a];
      z_[p] = atoms.z[a];
      atom_[p] = uint32_t(a);
    }
}

uint32_t SpatialIndex::cell_coord(int d, float v) const {
  double c = std::clamp(double(v), lo_[d], hi_[d]);
  double t = std::floor((c - lo_[d]) * inv_w_[d]);
  return static_cast<uint32_t>(std::min(t, double(g_[d] - 1)));
}

bool SpatialIndex::box_of(size_t i, Box& box) const {
  if (bound_.keep == 0)
    return false;
  bool any = false;
  for (int d = 0; d < 3; ++d) {
    box.lo[d] = UINT32_MAX;
    box.hi[d] = 0;
  }
  const std::vector<float>* coord[3] = {&atoms_.x, &atoms_.y, &atoms_.z};
  for (size_t a = atoms_.start[i]; a < atoms_.start[i + 1]; ++a) {
    if (!finite_atom(atoms_.x[a], atoms_.y[a], atoms_.z[a]))
      continue;
    any = true;
    for (int d = 0; d < 3; ++d) {
      uint32_t q = cell_coord(d, (*coord[d])[a]);
      box.lo[d] = std::min(box.lo[d], q);
      box.hi[d] = std::max(box.hi[d], q);
    }
  }
  if (!any)
    return false;
  for (int d = 0; d < 3; ++d) {
    box.lo[d] = box.lo[d] >= k_ ? box.lo[d] - k_ : 0;
    box.hi[d] = std::min(box.hi[d] + k_, g_[d] - 1);
  }
  return true;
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
  const uint32_t b_lo = uint32_t(start[j0]), b_hi = uint32_t(start[j1]);
  const size_t a0 = start[i], na = start[i + 1] - a0;
  const float* ax = atoms_.x.data() + a0;
  const float* ay = atoms_.y.data() + a0;
  const float* az = atoms_.z.data() + a0;
  const float keep = bound_.keep;
  float* block = s.block.get();
  size_t k = 0;  // atoms kept so far, in s.kept[0, k)
  for (uint32_t z = box.lo[2]; z <= box.hi[2]; ++z)
    for (uint32_t y = box.lo[1]; y <= box.hi[1]; ++y) {
      size_t c = box.lo[0] + size_t(g_[0]) * (y + size_t(g_[1]) * z);
      const size_t p0 = offset_[c], p1 = offset_[c + (box.hi[0] - box.lo[0]) + 1];
      s.pairs += na * (p1 - p0);
      for (size_t p = p0; p < p1; p += kBlock) {
        const size_t nb = std::min(kBlock, p1 - p);
        kSweep(ax, ay, az, na, x_.data() + p, y_.data() + p, z_.data() + p, nb, block);
        if (s.kept.size() < k + nb)
          s.kept.resize(std::max(2 * s.kept.size(), k + nb));
        SpatialScratch::Kept* out = s.kept.data();
        const uint32_t* atom = atom_.data() + p;
        for (size_t b = 0; b < nb; ++b) {  // without a branch: most are kept or most are not
          out[k] = {atom[b], block[b]};
          k += (block[b] < keep) & (atom[b] >= b_lo) & (atom[b] < b_hi);
        }
      }
    }
  const SpatialScratch::Kept* kept = s.kept.data();
  std::sort(s.kept.begin(), s.kept.begin() + k,
            [](const SpatialScratch::Kept& a, const SpatialScratch::Kept& b) { return a.atom < b.atom; });
  // Kept atoms by residue, ascending: each residue's minimum.
  size_t j = j0;
  for (size_t q = 0; q < k;) {
    const uint32_t atom = kept[q].atom;
    if (atom >= start[j + 1])
      j = size_t(std::upper_bound(start + j + 1, start + j1 + 1, size_t(atom)) - start) - 1;
    float m = INFINITY;
    for (; q < k && kept[q].atom < start[j + 1]; ++q)
      m = kept[q].m < m ? kept[q].m : m;
    s.hits.push_back({uint32_t(j), m});
  }
}

size_t SpatialIndex::bytes() const {
  return offset_.capacity() * sizeof(uint32_t) +
         (x_.capacity() + y_.capacity() + z_.capacity()) * sizeof(float) +
         atom_.capacity() * sizeof(uint32_t);
}

}  // namespace vontral::detail
