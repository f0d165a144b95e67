// vontral's speed against the plain path, measured side by side in one run:
// the pair-minimum search, the line writer and the whole program.
//
//   bench_vontral [--benchmark_filter=...]
//
// Compare the rows of one run as ratios; absolute figures depend on the
// machine and on what else it is doing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "kernels.hpp"
#include "plain_reference.hpp"
#include "report.hpp"
#include "spatial.hpp"
#include "structure.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;

constexpr int kLargeAtoms = 40000;  // a large complex
constexpr int kTypicalAtoms = 6000; // a typical protein

const Structure& residues_of(int atoms) {
  static Structure large, typical;
  Structure& rs = atoms == kLargeAtoms ? large : typical;
  if (rs.empty()) {
    std::string text = bench_structure::pdb_text(atoms);
    rs = read_residues(std::span<const char>(text)).structure;
  }
  return rs;
}

// Each residue's atoms as a list of their own, for the plain loops.
std::vector<std::vector<Coor3f>> atom_lists(const Structure& rs) {
  std::vector<std::vector<Coor3f>> lists(rs.residues());
  for (size_t r = 0; r < rs.residues(); ++r)
    for (size_t a = rs.residue_starts[r]; a < rs.residue_starts[r + 1]; ++a)
      lists[r].push_back(rs.coord(a));
  return lists;
}

size_t atom_pairs(const Structure& rs) {
  size_t pairs = 0;
  for (size_t r = 0; r < rs.residues(); ++r)
    pairs += rs.residue_starts[r] * (rs.residue_starts[r + 1] - rs.residue_starts[r]);
  return pairs;
}

// ---- the pair search, without the output

void BM_search_plain_loops(benchmark::State& state) {
  const Structure& structure = residues_of(state.range(0));
  const std::vector<std::vector<Coor3f>> rs = atom_lists(structure);
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < rs.size(); ++i)
      for (size_t j = i + 1; j < rs.size(); ++j)
        sum += plain::pair_minimum(rs[i], rs[j]);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["atom_pairs/s"] =
      benchmark::Counter(double(atom_pairs(structure)), benchmark::Counter::kIsIterationInvariantRate);
}

