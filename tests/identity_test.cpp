// The fast paths against the plain ones, byte for byte: every minima kernel
// this processor can run against the four nested loops, the line writer
// against snprintf, and the whole program (reader and report) against the
// plain reference on random awkward files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <random>
#include <string>
#include <tuple>

#include "input.hpp"
#include "kernels.hpp"
#include "plain_reference.hpp"
#include "random_pdb.hpp"
#include "fields.hpp"
#include "report.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;
using test_support::captured;
using test_support::Coords;
using test_support::random_residues;
using test_support::Residue;
using test_support::structure_of;

// Pair minima as write_report computes them, for every pair i < j.
std::vector<double> kernel_pair_minima(const std::vector<Residue>& rs, PairKernel kernel) {
  // Returns the pairs in row order: (0,1), (0,2), ... then (1,2) and so on. The tests index the
  // result by that order, so changing the loops means changing them too. Fewer than two residues
  // give an empty vector.
  Structure s = structure_of(rs);
  AtomArrays atoms = arrays_of(s);
  KernelScratch scratch(atoms);
  std::vector<double> out;
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
  // vector.
  for (size_t i = 0; i + 1 < rs.size(); ++i) {
    // The row is indexed by the residue number j itself, not by its distance from i, and only
    // entries after i are read. One scratch serves all rows, and each row is copied out before the
    // next call.
    const float* m = scratch.pair_minima(kernel, atoms, i);
    for (size_t j = i + 1; j < rs.size(); ++j)
      out.push_back(to_pair_minimum(m[j]));
  }
  return out;
}

// Each kernel is held to the plain loops rather than to another kernel. The generator is seeded
// once, outside the loop over kernels, so each kernel meets different residues, and the ones a
// given kernel gets depend on which kernels ran before it.
TEST(Kernels, EveryPathGivesThePlainLoopsMinimum) {
  std::mt19937 rng(20261220);
  for (const Isa& k : runnable_isas()) {
    SCOPED_TRACE(k.name);
    for (Coords kind : {Coords::protein, Coords::coincident, Coords::special, Coords::huge,
                        Coords::tiny, Coords::any_bits})
      for (int round = 0; round < 150; ++round) {
        std::vector<Residue> rs = random_residues(rng, kind);
        std::vector<double> got = kernel_pair_minima(rs, k.kernel);
        // Counts pairs across all rows and is not reset for each i, which keeps it in step with
        // the order in which kernel_pair_minima pushes its results. The comparison is on bits,
        // since == would take -0.0 for 0.0 and would call a NaN different from itself.
        size_t p = 0;
        for (size_t i = 0; i < rs.size(); ++i)
          for (size_t j = i + 1; j < rs.size(); ++j, ++p)
            ASSERT_EQ(std::bit_cast<uint64_t>(got[p]),
                      std::bit_cast<uint64_t>(plain::pair_minimum(rs[i].coords, rs[j].coords)))
                << "kind " << int(kind) << " pair " << i << "," << j;
      }
  }
}

// One atom per residue, so each minimum is simply one squared distance. Four residues give six
// pairs: m[0] is (0,1) and m[5] is (2,3). For the first pair the differences are about 5.756,
// 3.075 and 5.132, whose squares add up to about 68.925, with a root near 8.30208. Only the last
// printed digits tell float arithmetic from double.
TEST(Kernels, PrecisionVectors) {
  // Computed in double, these would print 8.302083 and 5.139651.
  std::vector<Residue> rs = {{1, {{7.899f, 9.596f, -25.490f}}}, {2, {{2.143f, 6.521f, -30.622f}}},
                             {3, {{17.772f, -38.441f, 4.324f}}}, {4, {{17.177f, -43.260f, 2.639f}}}};
  for (const Isa& k : runnable_isas()) {
    std::vector<double> m = kernel_pair_minima(rs, k.kernel);
    // put_fixed6 returns the position after its last character and the caller ends the string
    // there, so the buffer needs one byte beyond the number.
    char a[32], b[32];
    *put_fixed6(a, std::sqrt(m[0])) = '\0';
    *put_fixed6(b, std::sqrt(m[5])) = '\0';
    EXPECT_STREQ(a, "8.302084") << k.name;
    EXPECT_STREQ(b, "5.139648") << k.name;
  }
}

