// Analyses of frames (see analyses.hpp).

#include "analyses.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boxes.hpp"
#include "docs.hpp"
#include "frames.hpp"
#include "keywords.hpp"
#include "md.hpp"
#include "values.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace {

// The frame keywords of a call: its range, threads and progress; the
// source, coordinates, reading and box are each analysis's own.
FrameCall frame_keywords(const Arguments& a) {
  FrameCall call;
  call.range = frame_range(a.get("start"), a.get("stop"), a.get("step"));
  call.threads = threads_of(a.get("threads"));
  call.progress = a.get("progress");
  return call;
}

// The reading keywords as read() takes them.
py::dict reading_kwargs(const Reading& r) {
  // The keys must match read()'s keyword names exactly, because structure_of() unpacks this dict
  // into the call.
  py::dict kw;
  kw["by_chain"] = r.by_chain;
  kw["altloc"] = r.altloc;
  kw["hetatm"] = r.hetatm;
  kw["atoms"] = r.atoms;
  kw["chains"] = r.chains;
  return kw;
}

// A structure given as itself, or read as read() reads it (a file, or an MD
// object at its current frame) with the reading keywords.
py::object structure_of(py::object source, const Reading& reading) {
  // A Structure comes back as the same Python object, not a copy. Reading keywords that differ
  // from their defaults are refused here, since silently ignoring them would give atoms the caller
  // did not ask for.
  if (py::isinstance<Structure>(source)) {
    if (!reading.defaults())
      throw py::value_error("the reading keywords choose the atoms of what is read: a "
                            "Structure has its atoms already");
    return source;
  }
  // Goes through the Python-level read() of the package, found when called; after the first import
  // this is just a lookup among the loaded modules.
  return py::module_::import("vontral").attr("read")(source, **reading_kwargs(reading));
}

// A state of contact_difference(): frames (an MD object's, a Structure's
// with coordinates) or one structure (a Structure, or what read() reads),
// as one frame of its own coordinates.
FrameCall state_call(FrameCall call, py::object state, py::object coordinates,
                     const Reading& reading, py::object box) {
  // Set before the branch, so that both kinds of state carry their box.
  call.box = std::move(box);
  // An MD object takes this path with or without coordinates. A Structure takes it only with
  // coordinates; a bare one falls through and becomes a single frame.
  if (md_kind(state) != MdKind::none || (py::isinstance<Structure>(state) &&
                                         !coordinates.is_none())) {
    call.source = state;
    call.coordinates = coordinates;
    call.reading = reading;
    return call;
  }
  if (!coordinates.is_none())
    throw py::value_error("coordinates are the frames of a Structure");
  // The reading keywords are used up here, so call.reading keeps its default on this path instead
  // of being applied a second time.
  call.source = structure_of(state, reading);
  py::object own = call.source.attr("coordinates");
  // Puts a frame axis in front: the coordinates of 120 atoms become an array of shape (1, 120, 3),
  // one frame. The -1 lets NumPy work out the atom count.
  call.coordinates = own.attr("reshape")(1, -1, 3);
  return call;
}

py::array_t<py::ssize_t> indices(const std::vector<uint32_t>& v) { return index_array(v); }

// ---- native_contacts() ----

class NativeWork : public FrameWork {
public:
  explicit NativeWork(const vontral::NativeContacts& native) : native_(native) {}
  // Only the residue counts are compared. Equal counts with a different residue order pass this
  // test, so matching residue k to residue k remains up to the caller.
  void begin(const vontral::Structure& layout, size_t frames, unsigned) override {
    if (layout.residues() != native_.residues())
      throw py::value_error("the reference has " + std::to_string(native_.residues()) +
                            " residues and the frames " + std::to_string(layout.residues()) +
                            ": residue k of the reference must be residue k of the frames");
    // Creating a NumPy array needs the GIL, so it happens once here; compute() then writes through
    // the raw pointer and touches no Python object.
    q = py::array_t<double>(static_cast<py::ssize_t>(frames));
    out_ = q.mutable_data();
  }
  void compute(size_t frame, unsigned, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    // Each frame has its own slot, so workers on different frames never write to the same element
    // and need no lock.
    out_[frame] = native_.fraction(s, options);
  }
  py::array_t<double> q;

private:
  // Not owned: native_contacts() holds the object in a unique_ptr declared before the work, so it
  // outlives it.
  const vontral::NativeContacts& native_;
  double* out_ = nullptr;
};

