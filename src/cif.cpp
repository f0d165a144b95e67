// The CIF 1.1 tokenizer.  Its syntax, as read here:
//
//   white space   space, tab, CR and LF; lines end at LF (CRLF is CR, white
//                 space, then LF)
//   comments      from a '#' where a token could start to the end of the line
//   tokens        are separated by white space.  A bare token is printable
//                 ASCII ('!' to '~'); any other byte in it is an error
//   reserved      data_NAME and global_ (headings), loop_, save_NAME and
//                 save_ (a frame and its end), stop_; recognised in any case
//                 at the start of a bare token, which must then be the word
//                 itself (data_ and save_ take the rest as the name)
//   tags          '_' and at least one more character
//   values        unquoted (not starting with '_', '$' or a reserved word);
//                 'single' or "double" quoted, where a quote closes only
//                 when white space or the end of the content follows it, and
//                 not past the end of the line; a text field, from a ';'
//                 that starts a line to the next line that starts with ';',
//                 the value being the lines between (its first line's rest
//                 included, the last line end, and a CR before it, not)
//   nulls         an unquoted ? or . alone; quoted, they are text
//
// UTF-8 byte-order marks at the very start are skipped.

#include "cif.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "input.hpp"

namespace vontral::detail {
namespace {

using namespace cif_bytes;

// Whether `text` starts with `word` (lower case), in any case.
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size())
    return false;
  for (size_t k = 0; k < word.size(); ++k)
    if ((text[k] >= 'A' && text[k] <= 'Z' ? text[k] | 0x20 : text[k]) != word[k])
      return false;
  return true;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

CifTokenizer::CifTokenizer(std::span<const char> content, const CifResume* at)
    : buf_(const_cast<char*>(content.data())), end_(content.size()), capacity_(content.size()),
      eof_(true) {
  start(at);
}

CifTokenizer::CifTokenizer(ByteSource& source, std::unique_ptr<char[]> buf, size_t length,
                           size_t capacity, const CifResume* at)
    : source_(&source), owned_(std::move(buf)), end_(length), capacity_(capacity) {
  buf_ = owned_.get();
  start(at);
}

// Content of its own starts with any byte-order marks; content read on
// from a place in a larger one, at that place.  The offsets of the
// content are then counted from the start of its first line, so that
// columns come out as in the whole.
void CifTokenizer::start(const CifResume* at) {
  if (!at) {
    skip_byte_order_marks();
    return;
  }
  line_ = at->line;
  base_ = at->column;
  line_start_ = 0;
}

// A UTF-8 byte-order mark at the start, or several, as some tools write;
// read in chunks, a mark may end past the bytes at hand.
void CifTokenizer::skip_byte_order_marks() {
  for (;;) {
    std::string_view rest(buf_ + pos_, end_ - pos_);
    if (rest.size() < kByteOrderMark.size() && rest == kByteOrderMark.substr(0, rest.size())) {
      keep_ = pos_;
      if (more())
        continue;
    }
    if (std::string_view(buf_ + pos_, end_ - pos_).substr(0, 3) != kByteOrderMark)
      break;
    pos_ += 3;
  }
  keep_ = pos_;
  line_start_ = base_ + pos_;
}

void CifTokenizer::fail(uint64_t line, uint64_t column, std::string what) const {
  throw CifSyntaxError{line, column, std::move(what)};
}

void CifTokenizer::too_long(const CifToken& t) const {
  throw CifSyntaxError{t.line, t.column,
                       "a value of more than " + std::to_string(kKeptMax) +
                           " bytes where a name, an identifier or a number is read",
                       true};
}

// More content after end_, keeping [keep_, end_): false at the end.
[[gnu::noinline]] bool CifTokenizer::more() {
  if (!source_ || eof_)
    return false;
  if (spill_)
    spill_(spill_context_);
  if (keep_ > 0) {
    std::memmove(buf_, buf_ + keep_, end_ - keep_);
    base_ += keep_;
    end_ -= keep_;
    pos_ -= keep_;
    keep_ = 0;
  }
  if (end_ == capacity_) {  // one token fills the buffer: a value read whole
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buf_, end_);
    owned_ = std::move(bigger);
    buf_ = owned_.get();
    capacity_ *= 2;
  }
  size_t got = source_->read(buf_ + end_, capacity_ - end_);
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += got;
  return true;
}

