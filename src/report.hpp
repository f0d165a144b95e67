// The report driver, for the tests and the benchmark: the report with a
// chosen kernel, and the rows' work plan.
#pragma once

#include <cstdio>
#include <span>

#include "kernels.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// How a computation runs: the kernel, and whether it takes the thread
// count as given however small the structure (the tests' way to cut small
// structures into many units).
struct Engine {
  PairKernel kernel = best_kernel();
  bool exact_threads = false;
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
