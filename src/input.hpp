// The input file as the readers see it: its bytes, inflated on the way when
// they are gzip data; the format that its first lines tell; and the
// structure that the readers fill, atom by atom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "build.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// The content of a stream or of bytes in memory: gzip data (recognised by
// its first two bytes, 1f 8b, whatever the file is called) is inflated
// member after member, on a thread of its own a few chunks ahead of the
// reader, so that inflating and parsing overlap; anything else is passed
// on as it is.  A stream is only read, never seeked, so pipes and
// /dev/stdin work.
class ByteSource {
public:
  explicit ByteSource(FILE* in);
  // The rest of a stream of plain content, whatever its next bytes are.
  struct Plain {};
  ByteSource(FILE* in, Plain);
  explicit ByteSource(std::span<const char> bytes);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Up to `size` bytes of content; 0 only at the end or after a failure.
  size_t read(char* buf, size_t size);
  bool compressed() const { return inflater_ != nullptr; }
  // The stream itself failed (an I/O error, with its errno in error()).
  bool read_failed() const;
  int error() const;
  // The gzip data was damaged, or ended inside a member.
  bool corrupt() const;
  // Plain bytes in memory, handed over whole without a copy.
  std::span<const char> memory() const { return compressed() ? std::span<const char>() : mem_; }
  bool in_memory() const { return in_ == nullptr; }

private:
  struct Inflater;  // zlib's state, kept out of this header
  struct Ahead;     // the thread that inflates ahead of the reader
  size_t raw_read(char* buf, size_t size);
  size_t inflate_read(char* buf, size_t size);
  FILE* in_ = nullptr;
  std::span<const char> mem_;
  size_t mem_pos_ = 0;
  char head_[2];
  size_t head_len_ = 0, head_pos_ = 0;
  bool read_failed_ = false;
  int error_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<Ahead> ahead_;  // declared last: its thread stops first
};

enum class Sniffed { pdb, mmcif, unclear, undecided };

// How much of a file's start tells its format.
constexpr size_t kSniffLimit = size_t(1) << 20;

// Where sniff_format found what made a file unclear: the line of its first
// significant word, and of its first _atom_site tag.
struct SniffedLines {
  uint64_t first_word = 0, atom_site = 0;
};

// What the start of a file's content is.  mmCIF: after any UTF-8
// byte-order marks, its first word that is not in a comment (from '#') is
// "data_..." or "global_", in any case.  Unclear: not that, but a line
// whose first word starts with "_atom_site." comes before any line whose
// first word starts with ATOM or HETATM (in the first kSniffLimit bytes):
// a CIF table without its heading, or after a stray line, read as neither
// format.  PDB: anything else.  `undecided` when `head` ends before that
// is told and `complete` says more may follow.
Sniffed sniff_format(std::string_view head, bool complete, SniffedLines* lines = nullptr);

// The PDB line reader: every line of `source`, `head` (the bytes already
// read from it) first.
void read_pdb(ByteSource& source, std::unique_ptr<char[]> buf, size_t head_len, size_t buf_size,
              ReadResult& result, const KeepOnly* only = nullptr);

class LineBlocks;

// The PDB line reader on `threads` threads, over content cut into blocks at
// line starts (not for a streamed read: only->models unset): the structure
// that read_pdb reads.  False, with errno in `error`, when a block could not
// be read: the structure then holds the blocks before it.
bool read_pdb_blocks(const LineBlocks& blocks, unsigned threads, ReadResult& result,
                     const KeepOnly* only, int& error);

// The mmCIF reader: the _atom_site rows of the first data block (those that
// `only` keeps, if given), from content in memory, or from `source` with
// `head` (its first bytes) in `buf`; the rest of the source is read but not
// parsed.
void read_mmcif(std::span<const char> content, ReadResult& result, const KeepOnly* only = nullptr);
void read_mmcif(ByteSource& source, std::unique_ptr<char[]> buf, size_t head_len, size_t buf_size,
                ReadResult& result, const KeepOnly* only = nullptr);

// The mmCIF reader with the rows of the _atom_site table parsed on
// `threads` threads, in blocks of about `block_size` bytes: the same
// structure and outcome as read_mmcif.  Content in memory, or the first
// `size` bytes of the regular file `in` (read from its start; its offset
// is moved).  Not for a streamed read (only->models).
void read_mmcif_blocks(std::span<const char> content, size_t block_size, unsigned threads,
                       ReadResult& result, const KeepOnly* only = nullptr);
void read_mmcif_blocks(FILE* in, uint64_t size, size_t block_size, unsigned threads,
                       ReadResult& result, const KeepOnly* only = nullptr);

// read_structure, leaving out at once what `only` does not keep (if given).
ReadResult read_stream(FILE* in, const KeepOnly* only);
ReadResult read_bytes(std::span<const char> bytes, const KeepOnly* only);
ReadResult read_path(const char* path, const KeepOnly* only);

}  // namespace vontral::detail
