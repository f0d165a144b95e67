// The record readers' field readers and residue grouping, shared by the
// PDB and mmCIF readers and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral::detail {

// A line is read as fgets() into a 2000-byte buffer would read it: at most
// this many bytes, ending after a newline or at the end of the file.
constexpr size_t kPieceMax = 1999;

// The record and atom name of a line: an ATOM record of a heavy atom?
bool is_heavy_atom_record(std::string_view line);
// The residue number of columns 23-27 (offset 22).
int read_resnum(std::string_view line);
// The coordinate field at offsets [start, end) of the line.
float read_coord(std::string_view line, size_t start, size_t end);
// A number as strtol() reads the text (white space, sign, digits; none: 0),
// its low 32 bits.
int read_int(std::string_view text);
// The chain identifier (column 22; "" when blank) and the insertion code
// (column 27; ' ' when blank or the residue number's last digit).
std::string read_chain(std::string_view line);
char read_icode(std::string_view line);
// A MODEL record, and its serial number (0 when it has none).
bool read_model_record(std::string_view line, int& number);

// Appends an atom to the last residue, or to a new one when the residue
// number differs (or, by chain, the chain or insertion code): residues are
// runs of kept atoms in file order.
void add_atom(std::vector<Residue>& res, bool by_chain, int num, const std::string& chain,
              char icode, Coor3f atom);
// The reader's phrase for a model that the file does not have.
std::string model_problem(int model);

}  // namespace vontral::detail
