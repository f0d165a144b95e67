// The PDB line reader: every ATOM and HETATM record, in file order.
//
// The file is read as fgets() into a 2000-byte buffer would read it: pieces of
// at most 1999 bytes, each ending after a newline, at the 1999th byte of a
// longer line, or at the end of the file; and, for files of old Mac tools,
// after a CR that no newline follows (CRLF stays one line end).  Every piece
// is a line of its own.
// A line's content ends at its first zero byte, as a C string does.  All
// fields are taken from the current line only: one that starts at or beyond
// its end is absent.
//
//   record name    the first token: "ATOM..." or "HETATM..." (the same rule
//                  with or without the details, so the same lines are read)
//
// Without the details (the program's default report) the atom name is the
// third token, and an atom whose name starts with an uppercase H is left
// out as a hydrogen; the serial number (the second token) is skipped.
// With them (ReadOptions::details, read_structure) every detail is read
// from its columns, a start and a width each, within the line:
//
//   serial         columns 7-11: decimal as strtol reads it within the
//                  field; five hybrid-36 characters past 99999 ("A0000" is
//                  100000), or five hexadecimal digits from 100000
//                  ("186a0"), as some programs write; "*****" (an
//                  overflowed serial without a value) and nothing read as 0
//   atom name      columns 13-16, so that "HETATM10000  C1  HEM" is C1 and
//                  " NE2A" (a name and its alternate location) is NE2 (but
//                  see the hydrogen rule below)
//   altloc         column 17          residue name   columns 18-20 (and 21,
//                                                    where programs write
//                                                    four letters)
//   occupancy      columns 55-60      element        columns 77-78
//
// The hydrogen rule of the default choice of atoms (Atoms::heavy) stays
// the name's first letter H.  On an ATOM record it is the same decision as
// without the details, on every line, so that the reports that need them
// (closest atoms, residue names, each model) add text to the default
// report's lines and change none of its pairs: where the name of columns
// 13-16 and the name token disagree about a first H (a line not written in
// its columns, as a blank serial shifts the tokens), the token stays the
// name.  HETATM records, which the default never reads, take the name of
// their columns always: serials of 10000 and more run into "HETATM" and
// shift the tokens of every such line.  The other choices judge a hydrogen
// by its element first (src/select.cpp).
//
// Both readings take from the columns:
//
//   chain          column 22          residue number columns 23-27
//   insertion code column 27          x, y, z        from offsets 27, 38, 46
//   model          the serial number of the last MODEL record (columns
//                  11-14, as strtol reads it; none: the one before plus 1);
//                  lines before the first MODEL record are model 1
//   streamed       each MODEL record starts a model, which runs to the next
//                  one (or the end); the lines before the first MODEL
//                  record join it when it is MODEL 1, else they are a
//                  model 1 of their own (if they hold an atom record)
//   unit cell      CRYST1: a, b, c in columns 7-15, 16-24, 25-33, alpha,
//                  beta, gamma in 34-40, 41-47, 48-54; the file's first
//                  CRYST1 is its cell, and each model has the last one
//                  before its MODEL record or inside it (up to ENDMDL)
//   space group    columns 56-66 of the first CRYST1 record, trimmed

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "fields.hpp"
#include "input.hpp"

