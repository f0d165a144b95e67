// The files people have: gzip and mmCIF beside plain PDB, told apart by
// their content; models and chains of real entries; and the cutoff against
// the full report through awk.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace cli;

// `text` as one gzip member.
std::string gzip(const std::string& text, int level = 6) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the most the data can take, so a single deflate call with Z_FINISH is
  // enough and must return Z_STREAM_END. The unused end is cut off by total_out below.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  // zlib's input pointer is not const by default, though deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `text` as several gzip members, cut at the given fractions, as
// `cat a.gz b.gz` makes them (an empty member among them).
std::string gzip_members(const std::string& text) {
  // A text of 300 bytes is cut at 100 and 240, giving members of 100, 0, 140 and 60 bytes. The
  // levels differ too, so the reader has to start afresh at each member and must not take the
  // empty one for the end of the data.
  size_t a = text.size() / 3, b = text.size() * 4 / 5;
  return gzip(text.substr(0, a), 1) + gzip("") + gzip(text.substr(a, b - a), 9) + gzip(text.substr(b));
}

bool have(const char* command) {
  // The shell's own lookup, silent, with status 0 when the command is found. The name goes into
  // the command line as it stands, so it has to be a plain program name.
  return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Entry {
  const char* name;
  const char* pdb;  // relative to the source tree
  const char* cif;  // its mmCIF form, written by gemmi convert
};

const Entry kEntries[] = {
    {"ubiquitin, waters", "examples/1ubi.pdb", "examples/1ubi.cif"},
    {"two chains numbered alike, ligand, waters", "tests/data/1hpv.pdb", "tests/data/1hpv.cif"},
    {"two NMR models", "tests/data/1adz_models_1_2.pdb", "tests/data/1adz_models_1_2.cif"},
};

// The tests below treat the empty set as the one that has to succeed. Others may fail for an
// entry, as -m 2 does where there is one model, and then each form has to fail with the same words
// and status.
const std::vector<std::vector<std::string>> kOptionSets = {
    {}, {"--by-chain"}, {"-m", "1"}, {"-m", "2"}, {"-c", "4.5"}, {"--by-chain", "-m", "2", "-c", "6", "-j", "3"},
};

// The path goes last because the program ignores options that follow the file.
Result run_on(const std::vector<std::string>& options, const std::string& path,
              const Options& how = {}) {
  std::vector<std::string> args = options;
  args.push_back(path);
  return run(kBin, args, how);
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  // The search goes on after the inserted text. When line feeds become CR LF the new text holds
  // the old one, and searching from the same place would find it again for ever. what must not be
  // empty.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Each form, run with the options, gives what the PDB file gave (its
// messages naming the form, and an mmCIF form as one, instead).
void expect_same_run(const std::vector<std::string>& options, const std::string& pdb,
                     const Result& want, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Result got = run_on(options, form);
    EXPECT_EQ(got.out, want.out);
    // Messages about an mmCIF file name its format.
    std::string err = replace_all(want.err, pdb, form);
    // Matches .cif.gz as well, since a gzipped mmCIF file is also named by its format in the
    // messages.
    if (form.find(".cif") != std::string::npos)
      err = replace_all(err, "ERROR: PDB file ", "ERROR: mmCIF file ");
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, want.status);
  }
}

// The PDB file, its gzip (one member and several), its mmCIF form, the
// mmCIF's gzip, the PDB file that gemmi writes from the mmCIF form, and the
// gzip through standard input: every option gives the same bytes.
TEST(Formats, EveryFormOfAnEntryGivesThePdbFilesReport) {
  // Without gemmi a developer's run leaves out the converted form, but on CI its absence is a
  // failure, so the check cannot drop out unnoticed.
  const bool gemmi = have("gemmi");
  if (!gemmi && std::getenv("CI"))
    FAIL() << "gemmi (Debian: gemmi) is needed for the converted forms";
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    const std::string pdb = kSource + "/" + e.pdb, cif = kSource + "/" + e.cif;
    const std::string pdb_text = slurp(pdb), cif_text = slurp(cif);
    // An empty text would mean the source file was not found, and the forms made from it would
    // prove nothing.
    ASSERT_FALSE(pdb_text.empty());
    ASSERT_FALSE(cif_text.empty());
    // The order matters below: entry 1, the PDB file in several gzip members, is the one piped
    // through standard input.
    std::vector<std::string> forms = {
        write_file("entry.pdb.gz", gzip(pdb_text)), write_file("members.pdb.gz", gzip_members(pdb_text)),
        cif, write_file("entry.cif.gz", gzip(cif_text)), write_file("members.cif.gz", gzip_members(cif_text))};
    if (gemmi) {
      std::string converted = temp_path("converted.pdb");
      ASSERT_EQ(std::system(("gemmi convert '" + cif + "' '" + converted + "'").c_str()), 0);
      forms.push_back(converted);
    }
    for (const std::vector<std::string>& options : kOptionSets) {
      SCOPED_TRACE(::testing::PrintToString(options));
      Result want = run_on(options, pdb);
      // The runs are compared with one another, so they could all fail alike. For the plain run a
      // status of 0 and some output are asked for outright.
      if (options.empty()) {
        EXPECT_EQ(want.status, 0);
        EXPECT_FALSE(want.out.empty());
      }
      expect_same_run(options, pdb, want, forms);
      Options from_stdin;
      from_stdin.stdin_path = forms[1];
      // Only output and status are compared here, because the messages name /dev/stdin in place of
      // the file.
      Result piped = run_on(options, "/dev/stdin", from_stdin);
      EXPECT_EQ(piped.out, want.out);
      EXPECT_EQ(piped.status, want.status);
    }
    // Removes the forms written for the test; cif is the entry in the source tree and has to stay.
    for (const std::string& form : forms)
      if (form != cif)
        std::remove(form.c_str());
  }
}

