// The library's three steps on one file: read it, choose the program's
// residues, and compute the residue pairs closer than 4.5 A.
//
//   contacts FILE        prints "NUMBER NUMBER DISTANCE" for each contact,
//                        the lines that `vontral --cutoff 4.5 FILE` prints
#include <cstdio>

#include "vontral/vontral.hpp"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("Usage: contacts FILE\n", stderr);
    return 1;
  }
  vontral::ReadResult input = vontral::read_residues(argv[1]);  // read and choose
  if (!input.outcome) {
    std::fprintf(stderr, "ERROR: %s could not be used (outcome %d)\n", argv[1],
                 int(input.outcome.kind));
    return 1;
  }
  const vontral::Structure& res = input.structure;
  vontral::Contacts near = vontral::contacts(res, {.cutoff = 4.5});  // the printed rule
  for (size_t k = 0; k < near.i.size(); ++k)
    std::printf("%s %s %f\n", vontral::residue_label(res, near.i[k]).c_str(),
                vontral::residue_label(res, near.j[k]).c_str(), near.distance[k]);
  return 0;
}
