// The report phase: every residue pair's minimum distance, row by row.
//
// Row i is residue i against every later residue: kernel calls, then one
// line per pair.  Rows are independent, so they are cut into units of
// consecutive rows of similar work and shared out to worker threads, which
// take the next unit from a counter (rows get cheaper as i grows) and format
// it into a slot of a ring; the calling thread writes the slots in unit
// order.  A worker waits before it runs more than the ring's size ahead of
// the writer, so memory stays bounded whatever the speed of the output.
// A row with more atoms after it than a chunk is a group of its own, cut
// into units of a chunk of atoms each, so that neither a unit's text nor a
// thread's kernel scratch grows with the structure.
//
// With a cutoff, the rows go through the spatial index (spatial.hpp): only
// the residue pairs whose atoms can come that close are searched, in the
// same order, and cutoffs the index cannot help with take the full search.

#include "report.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "ordered.hpp"
#include "periodic.hpp"
#include "spatial.hpp"
#include "text.hpp"

namespace vontral {
namespace detail {
namespace {

// The distance of a pair from the float minimum a kernel gives for it.
inline double distance(float pair_minimum) { return std::sqrt(to_pair_minimum(pair_minimum)); }

// ---------------------------------------------------------------------------
// Units of work.

// Atoms of a chunk of a cut row: 256 KiB of atom minima, and at most this
// many lines in a unit of one.  Smaller chunks made the units of large
// structures so short (tens of microseconds) that handing them out cost
// more than a third of the time on 15 threads.
constexpr size_t kChunkAtoms = 65536;

// The chunk for a structure (`wanted`, 0: kChunkAtoms): units are numbered
// in 32 bits, so for structures whose rows would make more units than that,
// larger.
size_t chunk_atoms(const AtomArrays& atoms, size_t wanted) {
  const double most = double(atoms.residues()) * double(atoms.atoms()) / double(1u << 30);
  return std::max(wanted == 0 ? kChunkAtoms : wanted, size_t(most) + 1);
}

// Group g is rows [first[g], first[g+1]) and makes units [unit0[g],
// unit0[g+1]); a group of more than one unit is one row, cut: its unit k
// holds the residues j whose first atom is in [start[i+1] + k * chunk,
// start[i+1] + (k+1) * chunk).  The longest unit has at most `max_lines`
// lines.
struct Plan {
  std::vector<size_t> first{0}, unit0{0};
  size_t chunk = kChunkAtoms;
  size_t max_lines = 0;
  size_t units() const { return unit0.back(); }
  void add(size_t end_row, size_t units) {
    first.push_back(end_row);
    unit0.push_back(unit0.back() + units);
  }
  void cut_row(const AtomArrays& atoms, size_t i) {
    const size_t after = atoms.atoms() - atoms.start[i + 1];
    add(i + 1, (after + chunk - 1) / chunk);
    max_lines = std::max(max_lines, std::min(chunk, atoms.residues() - i - 1));
  }
};

// What unit u holds: rows [i0, i1), each against the residues [j0, j1) if
// the unit is a chunk of a cut row, else against all later residues.
struct Span {
  size_t i0, i1, j0, j1;
  bool cut;
  size_t j_begin(size_t i) const { return cut ? j0 : i + 1; }
  size_t j_end(size_t n) const { return cut ? j1 : n; }
};

Span span_of(const Plan& plan, const AtomArrays& atoms, size_t u) {
  const size_t g = size_t(std::upper_bound(plan.unit0.begin(), plan.unit0.end(), u) -
                          plan.unit0.begin()) - 1;
  Span s{plan.first[g], plan.first[g + 1], 0, 0, plan.unit0[g + 1] - plan.unit0[g] > 1};
  if (s.cut) {
    const size_t i = s.i0, n = atoms.residues(), k = u - plan.unit0[g];
    const size_t* start = atoms.start.data();
    const size_t lo = start[i + 1] + k * plan.chunk, hi = lo + plan.chunk;
    s.j0 = size_t(std::lower_bound(start + i + 1, start + n, lo) - start);
    s.j1 = size_t(std::lower_bound(start + s.j0, start + n, hi) - start);
  }
  return s;
}

// Rough cost of a row in nanoseconds: atom pairs through the kernel and
// lines through the formatter.
double row_cost(const AtomArrays& atoms, size_t i) {
  const size_t n = atoms.residues();
  double pairs = double(atoms.start[i + 1] - atoms.start[i]) * double(atoms.atoms() - atoms.start[i + 1]);
  return pairs * 0.25 + double(n - i - 1) * 15.0;
}

double total_cost(const AtomArrays& atoms) {
  double cost = 0;
  for (size_t i = 0; i + 1 < atoms.residues(); ++i)
    cost += row_cost(atoms, i);
  return cost;
}

// About 16 units a thread, so that the last ones are small, and, for text,
// none of more than about `max_lines` lines, so that a ring of them holds
// little memory; rows with more than a chunk of atoms after them are cut.
Plan make_plan(const AtomArrays& atoms, unsigned threads, size_t chunk,
               size_t max_lines = SIZE_MAX) {
  const size_t n = atoms.residues();
  const double target = std::max(total_cost(atoms) / (16.0 * threads), 50e3);
  Plan plan;
  plan.chunk = chunk_atoms(atoms, chunk);
  double cost = 0;
  size_t lines = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (atoms.atoms() - atoms.start[i + 1] > plan.chunk) {  // only the first rows
      plan.cut_row(atoms, i);
      continue;
    }
    cost += row_cost(atoms, i);
    lines += n - i - 1;
    if (cost >= target || lines >= max_lines || i + 2 == n) {  // a unit ends here
      plan.add(i + 1, 1);
      plan.max_lines = std::max(plan.max_lines, lines);
      cost = 0;
      lines = 0;
    }
  }
  return plan;
}

// The kernel scratch for the units of a plan: a chunk and its last
// residue's atoms (a chunk's residues start in it, the last may end after
// it), or a whole uncut row, which has at most a chunk of atoms after it.
KernelScratch plan_scratch(const AtomArrays& atoms, const Plan& plan) {
  size_t largest = 0;
  for (size_t r = 0; r < atoms.residues(); ++r)
    largest = std::max(largest, atoms.start[r + 1] - atoms.start[r]);
  return KernelScratch(atoms, plan.chunk + largest, plan.chunk + 1);
}

// One kernel scratch for each of `threads` workers, all allocated by the
// calling thread (see run_ordered).
std::vector<KernelScratch> scratch_for(const AtomArrays& atoms, const Plan& plan,
                                       unsigned threads) {
  std::vector<KernelScratch> scratch;
  scratch.reserve(threads);
  for (unsigned w = 0; w < threads; ++w)
    scratch.push_back(plan_scratch(atoms, plan));
  return scratch;
}

// The threads worth starting for `cost` nanoseconds of work, at most
// `requested` (0: all CPUs) and never more than there are CPUs: a thread
// that has no CPU of its own only adds its memory.
unsigned threads_for(double cost, unsigned requested) {
  const unsigned cpus = available_cpus();
  const unsigned most = requested == 0 ? cpus : std::min(requested, cpus);
  // A thread is worth starting for about a millisecond of work: starting one,
  // its first touch of memory and its end cost a good part of that.
  return static_cast<unsigned>(std::clamp(cost / 1000e3, 1.0, double(most)));
}

// ---------------------------------------------------------------------------
// Lines.

// A growable text buffer that always has room for one more line at `end`.
struct Text {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* end = nullptr;