// A generated entry in standard PDB columns: models of chains of amino-acid
// residues (insertion codes among them, hydrogens too), then waters, with
// three decimals as archive entries have them.
std::string generated_entry(std::mt19937& rng) {
  static const char* const kResidues[] = {"ALA", "GLY", "SER", "LEU", "LYS", "ASP", "PHE"};
  // Names stand as in the four PDB columns, with the element letter in the second place, where
  // atom[1] picks it up for the element column. The hydrogens come last, so only residues of six
  // or seven atoms have them.
  static const char* const kNames[] = {" N  ", " CA ", " C  ", " O  ", " CB ", " H  ", " HA "};
  std::uniform_real_distribution<double> step(-2.5, 2.5);
  std::string text;
  char line[128];
  const int models = 1 + int(rng() % 2), chains = 1 + int(rng() % 3);
  for (int model = 1; model <= models; ++model) {
    // MODEL and ENDMDL are written only when there are two models, so the plain layout without
    // them is generated as well.
    if (models > 1) {
      std::snprintf(line, sizeof line, "MODEL     %4d\n", model);
      text += line;
    }
    std::mt19937 walk(rng());  // the models differ in their coordinates only
    int serial = 0;
    double x = 0, y = 0, z = 0;
    for (int c = 0; c < chains; ++c) {
      const char chain = char('A' + c);
      // The second chain starts from 1 and the others from anywhere in 0 to 49, so numbers can
      // repeat from chain to chain.
      int number = c == 1 ? 1 : int(walk() % 50);  // chains may share numbers
      for (int r = 0, count = 3 + int(walk() % 25); r < count; ++r) {
        const char icode = walk() % 9 == 0 ? 'A' : ' ';
        // A residue with an insertion code keeps the number before it, giving runs such as 7, 8,
        // 8A, 9. Only the option --by-chain tells 8 and 8A apart.
        number += icode == ' ' ? 1 : 0;
        const char* name = kResidues[walk() % 7];
        for (int a = 0, atoms = 2 + int(walk() % 6); a < atoms; ++a) {
          // Each atom is a step of at most 2.5 along each axis from the last. Drawing in
          // statements of their own order, x then y then z, keeps an entry the same for a given
          // seed, which draws among the arguments of one call would not.
          x += step(walk), y += step(walk), z += step(walk);  // one after another: their order matters
          const char* atom = kNames[a];
          // The widths are the PDB columns. A coordinate has eight, which hold -999.999 to
          // 9999.999; a longer one would push all that follows out of place.
          std::snprintf(line, sizeof line,
                        "ATOM  %5d %-4s %3s %c%4d%c   %8.3f%8.3f%8.3f  1.00  0.00           %c\n",
                        ++serial, atom, name, chain, number, icode, x, y, z, atom[1]);
          text += line;
        }
      }
      std::snprintf(line, sizeof line, "TER   %5d      %3s %c%4d\n", ++serial, "ALA", chain, number);
      text += line;
    }
    for (int w = 0; w < 3; ++w) {
      // Waters are HETATM records in a chain of their own, near the last atom. They are there to
      // be left out, so a form that let them in would print more lines.
      std::snprintf(line, sizeof line,
                    "HETATM%5d  O   HOH W%4d    %8.3f%8.3f%8.3f  1.00  0.00           O\n",
                    ++serial, w + 1, x + w, y - w, z);
      text += line;
    }
    if (models > 1)
      text += "ENDMDL\n";
  }
  return text + "END\n";
}

// For generated entries that gemmi converts to mmCIF: the PDB file, its
// gzip, the mmCIF file and its gzip print the same bytes under each option.
TEST(Formats, GeneratedEntriesReadAlikeInEveryForm) {
  // The mmCIF forms can only come from gemmi, so without it the whole test is skipped, or fails on
  // CI.
  if (!have("gemmi")) {
    if (std::getenv("CI"))
      FAIL() << "gemmi (Debian: gemmi) is needed to write the mmCIF forms";
    GTEST_SKIP() << "gemmi is not installed";
  }
  // A fixed seed, so a failing round k can be run again with the same entry.
  std::mt19937 rng(1221);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const std::string text = generated_entry(rng);
    const std::string pdb = write_file("generated.pdb", text), cif = temp_path("generated.cif");
    ASSERT_EQ(std::system(("gemmi convert '" + pdb + "' '" + cif + "' 2>/dev/null").c_str()), 0);
    const std::vector<std::string> forms = {write_file("generated.pdb.gz", gzip(text)), cif,
                                            write_file("generated.cif.gz", gzip(slurp(cif)))};
    for (const std::vector<std::string>& options : kOptionSets) {
      SCOPED_TRACE(::testing::PrintToString(options));
      Result want = run_on(options, pdb);
      if (options.empty()) {
        // Stops at an entry that gives no report, since equal failures in all forms would
        // otherwise pass.
        ASSERT_TRUE(want.status == 0 && !want.out.empty()) << want.err;
      }
      expect_same_run(options, pdb, want, forms);
    }
    std::remove(pdb.c_str());
    for (const std::string& form : forms)
      std::remove(form.c_str());
  }
}

// Counts line feeds, so a last line without one would be missed.
size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Formats, ModelsOfAnNmrEntry) {
  for (const char* file : {"/tests/data/1adz_models_1_2.pdb", "/tests/data/1adz_models_1_2.cif"}) {
    SCOPED_TRACE(file);
    const std::string path = kSource + file;
    Result all = run(kBin, {path}), one = run(kBin, {"-m", "1", path}), two = run(kBin, {"-m", "2", path});
    // 1ADZ has 71 residues a model: the models one after the other by
    // default, each alone on request.
    EXPECT_EQ(lines(one.out), 71u * 70 / 2);
    EXPECT_EQ(lines(two.out), 71u * 70 / 2);
    // Read together, the two models are one list of 142 residues: 2485 pairs inside each model and
    // 71 x 71 = 5041 across them, 10011 in all.
    EXPECT_EQ(lines(all.out), 142u * 141 / 2);
    EXPECT_NE(one.out, two.out);
    // Residue 1 against the rest of model 1 opens both reports.
    auto first_lines = [](const std::string& text, int n) {
      // Returns the text up to the n-th line feed, without it, or the whole text when there are
      // fewer.
      size_t at = 0;
      for (int k = 0; k < n && at != std::string::npos; ++k)
        at = text.find('\n', at + 1);
      return text.substr(0, at);
    };
    // The 70 lines pair residue 1 with the other 70 of its model. After them the joint report goes
    // on to residues of model 2, so only this much can be equal.
    EXPECT_EQ(first_lines(all.out, 70), first_lines(one.out, 70));
    Result three = run(kBin, {"--model=3", path});
    EXPECT_EQ(three.out, "");
    const bool cif = path.find(".cif") != std::string::npos;
    // A model the file lacks is an error that names the format found, not an empty report.
    EXPECT_EQ(three.err, std::string(cif ? "ERROR: mmCIF file " : "ERROR: PDB file ") + path +
                             " has no model 3\n");
    EXPECT_EQ(three.status, 1);
  }
}

