// Random PDB text full of awkward lines, for comparing vontral with the plain
// reference: well-formed ATOM records beside truncated, overlong and garbled
// ones, odd numbers in every field, and the line endings files come with.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>

namespace random_pdb {

class Generator {
public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::string file(int lines) {
    std::string text;
    std::string eol = pick({"\n", "\n", "\r\n"});
    for (int k = 0; k < lines; ++k) {
      text += line();
      text += chance(0.03) ? pick({"\r\n", "\n\n", "\r", ""}) : eol;
    }
    if (chance(0.3) && !text.empty())
      text.pop_back();  // no final newline
    return text;
  }

  std::string line() {
    switch (below(20)) {
    case 0:
      return pick({"REMARK   2 RESOLUTION. 1.80 ANGSTROMS.", "TER", "END", "MODEL        2",
                   "ENDMDL", "", "   ", "\t \v\f", "HEADER    PROTEIN"});
    case 1:
      return atom_line().replace(0, 6, "HETATM");
    case 2:
      return atom_line().substr(0, below(60));  // truncated anywhere
    case 3: {
      std::string blanks(below(3), ' ');  // blanks before ATOM
      return blanks + atom_line();
    }
    case 4: {  // bytes anywhere, zero bytes and long runs included
      std::string s = atom_line();
      for (int k = below(4); k > 0; --k)
        s[below(s.size())] = static_cast<char>(below(256));
      return s;
    }
    case 5: {  // long enough to be read in pieces
      std::string s = atom_line();
      size_t n = 1990 + below(30);
      return s + std::string(n, pick_char(" 9.-x"));
    }
    default:
      return atom_line();
    }
  }

  std::string atom_line() {
    // Each field drawn in its own statement, so that every compiler makes
    // the same file from a seed (the order of arguments is unspecified).
    std::string record = pick({"ATOM", "ATOM", "ATOM", "ATOMX", "ATO", "atom"});
    std::string number = serial(), name = atom_name();
    char altloc = pick_char(" AB"), chain = pick_char("AB ");
    std::string resseq = resnum();
    std::string x = coord(), y = coord(), z = coord();
    double occupancy = uniform(0, 99);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%-6s%5s %-4s%c%3s %c%5s   %8s%8s%8s  1.00 %5.2f           C",
                  record.c_str(), number.c_str(), name.c_str(), altloc, "ALA", chain,
                  resseq.c_str(), x.c_str(), y.c_str(), z.c_str(), occupancy);
    return buf;
  }

private:
  std::mt19937_64 rng_;
  int current_resnum_ = 1;

  size_t below(size_t n) { return n ? rng_() % n : 0; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  template <class T> T pick(std::initializer_list<T> xs) { return xs.begin()[below(xs.size())]; }
  std::string pick(std::initializer_list<const char*> xs) {
    return xs.begin()[below(xs.size())];
  }
  char pick_char(const char* xs) { return xs[below(std::strlen(xs))]; }

  std::string serial() {
    if (chance(0.85))
      return std::to_string(below(99999));
    return pick({"*****", "A0000", "186a0", "-1", "+7", "", "1e5"});
  }

  std::string atom_name() {
    return pick({" N  ", " CA ", " C  ", " O  ", " CB ", " H  ", " HA ", "HB2 ", "HG12", "1HB ",
                 "2HG1", " D  ", " hx ", "H", " OXT", "    "});
  }

  // Mostly runs of equal numbers, as real files have them.
  std::string resnum() {
    if (chance(0.25))
      current_resnum_ += chance(0.9) ? 1 : -1;
    char buf[32];
    switch (below(14)) {
    case 0:
      return pick({"    ", "   ", " -1 ", "  -3", "A000", "a000", "ZZZZ", "zzzz", "A00a", "+12"});
    case 1:
      std::snprintf(buf, sizeof buf, "%4d%c", current_resnum_, pick_char("ABZ"));  // insertion code
      return buf;
    case 2:
      return std::to_string(10000 + below(90000));  // five digits into column 27
    case 3:
      return pick({"99999999999999999999", "-9999999999999999999", "4294967297",
                   "2147483648"});
    default:
      std::snprintf(buf, sizeof buf, "%4d ", current_resnum_);
      return buf;
    }
  }

  std::string coord() {
    char buf[64];
    switch (below(16)) {
    case 0:
      return pick({"    nan", "    inf", "-inf", "infinity", "  0x1p3", " 1e3", "-1.5e-2",
                   "1e99", "-1e-99", "   ", "  -", "  .", "  5.", " -.5", "  1e", "0x", "nan(1)"});
    case 1:
      std::snprintf(buf, sizeof buf, "%8.3f", uniform(-99999, 99999));  // full width
      return buf;
    case 2:
      std::snprintf(buf, sizeof buf, "%8.1f", uniform(-1, 1) * 1e5);
      return buf;
    case 3:
      std::snprintf(buf, sizeof buf, "%8.3f", pick({0.0, -0.0, 7.899, 2.143, 17.772}));
      return buf;
    default:
      std::snprintf(buf, sizeof buf, "%8.3f", uniform(-40, 40));
      return buf;
    }
  }
};

}  // namespace random_pdb
