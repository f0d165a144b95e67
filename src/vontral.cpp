// vontral: the shortest distance between every pair of residues of a PDB
// structure, measured between their heavy atoms.
//
//   vontral <pdb file>
//
// The input phase reads the ATOM records of the file into residues; the report
// phase prints "%d %d %f" for every residue pair.  Both phases are written for
// speed, but every printed digit is the one of the plain definition:
// single-precision coordinates and squared distances, a double-precision
// square root and printf's rounding.

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#if defined(__FAST_MATH__)
#error "vontral prints IEEE single-precision results: build it without -ffast-math"
#endif
#if FLT_EVAL_METHOD != 0
#error "vontral needs float arithmetic evaluated in float (use SSE, not x87)"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF  // g++ ignores the pragma: it is given -ffp-contract=off
#endif

struct Coor3f {
  float x, y, z;
};

struct Residue {
  int num;                     // residue number as read
  std::vector<Coor3f> coords;  // heavy atoms in file order, never empty
};

std::vector<Residue> res;  // the run's residues in file order

namespace {

// ---------------------------------------------------------------------------
// Input: ATOM records of a PDB file.
//
// The file is read as fgets() into a 2000-byte buffer would read it: pieces of
// at most 1999 bytes, each ending after a newline, at the 1999th byte of a
// longer line, or at the end of the file.  Every piece is a line of its own.
// A line's content ends at its first zero byte, as a C string does.  All
// fields are taken from the current line only: one that starts at or beyond
// its end is absent.

constexpr size_t kPieceMax = 1999;

// C-locale white space, as isspace() and the scanf family see it.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The next white-space-delimited token at or after `pos`; empty if none.
std::string_view next_token(std::string_view line, size_t& pos) {
  while (pos < line.size() && is_space(line[pos]))
    ++pos;
  size_t start = pos;
  while (pos < line.size() && !is_space(line[pos]))
    ++pos;
  return line.substr(start, pos - start);
}

// Columns 1-16: the record name is the first token, then any token (the atom
// serial number: decimal, hybrid-36, hexadecimal or "*****" in large files),
// then the atom name.  Kept: ATOM records whose atom name does not start
// with H.  A missing atom name passes.
bool is_heavy_atom_record(std::string_view line) {
  size_t pos = 0;
  std::string_view record = next_token(line, pos);
  if (record.size() < 4 || std::memcmp(record.data(), "ATOM", 4) != 0)
    return false;
  next_token(line, pos);  // serial number, discarded
  std::string_view name = next_token(line, pos);
  return name.empty() || name[0] != 'H';
}

// Residue numbers above 9999 are written as four hybrid-36 characters:
// "9999" is followed by "A000" ... "ZZZZ", then "a000" ... "zzzz".
bool read_hybrid36_resnum(const char* f, int& num) {
  bool upper = f[0] >= 'A' && f[0] <= 'Z';
  bool lower = f[0] >= 'a' && f[0] <= 'z';
  if (!upper && !lower)
    return false;
  char letter0 = upper ? 'A' : 'a';
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    char c = f[k];
    int digit;
    if (is_digit(c))
      digit = c - '0';
    else if (c >= letter0 && c <= letter0 + 25)
      digit = c - letter0 + 10;
    else
      return false;
    value = value * 36 + digit;
  }
  constexpr int k36_3 = 36 * 36 * 36;
  num = upper ? value - 10 * k36_3 + 10000 : value + 16 * k36_3 + 10000;
  return true;
}

