// The pair engine's resolution of a run, its refusals and its spatial
// index (engine.hpp).

#include "engine.hpp"
#include "symmetry.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

namespace vontral {
namespace detail {
namespace {

// A structure made by hand must hold together before the kernels index it.
bool holds_together(const Structure& res) {
  const size_t n = res.residues(), atoms = res.atoms();
  const std::vector<size_t>& start = res.residue_starts;
  bool ok = res.y.size() == atoms && res.z.size() == atoms && start.size() == n + 1 &&
            start.front() == 0 && start.back() == atoms;
  for (size_t r = 0; ok && r < n; ++r)
    ok = start[r] <= start[r + 1];
  return ok;
}

bool has_atom_details(const Structure& res) {
  return res.atom_names.size() == res.atoms() && res.serials.size() == res.atoms();
}

// What the computation takes of the options: the distances take neither a
// cutoff nor the pair filters nor the closest atoms.
double cutoff_of(const ReportOptions& options, Computation computation) {
  return computation == Computation::distances ? NAN : options.cutoff;
}

// The checks that need no structure: the cutoff and the pair filters.
Refusal option_refusal(const ReportOptions& options, Computation computation) {
  Refusal r;
  const double cutoff = cutoff_of(options, computation);
  r.cutoff = cutoff;
  if (computation == Computation::contacts && std::isnan(cutoff))
    r.kind = Refusal::no_cutoff;
  else if (cutoff < 0)
    r.kind = Refusal::negative_cutoff;
  else if (computation != Computation::distances && options.min_separation < 0)
    r.kind = Refusal::negative_separation;
  else if (!options.between.empty() &&
           (options.between.size() != 2 || !options.groups.empty()))
    r.kind = Refusal::bad_groups;
  return r;
}

// The box of a run, when it has one and it is usable: with a cutoff (NaN:
// none) of at most half its shortest height.
Refusal box_refusal(const Structure& res, const ReportOptions& options, double cutoff,
                    std::optional<Box>& box) {
  Refusal r;
  r.cutoff = cutoff;
  if (!options.box && !options.box_from_cell)
    return r;
  if (options.box_from_cell && !res.cell.known()) {
    r.kind = Refusal::no_cell;
    return r;
  }
  box = options.box_from_cell ? Box::of_cell(res.cell) : *options.box;
  if (!box->valid()) {
    r.kind = Refusal::flat_box;
    return r;
  }
  r.height = box->shortest_height();
  if (cutoff > r.height / 2)
    r.kind = Refusal::cutoff_above_half_height;
  return r;
}

// Every refusal but the coordinates' precision, which needs the periodic
// search built; `box` is set when there is one to build.
Refusal refusal_before_box(const Structure& res, const ReportOptions& options,
                           Computation computation, std::optional<Box>& box) {
  Refusal r = option_refusal(options, computation);
  if (r.refused())
    return r;
  if (!holds_together(res)) {
    r.kind = Refusal::bad_structure;
    return r;
  }
  if (!options.groups.empty() && options.groups.size() != res.residues()) {
    r.kind = Refusal::bad_groups;
    return r;
  }
  if (computation != Computation::distances) {
    if (options.closest_atoms && !has_atom_details(res)) {
      r.kind = Refusal::no_atom_details;
      return r;
    }
  }
  if (computation == Computation::report) {
    if (options.by_chain && (res.chain_ids.size() != res.residues() ||
                             res.insertion_codes.size() != res.residues())) {
      r.kind = Refusal::no_chains;
      return r;
    }
    if (options.residue_names && res.residue_names.size() != res.residues()) {
      r.kind = Refusal::no_residue_names;
      return r;
    }
  }
  return box_refusal(res, options, cutoff_of(options, computation), box);
}

// The periodic search of a box; its refusal when the coordinates are too
// coarse for it.
Refusal build_periodic(const AtomArrays& atoms, const Box& box, double cutoff,
                       PairKernel kernel, bool copies, std::optional<Periodic>& periodic) {
  Refusal r;
  r.cutoff = cutoff;
  periodic.emplace(atoms, box, kernel, copies);
  if (!periodic->resolves()) {
    r.kind = Refusal::coarse_coordinates;
    r.height = box.shortest_height();
    r.largest = periodic->largest();
    periodic.reset();
  }
  return r;
}

}  // namespace

PairFilter::PairFilter(const Structure& res, bool interchain_, int min_separation_)
    : interchain(interchain_), min_separation(min_separation_) {
  if (!any())
    return;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> count;
  chain.reserve(res.residues());
  position.reserve(res.residues());
  for (size_t r = 0; r < res.residues(); ++r) {
    std::string key = std::to_string(r < res.models.size() ? res.models[r] : 1) + '\x1f' +
                      (r < res.chain_ids.size() ? res.chain_ids[r] : std::string());
    auto [it, added] = ids.try_emplace(key, uint32_t(ids.size()));
    if (added)
      count.push_back(0);
    chain.push_back(it->second);
    position.push_back(count[it->second]++);
  }
}

PairGroups::PairGroups(const Structure& res, const ReportOptions& options) {
  const size_t n = res.residues();
  if (options.between.size() == 2 && options.groups.empty())
    mask_ = group_mask(res, options.between[0], options.between[1]);
  else if (options.between.empty() && options.groups.size() == n)
    mask_ = options.groups;
  if (mask_.empty())
    return;
  const std::vector<size_t>& start = res.residue_starts;
  for (int k = 0; k < 3; ++k) {
    const uint8_t kind = uint8_t(k + 1);
    std::vector<size_t>& before = atoms_before_[k];
    before.assign(n + 1, 0);
    for (size_t r = 0; r < n; ++r) {
      const bool in = (mask_[r] & kind) != 0;
      before[r + 1] = before[r] + (in ? start[r + 1] - start[r] : 0);
      if (!in)
        continue;
      if (!runs_[k].empty() && runs_[k].back().second == r)
        runs_[k].back().second = uint32_t(r + 1);
      else
        runs_[k].push_back({uint32_t(r), uint32_t(r + 1)});
    }
  }
  // Each row's partners after it: residues counted by a walk from the end.
  size_t later[3] = {0, 0, 0};
  for (size_t r = n; r-- > 0;) {
    if (mask_[r] != 0) {
      const size_t k = partners(r) - 1;
      atom_pairs_ += double(start[r + 1] - start[r]) *
                     double(atoms_before_[k][n] - atoms_before_[k][r + 1]);
      residue_pairs_ += double(later[k]);
    }
    for (int k = 0; k < 3; ++k)
      later[k] += (mask_[r] & (k + 1)) != 0;
  }
}

double PairGroups::row_pairs(const AtomArrays& atoms, size_t i) const {
  if (mask_[i] == 0)
    return 0;
  const std::vector<size_t>& before = atoms_before_[partners(i) - 1];
  return double(atoms.start[i + 1] - atoms.start[i]) *
         double(before[atoms.residues()] - before[i + 1]);
}

Refusal refusal(const Structure& res, const ReportOptions& options, Computation computation,
                PairKernel kernel) {
  std::optional<Box> box;
  Refusal r = refusal_before_box(res, options, computation, box);
  if (r.refused() || !box)
    return r;
  std::optional<Periodic> periodic;
  return build_periodic(arrays_of(res), *box, r.cutoff, kernel, false, periodic);
}

namespace {

const Structure& checked(const Structure& res, const ReportOptions& options,
                         Computation computation, std::optional<Box>& box) {
  const Refusal r = refusal_before_box(res, options, computation, box);
  if (r.refused())
    throw std::invalid_argument(r.message());
  return res;
}

}  // namespace

Run::Run(const Structure& res_, const ReportOptions& options, const Engine& engine_,
         Computation computation)
    : res(res_),
      atoms(arrays_of(res_)),
      engine(engine_),
      threads(options.threads),
      cutoff(cutoff_of(options, computation)),
      rule(options.cutoff_rule),
      filter(computation == Computation::distances
                 ? PairFilter()
                 : PairFilter(res_, options.interchain, options.min_separation)),
      groups(res_, options),
      closest(computation != Computation::distances && options.closest_atoms),
      progress(options.progress),
      cancel(options.cancel) {
  std::optional<Box> box;
  checked(res, options, computation, box);
  if (box) {
    const Refusal r = build_periodic(atoms, *box, cutoff, engine.kernel, engine.copies, periodic_);
    if (r.refused())
      throw std::invalid_argument(r.message());
  }
}

std::pair<uint32_t, uint32_t> Run::closest_pair(size_t i, size_t j, float m) const {
  if (periodic_)
    return periodic_->closest_pair(i, j, m);
  const Structure& s = res;
  for (size_t a = s.residue_starts[i]; a < s.residue_starts[i + 1]; ++a)
    for (size_t b = s.residue_starts[j]; b < s.residue_starts[j + 1]; ++b)
      if (dist2(s.x[a], s.y[a], s.z[a], s.x[b], s.y[b], s.z[b]) == m)
        return {uint32_t(a), uint32_t(b)};
  return {UINT32_MAX, UINT32_MAX};
}

namespace {

// The atoms and their images near them for the index of a cutoff in a
// box, or none when there is no box, the index cannot take the cutoff, or
// the images would be too many (a box much smaller than the structure):
// the search without an index then takes every pair.
std::optional<Ghosts> images_of(const Run& run) {
  const CutoffBound bound = cutoff_bound(run.cutoff);
  if (!run.box() || run.engine.search == Search::full || !bound.indexable)
    return std::nullopt;
  std::optional<Ghosts> ghosts(std::in_place);
  if (!ghosts->build(run.atoms, run.box()->lattice(), run.cutoff,
                     4 * run.atoms.atoms() + (size_t(1) << 20)))
    return std::nullopt;
  return ghosts;
}

// The full search is asked for, or the box's images were too many.
bool every_pair(const Run& run, const std::optional<Ghosts>& ghosts) {
  return run.engine.search == Search::full || (run.box() && !ghosts);
}

// The threads for building the index of `atoms` and counting its rows'
// candidates: about 60 ns an atom on one.
unsigned build_threads(const Run& run, const AtomArrays& atoms) {
  return run.engine.exact_threads ? std::max(1u, run.threads)
                                  : threads_for(double(atoms.atoms()) * 60.0, run.threads);
}

}  // namespace

Indexed::Indexed(const Run& run)
    : ghosts_(images_of(run)),
      indexed_(ghosts_ ? ghosts_->arrays() : run.atoms),
      index_(indexed_,
             every_pair(run, ghosts_) ? NAN : ghosts_ ? ghosts_->cutoff : run.cutoff,
             SpatialIndex::kCellsPerReach,
             isa_of(run.engine.kernel), build_threads(run, indexed_), &run.workers) {
  if (every_pair(run, ghosts_) || !index_.usable())
    return;
  const AtomArrays& atoms = run.atoms;
  const size_t n = atoms.residues();
  // Each row's candidates (an upper bound on its hits), and the work of the
  // index against that of the full search, which takes each pair faster:
  // the index must leave out most of it.
  // With two groups only the rows of their residues are searched, and the
  // full search measures only the groups' pairs.
  if (run.groups.any())
    groups_ = &run.groups;
  // The rows are counted in shares on the index's threads.  Every term is
  // a whole number and every sum below 2^53, so the shares' sums add up to
  // exactly the sum taken row by row; and since the sum only grows, the
  // index is given up when the whole sum is too large, which a share
  // alone may tell the others early.
  const unsigned shares = build_threads(run, atoms);
  std::vector<uint32_t> candidates(n > 0 ? n - 1 : 0);
  double full_pairs = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    full_pairs += groups_ ? groups_->row_pairs(atoms, i)
                          : double(atoms.start[i + 1] - atoms.start[i]) *
                                double(atoms.atoms() - atoms.start[i + 1]);
  const bool may_give_up = run.engine.search == Search::best;
  auto too_many = [&](double pairs) { return pairs > full_pairs / 4 && pairs > 1e6; };
  std::vector<double> share_pairs(shares, 0);
  std::atomic<bool> given_up{false};
  each_share(candidates.size(), shares, [&](unsigned t, size_t i0, size_t i1) {
    double pairs = 0;
    for (size_t i = i0; i < i1; ++i) {
      if (groups_ && !groups_->row(i))
        continue;  // never searched
      const size_t c = index_.candidates(i);
      candidates[i] = uint32_t(std::min<size_t>(c, UINT32_MAX));
      pairs += double(atoms.start[i + 1] - atoms.start[i]) * double(c) + 64;
      if (may_give_up && (i & 1023) == 0 &&
          (given_up.load(std::memory_order_relaxed) || too_many(pairs))) {
        given_up.store(true, std::memory_order_relaxed);
        return;
      }
    }
    share_pairs[t] = pairs;
  }, &run.workers);
  double index_pairs = 0;
  for (double pairs : share_pairs)
    index_pairs += pairs;
  if (may_give_up && (given_up.load() || too_many(index_pairs)))
    return;
  use = true;
  const double total = index_pairs * 0.5;  // nanoseconds
  threads = run.engine.exact_threads ? std::max(1u, run.threads) : threads_for(total, run.threads);
  plan = search_plan(atoms, candidates, total, threads, run.engine.chunk_atoms);
}

// Merges into the hits of row i (residues [j0, j1), ascending) those of the
// images of the same residues (Ghosts::row).
void Indexed::add_images(size_t i, size_t j0, size_t j1, SpatialScratch& scratch) const {
  ghosts_->row(index_, i, j0, j1, scratch);
}

}  // namespace detail

std::string Refusal::message() const {
  char text[320];
  switch (kind) {
  case none:
    return {};
  case bad_structure:
    return "vontral: a structure's x, y, z must have one value an atom and its residue_starts "
           "must rise from 0 to the atom count, one more than its residue numbers";
  case negative_cutoff:
    std::snprintf(text, sizeof text, "vontral: a cutoff is a distance of 0 or more, not %g",
                  cutoff);
    return text;
  case no_cutoff:
    return "vontral: contacts need a cutoff";
  case negative_separation:
    return "vontral: a minimum separation is 0 or more residues";
  case no_atom_details:
    return "vontral: closest atoms need the structure's atom names and serials";
  case no_chains:
    return "vontral: residues named by chain need their chains and codes";
  case no_residue_names:
    return "vontral: residues named with their names need them";
  case no_cell:
    return "vontral: the structure has no unit cell to take a box from";
  case flat_box:
    return "vontral: a box needs three finite edges, each at least a tenth of its length off "
           "the face of the other two";
  case cutoff_above_half_height:
    std::snprintf(text, sizeof text,
                  "vontral: the cutoff %g is more than half the box's shortest height (%g): a "
                  "pair could be that close through two images",
                  cutoff, height);
    return text;
  case bad_groups:
    return "vontral: two groups are one value a residue (groups) or two selections (between), "
           "not both";
  case coarse_coordinates:
    std::snprintf(text, sizeof text,
                  "vontral: coordinates as large as %g are too coarse in single precision for a "
                  "box of shortest height %g",
                  largest, height);
    return text;
  case no_space_group:
  case unknown_space_group:
  case cutoff_above_half_cell:
  case too_many_mates:
    return detail::symmetry_message(*this);
  }
  return {};
}

Refusal check(const ReportOptions& options, Computation computation) {
  Refusal r = detail::option_refusal(options, computation);
  if (r.refused() || !options.box)
    return r;
  r.cutoff = detail::cutoff_of(options, computation);
  if (!options.box->valid()) {
    r.kind = Refusal::flat_box;
  } else {
    r.height = options.box->shortest_height();
    if (r.cutoff > r.height / 2)
      r.kind = Refusal::cutoff_above_half_height;
  }
  return r;
}

Refusal check(const Structure& res, const ReportOptions& options, Computation computation) {
  return detail::refusal(res, options, computation, detail::best_kernel());
}

std::vector<uint8_t> groups_of(const Structure& res, const ReportOptions& options) {
  if (options.between.size() == 2)
    return group_mask(res, options.between[0], options.between[1]);
  return options.groups;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vontral
