// A CIF 1.1 tokenizer that reads its content in chunks: white space and
// comments are skipped, and every token (a data block heading, a reserved
// word, a tag or a value) comes with the line and column where it starts.
// Memory stays at one buffer, whatever the length of the file: only the
// token being read is held, and a caller that holds earlier tokens' text
// copies it out when it is told that the buffer moves (set_spill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vontral::detail {

class ByteSource;

namespace cif_bytes {

// 0: a byte of a bare token; 1: white space; 2: anything else.
inline constexpr auto kClass = [] {
  struct Table {
    uint8_t c[256];
  } t{};
  for (int b = 0; b < 256; ++b)
    t.c[b] = b >= '!' && b <= '~' ? 0 : 2;
  t.c[uint8_t(' ')] = t.c[uint8_t('\t')] = t.c[uint8_t('\r')] = t.c[uint8_t('\n')] = 1;
  return t;
}();

// First bytes of bare tokens that are surely values: printable ASCII but
// what starts a tag, a reserved word, a null, a frame reference, a comment,
// a quoted value or a text field.
inline constexpr auto kPlainStart = [] {
  struct Table {
    bool c[256];
  } t{};
  for (int b = '!'; b <= '~'; ++b)
    t.c[b] = true;
  for (char c : std::string_view("_$?.dDlLsSgG#'\";"))
    t.c[static_cast<unsigned char>(c)] = false;
  return t;
}();

inline uint8_t class_of(char c) { return kClass.c[static_cast<unsigned char>(c)]; }
inline bool is_white(char c) { return class_of(c) == 1; }

// The end of a bare token that starts at p: its first byte that is not
// printable ASCII (at most ' ', or at least 0x7f), or e.
inline const char* token_end(const char* p, const char* const e) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: as signed bytes, those below 0x21 are white
  // space, control bytes and bytes from 0x80.
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x21)),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)));
    if (const int mask = _mm_movemask_epi8(stop))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Eight bytes at a time, then byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (e - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t low = (w - kOnes * 0x21) & ~w;  // bytes below 0x21, of those below 0x80
    const uint64_t d = w ^ (kOnes * 0x7f);
    const uint64_t del = (d - kOnes) & ~d;  // bytes 0x7f
    // The lowest flag of each is exact (a borrow only flags bytes above).
    const uint64_t stop = (low | del | w) & kHighs;
    if (stop)
      return p + __builtin_ctzll(stop) / 8;
    p += 8;
  }
  while (p < e && class_of(*p) == 0)
    ++p;
  return p;
}


}  // namespace cif_bytes

// A syntax error, at a 1-based line and column (in bytes) of the content;
// or (limit) a value longer than the tokenizer keeps.
struct CifSyntaxError {
  uint64_t line, column;
  std::string what;
  bool limit = false;
};

struct CifToken {
  enum Kind : uint8_t {
    end,         // the content is over
    heading,     // data_NAME (text: NAME)
    global,      // global_
    loop,        // loop_
    frame,       // save_NAME (text: NAME)
    frame_end,   // save_
    stop,        // stop_
    tag,         // _category.name
    value,       // text: without its quotes or text-field markers
  };
  Kind kind = end;
  // An unquoted ? or . (unknown, inapplicable): text is then empty.
  bool null = false;
  // The text is only the first bytes of a longer token (a value read
  // without `keep`, or a tag or heading longer than the tokenizer holds).
  bool cut = false;
  std::string_view text;
  uint64_t line = 0, column = 0;
};

// Where content read on its own starts in a larger one: at `line`, and
// `column` bytes after that line's start.  Byte-order marks are then not
// skipped: they are not at the start of the content.
struct CifResume {
  uint64_t line = 1, column = 0;
};

class CifTokenizer {
public:
  // Over content in memory: read where it is.
  explicit CifTokenizer(std::span<const char> content, const CifResume* at = nullptr);
  // Over a source whose first `length` bytes were already read into `buf`
  // (of `capacity` bytes).
  CifTokenizer(ByteSource& source, std::unique_ptr<char[]> buf, size_t length, size_t capacity,
               const CifResume* at = nullptr);

  // The line of the next byte, where that line starts (a content offset,
  // less the column of a CifResume), and the content offset of that byte.
  uint64_t line() const { return line_; }
  uint64_t line_start() const { return line_start_; }
  uint64_t offset() const { return base_ + pos_; }

  // The longest value read with `keep`: longer than any name, identifier
  // or number of the tables read, so that no value is held whole whatever
  // its length.
  static constexpr size_t kKeptMax = 64;

