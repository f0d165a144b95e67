// vontral as users run it: the built binary on small PDB texts, real entries,
// broken and hostile files, and output streams that fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.hpp"

namespace {

using namespace cli;

// Runs one PDB text through the optimised binary. The file name is the same on each call, which
// works because run() waits for the child to end before the file is removed and the next text is
// written.
Result run_text(const std::string& text) {
  std::string path = write_file("input.pdb", text);
  Result r = run(kBin, {path});
  std::remove(path.c_str());
  return r;
}

// One ATOM record laid out in the standard columns.
std::string atom(const char* name, const char* resseq, const char* x, const char* y,
                 const char* z, const char* record = "ATOM  ", const char* serial = "    1") {
  // A record with fields of normal width takes 78 characters and a newline. The widths in the
  // format are minimums: a longer argument pushes the later fields to the right. The longest
  // residue number in these tests has 20 digits instead of 5, which gives 94 characters, still
  // below the 99 that snprintf can keep here.
  char buf[100];
  // Counted from 0, the residue number with its insertion code fills columns 22 to 26. The 11-wide
  // x field covers three blanks and then columns 30 to 37, y follows at 38 and z at 46. Cases that
  // patch or cut a record at a fixed index, such as 21 for the chain or 46 for the start of z,
  // depend on this layout.
  std::snprintf(buf, sizeof buf, "%-6s%5s %-4s ALA A%-5s%11s%8s%8s  1.00  0.00           C\n",
                record, serial, name, resseq, x, y, z);
  return buf;
}

// An atom at the origin with a given residue number. Residues built only from these are 0 apart,
// so such a case tests how lines are grouped and numbered and not the arithmetic.
std::string origin(const char* resseq) { return atom(" CA ", resseq, "0.000", "0.000", "0.000"); }

// A row that names only its input and output expects a quiet success, through the defaults of the
// last two members. The path in err has to stay a placeholder, because it holds the process id and
// is known only when the file is written.
struct Case {
  const char* name;
  // The output is compared byte for byte, so the last digit counts. In the tie cases 0.0078125
  // lies exactly between 0.007812 and 0.007813 and goes to the even 2, while 0.0234375 lies
  // between 0.023437 and 0.023438 and goes to the even 8.
  std::string input, out;
  std::string err = "";
  int status = 0;
};

// Behaviour on well-formed and odd files: input, standard output, standard
// error (%s stands for the path) and exit status.
std::vector<Case> cases() {
  // Fifty blanks reach beyond the x and y columns, so a line of them is long enough to look like a
  // record with blank fields. It must be dropped for its content, not its length.
  const std::string blank50(50, ' ');
  // 316227.766017 is the square root of 1e11, the start value of the minimum, and is printed when
  // no atom pair gives a smaller distance. In the hybrid-36 row A000 follows 9999 as 10000, ZZZZ
  // is 10000 + 26 * 36^3 - 1 = 1223055, a000 is the next number, and the mixed-case A00a reads as
  // 0. In the strtol row 4294967297 is 2^32 + 1 and keeps 1, while the 20-digit number saturates
  // at the largest long, whose low 32 bits are -1.
  return {
      {"one residue prints nothing", origin("   1") + origin("   1"), ""},
      {"pairs in file order", origin("  10") + origin("  11") + origin("  12"),
       "10 11 0.000000\n10 12 0.000000\n11 12 0.000000\n"},
      {"three four five", origin("   1") + atom(" CA ", "   2", "3.000", "4.000", "0.000"),
       "1 2 5.000000\n"},
      {"single precision, not double",
       atom(" CA ", "   1", "7.899", "9.596", "-25.490") +
           atom(" CA ", "   2", "2.143", "6.521", "-30.622"),
       "1 2 8.302084\n"},
      {"squares summed in order",
       atom(" CA ", "   1", "17.772", "-38.441", "4.324") +
           atom(" CA ", "   2", "17.177", "-43.260", "2.639"),
       "1 2 5.139648\n"},
      {"exact tie rounds to even, down",
       origin("   1") + atom(" CA ", "   2", "0.0078125", "0", "0"), "1 2 0.007812\n"},
      {"exact tie rounds to even, up",
       origin("   1") + atom(" CA ", "   2", "0.0234375", "0", "0"), "1 2 0.023438\n"},
      {"the minimum over all atom pairs",
       origin("   1") + atom(" N  ", "   1", "9.000", "0.000", "0.000") +
           atom(" CA ", "   2", "12.000", "0.000", "0.000") +
           atom(" C  ", "   2", "10.000", "0.000", "0.000"),
       "1 2 1.000000\n"},
      {"hydrogens dropped, digits, D and h kept",
       origin("   1") + atom(" H  ", "   2", "1", "0", "0") + atom(" HA ", "   2", "1", "0", "0") +
           atom("HB2 ", "   2", "1", "0", "0") + atom("HG12", "   2", "1", "0", "0") +
           atom(" CA ", "   2", "9", "0", "0") + atom("1HB ", "   3", "3", "0", "0") +
           atom("2HG1", "   4", "4", "0", "0") + atom(" D  ", "   5", "5", "0", "0") +
           atom(" hx ", "   6", "6", "0", "0"),
       "1 2 9.000000\n1 3 3.000000\n1 4 4.000000\n1 5 5.000000\n1 6 6.000000\n"
       "2 3 6.000000\n2 4 5.000000\n2 5 4.000000\n2 6 3.000000\n3 4 1.000000\n"
       "3 5 2.000000\n3 6 3.000000\n4 5 1.000000\n4 6 2.000000\n5 6 1.000000\n"},
      {"HETATM never counts",
       origin("   1") + atom(" CA ", "   2", "1", "0", "0", "HETATM") + origin("   3"),
       "1 3 0.000000\n"},
      {"only HETATM records", atom(" CA ", "   1", "0", "0", "0", "HETATM"), "",
       "ERROR: PDB file %s contains no residues\n", 1},
      {"only hydrogens", atom(" H  ", "   1", "0", "0", "0"), "",
       "ERROR: PDB file %s contains no residues\n", 1},
      {"empty file", "", "", "ERROR: PDB file %s contains no residues\n", 1},
      {"record names: ATOM prefix passes, others do not",
       origin("   1") + atom(" CA ", "   2", "1", "0", "0", "ATOMZZ") +
           atom(" CA ", "   3", "1", "0", "0", "ATO") + atom(" CA ", "   4", "1", "0", "0", "atom") +
           atom(" CA ", "   5", "2", "0", "0", "  ATOM") +
           "REMARK   2 RESOLUTION. 1.80 ANGSTROMS.\n",
       "1 2 1.000000\n1 5 2.000000\n2 5 1.000000\n"},
      {"an insertion code does not split a residue",
       origin("  12") + atom(" CA ", "  12A", "5", "0", "0") + atom(" CA ", "  13", "6", "0", "0"),
       "12 13 1.000000\n"},
      {"numbers that come back start new residues",
       origin("   5") + origin("   6") + origin("   5"),
       "5 6 0.000000\n5 5 0.000000\n6 5 0.000000\n"},
      {"chains merge on equal numbers",
       origin("   7").replace(21, 1, "A") + origin("   7").replace(21, 1, "B") + origin("   8"),
       "7 8 0.000000\n"},
      {"negative residue numbers", origin("  -1") + origin("  -3"), "-1 -3 0.000000\n"},
      {"models follow one another",
       "MODEL        1\n" + origin("   1") + origin("   2") + "ENDMDL\nMODEL        2\n" +
           origin("   1") + "ENDMDL\nEND\n",
       "1 2 0.000000\n1 1 0.000000\n2 1 0.000000\n"},
      {"NaN everywhere keeps the start value",
       atom(" CA ", "   1", "nan", "0", "0") + atom(" CA ", "   2", "1", "0", "0"),
       "1 2 316227.766017\n"},
      {"NaN atom pairs are skipped, others count",
       atom(" CA ", "   1", "nan", "0", "0") + atom(" CB ", "   1", "2", "0", "0") +
           atom(" CA ", "   2", "1", "0", "0"),
       "1 2 1.000000\n"},
      {"coordinate forms strtod reads",
       origin("   1") + atom(" CA ", "   2", "0x1p3", "0", "0") +
           atom(" CA ", "   3", "-1.5e1", "0", "0") + atom(" CA ", "   4", "7e", "0", "0") +
           atom(" CA ", "   5", "-", "inf", "0"),
       "1 2 8.000000\n1 3 15.000000\n1 4 7.000000\n1 5 316227.766017\n2 3 23.000000\n"
       "2 4 1.000000\n2 5 316227.766017\n3 4 22.000000\n3 5 316227.766017\n"
       "4 5 316227.766017\n"},
      // Mends to the plain reading of the columns.
      {"short line: missing fields are 0, not an earlier line's bytes",
       atom(" CA ", "   1", "5.000", "6.000", "7.000") + "ATOM      2  CA  ALA A   2   \n",
       "1 2 10.488088\n"},
      {"short line: a field stops at the line's end",
       origin("   1") + "ATOM      2  CA  ALA A   2       1.500   2.5",
       "1 2 2.915476\n"},
      {"white-space lines are dropped, even long ones",
       atom(" CA ", "   1", "5.000", "0.000", "0.000") + blank50 + "\n" + "\n" +
           atom(" CA ", "   2", "1.000", "0.000", "0.000"),
       "1 2 4.000000\n"},
      {"an ATOM line without an atom name passes", origin("   1") + "ATOM\n",
       "1 0 0.000000\n"},
      {"non-decimal serial numbers keep the atom name",
       origin("   1") + atom(" H  ", "   2", "1", "0", "0", "ATOM  ", "A0000") +
           atom(" CA ", "   2", "2", "0", "0", "ATOM  ", "186a0") +
           atom(" H  ", "   3", "1", "0", "0", "ATOM  ", "*****"),
       "1 2 2.000000\n"},
      {"hybrid-36 residue numbers",
       origin("9999") + origin("A000") + origin("A001") + origin("ZZZZ") + origin("a000") +
           origin("A00a"),
       "9999 10000 0.000000\n9999 10001 0.000000\n9999 1223055 0.000000\n"
       "9999 1223056 0.000000\n9999 0 0.000000\n10000 10001 0.000000\n"
       "10000 1223055 0.000000\n10000 1223056 0.000000\n10000 0 0.000000\n"
       "10001 1223055 0.000000\n10001 1223056 0.000000\n10001 0 0.000000\n"
       "1223055 1223056 0.000000\n1223055 0 0.000000\n1223056 0 0.000000\n"},
      {"blank residue number is 0, not x's integer part",
       atom(" CA ", "    ", "7.899", "0", "0") + atom(" CA ", "   7", "7.899", "1", "0"),
       "0 7 1.000000\n"},
      {"five-digit residue numbers stay whole", origin("12345") + origin("12346"),
       "12345 12346 0.000000\n"},
      {"residue numbers keep strtol's value, low 32 bits",
       origin("4294967297") + origin("99999999999999999999"), "1 -1 316227.766017\n"},
      {"a line of 1999 characters ends a piece, the rest is a line of its own",
       "REMARK" + std::string(1993, ' ') + atom(" CA ", "   2", "3.000", "4.000", "0.000") +
           origin("   1"),
       "2 1 5.000000\n"},
      {"a zero byte ends a line's content",
       origin("   1") + atom(" CA ", "   2", "1.000", "2.000", "2.000").replace(46, 1, "\0", 1) +
           std::string("ATOM\0      3  CA  ALA A   3       5.000\n", 40),
       "1 2 2.236068\n1 0 0.000000\n2 0 2.236068\n"},
      {"a full-width x does not take digits of y",
       atom(" CA ", "   1", "-123.456", "1.000000", "0.000") +
           atom(" CA ", "   2", "-123.456", "1.000", "0.000"),
       "1 2 0.000000\n"},
  };
}

// Replaces only the first placeholder, which is enough for messages that name the path once. The
// npos test is needed because replace() throws for a position beyond the end, and a row with an
// empty err has no placeholder.
std::string fill_path(std::string text, const std::string& path) {
  size_t at = text.find("%s");
  return at == std::string::npos ? text : text.replace(at, 2, path);
}

// Each row overwrites the same file, since write_file truncates it. The standard error is compared
// in full, so an unexpected warning on a successful row fails the test as well.
TEST(Cli, TableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string path = write_file("case.pdb", c.input);
    Result r = run(kBin, {path});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill_path(c.err, path));
    EXPECT_EQ(r.status, c.status);
  }
}

