// vontral: the shortest distance between every pair of residues of a
// structure, measured between their heavy atoms.
//
// The library behind the vontral program, in three steps:
//
//   read      read_structure() turns a coordinate file (PDB or mmCIF, plain
//             or gzipped, from a path, a FILE* or bytes in memory) into a
//             Structure: every ATOM and HETATM record of every model, with
//             its names, numbers and coordinates, and an Outcome that says
//             what happened.
//   choose    select_residues() applies the program's rules (ATOM records,
//             atom names not starting with H, residues as runs of equal
//             numbers; a model, chains kept apart) and gives the Structure
//             that the computations take.  read_residues() does both.
//   compute   print_pair_distances(), pair_distances() and contacts() give,
//             for every residue pair i < j in order, the minimum atom
//             distance with the program's exact arithmetic (single-precision
//             coordinates and squared distances (dx*dx + dy*dy) + dz*dz, a
//             minimum that starts at 1e11 and never takes a NaN, a double
//             square root): as "%d %d %f\n" lines, as numbers, or as the
//             pairs closer than a cutoff.
//
// The header is C++20; the data types alone (vontral/structure.hpp) are
// C++17 as well.
//
// Nothing in the library is process-wide state: every call works on what it
// is given and may run concurrently with any other call on other data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/structure.hpp"

namespace vontral {

// Reads a coordinate file to its end.  The format is told by the content:
// gzip data is inflated, a first word (after comments and UTF-8 byte-order
// marks) "data_..." or "global_" in any case is mmCIF, a line starting
// with "_atom_site." before any ATOM or HETATM record without that start
// is bad_mmcif (neither format), anything else is PDB.  Never throws but
// std::bad_alloc.
ReadResult read_structure(const char* path);
ReadResult read_structure(FILE* in);
ReadResult read_structure(std::span<const char> bytes);


// The program's residues of a structure as read: by default the atoms of
// ATOM records whose name does not start with H (of the model asked for),
// grouped into residues by runs of equal residue numbers (and, by chain,
// equal chains and insertion codes); the options choose other atoms.  A
// residue takes the chain, insertion code, name, model and record of its
// first atom; a residue left with no atom is dropped.  The outcome is
// no_model or no_residues when that leaves nothing, else ok.
Outcome select_residues(const Structure& all, const ReadOptions& options, Structure& res);

// read_structure() and select_residues() in one: the structure the
// computations take, and the one outcome of both (the read's failure, if
// any, comes first; a read error that leaves residues is reported with
// them), as one ReadResult.
ReadResult read_residues(const char* path, const ReadOptions& options = {});
ReadResult read_residues(FILE* in, const ReadOptions& options = {});
ReadResult read_residues(std::span<const char> bytes, const ReadOptions& options = {});

// The models of a file one at a time, as the file is read: each model is
// chosen on its own by the options (as select_residues() chooses model N)
// and handed to `each` as soon as it is complete, then dropped, so memory
// follows one model however many the file holds.  Models come in file
// order, whatever their numbers:
//
//   PDB      each MODEL record starts a model (a number that comes again is
//            another model); the atoms before the first MODEL record are
//            model 1: they join the first model if its MODEL record says 1,
//            else they are a model of their own, first; a file without
//            MODEL records is model 1.
//   mmCIF    a model is a run of _atom_site rows of one pdbx_PDB_model_num
//            (a number that comes back after another is another model).  The
//            rows of a model are handed on when the next model begins if the
//            categories they depend on (the cell; _entity and _struct_asym
//            where HETATM records are chosen from) come before _atom_site,
//            as in the wwPDB's files, else when the data block ends.
//
// A model left with no residue is handed too (empty: the count of models
// includes it).  The residues handed have the model's cell, and
// model_numbers and model_cells of that one model.  With options.model = N
// only the models numbered N are handed.  `each` returning false stops the
// read (the outcome is then ok).  The outcome is the read's failure, if any
// (the models before it have been handed), else no_model for a model asked
// for that the file does not have, else no_residues when no model had any.
using ModelCallback = std::function<bool(int model_number, const Structure& residues)>;
Outcome read_models(const char* path, const ReadOptions& options, const ModelCallback& each);
Outcome read_models(FILE* in, const ReadOptions& options, const ModelCallback& each);
Outcome read_models(std::span<const char> bytes, const ReadOptions& options,
                    const ModelCallback& each);

// Every model of read_models() at once, in file order, with the outcome.
// Each structure's model_numbers and model_cells are those of all the
// models read, as select_residues() leaves a file's.
struct Model {
  int number = 0;
  Structure residues;  // empty for a model left with no residue
};
struct Models {
  std::vector<Model> models;
  Outcome outcome;
};
Models read_models(const char* path, const ReadOptions& options = {});
Models read_models(FILE* in, const ReadOptions& options = {});
Models read_models(std::span<const char> bytes, const ReadOptions& options = {});

// A periodic box: the three edge vectors of a cell as float32 Cartesian
// vectors, in the unit of the coordinates.  Any three vectors that span a
// cell of positive volume make a box; triclinic boxes are boxes like any
// other.
//
// With a box, the distance of two residues i < j is the minimum over the
// atoms a of i, b of j and every lattice vector L = n1*a + n2*b + n3*c
// (n1, n2, n3 any integers) of the report's distance between a and the
// image of b translated by L.  The image of b is exact to the float
// arithmetic: L is computed in double as (n1*a + n2*b) + n3*c from the
// box's float vectors, each coordinate of the image is the double sum b.x
// + L.x rounded once to float, and then the image goes through the report's
// formula unchanged: dx = a.x - b'.x in float, (dx*dx + dy*dy) + dz*dz in
// float, the minimum starting at 1e11.  So L = 0 gives the distance without
// a box bit for bit, and a box only ever makes a distance smaller.  The
// minimum is taken over all lattice vectors, not only the 27 around the
// unit cell: coordinates need not be wrapped into the cell.
struct Box {
  float a[3] = {}, b[3] = {}, c[3] = {};

