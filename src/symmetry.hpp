// Crystal symmetry: the operators of a space group in a cell, the images
// of a structure's residues near it (its symmetry mates), and the pairs of
// residues between the structure and its mates (see the public header for
// the arithmetic and the pairs).
//
// The search is the spatial index's, over the structure's atoms and then
// the images of its residues that can come within the cutoff of it: for
// each residue r, each operator k and each lattice translation n, in that
// order, an image residue (r, k, n) is kept if its atoms' box, widened by
// the cutoff's reach, meets the structure's box.  Row i then searches the
// structure's later residues (the pairs of the report) and the images of
// residues r >= i, which are a suffix of the images: the hits come in
// (r, k, n) order, the order of the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.hpp"
#include "kernels.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// One operator: x -> rot x + tran / 24 in fractional coordinates,
// tran in [0, 24).  The inverse of (k, n) is (inverse, back - R^-1 n).
struct SymOp {
  int rot[3][3];   // whole numbers
  int tran[3];     // 24ths
  int inv_rot[3][3];  // R^-1, whole numbers
  uint32_t inverse = 0;  // the operator of the inverse
  int back[3] = {};      // the inverse's translation at n = 0
};

// The cell's frame and the operators of its space group.
struct Crystal {
  double m[3][3] = {};  // orthogonal frame: Cartesian = m * fractional (upper triangular)
  double f[3][3] = {};  // its inverse
  double height[3] = {};
  std::vector<SymOp> ops;  // ops[0] is the identity

  // The fractional coordinates of a float atom (see the public header).
  void fractional(float x, float y, float z, double out[3]) const {
    out[0] = (f[0][0] * double(x) + f[0][1] * double(y)) + f[0][2] * double(z);
    out[1] = f[1][1] * double(y) + f[1][2] * double(z);
    out[2] = f[2][2] * double(z);
  }
  // Operator k applied to fractional coordinates, without the translation.
  void rotate(size_t k, const double in[3], double out[3]) const {
    const SymOp& op = ops[k];
    for (int d = 0; d < 3; ++d)
      out[d] = (double(op.rot[d][0]) * in[0] + double(op.rot[d][1]) * in[1]) +
               double(op.rot[d][2]) * in[2];
  }
  // The image of an atom whose rotated fractional coordinates are g, at
  // operator k and translation n, in float.
  void image(size_t k, const double g[3], const int32_t n[3], float out[3]) const {
    double h[3];
    for (int d = 0; d < 3; ++d)
      h[d] = g[d] + double(ops[k].tran[d] + 24 * int64_t(n[d])) / 24;
    out[0] = float((m[0][0] * h[0] + m[0][1] * h[1]) + m[0][2] * h[2]);
    out[1] = float(m[1][1] * h[1] + m[1][2] * h[2]);
    out[2] = float(m[2][2] * h[2]);
  }
  double shortest_height() const;
};

// The crystal of a cell and a space group's name, or the refusal's kind
// (no_space_group, unknown_space_group, flat_box).
Refusal::Kind crystal_of(const Cell& cell, const std::string& space_group, Crystal& out);

// The structure's atoms and the images of its residues near it (see above).
struct MateAtoms {
  std::vector<float> x, y, z;
  std::vector<size_t> start{0};
  size_t residues = 0;  // of the structure; image g is residue residues + g
  struct Image {
    uint32_t owner, op;
    int32_t n[3];
  };
  std::vector<Image> images;
  std::vector<uint32_t> first;  // per residue r: the first image of a residue >= r

  AtomArrays arrays() const { return {x, y, z, start}; }
  // False, with nothing built, when the candidate images or their atoms
  // would be more than the limits.
  bool build(const AtomArrays& atoms, const Crystal& crystal, double reach,
             double most_candidates, size_t most_atoms);
};

// The code order of two images (operator, then n).
inline bool code_before(uint32_t op_a, const int32_t a[3], uint32_t op_b, const int32_t b[3]) {
  if (op_a != op_b)
    return op_a < op_b;
  for (int d = 0; d < 3; ++d)
    if (a[d] != b[d])
      return a[d] < b[d];
  return false;
}

// Of a residue and its own image (k, n): whether this image is the one of
// itself and its inverse that is given (the first in code order).
bool canonical_self_image(const Crystal& crystal, uint32_t k, const int32_t n[3]);

// A pair of the output: residue i, residue j of image (op, n) (op from 0,
// the identity), and the pair's float minimum.
struct MateLine {
  uint32_t i, j;
  float m;
  uint32_t op;
  int32_t n[3];
};

// The pairs of a computation, and its report, as the public functions make
// them, with the engine's choices (the tests' way to run small structures
// on several threads).
std::vector<MateLine> mate_lines(const Structure& res, const ReportOptions& options, Mates mode,
                                 const Engine& engine);
bool print_mate_lines(const Structure& res, FILE* out, const ReportOptions& options, Mates mode,
                      const Engine& engine);
// The refusal of a symmetry computation (report: the labels too), and the
// library's words for the symmetry's own refusals.
Refusal symmetry_refusal(const Structure& res, const ReportOptions& options,
                         Computation computation);
std::string symmetry_message(const Refusal& refusal);

}  // namespace vontral::detail