TEST(Formats, ChainsOfATwoChainEntry) {
  for (const char* file : {"/tests/data/1hpv.pdb", "/tests/data/1hpv.cif"}) {
    SCOPED_TRACE(file);
    const std::string path = kSource + file;
    Result plain = run(kBin, {path}), by_chain = run(kBin, {"--by-chain", path});
    // Chains A and B, each numbered 1-99; the ligand and the waters are
    // HETATM records.
    EXPECT_EQ(lines(plain.out), 198u * 197 / 2);
    // Both ways give 198 residues, as the last number of chain A and the first of chain B differ
    // and end the run even when chains are not looked at.
    EXPECT_EQ(lines(by_chain.out), 198u * 197 / 2);
    EXPECT_EQ(plain.out.find(':'), std::string::npos);
    EXPECT_EQ(by_chain.out.rfind("A:1 A:2 ", 0), 0u);
    // The leading line feed ties the match to the start of a line, and the blank after it keeps
    // B:25 from matching a longer number.
    EXPECT_NE(by_chain.out.find("\nA:25 B:25 "), std::string::npos);
    EXPECT_NE(by_chain.out.find("\nB:98 B:99 "), std::string::npos);
    // The same distances in the same order, only the names differ.
    EXPECT_EQ(replace_all(replace_all(by_chain.out, "A:", ""), "B:", ""), plain.out);
  }
}

// Small files where the chain and the insertion code matter, as PDB and as
// mmCIF: by default residues are runs of equal numbers; by chain, a change
// of chain or insertion code also ends one.
std::string pdb_atom(char chain, const char* resseq, double x) {
  // resseq fills five columns: four for the number and one for the insertion code, padded with a
  // blank. In "  52A" the fifth is a code, while "12345" takes all five as one number.
  char buf[100];
  std::snprintf(buf, sizeof buf, "ATOM      1  CA  ALA %c%-5s   %8.3f%8.3f%8.3f  1.00  0.00           C\n",
                chain, resseq, x, 0.0, 0.0);
  return buf;
}

TEST(Formats, ByChainSplitsChainsAndInsertionCodes) {
  std::string pdb = pdb_atom('A', "   1", 0) + pdb_atom('A', "   2", 1) + pdb_atom('B', "   2", 3) +
                    pdb_atom('B', "  52", 6) + pdb_atom('B', "  52A", 10) + pdb_atom(' ', "12345", 15);
  // The label columns hold other chains and numbers than the auth ones, X and 7 against A and 1,
  // so a reader that took the wrong pair would print other names. Both ? and . stand for no
  // insertion code, and the . chain is the blank one of the PDB text.
  std::string cif =
      "# a comment first\n\ndata_test\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
      "_atom_site.label_atom_id\n_atom_site.label_asym_id\n_atom_site.auth_asym_id\n"
      "_atom_site.label_seq_id\n_atom_site.auth_seq_id\n_atom_site.pdbx_PDB_ins_code\n"
      "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
      "ATOM 1 CA X A 7 1 ? 0 0 0\nATOM 2 CA X A 8 2 ? 1 0 0\nATOM 3 CA Y B 9 2 ? 3 0 0\n"
      "ATOM 4 CA Y B 10 52 ? 6 0 0\nATOM 5 CA Y B 11 52 A 10 0 0\nATOM 6 CA Z . 12 12345 . 15 0 0\n";
  for (const std::string& text : {pdb, cif}) {
    // The name ends in .txt for both, so only the content can tell the formats apart.
    std::string path = write_file("chains.txt", text);
    // By number alone there are four residues: 2 has atoms at x = 1 and 3, and 52 at 6 and 10. The
    // distance is that of the nearest atoms, so 2 to 52 is 6 - 3 = 3 and 52 to 12345 is 15 - 10 =
    // 5.
    EXPECT_EQ(run(kBin, {path}).out,
              "1 2 1.000000\n1 52 6.000000\n1 12345 15.000000\n2 52 3.000000\n2 12345 12.000000\n"
              "52 12345 5.000000\n");
    // Chain and insertion code split 2 and 52 in two, which makes six residues and 15 pairs. The
    // atom without a chain is written with nothing before its colon.
    EXPECT_EQ(run(kBin, {"--by-chain", path}).out,
              "A:1 A:2 1.000000\nA:1 B:2 3.000000\nA:1 B:52 6.000000\nA:1 B:52A 10.000000\n"
              "A:1 :12345 15.000000\nA:2 B:2 2.000000\nA:2 B:52 5.000000\nA:2 B:52A 9.000000\n"
              "A:2 :12345 14.000000\nB:2 B:52 3.000000\nB:2 B:52A 7.000000\nB:2 :12345 12.000000\n"
              "B:52 B:52A 4.000000\nB:52 :12345 9.000000\nB:52A :12345 5.000000\n");
    std::remove(path.c_str());
  }
}

