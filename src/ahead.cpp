// The pages of a structure's arrays written in ahead of a join (ahead.hpp).

#include "ahead.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "structure.hpp"

namespace vontral::detail {

// An array's room past what it holds, as bytes: [begin, begin + bytes).
// `wanted` (from begin) is raised by the join; `claimed` is how far the
// threads have taken pieces to fault in.
struct PagesAhead::Area {
  const void* array = nullptr;  // the array's data, and its capacity in bytes
  size_t capacity = 0;
  char* begin = nullptr;
  size_t bytes = 0;
  size_t element = 1;
  std::atomic<size_t> wanted{0}, claimed{0};
};

namespace {

// A piece faulted in at once: a huge page.
constexpr size_t kPiece = size_t(2) << 20;

#if defined(MADV_POPULATE_WRITE)
constexpr bool kCanFault = true;
#else
constexpr bool kCanFault = false;
#endif

}  // namespace

PagesAhead::PagesAhead(Structure& s, size_t atoms_ahead) {
  if (!kCanFault)
    return;
  for_each_atom_array(s, [&](auto&) { ++count_; });
  for_each_residue_array(s, [&](auto&) { ++count_; });
  ++count_;  // residue_starts
  areas_ = std::make_unique<Area[]>(count_);
  size_t k = 0;
  auto add = [&](auto& v, bool per_atom) {
    Area& a = areas_[k++];
    a.array = v.data();
    a.element = sizeof v[0];
    a.capacity = v.capacity() * a.element;
    a.begin = reinterpret_cast<char*>(v.data() + v.size());
    a.bytes = (v.capacity() - v.size()) * a.element;  // 0: no room, nothing to do
    a.wanted.store(per_atom ? std::min(a.bytes, atoms_ahead * a.element) : 0,
                   std::memory_order_relaxed);
  };
  for_each_atom_array(s, [&](auto& v) { add(v, true); });
  for_each_residue_array(s, [&](auto& v) { add(v, false); });
  add(s.residue_starts, false);
}

PagesAhead::~PagesAhead() = default;

void PagesAhead::joined(const Structure& s, size_t joined, size_t in_flight) {
  if (count_ == 0 || joined == 0)
    return;
  size_t k = 0;
  auto want = [&](const auto& v) {
    Area& a = areas_[k++];
    if (a.bytes == 0)
      return;
    if (v.data() != a.array || v.capacity() * a.element != a.capacity) {
      a.claimed.store(a.bytes, std::memory_order_relaxed);  // moved: its room is gone
      return;
    }
    // The room starts at the array's start (residue_starts: one past it).
    const size_t held = v.size() * a.element;
    const size_t w = std::min(a.bytes, held + held / joined * (in_flight + 1));
    if (w > a.wanted.load(std::memory_order_relaxed))
      a.wanted.store(w, std::memory_order_relaxed);
  };
  for_each_atom_array(s, [&](const auto& v) { want(v); });
  for_each_residue_array(s, [&](const auto& v) { want(v); });
  want(s.residue_starts);
}

void PagesAhead::fault_in() {
#if defined(MADV_POPULATE_WRITE)
  static_assert(kPiece % 4096 == 0);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  size_t budget = 2 * kPiece;
  for (size_t k = 0; k < count_ && budget > 0; ++k) {
    Area& a = areas_[k];
    for (;;) {
      size_t from = a.claimed.load(std::memory_order_relaxed);
      const size_t to = std::min(a.wanted.load(std::memory_order_relaxed), from + kPiece);
      if (from >= to)
        break;
      if (!a.claimed.compare_exchange_weak(from, to, std::memory_order_relaxed))
        continue;
      // Whole pages: those at the ends may hold bytes of the array before
      // the room, or after it; faulting them in leaves those as they are.
      const uintptr_t lo = reinterpret_cast<uintptr_t>(a.begin + from) & ~(page - 1);
      const uintptr_t hi = (reinterpret_cast<uintptr_t>(a.begin + to) + page - 1) & ~(page - 1);
      if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) != 0) {
        a.claimed.store(a.bytes, std::memory_order_relaxed);  // not to be had: the join faults them
        break;
      }
      budget -= std::min(budget, to - from);
      if (budget == 0)
        break;
    }
  }
#endif
}

}  // namespace vontral::detail
