// The pair engine: every computation on a structure's residue pairs, run
// one way.
//
// A computation is a Run and a sink.  The Run is resolved once from the
// structure and the options: its refusals (a negative cutoff, no cell to
// take a box from, a cutoff above half the box's height, coordinates too
// coarse for the box, a structure without the details asked for) are found
// before anything is computed, as a Refusal.  It holds the kernel, the
// periodic search when there is a box, the pair filters and the cutoff's
// rule.  run_pairs() then plans the units of work, chooses how the pairs
// are found (every pair through the kernels, or the spatial index over the
// atoms, or over the atoms and their periodic images, when a cutoff lets it
// leave out most of the work), and hands every pair that passes the cutoff
// and the filters, in report order within each unit, to the sink.
//
// A sink says what becomes of the pairs (sinks.cpp: the text report, the
// distance array, the contacts):
//
//   using Slot = ...;                  one unit's output
//   static constexpr size_t kMaxLines; the most pairs a unit of several
//                                      threads should hold (bounds a ring)
//   size_t ring(unsigned threads, size_t max_lines) const;
//   void open(Slot&, size_t max_lines, bool direct);   once a slot
//   void begin(Slot&);                 before each unit
//   void pair(Slot&, size_t i, size_t j, float m, double d);
//   void row(Slot&, size_t i, size_t j0, size_t j1, const float* m);
//                                      optional: every pair of a row, m[j - j0]
//                                      its float minimum, where nothing filters
//   bool end(Slot&);                   after each unit, in unit order, on
//                                      the calling thread; false stops
//   bool stopped() const;              a direct write failed
//
// On one thread the units run on the calling thread into one slot opened
// `direct`: the sink may then write its output as it goes.  On several,
// the units are made by workers into a ring of slots and ended in order
// (run_ordered), so memory stays bounded whatever the output's speed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "shares.hpp"
#include "ordered.hpp"
#include "periodic.hpp"
#include "plan.hpp"
#include "spatial.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

// How the cutoff paths find their pairs: the spatial index when it leaves
// out enough of the work, the index whenever the cutoff allows one, or
// every pair through the kernel (the tests compare them).
enum class Search { best, indexed, full };

// How a computation runs: the kernel; whether it takes the thread count as
// given however small the structure (the tests' way to cut small
// structures into many units); how cutoffs search; and `chunk_atoms` (0:
// the default), the atoms of a chunk of a row too long for one unit (the
// tests' way to cut the rows of small structures); and `copies`, whether
// the periodic search may measure the images through translated copies of
// the atoms (false: one pair at a time, as for a structure too large for
// copies; the tests' way to take that path on small structures).
struct Engine {
  PairKernel kernel = best_kernel();
  bool exact_threads = false;
  Search search = Search::best;
  size_t chunk_atoms = 0;
  bool copies = true;
};

// The distance of a pair from the float minimum a kernel gives for it.
inline double distance(float pair_minimum) { return std::sqrt(to_pair_minimum(pair_minimum)); }

// Which pairs beyond the cutoff: only those of residues in different
// chains (interchain); of two residues in one chain only those whose
// positions in it differ by at least min_separation.  A chain is a chain
// identifier within a model.
struct PairFilter {
  bool interchain = false;
  int min_separation = 0;
  // Per residue: its chain and its position among that chain's residues.
  std::vector<uint32_t> chain, position;

  PairFilter() = default;
  PairFilter(const Structure& res, bool interchain, int min_separation);
  bool any() const { return interchain || min_separation > 1; }
  // For i < j.
  bool keep(size_t i, size_t j) const {
    if (chain[i] != chain[j])
      return true;
    return !interchain && position[j] - position[i] >= uint32_t(min_separation);
  }
};

// Two groups of residues (ReportOptions::groups, or between resolved on
// the structure): only the pairs i < j with i in A and j in B, or i in B
// and j in A.  Row i then meets only its partners: the residues of B if i
// is in A, of A if it is in B; for each kind of partner (A, B, either) the
// runs of consecutive residues of that kind, so that a row measures only
// the residues that can pass.
class PairGroups {
public:
  PairGroups() = default;
  // None where the options give no groups (or groups that do not fit the
  // structure: the run refuses those).
  PairGroups(const Structure& res, const ReportOptions& options);

