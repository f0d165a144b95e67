// The spatial index behind the cutoff paths: which residue pairs can come
// closer than a cutoff, so that only those are searched atom by atom.
//
// The structure: a grid of cells over the atoms, with the atoms sorted by
// cell (x fastest) into their own coordinate arrays, and each residue's box
// of cells: the cells its atoms are in, widened by one cell (a cell is one
// reach wide) on every side.  Each (y, z) line of a box is one contiguous
// run of the sorted arrays, which the vector sweep takes whole.
//
// The cells that hold atoms are all the index keeps when the grid's range
// has more than about two cells an atom: the cells in key order, and a
// hash table from a block of 4 x 4 lines to the ranks of each of its
// lines' cells (a line's cells are consecutive ranks).  So one far atom,
// clusters far apart or a long thin structure cost what their atoms and
// their neighbourhoods cost, not their bounding box (bench_vontral's
// BM_index_spread: at 10^6 atoms and 4.5 A, one atom 10^4 A out takes 1.3
// times the compact assembly's time, two halves 10^7 A apart 1.3 times,
// one-atom residues on the long diagonal 1.6 times; at 1.25 10^5 atoms,
// the grid of at most 2n + 64 cells over the box that this replaced took
// 77 and 33 times as long).  Blocks of lines rather than cells: a table of
// cells took a probe, far off in memory, for every cell of a residue's box,
// empty or not (27 for a one-atom residue), and the diagonal 2.7 times the
// compact time; a block holds the lines of the boxes of the residues near
// it.  A compact structure keeps every cell of its range in one array,
// which finds a line with two reads instead of a probe of the table: 30%
// faster there.  The form is chosen once, when the index is built, and the
// dense one's walk over a box is its own inlined loop of offset lookups
// (at 10^6 atoms and 4.5 A, the line table's lookup on the dense grid cost
// the whole program 8% more instructions).
// A box of many lines (a scattered residue) walks the cells in key order,
// jumping over those outside it, so its cost follows the lines it meets.
//
// Why this one, measured on 1hpv tiled 4x4x4 (97,024 atoms, 12,672
// residues; bench_vontral's BM_index_search for the times):
//  - Cells one reach wide beat narrower ones: at 4.5 A, 16 ms for the rows
//    of 10^5 atoms with cells of a reach, 20 ms with half, 31 ms with a
//    third (10^6 atoms: 162, 235, 422 ms).  Narrower cells examine fewer
//    atom pairs but in shorter runs, so more of each vector is wasted and
//    more runs are started.
//  - Residue bounding spheres would examine fewer atom pairs (71 an atom
//    at 4.5 A and 154 at 8 A, against the grid's 157 and 508), but need a
//    neighbour search of their own whose reach grows with the largest
//    residue (one scattered residue, as random and damaged files have,
//    widens every query), and search 8x8-atom pairs in loops too short for
//    the vectors.  The grid's cost per row is a few index
//    reads and runs of 20-40 atoms, and a residue's box stays tight whatever
//    the others are; it meets the targets (about 1 G atom pairs a second a
//    core), so the spheres were not built.
//
// Why a skipped pair can never pass the filter, in float32:
//
//  1. `keep` is a float with sqrt((double)keep) >= T, where T = cutoff +
//     2e-6 + |cutoff| * 1e-9 is above every distance that passes either
//     filter: d < cutoff for contacts, and for the report the printed text
//     of d, which is within half a unit of the sixth decimal of d (plus the
//     read-back's rounding), below cutoff (printed_below's own margin is
//     1e-6 + |cutoff| * 1e-12).  So a residue pair whose float minimum m has
//     m >= keep (or no non-NaN atom pair at all: m is then 1e11 >= keep,
//     which the index requires) never passes.
//  2. `reach` is the smallest float r with fl(r * r) >= keep.  If two atoms
//     are at least r apart in one coordinate (real numbers), then dx =
//     fl(xa - xb) has |dx| >= r, since rounding to nearest is monotone and r
//     is a float; so fl(dx * dx) >= fl(r * r) >= keep, and adding the other
//     two squares (not negative) and rounding cannot make it smaller:
//     s >= keep.  Overflow only gives inf, which is also >= keep.
//  3. Cell coordinates: c(x) = x clamped to the grid's box [lo, hi] (in
//     double: 1-Lipschitz and monotone, so |c(xa) - c(xb)| <= |xa - xb| and
//     coordinates far out, up to FLT_MAX, land in the border cells), then
//     q(x) = min(floor(fl(fl(c(x) - lo) * fl(1 / w))), G - 1).  Each double
//     operation is off by at most 2^-53 relatively, and c(x) - lo is at most
//     about G * w, so fl(...) = (c(x) - lo) / w + e with |e| <= G * 2^-51.
//     If q(xb) - q(xa) >= K + 1 (K cells of reach), then q(xa) < G - 1 is
//     the floor itself and the two unrounded quotients differ by more than
//     K - G * 2^-50, so xb - xa > (K - G * 2^-50) * w >= r, because w is
//     at least r / K * (1 + 2^-20) and G <= 2^21 (kMostCells: a coordinate
//     whose range would take more cells takes wider ones).
//  4. An atom b outside residue i's box differs, in some coordinate, by at
//     least K + 1 cells from every atom a of i that is in a cell, so by 3
//     and 2 every s(a, b) >= keep; atoms with a NaN or infinite coordinate
//     are in no cell: every s of theirs is NaN or inf, never below
//     the finite `keep`.  So the pairs the box leaves out have m >= keep.
//  5. Every atom b in the box is swept against all atoms of i, and kept when
//     its minimum is below keep; a residue j with a kept atom gets the
//     minimum over its kept atoms, which is its exact float minimum m_j (the
//     atoms left out are all >= keep > the kept ones).  The caller then
//     applies the exact filter to sqrt(m_j).
//
// A cutoff for which keep would exceed 1e11 (every pair could pass) or that
// is not positive is not indexed: see SpatialIndex::usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels.hpp"
#include "shares.hpp"

