// Frames through the library's runner (see frames.hpp).

#include "frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "boxes.hpp"
#include "md.hpp"
#include "tables.hpp"
#include "values.hpp"

namespace vontral_python {

namespace {

// Waits for the runner's chunk without the interpreter lock, taking it
// about every 50 ms to run the signal handlers: on Ctrl-C (or any handler
// that raises) the workers stop within their current frames and the
// exception is raised.
void wait_polled(vontral::FrameRunner& runner) {
  try {
    py::gil_scoped_release nogil;
    runner.wait([] {
      py::gil_scoped_acquire gil;
      return PyErr_CheckSignals() == 0;
    });
  } catch (const vontral::Cancelled&) {
    if (PyErr_Occurred())
      throw py::error_already_set();
    throw;
  }
}

// The runner's chunk cancelled, without the interpreter lock (its workers
// may be reading what Python owns).
void stop(vontral::FrameRunner& runner) {
  py::gil_scoped_release nogil;
  runner.stop();
}

size_t pair_count(size_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

}  // namespace

void interruptible(const vontral::Structure& s, const vontral::ReportOptions& options,
                   const Work& work) {
  const double atoms = double(s.atoms());
  if (atoms * atoms < 4e8) {  // about a tenth of a second on one core
    py::gil_scoped_release nogil;
    work(s, options);
    return;
  }
  // One frame: the structure's own coordinates.
  std::vector<float> xyz(3 * s.atoms());
  for (size_t a = 0; a < s.atoms(); ++a) {
    xyz[3 * a] = s.x[a];
    xyz[3 * a + 1] = s.y[a];
    xyz[3 * a + 2] = s.z[a];
  }
  vontral::FrameRunner runner(s, 1, options.threads);
  runner.start(0, 1, xyz.data(), nullptr, options,
               [&work](size_t, unsigned, const vontral::Structure& copy,
                       const vontral::ReportOptions& o) { work(copy, o); });
  wait_polled(runner);
}

py::object frame_range(py::object start, py::object stop, py::object step) {
  for (py::handle v : {start, stop, step})
    if (!v.is_none() && !py::isinstance<py::int_>(v))
      throw py::type_error("start, stop and step must be None or int");
  if (!step.is_none() && step.cast<long long>() == 0)
    throw py::value_error("step must not be zero");
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
  if (!s)
    throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// ---- Where the frames come from ----

// The frames of a source, chunk by chunk, with the interpreter lock.
class Frames {
public:
  virtual ~Frames() = default;
  // Writes up to `n` next frames' coordinates of the layout's atoms, x, y,
  // z interleaved, to out[0, n * atoms * 3), and with boxes one a frame
  // (per_frame_boxes()) their boxes to boxes[0, n).  Fewer where the source
  // ends before the frames it counted (count is then the frames it gave).
  size_t next(size_t n, float* out, vontral::Box* boxes) {
    const size_t first = at_;
    auto frame = [&](size_t k) { return frame_number(first + k); };
    const size_t m = load(n, out, own_boxes_ ? boxes : nullptr);
    if (rows_)
      rows_->load(m, boxes, frame);
    if (per_frame_boxes())
      for (size_t k = 0; k < m; ++k)
        check_cutoff(boxes[k], cutoff_, frame(k));
    at_ += m;
    if (m < n)
      count = at_;
    return m;
  }
  size_t loaded() const { return at_; }
  // Whether loading a frame is reading it (a reader's work, worth computing
  // beside), not copying it from memory.
  virtual bool reads() const { return true; }
  // After the last frame: puts back what reading the frames changed.
  virtual void done() {}

  // box= of the frames (see the frame functions' documentation), checked
  // against the cutoff of the contacts (NaN: none).
  void choose_boxes(py::object box, double cutoff) {
    cutoff_ = cutoff;
    if (no_box(box))
      return;
    if (own_box(box)) {
      own(box_);
    } else {
      BoxArray a = box_array(box, true);
      if (!a.per_frame) {
        box_ = make_box(a.one(), a.form, scale(), -1);
      } else {
        if (static_cast<size_t>(a.values.shape(0)) != total_)
          throw py::value_error("box holds " + std::to_string(a.values.shape(0)) +
                                " boxes: one a frame of the trajectory's " +
                                std::to_string(total_) +
                                " is needed (sliced by start, stop, step like the frames)");
        rows_.emplace(a.values.attr("__getitem__")(range_), a.form, scale());
      }
    }
    if (box_)
      check_cutoff(*box_, cutoff_, -1);
  }
  bool per_frame_boxes() const { return own_boxes_ || rows_.has_value(); }
  // The box of every frame, when there is one for all.
  const std::optional<vontral::Box>& box() const { return box_; }

  size_t count = 0;
  vontral::Structure layout;

protected:
  // The frames of the trajectory, `total`, and those chosen of them.
  void choose(size_t total, py::object range) {
    total_ = total;
    range_ = range;
    py::ssize_t start, stop, step, length;
    if (!py::slice(range).compute(total, &start, &stop, &step, &length))
      throw py::error_already_set();
    first_ = start, step_ = step;
    count = static_cast<size_t>(length);
  }
  // The trajectory's frame of the k-th frame chosen.
  long long frame_number(size_t k) const {
    return static_cast<long long>(first_ + static_cast<py::ssize_t>(k) * step_);
  }
  // The next frames, at most `n`, and how many there were; their own boxes
  // to `boxes` when not null.
  virtual size_t load(size_t n, float* out, vontral::Box* boxes) = 0;
  // box=True: one box for every frame in `box`, or boxes one a frame: from
  // load() (set own_boxes_) or from an array (set rows_).
  virtual void own(std::optional<vontral::Box>& box) = 0;
  // The length unit of the source's boxes in angstrom.
  virtual double scale() const { return 1; }

  bool own_boxes_ = false;
  std::optional<BoxRows> rows_;
  py::object range_;
  size_t at_ = 0;

private:
  std::optional<vontral::Box> box_;
  double cutoff_ = NAN;
  size_t total_ = 0;
  py::ssize_t first_ = 0, step_ = 1;
};

namespace {

// A Structure and an array (frames, atoms, 3) in angstrom.
class ArrayFrames : public Frames {
public:
  ArrayFrames(py::object structure, py::object coordinates, py::object range)
      : holder_(structure) {
    if (coordinates.is_none())
      throw py::type_error(
          "a Structure needs its frames' coordinates: an array (frames, atoms, 3)");
    layout = structure.cast<const Structure&>().data();
    py::array c = as_array(coordinates, "coordinates");
    if (!numeric(c.dtype().kind()))
      raise(PyExc_TypeError,
            py::str("coordinates must hold real numbers, not {}").format(c.dtype()));
    if (c.ndim() != 3 || c.shape(2) != 3 || static_cast<size_t>(c.shape(1)) != layout.atoms())
      throw py::value_error("coordinates must have the shape (frames, " +
                            std::to_string(layout.atoms()) + ", 3): the structure's atoms");
    choose(static_cast<size_t>(c.shape(0)), range);
    frames_ = c.attr("__getitem__")(range);
  }

private:
  bool reads() const override { return false; }
  size_t load(size_t n, float* out, vontral::Box*) override {
    py::object part = frames_.attr("__getitem__")(
        frame_range(py::int_(at_), py::int_(at_ + n), py::none()));
    py::array_t<float> a = contiguous<float>(part, "float32");
    std::memcpy(out, a.data(), n * layout.atoms() * 3 * sizeof(float));
    return n;
  }
  // The structure's unit cell, for every frame.
  void own(std::optional<vontral::Box>& box) override {
    if (!layout.cell.known())
      throw py::value_error("the structure has no unit cell (a PDB file's CRYST1 record, "
                            "mmCIF's _cell) for box=True: pass the box");
    const vontral::Cell& c = layout.cell;
    const double v[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
    box = make_box(v, BoxForm::cell, 1, -1);
  }

  py::object holder_, frames_;
};

// An exception of a reader, as itself, with the frame it was reading noted
// (add_note; before Python 3.11, chained from an exception of its type).
[[noreturn]] void reraise_at(py::error_already_set& e, long long frame) {
  const std::string note = "vontral: raised reading frame " + std::to_string(frame);
  py::object value = e.value();
  if (value && py::hasattr(value, "add_note")) {
    value.attr("add_note")(note);
    throw;
  }
  py::raise_from(e, e.type().ptr(), note.c_str());
  throw py::error_already_set();
}

// An MDAnalysis Universe or AtomGroup: trajectory[start:stop:step], each
// frame's positions (the timestep's own array, not a copy); the trajectory
// is put back on the frame it was on when the frames are done.  A reader
// that stops before the frames it counts (a file cut short: MDAnalysis ends
// its iteration at the frame it cannot read) ends the frames there, with a
// RuntimeWarning naming the frame and the reader's error; any other
// exception of the reader is raised as it is, noted with its frame.
class MdanalysisFrames : public Frames {
public:
  MdanalysisFrames(Md md, py::object range) : md_(std::move(md)) {
    layout = std::move(md_.layout);
    // The kept atoms as the universe's atoms, which the timestep holds.
    py::array_t<int64_t> group =
        contiguous<int64_t>(as_array(md_.atoms.attr("indices"), "indices"), "int64");
    for (int64_t& a : md_.kept)
      a = group.at(static_cast<py::ssize_t>(a));
    choose(static_cast<size_t>(py::len(md_.trajectory)), range);
    py::object sliced = md_.trajectory.attr("__getitem__")(range);
    frame_ = md_.trajectory.attr("ts").attr("frame");
    frames_ = sliced.attr("__iter__")();
  }
  ~MdanalysisFrames() override { done(); }
  void done() override {
    if (frame_.is_none())
      return;
    try {
      md_.trajectory.attr("__getitem__")(frame_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring the trajectory's frame");
    }
    frame_ = py::none();
  }

private:
  size_t load(size_t n, float* out, vontral::Box* boxes) override {
    const size_t atoms = layout.atoms();
    for (size_t k = 0; k < n; ++k) {
      const long long frame = frame_number(at_ + k);
      py::object ts;
      try {
        ts = frames_.attr("__next__")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopIteration))
          reraise_at(e, frame);
        ended(e, frame);
        return k;
      }
      gather(ts.attr("positions"), md_.kept, 1, out + k * atoms * 3);
      if (boxes)
        boxes[k] = mdanalysis_box(ts.attr("dimensions"), frame);
    }
    return n;
  }
  // The iteration ended at `frame`, before the frames the trajectory counts.
  void ended(py::error_already_set& stop, long long frame) {
    py::object why = stop.value() ? py::getattr(stop.value(), "__context__", py::none())
                                  : py::none();
    std::string text = "vontral: the trajectory's frames ended at frame " + std::to_string(frame) +
                       " of the " + std::to_string(py::len(md_.trajectory)) +
                       " it counts; the frames before it are computed";
    if (!why.is_none())
      text += " (the reader: " + std::string(py::str(py::type::of(why).attr("__name__"))) + ": " +
              std::string(py::str(why)) + ")";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
      throw py::error_already_set();
  }
  // Each frame's dimensions, read with its positions.
  void own(std::optional<vontral::Box>&) override { own_boxes_ = true; }

  Md md_;
  py::object frame_, frames_;
};

// An MDTraj Trajectory: xyz[start:stop:step], nanometres to angstrom.
class MdtrajFrames : public Frames {
public:
  MdtrajFrames(Md md, py::object range) : md_(std::move(md)) {
    layout = std::move(md_.layout);
    choose(md_.atoms.attr("n_frames").cast<size_t>(), range);
    xyz_ = md_.atoms.attr("xyz").attr("__getitem__")(range);
  }

private:
  size_t load(size_t n, float* out, vontral::Box*) override {
    const size_t atoms = layout.atoms();
    for (size_t k = 0; k < n; ++k)
      gather(xyz_.attr("__getitem__")(at_ + k), md_.kept, 10, out + k * atoms * 3);
    return n;
  }
  // unitcell_vectors, sliced like xyz.  MDTraj makes the whole array when
  // asked (36 bytes a frame, beside the 12 an atom a frame of xyz).
  void own(std::optional<vontral::Box>&) override {
    rows_.emplace(mdtraj_boxes(md_.atoms).attr("__getitem__")(range_), BoxForm::vectors, 10);
  }
  double scale() const override { return 10; }

  Md md_;
  py::object xyz_;
};

std::unique_ptr<Frames> frames_without_boxes(const FrameCall& call) {
  if (call.md) {
    if (call.md->kind == MdKind::mdanalysis)
      return std::make_unique<MdanalysisFrames>(*call.md, call.range);
    return std::make_unique<MdtrajFrames>(*call.md, call.range);
  }
  if (py::isinstance<Structure>(call.source)) {
    if (!call.reading.defaults())
      throw py::value_error("the reading keywords choose the atoms of an MD object: a "
                            "Structure has its atoms already");
    return std::make_unique<ArrayFrames>(call.source, call.coordinates, call.range);
  }
  const MdKind kind = md_kind(call.source);
  if (kind == MdKind::none)
    throw py::type_error("frames come from a Structure and an array (frames, atoms, 3), an "
                         "MDAnalysis Universe or AtomGroup, or an MDTraj Trajectory, not " +
                         std::string(py::str(py::type::of(call.source).attr("__name__"))));
  if (!call.coordinates.is_none())
    throw py::value_error("coordinates are for a Structure: an MD object has its own frames");
  Md md = md_object(call.source, kind, call.reading);
  if (kind == MdKind::mdanalysis)
    return std::make_unique<MdanalysisFrames>(std::move(md), call.range);
  return std::make_unique<MdtrajFrames>(std::move(md), call.range);
}

// The frames of the call and their boxes (box=), for contacts under
// `cutoff` (NaN: distances).
std::unique_ptr<Frames> frames_of(const FrameCall& call, double cutoff) {
  std::unique_ptr<Frames> frames = frames_without_boxes(call);
  frames->choose_boxes(call.box, cutoff);
  return frames;
}

// The progress= argument: an object with update(n) (tqdm) gets the frames
// done since its last call, a callable the frames done so far.
struct Progress {
  py::object target;
  size_t done = 0;
  void advance(size_t n) {
    done += n;
    if (target.is_none() || n == 0)
      return;
    if (py::hasattr(target, "update"))
      target.attr("update")(n);
    else
      target(done);
  }
};

}  // namespace

// A chunk of frames: their coordinates and, one a frame, their boxes; the
// chunk holds `want` frames from `first`, of which the first `n` are loaded.
struct Chunk {
  // Room for `room` frames, kept from chunk to chunk and never cleared:
  // each frame is written by the reader before a worker reads it, and a
  // buffer that stays is one whose pages are not faulted in again.
  std::unique_ptr<float[]> xyz;
  size_t room = 0;
  std::vector<vontral::Box> boxes;
  size_t first = 0, n = 0, want = 0;

  // Empty, its buffers kept.
  void clear() { first = n = want = 0; }
  float* frame(size_t k, size_t atoms) { return xyz.get() + k * atoms * 3; }
  void hold(size_t frames, size_t atoms) {
    if (frames > room) {
      xyz.reset();
      xyz.reset(new float[frames * atoms * 3]);
      room = frames;
    }
  }
};

// ---- How they run ----

// The frames of a source through the library's runner, chunk by chunk, with
// the interpreter lock on this thread: from a reader, each frame is handed
// to the workers as soon as it is read, and once a chunk is all read the
// next one is read ahead until the workers are done with it; from an array,
// each chunk is copied at once while the one before it is computed.
class FrameLoop {
public:
  FrameLoop(Frames& frames, unsigned threads, py::object progress)
      : frames_(frames), runner_(frames.layout, frames.count, threads),
        progress_{std::move(progress)} {}

  unsigned workers() const { return runner_.workers(); }

  // Makes `c` the next chunk, as many frames as the runner asks (want == 0
  // at the end), none of them loaded yet, or from an array all of them.
  void open(Chunk& c) {
    const size_t atoms = frames_.layout.atoms();
    c.first = frames_.loaded();
    c.want = std::min(runner_.chunk_frames(), frames_.count - frames_.loaded());
    c.n = 0;
    c.hold(c.want, atoms);
    c.boxes.resize(frames_.per_frame_boxes() ? c.want : 0);
    if (!frames_.reads())
      load(c, c.want);
  }
  // Loads the next `m` frames of `c` at most; where the source ends sooner,
  // the chunk ends at its frames loaded.
  void load(Chunk& c, size_t m) {
    m = std::min(m, c.want - c.n);
    if (m == 0)
      return;
    const size_t atoms = frames_.layout.atoms();
    vontral::Box* boxes = c.boxes.empty() ? nullptr : c.boxes.data() + c.n;
    const size_t got = frames_.next(m, c.frame(c.n, atoms), boxes);
    c.n += got;
    if (got < m)
      c.want = c.n;
  }
  // Starts chunk `c` (its frames loaded so far), runs `started` (what may
  // run while it computes), then loads the rest of it, each frame handed
  // over as it comes, and (with read_ahead) reads ahead into `ahead`
  // (emptied, then opened here) until the chunk is computed or `ahead` is
  // full.  What loading raised is returned, not thrown: the frames loaded
  // before it are computed all the same once wait() is called (`ahead` then
  // holds the frames it had loaded; a failure in `c` leaves `ahead` empty).
  template <class Started>
  std::exception_ptr pump(Chunk& c, Chunk& ahead, const vontral::ReportOptions& options,
                          const vontral::FrameRunner::Compute& compute, Started started,
                          bool read_ahead = true) {
    vontral::ReportOptions o = options;
    o.box = frames_.box();
    runner_.start(c.first, c.want, c.n, c.xyz.get(), c.boxes.empty() ? nullptr : c.boxes.data(),
                  o, compute);
    started();
    ahead.clear();
    try {
      while (c.n < c.want) {
        load(c, 1);
        runner_.loaded(c.n);
      }
    } catch (...) {
      return std::current_exception();
    }
    if (!read_ahead)
      return nullptr;
    try {
      open(ahead);
      while (ahead.n < ahead.want && !runner_.idle())
        load(ahead, 1);
    } catch (...) {
      ahead.want = ahead.n;
      return std::current_exception();
    }
    return nullptr;
  }
  // Waits for chunk `c`, then tells progress and runs the signal handlers.
  void finish(const Chunk& c) {
    wait_polled(runner_);
    progress_.advance(c.n);
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  }
  void stop() { vontral_python::stop(runner_); }

  // Every frame through `compute`; begin(first, n) before the chunk of
  // frames [first, first + n) starts (n: the frames it may hold), end(first,
  // n) once the next one has started (or after the last), n then the
  // frames it held.
  template <class Begin, class End>
  void run(const vontral::ReportOptions& options, const vontral::FrameRunner::Compute& compute,
           Begin begin, End end) {
    Chunk current, next;
    size_t ended_first = 0, ended_n = 0;
    bool pending = false;  // a chunk computed and not yet ended
    open(current);
    while (current.want > 0) {
      begin(current.first, current.want);
      std::exception_ptr failed;
      try {
        failed = pump(current, next, options, compute, [&] {
          if (pending) {
            pending = false;
            end(ended_first, ended_n);
          }
        });
      } catch (...) {
        stop();  // the workers read `current`: let them go first
        throw;
      }
      if (failed) {
        stop();
        std::rethrow_exception(failed);
      }
      finish(current);
      ended_first = current.first, ended_n = current.n;
      pending = true;
      std::swap(current, next);
    }
    if (pending)
      end(ended_first, ended_n);
  }
  void run(const vontral::ReportOptions& options, const vontral::FrameRunner::Compute& compute) {
    run(options, compute, [](size_t, size_t) {}, [](size_t, size_t) {});
  }

private:
  Frames& frames_;
  vontral::FrameRunner runner_;
  Progress progress_;
};

py::array_t<double> frame_distances(const FrameCall& call) {
  std::unique_ptr<Frames> frames = frames_of(call, NAN);
  vontral::ReportOptions groups;
  groups.groups = group_mask(call.groups, frames->layout, call.source, call.reading);
  size_t pairs = pair_count(frames->layout.residues());
  // Each frame's distances: condensed, or with two groups their matrix.
  std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(frames->count),
                                    static_cast<py::ssize_t>(pairs)};
  if (call.groups.given()) {
    const auto [na, nb] = group_sizes(groups.groups);
    pairs = na * nb;
    shape = {shape[0], static_cast<py::ssize_t>(na), static_cast<py::ssize_t>(nb)};
  }
  py::array_t<double> out(shape);
  double* d = out.mutable_data();
  FrameLoop loop(*frames, call.threads, call.progress);
  loop.run(groups, [d, pairs](size_t frame, unsigned, const vontral::Structure& s,
                          const vontral::ReportOptions& options) {
    vontral::pair_distances(s, std::span<double>(d + frame * pairs, pairs), options);
  });
  frames->done();
  // A reader that ended early gave fewer frames than it counted.
  if (static_cast<size_t>(out.shape(0)) != frames->count) {
    shape[0] = static_cast<py::ssize_t>(frames->count);
    out.resize(shape);
  }
  return out;
}

namespace {

py::tuple contact_arrays(vontral::Contacts&& found, bool closest_atoms) {
  py::array_t<py::ssize_t> i = index_array(found.i), j = index_array(found.j);
  found.i = {};
  found.j = {};
  if (!closest_atoms)
    return py::make_tuple(i, j, to_array(std::move(found.distance)));
  return py::make_tuple(i, j, to_array(std::move(found.distance)), atom_array(found.atom_i),
                        atom_array(found.atom_j));
}

// The pairs seen in contact so far, in report order: their index i << 32 | j,
// the frames they were in contact in and their smallest distance.
struct Tally {
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> frames;
  std::vector<double> smallest;

