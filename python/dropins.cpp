// The MD libraries' drop-ins (see dropins.hpp).

#include "dropins.hpp"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boxes.hpp"
#include "docs.hpp"
#include "frames.hpp"
#include "keywords.hpp"
#include "md.hpp"
#include "values.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace {

// Number of entries in the condensed list of distances between n residues, the pairs u < v: 4
// residues give 6, and 0 or 1 residue gives none. It sizes PairWork's buffers.
size_t pair_count(size_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// Folds ASCII letters alone, so the result doesn't depend on the locale and the bytes of other
// characters pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A layout of residues made of chosen atoms: the residues' chains and
// numbers, and each atom's place in the frames' positions.  The
// coordinates are the first frame's once the frames are read; the layout's
// own are zero.
struct Layout {
  // atoms, chains and numbers run in parallel, one entry a residue, and add() keeps their lengths
  // equal. A residue may be added with no atoms and filled afterwards through this list, as
  // groups_of() does.
  std::vector<std::vector<int64_t>> atoms;  // one list a residue, the atoms' places
  std::vector<std::string> chains;
  std::vector<int32_t> numbers;

  void add(std::vector<int64_t> residue_atoms, std::string chain, int32_t number) {
    atoms.push_back(std::move(residue_atoms));
    chains.push_back(std::move(chain));
    numbers.push_back(number);
  }
  // The structure and the places of its atoms in order.
  vontral::Structure structure(std::vector<int64_t>& kept) const {
    vontral::Structure s;
    // The caller's list is replaced, not extended. Entry k of kept is the place of the structure's
    // atom k, so the list and the structure belong together.
    kept.clear();
    for (size_t r = 0; r < atoms.size(); ++r) {
      // Pushes the start of each residue after the first, and the total follows the loop: residues
      // of 2 and 3 atoms push 2, then 5. The first residue's own start isn't pushed, so this
      // relies on a new Structure already holding it, as does the index residue_starts[residues_a]
      // in reference_of().
      if (r > 0)
        s.residue_starts.push_back(kept.size());
      kept.insert(kept.end(), atoms[r].begin(), atoms[r].end());
    }
    s.residue_starts.push_back(kept.size());
    // na sizes the arrays with one entry an atom, nr those with one entry a residue.
    const size_t na = kept.size(), nr = atoms.size();
    s.x.assign(na, 0), s.y.assign(na, 0), s.z.assign(na, 0);
    // Names and elements stay blank: the layout tells only how atoms group into residues. Any
    // choice by name or element has to be made before, as members() does.
    s.atom_names.assign(na, {});
    s.elements.assign(na, {});
    s.serials.assign(na, 0);
    s.altlocs.assign(na, ' ');
    s.occupancies.assign(na, 1.0f);
    s.residue_numbers = numbers;
    s.insertion_codes.assign(nr, ' ');
    s.chain_ids = chains;
    s.residue_names.assign(nr, {});
    s.models.assign(nr, 1);
    s.records.assign(nr, vontral::Record::atom);
    s.model_numbers = {1};
    return s;
  }
};

// ---- mdtraj.compute_contacts() ----

// A residue of an MDTraj topology, as compute_contacts() looks at it.
struct MdtrajResidue {
  int64_t chain;
  std::string name;
  bool protein;
  // names and hydrogen run parallel to this list, so one k selects the same atom in all three.
  std::vector<int64_t> atoms;  // indices
  std::vector<std::string> names;
  std::vector<uint8_t> hydrogen;  // MDTraj's element.hydrogen (not deuterium)
};

// Copies what the schemes need out of the Python topology once, so the later steps work on plain
// C++ data. A residue's position in the result is the index that the contact pairs use.
std::vector<MdtrajResidue> mdtraj_residues(py::handle topology) {
  std::vector<MdtrajResidue> out;
  for (py::handle residue : topology.attr("residues")) {
    MdtrajResidue r;
    r.chain = residue.attr("chain").attr("index").cast<int64_t>();
    r.name = py::str(residue.attr("name"));
    r.protein = residue.attr("is_protein").cast<bool>();
    for (py::handle atom : residue.attr("atoms")) {
      r.atoms.push_back(atom.attr("index").cast<int64_t>());
      r.names.push_back(py::str(atom.attr("name")));
      // An atom whose element is None, or whose element has no symbol, counts as not hydrogen, so
      // the heavy schemes keep it.
      py::object element = atom.attr("element");
      // Element symbols are unique in MDTraj's table: "H" is hydrogen.
      r.hydrogen.push_back(!element.is_none() &&
                           py::str(py::getattr(element, "symbol", py::str(""))).cast<std::string>() ==
                               "H");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Goes by the atom name in either case, whatever is_protein says.
bool has_ca(const MdtrajResidue& r) {
  return std::any_of(r.names.begin(), r.names.end(),
                     [](const std::string& n) { return lower(n) == "ca"; });
}

// MDTraj's Atom.is_sidechain.
bool sidechain(const MdtrajResidue& r, size_t k) {
  // The names are compared with their case, unlike the CA tests that go through lower(). HA is
  // listed but HA2 and HA3 are not, so these two count as sidechain atoms.
  static const char* const backbone[] = {"C", "CA", "N", "O", "HA", "H"};
  // A residue that isn't protein has no sidechain atoms here. Both sidechain schemes then leave
  // its member list empty, and compute_contacts() raises if a pair asks for it.
  if (!r.protein)
    return false;
  return std::none_of(std::begin(backbone), std::end(backbone),
                      [&](const char* b) { return r.names[k] == b; });
}

enum class Scheme { ca, closest, closest_heavy, sidechain, sidechain_heavy };

// Accepts any case, so "CA" and "Closest-Heavy" work, and raises ValueError for other words; what
// comes back is one of the five schemes that members() switches on.
Scheme scheme_of(const std::string& given) {
  const std::string s = lower(given);
  if (s == "ca")
    return Scheme::ca;
  if (s == "closest")
    return Scheme::closest;
  if (s == "closest-heavy")
    return Scheme::closest_heavy;
  if (s == "sidechain")
    return Scheme::sidechain;
  if (s == "sidechain-heavy")
    return Scheme::sidechain_heavy;
  throw py::value_error(
      "scheme must be one of [ca, closest, closest-heavy, sidechain, sidechain-heavy]");
}

// The atoms of residue `r` that `scheme` measures.
std::vector<int64_t> members(const MdtrajResidue& r, Scheme scheme) {
  // Keeps the residue's own atom order and may come back empty. The caller decides whether that
  // means a skipped pair or an error.
  std::vector<int64_t> out;
  for (size_t k = 0; k < r.atoms.size(); ++k) {
    bool in = false;
    switch (scheme) {
      case Scheme::ca: in = lower(r.names[k]) == "ca"; break;
      case Scheme::closest: in = true; break;
      case Scheme::closest_heavy: in = !r.hydrogen[k]; break;
      case Scheme::sidechain: in = sidechain(r, k); break;
      // Glycine keeps its sidechain hydrogens, as it would otherwise have nothing to measure: from
      // N, CA, C, O, H, HA2 and HA3 it yields HA2 and HA3. An alanine with CB, HB1, HB2 and HB3
      // yields CB.
      case Scheme::sidechain_heavy:
        in = sidechain(r, k) && (r.name == "GLY" || !r.hydrogen[k]);
        break;
    }
    if (in)
      out.push_back(r.atoms[k]);
  }
  return out;
}

void warn(const std::string& text) {
  // A nonzero return means that Python's warning filters turned the warning into an exception.
  // That exception is already set, so it must be thrown on, not dropped.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
    throw py::error_already_set();
}

// contacts="all": residues i < j of one chain at least 3 apart in the
// topology's order, with ignore_nonprotein only those with an atom named CA.
std::vector<std::pair<int64_t, int64_t>> all_pairs(const std::vector<MdtrajResidue>& residues,
                                                   bool ignore_nonprotein) {
  // Worked out once a residue, because the pair loop below reads each flag many times.
  std::vector<uint8_t> kept(residues.size());
  for (size_t r = 0; r < residues.size(); ++r)
    kept[r] = !ignore_nonprotein || has_ca(residues[r]);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (size_t i = 0; i < residues.size(); ++i) {
    if (!kept[i])
      continue;
    // The gap counts positions in the whole topology, residues that aren't kept included. A chain
    // of five kept residues gives 0-3, 0-4 and 1-4.
    for (size_t j = i + 3; j < residues.size(); ++j)
      if (kept[j] && residues[i].chain == residues[j].chain)
        pairs.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(j));
  }
  // Raises instead of returning an empty list, unlike given_pairs(), which accepts an array of no
  // rows.
  if (pairs.empty())
    throw py::value_error("No acceptable residue pairs found");
  return pairs;
}

std::vector<std::pair<int64_t, int64_t>> given_pairs(py::handle contacts, size_t residues) {
  // Turns the caller's array into index pairs, keeping their order, their duplicates and the order
  // within each pair, since the output columns follow them. A residue paired with itself is
  // allowed.
  py::array a = as_array(contacts, "contacts");
  if (a.ndim() != 2 || a.shape(1) != 2)
    throw py::value_error("contacts must be 'all' or an array of residue index pairs, of shape "
                          "(n_pairs, 2)");
  // The elements are read below as p[2 * k] and p[2 * k + 1], which needs rows packed one after
  // the other.
  py::array_t<int64_t> v = contiguous<int64_t>(a, "int64");
  std::vector<std::pair<int64_t, int64_t>> pairs;
  const int64_t* p = v.data();
  for (py::ssize_t k = 0; k < v.shape(0); ++k) {
    const int64_t i = p[2 * k], j = p[2 * k + 1];
    // Negative indices are refused, not counted from the end as Python would. Passing this test is
    // what lets compute_contacts() index its tables with i and j unchecked.
    if (i < 0 || j < 0 || static_cast<size_t>(i) >= residues || static_cast<size_t>(j) >= residues)
      throw py::value_error("contacts requests a residue that is not in the permitted range");
    pairs.emplace_back(i, j);
  }
  return pairs;
}

// Each frame's pair distances, then the pairs asked for as float32
// nanometres, one row a frame.
class PairWork : public FrameWork {
public:
  // where[p]: pair p's place in the layout's condensed distances, -1 for a
  // residue with itself (distance 0).
  PairWork(std::vector<int64_t> where, size_t residues)
      : where_(std::move(where)), residues_(residues) {}
  void begin(const vontral::Structure&, size_t frames, unsigned workers) override {
    // One row a frame, one column a requested pair. The raw pointer is taken here, once, so that
    // compute() can write its row without going through the Python object.
    out = py::array_t<float>({static_cast<py::ssize_t>(frames),
                              static_cast<py::ssize_t>(where_.size())});
    data_ = out.mutable_data();
    // Each worker gets its own scratch list, so workers computing different frames don't overwrite
    // each other's distances.
    buffers_.assign(workers, std::vector<double>(pair_count(residues_)));
  }
  void compute(size_t frame, unsigned worker, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    std::vector<double>& d = buffers_[worker];
    // Computes the distances of all the layout's residue pairs, requested or not; the loop below
    // then picks those asked for. That is why the layout holds just the residues that occur in
    // some pair.
    vontral::pair_distances(s, std::span<double>(d), options);
    // A row belongs to one frame, so workers on different frames write to separate parts of the
    // output.
    float* row = data_ + frame * where_.size();
    for (size_t p = 0; p < where_.size(); ++p)
      row[p] = where_[p] < 0 ? 0.0f : static_cast<float>(d[static_cast<size_t>(where_[p])] / 10);
  }
  py::array_t<float> out;

private:
  std::vector<int64_t> where_;
  // Must equal the residue count of the layout given to run_frames(), since the buffers are sized
  // from it and where_ indexes into them.
  size_t residues_;
  // Points into out's memory, so out must not be replaced or resized while frames are being
  // computed.
  float* data_ = nullptr;
  std::vector<std::vector<double>> buffers_;
};

// The pairs as an (n, 2) array, returned beside the distances so that row p names column p. No
// pairs still give the shape (0, 2).
py::array_t<int64_t> pair_array(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  py::array_t<int64_t> a({static_cast<py::ssize_t>(pairs.size()), py::ssize_t(2)});
  int64_t* p = a.mutable_data();
  for (size_t k = 0; k < pairs.size(); ++k)
    p[2 * k] = pairs[k].first, p[2 * k + 1] = pairs[k].second;
  return a;
}

// Runs in four steps: choose the residue pairs, choose each residue's atoms under the scheme,
// build a layout of just the residues in use, and let run_frames() drive a PairWork over the
// frames. Argument errors are raised before any frame is read.
py::tuple compute_contacts(const Arguments& a) {
  py::object traj = a.get("traj");
  if (md_kind(traj) != MdKind::mdtraj)
    throw py::type_error("compute_contacts() takes an MDTraj Trajectory, not " +
                         std::string(py::str(py::type::of(traj).attr("__name__"))));
  py::object topology = traj.attr("topology");
  if (topology.is_none())
    throw py::value_error("contact calculation requires a topology");
  const std::vector<MdtrajResidue> residues = mdtraj_residues(topology);
  const bool ignore_nonprotein = a.flag("ignore_nonprotein");
  const bool periodic = a.flag("periodic");
  const bool soft_min = a.flag("soft_min");
  a.real("soft_min_beta");  // a number, as MDTraj takes it

  py::object contacts = a.get("contacts");
  // Any string is taken as a specifier and must spell "all"; anything else is read as an array of
  // pairs.
  const bool all = py::isinstance<py::str>(contacts);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  if (all) {
    const std::string word = lower(contacts.cast<std::string>());
    if (word != "all")
      throw py::value_error("(" + word + ") is not a valid contacts specifier");
    pairs = all_pairs(residues, ignore_nonprotein);
  } else {
    pairs = given_pairs(contacts, residues.size());
  }
  const Scheme scheme = scheme_of(a.text("scheme"));

  // Indexed by topology residue, not by place in the layout, which doesn't exist yet.
  std::vector<std::vector<int64_t>> membership(residues.size());
  for (size_t r = 0; r < residues.size(); ++r)
    membership[r] = members(residues[r], scheme);
  if (scheme == Scheme::ca) {
    if (soft_min)
      warn("The soft_min=True option with scheme=ca gives the same results as soft_min=False");
    // Pairs that lack a CA are dropped here, before the layout is built, so a residue without one
    // never reaches the empty-residue error further down. The pair array returned at the end is
    // this shortened list.
    std::vector<std::pair<int64_t, int64_t>> kept;
    for (const auto& [i, j] : pairs) {
      const size_t ni = membership[i].size(), nj = membership[j].size();
      if (ni == 1 && nj == 1) {
        kept.emplace_back(i, j);
      } else if (ni == 0 || nj == 0) {
        if (!all)
          warn("Ignoring contacts pair " + std::to_string(i) + "-" + std::to_string(j) +
               ". No alpha carbon.");
      } else {
        throw py::value_error("More than 1 alpha carbon detected in residue " +
                              std::to_string(i) + " or " + std::to_string(j));
      }
    }
    pairs = std::move(kept);
  } else {
    if (soft_min)
      throw py::value_error("soft_min=True needs the distance of every atom pair, and vontral "
                            "computes each residue pair's minimum only: use "
                            "mdtraj.compute_contacts() for the soft minimum");
    // Looks at the whole topology, so the warning appears even if no requested pair holds a
    // glycine.
    if (scheme == Scheme::sidechain_heavy &&
        std::any_of(residues.begin(), residues.end(),
                    [](const MdtrajResidue& r) { return r.name == "GLY"; }))
      warn("selected topology includes at least one glycine residue, which has no heavy atoms "
           "in its sidechain. The distances involving glycine residues will be computed using "
           "the sidechain hydrogen instead.");
  }

  // The residues of the pairs, in the topology's order, each of its atoms
  // under the scheme.
  std::vector<int64_t> place(residues.size(), -1);
  // Marks the residues in use: -1 means unused, and the 0 is a mere flag until the loop below
  // replaces it with the residue's place in the layout.
  for (const auto& [i, j] : pairs)
    place[i] = place[j] = 0;
  Layout layout;
  for (size_t r = 0; r < residues.size(); ++r) {
    if (place[r] < 0)
      continue;
    // Only residues in use are tested, so one with no atom under the scheme does no harm unless a
    // pair needs it.
    if (membership[r].empty())
      throw py::value_error("residue " + std::to_string(r) + " (" + residues[r].name +
                            ") has no atom under the scheme '" + a.text("scheme") +
                            "': its distances are undefined");
    // Read before add(), the size is the index the new residue is about to get. If residues 2, 5
    // and 9 are in use, they get the places 0, 1 and 2.
    place[r] = static_cast<int64_t>(layout.atoms.size());
    layout.add(membership[r], std::to_string(residues[r].chain),
               static_cast<int32_t>(std::min<size_t>(r, INT32_MAX)));
  }
  const size_t n = layout.atoms.size();
  std::vector<int64_t> where;
  where.reserve(pairs.size());
  for (const auto& [i, j] : pairs) {
    size_t u = static_cast<size_t>(place[i]), v = static_cast<size_t>(place[j]);
    // The condensed list has no entry for a residue with itself, so -1 tells PairWork to write 0.
    if (u == v) {
      where.push_back(-1);
      continue;
    }
    // The list holds only u < v, and a distance is the same both ways. Row u starts at n * u - u *
    // (u + 1) / 2 and v sits v - u - 1 further on: with n = 4, the pair (1, 3) gives 4 - 1 + 1 =
    // 4, the fifth of 01, 02, 03, 12, 13, 23.
    if (u > v)
      std::swap(u, v);
    where.push_back(static_cast<int64_t>(n * u - u * (u + 1) / 2 + v - u - 1));
  }

  const py::ssize_t frames = traj.attr("n_frames").cast<py::ssize_t>();
  // One of the two dimensions is zero here, so the array has no elements to fill, yet its shape
  // still tells the frames and pairs.
  if (pairs.empty() || frames == 0)
    return py::make_tuple(py::array_t<float>({frames, static_cast<py::ssize_t>(pairs.size())}),
                          pair_array(pairs));
  auto md = std::make_shared<Md>();
  md->kind = MdKind::mdtraj;
  md->atoms = traj;
  // Also fills md->kept, which maps the layout's atoms to the trajectory's atom indices; the two
  // must come from the same call.
  md->layout = layout.structure(md->kept);
  FrameCall call;
  call.md = md;
  call.range = frame_range(py::none(), py::none(), py::none());
  call.threads = threads_of(a.get("threads"));
  call.progress = a.get("progress");
  // MDTraj's minimum image: where the trajectory has unit cells.
  call.box = py::bool_(periodic && !traj.attr("unitcell_vectors").is_none());
  // where is moved away and must not be read after this; n is the residue count of the layout
  // built above.
  PairWork work(std::move(where), n);
  // Minimum distances involve no radius, so NAN goes where fractions() passes its cutoff.
  run_frames(call, NAN, {}, work);
  return py::make_tuple(work.out, pair_array(pairs));
}

// ---- analysis.Contacts ----

// Two MDAnalysis atom groups as residues: each group's atoms grouped by
// residue in the order of their first atoms, group a's residues (chain "A")
// before group b's (chain "B").  The places are the atoms' universe
// indices (universe) or their positions in their group (local).
struct Groups {
  // Both layouts hold the same residues in the same order and differ only in how they number the
  // atoms, so one residue index serves both.
  Layout universe, local;
  // Residues below this index are group a's, the rest group b's.
  size_t residues_a = 0;
};

Groups groups_of(py::handle a, py::handle b) {
  Groups g;
  for (auto [group, chain] : {std::pair{a, "A"}, std::pair{b, "B"}}) {
    py::array_t<int64_t> ix = contiguous<int64_t>(as_array(group.attr("indices"), "indices"),
                                                  "int64");
    py::array_t<int64_t> res = contiguous<int64_t>(
        as_array(group.attr("resindices"), "resindices"), "int64");
    py::array_t<int64_t> ids = contiguous<int64_t>(as_array(group.attr("resids"), "resids"),
                                                   "int64");
    // A fresh map for each group, so a residue with atoms in both groups becomes two residues, one
    // in chain A and one in chain B.
    std::unordered_map<int64_t, size_t> slot;
    const size_t first = g.universe.atoms.size();
    for (py::ssize_t k = 0; k < ix.shape(0); ++k) {
      // Looks up the atom's residue and gives it the next index if it is new. Atoms with
      // resindices 7, 7, 3, 7 form a residue of atoms 0, 1 and 3, then a residue of atom 2, so a
      // residue's atoms needn't be adjacent in the group.
      auto [it, fresh] = slot.try_emplace(res.at(k), g.universe.atoms.size());
      if (fresh) {
        const int64_t id = ids.at(k);
        // A resid outside the int32 range becomes 0 instead of wrapping to some other number.
        const int32_t number = id < INT32_MIN || id > INT32_MAX ? 0 : static_cast<int32_t>(id);
        g.universe.add({}, chain, number);
        g.local.add({}, chain, number);
      }
      g.universe.atoms[it->second].push_back(ix.at(k));
      g.local.atoms[it->second].push_back(k);
    }
    // An empty group raises here, so residues_a is nonzero once group a is done. The test below
    // relies on that to leave the count alone when group b comes round.
    if (g.universe.atoms.size() == first)
      throw py::value_error("a selection of Contacts holds no atoms");
    if (g.residues_a == 0)
      g.residues_a = g.universe.atoms.size();
  }
  return g;
}

// The reference of a pair of groups at their current positions, laid out
// as groups_of() lays out the selections.
vontral::Structure reference_of(py::handle a, py::handle b) {
  const Groups g = groups_of(a, b);
  std::vector<int64_t> local;
  vontral::Structure s = g.local.structure(local);
  // The first atom of the first residue of group b, so also the number of atoms taken from group
  // a.
  const size_t atoms_a = s.residue_starts[g.residues_a];
  std::vector<float> xyz(3 * local.size());
  // Local places count from 0 within each group, so the list must be split and each part looked up
  // in its own group's positions.
  const std::vector<int64_t> first(local.begin(), local.begin() + static_cast<ptrdiff_t>(atoms_a));
  const std::vector<int64_t> second(local.begin() + static_cast<ptrdiff_t>(atoms_a), local.end());
  gather(a.attr("positions"), first, 1, xyz.data());
  gather(b.attr("positions"), second, 1, xyz.data() + 3 * atoms_a);
  // From x, y, z interleaved by atom to the structure's three separate arrays.
  for (size_t k = 0; k < local.size(); ++k)
    s.x[k] = xyz[3 * k], s.y[k] = xyz[3 * k + 1], s.z[k] = xyz[3 * k + 2];
  return s;
}

class FractionsWork : public FrameWork {
public:
  explicit FractionsWork(const std::vector<vontral::NativeContacts>& native) : native_(native) {}
  void begin(const vontral::Structure&, size_t frames, unsigned) override {
    // One row a frame, one column a reference. No scratch is needed, so the worker count goes
    // unused.
    q = py::array_t<double>({static_cast<py::ssize_t>(frames),
                             static_cast<py::ssize_t>(native_.size())});
    out_ = q.mutable_data();
  }
  void compute(size_t frame, unsigned, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    // Each value goes to its own slot, row frame and column k, so frames can be computed in any
    // order.
    for (size_t k = 0; k < native_.size(); ++k)
      out_[frame * native_.size() + k] = native_[k].fraction(s, options);
  }
  py::array_t<double> q;

private:
  // Held by reference: the caller's vector must outlive this object and must not change while
  // frames are computed.
  const std::vector<vontral::NativeContacts>& native_;
  double* out_ = nullptr;
};

// Q of every frame of universe.trajectory[start:stop:step] for the groups
// a and b against each reference pair: (frames, references) float64.
py::array_t<double> fractions(py::object universe, py::object a, py::object b,
                              py::list references, const std::string& method, double radius,
                              double beta, double lambda_constant, bool pbc, py::object start,
                              py::object stop, py::object step, py::object threads,
                              py::object progress) {
  // The defaults are overwritten below with the method, beta and lambda_constant given; every
  // reference is built from these same options.
  vontral::NativeOptions native;
  if (method == "hard_cut")
    native.method = vontral::NativeMethod::hard_cut;
  else if (method == "radius_cut")
    native.method = vontral::NativeMethod::radius_cut;
  else if (method == "soft_cut")
    native.method = vontral::NativeMethod::soft_cut;
  else
    throw py::value_error("method must be one of 'hard_cut', 'soft_cut', 'radius_cut'");
  native.beta = beta;
  native.lambda_constant = lambda_constant;
  if (!std::isfinite(beta) || !std::isfinite(lambda_constant))
    throw py::value_error("beta and lambda_constant must be finite");
  Pairs across;
  across.interchain = true;  // chain A (group a) against chain B (group b) only
  const vontral::ReportOptions options = contact_options(radius, across);

  const Groups groups = groups_of(a, b);
  std::vector<vontral::NativeContacts> natives;
  for (py::handle pair : references) {
    py::object ra = pair.attr("__getitem__")(0), rb = pair.attr("__getitem__")(1);
    // Reads the reference groups' positions as they stand now. This happens before run_frames()
    // goes through the trajectory, so a group of the same universe is taken at the frame where the
    // caller left it.
    vontral::Structure ref = reference_of(ra, rb);
    const size_t ref_a = static_cast<size_t>(
        std::count(ref.chain_ids.begin(), ref.chain_ids.end(), std::string("A")));
    // Residues are matched by order alone, so only the two counts can be compared. Equal totals
    // aren't enough: 3 and 5 against 4 and 4 would pair residues of different groups.
    if (ref_a != groups.residues_a || ref.residues() != groups.universe.atoms.size())
      throw py::value_error(
          "the reference groups have " + std::to_string(ref_a) + " and " +
          std::to_string(ref.residues() - ref_a) + " residues, the selections " +
          std::to_string(groups.residues_a) + " and " +
          std::to_string(groups.universe.atoms.size() - groups.residues_a) +
          ": residue k of a reference group must be residue k of its selection");
    // A copy for each reference, so that one reference's box doesn't carry over to the next.
    vontral::ReportOptions o = options;
    // The box comes from the reference's own universe, which may differ from the one analysed.
    // Without dimensions, the reference is measured without a box even if pbc is set.
    py::object dimensions = ra.attr("universe").attr("dimensions");
    if (pbc && !dimensions.is_none()) {
      py::array_t<double> d = contiguous<double>(as_array(dimensions, "dimensions"), "float64");
      if (d.size() != 6)
        throw py::value_error("the reference's dimensions must be 6 numbers");
      o.box = make_box(d.data(), BoxForm::cell, 1, -1);
      check_cutoff(*o.box, radius, -1);
    }
    // Nothing after this line in the loop body touches Python. Being declared last, the guard is
    // destroyed first, so the GIL is held again before dimensions, ra and rb drop their
    // references.
    py::gil_scoped_release nogil;
    natives.emplace_back(ref, o, native);
  }

  auto md = std::make_shared<Md>();
  md->kind = MdKind::mdanalysis;
  md->atoms = universe.attr("atoms");
  md->trajectory = universe.attr("trajectory");
  // Uses the universe layout because md->atoms is the whole universe; the local places would pick
  // the wrong atoms.
  md->layout = groups.universe.structure(md->kept);
  FrameCall call;
  call.md = md;
  call.range = frame_range(start, stop, step);
  call.threads = threads_of(threads);
  call.progress = progress;
  // Whether the frames have a box is judged from the current timestep, once for the whole run.
  call.box = py::bool_(pbc && !md->trajectory.attr("ts").attr("dimensions").is_none());
  FractionsWork work(natives);
  // The radius enters the options of every reference, whatever the method, but for soft_cut it
  // isn't passed on as a cutoff for the frames.
  const double cutoff = native.method == vontral::NativeMethod::soft_cut ? NAN : radius;
  const size_t frames = run_frames(call, cutoff, {}, work);
  // If run_frames() reports another number of frames than begin() made room for, the array is cut
  // to that number. Frames are the first dimension, so the rows kept stay where they are.
  // Contacts.run() trims its frame numbers to the length of this array in turn.
  if (static_cast<size_t>(work.q.shape(0)) != frames)
    work.q.resize({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(natives.size())});
  return work.q;
}

// The class Contacts of the submodule analysis, run in its namespace at
// import: MDAnalysis's interface (its arguments, results.timeseries, run()
// returning the analysis) over _fractions(), which computes.
constexpr char kContactsSource[] = R"py(
import warnings as _warnings

import numpy as _np


class Results(dict):
    """A dict whose keys are also attributes, as MDAnalysis's Results."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("'Results' object has no attribute %r" % name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __dir__(self):
        return sorted(set(self.keys()) | set(dir(dict)))


_STATIC = ("selection must be either string or a static AtomGroup. Updating AtomGroups are "
           "not supported.")


def _group(u, select):
    if isinstance(select, str):
        return u.select_atoms(select)
    if type(select).__name__ == "UpdatingAtomGroup":
        raise TypeError(_STATIC)
    if hasattr(select, "positions") and hasattr(select, "resindices"):
        return select
    raise TypeError(_STATIC)


_METHOD_KEYWORDS = {"hard_cut": (), "radius_cut": (), "soft_cut": ("beta", "lambda_constant")}


class Contacts:
    __doc__ = _CONTACTS_DOC

    def __init__(self, u, select, refgroup, method="hard_cut", radius=4.5, pbc=True,
                 kwargs=None, **basekwargs):
        for name in basekwargs:
            if name != "verbose":
                raise TypeError("Contacts() got an unexpected keyword argument %r" % name)
        if callable(method):
            raise ValueError("method: a function of the atom distances has no place here, "
                             "where Q is computed from residue distances; use 'hard_cut', "
                             "'soft_cut' or 'radius_cut'")
        if method not in _METHOD_KEYWORDS:
            raise ValueError("method must be one of 'hard_cut', 'soft_cut', 'radius_cut', "
                             "not %r" % (method,))
        keywords = dict(kwargs or {})
        for name in keywords:
            if name not in _METHOD_KEYWORDS[method]:
                raise TypeError("method %r takes no argument %r" % (method, name))
        self.u = u
        self.method = method
        self.fraction_kwargs = keywords
        self.radius = float(radius)
        self.pbc = bool(pbc)
        self.select = select
        self.grA, self.grB = (_group(u, s) for s in select)
        if hasattr(refgroup[0], "positions"):
            self.refgroups = [tuple(refgroup)]
        else:
            self.refgroups = [tuple(pair) for pair in refgroup]
        self._verbose = bool(basekwargs.get("verbose", False))
        self.results = Results()
        self.frames = _np.empty(0, dtype=_np.int64)
        self.n_frames = 0

    def run(self, start=None, stop=None, step=None, frames=None, verbose=None, *,
            threads=None, progress=None):
        if frames is not None:
            raise ValueError("frames=: Contacts.run() takes a slice of the trajectory, "
                             "start, stop and step")
        verbose = self._verbose if verbose is None else verbose
        bar = progress
        if bar is None and verbose:
            try:
                import tqdm
            except ImportError:
                tqdm = None
            if tqdm is not None:
                total = len(range(*slice(start, stop, step).indices(len(self.u.trajectory))))
                bar = tqdm.tqdm(total=total)
        try:
            q = _fractions(self.u, self.grA, self.grB, self.refgroups, self.method,
                           self.radius, float(self.fraction_kwargs.get("beta", 5.0)),
                           float(self.fraction_kwargs.get("lambda_constant", 1.8)), self.pbc,
                           start, stop, step, threads, bar)
        finally:
            if bar is not None and bar is not progress:
                bar.close()
        numbers = _np.arange(len(self.u.trajectory))[start:stop:step][:len(q)]
        self.frames = numbers
        self.n_frames = len(numbers)
        self.results.timeseries = _np.column_stack([numbers.astype(_np.float64), q])
        return self

    run.__doc__ = _RUN_DOC

    @property
    def timeseries(self):
        """Alias of results.timeseries (deprecated in MDAnalysis 2.0.0)."""
        _warnings.warn("The `timeseries` attribute was deprecated in MDAnalysis 2.0.0 and will "
                       "be removed in MDAnalysis 3.0.0. Please use `results.timeseries` "
                       "instead", DeprecationWarning)
        return self.results.timeseries
)py";

// ---- binding ----

// A submodule `name` of `m`, in sys.modules as "vontral.NAME".
py::module_ submodule(py::module_& m, const char* name, const char* doc) {
  py::module_ sub = m.def_submodule(name, doc);
  // def_submodule() makes the module an attribute of m; the entry in sys.modules is what lets
  // "import vontral.NAME" find it, as no file of that name has to exist.
  py::module_::import("sys").attr("modules")[py::str(std::string("vontral.") + name)] = sub;
  return sub;
}

}  // namespace

void bind_dropins(py::module_& m) {
  py::options options;
  // Holds until options goes out of scope at the end of this function. The docstrings carry their
  // own signature text, and pybind11 would otherwise put a generic (*args, **kwargs) line in
  // front.
  options.disable_function_signatures();

  py::module_ md = submodule(m, "mdtraj", kMdtrajModuleDoc);
  // Shared because the lambda below keeps a copy: the signature must live as long as the Python
  // function, well past the end of this call.
  auto signature = std::make_shared<const Signature>(Signature(
      "compute_contacts",
      {{positional("traj", "mdtraj.Trajectory"), positional("contacts", "object", py::str("all")),
        positional("scheme", "str", py::str("closest-heavy")),
        positional("ignore_nonprotein", "bool", py::bool_(true)),
        positional("periodic", "bool", py::bool_(true)),
        positional("soft_min", "bool", py::bool_(false)),
        positional("soft_min_beta", "float", py::int_(20))},
       {{"threads", "int | None", py::none()}, {"progress", "object", py::none()}}},
      "tuple[numpy.ndarray, numpy.ndarray]"));
  const std::string text = signature->text() + "\n\n" + kComputeContactsDoc;
  // Takes raw args and kwargs so that Signature, not pybind11, matches names, fills in defaults
  // and reports errors. The text given as docstring is copied by pybind11, so a local string is
  // enough.
  md.def(
      "compute_contacts",
      [signature](const py::args& args, const py::kwargs& kwargs) {
        return compute_contacts(signature->parse(args, kwargs));
      },
      text.c_str());

  py::module_ analysis = submodule(m, "analysis", kAnalysisModuleDoc);
  // Contacts.run() passes these arguments by position, so their order here, in fractions() and in
  // the Python source must change together.
  analysis.def("_fractions", &fractions, py::arg("universe"), py::arg("a"), py::arg("b"),
               py::arg("references"), py::arg("method"), py::arg("radius"), py::arg("beta"),
               py::arg("lambda_constant"), py::arg("pbc"), py::arg("start"), py::arg("stop"),
               py::arg("step"), py::arg("threads"), py::arg("progress"),
               "Q of every frame for Contacts.run(): (frames, references) float64.");
  // The module's own namespace, not a copy: the classes defined by the source become attributes of
  // analysis, and run() finds _fractions there as a global.
  py::dict scope = analysis.attr("__dict__");
  // Both docstrings must be in the namespace before the source runs, because the class body reads
  // them while it is being executed; otherwise the import would fail with a NameError.
  scope["_CONTACTS_DOC"] = py::str(kContactsClassDoc);
  scope["_RUN_DOC"] = py::str(kContactsRunDoc);
  py::exec(kContactsSource, scope);
}

}  // namespace vontral_python
