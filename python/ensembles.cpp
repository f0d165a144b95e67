// Ensembles (see ensembles.hpp): the parts of one block of frames, and the
// submodule's Python source run into it.

#include "ensembles.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ensemble_source.hpp"
#include "frames.hpp"
#include "keywords.hpp"
#include "values.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {

namespace {

FrameCall block_call(const Arguments& a) {
  FrameCall call;
  call.source = a.get("source");
  call.coordinates = a.get("coordinates");
  call.range = frame_range(a.get("start"), a.get("stop"), a.get("step"));
  call.threads = threads_of(a.get("threads"));
  call.progress = a.get("progress");
  call.reading = reading_of(a, false);
  call.box = a.get("box");
  return call;
}

// Pair indices i << 32 | j as the arrays i and j.
std::pair<py::array_t<py::ssize_t>, py::array_t<py::ssize_t>> split(
    const std::vector<uint64_t>& keys) {
  const auto n = static_cast<py::ssize_t>(keys.size());
  py::array_t<py::ssize_t> i(n), j(n);
  for (py::ssize_t k = 0; k < n; ++k) {
    i.mutable_data()[k] = static_cast<py::ssize_t>(keys[k] >> 32);
    j.mutable_data()[k] = static_cast<py::ssize_t>(keys[k] & 0xffffffffu);
  }
  return {i, j};
}

py::array_t<int64_t> int64_array(const std::vector<uint64_t>& v) {
  py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
  for (size_t k = 0; k < v.size(); ++k)
    a.mutable_data()[k] = static_cast<int64_t>(v[k]);
  return a;
}

// (frames, residues, i, j, count, smallest): contact_frequencies() before
// its division, for a merge that adds counts.
py::tuple frequency_part(const Arguments& a) {
  const double cutoff = a.real("cutoff");
  const FrameCounts counts = contact_counts(block_call(a), cutoff, pairs_of(a, false));
  auto [i, j] = split(counts.pairs);
  std::vector<uint64_t> n(counts.counts.begin(), counts.counts.end());
  return py::make_tuple(counts.frames, counts.layout.residues(), i, j, int64_array(n),
                        to_array(std::vector<double>(counts.smallest)));
}

// The runs of a block, and how long each pair in contact at its first frame
// (under the break cutoff) stays so: the frames a run open at the end of
// the block before goes on for.
class BlockRunsWork : public FrameWork {
public:
  explicit BlockRunsWork(vontral::ContactRuns& runs) : runs_(runs) {}
  void begin(const vontral::Structure& layout, size_t, unsigned) override {
    residues = layout.residues();
  }
  // Two chunks at a time: the one computed, the one before it ended.
  void chunk_start(size_t first, size_t n) override {
    computed_ = &chunks_[started_++ % 2];
    computed_->first = first;
    computed_->found.assign(n, {});
  }
  void compute(size_t frame, unsigned, const vontral::Structure& s,
               const vontral::ReportOptions& options) override {
    computed_->found[frame - computed_->first] = vontral::contacts(s, options);
  }
  void chunk_end(size_t, size_t n) override {
    std::vector<vontral::Contacts>& found = chunks_[ended_++ % 2].found;
    found.resize(n);  // a reader that ended early gave fewer
    py::gil_scoped_release nogil;
    for (const vontral::Contacts& c : found) {
      runs_.add(c);
      follow_lead(c);
      ++frames_;
    }
    found.clear();
  }
  // The lead pairs still in contact at the last frame stay so to its end.
  void end() {
    for (size_t k : alive_)
      lead_length[k] = frames_;
    alive_.clear();
  }

