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
  out.structure = std::move(read.structure);
  const Outcome chosen = detail::select_in_place(out.structure, options, true);
  out.outcome = detail::chosen_outcome(std::move(read.outcome),
                                       chosen.kind == Outcome::no_model ? chosen.model : 0,
                                       chosen.kind == Outcome::no_residues);
  if (detail::read_failed(out.outcome.kind))
    out.structure = Structure{};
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
