#include "plain_reference.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plain {
namespace {

// Four characters in offsets 22-25 of one case, a letter first: hybrid-36.
bool hybrid36(const char* line, size_t len, int* num) {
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

int resnum(const char* line, size_t len) {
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

float coord(const char* line, size_t len, size_t start, size_t end) {
  if (start >= len)
    return 0.0f;
  size_t n = (end < len ? end : len) - start;
  char copy[16];
  std::memcpy(copy, line + start, n);
  copy[n] = '\0';
  double value = std::strtod(copy, nullptr);
  return static_cast<float>(value);
}

}  // namespace

std::vector<Res> read(FILE* in) {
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

void report(const std::vector<Res>& rs, FILE* out) {
  for (size_t i = 0; i < rs.size(); ++i)
    for (size_t j = i + 1; j < rs.size(); ++j)
      std::fprintf(out, "%d %d %f\n", rs[i].num, rs[j].num,
                   std::sqrt(pair_minimum(rs[i].atoms, rs[j].atoms)));
}

}  // namespace plain
