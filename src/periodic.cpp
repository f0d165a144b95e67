// Periodic boxes: building the lattice and searching each pair's images.

#include "periodic.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <limits>

namespace vontral {

namespace {

// The cosine and sine of an angle in degrees, exact for a right angle (the
// double nearest pi/2 has a cosine of 6e-17, not 0).
double cos_deg(double deg) { return deg == 90 ? 0.0 : std::cos(deg * (M_PI / 180)); }
double sin_deg(double deg) { return deg == 90 ? 1.0 : std::sin(deg * (M_PI / 180)); }

void cross(const double u[3], const double v[3], double out[3]) {
  out[0] = u[1] * v[2] - u[2] * v[1];
  out[1] = u[2] * v[0] - u[0] * v[2];
  out[2] = u[0] * v[1] - u[1] * v[0];
}
double dot(const double u[3], const double v[3]) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
double norm(const double u[3]) { return std::sqrt(dot(u, u)); }

void edges_of(const Box& box, double v[3][3]) {
  for (int d = 0; d < 3; ++d) {
    v[0][d] = box.a[d];
    v[1][d] = box.b[d];
    v[2][d] = box.c[d];
  }
}

// Each edge's height over the face of the other two.
void heights_of(const double v[3][3], double h[3], double& volume) {
  double n[3][3];
  cross(v[1], v[2], n[0]);
  cross(v[2], v[0], n[1]);
  cross(v[0], v[1], n[2]);
  volume = std::fabs(dot(v[0], n[0]));
  for (int k = 0; k < 3; ++k)
    h[k] = volume / norm(n[k]);
}

}  // namespace

Box Box::of_cell(const Cell& cell) {
  const double ca = cos_deg(cell.alpha), cb = cos_deg(cell.beta), cg = cos_deg(cell.gamma);
  const double sg = sin_deg(cell.gamma);
  const double cy = (ca - cb * cg) / sg;
  const double cz2 = 1 - cb * cb - cy * cy;
  Box box;
  box.a[0] = float(cell.a);
  box.b[0] = float(cell.b * cg);
  box.b[1] = float(cell.b * sg);
  box.c[0] = float(cell.c * cb);
  box.c[1] = float(cell.c * cy);
  box.c[2] = float(cz2 > 0 ? cell.c * std::sqrt(cz2) : NAN);  // no such cell: not valid()
  return box;
}

double Box::shortest_height() const {
  double v[3][3], h[3], volume;
  edges_of(*this, v);
  heights_of(v, h, volume);
  return std::min({h[0], h[1], h[2]});
}

bool Box::valid() const {
  double v[3][3], h[3], volume;
  edges_of(*this, v);
  for (auto& row : v)
    for (double x : row)
      if (!std::isfinite(x))
        return false;
  heights_of(v, h, volume);
  // Each edge must stand at least a tenth of its length off the face of
  // the other two (about 6 degrees): the images of a flatter cell are too
  // many to search.
  for (int k = 0; k < 3; ++k)
    if (!(volume > 0) || !(h[k] >= 0.1 * norm(v[k])))
      return false;
  return true;
}

namespace detail {

Lattice::Lattice(const Box& box) {
  edges_of(box, v);
  heights_of(v, height, volume);
  // The inverse of the edge matrix, by cofactors.
  double n[3][3];
  cross(v[1], v[2], n[0]);
  cross(v[2], v[0], n[1]);
  cross(v[0], v[1], n[2]);
  const double det = dot(v[0], n[0]);
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 3; ++k)
      inv[d][k] = n[k][d] / det;
  triangular = v[0][1] == 0 && v[0][2] == 0 && v[1][2] == 0 && v[0][0] > 0 && v[1][1] > 0 &&
               v[2][2] > 0;
  for (int k = 0; k < 3; ++k) {
    inverse_diagonal[k] = 1 / v[k][k];
    inverse_height[k] = 1 / height[k];
  }
  // The combinations of the edges, in the order of the row test's sums:
  // vector 2q is combination q, 2q + 1 its opposite.
  static constexpr int kCombo[kCombos][3] = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1},  {1, 1, 0},
                                             {1, -1, 0}, {1, 0, 1},  {1, 0, -1}, {0, 1, 1},
                                             {0, 1, -1}, {1, 1, 1},  {1, 1, -1}, {1, -1, 1},
                                             {1, -1, -1}};
  for (int c = 0; c < kCube; ++c) {
    const int* k = kCombo[c / 2];
    const int64_t sign = c % 2 ? -1 : 1;
    for (int d = 0; d < 3; ++d)
      cube_n[c][d] = sign * k[d];
    double l[3];
    vector(cube_n[c][0], cube_n[c][1], cube_n[c][2], l);
    for (int d = 0; d < 3; ++d)
      cube[d][c] = l[d];
    cube_half[c] = 0.5 * ((l[0] * l[0] + l[1] * l[1]) + l[2] * l[2]);
  }
  // The shortest lattice vector: some n_k is nonzero, so |L| >= height_k;
  // search the vectors no longer than the shortest edge.
  double best = std::min({norm(v[0]), norm(v[1]), norm(v[2])});
  int64_t r[3];
  for (int k = 0; k < 3; ++k)
    r[k] = int64_t(std::ceil(best / height[k]));
  for (int64_t a = -r[0]; a <= r[0]; ++a)
    for (int64_t b = -r[1]; b <= r[1]; ++b)
      for (int64_t c = -r[2]; c <= r[2]; ++c) {
        if (a == 0 && b == 0 && c == 0)
          continue;
        double l[3];
        vector(a, b, c, l);
        best = std::min(best, norm(l));
      }
  shortest = best;
}

