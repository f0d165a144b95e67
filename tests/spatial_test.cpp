// The cutoff paths through the spatial index against the full search and
// the filter: the index's own hits against every row's kernel minima, the
// report with a cutoff against the plain report filtered as awk '$3 < D'
// filters it, and contacts against pair_distances filtered by d < D, on
// random structures made to be hard for a grid (dense clusters, far-apart
// groups, one far atom, clusters 10^7 A apart, a long diagonal line, NaN,
// infinite and huge coordinates) at cutoffs at and beside the printed
// distances, and on one large assembly.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "plain_reference.hpp"
#include "report.hpp"
#include "spatial.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;
using test_support::captured;
using test_support::Residue;
using test_support::structure_of;
using vontral::detail::find_contacts;
using vontral::detail::write_distances;
using vontral::detail::write_report;
using test_support::find_contacts;
using test_support::write_distances;
using test_support::write_report;
using test_support::printf_text;

const unsigned kThreadCounts[] = {1, 2, 3, 7};

// ---------------------------------------------------------------------------
// Structures.

enum class Shape {
  cloud,
  dense,
  groups,
  specials,
  huge_twins,
  nan_residues,
  far_atom,      // a cloud and one atom (9999.999, 9999.999, 9999.999), one residue reaching it
  two_clusters,  // half the residues 10^7 A away along x
  diagonal,      // one-atom residues about a contact apart on the long diagonal
  x_line,        // the same along x, and one atom 10^4 A off it: lines of many cells
};
const Shape kShapes[] = {Shape::cloud,        Shape::dense,    Shape::groups,
                         Shape::specials,     Shape::huge_twins, Shape::nan_residues,
                         Shape::far_atom,     Shape::two_clusters, Shape::diagonal,
                         Shape::x_line};

// Random residues of 1-40 atoms in the given shape.
std::vector<Residue> random_structure(std::mt19937& rng, Shape shape, int residues) {
  std::uniform_int_distribution<int> natoms(1, 40), small(1, 4);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float specials[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, FLT_MAX, -FLT_MAX, 1e19f};
  std::vector<Residue> rs(residues);
  if (shape == Shape::diagonal) {
    float t = 0;
    for (size_t r = 0; r < rs.size(); ++r) {
      rs[r].num = int(r) + 1;
      t += std::round(unit(rng) * 5000) / 1000;  // 0 to 5 A along each axis: ties, contacts
      rs[r].coords = {{t, t, t}};
    }
    return rs;
  }
  if (shape == Shape::x_line) {
    float t = 0;
    for (size_t r = 0; r < rs.size(); ++r) {
      rs[r].num = int(r) + 1;
      t += std::round(unit(rng) * 3000) / 1000;
      rs[r].coords = {{t, float(rng() % 3) * 0.5f, 0}};
    }
    if (!rs.empty())
      rs.back().coords = {{0, 9999.999f, 9999.999f}};
    return rs;
  }
  for (size_t r = 0; r < rs.size(); ++r) {
    rs[r].num = int(r) + 1;
    // Residues of 1-4 atoms half the time: more residue pairs.
    rs[r].coords.resize(rng() % 2 ? small(rng) : natoms(rng));
    // Where the residue's atoms gather.
    float cx = normal(rng) * 15, cy = normal(rng) * 15, cz = normal(rng) * 15;
    if (shape == Shape::groups) {  // groups 1000 A apart
      float g = float(rng() % 4) * 1000.0f;
      cx += g;
      cy -= g;
    }
    for (Coor3f& c : rs[r].coords) {
      switch (shape) {
      case Shape::dense:  // everything within a few angstrom, many coincident
        c = {float(rng() % 5) * 0.75f, float(rng() % 5) * 0.75f, unit(rng) * 3};
        break;
      case Shape::specials:
        c = {cx + normal(rng) * 2, cy + normal(rng) * 2, cz + normal(rng) * 2};
        if (rng() % 6 == 0)
          (rng() % 3 == 0 ? c.x : rng() % 2 ? c.y : c.z) = specials[rng() % std::size(specials)];
        break;
      case Shape::huge_twins:  // a second cluster at 1e30, where atoms coincide or nearly
        c = {cx + normal(rng) * 2, cy + normal(rng) * 2, cz + normal(rng) * 2};
        if (r % 3 == 0)
          c = {1e30f, rng() % 2 ? 1e30f : std::nextafter(1e30f, 0.0f), float(rng() % 4)};
        break;
      case Shape::two_clusters:
        c = {cx + normal(rng) * 2 + (r % 2 ? 1e7f : 0.0f), cy + normal(rng) * 2,
             cz + normal(rng) * 2};
        break;
      case Shape::nan_residues:
        c = {cx + normal(rng) * 2, cy + normal(rng) * 2, cz + normal(rng) * 2};
        if (r % 4 == 1)
          c = {NAN, NAN, NAN};
        else if (r % 4 == 2)
          c.y = rng() % 2 ? INFINITY : -INFINITY;
        break;
      default:
        c = {cx + normal(rng) * 2, cy + normal(rng) * 2, cz + normal(rng) * 2};
      }
      if (shape != Shape::specials && shape != Shape::huge_twins && shape != Shape::nan_residues)
        c = {std::round(c.x * 1000) / 1000, std::round(c.y * 1000) / 1000,
             std::round(c.z * 1000) / 1000};
    }
  }
  if (shape == Shape::far_atom && !rs.empty()) {
    const Coor3f far{9999.999f, 9999.999f, 9999.999f};
    rs.back().coords = {far};
    rs[rs.size() / 2].coords.push_back(far);  // a residue whose box spans the range
    rs[rs.size() / 2].coords.push_back({far.x, 0, 0});
  }
  return rs;
}

