// Deterministic protein-like test structures: a chain of residues of 4 to 12
// heavy atoms (8.1 on average, as in proteins) folded as a random walk of
// 3.8 A steps inside a sphere of protein density.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace bench_structure {

inline std::string pdb_text(int atoms, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> residue_size(4, 12);
  const double radius = std::cbrt(3.0 * atoms * 12.0 / (4 * M_PI));  // ~12 A^3 an atom
  double cx = 0, cy = 0, cz = 0;
  std::string text;
  char line[100];
  int serial = 0;
  for (int resnum = 1; serial < atoms; ++resnum) {
    double dx, dy, dz, len;
    do {  // the next residue 3.8 A away, staying inside the sphere
      dx = unit(rng), dy = unit(rng), dz = unit(rng);  // comma operators: in this order
      len = std::sqrt(dx * dx + dy * dy + dz * dz);
    } while (len < 0.1 || len > 1 ||
             std::hypot(cx + 3.8 * dx / len, cy + 3.8 * dy / len, cz + 3.8 * dz / len) > radius);
    cx += 3.8 * dx / len, cy += 3.8 * dy / len, cz += 3.8 * dz / len;
    for (int k = residue_size(rng); k > 0 && serial < atoms; --k) {
      ++serial;
      double x = cx + 2 * unit(rng);  // one statement each: argument order is unspecified
      double y = cy + 2 * unit(rng);
      double z = cz + 2 * unit(rng);
      std::snprintf(line, sizeof line,
                    "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n",
                    serial % 100000, resnum % 10000, x, y, z);
      text += line;
    }
  }
  return text;
}

}  // namespace bench_structure