namespace {

// The image search takes fractional offsets up to this size; an atom
// farther out than 2^40 cells from the other is measured without images.
constexpr double kFarthest = 1099511627776.0;

// Candidate lattice vectors of one search at most: a residue pair whose
// spheres allow more is searched atom pair by atom pair.
constexpr double kMostImages = 125;

// The cube's translated copies of the atoms hold at most this many atoms
// in all (a larger structure takes its images one by one).
constexpr size_t kMostCopied = size_t(1) << 23;

inline float take_min(float m, float s) { return s < m ? s : m; }

// The lattice coefficients within `reach` of the fractional point f: n_k
// in [lo[k], hi[k]].  False if f is too far out to search.
bool range(const Lattice& lat, const double f[3], double reach, int64_t lo[3], int64_t hi[3],
           double& count) {
  count = 1;
  for (int k = 0; k < 3; ++k) {
    const double w = reach * lat.inverse_height[k];
    if (!(std::fabs(f[k]) + w < kFarthest))
      return false;
    lo[k] = -Lattice::floor_of(w - f[k]);  // ceil(f - w)
    hi[k] = Lattice::floor_of(f[k] + w);
    count *= double(hi[k] - lo[k] + 1);
  }
  return true;
}

constexpr double kZero[3] = {0, 0, 0};

inline double distance_to(const double w[3], const double l[3]) {
  const double d[3] = {w[0] - l[0], w[1] - l[1], w[2] - l[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The reach of a search for a minimum m: the distance an atom pair must
// come within to lower it, with room for the rounding.
inline double reach_of(float m, double slack) {
  return std::sqrt(to_pair_minimum(m)) * (1 + 1e-5) + slack;
}

// The first test of a row (see Periodic::refine): the pairs of the row
// that may have a lattice vector other than 0 within reach, in order, as
// left[e] (k, the pair's index in the row) and mask[e]: a bit for each
// cube vector that may be within reach, or 0 when the pair must be
// searched one by one (some lattice vector within its reach may lie
// outside the cube).  The others (a residue without a finite atom among
// them) need no image.  code[] and work[] are scratch for n and 5n.

// The second step, for pairs whose candidates are all in the cube (code
// 2): the cube vectors L within reach, |v - L|^2 <= r^2, as v.L + t >=
// |L|^2 / 2 with t = (r^2 - |v|^2) / 2, widened far beyond the roundings
// of these sums; v.L from v's products with the edges, +-L for each
// combination of them.
[[gnu::always_inline]] inline void ball_block(
    const RowBound& row, size_t count, const double* __restrict cx, const double* __restrict cy,
    const double* __restrict cz, const double* __restrict reach, uint64_t* __restrict mask) {
  const Lattice& lat = row.lattice;
  double e[3][3], half[Lattice::kCombos], longest = 0;
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 3; ++k)
      e[d][k] = lat.v[d][k];
  for (int q = 0; q < Lattice::kCombos; ++q) {
    half[q] = lat.cube_half[2 * q];
    longest = std::max(longest, 2 * half[q]);
  }
  for (size_t k = 0; k < count; ++k) {
    const double dx = row.x - cx[k], dy = row.y - cy[k], dz = row.z - cz[k], r = reach[k];
    const double vv = (dx * dx + dy * dy) + dz * dz;
    const double t = 0.5 * (r * r * (1 + 1e-9) - vv * (1 - 1e-9)) + 1e-9 * (1 + vv + longest);
    const double p0 = (dx * e[0][0] + dy * e[0][1]) + dz * e[0][2];
    const double p1 = (dx * e[1][0] + dy * e[1][1]) + dz * e[1][2];
    const double p2 = (dx * e[2][0] + dy * e[2][1]) + dz * e[2][2];
    const double p01 = p0 + p1, q01 = p0 - p1;
    const double dot[Lattice::kCombos] = {p0,       p1,       p2,       p01,      q01,
                                          p0 + p2,  p0 - p2,  p1 + p2,  p1 - p2,  p01 + p2,
                                          p01 - p2, q01 + p2, q01 - p2};
    uint64_t ball = 0;
#pragma GCC unroll 16
    for (int q = 0; q < Lattice::kCombos; ++q) {
      ball |= t + dot[q] >= half[q] ? uint64_t(1) << (2 * q) : 0;
      ball |= t - dot[q] >= half[q] ? uint64_t(2) << (2 * q) : 0;
    }
    mask[k] = ball;
  }
}

[[gnu::always_inline]] inline size_t row_room_body(
    const RowBound& row, size_t n, const double* __restrict cx, const double* __restrict cy,
    const double* __restrict cz, const double* __restrict rad, const float* __restrict m,
    uint32_t* __restrict left, uint64_t* __restrict mask, uint64_t* __restrict code,
    double* __restrict work) {
  const Lattice& lat = row.lattice;
  const double ih0 = lat.inverse_height[0], ih1 = lat.inverse_height[1],
               ih2 = lat.inverse_height[2];
  const double fi0 = row.f[0], fi1 = row.f[1], fi2 = row.f[2];
  const double* __restrict fx = row.fx;
  const double* __restrict fy = row.fy;
  const double* __restrict fz = row.fz;
  const double base = row.slack + row.radius, shortest = lat.shortest;
  const double xi = row.x, yi = row.y, zi = row.z;
  double* __restrict reach = work;
  // The first step, every pair: f = frac(v) = frac(c_i) - frac(c_j); a
  // lattice vector L within reach has |n_k - f_k| <= w_k = reach /
  // height_k for each k, so none but 0 if |f_k| + w_k < 1 for every k,
  // and only cube vectors if |f_k| + w_k < 2.
  for (size_t k = 0; k < n; ++k) {
    // reach_of(m) + radius[i] + radius[j], m as the report takes it; the
    // float root is within 2^-24 of the real one.
    const float u = m[k] < 1e11f ? m[k] : 1e11f;
    const double r = double(std::sqrt(u)) * (1 + 1e-5) + base + rad[k];
    const double a0 = std::fabs(fi0 - fx[k]) + r * ih0;
    const double a1 = std::fabs(fi1 - fy[k]) + r * ih1;
    const double a2 = std::fabs(fi2 - fz[k]) + r * ih2;
    // Or none if |v| + reach < the shortest lattice vector, since |L - v|
    // >= |L| - |v|.
    const double dx = xi - cx[k], dy = yi - cy[k], dz = zi - cz[k];
    const double left_ = shortest - r;
    const bool near = (left_ > 0) & ((dx * dx + dy * dy) + dz * dz < left_ * left_ * (1 - 1e-9));
    const bool none = ((a0 < 1) & (a1 < 1) & (a2 < 1)) | near | (rad[k] < 0);
    const bool cube = (a0 < 2) & (a1 < 2) & (a2 < 2);
    // A word a pair, not a byte: with a byte among its stores the loop
    // would take 32 pairs a step, more than the registers hold.
    // 0: settled, 1: searched one by one, 2: the cube's.
    code[k] = none ? 0 : cube ? 2 : 1;
    reach[k] = r;
  }
  // The pairs left, in order: those to search one by one (mask 0) as they
  // are, and the centers and reaches of those in the cube packed for the
  // second step.  Eight settled pairs at a time: most of a row.
  double* __restrict bx = work + n;
  double* __restrict by = bx + n;
  double* __restrict bz = by + n;
  double* __restrict br = bz + n;
  size_t count = 0, balls = 0;
  for (size_t k0 = 0; k0 < n; k0 += 8) {
    const size_t k1 = std::min(n, k0 + 8);
    if (k1 == k0 + 8) {
      uint64_t any = 0;
      for (size_t k = k0; k < k1; ++k)
        any |= code[k];
      if (any == 0)
        continue;  // all settled
    }
    // Without a branch a pair (their codes mix in these blocks): every
    // pair is written at the next place, which only a pair left keeps.
    for (size_t k = k0; k < k1; ++k) {
      const uint64_t c = code[k];
      // A pair of the cube is flagged in its index's top bit until its
      // mask is known (the rows are shorter than 2^31).
      left[count] = uint32_t(k) | (c == 2 ? uint32_t(1) << 31 : 0);
      mask[count] = 0;
      count += c != 0;
      bx[balls] = cx[k];
      by[balls] = cy[k];
      bz[balls] = cz[k];
      br[balls] = reach[k];
      balls += c == 2;
    }
  }
  if (balls == 0)
    return count;
  // The second step on the packed pairs (their masks over the codes, all
  // read), then the pairs of the cube with no vector within reach left out.
  ball_block(row, balls, bx, by, bz, br, code);
  size_t kept = 0, b = 0;
  for (size_t e = 0; e < count; ++e) {
    const uint32_t k = left[e];
    const bool cube = k >> 31;
    const uint64_t bits = cube ? code[b < balls ? b : balls - 1] : 0;
    b += cube;
    left[kept] = k & ~(uint32_t(1) << 31);
    mask[kept] = bits;
    kept += !cube || bits != 0;
  }
  return kept;
}
}  // namespace

// The body compiled for each instruction set (the table of kernels.cpp
// chooses among them at run time; an ifunc would run before a sanitizer's
// runtime starts).  The scalar form takes one residue a call, which no
// compiler turns into vectors: the plain loop the tests compare the others
// with.
#define VONTRAL_ROW_ARGS                                                                  \
  const RowBound &row, size_t n, const double *cx, const double *cy, const double *cz,    \
      const double *rad, const float *m, uint32_t *left, uint64_t *mask, uint64_t *code,   \
      double *work
[[gnu::noinline]] static size_t row_room_one(const RowBound& row, const double* cx,
                                             const double* cy, const double* cz,
                                             const double* rad, const float* m,
                                             uint32_t* left, uint64_t* mask, uint64_t* code,
                                             double* work) {
  return row_room_body(row, 1, cx, cy, cz, rad, m, left, mask, code, work);
}
size_t row_room_scalar(VONTRAL_ROW_ARGS) {
  size_t count = 0;
  for (size_t k = 0; k < n; ++k) {
    RowBound one = row;
    one.fx += k, one.fy += k, one.fz += k;
    if (row_room_one(one, cx + k, cy + k, cz + k, rad + k, m + k, left + count, mask + count,
                     code, work) != 0)
      left[count++] = uint32_t(k);
  }
  return count;
}

#define VONTRAL_ROW_CALL row, n, cx, cy, cz, rad, m, left, mask, code, work
#if defined(__x86_64__)
size_t row_room_sse2(VONTRAL_ROW_ARGS) { return row_room_body(VONTRAL_ROW_CALL); }
[[gnu::target("avx2")]] size_t row_room_avx2(VONTRAL_ROW_ARGS) {
  return row_room_body(VONTRAL_ROW_CALL);
}
[[gnu::target("avx512f")]] size_t row_room_avx512(VONTRAL_ROW_ARGS) {
  return row_room_body(VONTRAL_ROW_CALL);
}
#elif defined(__aarch64__)
size_t row_room_neon(VONTRAL_ROW_ARGS) { return row_room_body(VONTRAL_ROW_CALL); }
#endif

// The copies' translation, a loop each instruction set's compiler turns
// into its widest vectors (the scalar form one coordinate a call).
[[gnu::always_inline]] inline void shift_body(const float* __restrict in, size_t n, double l,
                                              float* __restrict out) {
  for (size_t b = 0; b < n; ++b)
    out[b] = image(in[b], l);
}
[[gnu::noinline]] static void shift_one(const float* in, double l, float* out) {
  shift_body(in, 1, l, out);
}
void shift_scalar(const float* in, size_t n, double l, float* out) {
  for (size_t b = 0; b < n; ++b)
    shift_one(in + b, l, out + b);
}
#if defined(__x86_64__)
void shift_sse2(const float* in, size_t n, double l, float* out) { shift_body(in, n, l, out); }
[[gnu::target("avx2")]] void shift_avx2(const float* in, size_t n, double l, float* out) {
  shift_body(in, n, l, out);
}
[[gnu::target("avx512f")]] void shift_avx512(const float* in, size_t n, double l, float* out) {
  shift_body(in, n, l, out);
}
#elif defined(__aarch64__)
void shift_neon(const float* in, size_t n, double l, float* out) { shift_body(in, n, l, out); }
#endif


namespace {

// Every coordinate of the atom is finite: NaN and inf atoms are never
// nearer than anything, at any image.
inline bool finite_atom(const AtomArrays& atoms, size_t a) {
  return std::isfinite(atoms.x[a]) && std::isfinite(atoms.y[a]) && std::isfinite(atoms.z[a]);
}

// Each residue's box over its finite atoms, as lo[3], hi[3] (lo above hi
// for a residue with none), and the largest coordinate, in size, of them.
double finite_boxes(const AtomArrays& atoms, std::vector<double>& box) {
  const size_t n = atoms.residues();
  box.resize(6 * n);
  double largest = 0;
  for (size_t r = 0; r < n; ++r) {
    double* b = &box[6 * r];
    b[0] = b[1] = b[2] = INFINITY;
    b[3] = b[4] = b[5] = -INFINITY;
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      if (!finite_atom(atoms, a))
        continue;
      const double p[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
      for (int d = 0; d < 3; ++d) {
        b[d] = std::min(b[d], p[d]);
        b[3 + d] = std::max(b[3 + d], p[d]);
        largest = std::max(largest, std::fabs(p[d]));
      }
    }
  }
  return largest;
}

}  // namespace

Periodic::Periodic(const AtomArrays& atoms, const Box& box, PairKernel kernel, bool copies)
    : Periodic(atoms, box, isa_of(kernel), copies) {}

Periodic::Periodic(const AtomArrays& atoms, const Box& box, const Isa& isa, bool copies)
    : atoms_(atoms), lattice_(box), kernel_(isa.kernel), apart_(isa.apart),
      row_room_(isa.row_room), shift_(isa.shift) {
  const size_t n = atoms.residues();
  cx_.assign(n, 0.0);
  cy_.assign(n, 0.0);
  cz_.assign(n, 0.0);
  fx_.assign(n, 0.0);
  fy_.assign(n, 0.0);
  fz_.assign(n, 0.0);
  radius_.assign(n, -1.0);
  std::vector<double> boxes;
  const double largest = finite_boxes(atoms, boxes);
  for (size_t r = 0; r < n; ++r) {
    const double* b = &boxes[6 * r];
    if (!(b[0] <= b[3]))
      continue;  // no finite atom
    const double c[3] = {0.5 * (b[0] + b[3]), 0.5 * (b[1] + b[4]), 0.5 * (b[2] + b[5])};
    cx_[r] = c[0];
    cy_[r] = c[1];
    cz_[r] = c[2];
    double f[3];
    lattice_.fractional(c, f);
    fx_[r] = f[0];
    fy_[r] = f[1];
    fz_[r] = f[2];
    double far = 0;
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      const double p[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
      if (finite_atom(atoms, a))
        far = std::max(far, distance_to(p, c));
    }
    radius_[r] = far * (1 + 1e-12);
  }
  // How far an atom pair can be (in real numbers) from the distance its
  // float value says.  The image's coordinates are rounded once to float,
  // off by at most 2^-24 of their size, which is at most that of the other
  // atom's plus their distance D; the difference, squares and sums add
  // four roundings of 2^-24 of D.  So an image whose float value is below
  // m is within sqrt(m) (1 + 1e-6) + 2e-7 (1 + largest) of the other atom:
  // reach_of() takes 1e-5 and twice that.
  slack_ = 4e-7 * (1 + largest);
  largest_ = largest;
  // Every lattice vector a pair can need: |L| <= |v| + reach, where reach
  // is at most |v| + 2 (radius[i] + radius[j]) (some atom pair is within
  // |v| + radius[i] + radius[j] at L = 0), and |v| at most the diagonal of
  // the centers' box.  Kept, shortest first, when they are few.
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  double widest = 0;
  for (size_t r = 0; r < n; ++r) {
    if (radius_[r] < 0)
      continue;
    const double c[3] = {cx_[r], cy_[r], cz_[r]};
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], c[d]);
      hi[d] = std::max(hi[d], c[d]);
    }
    widest = std::max(widest, radius_[r]);
  }
  if (widest >= 0 && lo[0] <= hi[0]) {
    const double diagonal[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    const double zero[3] = {0, 0, 0};
    const double limit = (2 * distance_to(diagonal, zero) + 8 * widest) * (1 + 1e-5) + 4 * slack_;
    // About 4/3 pi limit^3 / volume vectors: only when that is small.
    if (std::isfinite(limit) && 4.2 * limit * limit * limit / lattice_.volume < 200) {
      std::vector<std::array<double, 4>> found;
      lattice_.within(zero, zero, limit, [&](const double l[3]) {  // frac(0) = 0
        if (l[0] != 0 || l[1] != 0 || l[2] != 0)
          found.push_back({distance_to(l, zero), l[0], l[1], l[2]});
      });
      std::sort(found.begin(), found.end());
      for (const auto& e : found) {
        near_len_.push_back(e[0]);
        near_x_.push_back(e[1]);
        near_y_.push_back(e[2]);
        near_z_.push_back(e[3]);
      }
      near_limit_ = limit;
    }
  }
  if (copies && atoms.atoms() <= kMostCopied / Lattice::kCube)
    copies_ = std::make_unique<Copy[]>(Lattice::kCube);
}

