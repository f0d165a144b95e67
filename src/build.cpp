// Building a structure atom by atom, as the readers find the atoms, and the
// unit cell of a record's numbers.

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "build.hpp"

#include "fields.hpp"
#include "structure.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

void add_atom(Structure& s, const AtomRecord& a, bool details, bool new_residue) {
  ResidueName residue_name = ResidueName::of(a.residue_name);
  bool same = !new_residue && !s.empty() && s.residue_numbers.back() == a.num && s.records.back() == a.record &&
              s.models.back() == a.model && s.insertion_codes.back() == a.icode &&
              s.residue_names.back() == residue_name && s.chain_ids.back() == a.chain;
  if (!same) {
    s.residue_starts.push_back(s.residue_starts.back());
    s.residue_numbers.push_back(a.num);
    s.insertion_codes.push_back(a.icode);
    s.chain_ids.emplace_back(a.chain);
    s.residue_names.push_back(residue_name);
    s.models.push_back(a.model);
    s.records.push_back(a.record);
    s.in_polymer.push_back(a.record == Record::atom || a.in_polymer);
  }
  ++s.residue_starts.back();
  s.x.push_back(a.x);
  s.y.push_back(a.y);
  s.z.push_back(a.z);
  if (!details)
    return;
  s.atom_names.push_back(AtomName::of(a.name));
  s.elements.push_back(Element::of(a.element));
  s.serials.push_back(a.serial);
  s.altlocs.push_back(a.altloc);
  s.occupancies.push_back(a.occupancy);
}

namespace {

// The arrays of `from` that are filled, [first, last) of each, appended to
// those of `to`; `each` lists them (for_each_atom_array or
// for_each_residue_array).
template <class Each>
void append_arrays(Structure& to, const Structure& from, size_t first, size_t last, Each each) {
  size_t k = 0;
  each(to, [&](auto& into) {
    size_t m = 0;
    each(from, [&](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(into)>, std::decay_t<decltype(v)>>) {
        if (m == k && !v.empty())
          into.insert(into.end(), v.begin() + first, v.begin() + last);
      }
      ++m;
    });
    ++k;
  });
}

// Whether residue r of `b` (of model `model`) goes on the last residue of
// `s`, as add_atom decides.
bool same_residue(const Structure& s, const Structure& b, size_t r, int model) {
  return !s.empty() && s.residue_numbers.back() == b.residue_numbers[r] &&
         s.records.back() == b.records[r] && s.models.back() == model &&
         s.insertion_codes.back() == b.insertion_codes[r] &&
         s.residue_names.back() == b.residue_names[r] && s.chain_ids.back() == b.chain_ids[r];
}

}  // namespace

bool append_residues(Structure& s, const Structure& b, size_t atoms_first, size_t atoms_last,
                     size_t first, size_t last, const int* model) {
  if (atoms_last <= atoms_first)
    return false;
  const size_t base = s.atoms() - atoms_first;  // an atom's index, less its index in b
  append_arrays(s, b, atoms_first, atoms_last,
                [](auto& st, auto&& f) { for_each_atom_array(st, f); });
  const bool joined = same_residue(s, b, first, model ? *model : b.models[first]);
  if (joined)
    s.residue_starts.back() = base + b.residue_starts[++first];
  const size_t old = s.residues();
  append_arrays(s, b, first, last, [](auto& st, auto&& f) { for_each_residue_array(st, f); });
  if (model)
    std::fill(s.models.begin() + old, s.models.end(), *model);
  for (size_t r = first; r < last; ++r)
    s.residue_starts.push_back(base + b.residue_starts[r + 1]);
  return joined;
}

Cell cell_of(const std::string_view* numbers) {
  double v[6];
  for (int k = 0; k < 6; ++k)
    if (!read_whole_number(numbers[k], v[k]) || !std::isfinite(v[k]) || !(v[k] > 0) ||
        (k >= 3 && !(v[k] < 180)))
      return {};
  if (v[0] == 1 && v[1] == 1 && v[2] == 1 && v[3] == 90 && v[4] == 90 && v[5] == 90)
    return {};
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

namespace {

// Asks for huge pages for the whole ones of the 2 MiB pages of [data, data +
// bytes): a hint, which the system may not take.
void prefer_huge_pages(const void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)bytes;
#endif
}

}  // namespace

void reserve_large(Structure& s, size_t atoms, size_t residues, bool details) {
  auto reserve = [](auto& v, size_t n) {
    if (v.capacity() >= n)
      return;
    v.reserve(n);
    prefer_huge_pages(v.data(), v.capacity() * sizeof v[0]);
  };
  for_each_coordinate_array(s, [&](auto& v) { reserve(v, atoms); });
  if (details)
    for_each_detail_array(s, [&](auto& v) { reserve(v, atoms); });
  for_each_residue_array(s, [&](auto& v) { reserve(v, residues); });
  reserve(s.residue_starts, residues + 1);
}

void clear_atoms(Structure& s) {
  for_each_atom_array(s, [](auto& v) { v.clear(); });
  for_each_residue_array(s, [](auto& v) { v.clear(); });
  s.residue_starts.assign(1, 0);
  s.model_numbers.clear();
  s.model_cells.clear();
  s.atoms_before_models = 0;
}

}  // namespace vontral::detail
