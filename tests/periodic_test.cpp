// Periodic boxes: the minimum image against a brute-force search of the
// lattice, on random boxes (orthorhombic, triclinic, skewed) and atoms in
// and out of the cell, through every instruction set, thread count and
// output.

#include <gtest/gtest.h>
#include <bit>

#include <cfloat>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "periodic.hpp"
#include "test_support.hpp"

namespace {

using test_support::captured;
using test_support::Residue;
using test_support::structure_of;
using vontral::Box;
using vontral::Cell;
using vontral::Structure;

// The documented arithmetic, written out: every lattice vector with
// coefficients in [-r, r], the image of b rounded once from double, the
// report's float formula, the minimum from 1e11.
double brute_minimum(const Structure& s, const Box& box, size_t i, size_t j, int r) {
  double m = 1e11;
  for (size_t a = s.residue_starts[i]; a < s.residue_starts[i + 1]; ++a)
    for (size_t b = s.residue_starts[j]; b < s.residue_starts[j + 1]; ++b)
      for (int n1 = -r; n1 <= r; ++n1)
        for (int n2 = -r; n2 <= r; ++n2)
          for (int n3 = -r; n3 <= r; ++n3) {
            double l[3];
            for (int d = 0; d < 3; ++d)
              l[d] = (n1 * double(box.a[d]) + n2 * double(box.b[d])) + n3 * double(box.c[d]);
            const float bx = float(double(s.x[b]) + l[0]);
            const float by = float(double(s.y[b]) + l[1]);
            const float bz = float(double(s.z[b]) + l[2]);
            const float dx = s.x[a] - bx, dy = s.y[a] - by, dz = s.z[a] - bz;
            const float sq = (dx * dx + dy * dy) + dz * dz;
            if (double(sq) < m)
              m = double(sq);
          }
  return std::sqrt(m);
}

std::vector<double> brute_distances(const Structure& s, const Box& box, int r) {
  std::vector<double> d;
  for (size_t i = 0; i < s.residues(); ++i)
    for (size_t j = i + 1; j < s.residues(); ++j)
      d.push_back(brute_minimum(s, box, i, j, r));
  return d;
}

// Boxes of the kinds MD and crystals have.
enum class Shape { orthorhombic, cell, reduced, skewed };

Box random_box(std::mt19937& rng, Shape shape) {
  std::uniform_real_distribution<double> edge(12, 30), unit(-0.5, 0.5), angle(60, 120);
  Box box;
  switch (shape) {
  case Shape::orthorhombic:
    return Box::of_cell({edge(rng), edge(rng), edge(rng)});
  case Shape::cell:
    for (;;) {  // angles that make a cell
      box = Box::of_cell({edge(rng), edge(rng), edge(rng), angle(rng), angle(rng), angle(rng)});
      if (box.valid())
        return box;
    }
  case Shape::reduced: {
    // Triclinic as MD engines keep it: a along x, b in the xy plane, each
    // off-diagonal at most half the diagonal before it.
    const double ax = edge(rng), by = edge(rng), cz = edge(rng);
    box.a[0] = float(ax);
    box.b[0] = float(ax * unit(rng));
    box.b[1] = float(by);
    box.c[0] = float(ax * unit(rng));
    box.c[1] = float(by * unit(rng));
    box.c[2] = float(cz);
    return box;
  }
  case Shape::skewed:
    for (;;) {  // far from reduced: off-diagonals up to twice the diagonal
      const double ax = edge(rng), by = edge(rng), cz = edge(rng);
      box = Box{};
      box.a[0] = float(ax);
      box.b[0] = float(ax * 4 * unit(rng));
      box.b[1] = float(by);
      box.c[0] = float(ax * 4 * unit(rng));
      box.c[1] = float(by * 4 * unit(rng));
      box.c[2] = float(cz);
      if (box.valid())
        return box;
    }
  }
  return box;
}

// Residues of 1 to 5 atoms (or fewest to most) at fractional coordinates in [lo, hi) of the
// box, rounded to the PDB's three decimals; `spread` residues scatter
// their atoms over the whole range, the others keep them within 2 A.
Structure random_residues(std::mt19937& rng, const Box& box, double lo, double hi,
                          int residues, int fewest = 1, int most = 5) {
  std::uniform_real_distribution<double> frac(lo, hi), near(-1.0, 1.0);
  std::uniform_int_distribution<int> natoms(fewest, most);
  std::vector<Residue> rs(residues);
  for (int r = 0; r < residues; ++r) {
    rs[r].num = r + 1;
    const bool spread = rng() % 8 == 0;
    double f[3] = {frac(rng), frac(rng), frac(rng)};
    for (int k = natoms(rng); k > 0; --k) {
      if (spread)
        f[0] = frac(rng), f[1] = frac(rng), f[2] = frac(rng);
      float p[3];
      for (int d = 0; d < 3; ++d) {
        const double x = f[0] * box.a[d] + f[1] * box.b[d] + f[2] * box.c[d] + (spread ? 0 : near(rng));
        p[d] = float(std::round(x * 1000) / 1000);
      }
      rs[r].coords.push_back({p[0], p[1], p[2]});
    }
  }
  return structure_of(rs);
}

// Without `copies`, every image a pair at a time, as a structure too large
// for the translated copies takes them.
std::vector<double> distances_with(const Structure& s, const Box& box,
                                   vontral::detail::PairKernel kernel, unsigned threads,
                                   bool copies = true) {
  const size_t n = s.residues();
  std::vector<double> out(n * (n - 1) / 2);
  vontral::ReportOptions options;
  options.threads = threads;
  options.box = box;
  vontral::detail::write_distances(s, out, options,
                                   {kernel, true, vontral::detail::Search::best, 16, copies});
  return out;
}

// Atoms in the cell, in boxes MD engines keep: the 27 neighbouring images
// hold every minimum.  Atoms far out of the cell and skewed boxes need
// more of the lattice: the brute force then goes far enough out that
// nothing beyond it can be nearer.
TEST(Periodic, DistancesAreTheMinimumOverTheLattice) {
  struct Case {
    Shape shape;
    double lo, hi;  // fractional coordinates of the atoms
    int reach;      // the brute force's lattice coefficients
  } cases[] = {
      {Shape::orthorhombic, 0, 1, 1}, {Shape::cell, 0, 1, 1},      {Shape::reduced, 0, 1, 1},
      {Shape::orthorhombic, -2, 3, 6}, {Shape::cell, -1.5, 2.5, 6}, {Shape::reduced, -2, 3, 6},
      {Shape::skewed, 0, 1, 5},       {Shape::skewed, -1, 2, 8},
  };
  std::mt19937 rng(16);
  for (const Case& c : cases)
    for (int trial = 0; trial < 6; ++trial) {
      const Box box = random_box(rng, c.shape);
      const Structure s = random_residues(rng, box, c.lo, c.hi, 14);
      const std::vector<double> want = brute_distances(s, box, c.reach);
      for (const vontral::detail::Isa& k : vontral::detail::runnable_isas())
        for (unsigned threads : {1u, 3u}) {
          const std::vector<double> got = distances_with(s, box, k.kernel, threads);
          ASSERT_EQ(got, want) << "shape " << int(c.shape) << " trial " << trial << " kernel "
                               << k.name << " threads " << threads;
        }
    }
}

// The pairs measured a cube vector at a time, against the atoms' translated
// copies: the dodecahedron's two forms (square and hexagon in xy),
// triclinic cells, atoms in the cell and unwrapped far out of it, residues
// of more atoms than a vector holds (the kernel's tails past a run's end)
// and enough of them for runs of consecutive residues, one thread and
// several; and the same pairs a pair at a time, without the copies.
TEST(Periodic, TheCubesCopiesTakeTheMinimumOverTheLattice) {
  struct Case {
    const char* name;
    Shape shape;     // for a random box, unless a dodecahedron
    double square;   // the dodecahedron's edge; its gamma 90 (else 60) if `hexagon` is false
    bool hexagon;
    double lo, hi;   // fractional coordinates of the atoms
    int fewest, most, residues, reach;
  } cases[] = {
      {"dodecahedron square", Shape::orthorhombic, 24, false, 0, 1, 1, 20, 24, 2},
      {"dodecahedron hexagon", Shape::orthorhombic, 24, true, 0, 1, 1, 20, 24, 2},
      {"dodecahedron wide residues", Shape::orthorhombic, 22, false, 0.1, 0.9, 17, 24, 12, 2},
      {"orthorhombic wide residues", Shape::orthorhombic, 0, false, 0, 1, 17, 40, 12, 1},
      {"triclinic cell", Shape::cell, 0, false, 0, 1, 1, 20, 24, 2},
      {"reduced triclinic", Shape::reduced, 0, false, 0, 1, 1, 20, 24, 2},
      {"dodecahedron unwrapped", Shape::orthorhombic, 24, true, -1.5, 2.5, 1, 18, 16, 5},
      {"reduced unwrapped", Shape::reduced, 0, false, -2, 3, 1, 18, 16, 6},
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    const double a = c.square;
    const Box box = a > 0 ? Box::of_cell({a, a, a, 60, 60, c.hexagon ? 60.0 : 90.0})
                          : random_box(rng, c.shape);
    const Structure s = random_residues(rng, box, c.lo, c.hi, c.residues, c.fewest, c.most);
    const std::vector<double> want = brute_distances(s, box, c.reach);
    for (const vontral::detail::Isa& k : vontral::detail::runnable_isas())
      for (unsigned threads : {1u, 4u})
        for (bool copies : {true, false})
          ASSERT_EQ(distances_with(s, box, k.kernel, threads, copies), want)
              << c.name << " kernel " << k.name << " threads " << threads << " copies "
              << copies;
  }
}

// A pair whose nearest image is through the last of the cube vectors
// within its reach (-a, -b, then -a - b): residue 2's first atom is
// nearest through -a, 9.85 A away, its second through -a - b, 4.24 A away.
TEST(Periodic, TheNearestImageIsNotTheFirstWithinReach) {
  const Structure s = structure_of({{1, {{1, 1, 10}}}, {2, {{17, 10, 10}, {18, 18, 10}}}});
  const Box box = Box::of_cell({20, 20, 60});  // no image through c within reach
  const std::vector<double> want = brute_distances(s, box, 1);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_NEAR(want[0], std::sqrt(18.0), 1e-6);
  for (const vontral::detail::Isa& k : vontral::detail::runnable_isas())
    for (unsigned threads : {1u, 2u})
      for (bool copies : {true, false})
        EXPECT_EQ(distances_with(s, box, k.kernel, threads, copies), want) << k.name;
}

// The report's lines, its cutoff paths and the closest atoms take the
// same minima: the report against the numbers, contacts against the
// brute force's filter at and beside half the shortest height.
TEST(Periodic, ReportAndContactsAgreeWithTheBruteForce) {
  std::mt19937 rng(17);
  for (Shape shape : {Shape::orthorhombic, Shape::reduced, Shape::cell}) {
    const Box box = random_box(rng, shape);
    const Structure s = random_residues(rng, box, -1, 2, 30);
    const std::vector<double> want = brute_distances(s, box, 5);
    const double half = box.shortest_height() / 2;
    vontral::ReportOptions options;
    options.box = box;
    std::string lines;
    size_t k = 0;
    for (size_t i = 0; i < s.residues(); ++i)
      for (size_t j = i + 1; j < s.residues(); ++j, ++k) {
        char line[100];
        std::snprintf(line, sizeof line, "%d %d %f\n", s.residue_numbers[i], s.residue_numbers[j],
                      want[k]);
        lines += line;
      }
    EXPECT_EQ(captured([&](FILE* out) { vontral::print_pair_distances(s, out, options); }), lines);
    for (double cutoff : {half, std::nextafter(half, 0.0), 4.5}) {
      options.cutoff = cutoff;
      options.cutoff_rule = vontral::CutoffRule::exact;
      const vontral::Contacts c = vontral::contacts(s, options);
      std::vector<double> expected, found(c.distance);
      for (double d : want)
        if (d < cutoff)
          expected.push_back(d);
      EXPECT_EQ(found, expected) << "cutoff " << cutoff;
      EXPECT_GT(found.size(), 0u);
    }
    // Above half the shortest height a pair could have two images within
    // the cutoff: refused, the report and contacts alike.
    options.cutoff = std::nextafter(half, INFINITY);
    EXPECT_THROW(vontral::contacts(s, options), std::invalid_argument);
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    EXPECT_THROW(vontral::print_pair_distances(s, sink, options), std::invalid_argument);
    std::fclose(sink);
  }
}

// Cutoffs in a box go through the spatial index over the atoms and the
// images of their residues near them: the same pairs and distances as the
// search of every pair, whatever the threads and the cutting of rows,
// with atoms in and out of the cell, and in a box too small for the
// images (which the search of every pair then takes).
TEST(Periodic, TheIndexFindsWhatTheFullSearchFinds) {
  std::mt19937 rng(18);
  using vontral::detail::Search;
  struct Case {
    Shape shape;
    double lo, hi;
  } cases[] = {{Shape::orthorhombic, 0, 1}, {Shape::reduced, -1, 2}, {Shape::cell, 0.2, 0.6},
               {Shape::skewed, -3, 4}};
  for (const Case& c : cases)
    for (int trial = 0; trial < 3; ++trial) {
      const Box box = random_box(rng, c.shape);
      const Structure s = random_residues(rng, box, c.lo, c.hi, 150);
      const double half = box.shortest_height() / 2;
      for (double cutoff : {std::min(3.0, half), std::min(6.5, half), half}) {
        vontral::ReportOptions options;
        options.box = box;
        options.cutoff = cutoff;
        const vontral::Contacts want = vontral::detail::find_contacts(
            s, options, {vontral::detail::best_kernel(), true, Search::full, 0});
        const std::string text = captured([&](FILE* out) {
          vontral::detail::write_report(s, out, options,
                                        {vontral::detail::best_kernel(), true, Search::full, 0});
        });
        for (const vontral::detail::Isa& isa : vontral::detail::runnable_isas())
        for (unsigned threads : {1u, 3u})
          for (size_t chunk : {size_t(0), size_t(40)}) {
            options.threads = threads;
            const vontral::detail::Engine indexed{isa.kernel, true, Search::indexed, chunk};
            const vontral::Contacts got = vontral::detail::find_contacts(s, options, indexed);
            EXPECT_EQ(got.i, want.i) << "shape " << int(c.shape) << " cutoff " << cutoff << " "
                                     << isa.name;
            EXPECT_EQ(got.j, want.j);
            EXPECT_EQ(got.distance, want.distance);
            EXPECT_EQ(captured([&](FILE* out) {
                        vontral::detail::write_report(s, out, options, indexed);
                      }),
                      text);
          }
      }
    }
}

// Residues of random_residues() in the cell, each translated whole by its
// own lattice vector of coefficients in [-spread, spread], as a trajectory
// unwrapped to keep its molecules whole has them; rounded to three
// decimals again.
Structure unwrapped(std::mt19937& rng, const Box& box, int residues, int spread) {
  const Structure cell = random_residues(rng, box, 0, 1, residues);
  std::uniform_int_distribution<int> coefficient(-spread, spread);
  std::vector<Residue> rs = test_support::residues_of(cell);
  for (Residue& r : rs) {
    const int n[3] = {coefficient(rng), coefficient(rng), coefficient(rng)};
    double l[3];
    for (int d = 0; d < 3; ++d)
      l[d] = n[0] * double(box.a[d]) + n[1] * double(box.b[d]) + n[2] * double(box.c[d]);
    for (vontral::Coor3f& c : r.coords) {
      c.x = float(std::round((c.x + l[0]) * 1000) / 1000);
      c.y = float(std::round((c.y + l[1]) * 1000) / 1000);
      c.z = float(std::round((c.z + l[2]) * 1000) / 1000);
    }
  }
  return structure_of(rs);
}

// Coordinates spread over several cells: the index bins the residues moved
// into the cell, and takes the same contacts as the brute force over the
// lattice, in orthorhombic, triclinic and rhombic dodecahedral boxes and
// one whose a is not along x; the report's lines are those of the search
// of every pair.  Atoms in the cell leave every residue where it is.
TEST(Periodic, UnwrappedCoordinatesTakeTheIndexOfTheCell) {
  using vontral::detail::Search;
  std::mt19937 rng(20);
  struct Case {
    const char* name;
    Box box;
  } cases[] = {
      {"orthorhombic", Box::of_cell({17, 21, 26})},
      {"triclinic", Box::of_cell({18, 22, 25, 75, 100, 110})},
      {"dodecahedron", Box::of_cell({24, 24, 24, 60, 60, 90})},
      {"dodecahedron, hexagonal", Box::of_cell({24, 24, 24, 60, 60, 60})},
      {"reduced", random_box(rng, Shape::reduced)},
      {"rotated", Box{{20, 5, 0}, {-4, 18, 3}, {1, -2, 22}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.box.valid()) << c.name;
    const double cutoff = std::min(6.5, c.box.shortest_height() / 2);
    for (int spread : {0, 2}) {
      const Structure s = unwrapped(rng, c.box, 80, spread);
      const vontral::detail::Lattice lattice(c.box);
      vontral::detail::Ghosts ghosts;
      ASSERT_TRUE(ghosts.build(vontral::detail::arrays_of(s), lattice, cutoff, 1 << 22));
      EXPECT_EQ(ghosts.shift.empty(), spread == 0) << c.name;
      const std::vector<double> all = brute_distances(s, c.box, 2 * spread + 2);
      std::vector<double> want;
      for (double d : all)
        if (d < cutoff)
          want.push_back(d);
      ASSERT_GT(want.size(), 20u) << c.name;
      vontral::ReportOptions options;
      options.box = c.box;
      options.cutoff = cutoff;
      const std::string text = captured([&](FILE* out) {
        vontral::detail::write_report(s, out, options,
                                      {vontral::detail::best_kernel(), true, Search::full, 0});
      });
      for (const vontral::detail::Isa& isa : vontral::detail::runnable_isas())
        for (unsigned threads : {1u, 3u})
          for (size_t chunk : {size_t(0), size_t(40)}) {
            options.threads = threads;
            options.cutoff_rule = vontral::CutoffRule::exact;
            const vontral::detail::Engine indexed{isa.kernel, true, Search::indexed, chunk};
            const vontral::Contacts got = vontral::detail::find_contacts(s, options, indexed);
            EXPECT_EQ(got.distance, want) << c.name << " spread " << spread << " " << isa.name
                                          << " threads " << threads << " chunk " << chunk;
            options.cutoff_rule = vontral::CutoffRule::printed;
            EXPECT_EQ(captured([&](FILE* out) {
                        vontral::detail::write_report(s, out, options, indexed);
                      }),
                      text)
                << c.name << " spread " << spread;
          }
    }
  }
}

// The first test of a row, of every instruction set, against the plain
// loop (the pairs it leaves, in order, and their masks): rows of every
// length (the vector forms' tails and blocks), centers in and
// far out of the cell, huge, infinite and NaN, minima from 0 to beyond
// 1e11, NaN and infinite, residues without a finite atom.
TEST(Periodic, EveryRowTestSkipsWhatThePlainLoopSkips) {
  std::mt19937 rng(19);
  std::uniform_real_distribution<double> frac(-3, 4);
  const double specials[] = {NAN, INFINITY, -INFINITY, 1e30, -1e19, 0.0, -0.0};
  const float minima[] = {0.0f, 1e-30f, 1.0f, 20.25f, 1e11f, 2e11f, FLT_MAX, INFINITY, NAN};
  for (Shape shape : {Shape::orthorhombic, Shape::cell, Shape::reduced, Shape::skewed})
    for (int round = 0; round < 300; ++round) {
      const Box box = random_box(rng, shape);
      const vontral::detail::Lattice lattice(box);
      // Every third round the row's residues lie close together, as a
      // chain's do, so that most pairs are settled eight at a time.
      const bool close = round % 3 == 2;
      auto coordinate = [&](int d) {
        if (rng() % (close ? 200 : 12) == 0)
          return specials[rng() % std::size(specials)];
        const double f[3] = {frac(rng), frac(rng), frac(rng)};
        const double scale = close ? 0.02 : 1;
        return scale * (f[0] * box.a[d] + f[1] * box.b[d] + f[2] * box.c[d]);
      };
      const size_t n = rng() % 70;
      std::vector<double> cx(n), cy(n), cz(n), rad(n);
      std::vector<float> m(n);
      for (size_t k = 0; k < n; ++k) {
        cx[k] = coordinate(0);
        cy[k] = coordinate(1);
        cz[k] = coordinate(2);
        rad[k] = rng() % 10 == 0 ? -1.0 : rng() % 2 ? 0.0 : frac(rng) + 3;
        if (close)  // small minima, a few of the special ones
          m[k] = rng() % 20 ? float(frac(rng) * frac(rng)) : minima[rng() % std::size(minima)];
        else
          m[k] = rng() % 3 ? minima[rng() % std::size(minima)] : float(frac(rng) * frac(rng) * 10);
      }
      std::vector<double> fx(n), fy(n), fz(n);
      for (size_t k = 0; k < n; ++k) {
        const double c[3] = {cx[k], cy[k], cz[k]};
        double f[3];
        lattice.fractional(c, f);
        fx[k] = f[0], fy[k] = f[1], fz[k] = f[2];
      }
      const double ci[3] = {coordinate(0), coordinate(1), coordinate(2)};
      double fi[3];
      lattice.fractional(ci, fi);
      const vontral::detail::RowBound row{ci[0],     ci[1],     ci[2],
                                          rng() % 2 ? 0.0 : frac(rng) + 3,
                                          4e-7 * (1 + 100),
                                          lattice,   {fi[0], fi[1], fi[2]},
                                          fx.data(), fy.data(), fz.data()};
      // The pairs left and their masks; the scratch and the room past the
      // count filled with what no row test writes.
      std::vector<uint32_t> want(n), got(n);
      std::vector<uint64_t> want_mask(n), mask(n), code(n);
      std::vector<double> work(5 * n);
      const size_t want_count = vontral::detail::row_room_scalar(
          row, n, cx.data(), cy.data(), cz.data(), rad.data(), m.data(), want.data(),
          want_mask.data(), code.data(), work.data());
      want.resize(want_count);
      want_mask.resize(want_count);
      for (const vontral::detail::Isa& isa : vontral::detail::runnable_isas()) {
        std::fill(got.begin(), got.end(), UINT32_MAX);
        std::fill(mask.begin(), mask.end(), ~uint64_t(0));
        std::fill(code.begin(), code.end(), ~uint64_t(0));
        std::fill(work.begin(), work.end(), NAN);
        const size_t count =
            isa.row_room(row, n, cx.data(), cy.data(), cz.data(), rad.data(), m.data(),
                         got.data(), mask.data(), code.data(), work.data());
        ASSERT_EQ(count, want_count) << isa.name << " shape " << int(shape) << " round " << round;
        ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + count), want)
            << isa.name << " shape " << int(shape) << " round " << round;
        ASSERT_EQ(std::vector<uint64_t>(mask.begin(), mask.begin() + count), want_mask)
            << isa.name << " shape " << int(shape) << " round " << round;
      }
    }
}