// LF, CRLF and a missing final newline read alike.
TEST(Cli, LineEndings) {
  for (const Case& c : cases()) {
    // The rows with an error status expect an empty output, and this test compares nothing but the
    // output, so they would add little here.
    if (c.status != 0)
      continue;
    SCOPED_TRACE(c.name);
    std::string crlf, bare = c.input;
    // Every byte other than a newline is copied as it is, zero bytes included, because the
    // appended pieces are strings with a length and not C strings. In the 1999-character row the
    // carriage returns come after the point where the piece ends, so that boundary does not move.
    for (char ch : c.input)
      crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // Takes away one newline at most. An input that already ends without one is run unchanged.
    if (!bare.empty() && bare.back() == '\n')
      bare.pop_back();
    EXPECT_EQ(run_text(crlf).out, c.out);
    EXPECT_EQ(run_text(bare).out, c.out);
  }
}

// Files that must neither crash nor hang the program: whatever they hold,
// the output, messages and status are those of the plain build.
TEST(Cli, HostileFilesGiveThePlainBuildsOutput) {
  std::vector<std::string> files;
  // The seed is fixed and the raw output of mt19937 is laid down by the C++ standard, so the files
  // are the same on each run and a failure can be repeated.
  std::mt19937 rng(4);
  for (int k = 0; k < 10; ++k) {
    // The length runs from 1 to 50000 bytes, so no file here is empty; the empty file has its own
    // row in cases().
    std::string bytes(1 + rng() % 50000, '\0');
    for (char& c : bytes)
      c = static_cast<char>(rng());
    files.push_back(bytes);
  }
  // The letters can form nan, inf, hexadecimal and exponent numbers. Three of the 38 characters
  // are newlines, which keeps lines short, at about a dozen characters on average, so that many
  // line starts are tried.
  static const char pdb_like[] = "ATOM 0123456789.-+eEnNaAiIfFxXpP \t\r\n\n\n";
  for (int k = 0; k < 10; ++k) {  // PDB-like bytes, zero bytes among them: lines get far
    std::string bytes = origin("   1");
    // About one byte in 500 is zero, some 40 in a file. The sizeof less 1 leaves out the array's
    // own terminating zero, which would otherwise be drawn as often as any other character.
    for (int n = 0; n < 20000; ++n)
      bytes += rng() % 500 ? pdb_like[rng() % (sizeof pdb_like - 1)] : '\0';
    files.push_back(bytes);
  }
  // The lengths lie on both sides of the 1999 characters at which a line is cut into pieces. With
  // 1999 the first piece ends just before the word ATOM, so the rest reads as a record; one
  // character more or less puts the cut before or inside that word.
  for (int len : {1998, 1999, 2000, 2001}) {
    std::string line = "REMARK" + std::string(len - 6, ' ');
    files.push_back(line + atom(" CA ", "   2", "3.000", "4.000", "0.000") + origin("   1"));
    // The first 30 columns end where x begins, and the sevens then fill the line up to len
    // characters, so the coordinate fields are all digits and the cut falls inside a run of them.
    files.push_back(origin("   1") + atom(" CA ", "   2", "3.000", "4.000", "0.000").substr(0, 30) +
                    std::string(len - 30, '7') + "\n");
  }
  files.push_back(std::string(1000000, 'A') + "\n" + origin("   1") + origin("   2"));
  files.push_back(origin("   1") + "ATOM  " + std::string(1000000, '9') + "\n");
  for (const std::string& bytes : files) {
    std::string path = write_file("hostile.pdb", bytes);
    // Both builds get the same path, so messages that name the file can be compared as they stand.
    Result fast = run(kBin, {path}), plain = run(kPlainBin, {path});
    EXPECT_EQ(fast.out, plain.out);
    EXPECT_EQ(fast.err, plain.err);
    EXPECT_EQ(fast.status, plain.status);
    // Two builds that crashed in the same way would pass the comparisons above. A signal gives a
    // negative status and a failed exec gives 127, so this check turns both down.
    EXPECT_TRUE(fast.status == 0 || fast.status == 1) << fast.status;
  }
}