  bool any() const { return !mask_.empty(); }
  const std::vector<uint8_t>& mask() const { return mask_; }
  // Row i has partners at all.
  bool row(size_t i) const { return mask_[i] != 0; }
  // For i < j.
  bool keep(size_t i, size_t j) const { return (mask_[j] & partners(i)) != 0; }
  // f(b, e) for each run [b, e) of row i's partners within [j0, j1), in order.
  template <class F> void each_run(size_t i, size_t j0, size_t j1, F f) const {
    const std::vector<std::pair<uint32_t, uint32_t>>& runs = runs_[partners(i) - 1];
    auto it = std::lower_bound(runs.begin(), runs.end(), j0,
                               [](const std::pair<uint32_t, uint32_t>& r, size_t j) {
                                 return r.second <= j;
                               });
    for (; it != runs.end() && it->first < j1; ++it)
      f(std::max<size_t>(it->first, j0), std::min<size_t>(it->second, j1));
  }
  // The atom pairs and the residue pairs of every row and its partners.
  double atom_pairs() const { return atom_pairs_; }
  double residue_pairs() const { return residue_pairs_; }
  // The atom pairs of row i with its partners after it.
  double row_pairs(const AtomArrays& atoms, size_t i) const;

private:
  uint8_t partners(size_t i) const {
    const uint8_t m = mask_[i];
    return uint8_t(((m & 1) << 1) | ((m & 2) >> 1));
  }

  std::vector<uint8_t> mask_;
  std::vector<std::pair<uint32_t, uint32_t>> runs_[3];  // partners 1 (A), 2 (B), 3 (either)
  std::vector<size_t> atoms_before_[3];  // atoms of the residues of each kind before r
  double atom_pairs_ = 0, residue_pairs_ = 0;
};

// One computation on one structure, resolved.  Not copied or moved: the
// periodic search holds on to the atoms.
class Run {
public:
  // Throws std::invalid_argument with the refusal's message where the
  // computation is refused (refusal()).
  Run(const Structure& res, const ReportOptions& options, const Engine& engine,
      Computation computation);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const Structure& res;
  const AtomArrays atoms;
  const Engine engine;
  const unsigned threads;   // asked for (0: every CPU)
  const double cutoff;      // NaN: every pair
  const CutoffRule rule;
  const PairFilter filter;  // none for the distances
  const PairGroups groups;  // none: every pair
  const bool closest;
  const std::function<void(double)> progress;  // a copy: the options may be a temporary
  const std::atomic<bool>* cancel;
  // The threads of the run's stages (index, counts, labels, search),
  // started by the first that needs them and ended with the run.
  mutable Workers workers;

  const Periodic* box() const { return periodic_ ? &*periodic_ : nullptr; }
  bool cut() const { return !std::isnan(cutoff); }
  bool passes(double d) const {
    return rule == CutoffRule::printed ? printed_below(d, cutoff) : d < cutoff;
  }
  // The first atom pair of (i, j), in file order, whose squared distance
  // (through its nearest image, with a box) is the pair's float minimum m;
  // none (UINT32_MAX) when no atom pair has one (all of them NaN).
  std::pair<uint32_t, uint32_t> closest_pair(size_t i, size_t j, float m) const;
  // Stops a computation whose caller asked it to.
  void check_cancel() const {
    if (cancel && cancel->load(std::memory_order_relaxed))
      throw Cancelled();
  }
  // Unit u of `units` is done.
  void done(size_t u, size_t units) const {
    if (progress)
      progress(double(u + 1) / double(units));
  }

private:
  std::optional<Periodic> periodic_;
};

// The refusal of a computation, if any: what Run's constructor throws.
Refusal refusal(const Structure& res, const ReportOptions& options, Computation computation,
                PairKernel kernel);

// The spatial index of a run with a cutoff, the plan of its rows and the
// threads for it, or !use when every pair through the kernels is the better
// (or the only) way: the cutoff is too large for the index to leave much
// out, or with a box, the images would be too many.
//
// With a box, the index is built over the atoms and the images of their
// residues near them (Ghosts): a row's hits are then those among the
// residues as they are and those among the images of later residues, each
// pair taking the smaller of its two minima.
class Indexed {
public:
  explicit Indexed(const Run& run);
  Indexed(const Indexed&) = delete;
  Indexed& operator=(const Indexed&) = delete;

