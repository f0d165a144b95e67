// Contact frequencies over the models of a file: each model's contacts are
// counted as they come, by the labels of their two residues, and only the
// tally is kept (pairs in the order they first appear, how many models each
// is a contact in, and its smallest distance).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "text.hpp"
#include "vontral/vontral.hpp"

namespace vontral {

struct ContactFrequencies::Tally {
  // Each pair by its two labels.
  struct Pair {
    std::string first, second;
    size_t count = 0;
    double smallest = INFINITY;
    size_t last_model = SIZE_MAX;
  };
  ReportOptions options;
  std::vector<Pair> pairs;
  std::unordered_map<std::string, size_t> index;
  size_t models = 0;
};

namespace {

// Each residue's label, as the report names it (refused as the report
// refuses a structure without what its labels need).
std::vector<detail::Label> labels_of(const Structure& res, const ReportOptions& options) {
  const Refusal refusal =
      check(res, {.by_chain = options.by_chain, .residue_names = options.residue_names});
  if (refusal.refused())
    throw std::invalid_argument(refusal.message());
  return detail::labels_of(res, options.by_chain, options.residue_names);
}

}  // namespace

ContactFrequencies::ContactFrequencies(const ReportOptions& options)
    : tally_(std::make_unique<Tally>()) {
  tally_->options = options;
}

ContactFrequencies::~ContactFrequencies() = default;
ContactFrequencies::ContactFrequencies(ContactFrequencies&&) noexcept = default;
ContactFrequencies& ContactFrequencies::operator=(ContactFrequencies&&) noexcept = default;

size_t ContactFrequencies::models() const { return tally_->models; }

void ContactFrequencies::add(const Structure& res) {
  Tally& t = *tally_;
  const size_t m = t.models++;
  if (res.empty())
    return;  // a model left with no residue: nothing to count, nor a cell to ask for
  const std::vector<detail::Label> labels = labels_of(res, t.options);
  const Contacts c = contacts(res, t.options);
  std::string key;
  for (size_t k = 0; k < c.i.size(); ++k) {
    const detail::Label &a = labels[c.i[k]], &b = labels[c.j[k]];
    key.assign(a.text, a.len);
    key.append(b.text, b.len);
    auto [it, added] = t.index.try_emplace(key, t.pairs.size());
    if (added)
      t.pairs.push_back({std::string(a.text, a.len), std::string(b.text, b.len)});
    Tally::Pair& p = t.pairs[it->second];
    // A pair of labels may occur twice in one model (numbers that come
    // back); it counts once.
    if (p.last_model != m) {
      p.last_model = m;
      ++p.count;
    }
    p.smallest = std::min(p.smallest, c.distance[k]);
  }
}

bool ContactFrequencies::print(FILE* out) const {
  const Tally& t = *tally_;
  char line[2 * detail::Label::kCapacity + 3 * detail::kFixed6Max + 32];
  for (const Tally::Pair& p : t.pairs) {
    char* e = line;
    std::memcpy(e, p.first.data(), p.first.size());
    e += p.first.size();
    std::memcpy(e, p.second.data(), p.second.size());
    e += p.second.size();
    e = std::to_chars(e, e + 20, p.count).ptr;
    *e++ = ' ';
    e = detail::put_fixed6(e, double(p.count) / double(t.models));
    *e++ = ' ';
    e = detail::put_fixed6(e, p.smallest);
    *e++ = '\n';
    if (std::fwrite(line, 1, size_t(e - line), out) != size_t(e - line))
      return false;
  }
  return true;
}

bool print_contact_frequencies(std::span<const Structure> models, FILE* out,
                               const ReportOptions& options) {
  ContactFrequencies tally(options);
  for (const Structure& model : models)
    tally.add(model);
  return tally.print(out);
}

}  // namespace vontral