  // The box of a cell in the PDB's standard orientation: a along x, b in
  // the xy plane, c completing a right-handed set.  Computed in double
  // (cosines of right angles taken as exactly 0), each component rounded
  // to float.
  static Box of_cell(const Cell& cell);
  // The box's three heights: the distance between the faces of the cell
  // that each pair of edges spans.  The minimum image is unambiguous for
  // distances below half the smallest.
  double shortest_height() const;
  // The three edges are finite and span a positive volume.
  bool valid() const;
};

namespace detail {
struct SelectionRule;
}

// A choice of residues in the coordinate-identifier form of crystallographic
// programs: /MODEL/CHAINS/RESIDUES, as "//H,L" (chains H and L of every
// model), "/1/A/100-150" (residues 100 to 150 of chain A in model 1, 100A
// written as such), "//*/(HEM)" (residues named HEM).  The form is read as
// gemmi's Selection reads it, for the parts that choose residues; an atom
// part and the ';' extensions are refused (README: "Two groups").  A residue
// matches by its model, chain, number, insertion code and name.
class ResidueSelection {
public:
  // std::invalid_argument ("vontral: selection 'TEXT': what is wrong") for
  // what it does not read.
  explicit ResidueSelection(std::string_view text);
  const std::string& text() const;
  bool matches(const Structure& res, size_t r) const;

private:
  std::shared_ptr<const detail::SelectionRule> rule_;
};

// The groups of `res` by two selections: per residue, bit 1 when `a`
// matches it, bit 2 when `b` does (ReportOptions::groups).
std::vector<uint8_t> group_mask(const Structure& res, const ResidueSelection& a,
                                const ResidueSelection& b);

struct ReportOptions;
// The groups a computation of `res` under `options` takes: options.groups,
// or the mask of options.between, or empty (every pair).
std::vector<uint8_t> groups_of(const Structure& res, const ReportOptions& options);

// The reading for two groups: a group may name a ligand or an ion, so
// HETATM residues but water are read and the selections choose among them,
// unless the caller chose the HETATM records itself (`hetatm_chosen`); the
// residues' names are read, which the selections match.
ReadOptions reading_for_groups(ReadOptions options, bool hetatm_chosen);

// How a cutoff chooses the pairs.
enum class CutoffRule : uint8_t {
  printed,  // the printed six-decimal distance, read back, is below the cutoff
            // (the lines that awk '$3 < cutoff' keeps of the full report)
  exact,    // the distance itself (the double) is below the cutoff
};

struct ReportOptions {
  // Worker threads; 0: as many as the CPUs this process may run on.  Small
  // structures run on the calling thread whatever is asked.  The results do
  // not depend on it.
  unsigned threads = 0;
  // Keep only the pairs closer than `cutoff` under `cutoff_rule`; NaN: every
  // pair (print_pair_distances only; contacts() needs a cutoff).
  double cutoff = std::numeric_limits<double>::quiet_NaN();
  CutoffRule cutoff_rule = CutoffRule::printed;
  // Name residues as CHAIN:NUMBER[ICODE] ("A:52A") instead of by number.
  bool by_chain = false;
  // Add each residue's name to its label: NUMBER:NAME, CHAIN:NUMBER[ICODE]:NAME.
  bool residue_names = false;
  // Which pairs: only those of residues in different chains (interchain);
  // of two residues in one chain only those whose positions in it (not
  // their numbers) differ by at least min_separation.  A chain is a chain
  // identifier within a model.  The report and contacts(); pair_distances()
  // always gives every pair.
  bool interchain = false;
  int min_separation = 0;
  // Also name the two atoms of each pair's closest pair, the first in file
  // order where several tie: " NAME:SERIAL NAME:SERIAL" after each line
  // ("-" for a pair with no measurable atom pair), and Contacts::atom_i and
  // atom_j.  Needs the structure's atom details.
  bool closest_atoms = false;
  // Periodic boundaries: distances to the nearest image in this box (see
  // Box), or, with box_from_cell, in the box of each structure's own cell
  // (Box::of_cell).  A box that is not valid(), a structure without a
  // known cell, or a cutoff above half the box's shortest height (where a
  // pair may have two images within it) is std::invalid_argument.
  std::optional<Box> box = {};
  bool box_from_cell = false;
  // Two groups of residues, A and B: only the pairs of a residue of A and a
  // residue of B (a residue in both pairs with every other residue of
  // either, each pair once, as i < j).  Either `groups`, one value a residue
  // of the structure computed (bit 1: in A, bit 2: in B), or `between`, two
  // selections matched against each structure computed (the models of a
  // file, the frames of a layout); both empty: every pair.  The report,
  // contacts() and pair_distances(), whose output is then the |A| x |B|
  // matrix (see there).
  std::vector<uint8_t> groups = {};
  std::vector<ResidueSelection> between = {};
  // Printed before each line, then a blank ("": nothing).
  std::string line_prefix = {};
  // Called on the calling thread as the report is written, with the part
  // done so far (0 to 1); empty: not called.
  std::function<void(double)> progress = {};
  // When set (from any thread) while a computation runs, it stops at its
  // next unit of work and throws Cancelled; what it wrote so far stands.
  const std::atomic<bool>* cancel = nullptr;
};

// The computations, for what each takes of the options: the report (a
// cutoff or none, the pair filters, the labels), the distances of every
// pair (no cutoff, no filter), the contacts (a cutoff, the filters).
enum class Computation : uint8_t { report, distances, contacts };

// Why a computation cannot run, as a value: check() gives it before
// anything is computed, and the computations throw std::invalid_argument
// with its message().  The front ends choose their own words from it.
struct Refusal {
  enum Kind : uint8_t {
    none,
    bad_structure,             // x, y, z and residue_starts do not hold together
    negative_cutoff,           // cutoff < 0
    no_cutoff,                 // contacts without a cutoff (NaN)
    negative_separation,       // min_separation < 0
    no_atom_details,           // closest atoms without atom names and serials
    no_chains,                 // labels by chain without chains and insertion codes
    no_residue_names,          // labels with residue names without them
    no_cell,                   // box_from_cell and the structure has no known cell
    flat_box,                  // the box is not valid()
    cutoff_above_half_height,  // cutoff > height / 2
    coarse_coordinates,        // the coordinates, as large as `largest`, are too coarse
                               // in float for a box of this height
    // The symmetry computations' own (with no_cell, flat_box and
    // coarse_coordinates, for the structure's cell, of shortest height
    // `height`):
    no_space_group,       // the structure names no space group
    unknown_space_group,  // its space group (`space_group`) is not in the tables
    cutoff_above_half_cell,  // cutoff > the cell's shortest height / 2
    too_many_mates,       // the structure spreads over so many cells that its
                          // mates near it would be too many to list
    bad_groups,                // groups without one value a residue, between without two
                               // selections, or both
  };
  Kind kind = none;
  double cutoff = 0;   // the computation's cutoff (NaN: none)
  double height = 0;   // the box's shortest height, for the box's refusals
  double largest = 0;  // the largest coordinate, for coarse_coordinates
  std::string space_group = {};  // the name, for unknown_space_group
  bool refused() const { return kind != none; }
  // The library's words: "vontral: ..." (empty for none).
  std::string message() const;
};

// The refusal of a computation of `res` with `options`, or none: what the
// computation would throw, found without computing.
Refusal check(const Structure& res, const ReportOptions& options,
              Computation computation = Computation::report);
// What the options alone decide, before there is a structure: the cutoff,
// the pair filters and an explicit box against the cutoff.
Refusal check(const ReportOptions& options, Computation computation = Computation::report);

// What a computation throws when ReportOptions::cancel stopped it.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "vontral: the computation was cancelled"; }
};

