// The Python module: the library's reader and pair search, with numpy arrays
// in and out.  Everything that decides a distance or the outcome of a read
// is the library's; this file moves values between it and Python, releases
// the interpreter lock around the work, and chooses the exception (and its
// words) for each outcome.  It also makes residues of the topologies of
// MDAnalysis and MDTraj objects (the only residues it decides), and runs
// the frames of a trajectory through the library on a pool of threads.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vontral/vontral.hpp"

namespace py = pybind11;

namespace {

// The program's -j takes at most this many; 0 is every CPU.
constexpr long long kMaxThreads = 4096;

// Any byte is a character in Latin-1, so no file can fail to decode.
py::str latin1(std::string_view s) {
  PyObject* text = PyUnicode_DecodeLatin1(s.data(), static_cast<py::ssize_t>(s.size()), nullptr);
  if (!text)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// A one-byte code (altloc, insertion code) as text: '' for none.
py::str code(char c) {
  return latin1(c == ' ' || c == '\0' ? std::string_view() : std::string_view(&c, 1));
}

py::object read_only(py::object array) {
  array.attr("flags").attr("writeable") = false;
  return array;
}

// A read-only numpy copy of `v`, as `T`.
template <class T, class V> py::object number_array(const std::vector<V>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  T* out = a.mutable_data();
  for (size_t k = 0; k < v.size(); ++k)
    out[k] = static_cast<T>(v[k]);
  return read_only(a);
}

// A read-only numpy str array of the texts `text(k)`, k < n.
template <class F> py::object str_array(size_t n, F text) {
  py::list items(n);
  for (size_t k = 0; k < n; ++k)
    items[k] = text(k);
  return read_only(py::module_::import("numpy").attr("array")(items, "U"));
}

// A structure: the library's, as the computations take it, and its values
// as read-only numpy arrays for Python code (made when first asked for).
class Structure {
public:
  explicit Structure(vontral::Structure s) : s_(std::move(s)) {}

  const vontral::Structure& data() const { return s_; }
  size_t size() const { return s_.residues(); }

  py::object residue_numbers() {
    return cached(numbers_, [&] { return number_array<int32_t>(s_.residue_numbers); });
  }
  py::object residue_starts() {
    return cached(starts_, [&] { return number_array<int64_t>(s_.residue_starts); });
  }
  py::object coordinates() {
    return cached(coords_, [&] {
      py::array_t<float> a({static_cast<py::ssize_t>(s_.atoms()), py::ssize_t{3}});
      float* xyz = a.mutable_data();
      for (size_t k = 0; k < s_.atoms(); ++k) {
        xyz[3 * k] = s_.x[k];
        xyz[3 * k + 1] = s_.y[k];
        xyz[3 * k + 2] = s_.z[k];
      }
      return read_only(a);
    });
  }
  py::object chain_ids() {
    return cached(chains_, [&] {
      return str_array(size(), [&](size_t k) { return latin1(s_.chain_ids[k]); });
    });
  }
  py::object insertion_codes() {
    return cached(icodes_, [&] {
      return str_array(size(), [&](size_t k) { return code(s_.insertion_codes[k]); });
    });
  }
  py::object residue_names() {
    return cached(resnames_, [&] {
      return str_array(size(), [&](size_t k) { return latin1(s_.residue_names[k].view()); });
    });
  }
  py::object atom_names() {
    return cached(names_, [&] {
      return str_array(s_.atoms(), [&](size_t k) { return latin1(s_.atom_names[k].view()); });
    });
  }
  py::object elements() {
    return cached(elements_, [&] {
      return str_array(s_.atoms(), [&](size_t k) { return latin1(s_.elements[k].view()); });
    });
  }
  py::object altlocs() {
    return cached(altlocs_, [&] {
      return str_array(s_.atoms(), [&](size_t k) { return code(s_.altlocs[k]); });
    });
  }
  py::object serials() {
    return cached(serials_, [&] { return number_array<int32_t>(s_.serials); });
  }
  py::object occupancies() {
    return cached(occupancies_, [&] { return number_array<float>(s_.occupancies); });
  }
  py::object model_numbers() {
    return cached(models_, [&] { return number_array<int32_t>(s_.model_numbers); });
  }
  py::object cell() const {
    const vontral::Cell& c = s_.cell;
    if (!c.known())
      return py::none();
    return py::make_tuple(c.a, c.b, c.c, c.alpha, c.beta, c.gamma);
  }

private:
  template <class Make> static py::object cached(py::object& slot, Make make) {
    if (!slot)
      slot = make();
    return slot;
  }

  vontral::Structure s_;
  py::object numbers_, starts_, coords_, chains_, icodes_, resnames_, names_, elements_, altlocs_,
      serials_, occupancies_, models_;
};

[[noreturn]] void raise(PyObject* type, const py::object& message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// Text of the library (a phrase about the file) as os.fsdecode() decodes
// bytes, so that a message encoded with os.fsencode() is the program's.
py::str fs_text(const std::string& s) {
  PyObject* text =
      PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "surrogateescape");
  if (!text)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The one place an outcome becomes an exception.  `name` is the input as the
// messages call it, `filename` the OSError's filename (the path as given, or
// None).  OSError for what the system refused (with the errno the library
// kept), ValueError with the program's words for what the contents are.
// Unlike the program, which calls a failed read that left nothing
// "contains no residues", a read error is always an OSError here: Python
// code tells input and output failures from bad contents by the type.
void check(const vontral::Outcome& outcome, py::handle name, py::handle filename) {
  using vontral::Outcome;
  const py::str file =
      py::str(outcome.format == vontral::Format::mmcif ? "mmCIF file {}" : "PDB file {}")
          .format(name);
  switch (outcome.kind) {
  case Outcome::ok:
    return;
  case Outcome::cannot_open:
  case Outcome::read_error:
    if (outcome.error != 0) {
      errno = outcome.error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                           filename.is_none() ? nullptr : filename.ptr());
      throw py::error_already_set();
    }
    raise(PyExc_OSError,
          py::str("{} could not be {}")
              .format(file, outcome.kind == Outcome::cannot_open ? "opened" : "read"));
  case Outcome::corrupt_data:
    raise(PyExc_ValueError, py::str("{} could not be read").format(file));
  case Outcome::bad_mmcif:
    raise(PyExc_ValueError, py::str("mmCIF file {} {}").format(name, fs_text(outcome.detail)));
  case Outcome::no_model:
    raise(PyExc_ValueError, py::str("{} has no model {}").format(file, outcome.model));
  case Outcome::no_residues:
    raise(PyExc_ValueError, py::str("{} contains no residues").format(file));
  }
  raise(PyExc_SystemError, py::str("{}: an outcome this module does not know").format(file));
}

// `value` as a numpy array; what numpy cannot make one of names the argument.
py::array as_array(py::handle value, const char* name) {
  try {
    return py::module_::import("numpy").attr("asarray")(value);
  } catch (py::error_already_set& e) {
    py::raise_from(e, e.type().ptr(), (std::string(name) + " is not an array of numbers").c_str());
    throw py::error_already_set();
  }
}

// `a` as a C-contiguous array of `dtype` (numpy's conversion, so that its
// errors and warnings reach Python as numpy raises them).
template <class T> py::array_t<T> contiguous(const py::array& a, const char* dtype) {
  return py::module_::import("numpy")
      .attr("ascontiguousarray")(a, dtype)
      .template cast<py::array_t<T, py::array::c_style>>();
}

bool numeric(char kind) { return kind == 'i' || kind == 'u' || kind == 'f'; }

// A one-dimensional array of whole numbers in [lo, hi], as int64: integer
// arrays, or real ones whose values are all finite and integral.  Anything
// else raises (TypeError for the type, ValueError for the values) rather
// than being cut or wrapped.
py::array_t<int64_t> whole_numbers(py::handle value, const char* name, long long lo, long long hi) {
  py::module_ numpy = py::module_::import("numpy");
  py::array a = as_array(value, name);
  const char kind = a.dtype().kind();
  if (!numeric(kind))
    raise(PyExc_TypeError, py::str("{} must hold integers, not {}").format(name, a.dtype()));
  if (a.ndim() != 1)
    raise(PyExc_ValueError, py::str("{} must be one-dimensional").format(name));
  if (a.size() > 0) {
    if (kind == 'f') {
      if (!numpy.attr("isfinite")(a).attr("all")().cast<bool>())
        raise(PyExc_ValueError,
              py::str("{} must be finite whole numbers, not NaN or infinity").format(name));
      if (!numpy.attr("array_equal")(numpy.attr("trunc")(a), a).cast<bool>())
        raise(PyExc_ValueError, py::str("{} must be whole numbers").format(name));
    }
    // Python ints: exact for every value of every dtype.
    py::int_ least(a.attr("min")()), most(a.attr("max")());
    if (least < py::int_(lo) || most > py::int_(hi))
      raise(PyExc_ValueError, py::str("{} must lie between {} and {}").format(name, lo, hi));
  }
  return contiguous<int64_t>(a, "int64");
}

// A structure from arrays: coordinates (atoms, 3), the first atom of each
// residue plus the atom count, and one number a residue.  The per-atom and
// per-residue values a file would give take their "none" values.
std::unique_ptr<Structure> structure_from_arrays(py::object coordinates, py::object residue_starts,
                                                 py::object residue_numbers) {
  py::array c = as_array(coordinates, "coordinates");
  if (!numeric(c.dtype().kind()))
    raise(PyExc_TypeError, py::str("coordinates must hold real numbers, not {}").format(c.dtype()));
  if (c.ndim() != 2 || c.shape(1) != 3)
    throw py::value_error("coordinates must have the shape (atoms, 3)");
  py::array_t<float> coords = contiguous<float>(c, "float32");
  py::array_t<int64_t> starts =
      whole_numbers(residue_starts, "residue_starts", INT64_MIN, INT64_MAX);
  py::array_t<int64_t> numbers =
      whole_numbers(residue_numbers, "residue_numbers", INT32_MIN, INT32_MAX);
  if (starts.shape(0) != numbers.shape(0) + 1)
    throw py::value_error("residue_starts must hold one more value than residue_numbers");
  const int64_t atoms = coords.shape(0);
  const int64_t* s = starts.data();
  const py::ssize_t n = numbers.shape(0);
  if (n == 0)
    throw py::value_error("a structure needs at least one residue");
  if (s[0] != 0 || s[n] != atoms)
    throw py::value_error("residue_starts must begin at 0 and end at the atom count");
  for (py::ssize_t k = 0; k < n; ++k)
    if (s[k + 1] <= s[k])
      throw py::value_error("residue_starts must increase: every residue needs an atom");

  vontral::Structure st;
  const size_t na = static_cast<size_t>(atoms), nr = static_cast<size_t>(n);
  const float* xyz = coords.data();
  st.x.resize(na);
  st.y.resize(na);
  st.z.resize(na);
  for (size_t a = 0; a < na; ++a) {
    st.x[a] = xyz[3 * a];
    st.y[a] = xyz[3 * a + 1];
    st.z[a] = xyz[3 * a + 2];
  }
  st.atom_names.assign(na, {});
  st.elements.assign(na, {});
  st.serials.assign(na, 0);
  st.altlocs.assign(na, ' ');
  st.occupancies.assign(na, 1.0f);
  st.residue_starts.assign(s, s + n + 1);
  st.residue_numbers.assign(numbers.data(), numbers.data() + n);
  st.insertion_codes.assign(nr, ' ');
  st.chain_ids.assign(nr, std::string());
  st.residue_names.assign(nr, {});
  st.models.assign(nr, 1);
  st.records.assign(nr, vontral::Record::atom);
  st.model_numbers = {1};
  return std::make_unique<Structure>(std::move(st));
}

// The name a file object's messages give it: its name attribute (a path,
// decoded as os.fsdecode does, or a descriptor), else "<stream>".
py::object file_object_name(py::handle stream) {
  if (!py::hasattr(stream, "name"))
    return py::str("<stream>");
  py::object name = stream.attr("name");
  if (py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name) ||
      py::hasattr(name, "__fspath__"))
    return py::module_::import("os").attr("fsdecode")(name);
  return py::str(name);
}

// The reading keywords: the program's options of the same names.
struct Reading {
  int model = 0;
  bool by_chain = false;
  std::string altloc = "all";
  py::object hetatm = py::none();
  std::string atoms = "heavy";
  py::object chains = py::none();

