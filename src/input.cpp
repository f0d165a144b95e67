// Format dispatch: a file, a stream or bytes in memory become a Structure.
// The content is told by its first bytes, not by the file's name: gzip data
// is inflated (src/gzip.cpp), a first word "data_..." or "global_" is mmCIF
// (src/mmcif.cpp, on the tokenizer of src/cif.cpp), a CIF table before any
// atom record without that start is an error, anything else is read as PDB
// (src/pdb.cpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks.hpp"
#include "config.hpp"
#include "fields.hpp"
#include "plan.hpp"
#include "input.hpp"
#include "structure.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::string_view kData = "data_", kGlobal = "global_", kAtomSite = "_atom_site.";

// Whether `text` begins as `word` (lower case) does, in any case, for its
// first `length` characters.
bool matches(std::string_view text, std::string_view word, size_t length) {
  if (text.size() < length)
    return false;
  for (size_t k = 0; k < length; ++k)
    if (text[k] != word[k] && (word[k] == '_' || (text[k] | 0x20) != word[k]))
      return false;
  return true;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Past the first significant word: whether a line whose first word starts
// with "_atom_site." comes before any ATOM or HETATM record (a CIF whose
// heading is missing or hidden), within the first `kSniffLimit` bytes.
Sniffed after_first_word(std::string_view head, size_t i, bool complete, SniffedLines* lines) {
  uint64_t line = 1;
  for (size_t k = 0; k < i; ++k)
    line += head[k] == '\n';
  if (lines)
    lines->first_word = line;
  const size_t end = std::min(head.size(), kSniffLimit);
  complete = complete || head.size() >= kSniffLimit;
  for (;;) {
    while (i < end && is_space(head[i]) && !is_line_end(head[i]))
      ++i;
    size_t stop = i;
    while (stop < end && !is_line_end(head[stop]))
      ++stop;
    const std::string_view word = head.substr(i, stop - i);
    if (word.substr(0, 4) == "ATOM" || word.substr(0, 6) == "HETATM")
      return Sniffed::pdb;  // the reader's own rule for its records
    if (matches(word, kAtomSite, kAtomSite.size())) {
      if (lines)
        lines->atom_site = line;
      return Sniffed::unclear;
    }
    if (stop == end)
      return complete ? Sniffed::pdb : Sniffed::undecided;  // the line may go on
    line += head[stop] == '\n';
    i = stop + 1;
  }
}

}  // namespace

Sniffed sniff_format(std::string_view head, bool complete, SniffedLines* lines) {
  size_t i = 0;
  while (head.substr(i, kByteOrderMark.size()) == kByteOrderMark)
    i += kByteOrderMark.size();  // some tools write it more than once
  if (!complete && kByteOrderMark.substr(0, head.size() - i) == head.substr(i))
    return Sniffed::undecided;
  for (;;) {
    while (i < head.size() && is_space(head[i]))
      ++i;
    if (i == head.size())
      return complete ? Sniffed::pdb : Sniffed::undecided;
    if (head[i] != '#')
      break;
    size_t nl = head.find('\n', i);
    if (nl == std::string_view::npos)
      return complete ? Sniffed::pdb : Sniffed::undecided;
    i = nl + 1;
  }
  std::string_view word = head.substr(i);
  for (std::string_view heading : {kData, kGlobal}) {
    if (matches(word, heading, heading.size()))
      return Sniffed::mmcif;
    if (!complete && word.size() < heading.size() && matches(word, heading, word.size()))
      return Sniffed::undecided;
  }
  return after_first_word(head, i, complete, lines);
}

