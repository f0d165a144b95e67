// The mmCIF table reader: the rows of the _atom_site table of the first
// data block (after any global_ block), in file order, mapped onto the
// fields of a PDB atom record.
//
//   record           group_PDB (ATOM or HETATM; rows of other groups are
//                    skipped); without that column, ATOM for the residues
//                    that a PDB file of the structure writes as ATOM
//                    records (see Classes::written_as_atom), HETATM for the
//                    rest
//   atom name        auth_atom_id, else label_atom_id
//   element          type_symbol           serial     id
//   altloc           label_alt_id          occupancy  occupancy
//   residue number   auth_seq_id, else label_seq_id (as strtol reads it)
//   residue name     auth_comp_id, else label_comp_id
//   chain            auth_asym_id, else label_asym_id
//   insertion code   pdbx_PDB_ins_code
//   model            pdbx_PDB_model_num (none: every row is model 1); the
//                    model numbers are listed in the order they first come
//   x, y, z          Cartn_x, Cartn_y, Cartn_z, read as the PDB coordinate
//                    fields are
//
//   unit cell        _cell.length_a, _b, _c, _cell.angle_alpha, _beta,
//                    _gamma (pair items, or the first row of a loop), for
//                    every model
//   space group      _symmetry.space_group_name_H-M, else
//                    _space_group.name_H-M_alt (pair items, or the first
//                    row of a loop; ? and . are none)
//
// "else" is by column: a column that is there wins even where its value is
// ? or . (which read as empty).  Tags are matched in any case.  The table
// is the loop that holds _atom_site.Cartn_x, which must also hold Cartn_y
// and Cartn_z; or, where Cartn_x is a pair item (_atom_site.Cartn_x 1.0),
// the pair items of the category, a table of one row.
//
// The content is read once, token by token (src/cif.cpp), and the rows go
// into the Structure as they come; in a large file the rows of the atom
// table are read in blocks of lines on several threads and joined in file
// order (read_mmcif_blocks, below), to the same structure and outcome.  What needs categories that may come
// after _atom_site (_entity, _struct_asym) is decided when the block ends:
// a row is given a class (its label_entity_id, label_asym_id and residue
// name), each residue keeps the class of its first atom, and the classes
// are resolved at the end, when the records of files without group_PDB are
// set (their residues split where the class changes, and are joined again
// once the records are known) and a HETATM residue is told to be of a
// polymer.
//
// Streamed (read_models), a model is a run of rows of one model number: a
// number that comes back after another is a model again.  A run is handed
// on as soon as the next begins when what it needs came before the table
// (group_PDB in it; the cell; _entity and _struct_asym where HETATM
// records are read), as in the wwPDB's files; otherwise the runs are
// handed on when the block ends.  Besides the Structure only those classes, the _entity and
// _struct_asym tables, the tags of the block (to refuse a repeated one) and
// the pair items of those three categories are kept.  The block ends at
// the next data_ (or global_) heading: the rest of the content is inflated
// and read, not parsed.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blocks.hpp"
#include "build.hpp"
#include "cif.hpp"
#include "fields.hpp"
#include "input.hpp"
#include "structure.hpp"

