// Building a structure atom by atom, and choosing from it the residues that
// the computations take.

#include <algorithm>
#include <string>

#include "config.hpp"
#include "input.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {

void add_atom(Structure& s, const AtomRecord& a) {
  ResidueName residue_name = ResidueName::of(a.residue_name);
  bool same = !s.empty() && s.residue_numbers.back() == a.num && s.records.back() == a.record &&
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
  }
  ++s.residue_starts.back();
  s.x.push_back(a.x);
  s.y.push_back(a.y);
  s.z.push_back(a.z);
  s.atom_names.push_back(AtomName::of(a.name));
  s.elements.push_back(Element::of(a.element));
  s.serials.push_back(a.serial);
  s.altlocs.push_back(a.altloc);
  s.occupancies.push_back(a.occupancy);
}

namespace {

// The program's atoms: those of ATOM records whose name does not start
// with the uppercase letter H.
bool kept(const Structure& all, size_t residue, size_t atom) {
  return all.records[residue] == Record::atom && all.atom_names[atom].text[0] != 'H';
}

bool has_model(const Structure& all, int model) {
  if (std::find(all.model_numbers.begin(), all.model_numbers.end(), model) !=
      all.model_numbers.end())
    return true;
  if (model != 1)
    return false;
  // Atoms before the first MODEL record are model 1, if any of them counts.
  for (size_t r = 0; r < all.residues() && all.residue_starts[r] < all.atoms_before_models; ++r)
    for (size_t a = all.residue_starts[r];
         a < all.residue_starts[r + 1] && a < all.atoms_before_models; ++a)
      if (kept(all, r, a))
        return true;
  return false;
}

}  // namespace
}  // namespace detail

Outcome select_residues(const Structure& all, const ReadOptions& options, Structure& res) {
  res = Structure{};
  Outcome outcome;
  if (options.model != 0 && !detail::has_model(all, options.model)) {
    outcome.kind = Outcome::no_model;
    outcome.model = options.model;
    return outcome;
  }
  for (size_t r = 0; r < all.residues(); ++r) {
    if (options.model != 0 && all.models[r] != options.model)
      continue;
    for (size_t a = all.residue_starts[r]; a < all.residue_starts[r + 1]; ++a) {
      if (!detail::kept(all, r, a))
        continue;
      // A residue is a run of kept atoms of one number (and, by chain, of
      // one chain and insertion code); it takes its first atom's fields.
      bool same = !res.empty() && res.residue_numbers.back() == all.residue_numbers[r] &&
                  (!options.by_chain || (res.chain_ids.back() == all.chain_ids[r] &&
                                         res.insertion_codes.back() == all.insertion_codes[r]));
      if (!same) {
        res.residue_starts.push_back(res.residue_starts.back());
        res.residue_numbers.push_back(all.residue_numbers[r]);
        res.insertion_codes.push_back(all.insertion_codes[r]);
        res.chain_ids.push_back(all.chain_ids[r]);
        res.residue_names.push_back(all.residue_names[r]);
        res.models.push_back(all.models[r]);
        res.records.push_back(all.records[r]);
      }
      ++res.residue_starts.back();
      res.x.push_back(all.x[a]);
      res.y.push_back(all.y[a]);
      res.z.push_back(all.z[a]);
      res.atom_names.push_back(all.atom_names[a]);
      res.elements.push_back(all.elements[a]);
      res.serials.push_back(all.serials[a]);
      res.altlocs.push_back(all.altlocs[a]);
      res.occupancies.push_back(all.occupancies[a]);
    }
  }
  res.model_numbers = all.model_numbers;
  res.atoms_before_models = 0;
  if (res.empty())
    outcome.kind = Outcome::no_residues;
  return outcome;
}

namespace {

// The read's failure first; then what the selection found.  A read error
// stands even when residues were read before it: what they are is kept.
Residues choose(ReadResult&& read, const ReadOptions& options) {
  Residues out;
  Outcome& o = out.outcome;
  Outcome chosen = select_residues(read.structure, options, out.res);
  const Outcome::Kind failure = read.outcome.kind;
  o = std::move(read.outcome);
  if (failure == Outcome::cannot_open || failure == Outcome::corrupt_data ||
      failure == Outcome::bad_mmcif) {
    out.res = Structure{};
    return out;
  }
  if (chosen.kind == Outcome::no_model) {
    o.kind = Outcome::no_model;
    o.model = chosen.model;
    o.error = 0;
    return out;
  }
  if (failure == Outcome::read_error)
    return out;
  o.kind = chosen.kind;
  return out;
}

}  // namespace

Residues read_residues(const char* path, const ReadOptions& options) {
  return choose(read_structure(path), options);
}

Residues read_residues(FILE* in, const ReadOptions& options) {
  return choose(read_structure(in), options);
}

Residues read_residues(std::span<const char> bytes, const ReadOptions& options) {
  return choose(read_structure(bytes), options);
}

}  // namespace vontral