void CifTokenizer::drain() {
  if (!source_ || eof_)
    return;
  while (source_->read(buf_, capacity_) != 0) {
  }
  eof_ = true;
  pos_ = keep_ = end_ = 0;
}

[[gnu::noinline]] void CifTokenizer::skip_comment() {
  for (;;) {
    const void* nl = std::memchr(buf_ + pos_, '\n', end_ - pos_);
    if (nl) {
      pos_ = static_cast<const char*>(nl) - buf_;
      return;
    }
    pos_ = keep_ = end_;
    if (!more())
      return;
  }
}

void CifTokenizer::next_slow(CifToken& t, bool keep) {
  for (;;) {
    if (pos_ == end_) {
      keep_ = pos_;
      if (!more()) {
        t.kind = CifToken::end;
        t.text = {};
        t.null = t.cut = false;
        t.line = line_;
        t.column = column_at(pos_);
        return;
      }
    }
    const char c = buf_[pos_];
    if (static_cast<unsigned char>(c) > ' ') {
      if (c != '#')
        break;
      skip_comment();
    } else if (c == ' ') {
      ++pos_;
#if defined(__SSE2__)
      // Long runs of blanks sixteen at a time.
      while (end_ - pos_ >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf_ + pos_));
        const unsigned blanks = _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
        if (blanks != 0xffff) {
          pos_ += __builtin_ctz(~blanks);
          break;
        }
        pos_ += 16;
      }
#endif
    } else if (c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = base_ + pos_;
    } else {
      break;  // a control byte: an error where a token starts
    }
  }
  t.line = line_;
  t.column = column_at(pos_);
  t.null = t.cut = false;
  const char c = buf_[pos_];
  if (c == ';' && base_ + pos_ == line_start_) {
    text_field(t, keep);
  } else if (c == '\'' || c == '"') {
    quoted(t, keep);
  } else {
    bare(t, keep);
  }
}

[[gnu::noinline]] void CifTokenizer::bare(CifToken& t, bool keep) {
  // Tags and reserved words are read whole up to a length no name has.
  constexpr size_t kLongestWhole = 4096;
  keep_ = pos_;
  for (;;) {
    const char* p = buf_ + pos_;
    const char* const e = buf_ + end_;
    p = token_end(p, e);
    pos_ = p - buf_;
    if (p < e)
      break;
    if (!t.cut) {
      // A kept value too long is cut too, and refused below once it is
      // known to be a value (not a heading).
      const size_t limit = buf_[keep_] == '_' ? kLongestWhole : keep ? kKeptMax + 1 : kHead;
      if (pos_ - keep_ >= limit) {
        std::memcpy(head_, buf_ + keep_, kHead);
        t.cut = true;
      }
    }
    if (t.cut)
      keep_ = pos_;
    if (!more())
      break;
  }
  if (pos_ < end_ && class_of(buf_[pos_]) == 2) {
    char what[64];
    std::snprintf(what, sizeof what, "byte 0x%02X where only printable ASCII may stand",
                  static_cast<unsigned>(static_cast<unsigned char>(buf_[pos_])));
    fail(line_, column_at(pos_), what);
  }
  const std::string_view text =
      t.cut ? std::string_view(head_, kHead) : std::string_view(buf_ + keep_, pos_ - keep_);
  const char first = text[0];
  if (first == '_') {
    if (text.size() == 1)
      fail(t.line, t.column, "a tag without a name after '_'");
    t.kind = CifToken::tag;
    t.text = text;
    return;
  }
  if (first == '$')
    fail(t.line, t.column, "a value that starts with '$' (a save frame reference)");
  auto reserved = [&](std::string_view word, CifToken::Kind kind, bool named) {
    if (!starts_with_word(text, word))
      return false;
    if (!named && (text.size() != word.size() || t.cut))
      fail(t.line, t.column, "'" + std::string(text.substr(0, 32)) + "': the reserved word " +
                                 std::string(word) + " with more after it");
    t.kind = kind;
    t.text = text.substr(word.size());
    return true;
  };
  if (first == 'd' || first == 'D') {
    if (reserved("data_", CifToken::heading, true))
      return;
  } else if (first == 'l' || first == 'L') {
    if (reserved("loop_", CifToken::loop, false))
      return;
  } else if (first == 's' || first == 'S') {
    if (reserved("save_", CifToken::frame, true)) {
      if (t.text.empty() && !t.cut)
        t.kind = CifToken::frame_end;
      return;
    }
    if (reserved("stop_", CifToken::stop, false))
      return;
  } else if (first == 'g' || first == 'G') {
    if (reserved("global_", CifToken::global, false))
      return;
  }
  if (keep && (t.cut || text.size() > kKeptMax))
    too_long(t);
  t.kind = CifToken::value;
  t.null = text.size() == 1 && (first == '?' || first == '.');
  t.text = t.null ? std::string_view() : text;
}

