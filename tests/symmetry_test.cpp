// Crystal symmetry: the contacts with the mates of a space group against a
// brute force over every operator and translation, to the bit; the space
// group as the readers take it; the refusals and the symmetry codes.

#include <gtest/gtest.h>

#include <gemmi/symmetry.hpp>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "symmetry.hpp"
#include "vontral/vontral.hpp"

namespace {

using vontral::Cell;
using vontral::Mates;
using vontral::Structure;

// Residues of `per` atoms at random in a box of `size` A from `origin`.
Structure random_structure(uint32_t seed, size_t residues, size_t per, float origin, float size,
                           const Cell& cell, const std::string& group) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(origin, origin + size);
  Structure s;
  for (size_t r = 0; r < residues; ++r) {
    // Separate declarators are evaluated left to right, so the draws keep a fixed order and a seed
    // gives the same structure on every run with one standard library.
    const float cx = u(rng), cy = u(rng), cz = u(rng);
    std::uniform_real_distribution<float> near(-2.5f, 2.5f);
    for (size_t a = 0; a < per; ++a) {
      // Each coordinate strays up to 2.5 A from the residue's centre, so atoms can lie that far
      // outside the box.
      s.x.push_back(cx + near(rng));
      s.y.push_back(cy + near(rng));
      s.z.push_back(cz + near(rng));
    }
    // Pushes the end of the residue, one past its last atom. Residue r is read below as starts[r]
    // to starts[r + 1], so the leading 0 has to be there in a fresh Structure.
    s.residue_starts.push_back(s.x.size());
    s.residue_numbers.push_back(int32_t(r + 1));
  }
  s.cell = cell;
  s.space_group = group;
  return s;
}

// Squared distance in float. The grouping of the sum is part of the test: another order could
// round differently in the last bit, and the results are compared for equality.
float dist2(float ax, float ay, float az, float bx, float by, float bz) {
  const float dx = ax - bx, dy = ay - by, dz = az - bz;
  return (dx * dx + dy * dy) + dz * dz;
}

