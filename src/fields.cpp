// Field readers: numbers read exactly as the C library reads them, and the
// fixed columns of a PDB atom record.

#include "fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "config.hpp"

namespace vontral::detail {

std::string_view next_token(std::string_view line, size_t& pos) {
  while (pos < line.size() && is_space(line[pos]))
    ++pos;
  size_t start = pos;
  while (pos < line.size() && !is_space(line[pos]))
    ++pos;
  return line.substr(start, pos - start);
}

namespace {

inline bool is_hex_digit(char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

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
  // 18 digits cannot overflow; past them, the value saturates as strtol's.
  const size_t fast_end = std::min(text.size(), i + 18);
  for (; i < fast_end && is_digit(text[i]); ++i)
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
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

// Serial numbers above 99999 are written as five hybrid-36 characters
// ("A0000" is 100000, "a0000" follows "ZZZZZ"), or, by some programs, as
// hexadecimal ("186a0" is 100000).
bool read_overflowed_serial(const char* f, int& serial) {
  constexpr int k36_4 = 36 * 36 * 36 * 36;
  const bool upper = f[0] >= 'A' && f[0] <= 'Z', lower = f[0] >= 'a' && f[0] <= 'z';
  int value = 0;
  if (upper || lower) {  // hybrid-36: a letter first, then digits and letters of its case
    const char letter0 = upper ? 'A' : 'a';
    for (int k = 0; k < 5; ++k) {
      const char c = f[k];
      if (is_digit(c))
        value = value * 36 + (c - '0');
      else if (c >= letter0 && c <= letter0 + 25)
        value = value * 36 + (c - letter0 + 10);
      else
        return false;
    }
    serial = upper ? value - 10 * k36_4 + 100000 : value + 16 * k36_4 + 100000;
    return true;
  }
  bool letter = false;  // hexadecimal: a digit first, five hex digits, from 100000
  for (int k = 0; k < 5; ++k) {
    const char c = f[k];
    if (!is_hex_digit(c))
      return false;
    letter |= !is_digit(c);
    value = value * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (!letter || value < 100000)
    return false;
  serial = value;
  return true;
}

// Whether a number whose conversion is out of the double's range is far
// below it (0) rather than above it (HUGE_VAL): the power of its first
// significant digit, from where that digit stands and the exponent.
// `digits` is the text that from_chars took, after any "0x".
bool below_range(std::string_view digits, bool hex) {
  const char exp_char = hex ? 'p' : 'e';
  size_t e = 0;
  while (e < digits.size() && (digits[e] | 0x20) != exp_char)
    ++e;
  size_t point = 0;
  while (point < e && digits[point] != '.')
    ++point;
  size_t first = 0;
  while (first < e && (digits[first] == '0' || digits[first] == '.'))
    ++first;
  if (first == e)
    return true;  // zero digits only
  int64_t power = first < point ? static_cast<int64_t>(point - first) - 1
                                : -static_cast<int64_t>(first - point);
  int64_t exponent = 0;
  if (e + 1 < digits.size()) {
    size_t k = e + 1;
    bool negative = digits[k] == '-';
    if (digits[k] == '-' || digits[k] == '+')
      ++k;
    for (; k < digits.size() && is_digit(digits[k]); ++k)
      exponent = std::min<int64_t>(exponent * 10 + (digits[k] - '0'), int64_t(1) << 40);
    if (negative)
      exponent = -exponent;
  }
  // A hexadecimal digit is four binary digits; the exponent counts binary ones.
  return (hex ? power * 4 + exponent : power + exponent) < 0;
}

// The exact reading of a number that the fast path does not take, given its
// sign and the text after it: strtod()'s grammar (exponents, "0x"
// hexadecimal, inf, infinity, nan, nan(...)), longest prefix, no number
// giving 0, with std::from_chars doing the correctly rounded conversion, so
// no locale is consulted.
double read_number_exact(bool negative, std::string_view rest) {
  const char* p = rest.data();
  const char* end = p + rest.size();
  if (p == end || *p == '-' || *p == '+')  // from_chars would take a second sign
    return 0.0;
  bool hex = end - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x';
  if (hex && !(is_hex_digit(p[2]) || (p[2] == '.' && end - p > 3 && is_hex_digit(p[3]))))
    return negative ? -0.0 : 0.0;  // "0x" without hexadecimal digits: strtod reads the "0"
  const char* first = hex ? p + 2 : p;
  double value = 0.0;
  auto [stop, ec] = hex ? std::from_chars(first, end, value, std::chars_format::hex)
                        : std::from_chars(first, end, value);
  if (ec == std::errc::invalid_argument)
    return 0.0;  // no number at all
  if (ec == std::errc::result_out_of_range)
    value = below_range(std::string_view(first, stop - first), hex) ? 0.0 : HUGE_VAL;
  return negative ? -value : value;
}

// 10^k for k <= 22: every one of them is a double.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr size_t kMaxExactDecimals = 22;

}  // namespace

int read_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i]))
    ++i;
  return read_decimal(text, i);
}

