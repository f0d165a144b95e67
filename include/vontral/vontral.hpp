// vontral: the shortest distance between every pair of residues of a
// structure, measured between their heavy atoms.
//
// The library behind the vontral program.  The reader turns a coordinate
// file into residues; the report computes, for every residue pair i < j in
// file order, the minimum atom distance with the program's exact arithmetic
// (single-precision coordinates and squared distances (dx*dx + dy*dy) + dz*dz,
// a minimum that starts at 1e11 and never takes a NaN, a double square root)
// and prints it as "%d %d %f\n".  Nothing in the library is process-wide
// state: every call works on what it is given and may run concurrently with
// any other call on other data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vontral {

// One atom's position, in the unit of the file (angstrom).
struct Coor3f {
  float x, y, z;
};

// One residue: its number as read and its heavy atoms in file order (never
// empty once read).  `chain` and `icode` are the chain identifier and the
// insertion code of its first atom ("" and ' ' where the file has none);
// they only separate residues when the reader is asked to (`by_chain`).
struct Residue {
  int num;
  std::vector<Coor3f> coords;
  std::string chain = {};
  char icode = ' ';
};

struct ReadOptions {
  // 0: every model, one after the other, as the file holds them; N >= 1:
  // only the atoms of model N (a file without MODEL records is model 1).
  int model = 0;
  // A residue also ends where the chain identifier or the insertion code
  // changes, not only the residue number.
  bool by_chain = false;
};

struct ReadResult {
  std::vector<Residue> residues;  // in file order
  // The stream failed part-way (an I/O error, a corrupt or truncated gzip
  // stream): `residues` holds what was read before it.
  bool read_error = false;
  // Non-empty when the file cannot be used as it stands: what is wrong with
  // it, as a phrase that follows "PDB file PATH " (e.g. "has no model 3").
  std::string problem;
};

// Reads a coordinate file to its end: the ATOM records of a PDB file, one
// kept line after another.  Never throws but std::bad_alloc.
ReadResult read_residues(FILE* in, const ReadOptions& options = {});

struct ReportOptions {
  // Worker threads; 0: as many as the CPUs this process may run on.  Small
  // structures run on the calling thread whatever is asked.  The output does
  // not depend on it.
  unsigned threads = 0;
  // Print only the lines whose printed distance, read back as a number, is
  // below `cutoff` (what awk '$3 < cutoff' keeps); NaN: every line.
  double cutoff = __builtin_nan("");
  // Name residues as CHAIN:NUMBER[ICODE] ("A:52A") instead of by number.
  bool by_chain = false;
};

// Writes the report of `res` to `out`: "%d %d %f\n" for every pair i < j.
// Stops at the first failed write and returns false, with the error left in
// ferror(out) and errno.  Throws std::bad_alloc (from any worker) when the
// memory runs out.
bool print_pair_distances(const std::vector<Residue>& res, FILE* out,
                          const ReportOptions& options = {});

// The distances of the report as numbers: out[k] for the k-th pair in
// report order (i < j, row by row: the condensed layout of a distance
// matrix), n(n-1)/2 of them.  Each is the double that the report prints.
void pair_distances(const std::vector<Residue>& res, double* out, unsigned threads = 0);

// The pairs whose distance is below `cutoff`, in report order.
struct Contacts {
  std::vector<uint32_t> i, j;
  std::vector<double> distance;
};
Contacts contacts(const std::vector<Residue>& res, double cutoff, unsigned threads = 0);

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

}  // namespace vontral