// Every pair of the brute force: (i, j, op from 0, n) -> float minimum,
// the image of each atom by the formula of the public header, written out
// again here.
using Key = std::tuple<uint32_t, uint32_t, uint32_t, int, int, int>;
// Tries each operator with every translation from -reach to reach along each axis, 7 * 7 * 7 = 343
// per operator for reach 3. The values are squared distances; the root is taken only for the
// cutoff. The group must be one gemmi knows, as the lookup is used unchecked.
std::map<Key, float> brute_force(const Structure& s, double cutoff, int reach) {
  const Cell& c = s.cell;
  // Right angles are special-cased because cos(M_PI / 2) comes out near 6e-17 instead of 0, which
  // would leak tiny off-diagonal terms into the matrices.
  auto cosd = [](double d) { return d == 90 ? 0.0 : std::cos(d * (M_PI / 180)); };
  auto sind = [](double d) { return d == 90 ? 1.0 : std::sin(d * (M_PI / 180)); };
  const double ca = cosd(c.alpha), cb = cosd(c.beta), cg = cosd(c.gamma), sg = sind(c.gamma);
  const double cy = (ca - cb * cg) / sg;
  // Fractional to Cartesian, upper triangular: a lies along x and b in the xy plane.
  const double M[3][3] = {{c.a, c.b * cg, c.c * cb},
                          {0, c.b * sg, c.c * cy},
                          {0, 0, c.c * std::sqrt((1 - cb * cb) - cy * cy)}};
  // The inverse of M, Cartesian to fractional, in closed form since M is triangular; the terms
  // below the diagonal are zero and left out.
  const double F00 = 1 / M[0][0], F01 = -M[0][1] / (M[0][0] * M[1][1]),
               F02 = (M[0][1] * M[1][2] - M[0][2] * M[1][1]) / ((M[0][0] * M[1][1]) * M[2][2]),
               F11 = 1 / M[1][1], F12 = -M[1][2] / (M[1][1] * M[2][2]), F22 = 1 / M[2][2];
  // The angles let gemmi choose between the hexagonal and rhombohedral settings of a name such as
  // "R 3"; the 81 degree cell below needs the latter.
  const gemmi::SpaceGroup* sg_ = gemmi::find_spacegroup_by_name(s.space_group, c.alpha, c.gamma);
  std::vector<gemmi::Op> ops;
  // Iteration includes the centring operators, so C 1 2 1 yields four. The position in this list
  // is the op of the Key, so its order must match the library's numbering.
  for (gemmi::Op op : sg_->operations())
    ops.push_back(op);
  // Of a residue and its own image: the first in code order of (k, n) and
  // its inverse.
  auto first_of_pair = [&](size_t k, const int n[3]) {
    const gemmi::Op inv = ops[k].inverse();
    for (size_t q = 0; q < ops.size(); ++q) {
      // In a centred group several operators share a rotation, so a match here still has to pass
      // the translation test below.
      if (ops[q].rot != inv.rot)
        continue;
      int m[3];
      bool same = true;
      for (int d = 0; d < 3; ++d) {
        same &= (inv.tran[d] - ops[q].tran[d]) % 24 == 0;
        // The inverse of Rx + t + n shifts by -R'n on top of its own translation, R' being the
        // inverse rotation. What remains after taking off the listed operator's translation is
        // whole cells; gemmi counts in 24ths.
        m[d] = (inv.tran[d] - ops[q].tran[d]) / 24;
        for (int e = 0; e < 3; ++e)
          m[d] -= inv.rot[d][e] / 24 * n[e];
      }
      if (same)
        return std::make_tuple(k, n[0], n[1], n[2]) <= std::make_tuple(q, m[0], m[1], m[2]);
    }
    // A group contains the inverse of each of its operators, so getting here means the matching
    // above is broken.
    ADD_FAILURE() << "no inverse";
    return false;
  };
  std::map<Key, float> out;
  const size_t residues = s.residues();
  for (size_t k = 0; k < ops.size(); ++k)
    for (int p = -reach; p <= reach; ++p)
      for (int q = -reach; q <= reach; ++q)
        for (int t = -reach; t <= reach; ++t) {
          const int n[3] = {p, q, t};
          // Relies on the identity being first in gemmi's list. This case uses the input
          // coordinates directly, as a trip through fractional space could change their last bits.
          const bool itself = k == 0 && p == 0 && q == 0 && t == 0;
          std::vector<float> ix(s.atoms()), iy(s.atoms()), iz(s.atoms());
          for (size_t b = 0; b < s.atoms(); ++b) {
            const double x = s.x[b], y = s.y[b], z = s.z[b];
            const double f[3] = {(F00 * x + F01 * y) + F02 * z, F11 * y + F12 * z, F22 * z};
            double g[3];
            // The cell shift joins the translation as an integer before the one division: a
            // half-cell translation is 12, and with n = 1 it gives 36 / 24 = 1.5.
            for (int d = 0; d < 3; ++d)
              g[d] = ((double(ops[k].rot[d][0] / 24) * f[0] + double(ops[k].rot[d][1] / 24) * f[1]) +
                      double(ops[k].rot[d][2] / 24) * f[2]) +
                     double(ops[k].tran[d] + 24 * n[d]) / 24;
            // Images are rounded to float before any distance is taken, so that rounding is part
            // of the expected value.
            ix[b] = float((M[0][0] * g[0] + M[0][1] * g[1]) + M[0][2] * g[2]);
            iy[b] = float(M[1][1] * g[1] + M[1][2] * g[2]);
            iz[b] = float(M[2][2] * g[2]);
          }
          // Starting j at i loses nothing: a contact of j with an image of i is the contact of i
          // with the inverse image of j.
          for (size_t i = 0; i < residues; ++i)
            for (size_t j = i; j < residues; ++j) {
              if (i == j && (itself || !first_of_pair(k, n)))
                continue;
              double m = 1e11;
              for (size_t a = s.residue_starts[i]; a < s.residue_starts[i + 1]; ++a)
                for (size_t b = s.residue_starts[j]; b < s.residue_starts[j + 1]; ++b) {
                  // The structure itself: the atoms as they are.
                  const float d = itself ? dist2(s.x[a], s.y[a], s.z[a], s.x[b], s.y[b], s.z[b])
                                         : dist2(s.x[a], s.y[a], s.z[a], ix[b], iy[b], iz[b]);
                  if (d < m)
                    m = d;
                }
              // Strictly below the cutoff; a pair exactly at it is left out. A residue without
              // atoms keeps 1e11 and is never listed.
              if (std::sqrt(m) < cutoff)
                out[{uint32_t(i), uint32_t(j), uint32_t(k), p, q, t}] = float(m);
            }
        }
  return out;
}