py::array_t<double> native_contacts(const Arguments& a) {
  const double cutoff = a.real("cutoff");
  const Pairs pairs = pairs_of(a, false);
  vontral::NativeOptions method;
  const std::string name = a.text("method");
  if (name == "hard_cut")
    method.method = vontral::NativeMethod::hard_cut;
  else if (name == "radius_cut")
    method.method = vontral::NativeMethod::radius_cut;
  else if (name == "soft_cut")
    method.method = vontral::NativeMethod::soft_cut;
  else
    throw py::value_error("method must be one of 'hard_cut', 'soft_cut', 'radius_cut', not '" +
                          name + "'");
  method.beta = a.real("beta");
  method.lambda_constant = a.real("lambda_constant");
  // Checked whichever method was chosen, so a NaN beta is refused even with hard_cut.
  if (!std::isfinite(method.beta) || !std::isfinite(method.lambda_constant))
    throw py::value_error("beta and lambda_constant must be finite");

  const Reading reading = reading_of(a, false);
  vontral::ReportOptions options = contact_options(cutoff, pairs);
  // These options serve the reference; the frames get their thread count separately, through
  // frame_keywords().
  options.threads = threads_of(a.get("threads"));
  py::object reference_object = a.get("reference");
  py::object reference = structure_of(reference_object, reading);
  // Refers to data reached through the Python object, so `reference` has to stay alive as long as
  // ref is used.
  const vontral::Structure& ref = reference.cast<const Structure&>().data();
  options.box = single_box(a.get("reference_box"), reference_object, ref, cutoff);
  std::unique_ptr<vontral::NativeContacts> native;
  {
    // Building the reference contacts uses C++ data only, so other Python threads may run
    // meanwhile. The braces take the GIL back before the Python objects below are touched.
    py::gil_scoped_release nogil;
    native = std::make_unique<vontral::NativeContacts>(ref, options, method);
  }

  FrameCall call = frame_keywords(a);
  call.source = a.get("source");
  call.coordinates = a.get("coordinates");
  // The same reading as for the reference, so that both sides choose their atoms by the same rules
  // and their residues can correspond.
  call.reading = reading;
  call.box = a.get("box");
  NativeWork work(*native);
  // With soft_cut the frames get NAN in place of a cutoff; the cutoff itself still reaches the
  // reference through options. The other two methods pass it on unchanged.
  const double frame_cutoff = method.method == vontral::NativeMethod::soft_cut ? NAN : cutoff;
  const size_t frames = run_frames(call, frame_cutoff, {}, work);
  // begin() sized q for the frames expected, and fewer may have been run: with 100 expected and 97
  // run, q is cut to its first 97 values. Resizing can move the data, so the work's raw pointer
  // must not be used afterwards.
  if (static_cast<size_t>(work.q.shape(0)) != frames)
    work.q.resize({static_cast<py::ssize_t>(frames)});
  return work.q;
}

// ---- contact_runs() ----

class RunsWork : public FrameWork {
public:
  explicit RunsWork(vontral::ContactRuns& runs) : runs_(runs) {}
  void begin(const vontral::Structure&, size_t, unsigned) override {}
  // Two chunks at a time: the one computed, the one before it ended.
  void chunk_start(size_t first, size_t n) override {
    // Chunks alternate between the two slots: the first uses slot 0, the second slot 1, the third
    // slot 0 again. Chunk k must therefore have ended before chunk k + 2 starts, or its contacts
    // would be overwritten.
    computed_ = &chunks_[started_++ % 2];
    computed_->first = first;
    // Sized before any compute(), so workers fill separate elements and the vector never
    // reallocates under them.
    computed_->found.assign(n, {});
  }
  void compute(size_t frame, unsigned, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    // Frame numbers run over the whole call and slots from zero: with first = 64, frame 70 goes to
    // found[6].
    computed_->found[frame - computed_->first] = vontral::contacts(s, options);
  }
  void chunk_end(size_t, size_t n) override {
    // Picked by its own counter, not through computed_, which may already point at the next chunk.
    // Chunks must end in the order they started.
    std::vector<vontral::Contacts>& found = chunks_[ended_++ % 2].found;
    // Without the cut, the unread frames at the tail would be added as frames with no contacts and
    // would end runs that were still going.
    found.resize(n);  // a reader that ended early gave fewer
    // The caller must hold the GIL on entry; what follows works on C++ data only.
    py::gil_scoped_release nogil;
    // Added one by one in frame order, on one thread, because a run is made of consecutive frames.
    for (const vontral::Contacts& c : found)
      runs_.add(c);
    found.clear();
  }

private:
  struct Chunk {
    size_t first = 0;
    std::vector<vontral::Contacts> found;
  };
  vontral::ContactRuns& runs_;
  Chunk chunks_[2];
  Chunk* computed_ = nullptr;
  size_t started_ = 0, ended_ = 0;
};

