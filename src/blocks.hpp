// Content cut into blocks at line starts, for readers that parse the blocks
// on several threads and join them in file order.
//
// Block u is the lines that start in [u * size, (u + 1) * size): it starts
// at the first line start at or after u * size (a position after a newline,
// or 0) and ends where block u + 1 starts, so that the blocks hold every
// byte once and a newline always ends a block's last line (but the file's
// last).  A block may be empty, where a line is longer than a block.
//
// The content is bytes in memory, or a regular file read with pread()
// block by block into a buffer of the block's own: only the blocks being
// parsed are held, whatever the length of the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ordered.hpp"

namespace vontral::detail {

// Where a block read from a file is held: its bytes are read over it, so
// it is never cleared.
struct BlockBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  // Room for `size` bytes, the first `keep` of them kept.
  char* reserve(size_t size, size_t keep);
};

class LineBlocks {
public:
  // Bytes in memory, which must outlive the blocks.
  LineBlocks(std::span<const char> bytes, size_t block_size);
  // The first `size` bytes of the regular file open as `fd` (its offset is
  // not used, nor moved); or those from `first`, a line start, on.
  LineBlocks(int fd, uint64_t size, size_t block_size);
  LineBlocks(int fd, uint64_t first, uint64_t size, size_t block_size);

  size_t count() const { return count_; }
  uint64_t size() const { return size_; }
  // The nominal bytes of a block; whether the blocks are read from a file
  // into buffers (get()), and what a buffer needs for a block's nominal
  // bytes, the one before them and the first read past them, which holds
  // the end of the block's last line unless that line is long.
  size_t block_size() const { return block_; }
  bool reads_file() const { return fd_ >= 0; }
  size_t buffer_size() const {
    return size_t(std::min<uint64_t>(size_, uint64_t(block_) + 1)) + kReadOn;
  }
  static constexpr size_t kReadOn = size_t(1) << 16;

  // The bytes of block u: a view of the memory, or of `buf` that holds
  // them.  False, with errno in `error`, when the file could not be read.
  bool get(size_t u, BlockBuffer& buf, std::string_view& bytes, int& error) const;

private:
  bool read_file(size_t u, BlockBuffer& buf, std::string_view& bytes, int& error) const;

  const char* data_ = nullptr;
  int fd_ = -1;
  uint64_t first_ = 0;  // the file offset of byte 0
  uint64_t size_ = 0;
  size_t block_ = 1, count_ = 0;
};

// The block size and the threads for `bytes` of content on at most
// `requested` threads (0: every CPU): a thread for about a millisecond of
// parsing at `ns_per_byte`, blocks of a few MiB, several a thread, so that
// the last ones are short.
struct BlockPlan {
  unsigned threads = 1;
  size_t block_size = 0;
};
BlockPlan plan_blocks(uint64_t bytes, double ns_per_byte, unsigned requested);

// Parses every block on `threads` threads, and joins them in file order on
// the calling thread, which parses none (a block takes milliseconds to
// parse and its join a fraction of one: a parse on the joining thread
// would hold up every thread whose next block's cell it has not yet
// joined): parse(u, bytes, slot) for block u, then join(u, slot)
// once every block before it is joined.  A block that cannot be read stops
// the run before its join: the function returns false, with its errno in
// `error`.  join returning false stops the run too (true is returned).
//
// The cells' buffers, and what init(slot) allocates in each slot (room for
// a block's parse), are allocated on the calling thread before the parsing
// threads start: memory a parsing thread allocates comes from an arena of
// its own, whose growth, like any change of the process's mappings, holds
// up the page faults of every other thread while it lasts.
// The blocks that parse_blocks holds at once on `threads` threads: its
// ring of cells, parsed or being parsed ahead of the join.
inline size_t blocks_in_flight(unsigned threads) {
  return size_t(threads) + 2;
}

template <class Slot, class Init, class Parse, class Join>
bool parse_blocks(const LineBlocks& blocks, unsigned threads, Init init, Parse parse, Join join,
                  int& error) {
  struct Cell {
    Slot slot{};
    BlockBuffer buf;
    bool failed = false;
    int error = 0;
  };
  bool ok = true;
  error = 0;
  run_ordered<Cell>(
      blocks.count(), threads, blocks_in_flight(threads),
      [&](Cell& c) {
        if (blocks.reads_file())
          c.buf.reserve(blocks.buffer_size(), 0);
        init(c.slot);
      },
      [&](size_t u, Cell& c, unsigned) {
        std::string_view bytes;
        c.failed = !blocks.get(u, c.buf, bytes, c.error);
        if (!c.failed)
          parse(u, bytes, c.slot);
      },
      [&](size_t u, Cell& c) {
        if (c.failed) {
          ok = false;
          error = c.error;
          return false;
        }
        return join(u, c.slot);
      },
      false);
  return ok;
}

template <class Slot, class Parse, class Join>
bool parse_blocks(const LineBlocks& blocks, unsigned threads, Parse parse, Join join, int& error) {
  return parse_blocks<Slot>(blocks, threads, [](Slot&) {}, parse, join, error);
}

}  // namespace vontral::detail