// A field as strtod() reads it alone, then rounded to float.
float strtod_field(const std::string& field) {
  // The two steps matter: the text is rounded to double first and then to float, and in rare cases
  // that differs from rounding once, as strtof() does. The readers are held to this result.
  return static_cast<float>(std::strtod(field.c_str(), nullptr));
}

// The fixed fields cover the corners of strtod(): lone signs and points, unfinished exponents,
// hexadecimal, infinities, NaN, overflow and underflow. The random ones then mix the same
// characters.
TEST(Reader, CoordinatesReadAsStrtodReadsTheField) {
  std::vector<std::string> fields = {
      "  -12.345", "7.899", "   ", "", "-", "+", ".", "-.", "5.", " -.5", "+1.5", "--5", "+-5",
      "- 5", "1e5", "1E5", "1e", "1e+", "1e-5", "-1.5e1", "1e38", "1e39", "-1e39", "1e-45",
      "1e-46", "1e999", "-1e999", "1e-999", "-1e-999", "1e+999", "1e-310", "4e-39", "0x1p3",
      "0X1P3", "-0x1p3", "0x", "0x.", "0xg", "0x.8", "0x1p", "0x1p9999", "0x1p-9999", "0x1P+2",
      "inf", "INF", "-Inf", "infinity", "Infinity", "infinit", "in", "nan", "NaN", "-nan",
      "nan(1)", "nan(", "nan()", "nanx", "\t\v\f\r 3.25", "3.25\n", "12345678901",
      "99999999.999", "0.0000000001", "1.5x", "0.0078125", "16777217", "0.1", "3.4028236e38"};
  std::mt19937_64 rng(11);
  const char alphabet[] = "0123456789.-+eExXpPnaifNAIF( ";
  for (int k = 0; k < 200000; ++k) {
    // Fields of 1 to 11 characters. About two in three come from the digits alone and the rest
    // from the alphabet, so many fields begin as a number and then go wrong partway.
    std::string f(1 + rng() % 11, ' ');
    for (char& c : f)
      c = rng() % 3 ? "0123456789"[rng() % 10] : alphabet[rng() % (sizeof alphabet - 1)];
    fields.push_back(f);
  }
  for (const std::string& f : fields) {
    // The field is put at offset 27 of a longer line and read by its bounds, so the test also
    // covers the offsets. An empty field gives equal bounds.
    std::string line = std::string(27, ' ') + f;
    float got = read_coord(line, 27, 27 + f.size()), want = strtod_field(f);
    // Bits are compared so that -0.0 and 0.0 stay distinct. Any NaN matches any other, because its
    // sign and payload may differ between the two readings.
    ASSERT_TRUE(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want) ||
                (std::isnan(got) && std::isnan(want)))
        << "field '" << f << "': " << got << " vs " << want;
  }
}

// Numbers of the shapes that programs write, of 1 to 40 characters: signs,
// leading zeros, up to 25 decimals, 17 and more significant digits,
// exponents.
std::string random_number(std::mt19937_64& rng) {
  std::string f;
  if (rng() % 3 == 0)
    f += "+-"[rng() % 2];
  // One number in four gets 0 to 5 leading zeros. They add length but no value, so a reader that
  // counts characters instead of significant digits would show itself here.
  f.append(rng() % 4 == 0 ? rng() % 6 : 0, '0');
  auto digits = [&](size_t n) {
    for (size_t k = 0; k < n; ++k)
      f += char('0' + rng() % 10);
  };
  // Up to 11 digits before the point and up to 25 after it. Either count may be 0, so the result
  // can lack digits altogether, as "-" or "." does.
  digits(rng() % 12);
  if (rng() % 5) {
    f += '.';
    digits(rng() % 26);
  }
  if (rng() % 6 == 0) {
    f += "eE"[rng() % 2];
    if (rng() % 2)
      f += "+-"[rng() % 2];
    digits(1 + rng() % 3);
  }
  // The parts can add up to 48 characters: sign, 5 zeros, 11 digits, point, 25 decimals, and an
  // exponent of up to 5. The cut can fall inside the exponent and leave a trailing "e" or "e-",
  // which strtod() leaves unread.
  if (f.size() > 40)
    f.resize(40);
  return f;
}

