// The atoms and residues that the options choose, on a small entry made to
// show each rule: a modified residue inside a chain (MSE), a ligand and a
// water after the chain's TER record, a glycine, a serine with two
// conformers and one without its CB, a hydrogen, and a second chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cli_support.hpp"
#include "structure.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace cli;

struct Atom {
  const char* record;
  const char* name;
  char altloc;
  const char* residue;
  char chain;
  int number;
  double x, y;
  const char* element;
};

std::string pdb_line(const Atom& a, int serial) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "%-6s%5d %-4s%c%-3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00          %2s\n",
                a.record, serial, a.name, a.altloc, a.residue, a.chain, a.number, a.x, a.y, 0.0,
                a.element);
  return buf;
}

const Atom kAtoms[] = {
    {"ATOM", " N  ", ' ', "ALA", 'A', 1, 0, 0, "N"},   {"ATOM", " CA ", ' ', "ALA", 'A', 1, 1, 0, "C"},
    {"ATOM", " C  ", ' ', "ALA", 'A', 1, 2, 0, "C"},   {"ATOM", " O  ", ' ', "ALA", 'A', 1, 3, 0, "O"},
    {"ATOM", " CB ", ' ', "ALA", 'A', 1, 1, 1, "C"},   {"ATOM", " N  ", ' ', "GLY", 'A', 2, 10, 0, "N"},
    {"ATOM", " CA ", ' ', "GLY", 'A', 2, 11, 0, "C"},  {"ATOM", " C  ", ' ', "GLY", 'A', 2, 12, 0, "C"},
    {"ATOM", " O  ", ' ', "GLY", 'A', 2, 13, 0, "O"},  {"ATOM", " HA2", ' ', "GLY", 'A', 2, 4, 0, "H"},
    {"HETATM", " N  ", ' ', "MSE", 'A', 3, 20, 0, "N"}, {"HETATM", " CA ", ' ', "MSE", 'A', 3, 21, 0, "C"},
    {"HETATM", " CB ", ' ', "MSE", 'A', 3, 21, 1, "C"}, {"HETATM", "SE  ", ' ', "MSE", 'A', 3, 21, 2, "SE"},
    {"ATOM", " N  ", ' ', "SER", 'A', 4, 30, 0, "N"},  {"ATOM", " CA ", 'A', "SER", 'A', 4, 31, 0, "C"},
    {"ATOM", " CA ", 'B', "SER", 'A', 4, 31, 5, "C"},  {"ATOM", " CB ", 'A', "SER", 'A', 4, 31, 1, "C"},
    {"ATOM", " CB ", 'B', "SER", 'A', 4, 31, 6, "C"},  {"ATOM", " OG ", 'B', "SER", 'A', 4, 31, 7, "O"},
    {"ATOM", " N  ", ' ', "SER", 'A', 5, 40, 0, "N"},  {"ATOM", " CA ", ' ', "SER", 'A', 5, 41, 0, "C"},
    {"ATOM", " C  ", ' ', "SER", 'A', 5, 42, 0, "C"},  {"ATOM", " O  ", ' ', "SER", 'A', 5, 43, 0, "O"},
    {"TER", "", ' ', "", ' ', 0, 0, 0, ""},
    {"HETATM", " C1 ", ' ', "LIG", 'A', 6, 50, 0, "C"}, {"HETATM", " O  ", ' ', "HOH", 'A', 7, 60, 0, "O"},
    {"ATOM", " CA ", ' ', "ALA", 'B', 1, 0, 10, "C"},  {"ATOM", " CB ", ' ', "ALA", 'B', 1, 0, 11, "C"},
    {"TER", "", ' ', "", ' ', 0, 0, 0, ""},
};

std::string entry() {
  std::string text = "HEADER    MADE TO SHOW THE OPTIONS\n";
  int serial = 0;
  for (const Atom& a : kAtoms)
    text += std::string(a.record) == "TER" ? "TER\n" : pdb_line(a, ++serial);
  return text + "END\n";
}

