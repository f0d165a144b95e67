// The Python module: the library's reader and pair search, with numpy arrays
// in and out.  Everything that decides a residue or a distance is the
// library's; this file only moves values between it and Python, releases the
// interpreter lock around the work, and turns the library's outcomes into the
// exceptions Python code expects.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vontral/vontral.hpp"

namespace py = pybind11;
using vontral::Residue;

namespace {

// A structure as read: the library's residues, and the same values as
// read-only numpy arrays for Python code.
class Structure {
public:
  explicit Structure(std::vector<Residue> residues) : residues_(std::move(residues)) {
    size_t atoms = 0;
    for (const Residue& r : residues_)
      atoms += r.coords.size();
    const py::ssize_t n = static_cast<py::ssize_t>(residues_.size());
    py::array_t<int32_t> numbers(n);
    py::array_t<int64_t> starts(n + 1);
    py::array_t<float> coords({static_cast<py::ssize_t>(atoms), py::ssize_t{3}});
    py::list chains, icodes;
    int32_t* num = numbers.mutable_data();
    int64_t* start = starts.mutable_data();
    float* xyz = coords.mutable_data();
    size_t atom = 0;
    for (size_t k = 0; k < residues_.size(); ++k) {
      const Residue& r = residues_[k];
      num[k] = r.num;
      start[k] = static_cast<int64_t>(atom);
      for (const vontral::Coor3f& c : r.coords) {
        xyz[3 * atom] = c.x;
        xyz[3 * atom + 1] = c.y;
        xyz[3 * atom + 2] = c.z;
        ++atom;
      }
      chains.append(latin1(r.chain.data(), r.chain.size()));
      bool none = r.icode == ' ' || r.icode == '\0';
      icodes.append(latin1(&r.icode, none ? 0 : 1));
    }
    start[n] = static_cast<int64_t>(atom);
    py::module_ numpy = py::module_::import("numpy");
    numbers_ = read_only(numbers);
    starts_ = read_only(starts);
    coords_ = read_only(coords);
    chains_ = read_only(numpy.attr("array")(chains, "U"));
    icodes_ = read_only(numpy.attr("array")(icodes, "U"));
  }

  const std::vector<Residue>& residues() const { return residues_; }
  py::object residue_numbers() const { return numbers_; }
  py::object residue_starts() const { return starts_; }
  py::object coordinates() const { return coords_; }
  py::object chain_ids() const { return chains_; }
  py::object insertion_codes() const { return icodes_; }

private:
  // Any byte is a character in Latin-1, so no file can fail to decode.
  static py::str latin1(const char* s, size_t n) {
    PyObject* text = PyUnicode_DecodeLatin1(s, static_cast<py::ssize_t>(n), nullptr);
    if (!text)
      throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
  }

  static py::object read_only(py::object array) {
    array.attr("flags").attr("writeable") = false;
    return array;
  }

