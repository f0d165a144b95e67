// The input phase: the ATOM records of a PDB file, read into residues.
//
// The file is read as fgets() into a 2000-byte buffer would read it: pieces of
// at most 1999 bytes, each ending after a newline, at the 1999th byte of a
// longer line, or at the end of the file.  Every piece is a line of its own.
// A line's content ends at its first zero byte, as a C string does.  All
// fields are taken from the current line only: one that starts at or beyond
// its end is absent.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include "config.hpp"
#include "input.hpp"
#include "reader.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {
namespace {

// C-locale white space, as isspace() and the scanf family see it.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The next white-space-delimited token at or after `pos`; empty if none.
std::string_view next_token(std::string_view line, size_t& pos) {
  while (pos < line.size() && is_space(line[pos]))
    ++pos;
  size_t start = pos;
  while (pos < line.size() && !is_space(line[pos]))
    ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

// Columns 1-16: the record name is the first token, then any token (the atom
// serial number: decimal, hybrid-36, hexadecimal or "*****" in large files),
// then the atom name.  Kept: ATOM records whose atom name does not start
// with H.  A missing atom name passes.
bool is_heavy_atom_record(std::string_view line) {
  size_t pos = 0;
  std::string_view record = next_token(line, pos);
  if (record.size() < 4 || std::memcmp(record.data(), "ATOM", 4) != 0)
    return false;
  next_token(line, pos);  // serial number, discarded
  std::string_view name = next_token(line, pos);
  return name.empty() || name[0] != 'H';
}

namespace {

// Residue numbers above 9999 are written as four hybrid-36 characters:
// "9999" is followed by "A000" ... "ZZZZ", then "a000" ... "zzzz".
bool read_hybrid36_resnum(const char* f, int& num) {
  bool upper = f[0] >= 'A' && f[0] <= 'Z';
  bool lower = f[0] >= 'a' && f[0] <= 'z';
  if (!upper && !lower)
    return false;
  char letter0 = upper ? 'A' : 'a';
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    char c = f[k];
    int digit;
    if (is_digit(c))
      digit = c - '0';
    else if (c >= letter0 && c <= letter0 + 25)
      digit = c - letter0 + 10;
    else
      return false;
    value = value * 36 + digit;
  }
  constexpr int k36_3 = 36 * 36 * 36;
  num = upper ? value - 10 * k36_3 + 10000 : value + 16 * k36_3 + 10000;
  return true;
}

}  // namespace

namespace {

// From text[i]: an optional sign and the digits while they last, as strtol()
// reads them (the value saturating at the range of a 64-bit long), and the
// low 32 bits of that long.
int read_decimal(std::string_view text, size_t i) {
  if (i >= text.size())
    return 0;
  bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+')
    ++i;
  constexpr uint64_t kMagnitudeMax = uint64_t(1) << 63;  // |LONG_MIN|
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    unsigned digit = text[i] - '0';
    if (magnitude > (kMagnitudeMax - digit) / 10)
      saturated = true;
    else
      magnitude = magnitude * 10 + digit;
  }
  uint64_t value;  // the long that strtol() returns, as its two's complement bits
  if (negative)
    value = saturated ? kMagnitudeMax : 0 - magnitude;
  else
    value = saturated || magnitude >= kMagnitudeMax ? kMagnitudeMax - 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

// Columns 23-27 (offset 22): the residue number, insertion code included.
// Blanks are skipped within the field; from the first other character the
// number is read as strtol() reads it.
int read_resnum(std::string_view line) {
  constexpr size_t kStart = 22, kEnd = 27;
  int num;
  if (line.size() >= kStart + 4 && read_hybrid36_resnum(line.data() + kStart, num))
    return num;
  size_t i = kStart;
  while (i < kEnd && i < line.size() && is_space(line[i]))
    ++i;
  if (i >= kEnd)
    return 0;
  return read_decimal(line, i);
}

int read_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i]))
    ++i;
  return read_decimal(text, i);
}

namespace {

// Exact powers of ten: every one of them is a double.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,
                             1e6, 1e7, 1e8, 1e9, 1e10, 1e11};

