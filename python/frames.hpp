// Frames: many coordinate sets of one residue layout, loaded a chunk at a
// time with the interpreter lock and computed on the library's
// FrameRunner without it.  Also the one-frame case: a single long call run
// on the runner so that Ctrl-C can stop it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "groups.hpp"
#include "keywords.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// Runs `work` (which must not touch Python) with the interpreter lock
// released.  Long work runs on the library's runner while this thread looks
// for a pending signal: on Ctrl-C the work is cancelled at its next unit and
// KeyboardInterrupt raised.  Short work runs here.  `work` gets the
// structure and the options to compute with (a copy of `s`, and `options`
// with the runner's cancel).
using Work =
    std::function<void(const vontral::Structure& s, const vontral::ReportOptions& options)>;
void interruptible(const vontral::Structure& s, const vontral::ReportOptions& options,
                   const Work& work);

// slice(start, stop, step), checked.
py::object frame_range(py::object start, py::object stop, py::object step);

struct Md;

// What a frame function was asked: the frames of `source` (with
// `coordinates` for a Structure), sliced by `range`, chosen by `reading`,
// in `box`, with `threads` and `progress`.  Where `md` is set its atoms and
// residues are the frames' layout instead (an MD object's atoms chosen by
// other rules than the reading keywords'), and source, coordinates and
// reading are not used.
struct FrameCall {
  py::object source, coordinates, range, progress, box;
  unsigned threads = 0;
  Reading reading;
  Groups groups;
  std::shared_ptr<const Md> md;
};

py::array_t<double> frame_distances(const FrameCall& call);

// The counts behind contact_frequencies(): the frames computed and, for
// each pair in contact in some frame, in report order, its index
// i << 32 | j, the frames it was in contact in and its smallest distance.
// No frames: frames == 0 and no pairs.
struct FrameCounts {
  size_t frames = 0;
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> counts;
  std::vector<double> smallest;
  vontral::Structure layout;
};
FrameCounts contact_counts(const FrameCall& call, double cutoff, const Pairs& pairs);

// contact_frequencies(): (i, j, fraction, smallest), or with as_frame a
// DataFrame of the frequency table's columns.
py::object contact_frequencies(const FrameCall& call, double cutoff, const Pairs& pairs);

// What an analysis does with the frames of a call (run_frames()).
class FrameWork {
public:
  virtual ~FrameWork() = default;
  // Before any frame: the residue layout, the frames counted (a reader may
  // give fewer) and the runner's workers.
  virtual void begin(const vontral::Structure& layout, size_t frames, unsigned workers) = 0;
  // Before and after each chunk of frames [first, first + n), in order, on
  // this thread with the interpreter lock.  A chunk ends once the next one
  // has started (chunk_start of chunk k + 1 comes before chunk_end of
  // chunk k): what ends a chunk runs while the next one is computed.  The
  // n of chunk_start is the frames the chunk may hold, that of chunk_end
  // those it held (fewer where a reader ended before the frames it counts).
  virtual void chunk_start(size_t, size_t) {}
  virtual void chunk_end(size_t, size_t) {}
  // One frame, on a worker's thread (see vontral::FrameRunner::Compute).
  virtual void compute(size_t frame, unsigned worker, const vontral::Structure& s,
                       const vontral::ReportOptions& options) = 0;
};

// Every frame of `call` through `work` with `options` (and each frame's
// box), boxes checked against `cutoff` (NaN: none): the frames computed.
size_t run_frames(const FrameCall& call, double cutoff, const vontral::ReportOptions& options,
                  FrameWork& work);

class Frames;
class FrameLoop;
struct Chunk;

// The iterator of frame_contacts(): a chunk of frames at a time, computed
// when the frames before it have been taken, the chunk after it read
// meanwhile.
class FrameContacts {
public:
  FrameContacts(const FrameCall& call, double cutoff, const Pairs& pairs);
  ~FrameContacts();
  // As a generator does: after an exception (Ctrl-C, progress), the end.
  py::object next();
  size_t length_hint() const;

private:
  std::unique_ptr<Frames> frames_;
  std::unique_ptr<FrameLoop> loop_;
  vontral::ReportOptions options_;
  bool closest_atoms_ = false, as_frame_ = false;
  std::vector<vontral::Contacts> found_;
  size_t taken_ = 0;
  bool ended_ = false, running_ = false;
  // The chunk computed last, whose buffers the chunk after next reuses;
  // the chunk read ahead (loaded_), or what reading it raised.
  std::unique_ptr<Chunk> current_, next_;
  bool loaded_ = false;
  std::exception_ptr failed_;
};

}  // namespace vontral_python
