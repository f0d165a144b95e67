// MDAnalysis and MDTraj objects as the library's structures.  An MDAnalysis
// Universe or group of atoms and an MDTraj Trajectory are recognised by
// their attributes, never by importing their packages; their topology
// becomes a Structure as read_structure() gives one of a file, and the
// library's select_residues() chooses from it by the reading keywords.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "keywords.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

enum class MdKind { none, mdanalysis, mdtraj };

MdKind md_kind(py::handle o);

// An MD object's residues as the library chose them, and where its atoms
// and frames come from.
struct Md {
  MdKind kind = MdKind::none;
  py::object atoms;       // MDAnalysis: the AtomGroup; MDTraj: the Trajectory
  py::object trajectory;  // MDAnalysis: the Universe's trajectory
  // The group's position of each atom of `layout` (MDTraj: the atom index).
  std::vector<int64_t> kept;
  // The residues chosen, with the coordinates of the current frame
  // (MDAnalysis) or of the first (MDTraj).
  vontral::Structure layout;
};

// The reading keywords choose as for a file, with two differences: model=
// is refused (a trajectory's frames are not a file's models), and the
// default atoms="heavy" leaves out hydrogens by element where the topology
// has one, else by name (the library's Atoms::nonhydrogen), as topologies
// name atoms freely.
Md md_object(py::object o, MdKind kind, const Reading& reading);

// The structure of an MD object's one frame: MDAnalysis's current frame
// (with its dimensions as the cell), MDTraj's only one.
vontral::Structure md_structure(py::object o, MdKind kind, const Reading& reading);

// Positions of the atoms `kept` of one frame into x, y, z interleaved:
// MDAnalysis positions (float32 angstrom) as they are; MDTraj xyz (float32
// nanometres) times 10 in double, rounded to float32 once (scale 10).
void gather(py::handle frame, const std::vector<int64_t>& kept, double scale, float* out);

// What the frame functions are called in messages.
extern const char* const kFrameFunctions;

}  // namespace vontral_python