// Cutoffs that matter for rs: fixed ones (none passes, all pass, the
// largest distance a pair can have and either side of it), and the printed
// value of some of its distances, read back, with the doubles beside it.
std::vector<double> cutoffs_for(std::vector<double> d, std::mt19937& rng) {
  // Distances that can pass some cutoff here (not sqrt(1e11)).
  std::erase_if(d, [](double x) { return !(x < 1e5); });
  std::vector<double> cs = {0.0, -0.0, 1e-7, 0.5, 4.5, 8.0, 1e3,
                            316227.766016, 316227.766017, 316227.766018, 1e9, INFINITY};
  for (int k = 0; k < 4 && !d.empty(); ++k) {
    // A distance itself: when it printed rounded down, the pair passes
    // though it is not below the cutoff.
    const double at = d[rng() % d.size()];
    double printed = std::strtod(printf_text(at).c_str(), nullptr);
    cs.insert(cs.end(), {at, std::nextafter(at, 0.0), printed, std::nextafter(printed, 0.0),
                         std::nextafter(printed, INFINITY), printed + 5e-7, printed - 5e-7});
  }
  std::erase_if(cs, [](double c) { return c < 0; });  // refused: no cutoff keeps nothing by mistake
  return cs;
}

// The plain report, filtered as awk '$3 < cutoff' filters it.
std::string plain_filtered(const std::vector<Residue>& rs, double cutoff) {
  std::string out;
  for (size_t i = 0; i < rs.size(); ++i)
    for (size_t j = i + 1; j < rs.size(); ++j) {
      std::vector<plain::Atom> a, b;
      for (const Coor3f& c : rs[i].coords)
        a.push_back({c.x, c.y, c.z});
      for (const Coor3f& c : rs[j].coords)
        b.push_back({c.x, c.y, c.z});
      std::string d = printf_text(std::sqrt(plain::pair_minimum(a, b)));
      if (std::strtod(d.c_str(), nullptr) < cutoff)
        out += std::to_string(rs[i].num) + " " + std::to_string(rs[j].num) + " " + d + "\n";
    }
  return out;
}

std::string cut_report(const std::vector<Residue>& rs, double cutoff, unsigned threads,
                       Search search) {
  ReportOptions options;
  options.cutoff = cutoff;
  options.threads = threads;
  return captured([&](FILE* out) { write_report(rs, out, options, best_kernel(), true, search); });
}

