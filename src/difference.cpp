// Two states' contacts side by side: each residue named by its label by
// chain, the pairs of both states joined on their two labels.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral {

namespace {

// A state's residues by label: each residue's label, and the residue of
// each label.
struct Named {
  std::vector<std::string> labels;
  std::unordered_map<std::string, uint32_t> index;

  Named(const Structure& s, const char* state) {
    ReportOptions by_chain;
    by_chain.by_chain = true;
    labels.reserve(s.residues());
    for (size_t r = 0; r < s.residues(); ++r) {
      labels.push_back(residue_label(s, r, by_chain));
      // The label is the key that joins the two states, so it must name one residue; try_emplace
      // leaves an existing entry alone and reports the repeat, which is refused here.
      if (!index.try_emplace(labels.back(), uint32_t(r)).second)
        throw std::invalid_argument(std::string("vontral: residue ") + labels.back() +
                                    " occurs twice in state " + state +
                                    ": its residues cannot be matched by label");
    }
  }
};

// Run before any lookup, because contact_difference indexes the four columns in parallel and uses
// i and j as subscripts into the labels without further checks.
void check_pairs(const PairFrequencies& f, size_t residues, const char* state) {
  const size_t n = f.i.size();
  if (f.j.size() != n || f.fraction.size() != n || f.smallest.size() != n)
    throw std::invalid_argument(std::string("vontral: the pairs of state ") + state +
                                " do not hold together");
  for (size_t k = 0; k < n; ++k)
    if (f.i[k] >= residues || f.j[k] >= residues)
      throw std::invalid_argument(std::string("vontral: a pair of state ") + state +
                                  " names a residue it does not have");
}

// The NUL between the labels keeps different pairs apart: "ab" with "c" and "a" with "bc" would
// otherwise both give "abc". The key depends on the order of x and y.
std::string pair_key(const std::string& x, const std::string& y) {
  std::string key = x;
  key += '\0';
  key += y;
  return key;
}

}  // namespace

ContactDifference contact_difference(const Structure& a, const PairFrequencies& fa,
                                     const Structure& b, const PairFrequencies& fb) {
  check_pairs(fa, a.residues(), "a");
  check_pairs(fb, b.residues(), "b");
  const Named na(a, "a"), nb(b, "b");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Infinity goes with a fraction of 0: the state has both residues but does not list the pair.
  // NaN in both columns means that the state lacks at least one of the residues.
  constexpr double kNever = std::numeric_limits<double>::infinity();

  ContactDifference out;
  for (const std::string& l : na.labels)
    if (!nb.index.count(l))
      out.only_a.push_back(l);
  for (const std::string& l : nb.labels)
    if (!na.index.count(l))
      out.only_b.push_back(l);

  // b's pairs by their labels, either way round.
  std::unordered_map<std::string, size_t> in_b;
  for (size_t k = 0; k < fb.i.size(); ++k)
    in_b.emplace(pair_key(nb.labels[fb.i[k]], nb.labels[fb.j[k]]), k);
  // Marks the pairs of b that a pair of a has matched, so that the second pass adds only the rest.
  std::vector<bool> listed(fb.i.size(), false);

  // Appends to all six columns at once, so that one subscript is the same pair in each.
  auto add = [&](const std::string& x, const std::string& y, double f_a, double s_a, double f_b,
                 double s_b) {
    out.label_i.push_back(x);
    out.label_j.push_back(y);
    out.fraction_a.push_back(f_a);
    out.smallest_a.push_back(s_a);
    out.fraction_b.push_back(f_b);
    out.smallest_b.push_back(s_b);
  };
  for (size_t k = 0; k < fa.i.size(); ++k) {
    const std::string &x = na.labels[fa.i[k]], &y = na.labels[fa.j[k]];
    double f_b = kNaN, s_b = kNaN;
    if (nb.index.count(x) && nb.index.count(y)) {
      f_b = 0, s_b = kNever;
      auto it = in_b.find(pair_key(x, y));
      // The states may number their residues in different orders, so a pair (x, y) of a can stand
      // as (y, x) in b. The row keeps a's order.
      if (it == in_b.end())
        it = in_b.find(pair_key(y, x));
      if (it != in_b.end()) {
        f_b = fb.fraction[it->second], s_b = fb.smallest[it->second];
        listed[it->second] = true;
      }
    }
    add(x, y, fa.fraction[k], fa.smallest[k], f_b, s_b);
  }
  for (size_t k = 0; k < fb.i.size(); ++k) {
    if (listed[k])
      continue;
    const std::string &x = nb.labels[fb.i[k]], &y = nb.labels[fb.j[k]];
    // A pair only b lists, with fraction 0.4 and smallest 3.5, gives 0, infinity, 0.4, 3.5 if a
    // has both residues, and NaN, NaN, 0.4, 3.5 if not.
    const bool in_a = na.index.count(x) && na.index.count(y);
    add(x, y, in_a ? 0 : kNaN, in_a ? kNever : kNaN, fb.fraction[k], fb.smallest[k]);
  }
  return out;
}

}  // namespace vontral
