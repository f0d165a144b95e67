// The arrays of a Structure, listed once: per atom and per residue.  Code
// that appends, moves, cuts, reserves or checks them goes through these
// lists, so that an array added to Structure is added here and nowhere
// else (the static_assert below fails until it is).
//
//   for_each_coordinate_array(s, f)   x, y, z
//   for_each_detail_array(s, f)       atom names, elements, serials,
//                                     altlocs, occupancies (empty when the
//                                     details were not read)
//   for_each_atom_array(s, f)         both
//   for_each_residue_array(s, f)      numbers, insertion codes, chains,
//                                     names, models, records, in_polymer
//
// f is called with each std::vector in turn (a generic lambda).  S is
// Structure or const Structure.  residue_starts (one more than the
// residues) and the per-file fields are not in the lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "vontral/vontral.hpp"

namespace vontral::detail {

template <class S, class F> void for_each_coordinate_array(S& s, F&& f) {
  f(s.x);
  f(s.y);
  f(s.z);
}

template <class S, class F> void for_each_detail_array(S& s, F&& f) {
  f(s.atom_names);
  f(s.elements);
  f(s.serials);
  f(s.altlocs);
  f(s.occupancies);
}

template <class S, class F> void for_each_atom_array(S& s, F&& f) {
  for_each_coordinate_array(s, f);
  for_each_detail_array(s, f);
}

template <class S, class F> void for_each_residue_array(S& s, F&& f) {
  f(s.residue_numbers);
  f(s.insertion_codes);
  f(s.chain_ids);
  f(s.residue_names);
  f(s.models);
  f(s.records);
  f(s.in_polymer);
}

// Every member of Structure is in the lists above or one of these.
static_assert(sizeof(Structure) ==
                  (8 + 7) * sizeof(std::vector<int>)  // atom and residue arrays
                      + sizeof(std::vector<size_t>)   // residue_starts
                      + sizeof(std::vector<int32_t>)  // model_numbers
                      + sizeof(size_t)                // atoms_before_models
                      + sizeof(Cell) + sizeof(std::vector<Cell>)
                      + sizeof(std::string),          // space_group
              "a member of Structure is missing from the lists of src/structure.hpp");

// Atom `from` of `s` to `to`, in every atom array that is filled.
inline void move_atom(Structure& s, size_t from, size_t to) {
  if (from == to)
    return;
  for_each_atom_array(s, [&](auto& v) {
    if (!v.empty())
      v[to] = v[from];
  });
}

// Residue `from` of `s` to `to`: its fields, not its atoms.  Copied, not
// moved: `from` may still be read after.
inline void move_residue(Structure& s, size_t from, size_t to) {
  if (from == to)
    return;
  for_each_residue_array(s, [&](auto& v) {
    if (!v.empty())
      v[to] = v[from];
  });
}

// Every array of `s` cut to its first `atoms` atoms and `residues`
// residues (an array left empty stays empty).
inline void cut(Structure& s, size_t atoms, size_t residues) {
  for_each_atom_array(s, [&](auto& v) { v.resize(std::min(v.size(), atoms)); });
  for_each_residue_array(s, [&](auto& v) { v.resize(std::min(v.size(), residues)); });
}

// Room for `atoms` more atoms' coordinates, and their details if asked.
inline void reserve_atoms(Structure& s, size_t atoms, bool details) {
  for_each_coordinate_array(s, [&](auto& v) { v.reserve(v.size() + atoms); });
  if (details)
    for_each_detail_array(s, [&](auto& v) { v.reserve(v.size() + atoms); });
}

// What does not hold together in `s`, or nullptr: x, y and z hold one value
// an atom and residue_numbers one a residue; every other array holds as
// many or none (a structure made by hand may leave them out);
// residue_starts rises from 0 to the atom count, one more than the
// residues.
inline const char* layout_problem(const Structure& s) {
  const size_t atoms = s.x.size(), residues = s.residue_numbers.size();
  const char* problem = nullptr;
  for_each_coordinate_array(s, [&](const auto& v) {
    if (v.size() != atoms)
      problem = "x, y and z differ in length";
  });
  for_each_detail_array(s, [&](const auto& v) {
    if (!v.empty() && v.size() != atoms && !problem)
      problem = "an atom detail array is neither empty nor one value an atom";
  });
  for_each_residue_array(s, [&](const auto& v) {
    if (!v.empty() && v.size() != residues && !problem)
      problem = "a residue array is neither empty nor one value a residue";
  });
  const std::vector<size_t>& start = s.residue_starts;
  if (!problem && (start.size() != residues + 1 || start.front() != 0 || start.back() != atoms ||
                   !std::is_sorted(start.begin(), start.end())))
    problem = "residue_starts does not rise from 0 to the atom count, one more than the residues";
  return problem;
}

}  // namespace vontral::detail