// Writes the report of `res` to `out`: "%d %d %f\n" for every pair i < j.
// Stops at the first failed write and returns false, with the error left in
// ferror(out) and errno.  Throws std::bad_alloc (from any worker) when the
// memory runs out.
bool print_pair_distances(const Structure& res, FILE* out, const ReportOptions& options = {});

// The distances of the report as numbers: out[k] for the k-th pair in
// report order (i < j, row by row: the condensed layout of a distance
// matrix).  Each is the double that the report prints.  `out` must hold
// exactly n(n-1)/2 values (std::invalid_argument otherwise).  The cutoff
// of `options` is not used.  With two groups (ReportOptions::groups or
// between), `out` holds |A| x |B| values instead, row by row:
// out[a * |B| + b] is the distance of the a-th residue of A and the b-th of
// B, each group's residues in structure order; 0 where both are the same
// residue.
void pair_distances(const Structure& res, std::span<double> out,
                    const ReportOptions& options = {});

// The pairs closer than options.cutoff under options.cutoff_rule, in report
// order: residue indices i < j and the distance pair_distances() gives.
struct Contacts {
  std::vector<uint32_t> i, j;
  std::vector<double> distance;
  // With closest_atoms: the atoms (indices into the structure's atoms) of
  // each pair's closest pair, or UINT32_MAX where there is none.
  std::vector<uint32_t> atom_i, atom_j;
};
Contacts contacts(const Structure& res, const ReportOptions& options);