  bool defaults() const {
    return model == 0 && !by_chain && altloc == "all" && hetatm.is_none() && atoms == "heavy" &&
           chains.is_none();
  }
};

template <class T>
T choice(const std::string& keyword, const std::string& value,
         std::initializer_list<std::pair<const char*, T>> choices) {
  std::string names;
  for (const auto& [word, c] : choices) {
    if (value == word)
      return c;
    names += (names.empty() ? "" : ", ") + std::string("'") + word + "'";
  }
  throw py::value_error(keyword + " must be one of " + names + ", not '" + value + "'");
}

vontral::ReadOptions read_options(const Reading& r) {
  if (r.model < 0)
    throw py::value_error("model must be 0 (every model) or a model number from 1");
  vontral::ReadOptions options;
  options.model = r.model;
  options.by_chain = r.by_chain;
  options.altloc = choice<vontral::Altloc>("altloc", r.altloc,
                                           {{"all", vontral::Altloc::all}, {"first", vontral::Altloc::first}});
  if (!r.hetatm.is_none())
    options.hetatm = choice<vontral::Hetatm>(
        "hetatm", py::str(r.hetatm), {{"polymer", vontral::Hetatm::polymer}, {"all", vontral::Hetatm::all}});
  options.atoms = choice<vontral::Atoms>(
      "atoms", r.atoms,
      {{"heavy", vontral::Atoms::heavy}, {"all", vontral::Atoms::all},
       {"backbone", vontral::Atoms::backbone}, {"sidechain", vontral::Atoms::sidechain},
       {"ca", vontral::Atoms::ca}, {"cb", vontral::Atoms::cb}});
  if (!r.chains.is_none()) {
    if (py::isinstance<py::str>(r.chains))  // "A,B", as the program takes them
      for (py::handle c : r.chains.attr("split")(","))
        options.chains.push_back(py::str(c));
    else
      for (py::handle c : r.chains)
        options.chains.push_back(py::str(c));
    options.chains.erase(std::remove(options.chains.begin(), options.chains.end(), ""),
                         options.chains.end());
    if (options.chains.empty())
      throw py::value_error("chains must name at least one chain");
  }
  return options;
}

// Hands `source` (a path, bytes, or an object with read()) to `read`, which
// gets a path (const char*) or the contents (std::span<const char>) and runs
// without the interpreter lock.  `name` is set to the input as the messages
// call it, `filename` to the OSError's filename (the path as given, or None).
template <class Read>
void read_source(py::object source, py::object& name, py::object& filename, Read read) {
  filename = py::none();
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    // str, bytes or os.PathLike paths, to the system as os.fsencode() gives
    // them: any file name, UTF-8 or not.
    py::module_ os = py::module_::import("os");
    filename = os.attr("fspath")(source);
    name = os.attr("fsdecode")(filename);
    std::string path = py::bytes(os.attr("fsencode")(filename));
    if (path.find('\0') != std::string::npos)
      throw py::value_error("embedded null byte in the path");
    py::gil_scoped_release nogil;
    read(path.c_str());
  } else {
    py::object data = source;
    if (!PyObject_CheckBuffer(source.ptr())) {
      if (!py::hasattr(source, "read"))
        throw py::type_error("read() takes a path, bytes or a file object, not " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
      name = file_object_name(source);
      data = source.attr("read")();
      if (py::isinstance<py::str>(data))
        data = data.attr("encode")("utf-8", "surrogateescape");
      if (!PyObject_CheckBuffer(data.ptr()))
        throw py::type_error("read() of the file object returned neither bytes nor str");
    } else {
      name = py::str("<bytes>");
    }
    // The buffer stays exported (a bytearray cannot be resized) until read.
    py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(data).request();
    if (bytes.ndim != 1 || bytes.itemsize != 1 || bytes.strides[0] != 1)
      throw py::type_error("read() takes contiguous bytes");
    const std::span<const char> contents(static_cast<const char*>(bytes.ptr),
                                         static_cast<size_t>(bytes.size));
    py::gil_scoped_release nogil;
    read(contents);
  }
}

// Reads `source` as the program reads its file, and raises where the
// program would stop with a message.
std::unique_ptr<Structure> read_file(py::object source, const Reading& reading) {
  const vontral::ReadOptions options = read_options(reading);
  vontral::Residues result;
  py::object name, filename;
  read_source(source, name, filename,
              [&](auto in) { result = vontral::read_residues(in, options); });
  check(result.outcome, name, filename);
  return std::make_unique<Structure>(std::move(result.res));
}

// One structure a model of the file, read once and in file order (the
// library's read_models()): what read(source, model=N) gives, for each
// model N; the atoms before a first MODEL record are model 1.
py::list read_models(py::object source, const Reading& reading) {
  if (reading.model != 0)
    throw py::value_error("read_models() reads every model: model= is for read()");
  const vontral::ReadOptions options = read_options(reading);
  vontral::Models all;
  py::object name, filename;
  read_source(source, name, filename, [&](auto in) { all = vontral::read_models(in, options); });
  if (all.outcome.kind != vontral::Outcome::no_residues)
    check(all.outcome, name, filename);
  py::list out;
  for (vontral::Model& m : all.models) {
    vontral::Outcome outcome = all.outcome;
    outcome.kind = m.residues.empty() ? vontral::Outcome::no_residues : vontral::Outcome::ok;
    check(outcome, name, filename);
    out.append(py::cast(std::make_unique<Structure>(std::move(m.residues))));
  }
  return out;
}

// ---- Molecular-dynamics objects ----
//
// An MDAnalysis Universe or group of atoms and an MDTraj Trajectory are
// recognised by their attributes, never by importing their packages.

enum class MdKind { none, mdanalysis, mdtraj };

MdKind md_kind(py::handle o) {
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

// The topology as the residues need it: one value an atom, in atom order.
struct Topology {
  std::vector<int64_t> residue_index, residue_number;
  std::vector<std::string> names, elements, chains, residue_names, icodes;
  size_t atoms() const { return residue_index.size(); }
};

// The text values of a group's attribute, or none when it has no such data.
std::vector<std::string> texts(py::handle group, const char* attribute) {
  std::vector<std::string> out;
  if (!py::hasattr(group, attribute))
    return out;
  for (py::handle v : group.attr(attribute).attr("tolist")())
    out.push_back(v.is_none() ? std::string() : std::string(py::str(v)));
  return out;
}

std::vector<int64_t> integers(py::handle group, const char* attribute) {
  py::array_t<int64_t> a = contiguous<int64_t>(as_array(group.attr(attribute), attribute), "int64");
  return std::vector<int64_t>(a.data(), a.data() + a.size());
}

Topology mdanalysis_topology(py::handle atoms) {
  Topology t;
  t.residue_index = integers(atoms, "resindices");
  if (!py::hasattr(atoms, "resids"))
    throw py::value_error("the atoms' topology has no residue numbers (resids)");
  t.residue_number = integers(atoms, "resids");
  t.names = texts(atoms, "names");
  t.elements = texts(atoms, "elements");
  t.chains = texts(atoms, "chainIDs");
  if (t.chains.empty())
    t.chains = texts(atoms, "segids");
  t.residue_names = texts(atoms, "resnames");
  t.icodes = texts(atoms, "icodes");
  return t;
}

Topology mdtraj_topology(py::handle trajectory) {
  Topology t;
  py::object residue_of_last;
  int64_t index = 0, number = 0;
  std::string chain, residue_name;
  for (py::handle atom : trajectory.attr("topology").attr("atoms")) {
    py::object residue = atom.attr("residue");
    if (!residue.is(residue_of_last)) {
      residue_of_last = residue;
      index = residue.attr("index").cast<int64_t>();
      number = residue.attr("resSeq").cast<int64_t>();
      residue_name = py::str(residue.attr("name"));
      py::object c = residue.attr("chain");
      py::object id = py::getattr(c, "chain_id", py::none());
      chain = id.is_none() ? std::string(py::str(c.attr("index"))) : std::string(py::str(id));
    }
    t.residue_index.push_back(index);
    t.residue_number.push_back(number);
    t.residue_names.push_back(residue_name);
    t.chains.push_back(chain);
    t.names.push_back(py::str(atom.attr("name")));
    // MDTraj's element of an atom it knows none for is the virtual site.
    py::object element = atom.attr("element");
    const std::string symbol =
        element.is_none() ? std::string()
                          : std::string(py::str(py::getattr(element, "symbol", py::str(""))));
    t.elements.push_back(symbol == "VS" ? std::string() : symbol);
  }
  return t;
}

std::string trimmed(std::string s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The library's hydrogens: by element where there is one (H and D), else
// by name (starting with H, or a digit and H as in 1HB).
bool hydrogen(const Topology& t, size_t a) {
  std::string e = t.elements.empty() ? std::string() : trimmed(t.elements[a]);
  if (!e.empty())
    return e == "H" || e == "D" || e == "h" || e == "d";
  std::string n = t.names.empty() ? std::string() : trimmed(t.names[a]);
  return !n.empty() && (n[0] == 'H' || (n[0] >= '0' && n[0] <= '9' && n.size() > 1 && n[1] == 'H'));
}

// Which atoms of an MD object: the reading keywords atoms= ("heavy" or
// "all") and chains=; the others choose records and models of a file.
struct MdChoice {
  bool all_atoms = false;
  std::vector<std::string> chains;
};

MdChoice md_choice(const Reading& r) {
  if (r.model != 0 || r.by_chain || r.altloc != "all" || !r.hetatm.is_none())
    throw py::value_error(
        "model, by_chain, altloc and hetatm choose within a file: for MDAnalysis and MDTraj "
        "objects select the atoms there (select_atoms(), atom_slice())");
  if (r.atoms != "heavy" && r.atoms != "all")
    throw py::value_error("atoms must be 'heavy' or 'all' for MDAnalysis and MDTraj objects, "
                          "not '" + r.atoms + "': select other atoms there");
  Reading only_chains;
  only_chains.chains = r.chains;
  return {r.atoms == "all", read_options(only_chains).chains};
}

// An MD object's residues: runs of equal residue index in atom order, of
// the atoms chosen; `kept` gets those atoms' indices.  No coordinates yet.
vontral::Structure md_layout(const Topology& t, const MdChoice& choice,
                             std::vector<int64_t>& kept) {
  const size_t n = t.atoms();
  auto sized = [n](const std::vector<std::string>& v, const char* what) {
    if (!v.empty() && v.size() != n)
      throw py::value_error(std::string("the topology's ") + what + " do not match its atoms");
  };
  sized(t.names, "names"), sized(t.elements, "elements"), sized(t.chains, "chains");
  sized(t.residue_names, "residue names"), sized(t.icodes, "insertion codes");
  if (t.residue_number.size() != n)
    throw py::value_error("the topology's residue numbers do not match its atoms");
  auto text = [](const std::vector<std::string>& v, size_t a) {
    return v.empty() ? std::string() : trimmed(v[a]);
  };
  vontral::Structure s;
  kept.clear();
  int64_t last_index = 0;
  for (size_t a = 0; a < n; ++a) {
    if (!choice.all_atoms && hydrogen(t, a))
      continue;
    const std::string chain = text(t.chains, a);
    if (!choice.chains.empty() &&
        std::find(choice.chains.begin(), choice.chains.end(), chain) == choice.chains.end())
      continue;
    if (kept.empty() || t.residue_index[a] != last_index) {
      last_index = t.residue_index[a];
      const int64_t number = t.residue_number[a];
      if (number < INT32_MIN || number > INT32_MAX)
        throw py::value_error("residue number " + std::to_string(number) + " is beyond int32");
      if (!kept.empty())
        s.residue_starts.push_back(kept.size());
      s.residue_numbers.push_back(static_cast<int32_t>(number));
      s.chain_ids.push_back(chain);
      const std::string icode = text(t.icodes, a);
      s.insertion_codes.push_back(icode.empty() ? ' ' : icode[0]);
      s.residue_names.push_back(vontral::ResidueName::of(text(t.residue_names, a)));
    }
    kept.push_back(static_cast<int64_t>(a));
    s.atom_names.push_back(vontral::AtomName::of(text(t.names, a)));
    s.elements.push_back(vontral::Element::of(text(t.elements, a)));
  }
  if (kept.empty())
    throw py::value_error("no atoms are left to compute on (atoms='all' keeps the hydrogens)");
  s.residue_starts.push_back(kept.size());
  const size_t atoms = kept.size(), residues = s.residue_numbers.size();
  s.x.assign(atoms, 0), s.y.assign(atoms, 0), s.z.assign(atoms, 0);
  s.serials.assign(atoms, 0);
  s.altlocs.assign(atoms, ' ');
  s.occupancies.assign(atoms, 1.0f);
  s.models.assign(residues, 1);
  s.records.assign(residues, vontral::Record::atom);
  s.model_numbers = {1};
  return s;
}

// Positions of the atoms `kept` of one frame into x, y, z interleaved:
// MDAnalysis positions (float32 angstrom) as they are; MDTraj xyz (float32
// nanometres) times 10 in double, rounded to float32 once.
void gather(py::handle frame, const std::vector<int64_t>& kept, double scale, float* out) {
  auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(frame);
  if (!a || a.ndim() != 2 || a.shape(1) != 3)
    throw py::value_error("the positions of a frame must have the shape (atoms, 3)");
  const float* p = a.data();
  const int64_t n = a.shape(0);
  for (size_t k = 0; k < kept.size(); ++k) {
    const int64_t at = kept[k];
    if (at >= n)
      throw py::value_error("a frame has fewer atoms than the topology");
    for (int c = 0; c < 3; ++c)
      out[3 * k + c] = scale == 1 ? p[3 * at + c]
                                  : static_cast<float>(static_cast<double>(p[3 * at + c]) * scale);
  }
}

// An MD object's residues and atoms, and where its frames come from.
struct Md {
  MdKind kind = MdKind::none;
  py::object atoms;       // MDAnalysis: the AtomGroup; MDTraj: the Trajectory
  py::object trajectory;  // MDAnalysis: the Universe's trajectory
  std::vector<int64_t> kept;
  vontral::Structure layout;
};

Md md_object(py::object o, MdKind kind, const Reading& reading) {
  Md md;
  md.kind = kind;
  const MdChoice choice = md_choice(reading);
  if (kind == MdKind::mdanalysis) {
    md.atoms = o.attr("atoms");
    md.trajectory = md.atoms.attr("universe").attr("trajectory");
    md.layout = md_layout(mdanalysis_topology(md.atoms), choice, md.kept);
  } else {
    md.atoms = o;
    md.layout = md_layout(mdtraj_topology(o), choice, md.kept);
  }
  return md;
}

void set_coordinates(vontral::Structure& s, const float* xyz) {
  for (size_t a = 0; a < s.atoms(); ++a) {
    s.x[a] = xyz[3 * a];
    s.y[a] = xyz[3 * a + 1];
    s.z[a] = xyz[3 * a + 2];
  }
}

const char* const kFrameFunctions =
    "frame_distances(), frame_contacts() and contact_frequencies() take every frame";

// The structure of an MD object's one frame: MDAnalysis's current frame,
// MDTraj's only one.
std::unique_ptr<Structure> md_structure(py::object o, MdKind kind, const Reading& reading) {
  if (kind == MdKind::mdtraj) {
    const int64_t frames = o.attr("n_frames").cast<int64_t>();
    if (frames != 1)
      throw py::value_error("the trajectory has " + std::to_string(frames) +
                            " frames, not one: " + kFrameFunctions +
                            " (or pass trajectory[k] for frame k)");
  }
  Md md = md_object(o, kind, reading);
  std::vector<float> xyz(3 * md.kept.size());
  if (kind == MdKind::mdanalysis)
    gather(md.atoms.attr("positions"), md.kept, 1, xyz.data());
  else
    gather(o.attr("xyz").attr("__getitem__")(0), md.kept, 10, xyz.data());
  set_coordinates(md.layout, xyz.data());
  // MDAnalysis's dimensions are a cell as a file gives it; MDTraj's box is
  // its vectors, which box=True takes from the trajectory itself.
  if (kind == MdKind::mdanalysis) {
    py::object dims = md.atoms.attr("dimensions");
    if (!dims.is_none()) {
      py::array_t<double> d = contiguous<double>(as_array(dims, "dimensions"), "float64");
      if (d.size() == 6) {
        const double* v = d.data();
        vontral::Cell cell{v[0], v[1], v[2], v[3], v[4], v[5]};
        if (cell.known() && std::isfinite(cell.a + cell.b + cell.c))
          md.layout.cell = cell;
      }
    }
  }
  return std::make_unique<Structure>(std::move(md.layout));
}

// What read() makes of `source`: a file's residues, or an MD object's.
std::unique_ptr<Structure> read_with(py::object source, const Reading& reading) {
  const MdKind kind = md_kind(source);
  if (kind != MdKind::none)
    return md_structure(source, kind, reading);
  return read_file(source, reading);
}

// The structure a search runs on: the one given, or the one read from it.
struct Input {
  py::object holder;  // keeps the structure alive while the lock is released
  const vontral::Structure* structure;
};

Input input(py::object source, const Reading& reading) {
  if (py::isinstance<Structure>(source)) {
    if (!reading.defaults())
      throw py::value_error(
          "model, by_chain, altloc, hetatm, atoms and chains are options of reading: pass them "
          "to read()");
    return {source, &source.cast<const Structure&>().data()};
  }
  py::object holder = py::cast(read_with(source, reading));
  return {holder, &holder.cast<const Structure&>().data()};
}

vontral::ReportOptions report_options(py::object threads) {
  vontral::ReportOptions options;
  if (threads.is_none())
    return options;
  if (!py::isinstance<py::int_>(threads))
    throw py::type_error("threads must be None or an int");
  long long t = PyLong_AsLongLong(threads.ptr());
  if (t == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond long long: out of range below
    t = -1;
  }
  if (t < 0 || t > kMaxThreads)
    throw py::value_error("threads must be None, 0 (every CPU) or a count up to " +
                          std::to_string(kMaxThreads));
  options.threads = static_cast<unsigned>(t);
  return options;
}

// ---- Periodic boxes ----
//
// box= gives the library a Box: 6 numbers (a, b, c, alpha, beta, gamma: a
// cell, MDAnalysis's dimensions) through Box::of_cell, or a 3x3 array of
// edge vectors as rows (MDTraj's unitcell_vectors of a frame) as float32;
// or True for the input's own.  The numbers are in the unit of the input's
// coordinates: MDTraj's nanometres become angstrom as its positions do,
// each length times 10 in double, rounded to float32 once.

// The box shapes: one box, or one a frame.
enum class BoxForm { cell, vectors };

// What the messages call the box: "the box", or "the box of frame 7".
std::string box_name(long long frame) {
  return frame < 0 ? std::string("the box") : "the box of frame " + std::to_string(frame);
}

// x rounded to float32, as a double.  Out of line: GCC 12's SLP vectorizer
// takes two neighbouring double -> float -> double conversions for a no-op
// and drops the rounding (Debian 12's g++ at -O2 and -O3).
[[gnu::noinline]] double float_value(double x) { return static_cast<float>(x); }

// The library's box of one cell or one set of vectors, `v` its 6 or 9
// numbers as given, checked: finite, positive lengths, a cell the library
// searches (Box::valid).
vontral::Box make_box(const double* v, BoxForm form, double scale, long long frame) {
  const int count = form == BoxForm::cell ? 6 : 9;
  for (int k = 0; k < count; ++k)
    if (!std::isfinite(v[k]))
      throw py::value_error(box_name(frame) + " must be finite numbers, not NaN or infinity");
  // A length as the positions are: as given (angstrom), or nanometres to
  // angstrom in double, rounded to float32 once.
  auto length = [scale](double x) { return scale == 1 ? x : float_value(x * scale); };
  vontral::Box box;
  if (form == BoxForm::cell) {
    if (!(v[0] > 0 && v[1] > 0 && v[2] > 0))
      throw py::value_error(box_name(frame) + " must have positive lengths a, b, c");
    box = vontral::Box::of_cell({length(v[0]), length(v[1]), length(v[2]), v[3], v[4], v[5]});
  } else {
    float* edges[3] = {box.a, box.b, box.c};
    for (int e = 0; e < 3; ++e)
      for (int d = 0; d < 3; ++d)
        edges[e][d] = static_cast<float>(length(v[3 * e + d]));
  }
  if (!box.valid())
    throw py::value_error(box_name(frame) +
                          " is not a cell: its three edges must span a volume, each at least a "
                          "tenth of its length off the face of the other two");
  return box;
}

// A cutoff the box allows: at most half its shortest height, above which a
// pair could be that close through two images (the library's rule, checked
// here to name the frame).
void check_cutoff(const vontral::Box& box, double cutoff, long long frame) {
  const double half = box.shortest_height() / 2;
  if (cutoff > half)
    throw py::value_error(py::str("the cutoff {} is more than half the shortest height of {} "
                                  "({:.6g}, half of {:.6g}): a pair could be that close "
                                  "through two images")
                              .format(cutoff, box_name(frame), half, 2 * half));
}

// box= as an array and its form: one box (6 numbers or 3x3), its values
// as float64, or, where `per_frame`, one a frame ((frames, 6) or (frames,
// 3, 3)), left as given to be converted a chunk at a time.
struct BoxArray {
  py::array values;
  BoxForm form = BoxForm::cell;
  bool per_frame = false;
  const double* one() const { return static_cast<const double*>(values.data()); }
};

BoxArray box_array(py::handle value, bool frames_allowed) {
  py::array a = as_array(value, "box");
  if (!numeric(a.dtype().kind()))
    raise(PyExc_TypeError,
          py::str("box must be None, True or real numbers, not {}").format(a.dtype()));
  BoxArray b;
  const py::ssize_t d = a.ndim();
  auto dim = [&](py::ssize_t k) { return a.shape(k); };
  if (d == 1 && dim(0) == 6) {
    b.form = BoxForm::cell;
  } else if (d == 2 && dim(0) == 3 && dim(1) == 3) {
    b.form = BoxForm::vectors;
  } else if (frames_allowed && d == 2 && dim(1) == 6) {
    b.form = BoxForm::cell, b.per_frame = true;
  } else if (frames_allowed && d == 3 && dim(1) == 3 && dim(2) == 3) {
    b.form = BoxForm::vectors, b.per_frame = true;
  } else {
    raise(PyExc_ValueError,
          py::str("box must be 6 numbers (a, b, c, alpha, beta, gamma) or 3x3 edge vectors as "
                  "rows{}, not an array of shape {}")
              .format(frames_allowed ? ", or one of those a frame: (frames, 6) or (frames, 3, 3)"
                                     : "",
                      a.attr("shape")));
  }
  b.values = b.per_frame ? a : contiguous<double>(a, "float64");
  return b;
}

// No box: None, or False.
bool no_box(py::handle box) { return box.is_none() || (py::isinstance<py::bool_>(box) && !box.cast<bool>()); }
bool own_box(py::handle box) { return py::isinstance<py::bool_>(box) && box.cast<bool>(); }

// An MDAnalysis frame's dimensions as a box; None or zero lengths are no box.
vontral::Box mdanalysis_box(py::handle dimensions, long long frame) {
  const std::string which = frame < 0 ? "the current frame" : "frame " + std::to_string(frame);
  if (dimensions.is_none())
    throw py::value_error(which + " of the universe has no box (dimensions is None): pass box=");
  py::array_t<double> d = contiguous<double>(as_array(dimensions, "dimensions"), "float64");
  if (d.size() != 6)
    throw py::value_error("the dimensions of " + which + " are not 6 numbers");
  if (!(d.data()[0] > 0 && d.data()[1] > 0 && d.data()[2] > 0))
    throw py::value_error(which + " of the universe has no box (zero lengths): pass box=");
  return make_box(d.data(), BoxForm::cell, 1, frame);
}

// MDTraj's boxes, (frames, 3, 3) in nanometres; None is no box.
py::object mdtraj_boxes(py::handle trajectory) {
  py::object v = trajectory.attr("unitcell_vectors");
  if (v.is_none())
    throw py::value_error("the trajectory has no box (unitcell_vectors is None): pass box=");
  return v;
}

// The box of a single-structure call on `source` (the structure `s` read
// from it), or none.
std::optional<vontral::Box> single_box(py::object box, py::handle source,
                                       const vontral::Structure& s, double cutoff) {
  if (no_box(box))
    return std::nullopt;
  const MdKind kind = md_kind(source);
  vontral::Box b;
  if (own_box(box)) {
    if (kind == MdKind::mdanalysis) {
      b = mdanalysis_box(source.attr("atoms").attr("dimensions"), -1);
    } else if (kind == MdKind::mdtraj) {
      py::array_t<double> v = contiguous<double>(
          as_array(mdtraj_boxes(source).attr("__getitem__")(0), "unitcell_vectors"), "float64");
      if (v.size() != 9)
        throw py::value_error("the trajectory's unitcell_vectors are not 3x3 a frame");
      b = make_box(v.data(), BoxForm::vectors, 10, -1);
    } else {
      if (!s.cell.known())
        throw py::value_error("the structure has no unit cell (a PDB file's CRYST1 record, "
                              "mmCIF's _cell) for box=True: pass the box");
      const vontral::Cell& c = s.cell;
      const double v[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
      b = make_box(v, BoxForm::cell, 1, -1);
    }
  } else {
    BoxArray a = box_array(box, false);
    b = make_box(a.one(), a.form, kind == MdKind::mdtraj ? 10 : 1, -1);
  }
  check_cutoff(b, cutoff, -1);
  return b;
}

size_t pair_count(size_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// A numpy array that owns `v`'s storage, without a copy.
template <class T> py::array_t<T> to_array(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_owned(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free_owned);
}

// A pool of worker threads that run a job's items [0, n), each item on one
// worker, claimed in turn from a counter.  The workers never touch Python.
class Pool {
public:
  explicit Pool(unsigned workers) : busy_(0) {
    threads_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w)
      threads_.emplace_back([this, w] { loop(w); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      cancel_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_)
      t.join();
  }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Starts `work(worker, item)` for every item; the pool must be idle.
  void start(size_t items, std::function<void(unsigned, size_t)> work) {
    {
      std::lock_guard<std::mutex> lock(m_);
      work_ = std::move(work);
      items_ = items;
      next_ = 0;
      cancel_ = false;
      error_ = nullptr;
      busy_ = workers();
      ++generation_;
    }
    start_.notify_all();
  }
  // Whether the job is done, waiting at most `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return done_.wait_for(lock, timeout, [&] { return busy_ == 0; });
  }
  // The workers stop after the items they are on.
  void cancel() { cancel_ = true; }
  // Set while the job is being cancelled: for work that can stop part-way.
  const std::atomic<bool>* cancelled() const { return &cancel_; }
  // Cancels the job and waits for the workers to leave it (call without
  // the interpreter lock).
  void stop() {
    cancel_ = true;
    while (!wait_for(std::chrono::milliseconds(50))) {
    }
  }
  void rethrow() {
    if (error_)
      std::rethrow_exception(error_);
  }

private:
  void loop(unsigned w) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_)
          return;
        seen = generation_;
      }
      while (!cancel_) {
        const size_t k = next_.fetch_add(1);
        if (k >= items_)
          break;
        try {
          work_(w, k);
        } catch (...) {
          std::lock_guard<std::mutex> lock(m_);
          if (!error_)
            error_ = std::current_exception();
          cancel_ = true;
        }
      }
      std::lock_guard<std::mutex> lock(m_);
      if (--busy_ == 0)
        done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable start_, done_;
  std::function<void(unsigned, size_t)> work_;
  size_t items_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancel_{false};
  bool stop_ = false;
  unsigned busy_;
  uint64_t generation_ = 0;
  std::exception_ptr error_;
};

// Waits for the pool's job without the interpreter lock, taking it every
// 50 ms to run the signal handlers: on Ctrl-C (or any handler that raises)
// the workers stop after their current frames and the exception is raised.
void wait(Pool& pool) {
  constexpr std::chrono::milliseconds slice(50);
  for (;;) {
    bool done;
    {
      py::gil_scoped_release nogil;
      done = pool.wait_for(slice);
    }
    if (done)
      break;
    if (PyErr_CheckSignals() != 0) {
      {
        py::gil_scoped_release nogil;
        pool.stop();
      }
      throw py::error_already_set();
    }
  }
  pool.rethrow();
}

// Runs `work` (which must not touch Python) with the interpreter lock
// released.  Long work runs on a pool thread of its own while this one
// looks for a pending signal (wait): on Ctrl-C the work is cancelled at its
// next unit (through options.cancel) and KeyboardInterrupt raised.  Short
// work runs here, without a thread to start.
template <class Work>
void interruptible(const vontral::Structure& s, vontral::ReportOptions& options, Work work) {
  const double atoms = double(s.atoms());
  if (atoms * atoms < 4e8) {  // about a tenth of a second on one core
    py::gil_scoped_release nogil;
    work();
    return;
  }
  Pool pool(1);
  options.cancel = pool.cancelled();
  pool.start(1, [&](unsigned, size_t) { work(); });
  wait(pool);
}

py::array_t<double> pair_distances(py::object source, py::object threads, const Reading& reading,
                                   py::object box) {
  Input in = input(source, reading);
  vontral::ReportOptions options = report_options(threads);
  options.box = single_box(box, source, *in.structure, NAN);
  const size_t pairs = pair_count(in.structure->residues());
  py::array_t<double> out(static_cast<py::ssize_t>(pairs));
  const std::span<double> d(out.mutable_data(), pairs);
  interruptible(*in.structure, options,
                [&] { vontral::pair_distances(*in.structure, d, options); });
  return out;
}

py::array_t<double> distance_matrix(py::object source, py::object threads, const Reading& reading,
                                    py::object box) {
  Input in = input(source, reading);
  vontral::ReportOptions options = report_options(threads);
  options.box = single_box(box, source, *in.structure, NAN);
  const size_t n = in.structure->residues();
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
  double* m = out.mutable_data();
  interruptible(*in.structure, options, [&] {
    // The condensed distances go to the front of the square buffer; then
    // every row moves to its place right of the diagonal, the last first (a
    // row's place never overlaps a condensed row before it), and the lower
    // triangle mirrors the upper.
    vontral::pair_distances(*in.structure, std::span<double>(m, pair_count(n)), options);
    for (size_t i = n; i-- > 0;) {
      std::memmove(m + i * n + i + 1, m + (i * n - i * (i + 1) / 2), (n - i - 1) * sizeof(double));
      m[i * n + i] = 0;
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        m[j * n + i] = m[i * n + j];
  });
  return out;
}

// Residue or atom indices as numpy's index type.
py::array_t<py::ssize_t> index_array(const std::vector<uint32_t>& v) {
  py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Which pairs contacts() keeps beyond its cutoff, and whether it names the
// closest atoms: the program's options of the same names.
struct Pairs {
  bool interchain = false;
  int min_separation = 0;
  bool closest_atoms = false;
  bool sparse = false;  // as a scipy.sparse matrix
};

py::object contacts(py::object source, double cutoff, py::object threads, const Reading& reading,
                    const Pairs& pairs, py::object box) {
  if (pairs.min_separation < 0)
    throw py::value_error("min_separation must be 0 or more");
  if (pairs.sparse && pairs.closest_atoms)
    throw py::value_error("closest_atoms has no place in a sparse matrix: ask for one of them");
  Input in = input(source, reading);
  vontral::ReportOptions options = report_options(threads);
  options.cutoff = cutoff;
  options.cutoff_rule = vontral::CutoffRule::exact;  // d < cutoff, on the doubles returned
  options.interchain = pairs.interchain;
  options.min_separation = pairs.min_separation;
  options.closest_atoms = pairs.closest_atoms;
  if (pairs.closest_atoms && in.structure->atom_names.size() != in.structure->atoms())
    throw py::value_error("closest_atoms needs a structure read with its atom names");
  options.box = single_box(box, source, *in.structure, cutoff);
  vontral::Contacts found;
  interruptible(*in.structure, options, [&] { found = vontral::contacts(*in.structure, options); });
  py::array_t<py::ssize_t> i = index_array(found.i), j = index_array(found.j);
  found.i = {};
  found.j = {};
  if (pairs.sparse) {  // scipy only when asked for
    py::module_ sparse = py::module_::import("scipy.sparse");
    const py::ssize_t n = static_cast<py::ssize_t>(in.structure->residues());
    return sparse.attr("coo_matrix")(
        py::make_tuple(to_array(std::move(found.distance)), py::make_tuple(i, j)),
        py::arg("shape") = py::make_tuple(n, n));
  }
  if (!pairs.closest_atoms)
    return py::make_tuple(i, j, to_array(std::move(found.distance)));
  // The closest atoms as indices into the structure's atoms, -1 where none.
  auto atoms = [](const std::vector<uint32_t>& v) {
    py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
    py::ssize_t* out = a.mutable_data();
    for (size_t k = 0; k < v.size(); ++k)
      out[k] = v[k] == UINT32_MAX ? -1 : py::ssize_t(v[k]);
    return a;
  };
  return py::make_tuple(i, j, to_array(std::move(found.distance)), atoms(found.atom_i),
                        atoms(found.atom_j));
}

// ---- Frames: many coordinate sets of one residue layout ----

// The progress= argument: an object with update(n) (tqdm) gets the frames
// done since its last call, a callable the frames done so far.
struct Progress {
  py::object target;
  size_t done = 0;
  void advance(size_t n) {
    done += n;
    if (target.is_none() || n == 0)
      return;
    if (py::hasattr(target, "update"))
      target.attr("update")(n);
    else
      target(done);
  }
};

// Boxes one a frame from an array (frames, 6) or (frames, 3, 3) sliced
// like the frames, converted a chunk of rows at a time.
class BoxRows {
public:
  BoxRows(py::object rows, BoxForm form, double scale)
      : rows_(std::move(rows)), form_(form), scale_(scale) {}
  // The next `n` rows' boxes; frame(k) numbers the k-th for the messages.
  template <class Number> void load(size_t n, vontral::Box* out, Number frame) {
    py::object part = rows_.attr("__getitem__")(py::slice(static_cast<py::ssize_t>(at_),
                                                          static_cast<py::ssize_t>(at_ + n), 1));
    py::array_t<double> v = contiguous<double>(part, "float64");
    const size_t size = form_ == BoxForm::cell ? 6 : 9;
    for (size_t k = 0; k < n; ++k)
      out[k] = make_box(v.data() + k * size, form_, scale_, frame(k));
    at_ += n;
  }

private:
  py::object rows_;
  BoxForm form_;
  double scale_;
  size_t at_ = 0;
};

// Where the frames come from, chunk by chunk, with the interpreter lock.
class Frames {
public:
  virtual ~Frames() = default;
  // Writes the next `n` frames' coordinates of the layout's atoms, x, y, z
  // interleaved, to out[0, n * atoms * 3), and with boxes one a frame
  // (per_frame_boxes()) their boxes to boxes[0, n).
  void next(size_t n, float* out, vontral::Box* boxes) {
    const size_t first = at_;
    auto frame = [&](size_t k) { return frame_number(first + k); };
    load(n, out, own_boxes_ ? boxes : nullptr);
    if (rows_)
      rows_->load(n, boxes, frame);
    if (per_frame_boxes())
      for (size_t k = 0; k < n; ++k)
        check_cutoff(boxes[k], cutoff_, frame(k));
    at_ += n;
  }
  // After the last frame: puts back what reading the frames changed.
  virtual void done() {}

  // box= of the frames (see the frame functions' documentation), checked
  // against the cutoff of the contacts (NaN: none).
  void choose_boxes(py::object box, double cutoff) {
    cutoff_ = cutoff;
    if (no_box(box))
      return;
    if (own_box(box)) {
      own(box_);
    } else {
      BoxArray a = box_array(box, true);
      if (!a.per_frame) {
        box_ = make_box(a.one(), a.form, scale(), -1);
      } else {
        if (static_cast<size_t>(a.values.shape(0)) != total_)
          throw py::value_error("box holds " + std::to_string(a.values.shape(0)) +
                                " boxes: one a frame of the trajectory's " +
                                std::to_string(total_) +
                                " is needed (sliced by start, stop, step like the frames)");
        rows_.emplace(a.values.attr("__getitem__")(range_), a.form, scale());
      }
    }
    if (box_)
      check_cutoff(*box_, cutoff_, -1);
  }
  bool per_frame_boxes() const { return own_boxes_ || rows_.has_value(); }
  // The box of every frame, when there is one for all.
  const std::optional<vontral::Box>& box() const { return box_; }

  size_t count = 0;
  vontral::Structure layout;
  py::object holder;  // what the layout belongs to

protected:
  // The frames of the trajectory, `total`, and those chosen of them.
  void choose(size_t total, py::object range) {
    total_ = total;
    range_ = range;
    py::ssize_t start, stop, step, length;
    if (!py::slice(range).compute(total, &start, &stop, &step, &length))
      throw py::error_already_set();
    first_ = start, step_ = step;
    count = static_cast<size_t>(length);
  }
  // The trajectory's frame of the k-th frame chosen.
  long long frame_number(size_t k) const {
    return static_cast<long long>(first_ + static_cast<py::ssize_t>(k) * step_);
  }
  // The next `n` frames; their own boxes to `boxes` when not null.
  virtual void load(size_t n, float* out, vontral::Box* boxes) = 0;
  // box=True: one box for every frame in `box`, or boxes one a frame: from
  // load() (set own_boxes_) or from an array (set rows_).
  virtual void own(std::optional<vontral::Box>& box) = 0;
  // The length unit of the source's boxes in angstrom.
  virtual double scale() const { return 1; }

  bool own_boxes_ = false;
  std::optional<BoxRows> rows_;
  py::object range_;
  size_t at_ = 0;

private:
  std::optional<vontral::Box> box_;
  double cutoff_ = NAN;
  size_t total_ = 0;
  py::ssize_t first_ = 0, step_ = 1;
};

py::object frame_range(py::object start, py::object stop, py::object step) {
  for (py::handle v : {start, stop, step})
    if (!v.is_none() && !py::isinstance<py::int_>(v))
      throw py::type_error("start, stop and step must be None or int");
  if (!step.is_none() && step.cast<long long>() == 0)
    throw py::value_error("step must not be zero");
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
  if (!s)
    throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// A Structure and an array (frames, atoms, 3) in angstrom.
class ArrayFrames : public Frames {
public:
  ArrayFrames(py::object structure, py::object coordinates, py::object range) {
    if (coordinates.is_none())
      throw py::type_error(
          "a Structure needs its frames' coordinates: an array (frames, atoms, 3)");
    layout = structure.cast<const Structure&>().data();
    holder = structure;
    py::array c = as_array(coordinates, "coordinates");
    if (!numeric(c.dtype().kind()))
      raise(PyExc_TypeError,
            py::str("coordinates must hold real numbers, not {}").format(c.dtype()));
    if (c.ndim() != 3 || c.shape(2) != 3 || static_cast<size_t>(c.shape(1)) != layout.atoms())
      throw py::value_error("coordinates must have the shape (frames, " +
                            std::to_string(layout.atoms()) + ", 3): the structure's atoms");
    choose(static_cast<size_t>(c.shape(0)), range);
    frames_ = c.attr("__getitem__")(range);
  }

private:
  void load(size_t n, float* out, vontral::Box*) override {
    py::object part = frames_.attr("__getitem__")(
        frame_range(py::int_(at_), py::int_(at_ + n), py::none()));
    py::array_t<float> a = contiguous<float>(part, "float32");
    std::memcpy(out, a.data(), n * layout.atoms() * 3 * sizeof(float));
  }
  // The structure's unit cell, for every frame.
  void own(std::optional<vontral::Box>& box) override {
    if (!layout.cell.known())
      throw py::value_error("the structure has no unit cell (a PDB file's CRYST1 record, "
                            "mmCIF's _cell) for box=True: pass the box");
    const vontral::Cell& c = layout.cell;
    const double v[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
    box = make_box(v, BoxForm::cell, 1, -1);
  }

  py::object frames_;
};

// An MDAnalysis Universe or AtomGroup: trajectory[start:stop:step], each
// frame's positions (the timestep's own array, not a copy); the trajectory
// is put back on the frame it was on when the frames are done.
class MdanalysisFrames : public Frames {
public:
  MdanalysisFrames(Md md, py::object range) : md_(std::move(md)) {
    layout = std::move(md_.layout);
    holder = md_.atoms;
    // The kept atoms as the universe's atoms, which the timestep holds.
    const std::vector<int64_t> group = integers(md_.atoms, "indices");
    for (int64_t& a : md_.kept)
      a = group.at(static_cast<size_t>(a));
    choose(static_cast<size_t>(py::len(md_.trajectory)), range);
    py::object sliced = md_.trajectory.attr("__getitem__")(range);
    frame_ = md_.trajectory.attr("ts").attr("frame");
    frames_ = sliced.attr("__iter__")();
  }
  ~MdanalysisFrames() override { done(); }
  void done() override {
    if (frame_.is_none())
      return;
    try {
      md_.trajectory.attr("__getitem__")(frame_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring the trajectory's frame");
    }
    frame_ = py::none();
  }

private:
  void load(size_t n, float* out, vontral::Box* boxes) override {
    const size_t atoms = layout.atoms();
    for (size_t k = 0; k < n; ++k) {
      py::object ts = frames_.attr("__next__")();
      gather(ts.attr("positions"), md_.kept, 1, out + k * atoms * 3);
      if (boxes)
        boxes[k] = mdanalysis_box(ts.attr("dimensions"), frame_number(at_ + k));
    }
  }
  // Each frame's dimensions, read with its positions.
  void own(std::optional<vontral::Box>&) override { own_boxes_ = true; }

  Md md_;
  py::object frame_, frames_;
};

// An MDTraj Trajectory: xyz[start:stop:step], nanometres to angstrom.
class MdtrajFrames : public Frames {
public:
  MdtrajFrames(Md md, py::object range) : md_(std::move(md)) {
    layout = std::move(md_.layout);
    holder = md_.atoms;
    choose(md_.atoms.attr("n_frames").cast<size_t>(), range);
    xyz_ = md_.atoms.attr("xyz").attr("__getitem__")(range);
  }

private:
  void load(size_t n, float* out, vontral::Box*) override {
    const size_t atoms = layout.atoms();
    for (size_t k = 0; k < n; ++k)
      gather(xyz_.attr("__getitem__")(at_ + k), md_.kept, 10, out + k * atoms * 3);
  }
  // unitcell_vectors, sliced like xyz.  MDTraj makes the whole array when
  // asked (36 bytes a frame, beside the 12 an atom a frame of xyz).
  void own(std::optional<vontral::Box>&) override {
    rows_.emplace(mdtraj_boxes(md_.atoms).attr("__getitem__")(range_), BoxForm::vectors, 10);
  }
  double scale() const override { return 10; }

  Md md_;
  py::object xyz_;
};

std::unique_ptr<Frames> frames_without_boxes(py::object source, py::object coordinates,
                                             py::object range, const Reading& reading) {
  if (py::isinstance<Structure>(source)) {
    if (!reading.defaults())
      throw py::value_error("atoms and chains choose the atoms of an MD object: a Structure "
                            "has its atoms already");
    return std::make_unique<ArrayFrames>(source, coordinates, range);
  }
  const MdKind kind = md_kind(source);
  if (kind == MdKind::none)
    throw py::type_error("frames come from a Structure and an array (frames, atoms, 3), an "
                         "MDAnalysis Universe or AtomGroup, or an MDTraj Trajectory, not " +
                         std::string(py::str(py::type::of(source).attr("__name__"))));
  if (!coordinates.is_none())
    throw py::value_error("coordinates are for a Structure: an MD object has its own frames");
  Md md = md_object(source, kind, reading);
  if (kind == MdKind::mdanalysis)
    return std::make_unique<MdanalysisFrames>(std::move(md), range);
  return std::make_unique<MdtrajFrames>(std::move(md), range);
}

// The frames of `source` and their boxes (box=), for contacts under
// `cutoff` (NaN: distances).
std::unique_ptr<Frames> frames_of(py::object source, py::object coordinates, py::object range,
                                  const Reading& reading, py::object box, double cutoff) {
  std::unique_ptr<Frames> frames = frames_without_boxes(source, coordinates, range, reading);
  frames->choose_boxes(box, cutoff);
  return frames;
}

unsigned thread_count(py::object threads) {
  const unsigned t = report_options(threads).threads;
  return t == 0 ? vontral::available_cpus() : t;
}

// A chunk of frames: their coordinates and, one a frame, their boxes.
struct Chunk {
  std::vector<float> xyz;
  std::vector<vontral::Box> boxes;
  void swap(Chunk& o) { xyz.swap(o.xyz), boxes.swap(o.boxes); }
};

// Frames chunk by chunk over a pool of workers, each with its own copy of
// the layout and of the options (with the frame's box), computing whole
// frames.  Chunks grow to about 50 ms of work (and at most 64 MiB of
// coordinates); the next chunk is loaded, with the interpreter lock, while
// the workers compute the current one.
class FrameRunner {
public:
  FrameRunner(Frames& frames, unsigned threads, py::object progress)
      : frames_(frames), progress_{std::move(progress)} {
    const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, frames.count));
    // Fewer frames than threads: each frame gets the rest of the threads.
    inner_threads_ = static_cast<unsigned>(std::max<size_t>(1, threads / workers));
    copies_.assign(workers, frames.layout);
    atoms_ = frames.layout.atoms();
    max_chunk_ = std::max<size_t>(workers, (size_t{64} << 20) / (12 * std::max<size_t>(atoms_, 1)));
    chunk_ = workers;
    pool_ = std::make_unique<Pool>(static_cast<unsigned>(workers));
  }
  unsigned inner_threads() const { return inner_threads_; }
  size_t workers() const { return copies_.size(); }
  size_t loaded() const { return loaded_; }
  // The options of every frame (threads: inner_threads()), with the box of
  // the frames or, one a frame, the frame's.
  void use(vontral::ReportOptions options) {
    options.box = frames_.box();
    options_.assign(workers(), options);
  }

  // Loads the next chunk (empty at the end).
  size_t load(Chunk& chunk) {
    const size_t n = std::min(chunk_, frames_.count - loaded_);
    chunk.xyz.resize(n * atoms_ * 3);
    chunk.boxes.resize(frames_.per_frame_boxes() ? n : 0);
    frames_.next(n, chunk.xyz.data(), chunk.boxes.empty() ? nullptr : chunk.boxes.data());
    loaded_ += n;
    return n;
  }
  // load(), and on an exception of the source (a bad frame) the end.
  size_t load_or_end(Chunk& chunk, bool& ended) {
    try {
      return load(chunk);
    } catch (...) {
      ended = true;
      frames_.done();
      throw;
    }
  }
  // Starts `compute(structure, item, worker, options)` on `chunk`.
  template <class Compute> void start(const Chunk& chunk, size_t n, Compute compute) {
    started_ = std::chrono::steady_clock::now();
    pool_->start(n, [this, &chunk, compute](unsigned w, size_t k) {
      vontral::Structure& s = copies_[w];
      set_coordinates(s, chunk.xyz.data() + k * atoms_ * 3);
      vontral::ReportOptions& options = options_[w];
      if (!chunk.boxes.empty())
        options.box = chunk.boxes[k];
      compute(s, k, w, options);
    });
  }
  // Waits for the chunk of `n` frames, reports progress and sizes the next.
  void finish(size_t n) {
    wait(*pool_);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const size_t workers = copies_.size();
    if (n > 0 && seconds > 0) {
      const double wanted = 0.05 / seconds * static_cast<double>(n);
      const size_t rounds = std::max<size_t>(1, static_cast<size_t>(wanted / workers));
      chunk_ = std::min(max_chunk_, std::min(rounds, size_t{1} << 20) * workers);
    }
    progress_.advance(n);
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
  // Every frame through `compute(structure, frame, worker, options)`,
  // loading each chunk while the one before it is computed.
  template <class Compute> void run(Compute compute) {
    Chunk current, next;
    size_t first = 0, n = load(current);
    while (n > 0) {
      start(current, n,
            [first, &compute](vontral::Structure& s, size_t k, unsigned w,
                              const vontral::ReportOptions& options) {
              compute(s, first + k, w, options);
            });
      size_t m = 0;
      try {
        m = load(next);
      } catch (...) {
        {
          py::gil_scoped_release nogil;  // the workers read `current`: let them go first
          pool_->stop();
        }
        throw;
      }
      finish(n);
      current.swap(next);
      first += n;
      n = m;
    }
  }

private:
  Frames& frames_;
  Progress progress_;
  std::vector<vontral::Structure> copies_;
  std::vector<vontral::ReportOptions> options_;
  unsigned inner_threads_ = 1;
  size_t atoms_ = 0, chunk_ = 1, max_chunk_ = 1, loaded_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<Pool> pool_;  // last: stopped before the buffers it reads go
};

py::array_t<double> frame_distances(py::object source, py::object coordinates, py::object range,
                                    py::object threads, py::object progress,
                                    const Reading& reading, py::object box) {
  std::unique_ptr<Frames> frames = frames_of(source, coordinates, range, reading, box, NAN);
  const size_t pairs = pair_count(frames->layout.residues());
  py::array_t<double> out({static_cast<py::ssize_t>(frames->count), static_cast<py::ssize_t>(pairs)});
  double* d = out.mutable_data();
  FrameRunner runner(*frames, thread_count(threads), progress);
  vontral::ReportOptions options;
  options.threads = runner.inner_threads();
  runner.use(options);
  runner.run([d, pairs](const vontral::Structure& s, size_t frame, unsigned,
                        const vontral::ReportOptions& options) {
    vontral::pair_distances(s, std::span<double>(d + frame * pairs, pairs), options);
  });
  return out;
}

vontral::ReportOptions contact_options(double cutoff, unsigned threads) {
  vontral::ReportOptions options;
  options.threads = threads;
  options.cutoff = cutoff;
  options.cutoff_rule = vontral::CutoffRule::exact;
  return options;
}

py::tuple contact_arrays(vontral::Contacts&& found) {
  py::array_t<py::ssize_t> i = index_array(found.i), j = index_array(found.j);
  found.i = {};
  found.j = {};
  return py::make_tuple(i, j, to_array(std::move(found.distance)));
}

// The iterator of frame_contacts(): a chunk of frames at a time, computed
// when the frames before it have been taken.
class FrameContacts {
public:
  FrameContacts(std::unique_ptr<Frames> frames, double cutoff, unsigned threads, py::object progress)
      : frames_(std::move(frames)), runner_(*frames_, threads, std::move(progress)) {
    runner_.use(contact_options(cutoff, runner_.inner_threads()));
  }

  // As a generator does: after an exception (Ctrl-C, progress), the end.
  py::tuple next() {
    // The lock is released while a chunk is computed: another thread must
    // not start one too, as a generator refuses to run twice at once.
    if (running_)
      throw py::value_error("frame_contacts() iterator already executing");
    if (taken_ == found_.size()) {
      running_ = true;
      struct Done {
        bool& flag;
        ~Done() { flag = false; }
      } done{running_};
      found_.clear();
      taken_ = 0;
      const size_t n = ended_ ? 0 : runner_.load_or_end(buffer_, ended_);
      if (n == 0) {
        ended_ = true;
        frames_->done();
        throw py::stop_iteration();
      }
      found_.resize(n);
      runner_.start(buffer_, n,
                    [this](const vontral::Structure& s, size_t k, unsigned,
                           const vontral::ReportOptions& options) {
                      found_[k] = vontral::contacts(s, options);
                    });
      try {
        runner_.finish(n);
      } catch (...) {
        found_.clear();
        ended_ = true;
        frames_->done();
        throw;
      }
    }
    return contact_arrays(std::move(found_[taken_++]));
  }
  size_t length_hint() const {
    return ended_ ? 0 : frames_->count - runner_.loaded() + (found_.size() - taken_);
  }

private:
  std::unique_ptr<Frames> frames_;
  FrameRunner runner_;
  Chunk buffer_;
  std::vector<vontral::Contacts> found_;
  size_t taken_ = 0;
  bool ended_ = false, running_ = false;
};

// The pairs seen in contact so far, in report order: their index i << 32 | j,
// the frames they were in contact in and their smallest distance.
struct Tally {
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> frames;
  std::vector<double> smallest;

  // Adds `b` (in report order too) by one pass over both: no search, and
  // the memory of the pairs ever in contact, not of every pair.
  template <class Pair, class Frames, class Smallest>
  void add(size_t n, Pair pair, Frames frames_of, Smallest smallest_of, Tally& scratch) {
    scratch.pairs.clear(), scratch.frames.clear(), scratch.smallest.clear();
    size_t a = 0, b = 0;
    while (a < pairs.size() || b < n) {
      if (b == n || (a < pairs.size() && pairs[a] < pair(b))) {
        scratch.push(pairs[a], frames[a], smallest[a]);
        ++a;
      } else if (a == pairs.size() || pair(b) < pairs[a]) {
        scratch.push(pair(b), frames_of(b), smallest_of(b));
        ++b;
      } else {
        scratch.push(pairs[a], frames[a] + frames_of(b), std::min(smallest[a], smallest_of(b)));
        ++a, ++b;
      }
    }
    std::swap(*this, scratch);
  }
  void push(uint64_t pair, uint32_t f, double d) {
    pairs.push_back(pair), frames.push_back(f), smallest.push_back(d);
  }
};

py::tuple contact_frequencies(py::object source, double cutoff, py::object coordinates,
                              py::object range, py::object threads, py::object progress,
                              const Reading& reading, py::object box) {
  std::unique_ptr<Frames> frames = frames_of(source, coordinates, range, reading, box, cutoff);
  if (frames->count == 0)
    throw py::value_error("contact_frequencies() needs at least one frame");
  FrameRunner runner(*frames, thread_count(threads), progress);
  runner.use(contact_options(cutoff, runner.inner_threads()));
  // One tally a worker, merged at the end.
  std::vector<Tally> tallies(runner.workers()), scratch(runner.workers());
  runner.run([&](const vontral::Structure& s, size_t, unsigned w,
                 const vontral::ReportOptions& options) {
    const vontral::Contacts c = vontral::contacts(s, options);
    tallies[w].add(
        c.distance.size(), [&](size_t k) { return uint64_t{c.i[k]} << 32 | c.j[k]; },
        [](size_t) { return uint32_t{1}; }, [&](size_t k) { return c.distance[k]; }, scratch[w]);
  });
  Tally& all = tallies[0];
  {
    py::gil_scoped_release nogil;
    for (size_t w = 1; w < tallies.size(); ++w) {
      const Tally& t = tallies[w];
      all.add(
          t.pairs.size(), [&](size_t k) { return t.pairs[k]; },
          [&](size_t k) { return t.frames[k]; }, [&](size_t k) { return t.smallest[k]; },
          scratch[0]);
      tallies[w] = {};
    }
  }
  const auto n = static_cast<py::ssize_t>(all.pairs.size());
  py::array_t<py::ssize_t> i(n), j(n);
  py::array_t<double> fraction(n), smallest(n);
  const double count = static_cast<double>(frames->count);
  for (py::ssize_t k = 0; k < n; ++k) {
    i.mutable_data()[k] = static_cast<py::ssize_t>(all.pairs[k] >> 32);
    j.mutable_data()[k] = static_cast<py::ssize_t>(all.pairs[k] & 0xffffffffu);
    fraction.mutable_data()[k] = all.frames[k] / count;
    smallest.mutable_data()[k] = all.smallest[k];
  }
  return py::make_tuple(i, j, fraction, smallest);
}

const char* const kModuleDoc = R"(The minimum heavy-atom distance between every pair of residues.

The module reads structure files (PDB or mmCIF, plain or gzipped) with the
vontral program's rules and computes the program's distances with its
arithmetic, as numpy arrays: every value equals the number that the program
prints with "%f" (so "%f" % value is the text of the program's line).

    >>> import vontral
    >>> s = vontral.read("examples/1ubi.pdb")
    >>> d = vontral.pair_distances(s)          # condensed, scipy's layout
    >>> m = vontral.distance_matrix(s)         # square, zero diagonal
    >>> i, j, dist = vontral.contacts(s, 4.5)  # the pairs closer than 4.5 A

Reading and the search release the interpreter lock and run on the
library's threads; a long call stops on Ctrl-C with KeyboardInterrupt.)";

const char* const kReadDoc =
    R"(Reads the heavy atoms of the ATOM records of a structure file (PDB or
mmCIF, plain or gzipped; the format is told by the contents) into residues,
by exactly the vontral program's rules.

source: a path (str, or os.PathLike giving str or bytes; passed to the
    system as os.fsencode() gives it, so any file name works), the file's
    contents as bytes (or any bytes-like object), or a file object whose
    read() returns bytes or str.
model: 0 reads every model one after the other; N >= 1 only model N.
by_chain: a residue also ends where the chain identifier or the insertion
    code changes.
altloc: "all" (every conformer) or "first" (in each residue the atoms
    without an alternate location and those of its first letter).
hetatm: None (ATOM records only), "polymer" (also HETATM residues inside a
    polymer chain, such as MSE) or "all" (every HETATM residue but water).
atoms: "heavy" (names not starting with H), "all" (hydrogens too),
    "backbone" (N, CA, C, O, OXT), "sidechain" (side-chain heavy atoms, CA
    where there is none), "ca" or "cb" (CB, CA for glycine); residues left
    without an atom are left out.
chains: None, or the chains to read ("A,B" or ["A", "B"]).
These are the program's options of the same names.

Raises FileNotFoundError, IsADirectoryError or another OSError (with errno,
reason and path) when the file cannot be opened or read, and ValueError with
the program's message when its contents give no residues: "PDB file PATH
contains no residues", "mmCIF file PATH has no model 3", "PDB file PATH
could not be read" (damaged gzip data), and so on; messages name the path as
os.fsdecode() gives it.)";

const char* const kPairDoc =
    R"(The minimum heavy-atom distance of every residue pair, as a float64 array
of length n*(n-1)/2 for n residues, in the program's report order: residue 0
against 1, 2, ..., n-1, then 1 against 2, ..., n-1, and so on (pairs i < j,
row by row).  This is scipy's condensed distance-matrix layout:
scipy.spatial.distance.squareform(d) gives the square map, and the distance
of residues i < j is d[n*i - i*(i+1)//2 + j - i - 1].

Each value is the double that the program prints for that pair: "%f" % d[k]
is the distance text of the program's k-th line.

source: a Structure, or anything read() takes (then read with the reading
    keywords), MDAnalysis and MDTraj objects too (see read()).
threads: None or 0 for every CPU this process may use, or a count up to
    4096; the values do not depend on it.)";

const char* const kBoxDoc =
    R"(
box: None (no box: the coordinates as they are), or a periodic box, in
    which a distance is the minimum over every image of the atoms (every
    lattice vector, not only the neighbouring cells; coordinates need not
    be wrapped):
      6 numbers a, b, c, alpha, beta, gamma (edge lengths, angles in
          degrees: MDAnalysis's dimensions), the cell with a along x and b
          in the xy plane;
      a 3x3 array of the three edge vectors as rows (MDTraj's
          unitcell_vectors of a frame), rounded to float32;
      True: the input's own box, the unit cell of the file
          (Structure.cell), an MDAnalysis Universe's dimensions, an MDTraj
          Trajectory's unitcell_vectors; ValueError where it has none.
    A box is in the unit of the input's coordinates: angstrom, but for an
    MDTraj Trajectory nanometres, converted as its positions are (each
    length float32(value * 10) computed in float64).  A box that is not a
    cell (NaN, zero or negative lengths, flat) raises ValueError, and so
    does a contacts cutoff above half the box's shortest height (a pair
    could be that close through two images).)";

const char* const kMatrixDoc =
    R"(The square (n, n) float64 map of pair_distances(): m[i, j] == m[j, i] is the
minimum distance of residues i and j, the diagonal is 0.  Takes the same
arguments as pair_distances().)";

const char* const kContactsDoc =
    R"(The residue pairs whose distance is below cutoff, in report order, as three
arrays: residue indices i < j (positions in the structure, not residue
numbers) and their float64 distances, the values pair_distances() gives for
them; a pair is kept when that value itself is below cutoff.  Only the pairs
found are kept, so memory follows their number, not n*n.  Takes the same
other arguments as pair_distances(), and the program's pair options:

interchain: only pairs of residues in different chains.
min_separation: of two residues in one chain, only those whose positions in
    it (not their numbers) differ by at least this; every pair of chains.
closest_atoms: also return, as fourth and fifth arrays, the atoms (indices
    into Structure.coordinates) of each pair's closest atom pair, the first
    in file order where several tie, -1 where there is none.
sparse: return a scipy.sparse.coo_matrix of shape (n, n) instead, the
    distances at (i, j) for i < j (scipy is imported only then).)";

const char* const kMdDoc =
    R"(

MDAnalysis and MDTraj objects are taken too (recognised by their attributes;
neither package is imported): an MDAnalysis Universe (its atoms) or
AtomGroup, at its current frame, positions in angstrom as they are; an MDTraj
Trajectory of one frame, its xyz in nanometres converted to angstrom as
float32(xyz * 10) with the product computed in float64 and rounded to
float32 once.  A residue is a run of atoms of equal residue index in atom
order (every residue of the group: select_atoms("protein") for the protein
alone), numbered by its resid (MDAnalysis) or resSeq (MDTraj), in the chain
of its chainID (else its segid; MDTraj: chain.chain_id, else the chain's
index as text).  Hydrogens are left out by element where the topology has
one (H, D; MDTraj's virtual-site element counts as none), else by name
(starting with H, or a digit and H); atoms="all"
keeps them, chains= chooses chains; the other reading keywords are for
files.  A Trajectory of more than one frame raises ValueError: the frame
functions take every frame.)";

const char* const kModelsDoc =
    R"(Reads a structure file once and returns one Structure for each of its models
in file order (Structure.model_numbers), each equal to read(source, model=N);
atoms before the first MODEL record of a PDB file are model 1.  Takes what
read() takes but model=.)";

const char* const kFramesDoc =
    R"(

Frames (one residue layout, many coordinate sets) come from:
  a Structure (the layout) and coordinates, an array (frames, atoms, 3) in
      angstrom of the structure's atoms (rounded to float32);
  an MDAnalysis Universe or AtomGroup: every frame of
      universe.trajectory[start:stop:step], put back on the frame it was on
      afterwards;
  an MDTraj Trajectory: xyz[start:stop:step], nanometres to angstrom as
      float32(xyz * 10) computed in float64 and rounded once;
with the residues and atoms= and chains= as for one frame (see read()).
start, stop, step slice the frames (the array's too).

box: None, one box for every frame (as for pair_distances()), or one box a
frame: an array (frames, 6) or (frames, 3, 3) with one row for each frame
of the whole trajectory (len(coordinates), len(universe.trajectory),
trajectory.n_frames), sliced by start, stop, step like the frames; any
other count raises ValueError.  True takes each frame's own box: an
MDAnalysis timestep's dimensions (ValueError at a frame without one), an
MDTraj Trajectory's unitcell_vectors, a Structure's cell for every frame.
The boxes of an MDTraj Trajectory are in nanometres like its xyz and
converted the same way.  Without a box distances are between the
coordinates as they are, without periodic images (make molecules whole
first).

The frames run in chunks on a pool of threads (threads: None or 0 for every
CPU, or a count up to 4096), each computing whole frames on its own copy of
the layout, without the interpreter lock; the next chunk is read while one
is computed.  Between chunks progress (if given) is told: progress.update(n)
with the frames done since (a tqdm bar), or progress(done) with the frames
done so far for a plain callable.  Ctrl-C stops the work within a frame's
time and raises KeyboardInterrupt.)";

const char* const kFrameDistancesDoc =
    R"(pair_distances() of every frame: a float64 array (frames, n*(n-1)/2), row f
the condensed distances of frame f, equal to pair_distances() of that
frame's Structure (with that frame's box).)";