  void reset(size_t want) {
    want = std::max(want, 4 * kLineMax);
    if (capacity < want) {
      data = std::make_unique_for_overwrite<char[]>(want);
      capacity = want;
    }
    end = data.get();
  }
  size_t size() const { return end - data.get(); }
  char* limit() const { return data.get() + capacity - kLineMax; }
  void grow() {
    size_t used = size(), want = 2 * capacity;
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    capacity = want;
    end = data.get() + used;
  }
};

// Stops a computation whose caller asked it to.
inline void check_cancel(const std::atomic<bool>* cancel) {
  if (cancel && cancel->load(std::memory_order_relaxed))
    throw Cancelled();
}

// Which pairs a report or a contact list has beyond its cutoff (the pair
// filters), and whether it names each pair's closest atoms.
struct Extras {
  const Structure* res = nullptr;
  const Periodic* periodic = nullptr;  // with a box
  bool interchain = false;
  int min_separation = 0;
  bool closest = false;
  // Per residue: its chain (a chain identifier within a model) and its
  // position among that chain's residues.
  std::vector<uint32_t> chain, position;

  bool filters() const { return interchain || min_separation > 1; }
  bool any() const { return filters() || closest; }
  // For i < j.
  bool keep(size_t i, size_t j) const {
    if (chain[i] != chain[j])
      return true;
    return !interchain && position[j] - position[i] >= uint32_t(min_separation);
  }

  // The first atom pair of (i, j), in file order, whose squared distance
  // is the pair's float minimum m; none (UINT32_MAX) when no atom pair has
  // one (all of them NaN).
  std::pair<uint32_t, uint32_t> closest_pair(size_t i, size_t j, float m) const {
    if (periodic)
      return periodic->closest_pair(i, j, m);
    const Structure& s = *res;
    for (size_t a = s.residue_starts[i]; a < s.residue_starts[i + 1]; ++a)
      for (size_t b = s.residue_starts[j]; b < s.residue_starts[j + 1]; ++b)
        if (dist2(s.x[a], s.y[a], s.z[a], s.x[b], s.y[b], s.z[b]) == m)
          return {uint32_t(a), uint32_t(b)};
    return {UINT32_MAX, UINT32_MAX};
  }