// Crystal symmetry: the residues of a structure (the asymmetric unit)
// against those of every symmetry mate in the crystal, under a cutoff.
//
// The mates are the images of the structure under the operators of its
// space group (Structure::space_group, looked up in gemmi's tables, with the
// cell's angles telling the hexagonal setting of an R group from the
// rhombohedral one) combined with the lattice translations of its cell.
// Operator k (numbered from 1, the identity, in the order of gemmi's
// GroupOps: each centring vector in turn, the symmetry operations within
// it) is x -> R_k x + t_k in fractional coordinates, t_k in [0, 1) in
// 24ths; with the translation n = (n1, n2, n3) it is named by the symmetry
// code of mmCIF's _struct_conn and of gemmi's NearestImage: "k_abc" with
// a = 5 + n1, b = 5 + n2, c = 5 + n3 ("1_555": the structure itself,
// "2_565": operator 2 and one cell along b); a shift beyond -5..4 is written
// "k_A_B_C" with each 5 + n in decimal.
//
// The image of an atom, exact to the float arithmetic: with M the cell's
// orthogonal frame in double (a along x, b in the xy plane; as
// Box::of_cell, cosines and sines of right angles exactly 0 and 1, not
// rounded to float) and F its inverse (the closed form of an upper
// triangular matrix, in double), the atom's float coordinates x, y, z go
//
//   f0 = (F00*x + F01*y) + F02*z,  f1 = F11*y + F12*z,  f2 = F22*z
//   g_d = ((R_d0*f0 + R_d1*f1) + R_d2*f2) + (T_d + 24*n_d) / 24
//   x' = float((M00*g0 + M01*g1) + M02*g2), y' = float(M11*g1 + M12*g2),
//   z' = float(M22*g2)
//
// in double (T_d the translation in 24ths, an integer, so (T_d + 24 n_d) /
// 24 is one rounding; R's entries are integers), rounded once to float.
// The image then goes through the report's formula unchanged: dx = a.x -
// x' in float, (dx*dx + dy*dy) + dz*dz in float, the minimum over the atom
// pairs starting at 1e11, a double square root.  The pairs of the
// structure itself (operator 1, no translation) are measured as the report
// measures them, bit for bit.
//
// The pairs: residue i of the structure and residue j of the image (k, n),
// i < j, or i = j at any image but the structure itself.  A pair and its
// reverse are one contact: (i, j, g) is (j, i, g^-1), so only i <= j is
// given, and of a residue and its own image under g, only the one of (g,
// g^-1) whose code comes first (by operator, then n1, n2, n3).  Pairs of the
// structure itself pass the pair filters (interchain, min_separation); a
// mate's residue is another molecule and always passes.
//
//   shortest   each residue pair (i, j) once, at its shortest image: the
//              structure itself or a mate (the first in code order where
//              two tie)
//   every      each residue pair once per image (operator and translation)
//              closer than the cutoff, in code order
//
// A cutoff is needed, and may be at most half the cell's shortest height
// (so that an atom pair is that close through at most one translation of
// each operator).  closest_atoms, box and box_from_cell are not used: the
// cell is the structure's.
enum class Mates : uint8_t { shortest, every };