struct Crystal {
  const char* group;
  Cell cell;
};

// Structures of 20 residues in a box of 24 A that starts below the origin,
// so that both they and their images straddle cells.
const Crystal kCrystals[] = {
    {"P 21 21 21", {34, 38, 42, 90, 90, 90}},
    {"C 1 2 1", {52, 30, 34, 90, 104, 90}},
    {"P 61 2 2", {36, 36, 60, 90, 90, 120}},
    {"I 2 3", {50, 50, 50, 90, 90, 90}},
    {"R 3", {40, 40, 40, 81, 81, 81}},
    {"P -1", {30, 33, 36, 78, 85, 97}},
};

TEST(Symmetry, MatesEqualTheBruteForceToTheBit) {
  const double cutoff = 6;
  for (const Crystal& c : kCrystals) {
    SCOPED_TRACE(c.group);
    const Structure s = random_structure(7, 20, 4, -6, 24, c.cell, c.group);
    const std::map<Key, float> expected = brute_force(s, cutoff, 3);
    vontral::ReportOptions options;
    options.cutoff = cutoff;
    options.cutoff_rule = vontral::CutoffRule::exact;
    size_t mates = 0;
    // The lines and their order must not depend on the number of threads.
    for (unsigned threads : {1u, 3u, 8u}) {
      options.threads = threads;
      vontral::detail::Engine engine;
      engine.exact_threads = true;
      const auto every = vontral::detail::mate_lines(s, options, Mates::every, engine);
      std::map<Key, float> got;
      Key last{};
      for (size_t k = 0; k < every.size(); ++k) {
        const auto& l = every[k];
        const Key key{l.i, l.j, l.op, l.n[0], l.n[1], l.n[2]};
        if (k > 0) {
          // Strictly ascending also rules out duplicates, which the map below would silently
          // swallow.
          EXPECT_LT(last, key) << "in code order";
        }
        last = key;
        got[key] = l.m;
        // Counts contacts with real images, not those within the structure itself, so that the
        // check after the loop proves the comparison was not empty of mates.
        mates += l.op != 0 || l.n[0] != 0 || l.n[1] != 0 || l.n[2] != 0;
      }
      // Equal sizes plus every expected key being found make the two sets identical. A mate found
      // beyond the brute force's reach would fail here.
      ASSERT_EQ(got.size(), expected.size());
      for (const auto& [key, m] : expected) {
        ASSERT_TRUE(got.count(key));
        EXPECT_EQ(got[key], m);  // the same float
      }
      // The shortest image: each pair once, the first of the smallest.
      std::map<std::pair<uint32_t, uint32_t>, std::pair<float, Key>> best;
      // The map runs in ascending Key order, so replacing only on a strictly smaller distance
      // keeps the lowest operator and shift among ties.
      for (const auto& [key, m] : expected) {
        auto pair = std::make_pair(std::get<0>(key), std::get<1>(key));
        if (!best.count(pair) || m < best[pair].first)
          best[pair] = {m, key};
      }
      const auto shortest = vontral::detail::mate_lines(s, options, Mates::shortest, engine);
      ASSERT_EQ(shortest.size(), best.size());
      for (const auto& l : shortest) {
        const auto& [m, key] = best.at({l.i, l.j});
        EXPECT_EQ(l.m, m);
        EXPECT_EQ(Key(l.i, l.j, l.op, l.n[0], l.n[1], l.n[2]), key);
      }
    }
    EXPECT_GT(mates, 0u);
  }
}

