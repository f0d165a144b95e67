// The input file as the readers see it: its bytes, inflated on the way when
// they are gzip data, and the format that its first lines tell.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "vontral/vontral.hpp"

namespace vontral::detail {

// The content of a stream: gzip data (recognised by its first two bytes,
// 1f 8b, whatever the file is called) is inflated member after member;
// anything else is passed on as it is.  Only reads, never seeks, so pipes
// and /dev/stdin work.
class ByteSource {
public:
  explicit ByteSource(FILE* in);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Up to `size` bytes of content; 0 only at the end or after a failure.
  size_t read(char* buf, size_t size);
  bool compressed() const { return inflater_ != nullptr; }
  // The stream itself failed (ferror), or its gzip data was corrupt, or
  // ended inside a member.
  bool failed() const;

private:
  struct Inflater;  // zlib's state, kept out of this header
  FILE* in_;
  char head_[2];
  size_t head_len_ = 0, head_pos_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

enum class Format { pdb, mmcif, undecided };

// What the start of a file's content is.  mmCIF: its first line that is
// neither blank nor a comment (from '#') starts with "data_" after any
// white space.  `undecided` when `head` ends before that line's first
// characters and `complete` says more may follow.
Format sniff_format(std::string_view head, bool complete);

// The rows of an mmCIF file's _atom_site table, read into `result` under the
// same rules as the ATOM records of a PDB file.
void read_mmcif(const std::string& text, const ReadOptions& options, ReadResult& result);

}  // namespace vontral::detail