namespace vontral::detail {
namespace {

// Where a value goes: a column of the atom table, or of _entity,
// _struct_asym or _cell.
enum Slot : uint8_t {
  kX, kY, kZ, kGroup, kAuthAtom, kLabelAtom, kAuthSeq, kLabelSeq, kAuthAsym, kLabelAsym,
  kInsCode, kModel, kElement, kId, kAltId, kOccupancy, kAuthComp, kLabelComp, kEntity,
  kAtomColumns,
  kEntityId = kAtomColumns, kEntityType, kAsymId, kAsymEntity,
  kCellA, kCellB, kCellC, kCellAlpha, kCellBeta, kCellGamma,
  kSymmetryGroup, kSpaceGroupName,  // the space group's Hermann-Mauguin symbol
  kSlots,
  kNoSlot = 0xff,
};

constexpr std::string_view kAtomSite = "_atom_site.";
constexpr std::string_view kAtomTags[kAtomColumns] = {
    "cartn_x", "cartn_y", "cartn_z", "group_pdb", "auth_atom_id", "label_atom_id",
    "auth_seq_id", "label_seq_id", "auth_asym_id", "label_asym_id", "pdbx_pdb_ins_code",
    "pdbx_pdb_model_num", "type_symbol", "id", "label_alt_id", "occupancy",
    "auth_comp_id", "label_comp_id", "label_entity_id"};
constexpr std::string_view kCell = "_cell.";
constexpr std::string_view kCellTags[6] = {"length_a",    "length_b",   "length_c",
                                           "angle_alpha", "angle_beta", "angle_gamma"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

// Whether `text` equals `low` (lower case) in any case, from `offset`.
bool iequal(std::string_view text, std::string_view low) {
  if (text.size() != low.size())
    return false;
  for (size_t k = 0; k < low.size(); ++k)
    if (lower(text[k]) != low[k])
      return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view low) {
  return text.size() >= low.size() && iequal(text.substr(0, low.size()), low);
}

Slot slot_of(std::string_view tag) {
  if (istarts_with(tag, kAtomSite)) {
    std::string_view name = tag.substr(kAtomSite.size());
    for (int c = 0; c < kAtomColumns; ++c)
      if (iequal(name, kAtomTags[c]))
        return Slot(c);
  } else if (istarts_with(tag, "_entity.")) {
    std::string_view name = tag.substr(8);
    if (iequal(name, "id"))
      return kEntityId;
    if (iequal(name, "type"))
      return kEntityType;
  } else if (istarts_with(tag, "_struct_asym.")) {
    std::string_view name = tag.substr(13);
    if (iequal(name, "id"))
      return kAsymId;
    if (iequal(name, "entity_id"))
      return kAsymEntity;
  } else if (istarts_with(tag, kCell)) {
    std::string_view name = tag.substr(kCell.size());
    for (int k = 0; k < 6; ++k)
      if (iequal(name, kCellTags[k]))
        return Slot(kCellA + k);
  } else if (iequal(tag, "_symmetry.space_group_name_h-m")) {
    return kSymmetryGroup;
  } else if (iequal(tag, "_space_group.name_h-m_alt")) {
    return kSpaceGroupName;
  }
  return kNoSlot;
}

// Residue names that a PDB file writes as ATOM records in a polymer: the
// standard amino acids (and their unknowns and synonyms) and nucleotides.
bool is_standard_residue(std::string_view name) {
  static constexpr std::string_view kStandard[] = {
      "ALA", "ARG", "ASN", "ASP", "ASX", "CYS", "GLN", "GLU", "GLX", "GLY", "HIS", "ILE", "LEU",
      "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TRY", "TYR", "UNK", "VAL", "SEC", "PYL",
      "A",   "C",   "G",   "I",   "U",   "DA",  "DC",  "DG",  "DI",  "DT",  "DU",  "+A",  "+C",
      "+G",  "+I",  "+T",  "+U"};
  if (name.empty() || name.size() > 3)
    return false;
  return std::find(std::begin(kStandard), std::end(kStandard), name) != std::end(kStandard);
}

// The two small categories that tell what a row's entity is: _entity.type
// by entity, and _struct_asym.entity_id by label_asym_id.
struct Entities {
  std::unordered_map<std::string, std::string> type, asym_entity;

  // "polymer", "non-polymer", "water", "branched", ... (lower case); ""
  // where the file does not say.
  std::string_view type_of(const std::string& entity_id, const std::string& asym) const {
    const std::string* entity = &entity_id;
    if (entity->empty()) {
      auto a = asym_entity.find(asym);
      if (a == asym_entity.end())
        return {};
      entity = &a->second;
    }
    auto t = type.find(*entity);
    return t != type.end() ? std::string_view(t->second) : std::string_view();
  }
};

constexpr uint32_t kNoClass = ~uint32_t(0);

// The _atom_site rows as they come, into the Structure.
class AtomRows {
public:
  // With `settled` (the _entity and _struct_asym tables and the cell that
  // the rows need, already read), a streamed model is handed on as soon as
  // it ends.
  AtomRows(Structure& s, const KeepOnly* only, const bool (&has)[kAtomColumns],
           const Entities* settled = nullptr, const Cell* cell = nullptr)
      : s_(s), only_(only), details_(!only || only->details),
        sink_(only ? only->models : nullptr), settled_(settled), settled_cell_(cell) {
    std::copy(std::begin(has), std::end(has), has_);
    grouped_ = has_[kGroup];
    // Without group_PDB, the residue number must be the author's, and the
    // residue must have a name, to tell which records a PDB file has.
    deferred_ = !grouped_ && has_[kAuthSeq] && (has_[kAuthComp] || has_[kLabelComp]);
    if (deferred_ || !settled_ || !settled_cell_)
      settled_ = nullptr, settled_cell_ = nullptr;
    if (!has_[kModel])
      begin_model(1);
  }

  // One row: v[c] is the text of column c ("" where it is absent or null).
  void row(const std::string_view* v) {
    int model = 1;
    if (has_[kModel]) {
      model = read_int(v[kModel]);
      if (s_.model_numbers.empty() || s_.model_numbers.back() != model)
        begin_model(model);
    }
    const std::string_view comp = has_[kAuthComp] ? v[kAuthComp] : v[kLabelComp];
    if (deferred_)
      note_residue(v[kLabelAsym], v[kAuthSeq]);
    Record record = Record::hetatm;  // without group_PDB: set at the end if deferred
    if (grouped_) {
      const std::string_view group = v[kGroup];
      if (group == "ATOM")
        record = Record::atom;
      else if (group != "HETATM")
        return;
    } else if (deferred_) {
      record = Record::atom;
    }
    const std::string_view name = has_[kAuthAtom] ? v[kAuthAtom] : v[kLabelAtom];
    if (only_ && !only_->keeps(record, name, model))
      return;
    uint32_t cls = kNoClass;
    if (deferred_ || record == Record::hetatm)
      cls = class_of(v[kEntity], v[kLabelAsym], deferred_ ? comp : std::string_view());
    const std::string_view ins = v[kInsCode], alt = v[kAltId], occupancy = v[kOccupancy];
    AtomRecord a;
    a.record = record;
    a.model = model;
    a.chain = has_[kAuthAsym] ? v[kAuthAsym] : v[kLabelAsym];
    a.num = read_int(has_[kAuthSeq] ? v[kAuthSeq] : v[kLabelSeq]);
    a.icode = ins.empty() ? ' ' : ins[0];
    a.residue_name = comp;
    a.name = name;
    a.element = v[kElement];
    a.serial = read_int(v[kId]);
    a.altloc = alt.empty() ? ' ' : alt[0];
    a.occupancy = occupancy.empty() ? 1.0f : read_float(occupancy);
    a.x = read_float(v[kX]);
    a.y = read_float(v[kY]);
    a.z = read_float(v[kZ]);
    a.in_polymer = false;  // set at the end, from the class
    const size_t residues = s_.residues();
    // Without group_PDB, a residue holds one class, whose record may differ.
    add_atom(s_, a, details_,
             (deferred_ && residues > 0 && classes_of_residues_.back() != cls) || run_begins_);
    run_begins_ = false;
    if (s_.residues() != residues)
      classes_of_residues_.push_back(cls);
  }

  // The block is over: records and polymer flags from the classes.
  void finish(const Entities& entities) {
    resolve(entities);
    if (deferred_)
      join_residues();
    if (sink_)
      return;  // the runs are handed on as they are (hand_models)
    // Each number once, where it first comes.
    std::vector<int32_t> numbers;
    for (const int32_t n : s_.model_numbers)
      if (std::find(numbers.begin(), numbers.end(), n) == numbers.end())
        numbers.push_back(n);
    s_.model_numbers = std::move(numbers);
  }

  // Whether blocks of the rows may be read on their own and joined
  // (append): each row's atom then depends on the rows before it only
  // through add_atom's residues and the model numbers.
  bool joins_blocks() const { return !deferred_ && !sink_; }

  // The rows that `b` read (of the same columns), after these.
  void append(const AtomRows& b) {
    const Structure& bs = b.s_;
    for (const int32_t m : bs.model_numbers)
      if (s_.model_numbers.empty() || s_.model_numbers.back() != m)
        s_.model_numbers.push_back(m);
    if (bs.empty())
      return;
    const bool joined = append_residues(s_, bs, 0, bs.atoms(), 0, bs.residues());
    for (size_t r = joined ? 1 : 0; r < b.classes_of_residues_.size(); ++r) {
      uint32_t c = b.classes_of_residues_[r];
      if (c != kNoClass) {
        const Class& k = b.classes_[c];
        c = class_of(k.entity, k.asym, k.comp);
      }
      classes_of_residues_.push_back(c);
    }
  }

  // Streamed: the runs that are left, after finish().
  void hand_models(const Cell& cell) {
    if (!sink_)
      return;
    run_starts_.push_back(s_.residues());
    for (size_t k = 0; k + 1 < run_starts_.size(); ++k)
      sink_->take(s_, run_starts_[k], run_starts_[k + 1], s_.model_numbers[k], cell);
    clear_atoms(s_);
    run_starts_.clear();
  }

private:
  struct Class {
    std::string entity, asym, comp;
  };

  // A run of rows of another model number begins; the run before it is
  // handed on if it can be.
  void begin_model(int model) {
    if (sink_ && settled_ && !s_.model_numbers.empty()) {
      resolve(*settled_);
      sink_->take(s_, 0, s_.residues(), s_.model_numbers.back(), *settled_cell_);
      clear_atoms(s_);
      classes_of_residues_.clear();
      run_starts_.clear();
    }
    s_.model_numbers.push_back(model);
    run_starts_.push_back(s_.residues());
    run_begins_ = sink_ != nullptr;  // a residue never spans two streamed models
  }

  // Records and polymer flags of the residues read, from their classes.
  void resolve(const Entities& entities) {
    std::vector<uint8_t> atom(classes_.size()), polymer(classes_.size());
    for (size_t c = 0; c < classes_.size(); ++c) {
      const Class& k = classes_[c];
      const std::string_view type = entities.type_of(k.entity, k.asym);
      polymer[c] = type == "polymer";
      if (deferred_)
        atom[c] = written_as_atom(type, k);
    }
    for (size_t r = 0; r < s_.residues(); ++r) {
      const uint32_t c = classes_of_residues_[r];
      if (c == kNoClass)
        continue;
      if (deferred_)
        s_.records[r] = atom[c] ? Record::atom : Record::hetatm;
      s_.in_polymer[r] = s_.records[r] == Record::atom || polymer[c];
    }
  }

  uint32_t class_of(std::string_view entity, std::string_view asym, std::string_view comp) {
    if (last_class_ != kNoClass) {
      const Class& k = classes_[last_class_];
      if (k.entity == entity && k.asym == asym && k.comp == comp)
        return last_class_;
    }
    key_.clear();
    for (std::string_view part : {entity, asym, comp}) {
      const uint32_t n = static_cast<uint32_t>(part.size());
      key_.append(reinterpret_cast<const char*>(&n), sizeof n);
      key_.append(part);
    }
    auto [it, added] = class_ids_.try_emplace(key_, static_cast<uint32_t>(classes_.size()));
    if (added)
      classes_.push_back({std::string(entity), std::string(asym), std::string(comp)});
    return last_class_ = it->second;
  }

  // Which label_asym_id hold more than one residue (auth_seq_id), over
  // every row.
  void note_residue(std::string_view asym, std::string_view seq) {
    if (last_asym_ && last_asym_->first == asym) {
      if (!last_asym_->second.several && last_asym_->second.first_seq != seq)
        last_asym_->second.several = true;
      return;
    }
    auto it = asyms_.find(std::string(asym));
    if (it == asyms_.end())
      it = asyms_.emplace(std::string(asym), Asym{std::string(seq), false}).first;
    else if (it->second.first_seq != seq)
      it->second.several = true;
    last_asym_ = &*it;
  }

  // Whether a PDB file of the structure writes the residue as ATOM
  // records: those of polymer entities (or of unknown ones) whose name is
  // a standard residue's; never water, other non-polymers or branched
  // sugars.  Where the file does not give an entity's type, a label_asym_id
  // of one residue is a non-polymer, of more a polymer.
  bool written_as_atom(std::string_view type, const Class& k) const {
    if (type.empty()) {
      if (is_water(k.comp))
        return false;
      auto a = asyms_.find(k.asym);
      type = a != asyms_.end() && a->second.several ? "polymer" : "non-polymer";
    }
    if (type == "branched" || type == "non-polymer" || type == "water")
      return false;
    return is_standard_residue(k.comp);
  }

  // Drops the HETATM residues that `only` leaves out, and joins neighbours
  // that one residue would have held had the records been known at once.
  void join_residues() {
    Structure& s = s_;
    const bool drop = only_ && !only_->hetatm;
    size_t atoms = 0, kept = 0;
    size_t run = 0;             // the next run of model numbers to begin
    bool run_begins = false;    // at the next residue kept
    for (size_t r = 0; r < s.residues(); ++r) {
      for (; run < run_starts_.size() && run_starts_[run] <= r; ++run) {
        run_starts_[run] = kept;
        run_begins = sink_ != nullptr;  // a residue never spans two streamed models
      }
      const size_t a0 = s.residue_starts[r], a1 = s.residue_starts[r + 1];
      if (drop && s.records[r] == Record::hetatm)
        continue;
      for (size_t a = a0; a < a1; ++a, ++atoms)
        detail::move_atom(s, a, atoms);
      const size_t w = kept;
      const bool joins = !run_begins;
      run_begins = false;
      if (joins && w > 0 && s.residue_numbers[w - 1] == s.residue_numbers[r] &&
          s.records[w - 1] == s.records[r] && s.models[w - 1] == s.models[r] &&
          s.insertion_codes[w - 1] == s.insertion_codes[r] &&
          s.residue_names[w - 1] == s.residue_names[r] && s.chain_ids[w - 1] == s.chain_ids[r]) {
        s.residue_starts[w] = atoms;
        continue;
      }
      move_residue(s, r, w);
      s.residue_starts[w + 1] = atoms;
      ++kept;
    }
    for (; run < run_starts_.size(); ++run)
      run_starts_[run] = kept;
    s.residue_starts.resize(kept + 1);
    cut(s, atoms, kept);
  }

  struct Asym {
    std::string first_seq;
    bool several;
  };

  Structure& s_;
  const KeepOnly* only_;
  const bool details_;
  ModelSink* const sink_;
  const Entities* settled_;
  const Cell* settled_cell_;
  std::vector<size_t> run_starts_;  // the first residue of each run of model_numbers
  bool run_begins_ = false;         // the next atom kept begins a run
  bool has_[kAtomColumns];
  bool grouped_, deferred_;
  std::vector<uint32_t> classes_of_residues_;  // the class of each residue's first atom
  std::vector<Class> classes_;
  std::unordered_map<std::string, uint32_t> class_ids_;
  uint32_t last_class_ = kNoClass;
  std::string key_;
  std::unordered_map<std::string, Asym> asyms_;
  std::pair<const std::string, Asym>* last_asym_ = nullptr;
};

// Tags of the block, to refuse one that comes twice (in any case), up to a
// number of them that no mmCIF file has; past it a repeated tag is not
// noticed unless it is one of the columns read.
class SeenTags {
public:
  bool insert(std::string_view tag) {
    if (tags_.size() >= kMaxTags)
      return true;
    return tags_.insert(lowered(tag)).second;
  }

private:
  static constexpr size_t kMaxTags = 100000;
  std::unordered_set<std::string> tags_;
};

class Reader {
public:
  // With `may_pause`, read() stops where the values of an atom table whose
  // blocks may be read apart begin on a line of their own (paused()).
  Reader(CifTokenizer& tokens, ReadResult& result, const KeepOnly* only, bool may_pause = false)
      : tokens_(&tokens), result_(result), only_(only), may_pause_(may_pause) {
    tokens_->set_spill(&Reader::spill_row, this);
  }

  // Where read() stopped: the atom table's first value starts the line
  // at content offset `offset`, line `line`.
  struct Pause {
    uint64_t offset, line;
    uint64_t loop_line, loop_column;  // of its loop_
  };
  const Pause* paused() const { return paused_ ? &pause_ : nullptr; }
  const std::vector<Slot>& slots() const { return slots_; }
  const bool* has() const { return has_; }

  // Reads on after a pause, from `tokens`, `rows` rows of the table later
  // (read apart and appended to its rows): the position is after a row.
  AtomRows& rows() { return *rows_; }
  void resume(CifTokenizer& tokens, size_t rows) {
    paused_ = false;
    tokens_ = &tokens;
    tokens_->set_spill(&Reader::spill_row, this);
    CifToken& t = token_;
    tokens_->next(t, slots_[0] != kNoSlot);
    const bool none[kSlots] = {};
    values(pause_.loop_line, pause_.loop_column, none, false, true, false, false, false, rows);
    body();
  }

  void read() {
    CifToken& t = token_;
    tokens_->next(t, false);
    // A global block (archive files start with one) holds defaults, no
    // atoms: the first data block is the one read.
    while (t.kind == CifToken::global) {
      const uint64_t line = t.line, column = t.column;
      do
        tokens_->next(t, false);
      while (t.kind != CifToken::heading && t.kind != CifToken::global && t.kind != CifToken::end);
      if (t.kind == CifToken::end)
        tokens_->fail(line, column, "a global_ block without a data_ block after it");
    }
    if (t.kind != CifToken::heading)
      tokens_->fail(t.line, t.column, "the content does not start with a data_ heading");
    tokens_->next(t, false);
    body();
  }

private:
  // The items of the block from the token at hand on; returns at its end,
  // or at a pause.
  void body() {
    CifToken& t = token_;
    bool in_frame = false;
    uint64_t frame_line = 0, frame_column = 0;
    for (;;) {
      switch (t.kind) {
      case CifToken::end:
      case CifToken::heading:
      case CifToken::global:
        if (in_frame)
          tokens_->fail(frame_line, frame_column, "a save frame that save_ does not close");
        finish();
        return;
      case CifToken::tag:
        pair(in_frame);
        tokens_->next(t, false);
        break;
      case CifToken::loop:
        loop(in_frame);  // leaves the token after the loop in t
        if (paused_)
          return;
        break;
      case CifToken::frame:
        if (in_frame)
          tokens_->fail(t.line, t.column, "a save frame inside a save frame");
        in_frame = true;
        frame_line = t.line, frame_column = t.column;
        tokens_->next(t, false);
        break;
      case CifToken::frame_end:
        if (!in_frame)
          tokens_->fail(t.line, t.column, "save_ outside a save frame");
        in_frame = false;
        tokens_->next(t, false);
        break;
      case CifToken::stop:
        tokens_->fail(t.line, t.column, "stop_ after no loop");
      case CifToken::value:
        tokens_->fail(t.line, t.column, "a value without a tag");
      }
    }
  }

  // A tag that counts toward the block: refused if it came before, and
  // noted where it belongs to _atom_site.
  Slot note_tag(const CifToken& t) {
    if (!t.cut && !seen_.insert(t.text))
      tokens_->fail(t.line, t.column, "the tag " + std::string(t.text) + " again");
    if (istarts_with(t.text, kAtomSite)) {
      for (int c = 0; c < 3; ++c)
        if (iequal(t.text.substr(kAtomSite.size()), kAtomTags[c]))
          anywhere_[c] = true;
    }
    return t.cut ? kNoSlot : slot_of(t.text);
  }

  void pair(bool in_frame) {
    CifToken& t = token_;
    const uint64_t line = t.line, column = t.column;
    const std::string tag_text = t.cut ? std::string() : std::string(t.text.substr(0, 64));
    Slot slot = kNoSlot;
    if (!in_frame) {
      slot = note_tag(t);
      if (istarts_with(t.text, kAtomSite))
        atom_category_ = true;
    }
    tokens_->next(t, slot != kNoSlot);
    if (t.kind != CifToken::value)
      tokens_->fail(line, column, "the tag " + tag_text + " without a value");
    if (slot != kNoSlot) {
      pair_has_[slot] = true;
      pair_values_[slot] = t.text;
      if (slot >= kSymmetryGroup)
        note_space_group(slot, t.text);
    }
  }

  // A space group's symbol: _symmetry's wins over _space_group's.
  void note_space_group(Slot slot, std::string_view name) {
    if (name == "?" || name == ".")
      name = {};
    if (slot == kSymmetryGroup || !group_from_symmetry_) {
      result_.structure.space_group = std::string(name);
      group_from_symmetry_ |= slot == kSymmetryGroup && !name.empty();
    }
  }

  void loop(bool in_frame) {
    CifToken& t = token_;
    const uint64_t line = t.line, column = t.column;
    slots_.clear();
    bool in_loop[kSlots] = {};
    uint64_t last_tag_line = line;
    bool category_loop = false;  // the first loop of _atom_site
    tokens_->next(t, false);
    for (bool first = true; t.kind == CifToken::tag; first = false) {
      Slot slot = kNoSlot;
      if (!in_frame) {
        slot = note_tag(t);
        if (first && istarts_with(t.text, kAtomSite) && !atom_category_loop_) {
          atom_category_ = atom_category_loop_ = category_loop = true;
        }
        if (category_loop && !foreign_tag_ && !istarts_with(t.text, kAtomSite)) {
          foreign_tag_ = true;
          foreign_ = {std::string(t.text.substr(0, 64)), t.line, t.column};
        }
        if (slot != kNoSlot)
          in_loop[slot] = true;
      }
      slots_.push_back(slot);
      last_tag_line = t.line;
      // A value after the tags is the first row's first.
      tokens_->next(t, slots_[0] != kNoSlot);
    }
    if (slots_.empty())
      tokens_->fail(line, column, "loop_ without tags");
    // Which tables the loop holds: the first loop with the key column of
    // one is that table, if it has its other columns too.
    const bool atoms = !in_frame && in_loop[kX] && !atom_loop_;
    if (atoms)
      atom_loop_ = true;
    const bool atom_table = atoms && in_loop[kY] && in_loop[kZ];
    const bool entity = !in_frame && in_loop[kEntityId] && !entity_found_;
    entity_found_ |= entity;
    const bool entity_table = entity && in_loop[kEntityType];
    const bool asym = !in_frame && in_loop[kAsymId] && !asym_found_;
    asym_found_ |= asym;
    const bool asym_table = asym && in_loop[kAsymEntity];
    const bool cell_table = !in_frame && in_loop[kCellA] && !cell_found_;
    cell_found_ |= cell_table;
    for (Slot& slot : slots_) {
      if (slot == kNoSlot)
        continue;
      const bool used = slot < kAtomColumns   ? atom_table
                        : slot <= kEntityType ? entity_table
                        : slot <= kAsymEntity ? asym_table
                        : slot <= kCellGamma  ? cell_table
                                              : !in_frame;
      if (!used)
        slot = kNoSlot;
    }
    if (atom_table) {
      std::copy(in_loop, in_loop + kAtomColumns, has_);
      const bool settled = settled_before_atoms();
      rows_ = std::make_unique<AtomRows>(result_.structure, only_, has_,
                                         settled ? &entities_ : nullptr, settled ? &cell_ : nullptr);
      // The rest of the table may be read in blocks of lines, from the
      // line where its first value starts, if it holds no other table's
      // columns and that value is on a line of its own.
      if (may_pause_ && rows_->joins_blocks() && !entity_table && !asym_table && !cell_table &&
          !in_loop[kSymmetryGroup] && !in_loop[kSpaceGroupName] && t.kind == CifToken::value &&
          t.line > last_tag_line && tokens_->line() == t.line) {
        pause_ = {tokens_->line_start(), t.line, line, column};
        paused_ = true;
        return;
      }
    }
    values(line, column, in_loop, in_frame, atom_table, entity_table, asym_table, cell_table, 0);
  }

  // The values of a loop, from the token at hand, `rows` rows into it, to
  // the token after it.
  void values(uint64_t line, uint64_t column, const bool* in_loop, bool in_frame, bool atom_table,
              bool entity_table, bool asym_table, bool cell_table, size_t rows) {
    CifToken& t = token_;
    for (auto& v : row_)
      v = {};
    // Each value to its slot; a row complete, to its tables.  The first
    // value was read with the tags.
    const size_t width = slots_.size();
    const Slot* const slots = slots_.data();
    size_t k = 0;
    std::string_view v = t.text;
    bool have = t.kind == CifToken::value;
    CifTokenizer::Plain plain(*tokens_);
    while (have) {
      const Slot slot = slots[k];
      if (slot != kNoSlot)
        row_[slot] = v;
      if (++k == width) {
        if (atom_table)
          rows_->row(row_);
        if (entity_table)
          entities_.type[std::string(row_[kEntityId])] = lowered(row_[kEntityType]);
        if (asym_table)
          entities_.asym_entity[std::string(row_[kAsymId])] = std::string(row_[kAsymEntity]);
        if (cell_table && rows == 0)
          cell_ = cell_of(row_ + kCellA);
        for (const Slot g : {kSymmetryGroup, kSpaceGroupName})
          if (rows == 0 && in_loop[g] && !in_frame)
            note_space_group(g, row_[g]);
        k = 0;
        ++rows;
      }
      if (!plain.next(v)) {
        plain.sync();
        tokens_->next(t, slots[k] != kNoSlot);
        plain.reload();
        have = t.kind == CifToken::value;
        v = t.text;
      }
    }
    if (k != 0)
      tokens_->fail(line, column,
                   "a loop of " + std::to_string(width) + " tags whose " +
                       std::to_string(rows * width + k) + " values do not fill its rows");
    if (t.kind == CifToken::stop)
      tokens_->next(t, false);
  }

  // Streamed: whether what the atom table's rows need has come before it,
  // and can come no more (a category's items again would be refused): the
  // cell, and where HETATM records are read, the entities' types.  Pair
  // items of them are taken now.
  bool settled_before_atoms() {
    if (!only_ || !only_->models)
      return false;
    bool cell_items = true;
    for (int k = 0; k < 6; ++k)
      cell_items &= pair_has_[kCellA + k];
    if (!cell_found_ && !cell_items)
      return false;
    if (!cell_found_)
      cell_ = cell_of_pairs();
    if (!only_->hetatm)
      return true;
    const bool entity = entity_found_ || (pair_has_[kEntityId] && pair_has_[kEntityType]);
    const bool asym = asym_found_ || (pair_has_[kAsymId] && pair_has_[kAsymEntity]);
    if (!entity || !asym)
      return false;
    take_entity_pairs();
    return true;
  }

  void take_entity_pairs() {
    if (!entity_found_ && pair_has_[kEntityId] && pair_has_[kEntityType])
      entities_.type[pair_values_[kEntityId]] = lowered(pair_values_[kEntityType]);
    if (!asym_found_ && pair_has_[kAsymId] && pair_has_[kAsymEntity])
      entities_.asym_entity[pair_values_[kAsymId]] = pair_values_[kAsymEntity];
  }

  Cell cell_of_pairs() const {
    std::string_view numbers[6];
    for (int k = 0; k < 6; ++k)
      numbers[k] = pair_values_[kCellA + k];
    return cell_of(numbers);
  }

  // Before the tokenizer's buffer moves: the values of the row being read
  // are copied out.
  static void spill_row(void* context) {
    Reader& r = *static_cast<Reader*>(context);
    // Views of earlier rows are copied too: they still point into the
    // buffer, and are replaced before they are read.
    for (const Slot slot : r.slots_) {
      if (slot == kNoSlot || r.row_[slot].data() == r.spilled_[slot].data())
        continue;
      r.spilled_[slot].assign(r.row_[slot]);
      r.row_[slot] = r.spilled_[slot];
    }
  }

  void finish() {
    Outcome& outcome = result_.outcome;
    if (!rows_ && !atom_loop_ && pair_has_[kX] && pair_has_[kY] && pair_has_[kZ]) {
      // The pair items of _atom_site: a table of one row.
      bool has[kAtomColumns];
      std::string_view v[kAtomColumns];
      for (int c = 0; c < kAtomColumns; ++c) {
        has[c] = pair_has_[c];
        v[c] = pair_values_[c];
      }
      rows_ = std::make_unique<AtomRows>(result_.structure, only_, has);
      rows_->row(v);
    }
    if (!rows_) {
      // A loop holds one category: its first loop that is not the table
      // must not hold another's.
      if (foreign_tag_)
        tokens_->fail(foreign_.line, foreign_.column,
                     "the tag " + foreign_.tag + " in a loop of _atom_site");
      outcome.kind = Outcome::bad_mmcif;
      outcome.detail = "has no _atom_site table";
      if (atom_category_)
        for (int c = 0; c < 3; ++c)
          if (!anywhere_[c]) {
            outcome.detail = "has no _atom_site." + std::string(c == 0 ? "Cartn_x" : c == 1 ? "Cartn_y" : "Cartn_z") + " column";
            break;
          }
      return;
    }
    take_entity_pairs();
    rows_->finish(entities_);
    if (!cell_found_ && pair_has_[kCellA])
      cell_ = cell_of_pairs();
    Structure& s = result_.structure;
    s.cell = cell_;
    s.model_cells.assign(s.model_numbers.size(), cell_);
    rows_->hand_models(cell_);
  }

  CifTokenizer* tokens_;
  ReadResult& result_;
  const KeepOnly* only_;
  const bool may_pause_;
  bool paused_ = false;
  Pause pause_{};
  bool has_[kAtomColumns] = {};  // the columns of the atom table
  CifToken token_;
  SeenTags seen_;
  // The loop being read: where each of its values goes, and its row so far.
  std::vector<Slot> slots_;
  std::string_view row_[kSlots];
  std::string spilled_[kSlots];
  std::unique_ptr<AtomRows> rows_;
  bool atom_loop_ = false;      // a loop held _atom_site.Cartn_x
  bool atom_category_ = false;  // an item of _atom_site came
  bool atom_category_loop_ = false;  // a loop whose first tag is of _atom_site came
  bool foreign_tag_ = false;         // and it held a tag of another category:
  struct {
    std::string tag;
    uint64_t line, column;
  } foreign_;
  bool anywhere_[3] = {};       // Cartn_x, _y, _z came, as pairs or in loops
  bool entity_found_ = false, asym_found_ = false;  // the loops with their ids
  bool cell_found_ = false;  // a loop of _cell.length_a
  Cell cell_;
  bool group_from_symmetry_ = false;  // the space group came from _symmetry
  bool pair_has_[kSlots] = {};
  std::string pair_values_[kSlots];
  Entities entities_;
};

void refuse(const CifSyntaxError& e, ReadResult& result) {
  result.structure = Structure{};
  result.outcome.kind = Outcome::bad_mmcif;
  result.outcome.detail = std::string(e.limit ? "is not valid mmCIF: " : "is not valid CIF: ") +
                          std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.what;
}

void read_tokens(CifTokenizer& tokens, ReadResult& result, const KeepOnly* only) {
  try {
    Reader(tokens, result, only).read();
  } catch (const CifSyntaxError& e) {
    refuse(e, result);
  }
}

// ---- The rows of the atom table on several threads
//
// The reader reads the content up to the table's first value, which must
// start a line.  From that line on the content is cut into blocks at line
// starts (blocks.hpp), and each block is read on its own as rows of the
// table, as though a row started the block: values into a structure and
// rows of its own (AtomRows), up to the end of the block, or to the end of
// its last whole row before anything that a row of plain values on its
// lines does not hold (a text field, whose lines may look like anything; a
// tag, a reserved word, a syntax error; a row left unfinished at the
// block's end).  The blocks are joined in file order: a block read to its
// end is joined whole, and, since the next starts at a row, the next is
// read right; the first that is not ends the blocks, and the reader reads
// on from the end of its last whole row, the content's line and column
// there known from the blocks before, as though it had read every row
// itself.  Errors and everything after the table so come from the reader
// itself, and a table of plain rows, as files write them, is read on every
// thread.

struct CifBlock {
  Structure s;
  std::unique_ptr<AtomRows> rows;
  size_t size = 0;      // its bytes
  size_t parsed = 0;    // the bytes of its whole rows, from its start
  uint64_t lines = 0;   // the line ends in [0, parsed)
  uint64_t column = 0;  // the bytes of the line of `parsed` before it
  size_t count = 0;     // its rows
  bool whole = false;   // read to its end, which ends a row
};

void parse_cif_block(std::string_view bytes, const std::vector<Slot>& slots, const bool* has,
                     const KeepOnly* only, CifBlock& b) {
  clear_atoms(b.s);
  reserve_atoms(b.s, bytes.size() / 64 + 1, !only || only->details);
  bool columns[kAtomColumns];
  std::copy(has, has + kAtomColumns, columns);
  b.rows = std::make_unique<AtomRows>(b.s, only, columns);
  b.size = bytes.size();
  b.parsed = 0, b.lines = 0, b.column = 0, b.count = 0;
  b.whole = false;
  const CifResume at{1, 0};
  CifTokenizer tokens(std::span<const char>(bytes.data(), bytes.size()), &at);
  std::string_view row[kSlots];
  const size_t width = slots.size();
  size_t k = 0;
  CifToken t;
  std::string_view v;
  CifTokenizer::Plain plain(tokens);
  for (;;) {
    if (!plain.next(v)) {
      plain.sync();
      try {
        tokens.next(t, slots[k] != kNoSlot);
      } catch (const CifSyntaxError&) {
        return;  // the reader tells it
      }
      plain.reload();
      if (t.kind != CifToken::value) {
        if (t.kind == CifToken::end && k == 0) {
          b.whole = true;
          b.parsed = bytes.size();
          b.lines = tokens.line() - 1;
          b.column = tokens.offset() - tokens.line_start();
        }
        return;
      }
      if (tokens.line() != t.line)
        return;  // a text field
      v = t.text;
    }
    if (slots[k] != kNoSlot)
      row[slots[k]] = v;
    if (++k == width) {
      b.rows->row(row);
      ++b.count;
      k = 0;
      plain.sync();
      b.parsed = size_t(tokens.offset());
      b.lines = tokens.line() - 1;
      b.column = tokens.offset() - tokens.line_start();
    }
  }
}

// Where the reader reads on after the blocks.
struct After {
  uint64_t offset;
  CifResume at;
  size_t rows;
};

// The blocks of `blocks` (from the pause on), joined into the reader's
// table; false with errno in `error` where one could not be read.
bool read_rows_in_blocks(Reader& reader, const LineBlocks& blocks, unsigned threads,
                         const KeepOnly* only, After& after, int& error) {
  const Reader::Pause& pause = *reader.paused();
  after = {pause.offset, {pause.line, 0}, 0};
  const std::vector<Slot>& slots = reader.slots();
  const bool* has = reader.has();
  AtomRows& rows = reader.rows();
  return parse_blocks<CifBlock>(
      blocks, threads,
      [&](size_t, std::string_view bytes, CifBlock& b) { parse_cif_block(bytes, slots, has, only, b); },
      [&](size_t, CifBlock& b) {
        rows.append(*b.rows);
        after.rows += b.count;
        after.offset += b.parsed;
        after.at.column = b.lines > 0 ? b.column : after.at.column + b.column;
        after.at.line += b.lines;
        return b.whole;
      },
      error);
}

}  // namespace

void read_mmcif_blocks(std::span<const char> content, size_t block_size, unsigned threads,
                       ReadResult& result, const KeepOnly* only) {
  try {
    CifTokenizer head(content);
    Reader reader(head, result, only, true);
    reader.read();
    if (!reader.paused())
      return;
    const uint64_t first = reader.paused()->offset;
    After after;
    int error = 0;
    read_rows_in_blocks(reader, LineBlocks(content.subspan(size_t(first)), block_size), threads,
                        only, after, error);
    CifTokenizer rest(content.subspan(size_t(after.offset)), &after.at);
    reader.resume(rest, after.rows);
  } catch (const CifSyntaxError& e) {
    refuse(e, result);
  }
}

void read_mmcif_blocks(FILE* in, uint64_t size, size_t block_size, unsigned threads,
                       ReadResult& result, const KeepOnly* only) {
  constexpr size_t kBufSize = size_t(1) << 20;
  auto chunk = [&](ByteSource& source, std::unique_ptr<char[]>& buf) {
    buf = std::make_unique_for_overwrite<char[]>(kBufSize);
    return source.read(buf.get(), kBufSize);
  };
  auto failed = [&](ByteSource& source) {
    if (!source.read_failed())
      return false;
    result.outcome.kind = Outcome::read_error;
    result.outcome.error = source.error();
    result.outcome.detail.clear();
    return true;
  };
  try {
    std::unique_ptr<char[]> buf;
    std::optional<Reader> reader;
    {
      ByteSource source(in, ByteSource::Plain{});
      const size_t got = chunk(source, buf);
      CifTokenizer head(source, std::move(buf), got, kBufSize);
      reader.emplace(head, result, only, true);
      reader->read();
      if (failed(source) || !reader->paused()) {
        head.drain();
        return;
      }
    }
    const uint64_t first = reader->paused()->offset;
    After after;
    int error = 0;
    if (!read_rows_in_blocks(*reader, LineBlocks(fileno(in), first, size, block_size), threads,
                             only, after, error)) {
      result.outcome.kind = Outcome::read_error;
      result.outcome.error = error;
      return;
    }
    if (fseeko(in, off_t(after.offset), SEEK_SET) != 0) {
      result.outcome.kind = Outcome::read_error;
      result.outcome.error = errno;
      return;
    }
    ByteSource source(in, ByteSource::Plain{});
    const size_t got = chunk(source, buf);
    CifTokenizer rest(source, std::move(buf), got, kBufSize, &after.at);
    reader->resume(rest, after.rows);
    rest.drain();
    failed(source);
  } catch (const CifSyntaxError& e) {
    refuse(e, result);
  }
}

void read_mmcif(std::span<const char> content, ReadResult& result, const KeepOnly* only) {
  CifTokenizer tokens(content);
  read_tokens(tokens, result, only);
}

void read_mmcif(ByteSource& source, std::unique_ptr<char[]> buf, size_t length, size_t capacity,
                ReadResult& result, const KeepOnly* only) {
  CifTokenizer tokens(source, std::move(buf), length, capacity);
  read_tokens(tokens, result, only);
  tokens.drain();
}

}  // namespace vontral::detail