  // Replaces the newline that ends a line at p with the closest atoms of
  // (i, j) and a newline.
  char* put_closest(char* p, size_t i, size_t j, float m) const {
    auto [a, b] = closest_pair(i, j, m);
    --p;
    for (uint32_t atom : {a, b})
      p = atom == UINT32_MAX ? put_atom_field(p, {}, 0)
                             : put_atom_field(p, res->atom_names[atom].view(), res->serials[atom]);
    *p++ = '\n';
    return p;
  }
};

Extras make_extras(const Structure& res, const ReportOptions& options,
                   const Periodic* periodic) {
  Extras e;
  e.res = &res;
  e.periodic = periodic;
  e.interchain = options.interchain;
  e.min_separation = options.min_separation;
  e.closest = options.closest_atoms;
  if (e.closest && (res.atom_names.size() != res.atoms() || res.serials.size() != res.atoms()))
    throw std::invalid_argument("vontral: closest atoms need the structure's atom names and serials");
  if (e.filters()) {
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<uint32_t> count;
    for (size_t r = 0; r < res.residues(); ++r) {
      std::string key = std::to_string(r < res.models.size() ? res.models[r] : 1) + '\x1f' +
                        (r < res.chain_ids.size() ? res.chain_ids[r] : std::string());
      auto [it, added] = ids.try_emplace(key, uint32_t(ids.size()));
      if (added)
        count.push_back(0);
      e.chain.push_back(it->second);
      e.position.push_back(count[it->second]++);
    }
  }
  return e;
}

struct Report {
  const AtomArrays& atoms;
  std::vector<Label> labels;
  PairKernel kernel;
  const Periodic* periodic;  // with a box
  double cutoff;  // NaN: no filter
  size_t chunk;   // atoms of a chunk of a cut row (0: the default)
  const Extras& extras;
  std::vector<Label> first_labels;  // of the first residue of a line, if they differ
  const std::function<void(double)>& progress;
  const std::atomic<bool>* cancel;

  // Unit u of `units` is written.
  void written(size_t u, size_t units) const {
    if (progress)
      progress(double(u + 1) / double(units));
  }

  const Label& first(size_t i) const { return first_labels.empty() ? labels[i] : first_labels[i]; }

