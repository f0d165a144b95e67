// The Python module: the library's reader and pair search, with numpy arrays
// in and out.  Everything that decides a residue, a distance or the outcome
// of a read is the library's; this file only moves values between it and
// Python, releases the interpreter lock around the work, and chooses the
// exception (and its words) for each outcome.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

private:
  template <class Make> static py::object cached(py::object& slot, Make make) {
    if (!slot)
      slot = make();
    return slot;
  }

  vontral::Structure s_;
  py::object numbers_, starts_, coords_, chains_, icodes_, resnames_, names_, elements_, altlocs_,
      serials_, occupancies_;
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

// Reads `source` (a path, bytes, or an object with read()) as the program
// reads its file, and raises where the program would stop with a message.
std::unique_ptr<Structure> read_with(py::object source, const Reading& reading) {
  const vontral::ReadOptions options = read_options(reading);
  vontral::Residues result;
  py::object name;                   // as the messages name the input
  py::object filename = py::none();  // for OSError: the path as given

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
    result = vontral::read_residues(path.c_str(), options);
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
    result = vontral::read_residues(contents, options);
  }
  check(result.outcome, name, filename);
  return std::make_unique<Structure>(std::move(result.res));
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

size_t pair_count(size_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// A numpy array that owns `v`'s storage, without a copy.
template <class T> py::array_t<T> to_array(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_owned(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free_owned);
}

py::array_t<double> pair_distances(py::object source, py::object threads, const Reading& reading) {
  Input in = input(source, reading);
  const vontral::ReportOptions options = report_options(threads);
  const size_t pairs = pair_count(in.structure->residues());
  py::array_t<double> out(static_cast<py::ssize_t>(pairs));
  const std::span<double> d(out.mutable_data(), pairs);
  {
    py::gil_scoped_release nogil;
    vontral::pair_distances(*in.structure, d, options);
  }
  return out;
}

py::array_t<double> distance_matrix(py::object source, py::object threads, const Reading& reading) {
  Input in = input(source, reading);
  const vontral::ReportOptions options = report_options(threads);
  const size_t n = in.structure->residues();
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
  double* m = out.mutable_data();
  {
    py::gil_scoped_release nogil;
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
  }
  return out;
}

py::tuple contacts(py::object source, double cutoff, py::object threads, const Reading& reading) {
  Input in = input(source, reading);
  vontral::ReportOptions options = report_options(threads);
  options.cutoff = cutoff;
  options.cutoff_rule = vontral::CutoffRule::exact;  // d < cutoff, on the doubles returned
  vontral::Contacts found;
  {
    py::gil_scoped_release nogil;
    found = vontral::contacts(*in.structure, options);
  }
  auto widen = [](const std::vector<uint32_t>& v) {
    py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  py::array_t<py::ssize_t> i = widen(found.i), j = widen(found.j);
  found.i = {};
  found.j = {};
  return py::make_tuple(i, j, to_array(std::move(found.distance)));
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
library's threads.)";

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

source: a Structure, or anything read() takes (then read with model= and
    by_chain=).
threads: None or 0 for every CPU this process may use, or a count up to
    4096; the values do not depend on it.)";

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
other arguments as pair_distances().)";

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
      kReadDoc, py::arg("source"), py::kw_only(), VONTRAL_READING_ARGS);
  m.def(
      "pair_distances",
      [reading](py::object source, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains) {
        return pair_distances(source, threads,
                              reading(model, by_chain, altloc, hetatm, atoms, chains));
      },
      kPairDoc, py::arg("source"), py::arg("threads") = py::none(), py::kw_only(),
      VONTRAL_READING_ARGS);
  m.def(
      "distance_matrix",
      [reading](py::object source, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains) {
        return distance_matrix(source, threads,
                               reading(model, by_chain, altloc, hetatm, atoms, chains));
      },
      kMatrixDoc, py::arg("source"), py::arg("threads") = py::none(), py::kw_only(),
      VONTRAL_READING_ARGS);
  m.def(
      "contacts",
      [reading](py::object source, double cutoff, py::object threads, int model, bool by_chain,
                std::string altloc, py::object hetatm, std::string atoms, py::object chains) {
        return contacts(source, cutoff, threads,
                        reading(model, by_chain, altloc, hetatm, atoms, chains));
      },
      kContactsDoc, py::arg("source"), py::arg("cutoff"), py::arg("threads") = py::none(),
      py::kw_only(), VONTRAL_READING_ARGS);
#undef VONTRAL_READING_ARGS
  m.def("available_cpus", &vontral::available_cpus,
        "The CPUs this process may run on (its affinity mask): what threads=None uses.");
}
