// The fraction of native contacts: the reference's contacts found once,
// then each frame's distances of those pairs alone taken from the pair
// engine (a sink that keeps the native pairs and drops the rest), and Q
// summed over them in report order, so that it does not depend on how the
// work was cut.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine.hpp"

namespace vontral {

struct NativeContacts::Data {
  Contacts native;
  NativeOptions method;
  ReportOptions reference_options;
  size_t residues = 0;
  // The native pairs of row i are native[row[i], row[i + 1]), by j.
  std::vector<size_t> row;
  // hard_cut: every pair a frame can form is closer than this (exact rule).
  double reach = 0;
};

namespace detail {
namespace {

// Each native pair's distance in a frame, where the engine gives one (every
// pair without a cutoff, the pairs within it with one); the others stay
// infinite.
class NativeSink {
public:
  struct Slot {};
  static constexpr size_t kMaxLines = SIZE_MAX;

  // The native pairs' j, row by row: those of row i are js[row[i], row[i + 1]).
  NativeSink(const std::vector<uint32_t>& js, const std::vector<size_t>& row, double* out)
      : js_(js), row_(row), out_(out) {}
  size_t ring(unsigned threads, size_t) const { return 16 * size_t(threads); }
  void open(Slot&, size_t, bool) {}
  void begin(Slot&) {}
  void pair(Slot&, size_t i, size_t j, float, double d) {
    const size_t k = find(i, j);
    if (k != SIZE_MAX)
      out_[k] = d;
  }
  void row(Slot&, size_t i, size_t j0, size_t j1, const float* m) {
    auto first = js_.begin() + static_cast<ptrdiff_t>(row_[i]);
    auto last = js_.begin() + static_cast<ptrdiff_t>(row_[i + 1]);
    for (auto it = std::lower_bound(first, last, uint32_t(j0)); it != last && *it < j1; ++it)
      out_[it - js_.begin()] = distance(m[*it - j0]);
  }
  bool end(Slot&) { return true; }
  bool stopped() const { return false; }

private:
  size_t find(size_t i, size_t j) const {
    auto first = js_.begin() + static_cast<ptrdiff_t>(row_[i]);
    auto last = js_.begin() + static_cast<ptrdiff_t>(row_[i + 1]);
    auto it = std::lower_bound(first, last, uint32_t(j));
    return it != last && *it == j ? size_t(it - js_.begin()) : SIZE_MAX;
  }

  const std::vector<uint32_t>& js_;
  const std::vector<size_t>& row_;
  double* out_;
};

}  // namespace
}  // namespace detail

NativeContacts::NativeContacts(const Structure& reference, const ReportOptions& options,
                               const NativeOptions& native)
    : data_(std::make_unique<Data>()) {
  if (!std::isfinite(native.beta) || !std::isfinite(native.lambda_constant))
    throw std::invalid_argument("vontral: beta and lambda_constant must be finite");
  Data& d = *data_;
  d.method = native;
  d.reference_options = options;
  ReportOptions o = options;
  o.closest_atoms = false;
  d.native = contacts(reference, o);
  d.residues = reference.residues();
  d.row.assign(d.residues + 1, 0);
  for (uint32_t i : d.native.i)
    ++d.row[i + 1];
  for (size_t r = 0; r < d.residues; ++r)
    d.row[r + 1] += d.row[r];
  double largest = 0;
  for (double d0 : d.native.distance)
    largest = std::max(largest, d0);
  d.reach = std::nextafter(largest, std::numeric_limits<double>::infinity());
}

NativeContacts::~NativeContacts() = default;
NativeContacts::NativeContacts(NativeContacts&&) noexcept = default;
NativeContacts& NativeContacts::operator=(NativeContacts&&) noexcept = default;

const Contacts& NativeContacts::native() const { return data_->native; }
size_t NativeContacts::residues() const { return data_->residues; }

double NativeContacts::fraction(const Structure& frame, const ReportOptions& options) const {
  const Data& data = *data_;
  if (frame.residues() != data.residues)
    throw std::invalid_argument("vontral: the frame has " + std::to_string(frame.residues()) +
                                " residues, the reference " + std::to_string(data.residues));
  const size_t n = data.native.distance.size();
  if (n == 0)
    return std::numeric_limits<double>::quiet_NaN();
  // The frame's run: its box, threads and cancel, no filter (the native
  // pairs passed them in the reference); a cutoff where the method needs
  // only the pairs within one.
  ReportOptions o;
  o.threads = options.threads;
  o.cancel = options.cancel;
  o.box = options.box;
  o.box_from_cell = options.box_from_cell;
  const NativeMethod method = data.method.method;
  Computation computation = Computation::distances;
  if (method == NativeMethod::hard_cut) {
    o.cutoff = data.reach;
    o.cutoff_rule = CutoffRule::exact;
    computation = Computation::contacts;
  } else if (method == NativeMethod::radius_cut) {
    o.cutoff = data.reference_options.cutoff;
    o.cutoff_rule = data.reference_options.cutoff_rule;
    computation = Computation::contacts;
  }
  std::vector<double> d(n, std::numeric_limits<double>::infinity());
  {
    const detail::Run run(frame, o, detail::Engine{}, computation);
    detail::NativeSink sink(data.native.j, data.row, d.data());
    detail::run_pairs(run, sink);
  }
  double sum = 0;
  if (method == NativeMethod::soft_cut) {
    const double beta = data.method.beta, lambda = data.method.lambda_constant;
    for (size_t k = 0; k < n; ++k)
      sum += 1 / (1 + std::exp(beta * (d[k] - lambda * data.native.distance[k])));
  } else {
    size_t formed = 0;
    for (size_t k = 0; k < n; ++k)
      formed += method == NativeMethod::hard_cut ? d[k] <= data.native.distance[k]
                                                 : d[k] != std::numeric_limits<double>::infinity();
    sum = double(formed);
  }
  return sum / double(n);
}

}  // namespace vontral
