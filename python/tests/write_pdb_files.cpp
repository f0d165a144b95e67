// Writes the C++ tests' and the benchmark's generated PDB files, so that the
// Python tests and benchmark read exactly the same inputs.
//
//   write_pdb_files awkward DIR COUNT SEED   DIR/awkward_K.pdb, K < COUNT: random
//                                            awkward files (tests/random_pdb.hpp)
//   write_pdb_files protein ATOMS FILE       a protein-like structure of ATOMS
//                                            atoms (bench/structure.hpp)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "random_pdb.hpp"
#include "structure.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 5 && std::strcmp(argv[1], "awkward") == 0) {
    const std::string dir = argv[2];
    const long count = std::atol(argv[3]);
    const unsigned long long seed = std::strtoull(argv[4], nullptr, 10);
    for (long k = 0; k < count; ++k) {
      random_pdb::Generator gen(seed + k);
      const std::string path = dir + "/awkward_" + std::to_string(k) + ".pdb";
      if (!write_file(path, gen.file(1 + int((seed + k) % 150)))) {
        std::perror(path.c_str());
        return 1;
      }
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "protein") == 0) {
    if (!write_file(argv[3], bench_structure::pdb_text(std::atoi(argv[2])))) {
      std::perror(argv[3]);
      return 1;
    }
    return 0;
  }
  std::fputs("usage: write_pdb_files awkward DIR COUNT SEED | protein ATOMS FILE\n", stderr);
  return 2;
}
