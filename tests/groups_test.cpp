// Two groups of residues: the selections' syntax and refusals, and the
// engine's pairs between the groups against every pair filtered by hand,
// on every search, at several thread counts, with and without a box; the
// program's --between against its full report.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "report.hpp"
#include "selection.hpp"
#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace test_support;
using vontral::ReportOptions;
using vontral::ResidueSelection;
using vontral::Structure;
using vontral::detail::Engine;
using vontral::detail::Search;

// Residues of two models and three chains, with insertion codes and names.
Structure labelled() {
  struct R {
    int model;
    const char* chain;
    int num;
    char icode;
    const char* name;
  };
  // The position in this table is the residue index the tests below expect: 0 to 4 are chain A of
  // model 1, 5 is H, 6 is L, 7 has an empty chain name, 8 and 9 belong to model 2. A row inserted
  // in the middle shifts the expected lists and the mask in RefusalsAreValues.
  const R rs[] = {{1, "A", 99, ' ', "GLY"}, {1, "A", 100, ' ', "ALA"}, {1, "A", 100, 'A', "SER"},
                  {1, "A", 100, 'B', "SER"}, {1, "A", 101, ' ', "MSE"}, {1, "H", 1, ' ', "GLU"},
                  {1, "L", 1, ' ', "ASP"},   {1, "", 5, ' ', "HEM"},    {2, "A", 100, ' ', "ALA"},
                  {2, "B", 7, ' ', "HEM"}};
  Structure s;
  for (const R& r : rs) {
    s.residue_numbers.push_back(r.num);
    s.insertion_codes.push_back(r.icode);
    s.chain_ids.push_back(r.chain);
    s.residue_names.push_back(vontral::ResidueName::of(r.name));
    s.models.push_back(r.model);
    s.records.push_back(vontral::Record::atom);
    // The size is taken before the push, so residue k has its one atom at x = k.
    s.x.push_back(float(s.x.size()));
    s.y.push_back(0);
    s.z.push_back(0);
    // Pushed after the atom's coordinates, so it is the index just past this residue's atom: 1 for
    // the first residue, 10 for the last.
    s.residue_starts.push_back(s.x.size());
  }
  return s;
}

// The indices of the residues of `s` that the selection takes, in ascending order. A text the
// selection refuses throws std::invalid_argument out of here, and the test fails.
std::vector<size_t> chosen(const char* text, const Structure& s) {
  const ResidueSelection selection(text);
  std::vector<size_t> out;
  for (size_t r = 0; r < s.residues(); ++r)
    if (selection.matches(s, r))
      out.push_back(r);
  return out;
}

