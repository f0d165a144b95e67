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

// A residue written out by hand: its number and atoms (and, for labels by
// chain, its chain and insertion code).
struct Residue {
  int num;
  std::vector<vontral::Coor3f> coords;
  std::string chain = {};
  char icode = ' ';
};

// The structure that the computations take, from residues by hand.
inline vontral::Structure structure_of(const std::vector<Residue>& rs) {
  vontral::Structure s;
  for (const Residue& r : rs) {
    s.residue_numbers.push_back(r.num);
    s.chain_ids.push_back(r.chain);
    s.insertion_codes.push_back(r.icode);
    s.residue_names.emplace_back();
    s.models.push_back(1);
    s.records.push_back(vontral::Record::atom);
    for (const vontral::Coor3f& c : r.coords) {
      s.x.push_back(c.x);
      s.y.push_back(c.y);
      s.z.push_back(c.z);
    }
    s.residue_starts.push_back(s.x.size());
  }
  return s;
}

// The residues of a structure, by hand again.
inline std::vector<Residue> residues_of(const vontral::Structure& s) {
  std::vector<Residue> rs(s.residues());
  for (size_t r = 0; r < rs.size(); ++r) {
    rs[r].num = s.residue_numbers[r];
    rs[r].chain = s.chain_ids[r];
    rs[r].icode = s.insertion_codes[r];
    for (size_t a = s.residue_starts[r]; a < s.residue_starts[r + 1]; ++a)
      rs[r].coords.push_back(s.coord(a));
  }
  return rs;
}

// Engine with the given kernel, taking the thread count as given.
inline vontral::detail::Engine exact(vontral::detail::PairKernel kernel) {
  return {kernel, true};
}

// What write(FILE*) writes, as a string.
template <class Write> std::string captured(Write write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  // Closed and freed whether write returns or throws.
  struct Closer {
    FILE* out;
    char*& data;
    ~Closer() {
      std::fclose(out);
      std::free(data);
    }
  } closer{out, data};
  write(out);
  std::fflush(out);
  return std::string(data, size);
}

// The report of `res` as a string, with the given kernel and thread count.
inline std::string report_text(const vontral::Structure& res,
                               vontral::detail::PairKernel kernel, unsigned threads = 1,
                               vontral::ReportOptions options = {}) {
  options.threads = threads;
  return captured(
      [&](FILE* out) { vontral::detail::write_report(res, out, options, exact(kernel)); });
}
inline std::string report_text(const std::vector<Residue>& rs, vontral::detail::PairKernel kernel,
                               unsigned threads = 1, vontral::ReportOptions options = {}) {
  return report_text(structure_of(rs), kernel, threads, options);
}

// The report, the numbers and the contacts of residues written out by
// hand, on a chosen kernel, search and chunk, the thread count taken as
// given (the contacts by the exact rule, d < cutoff).
inline bool write_report(const std::vector<Residue>& rs, FILE* out,
                         const vontral::ReportOptions& options, vontral::detail::PairKernel kernel,
                         bool exact_threads,
                         vontral::detail::Search search = vontral::detail::Search::best,
                         size_t chunk = 0) {
  return vontral::detail::write_report(structure_of(rs), out, options,
                                       {kernel, exact_threads, search, chunk});
}
inline void write_distances(const std::vector<Residue>& rs, double* out, unsigned threads,
                            vontral::detail::PairKernel kernel, bool exact_threads,
                            size_t chunk = 0) {
  const size_t n = rs.size();
  vontral::detail::write_distances(structure_of(rs),
                                   std::span<double>(out, n < 2 ? 0 : n * (n - 1) / 2),
                                   {.threads = threads},
                                   {kernel, exact_threads, vontral::detail::Search::best, chunk});
}
inline vontral::Contacts find_contacts(const std::vector<Residue>& rs, double cutoff,
                                       unsigned threads, vontral::detail::PairKernel kernel,
                                       bool exact_threads,
                                       vontral::detail::Search search = vontral::detail::Search::best,
                                       size_t chunk = 0) {
  return vontral::detail::find_contacts(
      structure_of(rs),
      {.threads = threads, .cutoff = cutoff, .cutoff_rule = vontral::CutoffRule::exact},
      {kernel, exact_threads, search, chunk});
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
inline std::vector<Residue> random_residues(std::mt19937& rng, Coords kind,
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
  std::vector<Residue> rs(nres(rng));
  for (size_t r = 0; r < rs.size(); ++r) {
    rs[r].num = int(r);
    rs[r].coords.resize(natoms(rng));
    for (vontral::Coor3f& c : rs[r].coords)
      c = {value(), value(), value()};
  }
  return rs;
}

}  // namespace test_support