// contacts must be pair_distances filtered by d < cutoff, in report order.
void expect_contacts(const std::vector<Residue>& rs, const std::vector<double>& d, double cutoff,
                     const Contacts& c) {
  const size_t n = rs.size();
  Contacts want;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j, ++k)
      if (d[k] < cutoff) {
        want.i.push_back(uint32_t(i));
        want.j.push_back(uint32_t(j));
        want.distance.push_back(d[k]);
      }
  ASSERT_EQ(c.i, want.i) << "cutoff " << cutoff;
  ASSERT_EQ(c.j, want.j) << "cutoff " << cutoff;
  ASSERT_EQ(c.distance.size(), want.distance.size());
  for (size_t q = 0; q < want.distance.size(); ++q)
    ASSERT_EQ(std::bit_cast<uint64_t>(c.distance[q]), std::bit_cast<uint64_t>(want.distance[q]));
}

std::vector<double> full_distances(const std::vector<Residue>& rs) {
  std::vector<double> d(rs.size() * (rs.size() - 1) / 2);
  write_distances(rs, d.data(), 1, best_kernel(), true);
  return d;
}

// ---------------------------------------------------------------------------
// The bound.

TEST(Spatial, BoundsAreConservativeInFloat) {
  // What the grid relies on: keep is above the square of every distance
  // that can pass, and atoms a reach apart in one coordinate square to keep
  // or more.
  std::mt19937_64 rng(1);
  std::vector<double> cutoffs = {1e-9, 1e-7, 1e-6, 0.5, 1, 3.8, 4.5, 8, 12.3456785, 100, 1e4,
                                 316227.76};
  for (int k = 0; k < 20000; ++k)
    cutoffs.push_back(double(rng() % 100000000) / 1e6);
  for (double c : cutoffs) {
    CutoffBound b = cutoff_bound(c);
    ASSERT_TRUE(b.indexable) << c;
    ASSERT_GE(std::sqrt(double(b.keep)), c + 1e-6 + std::fabs(c) * 1e-12) << c;
    ASSERT_GE(b.reach * b.reach, b.keep) << c;
    // A distance that passes either filter is below c + 5e-7 (its printed
    // value, within half a unit of the sixth decimal, is below c).
    const double above = c + 5e-7 + c * 1e-15;
    ASSERT_LT(above * above, double(b.keep)) << c;
  }
  // Not positive, NaN: nothing passes, and nothing is searched.
  for (double c : {0.0, -0.0, -4.5, double(NAN)}) {
    CutoffBound b = cutoff_bound(c);
    EXPECT_TRUE(b.indexable);
    EXPECT_EQ(b.keep, 0.0f);
  }
  // Beyond sqrt(1e11) every pair can pass: no index.
  for (double c : {316227.767, 1e6, double(INFINITY)})
    EXPECT_FALSE(cutoff_bound(c).indexable) << c;
}

TEST(Spatial, PairsOneReachApartAtEveryMagnitude) {
  // Two one-atom residues along one axis, at offsets where a float's unit is
  // from far below to far above the cutoff, with the second atom placed at
  // every float around the printed boundary: each report line is the full
  // search's, filtered.
  for (float base : {0.0f, -3.25f, 1000.125f, -65536.0f, 1e5f, 3e6f, 1.6e7f, 1e9f})
    for (double cutoff : {1e-6, 0.75, 4.5, 8.0, 100.0, 2000.0})
      for (int axis = 0; axis < 3; ++axis) {
        std::vector<Residue> rs;
        float far = float(base + cutoff);
        for (int step = -6; step <= 6; ++step) {
          float v = far;
          for (int s = 0; s < std::abs(step); ++s)
            v = std::nextafter(v, step < 0 ? -INFINITY : INFINITY);
          Coor3f a{0, 0, 0}, b{0, 0, 0};
          (&a.x)[axis] = base;
          (&b.x)[axis] = v;
          rs.push_back({int(rs.size()), {a}});
          rs.push_back({int(rs.size()), {b}});
        }
        for (unsigned threads : {1u, 3u})
          ASSERT_EQ(cut_report(rs, cutoff, threads, Search::indexed), plain_filtered(rs, cutoff))
              << "base " << base << " cutoff " << cutoff << " axis " << axis;
      }
}

