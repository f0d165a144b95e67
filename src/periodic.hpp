// Periodic boxes: the minimum image of the report's distance (see Box in
// the public header for its exact arithmetic).
//
// How the minimum over every lattice vector is found, for the report and
// pair distances.  The kernels first give each pair its minimum m at L =
// 0, the distance without a box.  A lattice vector L can only lower it if
// some atom pair comes closer through it, and every atom of residue r lies
// within radius[r] of center[r] (in double), so L is a candidate only if
//
//     |v - L| <= reach = sqrt(m) + radius[i] + radius[j] + slack,
//
// v = center[i] - center[j], where `slack` covers the float rounding of
// the image and of the squared distance (both far below a millionth of
// the coordinates' size).  Then:
//
//  1. A test of the whole row, vectorized, settles most pairs: no nonzero
//     L is within reach if |v| + reach < the shortest lattice vector, or
//     if reach < (1 - |frac_k(v)|) * height_k for every k (a nonzero L has
//     some n_k != 0).
//  2. When that test finds every n_k of a candidate in {-1, 0, 1} (reach <
//     (2 - |frac_k(v)|) * height_k), the pair takes a bit for each of the
//     26 vectors of that cube within reach, from the same call: the pairs
//     the first test leaves are packed (eight settled pairs passed over at
//     a time) and the second test runs over the packed pairs alone.  The
//     row's pairs with bits are then measured a lattice vector at a time:
//     the kernel of residue i against runs of consecutive residues (a gap
//     of two or fewer taken in) of a copy of every atom translated by that
//     vector (made once for the structure, as float(b + L) like any
//     image).
//  3. The pairs left test the lattice vectors they can need: |L| <= |v| +
//     reach.  Those are taken from a list of the short vectors kept for
//     the structure, shortest first, or, beyond it, found by walking the
//     sphere of coefficients; the images found are copied, translated,
//     after residue i and measured together by the row's kernel.
//
// A residue too spread out for its sphere to leave few candidates
// (scattered atoms, a box smaller than a residue) is searched atom pair by
// atom pair instead: each atom pair's nearest image by rounding its
// fractional displacement, then the lattice vectors within that distance,
// which is at most the cell's half diagonal.  Either way every lattice
// vector that could give a smaller value is measured, so the result is
// the minimum over all of them.
//
// Cutoffs go through the spatial index instead, over the atoms and the
// images of their residues near the structure (Ghosts, below).
#pragma once

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "kernels.hpp"
#include "spatial.hpp"

namespace vontral::detail {

// The box in double, with what the image search needs.
struct Lattice {
  double v[3][3];    // the edges a, b, c (rows), from the box's floats
  double inv[3][3];  // frac(w)_k = sum_d w_d * inv[d][k]
  double height[3];  // face to face, across edge k
  double volume = 0;
  double shortest = 0;  // the shortest nonzero lattice vector