// Columns 23-27 (offset 22): the residue number, insertion code included.
// Blanks are skipped within the field; from the first other character the
// number is read as strtol() reads it (sign, digits while they last, the
// value saturating at the range of a 64-bit long) and its low 32 bits kept.
int read_resnum(std::string_view line) {
  constexpr size_t kStart = 22, kEnd = 27;
  int num;
  if (line.size() >= kStart + 4 && read_hybrid36_resnum(line.data() + kStart, num))
    return num;
  size_t i = kStart;
  while (i < kEnd && i < line.size() && is_space(line[i]))
    ++i;
  if (i >= kEnd || i >= line.size())
    return 0;
  bool negative = line[i] == '-';
  if (line[i] == '-' || line[i] == '+')
    ++i;
  constexpr uint64_t kMagnitudeMax = uint64_t(1) << 63;  // |LONG_MIN|
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; i < line.size() && is_digit(line[i]); ++i) {
    unsigned digit = line[i] - '0';
    if (magnitude > (kMagnitudeMax - digit) / 10)
      saturated = true;
    else
      magnitude = magnitude * 10 + digit;
  }
  uint64_t value;  // the long that strtol() returns, as its two's complement bits
  if (negative)
    value = saturated ? kMagnitudeMax : 0 - magnitude;
  else
    value = saturated || magnitude >= kMagnitudeMax ? kMagnitudeMax - 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Exact powers of ten: every one of them is a double.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,
                             1e6, 1e7, 1e8, 1e9, 1e10, 1e11};

// The exact reading of a number that is not a plain decimal, given its sign
// and the text after it: strtod()'s grammar (exponents, "0x" hexadecimal,
// inf, infinity, nan, nan(...)), longest prefix, no number giving 0, with
// std::from_chars doing the correctly rounded conversion, so no locale is
// consulted.
double read_number_exact(bool negative, std::string_view rest) {
  const char* p = rest.data();
  const char* end = p + rest.size();
  if (p == end || *p == '-' || *p == '+')  // from_chars would take a second sign
    return 0.0;
  bool hex = end - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x';
  if (hex && !(is_hex_digit(p[2]) || (p[2] == '.' && end - p > 3 && is_hex_digit(p[3]))))
    return negative ? -0.0 : 0.0;  // "0x" without hexadecimal digits: strtod reads the "0"
  double value = 0.0;
  auto [stop, ec] = hex ? std::from_chars(p + 2, end, value, std::chars_format::hex)
                        : std::from_chars(p, end, value);
  if (ec == std::errc::invalid_argument)
    return 0.0;  // no number at all
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives HUGE_VAL; underflow a value far below the float range.
    std::string_view digits(p, stop - p);
    size_t e = digits.find_first_of(hex ? "pP" : "eE");
    bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -value : value;
}

// A coordinate field, read as strtod() reads a string holding just that
// field, converted to the nearest double and then to the nearest float.
float read_coord(std::string_view line, size_t start, size_t end) {
  if (start >= line.size())
    return 0.0f;
  std::string_view field = line.substr(start, std::min(end, line.size()) - start);
  size_t i = 0;
  while (i < field.size() && is_space(field[i]))
    ++i;
  bool negative = i < field.size() && field[i] == '-';
  if (i < field.size() && (field[i] == '-' || field[i] == '+'))
    ++i;
  const size_t number = i;
  // Fast path for the usual "  -12.345": at most 11 digits, so the mantissa
  // and the power of ten are exact doubles and one division rounds correctly.
  uint64_t mantissa = 0;
  int digits = 0, decimals = 0;
  for (; i < field.size() && is_digit(field[i]); ++i, ++digits)
    mantissa = mantissa * 10 + (field[i] - '0');
  if (i < field.size() && field[i] == '.')
    for (++i; i < field.size() && is_digit(field[i]); ++i, ++digits, ++decimals)
      mantissa = mantissa * 10 + (field[i] - '0');
  bool plain = digits > 0 && (i == field.size() || ((field[i] | 0x20) != 'e' &&
                                                     (field[i] | 0x20) != 'x'));
  if (!plain)
    return static_cast<float>(read_number_exact(negative, field.substr(number)));
  double value = static_cast<double>(mantissa) / kPow10[decimals];
  return static_cast<float>(negative ? -value : value);
}