const float* Periodic::copy(size_t k) const {
  if (const float* c = copies_[k].made.load(std::memory_order_acquire))
    return c;
  std::lock_guard<std::mutex> lock(copies_[k].making);
  if (const float* c = copies_[k].made.load(std::memory_order_relaxed))
    return c;
  const size_t n = atoms_.atoms(), w = n + kWindow;  // padded for the kernel
  // Written once, each float: only the padding is filled with zeros.
  copies_[k].atoms = std::make_unique_for_overwrite<float[]>(3 * w);
  float* c = copies_[k].atoms.get();
  const double l[3] = {lattice_.cube[0][k], lattice_.cube[1][k], lattice_.cube[2][k]};
  shift_(atoms_.x.data(), n, l[0], c);
  shift_(atoms_.y.data(), n, l[1], c + w);
  shift_(atoms_.z.data(), n, l[2], c + 2 * w);
  for (size_t d = 0; d < 3; ++d)
    std::fill_n(c + d * w + n, kWindow, 0.0f);
  copies_[k].made.store(c, std::memory_order_release);
  return c;
}

// The pairs of the row with masks, a kept vector at a time: the runs of
// consecutive residues that need it, each measured by the kernel against
// its translated copy.
void Periodic::sweep(size_t i, size_t j0, float* m, ImageScratch& s) const {
  if (s.swept.empty())
    return;
  const size_t a0 = atoms_.start[i], na = atoms_.start[i + 1] - a0, n = atoms_.atoms();
  const float *ax = atoms_.x.data() + a0, *ay = atoms_.y.data() + a0, *az = atoms_.z.data() + a0;
  auto measure = [&](size_t k, size_t ja, size_t jb) {
    const float* c = copy(k);
    const AtomArrays moved{std::span(c, n), std::span(c + n + kWindow, n),
                           std::span(c + 2 * (n + kWindow), n), atoms_.start};
    const size_t atoms = atoms_.start[jb] - atoms_.start[ja];
    if (s.atom_mins.size() < atoms + kWindow)
      s.atom_mins.resize(atoms + kWindow);
    if (s.residue_mins.size() < jb - ja)
      s.residue_mins.resize(jb - ja);
    apart_(ax, ay, az, na, moved, ja, jb, s.atom_mins.data(), s.residue_mins.data());
    for (size_t j = ja; j < jb; ++j)
      m[j - j0] = take_min(m[j - j0], s.residue_mins[j - ja]);
  };
  // Each vector's open run [first[k], last[k]), and the most residues a
  // run passes over.
  constexpr uint32_t kGap = 2;
  uint32_t first[Lattice::kCube], last[Lattice::kCube];
  uint64_t open = 0;
  for (size_t p = 0; p < s.swept.size(); ++p) {
    const uint32_t j = s.swept[p];
    for (uint64_t mask = s.masks[p]; mask != 0; mask &= mask - 1) {
      const int k = __builtin_ctzll(mask);
      if (open >> k & 1) {
        // A run takes in a short gap too: a pair measured through a vector
        // it did not need only keeps its minimum, and one call of the
        // kernel for the two costs less than two.
        if (j - last[k] <= kGap) {
          last[k] = j + 1;
          continue;
        }
        measure(size_t(k), first[k], last[k]);
      }
      first[k] = j;
      last[k] = j + 1;
      open |= uint64_t(1) << k;
    }
  }
  for (; open != 0; open &= open - 1) {
    const int k = __builtin_ctzll(open);
    measure(size_t(k), first[k], last[k]);
  }
  s.swept.clear();
  s.masks.clear();
}