float read_float(std::string_view field) {
  const char* p = field.data();
  const char* const end = p + field.size();
  while (p < end && is_space(*p))
    ++p;
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+'))
    ++p;
  const char* const number = p;
  // Fast path for the usual "-12.345": at most 19 digits, which cannot
  // overflow the integer they make; when that integer is at most 2^53 and
  // there are at most 22 decimals, it and the power of ten are exact
  // doubles, so one division rounds correctly.  Anything else (more digits,
  // exponents, hexadecimal, infinity, NaN, no digits) takes the exact path.
  uint64_t mantissa = 0;
  const char* const digits_end = end - number > 20 ? number + 20 : end;
  while (p < digits_end && is_digit(*p))
    mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  size_t digits = static_cast<size_t>(p - number), decimals = 0;
  if (p < digits_end && *p == '.') {
    const char* const fraction = ++p;
    while (p < digits_end && is_digit(*p))
      mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    decimals = static_cast<size_t>(p - fraction);
    digits += decimals;
  }
  constexpr uint64_t kExactMax = uint64_t(1) << 53;
  const bool plain = digits > 0 && digits <= 19 && mantissa <= kExactMax &&
                     decimals <= kMaxExactDecimals &&
                     (p == end || (!is_digit(*p) && (*p | 0x20) != 'e' && (*p | 0x20) != 'x'));
  if (!plain)
    return static_cast<float>(
        read_number_exact(negative, std::string_view(number, static_cast<size_t>(end - number))));
  double value = static_cast<double>(mantissa) / kPow10[decimals];
  return static_cast<float>(negative ? -value : value);
}

bool read_whole_number(std::string_view text, double& value) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && is_space(*p))
    ++p;
  while (end > p && is_space(end[-1]))
    --end;
  if (p < end && *p == '+')  // from_chars takes a minus only
    ++p;
  if (p == end || !(is_digit(*p) || *p == '-' || *p == '.'))
    return false;  // not "inf", "nan" or a second sign
  auto [stop, ec] = std::from_chars(p, end, value, std::chars_format::general);
  return ec == std::errc() && stop == end;
}

// Columns 23-27 (offset 22): the residue number, insertion code included.
// Blanks are skipped within the field; from the first other character the
// number is read as strtol() reads it.
int read_resnum(std::string_view line) {
  constexpr size_t kStart = 22, kEnd = 27;
  int num;
  if (line.size() >= kStart + 4 && (line[kStart] | 0x20) >= 'a' && (line[kStart] | 0x20) <= 'z' &&
      read_hybrid36_resnum(line.data() + kStart, num))
    return num;
  size_t i = kStart;
  while (i < kEnd && i < line.size() && is_space(line[i]))
    ++i;
  if (i >= kEnd)
    return 0;
  return read_decimal(line, i);
}

// Columns 7-11 (offset 6): the serial number.  Five characters that are
// not a decimal number may be hybrid-36 or hexadecimal; otherwise blanks
// are skipped within the field and the number is read as strtol() reads
// it, within the field ("*****", an overflowed serial without a value,
// reads as 0).
int read_serial(std::string_view line) {
  constexpr size_t kStart = 6, kEnd = 11;
  int serial;
  if (line.size() >= kEnd && read_overflowed_serial(line.data() + kStart, serial))
    return serial;
  size_t i = kStart;
  while (i < kEnd && i < line.size() && line[i] == ' ')
    ++i;
  if (i >= kEnd || i >= line.size())
    return 0;
  return read_decimal(line.substr(0, kEnd), i);
}

float read_coord(std::string_view line, size_t start, size_t end) {
  if (start >= line.size())
    return 0.0f;
  return read_float(line.substr(start, std::min(end, line.size()) - start));
}

// Column 22.
std::string_view read_chain(std::string_view line) {
  constexpr size_t kChain = 21;
  if (line.size() <= kChain || is_space(line[kChain]))
    return {};
  return line.substr(kChain, 1);
}

// Column 27, unless the residue number reaches it (five digits) or it is blank.
char read_icode(std::string_view line) {
  constexpr size_t kIcode = 26;
  if (line.size() <= kIcode || is_space(line[kIcode]) || is_digit(line[kIcode]))
    return ' ';
  return line[kIcode];
}

}  // namespace vontral::detail