// One line of the file: keep it if it is an ATOM record of a heavy atom.
void read_line(std::string_view line) {
  if (!is_heavy_atom_record(line))
    return;
  int num = read_resnum(line);
  if (res.empty() || res.back().num != num)
    res.push_back(Residue{num, {}});
  // x: columns 28-38 (its conversion starts in the blanks before column 31),
  // y: columns 39-46, z: columns 47-54.
  res.back().coords.push_back(Coor3f{read_coord(line, 27, 38),
                                     read_coord(line, 38, 46),
                                     read_coord(line, 46, 54)});
}

}  // namespace

// Reads the stream to its end (or its first read error, left in ferror())
// and appends its residues to `res`.
void read_residues(FILE* in) {
  constexpr size_t kBufSize = size_t(1) << 20;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  size_t begin = 0, end = 0;
  bool at_end = false;
  for (;;) {
    const char* piece = buf.get() + begin;
    size_t avail = end - begin;
    size_t len;
    if (auto nl = static_cast<const char*>(std::memchr(piece, '\n', std::min(avail, kPieceMax))))
      len = nl - piece + 1;
    else if (avail >= kPieceMax || (at_end && avail > 0))
      len = std::min(avail, kPieceMax);
    else if (at_end)
      break;
    else {  // the piece may go on past the data read so far: read more
      std::memmove(buf.get(), piece, avail);
      begin = 0;
      end = avail;
      size_t got = std::fread(buf.get() + end, 1, kBufSize - end, in);
      end += got;
      at_end = got == 0;
      continue;
    }
    if (auto nul = static_cast<const char*>(std::memchr(piece, '\0', len)))
      read_line(std::string_view(piece, nul - piece));
    else
      read_line(std::string_view(piece, len));
    begin += len;
  }
}

