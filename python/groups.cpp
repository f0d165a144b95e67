// The a= and b= keywords (groups.hpp).

#include "groups.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "md.hpp"
#include "values.hpp"

namespace vontral_python {
namespace {

// The residues of `s` with an atom among `group`'s: `s` is the layout that
// md_object() makes of `source` by `reading`, which says where each of its
// atoms is in the source's atoms.
std::vector<uint8_t> atom_group_residues(py::handle group, const vontral::Structure& s,
                                         py::handle source, const Reading& reading) {
  // Tested before source.universe is read below, so a source of another kind ends in this
  // TypeError and not in a failed attribute lookup.
  if (md_kind(source) != MdKind::mdanalysis)
    throw py::type_error("a and b as AtomGroups need an MDAnalysis Universe or AtomGroup as "
                         "the source");
  // Identity, not equality: the test further down compares atom indices, which mean the same atom
  // only within one Universe object. A copy of the Universe is refused too.
  if (!group.attr("universe").is(source.attr("universe")))
    throw py::value_error("a and b must be AtomGroups of the source's Universe");
  const Md md = md_object(py::reinterpret_borrow<py::object>(source), MdKind::mdanalysis,
                          reading);
  // The loop below uses atom positions of `s` to index md.kept. With other residue boundaries
  // those positions would name other atoms or run past the end, so a layout that differs is
  // refused here.
  if (md.layout.residue_starts != s.residue_starts)
    throw py::value_error("a and b as AtomGroups need the structure read from the source");
  py::array_t<int64_t> all =
      contiguous<int64_t>(as_array(md.atoms.attr("indices"), "indices"), "int64");
  py::array_t<int64_t> chosen =
      contiguous<int64_t>(as_array(group.attr("atoms").attr("indices"), "indices"), "int64");
  const std::unordered_set<int64_t> in(chosen.data(), chosen.data() + chosen.size());
  std::vector<uint8_t> out(s.residues());
  // Two steps lead from an atom of `s` to its index in the Universe: kept[k] is its place among
  // the source's atoms, and `all` holds the index at that place. With residue_starts {0, 3, 5} and
  // kept {0, 2, 3, 6, 7}, residue 1 looks up all[6] and then all[7]. The scan of a residue stops
  // at its first hit.
  for (size_t r = 0; r < s.residues(); ++r)
    for (size_t k = s.residue_starts[r]; k < s.residue_starts[r + 1] && !out[r]; ++k)
      out[r] = in.count(all.data()[md.kept[k]]) != 0;
  return out;
}

std::vector<uint8_t> residues_of(py::handle group, const vontral::Structure& s,
                                 py::handle source, const Reading& reading, const char* name) {
  const size_t n = s.residues();
  if (py::isinstance<py::str>(group)) {
    std::vector<uint8_t> out(n);
    try {
      const vontral::ResidueSelection selection(group.cast<std::string>());
      for (size_t r = 0; r < n; ++r)
        out[r] = selection.matches(s, r);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
    return out;
  }
  // Recognised by its attributes, so any object that has both takes this path and is never tried
  // as an array of indices.
  if (py::hasattr(group, "universe") && py::hasattr(group, "atoms"))
    return atom_group_residues(group, s, source, reading);
  py::array indices = as_array(group, name);
  // The type is tested only when there are elements, since NumPy makes an empty list a float
  // array; an empty group is accepted and marks no residue. A boolean mask (kind 'b') is refused,
  // not read as the indices 0 and 1.
  if (indices.ndim() != 1 || (indices.size() > 0 && indices.dtype().kind() != 'i' &&
                              indices.dtype().kind() != 'u'))
    throw py::type_error(std::string(name) + " must be a selection string, an AtomGroup or a "
                         "one-dimensional array of residue indices");
  py::array_t<int64_t> k = contiguous<int64_t>(indices, "int64");
  std::vector<uint8_t> out(n);
  for (py::ssize_t t = 0; t < k.size(); ++t) {
    const int64_t r = k.data()[t];
    // Negative indices do not count from the end as in Python. The sign is tested before the cast,
    // which would turn -1 into a huge number. With n = 10, 9 is accepted while 10 and -1 raise
    // IndexError.
    if (r < 0 || static_cast<uint64_t>(r) >= n)
      throw py::index_error(std::string(name) + " holds residue index " + std::to_string(r) +
                            " of a structure of " + std::to_string(n) + " residues");
    out[static_cast<size_t>(r)] = 1;
  }
  return out;
}

}  // namespace

std::vector<Param> group_params() {
  return {{"a", "object", py::none()}, {"b", "object", py::none()}};
}

Groups groups_of(const Arguments& args) {
  Groups g{args.get("a"), args.get("b")};
  // Groups::given() looks at `a` alone, and relies on this check to speak for both.
  if (g.a.is_none() != g.b.is_none())
    throw py::value_error("a and b are two groups: give both, or neither for every pair");
  return g;
}

std::vector<uint8_t> group_mask(const Groups& groups, const vontral::Structure& s,
                                py::handle source, const Reading& reading) {
  // An empty mask means that no groups were asked for, unlike a mask of zeros, where groups were
  // given but hold no residue.
  if (!groups.given())
    return {};
  std::vector<uint8_t> a = residues_of(groups.a, s, source, reading, "a");
  const std::vector<uint8_t> b = residues_of(groups.b, s, source, reading, "b");
  // Gives 1 for a residue in a only, 2 for b only, 3 for both and 0 for neither.
  for (size_t r = 0; r < a.size(); ++r)
    a[r] = uint8_t(a[r] | (b[r] << 1));
  return a;
}

Reading reading_for(const Groups& groups, Reading reading, py::handle source) {
  if (!groups.given() || py::isinstance<Structure>(source))  // a Structure was read already
    return reading;
  // The library's rule, in the module's words for it.
  const vontral::ReadOptions o =
      vontral::reading_for_groups(read_options(reading), !reading.hetatm.is_none());
  // Only a hetatm= left at None is replaced, so an explicit "polymer" stays. The result goes back
  // as the keyword's word because read_options() parses it from there.
  if (o.hetatm == vontral::Hetatm::all && reading.hetatm.is_none())
    reading.hetatm = py::str("all");
  return reading;
}

// A residue in both groups counts in each, so the two sizes can add up to more than the residues:
// {1, 2, 3, 0} gives 2 and 2.
std::pair<size_t, size_t> group_sizes(const std::vector<uint8_t>& mask) {
  size_t a = 0, b = 0;
  for (uint8_t m : mask) {
    a += m & 1;
    b += (m >> 1) & 1;
  }
  return {a, b};
}

}  // namespace vontral_python
