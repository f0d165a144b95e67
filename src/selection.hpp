// Residue selections in the coordinate-identifier form that crystallographic
// programs share (/MODEL/CHAINS/RESIDUES/ATOMS), for the two groups of a
// computation between groups.
//
// What is read:
//
//   /MODEL/CHAINS/RESIDUES[/*]    from the model; a selection that does not
//   CHAINS/RESIDUES               start with '/' starts at the chains, or at
//   RESIDUES                      the residues when it starts with a digit,
//                                 '.', '(' or '-'
//   MODEL      a number from 1, or * or nothing: every model
//   CHAINS     * (every chain), A,B (a list; an empty name is a chain
//              without one), !A,B (every chain but these)
//   RESIDUES   *; N (residue N without an insertion code), NA or N.A (with
//              code A), N.* (N with any code); N-M, N-, -M (a range, the
//              ends as N is written, inclusive, in the order of numbers and
//              then codes); (NAME,NAME) or (!NAME,...) (residue names),
//              alone or after the start of a range
//   ATOMS      * or nothing only: residues are chosen whole
//
// Refused, with what is wrong: an atom part (names, [elements], :altloc),
// the ';' extensions, model 0, names outside parentheses, and anything
// that is not of the form above.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral::detail {

// A list of names: every name (all), these, or every name but these.
struct NameList {
  bool all = true;
  bool inverted = false;
  std::vector<std::string> names;
  bool has(std::string_view name) const;
};

// One end of a range of residues: a number and an insertion code ('*':
// any code, ' ': none).
struct SequenceEnd {
  int32_t number;
  char icode;
  // The sign of this end against residue (number, icode), as gemmi's CID
  // compares: numbers first, then codes unless this end takes any.
  int compare(int32_t num, char code) const;
};

struct SelectionRule {
  std::string text;
  int model = 0;  // 0: every model
  NameList chains;
  SequenceEnd from{INT32_MIN, '*'}, to{INT32_MAX, '*'};
  NameList residue_names;
  bool matches(const Structure& res, size_t r) const;
};

// The rule of `text`, or std::invalid_argument "vontral: selection
// 'TEXT': what is wrong".
SelectionRule parse_selection(std::string_view text);

}  // namespace vontral::detail
