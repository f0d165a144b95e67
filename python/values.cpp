// Values between Python and the library (see values.hpp).

#include "values.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vontral_python {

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

namespace {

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

}  // namespace

py::object Structure::residue_numbers() {
  return cached(numbers_, [&] { return number_array<int32_t>(s_.residue_numbers); });
}
py::object Structure::residue_starts() {
  return cached(starts_, [&] { return number_array<int64_t>(s_.residue_starts); });
}
py::object Structure::coordinates() {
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
py::object Structure::chain_ids() {
  return cached(chains_, [&] {
    return str_array(size(), [&](size_t k) { return latin1(s_.chain_ids[k]); });
  });
}
py::object Structure::insertion_codes() {
  return cached(icodes_, [&] {
    return str_array(size(), [&](size_t k) { return code(s_.insertion_codes[k]); });
  });
}
py::object Structure::residue_names() {
  return cached(resnames_, [&] {
    return str_array(size(), [&](size_t k) { return latin1(s_.residue_names[k].view()); });
  });
}
py::object Structure::atom_names() {
  return cached(names_, [&] {
    return str_array(s_.atoms(), [&](size_t k) { return latin1(s_.atom_names[k].view()); });
  });
}
py::object Structure::elements() {
  return cached(elements_, [&] {
    return str_array(s_.atoms(), [&](size_t k) { return latin1(s_.elements[k].view()); });
  });
}
py::object Structure::altlocs() {
  return cached(altlocs_, [&] {
    return str_array(s_.atoms(), [&](size_t k) { return code(s_.altlocs[k]); });
  });
}
py::object Structure::serials() {
  return cached(serials_, [&] { return number_array<int32_t>(s_.serials); });
}
py::object Structure::occupancies() {
  return cached(occupancies_, [&] { return number_array<float>(s_.occupancies); });
}
py::object Structure::model_numbers() {
  return cached(models_, [&] { return number_array<int32_t>(s_.model_numbers); });
}
py::object Structure::cell() const {
  const vontral::Cell& c = s_.cell;
  if (!c.known())
    return py::none();
  return py::make_tuple(c.a, c.b, c.c, c.alpha, c.beta, c.gamma);
}

[[noreturn]] void raise(PyObject* type, const py::object& message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

namespace {

// Text of the library (a phrase about the file) as os.fsdecode() decodes
// bytes, so that a message encoded with os.fsencode() is the program's.
py::str fs_text(const std::string& s) {
  PyObject* text =
      PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "surrogateescape");
  if (!text)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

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

bool numeric(char kind) { return kind == 'i' || kind == 'u' || kind == 'f'; }


namespace {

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

}  // namespace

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

py::array_t<py::ssize_t> index_array(const std::vector<uint32_t>& v) {
  py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::array_t<py::ssize_t> atom_array(const std::vector<uint32_t>& v) {
  py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(v.size()));
  py::ssize_t* out = a.mutable_data();
  for (size_t k = 0; k < v.size(); ++k)
    out[k] = v[k] == UINT32_MAX ? -1 : py::ssize_t(v[k]);
  return a;
}

}  // namespace vontral_python
