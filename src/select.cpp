// Choosing from a structure the residues that the computations take.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "config.hpp"
#include "fields.hpp"
#include "build.hpp"
#include "plan.hpp"
#include "shares.hpp"
#include "structure.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {

namespace {

// A hydrogen (or deuterium) by its element where the file gives one, else
// by its name: H..., or a digit and then H (1HB, as older files write).
bool is_hydrogen(const Structure& s, size_t atom) {
  std::string_view e = s.elements[atom].view();
  if (!e.empty())
    return e == "H" || e == "D";
  std::string_view n = s.atom_names[atom].view();
  return !n.empty() && (n[0] == 'H' || (n[0] >= '0' && n[0] <= '9' && n.size() > 1 && n[1] == 'H'));
}

bool is_backbone(std::string_view name) {
  return name == "N" || name == "CA" || name == "C" || name == "O" || name == "OXT";
}

// The alpha carbon, not a calcium ion of the same name.
bool is_alpha_carbon(const Structure& s, size_t atom) {
  return s.atom_names[atom].view() == "CA" && s.elements[atom].view() != "CA";
}

// Whether the options choose from records of residue r (before the
// per-atom and per-residue rules).
bool residue_chosen(const Structure& s, size_t r, const ReadOptions& o) {
  if (o.model != 0 && s.models[r] != o.model)
    return false;
  if (!o.chains.empty() &&
      std::find(o.chains.begin(), o.chains.end(), s.chain_ids[r]) == o.chains.end())
    return false;
  if (s.records[r] == Record::atom)
    return true;
  bool water = !s.residue_names.empty() && is_water(s.residue_names[r].view());
  switch (o.hetatm) {
  case Hetatm::none:
    return false;
  case Hetatm::polymer:
    return s.in_polymer[r] && !water;
  case Hetatm::all:
    return !water;
  }
  return false;
}

// The first rule on an atom: the default's name rule, or for the other
// choices of atoms the names they take (sidechain and cb also take CA, for
// the residues that turn out to need it).
bool atom_chosen(const Structure& s, size_t a, const ReadOptions& o, bool judged) {
  if (s.atom_names.empty())  // read without details: the reader chose already
    return true;
  switch (o.atoms) {
  case Atoms::heavy:  // the reader judged by its own rule (the token of a PDB line), or the name
    return judged || s.atom_names[a].text[0] != 'H';
  case Atoms::all:
    return true;
  case Atoms::backbone:
    return !is_hydrogen(s, a) && is_backbone(s.atom_names[a].view()) &&
           (s.atom_names[a].view() != "CA" || is_alpha_carbon(s, a));
  case Atoms::sidechain:
    return !is_hydrogen(s, a) &&
           (!is_backbone(s.atom_names[a].view()) || is_alpha_carbon(s, a));
  case Atoms::ca:
    return is_alpha_carbon(s, a);
  case Atoms::cb:
    return s.atom_names[a].view() == "CB" || is_alpha_carbon(s, a);
  case Atoms::nonhydrogen:
    return !is_hydrogen(s, a);
  }
  return false;
}

bool kept(const Structure& s, size_t r, size_t a, const ReadOptions& o, bool judged) {
  return residue_chosen(s, r, o) && atom_chosen(s, a, o, judged);
}

bool has_model(const Structure& all, const ReadOptions& o, bool judged) {
  const int model = o.model;
  if (std::find(all.model_numbers.begin(), all.model_numbers.end(), model) !=
      all.model_numbers.end())
    return true;
  if (model != 1)
    return false;
  // Atoms before the first MODEL record are model 1, if any of them counts.
  for (size_t r = 0; r < all.residues() && all.residue_starts[r] < all.atoms_before_models; ++r)
    for (size_t a = all.residue_starts[r];
         a < all.residue_starts[r + 1] && a < all.atoms_before_models; ++a)
      if (kept(all, r, a, o, judged))
        return true;
  return false;
}

// The cell of model N, or of the first model for 0: the one the reader
// noted for it, or the file's first where it noted none (atoms before the
// first MODEL record, a structure made by hand).
Cell model_cell(const Structure& s, int model) {
  const std::vector<int32_t>& numbers = s.model_numbers;
  if (s.model_cells.size() != numbers.size() || numbers.empty())
    return s.cell;
  if (model == 0)
    return s.model_cells[0];
  auto it = std::find(numbers.begin(), numbers.end(), model);
  return it != numbers.end() ? s.model_cells[size_t(it - numbers.begin())] : s.cell;
}

// The rules that look at a whole residue of the program, after grouping:
// one conformer (altloc first), and the residues whose side chain or CB
// decides (sidechain, cb).  Atoms that go move out in place; residues left
// with no atom are dropped.
void choose_within_residues(Structure& s, const ReadOptions& o) {
  const bool sidechain = o.atoms == Atoms::sidechain, cb = o.atoms == Atoms::cb;
  const bool first = o.altloc == Altloc::first;
  if (s.atom_names.empty() || (!sidechain && !cb && !first))
    return;
  std::vector<size_t> starts = {0};
  size_t atoms = 0, residues = 0;
  for (size_t r = 0; r < s.residues(); ++r) {
    const size_t a0 = s.residue_starts[r], a1 = s.residue_starts[r + 1];
    char letter = ' ';
    if (first)
      for (size_t a = a0; a < a1 && letter == ' '; ++a)
        letter = s.altlocs[a];
    auto conformer = [&](size_t a) { return !first || s.altlocs[a] == ' ' || s.altlocs[a] == letter; };
    bool has_side = false;
    for (size_t a = a0; a < a1; ++a)
      has_side |= conformer(a) && !is_alpha_carbon(s, a);
    const bool glycine = s.residue_names[r].view() == "GLY";
    const size_t begin = atoms;
    for (size_t a = a0; a < a1; ++a) {
      if (!conformer(a))
        continue;
      if (sidechain && has_side && is_alpha_carbon(s, a))
        continue;  // a side chain: its CA was only held in case there was none
      if (cb && (glycine ? !is_alpha_carbon(s, a) : s.atom_names[a].view() != "CB"))
        continue;
      move_atom(s, a, atoms++);
    }
    if (atoms == begin)
      continue;  // nothing left of the residue
    move_residue(s, r, residues++);
    starts.push_back(atoms);
  }
  cut(s, atoms, residues);
  s.residue_starts = std::move(starts);
}

}  // namespace

