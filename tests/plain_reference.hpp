// A deliberately plain implementation of vontral's rules, written apart from
// the program: fgets into a 2000-byte buffer, sscanf for the tokens, strtol
// and strtod for the numbers, four nested loops and printf.  The tests check
// the fast program against it byte for byte; the benchmark measures it.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plain {

struct Atom {
  float x, y, z;
};

struct Res {
  int num;
  std::vector<Atom> atoms;
};

// Four characters in offsets 22-25 of one case, a letter first: hybrid-36.
inline bool hybrid36(const char* line, size_t len, int* num) {
  if (len < 26 || !std::isalpha(static_cast<unsigned char>(line[22])))
    return false;
  bool upper = std::isupper(static_cast<unsigned char>(line[22]));
  for (int k = 22; k < 26; ++k) {
    unsigned char c = line[k];
    if (!std::isdigit(c) && !(upper ? std::isupper(c) : std::islower(c)))
      return false;
  }
  char copy[5] = {line[22], line[23], line[24], line[25], '\0'};
  long value = std::strtol(copy, nullptr, 36);
  *num = static_cast<int>(upper ? value - 10 * 36 * 36 * 36 + 10000
                                : value + 16 * 36 * 36 * 36 + 10000);
  return true;
}

inline int resnum(const char* line, size_t len) {
  int num;
  if (hybrid36(line, len, &num))
    return num;
  size_t i = 22;
  while (i < 27 && i < len && std::isspace(static_cast<unsigned char>(line[i])))
    ++i;
  if (i >= 27 || i >= len)
    return 0;
  long value = std::strtol(line + i, nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

inline float coord(const char* line, size_t len, size_t start, size_t end) {
  if (start >= len)
    return 0.0f;
  size_t n = (end < len ? end : len) - start;
  char copy[16];
  std::memcpy(copy, line + start, n);
  copy[n] = '\0';
  double value = std::strtod(copy, nullptr);
  return static_cast<float>(value);
}

inline std::vector<Res> read(FILE* in) {
  std::vector<Res> out;
  char line[2000];
  static char record[2000], serial[2000], name[2000];
  while (!std::feof(in) && std::fgets(line, sizeof line, in)) {
    size_t len = std::strlen(line);
    record[0] = serial[0] = name[0] = '\0';
    if (std::sscanf(line, "%1999s %1999s %1999s", record, serial, name) < 1)
      continue;
    if (std::strncmp(record, "ATOM", 4) != 0 || name[0] == 'H')
      continue;
    int num = resnum(line, len);
    if (out.empty() || out.back().num != num)
      out.push_back(Res{num, {}});
    out.back().atoms.push_back(
        Atom{coord(line, len, 27, 38), coord(line, len, 38, 46), coord(line, len, 46, 54)});
  }
  return out;
}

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

inline void report(const std::vector<Res>& rs, FILE* out) {
  for (size_t i = 0; i < rs.size(); ++i)
    for (size_t j = i + 1; j < rs.size(); ++j)
      std::fprintf(out, "%d %d %f\n", rs[i].num, rs[j].num,
                   std::sqrt(pair_minimum(rs[i].atoms, rs[j].atoms)));
}

}  // namespace plain