// Corrupt and cut-short gzip data is a read error, whatever was read
// before it, and nothing is printed.
TEST(Formats, CorruptGzipIsAReadError) {
  const std::string text = slurp(kSource + "/tests/data/1a1p.pdb");
  const std::string gz = gzip(text);
  // The cuts and flips below reach into the header, the middle and the trailer, so the data has to
  // be long enough for these to be different places.
  ASSERT_GT(gz.size(), 100u);
  // Returns a copy with the given bits of one byte inverted; the length stays the same, so only
  // the content can give the damage away.
  auto flip = [&](size_t at, unsigned char bits, const std::string& of) {
    std::string s = of;
    s[at] = static_cast<char>(s[at] ^ bits);
    return s;
  };
  // Longer than the chunks inflated ahead of the reader, several times.
  std::string long_text;
  // At least 9 MiB before compression, so the fault lies far behind data that was already inflated
  // well.
  while (long_text.size() < (size_t(9) << 20))
    long_text += text;
  const std::string long_gz = gzip(long_text);
  struct Bad {
    const char* name;
    std::string bytes;
  };
  // A gzip member is a header of 10 bytes, the deflate data, and a trailer of 4 bytes of checksum
  // and 4 of length. Hence size - 8 is the first checksum byte, size - 4 the first length byte,
  // and byte 2 the method. In the last two cases a whole member comes first, and what follows it
  // must still be refused.
  const std::vector<Bad> bad = {
      {"the magic alone", gz.substr(0, 2)},
      {"the header alone", gz.substr(0, 10)},
      {"cut in the middle", gz.substr(0, gz.size() / 2)},
      {"cut before the trailer", gz.substr(0, gz.size() - 8)},
      {"cut in the trailer", gz.substr(0, gz.size() - 1)},
      {"damaged deflate data", flip(gz.size() / 3, 0xff, gz)},
      {"wrong checksum", flip(gz.size() - 8, 1, gz)},
      {"wrong length", flip(gz.size() - 4, 1, gz)},
      {"not deflate", flip(2, 0xff, gz)},
      {"long data cut short", long_gz.substr(0, long_gz.size() * 7 / 8)},
      {"long data with a wrong checksum", flip(long_gz.size() - 8, 1, long_gz)},
      {"garbage after the member", gz + "garbage"},
      {"second member cut short", gz + gzip(text).substr(0, 40)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::string path = write_file("bad.gz", b.bytes);
    Result r = run(kBin, {path});
    // Nothing may be printed even where the start of the data was good, so output has to wait
    // until the file is read to its end.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: PDB file " + path + " could not be read\n");
    EXPECT_EQ(r.status, 1);
    Options from_stdin;
    from_stdin.stdin_path = path;
    // The same bytes by way of standard input, which is to be refused in the same words.
    r = run(kBin, {"/dev/stdin"}, from_stdin);
    EXPECT_EQ(r.err, "ERROR: PDB file /dev/stdin could not be read\n");
    EXPECT_EQ(r.status, 1);
    std::remove(path.c_str());
  }
}

// mmCIF files: input, options, standard output, standard error ("%s": the
// path) and status.
struct CifCase {
  const char* name;
  std::vector<std::string> options;
  std::string input, out, err;
  int status;
};

// Has both label and auth columns so the cases can set them against each other. It ends in a line
// feed, so rows are simply appended, one value for each of the ten tags.
const char kHead[] =
    "data_t\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.label_atom_id\n"
    "_atom_site.auth_atom_id\n_atom_site.label_seq_id\n_atom_site.auth_seq_id\n"
    "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n";

std::vector<CifCase> cif_cases() {
  const std::string head = kHead;
  // Two atoms 1 apart in residues 11 and 12: the shortest input with a report, for cases that are
  // about the text around the rows.
  const std::string first = "ATOM 1 N N 1 11 0.000 0 0 1\n", other = "ATOM 9 CA CA 2 12 1 0 0 1\n";
  // Four residues are left: 11 at 0 and 0.5, 12 at 4.25 and -15, then 11 at 7 and 12 at 9 from
  // model 2. So the first line is 4.25 - 0.5 = 3.75 and the second 7 - 0.5 = 6.5. Had the dropped
  // hydrogen at 1.0 counted, the first would be 0.5.
  const std::string rows =
      "ATOM 1 N N 1 11 0.000 0 0 1\n"
      "ATOM 2 CA CA 1 11 0.5 0 0 1\n"
      "ATOM 3 H H 2 12 1.0 0 0 1\n"       // hydrogen: dropped
      "HETATM 4 O O 3 13 2 0 0 1\n"       // HETATM: dropped
      "ATOM 5 HA CA 2 12 4.25 0 0 1\n"    // auth_atom_id wins: kept
      "ATOM 6 CA \"C'\" 2 12 -1.5e1 0 0 1\n"
      "ATOM 7 CA CA 1 11 7 0 0 2\n"
      "ATOM 8 CA CA 2 12 9 0 0 2\n";
  return {
      {"ATOM rows, heavy atoms, auth columns", {}, head + rows,
       "11 12 3.750000\n11 11 6.500000\n11 12 8.500000\n12 11 2.750000\n12 12 4.750000\n"
       "11 12 2.000000\n",
       "", 0},
      {"one model", {"-m", "2"}, head + rows, "11 12 2.000000\n", "", 0},
      {"a model the file lacks", {"-m", "3"}, head + rows, "", "ERROR: mmCIF file %s has no model 3\n", 1},
      {"comments and blank lines before data_", {}, "\n# made by hand\n  \n#\n" + head + first + other,
       "11 12 1.000000\n", "", 0},
      {"CRLF line ends", {}, replace_all(head + first + other, "\n", "\r\n"), "11 12 1.000000\n", "", 0},
      {"only HETATM rows", {}, head + "HETATM 4 O O 3 13 2 0 0 1\n", "",
       "ERROR: mmCIF file %s contains no residues\n", 1},
      {"no _atom_site table", {}, "data_t\n_cell.length_a 10\n", "",
       "ERROR: mmCIF file %s has no _atom_site table\n", 1},
      {"an empty data block", {}, "data_\n", "", "ERROR: mmCIF file %s has no _atom_site table\n", 1},
      {"no Cartn_y column", {}, "data_t\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_z\n1 0 0\n",
       "", "ERROR: mmCIF file %s has no _atom_site.Cartn_y column\n", 1},
      {"a table of one row", {}, "data_t\n_atom_site.id 1\n_atom_site.Cartn_x 1\n_atom_site.Cartn_y 2\n",
       "", "ERROR: mmCIF file %s has no _atom_site.Cartn_z column\n", 1},
      {"a syntax error", {}, "data_t\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n1 \"open\n", "",
       "ERROR: mmCIF file %s is not valid CIF: 5:3: a value in \"double quotes\" that is not "
       "closed on its line\n", 1},
      {"DATA_ in capitals", {}, replace_all(head, "data_t", "DATA_T") + first + other,
       "11 12 1.000000\n", "", 0},
      {"a byte-order mark before data_", {}, "\xEF\xBB\xBF" + head + first + other,
       "11 12 1.000000\n", "", 0},
      {"coordinates of many decimals", {},
       head + "ATOM 1 N N 1 11 3.0000000000000 4.00000000000000000000001 0 1\n"
              "ATOM 2 CA CA 2 12 0.0000000000000000000000 0 0 1\n"
              "ATOM 3 CA CA 3 13 6.00000000000000000000 8.0000000000000000000001 0 1\n",
       "11 12 5.000000\n11 13 5.000000\n12 13 10.000000\n",
       "", 0},
      {"a row cut short", {}, "data_t\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n1 2 3\n", "",
       "ERROR: mmCIF file %s is not valid CIF: 2:1: a loop of 2 tags whose 3 values do not "
       "fill its rows\n", 1},
  };
}

TEST(Formats, TableOfMmcifFiles) {
  for (const CifCase& c : cif_cases()) {
    SCOPED_TRACE(c.name);
    for (bool compressed : {false, true}) {
      // The compressed file keeps the name case.cif, so gzip too has to be known by its content.
      std::string path = write_file("case.cif", compressed ? gzip(c.input) : c.input);
      Result r = run_on(c.options, path);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, replace_all(c.err, "%s", path));
      EXPECT_EQ(r.status, c.status);
      std::remove(path.c_str());
    }
  }
}

