// The report driver, for the tests and the benchmark: the report with a
// chosen kernel, and the rows' work plan.
#pragma once

#include <cstdio>
#include <vector>

#include "kernels.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// How the cutoff paths find their pairs: the spatial index when it leaves
// out enough of the work, the index whenever the cutoff allows one, or
// every pair through the kernel (the tests compare them).
enum class Search { best, indexed, full };

// print_pair_distances with a given kernel.  With `exact_threads` the
// report runs on options.threads workers however small it is (the tests'
// way to cut small structures into many units); `chunk_atoms` (0: the
// default, 64 Ki) is the atoms of a chunk of a row too long for one unit
// (the tests' way to cut the rows of small structures).
bool write_report(const std::vector<Residue>& res, FILE* out, const ReportOptions& options,
                  PairKernel kernel, bool exact_threads = false, Search search = Search::best,
                  size_t chunk_atoms = 0);

// pair_distances with a given kernel.
void write_distances(const std::vector<Residue>& res, double* out, unsigned threads,
                     PairKernel kernel, bool exact_threads = false, size_t chunk_atoms = 0);

// contacts with a given kernel.
Contacts find_contacts(const std::vector<Residue>& res, double cutoff, unsigned threads,
                       PairKernel kernel, bool exact_threads = false,
                       Search search = Search::best, size_t chunk_atoms = 0);

// How many threads a report of this size is worth, at most `threads`:
// small structures run on the calling thread alone.
unsigned threads_worth(const AtomArrays& atoms, unsigned threads);

}  // namespace vontral::detail