  size_t residues = 0;
  std::vector<uint64_t> lead;  // i << 32 | j, in report order
  std::vector<uint64_t> lead_length;

private:
  // The frame's contacts (report order) against the lead pairs still in
  // contact: one pass over both.
  void follow_lead(const vontral::Contacts& c) {
    auto key = [&](size_t k) { return uint64_t{c.i[k]} << 32 | c.j[k]; };
    if (frames_ == 0) {
      for (size_t k = 0; k < c.i.size(); ++k)
        lead.push_back(key(k));
      lead_length.assign(lead.size(), 0);
      for (size_t k = 0; k < lead.size(); ++k)
        alive_.push_back(k);
      return;
    }
    if (alive_.empty())
      return;
    std::vector<size_t> still;
    size_t b = 0;
    for (size_t k : alive_) {
      while (b < c.i.size() && key(b) < lead[k])
        ++b;
      if (b < c.i.size() && key(b) == lead[k])
        still.push_back(k);
      else
        lead_length[k] = frames_;
    }
    alive_ = std::move(still);
  }

  struct Chunk {
    size_t first = 0;
    std::vector<vontral::Contacts> found;
  };
  vontral::ContactRuns& runs_;
  Chunk chunks_[2];
  Chunk* computed_ = nullptr;
  size_t started_ = 0, ended_ = 0;
  std::vector<size_t> alive_;
  size_t frames_ = 0;
};

// (frames, residues, i, j, start, length, lead_i, lead_j, lead_length).
py::tuple runs_part(const Arguments& a) {
  const double form = a.real("cutoff");
  py::object given = a.get("break_cutoff");
  const double stay = given.is_none() ? form : a.real("break_cutoff");
  const Pairs pairs = pairs_of(a, false);
  contact_options(form, pairs);  // refuses a negative or NaN cutoff
  const vontral::ReportOptions options = contact_options(stay, pairs);
  if (stay < form)
    throw py::value_error("break_cutoff must be at least cutoff: a contact forms below cutoff "
                          "and breaks at break_cutoff");
  vontral::ContactRuns runs(form, stay);
  BlockRunsWork work(runs);
  const size_t frames = run_frames(block_call(a), stay, options, work);
  work.end();
  const vontral::ContactRunList list = runs.runs();
  std::vector<uint64_t> keys(list.i.size());
  for (size_t k = 0; k < keys.size(); ++k)
    keys[k] = uint64_t{list.i[k]} << 32 | list.j[k];
  auto [i, j] = split(keys);
  auto [li, lj] = split(work.lead);
  return py::make_tuple(frames, work.residues, i, j, int64_array(list.start),
                        int64_array(list.length), li, lj, int64_array(work.lead_length));
}

}  // namespace

void bind_ensembles(py::module_& m) {
  py::module_ e = m.def_submodule("ensemble");
  py::options options;
  options.disable_function_signatures();
  const std::vector<Param> head = {positional("source", "object"),
                                   positional("cutoff", "float"),
                                   positional("coordinates", "numpy.ndarray | None", py::none())};
  const std::vector<Param> box = {{"box", "object", py::none()}};
  define(e,
         Signature("_frequency_part",
                   {head, frame_params(), reading_params(false), pair_params(false), box},
                   "tuple"),
         "contact_frequencies() of a block before its division: (frames, residues, i, j, "
         "count, smallest).  See frequency_part().",
         &frequency_part);
  define(e,
         Signature("_runs_part",
                   {head, {{"break_cutoff", "float | None", py::none()}}, frame_params(),
                    reading_params(false), pair_params(false), box},
                   "tuple"),
         "contact_runs() of a block with its lead: (frames, residues, i, j, start, length, "
         "lead_i, lead_j, lead_length).  See runs_part().",
         &runs_part);
  // The rest is Python, run into the submodule; `import vontral.ensemble`
  // (a worker unpickling a task) finds it in sys.modules.
  py::module_::import("sys").attr("modules")["vontral.ensemble"] = e;
  py::object code = py::module_::import("builtins")
                        .attr("compile")(py::str(kEnsembleSource), "vontral/ensemble.py", "exec");
  py::module_::import("builtins").attr("exec")(code, e.attr("__dict__"));
}

}  // namespace vontral_python