TEST(Symmetry, PublicContactsAndReport) {
  Structure s = random_structure(3, 12, 4, 0, 20, {30, 32, 34, 90, 90, 90}, "P 21 21 21");
  vontral::ReportOptions options;
  options.cutoff = 7;
  const vontral::MateContacts c = vontral::symmetry_contacts(s, options, Mates::every);
  ASSERT_EQ(c.shift.size(), 3 * c.size());
  char* text = nullptr;
  size_t size = 0;
  // The buffer and its size are final only once the stream is closed, and the caller has to free
  // the buffer.
  FILE* out = open_memstream(&text, &size);
  ASSERT_TRUE(vontral::print_symmetry_contacts(s, out, options, Mates::every));
  std::fclose(out);
  std::string expected;
  for (size_t k = 0; k < c.size(); ++k) {
    char line[128];
    std::snprintf(line, sizeof line, "%d %d %f %s\n", s.residue_numbers[c.i[k]],
                  s.residue_numbers[c.j[k]], c.distance[k],
                  vontral::symmetry_code(c.op[k], &c.shift[3 * k]).c_str());
    expected += line;
  }
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);
}

TEST(Symmetry, Codes) {
  // Each digit is 5 plus the shift, so (0, 1, -1) gives 564. Shifts from -5 to 4 fit one digit; if
  // any falls outside, as 5 giving 10 or -6 giving -1, all three are separated by underscores.
  const struct {
    uint32_t op;
    int32_t n[3];
    const char* code;
  } cases[] = {{1, {0, 0, 0}, "1_555"}, {2, {0, 1, -1}, "2_564"}, {12, {-5, 4, 0}, "12_095"},
               {3, {5, 0, 0}, "3_10_5_5"}, {4, {0, -6, 0}, "4_5_-1_5"}};
  for (const auto& c : cases)
    EXPECT_EQ(vontral::symmetry_code(c.op, c.n), c.code);
}