// Three million lines through a named pipe: memory stays that of the buffers.
TEST(Cli, LongStreamsReadInBoundedMemory) {
  // A pipe cannot be mapped or measured beforehand, so the program has to read it as a stream.
  std::string fifo = temp_path("stream");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a named pipe for writing blocks until someone opens it for reading. The writer
  // therefore needs its own thread, while run() starts the reader on this one.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    std::string block;
    // None of the three lines in a group adds an atom: one is HETATM, one a hydrogen and one a
    // remark. A group takes 182 bytes, so the whole stream comes to about 182 MB.
    for (int k = 0; k < 1000; ++k)
      block += atom(" CA ", "   1", "1.000", "2.000", "3.000", "HETATM") +
               atom(" HA ", "   1", "1.000", "2.000", "3.000") + "REMARK  99 nothing here\n";
    for (int k = 0; k < 1000; ++k)
      out << block;
    // The only atom that counts is the very last line. The stream ends when out is destroyed at
    // the end of the lambda, which closes the pipe.
    out << origin("   1");
  });
  Result r = run(kBin, {fifo});
  // The thread must be joined before its object is destroyed, or the test process would be
  // terminated. The pipe's name is removed only after both ends are done with it.
  writer.join();
  std::remove(fifo.c_str());
  // Without any residue the status would be 1, so 0 with an empty output shows that the last line
  // was reached and read.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