namespace vontral::detail {

// The float bounds of a cutoff (see above).
struct CutoffBound {
  float keep = 0;   // an atom pair can only matter if s < keep
  float reach = 0;  // atoms this far apart in one coordinate have s >= keep
  bool indexable = false;  // cutoff > 0 and keep <= 1e11
};
CutoffBound cutoff_bound(double cutoff);

// A residue j and its float pair minimum with the row's residue.
struct Hit {
  uint32_t j;
  float m;
};

// One thread's working memory for row searches: bounded by the atoms of
// the boxes searched (their candidates), not by the structure.
struct SpatialScratch {
  std::vector<uint32_t> kept_res;  // the kept atoms' residues
  std::vector<float> kept_m;       // and minima
  std::vector<uint64_t> kept;      // the row's residues as residue << 32 | the minimum's bits
  std::vector<uint32_t> runs;  // the box's runs of the sorted arrays
  // The kept atoms' residues, each residue once: open addressing on the
  // residue, empty (~0) between searches, and the slots a search filled.
  std::vector<uint64_t> table;
  std::vector<uint32_t> filled;
  std::vector<Hit> hits;
  std::vector<Hit> merged, images;  // a periodic row's two searches (report.cpp)
  uint64_t pairs = 0;  // atom pairs of the rows and their boxes, for the benchmark
};

class SpatialIndex {
public:
  // Cells of 1/cells_per_reach of the reach: boxes of (2 * cells_per_reach
  // + span) cells a side.  The benchmark measures the others.
  static constexpr int kCellsPerReach = 1;
  // Cells along a coordinate at most: coordinates spread wider take wider
  // cells (see step 3 above).
  static constexpr uint32_t kMostCells = uint32_t(1) << 21;

  // Builds the grid for `cutoff`; the atoms must outlive the index.  If
  // !usable(), nothing is built and the callers search every pair.  The
  // rows are swept with `isa`'s sweep.
  // The building takes `threads` threads (exactly: the callers decide
  // what the structure is worth), those of `workers` where given, and
  // gives the same index on any number.
  SpatialIndex(const AtomArrays& atoms, double cutoff, int cells_per_reach = kCellsPerReach,
               const Isa& isa = best_isa(), unsigned threads = 1, Workers* workers = nullptr);

  bool usable() const { return usable_; }
  float keep() const { return bound_.keep; }

  // An upper bound on the atoms residue i is swept against (its box's
  // atoms), and on the hits of any search of its row.
  size_t candidates(size_t i) const;

  // The residues j with j0 <= j < j1 (i < j0) whose pair minimum with i is
  // below keep(), ascending, with their exact float minima, into s.hits.
  void search(size_t i, size_t j0, size_t j1, SpatialScratch& s) const;