TEST(Selection, ChoosesResiduesByModelChainNumberAndName) {
  const Structure s = labelled();
  struct Case {
    const char* text;
    std::vector<size_t> residues;
  };
  // A part left out or empty takes all, so "//A/100" finds residue 1 in model 1 and residue 8 in
  // model 2. Ranges order a number's insertion codes after the bare number: "//A/-100" ends before
  // 100A, "100-100B" takes 100, 100A and 100B (1, 2, 3, and 8 from model 2), and "//A/100B-"
  // starts past 100A and gives 3 and 4.
  const std::vector<Case> cases = {
      {"*", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"//H,L", {5, 6}},
      {"H,L", {5, 6}},
      {"/1/A", {0, 1, 2, 3, 4}},
      {"/2", {8, 9}},
      {"/*/A", {0, 1, 2, 3, 4, 8}},
      {"//!A", {5, 6, 7, 9}},
      {"//", {7}},  // an empty name is the chain without one
      {"//A/100", {1, 8}},  // 100 itself, not 100A
      {"//A/100A", {2}},
      {"//A/100.A", {2}},
      {"//A/100.*", {1, 2, 3, 8}},
      {"//A/100-100A", {1, 2, 8}},
      {"//A/100x", {}},  // a code in lower case is a code
      {"//A/100A-101", {2, 3, 4}},
      {"//A/-100", {0, 1, 8}},
      {"//A/100B-", {3, 4}},
      {"//A/*", {0, 1, 2, 3, 4, 8}},
      {"//A/*/*", {0, 1, 2, 3, 4, 8}},
      {"//A/100-101/", {1, 2, 3, 4, 8}},
      {"//*/(HEM)", {7, 9}},
      {"(HEM)", {7, 9}},
      {"//*/(MSE,GLY)", {0, 4}},
      {"//A/(!SER)", {0, 1, 4, 8}},
      {"//A/100(SER)-101", {2, 3}},
      {"//*/(HEM).", {7, 9}},
      {"100-100B", {1, 2, 3, 8}},
      {"/2/B/7", {9}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chosen(c.text, s), c.residues) << c.text;
}

TEST(Selection, RefusesWhatItDoesNotReadSayingWhat) {
  struct Case {
    const char* text;
    // A fragment looked for anywhere in the message, so a case may give just the part that tells
    // its refusal from the others.
    const char* what;
  };
  const std::vector<Case> cases = {
      {"//A/HEM", "residue names go in parentheses, as (HEM)"},
      {"//A/*/CA", "an atom part is not supported"},
      {"//A/10/[C,N]", "an atom part is not supported"},
      {"CA[C]", "an atom part is not supported"},
      {"//A/10/CA:A", "an atom part is not supported"},
      {"//A;polymer", "the ';' extensions"},
      {"//A/10;q<0.5", "the ';' extensions"},
      {"/0/A", "a model is a number from 1"},
      {"/x/A", "a model is a number from 1, * or nothing, not 'x'"},
      {"/1/A/10/CA/x", "more parts than /MODEL/CHAINS/RESIDUES/ATOMS"},
      {"//A-B", "'-' in a list of chains"},
      {"//A/(ALA", "a list of residue names without its ')'"},
      {"//A/(AL.A)", "'.' in a list of residue names"},
      {"//A/10xy", "residues are *, N, NA, N.*, N-M or (NAMES), not '10xy'"},
      {"//A/10-20-30", "residues are *"},
      {"//A/99999999999", "residue number beyond 2147483647"},
  };
  for (const Case& c : cases) {
    try {
      ResidueSelection s(c.text);
      // Reached only if the constructor did not throw; without it, a selection wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << c.text << " was read";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // With a start position of 0, rfind can match only at the beginning, so this checks that the
      // message opens with the library's prefix and the selection quoted as it was given.
      EXPECT_EQ(what.rfind("vontral: selection '" + std::string(c.text) + "': ", 0), 0u) << what;
      EXPECT_NE(what.find(c.what), std::string::npos) << c.text << ": " << what;
    }
  }
}

// The pairs (i < j) of every pair of `s` whose residues the groups take,
// by the distances of every pair: the reference.
struct Pair {
  // Residue indices with i < j. The comparison is exact on `d` as well, with no tolerance: a
  // search that rounds a distance differently fails, and a NaN would not equal itself.
  size_t i, j;
  double d;
  bool operator==(const Pair&) const = default;
};
// In `g`, bit 1 puts a residue in the first group and bit 2 in the second; 3 is both and 0
// neither. `cut` says whether o.cutoff applies.
std::vector<Pair> brute_force(const Structure& s, const std::vector<uint8_t>& g,
                              const ReportOptions& o, bool cut) {
  const size_t n = s.residues();
  std::vector<double> all(n * (n - 1) / 2);
  // Only the box is carried over: with the groups or the cutoff of `o`, the reference would lean
  // on the very filtering it is there to check.
  ReportOptions plain;
  plain.box = o.box;
  vontral::pair_distances(s, all, plain);
  std::vector<Pair> out;
  // Position in `all`, which holds the pairs row by row: (0,1), (0,2), and so on. It advances in
  // the loop header for pairs that are filtered out too, or later distances would be read from the
  // wrong place.
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j, ++k) {
      // Either residue may be the one from the first group, and the pair is still listed once.
      // Masks 3 and 1 make a pair, as do 3 and 3; 1 and 1 do not, and 0 pairs with nothing.
      const bool pair = ((g[i] & 1) && (g[j] & 2)) || ((g[i] & 2) && (g[j] & 1));
      // `cut` is tested first because the cutoff is NaN when there is none, and a comparison with
      // NaN is false: it would drop every pair. The limit itself is excluded.
      if (pair && (!cut || all[k] < o.cutoff))
        out.push_back({i, j, all[k]});
    }
  return out;
}