void Periodic::flush(size_t j0, float* m, ImageScratch& s) const {
  if (!s.owner.empty()) {
    const AtomArrays images{std::span(s.x.data(), s.atoms), std::span(s.y.data(), s.atoms),
                            std::span(s.z.data(), s.atoms), s.start};
    const size_t first = s.start[1];
    s.atom_mins.resize(s.atoms - first + kWindow);
    s.residue_mins.resize(s.owner.size());
    kernel_(images, 0, 1, s.owner.size() + 1, s.atom_mins.data(), s.residue_mins.data());
    for (size_t c = 0; c < s.owner.size(); ++c)
      m[s.owner[c] - j0] = take_min(m[s.owner[c] - j0], s.residue_mins[c]);
    s.owner.clear();
  }
  s.start.resize(2);
  s.atoms = s.start[1];
}

void Periodic::refine(size_t i, size_t j0, size_t j1, float* m, ImageScratch& s) const {
  if (radius_[i] < 0)
    return;  // no finite atom: no image is any closer
  // Which lattice vectors each pair can need, for the whole row in a loop
  // the compiler vectorizes (row_room): for most pairs the only work a box
  // adds.  With v the centers' difference, reach that of the pair's
  // minimum m and f = frac(v), a lattice vector L within reach of v has
  // |n_k - f_k| <= reach / height_k for each k; when that keeps every n_k
  // in {-1, 0, 1}, the pair takes a bit for each of the cube's vectors
  // within reach, and the others are searched one by one.
  const double ri = radius_[i], xi = cx_[i], yi = cy_[i], zi = cz_[i];
  const size_t n = j1 - j0;
  const RowBound bound{xi,          yi,
                       zi,          ri,
                       slack_,      lattice_,
                       {fx_[i], fy_[i], fz_[i]},
                       fx_.data() + j0, fy_.data() + j0,
                       fz_.data() + j0};
  if (s.left.size() < n) {
    s.left.resize(n);
    s.left_masks.resize(n);
    s.codes.resize(n);
    s.work.resize(5 * n);
  }
  const size_t pairs_left =
      row_room_(bound, n, cx_.data() + j0, cy_.data() + j0, cz_.data() + j0, radius_.data() + j0,
                m, s.left.data(), s.left_masks.data(), s.codes.data(), s.work.data());
  if (pairs_left == 0)
    return;  // no pair of the row can come closer through an image
  // The pairs with cube vectors to measure go to the copies, or, without
  // them, one by one like the others; residue i first, as the kernels take
  // a row, for those.
  bool first = true;
  for (size_t e = 0; e < pairs_left; ++e) {
    const size_t j = j0 + s.left[e];
    if (s.left_masks[e] != 0 && copies_) {
      s.swept.push_back(uint32_t(j));
      s.masks.push_back(s.left_masks[e]);
      continue;
    }
    if (first) {
      first = false;
      const size_t a0 = atoms_.start[i], a1 = atoms_.start[i + 1];
      s.atoms = 0;
      const size_t at = s.add(a1 - a0);
      std::copy(atoms_.x.begin() + a0, atoms_.x.begin() + a1, s.x.begin() + at);
      std::copy(atoms_.y.begin() + a0, atoms_.y.begin() + a1, s.y.begin() + at);
      std::copy(atoms_.z.begin() + a0, atoms_.z.begin() + a1, s.z.begin() + at);
      s.start.assign({0, a1 - a0});
      s.owner.clear();
    }
    // The reach of the pair's search, r = reach_of(m) + radius[i] +
    // radius[j], and |v| + r.
    const double v[3] = {xi - cx_[j], yi - cy_[j], zi - cz_[j]};
    const double r = reach_of(m[j - j0], slack_) + ri + radius_[j];
    const size_t b0 = atoms_.start[j], nb = atoms_.start[j + 1] - b0;
    auto measure = [&](const double l[3]) {
      if (l[0] == 0 && l[1] == 0 && l[2] == 0)
        return;  // measured by the kernels already
      const size_t at = s.add(nb);
      float *x = s.x.data() + at, *y = s.y.data() + at, *z = s.z.data() + at;
      for (size_t b = 0; b < nb; ++b) {
        x[b] = image(atoms_.x[b0 + b], l[0]);
        y[b] = image(atoms_.y[b0 + b], l[1]);
        z[b] = image(atoms_.z[b0 + b], l[2]);
      }
      s.start.push_back(at + nb);
      s.owner.push_back(uint32_t(j));
    };
    const double far = distance_to(v, kZero) + r;  // |L| <= |v| + r
    if (far <= near_limit_) {
      // The vectors kept, as far as the pair can need, a block at a time.
      const double r2 = r * r;
      const size_t count = near_count(far);
      constexpr size_t kNear = 64;
      for (size_t k0 = 0; k0 < count; k0 += kNear) {
        const size_t k1 = std::min(count, k0 + kNear);
        uint8_t within[kNear];
        for (size_t k = k0; k < k1; ++k) {
          const double dx = v[0] - near_x_[k], dy = v[1] - near_y_[k], dz = v[2] - near_z_[k];
          within[k - k0] = (dx * dx + dy * dy) + dz * dz <= r2;
        }
        for (size_t k = k0; k < k1; ++k)
          if (within[k - k0]) {
            const double l[3] = {near_x_[k], near_y_[k], near_z_[k]};
            measure(l);
          }
      }
    } else {
      double f[3];
      lattice_.fractional(v, f);
      int64_t lo[3], hi[3];
      double count;
      if (!range(lattice_, f, r, lo, hi, count))
        continue;  // too far out to search
      if (count > kMostImages)
        m[j - j0] = atom_search(i, j, m[j - j0]);
      else
        lattice_.within(v, f, r, measure);
    }
    if (s.atoms > 16384)  // a kernel call's worth
      flush(j0, m, s);
  }
  if (!first)
    flush(j0, m, s);
  sweep(i, j0, m, s);
}

