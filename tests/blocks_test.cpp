// The PDB reader on several threads against the line reader: the same
// structure, array for array, on the shipped files, the fuzz corpus and
// random awkward files, cut into blocks of many sizes (down to a byte, so
// that residues, MODEL runs and long lines fall across blocks) on 1 to 8
// threads, from memory and from a file read block by block.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "blocks.hpp"
#include "build.hpp"
#include "input.hpp"
#include "random_pdb.hpp"
#include "structure.hpp"
#include "test_support.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::difference;

// The readings compared: the whole structure, and the program's choices.
struct Reading {
  const char* name;
  bool whole;  // read_structure: no KeepOnly
  ReadOptions options;
};

const std::vector<Reading>& readings() {
  static const std::vector<Reading> all = {
      {"structure", true, {}},
      {"program", false, {.details = false}},
      {"model 2", false, {.model = 2, .details = false}},
      {"model 1 details", false, {.model = 1}},
      {"hetatm all hydrogens", false, {.hetatm = Hetatm::all, .atoms = Atoms::all}},
  };
  return all;
}

ReadResult sequential(const std::string& text, const Reading& r) {
  KeepOnly only = keep_only(r.options);
  only.threads = 1;  // the line reader
  KeepOnly whole{0, true, true, true};
  whole.threads = 1;
  return read_bytes(std::span<const char>(text), r.whole ? &whole : &only);
}

Structure in_blocks(const LineBlocks& blocks, unsigned threads, const Reading& r) {
  const KeepOnly only = keep_only(r.options);
  ReadResult result;
  int error = 0;
  EXPECT_TRUE(read_pdb_blocks(blocks, threads, result, r.whole ? nullptr : &only, error));
  return std::move(result.structure);
}

// A temporary file holding `text`, open for reading.
class TempFile {
public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/vontral_blocks_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
  }
  ~TempFile() {
    close(fd_);
    std::remove(path_.c_str());
  }
  int fd() const { return fd_; }

private:
  int fd_;
  std::string path_;
};

void expect_same_in_blocks(const std::string& text, const std::string& what,
                           std::initializer_list<size_t> block_sizes) {
  TempFile file(text);
  for (const Reading& r : readings()) {
    const ReadResult seq = sequential(text, r);
    ASSERT_TRUE(seq.outcome.format == Format::pdb) << what;
    for (size_t block : block_sizes)
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        if (block < 16 && threads > 2)
          continue;  // thousands of blocks: one and two threads join them as well
        const std::string where = what + ", " + r.name + ", blocks of " + std::to_string(block) +
                                  " bytes, " + std::to_string(threads) + " threads";
        EXPECT_EQ(difference(in_blocks(LineBlocks(std::span<const char>(text), block), threads, r),
                             seq.structure),
                  "")
            << where << " (memory)";
        EXPECT_EQ(difference(in_blocks(LineBlocks(file.fd(), text.size(), block), threads, r),
                             seq.structure),
                  "")
            << where << " (file)";
      }
  }
}

// Random lines with the records that carry state between lines mixed in:
// MODEL (numbered, 0, repeated, garbled), ENDMDL, TER, CRYST1, waters and
// modified residues, with every line end.
std::string stateful_file(uint64_t seed, int lines) {
  random_pdb::Generator gen(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](size_t n) { return size_t(rng() % n); };
  const char* const eols[] = {"\n", "\n", "\n", "\r\n", "\r", "\n\n"};
  const char* const specials[] = {
      "MODEL        1", "MODEL        2", "MODEL        2", "MODEL", "MODEL        0",
      "MODEL       -3", "  MODEL      7", "ENDMDL", "ENDMDL", "TER", "TER", "TER   12      ALA A   3",
      "CRYST1   50.000   60.000   70.000  90.00  90.00  90.00 P 21 21 21    4",
      "CRYST1   40.000   40.000   40.000  90.00 120.00  90.00 P 1 21 1",
      "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1",
      "CRYST1", " CRYST1   50.000   60.000   70.000  90.00  90.00  90.00",
      "HETATM 1001  O   HOH A 201      10.000  11.000  12.000  1.00 20.00           O",
      "HETATM 1002  CA  MSE A   5      10.500  11.000  12.000  1.00 20.00           C",
      "HETATM 1003  SE  MSE A   5      11.500  11.000  12.000  1.00 20.00          SE",
      "ATOM   1004  CA  ALA B   5      12.500  11.000  12.000  1.00 20.00           C",
      "END"};
  std::string text;
  const char* eol = eols[below(3)];
  for (int k = 0; k < lines; ++k) {
    text += below(5) == 0 ? std::string(specials[below(std::size(specials))]) : gen.line();
    text += below(30) == 0 ? eols[below(std::size(eols))] : eol;
  }
  if (below(3) == 0 && !text.empty())
    text.pop_back();
  return text;
}