  // Adds `b` (in report order too) by one pass over both: no search, and
  // the memory of the pairs ever in contact, not of every pair.
  template <class Pair, class Frames, class Smallest>
  void add(size_t n, Pair pair, Frames frames_of, Smallest smallest_of, Tally& scratch) {
    scratch.pairs.clear(), scratch.frames.clear(), scratch.smallest.clear();
    size_t a = 0, b = 0;
    while (a < pairs.size() || b < n) {
      if (b == n || (a < pairs.size() && pairs[a] < pair(b))) {
        scratch.push(pairs[a], frames[a], smallest[a]);
        ++a;
      } else if (a == pairs.size() || pair(b) < pairs[a]) {
        scratch.push(pair(b), frames_of(b), smallest_of(b));
        ++b;
      } else {
        scratch.push(pairs[a], frames[a] + frames_of(b), std::min(smallest[a], smallest_of(b)));
        ++a, ++b;
      }
    }
    std::swap(*this, scratch);
  }
  void push(uint64_t pair, uint32_t f, double d) {
    pairs.push_back(pair), frames.push_back(f), smallest.push_back(d);
  }
};

}  // namespace

FrameContacts::FrameContacts(const FrameCall& call, double cutoff, const Pairs& pairs)
    : options_(contact_options(cutoff, pairs)), closest_atoms_(pairs.closest_atoms),
      as_frame_(pairs.as_frame), current_(std::make_unique<Chunk>()),
      next_(std::make_unique<Chunk>()) {
  frames_ = frames_of(call, cutoff);
  options_.groups = group_mask(call.groups, frames_->layout, call.source, call.reading);
  loop_ = std::make_unique<FrameLoop>(*frames_, call.threads, call.progress);
}

FrameContacts::~FrameContacts() = default;

py::object FrameContacts::next() {
  // The lock is released while a chunk is computed: another thread must
  // not start one too, as a generator refuses to run twice at once.
  if (running_)
    throw py::value_error("frame_contacts() iterator already executing");
  if (taken_ == found_.size()) {
    running_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{running_};
    found_.clear();
    taken_ = 0;
    if (ended_)
      current_->clear();
    try {
      if (!ended_) {
        if (!loaded_)  // the first chunk
          loop_->open(*next_);
        // The chunk read ahead is this one, and the buffers of the one
        // before are the next's.
        std::swap(current_, next_);
        loaded_ = false;
      }
      Chunk& chunk = *current_;
      if (chunk.want > 0) {
        found_.resize(chunk.want);
        const size_t first = chunk.first;
        const vontral::FrameRunner::Compute compute =
            [this, first](size_t frame, unsigned, const vontral::Structure& s,
                          const vontral::ReportOptions& options) {
              found_[frame - first] = vontral::contacts(s, options);
            };
        if (failed_) {  // the frames read before the reader's exception
          chunk.want = chunk.n;
          loop_->pump(chunk, *next_, options_, compute, [] {}, false);
        } else {
          // The rest of this chunk and the next one read while it is
          // computed; a reader's exception waits for the frames before it.
          failed_ = loop_->pump(chunk, *next_, options_, compute, [] {});
        }
        loaded_ = true;
        loop_->finish(chunk);
        found_.resize(chunk.n);
      }
      if (chunk.n == 0 && failed_)
        std::rethrow_exception(std::exchange(failed_, nullptr));
    } catch (...) {
      loop_->stop();
      found_.clear();
      ended_ = true;
      failed_ = nullptr;
      *next_ = {};
      *current_ = {};
      frames_->done();
      throw;
    }
    if (current_->n == 0) {
      ended_ = true;
      *current_ = {};
      *next_ = {};
      frames_->done();
      throw py::stop_iteration();
    }
  }
  vontral::Contacts& found = found_[taken_++];
  if (as_frame_) {
    const py::object i = index_array(found.i), j = index_array(found.j);
    std::vector<std::pair<std::string, py::object>> values = {
        {"distance", to_array(std::move(found.distance))}};
    if (closest_atoms_)
      for (auto& column : atom_columns(frames_->layout, found.atom_i, found.atom_j))
        values.push_back(std::move(column));
    found = {};
    return pair_frame(frames_->layout, i, j, vontral::pair_table_columns(options_),
                      std::move(values));
  }
  return contact_arrays(std::move(found), closest_atoms_);
}

size_t FrameContacts::length_hint() const {
  // The frames loaded ahead are not yet computed.
  return ended_ ? 0 : frames_->count - frames_->loaded() + (loaded_ ? next_->n : 0) +
                          (found_.size() - taken_);
}

FrameCounts contact_counts(const FrameCall& call, double cutoff, const Pairs& pairs) {
  vontral::ReportOptions options = contact_options(cutoff, pairs);
  std::unique_ptr<Frames> frames = frames_of(call, cutoff);
  options.groups = group_mask(call.groups, frames->layout, call.source, call.reading);
  FrameCounts out;
  out.layout = frames->layout;
  if (frames->count == 0)
    return out;
  FrameLoop loop(*frames, call.threads, call.progress);
  // One tally a worker, merged at the end.
  std::vector<Tally> tallies(loop.workers()), scratch(loop.workers());
  loop.run(options, [&](size_t, unsigned w, const vontral::Structure& s,
                        const vontral::ReportOptions& o) {
    const vontral::Contacts c = vontral::contacts(s, o);
    tallies[w].add(
        c.distance.size(), [&](size_t k) { return uint64_t{c.i[k]} << 32 | c.j[k]; },
        [](size_t) { return uint32_t{1}; }, [&](size_t k) { return c.distance[k]; }, scratch[w]);
  });
  frames->done();
  out.frames = frames->count;
  Tally& all = tallies[0];
  {
    py::gil_scoped_release nogil;
    for (size_t w = 1; w < tallies.size(); ++w) {
      const Tally& t = tallies[w];
      all.add(
          t.pairs.size(), [&](size_t k) { return t.pairs[k]; },
          [&](size_t k) { return t.frames[k]; }, [&](size_t k) { return t.smallest[k]; },
          scratch[0]);
      tallies[w] = {};
    }
  }
  out.pairs = std::move(all.pairs);
  out.counts = std::move(all.frames);
  out.smallest = std::move(all.smallest);
  return out;
}

py::object contact_frequencies(const FrameCall& call, double cutoff, const Pairs& pairs) {
  FrameCounts all = contact_counts(call, cutoff, pairs);
  if (all.frames == 0)
    throw py::value_error("contact_frequencies() needs at least one frame");
  const auto n = static_cast<py::ssize_t>(all.pairs.size());
  py::array_t<py::ssize_t> i(n), j(n);
  py::array_t<double> fraction(n), smallest(n);
  const double count = static_cast<double>(all.frames);
  for (py::ssize_t k = 0; k < n; ++k) {
    i.mutable_data()[k] = static_cast<py::ssize_t>(all.pairs[k] >> 32);
    j.mutable_data()[k] = static_cast<py::ssize_t>(all.pairs[k] & 0xffffffffu);
    fraction.mutable_data()[k] = all.counts[k] / count;
    smallest.mutable_data()[k] = all.smallest[k];
  }
  if (pairs.as_frame) {
    py::array_t<int64_t> count(n);
    for (py::ssize_t k = 0; k < n; ++k)
      count.mutable_data()[k] = all.counts[k];
    return pair_frame(all.layout, i, j, vontral::frequency_table_columns(),
                      {{"count", count}, {"fraction", fraction}, {"smallest", smallest}});
  }
  return py::make_tuple(i, j, fraction, smallest);
}

size_t run_frames(const FrameCall& call, double cutoff, const vontral::ReportOptions& options,
                  FrameWork& work) {
  std::unique_ptr<Frames> frames = frames_of(call, cutoff);
  FrameLoop loop(*frames, call.threads, call.progress);
  work.begin(frames->layout, frames->count, loop.workers());
  const vontral::FrameRunner::Compute compute =
      [&work](size_t frame, unsigned w, const vontral::Structure& s,
              const vontral::ReportOptions& o) { work.compute(frame, w, s, o); };
  // Each chunk is ended (chunk_end) once the next one is computing.
  loop.run(
      options, compute, [&](size_t first, size_t n) { work.chunk_start(first, n); },
      [&](size_t first, size_t n) { work.chunk_end(first, n); });
  frames->done();
  return frames->count;
}

}  // namespace vontral_python