TEST(Reader, NumbersOfAnyLengthReadAsStrtodReadsThem) {
  std::vector<std::string> fields = {
      "3.0000000000000", "1.234567890123", "123456.00390625001", "100000000000000000000",
      "-0.0000000000000000000000001", "000000000000000000000012.5", "9007199254740993",
      "9007199254740993.0", "9007199254740992.5", "0.1e-320", "123456789012345",
      "1234567890123456", "0.000000000000000000000000000000000000000000001",
      "1e-330", std::string(30, '0') + "1e-400",
      "0.00000000000000000000000000000000000000000000000001e400"};
  // Hundreds of digits, with and without an exponent (built by append: g++
  // 12 warns wrongly on "text" + std::string).
  for (auto [head, zeros, tail] : {std::tuple{"1.", 300, "1"}, {"0.", 400, "1"}, {"1", 400, ""},
                                   {"-1", 400, ".5"}, {"1", 320, "e-330"}})
    fields.push_back(std::string(head).append(zeros, '0').append(tail));
  std::mt19937_64 rng(14);
  for (int k = 0; k < 300000; ++k)
    fields.push_back(random_number(rng));
  for (const std::string& f : fields) {
    float got = read_float(f), want = strtod_field(f);
    // No exception for NaN is needed here, unlike in the coordinate test: the only letter in these
    // fields is the exponent's, so none of them reads as NaN.
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
        << "field '" << f << "': " << got << " vs " << want;
  }
  for (int k = 0; k < 100000; ++k) {  // residue and model numbers
    std::string f = random_number(rng);
    // Keeps the part before the point or exponent. Without either, find_first_of gives npos and
    // the whole text stays.
    f = f.substr(0, f.find_first_of(".eE"));
    long want = std::strtol(f.c_str(), nullptr, 10);
    // The expected value is the low 32 bits of the parsed number, not a clamped one. The largest
    // text here, 99999999999, is 23 * 4294967296 + 1215752191 and so must read as 1215752191.
    // Going through uint32_t makes the wrap explicit.
    ASSERT_EQ(read_int(f), static_cast<int32_t>(static_cast<uint32_t>(want))) << f;
  }
}

TEST(Reader, MmcifCoordinatesOfManyDecimalsReadAsStrtodReadsThem) {
  std::mt19937_64 rng(15);
  std::string text = "data_long\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
                     "_atom_site.label_atom_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                     "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  std::vector<std::string> values = {"3.0000000000000", "1.234567890123", "123456.00390625001",
                                     "100000000000000000000", "0.1", "-7.5"};
  // 3000 values make 1000 rows of three coordinates with none left over.
  while (values.size() < 3000) {
    std::string v = random_number(rng);
    // A value without a digit would be a placeholder or, if empty, would vanish between the blanks
    // and shift the later columns of its row.
    if (v.find_first_of("0123456789") != std::string::npos)  // a CIF value, not '.' or ""
      values.push_back(v);
  }
  std::vector<float> want;
  for (size_t k = 0; k + 2 < values.size(); k += 3) {
    text += "ATOM " + std::to_string(k) + " CA " + std::to_string(k) + " " + values[k] + " " +
            values[k + 1] + " " + values[k + 2] + "\n";
    for (size_t c = 0; c < 3; ++c)
      want.push_back(strtod_field(values[k + c]));
  }
  ReadResult r = read_structure(std::span<const char>(text));
  ASSERT_EQ(r.outcome.kind, Outcome::ok) << r.outcome.detail;
  // Checked before the loop, which indexes want by atom: atom a has its x, y and z at 3 * a, 3 * a
  // + 1 and 3 * a + 2.
  ASSERT_EQ(r.structure.atoms() * 3, want.size());
  for (size_t a = 0; a < r.structure.atoms(); ++a) {
    Coor3f c = r.structure.coord(a);
    const float got[] = {c.x, c.y, c.z};
    for (size_t k = 0; k < 3; ++k)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(want[3 * a + k]))
          << values[3 * a + k];
  }
}

