// Content cut into blocks at line starts (blocks.hpp).

#include "blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plan.hpp"

namespace vontral::detail {
namespace {

// Reads [at, at + size) of the file into `to`; the bytes read (fewer at the
// end of the file), or -1 with errno set.
ssize_t read_at(int fd, char* to, size_t size, uint64_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, to + got, size - got, off_t(at + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += size_t(n);
  }
  return ssize_t(got);
}

}  // namespace

char* BlockBuffer::reserve(size_t size, size_t keep) {
  if (size > capacity) {
    size = std::max(size, 2 * capacity);  // a long line read on grows it by doubling
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0)
      std::memcpy(larger.get(), bytes.get(), keep);
    bytes = std::move(larger);
    capacity = size;
  }
  return bytes.get();
}

LineBlocks::LineBlocks(std::span<const char> bytes, size_t block_size)
    : data_(bytes.data()), size_(bytes.size()), block_(std::max<size_t>(block_size, 1)),
      count_(size_t((size_ + block_ - 1) / block_)) {}

LineBlocks::LineBlocks(int fd, uint64_t size, size_t block_size)
    : fd_(fd), size_(size), block_(std::max<size_t>(block_size, 1)),
      count_(size_t((size_ + block_ - 1) / block_)) {}

LineBlocks::LineBlocks(int fd, uint64_t first, uint64_t size, size_t block_size)
    : LineBlocks(fd, size - std::min(first, size), block_size) {
  first_ = std::min(first, size);
}

bool LineBlocks::get(size_t u, BlockBuffer& buf, std::string_view& bytes, int& error) const {
  if (fd_ >= 0)
    return read_file(u, buf, bytes, error);
  // The first line start at or after p: after the first newline at or after
  // p - 1.
  auto line_start = [&](uint64_t p) -> uint64_t {
    if (p == 0 || p >= size_)
      return std::min(p, size_);
    const void* nl = std::memchr(data_ + p - 1, '\n', size_t(size_ - (p - 1)));
    return nl ? uint64_t(static_cast<const char*>(nl) - data_) + 1 : size_;
  };
  const uint64_t begin = line_start(uint64_t(u) * block_);
  const uint64_t end = std::max(begin, line_start(uint64_t(u + 1) * block_));
  bytes = std::string_view(data_ + begin, size_t(end - begin));
  return true;
}

bool LineBlocks::read_file(size_t u, BlockBuffer& buf, std::string_view& bytes,
                           int& error) const {
  // [lo, hi): the block's nominal bytes and the one before them, which
  // tells whether a line starts at its first.
  const uint64_t nominal = uint64_t(u) * block_;
  const uint64_t lo = nominal == 0 ? 0 : nominal - 1;
  const uint64_t hi = std::min(size_, nominal + block_);
  const size_t nominal_size = size_t(hi - lo);
  char* data = buf.reserve(nominal_size, 0);
  ssize_t got = read_at(fd_, data, nominal_size, first_ + lo);
  if (got < 0) {
    error = errno;
    return false;
  }
  size_t have = size_t(got);
  size_t begin = 0;
  if (nominal != 0) {
    const void* nl = std::memchr(data, '\n', have);
    if (!nl) {  // no line starts in the block
      bytes = {};
      return true;
    }
    begin = size_t(static_cast<const char*>(nl) - data) + 1;
  }
  size_t end = have;
  if (hi < size_ && have == nominal_size) {
    // The block's last line runs on to the first newline at or after the
    // next block's nominal start, less one: read on until it comes.  The
    // newline before `begin` is the first after `lo`: if it is at or after
    // that byte, it ends the block too, which is then empty.
    size_t from = size_t(hi - 1 - lo);
    if (begin > from)
      end = begin;
    // A line is short: a little is read on first, more each time for a
    // long one (not another block's bytes, most of which the next block
    // reads again).
    size_t more = kReadOn;
    for (; begin <= from; more *= 2) {
      if (const void* nl = std::memchr(data + from, '\n', have - from)) {
        end = size_t(static_cast<const char*>(nl) - data) + 1;
        break;
      }
      from = have;
      data = buf.reserve(have + more, have);
      got = read_at(fd_, data + have, more, first_ + lo + have);
      if (got < 0) {
        error = errno;
        return false;
      }
      have += size_t(got);
      if (size_t(got) < more) {  // the end of the file
        const void* last = std::memchr(data + from, '\n', have - from);
        end = last ? size_t(static_cast<const char*>(last) - data) + 1 : have;
        break;
      }
    }
  }
  bytes = std::string_view(data + begin, end - begin);
  return true;
}

BlockPlan plan_blocks(uint64_t bytes, double ns_per_byte, unsigned requested) {
  BlockPlan plan;
  plan.threads = threads_for(double(bytes) * ns_per_byte, requested);
  const uint64_t share = bytes / (8 * uint64_t(plan.threads));
  plan.block_size = size_t(std::clamp<uint64_t>(share, uint64_t(1) << 18, uint64_t(2) << 20));
  return plan;
}

}  // namespace vontral::detail
