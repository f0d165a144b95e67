// Values between Python and the library: text and numpy arrays, the
// Structure class Python code sees, and the exceptions of a read's outcome.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// Any byte is a character in Latin-1, so no file can fail to decode.
py::str latin1(std::string_view s);
// A one-byte code (altloc, insertion code) as text: '' for none.
py::str code(char c);

[[noreturn]] void raise(PyObject* type, const py::object& message);

// `value` as a numpy array; what numpy cannot make one of names the argument.
py::array as_array(py::handle value, const char* name);

// `a` as a C-contiguous array of `dtype` (numpy's conversion, so that its
// errors and warnings reach Python as numpy raises them).
template <class T> py::array_t<T> contiguous(const py::handle& a, const char* dtype) {
  return py::module_::import("numpy")
      .attr("ascontiguousarray")(a, dtype)
      .template cast<py::array_t<T, py::array::c_style>>();
}

bool numeric(char kind);

// A numpy array that owns `v`'s storage, without a copy.
template <class T> py::array_t<T> to_array(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule free_owned(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free_owned);
}

// Residue or atom indices as numpy's index type.
py::array_t<py::ssize_t> index_array(const std::vector<uint32_t>& v);
// Atom indices, -1 for UINT32_MAX (no atom).
py::array_t<py::ssize_t> atom_array(const std::vector<uint32_t>& v);

// A structure: the library's, as the computations take it, and its values
// as read-only numpy arrays for Python code (made when first asked for).
class Structure {
public:
  explicit Structure(vontral::Structure s) : s_(std::move(s)) {}

  const vontral::Structure& data() const { return s_; }
  size_t size() const { return s_.residues(); }

  py::object residue_numbers();
  py::object residue_starts();
  py::object coordinates();
  py::object chain_ids();
  py::object insertion_codes();
  py::object residue_names();
  py::object atom_names();
  py::object elements();
  py::object altlocs();
  py::object serials();
  py::object occupancies();
  py::object model_numbers();
  py::object cell() const;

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

// Structure(coordinates, residue_starts, residue_numbers).
std::unique_ptr<Structure> structure_from_arrays(py::object coordinates, py::object residue_starts,
                                                 py::object residue_numbers);

// The one place an outcome becomes an exception.  `name` is the input as the
// messages call it, `filename` the OSError's filename (the path as given, or
// None).
void check(const vontral::Outcome& outcome, py::handle name, py::handle filename);

}  // namespace vontral_python
