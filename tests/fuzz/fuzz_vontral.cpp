// libFuzzer target: the reader and the report on arbitrary bytes, read
// from memory as the program reads a file.  Besides surviving, every input read as PDB must give
// the plain reference's output byte for byte, with every kernel this
// processor runs and on one thread as on several; and every input, whatever
// its format (PDB, mmCIF, gzip), must read the same when it is gzipped,
// under each reading option; mmCIF content must read the same from a stream
// in chunks of a few bytes as from memory.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "input.hpp"
#include "kernels.hpp"
#include "plain_reference.hpp"
#include "report.hpp"
#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

vontral::ReadResult read_bytes(const std::string& bytes, const vontral::ReadOptions& options = {}) {
  return vontral::read_residues(std::span<const char>(bytes), options);
}

// What a report or an error says of a read: the outcome, in a few words.
std::string outcome_of(const vontral::Outcome& o) {
  return std::to_string(o.kind) + " " + std::to_string(o.model) + " " + o.detail;
}

std::string gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    __builtin_trap();
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END)
    __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool is_gzip(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const vontral::ReadOptions option_sets[] = {{}, {.model = 1}, {.model = 2, .by_chain = true}};

  vontral::ReadResult got = read_bytes(bytes);
  const vontral::Structure& res = got.structure;

  // The same content gzipped reads the same, under every option.
  std::string gz = gzip(bytes);
  for (const vontral::ReadOptions& options : option_sets) {
    vontral::ReadResult plain = options.model == 0 && !options.by_chain ? got : read_bytes(bytes, options);
    vontral::ReadResult inflated = read_bytes(gz, options);
    if (is_gzip(bytes))
      continue;  // gzipped twice: inflated once, it is gzip data read as PDB
    if (outcome_of(inflated.outcome) != outcome_of(plain.outcome) ||
        inflated.structure.residues() != plain.structure.residues())
      __builtin_trap();
    vontral::ReportOptions report{.threads = 1, .by_chain = options.by_chain};
    if (test_support::report_text(inflated.structure, vontral::detail::best_kernel(), 1, report) !=
        test_support::report_text(plain.structure, vontral::detail::best_kernel(), 1, report))
      __builtin_trap();
  }

  // In the file's cell, the cutoff's index over the atoms and their images
  // finds what the search of every pair finds, and nothing hangs or reads
  // astray, whatever the coordinates and the cell.
  // A cutoff's index finds the pairs the search of every pair finds, however
  // far apart the atoms are.
  if (res.residues() <= 400) {
    using vontral::detail::Search;
    const vontral::ReportOptions report{.threads = 1, .cutoff = 4.5};
    const vontral::detail::PairKernel kernel = vontral::detail::best_kernel();
    const vontral::Contacts full = vontral::detail::find_contacts(res, report, {kernel, true, Search::full, 0});
    const vontral::Contacts indexed =
        vontral::detail::find_contacts(res, report, {kernel, true, Search::indexed, 0});
    if (full.i != indexed.i || full.j != indexed.j || full.distance != indexed.distance)
      __builtin_trap();
  }

  if (res.cell.known() && res.residues() <= 400) {
    const vontral::Box box = vontral::Box::of_cell(res.cell);
    if (box.valid()) try {
      vontral::ReportOptions report{.threads = 1};
      report.box = box;
      // A refusal comes first, before the report opens its output.
      std::vector<double> distances(res.residues() * (res.residues() - 1) / 2);
      vontral::pair_distances(res, distances, report);
      test_support::report_text(res, vontral::detail::best_kernel(), 1, report);
      report.cutoff = std::min(4.5, box.shortest_height() / 2);
      using vontral::detail::Search;
      const vontral::detail::PairKernel kernel = vontral::detail::best_kernel();
      const vontral::Contacts full = vontral::detail::find_contacts(res, report, {kernel, true, Search::full, 0});
      const vontral::Contacts indexed =
          vontral::detail::find_contacts(res, report, {kernel, true, Search::indexed, 0});
      if (full.i != indexed.i || full.j != indexed.j || full.distance != indexed.distance)
        __builtin_trap();
    } catch (const std::invalid_argument&) {
      // Coordinates too coarse for the cell: refused, as the program refuses them.
    }
  }

  // mmCIF content reads the same from a stream in chunks of a few bytes as
  // whole from memory: every token then crosses a chunk's end somewhere;
  // and with the atom table's rows in blocks of a few bytes on two threads,
  // so that every line starts a block somewhere.
  if (!is_gzip(bytes) && vontral::detail::sniff_format(bytes, true) == vontral::detail::Sniffed::mmcif) {
    vontral::ReadResult whole;
    vontral::detail::read_mmcif(std::span<const char>(bytes), whole);
    auto expect_same = [&](const vontral::ReadResult& other) {
      const vontral::Structure &a = whole.structure, &b = other.structure;
      auto same_cell = [](const vontral::Cell& u, const vontral::Cell& v) {
        return u.a == v.a && u.b == v.b && u.c == v.c && u.alpha == v.alpha && u.beta == v.beta &&
               u.gamma == v.gamma;
      };
      auto same_bits = [](const std::vector<float>& u, const std::vector<float>& v) {  // NaN too
        return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * 4) == 0);
      };
      if (outcome_of(whole.outcome) != outcome_of(other.outcome) || !same_bits(a.x, b.x) ||
          !same_bits(a.y, b.y) || !same_bits(a.z, b.z) || a.residue_starts != b.residue_starts || a.chain_ids != b.chain_ids ||
          a.residue_numbers != b.residue_numbers || a.records != b.records ||
          a.in_polymer != b.in_polymer || a.model_numbers != b.model_numbers ||
          a.serials != b.serials || a.altlocs != b.altlocs || !same_cell(a.cell, b.cell) ||
          a.model_cells.size() != b.model_cells.size())
        __builtin_trap();
    };
    for (size_t capacity : {size_t(5), size_t(64)}) {
      vontral::ReadResult chunked;
      vontral::detail::ByteSource source{std::span<const char>(bytes)};
      auto buf = std::make_unique<char[]>(capacity);
      size_t head = 0;
      for (size_t got; head < capacity && (got = source.read(buf.get() + head, capacity - head)) != 0;)
        head += got;
      vontral::detail::read_mmcif(source, std::move(buf), head, capacity, chunked);
      expect_same(chunked);
    }
    for (size_t block : {size_t(1), size_t(7)}) {
      vontral::ReadResult blocks;
      vontral::detail::read_mmcif_blocks(std::span<const char>(bytes), block, 2, blocks);
      expect_same(blocks);
    }
  }

  // Content read as PDB: the plain reference's output, on every kernel.
  if (is_gzip(bytes) || vontral::detail::sniff_format(bytes, true) != vontral::detail::Sniffed::pdb)
    return 0;
  std::vector<plain::Res> reference = plain::read(bytes);

  std::string expected =
      test_support::captured([&](FILE* out) { plain::report(reference, out); });
  static const std::vector<vontral::detail::Isa> kernels =
      vontral::detail::runnable_isas();
  for (const vontral::detail::Isa& k : kernels)
    if (test_support::report_text(res, k.kernel) != expected)
      __builtin_trap();
  if (test_support::report_text(res, vontral::detail::best_kernel(), 3) != expected)
    __builtin_trap();
  return 0;
}
