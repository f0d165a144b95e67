// Results as pandas DataFrames (as_frame=True): the columns of the
// program's tables (vontral::pair_table_columns), each residue's chain,
// number, insertion code and name beside the indices i and j; and the
// residues' labels as the program prints them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// pandas, or ImportError naming `function` and the package to install.
py::module_ pandas_for(const char* function);

// A DataFrame of the residue pairs (i[k], j[k]) of `s`: columns i, j, then
// `columns` in order, the residues' columns taken from `s` and the others
// from `values` (name, array).
py::object pair_frame(const vontral::Structure& s, const py::object& i, const py::object& j,
                      const std::vector<std::string>& columns,
                      std::vector<std::pair<std::string, py::object>> values);

// The closest atoms' columns (atom_i, serial_i, atom_j, serial_j) of atom
// indices (UINT32_MAX: none, then '' and -1).
std::vector<std::pair<std::string, py::object>> atom_columns(
    const vontral::Structure& s, const std::vector<uint32_t>& atom_i,
    const std::vector<uint32_t>& atom_j);

// Each residue's label as the program prints it (vontral::residue_label).
py::object residue_labels(const vontral::Structure& s, bool by_chain, bool residue_names);

}  // namespace vontral_python
