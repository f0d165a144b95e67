// The frames runner: chunks of frames of one layout computed on worker
// threads, each worker taking the next frame of the chunk from a counter and
// computing it on its own copy of the layout, while the caller's thread
// waits, polls and may load the next chunk.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "vontral/vontral.hpp"

namespace vontral {

namespace {

constexpr std::chrono::milliseconds kPollInterval(50);
constexpr double kChunkSeconds = 0.05;
constexpr size_t kMaxChunkBytes = size_t{64} << 20;

}  // namespace

struct FrameRunner::State {
  // Fixed for the run.
  size_t atoms = 0;
  unsigned inner_threads = 1;
  size_t max_chunk = 1;
  std::vector<Structure> copies;  // one a worker
  std::vector<std::thread> threads;

  // The chunk, set by start() before the workers are woken.
  const float* xyz = nullptr;
  const Box* boxes = nullptr;
  size_t first = 0;
  std::atomic<size_t> items{0};
  // The frames of the chunk loaded so far (items once all are): a worker
  // with no frame loaded to claim waits for one (on `loaded_cv`).
  std::atomic<size_t> ready{0};
  std::condition_variable loaded_cv;
  Compute compute;
  std::vector<ReportOptions> options;  // one a worker
  size_t next = 0;      // the next frame to claim (under `m`)
  unsigned waiting = 0;  // workers waiting on `loaded_cv` (under `m`)
  std::atomic<bool> cancel{false};

  std::mutex m;
  std::condition_variable wake, done;
  uint64_t generation = 0;
  unsigned busy = 0;
  bool quit = false, running = false;
  std::exception_ptr error;

  size_t chunk = 1;
  // When the chunk started and when its last worker was done: its pace is
  // that of the computation, not of the caller's loading meanwhile.
  std::chrono::steady_clock::time_point started, finished;

  void loop(unsigned w) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        wake.wait(lock, [&] { return quit || generation != seen; });
        if (quit)
          return;
        seen = generation;
      }
      for (;;) {
        // The next frame loaded, claimed under the lock: a worker that
        // finds none waits, and each frame loaded wakes one waiting worker.
        size_t k;
        {
          std::unique_lock<std::mutex> lock(m);
          auto claimable = [&] {
            const size_t r = ready.load(std::memory_order_relaxed);
            return next < r || next >= items || cancel.load(std::memory_order_relaxed);
          };
          if (!claimable()) {
            ++waiting;
            loaded_cv.wait(lock, claimable);
            --waiting;
          }
          if (cancel.load(std::memory_order_relaxed) ||
              next >= ready.load(std::memory_order_relaxed))
            break;  // every frame loaded is claimed, and no more will be; or cancelled
          k = next++;
        }
        try {
          Structure& s = copies[w];
          const float* p = xyz + k * atoms * 3;
          for (size_t a = 0; a < atoms; ++a) {
            s.x[a] = p[3 * a];
            s.y[a] = p[3 * a + 1];
            s.z[a] = p[3 * a + 2];
          }
          ReportOptions& o = options[w];
          if (boxes)
            o.box = boxes[k];
          compute(first + k, w, s, o);
        } catch (...) {
          std::lock_guard<std::mutex> lock(m);
          if (!error)
            error = std::current_exception();
          cancel = true;
          loaded_cv.notify_all();
        }
      }
      std::lock_guard<std::mutex> lock(m);
      if (--busy == 0) {
        finished = std::chrono::steady_clock::now();
        done.notify_all();
      }
    }
  }

  bool idle_within(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m);
    return done.wait_for(lock, timeout, [&] { return busy == 0; });
  }
};

FrameRunner::FrameRunner(const Structure& layout, size_t frames, unsigned threads)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  const unsigned t = threads == 0 ? available_cpus() : threads;
  const size_t workers = std::max<size_t>(1, std::min<size_t>(t, frames));
  // Fewer frames than threads: each frame gets the rest of the threads.
  st.inner_threads = static_cast<unsigned>(std::max<size_t>(1, t / workers));
  st.atoms = layout.atoms();
  st.copies.assign(workers, layout);
  st.max_chunk = std::max(workers, kMaxChunkBytes / (12 * std::max<size_t>(st.atoms, 1)));
  st.chunk = workers;
  st.threads.reserve(workers);
  try {
    for (unsigned w = 0; w < workers; ++w)
      st.threads.emplace_back([&st, w] { st.loop(w); });
  } catch (...) {  // a thread the system refused: the others leave
    {
      std::lock_guard<std::mutex> lock(st.m);
      st.quit = true;
    }
    st.wake.notify_all();
    for (std::thread& t : st.threads)
      t.join();
    throw;
  }
}

