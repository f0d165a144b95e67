// The models of a file, streamed: the readers hand each model as it
// completes (a ModelSink, build.hpp), it is chosen on its own by the
// options and handed on, and the reading goes on with the next one.  What
// is held at any time is the model being read and the one handed on.

#include <cstring>
#include <memory>
#include <utility>

#include "build.hpp"
#include "input.hpp"
#include "vontral/vontral.hpp"

namespace vontral {
namespace detail {

namespace {

template <class T> void append_range(std::vector<T>& to, const std::vector<T>& from, size_t begin,
                                     size_t end) {
  if (end <= from.size())
    to.insert(to.end(), from.begin() + ptrdiff_t(begin), from.begin() + ptrdiff_t(end));
}

// Residues [first, last) of `s`, with their atoms, as a structure of their own.
void slice(const Structure& s, size_t first, size_t last, Structure& out) {
  clear_atoms(out);
  const size_t a0 = s.residue_starts[first], a1 = s.residue_starts[last];
  append_range(out.x, s.x, a0, a1);
  append_range(out.y, s.y, a0, a1);
  append_range(out.z, s.z, a0, a1);
  if (!s.atom_names.empty()) {
    append_range(out.atom_names, s.atom_names, a0, a1);
    append_range(out.elements, s.elements, a0, a1);
    append_range(out.serials, s.serials, a0, a1);
    append_range(out.altlocs, s.altlocs, a0, a1);
    append_range(out.occupancies, s.occupancies, a0, a1);
  }
  for (size_t r = first; r < last; ++r)
    out.residue_starts.push_back(s.residue_starts[r + 1] - a0);
  append_range(out.residue_numbers, s.residue_numbers, first, last);
  append_range(out.insertion_codes, s.insertion_codes, first, last);
  append_range(out.chain_ids, s.chain_ids, first, last);
  append_range(out.residue_names, s.residue_names, first, last);
  append_range(out.models, s.models, first, last);
  append_range(out.records, s.records, first, last);
  append_range(out.in_polymer, s.in_polymer, first, last);
}

// How a model handed on is used: the structure is the model's residues,
// which the callee may take (move from).
using TakeModel = std::function<bool(int number, Structure& residues)>;

// What `each` returning false throws, out of the reader, to stop it.
struct Stop {};

// Each model from the reader: sliced out (or taken whole), chosen, handed on.
class Streamer final : public ModelSink {
public:
  Streamer(const ReadOptions& options, const TakeModel& each)
      : options_(options), each_(each) {
    options_.model = 0;  // each structure handed is one model already
  }

  void take(Structure& s, size_t first, size_t last, int number, const Cell& cell) override {
    if (wanted_ != 0 && number != wanted_)
      return;
    found_ = true;
    if (first == 0 && last == s.residues()) {
      const Cell file_cell = s.cell;  // the reader's, for the models to come
      std::swap(s, model_);
      s.cell = file_cell;
      s.space_group = model_.space_group;
    } else {
      slice(s, first, last, model_);
      model_.space_group = s.space_group;
    }
    model_.model_numbers.assign(1, number);
    model_.model_cells.assign(1, cell);
    model_.cell = cell;
    model_.atoms_before_models = 0;
    select_in_place(model_, options_, true);
    any_residues_ |= !model_.empty();
    if (!each_(number, model_))
      throw Stop{};
  }

  int wanted_ = 0;  // options.model: only the models of this number
  bool found_ = false, any_residues_ = false;

private:
  ReadOptions options_;
  const TakeModel& each_;
  Structure model_;
};

// The read's failure first, then a model asked for and not found, then
// no residues at all (as read_residues decides).
template <class Read>
Outcome stream(Read read, const ReadOptions& options, const TakeModel& each) {
  Streamer streamer(options, each);
  streamer.wanted_ = options.model;
  KeepOnly only = keep_only(options);
  only.models = &streamer;
  ReadResult result;
  try {
    result = read(&only);
  } catch (const Stop&) {
    return Outcome{};
  }
  return chosen_outcome(std::move(result.outcome),
                        options.model != 0 && !streamer.found_ ? options.model : 0,
                        !streamer.any_residues_);
}

Outcome stream_path(const char* path, const ReadOptions& options, const TakeModel& each) {
  return stream([&](const KeepOnly* only) { return read_path(path, only); }, options, each);
}
Outcome stream_file(FILE* in, const ReadOptions& options, const TakeModel& each) {
  return stream([&](const KeepOnly* only) { return read_stream(in, only); }, options, each);
}
Outcome stream_bytes(std::span<const char> bytes, const ReadOptions& options,
                     const TakeModel& each) {
  return stream([&](const KeepOnly* only) { return read_bytes(bytes, only); }, options, each);
}

// Every model kept, each told the numbers and cells of them all.
template <class Source> Models collect(Source source, const ReadOptions& options) {
  Models out;
  std::vector<Cell> cells;
  out.outcome = source(options, [&](int number, Structure& residues) {
    cells.push_back(residues.cell);
    out.models.push_back({number, std::move(residues)});
    return true;
  });
  std::vector<int32_t> numbers;
  numbers.reserve(out.models.size());
  for (const Model& m : out.models)
    numbers.push_back(m.number);
  for (Model& m : out.models) {
    m.residues.model_numbers = numbers;
    m.residues.model_cells = cells;
  }
  return out;
}

TakeModel as_const(const ModelCallback& each) {
  return [&each](int number, Structure& residues) { return each(number, residues); };
}

}  // namespace
}  // namespace detail

Outcome read_models(const char* path, const ReadOptions& options, const ModelCallback& each) {
  return detail::stream_path(path, options, detail::as_const(each));
}

Outcome read_models(FILE* in, const ReadOptions& options, const ModelCallback& each) {
  return detail::stream_file(in, options, detail::as_const(each));
}

Outcome read_models(std::span<const char> bytes, const ReadOptions& options,
                    const ModelCallback& each) {
  return detail::stream_bytes(bytes, options, detail::as_const(each));
}

Models read_models(const char* path, const ReadOptions& options) {
  return detail::collect(
      [&](const ReadOptions& o, const detail::TakeModel& each) { return detail::stream_path(path, o, each); },
      options);
}

Models read_models(FILE* in, const ReadOptions& options) {
  return detail::collect(
      [&](const ReadOptions& o, const detail::TakeModel& each) { return detail::stream_file(in, o, each); },
      options);
}

Models read_models(std::span<const char> bytes, const ReadOptions& options) {
  return detail::collect(
      [&](const ReadOptions& o, const detail::TakeModel& each) { return detail::stream_bytes(bytes, o, each); },
      options);
}

}  // namespace vontral
