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
#include <type_traits>
#include <vector>

#include "ahead.hpp"
#include "blocks.hpp"
#include "config.hpp"
#include "fields.hpp"
#include "input.hpp"
#include "structure.hpp"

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

// The number of a MODEL record: its serial (columns 11-14), or where it
// has none the one before plus 1.
int model_number(const PdbReading& r, int serial) { return serial != 0 ? serial : r.model + 1; }

// A MODEL record numbered `number`: the atoms from here on are its own.
void start_model(PdbReading& r, int number) {
  r.model = number;
  if (!r.model_records)
    r.s.atoms_before_models = r.s.atoms();
  r.model_records = true;
  r.s.model_numbers.push_back(r.model);
  r.s.model_cells.push_back(r.cell);
  r.in_model = true;
}

// The end of the file: the HETATM residues placed in their chains, and a
// file without MODEL records is model 1.
void finish_reading(PdbReading& r) {
  Structure& s = r.s;
  mark_polymer_hetatm(s, r.ter_after);
  if (!r.model_records) {
    s.model_numbers = {1};
    s.model_cells = {r.cell};
    s.atoms_before_models = s.atoms();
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

// The atom of an ATOM or HETATM record whose record name ends at `pos`,
// but its model; false when `only` leaves it out by its record or name.
bool atom_of(std::string_view line, size_t pos, Record kind, const KeepOnly* only, AtomRecord& a) {
  next_token(line, pos);  // the serial number
  std::string_view name = next_token(line, pos);
  const bool details = !only || only->details;
  if (details) {
    // An ATOM record whose columns and tokens disagree about a first
    // letter H is not written in its columns: its name stays the token,
    // so that the details never change which ATOM atoms are hydrogens.
    const std::string_view column = columns(line, 12, 16);
    auto starts_h = [](std::string_view n) { return !n.empty() && n[0] == 'H'; };
    if (kind == Record::hetatm || starts_h(column) == starts_h(name))
      name = column;
  }
  if (only && !only->keeps_atom(kind, name))
    return false;
  // x: columns 28-38 (its conversion starts in the blanks before column 31),
  // y: columns 39-46, z: columns 47-54.
  a = AtomRecord{};
  a.record = kind;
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
  return true;
}

// The record name of a line: ATOM and HETATM records (any first token
// that starts so), or another record (`kind` unset).
bool atom_record(std::string_view record, Record& kind) {
  if (record.size() >= 4 && std::memcmp(record.data(), "ATOM", 4) == 0) {
    kind = Record::atom;
    return true;
  }
  if (record.size() >= 6 && std::memcmp(record.data(), "HETATM", 6) == 0) {
    kind = Record::hetatm;
    return true;
  }
  return false;
}

// A CRYST1 record: a record name of columns 1-6, then the numbers.
bool is_cryst1(std::string_view line, std::string_view record) {
  return record.size() >= 6 && std::memcmp(record.data(), "CRYST1", 6) == 0 &&
         record.data() == line.data();
}

void read_line(std::string_view line, PdbReading& r) {
  size_t pos = 0;
  std::string_view record = next_token(line, pos);
  Record kind;
  if (!atom_record(record, kind)) {
    if (record == "TER") {
      // A TER record closes a chain of its own model only: one of a model
      // left out would close the chains of the model read.
      if (!r.only || r.only->keeps_model(r.model))
        r.ter_after.push_back(r.s.residues());
    } else if (record == "MODEL") {
      const int number = model_number(r, read_int(next_token(line, pos)));
      end_model(r, number);
      start_model(r, number);
    } else if (record == "ENDMDL") {
      r.in_model = false;
    } else if (is_cryst1(line, record)) {
      note_cell(line, r);
    }
    return;
  }
  AtomRecord a;
  if (atom_of(line, pos, kind, r.only, a) && (!r.only || r.only->keeps_model(r.model))) {
    a.model = r.model;
    add_atom(r.s, a, !r.only || r.only->details);
  }
  r.atom_records = true;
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
  finish_reading(reading);
  end_model(reading, 0);
}

// ---- The same reading on several threads
//
// The content is cut into blocks at line starts (blocks.hpp), so that each
// block's pieces are the pieces the line reader above cuts.  A block is
// parsed without what comes before it: its atoms into a structure of its
// own, grouped into residues as the line reader groups them, and its other
// records as events.  A MODEL record starts a segment of the block (its
// first atom starts a residue), since the model number, and whether the
// model is read at all, is told only when the blocks before are joined.
// The join replays the records in file order as the line reader does: each
// segment's atoms go into the structure, their model the one of the
// records before, their first residue joined with the last one read where
// the line reader would have kept them together (across a block or a MODEL
// record); TER records are placed among the residues so joined.

namespace {

struct PdbBlock {
  struct Segment {
    bool model_record;  // it starts at a MODEL record (else: the block's start)
    int number;         // of that record, as read
    size_t atoms, residues, events;  // the first of each in the block
  };
  struct Event {
    enum Kind : uint8_t { ter, endmdl, cryst1 } kind;
    size_t residues;  // TER: the residues of the block before it
    Cell cell;        // CRYST1: its cell and space group
    std::string space_group;
  };
  Structure s;
  std::vector<Segment> segments;
  std::vector<Event> events;
};

// Every piece of bytes that the line reader would cut (the content ends
// after them), to a zero byte in it.
template <class Line> void each_piece(std::string_view bytes, Line line) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const size_t avail = size_t(end - p);
    const size_t window = std::min(avail, kPieceMax);
    const auto nl = static_cast<const char*>(std::memchr(p, '\n', window));
    const size_t before = nl ? size_t(nl - p) : window;
    const auto cr = before > 1 ? static_cast<const char*>(std::memchr(p, '\r', before - 1)) : nullptr;
    const size_t len = cr ? size_t(cr - p) + 1 : nl ? size_t(nl - p) + 1 : window;
    if (auto nul = static_cast<const char*>(std::memchr(p, '\0', len)))
      line(std::string_view(p, size_t(nul - p)));
    else
      line(std::string_view(p, len));
    p += len;
  }
}

// Room in `b` for a block of `bytes`: an atom a line, a residue for two,
// as the parse reserves (and some records).  A block is a little longer
// than its nominal bytes, up to its last line's end.
constexpr size_t kBlockSlack = 4096;
void reserve_block(PdbBlock& b, size_t bytes, bool details) {
  reserve_atoms(b.s, bytes / 81 + 1, details);
  for_each_residue_array(b.s, [&](auto& v) { v.reserve(bytes / 162 + 1); });
  b.s.residue_starts.reserve(bytes / 162 + 2);
  b.segments.reserve(16);
  b.events.reserve(64);
}

void parse_block(std::string_view bytes, const KeepOnly* only, PdbBlock& b) {
  clear_atoms(b.s);
  b.segments.assign(1, {false, 0, 0, 0, 0});
  b.events.clear();
  const bool details = !only || only->details;
  reserve_atoms(b.s, bytes.size() / 81 + 1, details);
  bool starts = true;  // the next atom starts a residue
  each_piece(bytes, [&](std::string_view line) {
    size_t pos = 0;
    const std::string_view record = next_token(line, pos);
    Record kind;
    if (atom_record(record, kind)) {
      AtomRecord a;
      if (atom_of(line, pos, kind, only, a)) {
        a.model = 0;  // set by the join
        add_atom(b.s, a, details, starts);
        starts = false;
      }
    } else if (record == "TER") {
      b.events.push_back({PdbBlock::Event::ter, b.s.residues(), {}, {}});
    } else if (record == "MODEL") {
      const int number = read_int(next_token(line, pos));
      b.segments.push_back({true, number, b.s.atoms(), b.s.residues(), b.events.size()});
      starts = true;
    } else if (record == "ENDMDL") {
      b.events.push_back({PdbBlock::Event::endmdl, 0, {}, {}});
    } else if (is_cryst1(line, record)) {
      b.events.push_back({PdbBlock::Event::cryst1, 0, read_cryst1(line),
                          std::string(columns(line, 55, 66))});
    }
  });
}

// The blocks joined in order: the line reader's state between them.
class PdbJoin {
public:
  PdbJoin(Structure& s, const KeepOnly* only) : r_{s, only} {}

  void add(const PdbBlock& b) {
    for (size_t g = 0; g < b.segments.size(); ++g) {
      const PdbBlock::Segment& seg = b.segments[g];
      const bool last = g + 1 == b.segments.size();
      const size_t atoms_end = last ? b.s.atoms() : b.segments[g + 1].atoms;
      const size_t residues_end = last ? b.s.residues() : b.segments[g + 1].residues;
      const size_t events_end = last ? b.events.size() : b.segments[g + 1].events;
      if (seg.model_record)
        start_model(r_, model_number(r_, seg.number));
      const bool keep = !r_.only || r_.only->keeps_model(r_.model);
      const size_t before = r_.s.residues();
      bool joined = false;
      if (keep && atoms_end > seg.atoms)
        joined = append(b.s, seg, atoms_end, residues_end);
      for (size_t e = seg.events; e < events_end; ++e) {
        const PdbBlock::Event& ev = b.events[e];
        switch (ev.kind) {
        case PdbBlock::Event::ter:
          if (keep) {
            const size_t read = ev.residues - seg.residues;  // of the segment, before it
            r_.ter_after.push_back(before + read - (joined && read > 0 ? 1 : 0));
          }
          break;
        case PdbBlock::Event::endmdl:
          r_.in_model = false;
          break;
        case PdbBlock::Event::cryst1:
          r_.cell = ev.cell;
          if (!r_.cryst1) {
            r_.s.cell = ev.cell;
            r_.s.space_group = ev.space_group;
          }
          r_.cryst1 = true;
          if (r_.in_model)
            r_.s.model_cells.back() = ev.cell;
          break;
        }
      }
    }
  }

  void finish() { finish_reading(r_); }

private:

  // The atoms of a segment; whether its first residue went on the last one
  // read.
  bool append(const Structure& b, const PdbBlock::Segment& seg, size_t atoms_end,
              size_t residues_end) {
    return append_residues(r_.s, b, seg.atoms, atoms_end, seg.residues, residues_end, &r_.model);
  }

  PdbReading r_;
};

}  // namespace

bool read_pdb_blocks(const LineBlocks& blocks, unsigned threads, ReadResult& result,
                     const KeepOnly* only, int& error) {
  PdbJoin join(result.structure, only);
  const size_t in_flight = blocks_in_flight(threads);
  const size_t block_bytes = blocks.count() > 0 ? size_t(blocks.size() / blocks.count()) : 0;
  PagesAhead ahead(result.structure, block_bytes / 81 * in_flight);
  const bool details = !only || only->details;
  const bool ok = parse_blocks<PdbBlock>(
      blocks, threads,
      [&](PdbBlock& b) { reserve_block(b, blocks.block_size() + kBlockSlack, details); },
      [&](size_t, std::string_view bytes, PdbBlock& b) {
        parse_block(bytes, only, b);
        ahead.fault_in();
      },
      [&](size_t u, PdbBlock& b) {
        join.add(b);
        ahead.joined(result.structure, u + 1, in_flight);
        return true;
      },
      error);
  join.finish();
  return ok;
}

}  // namespace vontral::detail
