// Pair kernels: for one residue i, the minimum squared distance to every
// later residue j.
//
// The squared distance of two atoms is (dx*dx + dy*dy) + dz*dz in float, and
// the minimum of a pair starts at the double 1e11 and takes a value s only if
// s < m, so a NaN never enters it.  Over floats that is: the smallest non-NaN
// s, if it is below 1e11, else 1e11.  The kernels keep a float minimum that
// starts at +inf and is updated as m = s < m ? s : m; since the minimum of a
// set does not depend on the order it is taken in, any grouping of the atom
// pairs gives the same result, and `to_pair_minimum` maps it to m.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config.hpp"
#include "vontral/vontral.hpp"

namespace vontral::detail {

inline float dist2(float ax, float ay, float az, float bx, float by, float bz) {
  float dx = ax - bx, dy = ay - by, dz = az - bz;
  return (dx * dx + dy * dy) + dz * dz;
}

inline double to_pair_minimum(float m) { return m < 1e11 ? double(m) : 1e11; }

// The atoms of a structure as the kernels read them: three coordinate
// arrays, residue r holding [start[r], start[r+1]).  A view: the structure
// owns the values.
struct AtomArrays {
  std::span<const float> x, y, z;
  std::span<const size_t> start;
  size_t residues() const { return start.size() - 1; }
  size_t atoms() const { return x.size(); }
};

inline AtomArrays arrays_of(const Structure& s) {
  return {s.x, s.y, s.z, s.residue_starts};
}

// The reduction reads the atom minima kWindow at a time, so the scratch of
// a kernel holds this many floats more than the atoms it sweeps.
constexpr size_t kWindow = 16;

// A pair kernel takes residue i and a range of later residues [j0, j1)
// (i < j0 <= j1) and computes, for each j of them, residue_mins[j - j0] =
// the float minimum over the atom pairs of i and j.  It works in two steps:
// a sweep over the atoms b of the range, taking atom_mins[b - start[j0]] =
// the minimum over the atoms a of i, then a reduction of atom_mins over the
// atoms of each j.  atom_mins holds the range's atoms + kWindow floats,
// residue_mins j1 - j0.
using PairKernel = void (*)(const AtomArrays& atoms, size_t i, size_t j0, size_t j1,
                            float* atom_mins, float* residue_mins);

// The pair kernel of atoms kept apart: the na atoms of (ax, ay, az) as
// residue i, against [j0, j1) of `atoms`, as a PairKernel computes them
// (the periodic search's translated copies of the atoms, periodic.hpp).
// Each of atoms.x, y and z must be readable for kWindow floats past its
// last atom: a vector kernel reads whole vectors past a range's end.
using ApartKernel = void (*)(const float* ax, const float* ay, const float* az, size_t na,
                             const AtomArrays& atoms, size_t j0, size_t j1, float* atom_mins,
                             float* residue_mins);

// A row's periodic images as the kernels take them (periodic.hpp): residue
// i's atoms, then the image of a residue j for each lattice vector to be
// measured, and each image's j.
struct ImageScratch {
  std::vector<float> x, y, z;  // the first `atoms` hold atoms; grown, never shrunk
  size_t atoms = 0;
  std::vector<size_t> start;
  std::vector<uint32_t> owner;
  std::vector<float> atom_mins, residue_mins;
  // The pairs of the row measured by the translated copies (j, and a bit
  // for each of the lattice's cube vectors to measure, periodic.hpp).
  std::vector<uint32_t> swept;
  std::vector<uint64_t> masks;
  // The row test's pairs left and their masks, and its scratch.
  std::vector<uint32_t> left;
  std::vector<uint64_t> left_masks, codes;
  std::vector<double> work;

  // Room for n more atoms, returning where they go.
  size_t add(size_t n) {
    if (atoms + n > x.size()) {
      const size_t want = std::max(2 * x.size(), atoms + n + 1024);
      x.resize(want);
      y.resize(want);
      z.resize(want);
    }
    atoms += n;
    return atoms - n;
  }
};

// Scratch for one thread's kernel calls, for ranges of at most `max_atoms`
// atoms and `max_residues` residues (by default a whole row of any
// residue).  It may be allocated by one thread and used by another: its
// pages are first touched (filled) by the thread that uses it, on its first
// kernel call, so that the threads of a report take their page faults side
// by side.
class KernelScratch {
public:
  explicit KernelScratch(const AtomArrays& atoms)
      : KernelScratch(atoms, atoms.atoms(), atoms.residues()) {}
  KernelScratch(const AtomArrays& atoms, size_t max_atoms, size_t max_residues)
      : atoms_(std::min(max_atoms, atoms.atoms()) + kWindow),
        residues_(std::min(max_residues, atoms.residues())),
        atom_mins_(std::make_unique_for_overwrite<float[]>(atoms_)),
        residue_mins_(std::make_unique_for_overwrite<float[]>(residues_)) {}