py::tuple contact_runs(const Arguments& a) {
  const double form = a.real("cutoff");
  py::object given = a.get("break_cutoff");
  // None means a single threshold: contacts then form and break at the same distance.
  const double stay = given.is_none() ? form : a.real("break_cutoff");
  const Pairs pairs = pairs_of(a, false);
  contact_options(form, pairs);  // refuses a negative or NaN cutoff
  // Contacts are searched out to the larger distance. With cutoff 4.5 and break_cutoff 6, a pair
  // at 5.2 is still listed, so that a run under way can go on, though it is too far apart to start
  // one.
  const vontral::ReportOptions options = contact_options(stay, pairs);
  if (stay < form)
    throw py::value_error("break_cutoff must be at least cutoff: a contact forms below cutoff "
                          "and breaks at break_cutoff");
  vontral::ContactRuns runs(form, stay);
  FrameCall call = frame_keywords(a);
  call.source = a.get("source");
  call.coordinates = a.get("coordinates");
  call.reading = reading_of(a, false);
  call.box = a.get("box");
  RunsWork work(runs);
  run_frames(call, stay, options, work);
  vontral::ContactRunList list = runs.runs();
  py::array_t<py::ssize_t> i = indices(list.i), j = indices(list.j);
  list.i = {}, list.j = {};
  // Copies the unsigned counts into signed 64-bit integers, which hold the same values below 2^63,
  // and hands the new vector over to the array.
  auto as_int64 = [](std::vector<uint64_t>&& v) {
    std::vector<int64_t> w(v.begin(), v.end());
    return to_array(std::move(w));
  };
  return py::make_tuple(i, j, as_int64(std::move(list.start)), as_int64(std::move(list.length)));
}

// ---- contact_difference() ----

// One state's pairs in contact: a tally a worker, merged after the frames.
class TallyWork : public FrameWork {
public:
  void begin(const vontral::Structure& layout, size_t, unsigned workers) override {
    // A copy, because contact_difference() needs the layout after the frames have been run.
    layout_ = layout;
    tallies_.assign(workers, {});
  }
  void compute(size_t, unsigned w, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    const vontral::Contacts c = vontral::contacts(s, options);
    // Worker w writes to its own map alone, so no lock is needed as long as no two threads share a
    // worker number.
    auto& t = tallies_[w];
    for (size_t k = 0; k < c.i.size(); ++k) {
      // Packs the pair into one key, i in the high 32 bits and j in the low: i = 3, j = 7 gives
      // 12884901895. The widening comes before the shift, as shifting a 32-bit value by 32 is
      // undefined. A new pair starts from zero frames and infinity, so the two updates below also
      // serve its first frame.
      auto [it, fresh] = t.try_emplace(uint64_t{c.i[k]} << 32 | c.j[k], Count{0, INFINITY});
      ++it->second.frames;
      it->second.smallest = std::min(it->second.smallest, c.distance[k]);
    }
  }
  // The pairs in report order over `frames` frames.
  vontral::PairFrequencies frequencies(size_t frames) {
    std::unordered_map<uint64_t, Count> all;
    for (auto& t : tallies_) {
      for (const auto& [pair, count] : t) {
        // Inserts the count, or finds the one from an earlier worker and merges: 12 frames with
        // smallest 3.1 and 5 frames with 2.9 become 17 frames and 2.9.
        auto [it, fresh] = all.try_emplace(pair, count);
        if (!fresh) {
          it->second.frames += count.frames;
          it->second.smallest = std::min(it->second.smallest, count.smallest);
        }
      }
      // Emptied once merged, so that the pairs are not all held twice. A second call to
      // frequencies() would therefore find nothing.
      t = {};
    }
    std::vector<uint64_t> keys;
    keys.reserve(all.size());
    for (const auto& entry : all)
      keys.push_back(entry.first);
    // Sorting the packed keys orders by i, then by j, so the result depends neither on hash order
    // nor on how frames were shared among workers.
    std::sort(keys.begin(), keys.end());
    vontral::PairFrequencies f;
    for (uint64_t key : keys) {
      const Count& c = all[key];
      f.i.push_back(uint32_t(key >> 32));
      f.j.push_back(uint32_t(key & 0xffffffffu));
      // Divides by all frames run, including those without the pair: 30 of 120 gives 0.25.
      // `frames` must not be zero.
      f.fraction.push_back(double(c.frames) / double(frames));
      f.smallest.push_back(c.smallest);
    }
    return f;
  }
  vontral::Structure layout_;

private:
  struct Count {
    size_t frames;
    double smallest;
  };
  std::vector<std::unordered_map<uint64_t, Count>> tallies_;
};