[[gnu::noinline]] void CifTokenizer::quoted(CifToken& t, bool keep) {
  const char q = buf_[pos_];
  ++pos_;
  keep_ = pos_;
  // A kept value grown too long is refused once it is known to be one: a
  // quote that is not closed on its line is that error instead, wherever
  // the buffer happens to end (in memory or read in chunks alike).
  bool over = false;
  auto check_length = [&] {
    if (keep && !over && pos_ - keep_ > kKeptMax) {
      over = true;
      t.cut = true;
    }
    if (t.cut)
      keep_ = pos_;  // nothing more of it is kept
  };
  auto close = [&] {
    if (over)
      too_long(t);
    t.text = t.cut ? std::string_view() : std::string_view(buf_ + keep_, pos_ - keep_);
    ++pos_;
    t.kind = CifToken::value;
  };
  for (;;) {
    const char* p = buf_ + pos_;
    const char* const e = buf_ + end_;
    while (p < e && *p != q && *p != '\n')
      ++p;
    pos_ = p - buf_;
    if (p == e) {
      if (!keep)
        t.cut = true;
      check_length();
      if (!more())
        break;
      continue;
    }
    if (*p == '\n')
      break;
    check_length();
    // A quote: the value ends here if white space or the end follows.
    if ((pos_ + 1 == end_ && !more()) || is_white(buf_[pos_ + 1])) {
      close();
      return;
    }
    ++pos_;
  }
  fail(t.line, t.column,
       q == '\'' ? "a value in 'single quotes' that is not closed on its line"
                 : "a value in \"double quotes\" that is not closed on its line");
}

[[gnu::noinline]] void CifTokenizer::text_field(CifToken& t, bool keep) {
  ++pos_;
  keep_ = pos_;
  bool after_line_end = false;
  for (;;) {
    if (pos_ == end_) {
      if (!keep) {
        keep_ = pos_;
        t.cut = true;
      } else if (pos_ - keep_ > kKeptMax + 2) {  // the value and a CRLF
        too_long(t);
      }
      if (!more())
        fail(t.line, t.column, "a text field that no line starting with ';' closes");
      continue;
    }
    if (after_line_end) {
      after_line_end = false;
      if (buf_[pos_] == ';') {
        // The value: up to the line end before this ';', and a CR before it.
        size_t length = t.cut ? 0 : pos_ - 1 - keep_;
        if (length > 0 && buf_[keep_ + length - 1] == '\r')
          --length;
        if (keep && length > kKeptMax)
          too_long(t);
        ++pos_;
        if (pos_ == end_)
          more();  // keeps the value: keep_ is still its start
        if (pos_ < end_ && !is_white(buf_[pos_]))
          fail(line_, column_at(pos_), "text right after the ';' that closes a text field");
        t.kind = CifToken::value;
        t.text = t.cut ? std::string_view() : std::string_view(buf_ + keep_, length);
        return;
      }
    }
    const void* nl = std::memchr(buf_ + pos_, '\n', end_ - pos_);
    if (!nl) {
      pos_ = end_;
      continue;
    }
    pos_ = static_cast<const char*>(nl) - buf_ + 1;
    ++line_;
    line_start_ = base_ + pos_;
    after_line_end = true;
  }
}

}  // namespace vontral::detail
