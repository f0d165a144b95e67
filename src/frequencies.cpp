// Contact frequencies over the models of a file: each model's contacts are
// counted as they come, by the labels of their two residues, and only the
// tally is kept (pairs in the order they first appear, how many models each
// is a contact in, and its smallest distance).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "table.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace vontral {

struct ContactFrequencies::Tally {
  // A residue by its label, with its fields as first seen (the table's
  // columns).
  struct Residue {
    std::string label;  // with its blank
    std::string chain;
    int32_t number = 0;
    char icode = ' ';
    ResidueName name;
  };
  // A pair of residues by their place in `residues`.
  struct Pair {
    uint32_t first, second;
    size_t count = 0;
    double smallest = INFINITY;
    size_t last_model = SIZE_MAX;
  };
  ReportOptions options;
  std::vector<Residue> residues;
  std::unordered_map<std::string, uint32_t> residue_index;
  std::vector<Pair> pairs;
  std::unordered_map<uint64_t, size_t> index;
  size_t models = 0;

  // The place of residue r of `res` (labelled `label`), added when new.
  uint32_t residue(const Structure& res, size_t r, const detail::Label& label) {
    auto [it, added] =
        residue_index.try_emplace(std::string(label.text, label.len), uint32_t(residues.size()));
    if (added) {
      const size_t n = res.residues();
      residues.push_back({it->first, res.chain_ids.size() == n ? res.chain_ids[r] : std::string(),
                          res.residue_numbers[r],
                          res.insertion_codes.size() == n ? res.insertion_codes[r] : ' ',
                          res.residue_names.size() == n ? res.residue_names[r] : ResidueName{}});
    }
    return it->second;
  }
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
  std::vector<uint32_t> place(res.residues(), UINT32_MAX);  // each residue's, once looked up
  auto residue = [&](uint32_t r) {
    if (place[r] == UINT32_MAX)
      place[r] = t.residue(res, r, labels[r]);
    return place[r];
  };
  for (size_t k = 0; k < c.i.size(); ++k) {
    const uint32_t a = residue(c.i[k]), b = residue(c.j[k]);
    auto [it, added] = t.index.try_emplace(uint64_t{a} << 32 | b, t.pairs.size());
    if (added)
      t.pairs.push_back({a, b});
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
    const std::string &first = t.residues[p.first].label, &second = t.residues[p.second].label;
    char* e = line;
    std::memcpy(e, first.data(), first.size());
    e += first.size();
    std::memcpy(e, second.data(), second.size());
    e += second.size();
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

bool ContactFrequencies::print(FILE* out, TableFormat format) const {
  const Tally& t = *tally_;
  // Each residue's columns as the first and as the second of a row.
  std::vector<std::string> first(t.residues.size()), second(t.residues.size());
  for (size_t r = 0; r < t.residues.size(); ++r) {
    const Tally::Residue& res = t.residues[r];
    if (detail::separated_rows(format))
      first[r] = ",\n";
    detail::RowText a(format, first[r], true), b(format, second[r], false);
    detail::residue_columns(a, res.chain, res.number, res.icode, res.name.view(), "i");
    detail::residue_columns(b, res.chain, res.number, res.icode, res.name.view(), "j");
    b.key("count");
  }
  const std::string fraction = detail::key_text(format, "fraction"),
                    smallest = detail::key_text(format, "smallest");
  const std::string_view end = detail::row_end(format);
  std::string text = detail::table_start(format, frequency_table_columns());
  if (detail::separated_rows(format) && !t.pairs.empty())
    text += std::string_view(first[t.pairs[0].first]).substr(2);
  for (size_t k = 0; k < t.pairs.size(); ++k) {
    const Tally::Pair& p = t.pairs[k];
    if (k > 0 || !detail::separated_rows(format))
      text += first[p.first];
    text += second[p.second];
    char number[2 * detail::kFixed6Max + 32];
    char* e = std::to_chars(number, number + 20, p.count).ptr;
    e = std::copy(fraction.begin(), fraction.end(), e);
    e = detail::put_fixed6(e, double(p.count) / double(t.models));
    e = std::copy(smallest.begin(), smallest.end(), e);
    e = detail::put_fixed6(e, p.smallest);
    text.append(number, e);
    text += end;
    if (text.size() >= (size_t(1) << 16)) {
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
        return false;
      text.clear();
    }
  }
  text += detail::table_end(format, !t.pairs.empty());
  return text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool print_contact_frequencies(std::span<const Structure> models, FILE* out,
                               const ReportOptions& options) {
  ContactFrequencies tally(options);
  for (const Structure& model : models)
    tally.add(model);
  return tally.print(out);
}

}  // namespace vontral
