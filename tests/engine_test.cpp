// The pair engine's contract: every computation sees the same pairs under
// the same options (cutoff rule, filters, closest atoms, boxes), and what
// it refuses it refuses as a value before computing, with the same words
// it throws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.hpp"
#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace test_support;
using vontral::Computation;
using vontral::CutoffRule;
using vontral::Refusal;
using vontral::ReportOptions;
using vontral::Structure;
using vontral::detail::Engine;
using vontral::detail::Search;

// The (i, j) of the report's lines, by residue index (numbers are indices).
std::vector<std::pair<uint32_t, uint32_t>> report_pairs(const std::string& text) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Both start at 0 because sscanf leaves its targets untouched when a label is not a plain
    // number, such as A:1. Callers therefore print without chains and give residue r the number r,
    // so that labels can be compared with contact indices.
    uint32_t i = 0, j = 0;
    std::sscanf(line.c_str(), "%u %u", &i, &j);
    pairs.push_back({i, j});
  }
  return pairs;
}

// Keeps the contacts in their own order, without sorting, so comparing the result with
// report_pairs checks the order of the pairs as well as which pairs there are. Entry k of c.i and
// entry k of c.j make one pair.
std::vector<std::pair<uint32_t, uint32_t>> contact_pairs(const vontral::Contacts& c) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (size_t k = 0; k < c.i.size(); ++k)
    pairs.push_back({c.i[k], c.j[k]});
  return pairs;
}

// Two one-atom residues at distance d along x (as float coordinates allow).
Structure pair_at(float d) { return structure_of({{0, {{0, 0, 0}}}, {1, {{d, 0, 0}}}}); }

TEST(Engine, ReportHonoursTheCutoffRuleAsTheContactsDo) {
  // 1.0000001 prints as 1.000000: below a cutoff of 1.00000005 by its text,
  // not by its value.
  const Structure s = pair_at(1.0000001f);
  for (CutoffRule rule : {CutoffRule::printed, CutoffRule::exact}) {
    // The float nearest to 1.0000001 is about 1.00000012. The cutoff lies between its printed
    // text, 1.000000, and that value, so the printed rule keeps the pair and the exact rule drops
    // it.
    ReportOptions o{.cutoff = 1.00000005, .cutoff_rule = rule};
    const std::string text =
        captured([&](FILE* out) { vontral::print_pair_distances(s, out, o); });
    const vontral::Contacts c = vontral::contacts(s, o);
    EXPECT_EQ(report_pairs(text), contact_pairs(c)) << int(rule);
    // Pins the text itself, since the comparison above would also hold if the report and the
    // contacts misread the rule in the same way.
    EXPECT_EQ(text, rule == CutoffRule::printed ? "0 1 1.000000\n" : "") << int(rule);
  }
}

TEST(Engine, EveryPathGivesTheSamePairsUnderBothRules) {
  // Random structures, cutoffs at and beside their distances, filters and
  // boxes: the report's lines are the contacts, on every search and at
  // several thread counts and chunks.
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    std::vector<Residue> rs = random_residues(rng, Coords::protein, 24, 2);
    for (size_t r = 0; r < rs.size(); ++r) {
      rs[r].num = int(r);
      // r % 3 / 2 runs 0, 0, 1, so the chains go A, A, B and repeat: the interchain filter meets
      // pairs of both kinds all along the structure.
      rs[r].chain = std::string(1, char('A' + r % 3 / 2));
    }
    Structure s = structure_of(rs);
    // One slot for each unordered pair, n(n - 1)/2 of them: 24 residues would need 276.
    std::vector<double> all(s.residues() * (s.residues() - 1) / 2);
    vontral::pair_distances(s, all);
    const double at = all[rng() % all.size()];
    // The cutoffs are a distance that occurs, the double just below it, its rounding to six
    // decimals and a plain 6. The first three sit where the two rules, or a < taken for a <=,
    // would give different pairs.
    for (double cutoff : {at, std::nextafter(at, 0.0), std::round(at * 1e6) / 1e6, 6.0})
      for (CutoffRule rule : {CutoffRule::printed, CutoffRule::exact})
        for (int filter = 0; filter < 3; ++filter)
          for (bool box : {false, true}) {
            ReportOptions o{.cutoff = cutoff, .cutoff_rule = rule};
            o.interchain = filter == 1;
            o.min_separation = filter == 2 ? 3 : 0;
            if (box)
              o.box = vontral::Box::of_cell({60, 70, 80, 90, 90, 90});
            // One reference text for each set of options, declared outside the engine loops so
            // that thread counts, searches and chunk sizes are held to the same bytes. With one
            // thread both chunk values are 0; the small chunk of 7 goes with three threads.
            std::string want;
            for (unsigned threads : {1u, 3u})
              for (Search search : {Search::full, Search::indexed, Search::best})
                for (size_t chunk : {size_t(0), size_t(threads == 1 ? 0 : 7)}) {
                  o.threads = threads;
                  const Engine e{vontral::detail::best_kernel(), true, search, chunk};
                  const std::string text = captured(
                      [&](FILE* out) { vontral::detail::write_report(s, out, o, e); });
                  const vontral::Contacts c = vontral::detail::find_contacts(s, o, e);
                  ASSERT_EQ(report_pairs(text), contact_pairs(c))
                      << "cutoff " << cutoff << " rule " << int(rule) << " filter " << filter
                      << " box " << box << " threads " << threads << " search " << int(search);
                  if (want.empty())
                    want = text;
                  ASSERT_EQ(text, want);
                }
          }
  }
}