float Periodic::atom_pair(size_t a, size_t b, float m) const {
  const float ax = atoms_.x[a], ay = atoms_.y[a], az = atoms_.z[a];
  const float bx = atoms_.x[b], by = atoms_.y[b], bz = atoms_.z[b];
  const double w[3] = {double(ax) - bx, double(ay) - by, double(az) - bz};
  if (!std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2]))
    return m;  // NaN or inf at every image
  double f[3];
  lattice_.fractional(w, f);
  int64_t lo[3], hi[3];
  double count;
  if (!range(lattice_, f, 0, lo, hi, count))
    return take_min(m, dist2(ax, ay, az, bx, by, bz));
  // The atom pair's rounded image, then every vector within its reach.
  double l[3];
  lattice_.vector(int64_t(std::nearbyint(f[0])), int64_t(std::nearbyint(f[1])),
                  int64_t(std::nearbyint(f[2])), l);
  m = take_min(m, dist2(ax, ay, az, image(bx, l[0]), image(by, l[1]), image(bz, l[2])));
  double reach = reach_of(m, slack_);
  range(lattice_, f, reach, lo, hi, count);
  for (int64_t p = lo[0]; p <= hi[0]; ++p)
    for (int64_t q = lo[1]; q <= hi[1]; ++q)
      for (int64_t r = lo[2]; r <= hi[2]; ++r) {
        lattice_.vector(p, q, r, l);
        if (distance_to(w, l) <= reach) {
          m = take_min(m, dist2(ax, ay, az, image(bx, l[0]), image(by, l[1]), image(bz, l[2])));
          reach = reach_of(m, slack_);
        }
      }
  return m;
}

