// libFuzzer target: the reader and the report on arbitrary bytes, as the
// program runs them.  Besides surviving, every input must give the plain
// reference's output byte for byte, with every kernel this processor runs
// and on one thread as on several.
#include <cstdint>
#include <string>

#include "kernels.hpp"
#include "plain_reference.hpp"
#include "report.hpp"
#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

FILE* open_bytes(std::string& bytes) {
  // fmemopen() refuses an empty buffer; an empty file reads the same.
  return bytes.empty() ? std::fopen("/dev/null", "r")
                       : fmemopen(bytes.data(), bytes.size(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  FILE* in = open_bytes(bytes);
  std::vector<vontral::Residue> res = vontral::read_residues(in).residues;
  std::fclose(in);

  in = open_bytes(bytes);
  std::vector<plain::Res> reference = plain::read(in);
  std::fclose(in);

  std::string expected =
      test_support::captured([&](FILE* out) { plain::report(reference, out); });
  static const std::vector<vontral::detail::KernelInfo> kernels =
      vontral::detail::runnable_kernels();
  for (const vontral::detail::KernelInfo& k : kernels)
    if (test_support::report_text(res, k.kernel) != expected)
      __builtin_trap();
  if (test_support::report_text(res, vontral::detail::best_kernel(), 3) != expected)
    __builtin_trap();
  return 0;
}