#if !defined(VONTRAL_SANITIZED)
  // Linux gives ru_maxrss in KiB, so the bound is 32 MiB, far below the size of the stream. A
  // program that kept the text would exceed it.
  EXPECT_LT(r.maxrss_kb, 32 * 1024);
#endif
}

TEST(Cli, ArgumentsAndOpenFailures) {
  Result none = run(kBin, {});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "ERROR: Too few arguments\nUsage: vontral <pdb file>\n");
  EXPECT_EQ(none.status, 1);

  std::string good = kSource + "/tests/data/1a1p.pdb";
  // After the file name --help is no longer an option, so the report must come out as if the file
  // stood alone. The warning that goes with it is checked in command_cases().
  Result extra = run(kBin, {good, "--help", "x"});
  EXPECT_EQ(extra.out, run(kBin, {good}).out);
  EXPECT_EQ(extra.status, 0);

  // A lone dash is an ordinary file name and does not mean standard input. The empty name goes
  // through the same message, which then has two spaces in a row.
  for (std::string path : {std::string("/nonexistent/x.pdb"), std::string("-"),
                           std::string("")}) {
    Result r = run(kBin, {path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: PDB file " + path + " does not exist\n");
    EXPECT_EQ(r.status, 1);
  }

  // Any other open failure names its reason.
  Result through_file = run(kBin, {good + "/y"});
  EXPECT_EQ(through_file.out, "");
  EXPECT_EQ(through_file.err, "ERROR: PDB file " + good + "/y could not be opened: Not a directory\n");
  EXPECT_EQ(through_file.status, 1);

  // A directory is not reported as a failed open: the expected message is the one for a file that
  // holds no residues.
  std::string dir = testing::TempDir();
  Result d = run(kBin, {dir});
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(d.err, "ERROR: PDB file " + dir + " contains no residues\n");
  EXPECT_EQ(d.status, 1);
}

TEST(Cli, RealEntriesMatchThePlainBuild) {
  for (const char* file : {"/tests/data/1a1p.pdb", "/examples/1ubi.pdb"}) {
    Result fast = run(kBin, {kSource + file});
    Result plain = run(kPlainBin, {kSource + file});
    EXPECT_EQ(fast.status, 0);
    EXPECT_EQ(fast.err, "");
    // Two empty reports would be equal too, so the comparison with the plain build needs this
    // check.
    EXPECT_FALSE(fast.out.empty());
    EXPECT_EQ(fast.out, plain.out) << file;
  }
  // 1a1p: 205 ATOM records, hydrogens among them, in 13 residues.
  std::string out = run(kBin, {kSource + "/tests/data/1a1p.pdb"}).out;
  // The report has one line for each pair of residues, so n residues give n * (n - 1) / 2 lines,
  // here 78.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13 * 12 / 2);
}

TEST(Cli, StandardInputAndNamedPipes) {
  std::string good = kSource + "/tests/data/1a1p.pdb";
  std::string expected = run(kBin, {good}).out;
  // run() opens this file as the child's descriptor 0, and the program then reaches it by the name
  // /dev/stdin like any other path.
  Options from_stdin;
  from_stdin.stdin_path = good;
  EXPECT_EQ(run(kBin, {"/dev/stdin"}, from_stdin).out, expected);

  std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The ofstream is a temporary, destroyed at the end of the statement. That closes the pipe and
  // gives the reader its end of file.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << slurp(good); });
  Result r = run(kBin, {fifo});
  writer.join();
  std::remove(fifo.c_str());
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST(Cli, FailedWritesAreReported) {
  std::string good = kSource + "/tests/data/1a1p.pdb";
  Options full;
  // On Linux each write to /dev/full fails with ENOSPC. Output that is still buffered when main
  // ends has to be flushed and checked for this message to appear.
  full.stdout_mode = Stdout::dev_full;
  Result r = run(kBin, {good}, full);
  EXPECT_EQ(r.err, "ERROR: Failed to write output: No space left on device\n");
  EXPECT_EQ(r.status, 1);

  for (const char* option : {"--help", "-V"}) {  // as the report's
    r = run(kBin, {option}, full);
    EXPECT_EQ(r.err, "ERROR: Failed to write output: No space left on device\n") << option;
    EXPECT_EQ(r.status, 1) << option;
  }

  Options closed;
  // Descriptor 1 is free when the program starts, so a file it opens may be given that number. A
  // write to a descriptor that is open only for reading fails with the same error as a write to a
  // closed one.
  closed.stdout_mode = Stdout::closed;
  r = run(kBin, {good}, closed);
  EXPECT_EQ(r.err, "ERROR: Failed to write output: Bad file descriptor\n");
  EXPECT_EQ(r.status, 1);

  // A reader that has gone ends the program by SIGPIPE, silently.
  Options gone;
  gone.stdout_mode = Stdout::pipe_without_reader;
  r = run(kBin, {good}, gone);
  EXPECT_EQ(r.err, "");
  // run() gives the negated signal number for a child killed by a signal. The child gets the
  // default action for SIGPIPE before exec, so an ignored SIGPIPE in the test process does not
  // change the result.
  EXPECT_EQ(r.status, -SIGPIPE);
}

// A protein-sized structure, large enough that the report runs on several
// threads: 900 residues of 8 atoms along a folded chain.
std::string threaded_structure() {
  std::string text;
  // The coordinates need not be the same with every standard library, as the result of
  // uniform_real_distribution may differ. The test that uses them compares only reports made from
  // one file by the same binary.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> jitter(-2, 2);
  char x[16], y[16], z[16], resseq[8];
  for (int r = 0; r < 900; ++r)
    for (int a = 0; a < 8; ++a) {
      // Eight lines in a row carry the same number and so form one residue. They may all be called
      // CA, since the name decides only whether an atom is a hydrogen.
      std::snprintf(resseq, sizeof resseq, "%4d", r + 1);
      // Each coordinate has its own statement, which fixes the order in which random numbers are
      // drawn. The largest z is 0.15 * 899 + 2 = 136.85, so every value fits its 8 columns.
      std::snprintf(x, sizeof x, "%.3f", 20 * std::sin(r * 0.3) + jitter(rng));
      std::snprintf(y, sizeof y, "%.3f", 20 * std::cos(r * 0.7) + jitter(rng));
      std::snprintf(z, sizeof z, "%.3f", 0.15 * r + jitter(rng));
      text += atom(" CA ", resseq, x, y, z);
    }
  return text;
}

// The failures of writing, at several thread counts: the same messages and
// statuses as on one thread, and nothing on the way out but the error.
TEST(Cli, FailedWritesOnThreads) {
  std::string path = write_file("threaded.pdb", threaded_structure());
  // The one-thread report is the reference for all the other thread counts and for the partial
  // read below.
  const std::string full_report = run(kBin, {"-j", "1", path}).out;
  // 900 residues give 404550 lines. More than 5 MiB is far beyond what a pipe holds and the 100000
  // bytes that head takes, so the program is still writing when its reader goes.
  ASSERT_GT(full_report.size(), size_t(5) << 20);
  for (const char* threads : {"1", "2", "3", "7"}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(run(kBin, {"-j", threads, path}).out, full_report);

    Options full;
    full.stdout_mode = Stdout::dev_full;
    Result r = run(kBin, {"-j", threads, path}, full);
    EXPECT_EQ(r.err, "ERROR: Failed to write output: No space left on device\n");
    EXPECT_EQ(r.status, 1);

    Options closed;
    closed.stdout_mode = Stdout::closed;
    r = run(kBin, {"-j", threads, path}, closed);
    EXPECT_EQ(r.err, "ERROR: Failed to write output: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);

    Options gone;
    gone.stdout_mode = Stdout::pipe_without_reader;
    r = run(kBin, {"-j", threads, path}, gone);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, -SIGPIPE);

    // A reader that takes the first lines and goes: SIGPIPE, silently, and
    // what it read is the report's beginning.
    std::string err_path = temp_path("early.err"), head_path = temp_path("early.out");
    // With pipefail the pipeline's status is that of the program and not the success of head. The
    // program's errors go to their own file, so they can be checked apart from the output.
    std::string command = "set -o pipefail; '" + kBin + "' -j " + threads + " '" + path +
                          "' 2>'" + err_path + "' | head -c 100000 >'" + head_path + "'";
    // The shell that system() starts need not know pipefail, so bash is called by name. The double
    // quotes belong to the outer shell and the single quotes round the paths to bash.
    int status = std::system(("bash -c \"" + command + "\"").c_str());
    // Here a shell stands between the test and the program, and it reports a death by signal as
    // 128 plus the number, 141 for SIGPIPE, instead of the negative status that run() gives.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE) << status;
    EXPECT_EQ(slurp(err_path), "");
    EXPECT_EQ(slurp(head_path), full_report.substr(0, 100000));
    std::remove(err_path.c_str());
    std::remove(head_path.c_str());
  }
#if !defined(VONTRAL_SANITIZED)
  // Under an address space that has no room for every thread's stack, the
  // threads that cannot start are done without: the same report.
  Options tight;
  // The limit is set in the child just before exec and so covers the program from its start. With
  // stacks of 8 MiB, usual on Linux, five threads would take up all 40 MiB by themselves.
  tight.address_space = 40 << 20;
  Result r = run(kBin, {"-j", "7", path}, tight);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Compared as a plain truth value, so that a difference does not print megabytes of report.
  EXPECT_TRUE(r.out == full_report);
#endif
  std::remove(path.c_str());
}

TEST(Cli, OutOfMemoryIsAnError) {
#if defined(VONTRAL_SANITIZED)
  GTEST_SKIP() << "sanitizers need more address space than the limit";
#endif
  // Eight million bare ATOM lines: one residue of atoms at the origin,
  // 96 MB of coordinates against a 64 MiB address space.
  std::string lines;
  // A line with nothing after ATOM still counts as an atom, with residue number 0 and all
  // coordinates 0, so 40 MB of text turns into three 4-byte floats for each of 8000000 atoms.
  for (int k = 0; k < 8000000; ++k)
    lines += "ATOM\n";
  std::string path = write_file("huge.pdb", lines);
  lines.clear();
  Options limited;
  limited.address_space = 64 << 20;
  Result r = run(kBin, {path}, limited);
  std::remove(path.c_str());
  // A single residue prints nothing even on success, so it is the message and the status that show
  // the failure.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: Out of memory\n");
  EXPECT_EQ(r.status, 1);
}

// The options and their errors: arguments, standard output, standard error
// and status.  "%s" in an argument or a message stands for the 1a1p entry's
// path, "%r" in the output for its whole report.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  // An output of "%help" is not filled in: it is a mark for TableOfCommandLines to check the
  // beginning of the help and the option names in it instead of the whole text.
  std::string out, err;
  // Unlike in Case there is no default here, so each row should state its status.
  int status;
};

std::vector<CommandCase> command_cases() {
  const std::string usage = "Usage: vontral [options] <pdb file> (see vontral --help)\n";
  // A missing file has a usage line of its own, shorter than the one that follows a wrong option.
  const std::string too_few = "ERROR: Too few arguments\nUsage: vontral <pdb file>\n";
  // Taken from the build's own macro, so a new version number needs no change in the table.
  const std::string version = std::string("vontral ") + VONTRAL_VERSION + "\n";
  // Arguments are read from left to right and the first -h or -V ends the reading, so -Vx prints
  // the version and never complains of x. The file name ends it too: --threads without a value is
  // an error before the file but only a warning after it. Minus zero passes as a distance of 0 or
  // more, and like 0.5 it lies below every distance in the entry, so the output is empty.
  return {
      {"-h prints the help", {"-h"}, "%help", "", 0},
      {"--help prints the help", {"--help", "%s"}, "%help", "", 0},
      {"-V prints the version", {"-V"}, version, "", 0},
      {"--version prints the version", {"--version", "%s"}, version, "", 0},
      {"the first option wins", {"-V", "-h"}, version, "", 0},
      {"options after the file are ignored, with a warning",
       {"%s", "-h", "--version", "-x", "--cutoff"}, "%r",
       "WARNING: ignored after the file name: -h --version -x --cutoff (options go before the file)\n", 0},
      {"a second file is ignored, with a warning", {"%s", "%s"}, "%r",
       "WARNING: ignored after the file name: %s (options go before the file)\n", 0},
      {"-- ends the options", {"--", "%s"}, "%r", "", 0},
      {"-- makes -h a file name", {"--", "-h"}, "", "ERROR: PDB file -h does not exist\n", 1},
      {"- is a file name", {"-j", "2", "-"}, "", "ERROR: PDB file - does not exist\n", 1},
      {"options and no file", {"-j", "2"}, "", too_few, 1},
      {"no argument at all", {}, "", too_few, 1},
      {"threads", {"-j", "3", "%s"}, "%r", "", 0},
      {"threads, long", {"--threads=1", "%s"}, "%r", "", 0},
      {"threads, attached", {"-j7", "%s"}, "%r", "", 0},
      {"model 1 of a file without models", {"-m", "1", "%s"}, "%r", "", 0},
      {"a model that the file lacks", {"--model", "2", "%s"}, "", "ERROR: PDB file %s has no model 2\n", 1},
      {"a cutoff below every distance", {"-c", "0.5", "%s"}, "", "", 0},
      {"a cutoff above every distance", {"--cutoff", "1e6", "%s"}, "%r", "", 0},
      {"a negative cutoff", {"-c", "-1", "%s"}, "", "ERROR: Option -c takes a distance of 0 or more angstrom, not '-1'\n" + usage, 1},
      {"a negative cutoff, long", {"--cutoff=-0.5", "%s"}, "", "ERROR: Option --cutoff takes a distance of 0 or more angstrom, not '-0.5'\n" + usage, 1},
      {"a cutoff of minus zero", {"-c", "-0", "%s"}, "", "", 0},
      {"unknown short option", {"-x", "%s"}, "", "ERROR: Unknown option -x\n" + usage, 1},
      {"unknown long option", {"--frobnicate=3", "%s"}, "", "ERROR: Unknown option --frobnicate\n" + usage, 1},
      {"unknown option in a cluster", {"-Vx"}, version, "", 0},
      {"missing value, short", {"-c"}, "", "ERROR: Option -c needs a value\n" + usage, 1},
      {"missing value, long", {"%s", "--threads"}, "%r",
       "WARNING: ignored after the file name: --threads (options go before the file)\n", 0},
      {"missing value before the file", {"--threads"}, "", "ERROR: Option --threads needs a value\n" + usage, 1},
      {"a value for a flag", {"--by-chain=yes", "%s"}, "", "ERROR: Option --by-chain takes no value\n" + usage, 1},
      {"a value for --help", {"--help=1"}, "", "ERROR: Option --help takes no value\n" + usage, 1},
      {"malformed cutoff", {"-c", "4.5x", "%s"}, "", "ERROR: Option -c takes a distance in angstrom, not '4.5x'\n" + usage, 1},
      {"NaN cutoff", {"--cutoff=nan", "%s"}, "", "ERROR: Option --cutoff takes a distance in angstrom, not 'nan'\n" + usage, 1},
      {"empty cutoff", {"--cutoff=", "%s"}, "", "ERROR: Option --cutoff takes a distance in angstrom, not ''\n" + usage, 1},
      {"zero threads", {"-j", "0", "%s"}, "", "ERROR: Option -j takes a number of threads from 1 to 4096, not '0'\n" + usage, 1},
      {"too many threads", {"-j", "4097", "%s"}, "", "ERROR: Option -j takes a number of threads from 1 to 4096, not '4097'\n" + usage, 1},
      {"negative threads", {"--threads", "-2", "%s"}, "", "ERROR: Option --threads takes a number of threads from 1 to 4096, not '-2'\n" + usage, 1},
      {"model 0", {"-m", "0", "%s"}, "", "ERROR: Option -m takes a model number from 1, not '0'\n" + usage, 1},
      {"model in words", {"--model", "one", "%s"}, "", "ERROR: Option --model takes a model number from 1, not 'one'\n" + usage, 1},
      {"a path through a file", {"%s/x"}, "", "ERROR: PDB file %s/x could not be opened: Not a directory\n", 1},
      {"a name too long", {std::string(300, 'n')}, "", "ERROR: PDB file " + std::string(300, 'n') + " could not be opened: File name too long\n", 1},
  };
}

// Replaces every occurrence of what. It must not be empty, or the loop would find it again for
// ever.
std::string fill(std::string text, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

TEST(Cli, TableOfCommandLines) {
  const std::string good = kSource + "/tests/data/1a1p.pdb";
  const std::string report = run(kBin, {good}).out;
  // With an empty report the rows that expect "%r" could not tell a full report from none, so the
  // test stops here.
  ASSERT_FALSE(report.empty());
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(fill(a, "%s", good));
    Result r = run(kBin, args);
    if (c.out == "%help") {
      // With a start position of 0, rfind can match only at the beginning, so the usage line has
      // to come first.
      EXPECT_EQ(r.out.rfind("Usage: vontral [options] <pdb file>\n", 0), 0u) << r.out;
      for (const char* option : {"--cutoff", "--model", "--by-chain", "--threads", "--help", "--version"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    } else {
      EXPECT_EQ(r.out, fill(c.out, "%r", report));
    }
    EXPECT_EQ(r.err, fill(c.err, "%s", good));
    EXPECT_EQ(r.status, c.status);
  }
}

// A symbolic link to itself cannot be opened, and the message says why.
TEST(Cli, OpenFailuresNameTheirReason) {
  std::string loop = temp_path("loop.pdb");
  // symlink() fails if the name exists, so a link left by an interrupted run under the same
  // process id goes first.
  std::remove(loop.c_str());
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  Result r = run(kBin, {loop});
  // remove() takes away the link itself and does not follow it, so this works although the link
  // leads nowhere.
  std::remove(loop.c_str());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: PDB file " + loop + " could not be opened: Too many levels of symbolic links\n");
  EXPECT_EQ(r.status, 1);
}

// Periodic boxes.  periodic_pair.pdb: three residues in a 20 A cubic cell,
// 1 and 2 1 A apart only through the x face (18 A inside the cell);
// periodic_models.pdb: the same residues as two models, model 1 in a 30 A
// cell (1 and 2 11 A apart through the face) and model 2 in the 20 A one.
const std::string kPair = kSource + "/tests/data/periodic_pair.pdb";
// This is initialised before main from kSource, an inline variable whose definition comes earlier
// through the header, so it is ready by then.
const std::string kModels = kSource + "/tests/data/periodic_models.pdb";

TEST(Cli, PeriodicMeasuresThroughTheFacesOfTheCell) {
  // Without an option the cell in the file has no effect, and the distances are those of the
  // coordinates as written.
  EXPECT_EQ(run(kBin, {kPair}).out, "1 2 18.000000\n1 3 9.000000\n2 3 9.000000\n");
  Result r = run(kBin, {"--periodic", kPair});
  EXPECT_EQ(r.out, "1 2 1.000000\n1 3 9.000000\n2 3 9.000000\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The closest pair is the one through the face; a cutoff of half the
  // cell's height is allowed.
  EXPECT_EQ(run(kBin, {"--periodic", "--closest-atoms", "-c", "5", kPair}).out, "1 2 1.000000 CA:2 N:3\n");
  // 10 is exactly half of 20, the largest cutoff this cell allows; PeriodicRefusals has 10.5
  // turned down. All three distances are below it, so the report is the one without a cutoff.
  EXPECT_EQ(run(kBin, {"--periodic", "-c", "10", kPair}).out, r.out);
  // --box with the cell's numbers is --periodic.
  EXPECT_EQ(run(kBin, {"--box", "20,20,20", kPair}).out, r.out);
  // Three edges alone mean right angles, so the form with six numbers must give the same report,
  // here on two threads as well.
  EXPECT_EQ(run(kBin, {"--box=20,20,20,90,90,90", "-j", "2", kPair}).out, r.out);
  // A real entry's cell, hexagonal: the PDB and mmCIF forms and --box agree.
  const std::string entry = kSource + "/tests/data/1hpv";
  const std::vector<std::string> options = {"--by-chain", "--hetatm", "all", "-c", "6"};
  // front is a copy, so each call builds its own list. The path goes last because options after
  // the file name would be ignored.
  auto with = [&](std::vector<std::string> front, const std::string& path) {
    front.insert(front.end(), options.begin(), options.end());
    front.push_back(path);
    return run(kBin, front);
  };
  Result pdb = with({"--periodic"}, entry + ".pdb");
  EXPECT_EQ(pdb.status, 0);
  // The runs below are compared with this output, and with an empty one they could agree without
  // measuring anything.
  EXPECT_NE(pdb.out, "");
  EXPECT_EQ(with({"--periodic"}, entry + ".cif").out, pdb.out);
  // The angles 90, 90 and 120 describe the hexagonal cell, with 120 degrees between the two equal
  // edges.
  EXPECT_EQ(with({"--box", "63.4,63.4,83.8,90,90,120"}, entry + ".pdb").out, pdb.out);
}

TEST(Cli, EachModelInItsOwnCell) {
  // No cutoff here exceeds 10, half the edge of the smaller cell, so both models accept it. With
  // 9.5 the pair 1 2 drops out of model 1, where it is 11 apart, but stays in model 2, where it is
  // 1 apart.
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-c", "9.5"}, {"--closest-atoms", "-c", "10"}}) {
    // The trace shows the number of extra arguments, which differs between the three sets: 0, 2
    // and 3.
    SCOPED_TRACE(options.size());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--periodic", "--each-model", kModels});
    std::string want;
    for (const char* model : {"1", "2"}) {
      std::vector<std::string> one = options;
      one.insert(one.end(), {"--periodic", "-m", model, kModels});
      const std::string out = run(kBin, one).out;
      // Puts the model number before each line of a single-model run: "1 2 11.000000" of model 1
      // becomes "1 1 2 11.000000". Every line has to end in a newline, because npos + 1 is 0 and
      // would start the loop again from the top.
      for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        want += std::string(model) + " " + out.substr(at, out.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(run(kBin, args).out, want);
  }
  EXPECT_EQ(run(kBin, {"--periodic", "-m", "1", kModels}).out, "1 2 11.000000\n1 3 9.000000\n2 3 9.000000\n");
  EXPECT_EQ(run(kBin, {"--periodic", "-m", "2", kModels}).out, run(kBin, {"--periodic", kPair}).out);
  // Only model 2 brings residues 1 and 2 within 2 angstrom, so the pair is counted once in two
  // models, a share of 0.5. The other pairs are 9 apart in both models and are left out.
  EXPECT_EQ(run(kBin, {"--periodic", "--frequencies", "-c", "2", kModels}).out, "1 2 1 0.500000 1.000000\n");
}

// Each refusal is one line, before anything is printed.
TEST(Cli, PeriodicRefusals) {
  const std::string usage = "Usage: vontral [options] <pdb file> (see vontral --help)\n";
  const std::string no_box = "1a1p.pdb", nmr = "1adz_models_1_2";
  // Three angles of 120 degrees add up to 360, so the three edges lie in one plane and the cell
  // has no height at all.
  const std::string flat = write_file("flat.pdb", "CRYST1   20.000   20.000   20.000 120.00 120.00 120.00 P 1\n" +
                                                      atom("CA", "   1", "0.000", "0", "0"));
  // The text ends with an open quote. Each row adds the value it passed and closes the quote.
  const std::string bad_text =
      "Option --box takes A,B,C or A,B,C,ALPHA,BETA,GAMMA (edges in angstrom, angles in degrees "
      "between 0 and 180), not '";
  const std::string too_far = " a pair could be that close through two images\n";
  // Within this test the name hides the Case used by the tables above. "%d" in an argument or a
  // message stands for the data directory.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A cell of 1 by 1 by 1 counts as no cell. The rows with x.pdb expect an error about the option
  // and not about the file, so the options are checked before the file is opened. With an angle of
  // 5 degrees a 20 angstrom edge stands only 20 * sin 5 = 1.74 off the other one, less than the
  // tenth, 2, that is asked for.
  const std::vector<Case> cases = {
      {{"--periodic", "%d/1a1p.pdb"}, "ERROR: PDB file %d/1a1p.pdb has no unit cell (CRYST1) for --periodic\n"},
      {{"--periodic", "%d/" + nmr + ".pdb"},  // CRYST1 1 1 1
       "ERROR: PDB file %d/" + nmr + ".pdb has no unit cell (CRYST1) for --periodic\n"},
      {{"--periodic", "--each-model", "%d/" + nmr + ".pdb"},
       "ERROR: PDB file %d/" + nmr + ".pdb has no unit cell (CRYST1) in model 1 for --periodic\n"},
      {{"--periodic", "-m", "2", "%d/" + nmr + ".cif"},
       "ERROR: mmCIF file %d/" + nmr + ".cif has no unit cell (_cell) for --periodic\n"},
      {{"--periodic", flat},
       "ERROR: PDB file " + flat + " has a unit cell (CRYST1) whose edges do not each stand at least a "
       "tenth of their length off the face of the other two\n"},
      {{"--periodic", "-c", "10.5", "%d/periodic_pair.pdb"},
       "ERROR: cutoff 10.5 is more than half the box's shortest height (20):" + too_far},
      {{"--box", "20,20,20", "-c", "11", "%d/1a1p.pdb"},
       "ERROR: cutoff 11 is more than half the box's shortest height (20):" + too_far},
      // Model 1 (30 A) would do: model 2 (20 A) is checked before it is printed.
      {{"--periodic", "--each-model", "-c", "12", "%d/periodic_models.pdb"},
       "ERROR: cutoff 12 is more than half the box's shortest height (20) in model 2:" + too_far},
      {{"--periodic", "--frequencies", "-c", "12", "%d/periodic_models.pdb"},
       "ERROR: cutoff 12 is more than half the box's shortest height (20) in model 2:" + too_far},
      {{"--box", "20,20,20", "--periodic", "%d/periodic_pair.pdb"},
       "ERROR: Options --box and --periodic cannot be used together\n" + usage},
      {{"--box", "20,20", "x.pdb"}, "ERROR: " + bad_text + "20,20'\n" + usage},
      {{"--box", "20,20,20,90,90", "x.pdb"}, "ERROR: " + bad_text + "20,20,20,90,90'\n" + usage},
      {{"--box", "20,20,20,90,90,90,90", "x.pdb"}, "ERROR: " + bad_text + "20,20,20,90,90,90,90'\n" + usage},
      {{"--box", "20,,20", "x.pdb"}, "ERROR: " + bad_text + "20,,20'\n" + usage},
      {{"--box=", "x.pdb"}, "ERROR: " + bad_text + "'\n" + usage},
      {{"--box", "20,0,20", "x.pdb"}, "ERROR: " + bad_text + "20,0,20'\n" + usage},
      {{"--box", "20,20,inf", "x.pdb"}, "ERROR: " + bad_text + "20,20,inf'\n" + usage},
      {{"--box", "20,20,20,90,180,90", "x.pdb"}, "ERROR: " + bad_text + "20,20,20,90,180,90'\n" + usage},
      {{"--box", "20,20,20,90,90,5", "x.pdb"},
       "ERROR: Option --box takes a cell whose edges each stand at least a tenth of their length off "
       "the face of the other two, not '20,20,20,90,90,5'\n" + usage},
      {{"--box"}, "ERROR: Option --box needs a value\n" + usage},
  };
  const std::string data = kSource + "/tests/data";
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(fill(a, "%d", data));
    // The last argument names the row, usually by its path. Each row needs at least one argument,
    // since size() - 1 would wrap round for an empty list.
    SCOPED_TRACE(args[args.size() - 1]);
    Result r = run(kBin, args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(c.err, "%d", data));
    EXPECT_EQ(r.status, 1);
  }
  std::remove(flat.c_str());
}

}  // namespace