namespace vontral::detail {
namespace {

// A line is read as fgets() into a 2000-byte buffer would read it: at most
// this many bytes, ending after a newline or at the end of the file.
constexpr size_t kPieceMax = 1999;

// The trimmed text of columns [start, end) of the line, "" past its end.
std::string_view columns(std::string_view line, size_t start, size_t end) {
  end = std::min(end, line.size());
  while (start < end && line[start] == ' ')
    ++start;
  while (end > start && is_space(line[end - 1]))
    --end;
  return start < end ? std::string_view(line.data() + start, end - start) : std::string_view();
}

// Columns 77-78, when they hold letters: files of the older layout have
// other text there.
std::string_view element(std::string_view line) {
  std::string_view e = columns(line, 76, 78);
  for (char c : e)
    if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
      return {};
  return e;
}

struct PdbReading {
  Structure& s;
  const KeepOnly* only;
  int model = 1;
  bool model_records = false;
  std::vector<size_t> ter_after = {};  // residues read before each TER record
  bool cryst1 = false;    // a CRYST1 record came
  bool in_model = false;  // after a MODEL record, before its ENDMDL
  Cell cell = {};         // of the last CRYST1 record
  bool atom_records = false;  // an ATOM or HETATM record came (kept or not)
};

// The cell of a CRYST1 record, or none (see cell_of).
Cell read_cryst1(std::string_view line) {
  const std::string_view numbers[6] = {columns(line, 6, 15),  columns(line, 15, 24),
                                       columns(line, 24, 33), columns(line, 33, 40),
                                       columns(line, 40, 47), columns(line, 47, 54)};
  return cell_of(numbers);
}

// A CRYST1 record: the file's cell if it is the first, and the cell of the
// models from here on, and of the model it is in.
void note_cell(std::string_view line, PdbReading& r) {
  r.cell = read_cryst1(line);
  if (!r.cryst1) {
    r.s.cell = r.cell;
    r.s.space_group = std::string(columns(line, 55, 66));  // the space group's symbol
  }
  r.cryst1 = true;
  if (r.in_model)
    r.s.model_cells.back() = r.cell;
}

// A HETATM residue belongs to its polymer chain when the TER record that
// next follows it closes its chain (modified residues inside a chain, or at
// its ends); ligands and waters come after their chain's TER, or after the
// last one.  Only the TER records of the models read are noted.
void mark_polymer_hetatm(Structure& s, const std::vector<size_t>& ter_after) {
  size_t t = 0;
  for (size_t r = 0; r < s.residues(); ++r) {
    if (s.records[r] != Record::hetatm)
      continue;
    while (t < ter_after.size() && ter_after[t] <= r)
      ++t;
    if (t == ter_after.size())
      return;
    const size_t last = ter_after[t] - 1;  // the residue that the TER record closes
    s.in_polymer[r] = s.chain_ids[last] == s.chain_ids[r] && s.models[last] == s.models[r] &&
                      !is_water(s.residue_names[r].view());
  }
}

// Streaming: the model read so far is complete; `next` is the number of
// the MODEL record that ends it (0: the end of the file).
void end_model(PdbReading& r, int next) {
  ModelSink* sink = r.only ? r.only->models : nullptr;
  if (!sink)
    return;
  Structure& s = r.s;
  if (!r.model_records && next != 0 && (!r.atom_records || next == 1))
    return;  // nothing before the first MODEL record, or it goes on as MODEL 1
  mark_polymer_hetatm(s, r.ter_after);
  r.ter_after.clear();
  // A file without MODEL records is model 1, in its last cell; the atoms
  // before the first MODEL record are model 1, in the file's first.
  int number = 1;
  Cell cell = next != 0 ? s.cell : r.cell;
  if (r.model_records) {
    number = s.model_numbers.back();
    cell = s.model_cells.back();
  }
  sink->take(s, 0, s.residues(), number, cell);
  clear_atoms(s);
}

void read_line(std::string_view line, PdbReading& r) {
  size_t pos = 0;
  std::string_view record = next_token(line, pos);
  Record kind;
  if (record.size() >= 4 && std::memcmp(record.data(), "ATOM", 4) == 0) {
    kind = Record::atom;
  } else if (record.size() >= 6 && std::memcmp(record.data(), "HETATM", 6) == 0) {
    kind = Record::hetatm;
  } else {
    if (record == "TER") {
      // A TER record closes a chain of its own model only: one of a model
      // left out would close the chains of the model read.
      if (!r.only || r.only->keeps_model(r.model))
        r.ter_after.push_back(r.s.residues());
    } else if (record == "MODEL") {
      int number = read_int(next_token(line, pos));
      end_model(r, number != 0 ? number : r.model + 1);
      r.model = number != 0 ? number : r.model + 1;
      if (!r.model_records)
        r.s.atoms_before_models = r.s.atoms();
      r.model_records = true;
      r.s.model_numbers.push_back(r.model);
      r.s.model_cells.push_back(r.cell);
      r.in_model = true;
    } else if (record == "ENDMDL") {
      r.in_model = false;
    } else if (record.size() >= 6 && std::memcmp(record.data(), "CRYST1", 6) == 0 &&
               record.data() == line.data()) {
      note_cell(line, r);  // a record name of columns 1-6, then the numbers
    }
    return;
  }
  next_token(line, pos);  // the serial number
  std::string_view name = next_token(line, pos);
  r.atom_records = true;
  const bool details = !r.only || r.only->details;
  if (details) {
    // An ATOM record whose columns and tokens disagree about a first
    // letter H is not written in its columns: its name stays the token,
    // so that the details never change which ATOM atoms are hydrogens.
    const std::string_view column = columns(line, 12, 16);
    auto starts_h = [](std::string_view n) { return !n.empty() && n[0] == 'H'; };
    if (kind == Record::hetatm || starts_h(column) == starts_h(name))
      name = column;
  }
  if (r.only && !r.only->keeps(kind, name, r.model))
    return;
  // x: columns 28-38 (its conversion starts in the blanks before column 31),
  // y: columns 39-46, z: columns 47-54.
  AtomRecord a{};
  a.record = kind;
  a.model = r.model;
  a.chain = read_chain(line);
  a.num = read_resnum(line);
  a.icode = read_icode(line);
  a.x = read_coord(line, 27, 38);
  a.y = read_coord(line, 38, 46);
  a.z = read_coord(line, 46, 54);
  a.in_polymer = false;  // HETATM residues are placed after the whole file
  if (details) {
    std::string_view occupancy = columns(line, 54, 60);
    a.residue_name = columns(line, 17, 21);
    a.name = name;
    a.element = element(line);
    a.serial = read_serial(line);
    a.altloc = line.size() > 16 && !is_space(line[16]) ? line[16] : ' ';
    a.occupancy = occupancy.empty() ? 1.0f : read_float(occupancy);
  }
  add_atom(r.s, a, details);
}

}  // namespace

void read_pdb(ByteSource& source, std::unique_ptr<char[]> buf, size_t head_len, size_t buf_size,
              ReadResult& result, const KeepOnly* only) {
  PdbReading reading{result.structure, only};
  size_t begin = 0, end = head_len;
  bool at_end = false;
  // The first CR at or after the current line in the data at hand (null:
  // none), searched for again only once a line has passed it: files without
  // CRs take one search a buffer, not one a line.
  const char* next_cr = nullptr;
  bool cr_searched = false;
  for (;;) {
    const char* piece = buf.get() + begin;
    size_t avail = end - begin;
    const size_t window = std::min(avail, kPieceMax);
    const auto nl = static_cast<const char*>(std::memchr(piece, '\n', window));
    // A CR ends the line unless a newline follows it: the bytes before the
    // window's last one, or before the newline, are decided without more data.
    const size_t before = nl ? nl - piece : window;
    if (!cr_searched || (next_cr && next_cr < piece)) {
      next_cr = static_cast<const char*>(std::memchr(piece, '\r', avail));
      cr_searched = true;
    }
    const char* cr = before > 1 && next_cr && next_cr < piece + (before - 1) ? next_cr : nullptr;
    size_t len;
    if (cr)
      len = cr - piece + 1;
    else if (nl)
      len = nl - piece + 1;
    else if (avail >= kPieceMax || (at_end && avail > 0))
      len = std::min(avail, kPieceMax);
    else if (at_end)
      break;
    else {  // the piece may go on past the data read so far: read more
      std::memmove(buf.get(), piece, avail);
      begin = 0;
      end = avail;
      size_t got = source.read(buf.get() + end, buf_size - end);
      end += got;
      at_end = got == 0;
      cr_searched = false;  // the data moved, and more came
      continue;
    }
    if (auto nul = static_cast<const char*>(std::memchr(piece, '\0', len)))
      read_line(std::string_view(piece, nul - piece), reading);
    else
      read_line(std::string_view(piece, len), reading);
    begin += len;
  }
  Structure& s = result.structure;
  mark_polymer_hetatm(s, reading.ter_after);
  if (!reading.model_records) {
    s.model_numbers = {1};
    s.model_cells = {reading.cell};
    s.atoms_before_models = s.atoms();
  }
  end_model(reading, 0);
}

}  // namespace vontral::detail