  // Runs `kernel` on residue i against every later residue and gives its
  // pair minima, m[j] for j > i.  Needs the whole row's room.
  float* pair_minima(PairKernel kernel, const AtomArrays& atoms, size_t i) {
    fill();
    kernel(atoms, i, i + 1, atoms.residues(), atom_mins_.get(), residue_mins_.get() + i + 1);
    return residue_mins_.get();
  }
  // Runs `kernel` on residue i against [j0, j1), which fits the scratch,
  // and gives the pair minima as m[j - j0].
  float* pair_minima(PairKernel kernel, const AtomArrays& atoms, size_t i, size_t j0,
                     size_t j1) {
    fill();
    kernel(atoms, i, j0, j1, atom_mins_.get(), residue_mins_.get());
    return residue_mins_.get();
  }
  size_t max_atoms() const { return atoms_ - kWindow; }
  // Room for the periodic images of a row (periodic.hpp).
  ImageScratch images;
  size_t max_residues() const { return residues_; }

private:
  void fill() {
    if (!filled_) {
      std::fill_n(atom_mins_.get(), atoms_, INFINITY);
      std::fill_n(residue_mins_.get(), residues_, INFINITY);
      filled_ = true;
    }
  }
  size_t atoms_, residues_;
  std::unique_ptr<float[]> atom_mins_, residue_mins_;
  bool filled_ = false;
};

// The spatial index's sweep (spatial.cpp): runs of its sorted arrays
// ([runs[2r], runs[2r+1]) for r < nruns) against the atoms a of a residue;
// for each atom b of a run, its minimum over the a's; those below keep
// whose residue (atom[b]) is in [b_lo, b_lo + b_span) go to out_res and
// out_m (residue, minimum), in run order.  Returns how many; out_res and
// out_m have room for all the runs' atoms and a vector.  The arrays are
// padded with NaN atoms so that a vector may read past a run's end.
using RunSweepFn = size_t(const float* ax, const float* ay, const float* az, size_t na,
                          const float* bx, const float* by, const float* bz,
                          const uint32_t* atom, const uint32_t* runs, size_t nruns, float keep,
                          uint32_t b_lo, uint32_t b_span, uint32_t* out_res, float* out_m);
using RunSweep = RunSweepFn*;
struct RowBound;
using RowRoomFn = size_t(const RowBound& row, size_t n, const double* cx, const double* cy,
                         const double* cz, const double* rad, const float* m, uint32_t* left,
                         uint64_t* mask, uint64_t* code, double* work);
using RowRoom = RowRoomFn*;  // see Periodic::refine
// The n coordinates translated by l as every periodic image is rounded,
// out[b] = float(double(in[b]) + l) (the periodic search's copies).
using ShiftFn = void(const float* in, size_t n, double l, float* out);
using Shift = ShiftFn*;

// The forms of the sweep and of the row test, one for each instruction
// set (the pair kernels' are kernels.cpp's own).
RunSweepFn index_sweep_scalar;
RowRoomFn row_room_scalar;
ShiftFn shift_scalar;
#if defined(__x86_64__)
RunSweepFn index_sweep_sse2;
[[gnu::target("avx2")]] RunSweepFn index_sweep_avx2;
[[gnu::target("avx512f")]] RunSweepFn index_sweep_avx512;
RowRoomFn row_room_sse2;
[[gnu::target("avx2")]] RowRoomFn row_room_avx2;
[[gnu::target("avx512f")]] RowRoomFn row_room_avx512;
ShiftFn shift_sse2;
[[gnu::target("avx2")]] ShiftFn shift_avx2;
[[gnu::target("avx512f")]] ShiftFn shift_avx512;
#elif defined(__aarch64__)
RunSweepFn index_sweep_neon;
RowRoomFn row_room_neon;
ShiftFn shift_neon;
#endif

// One instruction set's forms of every vector loop of the library: the
// pair kernel, the spatial index's sweep, the periodic search's row test,
// the pair kernel on atoms apart and the translation of the copies.  A
// computation takes all of them from one entry, so that what the tests run
// for an entry is what a report on it runs.
struct Isa {
  const char* name;
  bool (*runs_here)();  // this processor has the instructions
  PairKernel kernel;
  RunSweep sweep;
  RowRoom row_room;
  ApartKernel apart;  // the pair kernel on atoms apart
  Shift shift;        // the copies' translation
};

// Every instruction set of this build, widest first; the last, "scalar",
// is the plain loops, which run anywhere and which the tests compare the
// others with.
std::span<const Isa> isas();
// The ones this processor runs, widest first.
std::vector<Isa> runnable_isas();
// The widest one this processor runs.
const Isa& best_isa();
// The entry whose pair kernel is `kernel` (the scalar one for a kernel
// not in the table): the one a computation given that kernel runs on.
const Isa& isa_of(PairKernel kernel);
inline PairKernel best_kernel() { return best_isa().kernel; }

}  // namespace vontral::detail