// A stream that gives `text` and then fails, as a disk or network file can.
FILE* failing_stream(const std::string* text) {
  // The stream's own state, handed to both callbacks as the cookie. It only borrows the text, so
  // the string must outlive the stream.
  struct State {
    const std::string* text;
    size_t pos;
  };
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    auto* st = static_cast<State*>(cookie);
    // The error comes only after all the text has been given out. Returning 0 here would mean a
    // normal end of file, so -1 with errno set is what makes it a failure.
    if (st->pos == st->text->size()) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min(size, st->text->size() - st->pos);
    std::memcpy(buf, st->text->data() + st->pos, n);
    st->pos += n;
    return static_cast<ssize_t>(n);
  };
  // fclose() ends up here, and this is what frees the State, so a caller must close the stream.
  io.close = [](void* cookie) {
    delete static_cast<State*>(cookie);
    return 0;
  };
  return fopencookie(new State{text, 0}, "r", io);
}

TEST(Reader, KeepsWhatWasReadBeforeAReadErrorAndLeavesTheError) {
  std::string text;
  // Three atoms share each number, so 30000 lines make 10000 residues numbered 1000 to 10999.
  for (int k = 0; k < 30000; ++k)  // more than one block of the reader
    text += "ATOM      1  CA  ALA A" + std::to_string(1000 + k / 3) + "       1.000   2.000   3.000\n";
  FILE* in = failing_stream(&text);
  ReadResult got = read_residues(in);
  std::fclose(in);
  EXPECT_EQ(got.outcome.kind, Outcome::read_error);
  EXPECT_EQ(got.outcome.error, EIO);
  const Structure& res = got.structure;
  ASSERT_EQ(res.residues(), 10000u);
  EXPECT_EQ(res.residue_numbers.back(), 1000 + 9999);
  // The last residue must hold all three of its atoms: the error may not cost the lines still
  // waiting in the reader when it came.
  EXPECT_EQ(res.residue_starts[10000] - res.residue_starts[9999], 3u);
}

