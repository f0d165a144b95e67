// The PDB record reader's field readers, for the tests.
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace vontral::detail