// A structure with a cell and atom details, for the refusals' table.
Structure with_cell(vontral::Cell cell, float far = 1) {
  Structure s = structure_of({{1, {{0, 0, 0}}}, {2, {{far, 0, 0}}}});
  s.cell = cell;
  return s;
}

TEST(Engine, RefusalsAreValuesWithTheWordsThrown) {
  const vontral::Cell cube{20, 20, 20, 90, 90, 90};
  Structure broken = with_cell(cube);
  // The last start is the total number of atoms, 2 here, so a 7 makes the layout contradict the
  // coordinates.
  broken.residue_starts.back() = 7;
  struct Case {
    const char* what;
    Structure s;
    ReportOptions o;
    // Part of the case because the same options are judged by what is asked: a cutoff of -1 is
    // refused for a report but not for distances, and a missing cutoff is refused for contacts but
    // not for a report.
    Computation computation;
    Refusal::Kind kind;
  };
  const std::vector<Case> cases = {
      {"a plain report", with_cell({}), {}, Computation::report, Refusal::none},
      {"a negative cutoff", with_cell({}), {.cutoff = -1}, Computation::report,
       Refusal::negative_cutoff},
      {"a negative cutoff, contacts", with_cell({}), {.cutoff = -0.5}, Computation::contacts,
       Refusal::negative_cutoff},
      {"distances take no cutoff", with_cell({}), {.cutoff = -1}, Computation::distances,
       Refusal::none},
      {"contacts without a cutoff", with_cell({}), {}, Computation::contacts,
       Refusal::no_cutoff},
      {"a negative separation", with_cell({}), {.cutoff = 4, .min_separation = -2},
       Computation::contacts, Refusal::negative_separation},
      {"closest atoms without names", with_cell({}), {.cutoff = 4, .closest_atoms = true},
       Computation::contacts, Refusal::no_atom_details},
      {"no cell for --periodic", with_cell({}), {.box_from_cell = true}, Computation::report,
       Refusal::no_cell},
      {"the cell of the structure", with_cell(cube), {.cutoff = 4, .box_from_cell = true},
       Computation::contacts, Refusal::none},
      {"a cutoff above half the height", with_cell(cube), {.cutoff = 10.5, .box_from_cell = true},
       Computation::contacts, Refusal::cutoff_above_half_height},
      {"a flat cell", with_cell({20, 20, 20, 90, 90, 179.9}), {.box_from_cell = true},
       Computation::report, Refusal::flat_box},
      {"coordinates too coarse", with_cell(cube, 1e9f), {.box_from_cell = true},
       Computation::distances, Refusal::coarse_coordinates},
      {"a broken layout", broken, {}, Computation::report, Refusal::bad_structure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Refusal r = vontral::check(c.s, c.o, c.computation);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.refused(), c.kind != Refusal::none);
    // Runs the public function that belongs to the case's computation, so that what check() says
    // beforehand can be held against what the call really does.
    auto compute = [&] {
      switch (c.computation) {
      case Computation::report:
        captured([&](FILE* out) { vontral::print_pair_distances(c.s, out, c.o); });
        break;
      case Computation::distances: {
        // Two residues make one pair, so the buffer holds one distance.
        std::vector<double> d(1);
        vontral::pair_distances(c.s, d, c.o);
        break;
      }
      case Computation::contacts:
        vontral::contacts(c.s, c.o);
        break;
      }
    };
    if (!r.refused()) {
      EXPECT_NO_THROW(compute());
      continue;
    }
    try {
      compute();
      // Reached when compute() returns although check() refused the same input. An exception of
      // another type is not caught below and fails the test too.
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.message());
      // rfind from position 0 can match only at the very start, so this asks for a prefix.
      EXPECT_EQ(r.message().rfind("vontral: ", 0), 0u);
    }
  }
  // Without a structure: what the options decide alone.
  EXPECT_EQ(vontral::check(ReportOptions{.cutoff = -1}).kind, Refusal::negative_cutoff);
  // The cube's heights are 20, so the limit is 10: a cutoff of 6 passes here and 11 is refused
  // below.
  EXPECT_EQ(vontral::check(ReportOptions{.cutoff = 6, .box = vontral::Box::of_cell(cube)}).kind,
            Refusal::none);
  EXPECT_EQ(vontral::check(ReportOptions{.cutoff = 11, .box = vontral::Box::of_cell(cube)}).kind,
            Refusal::cutoff_above_half_height);
}

TEST(Engine, ResidueLabelsAreThoseOfTheReport) {
  Structure s = structure_of({{52, {{0, 0, 0}}, "A", 'A'}, {-3, {{1, 0, 0}}, "LONG", ' '}});
  s.residue_names = {vontral::ResidueName::of("MET"), vontral::ResidueName::of("HOH")};
  for (bool by_chain : {false, true})
    for (bool names : {false, true}) {
      const ReportOptions o{.by_chain = by_chain, .residue_names = names};
      const std::string line =
          captured([&](FILE* out) { vontral::print_pair_distances(s, out, o); });
      EXPECT_EQ(line, vontral::residue_label(s, 0, o) + " " + vontral::residue_label(s, 1, o) +
                          " 1.000000\n");
    }
  EXPECT_EQ(vontral::residue_label(s, 0, {.by_chain = true, .residue_names = true}), "A:52A:MET");
  // The structure has residues 0 and 1, so index 2 is the first one out of range.
  EXPECT_THROW(vontral::residue_label(s, 2), std::out_of_range);
}

}  // namespace