TEST(Reader, TellsMmcifFromPdbByTheFirstSignificantLine) {
  // `complete` says whether `head` is the whole input. If it is not, a beginning that could still
  // turn into a CIF keyword has to stay undecided: "dat" is undecided while more may come, but pdb
  // once the input ends there.
  struct Case {
    const char* head;
    bool complete;
    Sniffed want;
  } cases[] = {
      {"data_1ubi\n", true, Sniffed::mmcif},
      {"\n  \t\r\n# comment\n#\n   data_x", true, Sniffed::mmcif},
      {"HEADER    data_ PROTEIN\n", true, Sniffed::pdb},
      {"REMARK\ndata_x\n", true, Sniffed::pdb},
      {"DATA_x\n", true, Sniffed::mmcif},  // CIF keywords are read in any case
      {"Data_x\n", true, Sniffed::mmcif},
      {"DATA-x\n", true, Sniffed::pdb},
      {"\xEF\xBB\xBF" "data_x\n", true, Sniffed::mmcif},  // a UTF-8 byte-order mark
      {"\xEF\xBB\xBF" "\n# c\nDATA_x\n", true, Sniffed::mmcif},
      {"\xEF\xBB", false, Sniffed::undecided},
      {"\xEF\xBB", true, Sniffed::pdb},
      {"x\xEF\xBB\xBF" "data_x\n", true, Sniffed::pdb},
      {"dat", true, Sniffed::pdb},
      {"dat", false, Sniffed::undecided},
      {"DaT", false, Sniffed::undecided},
      {"# a comment without its end", false, Sniffed::undecided},
      {"# a comment without its end", true, Sniffed::pdb},
      {"   ", false, Sniffed::undecided},
      {"", true, Sniffed::pdb},
      {"ATOM      1  N   MET A   1", false, Sniffed::pdb},
      {"global_\n", true, Sniffed::mmcif},  // archive files start with a global block
      {"GLOB", false, Sniffed::undecided},
      {"\xEF\xBB\xBF" "\xEF\xBB\xBF" "data_x\n", true, Sniffed::mmcif},
      {"\xEF\xBB\xBF" "\xEF\xBB", false, Sniffed::undecided},
      // A CIF table before any atom record, the heading missing or not first.
      {"x.cif\ndata_x\nloop_\n_atom_site.id\n", true, Sniffed::unclear},
      {"loop_\n  _ATOM_SITE.id\n", true, Sniffed::unclear},
      {"loop_\n_atom_site.id", false, Sniffed::unclear},
      {"loop_\n_atom_si", false, Sniffed::undecided},
      {"loop_\n_atom_si", true, Sniffed::pdb},
      {"REMARK\nATOM\n_atom_site.id\n", true, Sniffed::pdb},
      {"REMARK\rHETATM\r_atom_site.id\r", true, Sniffed::pdb},
      {"REMARK _atom_site.id\n", true, Sniffed::pdb},
      {"REMARK\n", false, Sniffed::undecided},
      {"REMARK\n", true, Sniffed::pdb},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sniff_format(c.head, c.complete), c.want) << c.head;
}

TEST(Reader, ChainInsertionCodeAndModelFields) {
  // The columns count here: the chain is at offset 21, the residue number at 22 to 25 and the
  // insertion code at 26. Cutting the line to 21 or 26 characters removes just the field being
  // asked for.
  const std::string line = "ATOM      1  CA  ALA B  52A      1.000   2.000   3.000";
  EXPECT_EQ(read_chain(line), "B");
  EXPECT_EQ(read_icode(line), 'A');
  EXPECT_EQ(read_resnum(line), 52);
  EXPECT_EQ(read_chain(line.substr(0, 21)), "");
  EXPECT_EQ(read_icode(line.substr(0, 26)), ' ');
  std::string blank_chain = line;
  blank_chain[21] = ' ';
  EXPECT_EQ(read_chain(blank_chain), "");
  std::string five_digits = line;
  // A five-digit number runs into the insertion code's column. The digit there must count as part
  // of the number, and the code must read as blank.
  five_digits.replace(22, 5, "12345");
  EXPECT_EQ(read_icode(five_digits), ' ');
  EXPECT_EQ(read_resnum(five_digits), 12345);
  // MODEL records: the number, or the one before plus 1; nothing else.
  std::string models = "MODEL        2\nMODEL\nMODELS 7\nENDMDL 9\n  MODEL 11\nMODEL x\n";
  // Traced: 2 is given, the bare MODEL makes 3, MODELS and ENDMDL are passed over, the indented
  // record gives 11, and "x" is no number, so 12 follows.
  EXPECT_EQ(read_structure(std::span<const char>(models)).structure.model_numbers,
            (std::vector<int32_t>{2, 3, 11, 12}));
  EXPECT_EQ(read_int("  -17x"), -17);
  EXPECT_EQ(read_int("?"), 0);
  // 4294967297 is 2^32 + 1, and its low 32 bits are 1.
  EXPECT_EQ(read_int("4294967297"), 1);
}

ReadResult read_text(const std::string& text, const ReadOptions& options) {
  return read_residues(std::span<const char>(text), options);
}

