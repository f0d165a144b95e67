// Results as pandas DataFrames, and the residues' labels (see tables.hpp).

#include "tables.hpp"

#include <stdexcept>

#include "values.hpp"

namespace vontral_python {

namespace {

// A numpy str array of the texts text(k), k < n.
template <class Text> py::object str_array(size_t n, Text text) {
  py::list items(n);
  for (size_t k = 0; k < n; ++k)
    items[k] = text(k);
  // The "U" dtype makes numpy size the items to the longest text, and keeps an empty list a str
  // array, where numpy would otherwise default to float64.
  return py::module_::import("numpy").attr("array")(items, "U");
}

}  // namespace

py::module_ pandas_for(const char* function) {
  try {
    return py::module_::import("pandas");
  } catch (py::error_already_set& e) {
    // Only ImportError and its subclasses, such as ModuleNotFoundError, are reworded; another
    // exception raised while pandas loads passes through unchanged.
    if (!e.matches(PyExc_ImportError))
      throw;
    const std::string message = std::string(function) +
                                "(as_frame=True) needs pandas, which could not be imported (" +
                                std::string(py::str(e.value())) +
                                "); install it (Debian: python3-pandas) or leave as_frame out";
    // error_already_set takes over the pending Python error, so the new one must be set before the
    // throw.
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw py::error_already_set();
  }
}

py::object pair_frame(const vontral::Structure& s, const py::object& i, const py::object& j,
                      const std::vector<std::string>& columns,
                      std::vector<std::pair<std::string, py::object>> values) {
  const size_t n = s.residues();
  // A per-residue vector is indexed only if it has one entry for each residue; otherwise its
  // column is filled with ''. residue_numbers has no such fallback and must hold n entries.
  auto has = [&](const auto& v) { return v.size() == n; };
  // Each residue's fields, then taken at i and at j.
  const py::object chains = str_array(n, [&](size_t r) {
    return has(s.chain_ids) ? latin1(s.chain_ids[r]) : py::str("");
  });
  py::array_t<int32_t> numbers(static_cast<py::ssize_t>(n));
  for (size_t r = 0; r < n; ++r)
    numbers.mutable_data()[r] = s.residue_numbers[r];
  const py::object icodes = str_array(n, [&](size_t r) {
    return has(s.insertion_codes) ? code(s.insertion_codes[r]) : py::str("");
  });
  const py::object names = str_array(n, [&](size_t r) {
    return has(s.residue_names) ? latin1(s.residue_names[r].view()) : py::str("");
  });
  py::dict data;
  data["i"] = i;
  data["j"] = j;
  for (auto [side, index] : {std::pair{"i", &i}, {"j", &j}}) {
    const std::string suffix = std::string("_") + side;
    // take() turns per-residue values into per-pair ones: with chains A, A, B and i = [0, 2],
    // chain_i is A, B. An index past the end raises IndexError, but a negative one counts from the
    // end.
    data[py::str("chain" + suffix)] = chains.attr("take")(*index);
    data[py::str("resnum" + suffix)] = numbers.attr("take")(*index);
    data[py::str("icode" + suffix)] = icodes.attr("take")(*index);
    data[py::str("resname" + suffix)] = names.attr("take")(*index);
  }
  // These come after the residues' columns, so a value of the same name replaces one.
  for (auto& [name, value] : values)
    data[py::str(name)] = std::move(value);
  py::list order;
  order.append("i");
  order.append("j");
  for (const std::string& c : columns) {
    // pandas would fill a requested column missing from the dict with NaN without complaint, so it
    // is caught here. Entries of data that are not requested are left out of the frame.
    if (!data.contains(c))
      throw std::logic_error("no values for the column " + c);
    order.append(c);
  }
  return pandas_for("pair_frame").attr("DataFrame")(data, py::arg("columns") = order);
}

std::vector<std::pair<std::string, py::object>> atom_columns(
    const vontral::Structure& s, const std::vector<uint32_t>& atom_i,
    const std::vector<uint32_t>& atom_j) {
  std::vector<std::pair<std::string, py::object>> out;
  for (auto [side, atoms] : {std::pair{"i", &atom_i}, {"j", &atom_j}}) {
    const size_t n = atoms->size();
    py::array_t<int32_t> serials(static_cast<py::ssize_t>(n));
    // The UINT32_MAX test comes before the lookup, since that value is no valid index: atoms [4,
    // UINT32_MAX] give [s.serials[4], -1].
    for (size_t k = 0; k < n; ++k)
      serials.mutable_data()[k] = (*atoms)[k] == UINT32_MAX ? -1 : s.serials[(*atoms)[k]];
    out.emplace_back(std::string("atom_") + side, str_array(n, [&](size_t k) {
                       const uint32_t a = (*atoms)[k];
                       return a == UINT32_MAX ? py::str("") : latin1(s.atom_names[a].view());
                     }));
    out.emplace_back(std::string("serial_") + side, std::move(serials));
  }
  return out;
}

py::object residue_labels(const vontral::Structure& s, bool by_chain, bool residue_names) {
  vontral::ReportOptions options;
  options.by_chain = by_chain;
  options.residue_names = residue_names;
  try {
    // The labels are all made inside the try, so one residue that cannot be labelled fails the
    // whole call with ValueError.
    return str_array(s.residues(), [&](size_t r) {
      return latin1(vontral::residue_label(s, r, options));
    });
  } catch (const std::invalid_argument&) {
    throw py::value_error("residue_labels: this structure has no chains, insertion codes or "
                          "residue names to name its residues by");
  }
}

}  // namespace vontral_python
