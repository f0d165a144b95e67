// What becomes of the pairs (engine.hpp): the text report, the distance
// array and the contacts, each a sink of the one pair engine.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine.hpp"
#include "report.hpp"
#include "text.hpp"

namespace vontral {
namespace detail {
namespace {

// A growable text buffer that always has room for one more line at `end`.
struct Text {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* end = nullptr;

  void reserve(size_t want) {
    want = std::max(want, 4 * kLineMax);
    if (capacity < want) {
      data = std::make_unique_for_overwrite<char[]>(want);
      capacity = want;
    }
    end = data.get();
  }
  void clear() { end = data.get(); }
  size_t size() const { return end - data.get(); }
  char* limit() const { return data.get() + capacity - kLineMax; }
  void grow() {
    size_t used = size(), want = 2 * capacity;
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    capacity = want;
    end = data.get() + used;
  }
  bool write(FILE* out) {
    const size_t len = size();
    clear();
    return len == 0 || std::fwrite(data.get(), 1, len, out) == len;
  }
};

// The threads for a run's labels: about 20 ns a label on one.
unsigned label_threads(const Run& run) {
  return run.engine.exact_threads ? std::max(1u, run.threads)
                                  : threads_for(double(run.res.residues()) * 20.0, run.threads);
}

// The report's lines: "LABEL LABEL DISTANCE", and the closest atoms.
class TextSink {
public:
  using Slot = Text;
  // Units of several threads hold at most this many lines, so that a ring
  // of them holds little memory.
  static constexpr size_t kMaxLines = 8192;

  TextSink(const Run& run, const ReportOptions& options, FILE* out)
      : run_(run), out_(out),
        labels_(labels_of(run.res, options.by_chain, options.residue_names, label_threads(run),
                          &run.workers)) {
    if (!options.line_prefix.empty()) {
      first_labels_.reserve(labels_.size());
      for (const Label& l : labels_)
        first_labels_.push_back(with_prefix(options.line_prefix, l));
    }
    first_ = first_labels_.empty() ? labels_.data() : first_labels_.data();
    size_t label_max = 0;
    for (const Label& l : labels_)
      label_max = std::max(label_max, l.len);
    for (const Label& l : first_labels_)
      label_max = std::max(label_max, l.len);
    // Two labels, 13 characters of distance (every distance is at most the
    // square root of 1e11), the closest atoms and the newline.
    line_bytes_ = 2 * label_max + 14 + (run.closest ? 2 * kAtomFieldMax : 0);
  }

  size_t ring(unsigned threads, size_t max_lines) const {
    return text_ring(max_lines * line_bytes_, threads);
  }
  void open(Text& text, size_t max_lines, bool direct) {
    direct_ = direct;
    text.reserve(text_room(max_lines * line_bytes_, direct, run_.cut()));
  }
  void begin(Text& text) {
    if (!direct_)
      text.clear();
  }
  void pair(Text& text, size_t i, size_t j, float m, double d) {
    char* p = put_line(text.end, first_[i], labels_[j], d);
    if (closest_)
      p = put_closest(p, i, j, m);
    text.end = p;
    if (p >= text.limit())
      full(text);
  }
  void row(Text& text, size_t i, size_t j0, size_t j1, const float* m) {
    const Label& a = first_[i];
    char* p = text.end;
    char* limit = text.limit();
    for (size_t j = j0; j < j1; ++j) {
      p = put_line(p, a, labels_[j], distance(m[j - j0]));
      if (closest_)
        p = put_closest(p, i, j, m[j - j0]);
      if (p >= limit) {
        text.end = p;
        full(text);
        p = text.end;
        limit = text.limit();
      }
    }
    text.end = p;
  }
  bool end(Text& text) { return !failed_ && text.write(out_); }
  bool stopped() const { return failed_; }

private:
  // A unit's text has grown, or the direct buffer is full: written out.
  void full(Text& text) {
    if (!direct_)
      text.grow();
    else if (!failed_)
      failed_ = !text.write(out_);
    else
      text.clear();
  }
  // Replaces the newline that ends a line at p with the closest atoms of
  // (i, j) and a newline.
  char* put_closest(char* p, size_t i, size_t j, float m) const {
    auto [a, b] = run_.closest_pair(i, j, m);
    --p;
    for (uint32_t atom : {a, b})
      p = atom == UINT32_MAX
              ? put_atom_field(p, {}, 0)
              : put_atom_field(p, run_.res.atom_names[atom].view(), run_.res.serials[atom]);
    *p++ = '\n';
    return p;
  }

  const Run& run_;
  FILE* out_;
  UninitVector<Label> labels_;
  std::vector<Label> first_labels_;  // of the first residue of a line, where they differ
  const Label* first_;
  size_t line_bytes_ = 0;
  const bool closest_ = run_.closest;
  bool direct_ = false, failed_ = false;
};

// The distances in report order, each in its place.
class DistanceSink {
public:
  struct Slot {};
  static constexpr size_t kMaxLines = SIZE_MAX;