TEST(Reader, KeepsOneModelOnRequest) {
  // Each atom gets a residue number of its own, so the list of numbers read back shows exactly
  // which atoms were kept.
  auto atom = [](int num, float x) {
    char buf[100];
    std::snprintf(buf, sizeof buf, "ATOM      1  CA  ALA A%4d    %8.3f   0.000   0.000\n", num, x);
    return std::string(buf);
  };
  const std::string before = atom(9, 1);
  const std::string models = "MODEL        1\n" + atom(1, 2) + "ENDMDL\nMODEL        3\n" + atom(3, 3) +
                             atom(4, 4) + "ENDMDL\nMODEL\n" + atom(5, 5) + "ENDMDL\n";
  struct Case {
    std::string text;
    int model;
    std::vector<int> nums;  // residue numbers read
    std::string problem;
  } cases[] = {
      {models, 0, {1, 3, 4, 5}, ""},
      {models, 1, {1}, ""},
      {models, 3, {3, 4}, ""},
      {models, 4, {5}, ""},  // a MODEL record without a number follows the one before
      {models, 2, {}, "has no model 2"},
      {before + atom(2, 1), 1, {9, 2}, ""},  // no MODEL records: model 1
      {before + atom(2, 1), 2, {}, "has no model 2"},
      {before + models, 1, {9, 1}, ""},  // atoms before the first MODEL record
      {"MODEL        2\n" + atom(1, 1), 1, {}, "has no model 1"},
      {"", 1, {}, ""},
  };
  for (const Case& c : cases) {
    ReadResult r = read_text(c.text, {.model = c.model});
    std::vector<int> nums(r.structure.residue_numbers.begin(), r.structure.residue_numbers.end());
    EXPECT_EQ(nums, c.nums) << c.text << "model " << c.model;
    // Only no_model turns into text. An empty problem therefore means some other outcome, not
    // necessarily ok.
    std::string problem =
        r.outcome.kind == Outcome::no_model ? "has no model " + std::to_string(r.outcome.model) : "";
    EXPECT_EQ(problem, c.problem) << c.text << "model " << c.model;
  }
}

TEST(Reader, ResiduesCarryTheirChainAndInsertionCode) {
  std::string text = "ATOM      1  CA  ALA A  52       1.000   2.000   3.000\n"
                     "ATOM      2  CA  ALA A  52A      1.000   2.000   3.000\n"
                     "ATOM      3  CA  ALA B  52A      1.000   2.000   3.000\n";
  // By default only a change of number starts a new residue. All three atoms are numbered 52, so
  // they merge, and the residue takes its chain and insertion code from the first atom.
  Structure plain = read_text(text, {}).structure;
  ASSERT_EQ(plain.residues(), 1u);  // runs of equal numbers, as always
  EXPECT_EQ(plain.chain_ids[0], "A");
  EXPECT_EQ(plain.insertion_codes[0], ' ');
  // With by_chain, a change of chain or insertion code starts a residue too: 52 in A, 52A in A,
  // 52A in B.
  Structure by_chain = read_text(text, {.by_chain = true}).structure;
  ASSERT_EQ(by_chain.residues(), 3u);
  EXPECT_EQ(by_chain.chain_ids[1], "A");
  EXPECT_EQ(by_chain.insertion_codes[1], 'A');
  EXPECT_EQ(by_chain.chain_ids[2], "B");
}

