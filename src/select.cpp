// Building a structure atom by atom, and choosing from it the residues that
// the computations take.

#include <algorithm>
#include <string>

#include "config.hpp"
#include "input.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {

void add_atom(Structure& s, const AtomRecord& a, bool details) {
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
  if (!details)
    return;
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
  // Read without details, the reader has left out what is not kept.
  return all.records[residue] == Record::atom &&
         (all.atom_names.empty() || all.atom_names[atom].text[0] != 'H');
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

namespace detail {
namespace {

// Chooses the program's residues of `s` in place: what is kept moves to
// the front of each array (a kept atom or a residue never moves back past
// one that is not yet read), then the arrays are cut to what was kept.
Outcome select_in_place(Structure& s, const ReadOptions& options) {
  Outcome outcome;
  if (options.model != 0 && !has_model(s, options.model)) {
    outcome.kind = Outcome::no_model;
    outcome.model = options.model;
    s = Structure{};
    return outcome;
  }
  std::vector<size_t> starts = {0};
  size_t atoms = 0, residues = 0;
  for (size_t r = 0; r < s.residues(); ++r) {
    if (options.model != 0 && s.models[r] != options.model)
      continue;
    for (size_t a = s.residue_starts[r]; a < s.residue_starts[r + 1]; ++a) {
      if (!kept(s, r, a))
        continue;
      // A residue is a run of kept atoms of one number (and, by chain, of
      // one chain and insertion code); it takes its first atom's fields.
      const size_t last = residues - 1;
      bool same = residues > 0 && s.residue_numbers[last] == s.residue_numbers[r] &&
                  (!options.by_chain || (s.chain_ids[last] == s.chain_ids[r] &&
                                         s.insertion_codes[last] == s.insertion_codes[r]));
      if (!same) {
        const size_t k = residues++;
        if (k != r) {
          s.residue_numbers[k] = s.residue_numbers[r];
          s.insertion_codes[k] = s.insertion_codes[r];
          s.chain_ids[k] = s.chain_ids[r];
          s.residue_names[k] = s.residue_names[r];
          s.models[k] = s.models[r];
          s.records[k] = s.records[r];
        }
        starts.push_back(atoms);
      }
      if (atoms != a) {
        s.x[atoms] = s.x[a];
        s.y[atoms] = s.y[a];
        s.z[atoms] = s.z[a];
        if (!s.atom_names.empty()) {
          s.atom_names[atoms] = s.atom_names[a];
          s.elements[atoms] = s.elements[a];
          s.serials[atoms] = s.serials[a];
          s.altlocs[atoms] = s.altlocs[a];
          s.occupancies[atoms] = s.occupancies[a];
        }
      }
      ++atoms;
      ++starts.back();
    }
  }
  for (auto* v : {&s.x, &s.y, &s.z})
    v->resize(atoms);
  if (!s.atom_names.empty()) {
    s.occupancies.resize(atoms);
    s.atom_names.resize(atoms);
    s.elements.resize(atoms);
    s.serials.resize(atoms);
    s.altlocs.resize(atoms);
  }
  s.residue_numbers.resize(residues);
  s.insertion_codes.resize(residues);
  s.chain_ids.resize(residues);
  s.residue_names.resize(residues);
  s.models.resize(residues);
  s.records.resize(residues);
  s.residue_starts = std::move(starts);
  s.atoms_before_models = 0;
  if (s.empty())
    outcome.kind = Outcome::no_residues;
  return outcome;
}

}  // namespace
}  // namespace detail

Outcome select_residues(const Structure& all, const ReadOptions& options, Structure& res) {
  res = all;
  return detail::select_in_place(res, options);
}

namespace {

// The read's failure first; then what the selection found.  A read error
// stands even when residues were read before it: what they are is kept.
Residues choose(ReadResult&& read, const ReadOptions& options) {
  Residues out;
  Outcome& o = out.outcome;
  out.res = std::move(read.structure);
  Outcome chosen = detail::select_in_place(out.res, options);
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

// The reader leaves out at once what the selection would drop, so memory
// follows the atoms kept, not the lines read.
Residues read_residues(const char* path, const ReadOptions& options) {
  const detail::KeepOnly only{options.model, options.details};
  return choose(detail::read_path(path, &only), options);
}

Residues read_residues(FILE* in, const ReadOptions& options) {
  const detail::KeepOnly only{options.model, options.details};
  return choose(detail::read_stream(in, &only), options);
}

Residues read_residues(std::span<const char> bytes, const ReadOptions& options) {
  const detail::KeepOnly only{options.model, options.details};
  return choose(detail::read_bytes(bytes, &only), options);
}

}  // namespace vontral