namespace {

// ---------------------------------------------------------------------------
// Report: the minimum squared distance of every residue pair.
//
// The squared distance of two atoms is (dx*dx + dy*dy) + dz*dz in float, and
// the minimum of a pair starts at the double 1e11 and takes a value s only if
// s < m, so a NaN never enters it.  Over floats that is: the smallest non-NaN
// s, if it is below 1e11, else 1e11.  The kernels below keep a float minimum
// that starts at +inf and is updated as m = s < m ? s : m; since the minimum
// of a set does not depend on the order it is taken in, any grouping of the
// atom pairs gives the same result, and `to_pair_minimum` maps it to m.

inline float dist2(float ax, float ay, float az, float bx, float by, float bz) {
  float dx = ax - bx, dy = ay - by, dz = az - bz;
  return (dx * dx + dy * dy) + dz * dz;
}

inline double to_pair_minimum(float m) { return m < 1e11 ? double(m) : 1e11; }

// All atoms as three coordinate arrays, residue r holding [start[r], start[r+1]).
struct AtomArrays {
  std::vector<float> x, y, z;
  std::vector<size_t> start;
};

AtomArrays to_arrays(const std::vector<Residue>& residues) {
  AtomArrays atoms;
  size_t n = 0;
  for (const Residue& r : residues)
    n += r.coords.size();
  atoms.x.reserve(n);
  atoms.y.reserve(n);
  atoms.z.reserve(n);
  atoms.start.reserve(residues.size() + 1);
  for (const Residue& r : residues) {
    atoms.start.push_back(atoms.x.size());
    for (const Coor3f& c : r.coords) {
      atoms.x.push_back(c.x);
      atoms.y.push_back(c.y);
      atoms.z.push_back(c.z);
    }
  }
  atoms.start.push_back(n);
  return atoms;
}

// A pair kernel takes residue i and computes, for every later residue j,
// residue_mins[j] = the float minimum over the atom pairs of i and j.  It
// works in two steps: a sweep over all atoms b after residue i, taking
// atom_mins[b - start[i+1]] = the minimum over the atoms a of i, then a
// reduction of atom_mins over the atoms of each j.  atom_mins holds the atom
// count plus kWindow floats.
using PairKernel = void (*)(const AtomArrays& atoms, size_t i, float* atom_mins,
                            float* residue_mins);

constexpr size_t kWindow = 16;  // the reduction reads atom minima 16 at a time

void sweep_scalar(const float* x, const float* y, const float* z, size_t a0, size_t a1,
                  size_t b0, size_t b1, float* mins) {
  for (size_t b = b0; b < b1; ++b) {
    float m = INFINITY;
    for (size_t a = a0; a < a1; ++a) {
      float s = dist2(x[a], y[a], z[a], x[b], y[b], z[b]);
      m = s < m ? s : m;
    }
    mins[b - b0] = m;
  }
}

void reduce_scalar(const AtomArrays& atoms, size_t i, const float* atom_mins,
                   float* residue_mins) {
  const size_t* start = atoms.start.data();
  const size_t n = atoms.start.size() - 1, b0 = start[i + 1];
  for (size_t j = i + 1; j < n; ++j) {
    float m = INFINITY;
    for (size_t b = start[j]; b < start[j + 1]; ++b)
      m = atom_mins[b - b0] < m ? atom_mins[b - b0] : m;
    residue_mins[j] = m;
  }
}

// The plain path, for processors without a vector kernel here (and the tests).
[[maybe_unused]] void pairs_scalar(const AtomArrays& atoms, size_t i, float* atom_mins,
                                   float* residue_mins) {
  const size_t* start = atoms.start.data();
  sweep_scalar(atoms.x.data(), atoms.y.data(), atoms.z.data(), start[i], start[i + 1],
               start[i + 1], atoms.x.size(), atom_mins);
  reduce_scalar(atoms, i, atom_mins, residue_mins);
}

// The vector versions are written with the compiler's vector types and
// always inlined into the wrappers below, so that each wrapper's target
// decides the instructions (SSE2, AVX2, AVX-512, or NEON elsewhere).  The
// element-wise expressions are those of dist2, and s < m ? s : m is exactly
// what minps computes.

// The sweep with W atoms b to a vector, U vectors at a time so that each
// broadcast atom a serves U vectors.
template <int W, int U>
[[gnu::always_inline]] inline void sweep_vector(const float* x, const float* y,
                                                const float* z, size_t a0, size_t a1,
                                                size_t b0, size_t b1, float* mins) {
  typedef float V __attribute__((vector_size(4 * W)));
  size_t b = b0;
  for (; b + U * W <= b1; b += U * W) {
    V bx[U], by[U], bz[U], m[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) {
      std::memcpy(&bx[u], x + b + u * W, sizeof(V));
      std::memcpy(&by[u], y + b + u * W, sizeof(V));
      std::memcpy(&bz[u], z + b + u * W, sizeof(V));
      m[u] = V{} + INFINITY;
    }
    for (size_t a = a0; a < a1; ++a) {
      V ax = x[a] - V{}, ay = y[a] - V{}, az = z[a] - V{};  // broadcasts: x - 0 is x
#pragma GCC unroll 16
      for (int u = 0; u < U; ++u) {
        V dx = ax - bx[u], dy = ay - by[u], dz = az - bz[u];
        V s = (dx * dx + dy * dy) + dz * dz;
        m[u] = s < m[u] ? s : m[u];
      }
    }
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u)
      std::memcpy(mins + (b - b0) + u * W, &m[u], sizeof(V));
  }
  sweep_scalar(x, y, z, a0, a1, b, b1, mins + (b - b0));
}

// W floats (or W 32-bit masks) as one vector.
template <int W> struct Vec {
  typedef float F __attribute__((vector_size(4 * W)));
  typedef int32_t I __attribute__((vector_size(4 * W)));
};

