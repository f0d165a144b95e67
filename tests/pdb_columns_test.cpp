// The PDB reader's fixed columns: the details of an atom (serial, name,
// alternate location, residue name, element) from the columns that the
// format gives them, the hydrogen rule of each choice of atoms, the TER
// records of the model read, and the line ends that files come with.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace cli;
using vontral::Outcome;
using vontral::ReadOptions;
using vontral::ReadResult;
using vontral::Structure;

// One atom as a PDB file and its mmCIF form write it.
struct Atom {
  const char* record;
  const char* serial;  // columns 7-11 as written
  int id;              // its value, the mmCIF id
  const char* name;    // columns 13-16
  char altloc;
  const char* residue;
  int number;
  double x, y, z;
  const char* element;
};

std::string pdb_line(const Atom& a) {
  char buf[100];
  std::snprintf(buf, sizeof buf,
                "%-6s%5s %-4s%c%-3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00          %2s", a.record,
                a.serial, a.name, a.altloc, a.residue, a.number, a.x, a.y, a.z, a.element);
  return buf;
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string pdb_file(const std::vector<Atom>& atoms, const std::string& eol = "\n") {
  std::string text;
  for (const Atom& a : atoms)
    text += pdb_line(a) + eol;
  return text + "END" + eol;
}

std::string cif_file(const std::vector<Atom>& atoms) {
  std::string text = "data_x\nloop_\n";
  for (const char* tag : {"group_PDB", "id", "type_symbol", "auth_atom_id", "label_alt_id",
                          "auth_comp_id", "auth_asym_id", "auth_seq_id", "Cartn_x", "Cartn_y",
                          "Cartn_z"})
    text += std::string("_atom_site.") + tag + "\n";
  for (const Atom& a : atoms) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %d %s %s %c %s A %d %.3f %.3f %.3f\n", a.record, a.id,
                  trimmed(a.element).c_str(), trimmed(a.name).c_str(),
                  a.altloc == ' ' ? '.' : a.altloc, a.residue, a.number, a.x, a.y, a.z);
    text += buf;
  }
  return text;
}

ReadResult read_text(const std::string& text) {
  return vontral::read_structure(std::span<const char>(text));
}

// Lines of a large entry: serials past 9999 run into the record name,
// past 99999 they are hybrid-36 (or hexadecimal), and three-letter names
// have their alternate location right after them.
const std::vector<Atom> kLargeEntry = {
    {"ATOM", "9998", 9998, " N  ", ' ', "ALA", 1, 0, 0, 0, "N"},
    {"ATOM", "9999", 9999, " CA ", ' ', "ALA", 1, 1, 0, 0, "C"},
    {"HETATM", "10000", 10000, " C1 ", ' ', "HEM", 2, 3, 0, 0, "C"},
    {"HETATM", "10001", 10001, " H1 ", ' ', "NAG", 3, 0, 1.5, 0, "H"},
    {"HETATM", "10002", 10002, " C2 ", ' ', "NAG", 3, 0, 5, 0, "C"},
    {"ATOM", "A0000", 100000, " NE2", 'A', "HIS", 4, 0, 0, 6, "N"},
    {"ATOM", "A0001", 100001, " OXT", 'A', "HIS", 4, 0, 0, 6.5, "O"},
    {"ATOM", "A0002", 100002, " CA ", 'A', "HIS", 4, 0, 0, 7, "C"},
    {"ATOM", "A0003", 100003, "HG12", 'A', "HIS", 4, 0, 0, 2, "H"},
};