float Periodic::atom_search(size_t i, size_t j, float m) const {
  for (size_t a = atoms_.start[i]; a < atoms_.start[i + 1]; ++a)
    for (size_t b = atoms_.start[j]; b < atoms_.start[j + 1]; ++b)
      m = atom_pair(a, b, m);
  return m;
}

namespace {

// The lattice coefficients k that bring the point p into the cell: for a
// box with a along x and b in the xy plane, into the brick [0, ax) x [0,
// by) x [0, cz) (c's, then b's, then a's), otherwise into the fractional
// coordinates' [0, 1).  False for a point too far out (or not finite).
bool into_cell(const Lattice& lat, const double p[3], int64_t k[3]) {
  constexpr double kMost = 1 << 30;  // the coefficients stay in int32
  if (lat.triangular) {
    double q[3] = {p[0], p[1], p[2]};
    for (int e = 2; e >= 0; --e) {
      const double t = std::floor(q[e] * lat.inverse_diagonal[e]);
      if (!(std::fabs(t) < kMost))
        return false;
      k[e] = -int64_t(t);
      for (int d = 0; d <= e; ++d)
        q[d] -= t * lat.v[e][d];
    }
    return true;
  }
  double f[3];
  lat.fractional(p, f);
  for (int e = 0; e < 3; ++e) {
    const double t = std::floor(f[e]);
    if (!(std::fabs(t) < kMost))
      return false;
    k[e] = -int64_t(t);
  }
  return true;
}

// The box lo[3], hi[3] over the finite boxes of the residues (6 a
// residue), each translated by moved[r] (none: as they are).
void box_over(const std::vector<double>& box, const std::vector<double>* moved, double all[6]) {
  for (int d = 0; d < 3; ++d) {
    all[d] = INFINITY;
    all[3 + d] = -INFINITY;
  }
  for (size_t r = 0; 6 * r < box.size(); ++r)
    for (int d = 0; d < 3; ++d) {
      const double t = moved ? (*moved)[3 * r + d] : 0;
      all[d] = std::min(all[d], box[6 * r + d] + t);
      all[3 + d] = std::max(all[3 + d], box[6 * r + 3 + d] + t);
    }
}

double largest_in(const double all[6]) {
  double g = 0;
  for (int d = 0; d < 6; ++d)
    g = std::max(g, std::fabs(all[d]));
  return g;
}

}  // namespace