const char* const kFrameContactsDoc =
    R"(contacts() of every frame, streamed: an iterator yielding for each frame in
order the arrays (i, j, distance) of the pairs closer than cutoff, as
contacts() gives them.  Frames are computed a chunk at a time as the
iterator is advanced.)";

const char* const kFrequenciesDoc =
    R"(How often each residue pair is in contact (distance below cutoff, as
contacts() decides): arrays (i, j, fraction, smallest_distance) of the
pairs in contact in at least one frame, in report order, with the fraction
of the frames in which they are and their smallest distance over all frames.
Computed in chunks: memory follows the pairs ever in contact, not the
number of frames.  Raises ValueError for no frames.)";

const char* const kStructureDoc =
    R"(Residues read from a structure file (PDB or mmCIF, plain or gzipped), or
made from arrays.

Structure(coordinates, residue_starts, residue_numbers) makes one from atoms
(real numbers, shape (atoms, 3), rounded to float32), the first atom of each
residue followed by the atom count, and each residue's number (whole numbers:
integers, or reals that are integral; residue numbers within int32).  Arrays
of another type or shape, fractional or out-of-range numbers raise TypeError
or ValueError; nothing is cut or wrapped.  The distances then follow from
exactly these coordinates; the names, codes and other values a file would
give are empty ('' for text, 0 serials, occupancy 1).