  // The longest line: two labels, 13 characters of distance (every
  // distance is at most the square root of 1e11), the closest atoms and
  // the newline.
  size_t line_bytes() const {
    size_t label_max = 0;
    for (const std::vector<Label>* set : {&labels, &first_labels})
      for (const Label& l : *set)
        label_max = std::max(label_max, l.len);
    return 2 * label_max + 14 + (extras.closest ? 2 * kAtomFieldMax : 0);
  }
};

// Appends the lines of row i against residues [j0, j1).
template <bool kFilter, bool kExtras, class Full>
bool put_row(const Report& r, KernelScratch& scratch, size_t i, size_t j0, size_t j1,
             Text& text, Full full) {
  float* mins = scratch.pair_minima(r.kernel, r.atoms, i, j0, j1);
  if (r.periodic)
    r.periodic->refine(i, j0, j1, mins, scratch.images);
  const Label& a = r.first(i);
  char* p = text.end;
  char* limit = text.limit();
  for (size_t j = j0; j < j1; ++j) {
    double d = distance(mins[j - j0]);
    if constexpr (kFilter) {
      if (!printed_below(d, r.cutoff))
        continue;
    }
    if constexpr (kExtras) {
      if (r.extras.filters() && !r.extras.keep(i, j))
        continue;
    }
    p = put_line(p, a, r.labels[j], d);
    if constexpr (kExtras) {
      if (r.extras.closest)
        p = r.extras.put_closest(p, i, j, mins[j - j0]);
    }
    if (p >= limit) {
      text.end = p;
      if (!full(text))
        return false;
      p = text.end;
      limit = text.limit();
    }
  }
  text.end = p;
  return true;
}

template <bool kFilter, bool kExtras, class Full>
bool put_span(const Report& r, KernelScratch& scratch, const Span& s, Text& text, Full full) {
  const size_t n = r.atoms.residues();
  for (size_t i = s.i0; i < s.i1; ++i)
    if (!put_row<kFilter, kExtras>(r, scratch, i, s.j_begin(i), s.j_end(n), text, full))
      return false;
  return true;
}

bool write_text(Text& text, FILE* out) {
  size_t len = text.size();
  text.end = text.data.get();
  return len == 0 || std::fwrite(text.data.get(), 1, len, out) == len;
}

// The text ring's cells: as many as fit in 8 MiB of text, at least two a
// thread.
size_t text_ring(size_t unit_bytes, unsigned threads) {
  return std::clamp<size_t>((size_t(8) << 20) / std::max<size_t>(unit_bytes, 1),
                            2 * size_t(threads) + 2, 16 * size_t(threads));
}

// Every row through the kernels.
template <bool kFilter, bool kExtras>
bool write_rows(const Report& r, FILE* out, unsigned threads) {
  auto write_out = [out](Text& text) { return write_text(text, out); };
  if (threads <= 1) {
    // One buffer, written whenever it is full.
    Plan plan = make_plan(r.atoms, 1, r.chunk);
    KernelScratch scratch = plan_scratch(r.atoms, plan);
    Text text;
    text.reset(size_t(1) << 20);
    for (size_t u = 0; u < plan.units(); ++u) {
      check_cancel(r.cancel);
      if (!put_span<kFilter, kExtras>(r, scratch, span_of(plan, r.atoms, u), text, write_out))
        return false;
      r.written(u, plan.units());
    }
    return write_out(text);
  }
  Plan plan = make_plan(r.atoms, threads, r.chunk, 8192);
  // Each slot's text is allocated once, for the longest unit.
  const size_t unit_bytes = plan.max_lines * r.line_bytes();
  std::vector<KernelScratch> scratch = scratch_for(r.atoms, plan, threads);
  auto grow = [](Text& text) {
    text.grow();
    return true;
  };
  bool ok = true;
  run_ordered<Text>(
      plan.units(), threads, text_ring(unit_bytes, threads),
      [&](Text& text) { text.reset(unit_bytes); },
      [&](size_t u, Text& text, unsigned w) {
        check_cancel(r.cancel);
        text.reset(unit_bytes);
        put_span<kFilter, kExtras>(r, scratch[w], span_of(plan, r.atoms, u), text, grow);
      },
      [&](size_t u, Text& text) {
        r.written(u, plan.units());
        return ok = write_text(text, out);
      });
  return ok;
}

// ---------------------------------------------------------------------------
// The cutoff paths through the spatial index.

// The atoms and their images near them for the index of a cutoff in a
// box, or none when there is no box, the index cannot take the cutoff, or
// the images would be too many (a box much smaller than the structure):
// the search without an index then takes every pair.
std::optional<Ghosts> images_of(const AtomArrays& atoms, const Periodic* periodic,
                                double cutoff, Search search) {
  const CutoffBound bound = cutoff_bound(cutoff);
  if (!periodic || search == Search::full || !bound.indexable)
    return std::nullopt;
  std::optional<Ghosts> ghosts(std::in_place);
  if (!ghosts->build(atoms, periodic->lattice(), bound.reach, 4 * atoms.atoms() + (size_t(1) << 20)))
    return std::nullopt;
  return ghosts;
}

// The index of a cutoff, the plan of its rows and the threads for it, or
// !use when the full search is the better (or the only) way: the cutoff is
// too large for the index to leave much out.
//
// With a box, the index is built over the atoms and the images of their
// residues near them (Ghosts): a row's hits are then those among the
// residues as they are and those among the images of later residues, each
// pair taking the smaller of its two minima.
//
// With a box whose images are too many, !use: the full search.
struct Indexed {
  const std::optional<Ghosts> ghosts;
  AtomArrays indexed;  // the atoms the index holds
  SpatialIndex index;
  Plan plan;
  unsigned threads = 1;
  bool use = false;

