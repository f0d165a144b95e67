// libFuzzer target: the reader and the report on arbitrary bytes, as the
// program runs them.  Besides surviving, every input must give the plain
// reference's output byte for byte, and every kernel this processor runs
// must give the same report.
#define VONTRAL_NO_MAIN
#include "../../src/vontral.cpp"

#include <cstdint>
#include <string>

#include "../plain_reference.hpp"

namespace {

std::string to_text(void (*report)(FILE*, const void*), const void* arg) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  report(out, arg);
  std::fclose(out);
  std::string s(data, size);
  std::free(data);
  return s;
}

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

  std::string expected = to_text(
      [](FILE* out, const void* rs) {
        plain::report(*static_cast<const std::vector<plain::Res>*>(rs), out);
      },
      &reference);

  std::vector<PairKernel> kernels = {pairs_scalar, best_kernel()};
#if defined(__x86_64__)
  kernels.push_back(pairs_sse2);
  if (__builtin_cpu_supports("avx2"))
    kernels.push_back(pairs_avx2);
#endif
  for (PairKernel kernel : kernels) {
    std::string got = to_text(
        [](FILE* out, const void* k) { write_report(res, *static_cast<const PairKernel*>(k), out); },
        &kernel);
    if (got != expected)
      __builtin_trap();
  }
  return 0;
}