py::array strings(const std::vector<std::string>& v) {
  py::list items;
  for (const std::string& s : v)
    items.append(latin1(s));
  // Naming the type keeps an empty list an array of strings, where NumPy would otherwise make it
  // float64.
  return py::module_::import("numpy").attr("array")(items, "str");
}

py::tuple contact_difference(const Arguments& a) {
  const double cutoff = a.real("cutoff");
  const Pairs pairs = pairs_of(a, false);
  const vontral::ReportOptions options = contact_options(cutoff, pairs);
  const Reading reading = reading_of(a, false);
  // Both states share the range, threads and progress. state_call() takes its FrameCall by value,
  // so b starts from these keywords and not from a's source and box.
  const FrameCall keywords = frame_keywords(a);
  TallyWork ta, tb;
  vontral::PairFrequencies fa, fb;
  // The letter also builds the keyword names, as in "coordinates_a" and "box_a". State a is run to
  // its end before b is looked at, so a mistake in b shows only after a's frames.
  for (auto [state, work, out] : {std::tuple{"a", &ta, &fa}, std::tuple{"b", &tb, &fb}}) {
    const std::string s = state;
    FrameCall call = state_call(keywords, a.get(s.c_str()), a.get(("coordinates_" + s).c_str()),
                                reading, a.get(("box_" + s).c_str()));
    const size_t frames = run_frames(call, cutoff, options, *work);
    // Refused before frequencies(), which divides by this number.
    if (frames == 0)
      throw py::value_error("state " + s + " has no frames");
    *out = work->frequencies(frames);
  }
  vontral::ContactDifference d;
  {
    // The comparison needs just the two layouts and the frequencies, all C++ data; d is declared
    // outside the braces to outlive them.
    py::gil_scoped_release nogil;
    d = vontral::contact_difference(ta.layout_, fa, tb.layout_, fb);
  }
  py::dict table;
  table["label_i"] = strings(d.label_i);
  table["label_j"] = strings(d.label_j);
  table["fraction_a"] = to_array(std::move(d.fraction_a));
  table["fraction_b"] = to_array(std::move(d.fraction_b));
  table["smallest_a"] = to_array(std::move(d.smallest_a));
  table["smallest_b"] = to_array(std::move(d.smallest_b));
  return py::make_tuple(table, strings(d.only_a), strings(d.only_b));
}

// ---- binding ----

}  // namespace

void bind_analyses(py::module_& m) {
  py::options options;
  // Turns off pybind11's generated signatures for what is defined while `options` lives, that is,
  // within this function.
  options.disable_function_signatures();
  // Built once and used in all three signatures, so the functions accept the same frame, reading
  // and pair keywords.
  const std::vector<Param> frames = frame_params();
  const std::vector<Param> reading = reading_params(false);
  const std::vector<Param> pairs = pair_params(false);
  // The parameter names must match the strings the function looks up in its Arguments. The cutoff
  // has a default here, unlike in the two below.
  define(m,
         Signature("native_contacts",
                   {{positional("reference", "object"), positional("source", "object"),
                     positional("cutoff", "float", py::float_(4.5)),
                     positional("coordinates", "numpy.ndarray | None", py::none())},
                    {{"method", "str", py::str("hard_cut")},
                     {"beta", "float", py::float_(5.0)},
                     {"lambda_constant", "float", py::float_(1.8)},
                     {"reference_box", "object", py::none()}},
                    frames, reading, pairs, {{"box", "object", py::none()}}},
                   "numpy.ndarray"),
         std::string(kNativeContactsDoc) + kFramesDoc, &native_contacts);
  define(m,
         Signature("contact_runs",
                   {{positional("source", "object"), positional("cutoff", "float"),
                     positional("coordinates", "numpy.ndarray | None", py::none())},
                    {{"break_cutoff", "float | None", py::none()}},
                    frames, reading, pairs, {{"box", "object", py::none()}}},
                   "tuple"),
         std::string(kContactRunsDoc) + kFramesDoc, &contact_runs);
  // The suffixed names must stay in step with those contact_difference() puts together from the
  // state's letter.
  define(m,
         Signature("contact_difference",
                   {{positional("a", "object"), positional("b", "object"),
                     positional("cutoff", "float")},
                    {{"coordinates_a", "numpy.ndarray | None", py::none()},
                     {"coordinates_b", "numpy.ndarray | None", py::none()}},
                    frames, reading, pairs,
                    {{"box_a", "object", py::none()}, {"box_b", "object", py::none()}}},
                   "tuple"),
         std::string(kContactDifferenceDoc) + kFramesDoc, &contact_difference);
}

}  // namespace vontral_python
