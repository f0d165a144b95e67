// The report driver, for the tests and the benchmark: the report with a
// chosen kernel, and the rows' work plan.
#pragma once

#include <cstdio>
#include <span>

#include "kernels.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// How the cutoff paths find their pairs: the spatial index when it leaves
// out enough of the work, the index whenever the cutoff allows one, or
// every pair through the kernel (the tests compare them).
enum class Search { best, indexed, full };

// How a computation runs: the kernel; whether it takes the thread count as
// given however small the structure (the tests' way to cut small
// structures into many units); how cutoffs search; and `chunk_atoms` (0:
// the default, 64 Ki), the atoms of a chunk of a row too long for one unit
// (the tests' way to cut the rows of small structures).
struct Engine {
  PairKernel kernel = best_kernel();
  bool exact_threads = false;
  Search search = Search::best;
  size_t chunk_atoms = 0;
};

// print_pair_distances, pair_distances and contacts on a given engine.
bool write_report(const Structure& res, FILE* out, const ReportOptions& options,
                  const Engine& engine);
void write_distances(const Structure& res, std::span<double> out, const ReportOptions& options,
                     const Engine& engine);
Contacts find_contacts(const Structure& res, const ReportOptions& options, const Engine& engine);

// How many threads a report of this size is worth, at most `threads`:
// small structures run on the calling thread alone.
unsigned threads_worth(const AtomArrays& atoms, unsigned threads);

}  // namespace vontral::detail