TEST(PdbColumns, DetailsOfEachLineFromTheirColumns) {
  struct Case {
    const char* line;
    const char* name;
    char altloc;
    int serial;
    const char* residue;
    const char* element;
  } cases[] = {
      {"HETATM10000  C1  HEM A   2       3.000   0.000   0.000  1.00  0.00           C", "C1", ' ',
       10000, "HEM", "C"},
      {"HETATM10001  H1  NAG A   3       0.000   4.000   0.000  1.00  0.00           H", "H1", ' ',
       10001, "NAG", "H"},
      {"ATOM  99999  NE2AHIS A   4       0.000   0.000   6.000  0.50  0.00           N", "NE2", 'A',
       99999, "HIS", "N"},
      {"ATOM  A0000  OXTBHIS A   4       0.000   0.000   7.000  0.50  0.00           O", "OXT", 'B',
       100000, "HIS", "O"},
      {"ATOM  A0001 HG12 LEU A   5", "HG12", ' ', 100001, "LEU", ""},
      {"ATOM  ZZZZZ  CA  LEU A   5", "CA", ' ', 43770015, "LEU", ""},
      {"ATOM  a0000  CA  LEU A   5", "CA", ' ', 43770016, "LEU", ""},
      {"ATOM  186a0  CA  LEU A   5", "CA", ' ', 100000, "LEU", ""},  // hexadecimal, as some programs write
      {"ATOM  *****  CA  LEU A   5", "CA", ' ', 0, "LEU", ""},  // overflowed, no value
      {"ATOM     -5  CA  LEU A   5", "CA", ' ', -5, "LEU", ""},
      {"ATOM    1e5  CA  LEU A   5", "CA", ' ', 1, "LEU", ""},
      {"ATOM  A00a0  CA  LEU A   5", "CA", ' ', 0, "LEU", ""},  // neither form: read as strtol does
      // Not written in its columns (the serial is blank): the tokens and the
      // columns disagree about a hydrogen, and the token's name stays, as
      // the default reads it; a HETATM record's name is that of its columns.
      {"ATOM         HA  ALA A   5", "ALA", ' ', 0, "ALA", ""},
      {"ATOM         CA HALA A   5", "HALA", 'H', 0, "ALA", ""},
      {"HETATM       HA  ALA A   5", "HA", ' ', 0, "ALA", ""},
      {"ATOM      7  CA", "CA", ' ', 7, "", ""},                 // the line ends after the name
      {"ATOM      7  C", "C", ' ', 7, "", ""},
      {"ATOM    12", "", ' ', 12, "", ""},
      {"ATOM  1234", "", ' ', 1234, "", ""},
  };
  for (std::string eol : {"\n", "\r\n", "\r", ""}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.line) + " ending " + (eol == "\r\n" ? "CRLF" : eol == "\r" ? "CR" : eol[0] ? "LF" : "none"));
      // The line, then (after a line end) a line of another record that
      // must not disturb it.
      ReadResult r = read_text(std::string(c.line) + eol + (eol.empty() ? "" : "REMARK   1 ATOM" + eol));
      ASSERT_EQ(r.outcome.kind, Outcome::ok);
      const Structure& s = r.structure;
      ASSERT_EQ(s.atoms(), 1u);
      EXPECT_EQ(s.atom_names[0].view(), c.name);
      EXPECT_EQ(s.altlocs[0], c.altloc);
      EXPECT_EQ(s.serials[0], c.serial);
      EXPECT_EQ(s.residue_names[0].view(), c.residue);
      EXPECT_EQ(s.elements[0].view(), c.element);
    }
  }
}

// Which atoms each choice takes as hydrogens: heavy (the default) by the
// name's first letter, the others by the element where there is one.
TEST(PdbColumns, HydrogenRuleOfEachChoiceOfAtoms) {
  struct Case {
    const char* record;
    const char* serial;
    const char* name;
    const char* element;
    bool heavy_keeps, sidechain_keeps;
  } cases[] = {
      {"ATOM", "2", " H1 ", "H", false, false},
      {"ATOM", "2", "1HB ", "H", true, false},  // a digit first, as older files write
      {"ATOM", "2", "1HB ", "", true, false},
      {"ATOM", "2", " D  ", "D", true, false},
      {"ATOM", "2", " CB ", "", true, true},
      {"HETATM", "10000", " C1 ", "C", true, true},  // the serial runs into the record name
      {"HETATM", "10001", " H1 ", "H", false, false},
      {"HETATM", "10001", "HG  ", "HG", false, true},  // mercury: by the name a hydrogen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + c.serial + " '" + c.name + "' " + c.element);
    const std::vector<Atom> atoms = {{"ATOM", "1", 1, " CA ", ' ', "ALA", 1, 0, 0, 0, "C"},
                                     {c.record, c.serial, 0, c.name, ' ', "LIG", 2, 3, 0, 0, c.element}};
    const std::string text = pdb_file(atoms);
    for (auto [choice, want] : {std::pair{vontral::Atoms::heavy, c.heavy_keeps},
                                {vontral::Atoms::sidechain, c.sidechain_keeps}}) {
      ReadOptions o;
      o.hetatm = vontral::Hetatm::all;
      o.atoms = choice;
      vontral::ReadResult got = vontral::read_residues(std::span<const char>(text), o);
      ASSERT_EQ(got.outcome.kind, Outcome::ok);
      EXPECT_EQ(got.structure.residues(), want ? 2u : 1u) << "atoms " << int(choice);
      // The reader's early choice is the selection's own.
      Structure chosen;
      vontral::select_residues(read_text(text).structure, o, chosen);
      EXPECT_EQ(chosen.residues(), got.structure.residues()) << "atoms " << int(choice);
    }
  }
}