void search_with(benchmark::State& state, PairKernel kernel, int size) {
  const Structure& rs = residues_of(size);
  for (auto _ : state) {
    AtomArrays atoms = arrays_of(rs);
    KernelScratch scratch(atoms);
    double sum = 0;
    for (size_t i = 0; i + 1 < rs.residues(); ++i) {
      const float* m = scratch.pair_minima(kernel, atoms, i);
      for (size_t j = i + 1; j < rs.residues(); ++j)
        sum += to_pair_minimum(m[j]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["atom_pairs/s"] =
      benchmark::Counter(double(atom_pairs(rs)), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- reading, from bytes in memory: the whole structure as read, the
// program's residues chosen from it, and the plain reference's fgets loop

const std::string& structure_text(int atoms) {
  static std::string texts[2];
  std::string& text = texts[atoms == kLargeAtoms];
  if (text.empty())
    text = bench_structure::pdb_text(atoms);
  return text;
}

void BM_read_plain(benchmark::State& state) {
  const std::string& text = structure_text(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(plain::read(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// As the program reads (coordinates only), and with every detail (as the
// Python module reads).
void read_with(benchmark::State& state, bool details) {
  const std::string& text = structure_text(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(read_residues(std::span<const char>(text), {.details = details}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
void BM_read_vontral(benchmark::State& state) { read_with(state, false); }
void BM_read_vontral_details(benchmark::State& state) { read_with(state, true); }

// ---- the cutoff paths: the spatial index against the full search
//
// Assemblies of a shipped entry tiled on a cubic lattice, its copies
// touching, cut at 10^4, 10^5 or 10^6 atoms.

const Structure& tiled(int atoms) {
  static std::map<int, Structure> made;
  Structure& rs = made[atoms];
  if (rs.empty()) {
    const Structure entry =
        read_residues((std::string(VONTRAL_SOURCE_DIR) + "/tests/data/1hpv.pdb").c_str()).structure;
    const int side = int(std::ceil(std::cbrt(double(atoms) / double(entry.atoms()))));
    for (int a = 0; a < side && int(rs.atoms()) < atoms; ++a)
      for (int b = 0; b < side && int(rs.atoms()) < atoms; ++b)
        for (int c = 0; c < side && int(rs.atoms()) < atoms; ++c)
          for (size_t r = 0; r < entry.residues(); ++r) {
            const size_t a0 = entry.residue_starts[r], a1 = entry.residue_starts[r + 1];
            if (rs.atoms() + (a1 - a0) > size_t(atoms))
              break;
            for (size_t k = a0; k < a1; ++k) {
              rs.x.push_back(entry.x[k] + a * 42.0f);
              rs.y.push_back(entry.y[k] + b * 42.0f);
              rs.z.push_back(entry.z[k] + c * 42.0f);
            }
            rs.residue_numbers.push_back(int(rs.residues()));
            rs.chain_ids.push_back(entry.chain_ids[r]);
            rs.insertion_codes.push_back(' ');
            rs.residue_starts.push_back(rs.atoms());
          }
  }
  return rs;
}

// The search alone, on one thread: every row of the index (built once,
// outside the timing) with the given cells per reach.  Arguments: atoms,
// cutoff in tenths of an angstrom, cells per reach.
void BM_index_search(benchmark::State& state) {
  const Structure& rs = tiled(int(state.range(0)));
  const double cutoff = double(state.range(1)) / 10;
  const AtomArrays atoms = arrays_of(rs);
  const SpatialIndex index(atoms, cutoff, int(state.range(2)));
  SpatialScratch scratch;
  size_t hits = 0;
  for (auto _ : state) {
    scratch.pairs = 0;
    for (size_t i = 0; i + 1 < atoms.residues(); ++i) {
      index.search(i, i + 1, atoms.residues(), scratch);
      hits += scratch.hits.size();
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["atoms/s"] =
      benchmark::Counter(double(atoms.atoms()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pairs_examined/s"] =
      benchmark::Counter(double(scratch.pairs), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/atom"] = double(index.bytes()) / double(atoms.atoms());
}

// The index where the atoms' bounding box is much larger than the atoms:
// the compact assembly, the same with one atom at (9999.999, 9999.999,
// 9999.999), split into two halves 10^7 A apart along x, and one-atom
// residues 3.8 A apart on the long diagonal.  Built and searched (every
// row, on one thread) at 4.5 A; vs_compact is the time over the compact
// assembly's of the same size, measured in the same run.  Arguments:
// shape, atoms.
enum class Spread { compact, far_atom, two_clusters, diagonal };

const Structure& spread(Spread shape, int atoms) {
  static std::map<std::pair<int, int>, Structure> made;
  Structure& rs = made[{int(shape), atoms}];
  if (!rs.empty())
    return rs;
  auto add_residue = [&rs](float x, float y, float z) {
    rs.x.push_back(x);
    rs.y.push_back(y);
    rs.z.push_back(z);
    rs.residue_numbers.push_back(int(rs.residues()));
    rs.chain_ids.push_back("A");
    rs.insertion_codes.push_back(' ');
    rs.residue_starts.push_back(rs.atoms());
  };
  switch (shape) {
  case Spread::compact:
    rs = tiled(atoms);
    break;
  case Spread::far_atom:
    rs = tiled(atoms);
    add_residue(9999.999f, 9999.999f, 9999.999f);
    break;
  case Spread::two_clusters:
    rs = tiled(atoms);
    for (size_t a = rs.atoms() / 2; a < rs.atoms(); ++a)
      rs.x[a] = float(double(rs.x[a]) + 1e7);
    break;
  case Spread::diagonal:
    for (int k = 0; k < atoms; ++k) {
      const float t = float(k * 3.8 / std::sqrt(3.0));
      add_residue(t, t, t);
    }
    break;
  }
  return rs;
}

double index_pass(const Structure& rs) {
  const AtomArrays atoms = arrays_of(rs);
  const auto t0 = std::chrono::steady_clock::now();
  const SpatialIndex index(atoms, 4.5);
  SpatialScratch scratch;
  size_t hits = 0;
  for (size_t i = 0; i + 1 < atoms.residues(); ++i) {
    index.search(i, i + 1, atoms.residues(), scratch);
    hits += scratch.hits.size();
  }
  benchmark::DoNotOptimize(hits);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_index_spread(benchmark::State& state) {
  const Spread shape = Spread(state.range(0));
  const int atoms = int(state.range(1));
  const Structure& rs = spread(shape, atoms);
  double total = 0;
  for (auto _ : state) {
    const double t = index_pass(rs);
    state.SetIterationTime(t);
    total += t;
  }
  // The compact assembly's best of three, once a size.
  static std::map<int, double> compact;
  if (!compact.count(atoms)) {
    double best = INFINITY;
    for (int k = 0; k < 3; ++k)
      best = std::min(best, index_pass(spread(Spread::compact, atoms)));
    compact[atoms] = best;
  }
  state.counters["vs_compact"] = total / double(state.iterations()) / compact[atoms];
  state.counters["atoms/s"] =
      benchmark::Counter(double(rs.atoms()), benchmark::Counter::kIsIterationInvariantRate);
}

// Building the index, on one thread.
void BM_index_build(benchmark::State& state) {
  const Structure& rs = tiled(int(state.range(0)));
  const AtomArrays atoms = arrays_of(rs);
  for (auto _ : state) {
    SpatialIndex index(atoms, double(state.range(1)) / 10);
    benchmark::DoNotOptimize(index.bytes());
  }
  state.counters["atoms/s"] =
      benchmark::Counter(double(atoms.atoms()), benchmark::Counter::kIsIterationInvariantRate);
}

// contacts() as a caller runs it, on every CPU: through the index, or
// through the full search (what it did before the index).  Arguments:
// atoms, cutoff in tenths of an angstrom.
void contacts_with(benchmark::State& state, Search search) {
  const Structure& rs = tiled(int(state.range(0)));
  const double cutoff = double(state.range(1)) / 10;
  const size_t atoms = rs.atoms();
  // The pairs examined: the index's, counted on one pass of its own.
  double examined = 0;
  if (search == Search::full) {
    examined = double(atom_pairs(rs));
  } else {
    const AtomArrays arrays = arrays_of(rs);
    const SpatialIndex index(arrays, cutoff);
    SpatialScratch scratch;
    for (size_t i = 0; i + 1 < arrays.residues(); ++i)
      index.search(i, i + 1, arrays.residues(), scratch);
    examined = double(scratch.pairs);
  }
  size_t found = 0;
  for (auto _ : state)
    found = find_contacts(rs, {.cutoff = cutoff, .cutoff_rule = CutoffRule::exact},
                          Engine{.search = search})
                .i.size();
  state.counters["contacts"] = double(found);
  state.counters["atoms/s"] =
      benchmark::Counter(double(atoms), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pairs_examined/s"] =
      benchmark::Counter(examined, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_contacts_indexed(benchmark::State& state) { contacts_with(state, Search::best); }

// Box of a structure: its atoms' extent and `padding` angstroms beyond on
// every side (an MD box is about 10 beyond the protein).
Box padded_box(const Structure& rs, double padding) {
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  const std::vector<float>* v[3] = {&rs.x, &rs.y, &rs.z};
  for (int d = 0; d < 3; ++d)
    for (float x : *v[d])
      lo[d] = std::min(lo[d], x), hi[d] = std::max(hi[d], x);
  return Box::of_cell({hi[0] - lo[0] + 2 * padding, hi[1] - lo[1] + 2 * padding,
                       hi[2] - lo[2] + 2 * padding});
}

// contacts() on every CPU in a box `padding` beyond the atoms (0: no
// box), through the index over the atoms and their images.  Arguments:
// atoms, cutoff in tenths of an angstrom, padding.
void BM_contacts_box(benchmark::State& state) {
  const Structure& rs = tiled(int(state.range(0)));
  ReportOptions options{.cutoff = double(state.range(1)) / 10,
                        .cutoff_rule = CutoffRule::exact};
  if (state.range(2) > 0)
    options.box = padded_box(rs, double(state.range(2)));
  size_t found = 0;
  for (auto _ : state)
    found = contacts(rs, options).i.size();
  state.counters["contacts"] = double(found);
  state.counters["atoms/s"] =
      benchmark::Counter(double(rs.atoms()), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_contacts_full(benchmark::State& state) { contacts_with(state, Search::full); }

// contacts() on one thread in a box 1 A beyond the tiled assembly, its
// residues as they are (wrapped) or each translated whole by its own
// lattice vector of coefficients in [-2, 1] (unwrapped, as a trajectory
// that keeps its molecules whole has them: four box lengths a side); the
// same contacts.  vs_wrapped is the time over the wrapped atoms' of the
// same size, measured in the same run.  Arguments: atoms, unwrapped.
const Structure& unwrapped_tiles(int atoms, const Box& box) {
  static std::map<int, Structure> made;
  Structure& rs = made[atoms];
  if (rs.empty()) {
    rs = tiled(atoms);
    uint64_t seed = 42;
    for (size_t r = 0; r < rs.residues(); ++r) {
      int n[3];
      for (int& k : n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        k = int(seed >> 62) - 2;
      }
      for (size_t a = rs.residue_starts[r]; a < rs.residue_starts[r + 1]; ++a) {
        rs.x[a] = float(rs.x[a] + double(n[0]) * box.a[0]);
        rs.y[a] = float(rs.y[a] + double(n[1]) * box.b[1]);
        rs.z[a] = float(rs.z[a] + double(n[2]) * box.c[2]);
      }
    }
  }
  return rs;
}

double contacts_pass(const Structure& rs, const ReportOptions& options, size_t& found) {
  const auto t0 = std::chrono::steady_clock::now();
  found = contacts(rs, options).i.size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_contacts_unwrapped(benchmark::State& state) {
  const int atoms = int(state.range(0));
  ReportOptions options{.threads = 1, .cutoff = 4.5, .cutoff_rule = CutoffRule::exact};
  options.box = padded_box(tiled(atoms), 1);
  const Structure& rs = state.range(1) ? unwrapped_tiles(atoms, *options.box) : tiled(atoms);
  size_t found = 0;
  double total = 0;
  for (auto _ : state) {
    const double t = contacts_pass(rs, options, found);
    state.SetIterationTime(t);
    total += t;
  }
  static std::map<int, double> wrapped;  // best of three, once a size
  if (!wrapped.count(atoms)) {
    double best = INFINITY;
    size_t ignored;
    for (int k = 0; k < 3; ++k)
      best = std::min(best, contacts_pass(tiled(atoms), options, ignored));
    wrapped[atoms] = best;
  }
  state.counters["vs_wrapped"] = total / double(state.iterations()) / wrapped[atoms];
  state.counters["contacts"] = double(found);
}

// ---- periodic boxes: pair_distances() of a protein alone and in an
// orthorhombic box whose faces are `padding` angstroms beyond its atoms
// (an MD box is about 10), on every CPU or one.  Arguments: atoms,
// padding (0: no box), threads.
void BM_distances_box(benchmark::State& state) {
  const Structure& rs = residues_of(int(state.range(0)));
  ReportOptions options;
  options.threads = unsigned(state.range(2));
  if (state.range(1) > 0) {
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    const std::vector<float>* v[3] = {&rs.x, &rs.y, &rs.z};
    for (int d = 0; d < 3; ++d)
      for (float x : *v[d])
        lo[d] = std::min(lo[d], x), hi[d] = std::max(hi[d], x);
    const double pad = 2.0 * double(state.range(1));
    options.box = Box::of_cell({hi[0] - lo[0] + pad, hi[1] - lo[1] + pad, hi[2] - lo[2] + pad});
  }
  const size_t n = rs.residues();
  std::vector<double> out(n * (n - 1) / 2);
  for (auto _ : state) {
    pair_distances(rs, out, options);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pairs/s"] =
      benchmark::Counter(double(atom_pairs(rs)), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- periodic boxes against no box, interleaved in one run: the protein
// in an orthorhombic box or a rhombic dodecahedron (the xy-square form, 60,
// 60, 90 degrees, or the xy-hexagon form, 60, 60, 60) whose edges are its
// extent plus twice `padding`; pair_distances() (cutoff 0) or contacts()
// with the cutoff.  The time is the box's; vs_no_box is the box's over the
// same computation without one, each iteration timing both.  Arguments:
// atoms, shape (1 orthorhombic, 2 dodecahedron xy-square, 3 xy-hexagon),
// cutoff in tenths of an angstrom, padding, threads (0: every CPU).
void BM_periodic(benchmark::State& state) {
  const Structure& rs = residues_of(int(state.range(0)));
  const int shape = int(state.range(1));
  const double cutoff = double(state.range(2)) / 10, pad = 2.0 * double(state.range(3));
  ReportOptions plain;
  plain.threads = unsigned(state.range(4));
  if (cutoff > 0) {
    plain.cutoff = cutoff;
    plain.cutoff_rule = CutoffRule::exact;
  }
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  const std::vector<float>* v[3] = {&rs.x, &rs.y, &rs.z};
  for (int d = 0; d < 3; ++d)
    for (float x : *v[d])
      lo[d] = std::min(lo[d], x), hi[d] = std::max(hi[d], x);
  ReportOptions boxed = plain;
  if (shape == 1) {
    boxed.box = Box::of_cell({hi[0] - lo[0] + pad, hi[1] - lo[1] + pad, hi[2] - lo[2] + pad});
  } else {
    const double a = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) + pad;
    boxed.box = Box::of_cell({a, a, a, 60, 60, shape == 2 ? 90.0 : 60.0});
  }
  const size_t n = rs.residues();
  std::vector<double> out(n * (n - 1) / 2);
  auto once = [&](const ReportOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    if (cutoff > 0)
      benchmark::DoNotOptimize(contacts(rs, options).i.size());
    else
      pair_distances(rs, out, options);
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double with = 0, without = 0;
  for (auto _ : state) {
    const double t = once(boxed);
    state.SetIterationTime(t);
    with += t;
    without += once(plain);
  }
  state.counters["vs_no_box"] = with / without;
}

// ---- reading PDB against mmCIF of the same atoms (10^5 and 10^6): from
// bytes in memory, and from a file, as the program reads it (the mmCIF
// reader then takes its content in chunks).  The structure as read, every
// detail.

enum class Text { pdb, mmcif, mmcif_without_groups };

const std::string& text_of(Text kind, int atoms) {
  static std::map<std::pair<Text, int>, std::string> made;
  std::string& text = made[{kind, atoms}];
  if (text.empty())
    text = kind == Text::pdb ? bench_structure::pdb_text(atoms)
                             : bench_structure::mmcif_text(atoms, kind == Text::mmcif);
  return text;
}

std::string temp_file(const std::string& name);

const std::string& file_of(Text kind, int atoms) {
  static std::map<std::pair<Text, int>, std::string> made;
  std::string& path = made[{kind, atoms}];
  if (path.empty()) {
    path = temp_file("read_" + std::to_string(int(kind)) + "_" + std::to_string(atoms));
    std::ofstream(path, std::ios::binary) << text_of(kind, atoms);
  }
  return path;
}

// Whether the text reads as the PDB text of the same atoms does.
bool reads_as_pdb(Text kind, int atoms) {
  const Structure want = read_residues(std::span<const char>(text_of(Text::pdb, atoms))).structure;
  const Structure got = read_residues(std::span<const char>(text_of(kind, atoms))).structure;
  return got.x == want.x && got.y == want.y && got.z == want.z &&
         got.residue_starts == want.residue_starts && got.residue_numbers == want.residue_numbers;
}

void read_text(benchmark::State& state, Text kind, bool from_file) {
  const int atoms = int(state.range(0));
  const std::string& text = text_of(kind, atoms);
  if (!reads_as_pdb(kind, atoms)) {
    state.SkipWithError("the texts do not hold the same atoms");
    return;
  }
  const std::string& path = from_file ? file_of(kind, atoms) : text;
  for (auto _ : state) {
    ReadResult r = from_file ? read_structure(path.c_str()) : read_structure(std::span<const char>(text));
    benchmark::DoNotOptimize(r.structure.x.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["atoms/s"] =
      benchmark::Counter(double(atoms), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_read_pdb(benchmark::State& state) { read_text(state, Text::pdb, false); }
void BM_read_mmcif(benchmark::State& state) { read_text(state, Text::mmcif, false); }
void BM_read_mmcif_without_groups(benchmark::State& state) {
  read_text(state, Text::mmcif_without_groups, false);
}
void BM_read_pdb_file(benchmark::State& state) { read_text(state, Text::pdb, true); }
void BM_read_mmcif_file(benchmark::State& state) { read_text(state, Text::mmcif, true); }
void BM_read_mmcif_without_groups_file(benchmark::State& state) {
  read_text(state, Text::mmcif_without_groups, true);
}

// ---- the line writer, on distances as the report prints them

struct Line {
  size_t i, j;  // residue indices
  double d;
};

// A million report lines spread evenly over the whole report of a
// structure, so that near and far pairs are both there.
const std::vector<Line>& report_lines(int atoms) {
  static std::vector<Line> lines[2];
  std::vector<Line>& ls = lines[atoms == kLargeAtoms];
  if (ls.empty()) {
    const Structure& rs = residues_of(atoms);
    const size_t n = rs.residues(), pairs = n * (n - 1) / 2;
    std::vector<double> d(pairs);
    pair_distances(rs, d);
    const size_t step = std::max<size_t>(1, pairs / 1000000);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j, ++k)
        if (k % step == 0)
          ls.push_back({i, j, d[k]});
  }
  return ls;
}

void BM_format_printf(benchmark::State& state) {
  const Structure& rs = residues_of(state.range(0));
  const std::vector<Line>& lines = report_lines(state.range(0));
  std::vector<char> buf(64);
  for (auto _ : state)
    for (const Line& l : lines) {
      int n = std::snprintf(buf.data(), buf.size(), "%d %d %f\n", rs.residue_numbers[l.i],
                            rs.residue_numbers[l.j], l.d);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf.data());
    }
  state.counters["lines/s"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// As the report does it: labels made once per residue, lines into a buffer.
void BM_format_vontral(benchmark::State& state) {
  const Structure& rs = residues_of(state.range(0));
  const std::vector<Line>& lines = report_lines(state.range(0));
  std::vector<Label> labels;
  for (int num : rs.residue_numbers)
    labels.push_back(make_label(num));
  std::vector<char> buf(size_t(1) << 20);
  for (auto _ : state) {
    char* p = buf.data();
    for (const Line& l : lines) {
      p = put_line(p, labels[l.i], labels[l.j], l.d);
      if (p > buf.data() + buf.size() - kLineMax) {
        benchmark::DoNotOptimize(buf.data());
        p = buf.data();
      }
    }
    benchmark::DoNotOptimize(p);
  }
  state.counters["lines/s"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}


// ---- the whole program, as a user runs it
//
// Programs are started by a launcher process forked before the benchmark
// holds any data: a child's peak memory counts the memory of the process it
// was forked from, so only a small parent gives a true figure.  The launcher
// pins the child to the first `cpus` CPUs (vontral then uses that many
// threads) and connects its standard output to the sink.

enum Sink : int { dev_null, new_file, pipe_to_counter };

struct Launch {
  char bin[256], arg[256];
  int cpus;  // 0: all
  Sink sink;
  bool cutoff;  // --cutoff 4.5 before the file
};
struct LaunchResult {
  int status;
  long maxrss_kb;
};
int launch_requests = -1, launch_results = -1;

// Reads standard input to its end and counts the bytes, as a consumer that
// does nothing with them would.
[[noreturn]] void count_bytes(int in) {
  static char buf[1 << 16];
  size_t total = 0;
  for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;)
    total += size_t(got);
  benchmark::DoNotOptimize(total);
  _exit(0);
}

LaunchResult launch(const Launch& l) {
  const std::string out_path = "/tmp/vontral_bench_out_" + std::to_string(getpid());
  int pipe_fds[2] = {-1, -1};
  pid_t counter = -1;
  if (l.sink == pipe_to_counter) {
    if (pipe(pipe_fds) != 0)
      return {128, 0};
    counter = fork();
    if (counter == 0) {
      close(pipe_fds[1]);
      count_bytes(pipe_fds[0]);
    }
    close(pipe_fds[0]);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (l.cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < l.cpus; ++c)
        CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    int out = l.sink == dev_null   ? open("/dev/null", O_WRONLY)
              : l.sink == new_file ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                   : pipe_fds[1];
    dup2(out, 1);
    if (l.cutoff)
      execl(l.bin, l.bin, "--cutoff", "4.5", l.arg, static_cast<char*>(nullptr));
    else
      execl(l.bin, l.bin, l.arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pipe_fds[1] >= 0)
    close(pipe_fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (counter > 0)
    waitpid(counter, nullptr, 0);
  if (l.sink == new_file)
    unlink(out_path.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, usage.ru_maxrss};
}

void launcher_loop(int requests, int results) {
  Launch l;
  while (read(requests, &l, sizeof l) == sizeof l) {
    LaunchResult o = launch(l);
    if (write(results, &o, sizeof o) != sizeof o)
      _exit(1);
  }
  _exit(0);
}

void start_launcher() {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0)
    std::abort();
  if (fork() == 0) {
    close(to[1]);
    close(from[0]);
    launcher_loop(to[0], from[1]);
  }
  close(to[0]);
  close(from[1]);
  launch_requests = to[1];
  launch_results = from[0];
}

void run_program(benchmark::State& state, const std::string& bin, const std::string& arg,
                 int cpus, Sink sink, bool cutoff = false) {
  Launch l{};
  l.cutoff = cutoff;
  std::snprintf(l.bin, sizeof l.bin, "%s", bin.c_str());
  std::snprintf(l.arg, sizeof l.arg, "%s", arg.c_str());
  l.cpus = cpus;
  l.sink = sink;
  long maxrss_kb = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    LaunchResult o{};
    if (write(launch_requests, &l, sizeof l) != sizeof l ||
        read(launch_results, &o, sizeof o) != sizeof o || o.status != 0)
      return state.SkipWithError("the program failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    maxrss_kb = std::max(maxrss_kb, o.maxrss_kb);
  }
  state.counters["peak_MiB"] = double(maxrss_kb) / 1024;
}

// Tiled assemblies of a shipped entry, written by bench/make_assembly.py
// for the run (PDB, and mmCIF, which numbers more atoms than PDB can).
// Their sizes: VONTRAL_BENCH_ASSEMBLIES, a comma-separated list of atom
// counts (default 1000000; 10000000 and 100000000 write files of 0.8 and
// 10 GB: check the space in /tmp first).
std::vector<long> assembly_sizes() {
  const char* env = std::getenv("VONTRAL_BENCH_ASSEMBLIES");
  std::string list = env ? env : "1000000";
  std::vector<long> sizes;
  for (size_t start = 0; start < list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start)
      sizes.push_back(std::stol(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return sizes;
}

std::vector<std::string> temp_files;  // made by this run, removed at its end

std::string temp_file(const std::string& name) {
  temp_files.push_back("/tmp/vontral_bench_" + std::to_string(getpid()) + "_" + name);
  return temp_files.back();
}

const std::string& structure_file(int atoms) {
  static std::string paths[2];
  std::string& path = paths[atoms == kLargeAtoms];
  if (path.empty()) {
    path = temp_file(std::to_string(atoms) + ".pdb");
    std::ofstream(path) << bench_structure::pdb_text(atoms);
  }
  return path;
}

// The finished report, for `cat` to copy into the same sinks.
const std::string& report_file(int atoms) {
  static std::string paths[2];
  std::string& path = paths[atoms == kLargeAtoms];
  if (path.empty()) {
    path = temp_file(std::to_string(atoms) + ".txt");
    const Structure& rs = residues_of(atoms);
    FILE* out = std::fopen(path.c_str(), "w");
    print_pair_distances(rs, out);
    std::fclose(out);
  }
  return path;
}

void remove_temp_files() {
  for (const std::string& path : temp_files)
    std::remove(path.c_str());
}

void register_programs() {
  const std::string peptide = std::string(VONTRAL_SOURCE_DIR) + "/tests/data/1a1p.pdb";
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  // A 13-residue peptide: start-up is nearly all of the run.
  add("BM_program_plain/peptide", [peptide](benchmark::State& s) {
    run_program(s, VONTRAL_PLAIN_BIN, peptide, 0, dev_null);
  });
  add("BM_program_vontral/peptide", [peptide](benchmark::State& s) {
    run_program(s, VONTRAL_BIN, peptide, 0, dev_null);
  });
  add("BM_program_plain/peptide/threads:1", [peptide](benchmark::State& s) {
    run_program(s, VONTRAL_PLAIN_BIN, peptide, 1, dev_null);
  });
  add("BM_program_vontral/peptide/threads:1", [peptide](benchmark::State& s) {
    run_program(s, VONTRAL_BIN, peptide, 1, dev_null);
  });
  const int all = static_cast<int>(available_cpus());
  for (int atoms : {kTypicalAtoms, kLargeAtoms}) {
    const std::string a = std::to_string(atoms);
    add("BM_program_plain/" + a, [atoms](benchmark::State& s) {
      run_program(s, VONTRAL_PLAIN_BIN, structure_file(atoms), 0, dev_null);
    });
    std::vector<int> counts = {1, 2, 4, 8};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int c) { return c >= all; }),
                 counts.end());
    counts.push_back(all);
    for (int cpus : counts)
      add("BM_program_vontral/" + a + "/threads:" + std::to_string(cpus),
          [atoms, cpus](benchmark::State& s) {
            run_program(s, VONTRAL_BIN, structure_file(atoms), cpus, dev_null);
          });
  }
  // The cutoff report of tiled assemblies, whole process, on one CPU and on
  // all: the time per atom from size to size, and the threads' gain.
  for (long atoms : assembly_sizes())
    for (const char* format : {"pdb", "cif"}) {
      if (std::string(format) == "pdb" && atoms > 99999999)
        continue;  // PDB's columns number fewer atoms
      const std::string name = std::to_string(atoms) + "." + format;
      for (int cpus : {1, all})
        add("BM_program_vontral_cutoff/" + std::string(format) + "/" + std::to_string(atoms) +
                "/threads:" + std::to_string(cpus),
            [name, atoms, cpus, format](benchmark::State& s) {
              static std::map<std::string, std::string> files;
              std::string& path = files[name];
              if (path.empty()) {
                path = temp_file("assembly_" + name);
                const std::string command = std::string("/usr/bin/python3 ") + VONTRAL_SOURCE_DIR +
                                            "/bench/make_assembly.py --quiet --atoms " +
                                            std::to_string(atoms) + " --" + format + " " + path;
                if (std::system(command.c_str()) != 0)
                  return s.SkipWithError("make_assembly.py failed");
              }
              run_program(s, VONTRAL_BIN, path, cpus, dev_null, true);
              s.counters["atoms"] = double(atoms);
            });
    }
  // Once computing is cheap, the sink is the limit: vontral on all CPUs
  // against cat copying the finished report into the same sink.
  for (Sink sink : {new_file, pipe_to_counter}) {
    const std::string where = sink == new_file ? "file" : "pipe";
    add("BM_sink_" + where + "/vontral/" + std::to_string(kLargeAtoms), [sink](benchmark::State& s) {
      run_program(s, VONTRAL_BIN, structure_file(kLargeAtoms), 0, sink);
    });
    add("BM_sink_" + where + "/cat/" + std::to_string(kLargeAtoms), [sink](benchmark::State& s) {
      run_program(s, "/bin/cat", report_file(kLargeAtoms), 0, sink);
    });
  }
}

}  // namespace

BENCHMARK(BM_search_plain_loops)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_plain)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_vontral)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_vontral_details)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_pdb)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_mmcif)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_mmcif_without_groups)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_pdb_file)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_mmcif_file)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_mmcif_without_groups_file)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_printf)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_vontral)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_distances_box)
    ->ArgsProduct({{kTypicalAtoms, kLargeAtoms}, {0, 10, 3}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_periodic)
    ->ArgsProduct({{kTypicalAtoms}, {1, 2, 3}, {0, 45}, {10, 3}, {1, 0}})
    ->ArgNames({"atoms", "shape", "cutoff", "padding", "threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contacts_box)
    ->ArgsProduct({{100000, 1000000}, {45}, {0, 10, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contacts_unwrapped)
    ->ArgsProduct({{40000, 1000000}, {0, 1}})
    ->ArgNames({"atoms", "unwrapped"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_search)
    ->ArgsProduct({{10000, 100000, 1000000}, {45, 80}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_spread)
    ->ArgsProduct({{int(Spread::compact), int(Spread::far_atom), int(Spread::two_clusters),
                    int(Spread::diagonal)},
                   {125000, 1000000}})
    ->ArgNames({"shape", "atoms"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_build)
    ->ArgsProduct({{10000, 100000, 1000000}, {45, 80}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_contacts_indexed)
    ->ArgsProduct({{10000, 100000, 1000000}, {45, 80}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The full search is quadratic: 10^6 atoms would take minutes.
BENCHMARK(BM_contacts_full)
    ->ArgsProduct({{10000, 100000}, {45, 80}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  start_launcher();
  // One search benchmark for each kernel of the build, named after it.
  for (const Isa& k : isas())
    for (int atoms : {kTypicalAtoms, kLargeAtoms})
      benchmark::RegisterBenchmark(
          ("BM_search_" + std::string(k.name) + "/" + std::to_string(atoms)).c_str(),
          [k, atoms](benchmark::State& state) {
            if (!k.runs_here())
              return state.SkipWithError("not on this processor");
            search_with(state, k.kernel, atoms);
          })
          ->Unit(benchmark::kMillisecond);
  register_programs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::AddCustomContext("cpus_available", std::to_string(available_cpus()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_temp_files();
  return 0;
}
