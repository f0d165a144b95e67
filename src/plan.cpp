// Units of work and the threads they are worth (plan.hpp).

#include "plan.hpp"

#include <algorithm>
#include <cstdint>

namespace vontral::detail {
namespace {

// Rough cost of a row in nanoseconds: atom pairs through the kernel and
// lines through the formatter.
double row_cost(const AtomArrays& atoms, size_t i) {
  const size_t n = atoms.residues();
  const double pairs =
      double(atoms.start[i + 1] - atoms.start[i]) * double(atoms.atoms() - atoms.start[i + 1]);
  return pairs * 0.25 + double(n - i - 1) * 15.0;
}

// Nanoseconds for atom pairs examined through the index.
double search_cost(double pairs) { return pairs * 0.5; }

}  // namespace

void Plan::cut_row(const AtomArrays& atoms, size_t i) {
  const size_t after = atoms.atoms() - atoms.start[i + 1];
  add(i + 1, (after + chunk - 1) / chunk);
  max_lines = std::max(max_lines, std::min(chunk, atoms.residues() - i - 1));
}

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

size_t chunk_atoms(const AtomArrays& atoms, size_t wanted) {
  const double most = double(atoms.residues()) * double(atoms.atoms()) / double(1u << 30);
  return std::max(wanted == 0 ? kChunkAtoms : wanted, size_t(most) + 1);
}

double full_cost(const AtomArrays& atoms) {
  double cost = 0;
  for (size_t i = 0; i + 1 < atoms.residues(); ++i)
    cost += row_cost(atoms, i);
  return cost;
}

Plan full_plan(const AtomArrays& atoms, unsigned threads, size_t chunk, size_t max_lines) {
  const size_t n = atoms.residues();
  const double target = std::max(full_cost(atoms) / (16.0 * threads), 50e3);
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

Plan search_plan(const AtomArrays& atoms, const std::vector<uint32_t>& candidates,
                 double total, unsigned threads, size_t chunk) {
  const size_t n = atoms.residues();
  // Units of about 1/16 of a thread's work, with at most a chunk of
  // candidates (so of lines); rows with more are cut as for the full search.
  const double target = std::max(total / (16.0 * threads), 20e3);
  Plan plan;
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
    cost += search_cost(double(atoms.start[i + 1] - atoms.start[i]) * candidates[i] + 64);
    lines += std::min<size_t>(candidates[i], n - i - 1);
    if (cost >= target || lines >= plan.chunk || i + 2 == n) {
      plan.add(i + 1, 1);
      plan.max_lines = std::max(plan.max_lines, lines);
      cost = 0;
      lines = 0;
    }
  }
  return plan;
}

unsigned threads_for(double cost, unsigned requested) {
  const unsigned cpus = available_cpus();
  const unsigned most = requested == 0 ? cpus : std::min(requested, cpus);
  // A thread is worth starting for about a millisecond of work: starting one,
  // its first touch of memory and its end cost a good part of that.
  return static_cast<unsigned>(std::clamp(cost / 1000e3, 1.0, double(most)));
}

std::vector<KernelScratch> scratch_for(const AtomArrays& atoms, const Plan& plan,
                                       unsigned threads) {
  // A chunk and its last residue's atoms (a chunk's residues start in it, the
  // last may end after it), or a whole uncut row, which has at most a chunk
  // of atoms after it.
  size_t largest = 0;
  for (size_t r = 0; r < atoms.residues(); ++r)
    largest = std::max(largest, atoms.start[r + 1] - atoms.start[r]);
  std::vector<KernelScratch> scratch;
  scratch.reserve(threads);
  for (unsigned w = 0; w < threads; ++w)
    scratch.emplace_back(atoms, plan.chunk + largest, plan.chunk + 1);
  return scratch;
}

}  // namespace vontral::detail