// Keeps the order of the contacts, so comparing the result with brute_force checks the order of
// the pairs as well as their values.
std::vector<Pair> pairs_of(const vontral::Contacts& c) {
  std::vector<Pair> out;
  for (size_t k = 0; k < c.i.size(); ++k)
    out.push_back({c.i[k], c.j[k], c.distance[k]});
  return out;
}

// Groups of random kinds: a small one against the rest, two blocks,
// scattered residues, and residues in both.
std::vector<uint8_t> random_groups(std::mt19937& rng, size_t n, int kind) {
  std::vector<uint8_t> g(n, 0);
  for (size_t r = 0; r < n; ++r) {
    switch (kind) {
    case 0:  // a ligand against the rest
      g[r] = r == n / 2 ? 2 : 1;
      break;
    case 1:  // two blocks, a gap between
      // With n = 30, residues 0 to 9 are the first group, 10 to 14 are in neither, and 15 to 29
      // are the second.
      g[r] = r < n / 3 ? 1 : r >= n / 2 ? 2 : 0;
      break;
    case 2:  // scattered, some in both, some in neither
      g[r] = uint8_t(rng() % 4);
      break;
    default:  // one group is every residue
      // Every residue is in the first group and about half are in the second too, so many pairs
      // qualify both ways round and must still come once.
      g[r] = uint8_t(rng() % 2 ? 3 : 1);
    }
  }
  return g;
}

TEST(Groups, EverySearchGivesThePairsOfEveryPairFilteredByTheGroups) {
  // A fixed seed, so a failure comes back with the same residues and groups on the next run.
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    std::vector<Residue> rs = random_residues(rng, Coords::protein, 40, 8);
    const Structure s = structure_of(rs);
    const size_t n = s.residues();
    for (int kind = 0; kind < 4; ++kind) {
      const std::vector<uint8_t> g = random_groups(rng, n, kind);
      for (bool box : {false, true})
        for (double cutoff : {double(NAN), 4.5, 12.0}) {
          // NaN stands for no cutoff: the report then lists every pair between the groups.
          ReportOptions o{.cutoff = cutoff, .cutoff_rule = vontral::CutoffRule::exact};
          o.groups = std::vector<uint8_t>(g);  // moved: GCC 12 warns wrongly of a copy
          if (box)
            o.box = vontral::Box::of_cell({60, 70, 80, 90, 90, 90});
          const bool cut = !std::isnan(cutoff);
          // Worked out once for all the engines below, as it depends on the groups, box and cutoff
          // but not on threads, search or chunk.
          const std::vector<Pair> want = brute_force(s, g, o, cut);
          for (unsigned threads : {1u, 3u})
            for (Search search : {Search::full, Search::indexed, Search::best})
              for (size_t chunk : {size_t(0), size_t(threads == 1 ? 0 : 9)}) {
                // A chunk of 9 is tried only with three threads, where work cut into small pieces
                // must still come out in the order of the pairs; one thread has 0 both times.
                o.threads = threads;
                const Engine e{vontral::detail::best_kernel(), true, search, chunk};
                const std::string where = "round " + std::to_string(round) + " kind " +
                                          std::to_string(kind) + " box " +
                                          std::to_string(box) + " cutoff " +
                                          std::to_string(cutoff) + " threads " +
                                          std::to_string(threads) + " search " +
                                          std::to_string(int(search)) + " chunk " +
                                          std::to_string(chunk);
                // The report: each line as the full report prints it.
                std::string text;
                // This structure's residues are printed by index, in the order of `want`, so the
                // comparison also catches lines that are right but out of order.
                for (const Pair& p : want)
                  text += std::to_string(p.i) + ' ' + std::to_string(p.j) + ' ' +
                          printf_text(p.d) + '\n';
                ReportOptions printed = o;
                printed.cutoff_rule = vontral::CutoffRule::exact;
                EXPECT_EQ(captured([&](FILE* out) {
                            vontral::detail::write_report(s, out, printed, e);
                          }),
                          text)
                    << where;
                // Contacts are compared only under a cutoff; without one, the report above is the
                // whole check.
                if (cut) {
                  EXPECT_EQ(pairs_of(vontral::detail::find_contacts(s, o, e)), want) << where;
                }
              }
        }
    }
  }
}