  // Bytes held by the index (not counting the atoms it was built on).
  size_t bytes() const;

private:
  struct Box {
    uint32_t lo[3], hi[3];
  };
  bool box_of(size_t i, Box& box) const;
  // A cell's key: x fastest, so that keys order the cells line by line.
  static uint64_t key_of(uint32_t x, uint32_t y, uint32_t z) {
    return uint64_t(z) << 42 | uint64_t(y) << 21 | x;
  }
  static constexpr uint64_t kNoCell = ~uint64_t(0);
  static constexpr uint32_t kNoAtomCell = ~uint32_t(0);  // an atom with a coordinate not finite
  void rehash(int grow);
  void sort_cells(const std::vector<uint64_t>& met, std::vector<uint32_t>& rank);
  // The box of each residue of [r0, r1) and the cell of each of their
  // atoms, cell[a] = number(q) for its cell coordinates q (kNoAtomCell for
  // an atom not finite).
  template <class Number> void boxes_of(size_t r0, size_t r1, uint32_t* cell, Number number);
  // The sorted arrays and offset_ from each atom's cell.
  void sort_atoms(const uint32_t* cell, size_t cells, size_t count, unsigned threads,
                  Workers* workers);
  // The rank of the first cell whose key is key or more (cells(): none).
  uint32_t rank_from(uint64_t key) const;
  // Calls line(first, last) for the cells of each line of the box, as
  // ranks: on a sparse grid only the lines that have cells, and only
  // those; on a dense one every line, whose cells may hold no atom.
  template <class Line> void each_line(const Box& box, Line line) const;
  uint32_t cell_coord(int d, float v) const {
    double c = v < lo_[d] ? lo_[d] : v > hi_[d] ? hi_[d] : double(v);  // clamped; no NaN here
    double t = __builtin_floor((c - lo_[d]) * inv_w_[d]);
    return static_cast<uint32_t>(t < double(g_[d] - 1) ? t : double(g_[d] - 1));
  }

  const AtomArrays& atoms_;
  CutoffBound bound_;
  uint32_t k_;  // cells of reach
  RunSweep sweep_;
  bool usable_ = false;
  double lo_[3] = {}, hi_[3] = {}, inv_w_[3] = {};
  uint32_t g_[3] = {1, 1, 1};
  UninitVector<Box> boxes_;  // each residue's box
  // The cells that hold atoms, by rank in key order: cell c's key is
  // sorted_[c] (then kNoCell), its atoms [offset_[c], offset_[c+1]).  The
  // table, open addressing in 2^bits_ slots at most half full, maps a key
  // to its cell's rank while the index is built.
  std::vector<uint64_t> sorted_;
  struct Slot {
    uint64_t key;  // kNoCell: empty
    uint32_t rank;
  };
  std::vector<Slot> table_;
  int bits_ = 0;
  // The lines that hold cells, for the search, by blocks of 4 x 4 lines
  // (y, z): line (y, z)'s cells are the ranks [first, first + count) of
  // the entry of block (y / 4, z / 4), slot (y % 4) + 4 (z % 4).  A table
  // in the same form as the cells' maps a block's key to its entry.  The
  // lines of a residue's box are then in one to four entries, which the
  // boxes of the residues after it mostly share: a line is found in memory
  // already read, where a table of cells has a slot far off for each cell
  // of the box, empty or not.
  struct Lines {
    uint32_t first[16], count[16];
  };
  std::vector<Lines> lines_;
  std::vector<Slot> line_table_;  // rank: the entry in lines_
  int line_bits_ = 0;
  static uint64_t block_of(uint32_t y, uint32_t z) { return uint64_t(z >> 2) << 21 | (y >> 2); }
  const Lines* lines_of(uint64_t block) const;
  bool line_in(const Lines& block, uint32_t y, uint32_t z, uint32_t x0, uint32_t x1,
               uint32_t& first, uint32_t& last) const;
  void index_lines();
  bool dense_ = false;  // every cell of the range, cell (x, y, z) at x + g0 (y + g1 z)
  uint32_t dense_number(const uint32_t* q) const { return q[0] + g_[0] * (q[1] + g_[1] * q[2]); }
  UninitVector<uint32_t> offset_;
  UninitVector<float> x_, y_, z_;  // finite atoms, by cell
  UninitVector<uint32_t> res_;     // their residues
};

}  // namespace vontral::detail