// The residues of a --by-chain report, in order: the first line's first
// label, then every label that the first residue's lines name.
std::vector<std::string> residues(const std::string& report) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < report.size()) {
    size_t nl = report.find('\n', at);
    std::string line = report.substr(at, nl - at);
    at = nl + 1;
    std::string a = line.substr(0, line.find(' '));
    std::string rest = line.substr(line.find(' ') + 1);
    std::string b = rest.substr(0, rest.find(' '));
    if (out.empty())
      out.push_back(a);
    if (a != out.front())
      break;
    out.push_back(b);
  }
  return out;
}

// The distance of the pair (a, b) in a --by-chain report, "" if absent.
std::string distance(const std::string& report, const std::string& a, const std::string& b) {
  size_t at = report.find(a + " " + b + " ");
  if (at == std::string::npos || (at > 0 && report[at - 1] != '\n'))
    return "";
  size_t start = at + a.size() + b.size() + 2;
  return report.substr(start, report.find('\n', start) - start);
}

struct Rule {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> residues;
  // A pair whose distance shows the rule, and that distance.
  std::string a, b, d;
};

const std::vector<Rule> kRules = {
    {"the default: ATOM records, heavy atoms, every conformer", {},
     {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:1", "A:2", "7.000000"},
    {"hydrogens too", {"--atoms", "all"}, {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:1", "A:2", "1.000000"},
    {"modified residues of the chain", {"--hetatm", "polymer"},
     {"A:1", "A:2", "A:3", "A:4", "A:5", "B:1"}, "A:2", "A:3", "7.000000"},
    {"every HETATM residue but water", {"--hetatm", "all"},
     {"A:1", "A:2", "A:3", "A:4", "A:5", "A:6", "B:1"}, "A:5", "A:6", "7.000000"},
    {"every conformer", {}, {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:4", "B:1", "31.144823"},
    {"the first conformer", {"--altloc", "first"}, {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:4", "B:1",
     "31.622777"},
    {"alpha carbons", {"--atoms", "ca"}, {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:1", "A:2", "10.000000"},
    {"the backbone", {"--atoms", "backbone"}, {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:1", "B:1",
     "10.000000"},
    {"CB, CA for glycine, the serine without CB left out", {"--atoms", "cb"},
     {"A:1", "A:2", "A:4", "B:1"}, "A:1", "A:2", "10.049876"},
    {"side chains, CA where there is none", {"--atoms", "sidechain"},
     {"A:1", "A:2", "A:4", "A:5", "B:1"}, "A:4", "A:5", "10.049876"},
    {"one chain", {"--chains", "B,C"}, {}, "", "", ""},
    {"chains named", {"--chains", "A", "--atoms", "ca", "--hetatm", "polymer"},
     {"A:1", "A:2", "A:3", "A:4", "A:5"}, "A:2", "A:3", "10.000000"},
};

TEST(Definitions, EachOptionChoosesItsAtomsAndResidues) {
  const std::string path = write_file("definitions.pdb", entry());
  for (const Rule& rule : kRules) {
    SCOPED_TRACE(rule.name);
    std::vector<std::string> args = {"--by-chain"};
    args.insert(args.end(), rule.options.begin(), rule.options.end());
    args.push_back(path);
    Result r = run(kBin, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = residues(r.out);
    if (rule.residues.size() <= 1) {  // one residue: no line
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(got, rule.residues) << r.out;
    }
    if (!rule.a.empty()) {
      EXPECT_EQ(distance(r.out, rule.a, rule.b), rule.d) << r.out;
    }
    // With a cutoff, the lines of the full report that awk keeps.
    args.insert(args.begin(), {"-c", "10.5"});
    Result cut = run(kBin, args);
    std::string kept;
    for (size_t at = 0; at < r.out.size();) {
      size_t nl = r.out.find('\n', at);
      std::string line = r.out.substr(at, nl + 1 - at);
      at = nl + 1;
      if (std::stod(line.substr(line.rfind(' ') + 1)) < 10.5)
        kept += line;
    }
    EXPECT_EQ(cut.out, kept);
  }
  std::remove(path.c_str());
}

TEST(Definitions, WrongValuesAreOptionErrors) {
  const std::string usage = "Usage: vontral [options] <pdb file> (see vontral --help)\n";
  for (auto [option, value, message] :
       {std::tuple{"--altloc", "last", "takes first or all"}, {"--hetatm", "none", "takes polymer or all"},
        {"--atoms", "CA", "takes heavy, all, backbone, sidechain, ca or cb"},
        {"--chains", ",", "takes chain names separated by commas"}}) {
    Result r = run(kBin, {option, value, "x.pdb"});
    EXPECT_EQ(r.err, std::string("ERROR: Option ") + option + " " + message + ", not '" + value +
                         "'\n" + usage);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace

namespace {

// The lines of a report, each split into its blank-separated fields.
std::vector<std::vector<std::string>> fields_of(const std::string& report) {
  std::vector<std::vector<std::string>> lines;
  for (size_t at = 0; at < report.size();) {
    size_t nl = report.find('\n', at);
    std::string line = report.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> f;
    for (size_t p = 0; p <= line.size();) {
      size_t sp = std::min(line.find(' ', p), line.size());
      f.push_back(line.substr(p, sp - p));
      p = sp + 1;
    }
    lines.push_back(f);
  }
  return lines;
}

TEST(Definitions, PairFiltersKeepTheirPairsOfTheFullReport) {
  const std::string path = kSource + "/tests/data/1hpv.pdb";
  const std::string full = run(kBin, {"--by-chain", path}).out;
  // Positions in each chain, from the full report's residue order.
  std::vector<std::string> order = residues(full);
  std::map<std::string, int> position;
  std::map<std::string, int> next;
  for (const std::string& r : order) {
    std::string chain = r.substr(0, r.find(':'));
    position[r] = next[chain]++;
  }
  auto chain = [](const std::string& label) { return label.substr(0, label.find(':')); };
  for (int k : {0, 3, 6}) {
    SCOPED_TRACE(k);
    std::string inter, separated;
    for (const auto& f : fields_of(full)) {
      std::string line = f[0] + " " + f[1] + " " + f[2] + "\n";
      if (chain(f[0]) != chain(f[1]))
        inter += line;
      if (chain(f[0]) != chain(f[1]) || position[f[1]] - position[f[0]] >= k)
        separated += line;
    }
    EXPECT_EQ(run(kBin, {"--by-chain", "--min-separation", std::to_string(k), path}).out, separated);
    if (k == 0) {
      EXPECT_EQ(run(kBin, {"--by-chain", "--interchain", path}).out, inter);
      EXPECT_EQ(run(kBin, {"--by-chain", "--interchain", "-c", "4", "--chains", "A,B", path}).out,
                run(kBin, {"--by-chain", "--interchain", "-c", "4", path}).out);
    }
    // With a cutoff: the lines awk keeps.
    std::string kept;
    for (const auto& f : fields_of(separated))
      if (std::stod(f[2]) < 4.5)
        kept += f[0] + " " + f[1] + " " + f[2] + "\n";
    EXPECT_EQ(run(kBin, {"--by-chain", "--min-separation", std::to_string(k), "-c", "4.5", path}).out,
              kept);
  }
}

// The atoms a line names are at the printed distance, recomputed from the
// file's coordinates, and the first such pair in file order.
TEST(Definitions, ClosestAtomsAreAtThePrintedDistance) {
  for (const char* file : {"/tests/data/1hpv.pdb", "/tests/data/1a1p.pdb", "/examples/1ubi.cif"}) {
    SCOPED_TRACE(file);
    const std::string path = kSource + file;
    vontral::ReadResult all = vontral::read_structure(path.c_str());
    ASSERT_TRUE(all.outcome);
    const vontral::Structure& s = all.structure;
    std::map<int, size_t> by_serial;
    for (size_t a = 0; a < s.atoms(); ++a)
      by_serial.emplace(s.serials[a], a);
    Result plain = run(kBin, {"--by-chain", path});
    Result named = run(kBin, {"--by-chain", "--closest-atoms", path});
    ASSERT_EQ(named.status, 0);
    auto lines = fields_of(named.out), plain_lines = fields_of(plain.out);
    ASSERT_EQ(lines.size(), plain_lines.size());
    for (size_t k = 0; k < lines.size(); k += 37) {
      const auto& f = lines[k];
      ASSERT_EQ(f.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 3), plain_lines[k]);
      size_t a = by_serial.at(std::stoi(f[3].substr(f[3].find(':') + 1)));
      size_t b = by_serial.at(std::stoi(f[4].substr(f[4].find(':') + 1)));
      EXPECT_EQ(f[3].substr(0, f[3].find(':')), s.atom_names[a].view());
      float dx = s.x[a] - s.x[b], dy = s.y[a] - s.y[b], dz = s.z[a] - s.z[b];
      float d2 = (dx * dx + dy * dy) + dz * dz;
      char text[64];
      std::snprintf(text, sizeof text, "%f", std::sqrt(double(d2)));
      EXPECT_EQ(f[2], text) << f[3] << " " << f[4];
    }
  }
}

TEST(Definitions, ResidueNamesAndTheStandardReading) {
  const std::string path = kSource + "/tests/data/1hpv.pdb";
  Result named = run(kBin, {"--residue-names", "--by-chain", "-c", "3", path});
  ASSERT_EQ(named.status, 0);
  EXPECT_EQ(named.out.substr(0, named.out.find('\n')), "A:1:PRO A:2:GLN 1.329575");
  EXPECT_EQ(run(kBin, {"--residue-names", "-c", "3", path}).out.substr(0, 18), "1:PRO 2:GLN 1.3295");
  EXPECT_EQ(run(kBin, {"--standard", path}).out,
            run(kBin, {"--by-chain", "-m", "1", "--altloc", "first", "--hetatm", "polymer",
                       "--residue-names", path}).out);
}

// Every choice leaves a structure whose arrays hold together: the atoms
// and residues moved and cut as one, details and all, in both formats.
TEST(Definitions, ChoicesMoveEveryArrayTogether) {
  using vontral::detail::layout_problem;
  const std::string pdb = entry();
  const std::string cif = cli::slurp(kSource + "/tests/data/1adz_models_1_2.cif");
  for (const std::string* text : {&pdb, &cif}) {
    const vontral::ReadResult all = vontral::read_structure(std::span<const char>(*text));
    ASSERT_EQ(layout_problem(all.structure), nullptr);
    for (const Rule& rule : kRules) {
      SCOPED_TRACE(rule.name);
      vontral::ReadOptions o;
      o.by_chain = true;
      for (size_t k = 0; k + 1 < rule.options.size(); k += 2) {
        const std::string &option = rule.options[k], &value = rule.options[k + 1];
        if (option == "--atoms")
          o.atoms = value == "all"         ? vontral::Atoms::all
                    : value == "ca"        ? vontral::Atoms::ca
                    : value == "cb"        ? vontral::Atoms::cb
                    : value == "backbone"  ? vontral::Atoms::backbone
                    : value == "sidechain" ? vontral::Atoms::sidechain
                                           : vontral::Atoms::heavy;
        else if (option == "--hetatm")
          o.hetatm = value == "all" ? vontral::Hetatm::all : vontral::Hetatm::polymer;
        else if (option == "--altloc")
          o.altloc = vontral::Altloc::first;
      }
      vontral::Structure chosen;
      vontral::select_residues(all.structure, o, chosen);
      EXPECT_EQ(layout_problem(chosen), nullptr);
      EXPECT_EQ(chosen.atom_names.size(), chosen.atoms());
      const vontral::ReadResult read = vontral::read_residues(std::span<const char>(*text), o);
      EXPECT_EQ(layout_problem(read.structure), nullptr);
      EXPECT_EQ(read.structure.residue_numbers, chosen.residue_numbers);
    }
  }
  // What the check finds.
  vontral::Structure s = vontral::read_structure(std::span<const char>(pdb)).structure;
  s.serials.pop_back();
  EXPECT_STREQ(layout_problem(s), "an atom detail array is neither empty nor one value an atom");
  s.serials.clear();  // none: a structure without that detail
  EXPECT_EQ(layout_problem(s), nullptr);
  s.chain_ids.push_back("Z");
  EXPECT_STREQ(layout_problem(s), "a residue array is neither empty nor one value a residue");
}

}  // namespace
