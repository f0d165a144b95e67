// Labelled tables of the pairs (vontral.hpp's TableFormat): the fields of
// each format, and PairTable, a sink of the pair engine beside the text
// report.  Each residue's fields are written once, as the first and as the
// second residue of a row, so that a row is two copies, the distance and
// its end.

#include "table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine.hpp"
#include "report.hpp"
#include "text.hpp"

namespace vontral {
namespace detail {

char* put_text(char* p, TableFormat format, std::string_view text) {
  if (format == TableFormat::json || format == TableFormat::jsonl) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    // Unsigned, so that a byte from 0x80 up gives kHex an index from 8 to 15 and not a negative
    // one.
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        *p++ = char(c);
        continue;
      }
      *p++ = '\\';
      // The backslash is already out, so each case adds only what follows it.
      switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:  // other control characters, DEL, and bytes above it as Latin-1
        std::memcpy(p, "u00", 3);
        p[3] = kHex[c >> 4];
        p[4] = kHex[c & 15];
        p += 5;
      }
    }
    *p++ = '"';
    return p;
  }
  const char separator = format == TableFormat::csv ? ',' : '\t';
  // Only the format's own separator calls for quotes: a,b is quoted in CSV and goes as it is in
  // TSV.
  const bool quote = text.find_first_of(std::string_view{"\"\r\n"}) != text.npos ||
                     text.find(separator) != text.npos;
  if (!quote) {
    if (!text.empty())  // an empty view may have no data to copy from
      std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  *p++ = '"';
  // Doubling the quotes turns 5" into "5""" with the outer pair.
  for (char c : text) {
    if (c == '"')
      *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

// For TSV and CSV the name is not written, as the header line has it; only the separator before
// the value is.
void RowText::key(std::string_view name) {
  if (format_ == TableFormat::json || format_ == TableFormat::jsonl) {
    // The brace opened here is closed by row_end(), which the builder of the row has to append
    // itself.
    out_ += first_ ? '{' : ',';
    out_ += '"';
    out_ += name;  // the columns' names need no escape
    out_ += "\":";
  } else if (!first_) {
    out_ += format_ == TableFormat::csv ? ',' : '\t';
  }
  first_ = false;
}

// Grows the string to the longest the field can be, lets put_text() write in place, then cuts it
// to what was written. The position is kept as an offset because resize() may move the characters.
void RowText::text(std::string_view name, std::string_view value) {
  key(name);
  const size_t at = out_.size();
  out_.resize(at + text_max(value.size()));
  out_.resize(size_t(put_text(out_.data() + at, format_, value) - out_.data()));
}

// A long long takes at most 20 characters with its sign, so to_chars() cannot run out of the 24.
void RowText::number(std::string_view name, long long value) {
  key(name);
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Built as a column that is not the first, so it leads with the separator: ,"atom_i": for JSON, a
// lone tab for TSV.
std::string key_text(TableFormat format, std::string_view name) {
  std::string out;
  RowText(format, out, false).key(name);
  return out;
}

// The JSON row has no line end of its own: the next row's leading ",\n" or table_end() supplies
// it. The views are of literals, so a sink may keep them.
std::string_view row_end(TableFormat format) {
  switch (format) {
  case TableFormat::json: return "}";
  case TableFormat::jsonl: return "}\n";
  default: return "\n";
  }
}

std::string table_start(TableFormat format, const std::vector<std::string>& columns) {
  if (format == TableFormat::json)
    return "[\n";
  if (format == TableFormat::jsonl)
    return "";
  std::string header;
  // An empty header marks the first column, which therefore needs a name that is not empty. Names
  // go in unquoted.
  for (const std::string& c : columns)
    (header += header.empty() ? "" : format == TableFormat::csv ? "," : "\t") += c;
  return header + "\n";
}

// Without rows the JSON document is "[\n]\n"; with them, the line end that the last row lacks
// comes first.
std::string table_end(TableFormat format, bool rows) {
  return format == TableFormat::json ? rows ? "\n]\n" : "]\n" : "";
}

// The order of these four fields has to stay that of pair_table_columns(), which builds the header
// separately.
void residue_columns(RowText& row, std::string_view chain, int32_t number, char icode,
                     std::string_view name, std::string_view suffix) {
  const std::string s(suffix);
  row.text("chain_" + s, chain);
  row.number("resnum_" + s, number);
  // A blank or NUL code means no insertion code and gives an empty field. The view of the
  // parameter is enough, as text() copies it into the row before returning.
  row.text("icode_" + s, icode == ' ' || icode == '\0' ? std::string_view() : std::string_view(&icode, 1));
  row.text("resname_" + s, name);
}

void residue_columns(RowText& row, const Structure& res, size_t r, std::string_view suffix) {
  // Chains, insertion codes and names count as present only with one entry for each residue;
  // otherwise their fields are empty. The numbers have no such fallback and must cover r.
  const size_t n = res.residues();
  residue_columns(row, res.chain_ids.size() == n ? std::string_view(res.chain_ids[r]) : "",
                  res.residue_numbers[r], res.insertion_codes.size() == n ? res.insertion_codes[r] : ' ',
                  res.residue_names.size() == n ? res.residue_names[r].view() : "", suffix);
}

namespace {

// Rows of text, with room for one more row of at most `row_max` bytes.
struct Rows {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  // Where the next row goes; null until open() has allocated the buffer.
  char* end = nullptr;
};

// Each residue's fields as the first residue of a row (after the model's,
// and after the separator of JSON's rows) and as the second (up to the
// distance's key), in one pool.
struct Fragments {
  std::string pool;
  // Offsets and not pointers, because the pool may move while it grows.
  std::vector<size_t> at;  // residue r: first [at[r], at[r + 1]), second [at[n + r], at[n + r + 1])
  size_t first_max = 0, second_max = 0;

  // Two passes, all first fragments and then all second ones, give 2n + 1 offsets. The longest of
  // each side is kept for the sink's bound on a row.
  Fragments(const Structure& res, TableFormat format, bool model_column, int model) {
    const size_t n = res.residues();
    at.reserve(2 * n + 1);
    at.push_back(0);
    for (int side = 0; side < 2; ++side)
      for (size_t r = 0; r < n; ++r) {
        const size_t start = pool.size();
        if (side == 0) {
          // Part of every first fragment, so rows need no test for it; TableSink::write() drops it
          // from the document's first row.
          if (separated_rows(format))
            pool += ",\n";
          RowText row(format, pool, true);
          if (model_column)
            row.number("model", model);
          residue_columns(row, res, r, "i");
        } else {
          // Continues the row that the first fragment opened, so it starts with a separator. In
          // TSV, residue 12 GLY of chain B gives "\tB\t12\t\tGLY\t", the last tab being the
          // distance's.
          RowText row(format, pool, false);
          residue_columns(row, res, r, "j");
          row.key("distance");
        }
        at.push_back(pool.size());
        (side == 0 ? first_max : second_max) =
            std::max(side == 0 ? first_max : second_max, pool.size() - start);
      }
  }
  std::string_view first(size_t r) const { return piece(r); }
  // With 3 residues there are 7 offsets, and 7 / 2 = 3 is where the second fragments begin:
  // second(1) is piece 4.
  std::string_view second(size_t r) const { return piece(at.size() / 2 + r); }

private:
  std::string_view piece(size_t k) const { return {pool.data() + at[k], at[k + 1] - at[k]}; }
};

// Formats rows into a slot's buffer and writes them to the file. In direct mode a full buffer is
// written out at once and used again; otherwise it grows, and nothing reaches the file before
// end(), so the order of the end() calls is the order of the rows. The run and the fragments are
// held by reference and must outlive the sink.
class TableSink {
public:
  using Slot = Rows;
  static constexpr size_t kMaxLines = 8192;

  TableSink(const Run& run, TableFormat format, const Fragments& fragments, FILE* out,
            bool& any_rows)
      : run_(run), format_(format), fragments_(fragments), out_(out), any_rows_(any_rows),
        end_(row_end(format)) {
    // The same order in which put_row() steps through the keys.
    if (closest_)
      for (const char* name : {"atom_i", "serial_i", "atom_j", "serial_j"})
        keys_.push_back(key_text(format, name));
    // An atom that is absent is an unquoted null in JSON and an empty field in TSV and CSV.
    none_ = format == TableFormat::json || format == TableFormat::jsonl ? "null" : "";
    // An upper bound on the bytes of one row, on which all the room checks rest: anything added to
    // put_row() has to be counted here too.
    row_max_ = fragments.first_max + fragments.second_max + kFixed6Max + end_.size();
    if (closest_)
      for (const std::string& k : keys_)
        row_max_ += k.size() + text_max(4) + 11;
  }

  size_t ring(unsigned threads, size_t max_lines) const {
    return text_ring(max_lines * row_max_, threads);
  }
  void open(Rows& rows, size_t max_lines, bool direct) {
    direct_ = direct;
    // At least four rows, so that limit() falls inside the buffer, three rows from its start,
    // however small the room asked for.
    const size_t want = std::max(text_room(max_lines * row_max_, direct, run_.cut()), 4 * row_max_);
    rows.data = std::make_unique_for_overwrite<char[]>(want);
    rows.capacity = want;
    rows.end = rows.data.get();
  }
  // In direct mode the text already in the buffer stays, to go out with a later write.
  void begin(Rows& rows) {
    if (!direct_)
      rows.end = rows.data.get();
  }
  // The check comes after the row, so that each call leaves room for the next one.
  void pair(Rows& rows, size_t i, size_t j, float m, double d) {
    rows.end = put_row(rows.end, i, j, m, d);
    if (rows.end >= limit(rows))
      full(rows);
  }
  // m starts at column j0: with j0 = 5, the value for j = 7 is m[2].
  void row(Rows& rows, size_t i, size_t j0, size_t j1, const float* m) {
    for (size_t j = j0; j < j1; ++j) {
      rows.end = put_row(rows.end, i, j, m[j - j0], distance(m[j - j0]));
      if (rows.end >= limit(rows))
        full(rows);
    }
  }
  // After a failed write in full() nothing more is written, and the failure is reported here
  // again.
  bool end(Rows& rows) { return !failed_ && write(rows); }
  bool stopped() const { return failed_; }

private:
  // The last place from which a row of the greatest length still fits.
  char* limit(const Rows& rows) const { return rows.data.get() + rows.capacity - row_max_; }
  // Copies without checking for room: row_max_ bytes must be free at p.
  char* put_row(char* p, size_t i, size_t j, float m, double d) const {
    const std::string_view a = fragments_.first(i), b = fragments_.second(j);
    std::memcpy(p, a.data(), a.size());
    p += a.size();
    std::memcpy(p, b.data(), b.size());
    p = put_fixed6(p + b.size(), d);
    if (closest_) {
      auto [x, y] = run_.closest_pair(i, j, m);
      size_t k = 0;
      // Name and serial of the first atom, then of the second, with k going from 0 to 3 over the
      // keys. UINT32_MAX stands for no atom and must not be used as an index.
      for (uint32_t atom : {x, y}) {
        p = put(p, keys_[k++]);
        p = atom == UINT32_MAX ? put(p, none_)
                               : put_text(p, format_, run_.res.atom_names[atom].view());
        p = put(p, keys_[k++]);
        p = atom == UINT32_MAX ? put(p, none_)
                               : std::to_chars(p, p + 11, run_.res.serials[atom]).ptr;
      }
    }
    return put(p, end_);
  }
  static char* put(char* p, std::string_view s) {
    if (!s.empty())
      std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  // A unit's rows have grown, or the direct buffer is full.
  void full(Rows& rows) {
    if (!direct_) {
      const size_t used = size_t(rows.end - rows.data.get()), want = 2 * rows.capacity;
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      std::memcpy(bigger.get(), rows.data.get(), used);
      rows.data = std::move(bigger);
      rows.capacity = want;
      // The old buffer is gone, so the end is placed anew at the same offset.
      rows.end = rows.data.get() + used;
    } else if (!failed_) {
      failed_ = !write(rows);
    } else {
      // After a failed write the rows are dropped, which keeps room for those that still come
      // until the run ends.
      rows.end = rows.data.get();
    }
  }
  // Writes the rows out; the first row of a JSON document goes without the
  // separator before it.
  bool write(Rows& rows) {
    const char* from = rows.data.get();
    size_t len = size_t(rows.end - from);
    // Reset before the write, so the slot is empty again even if the write fails.
    rows.end = rows.data.get();
    // Returns before any_rows_ is set: a slot without rows must not count as the document's first.
    if (len == 0)
      return true;
    // Skips the two bytes of ",\n". The flag belongs to the caller and lasts over several
    // structures, so only the first row of the whole document loses them.
    if (separated_rows(format_) && !any_rows_)
      from += 2, len -= 2;
    any_rows_ = true;
    return std::fwrite(from, 1, len, out_) == len;
  }

  const Run& run_;
  const TableFormat format_;
  const Fragments& fragments_;
  FILE* out_;
  bool& any_rows_;
  const std::string_view end_;
  const bool closest_ = run_.closest;
  std::vector<std::string> keys_;
  std::string_view none_;
  size_t row_max_ = 0;
  bool direct_ = false, failed_ = false;
};

}  // namespace

bool put_all(FILE* out, std::string_view s) {
  return s.empty() || std::fwrite(s.data(), 1, s.size(), out) == s.size();
}

bool add_table_rows(const Structure& res, FILE* out, TableFormat format,
                    const ReportOptions& options, const Engine& engine, bool model_column,
                    int model, bool& any_rows) {
  // The run and the fragments are declared before the sink that refers to them, so they are
  // destroyed after it.
  const Run run(res, options, engine, Computation::report);
  const Fragments fragments(res, format, model_column, model);
  TableSink sink(run, format, fragments, out, any_rows);
  return run_pairs(run, sink) && !sink.stopped();
}

bool write_pair_table(const Structure& res, FILE* out, TableFormat format,
                      const ReportOptions& options, const Engine& engine) {
  // Refused before the header, as add() refuses.
  const Refusal refusal = check(res, options);
  if (refusal.refused())
    throw std::invalid_argument(refusal.message());
  bool any_rows = false;
  // The chain stops at the first failure, and any_rows is read for the end only once the rows have
  // been written.
  return put_all(out, table_start(format, pair_table_columns(options))) &&
         add_table_rows(res, out, format, options, engine, false, 0, any_rows) &&
         put_all(out, table_end(format, any_rows));
}

}  // namespace detail

// The header's order has to match what Fragments and put_row() write: the model, the fields of i,
// those of j, the distance, then the closest atoms.
std::vector<std::string> pair_table_columns(const ReportOptions& options, bool model_column) {
  std::vector<std::string> columns;
  if (model_column)
    columns.push_back("model");
  for (const char* side : {"i", "j"})
    for (const char* field : {"chain_", "resnum_", "icode_", "resname_"})
      columns.push_back(field + std::string(side));
  columns.push_back("distance");
  if (options.closest_atoms)
    for (const char* c : {"atom_i", "serial_i", "atom_j", "serial_j"})
      columns.push_back(c);
  return columns;
}

std::vector<std::string> frequency_table_columns() {
  std::vector<std::string> columns = pair_table_columns({});
  // Replaces "distance", which is last only while the default options leave closest_atoms off. The
  // result is eight residue columns, then count, fraction and smallest.
  columns.back() = "count";
  columns.push_back("fraction");
  columns.push_back("smallest");
  return columns;
}

struct PairTable::State {
  FILE* out;
  TableFormat format;
  ReportOptions options;
  bool model_column;
  bool started = false, any_rows = false, failed = false;

  // Writes the header once, at the first add() or at finish(). A failure stays: every later call
  // returns false, and add() and finish() then write nothing.
  bool start() {
    if (!started) {
      started = true;
      failed = !detail::put_all(
          out, detail::table_start(format, pair_table_columns(options, model_column)));
    }
    return !failed;
  }
};

PairTable::PairTable(FILE* out, TableFormat format, const ReportOptions& options,
                     bool model_column)
    : state_(std::make_unique<State>(State{out, format, options, model_column})) {}
// Defined here, where State is complete, as the unique_ptr needs it to delete the state.
PairTable::~PairTable() = default;
// The table moved from has no state left, so it may only be destroyed or assigned to.
PairTable::PairTable(PairTable&&) noexcept = default;
PairTable& PairTable::operator=(PairTable&&) noexcept = default;

bool PairTable::add(const Structure& res, int model) {
  State& s = *state_;
  // A refused structure throws with nothing written and the state unchanged, so the table can go
  // on with other structures.
  const Refusal refusal = check(res, s.options);  // before the header
  if (refusal.refused())
    throw std::invalid_argument(refusal.message());
  if (!s.start())
    return false;
  s.failed = !detail::add_table_rows(res, s.out, s.format, s.options, detail::Engine{},
                                     s.model_column, model, s.any_rows);
  return !s.failed;
}

// Called once, after the last add(). With no add() before it, it writes the header too, so an
// empty table is still a whole document.
bool PairTable::finish() {
  State& s = *state_;
  if (!s.start())
    return false;
  s.failed = !detail::put_all(s.out, detail::table_end(s.format, s.any_rows));
  return !s.failed;
}

bool print_pair_table(const Structure& res, FILE* out, TableFormat format,
                      const ReportOptions& options) {
  return detail::write_pair_table(res, out, format, options, detail::Engine{});
}

}  // namespace vontral