// The contacts with mates, in order: by i, then j, then code.
struct MateContacts {
  std::vector<uint32_t> i, j;
  std::vector<double> distance;
  std::vector<uint32_t> op;     // the operator, from 1 (the identity)
  std::vector<int32_t> shift;   // three a contact: n1, n2, n3
  size_t size() const { return i.size(); }
};

// "2_565": the symmetry code of operator `op` (from 1) and translation n.
std::string symmetry_code(uint32_t op, const int32_t n[3]);

// The refusal of a symmetry computation of `res`, or none: the options'
// (a cutoff is needed), then the structure's: no cell, a flat cell, no
// space group or an unknown one, a cutoff above half the cell's shortest
// height, coordinates too coarse for it, mates too many to list.
Refusal check_symmetry(const Structure& res, const ReportOptions& options);

// The contacts, and the report: "LABEL LABEL DISTANCE CODE\n" for each (the
// labels and the distance as print_pair_distances() writes them, after
// options.line_prefix and a blank if one is set).  Both throw
// std::invalid_argument with the refusal's message; print stops at the
// first failed write and returns false.
MateContacts symmetry_contacts(const Structure& res, const ReportOptions& options,
                               Mates mates = Mates::shortest);
bool print_symmetry_contacts(const Structure& res, FILE* out, const ReportOptions& options,
                             Mates mates = Mates::shortest);

// The label of residue r as the report prints it (without the blank after
// it): its number, or with options.by_chain CHAIN:NUMBER[ICODE] ("A:52A"),
// and with options.residue_names ":NAME" after it ("A:52A:MET").  Chain
// identifiers are cut to 34 characters.  std::out_of_range for a residue
// the structure does not have, std::invalid_argument where it lacks the
// chains, insertion codes or names asked for.
std::string residue_label(const Structure& res, size_t r, const ReportOptions& options = {});