  std::vector<Residue> residues_;
  py::object numbers_, starts_, coords_, chains_, icodes_;
};

// Residues from arrays: coordinates (atoms, 3), the first atom of each
// residue plus the atom count, and one number a residue.
std::unique_ptr<Structure> structure_from_arrays(py::object coordinates, py::object residue_starts,
                                                 py::object residue_numbers) {
  auto coords = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(coordinates);
  auto starts = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(residue_starts);
  auto numbers =
      py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(residue_numbers);
  if (!coords || !starts || !numbers)
    throw py::error_already_set();
  if (coords.ndim() != 2 || coords.shape(1) != 3)
    throw py::value_error("coordinates must have the shape (atoms, 3)");
  if (starts.ndim() != 1 || numbers.ndim() != 1 || starts.shape(0) != numbers.shape(0) + 1)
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
  std::vector<Residue> residues(n);
  const float* xyz = coords.data();
  for (py::ssize_t k = 0; k < n; ++k) {
    residues[k].num = numbers.data()[k];
    for (int64_t a = s[k]; a < s[k + 1]; ++a)
      residues[k].coords.push_back({xyz[3 * a], xyz[3 * a + 1], xyz[3 * a + 2]});
  }
  return std::make_unique<Structure>(std::move(residues));
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void raise_os_error(int err, py::handle filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

// Reads `source` (a path, bytes, or an object with read()) as the program
// reads its file, and raises where the program would stop with a message.
std::unique_ptr<Structure> read_structure(py::object source, int model, bool by_chain) {
  if (model < 0)
    throw py::value_error("model must be 0 (every model) or a model number from 1");
  vontral::ReadOptions options;
  options.model = model;
  options.by_chain = by_chain;
  vontral::ReadResult result;
  std::string name;          // as the messages name the input
  py::object filename;       // for OSError: the path, or None
  int read_errno = 0;

  py::module_ os = py::module_::import("os");
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    filename = os.attr("fspath")(source);
    py::bytes encoded = os.attr("fsencode")(filename);
    name = py::str(os.attr("fsdecode")(filename)).cast<std::string>();
    std::string path = encoded;
    if (path.find('\0') != std::string::npos)
      throw py::value_error("embedded null byte in the path");
    int open_errno = 0;
    {
      py::gil_scoped_release nogil;
      File in(std::fopen(path.c_str(), "r"));
      if (!in) {
        open_errno = errno;
      } else {
        errno = 0;
        result = vontral::read_residues(in.get(), options);
        read_errno = result.read_error ? errno : 0;
      }
    }
    if (open_errno)
      raise_os_error(open_errno, filename);
  } else {
    py::object data = py::reinterpret_borrow<py::object>(source);
    if (!PyObject_CheckBuffer(source.ptr())) {
      if (!py::hasattr(source, "read"))
        throw py::type_error("read() takes a path, bytes or a file object, not " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
      name = py::hasattr(source, "name") ? std::string(py::str(source.attr("name"))) : "<stream>";
      data = source.attr("read")();
      if (py::isinstance<py::str>(data))
        data = data.attr("encode")("utf-8", "surrogateescape");
      if (!PyObject_CheckBuffer(data.ptr()))
        throw py::type_error("read() of the file object returned neither bytes nor str");
    } else {
      name = "<bytes>";
    }
    py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(data).request();
    if (bytes.ndim != 1 || bytes.itemsize != 1 || bytes.strides[0] != 1)
      throw py::type_error("read() takes contiguous bytes");
    {
      py::gil_scoped_release nogil;
      static char empty[1];
      void* buf = bytes.size ? bytes.ptr : empty;
      File in(fmemopen(buf, static_cast<size_t>(bytes.size), "r"));
      if (!in)
        throw std::bad_alloc();
      result = vontral::read_residues(in.get(), options);
    }
    filename = py::none();
  }

  if (!result.problem.empty())
    throw py::value_error("PDB file " + name + " " + result.problem);
  if (result.read_error) {
    if (read_errno)
      raise_os_error(read_errno, filename);
    PyErr_SetString(PyExc_OSError, ("PDB file " + name + " could not be read").c_str());
    throw py::error_already_set();
  }
  if (result.residues.empty())
    throw py::value_error("PDB file " + name + " contains no residues");
  return std::make_unique<Structure>(std::move(result.residues));
}

// The structure a search runs on: the one given, or the one read from it.
struct Input {
  py::object holder;  // keeps the structure alive while the lock is released
  const Structure* structure;
};

Input input(py::object source, int model, bool by_chain) {
  if (py::isinstance<Structure>(source)) {
    if (model != 0 || by_chain)
      throw py::value_error("model and by_chain are options of reading: pass them to read()");
    py::object holder = py::reinterpret_borrow<py::object>(source);
    return {holder, &holder.cast<const Structure&>()};
  }
  py::object holder = py::cast(read_structure(source, model, by_chain));
  return {holder, &holder.cast<const Structure&>()};
}

unsigned thread_count(py::object threads) {
  if (threads.is_none())
    return 0;
  if (!py::isinstance<py::int_>(threads))
    throw py::type_error("threads must be None or an int");
  long long t = PyLong_AsLongLong(threads.ptr());
  if (t == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond long long: out of range below
    t = -1;
  }
  if (t < 0 || t > UINT_MAX)
    throw py::value_error("threads must be None, 0 (every CPU) or a positive count");
  return static_cast<unsigned>(t);
}

// A numpy array that owns `v`'s storage, without a copy.
template <class T> py::array_t<T> to_array(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_owned(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free_owned);
}

py::array_t<double> pair_distances(py::object source, py::object threads, int model,
                                   bool by_chain) {
  Input in = input(source, model, by_chain);
  const unsigned t = thread_count(threads);
  const size_t n = in.structure->residues().size();
  py::array_t<double> out(static_cast<py::ssize_t>(n * (n - 1) / 2));
  double* d = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    vontral::pair_distances(in.structure->residues(), d, t);
  }
  return out;
}

py::array_t<double> distance_matrix(py::object source, py::object threads, int model,
                                    bool by_chain) {
  Input in = input(source, model, by_chain);
  const unsigned t = thread_count(threads);
  const size_t n = in.structure->residues().size();
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
  double* m = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    // The condensed distances go to the front of the square buffer; then
    // every row moves to its place right of the diagonal, the last first (a
    // row's place never overlaps a condensed row before it), and the lower
    // triangle mirrors the upper.
    vontral::pair_distances(in.structure->residues(), m, t);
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

py::tuple contacts(py::object source, double cutoff, py::object threads, int model,
                   bool by_chain) {
  Input in = input(source, model, by_chain);
  const unsigned t = thread_count(threads);
  vontral::Contacts found;
  {
    py::gil_scoped_release nogil;
    found = vontral::contacts(in.structure->residues(), cutoff, t);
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

The module reads PDB files with the vontral program's rules and computes the
program's distances with its arithmetic, as numpy arrays: every value equals
the number that the program prints with "%f" (so "%f" % value is the text of
the program's line).

    >>> import vontral
    >>> s = vontral.read("examples/1ubi.pdb")
    >>> d = vontral.pair_distances(s)          # condensed, scipy's layout
    >>> m = vontral.distance_matrix(s)         # square, zero diagonal
    >>> i, j, dist = vontral.contacts(s, 4.5)  # the pairs closer than 4.5 A

Reading and the search release the interpreter lock and run on the
library's threads.)";

const char* const kReadDoc = R"(Reads the heavy atoms of the ATOM records of a PDB file into residues, by
exactly the vontral program's rules.

source: a path (str or os.PathLike), the file's contents as bytes (or any
    bytes-like object), or a file object whose read() returns bytes or str.
model: 0 reads every model one after the other; N >= 1 only model N.
by_chain: a residue also ends where the chain identifier or the insertion
    code changes.

Raises FileNotFoundError or another OSError (with errno, reason and path)
when the file cannot be opened or read, and ValueError with the program's
message ("PDB file PATH contains no residues") when it holds no residue.)";

const char* const kPairDoc = R"(The minimum heavy-atom distance of every residue pair, as a float64 array
of length n*(n-1)/2 for n residues, in the program's report order: residue 0
against 1, 2, ..., n-1, then 1 against 2, ..., n-1, and so on (pairs i < j,
row by row).  This is scipy's condensed distance-matrix layout:
scipy.spatial.distance.squareform(d) gives the square map, and the distance
of residues i < j is d[n*i - i*(i+1)//2 + j - i - 1].

Each value is the double that the program prints for that pair: "%f" % d[k]
is the distance text of the program's k-th line.

source: a Structure, or anything read() takes (then read with model= and
    by_chain=).
threads: None or 0 for every CPU this process may use, or a count; the
    values do not depend on it.)";

const char* const kMatrixDoc = R"(The square (n, n) float64 map of pair_distances(): m[i, j] == m[j, i] is the
minimum distance of residues i and j, the diagonal is 0.  Takes the same
arguments as pair_distances().)";

const char* const kContactsDoc = R"(The residue pairs whose distance is below cutoff, in report order, as three
arrays: residue indices i < j (positions in the structure, not residue
numbers) and their float64 distances, the values pair_distances() gives for
them.  Only the pairs found are kept, so memory follows their number, not
n*n.  Takes the same other arguments as pair_distances().)";

const char* const kStructureDoc = R"(Residues read from a PDB file, or made from arrays.

Structure(coordinates, residue_starts, residue_numbers) makes one from atoms
(float32 (atoms, 3); other types are converted), the first atom of each
residue followed by the atom count, and each residue's number; the distances
then follow from exactly these coordinates.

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
      .def_property_readonly("coordinates", &Structure::coordinates,
                             "Every atom's x, y, z (float32, shape (atoms, 3)), residue by residue.")
      .def_property_readonly("residue_starts", &Structure::residue_starts,
                             "The first atom of each residue, then the atom count (int64, n + 1): "
                             "residue k holds coordinates[starts[k]:starts[k + 1]].")
      .def_property_readonly("chain_ids", &Structure::chain_ids,
                             "The chain identifier of each residue's first atom (str, '' if none).")
      .def_property_readonly("insertion_codes", &Structure::insertion_codes,
                             "The insertion code of each residue's first atom (str, '' if none).")
      .def("__len__", [](const Structure& s) { return s.residues().size(); })
      .def("__repr__", [](const Structure& s) {
        size_t atoms = 0;
        for (const Residue& r : s.residues())
          atoms += r.coords.size();
        return "<vontral.Structure: " + std::to_string(s.residues().size()) + " residues, " +
               std::to_string(atoms) + " atoms>";
      });

  m.def("read", &read_structure, kReadDoc, py::arg("source"), py::kw_only(),
        py::arg("model") = 0, py::arg("by_chain") = false);
  m.def("pair_distances", &pair_distances, kPairDoc, py::arg("source"),
        py::arg("threads") = py::none(), py::kw_only(), py::arg("model") = 0,
        py::arg("by_chain") = false);
  m.def("distance_matrix", &distance_matrix, kMatrixDoc, py::arg("source"),
        py::arg("threads") = py::none(), py::kw_only(), py::arg("model") = 0,
        py::arg("by_chain") = false);
  m.def("contacts", &contacts, kContactsDoc, py::arg("source"), py::arg("cutoff"),
        py::arg("threads") = py::none(), py::kw_only(), py::arg("model") = 0,
        py::arg("by_chain") = false);
  m.def("available_cpus", &vontral::available_cpus,
        "The CPUs this process may run on (its affinity mask): what threads=None uses.");
}
