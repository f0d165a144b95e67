/*
 * Builds the pieces of text a report line is made of: residue labels, atom fields and distances
 * with six decimals. A label is a fixed buffer with a length, and it ends in a blank that its
 * length counts; with_residue_name() and with_prefix() rely on that form and keep it. Both
 * labels_of() go through label_of(), one in a plain loop and one in shares over threads, so they
 * give the same labels. residue_label() makes the same text for one residue, but checks its input
 * first and drops the blank.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

#include "plan.hpp"

namespace vontral::detail {

// For 42 the text is "42 " and the length 3.
Label make_label(int num) {
  Label label{};
  char* end = std::to_chars(label.text, label.text + Label::kCapacity, num).ptr;
  *end++ = ' ';
  label.len = end - label.text;
  return label;
}

// Chain A, number 52 and code B give "A:52B "; a blank or NUL code adds nothing. A longer chain
// name is cut to its first 34 characters.
Label make_chain_label(const std::string& chain, int num, char icode) {
  Label label{};
  // Room for ":", the number (at most 11 characters), the code and the blank.
  constexpr size_t kChainMax = 34;  // leaves room for a prefix and a residue name
  size_t n = std::min(chain.size(), kChainMax);
  std::memcpy(label.text, chain.data(), n);
  char* end = label.text + n;
  *end++ = ':';
  end = std::to_chars(end, label.text + Label::kCapacity, num).ptr;
  if (icode != ' ' && icode != '\0')
    *end++ = icode;
  *end++ = ' ';
  label.len = end - label.text;
  return label;
}

Label with_residue_name(Label label, std::string_view name) {
  // Room for ":", the name (at most five characters) and the blank.
  size_t n = std::min(name.size(), size_t(5));
  // The colon goes over the label's closing blank: "A:52 " becomes "A:52:GLY ". A label too long
  // for that loses its own tail, not the name.
  size_t at = std::min(label.len - 1, Label::kCapacity - 2 - n);
  label.text[at++] = ':';
  std::memcpy(label.text + at, name.data(), n);
  at += n;
  label.text[at++] = ' ';
  label.len = at;
  return label;
}

Label with_prefix(std::string_view prefix, Label label) {
  Label out{};
  // The prefix is cut to what the label and one blank leave. The label must be shorter than the
  // capacity, or this unsigned difference wraps round.
  size_t n = std::min(prefix.size(), Label::kCapacity - 1 - label.len);
  std::memcpy(out.text, prefix.data(), n);
  out.text[n] = ' ';
  std::memcpy(out.text + n + 1, label.text, label.len);
  out.len = n + 1 + label.len;
  return out;
}

// Writes at most 17 bytes: a blank, four characters of name, a colon and 11 of serial. CA with
// serial 17 gives " CA:17"; an empty name with serial 0 means no atom and gives " -".
char* put_atom_field(char* p, std::string_view name, int serial) {
  *p++ = ' ';
  if (name.empty() && serial == 0) {
    *p++ = '-';
    return p;
  }
  for (char c : name.substr(0, 4))
    *p++ = c == ' ' ? '_' : c;  // one awk field
  *p++ = ':';
  return std::to_chars(p, p + 11, serial).ptr;
}

// No NUL is written; the end returned is the only mark of the length.
char* put_fixed6_exact(char* p, double d) {
  return std::to_chars(p, p + kFixed6Max, d, std::chars_format::fixed, 6).ptr;
}

namespace {

// The arrays asked for must have an entry k, as nothing is checked here.
Label label_of(const Structure& res, size_t k, bool by_chain, bool residue_names) {
  Label label = by_chain ? make_chain_label(res.chain_ids[k], res.residue_numbers[k],
                                            res.insertion_codes[k])
                         : make_label(res.residue_numbers[k]);
  if (residue_names)
    label = with_residue_name(label, res.residue_names[k].view());
  return label;
}

}  // namespace

std::vector<Label> labels_of(const Structure& res, bool by_chain, bool residue_names) {
  std::vector<Label> labels;
  labels.reserve(res.residues());
  for (size_t k = 0; k < res.residues(); ++k)
    labels.push_back(label_of(res, k, by_chain, residue_names));
  return labels;
}

UninitVector<Label> labels_of(const Structure& res, bool by_chain, bool residue_names,
                              unsigned threads, Workers* workers) {
  const size_t n = res.residues();
  // The elements have no value until the shares below assign them, each at its own index, so the
  // threads need no lock.
  UninitVector<Label> labels(n);
  each_share(n, threads, [&](unsigned, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k)
      labels[k] = label_of(res, k, by_chain, residue_names);
  }, workers);
  return labels;
}

// Compares the value as a reader of the report would see it. With a cutoff of 4.5, a distance of
// 4.4999997 prints as 4.500000 and so is not below.
bool printed_below(double d, double cutoff) {
  // The printed value is within half a unit of the sixth decimal of d (and a
  // little more for the double that reads it back), so only distances close
  // to the cutoff need their text.
  const double margin = 1e-6 + std::fabs(cutoff) * 1e-12;
  if (d < cutoff - margin)
    return true;
  // Written as a negation so that a NaN distance returns false here.
  if (!(d < cutoff + margin))
    return false;
  char text[kFixed6Max + 1];
  char* end = put_fixed6(text, d);
  double printed = 0;
  std::from_chars(text, end, printed);
  return printed < cutoff;
}

}  // namespace vontral::detail

namespace vontral {

std::string residue_label(const Structure& res, size_t r, const ReportOptions& options) {
  if (r >= res.residues())
    throw std::out_of_range("residue_label: no residue " + std::to_string(r));
  // Only the arrays that the options use have to be complete; plain numbers need none of them.
  if ((options.by_chain && (res.chain_ids.size() != res.residues() ||
                            res.insertion_codes.size() != res.residues())) ||
      (options.residue_names && res.residue_names.size() != res.residues()))
    throw std::invalid_argument("residue_label: the structure has no chains, insertion codes "
                                "or residue names to name residues by");
  detail::Label label = options.by_chain
                            ? detail::make_chain_label(res.chain_ids[r], res.residue_numbers[r],
                                                       res.insertion_codes[r])
                            : detail::make_label(res.residue_numbers[r]);
  if (options.residue_names)
    label = detail::with_residue_name(label, res.residue_names[r].view());
  return std::string(label.text, label.len - 1);
}

}  // namespace vontral