  Indexed(const AtomArrays& atoms, double cutoff, unsigned requested, bool exact_threads,
          Search search, size_t chunk, const Periodic* periodic, const Isa& isa)
      : ghosts(images_of(atoms, periodic, cutoff, search)),
        indexed(ghosts ? ghosts->arrays() : atoms),
        index(indexed, every_pair(search, periodic) ? NAN : cutoff, SpatialIndex::kCellsPerReach,
              isa) {
    if (every_pair(search, periodic) || !index.usable())
      return;
    const size_t n = atoms.residues();
    // Each row's candidates (an upper bound on its hits), and the work of
    // the index against that of the full search, which takes each pair
    // faster: the index must leave out most of it.
    std::vector<uint32_t> candidates(n > 0 ? n - 1 : 0);
    double index_pairs = 0, full_pairs = 0;
    for (size_t i = 0; i + 1 < n; ++i)
      full_pairs += double(atoms.start[i + 1] - atoms.start[i]) * double(atoms.atoms() - atoms.start[i + 1]);
    for (size_t i = 0; i + 1 < n; ++i) {
      const size_t c = index.candidates(i);
      candidates[i] = uint32_t(std::min<size_t>(c, UINT32_MAX));
      index_pairs += double(atoms.start[i + 1] - atoms.start[i]) * double(c) + 64;
      if (index_pairs > full_pairs / 4 && index_pairs > 1e6 && search == Search::best)
        return;
    }
    use = true;
    const double total = row_cost_sum(index_pairs);
    threads = exact_threads ? std::max(1u, requested) : threads_for(total, requested);
    // Units of about 1/16 of a thread's work, with at most a chunk of
    // candidates (so of lines); rows with more are cut as for the full search.
    const double target = std::max(total / (16.0 * threads), 20e3);
    plan.chunk = chunk_atoms(atoms, chunk);
    double cost = 0;
    size_t lines = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (candidates[i] > plan.chunk && atoms.atoms() - atoms.start[i + 1] > plan.chunk) {
        if (plan.first.back() < i) {  // the rows before it end their unit
          plan.add(i, 1);
          plan.max_lines = std::max(plan.max_lines, lines);
          cost = 0;
          lines = 0;
        }
        plan.cut_row(atoms, i);
        continue;
      }
      cost += row_cost_sum(double(atoms.start[i + 1] - atoms.start[i]) * candidates[i] + 64);
      lines += std::min<size_t>(candidates[i], n - i - 1);
      if (cost >= target || lines >= plan.chunk || i + 2 == n) {
        plan.add(i + 1, 1);
        plan.max_lines = std::max(plan.max_lines, lines);
        cost = 0;
        lines = 0;
      }
    }
  }
  // The full search is asked for, or the box's images were too many.
  bool every_pair(Search search, const Periodic* periodic) const {
    return search == Search::full || (periodic && !ghosts);
  }

  // Nanoseconds for atom pairs examined through the index.
  static double row_cost_sum(double pairs) { return pairs * 0.5; }

  // Visits the hits of unit u in report order: hit(i, j, m).
  template <class Hit>
  void visit(const AtomArrays& atoms, size_t u, SpatialScratch& scratch, Hit hit) const {
    const Span s = span_of(plan, atoms, u);
    const size_t n = atoms.residues();
    for (size_t i = s.i0; i < s.i1; ++i) {
      const size_t j0 = s.j_begin(i), j1 = s.j_end(n);
      index.search(i, j0, j1, scratch);
      if (ghosts)
        add_images(i, j0, j1, scratch);
      for (const detail::Hit& h : scratch.hits)
        if (!hit(i, size_t(h.j), h.m))
          return;
    }
  }

  // Merges into the hits of row i (residues [j0, j1), ascending) those of
  // the images of the same residues, which come in the order of the
  // residues they are images of.
  void add_images(size_t i, size_t j0, size_t j1, SpatialScratch& scratch) const {
    std::vector<detail::Hit>& own = scratch.merged;
    std::vector<detail::Hit>& images = scratch.images;
    own.swap(scratch.hits);
    index.search(i, ghosts->residues, indexed.residues(), scratch);
    images.swap(scratch.hits);
    scratch.hits.clear();  // the merge
    size_t k = 0;
    auto take = [&](uint32_t j, float m) {
      if (!scratch.hits.empty() && scratch.hits.back().j == j)
        scratch.hits.back().m = std::min(scratch.hits.back().m, m);
      else
        scratch.hits.push_back({j, m});
    };
    for (const detail::Hit& g : images) {
      const uint32_t j = ghosts->owner[g.j - ghosts->residues];
      if (j < j0 || j >= j1)
        continue;
      for (; k < own.size() && own[k].j <= j; ++k)
        take(own[k].j, own[k].m);
      take(j, g.m);
    }
    for (; k < own.size(); ++k)
      take(own[k].j, own[k].m);
  }
};

std::vector<SpatialScratch> spatial_scratch(unsigned threads) {
  std::vector<SpatialScratch> scratch(threads);
  return scratch;
}

// The report with a cutoff: through the index when it helps, else every row.
bool write_cut_rows(const Report& r, FILE* out, unsigned requested, bool exact_threads,
                    Search search) {
  Indexed ix(r.atoms, r.cutoff, requested, exact_threads, search, r.chunk, r.periodic,
             isa_of(r.kernel));
  if (!ix.use) {
    unsigned threads = exact_threads ? std::max(1u, requested) : threads_worth(r.atoms, requested);
    return r.extras.any() ? write_rows<true, true>(r, out, threads)
                          : write_rows<true, false>(r, out, threads);
  }
  std::vector<SpatialScratch> scratch = spatial_scratch(ix.threads);
  // Cells start small and grow to what their units need: the hits are not
  // known before the search, and most units have few.  Their number is
  // set by the most a unit may need.
  const size_t most = ix.plan.max_lines * r.line_bytes();
  const size_t initial = std::min<size_t>(most, size_t(64) << 10);
  bool ok = true;
  run_ordered<Text>(
      ix.plan.units(), ix.threads, text_ring(most, ix.threads),
      [&](Text& text) { text.reset(initial); },
      [&](size_t u, Text& text, unsigned w) {
        check_cancel(r.cancel);
        text.reset(initial);
        ix.visit(r.atoms, u, scratch[w], [&](size_t i, size_t j, float m) {
          double d = distance(m);
          if (printed_below(d, r.cutoff) && (!r.extras.filters() || r.extras.keep(i, j))) {
            text.end = put_line(text.end, r.first(i), r.labels[j], d);
            if (r.extras.closest)
              text.end = r.extras.put_closest(text.end, i, j, m);
            if (text.end >= text.limit())
              text.grow();
          }
          return true;
        });
      },
      [&](size_t u, Text& text) {
        r.written(u, ix.plan.units());
        return ok = write_text(text, out);
      });
  return ok;
}

}  // namespace