TEST(Symmetry, Refusals) {
  using vontral::Refusal;
  const Structure good = random_structure(1, 5, 3, 0, 10, {40, 40, 40, 90, 90, 90}, "P 21 3");
  vontral::ReportOptions options;
  options.cutoff = 5;
  // The unmodified structure must pass, so that each refusal below comes from what its case
  // changes.
  EXPECT_EQ(vontral::check_symmetry(good, options).kind, Refusal::none);
  struct Case {
    const char* what;
    Cell cell;
    const char* group;
    // 5 A passes for the 40 A cell but exceeds half of the 9 A edge, 4.5.
    double cutoff;
    // Added to x of the last atom only. Near 1e8 neighbouring floats are 8 A apart, too coarse for
    // contacts; at 1e5 they are under 0.01 A apart, but the structure spans some 2500 cells.
    float shift;
    Refusal::Kind kind;
  };
  const Case cases[] = {
      {"no cutoff", {40, 40, 40}, "P 21 3", NAN, 0, Refusal::no_cutoff},
      {"no cell", {}, "P 21 3", 5, 0, Refusal::no_cell},
      {"flat cell", {40, 40, 40, 90, 90, 179.9}, "P 1", 5, 0, Refusal::flat_box},
      {"no space group", {40, 40, 40}, "", 5, 0, Refusal::no_space_group},
      {"unknown", {40, 40, 40}, "P 7 7", 5, 0, Refusal::unknown_space_group},
      {"cutoff", {40, 40, 9}, "P 21 3", 5, 0, Refusal::cutoff_above_half_cell},
      {"coarse", {40, 40, 40}, "P 21 3", 5, 1e8f, Refusal::coarse_coordinates},
      {"spread", {40, 40, 40}, "P 21 3", 5, 1e5f, Refusal::too_many_mates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Structure s = good;
    s.cell = c.cell;
    s.space_group = c.group;
    s.x.back() += c.shift;
    vontral::ReportOptions o = options;
    o.cutoff = c.cutoff;
    const Refusal r = vontral::check_symmetry(s, o);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_FALSE(r.message().empty());
    // The computing call must reject the same input by throwing, not return an empty result.
    EXPECT_THROW(vontral::symmetry_contacts(s, o), std::invalid_argument);
  }
}

vontral::Structure read_text(const std::string& text) {
  vontral::ReadResult r = vontral::read_structure(std::span<const char>(text.data(), text.size()));
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning void.
  EXPECT_TRUE(r.outcome) << r.outcome.detail;
  return std::move(r.structure);
}

TEST(Symmetry, SpaceGroupsAsRead) {
  const std::string atom =
      "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\n";
  // The trailing 4 sits in the record's own Z column and must not end up in the name.
  EXPECT_EQ(read_text("CRYST1   50.840   42.770   28.950  90.00  90.00  90.00 P 21 21 21    4\n" + atom)
                .space_group, "P 21 21 21");
  EXPECT_EQ(read_text("CRYST1   50.840   42.770   28.950  90.00  90.00  90.00\n" + atom).space_group, "");
  EXPECT_EQ(read_text(atom).space_group, "");
  // The first CRYST1's, for every model of a streamed read.
  const std::string models = "CRYST1   40.000   40.000   40.000  90.00  90.00  90.00 I 2 3\n"
                             "MODEL        1\n" + atom + "ENDMDL\nMODEL        2\n" + atom +
                             "ENDMDL\n";
  EXPECT_EQ(read_text(models).space_group, "I 2 3");
  int seen = 0;
  vontral::read_models(std::span<const char>(models.data(), models.size()), {},
                       [&](int, const Structure& s) {
                         EXPECT_EQ(s.space_group, "I 2 3");
                         // Always true, so the count checked below shows that both models were
                         // delivered.
                         return ++seen > 0;
                       });
  EXPECT_EQ(seen, 2);

  const std::string rows = "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.auth_atom_id\n"
                           "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
                           "_atom_site.Cartn_z\nATOM 1 CA 1 1.0 2.0 3.0\n";
  // With both items present the _symmetry one wins in either order; a ? counts as absent and falls
  // back to the other. A name in a loop is read like a single item, and no item gives an empty
  // name.
  const struct {
    const char* items;
    const char* group;
  } cif[] = {
      {"_symmetry.space_group_name_H-M 'P 21 21 21'\n", "P 21 21 21"},
      {"_space_group.name_H-M_alt 'C 1 2 1'\n", "C 1 2 1"},
      {"_space_group.name_H-M_alt 'C 1 2 1'\n_symmetry.space_group_name_H-M 'P 1 21 1'\n",
       "P 1 21 1"},
      {"_symmetry.space_group_name_H-M 'P 1 21 1'\n_space_group.name_H-M_alt 'C 1 2 1'\n",
       "P 1 21 1"},
      {"_symmetry.space_group_name_H-M ?\n_space_group.name_H-M_alt 'I 2 3'\n", "I 2 3"},
      {"loop_\n_symmetry.entry_id\n_symmetry.space_group_name_H-M\nX 'P 61'\n", "P 61"},
      {"", ""},
  };
  for (const auto& c : cif) {
    SCOPED_TRACE(c.items);
    // The items are placed before and after the atom table, as CIF gives no meaning to the order
    // of categories.
    EXPECT_EQ(read_text(std::string("data_x\n") + c.items + rows).space_group, c.group);
    EXPECT_EQ(read_text(std::string("data_x\n") + rows + c.items).space_group, c.group);
  }
}

}  // namespace
