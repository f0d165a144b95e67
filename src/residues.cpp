// The residues of a file: read with what the selection would drop left out
// at once, then chosen.

#include <utility>

#include "build.hpp"
#include "input.hpp"
#include "vontral/vontral.hpp"

namespace vontral {

namespace {

// The read's failure first; then what the selection found.  A read error
// stands even when residues were read before it: what they are is kept.
ReadResult choose(ReadResult&& read, const ReadOptions& options) {
  ReadResult out;
  Outcome& o = out.outcome;
  out.structure = std::move(read.structure);
  Outcome chosen = detail::select_in_place(out.structure, options, true);
  const Outcome::Kind failure = read.outcome.kind;
  o = std::move(read.outcome);
  if (failure == Outcome::cannot_open || failure == Outcome::corrupt_data ||
      failure == Outcome::bad_mmcif) {
    out.structure = Structure{};
    return out;
  }
  if (chosen.kind == Outcome::no_model) {
    o.kind = Outcome::no_model;
    o.model = chosen.model;
    o.error = 0;
    return out;
  }
  if (failure == Outcome::read_error)
    return out;
  o.kind = chosen.kind;
  return out;
}

}  // namespace

// The reader leaves out at once what the selection would drop, so memory
// follows the atoms kept, not the lines read.
ReadResult read_residues(const char* path, const ReadOptions& options) {
  const detail::KeepOnly only = detail::keep_only(options);
  return choose(detail::read_path(path, &only), options);
}

ReadResult read_residues(FILE* in, const ReadOptions& options) {
  const detail::KeepOnly only = detail::keep_only(options);
  return choose(detail::read_stream(in, &only), options);
}

ReadResult read_residues(std::span<const char> bytes, const ReadOptions& options) {
  const detail::KeepOnly only = detail::keep_only(options);
  return choose(detail::read_bytes(bytes, &only), options);
}

}  // namespace vontral
