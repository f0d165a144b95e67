// Crystal symmetry: the space group's operators from gemmi's tables, the
// mates near the structure, and their pairs through the spatial index
// (symmetry.hpp).

#include "symmetry.hpp"

#include <gemmi/symmetry.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine.hpp"
#include "spatial.hpp"
#include "text.hpp"

namespace vontral {
namespace detail {
namespace {

// The right angle is a case of its own because std::cos(M_PI / 2) gives about 6e-17, not 0. With
// it, a cell of 90 degree angles gets exact zeros off the diagonal of m and f.
double cos_deg(double deg) { return deg == 90 ? 0.0 : std::cos(deg * (M_PI / 180)); }
double sin_deg(double deg) { return deg == 90 ? 1.0 : std::sin(deg * (M_PI / 180)); }

// The frame of a cell: m (columns a, b, c) and its inverse; false for a
// cell that is no cell (no volume, or not finite) or too flat to search,
// as Box::valid() decides.
bool frame_of(const Cell& cell, Crystal& c) {
  if (!Box::of_cell(cell).valid())
    return false;
  const double ca = cos_deg(cell.alpha), cb = cos_deg(cell.beta), cg = cos_deg(cell.gamma);
  const double sg = sin_deg(cell.gamma);
  // (cb, cy, sqrt(cz2)) is the unit vector along c, with a along x and b in the xy plane. Its
  // product with b's direction (cg, sg, 0) must be ca, which gives cy, and its length of one gives
  // cz2. For alpha = beta = 90 and gamma = 120, cy is 0 and cz2 is 1.
  const double cy = (ca - cb * cg) / sg;
  const double cz2 = (1 - cb * cb) - cy * cy;
  // Written as a negation so that a NaN is refused too. It also keeps the square root and the
  // divisions by m[2][2] below away from zero.
  if (!(cz2 > 0))
    return false;
  double(&m)[3][3] = c.m;
  m[0][0] = cell.a, m[0][1] = cell.b * cg, m[0][2] = cell.c * cb;
  m[1][0] = 0, m[1][1] = cell.b * sg, m[1][2] = cell.c * cy;
  m[2][0] = 0, m[2][1] = 0, m[2][2] = cell.c * std::sqrt(cz2);
  // m is upper triangular, so its inverse is too and can be written out term by term: the diagonal
  // holds reciprocals, and the rest follows from f * m being the identity.
  double(&f)[3][3] = c.f;
  f[0][0] = 1 / m[0][0];
  f[0][1] = -m[0][1] / (m[0][0] * m[1][1]);
  f[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / ((m[0][0] * m[1][1]) * m[2][2]);
  f[1][0] = 0, f[1][1] = 1 / m[1][1];
  f[1][2] = -m[1][2] / (m[1][1] * m[2][2]);
  f[2][0] = 0, f[2][1] = 0, f[2][2] = 1 / m[2][2];
  // Fractional coordinate k changes by one across the height of face k:
  // the height is 1 / |row k of f|.
  for (int k = 0; k < 3; ++k)
    c.height[k] = 1 / std::sqrt(f[k][0] * f[k][0] + f[k][1] * f[k][1] + f[k][2] * f[k][2]);
  return std::isfinite(c.height[0]) && std::isfinite(c.height[1]) && std::isfinite(c.height[2]);
}

}  // namespace

double Crystal::shortest_height() const { return std::min({height[0], height[1], height[2]}); }

// Fills `out` in steps: first the frame, then the operators, then each operator's inverse. A
// refusal can leave it partly filled, so the crystal may be used only when the result is
// Refusal::none.
Refusal::Kind crystal_of(const Cell& cell, const std::string& space_group, Crystal& out) {
  if (!cell.known())
    return Refusal::no_cell;
  if (!frame_of(cell, out))
    return Refusal::flat_box;
  if (space_group.empty())
    return Refusal::no_space_group;
  // The angles let gemmi tell the hexagonal from the rhombohedral setting where one symbol can
  // mean either.
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_name(space_group, cell.alpha, cell.gamma);
  if (!sg)
    return Refusal::unknown_space_group;
  std::vector<gemmi::Op> ops;
  try {
    for (gemmi::Op op : sg->operations())
      ops.push_back(op);
  } catch (const std::exception&) {
    return Refusal::unknown_space_group;
  }
  out.ops.clear();
  for (const gemmi::Op& op : ops) {
    SymOp s{};
    for (int d = 0; d < 3; ++d) {
      // Translations stay integers in units of 1/24 of a cell edge (12 is half a cell), so the
      // comparisons of operators below are exact. Rotations are divided by DEN and become whole
      // numbers such as -1, 0 and 1.
      s.tran[d] = op.tran[d];
      for (int e = 0; e < 3; ++e) {
        if (op.rot[d][e] % gemmi::Op::DEN != 0)
          return Refusal::unknown_space_group;  // not a lattice's operator
        s.rot[d][e] = op.rot[d][e] / gemmi::Op::DEN;
      }
    }
    out.ops.push_back(s);
  }
  // The identity must be operator 0: MateAtoms::build skips operator 0 without a translation as
  // the structure itself, and RowSearch::row gives the structure's own pairs that operator number.
  // The empty test comes first so that ops[0] exists.
  if (out.ops.empty() || ops[0] != gemmi::Op::identity())
    return Refusal::unknown_space_group;
  // Each operator's inverse: the operator of the inverse rotation whose
  // translation is the inverse's, up to a lattice vector `back`.
  for (size_t k = 0; k < ops.size(); ++k) {
    const gemmi::Op inv = ops[k].inverse();
    bool found = false;
    for (size_t q = 0; q < ops.size() && !found; ++q) {
      if (ops[q].rot != inv.rot)
        continue;
      int back[3];
      bool same = true;
      for (int d = 0; d < 3; ++d) {
        // The inverse may differ from the listed operator by whole cells. For the screw axis -x,
        // y+1/2, -z the inverse is -x, y-1/2, -z: its rotation finds the same operator, diff in y
        // is -12 - 12 = -24, and back is -1.
        const int diff = inv.tran[d] - ops[q].tran[d];
        same &= diff % gemmi::Op::DEN == 0;
        back[d] = diff / gemmi::Op::DEN;
      }
      if (!same)
        continue;
      found = true;
      out.ops[k].inverse = uint32_t(q);
      for (int d = 0; d < 3; ++d) {
        out.ops[k].back[d] = back[d];
        for (int e = 0; e < 3; ++e)
          out.ops[k].inv_rot[d][e] = inv.rot[d][e] / gemmi::Op::DEN;
      }
    }
    if (!found)
      return Refusal::unknown_space_group;  // not a group
  }
  return Refusal::none;
}

// Residue i against its own image (k, n) is the same contact as i against its image by the inverse
// operation, so both turn up in row i. This is true for the one to report, going by the order of
// the codes.
bool canonical_self_image(const Crystal& crystal, uint32_t k, const int32_t n[3]) {
  const SymOp& op = crystal.ops[k];
  int32_t m[3];
  // Inverting x' = R x + t + n gives x = R^-1 x' - R^-1 t - R^-1 n. The part without n is operator
  // op.inverse moved by `back`, so the inverse's translation is back - R^-1 n. For the identity
  // and n = (1, 0, 0), m is (-1, 0, 0).
  for (int d = 0; d < 3; ++d)
    m[d] = op.back[d] - (op.inv_rot[d][0] * n[0] + op.inv_rot[d][1] * n[1] + op.inv_rot[d][2] * n[2]);
  return !code_before(op.inverse, m, k, n);
}

namespace {

inline bool finite_atom(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

}  // namespace

// Lays out the structure's residues as 0 to n - 1 and appends each image that comes near as one
// more residue, so that images[j - n] describes residue j. Images are made owner by owner, and
// those of residue r are [first[r], first[r + 1]). False means that a limit was passed, and the
// arrays are then incomplete.
bool MateAtoms::build(const AtomArrays& atoms, const Crystal& crystal, double reach,
                      double most_candidates, size_t most_atoms) {
  const size_t n = atoms.residues();
  residues = n;
  x.assign(atoms.x.begin(), atoms.x.end());
  y.assign(atoms.y.begin(), atoms.y.end());
  z.assign(atoms.z.begin(), atoms.z.end());
  start.assign(atoms.start.begin(), atoms.start.end());
  images.clear();
  // All zeros already describes no images for any residue, which is what the early return below
  // leaves.
  first.assign(n + 1, 0);
  // The structure's box, Cartesian and fractional, over its finite atoms.
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  double flo[3] = {INFINITY, INFINITY, INFINITY}, fhi[3] = {-INFINITY, -INFINITY, -INFINITY};
  double largest = 0;
  for (size_t a = 0; a < atoms.atoms(); ++a) {
    if (!finite_atom(atoms.x[a], atoms.y[a], atoms.z[a]))
      continue;
    const double p[3] = {atoms.x[a], atoms.y[a], atoms.z[a]};
    double f[3];
    crystal.fractional(atoms.x[a], atoms.y[a], atoms.z[a], f);
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], p[d]);
      hi[d] = std::max(hi[d], p[d]);
      flo[d] = std::min(flo[d], f[d]);
      fhi[d] = std::max(fhi[d], f[d]);
      largest = std::max(largest, std::fabs(p[d]));
    }
  }
  // The bounds start at +inf and -inf and cross unless at least one finite atom moved them.
  if (!(lo[0] <= hi[0]))
    return true;  // no finite atom: no mate comes near
  // An atom pair closer than the cutoff is within reach in each coordinate,
  // and within reach / height_k in fractional coordinate k; the margin
  // covers the rounding of the images (a few parts in 10^7 of their
  // coordinates, which near the structure are at most largest + reach).
  const double wide = reach * (1 + 1e-5) + 4e-7 * (1 + largest + reach);
  double fwide[3];
  for (int k = 0; k < 3; ++k)
    fwide[k] = wide / crystal.height[k] * (1 + 1e-9) + 1e-12;
  std::vector<double> g;  // a residue's atoms, rotated, fractional
  // A double, so that adding up huge counts of translations cannot wrap round before the limit is
  // tested.
  double candidates = 0;
  for (size_t r = 0; r < n; ++r) {
    first[r] = uint32_t(images.size());
    const size_t a0 = atoms.start[r], a1 = atoms.start[r + 1];
    for (size_t k = 0; k < crystal.ops.size(); ++k) {
      g.resize(3 * (a1 - a0));
      double glo[3] = {INFINITY, INFINITY, INFINITY}, ghi[3] = {-INFINITY, -INFINITY, -INFINITY};
      double clo[3] = {INFINITY, INFINITY, INFINITY}, chi[3] = {-INFINITY, -INFINITY, -INFINITY};
      const int32_t zero[3] = {0, 0, 0};
      for (size_t a = a0; a < a1; ++a) {
        double f[3];
        crystal.fractional(atoms.x[a], atoms.y[a], atoms.z[a], f);
        double* ga = &g[3 * (a - a0)];
        // Atoms that are not finite get their place in g as well, because an image is appended
        // with all its residue's atoms. They are only kept out of the boxes, which an infinite
        // value would stretch without end.
        crystal.rotate(k, f, ga);
        if (!finite_atom(atoms.x[a], atoms.y[a], atoms.z[a]))
          continue;
        float c[3];
        crystal.image(k, ga, zero, c);
        for (int d = 0; d < 3; ++d) {
          // rotate() leaves the operator's translation out of ga, so it is added here, from 24ths
          // to fractions of a cell.
          glo[d] = std::min(glo[d], ga[d] + crystal.ops[k].tran[d] / 24.0);
          ghi[d] = std::max(ghi[d], ga[d] + crystal.ops[k].tran[d] / 24.0);
          clo[d] = std::min(clo[d], double(c[d]));
          chi[d] = std::max(chi[d], double(c[d]));
        }
      }
      // Which atoms are finite does not depend on the operator, so the remaining operators are
      // left out too.
      if (!(glo[0] <= ghi[0]))
        break;  // no finite atom in the residue
      // The translations whose fractional box meets the structure's.
      int64_t nlo[3], nhi[3];
      double count = 1;
      for (int d = 0; d < 3; ++d) {
        // A translation t brings the residue near when glo + t <= fhi + fwide and ghi + t >= flo -
        // fwide. With a structure from 0 to 1, a residue from 0.9 to 0.95 and fwide = 0.1, l =
        // ceil(-1.05) = -1 and h = floor(0.2) = 0, so -1 and 0 are tried.
        const double l = std::ceil(flo[d] - fwide[d] - ghi[d]);
        const double h = std::floor(fhi[d] + fwide[d] - glo[d]);
        // Also refuses NaN, and comes before the conversions: below 1e9 the translations fit the
        // int32_t they are stored in.
        if (!(std::fabs(l) < 1e9 && std::fabs(h) < 1e9))
          return false;
        nlo[d] = int64_t(l), nhi[d] = int64_t(h);
        // An empty range has h below l and must count as zero, or two negative factors would
        // multiply to a positive count.
        count *= double(std::max<int64_t>(0, nhi[d] - nlo[d] + 1));
      }
      candidates += count;
      // Tested before the loops start, so the translations tried over the whole call stay within
      // the limit.
      if (candidates > most_candidates)
        return false;
      for (int64_t p = nlo[0]; p <= nhi[0]; ++p)
        for (int64_t q = nlo[1]; q <= nhi[1]; ++q)
          for (int64_t t = nlo[2]; t <= nhi[2]; ++t) {
            if (k == 0 && p == 0 && q == 0 && t == 0)
              continue;  // the structure itself
            const int32_t nn[3] = {int32_t(p), int32_t(q), int32_t(t)};
            // The image's Cartesian box, from the one at n = 0 moved by
            // m n (the margin covers the rounding), against the
            // structure's, widened.
            double l[3];
            for (int d = 0; d < 3; ++d)
              l[d] = (crystal.m[d][0] * double(p) + crystal.m[d][1] * double(q)) +
                     crystal.m[d][2] * double(t);
            bool meets = true;
            for (int d = 0; d < 3 && meets; ++d) {
              // The box at n = 0 comes from rounded float images and is moved in double, so it can
              // differ slightly from the box of the image made directly. The slack grows with the
              // size of the numbers involved.
              const double slack = 1e-6 * (1 + std::fabs(clo[d]) + std::fabs(chi[d]) + std::fabs(l[d]));
              meets = clo[d] + l[d] - slack <= hi[d] + wide && chi[d] + l[d] + slack >= lo[d] - wide;
            }
            if (!meets)
              continue;
            for (size_t a = a0; a < a1; ++a) {
              float c[3];
              crystal.image(k, &g[3 * (a - a0)], nn, c);
              x.push_back(c[0]);
              y.push_back(c[1]);
              z.push_back(c[2]);
            }
            // The end of this image is the start of the next, which keeps start one longer than
            // the structure's residues and the images together.
            start.push_back(x.size());
            images.push_back({uint32_t(r), uint32_t(k), {nn[0], nn[1], nn[2]}});
            // Tested after each image, so the arrays can pass the limit by at most one residue's
            // atoms.
            if (x.size() > most_atoms)
              return false;
          }
    }
  }
  first[n] = uint32_t(images.size());
  return true;
}

namespace {

// Everything a symmetry computation needs, resolved.
struct SymmetryRun {
  Crystal crystal;
  MateAtoms mates;
  std::optional<AtomArrays> arrays;  // of the mates, which the index holds on to
  // The index keeps a reference to *arrays, so a SymmetryRun must stay in place once this is
  // built: a copy or move would leave the index referring to the old object. Declared last, it is
  // destroyed before what it refers to.
  std::optional<SpatialIndex> index;
  Refusal refusal;
};

// The options as the ASU's own run takes them: no box, no closest atoms.
ReportOptions plain_options(const ReportOptions& options) {
  ReportOptions o = options;
  o.box.reset();
  o.box_from_cell = false;
  o.closest_atoms = false;
  return o;
}

// The most translations MateAtoms::build may try, summed over all residues and operators.
constexpr double kMostCandidates = 1e8;

// The refusal, and when there is none, the mates and their index.
void resolve(const Structure& res, const ReportOptions& options, Computation computation,
             SymmetryRun& s, bool build) {
  Refusal& r = s.refusal;
  const ReportOptions plain = plain_options(options);
  r = check(plain, Computation::contacts);  // a cutoff is needed
  if (!r.refused())
    r = refusal(res, plain, computation, best_kernel());
  if (r.refused())
    return;
  r.kind = crystal_of(res.cell, res.space_group, s.crystal);
  r.space_group = res.space_group;
  if (r.refused())
    return;
  r.height = s.crystal.shortest_height();
  // With a shortest height of 30, a cutoff of 15 still passes and anything above it is refused.
  if (r.cutoff > r.height / 2) {
    r.kind = Refusal::cutoff_above_half_cell;
    return;
  }
  // The coordinates' rounding against the cell, as for a periodic box.
  const AtomArrays atoms = arrays_of(res);
  double largest = 0;
  for (size_t a = 0; a < atoms.atoms(); ++a)
    if (finite_atom(atoms.x[a], atoms.y[a], atoms.z[a]))
      largest = std::max({largest, std::fabs(double(atoms.x[a])), std::fabs(double(atoms.y[a])),
                          std::fabs(double(atoms.z[a]))});
  // For a shortest height of 40 the limit is 5, reached by coordinates of about 1.25e7.
  if (4e-7 * (1 + largest) > r.height / 8) {
    r.kind = Refusal::coarse_coordinates;
    r.largest = largest;
    return;
  }
  const CutoffBound bound = cutoff_bound(r.cutoff);
  // SpatialIndex builds nothing for such a cutoff, and the row search here has no path without the
  // index.
  if (!bound.indexable) {
    r.kind = Refusal::too_many_mates;
    return;
  }
  // The atom limit includes the structure's own atoms: for 100,000 atoms it is 6,400,000 +
  // 4,194,304 = 10,594,304. The second test keeps atom numbers well inside the index's 32 bits.
  if (!s.mates.build(atoms, s.crystal, bound.reach, kMostCandidates,
                     64 * atoms.atoms() + (size_t(1) << 22)) ||
      s.mates.x.size() >= UINT32_MAX / 2) {
    r.kind = Refusal::too_many_mates;
    return;
  }
  // A mere check stops here: it has listed the mates, which can itself be refused, but spares the
  // cost of the index.
  if (build) {
    s.arrays.emplace(s.mates.arrays());
    s.index.emplace(*s.arrays, r.cutoff, SpatialIndex::kCellsPerReach, best_isa());
  }
}

// The lines of row i: the pairs of the structure itself and those of the
// mates, in order, as `mates` asks.
struct RowSearch {
  const Run& run;
  const SymmetryRun& s;
  Mates mode;