// Labelled tables of the pairs, for programs that read columns by name: a
// header naming each column, then one row a pair, in report order.
//
//   tsv    fields between tabs, a header line first
//   csv    fields between commas, a header line first (RFC 4180 quoting)
//   json   one document: an array of objects, one object a row
//   jsonl  JSON Lines: one object a line, no header (every object names its
//          columns); what streams to readers of unbounded input
//
// Columns, in order: `model` (where the table has a model column), then of
// each residue its chain, number, insertion code and name (chain_i,
// resnum_i, icode_i, resname_i, chain_j, resnum_j, icode_j, resname_j: ""
// for none), `distance` (the report's six decimals, the same digits), and
// with closest_atoms atom_i, serial_i, atom_j, serial_j (empty fields, JSON
// null, for a pair without a measurable atom pair).  The frequencies have
// count, fraction and smallest after the residues instead.
//
// Text goes out as the file has it, byte for byte.  A TSV or CSV field that
// holds its separator, a quote or a line end is quoted "..." with its
// quotes doubled, as RFC 4180 and Python's csv module (and so pandas) read
// it; any other field is written as it is.  JSON strings escape quotes,
// backslashes and control characters, and give each byte above 0x7e as
// the character of that number (U+007F to U+00FF, as a six-character
// escape): the bytes read as Latin-1, as the Python module gives them, in
// output that is plain ASCII.
enum class TableFormat : uint8_t { tsv, csv, json, jsonl };

// The names of a pair table's columns, and of a frequency table's.
std::vector<std::string> pair_table_columns(const ReportOptions& options,
                                            bool model_column = false);
std::vector<std::string> frequency_table_columns();

// A table of the pairs of one structure or of several (the models of a
// file, with their numbers in the model column), written as it is computed
// through the report's engine: memory stays bounded whatever the size of
// the table.  add() writes the pairs print_pair_distances() would print
// (the cutoff, the filters, the box, the closest atoms of `options`; the
// labels' options and line_prefix do not enter), and finish() ends the
// table (the header of a table without rows; JSON's closing bracket).
// Both return false from the first failed write on.
class PairTable {
public:
  PairTable(FILE* out, TableFormat format, const ReportOptions& options,
            bool model_column = false);
  ~PairTable();
  PairTable(PairTable&&) noexcept;
  PairTable& operator=(PairTable&&) noexcept;

  bool add(const Structure& res, int model = 0);
  bool finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The table of one structure: PairTable's add() and finish().
bool print_pair_table(const Structure& res, FILE* out, TableFormat format,
                      const ReportOptions& options = {});

// Over several structures (the models of a file, each chosen on its own):
// for each pair of residue labels in contact under options.cutoff and its
// rule in at least one of them, "LABEL LABEL COUNT FRACTION SMALLEST\n": the
// models it is a contact in, that count over all models (six decimals), and
// its smallest distance, in the order the pairs first appear.  Residues are
// matched by their labels, so a residue missing from a model simply has no
// contact there.  Returns false at the first failed write.
bool print_contact_frequencies(std::span<const Structure> models, FILE* out,
                               const ReportOptions& options);

// The same, one model at a time (as read_models() hands them): add() each
// model's residues, then print().  Each model counts toward the fraction's
// denominator, an empty one too (it has no contact).  Only the pairs, their
// counts and smallest distances are kept, never a model.
class ContactFrequencies {
public:
  explicit ContactFrequencies(const ReportOptions& options);
  ~ContactFrequencies();
  ContactFrequencies(ContactFrequencies&&) noexcept;
  ContactFrequencies& operator=(ContactFrequencies&&) noexcept;