// ---------------------------------------------------------------------------
// The sweep of every instruction set against the plain loops, on runs of
// every length from every offset (the vector forms' tails and the pads
// they read into), with NaN, infinite, huge and coincident atoms, minima
// equal to keep, and residues outside the range taken.

// An atom on a lattice of 1.5 A a third of the time (ties, and minima
// equal to keep), else with coordinates of three decimals, one in six of
// them special.
void awkward_atom(std::mt19937& rng, float& x, float& y, float& z) {
  static const float specials[] = {NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 1e30f, -1e19f,
                                   1e-40f, 0.0f, -0.0f};
  std::normal_distribution<float> normal(0.0f, 3.0f);
  const bool lattice = rng() % 3 == 0;
  for (float* c : {&x, &y, &z})
    *c = lattice            ? float(rng() % 4) * 1.5f
         : rng() % 6 == 0   ? specials[rng() % std::size(specials)]
                            : std::round(normal(rng) * 1000) / 1000;
}

TEST(Spatial, EverySweepKeepsWhatThePlainLoopsKeep) {
  std::mt19937 rng(5);
  constexpr size_t kAtoms = 200, kPad = 16;
  for (int round = 0; round < 3000; ++round) {
    // The index's arrays: atoms, then NaN pads.
    std::vector<float> x(kAtoms + kPad, NAN), y(kAtoms + kPad, NAN), z(kAtoms + kPad, NAN);
    std::vector<uint32_t> res(kAtoms + kPad, UINT32_MAX);
    const size_t nb = rng() % kAtoms + 1;
    for (size_t b = 0; b < nb; ++b) {
      awkward_atom(rng, x[b], y[b], z[b]);
      res[b] = uint32_t(rng() % 40);
    }
    const size_t na = rng() % 12;
    std::vector<float> ax(na), ay(na), az(na);
    for (size_t a = 0; a < na; ++a)
      awkward_atom(rng, ax[a], ay[a], az[a]);
    // Runs anywhere in the atoms, of any length (none, one, two vectors
    // and a bit), some overlapping.
    std::vector<uint32_t> runs;
    for (size_t r = rng() % 6; r > 0; --r) {
      const uint32_t p0 = uint32_t(rng() % (nb + 1));
      const uint32_t p1 = p0 + uint32_t(rng() % (nb - p0 + 1));
      runs.insert(runs.end(), {p0, p1});
    }
    // keep: a square of the lattice (exactly some s), or any float.
    const float keeps[] = {2.25f, 4.5f, 6.75f, 9.0f, 0.0f, FLT_MIN, 20.25f, 1e11f, FLT_MAX,
                           float(rng() % 100) / 8};
    const float keep = keeps[rng() % std::size(keeps)];
    const uint32_t lo = uint32_t(rng() % 40), span = uint32_t(rng() % 3 ? rng() % 41 : 0);
    size_t room = 16;
    for (size_t r = 0; r < runs.size(); r += 2)
      room += runs[r + 1] - runs[r];
    std::vector<uint32_t> want_res(room), got_res(room);
    std::vector<float> want_m(room), got_m(room);
    const size_t want =
        index_sweep_scalar(ax.data(), ay.data(), az.data(), ax.size(), x.data(), y.data(),
                           z.data(), res.data(), runs.data(), runs.size() / 2, keep, lo, span,
                           want_res.data(), want_m.data());
    for (const Isa& isa : runnable_isas()) {
      const size_t got = isa.sweep(ax.data(), ay.data(), az.data(), ax.size(), x.data(), y.data(),
                                   z.data(), res.data(), runs.data(), runs.size() / 2, keep, lo,
                                   span, got_res.data(), got_m.data());
      ASSERT_EQ(got, want) << isa.name << " round " << round;
      for (size_t k = 0; k < want; ++k) {
        ASSERT_EQ(got_res[k], want_res[k]) << isa.name << " round " << round;
        ASSERT_EQ(std::bit_cast<uint32_t>(got_m[k]), std::bit_cast<uint32_t>(want_m[k]))
            << isa.name << " round " << round;
      }
    }
  }
}

