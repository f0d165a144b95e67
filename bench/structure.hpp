// Deterministic protein-like test structures: a chain of residues of 4 to 12
// heavy atoms (8.1 on average, as in proteins) folded as a random walk of
// 3.8 A steps inside a sphere of protein density; written as PDB text, or
// as mmCIF text of the same atoms.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace bench_structure {

// Calls atom(serial, resnum, x, y, z) for each atom of the structure.
template <class Atom> void walk(int atoms, uint64_t seed, Atom atom) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> residue_size(4, 12);
  const double radius = std::cbrt(3.0 * atoms * 12.0 / (4 * M_PI));  // ~12 A^3 an atom
  double cx = 0, cy = 0, cz = 0;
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
      atom(serial, resnum, x, y, z);
    }
  }
}

inline std::string pdb_text(int atoms, uint64_t seed = 1) {
  std::string text;
  char line[100];
  walk(atoms, seed, [&](int serial, int resnum, double x, double y, double z) {
    std::snprintf(line, sizeof line,
                  "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n",
                  serial % 100000, resnum % 10000, x, y, z);
    text += line;
  });
  return text;
}

// The same atoms as mmCIF, in the columns and the order that a conversion
// from PDB writes (with group_PDB, as archive entries have it, or without,
// as `gemmi convert` writes it, the entity tables then telling the
// records).
inline std::string mmcif_text(int atoms, bool group_pdb, uint64_t seed = 1) {
  std::string text =
      "data_bench\n#\n_entry.id BENCH\n#\nloop_\n_entity.id\n_entity.type\n1 polymer\n#\n"
      "loop_\n_struct_asym.id\n_struct_asym.entity_id\nA 1\n#\nloop_\n";
  if (group_pdb)
    text += "_atom_site.group_PDB\n";
  for (const char* column :
       {"id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id", "label_asym_id",
        "label_entity_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z",
        "occupancy", "B_iso_or_equiv", "pdbx_formal_charge", "auth_seq_id", "auth_asym_id",
        "pdbx_PDB_model_num"})
    text += std::string("_atom_site.") + column + "\n";
  char line[160];
  walk(atoms, seed, [&](int serial, int resnum, double x, double y, double z) {
    std::snprintf(line, sizeof line, "%s%d C CA . ALA A 1 %d ? %.3f %.3f %.3f 1 0 ? %d A 1\n",
                  group_pdb ? "ATOM " : "", serial % 100000, resnum % 10000, x, y, z,
                  resnum % 10000);
    text += line;
  });
  return text;
}

}  // namespace bench_structure