TEST(Groups, DistancesAreTheMatrixOfTheTwoGroups) {
  std::mt19937 rng(9);
  for (int round = 0; round < 4; ++round) {
    const Structure s = structure_of(random_residues(rng, Coords::protein, 30, 6));
    const size_t n = s.residues();
    std::vector<double> all(n * (n - 1) / 2);
    vontral::pair_distances(s, all);
    // The distance of residues in either order, from the one-sided list of pairs. The arguments
    // are copies, so the swap does not touch the caller's.
    auto distance = [&](size_t i, size_t j) {
      // A residue in both groups meets itself in the matrix. The list has no entry for that, so it
      // must be answered before the index is worked out.
      if (i == j)
        return 0.0;
      if (i > j)
        std::swap(i, j);
      // Row i starts after the rows before it, which hold n-1, n-2, ... pairs. With n = 5, the
      // pair (1, 3) is at 5 - 1 + 1 = 5, after 01, 02, 03, 04 and 12.
      return all[i * n - i * (i + 1) / 2 + (j - i - 1)];
    };
    // Kinds 2 and 3 are the ones that can put a residue in both groups, which brings in the zero
    // distances and pairs seen from both sides.
    const std::vector<uint8_t> g = random_groups(rng, n, 2 + round % 2);
    std::vector<size_t> a, b;
    for (size_t r = 0; r < n; ++r) {
      if (g[r] & 1)
        a.push_back(r);
      if (g[r] & 2)
        b.push_back(r);
    }
    for (unsigned threads : {1u, 3u}) {
      // No distance is negative, so a cell the engine leaves unwritten still holds -1 and fails.
      // Rows follow the first group and columns the second.
      std::vector<double> m(a.size() * b.size(), -1);
      ReportOptions o{.threads = threads};
      o.groups = std::vector<uint8_t>(g);  // moved: GCC 12 warns wrongly of a copy
      vontral::detail::write_distances(s, m, o, {vontral::detail::best_kernel(), true});
      for (size_t x = 0; x < a.size(); ++x)
        for (size_t y = 0; y < b.size(); ++y)
          ASSERT_EQ(m[x * b.size() + y], distance(a[x], b[y])) << a[x] << ' ' << b[y];
    }
    ReportOptions o;
    o.groups = std::vector<uint8_t>(g);  // moved: GCC 12 warns wrongly of a copy
    // One element more than the matrix has: a size that does not match the groups must be refused,
    // not partly filled.
    std::vector<double> wrong(a.size() * b.size() + 1);
    EXPECT_THROW(vontral::pair_distances(s, wrong, o), std::invalid_argument);
  }
}

