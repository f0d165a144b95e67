// The module's argument parser and keyword families (see keywords.hpp).

#include "keywords.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace vontral_python {

namespace {

// The program's -j takes at most this many; 0 is every CPU.
constexpr long long kMaxThreads = 4096;

[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

std::string type_name(py::handle value) {
  return py::str(py::type::of(value).attr("__name__"));
}

// Matches exactly, case included. The list of words is built during the search, so it is complete
// only when nothing matched, which is when it is needed: altloc="x" raises "altloc must be one of
// 'all', 'first', not 'x'".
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

}  // namespace

// These defaults are repeated as literals in Reading::defaults(), so a change to one must be made
// in the other. The `with_model` given here must match the one given to reading_of(), which
// otherwise asks for a parameter the signature does not have.
std::vector<Param> reading_params(bool with_model) {
  std::vector<Param> p;
  if (with_model)
    p.push_back({"model", "int", py::int_(0)});
  p.push_back({"by_chain", "bool", py::bool_(false)});
  p.push_back({"altloc", "str", py::str("all")});
  p.push_back({"hetatm", "str | None", py::none()});
  p.push_back({"atoms", "str", py::str("heavy")});
  p.push_back({"chains", "str | list[str] | None", py::none()});
  return p;
}

std::vector<Param> pair_params(bool with_atoms) {
  std::vector<Param> p = {{"interchain", "bool", py::bool_(false)},
                          {"min_separation", "int", py::int_(0)}};
  if (with_atoms)
    p.push_back({"closest_atoms", "bool", py::bool_(false)});
  return p;
}

std::vector<Param> frame_params() {
  return {{"start", "int | None", py::none()},
          {"stop", "int | None", py::none()},
          {"step", "int | None", py::none()},
          {"threads", "int | None", py::none()},
          {"progress", "object", py::none()}};
}

std::vector<Param> table_params() { return {{"as_frame", "bool", py::bool_(false)}}; }

// Flattens the families in the order given. That order is the order of positional arguments in
// parse() and of the printed text().
Signature::Signature(std::string function, std::vector<std::vector<Param>> params,
                     std::string returns)
    : function_(std::move(function)), returns_(std::move(returns)) {
  for (std::vector<Param>& family : params)
    for (Param& p : family)
      params_.push_back(std::move(p));
}

std::string Signature::text() const {
  std::string s = function_ + "(";
  bool star = false;
  for (size_t k = 0; k < params_.size(); ++k) {
    const Param& p = params_[k];
    if (k > 0)
      s += ", ";
    // The star is written once, before the first keyword-only parameter, as in "f(a: object, *, b:
    // int = 0) -> float".
    if (p.keyword_only && !star) {
      s += "*, ";
      star = true;
    }
    s += std::string(p.name) + ": " + p.type;
    if (p.fallback)
      s += " = " + std::string(py::repr(p.fallback));
  }
  return s + ") -> " + returns_;
}

size_t Signature::index(const char* name) const {
  for (size_t k = 0; k < params_.size(); ++k)
    if (std::strcmp(params_[k].name, name) == 0)
      return k;
  // Reached when the C++ code asks for a name that its own signature lacks. A wrong keyword from a
  // Python caller is reported by parse() as a TypeError instead.
  throw std::logic_error(function_ + "() has no parameter " + name);
}

// Fills the slots in three passes: positional arguments, keywords, then defaults. A null slot
// means not given yet, so a None passed by the caller counts as given. The result keeps a pointer
// to this Signature, which must therefore outlive it and stay where it is.
Arguments Signature::parse(const py::args& args, const py::kwargs& kwargs) const {
  Arguments a;
  a.signature_ = this;
  a.values_.resize(params_.size());
  // Argument k goes into slot k below, so the positional parameters have to come before the
  // keyword-only ones in params_.
  const size_t positional = static_cast<size_t>(
      std::count_if(params_.begin(), params_.end(),
                    [](const Param& p) { return !p.keyword_only; }));
  const size_t given = args.size();
  if (given > positional) {
    // Needed only for the wording: with one required and three positional parameters, four
    // arguments give "takes from 1 to 3 positional arguments but 4 were given".
    const size_t required = static_cast<size_t>(std::count_if(
        params_.begin(), params_.end(),
        [](const Param& p) { return !p.keyword_only && !p.fallback; }));
    const std::string takes = required == positional
                                  ? std::to_string(positional)
                                  : "from " + std::to_string(required) + " to " +
                                        std::to_string(positional);
    type_error(function_ + "() takes " + takes + " positional argument" +
               (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
               (given == 1 ? " was" : " were") + " given");
  }
  for (size_t k = 0; k < given; ++k)
    a.values_[k] = py::reinterpret_borrow<py::object>(args[k]);
  for (auto [key, value] : kwargs) {
    const std::string name = py::str(key);
    auto it = std::find_if(params_.begin(), params_.end(),
                           [&](const Param& p) { return name == p.name; });
    if (it == params_.end())
      type_error(function_ + "() got an unexpected keyword argument '" + name + "'");
    py::object& slot = a.values_[static_cast<size_t>(it - params_.begin())];
    // A keyword dictionary cannot hold a name twice, so a filled slot here was filled by position,
    // as in f(1, x=2) where x comes first.
    if (slot)
      type_error(function_ + "() got multiple values for argument '" + name + "'");
    slot = py::reinterpret_borrow<py::object>(value);
  }
  for (size_t k = 0; k < params_.size(); ++k) {
    if (a.values_[k])
      continue;
    if (!params_[k].fallback)
      type_error(function_ + "() missing required argument '" + params_[k].name + "'");
    // The default object itself is handed out, shared by all calls, so it must not be modified.
    a.values_[k] = params_[k].fallback;
  }
  return a;
}

py::object Arguments::get(const char* name) const { return values_[signature_->index(name)]; }

template <class T> T Arguments::as(const char* name, const char* type) const {
  const py::object value = get(name);
  py::detail::make_caster<T> caster;
  // The true allows pybind11's implicit conversions: an int passes for a float, and for a bool
  // None is taken as False and 1 as True. A float is still refused where an int is wanted.
  if (!caster.load(value, true))
    type_error(signature_->function() + "() argument '" + name + "' must be " + type + ", not " +
               type_name(value));
  return py::detail::cast_op<T>(std::move(caster));
}

bool Arguments::flag(const char* name) const { return as<bool>(name, "bool"); }
int Arguments::integer(const char* name) const { return as<int>(name, "int"); }
double Arguments::real(const char* name) const { return as<double>(name, "float"); }
std::string Arguments::text(const char* name) const { return as<std::string>(name, "str"); }

// Compares values, not whether keywords were given: altloc="all" written out still counts as
// default, while hetatm="polymer" does not, since its default is None.
bool Reading::defaults() const {
  return model == 0 && !by_chain && altloc == "all" && hetatm.is_none() && atoms == "heavy" &&
         chains.is_none();
}

// hetatm and chains stay Python objects, so None can still be told from a given value. Their
// contents, and the words of altloc and atoms, are checked only in read_options().
Reading reading_of(const Arguments& a, bool with_model) {
  Reading r;
  if (with_model)
    r.model = a.integer("model");
  r.by_chain = a.flag("by_chain");
  r.altloc = a.text("altloc");
  r.hetatm = a.get("hetatm");
  r.atoms = a.text("atoms");
  r.chains = a.get("chains");
  return r;
}

vontral::ReadOptions read_options(const Reading& r) {
  if (r.model < 0)
    throw py::value_error("model must be 0 (every model) or a model number from 1");
  vontral::ReadOptions options;
  options.model = r.model;
  options.by_chain = r.by_chain;
  options.altloc = choice<vontral::Altloc>(
      "altloc", r.altloc, {{"all", vontral::Altloc::all}, {"first", vontral::Altloc::first}});
  // With None the field keeps the library's own default. Other objects go through str(), so one
  // that is not a string fails in choice() with its text in the message.
  if (!r.hetatm.is_none())
    options.hetatm = choice<vontral::Hetatm>(
        "hetatm", py::str(r.hetatm),
        {{"polymer", vontral::Hetatm::polymer}, {"all", vontral::Hetatm::all}});
  options.atoms = choice<vontral::Atoms>(
      "atoms", r.atoms,
      {{"heavy", vontral::Atoms::heavy}, {"all", vontral::Atoms::all},
       {"backbone", vontral::Atoms::backbone}, {"sidechain", vontral::Atoms::sidechain},
       {"ca", vontral::Atoms::ca}, {"cb", vontral::Atoms::cb}});
  if (!r.chains.is_none()) {
    // A string is iterable too, and the loop for lists would take it letter by letter: "AB,C" has
    // to give the chains AB and C, not A, B and so on.
    if (py::isinstance<py::str>(r.chains))  // "A,B", as the program takes them
      for (py::handle c : r.chains.attr("split")(","))
        options.chains.push_back(py::str(c));
    else
      for (py::handle c : r.chains)
        options.chains.push_back(py::str(c));
    options.chains.erase(std::remove(options.chains.begin(), options.chains.end(), ""),
                         options.chains.end());
    // An empty list is refused here and not read as no restriction, which is what None stands for.
    if (options.chains.empty())
      throw py::value_error("chains must name at least one chain");
  }
  return options;
}

Pairs pairs_of(const Arguments& a, bool with_atoms) {
  Pairs p;
  p.interchain = a.flag("interchain");
  p.min_separation = a.integer("min_separation");
  if (with_atoms)
    p.closest_atoms = a.flag("closest_atoms");
  return p;
}

// Changes only the two sparse fields of `pairs`, and needs a signature with a "sparse" parameter.
void sparse_of(const Arguments& a, Pairs& pairs) {
  const py::object sparse = a.get("sparse");
  // Strings are handled first because flag() would reject "symmetric" with a TypeError that does
  // not mention it as a choice.
  if (py::isinstance<py::str>(sparse)) {
    if (std::string(py::str(sparse)) != "symmetric")
      throw py::value_error("sparse must be False, True or 'symmetric', not '" +
                            std::string(py::str(sparse)) + "'");
    pairs.sparse = pairs.symmetric = true;
    return;
  }
  pairs.sparse = a.flag("sparse");
  pairs.symmetric = false;
}

bool as_frame_of(const Arguments& a) { return a.flag("as_frame"); }

unsigned threads_of(py::handle threads) {
  if (threads.is_none())
    return 0;
  // Python's bool is a subclass of int, so True passes as 1. NumPy integers are not, and are
  // refused.
  if (!py::isinstance<py::int_>(threads))
    throw py::type_error("threads must be None or an int");
  long long t = PyLong_AsLongLong(threads.ptr());
  // -1 is both a possible value and the error return, so only PyErr_Occurred() tells them apart.
  // The pending OverflowError must be cleared before another exception is raised: 10**30 then ends
  // in the ValueError below, as -1 does.
  if (t == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond long long: out of range below
    t = -1;
  }
  // The limit itself is allowed: 4096 passes and 4097 does not. After this test the cast to
  // unsigned cannot lose anything.
  if (t < 0 || t > kMaxThreads)
    throw py::value_error("threads must be None, 0 (every CPU) or a count up to " +
                          std::to_string(kMaxThreads));
  return static_cast<unsigned>(t);
}

// The options of the contacts, refused as the library refuses them (a
// negative or NaN cutoff, a negative separation) before any work.
vontral::ReportOptions contact_options(double cutoff, const Pairs& pairs) {
  vontral::ReportOptions options;
  options.cutoff = cutoff;
  options.cutoff_rule = vontral::CutoffRule::exact;  // d < cutoff, on the doubles returned
  // The sparse and symmetric fields are not carried into the options, so a caller that needs them
  // must keep its Pairs.
  options.interchain = pairs.interchain;
  options.min_separation = pairs.min_separation;
  options.closest_atoms = pairs.closest_atoms;
  const vontral::Refusal refusal = vontral::check(options, vontral::Computation::contacts);
  if (refusal.refused())
    throw py::value_error(refusal.message());
  return options;
}

}  // namespace vontral_python