// Each option's report of the large entry is that of its mmCIF form.
TEST(PdbColumns, LargeEntryReadsAsItsMmcifForm) {
  const std::string pdb = write_file("large.pdb", pdb_file(kLargeEntry));
  const std::string cif = write_file("large.cif", cif_file(kLargeEntry));
  const std::vector<std::vector<std::string>> option_sets = {
      {"--closest-atoms", "--hetatm", "all"},
      {"--closest-atoms", "--hetatm", "all", "--residue-names"},
      {"--closest-atoms", "--atoms", "backbone"},
      {"--closest-atoms", "--atoms", "sidechain", "--hetatm", "all"},
      {"--closest-atoms", "--altloc", "first"},
  };
  for (const auto& options : option_sets) {
    std::string joined;
    for (const std::string& o : options)
      joined += o + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = options;
    args.push_back(pdb);
    Result from_pdb = run(kBin, args);
    args.back() = cif;
    Result from_cif = run(kBin, args);
    ASSERT_EQ(from_pdb.status, 0) << from_pdb.err;
    ASSERT_EQ(from_cif.status, 0) << from_cif.err;
    EXPECT_EQ(from_pdb.out, from_cif.out);
  }
  // What the lines say, written out once.
  Result r = run(kBin, {"--closest-atoms", "--hetatm", "all", pdb});
  EXPECT_EQ(r.out,
            "1 2 2.000000 CA:9999 C1:10000\n"
            "1 3 5.000000 N:9998 C2:10002\n"
            "1 4 6.000000 N:9998 NE2:100000\n"
            "2 3 5.830952 C1:10000 C2:10002\n"
            "2 4 6.708204 C1:10000 NE2:100000\n"
            "3 4 7.810250 C2:10002 NE2:100000\n");
  r = run(kBin, {"--closest-atoms", "--atoms", "backbone", pdb});
  EXPECT_EQ(r.out, "1 4 6.500000 N:9998 OXT:100001\n");
  r = run(kBin, {"--closest-atoms", "--atoms", "sidechain", pdb});
  EXPECT_EQ(r.out, "1 4 6.082763 CA:9999 NE2:100000\n");  // OXT is the backbone's
  std::remove(pdb.c_str());
  std::remove(cif.c_str());
}

// The first three fields of a line, the residue labels without their names.
std::string pairs_of(const std::string& report) {
  std::string out;
  for (size_t at = 0; at < report.size();) {
    size_t nl = report.find('\n', at);
    std::string line = report.substr(at, nl - at);
    at = nl + 1;
    std::string fields[3];
    size_t p = 0;
    for (std::string& f : fields) {
      size_t blank = line.find(' ', p);
      f = line.substr(p, blank - p);
      p = blank == std::string::npos ? line.size() : blank + 1;
    }
    for (int k = 0; k < 2; ++k)
      fields[k] = fields[k].substr(0, fields[k].find(':'));
    out += fields[0] + " " + fields[1] + " " + fields[2] + "\n";
  }
  return out;
}

TEST(PdbColumns, DetailedReportsOfOrdinaryFilesHaveTheDefaultsPairs) {
  for (const char* entry : {"1hpv.pdb", "1a1p.pdb"}) {
    SCOPED_TRACE(entry);
    const std::string path = kSource + "/tests/data/" + entry;
    Result plain = run(kBin, {path});
    ASSERT_EQ(plain.status, 0);
    ASSERT_FALSE(plain.out.empty());
    for (const char* option : {"--closest-atoms", "--residue-names"}) {
      Result detailed = run(kBin, {option, path});
      ASSERT_EQ(detailed.status, 0) << detailed.err;
      EXPECT_EQ(pairs_of(detailed.out), plain.out) << option;
    }
  }
}

