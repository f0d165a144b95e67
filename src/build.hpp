// What the readers fill: a structure, atom by atom.  C++17 as well as
// C++20: the tests' reference reader, built on a CIF library that some
// compilers build as C++17 only, fills it too.
#pragma once

#include <string_view>

#include "vontral/structure.hpp"

namespace vontral::detail {

// One atom as a reader found it.
struct AtomRecord {
  Record record;
  int model;
  std::string_view chain;
  int num;
  char icode;
  std::string_view residue_name;
  std::string_view name;
  std::string_view element;
  int serial;
  char altloc;
  float occupancy;
  float x, y, z;
  bool in_polymer;  // of its residue (ATOM records always)
};

// Appends an atom to the last residue of `s`, or to a new one when any of
// its residue's fields differ from the last atom's (or `new_residue` says
// so).  Without `details` only its coordinates and its residue's fields but
// the name are kept.
void add_atom(Structure& s, const AtomRecord& a, bool details = true, bool new_residue = false);

// Residues [first, last) of `b`, holding its atoms [atoms_first,
// atoms_last), appended to `s` as add_atom would have added them one by
// one: the first residue goes on the last one of `s` where add_atom would
// have kept them together (that is returned).  With `model`, the residues
// are of that model, whatever `b` says.  For readers that parse blocks of
// a file on their own and join them in order.
bool append_residues(Structure& s, const Structure& b, size_t atoms_first, size_t atoms_last,
                     size_t first, size_t last, const int* model = nullptr);

// Where a reader streams the models of a file (read_models): each model is
// handed once it is complete, in file order, and then emptied out of the
// structure being filled, so that the reading holds one model at a time.
class ModelSink {
public:
  // Residues [first, last) of `s` are model `number`, in the unit cell
  // `cell` (not known() for none); the residues' records and polymer flags
  // are final.  The sink may take the whole of `s` (first 0, last all of
  // its residues) by swapping it out; the reader empties `s` afterwards
  // (clear_atoms) in any case.
  virtual void take(Structure& s, size_t first, size_t last, int number, const Cell& cell) = 0;

protected:
  ~ModelSink() = default;
};

// Empties the atoms, residues and models of `s`, keeping the room of its
// arrays and its cell.
void clear_atoms(Structure& s);

// Room for about `atoms` atoms (their details too, if asked) and `residues`
// residues in the arrays that a reader fills, on huge pages where the
// system gives them on request: a reader that fills hundreds of MiB
// otherwise spends much of its time in page faults.  More still fit.
void reserve_large(Structure& s, size_t atoms, size_t residues, bool details);

// What a reader may leave out at once, when the caller will choose the
// program's residues anyway: atoms that are not of ATOM records, whose name
// starts with H (the rule of Atoms::heavy, the only choice that judges
// hydrogens by the name alone), or (model != 0) of other models.  Model
// numbers are still all noted.  With `models`, the reader streams the
// models to it.
struct KeepOnly {
  int model;
  bool details;
  bool hetatm;     // HETATM records are chosen from
  bool hydrogens;  // names starting with H are chosen from
  ModelSink* models = nullptr;
  // The threads that a large file may be read on (0: every CPU).
  unsigned threads = 0;
  bool keeps(Record record, std::string_view name, int atom_model) const {
    return keeps_atom(record, name) && keeps_model(atom_model);
  }
  // The same but for the model.
  bool keeps_atom(Record record, std::string_view name) const {
    return (record == Record::atom || hetatm) && (hydrogens || name.empty() || name[0] != 'H');
  }
  bool keeps_model(int atom_model) const { return model == 0 || atom_model == model; }
};

// A unit cell from the text of its six numbers as a file writes them (a,
// b, c, alpha, beta, gamma), or no cell (a default Cell) where one of them
// is not a whole number, an edge is not positive and finite, an angle is
// not strictly between 0 and 180 degrees, or the cell is the 1, 1, 1, 90,
// 90, 90 that entries without a crystal write.
Cell cell_of(const std::string_view* numbers);  // six of them

// A water by its residue name: never part of a polymer, never chosen by
// the choices of HETATM records.
inline bool is_water(std::string_view name) {
  return name == "HOH" || name == "WAT" || name == "DOD" || name == "H2O" || name == "TIP3" ||
         name == "SOL";
}

// What read_residues lets the reader leave out for these options.
KeepOnly keep_only(const ReadOptions& options);

// select_residues() on the structure itself, which it leaves as the
// selection.
// The one outcome of a read and of the choice made from it: a failure of
// the read that leaves nothing usable (cannot_open, corrupt_data,
// bad_mmcif) first; then a model asked for that is not there; then a read
// error that stopped part-way (what was read before it is kept); then
// no_residues where the choice left none.
Outcome chosen_outcome(Outcome read, int missing_model, bool no_residues);
// Whether a read's failure leaves nothing usable.
inline bool read_failed(Outcome::Kind kind) {
  return kind == Outcome::cannot_open || kind == Outcome::corrupt_data ||
         kind == Outcome::bad_mmcif;
}

// `judged`: the reader left out the hydrogens of Atoms::heavy by its own
// rule already (KeepOnly), which a PDB line's details may not repeat.
Outcome select_in_place(Structure& s, const ReadOptions& options, bool judged = false);
// Whether the residues and atoms of `s` would all stay where they are
// (select_in_place's first pass has nothing to do), read on `threads`
// threads.
bool keeps_all(const Structure& s, const ReadOptions& options, bool judged, unsigned threads);

}  // namespace vontral::detail