FrameRunner::~FrameRunner() {
  State& st = *state_;
  stop();
  {
    std::lock_guard<std::mutex> lock(st.m);
    st.quit = true;
  }
  st.wake.notify_all();
  for (std::thread& t : st.threads)
    t.join();
}

unsigned FrameRunner::workers() const { return static_cast<unsigned>(state_->copies.size()); }
unsigned FrameRunner::threads_per_frame() const { return state_->inner_threads; }
size_t FrameRunner::chunk_frames() const { return state_->chunk; }

void FrameRunner::start(size_t first, size_t n, const float* xyz, const Box* boxes,
                        const ReportOptions& options, Compute compute) {
  start(first, n, n, xyz, boxes, options, std::move(compute));
}

void FrameRunner::start(size_t first, size_t n, size_t ready, const float* xyz, const Box* boxes,
                        const ReportOptions& options, Compute compute) {
  State& st = *state_;
  ReportOptions o = options;
  o.threads = st.inner_threads;
  o.cancel = &st.cancel;
  o.progress = {};  // the workers' threads are not the caller's
  {
    std::lock_guard<std::mutex> lock(st.m);
    st.xyz = xyz;
    st.boxes = boxes;
    st.first = first;
    st.items = n;
    st.ready = std::min(ready, n);
    st.compute = std::move(compute);
    st.options.assign(st.copies.size(), o);
    st.next = 0;
    st.cancel = false;
    st.error = nullptr;
    st.busy = workers();
    st.running = true;
    st.started = std::chrono::steady_clock::now();
    ++st.generation;
  }
  st.wake.notify_all();
}

void FrameRunner::loaded(size_t ready) {
  State& st = *state_;
  size_t more;
  unsigned waiting;
  {
    std::lock_guard<std::mutex> lock(st.m);
    const size_t before = st.ready.load(std::memory_order_relaxed);
    if (!st.running || ready <= before)
      return;
    const size_t now = std::min<size_t>(ready, st.items);
    st.ready.store(now, std::memory_order_release);
    more = now - before;
    waiting = st.waiting;
  }
  // One waiting worker a frame: waking them all for one frame costs the
  // caller's thread, which is reading the next, a wake-up each.
  if (waiting == 0)
    return;
  if (more == 1)
    st.loaded_cv.notify_one();
  else
    st.loaded_cv.notify_all();
}

bool FrameRunner::idle() const {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.m);
  return st.busy == 0;
}

void FrameRunner::wait(const std::function<bool()>& poll) {
  State& st = *state_;
  if (!st.running)
    return;
  // The frames loaded are the chunk: those never loaded are not computed.
  {
    std::lock_guard<std::mutex> lock(st.m);
    st.items = st.ready.load(std::memory_order_relaxed);
  }
  st.loaded_cv.notify_all();
  bool cancelled = false;
  while (!st.idle_within(kPollInterval)) {
    if (!cancelled && poll && !poll()) {
      {
        std::lock_guard<std::mutex> lock(st.m);
        st.cancel = true;
      }
      st.loaded_cv.notify_all();
      cancelled = true;
    }
  }
  st.running = false;
  double seconds;
  {
    std::lock_guard<std::mutex> lock(st.m);
    seconds = std::chrono::duration<double>(st.finished - st.started).count();
  }
  if (cancelled)
    throw Cancelled();
  if (st.error)
    std::rethrow_exception(std::exchange(st.error, nullptr));
  // The next chunk: about kChunkSeconds at this chunk's pace, a round being
  // one frame a worker (a chunk of fewer frames than workers took a round).
  const size_t workers = st.copies.size();
  if (st.items > 0 && seconds > 0) {
    const size_t done = (st.items + workers - 1) / workers;
    const double wanted = kChunkSeconds / seconds * static_cast<double>(done);
    const size_t rounds = std::max<size_t>(1, static_cast<size_t>(std::min(wanted, 1e6)));
    st.chunk = std::min(st.max_chunk, std::min(rounds, size_t{1} << 20) * workers);
  }
}

void FrameRunner::stop() noexcept {
  State& st = *state_;
  if (!st.running)
    return;
  {
    std::lock_guard<std::mutex> lock(st.m);
    st.cancel = true;
  }
  st.loaded_cv.notify_all();
  while (!st.idle_within(kPollInterval)) {
  }
  st.running = false;
  st.error = nullptr;
}

}  // namespace vontral
