// libFuzzer target: the reader and the report on arbitrary bytes, as the
// program runs them.  Besides surviving, every input must give the plain
// reference's output byte for byte, and every kernel this processor runs
// must give the same report.
#define VONTRAL_NO_MAIN
#include "../../src/vontral.cpp"

#include <cstdint>
#include <string>

#include "../plain_reference.hpp"
#include "../test_support.hpp"

namespace {

FILE* open_bytes(std::string& bytes) {
  // fmemopen() refuses an empty buffer; an empty file reads the same.
  return bytes.empty() ? std::fopen("/dev/null", "r")
                       : fmemopen(bytes.data(), bytes.size(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  res.clear();
  FILE* in = open_bytes(bytes);
  read_residues(in);
  std::fclose(in);

  in = open_bytes(bytes);
  std::vector<plain::Res> reference = plain::read(in);
  std::fclose(in);

  std::string expected =
      test_support::captured([&](FILE* out) { plain::report(reference, out); });
  static const std::vector<test_support::NamedKernel> kernels = test_support::runnable_kernels();
  for (const test_support::NamedKernel& k : kernels)
    if (test_support::captured([&](FILE* out) { write_report(res, k.kernel, out); }) != expected)
      __builtin_trap();
  return 0;
}
