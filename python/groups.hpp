// The a= and b= keywords: two groups of residues of the structure a
// function computes on, each a selection string, residue indices, or an
// MDAnalysis AtomGroup of the source's Universe.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "keywords.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// The keywords, after the pair keywords.
std::vector<Param> group_params();

struct Groups {
  py::object a = py::none(), b = py::none();
  bool given() const { return !a.is_none(); }
};
// a= and b=, given together or not at all (ValueError).
Groups groups_of(const Arguments& args);

// Per residue of `s` (the structure computed on, made from `source`): bit 1
// when it is in a, bit 2 when in b.  A selection string matches as the
// program's --between; indices are residue indices of `s`; an AtomGroup
// takes the residues of `s` with an atom of it (`s` made from `source`, an
// MDAnalysis Universe or AtomGroup of the same Universe, by `reading`).
std::vector<uint8_t> group_mask(const Groups& groups, const vontral::Structure& s,
                                py::handle source, const Reading& reading);

// The reading of a source read for two groups: as the program's --between,
// HETATM residues but water are read where hetatm= is not given (a
// Structure given is taken as it was read).
Reading reading_for(const Groups& groups, Reading reading, py::handle source);

// How many residues of each group `mask` holds.
std::pair<size_t, size_t> group_sizes(const std::vector<uint8_t>& mask);

}  // namespace vontral_python
