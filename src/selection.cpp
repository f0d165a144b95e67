// Residue selections (selection.hpp) and the two groups of a computation.

#include "selection.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace vontral {
namespace detail {
namespace {

// Does not return, so a caller may fall straight through after a failed check; the message quotes
// the whole selection, not just the field at fault.
[[noreturn]] void wrong(std::string_view text, const std::string& what) {
  throw std::invalid_argument("vontral: selection '" + std::string(text) + "': " + what);
}

// Plain ASCII ranges, so the answer does not depend on the locale and a negative char is simply
// false.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "*", "A,B" or "!A,B"; `what` names the list in messages.
NameList name_list(std::string_view text, std::string_view field, const char* what) {
  NameList list;
  // Only a lone "*" leaves the list open. An empty field goes on to the loop and becomes a list of
  // one empty name.
  if (field == "*")
    return list;
  list.all = false;
  if (!field.empty() && field[0] == '!') {
    list.inverted = true;
    field.remove_prefix(1);
  }
  // Checked once the leading '!' is gone, so a second '!' is refused, as is a '*' among names.
  const size_t bad = field.find_first_of("[]()!/*-.:;");
  if (bad != std::string_view::npos)
    wrong(text, std::string("'") + field[bad] + "' in a list of " + what);
  for (size_t start = 0;;) {
    // The min turns npos into the field's size, so the last name is cut like the others; "A,,B"
    // gives "A", "" and "B".
    const size_t comma = std::min(field.find(',', start), field.size());
    list.names.emplace_back(field.substr(start, comma - start));
    if (comma == field.size())
      break;
    start = comma + 1;
  }
  return list;
}

// One end of a residue range at field[pos]: "*", or digits, an optional
// '.', and an insertion code (a letter or '*'); `fallback` is the number of
// an end that gives none.
SequenceEnd sequence_end(std::string_view text, std::string_view field, size_t& pos,
                         int32_t fallback) {
  const size_t start = pos;
  SequenceEnd end{fallback, ' '};
  if (pos < field.size() && field[pos] == '*') {
    ++pos;
    end.icode = '*';
  } else if (pos < field.size() && is_digit(field[pos])) {
    long long n = 0;
    for (; pos < field.size() && is_digit(field[pos]); ++pos) {
      n = n * 10 + (field[pos] - '0');
      // Tested after each digit, so n never grows past ten times INT32_MAX plus 9 and cannot
      // overflow.
      if (n > INT32_MAX)
        wrong(text, "residue number beyond " + std::to_string(INT32_MAX));
    }
    end.number = int32_t(n);
  }
  if (pos < field.size() && field[pos] == '.')
    ++pos;
  // A code counts only after something was read: "10A" gives {10, 'A'} and "10." gives {10, ' '},
  // but a bare letter is left for the caller to refuse.
  if (pos != start && pos < field.size() && (is_letter(field[pos]) || field[pos] == '*'))
    end.icode = field[pos++];
  return end;
}

// Reads left to right: start, names, then '-' and the end. A leading '-' is the sign of a range,
// so "-5" means up to residue 5, not a negative number.
void residues(std::string_view text, std::string_view field, SelectionRule& rule) {
  size_t pos = 0;
  auto at = [&](char c) { return pos < field.size() && field[pos] == c; };
  if (!field.empty() && is_letter(field[0]))
    wrong(text, "residue names go in parentheses, as (" + std::string(field) + ")");
  // With names alone both ends keep their defaults, which take every number and code.
  if (!at('('))
    rule.from = sequence_end(text, field, pos, INT32_MIN);
  if (at('(')) {
    const size_t close = field.find(')', pos);
    if (close == std::string_view::npos)
      wrong(text, "a list of residue names without its ')'");
    rule.residue_names = name_list(text, field.substr(pos + 1, close - pos - 1), "residue names");
    pos = close + 1;
  }
  if (at('.'))  // "(ALA)." and "(ALA).*" as older programs write them
    ++pos;
  if (at('*'))
    ++pos;
  if (at('-')) {
    ++pos;
    rule.to = sequence_end(text, field, pos, INT32_MAX);
  } else if (rule.from.number != INT32_MIN) {
    // Reached without a '-': "10" makes both ends {10, ' '}, so 10A does not match, while "*" has
    // no number and leaves the end open.
    rule.to = rule.from;  // one residue
  }
  // Whatever was not consumed is an error: "10AB" stops at the B.
  if (pos != field.size())
    wrong(text, "residues are *, N, NA, N.*, N-M or (NAMES), not '" + std::string(field) + "'");
}

void model(std::string_view text, std::string_view field, SelectionRule& rule) {
  if (field.empty() || field == "*")
    return;
  long long n = 0;
  for (char c : field) {
    if (!is_digit(c))
      wrong(text, "a model is a number from 1, * or nothing, not '" + std::string(field) + "'");
    // Clamped one above the limit, so a long string of digits neither overflows nor drops back
    // into range before the check below.
    n = std::min<long long>(n * 10 + (c - '0'), INT32_MAX + 1LL);
  }
  if (n < 1 || n > INT32_MAX)
    wrong(text, "a model is a number from 1 to " + std::to_string(INT32_MAX) + ", not '" +
                    std::string(field) + "'");
  rule.model = int(n);
}

// Empty parts are kept, since a field is known by its position: "/A/10" gives "", "A" and "10".
// The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = std::min(s.find('/', start), s.size());
    parts.push_back(s.substr(start, slash - start));
    if (slash == s.size())
      return parts;
    start = slash + 1;
  }
}

}  // namespace

