// Periodic boxes: building the lattice and searching each pair's images.

#include "periodic.hpp"

#include <algorithm>
#include <cmath>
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
  double volume;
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

inline float take_min(float m, float s) { return s < m ? s : m; }

// The lattice coefficients within `reach` of the fractional point f: n_k
// in [lo[k], hi[k]].  False if f is too far out to search.
bool range(const Lattice& lat, const double f[3], double reach, int64_t lo[3], int64_t hi[3],
           double& count) {
  count = 1;
  for (int k = 0; k < 3; ++k) {
    const double w = reach / lat.height[k];
    if (!(std::fabs(f[k]) + w < kFarthest))
      return false;
    lo[k] = int64_t(std::ceil(f[k] - w));
    hi[k] = int64_t(std::floor(f[k] + w));
    count *= double(hi[k] - lo[k] + 1);
  }
  return true;
}

inline double distance_to(const double w[3], const double l[3]) {
  const double d[3] = {w[0] - l[0], w[1] - l[1], w[2] - l[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The reach of a search for a minimum m: the distance an atom pair must
// come within to lower it, with room for the rounding.
inline double reach_of(float m, double slack) {
  return std::sqrt(to_pair_minimum(m)) * (1 + 1e-5) + slack;
}

}  // namespace

Periodic::Periodic(const AtomArrays& atoms, const Box& box) : atoms_(atoms), lattice_(box) {
  const size_t n = atoms.residues();
  center_.assign(3 * n, 0.0);
  radius_.assign(n, -1.0);
  double largest = 0;
  for (size_t r = 0; r < n; ++r) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      const double p[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        continue;  // never closer than anything: NaN or inf
      any = true;
      for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], p[d]);
        hi[d] = std::max(hi[d], p[d]);
        largest = std::max(largest, std::fabs(p[d]));
      }
    }
    if (!any)
      continue;
    double* c = &center_[3 * r];
    for (int d = 0; d < 3; ++d)
      c[d] = 0.5 * (lo[d] + hi[d]);
    double far = 0;
    for (size_t a = atoms.start[r]; a < atoms.start[r + 1]; ++a) {
      const double p[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
        far = std::max(far, distance_to(p, c));
    }
    radius_[r] = far * (1 + 1e-12);
  }
  // An image and its squared distance are off by a few float roundings of
  // the coordinates' size: far less than this.
  slack_ = 1e-5 * (1 + 4 * largest);
}

float Periodic::through(size_t i, size_t j, const double l[3], float m,
                        std::vector<float>& buffer) const {
  const size_t b0 = atoms_.start[j], nb = atoms_.start[j + 1] - b0;
  buffer.resize(3 * nb);
  float *bx = buffer.data(), *by = bx + nb, *bz = by + nb;
  for (size_t b = 0; b < nb; ++b) {
    bx[b] = image(atoms_.x[b0 + b], l[0]);
    by[b] = image(atoms_.y[b0 + b], l[1]);
    bz[b] = image(atoms_.z[b0 + b], l[2]);
  }
  for (size_t a = atoms_.start[i]; a < atoms_.start[i + 1]; ++a) {
    const float ax = atoms_.x[a], ay = atoms_.y[a], az = atoms_.z[a];
    for (size_t b = 0; b < nb; ++b)
      m = take_min(m, dist2(ax, ay, az, bx[b], by[b], bz[b]));
  }
  return m;
}

float Periodic::lower(size_t i, size_t j, float m, std::vector<float>& buffer) const {
  const double ri = radius_[i], rj = radius_[j];
  if (ri < 0 || rj < 0)
    return m;  // a residue with no finite atom: no image is any closer
  const double* ci = &center_[3 * i];
  const double* cj = &center_[3 * j];
  const double v[3] = {ci[0] - cj[0], ci[1] - cj[1], ci[2] - cj[2]};
  const double zero[3] = {0, 0, 0};
  double reach = reach_of(m, slack_) + ri + rj;
  // No nonzero lattice vector comes within reach of v.
  if (distance_to(v, zero) + reach < lattice_.shortest)
    return m;
  double f[3];
  lattice_.fractional(v, f);
  int64_t lo[3], hi[3];
  double count;
  if (!range(lattice_, f, reach, lo, hi, count))
    return m;
  // The image nearest the centers first, so that the search around it is
  // as narrow as the pair's real minimum.
  const int64_t n0[3] = {int64_t(std::nearbyint(f[0])), int64_t(std::nearbyint(f[1])),
                         int64_t(std::nearbyint(f[2]))};
  const bool moved = n0[0] != 0 || n0[1] != 0 || n0[2] != 0;
  if (moved) {
    double l[3];
    lattice_.vector(n0[0], n0[1], n0[2], l);
    m = through(i, j, l, m, buffer);
    reach = reach_of(m, slack_) + ri + rj;
    range(lattice_, f, reach, lo, hi, count);
  }
  if (count > kMostImages)
    return atom_search(i, j, m);
  for (int64_t a = lo[0]; a <= hi[0]; ++a)
    for (int64_t b = lo[1]; b <= hi[1]; ++b)
      for (int64_t c = lo[2]; c <= hi[2]; ++c) {
        if ((a == 0 && b == 0 && c == 0) || (moved && a == n0[0] && b == n0[1] && c == n0[2]))
          continue;
        double l[3];
        lattice_.vector(a, b, c, l);
        if (distance_to(v, l) <= reach) {
          m = through(i, j, l, m, buffer);
          reach = reach_of(m, slack_) + ri + rj;
        }
      }
  return m;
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

void Periodic::refine(size_t i, size_t j0, size_t j1, float* m, std::vector<float>& buffer) const {
  for (size_t j = j0; j < j1; ++j)
    m[j - j0] = lower(i, j, m[j - j0], buffer);
}

float Periodic::pair_minimum(size_t i, size_t j, std::vector<float>& buffer) const {
  const double zero[3] = {0, 0, 0};
  return lower(i, j, through(i, j, zero, INFINITY, buffer), buffer);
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