unsigned threads_worth(const AtomArrays& atoms, unsigned threads) {
  return threads_for(total_cost(atoms), threads);
}

namespace {

// The periodic search of a computation with a box, checked: a valid box,
// and a cutoff (NaN: none) of at most half its shortest height.
std::optional<Periodic> periodic_of(const Structure& res, const AtomArrays& atoms,
                                    const ReportOptions& options, double cutoff,
                                    PairKernel kernel) {
  if (!options.box && !options.box_from_cell)
    return std::nullopt;
  if (options.box_from_cell && !res.cell.known())
    throw std::invalid_argument("vontral: the structure has no unit cell to take a box from");
  const Box box = options.box_from_cell ? Box::of_cell(res.cell) : *options.box;
  if (!box.valid())
    throw std::invalid_argument(
        "vontral: a box needs three finite edges, each at least a tenth of its length off the "
        "face of the other two");
  const double half = box.shortest_height() / 2;
  if (cutoff > half) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "vontral: the cutoff %g is more than half the box's shortest height (%g): a "
                  "pair could be that close through two images",
                  cutoff, half);
    throw std::invalid_argument(text);
  }
  std::optional<Periodic> periodic(std::in_place, atoms, box, kernel);
  if (!periodic->resolves()) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "vontral: coordinates as large as %g are too coarse in single precision for a "
                  "box of shortest height %g",
                  periodic->largest(), 2 * half);
    throw std::invalid_argument(text);
  }
  return periodic;
}

// Each residue's label, as the options name residues.
std::vector<Label> labels_of(const Structure& res, const ReportOptions& options) {
  if (options.by_chain && (res.chain_ids.size() != res.residues() ||
                           res.insertion_codes.size() != res.residues()))
    throw std::invalid_argument("vontral: residues named by chain need their chains and codes");
  if (options.residue_names && res.residue_names.size() != res.residues())
    throw std::invalid_argument("vontral: residues named with their names need them");
  std::vector<Label> labels;
  labels.reserve(res.residues());
  for (size_t k = 0; k < res.residues(); ++k) {
    Label label = options.by_chain ? make_chain_label(res.chain_ids[k], res.residue_numbers[k],
                                                      res.insertion_codes[k])
                                   : make_label(res.residue_numbers[k]);
    if (options.residue_names)
      label = with_residue_name(label, res.residue_names[k].view());
    labels.push_back(label);
  }
  return labels;
}

}  // namespace

bool write_report(const Structure& res, FILE* out, const ReportOptions& options,
                  const Engine& engine) {
  AtomArrays atoms = arrays_of(res);
  const std::optional<Periodic> periodic =
      periodic_of(res, atoms, options, options.cutoff, engine.kernel);
  const Periodic* box = periodic ? &*periodic : nullptr;
  const Extras extras = make_extras(res, options, box);
  Report r{atoms,          labels_of(res, options), engine.kernel, box,
           options.cutoff, engine.chunk_atoms,      extras,        {},
           options.progress, options.cancel};
  if (!options.line_prefix.empty())
    for (const Label& l : r.labels)
      r.first_labels.push_back(with_prefix(options.line_prefix, l));
  if (!std::isnan(options.cutoff))
    return write_cut_rows(r, out, options.threads, engine.exact_threads, engine.search);
  unsigned threads = engine.exact_threads ? std::max(1u, options.threads)
                                          : threads_worth(atoms, options.threads);
  return extras.any() ? write_rows<false, true>(r, out, threads)
                      : write_rows<false, false>(r, out, threads);
}

namespace {

// What a pass over the rows for numbers starts from: the atoms, the
// threads, the units and every thread's kernel scratch.
struct Rows {
  AtomArrays atoms;
  unsigned threads;
  Plan plan;
  std::vector<KernelScratch> scratch;

