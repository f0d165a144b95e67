// A deliberately plain implementation of vontral's rules, written apart from
// the program: lines cut as fgets cuts them into a 2000-byte buffer, sscanf
// for the tokens, strtol and strtod for the numbers, four nested loops and
// printf.  The tests check the fast program against it byte for byte; the
// benchmark measures it.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace plain {

struct Atom {
  float x, y, z;
};

struct Res {
  int num;
  std::vector<Atom> atoms;
};

// Reads a PDB file as the program does, line by line: from a stream, or
// from its bytes in memory, cut into the lines that fgets() would give and
// also after a CR that no newline follows.
std::vector<Res> read(FILE* in);
std::vector<Res> read(const std::string& text);

// The minimum squared distance between two lists of atoms (anything with
// float x, y, z): m starts at 1e11 and takes s when s < m.
template <class Atoms> double pair_minimum(const Atoms& as, const Atoms& bs) {
  double m = 1e11;
  for (const auto& a : as)
    for (const auto& b : bs) {
      float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
      float s = (dx * dx + dy * dy) + dz * dz;
      if (s < m)
        m = s;
    }
  return m;
}

// Prints "%d %d %f\n" for every pair i < j.
void report(const std::vector<Res>& rs, FILE* out);

}  // namespace plain