// The sweeps gather a row's candidates of the residues searched into
// batches of a few hundred atoms: rows whose boxes hold several batches of
// them, the residues before and after the row mixed in every cell, and
// chunks that begin and end inside a cell.
TEST(Spatial, RowsOfManyCandidatesAreTheRowsMinima) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<Residue> rs(700);
  for (size_t r = 0; r < rs.size(); ++r) {
    rs[r].num = int(r) + 1;
    rs[r].coords.resize(1 + rng() % 3);
    for (Coor3f& c : rs[r].coords)  // on a 0.001 A lattice in a 6 A cube: ties
      c = {std::round(unit(rng) * 6000) / 1000, std::round(unit(rng) * 6000) / 1000,
           std::round(unit(rng) * 6000) / 1000};
  }
  const Structure owned = structure_of(rs);
  AtomArrays atoms = arrays_of(owned);
  KernelScratch kernel(atoms);
  SpatialScratch scratch;
  const size_t n = atoms.residues();
  for (double cutoff : {1.0, 4.5})
    for (const Isa& isa : runnable_isas()) {
      SCOPED_TRACE(std::string(isa.name) + " cutoff " + std::to_string(cutoff));
      SpatialIndex index(atoms, cutoff, 1, isa);
      ASSERT_TRUE(index.usable());
      for (size_t i : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(350), n - 2}) {
        const float* m = kernel.pair_minima(best_kernel(), atoms, i);
        for (auto [j0, j1] : {std::pair{i + 1, n}, std::pair{i + 1, i + 2}, std::pair{i + 7, n - 3},
                              std::pair{i + 1, std::min(n, i + 300)}}) {
          if (j0 >= j1)
            continue;
          index.search(i, j0, j1, scratch);
          std::vector<Hit> want;
          for (size_t j = j0; j < j1; ++j)
            if (m[j] < index.keep())
              want.push_back({uint32_t(j), m[j]});
          ASSERT_EQ(scratch.hits.size(), want.size()) << "row " << i << " [" << j0 << ", " << j1 << ")";
          for (size_t q = 0; q < want.size(); ++q) {
            ASSERT_EQ(scratch.hits[q].j, want[q].j);
            ASSERT_EQ(std::bit_cast<uint32_t>(scratch.hits[q].m), std::bit_cast<uint32_t>(want[q].m));
          }
        }
      }
    }
}

// ---------------------------------------------------------------------------
// The index itself: each row's hits are exactly the residues whose kernel
// minimum is below keep, with that minimum, through every instruction
// set's sweep.

TEST(Spatial, HitsAreTheRowsMinimaBelowKeep) {
  std::mt19937 rng(2);
  for (Shape shape : kShapes)
    for (int round = 0; round < 12; ++round) {
      std::vector<Residue> rs = random_structure(rng, shape, 2 + round * 7);
      const Structure owned = structure_of(rs);
      AtomArrays atoms = arrays_of(owned);
      KernelScratch kernel(atoms);
      SpatialScratch scratch;
      for (double cutoff : {0.3, 2.0, 4.5, 8.0, 40.0}) {
        for (int k : {1, 2, 3})
        for (const Isa& isa : runnable_isas()) {
          SCOPED_TRACE(isa.name);
          SpatialIndex index(atoms, cutoff, k, isa);
          ASSERT_TRUE(index.usable());
          const size_t n = atoms.residues();
          for (size_t i = 0; i + 1 < n; ++i) {
            const float* m = kernel.pair_minima(best_kernel(), atoms, i);
            std::vector<Hit> want;
            for (size_t j = i + 1; j < n; ++j)
              if (m[j] < index.keep())
                want.push_back({uint32_t(j), m[j]});
            // The whole row, and the row cut in two.
            const size_t mid = i + 1 + (n - i - 1) / 2;
            index.search(i, i + 1, n, scratch);
            std::vector<Hit> got = scratch.hits;
            index.search(i, i + 1, mid, scratch);
            std::vector<Hit> halves = scratch.hits;
            index.search(i, mid, n, scratch);
            halves.insert(halves.end(), scratch.hits.begin(), scratch.hits.end());
            ASSERT_LE(got.size(), index.candidates(i));
            for (const std::vector<Hit>* g : {&got, &halves}) {
              ASSERT_EQ(g->size(), want.size()) << "shape " << int(shape) << " row " << i;
              for (size_t q = 0; q < want.size(); ++q) {
                ASSERT_EQ((*g)[q].j, want[q].j);
                ASSERT_EQ(std::bit_cast<uint32_t>((*g)[q].m), std::bit_cast<uint32_t>(want[q].m));
              }
            }
          }
        }
      }
    }
}

