/*
 * Turns PDB text into residues and prints the smallest atom distance for each pair of them. Both
 * read() overloads cut the input into lines and hand them in order to take_line(), which filters,
 * decodes the fixed columns and appends to the result. Order matters, since an atom is compared
 * only with the last residue added.
 */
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
    // Mixed case is refused: "A00b" falls through to the decimal reading, where strtol gives 0.
    if (!std::isdigit(c) && !(upper ? std::isupper(c) : std::islower(c)))
      return false;
  }
  char copy[5] = {line[22], line[23], line[24], line[25], '\0'};
  // The upper-case range follows 9999 and the lower-case one follows it: "A000" is 466560 - 466560
  // + 10000 = 10000, "ZZZZ" gives 1223055 and "a000" 1223056.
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
  // Keeps the low 32 bits, so 4294967297 becomes 1.
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

float coord(const char* line, size_t len, size_t start, size_t end) {
  if (start >= len)
    return 0.0f;
  // Callers' fields span at most 11 bytes, so the text and its terminator fit in copy.
  size_t n = (end < len ? end : len) - start;
  char copy[16];
  std::memcpy(copy, line + start, n);
  copy[n] = '\0';
  // Parsed as double, then narrowed: strtof could round the last bit differently.
  double value = std::strtod(copy, nullptr);
  return static_cast<float>(value);
}

// One line as the cutting below left it in the buffer.
void take_line(const char* line, std::vector<Res>& out) {
  static char record[2000], serial[2000], name[2000];
  size_t len = std::strlen(line);
  record[0] = serial[0] = name[0] = '\0';
  if (std::sscanf(line, "%1999s %1999s %1999s", record, serial, name) < 1)
    return;
  if (std::strncmp(record, "ATOM", 4) != 0 || name[0] == 'H')
    return;
  int num = resnum(line, len);
  // Numbers 5, 5, 6, 5 make three residues, as a number that returns later starts anew.
  if (out.empty() || out.back().num != num)
    out.push_back(Res{num, {}});
  out.back().atoms.push_back(
      Atom{coord(line, len, 27, 38), coord(line, len, 38, 46), coord(line, len, 46, 54)});
}

}  // namespace

// Lines are cut as fgets() would cut them, and also after a CR that no
// newline follows (the line end of old Mac files).
std::vector<Res> read(FILE* in) {
  std::vector<Res> out;
  char line[2000];
  for (;;) {
    size_t n = 0;
    int c;
    while (n < sizeof line - 1 && (c = std::getc(in)) != EOF) {
      line[n++] = static_cast<char>(c);
      if (c == '\n')
        break;
      if (c == '\r') {
        // Peeks one byte, so that CR LF stays together as one line end.
        int next = std::getc(in);
        if (next != EOF)
          std::ungetc(next, in);
        if (next != '\n')
          break;
      }
    }
    // Nothing was read, so the input has ended or failed; an unterminated last line still gets
    // taken.
    if (n == 0)
      return out;
    line[n] = '\0';
    take_line(line, out);
  }
}

std::vector<Res> read(const std::string& text) {
  std::vector<Res> out;
  char line[2000];
  for (size_t pos = 0; pos < text.size();) {
    size_t n = 0;
    while (n < sizeof line - 1 && pos < text.size()) {
      line[n++] = text[pos++];
      if (line[n - 1] == '\n' ||
          (line[n - 1] == '\r' && (pos == text.size() || text[pos] != '\n')))
        break;
    }
    line[n] = '\0';
    take_line(line, out);
  }
  return out;
}

// Fewer than two residues print nothing.
void report(const std::vector<Res>& rs, FILE* out) {
  for (size_t i = 0; i < rs.size(); ++i)
    for (size_t j = i + 1; j < rs.size(); ++j)
      std::fprintf(out, "%d %d %f\n", rs[i].num, rs[j].num,
                   std::sqrt(pair_minimum(rs[i].atoms, rs[j].atoms)));
}

}  // namespace plain
