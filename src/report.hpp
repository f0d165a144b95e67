// The computations on a given engine, for the tests and the benchmark:
// print_pair_distances, pair_distances and contacts with a chosen kernel,
// search, thread rule and chunk (engine.hpp).
#pragma once

#include <cstdio>
#include <span>

#include "engine.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

bool write_report(const Structure& res, FILE* out, const ReportOptions& options,
                  const Engine& engine);
void write_distances(const Structure& res, std::span<double> out, const ReportOptions& options,
                     const Engine& engine);
Contacts find_contacts(const Structure& res, const ReportOptions& options, const Engine& engine);

}  // namespace vontral::detail