  Rows(AtomArrays arrays, unsigned requested, bool exact_threads, size_t chunk)
      : atoms(std::move(arrays)),
        threads(exact_threads ? std::max(1u, requested) : threads_worth(atoms, requested)),
        plan(make_plan(atoms, threads, chunk)),
        scratch(scratch_for(atoms, plan, threads)) {}

  size_t residues() const { return atoms.residues(); }
  // For numbers the ring's cells hold next to nothing: many may be ahead.
  size_t ring() const { return 16 * size_t(threads); }
  // Visits the pairs of unit u on worker w: pair(i, j, m) with the float
  // minimum m of (i, j).
  template <class Pair>
  void visit(PairKernel kernel, const Periodic* periodic, size_t u, unsigned w, Pair pair) {
    const Span s = span_of(plan, atoms, u);
    const size_t n = atoms.residues();
    for (size_t i = s.i0; i < s.i1; ++i) {
      const size_t j0 = s.j_begin(i), j1 = s.j_end(n);
      float* m = scratch[w].pair_minima(kernel, atoms, i, j0, j1);
      if (periodic)
        periodic->refine(i, j0, j1, m, scratch[w].images);
      pair(i, j0, j1, m);
    }
  }
};

void append(Contacts& to, const Contacts& from) {
  to.i.insert(to.i.end(), from.i.begin(), from.i.end());
  to.j.insert(to.j.end(), from.j.begin(), from.j.end());
  to.distance.insert(to.distance.end(), from.distance.begin(), from.distance.end());
  to.atom_i.insert(to.atom_i.end(), from.atom_i.begin(), from.atom_i.end());
  to.atom_j.insert(to.atom_j.end(), from.atom_j.begin(), from.atom_j.end());
}

void clear(Contacts& c) {
  c.i.clear();
  c.j.clear();
  c.distance.clear();
  c.atom_i.clear();
  c.atom_j.clear();
}

// Adds the pair (i, j) of float minimum m and distance d.
void add_contact(Contacts& c, const Extras& extras, size_t i, size_t j, float m, double d) {
  c.i.push_back(uint32_t(i));
  c.j.push_back(uint32_t(j));
  c.distance.push_back(d);
  if (extras.closest) {
    auto [a, b] = extras.closest_pair(i, j, m);
    c.atom_i.push_back(a);
    c.atom_j.push_back(b);
  }
}

}  // namespace

void write_distances(const Structure& res, std::span<double> out_span,
                     const ReportOptions& options, const Engine& engine) {
  const size_t n = res.residues();
  if (out_span.size() != (n < 2 ? 0 : n * (n - 1) / 2))
    throw std::invalid_argument("pair_distances: the output must hold n(n-1)/2 distances");
  Rows rows(arrays_of(res), options.threads, engine.exact_threads, engine.chunk_atoms);
  const PairKernel kernel = engine.kernel;
  const std::optional<Periodic> periodic = periodic_of(res, rows.atoms, options, NAN, kernel);
  const Periodic* box = periodic ? &*periodic : nullptr;
  double* out = out_span.data();
  struct None {};
  run_ordered<None>(
      rows.plan.units(), rows.threads, rows.ring(), [](None&) {},
      [&](size_t u, None&, unsigned w) {
        check_cancel(options.cancel);
        rows.visit(kernel, box, u, w, [&](size_t i, size_t j0, size_t j1, const float* m) {
          double* row = out + (i * n - i * (i + 1) / 2);  // pairs before row i
          for (size_t j = j0; j < j1; ++j)
            row[j - i - 1] = distance(m[j - j0]);
        });
      },
      [](size_t, None&) { return true; });
}