bool Ghosts::build(const AtomArrays& atoms, const Lattice& lattice, double cutoff_,
                   size_t most_atoms) {
  atoms_ = atoms;
  lattice_ = &lattice;
  cutoff = cutoff_;
  shift.clear();
  const size_t n = atoms.residues();
  // Each residue's box over its finite atoms, and the structure's.
  std::vector<double> box;
  const double largest = finite_boxes(atoms, box);
  double all[6];
  box_over(box, nullptr, all);
  x.assign(atoms.x.begin(), atoms.x.end());
  y.assign(atoms.y.begin(), atoms.y.end());
  z.assign(atoms.z.begin(), atoms.z.end());
  start.assign(atoms.start.begin(), atoms.start.end());
  owner.clear();
  residues = n;
  if (!(all[0] <= all[3]))
    return true;  // no finite atom: no image
  const double reach = cutoff_bound(cutoff).reach;
  // The rounding of an image is a few parts in 10^7 of its coordinates.
  auto widened = [](double r, double size) { return r * (1 + 1e-5) + 4e-7 * (1 + size + r); };
  double wide = widened(reach, largest);
  // Each residue moved into the cell (its center's coefficients), and the
  // moved structure's box, when moving spans fewer cells: the index's atoms
  // (the structure and its images) fill the box widened by the reach at the
  // cell's density, moved or not.
  std::vector<int64_t> moves;
  std::vector<double> offsets;  // each residue's translation
  double inside[6];
  bool move = reach > 0;
  if (move) {
    moves.assign(3 * n, 0);
    offsets.assign(3 * n, 0.0);
    bool any = false;
    for (size_t r = 0; r < n && move; ++r) {
      const double* b = &box[6 * r];
      if (!(b[0] <= b[3]))
        continue;
      const double c[3] = {0.5 * (b[0] + b[3]), 0.5 * (b[1] + b[4]), 0.5 * (b[2] + b[5])};
      int64_t* k = &moves[3 * r];
      move = into_cell(lattice, c, k);
      lattice.vector(k[0], k[1], k[2], &offsets[3 * r]);
      any = any || k[0] != 0 || k[1] != 0 || k[2] != 0;
    }
    move = move && any;
  }
  if (move) {
    box_over(box, &offsets, inside);
    // The coordinates the moved rows measure, and the widening of the
    // cutoff that covers their rounding: a row's atoms moved and the
    // images it meets are each off by at most 2^-24 of the largest, the
    // images of the report by as much: 3 * 2^-24 < 2e-7 of it in each
    // coordinate, 3.5e-7 in the distance, and the float distances' own
    // roundings of 2^-21 of the cutoff.
    const double size = std::max(largest, largest_in(inside)) + 2 * (reach + 1);
    const double wider = cutoff * (1 + 1e-6) + 1e-6 * (1 + size);
    double given = 1, packed = 1;
    for (int d = 0; d < 3; ++d) {
      given *= all[3 + d] - all[d] + 2 * wide;
      packed *= inside[3 + d] - inside[d] + 2 * wide;
    }
    // Worth it when the images would be half again as many, and when the
    // coordinates are small enough for the widening to stay a small part
    // of the cutoff.
    if (given > 1.5 * packed && 1e-6 * (1 + size) <= 0.05) {
      cutoff = wider;
      wide = widened(cutoff_bound(cutoff).reach, size);
      std::copy(inside, inside + 6, all);
      shift.assign(3 * n, 0);
      for (size_t r = 0; r < n; ++r) {
        for (int d = 0; d < 3; ++d)
          shift[3 * r + d] = int32_t(moves[3 * r + d]);
        const double* l = &offsets[3 * r];
        for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
          x[a] = image(atoms.x[a], l[0]);
          y[a] = image(atoms.y[a], l[1]);
          z[a] = image(atoms.z[a], l[2]);
        }
      }
    }
  }
  const bool moved = !shift.empty();
  for (size_t r = 0; r < n; ++r) {
    const double* b = &box[6 * r];
    if (!(b[0] <= b[3]))
      continue;
    const double* t = moved ? &offsets[3 * r] : nullptr;
    // L' must lie in the box [all.lo - wide - b.hi, all.hi + wide - b.lo],
    // b the residue's box (moved): the lattice vectors of its bounding
    // sphere, kept if inside it.
    double lo[3], hi[3], c[3], half[3];
    for (int d = 0; d < 3; ++d) {
      const double bt = t ? t[d] : 0;
      lo[d] = all[d] - wide - (b[3 + d] + bt);
      hi[d] = all[3 + d] + wide - (b[d] + bt);
      c[d] = 0.5 * (lo[d] + hi[d]);
      half[d] = 0.5 * (hi[d] - lo[d]);
    }
    const double radius = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    double f[3];
    lattice.fractional(c, f);
    // The walk visits about as many vectors as the sphere's box of
    // coefficients holds: a structure much larger than its box is left to
    // the search without an index.
    double count = 1;
    for (int k = 0; k < 3; ++k)
      count *= 2 * radius * lattice.inverse_height[k] + 2;
    if (!(count < 4096) || !(std::fabs(f[0]) + std::fabs(f[1]) + std::fabs(f[2]) < kFarthest))
      return false;
    lattice.within(c, f, radius * (1 + 1e-9), [&](const double l[3], const int64_t k[3]) {
      if ((k[0] == 0 && k[1] == 0 && k[2] == 0) || x.size() > most_atoms)
        return;
      for (int d = 0; d < 3; ++d)
        if (l[d] < lo[d] || l[d] > hi[d])
          return;
      // The image of the atoms as they are, by W_r + L'.
      double at[3];
      int64_t s[3] = {k[0], k[1], k[2]};
      if (moved) {
        for (int d = 0; d < 3; ++d)
          s[d] += moves[3 * r + d];
        lattice.vector(s[0], s[1], s[2], at);
      } else {
        std::copy(l, l + 3, at);
      }
      for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
        x.push_back(image(atoms.x[a], at[0]));
        y.push_back(image(atoms.y[a], at[1]));
        z.push_back(image(atoms.z[a], at[2]));
      }
      start.push_back(x.size());
      owner.push_back(uint32_t(r));
      if (moved)
        for (int d = 0; d < 3; ++d)
          shift.push_back(int32_t(s[d]));
    });
    if (x.size() > most_atoms)
      return false;
  }
  return true;
}