// Every residue chosen with every atom (and at least one), and none with
// the number (by chain: the chain, number and code) of the one before it:
// each thread reads a share of the residues, and all stop as soon as one
// finds a residue that would move.
bool keeps_all(const Structure& s, const ReadOptions& o, bool judged, unsigned threads) {
  std::atomic<bool> moves{false};
  each_share(s.residues(), threads, [&](unsigned, size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      if ((r & 255) == 0 && moves.load(std::memory_order_relaxed))
        return;
      const size_t a0 = s.residue_starts[r], a1 = s.residue_starts[r + 1];
      bool all = a0 < a1 && residue_chosen(s, r, o);
      if (all && !s.atom_names.empty())
        for (size_t a = a0; a < a1 && all; ++a)
          all = atom_chosen(s, a, o, judged);
      if (all && r > 0)
        all = s.residue_numbers[r - 1] != s.residue_numbers[r] ||
              (o.by_chain && (s.chain_ids[r - 1] != s.chain_ids[r] ||
                              s.insertion_codes[r - 1] != s.insertion_codes[r]));
      if (!all) {
        moves.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !moves.load();
}

// Chooses the program's residues of `s` in place: what is kept moves to
// the front of each array (a kept atom or a residue never moves back past
// one that is not yet read), then the arrays are cut to what was kept.
Outcome select_in_place(Structure& s, const ReadOptions& options, bool judged) {
  Outcome outcome;
  if (options.model != 0 && !has_model(s, options, judged)) {
    outcome.kind = Outcome::no_model;
    outcome.model = options.model;
    s = Structure{};
    return outcome;
  }
  s.cell = model_cell(s, options.model);
  // Most files keep every residue read: nothing then moves, which a pass on
  // every thread tells (about 5 ns a residue and 2 an atom on one).
  const double cost =
      5.0 * double(s.residues()) + (s.atom_names.empty() ? 0 : 2.0 * double(s.atoms()));
  if (!layout_problem(s) && keeps_all(s, options, judged, threads_for(cost, options.threads))) {
    s.atoms_before_models = 0;
    choose_within_residues(s, options);
    if (s.empty())
      outcome.kind = Outcome::no_residues;
    return outcome;
  }
  std::vector<size_t> starts = {0};
  size_t atoms = 0, residues = 0;
  for (size_t r = 0; r < s.residues(); ++r) {
    if (!residue_chosen(s, r, options))
      continue;
    for (size_t a = s.residue_starts[r]; a < s.residue_starts[r + 1]; ++a) {
      if (!atom_chosen(s, a, options, judged))
        continue;
      // A residue is a run of kept atoms of one number (and, by chain, of
      // one chain and insertion code); it takes its first atom's fields.
      const size_t last = residues - 1;
      bool same = residues > 0 && s.residue_numbers[last] == s.residue_numbers[r] &&
                  (!options.by_chain || (s.chain_ids[last] == s.chain_ids[r] &&
                                         s.insertion_codes[last] == s.insertion_codes[r]));
      if (!same) {
        move_residue(s, r, residues++);
        starts.push_back(atoms);
      }
      move_atom(s, a, atoms++);
      ++starts.back();
    }
  }
  cut(s, atoms, residues);
  s.residue_starts = std::move(starts);
  s.atoms_before_models = 0;
  choose_within_residues(s, options);
  if (s.empty())
    outcome.kind = Outcome::no_residues;
  return outcome;
}

Outcome chosen_outcome(Outcome o, int missing_model, bool no_residues) {
  if (read_failed(o.kind))
    return o;
  if (missing_model != 0) {
    o.kind = Outcome::no_model;
    o.model = missing_model;
    o.error = 0;
    return o;
  }
  if (o.kind == Outcome::read_error)
    return o;
  o.kind = no_residues ? Outcome::no_residues : Outcome::ok;
  return o;
}

KeepOnly keep_only(const ReadOptions& o) {
  // The choices of conformers, records and atoms by name need the details.
  const bool details = o.details || o.altloc != Altloc::all || o.hetatm != Hetatm::none ||
                       (o.atoms != Atoms::heavy && o.atoms != Atoms::all);
  // Only the default's hydrogens go by the name's first letter; the other
  // choices of atoms look at the element first (is_hydrogen), after reading.
  KeepOnly only{o.model, details, o.hetatm != Hetatm::none, o.atoms != Atoms::heavy};
  only.threads = o.threads;
  return only;
}

}  // namespace detail

Outcome select_residues(const Structure& all, const ReadOptions& options, Structure& res) {
  res = all;
  return detail::select_in_place(res, options);
}

}  // namespace vontral