// --cutoff prints exactly the lines of the full report that awk '$3 < D'
// keeps, also where a distance just below D prints as D.
TEST(Formats, CutoffKeepsTheLinesThatAwkKeeps) {
  ASSERT_TRUE(have("awk"));
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> grid(0, 12000);
  // Besides plain values there are some a hair beside a six-decimal number, a very small one, and
  // one with an exponent, which the program must read as awk does.
  const char* cutoffs[] = {"4.5", "3.8", "4.4999995", "4.500001", "5", "0.001", "1e1"};
  for (int round = 0; round < 6; ++round) {
    std::string text;
    for (int k = 0; k < 150; ++k) {
      char line[100];
      // On a line, a 0.001 grid: many distances land within a float's
      // rounding of the cutoffs' six decimals.
      double x = grid(rng) / 1000.0, y = round % 2 ? grid(rng) / 1000.0 : 0.0;
      std::snprintf(line, sizeof line,
                    "ATOM      1  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n", k, x, y, 0.0);
      text += line;
    }
    std::string path = write_file("cutoff.pdb", text);
    for (const char* d : cutoffs) {
      SCOPED_TRACE(std::string("cutoff ") + d);
      std::string awk_out = temp_path("awk.out");
      // awk compares the printed text of the distance: 4.4999996 prints as 4.500000, which is not
      // below 4.5, so the line goes. The program has to drop it too, though the value itself is
      // smaller.
      std::string command = "'" + kBin + "' '" + path + "' | awk '$3 < " + d + "' > '" + awk_out + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
      Result r = run(kBin, {"-c", d, path});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, slurp(awk_out));
      std::remove(awk_out.c_str());
    }
    std::remove(path.c_str());
  }
}

}  // namespace

namespace {

// Each line of `text` with `prefix` and a blank before it.
std::string prefixed(const std::string& text, const std::string& prefix) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // Each step moves to just after the line feed found, so a text that is not empty must end in
    // one.
    size_t nl = text.find('\n', at);
    out += prefix + " " + text.substr(at, nl + 1 - at);
    at = nl + 1;
  }
  return out;
}

TEST(Formats, EveryModelAtOnceIsEachModelOnItsOwn) {
  for (const char* file : {"/tests/data/1adz_models_1_2.pdb", "/tests/data/1adz_models_1_2.cif",
                           "/examples/1ubi.pdb"}) {
    SCOPED_TRACE(file);
    const std::string path = kSource + file;
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-c", "4.5"}, {"--by-chain", "--atoms", "ca"}}) {
      std::string want;
      int models = 0;
      // Tries the models by number and stops at the first that fails, so the same loop serves
      // entries of one model and of two.
      for (int m = 1; m <= 3; ++m) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-m", std::to_string(m), path});
        Result one = run(kBin, args);
        if (one.status != 0)
          break;  // no such model
        ++models;
        want += prefixed(one.out, std::to_string(m));
      }
      // Without a model the wanted text would be empty and the comparison below would say nothing.
      ASSERT_GE(models, 1);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"--each-model", path});
      Result all = run(kBin, args);
      EXPECT_EQ(all.status, 0) << all.err;
      // The models' reports follow one another, each line led by its model's number, with no pairs
      // from one model to another.
      EXPECT_EQ(all.out, want);
    }
  }
}