// The copies' translation of every instruction set against the plain
// loop, bit for bit (a NaN as any NaN: which operand's payload an add
// keeps is the compiler's choice): runs of every length (the vector
// forms' tails), coordinates and vectors small, large, negative, infinite
// and NaN.
TEST(Periodic, EveryShiftRoundsAsTheImagesAre) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> coordinate(-500, 500);
  const float unusual[] = {NAN, INFINITY, -INFINITY, 3e38f, -0.0f, 1e-40f};
  const double vectors[] = {0.0, 61.25, -61.25, 1e-7, 3e38, -1e300, INFINITY, NAN};
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 90;
    std::vector<float> in(n);
    for (float& x : in)
      x = rng() % 10 == 0 ? unusual[rng() % std::size(unusual)] : coordinate(rng);
    const double l = rng() % 2 ? vectors[rng() % std::size(vectors)] : double(coordinate(rng)) / 3;
    std::vector<float> want(n);
    vontral::detail::shift_scalar(in.data(), n, l, want.data());
    auto same = [](float a, float b) {
      return std::isnan(a) ? std::isnan(b)
                           : std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    };
    for (size_t b = 0; b < n; ++b)
      ASSERT_TRUE(same(want[b], vontral::detail::image(in[b], l))) << b;
    for (const vontral::detail::Isa& isa : vontral::detail::runnable_isas()) {
      std::vector<float> got(n + 1, 7.0f);
      isa.shift(in.data(), n, l, got.data());
      ASSERT_EQ(got[n], 7.0f) << isa.name << " wrote past the end";
      for (size_t b = 0; b < n; ++b)
        ASSERT_TRUE(same(got[b], want[b])) << isa.name << " round " << round << " at " << b;
    }
  }
}