  // Appends row i's lines by merging two ascending lists: hits among the structure's residues
  // after i, and hits among the images of residue i and later ones. An image of an earlier residue
  // j is left out because row j meets the same contact through the inverse operation.
  void row(size_t i, SpatialScratch& scratch, std::vector<MateLine>& out) const {
    const size_t n = s.mates.residues;
    const size_t total = s.mates.start.size() - 1;
    const SpatialIndex& index = *s.index;
    // The structure's own pairs.
    std::vector<Hit>& own = scratch.merged;
    index.search(i, i + 1, n, scratch);
    // Both searches write to scratch.hits, so the first result is swapped out before the second
    // starts. Swapping rather than copying keeps the buffers' capacity from row to row.
    own.swap(scratch.hits);
    std::vector<Hit>& images = scratch.images;
    const size_t g0 = n + s.mates.first[i];
    // When no image belongs to residue i or a later one there is nothing to search, and hits must
    // be emptied: after the swap it holds an earlier row's result.
    if (g0 < total)
      index.search(i, g0, total, scratch);
    else
      scratch.hits.clear();
    images.swap(scratch.hits);
    const bool filter = run.filter.any();
    size_t k = 0;
    // `out` already holds the lines of the unit's earlier rows. The mark keeps the shortest mode
    // from replacing one of those when its j happens to be the same.
    const size_t mark = out.size();
    auto add = [&](uint32_t j, float m, uint32_t op, const int32_t nn[3]) {
      if (!run.passes(distance(m)))
        return;
      // Lines with equal j arrive one after another, so comparing with the last one is enough.
      // Only a strictly smaller minimum replaces it: on a tie the structure's own pair, or else
      // the earlier image, stays.
      if (mode == Mates::shortest && out.size() > mark && out.back().j == j) {
        if (m < out.back().m)
          out.back() = {uint32_t(i), j, m, op, {nn[0], nn[1], nn[2]}};
        return;
      }
      out.push_back({uint32_t(i), j, m, op, {nn[0], nn[1], nn[2]}});
    };
    const int32_t zero[3] = {0, 0, 0};
    // The run's residue filter is asked about pairs within the structure only; images go straight
    // to add().
    auto take_own = [&](const Hit& h) {
      if (!filter || run.filter.keep(i, h.j))
        add(h.j, h.m, 0, zero);
    };
    for (const Hit& h : images) {
      const MateAtoms::Image& im = s.mates.images[h.j - n];
      // Own pairs up to and including this owner go first, so the lines stay ascending in j and an
      // own pair comes before the images of the same residue.
      for (; k < own.size() && own[k].j <= im.owner; ++k)
        take_own(own[k]);
      if (im.owner == i && !canonical_self_image(s.crystal, im.op, im.n))
        continue;
      add(im.owner, h.m, im.op, im.n);
    }
    for (; k < own.size(); ++k)
      take_own(own[k]);
  }
};

// The units: consecutive rows of about equal work.
struct RowPlan {
  // Unit u is the rows [first[u], first[u + 1]). The braces make a vector holding the single value
  // 0, the start of the first unit.
  std::vector<size_t> first{0};
  unsigned threads = 1;
  size_t units() const { return first.size() - 1; }
};

RowPlan row_plan(const SymmetryRun& s, const AtomArrays& atoms, unsigned requested, bool exact) {
  RowPlan plan;
  const size_t n = atoms.residues();
  std::vector<double> cost(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    // The estimate is half the atom pairs of the row's box, since a row takes only one side of its
    // pairs, plus a fixed 64 for its overhead. Eight atoms with 200 candidates cost 8 * 200 * 0.5
    // + 64 = 864.
    cost[i] = double(atoms.start[i + 1] - atoms.start[i]) * double(s.index->candidates(i)) * 0.5 + 64;
    total += cost[i];
  }
  plan.threads = exact ? std::max(1u, requested) : threads_for(total, requested);
  // About 16 units a thread, so that uneven rows even out: with 4 threads a unit holds about 1/64
  // of the work. On one thread the infinite target is never reached and all rows form one unit.
  const double per_unit = plan.threads <= 1 ? INFINITY : total / (16.0 * plan.threads);
  double acc = 0;
  for (size_t i = 0; i < n; ++i) {
    acc += cost[i];
    // The last row closes its unit whatever it has gathered, so the units cover every row.
    if (acc >= per_unit || i + 1 == n) {
      plan.first.push_back(i + 1);
      acc = 0;
    }
  }
  // A structure without residues still gets one unit, with no rows in it.
  if (n == 0)
    plan.first.push_back(0);
  return plan;
}

// The sink of the lines: written as text (labels given), or kept.
class LineSink {
public:
  struct Slot {
    std::vector<MateLine> lines;
    std::string text;
  };