  DistanceSink(size_t n, double* out) : n_(n), out_(out) {}
  size_t ring(unsigned threads, size_t) const { return 16 * size_t(threads); }
  void open(Slot&, size_t, bool) {}
  void begin(Slot&) {}
  void pair(Slot&, size_t i, size_t j, float, double d) { row_of(i)[j - i - 1] = d; }
  void row(Slot&, size_t i, size_t j0, size_t j1, const float* m) {
    double* out = row_of(i) - i - 1;
    for (size_t j = j0; j < j1; ++j)
      out[j] = distance(m[j - j0]);
  }
  bool end(Slot&) { return true; }
  bool stopped() const { return false; }

private:
  double* row_of(size_t i) const { return out_ + (i * n_ - i * (i + 1) / 2); }  // pairs before row i
  size_t n_;
  double* out_;
};

// The distances of two groups as the |A| x |B| matrix: each pair in the
// one or two places of its residues, a residue against itself 0.
class GroupDistanceSink {
public:
  struct Slot {};
  static constexpr size_t kMaxLines = SIZE_MAX;

  GroupDistanceSink(const std::vector<uint8_t>& mask, std::span<double> out) : out_(out) {
    for (size_t r = 0; r < mask.size(); ++r) {
      in_a_.push_back((mask[r] & 1) ? a_++ : kNone);
      in_b_.push_back((mask[r] & 2) ? b_++ : kNone);
    }
  }
  size_t size() const { return a_ * b_; }
  void clear_self() {
    for (size_t r = 0; r < in_a_.size(); ++r)
      if (in_a_[r] != kNone && in_b_[r] != kNone)
        out_[in_a_[r] * b_ + in_b_[r]] = 0;
  }
  size_t ring(unsigned threads, size_t) const { return 16 * size_t(threads); }
  void open(Slot&, size_t, bool) {}
  void begin(Slot&) {}
  void pair(Slot&, size_t i, size_t j, float, double d) {
    if (in_a_[i] != kNone && in_b_[j] != kNone)
      out_[in_a_[i] * b_ + in_b_[j]] = d;
    if (in_a_[j] != kNone && in_b_[i] != kNone)
      out_[in_a_[j] * b_ + in_b_[i]] = d;
  }
  bool end(Slot&) { return true; }
  bool stopped() const { return false; }

private:
  static constexpr size_t kNone = SIZE_MAX;
  std::span<double> out_;
  std::vector<size_t> in_a_, in_b_;  // each residue's place in A and in B
  size_t a_ = 0, b_ = 0;
};

// The pairs that pass, in report order.
class ContactSink {
public:
  using Slot = Contacts;
  static constexpr size_t kMaxLines = SIZE_MAX;

  ContactSink(const Run& run, Contacts& found) : run_(run), found_(found) {}
  size_t ring(unsigned threads, size_t) const { return 16 * size_t(threads); }
  void open(Contacts&, size_t, bool) {}
  void begin(Contacts& c) {
    for (auto* v : {&c.i, &c.j, &c.atom_i, &c.atom_j})
      v->clear();
    c.distance.clear();
  }
  void pair(Contacts& c, size_t i, size_t j, float m, double d) {
    c.i.push_back(uint32_t(i));
    c.j.push_back(uint32_t(j));
    c.distance.push_back(d);
    if (run_.closest) {
      auto [a, b] = run_.closest_pair(i, j, m);
      c.atom_i.push_back(a);
      c.atom_j.push_back(b);
    }
  }
  bool end(Contacts& c) {
    for (auto [to, from] : {std::pair{&found_.i, &c.i}, {&found_.j, &c.j},
                            {&found_.atom_i, &c.atom_i}, {&found_.atom_j, &c.atom_j}})
      to->insert(to->end(), from->begin(), from->end());
    found_.distance.insert(found_.distance.end(), c.distance.begin(), c.distance.end());
    return true;
  }
  bool stopped() const { return false; }

private:
  const Run& run_;
  Contacts& found_;
};

}  // namespace

bool write_report(const Structure& res, FILE* out, const ReportOptions& options,
                  const Engine& engine) {
  const Run run(res, options, engine, Computation::report);
  TextSink sink(run, options, out);
  return run_pairs(run, sink) && !sink.stopped();
}

void write_distances(const Structure& res, std::span<double> out, const ReportOptions& options,
                     const Engine& engine) {
  if (!options.groups.empty() || !options.between.empty()) {
    const Run run(res, options, engine, Computation::distances);
    GroupDistanceSink sink(run.groups.mask(), out);
    if (out.size() != sink.size())
      throw std::invalid_argument("pair_distances: the output of two groups must hold |A| x |B| "
                                  "distances");
    sink.clear_self();
    run_pairs(run, sink);
    return;
  }
  const size_t n = res.residues();
  if (out.size() != (n < 2 ? 0 : n * (n - 1) / 2))
    throw std::invalid_argument("pair_distances: the output must hold n(n-1)/2 distances");
  const Run run(res, options, engine, Computation::distances);
  DistanceSink sink(n, out.data());
  run_pairs(run, sink);
}

Contacts find_contacts(const Structure& res, const ReportOptions& options, const Engine& engine) {
  const Run run(res, options, engine, Computation::contacts);
  Contacts found;
  ContactSink sink(run, found);
  run_pairs(run, sink);
  return found;
}

}  // namespace detail

bool print_pair_distances(const Structure& res, FILE* out, const ReportOptions& options) {
  return detail::write_report(res, out, options, detail::Engine{});
}

void pair_distances(const Structure& res, std::span<double> out, const ReportOptions& options) {
  detail::write_distances(res, out, options, detail::Engine{});
}

Contacts contacts(const Structure& res, const ReportOptions& options) {
  return detail::find_contacts(res, options, detail::Engine{});
}

}  // namespace vontral