TEST(Groups, RefusalsAreValues) {
  const Structure s = labelled();
  ReportOptions short_mask;
  // Two entries for a structure of ten residues.
  short_mask.groups = {1, 2};
  EXPECT_EQ(vontral::check(s, short_mask).kind, vontral::Refusal::bad_groups);
  ReportOptions one;
  one.between = {ResidueSelection("//A")};
  EXPECT_EQ(vontral::check(one).kind, vontral::Refusal::bad_groups);
  ReportOptions both;
  both.between = {ResidueSelection("//A"), ResidueSelection("//H")};
  // The mask has the right length, so the refusal can only come from giving both selections and a
  // mask.
  both.groups = std::vector<uint8_t>(s.residues(), 1);
  EXPECT_EQ(vontral::check(s, both).kind, vontral::Refusal::bad_groups);
  // The same refusal that check() returns as a value is thrown by the call that prints.
  EXPECT_THROW(vontral::print_pair_distances(s, stdout, short_mask), std::invalid_argument);
  ReportOptions fine;
  fine.between = {ResidueSelection("//A"), ResidueSelection("//H")};
  EXPECT_EQ(vontral::check(s, fine).kind, vontral::Refusal::none);
  // Chain A gives 1, in model 2 as well (residue 8), and H gives 2; L, the chain without a name
  // and B are in neither group.
  EXPECT_EQ(vontral::groups_of(s, fine),
            (std::vector<uint8_t>{1, 1, 1, 1, 1, 2, 0, 0, 1, 0}));
}

