// Helpers shared by the tests and the fuzz target: output captured in memory.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "report.hpp"

namespace test_support {

// What write(FILE*) writes, as a string.
template <class Write> std::string captured(Write write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  write(out);
  std::fclose(out);
  std::string s(data, size);
  std::free(data);
  return s;
}

// The report of `res` as a string, with the given kernel and thread count.
inline std::string report_text(const std::vector<vontral::Residue>& res,
                               vontral::detail::PairKernel kernel, unsigned threads = 1,
                               vontral::ReportOptions options = {}) {
  options.threads = threads;
  return captured(
      [&](FILE* out) { vontral::detail::write_report(res, out, options, kernel, true); });
}

enum class Coords { protein, coincident, special, huge, tiny, any_bits };

// d as printf("%f") prints it.
inline std::string printf_text(double d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", d);
  return buf;
}

// Random residues of 1-40 atoms (40: beyond two reduction windows), with
// coordinates of the given kind.
inline std::vector<vontral::Residue> random_residues(std::mt19937& rng, Coords kind,
                                                     int max_residues = 12,
                                                     int min_residues = 1) {
  std::uniform_int_distribution<int> nres(min_residues, max_residues), natoms(1, 40);
  std::normal_distribution<float> normal(0.0f, 20.0f);
  const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e19f, -1e19f, 1e-30f,
                            FLT_MAX, FLT_TRUE_MIN};
  auto value = [&]() -> float {
    switch (kind) {
    case Coords::protein:
      return std::round(normal(rng) * 1000) / 1000;
    case Coords::coincident:
      return float(rng() % 3);
    case Coords::special:
      return rng() % 4 ? normal(rng) : specials[rng() % std::size(specials)];
    case Coords::huge:
      return normal(rng) * 1e18f;
    case Coords::tiny:
      return normal(rng) * 1e-21f;
    case Coords::any_bits:
      return std::bit_cast<float>(static_cast<uint32_t>(rng()));
    }
    return 0;
  };
  std::vector<vontral::Residue> rs(nres(rng));
  for (size_t r = 0; r < rs.size(); ++r) {
    rs[r].num = int(r);
    rs[r].coords.resize(natoms(rng));
    for (vontral::Coor3f& c : rs[r].coords)
      c = {value(), value(), value()};
  }
  return rs;
}

}  // namespace test_support