  // first_ is for the left residue of a line and carries the prefix, so it is built into the
  // labels once instead of being added to every line.
  LineSink(FILE* out, const Structure& res, const ReportOptions& options) : out_(out) {
    labels_ = labels_of(res, options.by_chain, options.residue_names);
    first_ = labels_;
    if (!options.line_prefix.empty())
      for (Label& l : first_)
        l = with_prefix(options.line_prefix, l);
  }
  explicit LineSink(std::vector<MateLine>& kept) : kept_(&kept) {}

  size_t ring(unsigned threads, size_t) const { return 4 * size_t(threads); }
  void open(Slot&, size_t, bool) {}
  // Rows and format() append to the slot, so what an earlier unit left must go. clear() keeps the
  // memory for the next one.
  void begin(Slot& slot) {
    slot.lines.clear();
    slot.text.clear();
  }
  // On the worker, once the unit's lines are made.
  void format(Slot& slot) const {
    if (!out_)
      return;
    // The 40 covers the code and two separators. Translations are below 1e9 in size, so each takes
    // at most 10 characters; with two underscores between them, one after the operator and at most
    // 3 digits for one of up to 192 operators, that is 36, plus the space and the newline 38.
    char buf[2 * Label::kCapacity + kFixed6Max + 40];
    for (const MateLine& l : slot.lines) {
      const Label& a = first_[l.i];
      const Label& b = labels_[l.j];
      char* p = buf;
      p = std::copy_n(a.text, a.len, p);
      p = std::copy_n(b.text, b.len, p);
      p = put_fixed6(p, distance(l.m));
      *p++ = ' ';
      const std::string code = symmetry_code(l.op + 1, l.n);
      p = std::copy(code.begin(), code.end(), p);
      *p++ = '\n';
      slot.text.append(buf, size_t(p - buf));
    }
  }
  // A short write sets failed_ for good: this and every later call with a file return false, and
  // stopped() reports it.
  bool end(Slot& slot) {
    if (kept_) {
      kept_->insert(kept_->end(), slot.lines.begin(), slot.lines.end());
      return true;
    }
    if (!slot.text.empty() && std::fwrite(slot.text.data(), 1, slot.text.size(), out_) != slot.text.size())
      failed_ = true;
    return !failed_;
  }
  bool stopped() const { return failed_; }

private:
  // Each constructor sets one of these two pointers, and the null one tells format() and end()
  // which kind of sink this is.
  FILE* out_ = nullptr;
  std::vector<MateLine>* kept_ = nullptr;
  std::vector<Label> labels_, first_;
  bool failed_ = false;
};

// The pairs into the sink that make_sink() gives once the run is resolved.
template <class MakeSink>
bool run_lines(const Structure& res, const ReportOptions& options, Computation computation,
               Mates mode, const Engine& engine, MakeSink make_sink) {
  SymmetryRun s;
  resolve(res, options, computation, s, true);
  if (s.refusal.refused())
    throw std::invalid_argument(s.refusal.message());
  const Run run(res, plain_options(options), engine, computation);
  if (!s.index->usable())
    throw std::invalid_argument(Refusal{.kind = Refusal::too_many_mates}.message());
  // Made only after the refusals have thrown, so no labels are built for a run that cannot start.
  LineSink sink = make_sink();
  const RowPlan plan = row_plan(s, run.atoms, run.threads, engine.exact_threads);
  // One scratch per worker, chosen by w, so that searches running at the same time share no
  // buffers. The index, the mates and the plan are only read.
  std::vector<SpatialScratch> scratch(plan.threads);
  const RowSearch search{run, s, mode};
  return engine::run_units(run, sink, plan.units(), plan.threads, 0,
                           [&](size_t u, LineSink::Slot& slot, unsigned w) {
                             for (size_t i = plan.first[u]; i < plan.first[u + 1]; ++i)
                               search.row(i, scratch[w], slot.lines);
                             sink.format(slot);
                           });
}

}  // namespace

std::vector<MateLine> mate_lines(const Structure& res, const ReportOptions& options, Mates mode,
                                 const Engine& engine) {
  std::vector<MateLine> kept;
  run_lines(res, options, Computation::contacts, mode, engine, [&] { return LineSink(kept); });
  return kept;
}

bool print_mate_lines(const Structure& res, FILE* out, const ReportOptions& options, Mates mode,
                      const Engine& engine) {
  return run_lines(res, options, Computation::report, mode, engine,
                   [&] { return LineSink(out, res, options); });
}

// Runs the same steps as a real computation short of building the index, so it refuses for the
// same reasons, the listing of mates included.
Refusal symmetry_refusal(const Structure& res, const ReportOptions& options,
                         Computation computation) {
  SymmetryRun s;
  resolve(res, options, computation, s, false);
  return s.refusal;
}

std::string symmetry_message(const Refusal& r) {
  char text[320];
  switch (r.kind) {
  case Refusal::no_space_group:
    return "vontral: the structure names no space group (CRYST1 columns 56-66, mmCIF "
           "_symmetry.space_group_name_H-M) to take its symmetry mates from";
  case Refusal::unknown_space_group:
    // The name comes from the structure and can be of any length; 40 characters of it are enough
    // for the message.
    return "vontral: the space group '" + r.space_group.substr(0, 40) +
           "' is not one of the tables' Hermann-Mauguin symbols";
  case Refusal::cutoff_above_half_cell:
    std::snprintf(text, sizeof text,
                  "vontral: the cutoff %g is more than half the unit cell's shortest height (%g)",
                  r.cutoff, r.height);
    return text;
  case Refusal::too_many_mates:
    return "vontral: the structure spreads over too many unit cells for its symmetry mates "
           "near it to be listed";
  // Kinds that do not concern symmetry give an empty string.
  default:
    return {};
  }
}

}  // namespace detail