// Two atoms 1 A apart through the x face of a 30 A box, 29 A apart in it.
TEST(Periodic, APairCloseOnlyAcrossTheEdge) {
  const Structure s = structure_of({{1, {{0.5f, 5, 5}}}, {2, {{29.5f, 5, 5}}}, {3, {{15, 5, 5}}}});
  vontral::ReportOptions options;
  EXPECT_EQ(captured([&](FILE* out) { vontral::print_pair_distances(s, out, options); }),
            "1 2 29.000000\n1 3 14.500000\n2 3 14.500000\n");
  options.box = Box::of_cell({30, 30, 30});
  EXPECT_EQ(captured([&](FILE* out) { vontral::print_pair_distances(s, out, options); }),
            "1 2 1.000000\n1 3 14.500000\n2 3 14.500000\n");
  options.cutoff = 2;
  EXPECT_EQ(captured([&](FILE* out) { vontral::print_pair_distances(s, out, options); }),
            "1 2 1.000000\n");
  // The same in a box taken from each structure's own cell.
  Structure with_cell = s;
  with_cell.cell = {30, 30, 30};
  options.box.reset();
  options.box_from_cell = true;
  EXPECT_EQ(vontral::contacts(with_cell, options).distance, std::vector<double>{1.0});
  EXPECT_THROW(vontral::contacts(s, options), std::invalid_argument);  // no cell
}