  bool use = false;
  unsigned threads = 1;
  Plan plan;

  // Visits the hits of unit u in report order: hit(i, j, m).
  template <class Hit>
  void visit(const AtomArrays& atoms, size_t u, SpatialScratch& scratch, Hit hit) const {
    const Span s = span_of(plan, atoms, u);
    const size_t n = atoms.residues();
    for (size_t i = s.i0; i < s.i1; ++i) {
      if (groups_ && !groups_->row(i))
        continue;  // a residue of neither group
      const size_t j0 = s.j_begin(i), j1 = s.j_end(n);
      index_.search(i, j0, j1, scratch);
      if (ghosts_)
        add_images(i, j0, j1, scratch);
      for (const detail::Hit& h : scratch.hits)
        hit(i, size_t(h.j), h.m);
    }
  }

private:
  void add_images(size_t i, size_t j0, size_t j1, SpatialScratch& scratch) const;

  const std::optional<Ghosts> ghosts_;
  const AtomArrays indexed_;  // the atoms the index holds
  const SpatialIndex index_;
  const PairGroups* groups_ = nullptr;  // the run's, when it has two
};

namespace engine {

// Every unit of `units` through make(u, slot, worker), on `threads`
// threads, each slot ended in order.
template <class Sink, class Make>
bool run_units(const Run& run, Sink& sink, size_t units, unsigned threads, size_t max_lines,
               Make make) {
  using Slot = typename Sink::Slot;
  if (threads <= 1) {
    Slot slot{};
    sink.open(slot, max_lines, true);
    for (size_t u = 0; u < units; ++u) {
      run.check_cancel();
      sink.begin(slot);
      make(u, slot, 0u);
      if (sink.stopped() || !sink.end(slot))
        return false;
      run.done(u, units);
    }
    return true;
  }
  bool ok = true;
  run_ordered<Slot>(
      units, threads, sink.ring(threads, max_lines),
      [&](Slot& slot) { sink.open(slot, max_lines, false); },
      [&](size_t u, Slot& slot, unsigned w) {
        run.check_cancel();
        sink.begin(slot);
        make(u, slot, w);
      },
      [&](size_t u, Slot& slot) {
        run.done(u, units);
        return ok = sink.end(slot);
      },
      false,  // the writer only writes: text of a whole row takes a while to make
      &run.workers);
  return ok;
}

// The pairs of row i against [j0, j1) through the kernel (and the box),
// the cutoff and the filters applied as the template says.
template <bool kCut, bool kFilter, class Sink>
void kernel_range(const Run& run, KernelScratch& scratch, Sink& sink, typename Sink::Slot& slot,
                  size_t i, size_t j0, size_t j1) {
  float* m = scratch.pair_minima(run.engine.kernel, run.atoms, i, j0, j1);
  if (const Periodic* box = run.box())
    box->refine(i, j0, j1, m, scratch.images);
  if constexpr (!kCut && !kFilter && requires { sink.row(slot, i, j0, j1, m); }) {
    sink.row(slot, i, j0, j1, m);  // every pair of the range: the sink's own loop
    return;
  }
  for (size_t j = j0; j < j1; ++j) {
    const double d = distance(m[j - j0]);
    if constexpr (kCut) {
      if (!run.passes(d))
        continue;
    }
    if constexpr (kFilter) {
      if (!run.filter.keep(i, j))
        continue;
    }
    sink.pair(slot, i, j, m[j - j0], d);
  }
}

// The rows through the kernels, `cost` nanoseconds of work in all: row i
// measures the ranges of later residues that ranges(i, j0, j1, range)
// hands to range(j0, j1), the cutoff and the filters applied as the
// template says.
template <bool kCut, bool kFilter, class Sink, class Ranges>
bool through_kernels(const Run& run, Sink& sink, double cost, Ranges ranges) {
  const AtomArrays& atoms = run.atoms;
  const unsigned threads = run.engine.exact_threads ? std::max(1u, run.threads)
                                                    : threads_for(cost, run.threads);
  const Plan plan = full_plan(atoms, threads, run.engine.chunk_atoms,
                              threads <= 1 ? SIZE_MAX : Sink::kMaxLines);
  std::vector<KernelScratch> scratch = scratch_for(atoms, plan, threads);
  const size_t n = atoms.residues();
  return run_units(run, sink, plan.units(), threads, plan.max_lines,
                   [&](size_t u, typename Sink::Slot& slot, unsigned w) {
    const Span s = span_of(plan, atoms, u);
    for (size_t i = s.i0; i < s.i1; ++i) {
      ranges(i, s.j_begin(i), s.j_end(n), [&](size_t j0, size_t j1) {
        kernel_range<kCut, kFilter>(run, scratch[w], sink, slot, i, j0, j1);
      });
      if (sink.stopped())
        return;
    }
  });
}

// Every pair of the rows through the kernels.
template <bool kCut, bool kFilter, class Sink>
bool full(const Run& run, Sink& sink) {
  return through_kernels<kCut, kFilter>(
      run, sink, full_cost(run.atoms),
      [](size_t, size_t j0, size_t j1, auto range) { range(j0, j1); });
}

// The pairs of a cutoff through the spatial index.
template <class Sink>
bool indexed(const Run& run, const Indexed& ix, Sink& sink) {
  std::vector<SpatialScratch> scratch(ix.threads);
  const bool filter = run.filter.any(), groups = run.groups.any();
  return run_units(run, sink, ix.plan.units(), ix.threads, ix.plan.max_lines,
                   [&](size_t u, typename Sink::Slot& slot, unsigned w) {
    ix.visit(run.atoms, u, scratch[w], [&](size_t i, size_t j, float m) {
      if (groups && !run.groups.keep(i, j))
        return;
      const double d = distance(m);
      if (run.passes(d) && (!filter || run.filter.keep(i, j)))
        sink.pair(slot, i, j, m, d);
    });
  });
}

// The pairs of two groups through the kernels: each row of a residue of
// either group against the runs of its partners only.
template <bool kCut, bool kFilter, class Sink>
bool grouped(const Run& run, Sink& sink) {
  const PairGroups& groups = run.groups;
  const double cost = groups.atom_pairs() * 0.25 + groups.residue_pairs() * 15.0;
  return through_kernels<kCut, kFilter>(
      run, sink, cost, [&](size_t i, size_t j0, size_t j1, auto range) {
        if (groups.row(i))
          groups.each_run(i, j0, j1, range);
      });
}

// The pairs of two groups: through the spatial index where a cutoff lets it
// leave out most of the work, else through the kernels.  Where the groups'
// pairs are few (a ligand against a protein) the kernels take them at once,
// without building an index.
template <class Sink>
bool between(const Run& run, Sink& sink) {
  const bool few = run.engine.search == Search::best &&
                   run.groups.atom_pairs() < 64.0 * double(run.atoms.atoms()) + 1e6;
  if (run.cut() && !few && run.engine.search != Search::full) {
    const Indexed ix(run);
    if (ix.use)
      return indexed(run, ix, sink);
  }
  const bool filter = run.filter.any();
  if (run.cut())
    return filter ? grouped<true, true>(run, sink) : grouped<true, false>(run, sink);
  return filter ? grouped<false, true>(run, sink) : grouped<false, false>(run, sink);
}

}  // namespace engine

// Every pair of `run` that passes its cutoff and filters, to `sink`.
// False when the sink stopped the run (a failed write).
template <class Sink>
bool run_pairs(const Run& run, Sink& sink) {
  if (run.groups.any())
    return engine::between(run, sink);
  if (run.cut()) {
    const Indexed ix(run);
    if (ix.use)
      return engine::indexed(run, ix, sink);
    return run.filter.any() ? engine::full<true, true>(run, sink)
                            : engine::full<true, false>(run, sink);
  }
  return run.filter.any() ? engine::full<false, true>(run, sink)
                          : engine::full<false, false>(run, sink);
}

// How many threads a computation of every pair of this size is worth, at
// most `threads`: small structures run on the calling thread alone.
inline unsigned threads_worth(const AtomArrays& atoms, unsigned threads) {
  return threads_for(full_cost(atoms), threads);
}

}  // namespace vontral::detail
