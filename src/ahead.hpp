// The pages of a structure's arrays written in ahead of a join on other
// threads.
//
// A reader on threads joins its blocks on one thread, appending each to
// arrays reserved for the whole file; the first write to a page of them
// costs a page fault, in which the system clears the page, and for a
// large file those faults, all on the joining thread, take longer than the
// parse of every block on all the others.  The parsing threads fault the
// pages in instead, a little ahead of where the join has reached, and the
// join finds them ready.  Faulting a page in leaves its bytes as they are
// (MADV_POPULATE_WRITE), so a page the join already writes may be faulted
// in again harmlessly; where the system cannot, nothing is done and the
// join faults its pages in itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "vontral/structure.hpp"

namespace vontral::detail {

class PagesAhead {
public:
  // The room reserved in the arrays of `s`, which the join fills;
  // `atoms_ahead` atoms' pages are wanted at once.  `s` stays where it is
  // while this lives.
  PagesAhead(Structure& s, size_t atoms_ahead);
  ~PagesAhead();

  // The join has appended `joined` blocks (at least one) to `s`, the
  // structure given above, and `in_flight` more blocks may be parsed
  // before the next: the pages for as many atoms and residues again as
  // those blocks hold, at the rate so far, are wanted.  An array that has
  // outgrown its room (and so moved) is left alone from then on.
  void joined(const Structure& s, size_t joined, size_t in_flight);

  // Faults in some of the pages wanted on the calling thread: a few MiB at
  // most, so that a parsing thread soon goes back to its blocks.
  void fault_in();

private:
  struct Area;
  std::unique_ptr<Area[]> areas_;
  size_t count_ = 0;
};

}  // namespace vontral::detail