Its arrays are read-only: the values the distances are computed from.)";

}  // namespace

PYBIND11_MODULE(vontral, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = VONTRAL_VERSION;

  py::class_<Structure>(m, "Structure", kStructureDoc)
      .def(py::init(&structure_from_arrays), py::arg("coordinates"), py::arg("residue_starts"),
           py::arg("residue_numbers"))
      .def_property_readonly("residue_numbers", &Structure::residue_numbers,
                             "Each residue's number as read (int32), in file order.")
      .def_property_readonly(
          "coordinates", &Structure::coordinates,
          "Every atom's x, y, z (float32, shape (atoms, 3)), residue by residue.")
      .def_property_readonly("residue_starts", &Structure::residue_starts,
                             "The first atom of each residue, then the atom count (int64, n + 1): "
                             "residue k holds coordinates[starts[k]:starts[k + 1]].")
      .def_property_readonly("chain_ids", &Structure::chain_ids,
                             "The chain identifier of each residue's first atom (str, '' if none).")
      .def_property_readonly("insertion_codes", &Structure::insertion_codes,
                             "The insertion code of each residue's first atom (str, '' if none).")
      .def_property_readonly("residue_names", &Structure::residue_names,
                             "The residue name of each residue's first atom (str, '' if none).")
      .def_property_readonly(
          "atom_names", &Structure::atom_names,
          "Every atom's name (str; mmCIF: auth_atom_id), as coordinates holds them.")
      .def_property_readonly("elements", &Structure::elements,
                             "Every atom's element symbol (str, '' where the file has none).")
      .def_property_readonly("altlocs", &Structure::altlocs,
                             "Every atom's alternate location indicator (str, '' for none).")
      .def_property_readonly("serials", &Structure::serials,
                             "Every atom's serial number (int32, 0 where the file has none or it "
                             "is not decimal).")
      .def_property_readonly("occupancies", &Structure::occupancies,
                             "Every atom's occupancy (float32, 1 where the file has none).")
      .def_property_readonly(
          "model_numbers", &Structure::model_numbers,
          "The model numbers of the file read (int32): a PDB file's MODEL numbers, or 1 "
          "without them; mmCIF: its pdbx_PDB_model_num values.  [1] for a structure not read "
          "from a file.")
      .def_property_readonly(
          "cell", &Structure::cell,
          "The unit cell of the file (a, b, c, alpha, beta, gamma: lengths in angstrom, angles "
          "in degrees), or None where it has none: a PDB file's CRYST1 record (of the model "
          "read, or of the first), mmCIF's _cell; the cell 1, 1, 1, 90, 90, 90 that entries "
          "without a crystal write is none.  What box=True takes.  None for a structure not "
          "read from a file.")
      .def("__len__", &Structure::size)
      .def("__repr__", [](const Structure& s) {
        return "<vontral.Structure: " + std::to_string(s.size()) + " residues, " +
               std::to_string(s.data().atoms()) + " atoms>";
      });

#define VONTRAL_READING_ARGS                                                             \
  py::arg("model") = 0, py::arg("by_chain") = false, py::arg("altloc") = "all",            \
      py::arg("hetatm") = py::none(), py::arg("atoms") = "heavy", py::arg("chains") = py::none()
  auto reading = [](int model, bool by_chain, std::string altloc, py::object hetatm,
                    std::string atoms, py::object chains) {
    return Reading{model, by_chain, std::move(altloc), std::move(hetatm), std::move(atoms),
                   std::move(chains)};
  };
  m.def(
      "read",
      [reading](py::object source, int model, bool by_chain, std::string altloc, py::object hetatm,
                std::string atoms, py::object chains) {
        return read_with(source, reading(model, by_chain, altloc, hetatm, atoms, chains));
      },
      (std::string(kReadDoc) + kMdDoc).c_str(), py::arg("source"), py::kw_only(), VONTRAL_READING_ARGS);
  m.def(
      "pair_distances",
      [reading](py::object source, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains,
                py::object box) {
        return pair_distances(source, threads,
                              reading(model, by_chain, altloc, hetatm, atoms, chains), box);
      },
      (std::string(kPairDoc) + kBoxDoc).c_str(), py::arg("source"),
      py::arg("threads") = py::none(), py::kw_only(), VONTRAL_READING_ARGS,
      py::arg("box") = py::none());
  m.def(
      "distance_matrix",
      [reading](py::object source, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains,
                py::object box) {
        return distance_matrix(source, threads,
                               reading(model, by_chain, altloc, hetatm, atoms, chains), box);
      },
      kMatrixDoc, py::arg("source"), py::arg("threads") = py::none(), py::kw_only(),
      VONTRAL_READING_ARGS, py::arg("box") = py::none());
  m.def(
      "contacts",
      [reading](py::object source, double cutoff, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains,
                bool interchain, int min_separation, bool closest_atoms, bool sparse,
                py::object box) {
        return contacts(source, cutoff, threads,
                        reading(model, by_chain, altloc, hetatm, atoms, chains),
                        Pairs{interchain, min_separation, closest_atoms, sparse}, box);
      },
      kContactsDoc, py::arg("source"), py::arg("cutoff"), py::arg("threads") = py::none(),
      py::kw_only(), VONTRAL_READING_ARGS, py::arg("interchain") = false,
      py::arg("min_separation") = 0, py::arg("closest_atoms") = false,
      py::arg("sparse") = false, py::arg("box") = py::none());
  m.def(
      "read_models",
      [reading](py::object source, int model, bool by_chain, std::string altloc, py::object hetatm,
                std::string atoms, py::object chains) {
        return read_models(source, reading(model, by_chain, altloc, hetatm, atoms, chains));
      },
      kModelsDoc, py::arg("source"), py::kw_only(), VONTRAL_READING_ARGS);
#undef VONTRAL_READING_ARGS

  py::class_<FrameContacts>(m, "FrameContacts",
                            "The iterator of frame_contacts(): (i, j, distance) for each frame.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameContacts::next)
      .def("__length_hint__", &FrameContacts::length_hint);

#define VONTRAL_FRAME_ARGS                                                                   \
  py::kw_only(), py::arg("start") = py::none(), py::arg("stop") = py::none(),                 \
      py::arg("step") = py::none(), py::arg("threads") = py::none(),                          \
      py::arg("progress") = py::none(), py::arg("atoms") = "heavy",                           \
      py::arg("chains") = py::none(), py::arg("box") = py::none()
  auto choosing = [](std::string atoms, py::object chains) {
    Reading r;
    r.atoms = std::move(atoms);
    r.chains = std::move(chains);
    return r;
  };
  m.def(
      "frame_distances",
      [choosing](py::object source, py::object coordinates, py::object start, py::object stop,
                 py::object step, py::object threads, py::object progress, std::string atoms,
                 py::object chains, py::object box) {
        return frame_distances(source, coordinates, frame_range(start, stop, step), threads,
                               progress, choosing(atoms, chains), box);
      },
      (std::string(kFrameDistancesDoc) + kFramesDoc).c_str(), py::arg("source"),
      py::arg("coordinates") = py::none(), VONTRAL_FRAME_ARGS);
  m.def(
      "frame_contacts",
      [choosing](py::object source, double cutoff, py::object coordinates, py::object start,
                 py::object stop, py::object step, py::object threads, py::object progress,
                 std::string atoms, py::object chains, py::object box) {
        const unsigned t = thread_count(threads);
        return std::make_unique<FrameContacts>(frames_of(source, coordinates,
                                                         frame_range(start, stop, step),
                                                         choosing(atoms, chains), box, cutoff),
                                               cutoff, t, progress);
      },
      (std::string(kFrameContactsDoc) + kFramesDoc).c_str(), py::arg("source"), py::arg("cutoff"),
      py::arg("coordinates") = py::none(), VONTRAL_FRAME_ARGS);
  m.def(
      "contact_frequencies",
      [choosing](py::object source, double cutoff, py::object coordinates, py::object start,
                 py::object stop, py::object step, py::object threads, py::object progress,
                 std::string atoms, py::object chains, py::object box) {
        return contact_frequencies(source, cutoff, coordinates, frame_range(start, stop, step),
                                   threads, progress, choosing(atoms, chains), box);
      },
      (std::string(kFrequenciesDoc) + kFramesDoc).c_str(), py::arg("source"), py::arg("cutoff"),
      py::arg("coordinates") = py::none(), VONTRAL_FRAME_ARGS);
#undef VONTRAL_FRAME_ARGS
  m.def("available_cpus", &vontral::available_cpus,
        "The CPUs this process may run on (its affinity mask): what threads=None uses.");
}