  explicit Lattice(const Box& box);
  // The lattice vector n1*a + n2*b + n3*c, each component in double as
  // (n1*a + n2*b) + n3*c.
  void vector(int64_t n1, int64_t n2, int64_t n3, double out[3]) const {
    for (int d = 0; d < 3; ++d)
      out[d] = (double(n1) * v[0][d] + double(n2) * v[1][d]) + double(n3) * v[2][d];
  }
  // Calls visit(l) for every lattice vector l with |w - l| <= r (in
  // double), or visit(l, n) with its coefficients n[3]; f is frac(w).  A box with a along x and b in the xy plane
  // (every box made from a cell, and MD engines' boxes) walks the sphere
  // row by row, any other the box of coefficients around f.
  template <class Visit>
  void within(const double w[3], const double f[3], double r, Visit visit) const {
    const double r2 = r * r;
    auto near = [&](int64_t n1, int64_t n2, int64_t n3) {
      double l[3];
      vector(n1, n2, n3, l);
      const double d[3] = {w[0] - l[0], w[1] - l[1], w[2] - l[2]};
      if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= r2) {
        if constexpr (std::is_invocable_v<Visit, const double*, const int64_t*>) {
          const int64_t n[3] = {n1, n2, n3};
          visit(l, n);
        } else {
          visit(l);
        }
      }
    };
    if (!triangular) {
      int64_t lo[3], hi[3];
      for (int k = 0; k < 3; ++k) {
        lo[k] = ceil_of(f[k] - r * inverse_height[k]);
        hi[k] = floor_of(f[k] + r * inverse_height[k]);
      }
      for (int64_t p = lo[0]; p <= hi[0]; ++p)
        for (int64_t q = lo[1]; q <= hi[1]; ++q)
          for (int64_t t = lo[2]; t <= hi[2]; ++t)
            near(p, q, t);
      return;
    }
    // The rows' ends are widened by a millionth: they are rounded
    // differently from the vectors that `near` measures.
    const double wide = r * (1 + 1e-6) + 1e-6;
    const int64_t t1 = floor_of((w[2] + wide) * inverse_diagonal[2]);
    for (int64_t t = ceil_of((w[2] - wide) * inverse_diagonal[2]); t <= t1; ++t) {
      const double dz = w[2] - double(t) * v[2][2];
      const double left_z = wide * wide - dz * dz;
      if (left_z < 0)
        continue;
      const double ry = std::sqrt(left_z), wy = w[1] - double(t) * v[2][1];
      const int64_t q1 = floor_of((wy + ry) * inverse_diagonal[1]);
      for (int64_t q = ceil_of((wy - ry) * inverse_diagonal[1]); q <= q1; ++q) {
        const double dy = wy - double(q) * v[1][1];
        const double left_y = left_z - dy * dy;
        if (left_y < 0)
          continue;
        const double rx = std::sqrt(left_y);
        const double wx = w[0] - double(q) * v[1][0] - double(t) * v[2][0];
        const int64_t p1 = floor_of((wx + rx) * inverse_diagonal[0]);
        for (int64_t p = ceil_of((wx - rx) * inverse_diagonal[0]); p <= p1; ++p)
          near(p, q, t);
      }
    }
  }
  // The 26 nonzero vectors of coefficients in {-1, 0, 1}, as vector()
  // makes them, and half their squared lengths.
  static constexpr int kCube = 26, kCombos = 13;
  double cube[3][kCube];
  double cube_half[kCube];
  int64_t cube_n[kCube][3];
  bool triangular = false;  // a = (ax, 0, 0), b = (bx, by, 0), ax, by, cz > 0
  double inverse_diagonal[3] = {};  // 1 / ax, 1 / by, 1 / cz
  double inverse_height[3] = {};

  // floor(x) and ceil(x) for |x| < 2^62, without a call into the maths
  // library or a branch.
  static int64_t floor_of(double x) {
    const int64_t t = int64_t(x);  // toward zero
    return t - int64_t(double(t) > x);
  }
  static int64_t ceil_of(double x) { return -floor_of(-x); }

  void fractional(const double w[3], double f[3]) const {
    for (int k = 0; k < 3; ++k)
      f[k] = (w[0] * inv[0][k] + w[1] * inv[1][k]) + w[2] * inv[2][k];
  }
};

// The structure and the images of its residues that come near it, for the
// spatial index of a cutoff: the atoms as they are (residues [0,
// residues)), then, for each residue j in order and each lattice vector L
// != 0 that can bring one of its atoms within `reach` (in every
// coordinate) of the structure's box, the image of j translated by L as a
// residue of its own.  An atom pair closer than the cutoff through L has
// its image atom within reach of the other atom, so inside that widened
// box: the index over these atoms finds every pair the cutoff keeps, at
// every image, with the exact float values of the images.
//
// Coordinates spread over many cells (a trajectory unwrapped so that its
// molecules stay whole, a crystal's molecules far from the origin) would
// take images of every residue all over their wide box, as many as the
// cells it spans.  The residues are then binned moved into the cell
// instead: residue r translated by the lattice vector W_r that brings its
// center into the cell (for a box with a along x and b in the xy plane,
// the brick [0, ax) x [0, by) x [0, cz), whose volume is the cell's), and
// the images are those of the moved residues near the moved structure, so
// that the index holds about as many atoms as for the same atoms wrapped.
// Every atom of the index is still an atom translated once, from its file
// coordinates, by a lattice vector (shift[] gives its coefficients):
// float(b + L), L = W_j + L'.  A row i with W_i = 0 measures exactly what
// the report measures; a row with W_i != 0 measures its atoms moved too, a
// few roundings off, so the index takes a cutoff widened by them and the
// hits of such a row are measured again between i as it is and j
// translated by the difference of the two vectors (see row()).
struct Ghosts {
  std::vector<float> x, y, z;
  std::vector<size_t> start{0};
  std::vector<uint32_t> owner;  // residue residues + g is an image of owner[g]
  size_t residues = 0;
  // The lattice coefficients of each residue of the index, three a
  // residue, from the file's coordinates; empty when no residue is moved
  // (every residue of [0, residues) is then the atoms as they are).
  std::vector<int32_t> shift;
  // The cutoff for the index over these atoms: the report's, or, with
  // residues moved, wider by what their rounding can change.
  double cutoff = 0;