// The index built on several threads (each share of the atoms counted and
// each share of the cells filled on its own) is the one built on one: the
// same candidates and the same hits, bit for bit, for every row, on the
// dense and the sparse grid alike; on threads of its own or on those of
// one pool that builds each index in turn (as a run's stages share one).
TEST(Spatial, IndexBuiltOnThreadsIsTheOneBuiltOnOne) {
  std::mt19937 rng(7);
  Workers pool;
  for (Shape shape : kShapes)
    for (int round = 0; round < 4; ++round) {
      std::vector<Residue> rs = random_structure(rng, shape, 3 + round * 23);
      const Structure owned = structure_of(rs);
      const AtomArrays atoms = arrays_of(owned);
      const size_t n = atoms.residues();
      for (double cutoff : {0.3, 4.5, 40.0}) {
        const SpatialIndex one(atoms, cutoff, 1, best_isa(), 1);
        SpatialScratch s1, s2;
        for (unsigned threads : {2u, 5u, 16u})
        for (Workers* workers : {static_cast<Workers*>(nullptr), &pool}) {
          SCOPED_TRACE("shape " + std::to_string(int(shape)) + ", " + std::to_string(n) +
                       " residues, cutoff " + printf_text(cutoff) + ", " +
                       std::to_string(threads) + " threads" + (workers ? ", one pool" : ""));
          const SpatialIndex many(atoms, cutoff, 1, best_isa(), threads, workers);
          ASSERT_EQ(many.usable(), one.usable());
          ASSERT_EQ(many.bytes(), one.bytes());
          for (size_t i = 0; i + 1 < n; ++i) {
            ASSERT_EQ(many.candidates(i), one.candidates(i)) << "row " << i;
            // The whole row, and its second half (a chunk of a cut row
            // takes each cell's atoms of its residues, in file order).
            for (size_t j0 : {i + 1, i + 1 + (n - i - 1) / 2}) {
              one.search(i, j0, n, s1);
              many.search(i, j0, n, s2);
              ASSERT_EQ(s2.hits.size(), s1.hits.size()) << "row " << i;
              for (size_t q = 0; q < s1.hits.size(); ++q) {
                ASSERT_EQ(s2.hits[q].j, s1.hits[q].j) << "row " << i;
                ASSERT_EQ(std::bit_cast<uint32_t>(s2.hits[q].m),
                          std::bit_cast<uint32_t>(s1.hits[q].m)) << "row " << i;
              }
            }
          }
        }
      }
    }
}

// ---------------------------------------------------------------------------
// The cutoff paths as the library runs them.