namespace {

// Room for the atoms of `bytes` of PDB text at a line an atom, so that the
// arrays grow without copies (an estimate: more atoms still fit).
void reserve_for(Structure& s, size_t bytes, bool details) {
  reserve_atoms(s, bytes / 81 + 1, details);
}

// The same for a reading on threads, whose join would otherwise spend
// most of its time in page faults; and room for residues of two atoms.
void reserve_blocks(Structure& s, size_t bytes, bool details) {
  reserve_large(s, bytes / 81 + 1, bytes / 162 + 1, details);
}

// About what the PDB line reader takes a byte (a line of 81 in 170 ns),
// for the threads a file is worth.
constexpr double kPdbNsPerByte = 2.0;
// And what the mmCIF reader takes (a row of 100 in 400 ns).
constexpr double kCifNsPerByte = 4.0;

// The content of `source`: its format, then the reader of that format.
// `size`: the bytes of plain content expected, where known (0 otherwise).
ReadResult read_source(ByteSource& source, size_t size, const KeepOnly* only) {
  ReadResult result;
  result.outcome.compressed = source.compressed();
  constexpr size_t kBufSize = size_t(1) << 20;
  std::unique_ptr<char[]> buf;
  size_t end = 0;
  Sniffed format = Sniffed::undecided;
  SniffedLines lines;
  std::span<const char> whole = source.memory();
  if (source.in_memory() && !source.compressed()) {
    // Plain bytes in memory are read where they are.
    format = sniff_format(std::string_view(whole.data(), whole.size()), true, &lines);
  } else {
    // A file that starts with a whole buffer of blank and comment lines is
    // read as PDB.
    buf = std::make_unique_for_overwrite<char[]>(kBufSize);
    bool at_end = false;
    while (format == Sniffed::undecided) {
      size_t got = source.read(buf.get() + end, kBufSize - end);
      end += got;
      at_end = got == 0;
      format = sniff_format(std::string_view(buf.get(), end), at_end || end == kBufSize, &lines);
    }
  }
  if (format == Sniffed::unclear) {
    // Told apart from a guess: a CIF table whose file does not start as
    // mmCIF is read as neither format.
    result.outcome.format = Format::mmcif;
    result.outcome.kind = Outcome::bad_mmcif;
    result.outcome.detail = "has _atom_site tags at line " + std::to_string(lines.atom_site) +
                            " but does not start with a data_ heading (line " +
                            std::to_string(lines.first_word) +
                            " starts otherwise): it is neither PDB nor mmCIF";
    return result;
  }
  if (format == Sniffed::mmcif) {
    result.outcome.format = Format::mmcif;
    if (!source.compressed())
      reserve_for(result.structure, size, !only || only->details);
    if (!buf) {
      const BlockPlan plan = plan_blocks(whole.size(), kCifNsPerByte, only ? only->threads : 0);
      if (plan.threads > 1 && (!only || !only->models))
        read_mmcif_blocks(whole, plan.block_size, plan.threads, result, only);
      else
        read_mmcif(whole, result, only);
      return result;
    }
    read_mmcif(source, std::move(buf), end, kBufSize, result, only);
    if (source.corrupt()) {
      result.outcome.kind = Outcome::corrupt_data;
      result.outcome.detail.clear();
    } else if (source.read_failed()) {
      result.outcome.kind = Outcome::read_error;
      result.outcome.error = source.error();
      result.outcome.detail.clear();
    }
    return result;
  }
  if (!buf && !source.compressed() && (!only || !only->models)) {
    // Large plain bytes in memory: on several threads.
    const BlockPlan plan = plan_blocks(whole.size(), kPdbNsPerByte, only ? only->threads : 0);
    if (plan.threads > 1) {
      reserve_blocks(result.structure, size, !only || only->details);
      int error = 0;
      read_pdb_blocks(LineBlocks(whole, plan.block_size), plan.threads, result, only, error);
      return result;
    }
  }
  if (!buf) {
    buf = std::make_unique_for_overwrite<char[]>(kBufSize);
    end = source.read(buf.get(), kBufSize);
  }
  if (!source.compressed())
    reserve_for(result.structure, size, !only || only->details);
  read_pdb(source, std::move(buf), end, kBufSize, result, only);
  if (source.corrupt()) {
    result.outcome.kind = Outcome::corrupt_data;
  } else if (source.read_failed()) {
    result.outcome.kind = Outcome::read_error;
    result.outcome.error = source.error();
  }
  return result;
}

// A large regular file of plain PDB text or mmCIF, read block by block on
// several threads without passing through a stream; none for anything
// else (a small file, gzip data, a streamed read), which the stream reads.
// The file's offset is not moved, but by the mmCIF reader.
std::optional<ReadResult> read_large_file(FILE* in, const KeepOnly* only) {
  struct stat st;
  const int fd = fileno(in);
  if (only && only->models)
    return std::nullopt;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  const uint64_t size = uint64_t(st.st_size);
  const unsigned requested = only ? only->threads : 0;
  if (threads_for(double(size) * std::min(kPdbNsPerByte, kCifNsPerByte), requested) <= 1)
    return std::nullopt;
  std::vector<char> head(size_t(std::min<uint64_t>(size, kSniffLimit)));
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = pread(fd, head.data() + got, head.size() - got, off_t(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;  // the stream tells what is wrong
    got += size_t(n);
  }
  if (got >= 2 && uint8_t(head[0]) == 0x1f && uint8_t(head[1]) == 0x8b)
    return std::nullopt;  // gzip data
  const Sniffed format = sniff_format(std::string_view(head.data(), got), true);
  if (format == Sniffed::mmcif) {
    const BlockPlan plan = plan_blocks(size, kCifNsPerByte, requested);
    if (plan.threads <= 1)
      return std::nullopt;
    std::optional<ReadResult> result(std::in_place);
    result->outcome.format = Format::mmcif;
    reserve_blocks(result->structure, size_t(size), !only || only->details);
    read_mmcif_blocks(in, size, plan.block_size, plan.threads, *result, only);
    return result;
  }
  if (format != Sniffed::pdb)
    return std::nullopt;
  const BlockPlan plan = plan_blocks(size, kPdbNsPerByte, requested);
  if (plan.threads <= 1)
    return std::nullopt;
  std::optional<ReadResult> result(std::in_place);
  reserve_blocks(result->structure, size_t(size), !only || only->details);
  int error = 0;
  if (!read_pdb_blocks(LineBlocks(fd, size, plan.block_size), plan.threads, *result, only, error)) {
    result->outcome.kind = Outcome::read_error;
    result->outcome.error = error;
  }
  return result;
}

}  // namespace
}  // namespace detail

namespace detail {

ReadResult read_stream(FILE* in, const KeepOnly* only) {
  struct stat st;
  size_t size = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0;
  ByteSource source(in);
  return read_source(source, size, only);
}

ReadResult read_bytes(std::span<const char> bytes, const KeepOnly* only) {
  ByteSource source(bytes);
  return read_source(source, bytes.size(), only);
}

ReadResult read_path(const char* path, const KeepOnly* only) {
  FILE* in = std::fopen(path, "r");
  if (!in) {
    ReadResult result;
    result.outcome.kind = Outcome::cannot_open;
    result.outcome.error = errno;
    return result;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(in, &std::fclose);
  if (std::optional<ReadResult> result = read_large_file(in, only))
    return std::move(*result);
  return read_stream(in, only);
}

}  // namespace detail

ReadResult read_structure(FILE* in) { return detail::read_stream(in, nullptr); }
ReadResult read_structure(std::span<const char> bytes) { return detail::read_bytes(bytes, nullptr); }
ReadResult read_structure(const char* path) { return detail::read_path(path, nullptr); }

}  // namespace vontral
