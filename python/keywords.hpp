// The module's arguments: one parser, from Python's (args, kwargs) to named
// values by a table of parameters, and the families of keywords that
// several functions share (reading, pairs, frames), each turned into the
// library's options in one place.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// One parameter: its name, its type as the signature shows it, its default
// (none: a required argument) and whether it may only be given by keyword.
struct Param {
  const char* name;
  const char* type;
  py::object fallback;
  bool keyword_only = true;
};

// The parameters of the keyword families, in the order the functions take
// them.  The reading keywords: model (with_model), by_chain, altloc,
// hetatm, atoms, chains.
std::vector<Param> reading_params(bool with_model);
// The pair keywords: interchain, min_separation, closest_atoms (with_atoms).
std::vector<Param> pair_params(bool with_atoms);
// The frame keywords: start, stop, step, threads, progress.
std::vector<Param> frame_params();
// The table keyword: as_frame (the result as a pandas DataFrame).
std::vector<Param> table_params();

class Arguments;

// A function's parameters, in order, and its signature line as help() and
// the stub show it.
class Signature {
public:
  Signature(std::string function, std::vector<std::vector<Param>> params, std::string returns);
  // "name(source: object, threads: int | None = None, *, ...) -> returns".
  std::string text() const;
  const std::string& function() const { return function_; }
  // The arguments as Python binds them: TypeError, in Python's words, for
  // an unknown keyword, a value given twice, a missing or an extra one.
  Arguments parse(const py::args& args, const py::kwargs& kwargs) const;

private:
  friend class Arguments;
  size_t index(const char* name) const;

  std::string function_, returns_;
  std::vector<Param> params_;
};

// The values of one call, by parameter name.
class Arguments {
public:
  py::object get(const char* name) const;
  // The value converted as pybind11 converts it, or TypeError naming the
  // argument.
  bool flag(const char* name) const;
  int integer(const char* name) const;
  double real(const char* name) const;
  std::string text(const char* name) const;

private:
  friend class Signature;
  template <class T> T as(const char* name, const char* type) const;

  const Signature* signature_ = nullptr;
  std::vector<py::object> values_;
};

// A parameter that may also be given by position.
inline Param positional(const char* name, const char* type, py::object fallback = py::object()) {
  return {name, type, std::move(fallback), false};
}

// Binds `body(arguments)` as `signature`'s function of `m`, documented by
// `doc` after the signature line.
template <class Body>
void define(py::module_& m, Signature signature, const std::string& doc, Body body) {
  auto shared = std::make_shared<const Signature>(std::move(signature));
  const std::string text = shared->text() + "\n\n" + doc;
  m.def(
      shared->function().c_str(),
      [shared, body](const py::args& args, const py::kwargs& kwargs) {
        return body(shared->parse(args, kwargs));
      },
      text.c_str());
}

// The reading keywords: the program's options of the same names.
struct Reading {
  int model = 0;
  bool by_chain = false;
  std::string altloc = "all";
  py::object hetatm = py::none();
  std::string atoms = "heavy";
  py::object chains = py::none();

  bool defaults() const;
};
Reading reading_of(const Arguments& a, bool with_model);
vontral::ReadOptions read_options(const Reading& r);

// The pair keywords (and contacts()'s sparse=).
struct Pairs {
  bool interchain = false;
  int min_separation = 0;
  bool closest_atoms = false;
  bool sparse = false;  // as a scipy.sparse matrix
  bool symmetric = false;  // sparse="symmetric": (j, i) beside every (i, j)
  bool as_frame = false;   // as a pandas DataFrame
};
Pairs pairs_of(const Arguments& a, bool with_atoms);
// sparse= (False, True or "symmetric") into `pairs`.
void sparse_of(const Arguments& a, Pairs& pairs);
// as_frame=, as a bool.
bool as_frame_of(const Arguments& a);

// threads=: None or 0 (every CPU) up to the program's most.
unsigned threads_of(py::handle threads);

// The options of contacts under `cutoff` (exact rule: d < cutoff on the
// doubles returned) with the pair keywords.  A negative or NaN cutoff is
// ValueError.
vontral::ReportOptions contact_options(double cutoff, const Pairs& pairs);

}  // namespace vontral_python
