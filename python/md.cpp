// MDAnalysis and MDTraj objects as the library's structures (see md.hpp).

#include "md.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "values.hpp"

namespace vontral_python {

// The `extern` declaration in md.hpp gives this pointer external linkage, which a const at
// namespace scope would otherwise lack. The text is a clause without a capital or full stop,
// because md_object() puts it in parentheses and md_structure() goes on after it with "(or pass
// trajectory[k] ...)".
const char* const kFrameFunctions =
    "frame_distances(), frame_contacts() and contact_frequencies() take every frame";

MdKind md_kind(py::handle o) {
  // Whatever can be read as a file, and a Structure already made, is ruled out before the
  // attribute tests, so a path, a buffer or an object with read() stays on the file route even if
  // it also happens to carry attributes such as `atoms`.
  if (py::isinstance<Structure>(o) || py::isinstance<py::str>(o) || PyObject_CheckBuffer(o.ptr()) ||
      py::hasattr(o, "read") || py::hasattr(o, "__fspath__"))
    return MdKind::none;
  if (py::hasattr(o, "xyz") && py::hasattr(o, "topology") && py::hasattr(o, "n_frames"))
    return MdKind::mdtraj;
  // A Universe, or an AtomGroup (ResidueGroup, SegmentGroup: their .atoms).
  if (py::hasattr(o, "atoms") &&
      (py::hasattr(o, "trajectory") ||
       (py::hasattr(o, "universe") && py::hasattr(o, "resindices"))))
    return MdKind::mdanalysis;
  return MdKind::none;
}

namespace {

// The topology as the library's reading needs it: one value an atom, in the
// group's order; a vector left empty where the topology has no such data.
struct Topology {
  // `residue_index` tells residues apart and its length is the atom count; `residue_number` is
  // only the number shown, which different residues may share. The other vectors are either empty
  // or as long as `residue_index`, which as_read() checks before it indexes them.
  std::vector<int64_t> residue_index, residue_number, serial;
  std::vector<std::string> names, elements, chains, residue_names, icodes, records, altlocs;
  std::vector<double> occupancies;
  size_t atoms() const { return residue_index.size(); }
};

// A missing attribute gives an empty vector, while a None within the list becomes an empty string,
// so the values after it still line up with their atoms.
std::vector<std::string> texts(py::handle group, const char* attribute) {
  std::vector<std::string> out;
  if (!py::hasattr(group, attribute))
    return out;
  for (py::handle v : group.attr(attribute).attr("tolist")())
    out.push_back(v.is_none() ? std::string() : std::string(py::str(v)));
  return out;
}

template <class T>
std::vector<T> numbers(py::handle group, const char* attribute, const char* dtype) {
  if (!py::hasattr(group, attribute))
    return {};
  // The copy below runs from data() to data() + size(), so the values must lie in one unbroken
  // block of T: a strided view has to go through contiguous() first.
  py::array_t<T> a = contiguous<T>(as_array(group.attr(attribute), attribute), dtype);
  return std::vector<T>(a.data(), a.data() + a.size());
}

Topology mdanalysis_topology(py::handle atoms) {
  Topology t;
  t.residue_index = numbers<int64_t>(atoms, "resindices", "int64");
  // The test comes before numbers(), which answers a missing attribute with an empty vector:
  // as_read() would then complain of a count that does not match instead of naming what is absent.
  if (!py::hasattr(atoms, "resids"))
    throw py::value_error("the atoms' topology has no residue numbers (resids)");
  t.residue_number = numbers<int64_t>(atoms, "resids", "int64");
  t.serial = numbers<int64_t>(atoms, "ids", "int64");
  t.names = texts(atoms, "names");
  t.elements = texts(atoms, "elements");
  t.chains = texts(atoms, "chainIDs");
  // Segment identifiers stand in only when the topology has no chain identifiers at all. A list of
  // blank chainIDs is not empty, so it is kept and the chains stay blank.
  if (t.chains.empty())
    t.chains = texts(atoms, "segids");
  t.residue_names = texts(atoms, "resnames");
  t.icodes = texts(atoms, "icodes");
  t.records = texts(atoms, "record_types");
  t.altlocs = texts(atoms, "altLocs");
  t.occupancies = numbers<double>(atoms, "occupancies", "float64");
  return t;
}

Topology mdtraj_topology(py::handle trajectory) {
  Topology t;
  py::object residue_of_last;
  int64_t index = 0, number = 0;
  std::string chain, residue_name;
  for (py::handle atom : trajectory.attr("topology").attr("atoms")) {
    py::object residue = atom.attr("residue");
    // Residue data is fetched from Python once per run of atoms, not once per atom.
    // `residue_of_last` starts as a null object, so the first atom always fetches, and holding the
    // reference keeps the identity test sound: the address cannot be reused by another residue
    // meanwhile.
    if (!residue.is(residue_of_last)) {
      residue_of_last = residue;
      index = residue.attr("index").cast<int64_t>();
      number = residue.attr("resSeq").cast<int64_t>();
      residue_name = py::str(residue.attr("name"));
      py::object c = residue.attr("chain");
      py::object id = py::getattr(c, "chain_id", py::none());
      // A chain without an identifier is called by its index as text, so the first chain becomes
      // "0" and chains without names still stay apart.
      chain = id.is_none() ? std::string(py::str(c.attr("index"))) : std::string(py::str(id));
    }
    t.residue_index.push_back(index);
    t.residue_number.push_back(number);
    t.residue_names.push_back(residue_name);
    t.chains.push_back(chain);
    t.names.push_back(py::str(atom.attr("name")));
    py::object serial = py::getattr(atom, "serial", py::none());
    t.serial.push_back(serial.is_none() ? 0 : serial.cast<int64_t>());
    // MDTraj's element of an atom it knows none for is the virtual site.
    py::object element = atom.attr("element");
    const std::string symbol =
        element.is_none() ? std::string()
                          : std::string(py::str(py::getattr(element, "symbol", py::str(""))));
    t.elements.push_back(symbol == "VS" ? std::string() : symbol);
  }
  return t;
}

std::string trimmed(const std::string& s) {
  // Only spaces are cut. For " CA " a is 1 and b is 2, so substr(1, 2) gives "CA"; a blank or
  // empty string finds no first character and gives an empty string.
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// An element symbol as PDB files write it, in capitals ("Hg" is HG): the
// library's rules compare them so (the calcium of an atom named CA).
std::string capitals(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The topology as read_structure() gives a file: residues as runs of atoms
// of one residue (index) and record, model 1, and, as serials, each atom's
// position in the group, which select_residues() carries with the atoms it
// keeps.  A HETATM residue is in its chain's polymer where ATOM residues of
// its chain come before and after it (a modified residue inside the chain:
// the topology keeps no TER record).
vontral::Structure as_read(const Topology& t) {
  const size_t n = t.atoms();
  // Size 0 means that the topology lacks the data; any other size must equal the atom count. After
  // these checks the code below may index a vector by atom once it has seen that it is not empty.
  auto sized = [n](size_t size, const char* what) {
    if (size != 0 && size != n)
      throw py::value_error(std::string("the topology's ") + what + " do not match its atoms");
  };
  sized(t.names.size(), "names"), sized(t.elements.size(), "elements");
  sized(t.chains.size(), "chains"), sized(t.residue_names.size(), "residue names");
  sized(t.icodes.size(), "insertion codes"), sized(t.records.size(), "record types");
  sized(t.altlocs.size(), "alternate locations"), sized(t.occupancies.size(), "occupancies");
  sized(t.serial.size(), "ids");
  // Unlike the optional data, residue numbers may not be absent: an empty vector passes only for a
  // group of no atoms.
  if (t.residue_number.size() != n)
    throw py::value_error("the topology's residue numbers do not match its atoms");
  // Positions in the group are stored below as int32 serials, so a larger group could not be
  // numbered without wrapping.
  if (n > INT32_MAX)
    throw py::value_error("the group has more atoms than the library numbers");
  auto text = [](const std::vector<std::string>& v, size_t a) {
    return v.empty() ? std::string() : trimmed(v[a]);
  };
  auto letter = [&](const std::vector<std::string>& v, size_t a) {
    const std::string s = text(v, a);
    return s.empty() ? ' ' : s[0];
  };
  vontral::Structure s;
  // The coordinates are only placeholders of the right length; md_structure() fills in those of
  // the chosen atoms after the selection.
  s.x.assign(n, 0), s.y.assign(n, 0), s.z.assign(n, 0);
  for (size_t a = 0; a < n; ++a) {
    const vontral::Record record =
        text(t.records, a) == "HETATM" ? vontral::Record::hetatm : vontral::Record::atom;
    // Runs are compared with the previous atom only, so indices 0, 0, 1, 0 make three residues,
    // and one index whose record turns from ATOM to HETATM makes two. The `a == 0` test must stay
    // first: it keeps a - 1 and back() from being evaluated when nothing precedes.
    if (a == 0 || t.residue_index[a] != t.residue_index[a - 1] || record != s.records.back()) {
      const int64_t number = t.residue_number[a];
      if (number < INT32_MIN || number > INT32_MAX)
        throw py::value_error("residue number " + std::to_string(number) + " is beyond int32");
      // Only later starts are pushed here, never the 0 of the first residue, and the atom count
      // closes the list after the loop: indices 0, 0, 1 push 2 and then 3.
      if (a > 0)
        s.residue_starts.push_back(a);
      s.residue_numbers.push_back(static_cast<int32_t>(number));
      s.insertion_codes.push_back(letter(t.icodes, a));
      s.chain_ids.push_back(text(t.chains, a));
      s.residue_names.push_back(vontral::ResidueName::of(text(t.residue_names, a)));
      s.models.push_back(1);
      s.records.push_back(record);
    }
    s.atom_names.push_back(vontral::AtomName::of(text(t.names, a)));
    s.elements.push_back(vontral::Element::of(capitals(text(t.elements, a))));
    s.serials.push_back(static_cast<int32_t>(a));
    s.altlocs.push_back(letter(t.altlocs, a));
    s.occupancies.push_back(t.occupancies.empty() ? 1.0f : static_cast<float>(t.occupancies[a]));
  }
  s.residue_starts.push_back(n);
  // The first and the last ATOM residue of each chain.
  std::map<std::string, std::pair<size_t, size_t>> atom_residues;
  for (size_t r = 0; r < s.residues(); ++r)
    if (s.records[r] == vontral::Record::atom) {
      // try_emplace() inserts (r, r) at a chain's first ATOM residue and leaves an existing entry
      // alone, so `first` stays the earliest while the next line moves `second` on to the latest.
      auto [it, fresh] = atom_residues.try_emplace(s.chain_ids[r], r, r);
      it->second.second = r;
    }
  s.in_polymer.resize(s.residues());
  for (size_t r = 0; r < s.residues(); ++r) {
    auto it = atom_residues.find(s.chain_ids[r]);
    // Both comparisons are strict and look at the residue's own chain. With ATOM, HETATM, ATOM,
    // HETATM in one chain the range is 0 to 2: residue 1 is in the polymer, residue 3 is not.
    s.in_polymer[r] = s.records[r] == vontral::Record::atom ||
                      (it != atom_residues.end() && it->second.first < r && r < it->second.second);
  }
  s.model_numbers = {1};
  return s;
}

}  // namespace

Md md_object(py::object o, MdKind kind, const Reading& reading) {
  if (reading.model != 0)
    throw py::value_error("model chooses within a file: the frames of a trajectory are no "
                          "models (" + std::string(kFrameFunctions) + ")");
  vontral::ReadOptions options = read_options(reading);
  if (options.atoms == vontral::Atoms::heavy)
    options.atoms = vontral::Atoms::nonhydrogen;
  Md md;
  md.kind = kind;
  Topology t;
  if (kind == MdKind::mdanalysis) {
    md.atoms = o.attr("atoms");
    // md_kind() also accepts groups that have no `trajectory` of their own, so it is reached
    // through the universe, which works for a Universe and for its groups alike.
    md.trajectory = md.atoms.attr("universe").attr("trajectory");
    t = mdanalysis_topology(md.atoms);
  } else {
    md.atoms = o;
    t = mdtraj_topology(o);
  }
  const vontral::Structure all = as_read(t);
  if (!vontral::select_residues(all, options, md.layout))
    throw py::value_error("no atoms are left to compute on (atoms='all' keeps the hydrogens)");
  // The serials were the atoms' positions in the group: the topology's own.
  md.kept.resize(md.layout.atoms());
  // Each position must be saved in `kept` before its serial is overwritten, since gather() later
  // picks the rows of a frame by it. An id that is missing or does not fit int32 becomes 0.
  for (size_t k = 0; k < md.kept.size(); ++k) {
    const int32_t at = md.layout.serials[k];
    md.kept[k] = at;
    const int64_t id = t.serial.empty() ? 0 : t.serial[static_cast<size_t>(at)];
    md.layout.serials[k] = id < INT32_MIN || id > INT32_MAX ? 0 : static_cast<int32_t>(id);
  }
  return md;
}

vontral::Structure md_structure(py::object o, MdKind kind, const Reading& reading) {
  if (kind == MdKind::mdtraj) {
    const int64_t frames = o.attr("n_frames").cast<int64_t>();
    if (frames != 1)
      throw py::value_error("the trajectory has " + std::to_string(frames) +
                            " frames, not one: " + kFrameFunctions +
                            " (or pass trajectory[k] for frame k)");
  }
  Md md = md_object(o, kind, reading);
  vontral::Structure& s = md.layout;
  std::vector<float> xyz(3 * md.kept.size());
  if (kind == MdKind::mdanalysis)
    gather(md.atoms.attr("positions"), md.kept, 1, xyz.data());
  else
    gather(o.attr("xyz").attr("__getitem__")(0), md.kept, 10, xyz.data());
  for (size_t a = 0; a < s.atoms(); ++a) {
    s.x[a] = xyz[3 * a];
    s.y[a] = xyz[3 * a + 1];
    s.z[a] = xyz[3 * a + 2];
  }
  // MDAnalysis's dimensions are a cell as a file gives it; MDTraj's box is
  // its vectors, which box=True takes from the trajectory itself.
  if (kind == MdKind::mdanalysis) {
    py::object dims = md.atoms.attr("dimensions");
    if (!dims.is_none()) {
      py::array_t<double> d = contiguous<double>(as_array(dims, "dimensions"), "float64");
      // Dimensions of another length are passed over, and the cell is set only when it is known
      // and its lengths are finite: one NaN or infinite length makes the sum non-finite.
      if (d.size() == 6) {
        const double* v = d.data();
        vontral::Cell cell{v[0], v[1], v[2], v[3], v[4], v[5]};
        if (cell.known() && std::isfinite(cell.a + cell.b + cell.c))
          s.cell = cell;
      }
    }
  }
  // `layout` is a member of a local, which a plain return would copy; the move hands over its
  // vectors instead.
  return std::move(md.layout);
}

void gather(py::handle frame, const std::vector<int64_t>& kept, double scale, float* out) {
  // ensure() returns an empty handle and clears Python's error when the conversion fails, so `!a`
  // has to be tested before the shape is looked at.
  auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(frame);
  if (!a || a.ndim() != 2 || a.shape(1) != 3)
    throw py::value_error("the positions of a frame must have the shape (atoms, 3)");
  const float* p = a.data();
  const int64_t n = a.shape(0);
  for (size_t k = 0; k < kept.size(); ++k) {
    const int64_t at = kept[k];
    // The bound is tested for the chosen atoms only, so a frame with more atoms than the topology
    // passes. Rows are packed in the order of `kept`: with kept[1] = 4, out[3] to out[5] come from
    // p[12] to p[14].
    if (at >= n)
      throw py::value_error("a frame has fewer atoms than the topology");
    for (int c = 0; c < 3; ++c)
      out[3 * k + c] = scale == 1 ? p[3 * at + c]
                                  : static_cast<float>(static_cast<double>(p[3 * at + c]) * scale);
  }
}

}  // namespace vontral_python