  AtomArrays arrays() const { return {x, y, z, start}; }
  // False, with nothing built, when the images would hold more than
  // `most_atoms` atoms (a box much smaller than the structure).  The atoms
  // and the lattice must outlive the images.
  bool build(const AtomArrays& atoms, const struct Lattice& lattice, double cutoff,
             size_t most_atoms);
  // The hits of row i against [j0, j1): s.hits holds those of the index's
  // search of (i, j0, j1) and gets, merged in, those of the images of the
  // same residues, each pair with the smaller of its minima, in the
  // report's arithmetic.
  void row(const SpatialIndex& index, size_t i, size_t j0, size_t j1, SpatialScratch& s) const;

private:
  // The float minimum of residue i as it is and the atoms of j translated
  // by the lattice vector of coefficients k.
  float measure(size_t i, size_t j, const int64_t k[3]) const;
  AtomArrays atoms_;
  const struct Lattice* lattice_ = nullptr;
};

// One atom of residue j translated by L, as the report measures it.
inline float image(float b, double l) { return float(double(b) + l); }

// What the first test of a row needs of it (see Periodic::refine).  The
// bits of a pair's mask are the lattice's cube vectors within its reach,
// for a pair whose every candidate is one of them.
struct RowBound {
  double x, y, z, radius, slack;  // residue i's center and radius, the rounding's reach
  const Lattice& lattice;
  double f[3];  // frac of residue i's center
  const double *fx, *fy, *fz;  // frac of each center of the row
};

// The residues' spheres and the lattice, for every row of one structure.
class Periodic {
public:
  // `isa`'s kernel measures the images and its row test takes the rows;
  // given a kernel alone, the instruction set whose kernel it is.  Without
  // `copies`, every image is measured a pair at a time.
  Periodic(const AtomArrays& atoms, const Box& box, const Isa& isa, bool copies = true);
  Periodic(const AtomArrays& atoms, const Box& box, PairKernel kernel, bool copies = true);

  // Lowers the float pair minima m[j - j0] of row i against [j0, j1) (the
  // kernels' values at L = 0) to their minima over every lattice vector.
  void refine(size_t i, size_t j0, size_t j1, float* m, ImageScratch& scratch) const;
  // The first atom pair (a, b) of (i, j) in file order with an image at
  // squared distance m, or none (UINT32_MAX).
  std::pair<uint32_t, uint32_t> closest_pair(size_t i, size_t j, float m) const;

  const Lattice& lattice() const { return lattice_; }
  // The atoms' float coordinates are fine enough for the box: their
  // rounding (a part in 2^24 of the largest) is below an eighth of its
  // shortest height.  Coarser ones cannot place an image within the cell,
  // and would leave the search more lattice vectors than it can visit.
  bool resolves() const {
    return slack_ <= std::min({lattice_.height[0], lattice_.height[1], lattice_.height[2]}) / 8;
  }
  double largest() const { return largest_; }

private:
  void flush(size_t j0, float* m, ImageScratch& scratch) const;
  void sweep(size_t i, size_t j0, float* m, ImageScratch& scratch) const;
  // The atoms translated by the cube's vector k: the x of every atom, then
  // y, then z, each padded with kWindow zeros; made on the first call (from
  // any thread).
  const float* copy(size_t k) const;
  float atom_search(size_t i, size_t j, float m) const;
  float atom_pair(size_t a, size_t b, float m) const;

  const AtomArrays& atoms_;
  Lattice lattice_;
  PairKernel kernel_;
  ApartKernel apart_;
  RowRoom row_room_;
  Shift shift_;
  std::vector<double> cx_, cy_, cz_;  // each residue's center
  std::vector<double> fx_, fy_, fz_;  // and its fractional coordinates
  std::vector<double> radius_;  // < 0: no finite atom
  double slack_ = 0;            // the rounding's reach, for any pair
  double largest_ = 0;          // the largest coordinate, in size
  // The nonzero lattice vectors no longer than near_limit_, shortest
  // first (none kept when they would be many).
  std::vector<double> near_len_, near_x_, near_y_, near_z_;
  double near_limit_ = -1;
  // The copies of the atoms translated by the cube's vectors (see copy()),
  // none for a structure too large.
  struct Copy {
    std::atomic<const float*> made{nullptr};
    std::mutex making;
    std::unique_ptr<float[]> atoms;
  };
  std::unique_ptr<Copy[]> copies_;
  // How many of the vectors kept are no longer than `far`.
  size_t near_count(double far) const {
    return size_t(std::upper_bound(near_len_.begin(), near_len_.end(), far) -
                  near_len_.begin());
  }
};

}  // namespace vontral::detail