// Models come in file order in every format: a file with MODEL 2 before
// MODEL 1 gives, in its PDB and mmCIF forms (plain or gzipped), the same
// reports and frequencies, model 2's first.
TEST(Formats, ModelsComeInFileOrderInEveryForm) {
  const std::string pdb =
      "MODEL        2\n"
      "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
      "ATOM      2  CA  GLY A   2       3.800   0.000   0.000  1.00  0.00           C\n"
      "ATOM      3  CA  SER A   3       7.600   0.000   0.000  1.00  0.00           C\n"
      "ENDMDL\n"
      "MODEL        1\n"
      "ATOM      4  CA  ALA A   1       0.000   1.000   0.000  1.00  0.00           C\n"
      "ATOM      5  CA  GLY A   2       3.000   1.000   0.000  1.00  0.00           C\n"
      "ATOM      6  CA  SER A   3       9.000   2.000   0.000  1.00  0.00           C\n"
      "ENDMDL\n"
      "END\n";
  // The same atoms as above, with the model in the last column: 2 for the first three rows and 1
  // for the rest.
  const std::string cif =
      "data_order\n"
      "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
      "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.auth_asym_id\n"
      "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
      "_atom_site.pdbx_PDB_model_num\n"
      "ATOM 1 C CA ALA A 1 0.000 0.000 0.000 2\n"
      "ATOM 2 C CA GLY A 2 3.800 0.000 0.000 2\n"
      "ATOM 3 C CA SER A 3 7.600 0.000 0.000 2\n"
      "ATOM 4 C CA ALA A 1 0.000 1.000 0.000 1\n"
      "ATOM 5 C CA GLY A 2 3.000 1.000 0.000 1\n"
      "ATOM 6 C CA SER A 3 9.000 2.000 0.000 1\n";
  // In model 1 residue 3 is at (9, 2), so its distance from residue 1 at (0, 1) is the root of 82,
  // 9.055385, and from residue 2 at (3, 1) the root of 37, 6.082763. Sorting the models by number
  // would put these lines first.
  const std::string want_each =
      "2 1 2 3.800000\n2 1 3 7.600000\n2 2 3 3.800000\n"
      "1 1 2 3.000000\n1 1 3 9.055385\n1 2 3 6.082763\n";
  // Below 5, pair 1 2 is in both models, at 3.8 and 3.0: count 2, fraction 1, shortest 3.0. Pair 2
  // 3 is only in model 2, hence 1 and 0.5. Pair 1 3 is in neither and gets no line.
  const std::string want_frequencies =
      "1 2 2 1.000000 3.000000\n2 3 1 0.500000 3.800000\n";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"order.pdb", pdb}, {"order.cif", cif}, {"order.pdb.gz", gzip(pdb)}, {"order.cif.gz", gzip(cif)}};
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    const std::string path = write_file(name, text);
    Result each = run(kBin, {"--each-model", path});
    EXPECT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(each.out, want_each);
    Result frequencies = run(kBin, {"--frequencies", "-c", "5", path});
    EXPECT_EQ(frequencies.out, want_frequencies);
    std::remove(path.c_str());
  }
}

