// Contact runs over frames: the pairs in contact now, each with the frame
// its run began, are merged with each frame's contacts (both in report
// order, so one pass and no search); a run that ends is kept as its start
// and length.  Memory follows the pairs in contact and the runs.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "vontral/vontral.hpp"

namespace vontral {

namespace {

uint64_t key_of(uint32_t i, uint32_t j) { return uint64_t{i} << 32 | j; }

}  // namespace

struct ContactRuns::State {
  double form = 0, stay = 0;
  uint64_t frames = 0;
  struct Open {
    uint64_t pair, start;
  };
  struct Run {
    uint64_t pair, start, length;
  };
  std::vector<Open> open, scratch;
  std::vector<Run> ended;
};

ContactRuns::ContactRuns(double form_cutoff, double break_cutoff)
    : state_(std::make_unique<State>()) {
  if (!(form_cutoff >= 0) || !(break_cutoff >= 0))
    throw std::invalid_argument("vontral: the cutoffs must be zero or more (not NaN)");
  if (break_cutoff < form_cutoff)
    throw std::invalid_argument("vontral: the cutoff a contact breaks at must be at least the "
                                "one it forms at");
  state_->form = form_cutoff;
  state_->stay = break_cutoff;
}

ContactRuns::~ContactRuns() = default;
ContactRuns::ContactRuns(ContactRuns&&) noexcept = default;
ContactRuns& ContactRuns::operator=(ContactRuns&&) noexcept = default;

double ContactRuns::search_cutoff() const { return state_->stay; }
uint64_t ContactRuns::frames() const { return state_->frames; }

void ContactRuns::add(const Contacts& c) {
  State& s = *state_;
  const uint64_t t = s.frames++;
  s.scratch.clear();
  size_t a = 0, b = 0;
  const size_t n = c.i.size();
  while (a < s.open.size() || b < n) {
    const uint64_t pair = b < n ? key_of(c.i[b], c.j[b]) : UINT64_MAX;
    if (a < s.open.size() && (b == n || s.open[a].pair < pair)) {
      // In contact until the frame before: its distance now is at least
      // the cutoff it breaks at.
      s.ended.push_back({s.open[a].pair, s.open[a].start, t - s.open[a].start});
      ++a;
    } else if (a < s.open.size() && s.open[a].pair == pair) {
      s.scratch.push_back(s.open[a]);  // below the cutoff it breaks at: stays
      ++a, ++b;
    } else {
      if (c.distance[b] < s.form)
        s.scratch.push_back({pair, t});
      ++b;
    }
  }
  std::swap(s.open, s.scratch);
}

ContactRunList ContactRuns::runs() const {
  const State& s = *state_;
  std::vector<State::Run> all = s.ended;
  for (const State::Open& o : s.open)
    all.push_back({o.pair, o.start, s.frames - o.start});
  std::sort(all.begin(), all.end(), [](const State::Run& x, const State::Run& y) {
    return std::tie(x.pair, x.start) < std::tie(y.pair, y.start);
  });
  ContactRunList out;
  for (auto* v : {&out.i, &out.j})
    v->reserve(all.size());
  for (auto* v : {&out.start, &out.length})
    v->reserve(all.size());
  for (const State::Run& r : all) {
    out.i.push_back(uint32_t(r.pair >> 32));
    out.j.push_back(uint32_t(r.pair & 0xffffffffu));
    out.start.push_back(r.start);
    out.length.push_back(r.length);
  }
  return out;
}

}  // namespace vontral
