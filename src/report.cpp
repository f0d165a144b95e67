// The report phase: every residue pair's minimum distance, row by row.
//
// Row i is residue i against every later residue: one kernel call, then one
// line per pair.  Rows are independent, so they are cut into units of
// consecutive rows of similar work and shared out to worker threads, which
// take the next unit from a counter (rows get cheaper as i grows) and format
// it into a slot of a ring; the calling thread writes the slots in unit
// order.  A worker waits before it runs more than the ring's size ahead of
// the writer, so memory stays bounded whatever the speed of the output.

#include "report.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ordered.hpp"
#include "text.hpp"

namespace vontral {
namespace detail {
namespace {

// The distance of a pair from the float minimum a kernel gives for it.
inline double distance(float pair_minimum) { return std::sqrt(to_pair_minimum(pair_minimum)); }

// ---------------------------------------------------------------------------
// Units of work and the ordered ring.

// Rows [first[u], first[u+1]) make unit u; the longest has `max_lines`
// lines.
struct Plan {
  std::vector<size_t> first;
  size_t max_lines = 0;
  size_t units() const { return first.size() - 1; }
};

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
// none of more than `max_lines`, so that a ring of them holds little memory.
Plan make_plan(const AtomArrays& atoms, unsigned threads, size_t max_lines = SIZE_MAX) {
  const size_t n = atoms.residues();
  const double target = std::max(total_cost(atoms) / (16.0 * threads), 50e3);
  Plan plan;
  plan.first.push_back(0);
  double cost = 0;
  size_t lines = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    cost += row_cost(atoms, i);
    lines += n - i - 1;
    if (cost >= target || lines >= max_lines || i + 2 == n) {  // a unit ends here
      plan.first.push_back(i + 1);
      plan.max_lines = std::max(plan.max_lines, lines);
      cost = 0;
      lines = 0;
    }
  }
  return plan;
}

// One kernel scratch for each of `threads` workers, all allocated by the
// calling thread (see run_ordered).
std::vector<KernelScratch> scratch_for(const AtomArrays& atoms, unsigned threads) {
  std::vector<KernelScratch> scratch;
  scratch.reserve(threads);
  for (unsigned w = 0; w < threads; ++w)
    scratch.emplace_back(atoms);
  return scratch;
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

struct Report {
  const AtomArrays& atoms;
  std::vector<Label> labels;
  PairKernel kernel;
  double cutoff;  // NaN: no filter
};

// Appends the lines of row i.  `full` is called when the text nears its
// end, and returns false to stop (a failed write).
template <bool kFilter, class Full>
bool put_row(const Report& r, KernelScratch& scratch, size_t i, Text& text, Full full) {
  const size_t n = r.atoms.residues();
  const float* mins = scratch.pair_minima(r.kernel, r.atoms, i);
  const Label& a = r.labels[i];
  char* p = text.end;
  char* limit = text.limit();
  for (size_t j = i + 1; j < n; ++j) {
    double d = distance(mins[j]);
    if constexpr (kFilter) {
      if (!printed_below(d, r.cutoff))
        continue;
    }
    p = put_line(p, a, r.labels[j], d);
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

template <bool kFilter>
bool write_rows(const Report& r, FILE* out, unsigned threads) {
  const size_t n = r.atoms.residues();
  auto write_out = [out](Text& text) {
    size_t len = text.size();
    text.end = text.data.get();
    return len == 0 || std::fwrite(text.data.get(), 1, len, out) == len;
  };
  if (threads <= 1) {
    // One buffer, written whenever it is full.
    KernelScratch scratch(r.atoms);
    Text text;
    text.reset(size_t(1) << 20);
    for (size_t i = 0; i + 1 < n; ++i)
      if (!put_row<kFilter>(r, scratch, i, text, write_out))
        return false;
    return write_out(text);
  }
  Plan plan = make_plan(r.atoms, threads, 8192);
  // Each slot's text is allocated once, for the longest unit: a line is at
  // most two labels, 13 characters of distance (every distance is at most
  // the square root of 1e11) and the newline.
  size_t label_max = 0;
  for (const Label& l : r.labels)
    label_max = std::max(label_max, l.len);
  const size_t unit_bytes = plan.max_lines * (2 * label_max + 14);
  std::vector<KernelScratch> scratch = scratch_for(r.atoms, threads);
  auto grow = [](Text& text) {
    text.grow();
    return true;
  };
  // As many cells as fit in 8 MiB of text, at least two a thread.
  const size_t ring = std::clamp<size_t>((size_t(8) << 20) / std::max<size_t>(unit_bytes, 1),
                                         2 * size_t(threads) + 2, 16 * size_t(threads));
  bool ok = true;
  run_ordered<Text>(
      plan.units(), threads, ring, [&](Text& text) { text.reset(unit_bytes); },
      [&](size_t u, Text& text, unsigned w) {
        text.reset(unit_bytes);
        for (size_t i = plan.first[u]; i < plan.first[u + 1]; ++i)
          put_row<kFilter>(r, scratch[w], i, text, grow);
      },
      [&](size_t, Text& text) { return ok = write_out(text); });
  return ok;
}

}  // namespace

unsigned threads_worth(const AtomArrays& atoms, unsigned threads) {
  if (threads == 0)
    threads = available_cpus();
  // A thread is worth starting for about a millisecond of work: starting one,
  // its first touch of memory and its end cost a good part of that.
  double worth = total_cost(atoms) / 1000e3;
  return static_cast<unsigned>(std::clamp(worth, 1.0, double(threads)));
}

bool write_report(const Structure& res, FILE* out, const ReportOptions& options,
                  const Engine& engine) {
  AtomArrays atoms = arrays_of(res);
  Report r{atoms, {}, engine.kernel, options.cutoff};
  r.labels.reserve(res.residues());
  for (size_t k = 0; k < res.residues(); ++k)
    r.labels.push_back(options.by_chain ? make_chain_label(res.chain_ids[k], res.residue_numbers[k],
                                                           res.insertion_codes[k])
                                        : make_label(res.residue_numbers[k]));
  unsigned threads = engine.exact_threads ? std::max(1u, options.threads)
                                          : threads_worth(atoms, options.threads);
  return std::isnan(options.cutoff) ? write_rows<false>(r, out, threads)
                                    : write_rows<true>(r, out, threads);
}

namespace {

// What a pass over the rows for numbers starts from: the atoms, the
// threads, the units and every thread's kernel scratch.
struct Rows {
  AtomArrays atoms;
  unsigned threads;
  Plan plan;
  std::vector<KernelScratch> scratch;

  Rows(const Structure& res, unsigned requested, bool exact_threads)
      : atoms(arrays_of(res)),
        threads(exact_threads ? std::max(1u, requested) : threads_worth(atoms, requested)),
        plan(make_plan(atoms, threads)),
        scratch(scratch_for(atoms, threads)) {}

  size_t residues() const { return atoms.residues(); }
  // Row i's pair minima on worker w: the distance of (i, j) is distance(m[j]).
  const float* minima(PairKernel kernel, size_t i, unsigned w) {
    return scratch[w].pair_minima(kernel, atoms, i);
  }
  // For numbers the ring's cells hold next to nothing: many may be ahead.
  size_t ring() const { return 16 * size_t(threads); }
};

}  // namespace

void write_distances(const Structure& res, std::span<double> out_span,
                     const ReportOptions& options, const Engine& engine) {
  const size_t n = res.residues();
  if (out_span.size() != (n < 2 ? 0 : n * (n - 1) / 2))
    throw std::invalid_argument("pair_distances: the output must hold n(n-1)/2 distances");
  Rows rows(res, options.threads, engine.exact_threads);
  const PairKernel kernel = engine.kernel;
  double* out = out_span.data();
  struct None {};
  run_ordered<None>(
      rows.plan.units(), rows.threads, rows.ring(), [](None&) {},
      [&](size_t u, None&, unsigned w) {
        for (size_t i = rows.plan.first[u]; i < rows.plan.first[u + 1]; ++i) {
          const float* m = rows.minima(kernel, i, w);
          double* row = out + (i * n - i * (i + 1) / 2);  // pairs before row i
          for (size_t j = i + 1; j < n; ++j)
            row[j - i - 1] = distance(m[j]);
        }
      },
      [](size_t, None&) { return true; });
}

Contacts find_contacts(const Structure& res, const ReportOptions& options, const Engine& engine) {
  Rows rows(res, options.threads, engine.exact_threads);
  const size_t n = rows.residues();
  const PairKernel kernel = engine.kernel;
  const double cutoff = options.cutoff;
  const bool printed = options.cutoff_rule == CutoffRule::printed;
  Contacts found;
  run_ordered<Contacts>(
      rows.plan.units(), rows.threads, rows.ring(), [](Contacts&) {},
      [&](size_t u, Contacts& c, unsigned w) {
        c.i.clear();
        c.j.clear();
        c.distance.clear();
        for (size_t i = rows.plan.first[u]; i < rows.plan.first[u + 1]; ++i) {
          const float* m = rows.minima(kernel, i, w);
          for (size_t j = i + 1; j < n; ++j) {
            double d = distance(m[j]);
            if (printed ? printed_below(d, cutoff) : d < cutoff) {
              c.i.push_back(uint32_t(i));
              c.j.push_back(uint32_t(j));
              c.distance.push_back(d);
            }
          }
        }
      },
      [&](size_t, Contacts& c) {
        found.i.insert(found.i.end(), c.i.begin(), c.i.end());
        found.j.insert(found.j.end(), c.j.begin(), c.j.end());
        found.distance.insert(found.distance.end(), c.distance.begin(), c.distance.end());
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
  if (options.by_chain && (res.chain_ids.size() != res.residues() ||
                           res.insertion_codes.size() != res.residues()))
    throw std::invalid_argument("vontral: residues named by chain need their chains and codes");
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

}  // namespace vontral
