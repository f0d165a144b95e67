// vontral's data: a structure as flat arrays, the outcome of a read, and
// the options that choose the residues from it.  The part of the library's
// interface that C++17 code can include as well (the tests' reference mmCIF
// reader, on a CIF library that some compilers build as C++17 only);
// vontral/vontral.hpp includes it and declares the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vontral {

// One atom's position, in the unit of the file (angstrom).
struct Coor3f {
  float x, y, z;
};

// A short name of fixed room (atom names, elements, residue names): the
// text, padded with zero bytes; longer names are cut to the room.
template <size_t N> struct FixedName {
  char text[N] = {};
  std::string_view view() const {
    size_t n = 0;
    while (n < N && text[n] != '\0')
      ++n;
    return {text, n};
  }
  static FixedName of(std::string_view s) {
    FixedName f;
    for (size_t k = 0; k < N; ++k)  // unrolled: no call for a few bytes
      f.text[k] = k < s.size() ? s[k] : '\0';
    return f;
  }
  bool operator==(const FixedName& o) const { return std::memcmp(text, o.text, N) == 0; }
};
using AtomName = FixedName<4>;
using Element = FixedName<2>;
using ResidueName = FixedName<5>;

// The record an atom was written as.
enum class Record : uint8_t { atom, hetatm };

enum class Format : uint8_t { pdb, mmcif };

// A unit cell as a file gives it: the edge lengths a, b, c (in the unit of
// the coordinates) and the angles alpha, beta, gamma (degrees) between b
// and c, a and c, a and b.  PDB: the CRYST1 record; mmCIF: _cell.  A cell
// of edges 1, 1, 1 and right angles is what PDB entries without a crystal
// (NMR, electron microscopy) write in CRYST1: it is read as no cell.
struct Cell {
  double a = 0, b = 0, c = 0;
  double alpha = 90, beta = 90, gamma = 90;
  bool known() const { return a > 0 && b > 0 && c > 0; }
};

// A structure as flat arrays.  Atoms are in file order, residue r holding
// atoms [residue_starts[r], residue_starts[r + 1]).  As read, a residue is a
// run of atoms of one model, record type, chain, number, insertion code and
// residue name; as selected, it is what the program calls a residue.
struct Structure {
  // Per atom.  The details after x, y, z hold one value an atom, or none
  // when they were not asked for (ReadOptions::details).
  std::vector<float> x, y, z;
  std::vector<AtomName> atom_names;  // PDB: columns 13-16; mmCIF: auth_atom_id
  std::vector<Element> elements;     // "" where the file has none
  std::vector<int32_t> serials;      // PDB: decimal, hybrid-36 or hexadecimal; 0 for none
  std::vector<char> altlocs;         // ' ' for none
  std::vector<float> occupancies;    // 1 where the file has none
  // Per residue.
  std::vector<size_t> residue_starts = {0};  // one more than residues
  std::vector<int32_t> residue_numbers;
  std::vector<char> insertion_codes;  // ' ' for none
  std::vector<std::string> chain_ids;  // "" for none
  std::vector<ResidueName> residue_names;  // "" when details were not asked for
  std::vector<int32_t> models;  // 1 where the file has no models
  std::vector<Record> records;
  // 1 for a residue of a polymer chain: every ATOM residue, and a HETATM
  // one (a modified residue) that the file places in its chain: in a PDB
  // file before the TER record that closes the chain, in mmCIF of a polymer
  // entity.  Water never.
  std::vector<uint8_t> in_polymer;

  // What the file says of its models, for the check of a model asked for:
  // the model numbers it has (PDB: its MODEL records, or 1 without them;
  // mmCIF: those of its rows), and how many atoms came before the first
  // MODEL record of a PDB file (they are model 1).
  std::vector<int32_t> model_numbers;
  size_t atoms_before_models = 0;
  // The unit cell.  As read: the file's first (PDB: its first CRYST1
  // record), and in model_cells the one in effect for each model of
  // model_numbers (the last CRYST1 before the model's MODEL record or
  // inside it; for mmCIF the one _cell).  As selected: the cell of the
  // model chosen, or of the first model.  Not known() where the file has
  // none.
  Cell cell;
  std::vector<Cell> model_cells;
  // The space group of the crystal, as the file names it (Hermann-Mauguin):
  // PDB: columns 56-66 of the first CRYST1 record, trimmed; mmCIF:
  // _symmetry.space_group_name_H-M, else _space_group.name_H-M_alt.  ""
  // where the file has none.  Used only by the symmetry computations.
  std::string space_group;

  size_t residues() const { return residue_numbers.size(); }
  size_t atoms() const { return x.size(); }
  bool empty() const { return residue_numbers.empty(); }
  Coor3f coord(size_t atom) const { return {x[atom], y[atom], z[atom]}; }
};

// What happened to a read, as a value: the front ends choose the words.
struct Outcome {
  enum Kind : uint8_t {
    ok,
    cannot_open,   // the file could not be opened (error: errno)
    read_error,    // the stream failed part-way (error: errno, or 0); what came before it is kept
    corrupt_data,  // compressed data that is damaged or cut short
    bad_mmcif,     // not usable mmCIF (detail: what is wrong, as a phrase)
    no_model,      // the model asked for is not in the file (model)
    no_residues,   // nothing is left to compute on
  };
  Kind kind = ok;
  int error = 0;
  int model = 0;
  std::string detail;
  Format format = Format::pdb;  // the format of the content
  bool compressed = false;      // gzip data

  explicit operator bool() const { return kind == ok; }
};

struct ReadResult {
  Structure structure;
  Outcome outcome;
};

// Which conformer of atoms with alternate locations: every one (all), or,
// in each residue, the atoms without a letter and those of the first
// letter the residue has (first).  Occupancy does not enter.
enum class Altloc : uint8_t { all, first };
// Which HETATM records count beside the ATOM records: none; those of
// residues in a polymer chain (polymer: modified residues such as MSE); or
// every one but water (all).
enum class Hetatm : uint8_t { none, polymer, all };
// Which atoms of a residue: those whose name does not start with H (heavy);
// every atom, hydrogens too (all); N, CA, C, O and OXT (backbone); the
// side chain's heavy atoms, or CA where it has none, as glycine
// (sidechain); CA (ca); CB, CA for glycine (cb); every atom that is no
// hydrogen by its element where it has one (H, D), else by its name (H...,
// or a digit and H as in 1HB) (nonhydrogen: the rule for the topologies of
// simulations, whose atom names need not tell an element).
enum class Atoms : uint8_t { heavy, all, backbone, sidechain, ca, cb, nonhydrogen };

// Which atoms and residues the computations see.
struct ReadOptions {
  // 0: every model, one after the other, as the file holds them; N >= 1:
  // only the atoms of model N (a file without MODEL records is model 1).
  int model = 0;
  // A residue also ends where the chain identifier or the insertion code
  // changes, not only the residue number.
  bool by_chain = false;
  // Also read the atoms' names, elements, serials, alternate locations and
  // occupancies and the residues' names (read_residues; read_structure
  // always reads them).  Without them reading takes less time; the choices
  // below but the defaults need them.
  bool details = true;
  Altloc altloc = Altloc::all;
  Hetatm hetatm = Hetatm::none;
  Atoms atoms = Atoms::heavy;
  // Only the residues of these chains (empty: every chain).
  std::vector<std::string> chains = {};
  // Threads to read a large plain file on (0: as many as the CPUs this
  // process may run on); small files are read on one.  The structure read
  // is the same on any number.
  unsigned threads = 0;
};

}  // namespace vontral