// Everything a read gives, as text, to compare reads.
std::string describe(const ReadResult& r) {
  // A field that is not written here is not compared by any test that uses this, so a new member
  // of Structure needs adding.
  const Structure& s = r.structure;
  std::string d = std::to_string(r.outcome.kind) + " " + r.outcome.detail + "\n";
  for (size_t k = 0; k < s.residues(); ++k)
    d += std::to_string(s.residue_numbers[k]) + s.insertion_codes[k] + s.chain_ids[k] + " " +
         std::string(s.residue_names[k].view()) + " " + std::to_string(s.models[k]) + " " +
         std::to_string(int(s.records[k])) + " " + std::to_string(s.residue_starts[k + 1]) + "\n";
  for (size_t a = 0; a < s.atoms(); ++a) {
    char line[200];
    // %a writes floats in hexadecimal without rounding, so two different values cannot print
    // alike.
    std::snprintf(line, sizeof line, "%a %a %a %s %s %d %c %a\n", s.x[a], s.y[a], s.z[a],
                  std::string(s.atom_names[a].view()).c_str(),
                  std::string(s.elements[a].view()).c_str(), s.serials[a], s.altlocs[a],
                  s.occupancies[a]);
    d += line;
  }
  for (int m : s.model_numbers)
    d += std::to_string(m) + " ";
  return d + std::to_string(s.atoms_before_models);
}

TEST(Reader, BytesInMemoryReadAsTheFileDoes) {
  const std::string dir = std::string(VONTRAL_SOURCE_DIR) + "/";
  for (const char* file :
       {"examples/1ubi.pdb", "examples/1ubi.pdb.gz", "examples/1ubi.cif", "tests/fuzz/corpus/models_chains.cif.gz",
        "examples/ubiquitin_pair.pdb", "tests/data/1a1p.pdb", "tests/data/1hpv.pdb",
        "tests/data/1hpv.cif", "tests/data/1adz_models_1_2.pdb", "tests/data/1adz_models_1_2.cif"}) {
    SCOPED_TRACE(file);
    const std::string path = dir + file;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string bytes;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      bytes.append(buf, n);
    std::fclose(f);
    ReadResult from_file = read_structure(path.c_str());
    // Without this and the atom count below, two reads that failed in the same way would compare
    // as equal.
    ASSERT_EQ(from_file.outcome.kind, Outcome::ok);
    EXPECT_GT(from_file.structure.atoms(), 0u);
    // The bytes are passed just as they lie on disk, so for the .gz files the in-memory reader has
    // to do the unpacking itself.
    EXPECT_EQ(describe(read_structure(std::span<const char>(bytes))), describe(from_file));
    // And the program's residues, read and chosen in one step, as chosen after.
    for (ReadOptions options : {ReadOptions{}, ReadOptions{.model = 1, .by_chain = true}}) {
      Structure chosen;
      select_residues(from_file.structure, options, chosen);
      // Both sides get an empty outcome, so only the structures are compared.
      EXPECT_EQ(describe({read_residues(std::span<const char>(bytes), options).structure, {}}),
                describe({chosen, {}}));
    }
  }
}

std::string fixed6(double d) {
  char buf[kFixed6Max + 1];
  *put_fixed6(buf, d) = '\0';
  return buf;
}

std::string printf_f(double d) {
  // Large enough for the longest %f of a double: DBL_MAX has 309 digits before the point, and then
  // come the point, six decimals, a sign and the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", d);
  return buf;
}

TEST(Writer, FormatsAsPrintfDoes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> distance(0, 316228);
  for (int k = 0; k < 2000000; ++k) {
    double d;
    switch (k % 4) {
    case 0:
      d = distance(rng);
      break;
    case 1:  // what the report prints: square roots of floats
      // The shift leaves 31 bits, so the float's sign bit is 0 and the root is not taken of a
      // negative number. Infinities and NaNs still occur.
      d = std::sqrt(double(std::bit_cast<float>(static_cast<uint32_t>(rng() >> 33))));
      break;
    case 2:
      // Any 64 bits at all: huge, subnormal, negative, infinite or NaN.
      d = std::bit_cast<double>(rng());
      break;
    default:  // near six-decimal ties and rounding boundaries
      // For example, 1234567 gives 1.2345675, halfway between two printed values, moved down, left
      // alone or moved up by a tiny step. The cast to int comes before the subtraction because an
      // unsigned 0 - 1 would wrap.
      d = (double(rng() % 400000000) + 0.5 + (int(rng() % 3) - 1) * 1e-9) / 1e6;
    }
    ASSERT_EQ(fixed6(d), printf_f(d)) << std::hexfloat << d;
  }
}