// A TER record closes the chains of its own model: that of a model left
// out does not make the ligand after the read model's TER a polymer's.
TEST(PdbColumns, TerRecordsCountWithinTheirModel) {
  std::string pdb, cif = "data_x\nloop_\n_entity.id\n_entity.type\n1 polymer\n2 non-polymer\n"
                         "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.label_atom_id\n"
                         "_atom_site.label_comp_id\n_atom_site.auth_asym_id\n"
                         "_atom_site.label_asym_id\n_atom_site.label_entity_id\n"
                         "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
                         "_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n";
  for (int model = 1; model <= 2; ++model) {
    pdb += "MODEL        " + std::to_string(model) + "\n";
    const std::vector<Atom> atoms = {{"ATOM", "1", 1, " CA ", ' ', "ALA", 1, 0, 0, 0, "C"},
                                     {"ATOM", "2", 2, " CA ", ' ', "ALA", 2, 4, 0, 0, "C"},
                                     {"HETATM", "3", 3, " C1 ", ' ', "LIG", 3, 8, 0, 0, "C"}};
    for (const Atom& a : atoms) {
      pdb += pdb_line(a) + "\n";
      if (a.number == 2)
        pdb += "TER       3      ALA A   2\n";
      char buf[120];
      std::snprintf(buf, sizeof buf, "%s %d CA %s A %s %s %d %.3f 0 0 %d\n", a.record, a.id,
                    a.residue, a.number == 3 ? "B" : "A", a.number == 3 ? "2" : "1", a.number,
                    a.x, model);
      cif += buf;
    }
    pdb += "ENDMDL\n";
  }
  const std::string pdb_path = write_file("ter.pdb", pdb), cif_path = write_file("ter.cif", cif);
  for (const std::string& path : {pdb_path, cif_path}) {
    SCOPED_TRACE(path);
    for (const char* model : {"1", "2"}) {
      Result r = run(kBin, {"--model", model, "--hetatm", "polymer", path});
      EXPECT_EQ(r.out, "1 2 4.000000\n") << "model " << model;
      r = run(kBin, {"--model", model, "--hetatm", "all", path});
      EXPECT_EQ(r.out, "1 2 4.000000\n1 3 8.000000\n2 3 4.000000\n") << "model " << model;
    }
    Result r = run(kBin, {"--standard", path});
    EXPECT_EQ(r.out, "A:1:ALA A:2:ALA 4.000000\n");
  }
  // Read whole, each model's ligand stays out of the polymer too.
  ReadResult whole = read_text(pdb);
  ASSERT_EQ(whole.structure.residues(), 6u);
  for (size_t r = 0; r < 6; ++r)
    EXPECT_EQ(whole.structure.in_polymer[r], r % 3 != 2) << r;
  std::remove(pdb_path.c_str());
  std::remove(cif_path.c_str());
}

// Old Mac tools end lines with a CR alone: those files read as their LF
// and CRLF forms, in every reading; a CR that a newline follows is part of
// one line end.
TEST(PdbColumns, LinesEndingInCrAloneReadAsLfOnes) {
  const std::string lf = cli::slurp(kSource + "/tests/data/1a1p.pdb");
  auto with_ends = [&](const std::string& eol) {
    std::string out;
    for (char c : lf)
      out += c == '\n' ? eol : std::string(1, c);
    return out;
  };
  const std::string want = run(kBin, {kSource + "/tests/data/1a1p.pdb"}).out;
  ASSERT_FALSE(want.empty());
  const std::string detailed =
      run(kBin, {"--closest-atoms", "--by-chain", kSource + "/tests/data/1a1p.pdb"}).out;
  for (const char* eol : {"\r\n", "\r", "\r\r\n", "\n\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    const std::string path = write_file("ends.pdb", with_ends(eol));
    Result r = run(kBin, {path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(run(kBin, {"--closest-atoms", "--by-chain", path}).out, detailed);
    // Through the library, from memory, as the plain reference cuts it.
    const std::string text = with_ends(eol);
    EXPECT_EQ(vontral::read_residues(std::span<const char>(text), {.details = false}).structure.atoms(),
              vontral::read_residues(std::span<const char>(lf), {.details = false}).structure.atoms());
    std::remove(path.c_str());
  }
  // A CR at the end of a full piece of 1999 bytes, or at the end of a
  // block that the reader refills, ends the line as it would have anyway.
  std::string text;
  for (int k = 0; k < 40000; ++k)
    text += "ATOM      1  CA  ALA A" + std::to_string(1000 + k / 4) + "       1.000   2.000   " +
            std::to_string(k % 7) + ".000\r";
  const std::string path = write_file("many.pdb", text);
  const vontral::ReadResult many = vontral::read_residues(path.c_str(), {.details = false});
  EXPECT_EQ(many.structure.residues(), 10000u);
  EXPECT_EQ(many.structure.atoms(), 40000u);
  std::remove(path.c_str());
}

}  // namespace