// `op` counts from 1 here, unlike MateLine::op. Each translation is written as 5 + n, one digit
// each while all three lie in -5 to 4: operator 2 with (0, 1, -1) gives 2_564. Otherwise
// underscores keep the numbers apart: (0, 5, -1) gives 2_5_10_4.
std::string symmetry_code(uint32_t op, const int32_t n[3]) {
  std::string s = std::to_string(op) + '_';
  if (n[0] >= -5 && n[0] <= 4 && n[1] >= -5 && n[1] <= 4 && n[2] >= -5 && n[2] <= 4) {
    for (int d = 0; d < 3; ++d)
      s += char('5' + n[d]);
  } else {
    for (int d = 0; d < 3; ++d) {
      if (d != 0)
        s += '_';
      // Widened first, because adding 5 near the top of int32_t would overflow.
      s += std::to_string(5 + int64_t(n[d]));
    }
  }
  return s;
}

Refusal check_symmetry(const Structure& res, const ReportOptions& options) {
  return detail::symmetry_refusal(res, options, Computation::contacts);
}

// Throws std::invalid_argument with the refusal's message where check_symmetry would report one.
MateContacts symmetry_contacts(const Structure& res, const ReportOptions& options, Mates mates) {
  const std::vector<detail::MateLine> lines = detail::mate_lines(res, options, mates, {});
  MateContacts c;
  c.i.reserve(lines.size());
  for (const detail::MateLine& l : lines) {
    c.i.push_back(l.i);
    c.j.push_back(l.j);
    c.distance.push_back(detail::distance(l.m));
    c.op.push_back(l.op + 1);
    // Three values a contact: those of contact c are shift[3c] to shift[3c + 2].
    c.shift.insert(c.shift.end(), l.n, l.n + 3);
  }
  return c;
}

bool print_symmetry_contacts(const Structure& res, FILE* out, const ReportOptions& options,
                             Mates mates) {
  return detail::print_mate_lines(res, out, options, mates, {});
}

}  // namespace vontral
