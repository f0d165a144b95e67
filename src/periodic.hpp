// Periodic boxes: the minimum image of the report's distance (see Box in
// the public header for its exact arithmetic).
//
// How the minimum over every lattice vector is found.  The kernels first
// give each pair its minimum at L = 0, the distance without a box.  A
// lattice vector L can only lower it if some atom pair comes closer
// through it, and every atom of residue r lies within radius[r] of
// center[r] (in double), so L is a candidate only if
//
//     |center[i] - center[j] - L| <= sqrt(m) + radius[i] + radius[j] + slack,
//
// where m is the pair's minimum so far and `slack` covers the float
// rounding of the image and of the squared distance (both far below a
// millionth of the coordinates' size).  The candidates lie in a box of
// fractional coordinates: a vector w has |frac_k(w)| <= |w| / height_k,
// so n_k is within (sqrt(m) + ...) / height_k of frac_k(center[i] -
// center[j]).  Pairs whose centers are closer than the shortest lattice
// vector by more than that reach have no candidate but L = 0, which is
// decided with one distance and no search: for a molecule well inside a
// large box, most pairs.  A candidate is measured like the kernels do,
// atom by atom, on the images of residue j's atoms.
//
// A residue too spread out for its sphere to leave few candidates
// (scattered atoms, a box smaller than a residue) is searched atom pair by
// atom pair instead: each atom pair's nearest image by rounding its
// fractional displacement, then the lattice vectors within that distance,
// which is at most the cell's half diagonal.  Either way every lattice
// vector that could give a smaller value is measured, so the result is
// the minimum over all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.hpp"

namespace vontral::detail {

// The box in double, with what the image search needs.
struct Lattice {
  double v[3][3];    // the edges a, b, c (rows), from the box's floats
  double inv[3][3];  // frac(w)_k = sum_d w_d * inv[d][k]
  double height[3];  // face to face, across edge k
  double shortest = 0;  // the shortest nonzero lattice vector

  explicit Lattice(const Box& box);
  // The lattice vector n1*a + n2*b + n3*c, each component in double as
  // (n1*a + n2*b) + n3*c.
  void vector(int64_t n1, int64_t n2, int64_t n3, double out[3]) const {
    for (int d = 0; d < 3; ++d)
      out[d] = (double(n1) * v[0][d] + double(n2) * v[1][d]) + double(n3) * v[2][d];
  }
  void fractional(const double w[3], double f[3]) const {
    for (int k = 0; k < 3; ++k)
      f[k] = (w[0] * inv[0][k] + w[1] * inv[1][k]) + w[2] * inv[2][k];
  }
};

// One atom of residue j translated by L, as the report measures it.
inline float image(float b, double l) { return float(double(b) + l); }

// The residues' spheres and the lattice, for every row of one structure.
class Periodic {
public:
  Periodic(const AtomArrays& atoms, const Box& box);

  // Lowers the float pair minima m[j - j0] of row i against [j0, j1) (the
  // kernels' values at L = 0) to their minima over every lattice vector.
  // `buffer` is the caller's room for one residue's images.
  void refine(size_t i, size_t j0, size_t j1, float* m, std::vector<float>& buffer) const;
  // The minimum over every lattice vector of the pair (i, j), from scratch.
  float pair_minimum(size_t i, size_t j, std::vector<float>& buffer) const;
  // The first atom pair (a, b) of (i, j) in file order with an image at
  // squared distance m, or none (UINT32_MAX).
  std::pair<uint32_t, uint32_t> closest_pair(size_t i, size_t j, float m) const;

  const Lattice& lattice() const { return lattice_; }

private:
  float lower(size_t i, size_t j, float m, std::vector<float>& buffer) const;
  float atom_search(size_t i, size_t j, float m) const;
  float atom_pair(size_t a, size_t b, float m) const;
  float through(size_t i, size_t j, const double l[3], float m, std::vector<float>& buffer) const;

  const AtomArrays& atoms_;
  Lattice lattice_;
  std::vector<double> center_;  // three a residue
  std::vector<double> radius_;  // < 0: no finite atom
  double slack_ = 0;            // the rounding's reach, for any pair
};

}  // namespace vontral::detail