// The frequencies of contacts over the models, against the per-model
// contacts counted here.
TEST(Formats, ContactFrequenciesCountTheModels) {
  const std::string path = kSource + "/tests/data/1adz_models_1_2.pdb";
  // Lines come in the order in which pairs are first met, model 1's and then those new in model 2.
  // The map sorts its keys as text, so the order is kept apart.
  std::vector<std::string> order;
  std::map<std::string, std::pair<int, double>> seen;
  for (int m = 1; m <= 2; ++m) {
    Result one = run(kBin, {"-c", "4.5", "-m", std::to_string(m), path});
    ASSERT_EQ(one.status, 0);
    for (size_t at = 0; at < one.out.size();) {
      size_t nl = one.out.find('\n', at);
      std::string line = one.out.substr(at, nl - at);
      at = nl + 1;
      // The last blank parts the pair from its distance: "12 40 3.9" gives the key "12 40" and
      // 3.9.
      size_t last = line.rfind(' ');
      std::string pair = line.substr(0, last);
      double d = std::stod(line.substr(last + 1));
      // A new pair starts with a count of 0 and this distance, and the lines below then treat new
      // and known pairs alike, so the first sight counts as 1.
      auto [it, added] = seen.try_emplace(pair, 0, d);
      if (added)
        order.push_back(pair);
      it->second.first += 1;
      it->second.second = std::min(it->second.second, d);
    }
  }
  std::string want;
  char buf[200];
  for (const std::string& pair : order) {
    // Divided by the 2 models read, not by the number of models with a contact.
    std::snprintf(buf, sizeof buf, "%s %d %f %f\n", pair.c_str(), seen[pair].first,
                  seen[pair].first / 2.0, seen[pair].second);
    want += buf;
  }
  Result r = run(kBin, {"-c", "4.5", "--frequencies", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  Result no_cutoff = run(kBin, {"--frequencies", path});
  EXPECT_EQ(no_cutoff.status, 1);
  // Only the first line is compared; what follows it is left open here.
  EXPECT_EQ(no_cutoff.err.substr(0, no_cutoff.err.find('\n')),
            "ERROR: Option --frequencies needs --cutoff");
}

// The unit cell as the readers take it: PDB's CRYST1 (the first for the
// file, the one in effect for each model) and mmCIF's _cell, and no cell
// (never an error) where the numbers make none.
struct CellCase {
  const char* name;
  std::string text;
  vontral::Cell cell;                      // of the file
  std::vector<vontral::Cell> model_cells;  // one a model
};

// The cell of a file that gives none, for which known() is false.
constexpr vontral::Cell kNone{};

// The numbers start in column 7, right after the record's name: three edges of nine columns and
// three angles of seven. The blanks in the strings passed in are therefore part of the layout.
std::string cryst1(const char* numbers) {
  return std::string("CRYST1") + numbers + " P 1           1\n";
}

std::vector<CellCase> cell_cases() {
  const std::string atom = "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\n";
  // Adding 1000 and dropping the first digit pads the number with zeros: 1 becomes 001.
  auto model = [&](int n) { return "MODEL     " + std::to_string(1000 + n).substr(1) + "\n" + atom; };
  const vontral::Cell hexagonal{63.4, 63.4, 83.8, 90, 90, 120}, triclinic{25.1, 30.2, 35.3, 75.1, 80.2, 85.3};
  const vontral::Cell c20{20, 20, 20, 90, 90, 90}, c30{30, 30, 30, 90, 90, 90}, c40{40, 40, 40, 90, 90, 90};
  // Two models of one atom each, so that each mmCIF case shows its one _cell given to both.
  const std::string cif_atoms =
      "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.label_atom_id\n_atom_site.auth_seq_id\n"
      "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n"
      "ATOM 1 CA 1 1 2 3 1\nATOM 2 CA 1 1 2 3 2\n";
  const std::string cif_cell =
      "_cell.length_a 63.4\n_cell.length_b 63.4\n_cell.length_c 83.8\n"
      "_cell.angle_alpha 90\n_cell.angle_beta 90.00\n_cell.angle_gamma 120\n";
  // A cell counts only if all six numbers are whole and possible; one blank, one stray letter or
  // an angle of 180 makes it none, while the atoms are still read. For PDB files the first CRYST1
  // decides the file's cell even when it is none: in the last such case model 2 has 30, 30, 30 and
  // the file still has no cell.
  return {
      {"CRYST1", cryst1("   63.400   63.400   83.800  90.00  90.00 120.00") + atom, hexagonal, {hexagonal}},
      {"triclinic", cryst1("   25.100   30.200   35.300  75.10  80.20  85.30") + atom, triclinic, {triclinic}},
      {"an a of five digits fills column 7", cryst1("10000.000   20.000   30.000  90.00  90.00  90.00") + atom,
       {10000, 20, 30, 90, 90, 90}, {{10000, 20, 30, 90, 90, 90}}},
      {"1, 1, 1 and right angles: no crystal",
       cryst1("    1.000    1.000    1.000  90.00  90.00  90.00") + atom, kNone, {kNone}},
      {"a number that is not whole", cryst1("   63.4x0   63.400   83.800  90.00  90.00 120.00") + atom,
       kNone, {kNone}},
      {"a blank angle", cryst1("   63.400   63.400   83.800  90.00         120.00") + atom, kNone, {kNone}},
      {"a negative edge", cryst1("  -63.400   63.400   83.800  90.00  90.00 120.00") + atom, kNone, {kNone}},
      {"an angle of 180", cryst1("   63.400   63.400   83.800  90.00 180.00 120.00") + atom, kNone, {kNone}},
      {"infinity", cryst1("      inf   63.400   83.800  90.00  90.00 120.00") + atom, kNone, {kNone}},
      {"a line cut short", "CRYST1   63.400   63.400\n" + atom, kNone, {kNone}},
      {"no CRYST1", atom, kNone, {kNone}},
      {"a CRYST1 after the atoms", atom + cryst1("   20.000   20.000   20.000  90.00  90.00  90.00"), c20, {c20}},
      // Model 1 has the CRYST1 before it, model 2 the one inside it, model
      // 3 the same (none since), model 4 the one between ENDMDL and MODEL.
      {"a CRYST1 for each model",
       cryst1("   20.000   20.000   20.000  90.00  90.00  90.00") + model(1) + "ENDMDL\n" + model(2) +
           cryst1("   30.000   30.000   30.000  90.00  90.00  90.00") + "ENDMDL\n" + model(3) + "ENDMDL\n" +
           cryst1("   40.000   40.000   40.000  90.00  90.00  90.00") + model(4) + "ENDMDL\n",
       c20, {c20, c30, c30, c40}},
      {"the first CRYST1 is none, a later one is a cell",
       cryst1("    1.000    1.000    1.000  90.00  90.00  90.00") + model(1) + model(2) +
           cryst1("   30.000   30.000   30.000  90.00  90.00  90.00"),
       kNone, {kNone, c30}},
      {"_cell items, for every model", "data_t\n" + cif_cell + cif_atoms, hexagonal, {hexagonal, hexagonal}},
      {"_cell items after the atoms, any case",
       "data_t\n" + cif_atoms + replace_all(replace_all(cif_cell, "_cell.length", "_CELL.Length"), "angle", "ANGLE"),
       hexagonal, {hexagonal, hexagonal}},
      {"_cell as a loop of one row",
       "data_t\nloop_\n_cell.entry_id\n_cell.length_a\n_cell.length_b\n_cell.length_c\n_cell.angle_alpha\n"
       "_cell.angle_beta\n_cell.angle_gamma\nT 63.4 63.4 83.8 90 90 120\n" + cif_atoms,
       hexagonal, {hexagonal, hexagonal}},
      {"_cell with ?", "data_t\n" + replace_all(cif_cell, "83.8", "?") + cif_atoms, kNone, {kNone, kNone}},
      {"_cell with '.' quoted", "data_t\n" + replace_all(cif_cell, "120", "'.'") + cif_atoms, kNone, {kNone, kNone}},
      {"_cell without its angles", "data_t\n_cell.length_a 20\n_cell.length_b 20\n_cell.length_c 20\n" + cif_atoms,
       kNone, {kNone, kNone}},
      {"_cell of 1, 1, 1", "data_t\n_cell.length_a 1\n_cell.length_b 1\n_cell.length_c 1\n_cell.angle_alpha 90\n"
       "_cell.angle_beta 90\n_cell.angle_gamma 90\n" + cif_atoms, kNone, {kNone, kNone}},
      {"the _cell of a second block", "data_t\n" + cif_atoms + "data_u\n" + cif_cell, kNone, {kNone, kNone}},
  };
}

// Compared exactly, with no tolerance, so the numbers read must be the very values of the
// literals. For a case without a cell this also means that no single edge or angle may be left
// behind from a record that was turned down.
void expect_cell(const vontral::Cell& got, const vontral::Cell& want) {
  EXPECT_EQ(got.known(), want.known());
  EXPECT_EQ(got.a, want.a);
  EXPECT_EQ(got.b, want.b);
  EXPECT_EQ(got.c, want.c);
  EXPECT_EQ(got.alpha, want.alpha);
  EXPECT_EQ(got.beta, want.beta);
  EXPECT_EQ(got.gamma, want.gamma);
}

TEST(Formats, TableOfUnitCells) {
  for (const CellCase& c : cell_cases()) {
    SCOPED_TRACE(c.name);
    for (bool compressed : {false, true}) {
      // Named, since the span passed to the reader only points into it; the string has to live
      // through the later reads as well.
      const std::string bytes = compressed ? gzip(c.text) : c.text;
      vontral::ReadResult r = vontral::read_structure(std::span<const char>(bytes));
      ASSERT_TRUE(r.outcome);
      // Each case has one atom a model, so the number of models is also the number of atoms.
      EXPECT_EQ(r.structure.atoms(), c.model_cells.size());  // the atoms are read as ever
      expect_cell(r.structure.cell, c.cell);
      ASSERT_EQ(r.structure.model_cells.size(), c.model_cells.size());
      ASSERT_EQ(r.structure.model_numbers.size(), c.model_cells.size());
      for (size_t m = 0; m < c.model_cells.size(); ++m) {
        SCOPED_TRACE(m);
        expect_cell(r.structure.model_cells[m], c.model_cells[m]);
        // A model chosen has its own cell, on either path of the program.
        vontral::ReadOptions one;
        // Models are chosen by their number in the file, not by their place in the list.
        one.model = r.structure.model_numbers[m];
        vontral::Structure chosen;
        ASSERT_TRUE(vontral::select_residues(r.structure, one, chosen));
        expect_cell(chosen.cell, c.model_cells[m]);
        // Reads the one model directly, without details, where the lines above read all and then
        // chose. Both ways must end with the same cell.
        one.details = false;
        expect_cell(vontral::read_residues(std::span<const char>(bytes), one).structure.cell, c.model_cells[m]);
      }
      // Every model at once: the first model's.
      vontral::Structure every;
      ASSERT_TRUE(vontral::select_residues(r.structure, {}, every));
      expect_cell(every.cell, c.model_cells[0]);
      EXPECT_EQ(every.model_cells.size(), c.model_cells.size());
    }
  }
}

// A real entry's cell: its PDB and mmCIF forms agree.
TEST(Formats, BothFormsOfAnEntryHaveItsCell) {
  for (const char* path : {"/tests/data/1hpv.pdb", "/tests/data/1hpv.cif"}) {
    SCOPED_TRACE(path);
    expect_cell(vontral::read_structure((kSource + path).c_str()).structure.cell, {63.4, 63.4, 83.8, 90, 90, 120});
  }
}

}  // namespace

namespace {

// Content that is a CIF but does not start as one is never read as PDB: a
// global_ block first (archive files) and repeated byte-order marks are
// mmCIF, a stray line before data_ (or no data_ at all) is an error; PDB
// files, whatever words they hold, read as before.
TEST(Formats, CifThatDoesNotStartAsMmcifIsNeverReadAsPdb) {
  const std::string cif = slurp(kSource + "/tests/data/1hpv.cif");
  const std::string want = run(kBin, {kSource + "/tests/data/1hpv.pdb"}).out;
  ASSERT_FALSE(want.empty());
  const std::string bom = "\xEF\xBB\xBF";
  // Everything from the atom table on, which leaves out the data_ heading.
  const std::string table = cif.substr(cif.find("loop_\n_atom_site."));
  // The line of the table's loop_, counted from 1. With a stray line put in front, the first
  // _atom_site tag is two further: one for the new line and one for loop_ itself.
  const size_t table_line = 1 + std::count(cif.begin(), cif.begin() + cif.find("loop_\n_atom_site."), '\n');
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "": the report of the PDB form
  } cases[] = {
      {"a global_ block first", "global_\n_dictionary.title x\nloop_\n_item.name\n_a.b\n" + cif, ""},
      {"a global_ block, comments and blank lines", "# archive\n\nGLOBAL_\n_x.y 1\n\n" + cif, ""},
      {"two byte-order marks", bom + bom + cif, ""},
      {"a stray line before data_", "1hpv.cif\n" + cif,
       "has _atom_site tags at line " + std::to_string(table_line + 2) +
           " but does not start with a data_ heading (line 1 starts otherwise): it is neither "
           "PDB nor mmCIF"},
      {"no data_ heading", "\n" + table,
       "has _atom_site tags at line 3 but does not start with a data_ heading (line 2 starts "
       "otherwise): it is neither PDB nor mmCIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = write_file("unclear.cif", c.text), gz = write_file("unclear.cif.gz", gzip(c.text));
    for (const std::string& path : {plain, gz}) {
      Result r = run(kBin, {path});
      // A case without an error must give the very report of the entry's PDB form, which shows
      // that what stands before the data block was passed over and not read as atoms.
      if (c.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: mmCIF file " + path + " " + c.error + "\n");
      }
    }
    std::remove(plain.c_str());
    std::remove(gz.c_str());
  }
  // PDB files read as they did: no atom records is no residues, and CIF
  // words that do not start a line before the first atom record change nothing.
  const std::string atom = "ATOM      1  CA  ALA A   1       1.000   2.000   3.000\n"
                           "ATOM      2  CA  ALA A   2       1.000   2.000   7.000\n";
  // Here err is only the end of the message, and an empty one asks for no message at all. The two
  // atoms are at z = 3 and 7, hence the distance 4. In the last case a HETATM line comes before
  // the CIF word: it is itself an atom record, so the file is already known as PDB.
  const struct {
    std::string text, out, err;
  } pdb_cases[] = {
      {"REMARK\ndata_x\n", "", "contains no residues"},
      {"REMARK   1 _atom_site.id\nloop_\n", "", "contains no residues"},
      {"HEADER    data_ loop_ _atom_site.id\n" + atom, "1 2 4.000000\n", ""},
      {atom + "loop_\n_atom_site.id\n", "1 2 4.000000\n", ""},
      {"REMARK\n" + atom + "_atom_site.id\n", "1 2 4.000000\n", ""},
      {"HETATM    1  O   HOH A   9       0.000   0.000   0.000\n_atom_site.id\n" + atom,
       "1 2 4.000000\n", ""},
  };
  for (const auto& c : pdb_cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write_file("pdb_words.pdb", c.text);
    Result r = run(kBin, {path});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "ERROR: PDB file " + path + " " + c.err + "\n");
    std::remove(path.c_str());
  }
}

}  // namespace
