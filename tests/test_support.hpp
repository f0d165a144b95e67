// Helpers shared by the tests and the fuzz target: output captured in memory.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels.hpp"
#include "report.hpp"
#include "structure.hpp"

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

// What a comparison of two structures takes in: every field, or those that
// the mmCIF tests' reference reader fills (all but the unit cells, the
// space group and the atoms before the first model).
enum class Fields { all, reference };

// Two arrays alike: trivially copyable elements as bits (NaN coordinates
// read alike are alike), others by ==.
template <class T> bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  if constexpr (std::is_trivially_copyable_v<T>)
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  else
    return a == b;
}

// The index of the first array of `list` (one of the lists of
// src/structure.hpp) in which a and b differ, or -1.
template <class List> int first_different(const vontral::Structure& a, const vontral::Structure& b, List list) {
  std::vector<const void*> of_a;
  list(a, [&](const auto& v) { of_a.push_back(&v); });
  int k = 0, found = -1;
  list(b, [&](const auto& vb) {
    using V = std::decay_t<decltype(vb)>;
    if (found < 0 && !same_bits(*static_cast<const V*>(of_a[size_t(k)]), vb))
      found = k;
    ++k;
  });
  return found;
}

// The first field in which two structures differ, with both sizes, or "".
inline std::string difference(const vontral::Structure& a, const vontral::Structure& b,
                              Fields fields = Fields::all) {
  using namespace vontral::detail;
  static const char* const atom_arrays[] = {"x",       "y",       "z",          "atom names",
                                            "elements", "serials", "altlocs", "occupancies"};
  static const char* const residue_arrays[] = {"residue numbers", "insertion codes", "chains",
                                               "residue names",   "models",          "records",
                                               "in_polymer"};
  const auto sizes = [](size_t m, size_t n) { return " (" + std::to_string(m) + " / " + std::to_string(n) + ")"; };
  const int atom = first_different(a, b, [](const auto& s, auto&& f) { for_each_atom_array(s, f); });
  if (atom >= 0)
    return atom_arrays[atom] + sizes(a.atoms(), b.atoms());
  if (a.residue_starts != b.residue_starts)
    return "residues" + sizes(a.residues(), b.residues());
  const int residue = first_different(a, b, [](const auto& s, auto&& f) { for_each_residue_array(s, f); });
  if (residue >= 0)
    return residue_arrays[residue] + sizes(a.residues(), b.residues());
  if (a.model_numbers != b.model_numbers)
    return "model numbers" + sizes(a.model_numbers.size(), b.model_numbers.size());
  if (fields == Fields::reference)
    return "";
  if (a.atoms_before_models != b.atoms_before_models)
    return "atoms before models" + sizes(a.atoms_before_models, b.atoms_before_models);
  const auto same_cell = [](const vontral::Cell& p, const vontral::Cell& q) {
    return std::memcmp(&p, &q, sizeof p) == 0;
  };
  if (!same_cell(a.cell, b.cell))
    return "cell";
  if (a.model_cells.size() != b.model_cells.size())
    return "model cells" + sizes(a.model_cells.size(), b.model_cells.size());
  for (size_t m = 0; m < a.model_cells.size(); ++m)
    if (!same_cell(a.model_cells[m], b.model_cells[m]))
      return "model cell " + std::to_string(m);
  if (a.space_group != b.space_group)
    return "space group";
  return "";
}

}  // namespace test_support