// The exact reading of a number that is not a plain decimal, given its sign
// and the text after it: strtod()'s grammar (exponents, "0x" hexadecimal,
// inf, infinity, nan, nan(...)), longest prefix, no number giving 0, with
// std::from_chars doing the correctly rounded conversion, so no locale is
// consulted.
double read_number_exact(bool negative, std::string_view rest) {
  const char* p = rest.data();
  const char* end = p + rest.size();
  if (p == end || *p == '-' || *p == '+')  // from_chars would take a second sign
    return 0.0;
  bool hex = end - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x';
  if (hex && !(is_hex_digit(p[2]) || (p[2] == '.' && end - p > 3 && is_hex_digit(p[3]))))
    return negative ? -0.0 : 0.0;  // "0x" without hexadecimal digits: strtod reads the "0"
  double value = 0.0;
  auto [stop, ec] = hex ? std::from_chars(p + 2, end, value, std::chars_format::hex)
                        : std::from_chars(p, end, value);
  if (ec == std::errc::invalid_argument)
    return 0.0;  // no number at all
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives HUGE_VAL; underflow a value far below the float range.
    std::string_view digits(p, stop - p);
    size_t e = digits.find_first_of(hex ? "pP" : "eE");
    bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -value : value;
}

}  // namespace

// A coordinate field, read as strtod() reads a string holding just that
// field, converted to the nearest double and then to the nearest float.
float read_coord(std::string_view line, size_t start, size_t end) {
  if (start >= line.size())
    return 0.0f;
  std::string_view field = line.substr(start, std::min(end, line.size()) - start);
  size_t i = 0;
  while (i < field.size() && is_space(field[i]))
    ++i;
  bool negative = i < field.size() && field[i] == '-';
  if (i < field.size() && (field[i] == '-' || field[i] == '+'))
    ++i;
  const size_t number = i;
  // Fast path for the usual "  -12.345": at most 11 digits, so the mantissa
  // and the power of ten are exact doubles and one division rounds correctly.
  uint64_t mantissa = 0;
  int digits = 0, decimals = 0;
  for (; i < field.size() && is_digit(field[i]); ++i, ++digits)
    mantissa = mantissa * 10 + (field[i] - '0');
  if (i < field.size() && field[i] == '.')
    for (++i; i < field.size() && is_digit(field[i]); ++i, ++digits, ++decimals)
      mantissa = mantissa * 10 + (field[i] - '0');
  bool plain = digits > 0 && (i == field.size() || ((field[i] | 0x20) != 'e' &&
                                                     (field[i] | 0x20) != 'x'));
  if (!plain)
    return static_cast<float>(read_number_exact(negative, field.substr(number)));
  double value = static_cast<double>(mantissa) / kPow10[decimals];
  return static_cast<float>(negative ? -value : value);
}

// The MODEL record that starts model N: "MODEL" as the record name, then
// the model's serial number (columns 11-14), read as strtol reads it.
// Returns false for every other line; `number` is 0 when it has none.
bool read_model_record(std::string_view line, int& number) {
  size_t pos = 0;
  if (next_token(line, pos) != "MODEL")
    return false;
  number = read_int(next_token(line, pos));
  return true;
}

// Column 22.
std::string read_chain(std::string_view line) {
  constexpr size_t kChain = 21;
  if (line.size() <= kChain || is_space(line[kChain]))
    return {};
  return std::string(1, line[kChain]);
}

// Column 27, unless the residue number reaches it (five digits) or it is blank.
char read_icode(std::string_view line) {
  constexpr size_t kIcode = 26;
  if (line.size() <= kIcode || is_space(line[kIcode]) || is_digit(line[kIcode]))
    return ' ';
  return line[kIcode];
}

void add_atom(std::vector<Residue>& res, bool by_chain, int num, const std::string& chain,
              char icode, Coor3f atom) {
  if (res.empty() || res.back().num != num ||
      (by_chain && (res.back().chain != chain || res.back().icode != icode)))
    res.push_back(Residue{num, {}, chain, icode});
  res.back().coords.push_back(atom);
}