  // Counts the contacts of one model (contacts() under the options).
  void add(const Structure& model);
  size_t models() const;
  // The lines of every pair so far; false at the first failed write.
  bool print(FILE* out) const;
  // The same as a table (TableFormat): the residues as they were first
  // seen, count, fraction and smallest.
  bool print(FILE* out, TableFormat format) const;

private:
  struct Tally;
  std::unique_ptr<Tally> tally_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

// Frames: one layout (the residues and atoms of a Structure) at many sets
// of coordinates, as a trajectory gives them.  A FrameRunner computes whole
// frames on worker threads, each worker on its own copy of the layout: the
// caller hands it a chunk of frames at a time (start), and waits for the
// chunk (wait) on its own thread, where it may be asked to stop.  While a
// chunk is computed the caller may load the next one.
//
//   FrameRunner runner(layout, frames, threads);
//   for (first = 0; first < frames; first += n) {
//     n = runner.chunk_frames(); ... load n frames into xyz ...
//     runner.start(first, n, xyz.data(), nullptr, options, compute);
//     runner.wait(poll);
//   }
class FrameRunner {
public:
  // Computes frame `frame` (numbered as start() numbers it) on `worker`
  // (0 <= worker < workers()): `s` is the layout with the frame's
  // coordinates, `options` those given to start() with the frame's box, the
  // threads of threads_per_frame() and the runner's cancel.  Called on the
  // workers' threads, concurrently for different frames.
  using Compute = std::function<void(size_t frame, unsigned worker, const Structure& s,
                                     const ReportOptions& options)>;

  // A run of at most `frames` frames of `layout` on `threads` threads (0:
  // available_cpus()): one worker a thread, no more workers than frames, and
  // the threads left over to each frame's own computation.
  FrameRunner(const Structure& layout, size_t frames, unsigned threads);
  ~FrameRunner();  // stops a chunk still running
  FrameRunner(const FrameRunner&) = delete;
  FrameRunner& operator=(const FrameRunner&) = delete;

  unsigned workers() const;
  unsigned threads_per_frame() const;
  // How many frames the next chunk should hold: about 50 ms of work at the
  // pace of the chunks so far (one frame a worker at first), a whole number
  // of frames a worker, and at most 64 MiB of coordinates.
  size_t chunk_frames() const;

  // Starts `compute` on the n frames of `xyz` (x, y, z interleaved, float32,
  // n * layout.atoms() * 3 values), numbered first, first + 1, ...; `boxes`:
  // null (the box of `options` for every frame) or one box a frame.  `xyz`
  // and `boxes` must stay as they are until wait() returns.  No chunk may
  // be running.
  void start(size_t first, size_t n, const float* xyz, const Box* boxes,
             const ReportOptions& options, Compute compute);
  // As start(), with only the chunk's first `ready` frames loaded: the
  // caller loads the others meanwhile, in order, into `xyz` and `boxes`, and
  // hands them over with loaded(); the workers compute each frame once it is
  // loaded.  The frames not loaded when wait() is called are not computed.
  void start(size_t first, size_t n, size_t ready, const float* xyz, const Box* boxes,
             const ReportOptions& options, Compute compute);
  // The chunk's first `ready` frames are loaded.
  void loaded(size_t ready);
  // Whether the chunk started has been computed (or no chunk is running):
  // wait() would then return at once.
  bool idle() const;
  // Waits for the chunk started, calling `poll` (if set) on this thread
  // about every 50 ms while it runs.  When poll returns false the workers
  // are cancelled, at their next unit of work, and wait() throws Cancelled
  // once they have stopped.  An exception of a worker's compute stops the
  // others and is rethrown here.
  void wait(const std::function<bool()>& poll = {});
  // Cancels the chunk running, if any, and waits for its workers to stop;
  // what they threw is dropped.
  void stop() noexcept;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Analyses of frames ----
//
// Each takes one frame at a time, as FrameRunner hands them, and keeps only
// what its answer needs.

// The fraction of native contacts Q of a frame against a reference: the
// native pairs are the residue pairs in contact in the reference
// (contacts() under the options' cutoff, rule, filters and box), each with
// its distance d0 there; a frame's Q is the mean over the native pairs of
// what the method makes of the pair's distance d in the frame:
//
//   hard_cut    1 where d <= d0, else 0
//   radius_cut  1 where d passes the cutoff (as contacts() decides), else 0
//   soft_cut    1 / (1 + exp(beta * (d - lambda_constant * d0))), Best and
//               Hummer's switching function (beta in 1/angstrom)
//
// The distances are the residues' minimum distances of the report.  The
// frame's residue r is the reference's residue r.  No native pair: NaN.
enum class NativeMethod : uint8_t { hard_cut, radius_cut, soft_cut };
struct NativeOptions {
  NativeMethod method = NativeMethod::hard_cut;
  double beta = 5.0;
  double lambda_constant = 1.8;
};

class NativeContacts {
public:
  // Refused (std::invalid_argument) as contacts() refuses the reference, or
  // for a beta or lambda_constant that is not finite.
  NativeContacts(const Structure& reference, const ReportOptions& options,
                 const NativeOptions& native = {});
  ~NativeContacts();
  NativeContacts(NativeContacts&&) noexcept;
  NativeContacts& operator=(NativeContacts&&) noexcept;

