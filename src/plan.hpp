// Units of work: the rows of a computation cut into pieces of similar cost
// that worker threads take in turn, and the threads such work is worth.
//
// Row i is residue i against every later residue.  Rows are independent, so
// consecutive rows are grouped into units of similar work (rows get cheaper
// as i grows).  A row with more atoms after it than a chunk is a group of
// its own, cut into units of a chunk of atoms each, so that neither a unit's
// output nor a thread's kernel scratch grows with the structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.hpp"

namespace vontral::detail {

// Atoms of a chunk of a cut row: 256 KiB of atom minima.  Smaller chunks
// made the units of large structures so short (tens of microseconds) that
// handing them out cost more than a third of the time on 15 threads.
constexpr size_t kChunkAtoms = 65536;

// Group g is rows [first[g], first[g+1]) and makes units [unit0[g],
// unit0[g+1]); a group of more than one unit is one row, cut: its unit k
// holds the residues j whose first atom is in [start[i+1] + k * chunk,
// start[i+1] + (k+1) * chunk).  The longest unit has at most `max_lines`
// pairs.
struct Plan {
  std::vector<size_t> first{0}, unit0{0};
  size_t chunk = kChunkAtoms;
  size_t max_lines = 0;
  size_t units() const { return unit0.back(); }
  void add(size_t end_row, size_t units) {
    first.push_back(end_row);
    unit0.push_back(unit0.back() + units);
  }
  void cut_row(const AtomArrays& atoms, size_t i);
};

// What unit u holds: rows [i0, i1), each against the residues [j0, j1) if
// the unit is a chunk of a cut row, else against all later residues.
struct Span {
  size_t i0, i1, j0, j1;
  bool cut;
  size_t j_begin(size_t i) const { return cut ? j0 : i + 1; }
  size_t j_end(size_t n) const { return cut ? j1 : n; }
};
Span span_of(const Plan& plan, const AtomArrays& atoms, size_t u);

// The chunk for a structure (`wanted`, 0: kChunkAtoms): units are numbered
// in 32 bits, so for structures whose rows would make more units than that,
// larger.
size_t chunk_atoms(const AtomArrays& atoms, size_t wanted);

// Rough cost in nanoseconds of every row through the kernels.
double full_cost(const AtomArrays& atoms);

// The units of every row through the kernels: about 16 a thread, so that
// the last ones are small, none of more than about `max_lines` pairs, and
// rows with more than a chunk of atoms after them cut.
Plan full_plan(const AtomArrays& atoms, unsigned threads, size_t chunk, size_t max_lines);

// The units of the rows of a search whose row i meets at most
// candidates[i] residues, of `total` nanoseconds in all.
Plan search_plan(const AtomArrays& atoms, const std::vector<uint32_t>& candidates,
                 double total, unsigned threads, size_t chunk);

// The threads worth starting for `cost` nanoseconds of work, at most
// `requested` (0: all CPUs) and never more than there are CPUs: a thread
// that has no CPU of its own only adds its memory.
unsigned threads_for(double cost, unsigned requested);

// One kernel scratch for each of `threads` workers, for the units of
// `plan`, all allocated by the calling thread (see run_ordered).
std::vector<KernelScratch> scratch_for(const AtomArrays& atoms, const Plan& plan,
                                       unsigned threads);

}  // namespace vontral::detail