// The smallest lane, by halves.
template <int W>
[[gnu::always_inline]] inline float min_lane(const typename Vec<W>::F& v) {
  if constexpr (W == 2) {
    return v[0] < v[1] ? v[0] : v[1];
  } else {
    typename Vec<W / 2>::F lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    typename Vec<W / 2>::F m = lo < hi ? lo : hi;
    return min_lane<W / 2>(m);
  }
}

// The reduction, a window of kWindow atom minima at a time in vectors of W,
// lanes beyond the residue masked to +inf: no loop per atom, so no branch
// that depends on the residue's size (larger residues take more windows).
template <int W>
[[gnu::always_inline]] inline void reduce_windows(const AtomArrays& atoms, size_t i,
                                                  const float* atom_mins,
                                                  float* residue_mins) {
  typedef typename Vec<W>::F V;
  typename Vec<W>::I lane;
  for (int k = 0; k < W; ++k)
    lane[k] = k;
  const V inf = V{} + INFINITY;
  const size_t* start = atoms.start.data();
  const size_t n = atoms.start.size() - 1, b0 = start[i + 1];
  for (size_t j = i + 1; j < n; ++j) {
    const float* p = atom_mins + (start[j] - b0);
    V m = inf;
    for (size_t left = start[j + 1] - start[j];; left -= kWindow, p += kWindow) {
      const int32_t count = int32_t(std::min(left, kWindow));
#pragma GCC unroll 16
      for (size_t k = 0; k < kWindow; k += W) {
        V v;
        std::memcpy(&v, p + k, sizeof v);
        v = lane + int32_t(k) < count ? v : inf;
        m = v < m ? v : m;
      }
      if (left <= kWindow)
        break;
    }
    residue_mins[j] = min_lane<W>(m);
  }
}

template <int W, int U>
[[gnu::always_inline]] inline void pairs_vector(const AtomArrays& atoms, size_t i,
                                                float* atom_mins, float* residue_mins) {
  const size_t* start = atoms.start.data();
  sweep_vector<W, U>(atoms.x.data(), atoms.y.data(), atoms.z.data(), start[i], start[i + 1],
                  start[i + 1], atoms.x.size(), atom_mins);
  reduce_windows<W>(atoms, i, atom_mins, residue_mins);
}

#if defined(__x86_64__)
void pairs_sse2(const AtomArrays& atoms, size_t i, float* atom_mins, float* residue_mins) {
  pairs_vector<4, 2>(atoms, i, atom_mins, residue_mins);
}
[[gnu::target("avx2")]] void pairs_avx2(const AtomArrays& atoms, size_t i, float* atom_mins,
                                        float* residue_mins) {
  pairs_vector<8, 4>(atoms, i, atom_mins, residue_mins);
}
[[gnu::target("avx512f")]] void pairs_avx512(const AtomArrays& atoms, size_t i,
                                             float* atom_mins, float* residue_mins) {
  pairs_vector<16, 4>(atoms, i, atom_mins, residue_mins);
}
#elif defined(__aarch64__)
void pairs_neon(const AtomArrays& atoms, size_t i, float* atom_mins, float* residue_mins) {
  pairs_vector<4, 2>(atoms, i, atom_mins, residue_mins);
}
#endif

// The widest kernel this processor runs.
PairKernel best_kernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f"))
    return pairs_avx512;
  if (__builtin_cpu_supports("avx2"))
    return pairs_avx2;
  return pairs_sse2;
#elif defined(__aarch64__)
  return pairs_neon;
#else
  return pairs_scalar;
#endif
}

// ---------------------------------------------------------------------------
// Report lines, formatted as printf("%d %d %f\n") formats them.

// A residue number with its trailing blank, ready to copy as 16 bytes.
struct Label {
  char text[16];
  size_t len;
};

