// The field readers that the PDB and mmCIF readers share: numbers as the C
// library reads them (without its locale), tokens, and the PDB columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vontral::detail {

// C-locale white space, as isspace() and the scanf family see it.
inline bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// The next white-space-delimited token at or after `pos`; empty if none.
std::string_view next_token(std::string_view line, size_t& pos);

// A number as strtol() reads the text (white space, sign, digits; none: 0),
// saturating at the range of a 64-bit long, and the low 32 bits of that.
int read_int(std::string_view text);
// A number as strtod() reads the text (white space, sign, the longest
// prefix that is a number; none: 0), rounded to the nearest double and then
// to the nearest float, whatever the length of the text.
float read_float(std::string_view text);

// The whole of `text`, between white space, as one decimal number (an
// optional sign, digits with a point, an exponent), correctly rounded to a
// double; false where there is no such number or anything else is left
// ("50.0x", "?", "").  For the values where half a number is no number:
// the unit cell.
bool read_whole_number(std::string_view text, double& value);

// The residue number of columns 23-27 (offset 22): hybrid-36 past 9999, else
// as strtol() reads it from the first character that is not a blank.
int read_resnum(std::string_view line);
// The serial number of columns 7-11 (offset 6): decimal as strtol() reads
// it within the field, hybrid-36 or hexadecimal past 99999, 0 for none or
// "*****".
int read_serial(std::string_view line);
// The coordinate field at offsets [start, end) of the line, as read_float.
float read_coord(std::string_view line, size_t start, size_t end);
// The chain identifier (column 22; "" when blank) and the insertion code
// (column 27; ' ' when blank or the residue number's last digit).
std::string_view read_chain(std::string_view line);
char read_icode(std::string_view line);

}  // namespace vontral::detail