// The program: --between prints the lines of the full report (read as
// --between reads: HETATM residues too) whose residues are of the groups.
TEST(Between, PrintsTheFullReportsLinesOfTheGroups) {
  const std::string file = cli::kSource + "/examples/1ubi.pdb";
  struct Case {
    std::vector<std::string> options;
    std::string a, b;
    int a0, a1, b0, b1;  // residue numbers of the groups (every chain is A)
  };
  const std::vector<Case> cases = {
      {{"-c", "4.5"}, "//A/1-10", "//A/60-76", 1, 10, 60, 76},
      {{"-c", "6", "-j", "3"}, "A/20-40", "/1/A/30-50", 20, 40, 30, 50},
      {{}, "//A/5", "//A/70-", 5, 5, 70, 76},
      {{"--closest-atoms", "-c", "5"}, "//A/(LYS)", "//A/(GLU,ASP)", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--between", c.a, c.b, file});
    const cli::Result got = cli::run(cli::kBin, args);
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> full_args = c.options;
    // The names are asked for so that the labels read NUMBER:NAME, which the parsing below relies
    // on.
    full_args.insert(full_args.end(), {"--hetatm", "all", "--residue-names", file});
    const cli::Result full = cli::run(cli::kBin, full_args);
    // Keep the lines whose residues are of the groups (names from the
    // labels, NUMBER:NAME), then drop the names as --between prints them.
    std::string want;
    std::istringstream in(full.out);
    std::string line;
    const ResidueSelection sa(c.a), sb(c.b);
    const vontral::ReadResult read = vontral::read_residues(
        file.c_str(), {.hetatm = vontral::Hetatm::all});
    // From the number printed in a line to the residue's index, which is what matches() takes.
    // This works because the file has one chain, where a number names one residue.
    std::map<int, size_t> index;
    for (size_t r = 0; r < read.structure.residues(); ++r)
      index[read.structure.residue_numbers[r]] = r;
    while (std::getline(in, line)) {
      int i = 0, j = 0;
      // Takes the two numbers and skips the first name: "1:MET 61:ILE 3.37" gives i = 1 and j =
      // 61.
      std::sscanf(line.c_str(), "%d:%*s %d:", &i, &j);
      const size_t ri = index[i], rj = index[j];
      // A line has its residues in file order, whichever group each is from, so both assignments
      // are tried.
      const bool pair = (sa.matches(read.structure, ri) && sb.matches(read.structure, rj)) ||
                        (sb.matches(read.structure, ri) && sa.matches(read.structure, rj));
      if (!pair)
        continue;
      // "1:MET 61:ILE 3.370566..." without the names.
      std::istringstream words(line);
      std::string first, second, rest;
      words >> first >> second;
      // `rest` keeps the space before the distance, which is why no separator is added below: the
      // example becomes "1 61 3.370566...".
      std::getline(words, rest);
      want += first.substr(0, first.find(':')) + ' ' + second.substr(0, second.find(':')) +
              rest + '\n';
    }
    // Guards the comparison that follows: if no line were kept, a program that printed nothing
    // would pass it.
    EXPECT_FALSE(want.empty()) << c.a << ' ' << c.b;
    EXPECT_EQ(got.out, want) << c.a << ' ' << c.b;
  }
}

TEST(Between, RefusesSelectionsAndEmptyGroupsInOneLine) {
  const std::string file = cli::kSource + "/examples/1ubi.pdb";
  // Follows the errors in the options themselves; a selection that matches no residue is found
  // only once the file is read, and its message stands alone.
  const std::string usage = "Usage: vontral [options] <pdb file> (see vontral --help)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--between", "//A/HEM", "//A", file},
       "ERROR: selection '//A/HEM': residue names go in parentheses, as (HEM)\n" + usage},
      {{"--between", "//A/*/CA", "//A", file},
       "ERROR: selection '//A/*/CA': an atom part is not supported: residues are chosen whole, "
       "by their model, chain, number and name, and measured by the atoms read\n" + usage},
      {{"--between", "//A"}, "ERROR: Option --between takes two selections\n" + usage},
      {{"--between", "//A", file}, "ERROR: Option --between takes two selections\n" + usage},
      {{"--between", "//A", "//B", file},
       "ERROR: selection '//B' matches no residue of PDB file " + file + "\n"},
      {{"--each-model", "--between", "//*/(HEM)", "//A", file},
       "ERROR: selection '//*/(HEM)' matches no residue of PDB file " + file + "\n"},
  };
  for (const Case& c : cases) {
    const cli::Result r = cli::run(cli::kBin, c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    // Nothing may reach the output before the refusal, with --each-model too.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Between, EachModelAndFrequenciesTakeTheGroupsOfEachModel) {
  // Two models of two residues and a ligand: the frequencies count only the
  // pairs of the ligand.
  std::string pdb;
  for (int model = 1; model <= 2; ++model) {
    char line[100];
    std::snprintf(line, sizeof line, "MODEL     %4d\n", model);
    pdb += line;
    const float shift = model == 1 ? 0.0f : 10.0f;
    struct A {
      const char* record;
      const char* name;
      int num;
      float x;
    };
    const A atoms[] = {{"ATOM  ", "ALA", 1, 0}, {"ATOM  ", "GLY", 2, 3}, {"HETATM", "LIG", 3, 6}};
    int serial = 1;
    for (const A& a : atoms) {
      // PDB fields are found by column, so the widths here and the padding of the record names to
      // six characters must stay as they are. Only the ligand, residue 3, moves between models: x
      // is 6 in the first and 16 in the second.
      std::snprintf(line, sizeof line,
                    "%s%5d  CA  %s A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n", a.record,
                    serial++, a.name, a.num, a.num == 3 ? a.x + shift : a.x, 0.0, 0.0);
      pdb += line;
    }
    pdb += "ENDMDL\n";
  }
  const std::string file = cli::write_file("between_models.pdb", pdb);
  const cli::Result freq =
      cli::run(cli::kBin, {"--frequencies", "-c", "4", "--between", "//A/(LIG)", "//A", file});
  EXPECT_EQ(freq.status, 0) << freq.err;
  // In model 1 the ligand is 3 from residue 2 and 6 from residue 1; in model 2 it is 13 and 16
  // away. So one pair is within 4, in one model of two: 0.5. Residues 1 and 2 are 3 apart in both
  // models but are not a pair of the groups.
  EXPECT_EQ(freq.out, "2 3 1 0.500000 3.000000\n");
  const cli::Result each =
      cli::run(cli::kBin, {"--each-model", "--between", "//A/3", "/*/A/1-2", file});
  // Each line starts with its model, and the lower residue comes first although the ligand's
  // selection was given first. The pair 1 2 is absent, as both are in the same group.
  EXPECT_EQ(each.out,
            "1 1 3 6.000000\n1 2 3 3.000000\n2 1 3 16.000000\n2 2 3 13.000000\n");
}

}  // namespace