Contacts find_contacts(const Structure& res, const ReportOptions& options, const Engine& engine) {
  AtomArrays atoms = arrays_of(res);
  const PairKernel kernel = engine.kernel;
  const double cutoff = options.cutoff;
  const unsigned threads = options.threads;
  const bool exact_threads = engine.exact_threads;
  const size_t chunk_atoms = engine.chunk_atoms;
  const bool printed = options.cutoff_rule == CutoffRule::printed;
  auto passes = [&](double d) { return printed ? printed_below(d, cutoff) : d < cutoff; };
  const std::optional<Periodic> periodic = periodic_of(res, atoms, options, cutoff, kernel);
  const Periodic* box = periodic ? &*periodic : nullptr;
  const Extras extras = make_extras(res, options, box);
  Contacts found;
  Indexed ix(atoms, cutoff, threads, exact_threads, engine.search, chunk_atoms, box,
             isa_of(kernel));
  if (ix.use) {
    std::vector<SpatialScratch> scratch = spatial_scratch(ix.threads);
    run_ordered<Contacts>(
        ix.plan.units(), ix.threads, 16 * size_t(ix.threads), [](Contacts&) {},
        [&](size_t u, Contacts& c, unsigned w) {
          check_cancel(options.cancel);
          clear(c);
          ix.visit(atoms, u, scratch[w], [&](size_t i, size_t j, float m) {
            double d = distance(m);
            if (passes(d) && (!extras.filters() || extras.keep(i, j)))
              add_contact(c, extras, i, j, m, d);
            return true;
          });
        },
        [&](size_t, Contacts& c) {
          append(found, c);
          return true;
        });
    return found;
  }
  Rows rows(atoms, threads, exact_threads, chunk_atoms);
  run_ordered<Contacts>(
      rows.plan.units(), rows.threads, rows.ring(), [](Contacts&) {},
      [&](size_t u, Contacts& c, unsigned w) {
        check_cancel(options.cancel);
        clear(c);
        rows.visit(kernel, box, u, w, [&](size_t i, size_t j0, size_t j1, const float* m) {
          for (size_t j = j0; j < j1; ++j) {
            double d = distance(m[j - j0]);
            if (passes(d) && (!extras.filters() || extras.keep(i, j)))
              add_contact(c, extras, i, j, m[j - j0], d);
          }
        });
      },
      [&](size_t, Contacts& c) {
        append(found, c);
        return true;
      });
  return found;
}

}  // namespace detail

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// A structure made by hand must hold together before the kernels index it.
void check_layout(const Structure& res) {
  const size_t n = res.residues(), atoms = res.atoms();
  const std::vector<size_t>& start = res.residue_starts;
  bool ok = res.y.size() == atoms && res.z.size() == atoms && start.size() == n + 1 &&
            start.front() == 0 && start.back() == atoms;
  for (size_t r = 0; ok && r < n; ++r)
    ok = start[r] <= start[r + 1];
  if (!ok)
    throw std::invalid_argument(
        "vontral: a structure's x, y, z must have one value an atom and its residue_starts "
        "must rise from 0 to the atom count, one more than its residue numbers");
}

}  // namespace

bool print_pair_distances(const Structure& res, FILE* out, const ReportOptions& options) {
  check_layout(res);
  return detail::write_report(res, out, options, detail::Engine{});
}

void pair_distances(const Structure& res, std::span<double> out, const ReportOptions& options) {
  check_layout(res);
  detail::write_distances(res, out, options, detail::Engine{});
}

Contacts contacts(const Structure& res, const ReportOptions& options) {
  check_layout(res);
  return detail::find_contacts(res, options, detail::Engine{});
}

bool print_contact_frequencies(std::span<const Structure> models, FILE* out,
                               const ReportOptions& options) {
  // Each pair by its two labels, in the order the pairs first appear.
  struct Pair {
    std::string first, second;
    size_t count = 0;
    double smallest = INFINITY;
    size_t last_model = SIZE_MAX;
  };
  std::vector<Pair> pairs;
  std::unordered_map<std::string, size_t> index;
  for (size_t m = 0; m < models.size(); ++m) {
    const Structure& res = models[m];
    if (res.empty())
      continue;  // a model left with no residue: nothing to count, nor a cell to ask for
    const std::vector<detail::Label> labels = detail::labels_of(res, options);
    const Contacts c = contacts(res, options);
    for (size_t k = 0; k < c.i.size(); ++k) {
      const detail::Label &a = labels[c.i[k]], &b = labels[c.j[k]];
      std::string key(a.text, a.len);
      key.append(b.text, b.len);
      auto [it, added] = index.try_emplace(key, pairs.size());
      if (added)
        pairs.push_back({std::string(a.text, a.len), std::string(b.text, b.len)});
      Pair& p = pairs[it->second];
      // A pair of labels may occur twice in one model (numbers that come
      // back); it counts once.
      if (p.last_model != m) {
        p.last_model = m;
        ++p.count;
      }
      p.smallest = std::min(p.smallest, c.distance[k]);
    }
  }
  char line[2 * detail::Label::kCapacity + 3 * detail::kFixed6Max + 32];
  for (const Pair& p : pairs) {
    char* e = line;
    std::memcpy(e, p.first.data(), p.first.size());
    e += p.first.size();
    std::memcpy(e, p.second.data(), p.second.size());
    e += p.second.size();
    e = std::to_chars(e, e + 20, p.count).ptr;
    *e++ = ' ';
    e = detail::put_fixed6(e, double(p.count) / double(models.size()));
    *e++ = ' ';
    e = detail::put_fixed6(e, p.smallest);
    *e++ = '\n';
    if (std::fwrite(line, 1, size_t(e - line), out) != size_t(e - line))
      return false;
  }
  return true;
}

}  // namespace vontral
