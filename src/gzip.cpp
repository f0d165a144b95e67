// gzip input, inflated by zlib while it is read.
//
// A gzip file is one or more members one after the other (as `cat a.gz
// b.gz` makes them); their contents follow one another.  Anything after a
// member that is not another member, a member cut short, and a member whose
// checksum or length does not match are all failures.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "input.hpp"

namespace vontral::detail {

struct ByteSource::Inflater {
  z_stream z{};
  unsigned char in[1 << 16];
  bool in_member = true;  // inside a member (the first starts at once)
  bool done = false;
  bool corrupt = false;

  Inflater() {
    // 15 + 16: gzip wrapper only, with the largest window.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
      throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z); }
};

// Chunks inflated on a thread of its own, in a ring of a few, which the
// reader takes in order: the memory stays at the ring, and the reader
// parses one chunk while the next ones are inflated.  The state of the
// stream (read_failed_, error_, the inflater's) is the thread's until the
// last chunk is taken.
struct ByteSource::Ahead {
  static constexpr size_t kChunk = size_t(1) << 20, kRing = 4;
  struct Chunk {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kChunk);
    size_t size = 0;
  };
  Chunk ring[kRing];
  size_t filled = 0, taken = 0;  // chunks inflated, and handed to the reader
  size_t pos = 0;                // in the chunk being taken
  bool ended = false;            // the last chunk (empty) is inflated
  bool stop = false;
  // The stream's state after the chunks inflated so far.
  bool failed = false, corrupt = false;
  int errno_value = 0;
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;
  std::thread thread;

  explicit Ahead(ByteSource& source) {
    thread = std::thread([this, &source] {
      try {
        for (;;) {
          {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop || filled - taken < kRing; });
            if (stop)
              return;
          }
          Chunk& c = ring[filled % kRing];
          c.size = source.inflate_read(c.bytes.get(), kChunk);
          std::lock_guard lock(m);
          failed = source.read_failed_;
          errno_value = source.error_;
          corrupt = source.inflater_->corrupt;
          ++filled;
          ended = c.size == 0;
          cv.notify_all();
          if (ended)
            return;
        }
      } catch (...) {
        std::lock_guard lock(m);
        error = std::current_exception();
        ended = true;
        cv.notify_all();
      }
    });
  }
  ~Ahead() {
    {
      std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
    }
    thread.join();
  }

  size_t read(char* buf, size_t size) {
    size_t n = 0;
    while (n < size) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return filled > taken || ended; });
      if (filled == taken) {
        if (error)
          std::rethrow_exception(error);
        break;
      }
      Chunk& c = ring[taken % kRing];
      if (c.size == 0)
        break;  // the end: it stays the end
      lock.unlock();
      const size_t k = std::min(size - n, c.size - pos);
      std::memcpy(buf + n, c.bytes.get() + pos, k);
      n += k;
      pos += k;
      if (pos == c.size) {
        lock.lock();
        pos = 0;
        ++taken;
        cv.notify_all();
      }
    }
    return n;
  }
};

ByteSource::ByteSource(FILE* in) : in_(in) {
  head_len_ = raw_read(head_, sizeof head_);
  if (head_len_ == 2 && static_cast<unsigned char>(head_[0]) == 0x1f &&
      static_cast<unsigned char>(head_[1]) == 0x8b) {
    inflater_ = std::make_unique<Inflater>();
    std::memcpy(inflater_->in, head_, 2);
    inflater_->z.next_in = inflater_->in;
    inflater_->z.avail_in = 2;
    head_len_ = 0;
  }
}

ByteSource::ByteSource(FILE* in, Plain) : in_(in) {}

ByteSource::ByteSource(std::span<const char> bytes) : mem_(bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b)
    inflater_ = std::make_unique<Inflater>();
}

ByteSource::~ByteSource() = default;

bool ByteSource::corrupt() const {
  if (ahead_) {
    std::lock_guard lock(ahead_->m);
    return ahead_->corrupt;
  }
  return inflater_ && inflater_->corrupt;
}

bool ByteSource::read_failed() const {
  if (ahead_) {
    std::lock_guard lock(ahead_->m);
    return ahead_->failed;
  }
  return read_failed_;
}

int ByteSource::error() const {
  if (ahead_) {
    std::lock_guard lock(ahead_->m);
    return ahead_->errno_value;
  }
  return error_;
}

// Bytes as they are stored: from the stream (noting its errno when it
// fails) or from memory.
size_t ByteSource::raw_read(char* buf, size_t size) {
  if (!in_) {
    size_t n = std::min(size, mem_.size() - mem_pos_);
    std::memcpy(buf, mem_.data() + mem_pos_, n);
    mem_pos_ += n;
    return n;
  }
  errno = 0;
  size_t n = std::fread(buf, 1, size, in_);
  if (n < size && std::ferror(in_) && !read_failed_) {
    read_failed_ = true;
    error_ = errno;
  }
  return n;
}

size_t ByteSource::read(char* buf, size_t size) {
  if (!inflater_) {
    size_t n = 0;
    while (head_pos_ < head_len_ && n < size)
      buf[n++] = head_[head_pos_++];
    if (n < size)
      n += raw_read(buf + n, size - n);
    return n;
  }
  if (!ahead_)
    ahead_ = std::make_unique<Ahead>(*this);
  return ahead_->read(buf, size);
}

size_t ByteSource::inflate_read(char* buf, size_t size) {
  Inflater& f = *inflater_;
  z_stream& z = f.z;
  if (size > UINT_MAX)
    size = UINT_MAX;
  z.next_out = reinterpret_cast<unsigned char*>(buf);
  z.avail_out = static_cast<unsigned>(size);
  while (!f.done && z.avail_out == size) {
    if (z.avail_in == 0) {
      size_t got = raw_read(reinterpret_cast<char*>(f.in), sizeof f.in);
      if (got == 0) {
        f.done = true;
        f.corrupt = f.in_member && !read_failed_;  // cut short inside a member
        break;
      }
      z.next_in = f.in;
      z.avail_in = static_cast<unsigned>(got);
    }
    if (!f.in_member) {  // more bytes after a member: they must start the next
      if (inflateReset(&z) != Z_OK) {
        f.done = f.corrupt = true;
        break;
      }
      f.in_member = true;
    }
    int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      f.in_member = false;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      f.done = f.corrupt = true;  // Z_DATA_ERROR: not gzip data, or damaged
    }
  }
  return size - z.avail_out;
}

}  // namespace vontral::detail