bool NameList::has(std::string_view name) const {
  if (all)
    return true;
  const bool found = std::find(names.begin(), names.end(), name) != names.end();
  // For "!A,B", A is found and so refused, while C is not found and so accepted.
  return found != inverted;
}

int SequenceEnd::compare(int32_t num, char code) const {
  if (number != num)
    return number < num ? -1 : 1;
  // A blank code sorts before letters: {10, ' '} against 10A gives -1, so "10-20" takes in 10A but
  // leaves out 20A.
  if (icode != '*' && icode != code)
    return icode < code ? -1 : 1;
  return 0;
}

bool SelectionRule::matches(const Structure& res, size_t r) const {
  // Model, chain, code and name fall back to a default where their array is too short;
  // residue_numbers has no such fallback, so r must be a valid residue.
  const int m = r < res.models.size() ? res.models[r] : 1;
  if (model != 0 && m != model)
    return false;
  if (!chains.has(r < res.chain_ids.size() ? std::string_view(res.chain_ids[r]) : ""))
    return false;
  const char code = r < res.insertion_codes.size() ? res.insertion_codes[r] : ' ';
  const int32_t number = res.residue_numbers[r];
  // Both ends are inclusive, and a reversed range such as "20-10" matches nothing.
  if (from.compare(number, code) > 0 || to.compare(number, code) < 0)
    return false;
  return residue_names.has(r < res.residue_names.size() ? res.residue_names[r].view() : "");
}

SelectionRule parse_selection(std::string_view text) {
  SelectionRule rule;
  rule.text = std::string(text);
  if (text.empty() || text == "*")
    return rule;
  if (text.find(';') != std::string_view::npos)
    wrong(text, "the ';' extensions (entity types, occupancy and B-factor tests) are not "
                "supported");
  // Which field the selection starts at: the model after a '/', else the
  // residues where it starts as they do, else the chains.
  std::vector<std::string_view> parts;
  // The order of the enumerators matters: the field count and the comparison with kChains below
  // rely on it.
  enum { kModel, kChains, kResidues } first = kChains;
  if (text[0] == '/') {
    first = kModel;
    parts = split(text.substr(1));
  } else {
    const char c = text[0];
    const size_t sep = text.find_first_of("/([:");
    // A leading digit always means residues, so a chain named 1 has to be written with the model
    // field, as "//1/10".
    if (is_digit(c) || c == '.' || c == '(' || c == '-' ||
        (sep != std::string_view::npos && text[sep] == '('))
      first = kResidues;
    else if (sep != std::string_view::npos && (text[sep] == '[' || text[sep] == ':'))
      wrong(text, "an atom part is not supported: residues are chosen whole, by their model, "
                  "chain, number and name, and measured by the atoms read");
    parts = split(text);
  }
  // Gives 4 fields from the model, 3 from the chains and 2 from the residues.
  const size_t fields = size_t(kResidues - first) + 2;  // with the atoms' field
  if (parts.size() > fields)
    wrong(text, "more parts than /MODEL/CHAINS/RESIDUES/ATOMS");
  // k steps through the parts; fields left off the end keep the rule's defaults, which match
  // everything.
  size_t k = 0;
  if (first == kModel)
    model(text, parts[k++], rule);
  if (first <= kChains && k < parts.size())
    rule.chains = name_list(text, parts[k++], "chains");
  if (k < parts.size())
    residues(text, parts[k++], rule);
  if (k < parts.size() && !parts[k].empty() && parts[k] != "*")
    wrong(text, "an atom part is not supported: residues are chosen whole, by their model, "
                "chain, number and name, and measured by the atoms read");
  return rule;
}

}  // namespace detail

ResidueSelection::ResidueSelection(std::string_view text)
    : rule_(std::make_shared<const detail::SelectionRule>(detail::parse_selection(text))) {}

const std::string& ResidueSelection::text() const { return rule_->text; }

bool ResidueSelection::matches(const Structure& res, size_t r) const {
  return rule_->matches(res, r);
}

// Bit 1 marks group a and bit 2 group b, so a residue in both gets 3 and one in neither 0.
std::vector<uint8_t> group_mask(const Structure& res, const ResidueSelection& a,
                                const ResidueSelection& b) {
  std::vector<uint8_t> mask(res.residues());
  for (size_t r = 0; r < mask.size(); ++r)
    mask[r] = uint8_t((a.matches(res, r) ? 1 : 0) | (b.matches(res, r) ? 2 : 0));
  return mask;
}

ReadOptions reading_for_groups(ReadOptions options, bool hetatm_chosen) {
  // When hetatm_chosen is set, the caller's own hetatm value stands; details is turned on either
  // way.
  if (!hetatm_chosen)
    options.hetatm = Hetatm::all;
  options.details = true;
  return options;
}

}  // namespace vontral
