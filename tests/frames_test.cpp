// The frame runner: every frame computed as the single computation of that
// frame would be, whatever the threads and chunks; a poll that says stop
// cancels; a worker's exception reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace test_support;

struct Trajectory {
  vontral::Structure layout;
  size_t frames = 0;
  std::vector<float> xyz;  // frames x atoms x 3
};

Trajectory random_trajectory(std::mt19937& rng, size_t frames) {
  Trajectory t;
  t.layout = structure_of(random_residues(rng, Coords::protein, 30, 2));
  t.frames = frames;
  std::normal_distribution<float> jiggle(0.0f, 0.7f);
  for (size_t f = 0; f < frames; ++f)
    for (size_t a = 0; a < t.layout.atoms(); ++a)
      for (float v : {t.layout.x[a], t.layout.y[a], t.layout.z[a]})
        t.xyz.push_back(v + jiggle(rng));
  return t;
}

vontral::Structure frame_of(const Trajectory& t, size_t f) {
  vontral::Structure s = t.layout;
  const float* p = t.xyz.data() + f * s.atoms() * 3;
  for (size_t a = 0; a < s.atoms(); ++a) {
    s.x[a] = p[3 * a];
    s.y[a] = p[3 * a + 1];
    s.z[a] = p[3 * a + 2];
  }
  return s;
}

TEST(Frames, EveryFrameIsItsOwnComputation) {
  std::mt19937 rng(5);
  const Trajectory t = random_trajectory(rng, 23);
  const size_t pairs = t.layout.residues() * (t.layout.residues() - 1) / 2;
  std::vector<vontral::Box> boxes;
  for (size_t f = 0; f < t.frames; ++f)
    boxes.push_back(vontral::Box::of_cell({50.0 + f, 60, 70, 90, 90, 90}));
  // How the caller hands a chunk's frames over: all at start(), one at a
  // time after it (the workers waiting for them, one woken a frame), three
  // at a time (every waiting worker woken), or only the first half before
  // wait() (the chunk then ends there and the next starts after it).
  enum Handing { at_start, one_by_one, by_threes, half };
  for (Handing handing : {at_start, one_by_one, by_threes, half})
    for (bool with_boxes : {false, true})
      for (unsigned threads : {1u, 2u, 5u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, boxes " + std::to_string(with_boxes) +
                     ", handing " + std::to_string(handing));
        std::vector<double> got(t.frames * pairs, -1);
        vontral::FrameRunner runner(t.layout, t.frames, threads);
        std::atomic<size_t> calls{0};
        const vontral::FrameRunner::Compute compute =
            [&](size_t frame, unsigned, const vontral::Structure& s,
                const vontral::ReportOptions& o) {
              ++calls;
              vontral::pair_distances(s, std::span<double>(got.data() + frame * pairs, pairs),
                                      o);
            };
        for (size_t first = 0; first < t.frames;) {
          const size_t n = std::min(runner.chunk_frames(), t.frames - first);
          const float* xyz = t.xyz.data() + first * t.layout.atoms() * 3;
          const vontral::Box* b = with_boxes ? boxes.data() + first : nullptr;
          size_t computed = n;
          if (handing == at_start) {
            runner.start(first, n, xyz, b, {}, compute);
          } else {
            runner.start(first, n, 0, xyz, b, {}, compute);
            computed = handing == half ? std::max<size_t>(1, n / 2) : n;
            const size_t step = handing == by_threes ? 3 : 1;
            for (size_t k = step; k < computed + step; k += step) {
              if (k % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              runner.loaded(std::min(k, computed));
            }
          }
          runner.wait();
          first += computed;
        }
        EXPECT_EQ(calls, t.frames);  // each frame once: none before it was handed over
        for (size_t f = 0; f < t.frames; ++f) {
          vontral::ReportOptions o;
          if (with_boxes)
            o.box = boxes[f];
          std::vector<double> want(pairs);
          vontral::pair_distances(frame_of(t, f), want, o);
          ASSERT_EQ(0, std::memcmp(want.data(), got.data() + f * pairs, pairs * sizeof(double)))
              << "frame " << f;
        }
      }
}

TEST(Frames, PollStopsAndWorkerErrorsReachTheCaller) {
  std::mt19937 rng(6);
  const Trajectory t = random_trajectory(rng, 8);
  {
    vontral::FrameRunner runner(t.layout, t.frames, 3);
    std::atomic<bool> release{false};
    runner.start(0, t.frames, t.xyz.data(), nullptr, {},
                 [&](size_t, unsigned, const vontral::Structure&, const vontral::ReportOptions& o) {
                   // Long work that looks at the runner's cancel, as the library's does.
                   while (!release && !(o.cancel && o.cancel->load()))
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 });
    int polls = 0;
    EXPECT_THROW(runner.wait([&] { return ++polls < 3; }), vontral::Cancelled);
    EXPECT_GE(polls, 3);
    release = true;
  }
  for (bool stopped : {false, true}) {
    // Workers waiting for frames never handed over: wait() ends the chunk
    // at the frames handed over, stop() sooner still.
    vontral::FrameRunner runner(t.layout, t.frames, 3);
    std::atomic<size_t> done{0};
    runner.start(0, t.frames, 0, t.xyz.data(), nullptr, {},
                 [&](size_t, unsigned, const vontral::Structure&, const vontral::ReportOptions&) {
                   ++done;
                 });
    runner.loaded(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(runner.idle());
    if (stopped) {
      runner.stop();
      EXPECT_LE(done, 1u);
    } else {
      runner.wait();
      EXPECT_EQ(done, 1u);
    }
    EXPECT_TRUE(runner.idle());
  }
  {
    vontral::FrameRunner runner(t.layout, t.frames, 3);
    runner.start(0, t.frames, t.xyz.data(), nullptr, {},
                 [&](size_t frame, unsigned, const vontral::Structure&,
                     const vontral::ReportOptions&) {
                   if (frame == 5)
                     throw std::runtime_error("frame 5 is bad");
                 });
    try {
      runner.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "frame 5 is bad");
    }
    // The runner takes the next chunk after a failed one.
    std::atomic<size_t> done{0};
    runner.start(0, t.frames, t.xyz.data(), nullptr, {},
                 [&](size_t, unsigned, const vontral::Structure&, const vontral::ReportOptions&) {
                   ++done;
                 });
    runner.wait();
    EXPECT_EQ(done, t.frames);
  }
}

}  // namespace
