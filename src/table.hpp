// The text of labelled tables (vontral.hpp's TableFormat): the fields of a
// row as each format writes them, built once a residue so that a row is a
// few copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral::detail {

// The most bytes put_text() writes for `n` bytes of text.
constexpr size_t text_max(size_t n) { return 2 + 6 * n; }

// A text field: for TSV and CSV the bytes as they are, or quoted "..."
// with their quotes doubled where they hold the separator, a quote or a
// line end; for JSON a string, escaped.
char* put_text(char* p, TableFormat format, std::string_view text);

// A row being built: each column's key (JSON) or separator (TSV, CSV)
// before its value.
class RowText {
public:
  RowText(TableFormat format, std::string& out, bool first) : format_(format), out_(out), first_(first) {}
  // What comes before the value of column `name`.
  void key(std::string_view name);
  void text(std::string_view name, std::string_view value);
  void number(std::string_view name, long long value);

private:
  TableFormat format_;
  std::string& out_;
  bool first_;
};

// What comes before the value of column `name` in the middle of a row.
std::string key_text(TableFormat format, std::string_view name);
// The end of a row: "\n", or for JSON "}" (and for JSON Lines "\n").
std::string_view row_end(TableFormat format);
// JSON's rows are separated by ",\n" (it leads every row but the first).
inline bool separated_rows(TableFormat format) { return format == TableFormat::json; }

// The opening of a table with these columns: the header line of TSV and
// CSV, JSON's "[\n"; and its end: JSON's "]\n" (after a line end where
// there are rows).
std::string table_start(TableFormat format, const std::vector<std::string>& columns);
std::string table_end(TableFormat format, bool rows);

// A residue's columns (chain, resnum, icode, resname with `suffix`, "i" or
// "j"), each "" where the structure has none.
void residue_columns(RowText& row, const Structure& res, size_t r, std::string_view suffix);
void residue_columns(RowText& row, std::string_view chain, int32_t number, char icode,
                     std::string_view name, std::string_view suffix);

// Writes all of `s` (false on a failed write).
bool put_all(FILE* out, std::string_view s);

}  // namespace vontral::detail
