// Report lines, formatted as printf("%d %d %f\n") formats them, without
// printf and without the locale.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "shares.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// A residue's name with its trailing blank, ready to copy as one block: its
// number ("%d"), or CHAIN:NUMBER[ICODE] when residues are named by chain.
struct Label {
  static constexpr size_t kCapacity = 64;
  char text[kCapacity];
  size_t len;
};

Label make_label(int num);
// Chain identifiers longer than fit are cut at the label's capacity.
Label make_chain_label(const std::string& chain, int num, char icode);
// A label and then the residue's name: NUMBER:NAME or CHAIN:NUMBER[ICODE]:NAME.
Label with_residue_name(Label label, std::string_view name);
// `prefix` and a blank before the label (the model's number of a line).
Label with_prefix(std::string_view prefix, Label label);
// Each residue's label: by number, or by chain (CHAIN:NUMBER[ICODE]), and
// then its name where asked.  The structure must hold what they need.
std::vector<Label> labels_of(const Structure& res, bool by_chain, bool residue_names);
// The same made on `threads` threads (of `workers` where given), each a
// share of the residues, into an array that no thread first clears whole.
UninitVector<Label> labels_of(const Structure& res, bool by_chain, bool residue_names,
                              unsigned threads, Workers* workers = nullptr);

// Longest text of put_fixed6: a double's integer part has at most 309 digits.
constexpr size_t kFixed6Max = 1 + 309 + 1 + 6;
// The two atoms of a line's closest pair, NAME:SERIAL each, after a blank.
constexpr size_t kAtomFieldMax = 1 + 4 + 1 + 11;
// Longest report line: two labels, a distance, two atoms and the newline.
constexpr size_t kLineMax = 2 * Label::kCapacity + kFixed6Max + 2 * kAtomFieldMax + 1;

// " NAME:SERIAL" of an atom (a name of at most four characters), or " -"
// where there is none.
char* put_atom_field(char* p, std::string_view name, int serial);

// d as "%f" prints it, by the exact conversion.
char* put_fixed6_exact(char* p, double d);

inline char* put_two_digits(char* p, unsigned v) {
  static constexpr char kDigitPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// d as "%f" prints it: six decimals, rounded to nearest with ties to even on
// the exact binary value.  The fast path rounds d * 1e6; the product is off
// from the exact one by at most half its unit in the last place, which is
// below scaled * 2^-52, so the rounding direction is only in doubt when the
// fraction is that close to one half.  Those rare cases (exact ties among
// them), and every d outside the range, take the exact conversion.
inline char* put_fixed6(char* p, double d) {
  if (d >= 0 && d < 1e7 && !std::signbit(d)) {
    double scaled = d * 1e6;
    uint64_t whole = static_cast<uint64_t>(scaled);  // floor: scaled is not negative
    double frac = scaled - static_cast<double>(whole);  // exact
    if (std::fabs(frac - 0.5) > scaled * 0x1p-52) {
      uint64_t units = whole + (frac > 0.5);
      uint32_t int_part = static_cast<uint32_t>(units / 1000000);
      uint32_t decimals = static_cast<uint32_t>(units - uint64_t(int_part) * 1000000);
      if (int_part < 10) {
        *p++ = static_cast<char>('0' + int_part);
      } else if (int_part < 100) {
        p = put_two_digits(p, int_part);
      } else {
        p = std::to_chars(p, p + 8, int_part).ptr;
      }
      *p++ = '.';
      uint32_t low4 = decimals % 10000;
      p = put_two_digits(p, decimals / 10000);
      p = put_two_digits(p, low4 / 100);
      return put_two_digits(p, low4 % 100);
    }
  }
  return put_fixed6_exact(p, d);
}

inline char* put_line(char* p, const Label& a, const Label& b, double d) {
  std::memcpy(p, a.text, Label::kCapacity);
  p += a.len;
  std::memcpy(p, b.text, Label::kCapacity);
  p += b.len;
  p = put_fixed6(p, d);
  *p++ = '\n';
  return p;
}

// The cells of the ring of a text output on several threads (a unit of at
// most `unit_bytes`): as many as fit in 8 MiB of text, at least two a thread.
inline size_t text_ring(size_t unit_bytes, unsigned threads) {
  return std::clamp<size_t>((size_t(8) << 20) / std::max<size_t>(unit_bytes, 1),
                            2 * size_t(threads) + 2, 16 * size_t(threads));
}
// The first room of a text output's buffer: direct, one buffer written
// whenever it is full; else a unit's text, allocated for the longest unit
// (`most` bytes) where every pair is a line (no cutoff), or small and grown
// as a unit needs (most units of a cutoff have few).
inline size_t text_room(size_t most, bool direct, bool cut) {
  return direct ? size_t(1) << 20 : cut ? std::min(most, size_t(64) << 10) : most;
}

// Whether the line of distance d is one that awk '$3 < cutoff' keeps: its
// printed six-decimal text, read back as a double, is below cutoff.
bool printed_below(double d, double cutoff);

}  // namespace vontral::detail
