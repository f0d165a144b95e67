// A CIF 1.1 tokenizer that reads its content in chunks: white space and
// comments are skipped, and every token (a data block heading, a reserved
// word, a tag or a value) comes with the line and column where it starts.
// Memory stays at one buffer, whatever the length of the file: only the
// token being read is held, and a caller that holds earlier tokens' text
// copies it out when it is told that the buffer moves (set_spill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vontral::detail {

class ByteSource;

// A syntax error, at a 1-based line and column (in bytes) of the content.
struct CifSyntaxError {
  uint64_t line, column;
  std::string what;
};

struct CifToken {
  enum Kind : uint8_t {
    end,         // the content is over
    heading,     // data_NAME (text: NAME), or global_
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

class CifTokenizer {
public:
  // Over content in memory: read where it is.
  explicit CifTokenizer(std::span<const char> content);
  // Over a source whose first `length` bytes were already read into `buf`
  // (of `capacity` bytes).
  CifTokenizer(ByteSource& source, std::unique_ptr<char[]> buf, size_t length, size_t capacity);

  // The next token.  Its text points into the buffer and stays valid until
  // the next call.  With `keep` a value is read whole however long it is;
  // without it only its first bytes are kept (cut).  Throws CifSyntaxError.
  void next(CifToken& token, bool keep);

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
