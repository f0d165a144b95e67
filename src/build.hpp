// What the readers fill: a structure, atom by atom.  C++17 as well as
// C++20, for the mmCIF reader (see CMakeLists.txt).
#pragma once

#include <string_view>

#include "vontral/vontral.hpp"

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
};

// Appends an atom to the last residue of `s`, or to a new one when any of
// its residue's fields differ from the last atom's.
void add_atom(Structure& s, const AtomRecord& a);

// The mmCIF table reader: the _atom_site rows of the first data block of
// `text`.
void read_mmcif(std::string_view text, ReadResult& result);

}  // namespace vontral::detail
