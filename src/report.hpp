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
// print_pair_table on a given engine; and the rows of one structure in a
// table already started, `any_rows` telling whether it has rows before
// them (and set when it has).
bool write_pair_table(const Structure& res, FILE* out, TableFormat format,
                      const ReportOptions& options, const Engine& engine);
bool add_table_rows(const Structure& res, FILE* out, TableFormat format,
                    const ReportOptions& options, const Engine& engine, bool model_column,
                    int model, bool& any_rows);

}  // namespace vontral::detail