TEST(PdbBlocks, ShippedFilesReadAlike) {
  for (const char* dir : {"/tests/data", "/tests/fuzz/corpus"})
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VONTRAL_SOURCE_DIR) + dir)) {
      const std::string text = slurp(entry.path());
      if (entry.path().extension() != ".pdb")
        continue;
      expect_same_in_blocks(text, entry.path().filename().string(), {1, 7, 80, 81, 1999, 4096, 1 << 20});
    }
}

TEST(PdbBlocks, RandomAwkwardFilesReadAlike) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    const std::string text = stateful_file(seed, 120);
    expect_same_in_blocks(text, "seed " + std::to_string(seed), {1, 2, 3, 13, 64, 200, 2000, 5000});
  }
}

// Lines longer than the reader's pieces, and blocks that fall inside them:
// a piece cut at 1999 bytes whose rest starts with ATOM is a record.
TEST(PdbBlocks, LongLinesAcrossBlocks) {
  const std::string atom = "ATOM      1  CA  ALA A   1      10.000  11.000  12.000  1.00 20.00           C";
  std::string text = atom + "\n";
  text += std::string(1999 - 10, 'x') + std::string(10, ' ') + atom + "\n";  // a record in the second piece
  text += std::string(1998, 'y') + "\r" + atom + "\n";                        // a CR as the piece's last byte
  text += std::string(5000, ' ') + "\n" + atom + "\rATOM      2  CB  ALA A   1      1.0 2.0 3.0\n";
  text += "MODEL        2\n" + atom + "\n" + std::string(3000, 'z') + atom;  // no newline at the end
  expect_same_in_blocks(text, "long lines", {1, 5, 100, 1000, 1998, 1999, 2000, 2001, 4000});
}

// Residues run on across block ends and MODEL records: a block's first
// atom joins the last residue before it where the line reader would.
TEST(PdbBlocks, ResiduesJoinAcrossBlocksAndModels) {
  std::string text;
  for (int model : {1, 1, 2, 0}) {  // MODEL 1 twice: its residues join across the record
    text += "MODEL     " + std::to_string(model) + "\n";
    for (int k = 0; k < 40; ++k) {
      char line[96];
      std::snprintf(line, sizeof line,
                    "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00 20.00           C\n", k,
                    1 + k / 7, 1.0 * k, 2.0, 3.0);
      text += line;
      if (k % 13 == 12)
        text += "TER\n";
    }
    text += "ENDMDL\n";
  }
  expect_same_in_blocks(text, "residues across models", {1, 40, 81, 82, 500});
}

// The program's reader takes a large file on several threads, from a file
// and from memory: the same residues as on one.  Its arrays are reserved
// for a line of 81 bytes an atom and faulted in ahead of the join; with
// atom records cut after their coordinates (column 54) the atoms outgrow
// that room, and the arrays move under the join.
TEST(PdbBlocks, ReadResiduesOnThreads) {
  std::string full;
  for (uint64_t seed = 100; full.size() < (size_t(6) << 20); ++seed)
    full += stateful_file(seed, 2000) + "\n";
  std::string cut;
  for (size_t p = 0; p < full.size();) {
    const size_t nl = std::min(full.find('\n', p), full.size());
    const std::string_view line(full.data() + p, nl - p);
    cut += line.substr(0, line.substr(0, 4) == "ATOM" ? 54 : line.size());
    cut += '\n';
    p = nl + 1;
  }
  for (const std::string* each : {&full, &cut}) {
  const std::string& text = *each;
  SCOPED_TRACE(each == &cut ? "cut atom records" : "whole atom records");
  TempFile file(text);
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  for (unsigned threads : {1u, 2u, 5u, 16u, 0u}) {
    for (ReadOptions options : {ReadOptions{.details = false}, ReadOptions{.model = 2}}) {
      ReadOptions one = options;
      one.threads = 1;
      options.threads = threads;
      const ReadResult seq = read_residues(std::span<const char>(text), one);
      EXPECT_EQ(difference(read_residues(path.c_str(), options).structure, seq.structure), "") << threads;
      EXPECT_EQ(difference(read_residues(std::span<const char>(text), options).structure, seq.structure), "")
          << threads;
    }
  }
  }
}

}  // namespace