Label make_label(int num) {
  Label label{};
  char* end = std::to_chars(label.text, label.text + 15, num).ptr;
  *end++ = ' ';
  label.len = end - label.text;
  return label;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* put_two_digits(char* p, unsigned v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// Longest text of put_fixed6: a double's integer part has at most 309 digits.
constexpr size_t kFixed6Max = 1 + 309 + 1 + 6;

// d as "%f" prints it: six decimals, rounded to nearest with ties to even on
// the exact binary value.  The fast path rounds d * 1e6, whose error is below
// 0.002 for d < 1e7, so it can only be wrong within 0.002 of a tie; those
// cases, and every d outside the range, take the exact conversion.
char* put_fixed6(char* p, double d) {
  if (d >= 0 && d < 1e7 && !std::signbit(d)) {
    double scaled = d * 1e6;
    uint64_t whole = static_cast<uint64_t>(scaled);  // floor: scaled is not negative
    double frac = scaled - static_cast<double>(whole);  // exact
    if (std::fabs(frac - 0.5) > 0.01) {
      uint64_t units = whole + (frac > 0.5);
      uint32_t int_part = static_cast<uint32_t>(units / 1000000);
      uint32_t decimals = static_cast<uint32_t>(units - uint64_t(int_part) * 1000000);
      if (int_part < 10)
        *p++ = static_cast<char>('0' + int_part);
      else if (int_part < 100)
        p = put_two_digits(p, int_part);
      else
        p = std::to_chars(p, p + 8, int_part).ptr;
      *p++ = '.';
      uint32_t low4 = decimals % 10000;
      p = put_two_digits(p, decimals / 10000);
      p = put_two_digits(p, low4 / 100);
      return put_two_digits(p, low4 % 100);
    }
  }
  return std::to_chars(p, p + kFixed6Max, d, std::chars_format::fixed, 6).ptr;
}

// Longest report line: two labels, a distance and the newline.
constexpr size_t kLineMax = 2 * 16 + kFixed6Max + 1;

inline char* put_line(char* p, const Label& a, const Label& b, double d) {
  std::memcpy(p, a.text, 16);
  p += a.len;
  std::memcpy(p, b.text, 16);
  p += b.len;
  p = put_fixed6(p, d);
  *p++ = '\n';
  return p;
}

// Writes the report of `residues` to `out` in large blocks.  Stops at the
// first failed write, leaving the error in ferror(out).
void write_report(const std::vector<Residue>& residues, PairKernel kernel, FILE* out) {
  const size_t n = residues.size();
  AtomArrays atoms = to_arrays(residues);
  std::vector<Label> labels;
  labels.reserve(n);
  for (const Residue& r : residues)
    labels.push_back(make_label(r.num));
  std::vector<float> atom_mins(atoms.x.size() + kWindow), residue_mins(n);
  constexpr size_t kBufSize = size_t(1) << 20;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  char* const flush_at = buf.get() + kBufSize - kLineMax;
  char* p = buf.get();
  auto flush = [&] {
    size_t len = p - buf.get();
    p = buf.get();
    return std::fwrite(buf.get(), 1, len, out) == len;
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    kernel(atoms, i, atom_mins.data(), residue_mins.data());
    for (size_t j = i + 1; j < n; ++j) {
      p = put_line(p, labels[i], labels[j], std::sqrt(to_pair_minimum(residue_mins[j])));
      if (p >= flush_at && !flush())
        return;
    }
  }
  flush();
}

}  // namespace

// Prints "%d %d %f\n" for every pair of residues i < j: their numbers and
// the shortest distance between an atom of the one and an atom of the other.
void print_pair_distances() { write_report(res, best_kernel(), stdout); }

#ifndef VONTRAL_NO_MAIN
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
    read_residues(in);
    if (res.empty()) {
      std::fprintf(stderr, "ERROR: PDB file %s contains no residues\n", path);
      return 1;
    }
    if (std::ferror(in)) {
      std::fprintf(stderr, "ERROR: PDB file %s could not be read\n", path);
      return 1;
    }
    print_pair_distances();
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
#endif