TEST(Spatial, CutoffReportAndContactsAreTheFullSearchFiltered) {
  std::mt19937 rng(3);
  for (Shape shape : kShapes)
    for (int round = 0; round < 3; ++round) {
      std::vector<Residue> rs = random_structure(rng, shape, 1 + round * 30);
      SCOPED_TRACE("shape " + std::to_string(int(shape)) + ", " + std::to_string(rs.size()) +
                   " residues");
      const std::vector<double> d = full_distances(rs);
      for (double cutoff : cutoffs_for(d, rng)) {
        const std::string want = plain_filtered(rs, cutoff);
        for (unsigned threads : kThreadCounts) {
          for (Search search : {Search::best, Search::indexed})
            ASSERT_EQ(cut_report(rs, cutoff, threads, search), want)
                << "cutoff " << printf_text(cutoff) << ", " << threads << " threads";
          expect_contacts(rs, d, cutoff,
                          find_contacts(rs, cutoff, threads, best_kernel(), true, Search::indexed));
          expect_contacts(rs, d, cutoff, find_contacts(rs, cutoff, threads, best_kernel(), true));
        }
      }
    }
}

TEST(Spatial, LargeCutoffsGiveEveryPair) {
  // A cutoff beyond sqrt(1e11) keeps even the pairs of residues without a
  // finite atom, as the full search does.
  std::mt19937 rng(4);
  std::vector<Residue> rs = random_structure(rng, Shape::nan_residues, 30);
  const std::vector<double> d = full_distances(rs);
  for (double cutoff : {316227.767, 1e7}) {
    Contacts c = find_contacts(rs, cutoff, 3, best_kernel(), true);
    EXPECT_EQ(c.i.size(), d.size());
    expect_contacts(rs, d, cutoff, c);
    EXPECT_EQ(cut_report(rs, cutoff, 3, Search::best), plain_filtered(rs, cutoff));
  }
}

// ---------------------------------------------------------------------------
// A large assembly: a shipped entry tiled on a lattice, its copies touching.

std::vector<Residue> tiled_assembly(int per_side, float spacing) {
  std::vector<Residue> entry = test_support::residues_of(
      read_residues((std::string(VONTRAL_SOURCE_DIR) + "/tests/data/1hpv.pdb").c_str()).structure);
  std::vector<Residue> all;
  for (int a = 0; a < per_side; ++a)
    for (int b = 0; b < per_side; ++b)
      for (int c = 0; c < per_side; ++c)
        for (Residue r : entry) {
          for (Coor3f& p : r.coords)
            p = {p.x + a * spacing, p.y + b * spacing, p.z + c * spacing};
          r.num = int(all.size());
          all.push_back(std::move(r));
        }
  return all;
}

TEST(Spatial, LargeAssemblyMatchesTheFullSearch) {
  const std::vector<Residue> rs = tiled_assembly(4, 42.0f);
  size_t atoms = 0;
  for (const Residue& r : rs)
    atoms += r.coords.size();
  ASSERT_GT(atoms, 90000u);
  // One full search, at the largest cutoff: the others' pairs are among its.
  const Contacts full = find_contacts(rs, 8.0, 7, best_kernel(), true, Search::full);
  for (double cutoff : {4.5, 8.0}) {
    Contacts want;
    for (size_t q = 0; q < full.i.size(); ++q)
      if (full.distance[q] < cutoff) {
        want.i.push_back(full.i[q]);
        want.j.push_back(full.j[q]);
        want.distance.push_back(full.distance[q]);
      }
    const Contacts indexed = find_contacts(rs, cutoff, 7, best_kernel(), true);
    ASSERT_GT(indexed.i.size(), rs.size());
    ASSERT_EQ(indexed.i, want.i) << cutoff;
    ASSERT_EQ(indexed.j, want.j) << cutoff;
    ASSERT_EQ(indexed.distance, want.distance) << cutoff;
  }
  // The report's lines at 4.5: the full search's pairs whose printed
  // distance is below it.
  std::string want;
  for (size_t q = 0; q < full.i.size(); ++q) {
    const std::string d = printf_text(full.distance[q]);
    if (std::strtod(d.c_str(), nullptr) < 4.5)
      want += std::to_string(rs[full.i[q]].num) + " " + std::to_string(rs[full.j[q]].num) + " " +
              d + "\n";
  }
  for (unsigned threads : {1u, 3u})
    EXPECT_EQ(cut_report(rs, 4.5, threads, Search::best), want) << threads;
}

}  // namespace
