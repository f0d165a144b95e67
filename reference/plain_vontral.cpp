// The plain build of vontral's rules as a program, with the same messages and
// exit statuses: what the fast program is compared with and timed against.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plain_reference.hpp"

int main(int argc, char* argv[]) {
  if (argc <= 1) {
    std::fputs("ERROR: Too few arguments\nUsage: vontral <pdb file>\n", stderr);
    return 1;
  }
  FILE* in = std::fopen(argv[1], "r");
  if (!in) {
    std::fprintf(stderr, "ERROR: PDB file %s does not exist\n", argv[1]);
    return 1;
  }
  std::vector<plain::Res> rs = plain::read(in);
  if (rs.empty()) {
    std::fprintf(stderr, "ERROR: PDB file %s contains no residues\n", argv[1]);
    return 1;
  }
  if (std::ferror(in)) {
    std::fprintf(stderr, "ERROR: PDB file %s could not be read\n", argv[1]);
    return 1;
  }
  plain::report(rs, stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ERROR: Failed to write output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