TEST(Writer, ExactTiesRoundToEven) {
  // Odd multiples of 2^-7 are exactly halfway between two six-decimal values.
  EXPECT_EQ(fixed6(0.0078125), "0.007812");
  // This is 3/128, or 23437.5 millionths, and the even neighbour is 23438. The value above it is
  // 7812.5 millionths and goes down to 7812, so rounding halves always up or always down would
  // fail one of the two.
  EXPECT_EQ(fixed6(0.0234375), "0.023438");
  // One 128th is 7812.5 millionths, so any odd multiple ends in exactly half a millionth, and
  // every step of this loop is a true tie.
  for (int odd = 1; odd < 200000; odd += 2)
    ASSERT_EQ(fixed6(odd / 128.0), printf_f(odd / 128.0)) << odd;
  for (double d : std::initializer_list<double>{0.0, -0.0, 1e-7, 0.0000005, 0.9999995, 9999999.9999995, 1e7, 1e300,
                   -1.5, 316227.766016838, DBL_TRUE_MIN, DBL_MAX, INFINITY, -INFINITY, NAN})
    EXPECT_EQ(fixed6(d), printf_f(d)) << d;
}

TEST(Writer, LabelsAreTheIntegersAndABlank) {
  for (int num : {0, 7, -1, 10000, 1223056, INT32_MAX, INT32_MIN}) {
    // The label is taken by its length, not up to a terminator. INT32_MIN is the longest case,
    // with 11 characters and the blank.
    Label l = make_label(num);
    EXPECT_EQ(std::string(l.text, l.len), std::to_string(num) + " ");
  }
}

// The whole program's two phases on a file, as vontral and as the reference.
// With or without the details (the program's default reads none), the
// same atoms.
std::string fast_output(const std::string& path, bool details = true) {
  // One thread, so the comparison covers the reader, the kernels and the line writer without the
  // splitting of work.
  Structure res = read_residues(path.c_str(), {.details = details}).structure;
  return captured([&](FILE* out) { print_pair_distances(res, out, {.threads = 1}); });
}

// Shares no step with fast_output except the capturing: it has its own reader, its own residue
// type and its own report.
std::string plain_output(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  std::vector<plain::Res> rs = plain::read(in);
  std::fclose(in);
  return captured([&](FILE* out) { plain::report(rs, out); });
}

std::string write_temp(const std::string& text) {
  // The process number keeps test processes running side by side from writing to the same file.
  // Within one process each call overwrites the file of the call before.
  std::string path = testing::TempDir() + "vontral_identity_" + std::to_string(getpid()) + ".pdb";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

TEST(Program, MatchesThePlainReferenceOnRandomAwkwardFiles) {
  std::string path;
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    random_pdb::Generator gen(seed);
    // The sizes passed run from 1 to 150, and the seed alone fixes the content, so the seed in a
    // failure message is enough to make the file again.
    path = write_temp(gen.file(1 + seed % 150));
    const std::string want = plain_output(path);
    ASSERT_EQ(fast_output(path), want) << "seed " << seed;
    ASSERT_EQ(fast_output(path, false), want) << "seed " << seed << ", without details";
  }
  // All seeds share one path, so one removal is enough. A failed ASSERT leaves the test earlier,
  // and the file that caused it then stays on disk.
  std::remove(path.c_str());
}

TEST(Program, MatchesThePlainReferenceOnRealEntries) {
  for (const char* file : {"tests/data/1a1p.pdb", "examples/1ubi.pdb"}) {
    std::string path = std::string(VONTRAL_SOURCE_DIR) + "/" + file;
    std::string fast = fast_output(path);
    // Two empty reports would be equal as well, so this makes sure there is something to compare.
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(fast, plain_output(path)) << file;
  }
}

}  // namespace