namespace {

// Which lines count, and what has been seen of the models.
struct PdbReading {
  const ReadOptions& options;
  std::vector<Residue>& res;
  int model = 1;  // lines before the first MODEL record are model 1
  bool model_records = false;
  bool atoms_before_models = false;  // heavy ATOM records before any MODEL record
  bool wanted_model_record = false;
};

// One line of the file: keep it if it is an ATOM record of a heavy atom (of
// the wanted model).
void read_line(std::string_view line, PdbReading& r) {
  if (r.options.model != 0) {
    int number;
    if (read_model_record(line, number)) {
      r.model = number != 0 ? number : r.model + 1;
      r.model_records = true;
      r.wanted_model_record |= r.model == r.options.model;
      return;
    }
  }
  if (!is_heavy_atom_record(line))
    return;
  r.atoms_before_models |= !r.model_records;
  if (r.options.model != 0 && r.model != r.options.model)
    return;
  // x: columns 28-38 (its conversion starts in the blanks before column 31),
  // y: columns 39-46, z: columns 47-54.
  add_atom(r.res, r.options.by_chain, read_resnum(line), read_chain(line), read_icode(line),
           Coor3f{read_coord(line, 27, 38), read_coord(line, 38, 46), read_coord(line, 46, 54)});
}

}  // namespace

Format sniff_format(std::string_view head, bool complete) {
  size_t i = 0;
  for (;;) {
    while (i < head.size() && is_space(head[i]))
      ++i;
    if (i == head.size())
      return complete ? Format::pdb : Format::undecided;
    if (head[i] != '#')
      break;
    size_t nl = head.find('\n', i);
    if (nl == std::string_view::npos)
      return complete ? Format::pdb : Format::undecided;
    i = nl + 1;
  }
  std::string_view line = head.substr(i);
  constexpr std::string_view kData = "data_";
  if (line.substr(0, kData.size()) == kData)
    return Format::mmcif;
  if (!complete && line.size() < kData.size() && kData.substr(0, line.size()) == line)
    return Format::undecided;
  return Format::pdb;
}

std::string model_problem(int model) {
  return "has no model " + std::to_string(model);
}

}  // namespace detail

ReadResult read_residues(FILE* in, const ReadOptions& options) {
  using detail::kPieceMax;
  ReadResult result;
  detail::ByteSource source(in);
  constexpr size_t kBufSize = size_t(1) << 20;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  size_t begin = 0, end = 0;
  bool at_end = false;
  auto read_more = [&] {
    size_t got = source.read(buf.get() + end, kBufSize - end);
    end += got;
    at_end = got == 0;
  };

  // The format, from the first lines of the content.  A file that starts
  // with a whole buffer of blank and comment lines is read as PDB.
  detail::Format format = detail::Format::undecided;
  while (format == detail::Format::undecided) {
    read_more();
    format = detail::sniff_format(std::string_view(buf.get(), end), at_end || end == kBufSize);
  }
  if (format == detail::Format::mmcif) {
    std::string text(buf.get(), end);
    buf.reset();
    while (!at_end) {
      size_t old = text.size();
      text.resize(old + kBufSize);
      size_t got = source.read(text.data() + old, kBufSize);
      text.resize(old + got);
      at_end = got == 0;
    }
    if (source.failed()) {
      result.read_error = true;
      result.problem = "could not be read";
      return result;
    }
    detail::read_mmcif(text, options, result);
    return result;
  }

  detail::PdbReading reading{options, result.residues};
  for (;;) {
    const char* piece = buf.get() + begin;
    size_t avail = end - begin;
    size_t len;
    if (auto nl = static_cast<const char*>(std::memchr(piece, '\n', std::min(avail, kPieceMax))))
      len = nl - piece + 1;
    else if (avail >= kPieceMax || (at_end && avail > 0))
      len = std::min(avail, kPieceMax);
    else if (at_end)
      break;
    else {  // the piece may go on past the data read so far: read more
      std::memmove(buf.get(), piece, avail);
      begin = 0;
      end = avail;
      read_more();
      continue;
    }
    if (auto nul = static_cast<const char*>(std::memchr(piece, '\0', len)))
      detail::read_line(std::string_view(piece, nul - piece), reading);
    else
      detail::read_line(std::string_view(piece, len), reading);
    begin += len;
  }
  result.read_error = source.failed();
  if (source.compressed() && source.failed())
    result.problem = "could not be read";  // corrupt or cut short: not a short file
  else if (options.model != 0 && !reading.wanted_model_record &&
           !(options.model == 1 && (!reading.model_records || reading.atoms_before_models)))
    result.problem = detail::model_problem(options.model);
  return result;
}

}  // namespace vontral