  // The native pairs, in report order, with their distances in the reference.
  const Contacts& native() const;
  size_t residues() const;
  // Q of a frame with the reference's residue count (std::invalid_argument
  // otherwise), in the box of `options` (its threads and cancel too; its
  // cutoff and filters are not used).  May run concurrently on different
  // frames.  hard_cut and radius_cut look only at the pairs within the
  // cutoff (through the spatial index); soft_cut needs every native pair's
  // distance however far, from the distances of every pair.
  double fraction(const Structure& frame, const ReportOptions& options) const;

private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// The contacts of each residue pair over consecutive frames as runs of
// frames: a pair enters contact at a frame where its distance is below
// form_cutoff, and stays in contact while it is below break_cutoff (at
// least form_cutoff): two cutoffs make a contact that flickers about one
// cutoff a single run.  With break_cutoff == form_cutoff a pair is in
// contact exactly at the frames whose contacts() under that cutoff have it.
// Only the pairs in contact and their runs are kept, never a frame.
struct ContactRunList {
  // One a run, by pair in report order and then by start: residue indices
  // i < j, the first frame (frames counted from 0 as add() was called) and
  // the frames it lasts.  A run open at the last frame ends there.
  std::vector<uint32_t> i, j;
  std::vector<uint64_t> start, length;
};

class ContactRuns {
public:
  // std::invalid_argument where a cutoff is negative or NaN, or
  // break_cutoff < form_cutoff.
  ContactRuns(double form_cutoff, double break_cutoff);
  ~ContactRuns();
  ContactRuns(ContactRuns&&) noexcept;
  ContactRuns& operator=(ContactRuns&&) noexcept;

  // The cutoff each frame's contacts are found under for add() (the exact
  // rule): break_cutoff.
  double search_cutoff() const;
  // The next frame's contacts under search_cutoff(), in report order.
  void add(const Contacts& frame);
  uint64_t frames() const;
  ContactRunList runs() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two states side by side: the contacts of each (a structure, or frames
// with their fraction and smallest distance) with their residues matched
// by label, residue_label() by chain (CHAIN:NUMBER[ICODE]).
struct PairFrequencies {
  // The pairs in contact in some frame of the state, residue indices i < j,
  // the fraction of its frames and the smallest distance.
  std::vector<uint32_t> i, j;
  std::vector<double> fraction, smallest;
};
struct ContactDifference {
  // One a pair in contact in either state: the pairs of a in a's order,
  // then those in contact in b only, in b's order.  Labels ordered as in
  // the state that lists the pair first.  A state without one of the
  // pair's residues has NaN as fraction and smallest; one where the pair
  // was in no contact, fraction 0 and smallest infinity.
  std::vector<std::string> label_i, label_j;
  std::vector<double> fraction_a, fraction_b, smallest_a, smallest_b;
  // The residues of one state whose label the other has not, in order.
  std::vector<std::string> only_a, only_b;
};
// std::invalid_argument where a label occurs twice in one state (residues
// that labels by chain do not tell apart) or a pair index is out of range.
ContactDifference contact_difference(const Structure& a, const PairFrequencies& fa,
                                     const Structure& b, const PairFrequencies& fb);

}  // namespace vontral
