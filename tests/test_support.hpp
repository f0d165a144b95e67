// Helpers shared by the tests and the fuzz target that include the program's
// source: the kernels this processor can run, and output captured in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {
namespace {  // like the program's own helpers, which these name

struct NamedKernel {
  const char* name;
  PairKernel kernel;
};

// Every pair kernel this build has and this processor can run.
std::vector<NamedKernel> runnable_kernels() {
  std::vector<NamedKernel> ks = {{"scalar", pairs_scalar}};
#if defined(__x86_64__)
  ks.push_back({"sse2", pairs_sse2});
  if (__builtin_cpu_supports("avx2"))
    ks.push_back({"avx2", pairs_avx2});
  if (__builtin_cpu_supports("avx512f"))
    ks.push_back({"avx512", pairs_avx512});
#elif defined(__aarch64__)
  ks.push_back({"neon", pairs_neon});
#endif
  return ks;
}

// What write(FILE*) writes, as a string.
template <class Write> std::string captured(Write write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  write(out);
  std::fclose(out);
  std::string s(data, size);
  std::free(data);
  return s;
}

}  // namespace
}  // namespace test_support