// Each pair's closest atoms are the first atom pair, in file order, that
// reaches its minimum through some image; NaN atoms never do.
TEST(Periodic, ClosestAtomsAndUnmeasurableAtoms) {
  const Structure s = structure_of({{1, {{NAN, 0, 0}, {0.5f, 5, 5}, {0.5f, 9, 5}}},
                                    {2, {{29.5f, 9, 5}, {29.5f, 5, 5}, {INFINITY, 1, 1}}},
                                    {3, {{NAN, NAN, NAN}}}});
  Structure named = s;
  for (size_t a = 0; a < s.atoms(); ++a) {
    std::string name = "A";
    name += std::to_string(a);
    named.atom_names.push_back(vontral::AtomName::of(name));
    named.serials.push_back(int32_t(a + 1));
  }
  vontral::ReportOptions options;
  options.box = Box::of_cell({30, 30, 30});
  options.closest_atoms = true;
  EXPECT_EQ(captured([&](FILE* out) { vontral::print_pair_distances(named, out, options); }),
            "1 2 1.000000 A1:2 A4:5\n1 3 316227.766017 - -\n2 3 316227.766017 - -\n");
}

TEST(Periodic, BoxesOfCells) {
  const Box cube = Box::of_cell({10, 20, 30});
  const Box want{{10, 0, 0}, {0, 20, 0}, {0, 0, 30}};  // right angles give exact zeros
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(cube.a[d], want.a[d]);
    EXPECT_EQ(cube.b[d], want.b[d]);
    EXPECT_EQ(cube.c[d], want.c[d]);
  }
  EXPECT_DOUBLE_EQ(cube.shortest_height(), 10);
  // A rhombic dodecahedron as MD engines write it: every height equal.
  const Box dodecahedron = Box::of_cell({50, 50, 50, 60, 60, 90});
  EXPECT_TRUE(dodecahedron.valid());
  EXPECT_NEAR(dodecahedron.shortest_height(), 50 / std::sqrt(2.0), 1e-4);
  struct Bad {
    Cell cell;
    const char* why;
  } bad[] = {
      {{10, 10, 10, 10, 10, 170}, "no such cell"},
      {{10, 10, 10, 90, 90, 179}, "too flat"},
      {{10, NAN, 10}, "not a number"},
      {{10, 10, 0}, "no volume"},
  };
  for (const Bad& b : bad)
    EXPECT_FALSE(Box::of_cell(b.cell).valid()) << b.why;
  Structure s = structure_of({{1, {{0, 0, 0}}}, {2, {{1, 1, 1}}}});
  vontral::ReportOptions options;
  options.box = Box::of_cell(bad[0].cell);
  std::vector<double> out(1);
  EXPECT_THROW(vontral::pair_distances(s, out, options), std::invalid_argument);
  // Float32 coordinates 10^8 out are 8 apart: no image can be placed in a
  // 20 A cell (and the search would visit millions of lattice vectors).
  const Structure far = structure_of({{1, {{6.7e7f, 5, 5}}}, {2, {{19.5f, 5, 5}}}});
  options.box = Box::of_cell({20, 20, 20});
  EXPECT_THROW(vontral::pair_distances(far, out, options), std::invalid_argument);
  options.box = Box::of_cell({2000, 2000, 2000});
  EXPECT_NO_THROW(vontral::pair_distances(far, out, options));
}

}  // namespace