float Ghosts::measure(size_t i, size_t j, const int64_t k[3]) const {
  double l[3];
  lattice_->vector(k[0], k[1], k[2], l);
  float m = INFINITY;
  for (size_t b = atoms_.start[j]; b < atoms_.start[j + 1]; ++b) {
    const float bx = image(atoms_.x[b], l[0]), by = image(atoms_.y[b], l[1]),
                bz = image(atoms_.z[b], l[2]);
    for (size_t a = atoms_.start[i]; a < atoms_.start[i + 1]; ++a)
      m = take_min(m, dist2(atoms_.x[a], atoms_.y[a], atoms_.z[a], bx, by, bz));
  }
  return m;
}

void Ghosts::row(const SpatialIndex& index, size_t i, size_t j0, size_t j1,
                 SpatialScratch& s) const {
  std::vector<Hit>& own = s.merged;
  std::vector<Hit>& images = s.images;
  own.swap(s.hits);
  index.search(i, residues, start.size() - 1, s);
  images.swap(s.hits);
  s.hits.clear();  // the merge
  // A moved row measures its hits again, as the report does.
  const int32_t* si = shift.empty() ? nullptr : &shift[3 * i];
  const bool again = si && (si[0] != 0 || si[1] != 0 || si[2] != 0);
  auto value = [&](size_t g, uint32_t j, float m) {
    if (!again)
      return m;
    const int64_t k[3] = {int64_t(shift[3 * g]) - si[0], int64_t(shift[3 * g + 1]) - si[1],
                          int64_t(shift[3 * g + 2]) - si[2]};
    return measure(i, j, k);
  };
  size_t k = 0;
  auto take = [&](uint32_t j, float m) {
    if (!s.hits.empty() && s.hits.back().j == j)
      s.hits.back().m = std::min(s.hits.back().m, m);
    else
      s.hits.push_back({j, m});
  };
  for (const Hit& g : images) {
    const uint32_t j = owner[g.j - residues];
    if (j < j0 || j >= j1)
      continue;
    for (; k < own.size() && own[k].j <= j; ++k)
      take(own[k].j, value(own[k].j, own[k].j, own[k].m));
    take(j, value(g.j, j, g.m));
  }
  for (; k < own.size(); ++k)
    take(own[k].j, value(own[k].j, own[k].j, own[k].m));
}

std::pair<uint32_t, uint32_t> Periodic::closest_pair(size_t i, size_t j, float m) const {
  // The first atom pair whose own minimum over every image is m.
  for (size_t a = atoms_.start[i]; a < atoms_.start[i + 1]; ++a)
    for (size_t b = atoms_.start[j]; b < atoms_.start[j + 1]; ++b)
      if (atom_pair(a, b, INFINITY) == m &&
          (m < INFINITY || dist2(atoms_.x[a], atoms_.y[a], atoms_.z[a], atoms_.x[b],
                                 atoms_.y[b], atoms_.z[b]) == m))  // inf: as without a box
        return {uint32_t(a), uint32_t(b)};
  return {UINT32_MAX, UINT32_MAX};
}

}  // namespace detail
}  // namespace vontral