  // The next token.  Its text points into the buffer and stays valid until
  // the next call.  With `keep` a value is read whole, up to kKeptMax bytes
  // (a longer one is an error, CifSyntaxError::limit); without it only its
  // first bytes are kept (cut).  Throws CifSyntaxError.
  void next(CifToken& token, bool keep) {
    std::string_view text;
    if (next_plain(text)) {
      token.kind = CifToken::value;
      token.null = text.empty();
      token.cut = false;
      token.text = text;
      token.line = line_;
      token.column = column_at(pos_ - text.size() - token.null);
      return;
    }
    next_slow(token, keep);
  }

  // The usual token of a table, read here: a plain value (or a null, as
  // empty text) whole in the buffer after spaces and a line end.  False,
  // and nothing read but white space, for anything else (then next()).
  [[gnu::always_inline]] bool next_plain(std::string_view& text) {
    const char* p = buf_ + pos_;
    const char* line_start = nullptr;
    const bool got = scan_plain(p, buf_ + end_, line_, line_start, text);
    pos_ = p - buf_;
    if (line_start)
      line_start_ = base_ + (line_start - buf_);
    return got;
  }

  // next_plain() on a copy of the position that the compiler keeps in
  // registers, for a loop's values: sync() before any other call of the
  // tokenizer, reload() after it.
  class Plain {
  public:
    explicit Plain(CifTokenizer& t) : t_(t) { reload(); }
    void reload() {
      b_ = t_.buf_;
      p_ = b_ + t_.pos_;
      e_ = b_ + t_.end_;
      line_ = t_.line_;
      line_start_ = nullptr;
    }
    void sync() {
      t_.pos_ = p_ - b_;
      t_.line_ = line_;
      if (line_start_)
        t_.line_start_ = t_.base_ + (line_start_ - b_);
    }
    [[gnu::always_inline]] bool next(std::string_view& text) {
      return scan_plain(p_, e_, line_, line_start_, text);
    }

  private:
    CifTokenizer& t_;
    const char *b_, *p_, *e_;
    uint64_t line_;
    const char* line_start_;
  };

  // Called before the buffer moves (a refill): whoever still holds text of
  // earlier tokens copies it out then.
  void set_spill(void (*spill)(void*), void* context) {
    spill_ = spill;
    spill_context_ = context;
  }

  // Reads what is left of the source, unparsed (so that a damaged or
  // failing stream is still noticed).
  void drain();

  [[noreturn]] void fail(uint64_t line, uint64_t column, std::string what) const;

private:
  [[gnu::always_inline]] static bool scan_plain(const char*& pos, const char* const e, uint64_t& line,
                                                const char*& line_start, std::string_view& text) {
    using namespace cif_bytes;
    const char* p = pos;
    while (p < e && *p == ' ')
      ++p;
    if (p < e && *p == '\n') {
      ++p;
      ++line;
      line_start = p;
      while (p < e && *p == ' ')
        ++p;
    }
    pos = p;
    if (p < e && kPlainStart.c[static_cast<unsigned char>(*p)]) {
      const char* const stop = token_end(p, e);
      // A longer value is left to the slow path, which refuses it if kept.
      if (stop < e && class_of(*stop) == 1 && size_t(stop - p) <= kKeptMax) {
        text = std::string_view(p, stop - p);
        pos = stop;
        return true;
      }
    } else if (e - p >= 2 && (*p == '?' || *p == '.') && class_of(p[1]) == 1) {
      text = {};
      pos = p + 1;
      return true;
    }
    return false;
  }

  void skip_byte_order_marks();
  void start(const CifResume* at);
  [[noreturn]] void too_long(const CifToken& t) const;
  void next_slow(CifToken& token, bool keep);
  bool more();
  void skip_comment();
  void bare(CifToken& t, bool keep);
  void quoted(CifToken& t, bool keep);
  void text_field(CifToken& t, bool keep);
  uint64_t column_at(size_t pos) const { return base_ + pos - line_start_ + 1; }

  ByteSource* source_ = nullptr;
  std::unique_ptr<char[]> owned_;
  char* buf_ = nullptr;
  size_t pos_ = 0, end_ = 0, capacity_ = 0;
  size_t keep_ = 0;         // the first byte a refill must keep (<= pos_)
  uint64_t base_ = 0;       // the content offset of buf_[0]
  uint64_t line_ = 1;       // the line of pos_
  uint64_t line_start_ = 0; // the content offset where that line starts
  bool eof_ = false;
  void (*spill_)(void*) = nullptr;
  void* spill_context_ = nullptr;
  static constexpr size_t kHead = 64;  // what is kept of a token read without `keep`
  char head_[kHead];
};

}  // namespace vontral::detail
