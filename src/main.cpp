// vontral: the shortest distance between every pair of residues of a PDB
// structure, measured between their heavy atoms.
//
//   vontral <pdb file>
//
// main checks the argument, opens the file, runs the input phase, checks
// that it found residues and runs the report phase; every message and exit
// status is decided here.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "vontral/vontral.hpp"

using vontral::Residue;

int main(int argc, char* argv[]) {
  if (argc <= 1) {
    static const char kUsage[] = "ERROR: Too few arguments\nUsage: vontral <pdb file>\n";
    std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
    return 1;
  }
  const char* path = argv[1];
  FILE* in = std::fopen(path, "r");
  if (!in) {
    std::fprintf(stderr, "ERROR: PDB file %s does not exist\n", path);
    return 1;
  }
  try {
    vontral::ReadResult input = vontral::read_residues(in);
    const std::vector<Residue>& res = input.residues;
    if (!input.problem.empty()) {
      std::fprintf(stderr, "ERROR: PDB file %s %s\n", path, input.problem.c_str());
      return 1;
    }
    if (res.empty()) {
      std::fprintf(stderr, "ERROR: PDB file %s contains no residues\n", path);
      return 1;
    }
    if (input.read_error) {
      std::fprintf(stderr, "ERROR: PDB file %s could not be read\n", path);
      return 1;
    }
    vontral::print_pair_distances(res, stdout);
  } catch (const std::bad_alloc&) {
    std::fputs("ERROR: Out of memory\n", stderr);
    return 1;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    std::fprintf(stderr, "ERROR: Failed to write output%s%s\n", err ? ": " : "",
                 err ? std::strerror(err) : "");
    return 1;
  }
  return 0;
}
