// A range of work cut into one contiguous share a thread, for the passes
// over a structure's atoms or residues that have no order between their
// pieces (building the spatial index, counting its candidates, labels).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vontral::detail {

// An allocator whose vectors leave their new elements uninitialized where a
// plain vector would zero them: a large array that several threads fill is
// then not first written whole by one.
template <class T> struct UninitAllocator : std::allocator<T> {
  template <class U> struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U> UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
  template <class U, class... A> void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(static_cast<A&&>(a)...);
  }
};
template <class T> using UninitVector = std::vector<T, UninitAllocator<T>>;

// Share t of `threads` shares of [0, n): [n * t / threads, n * (t + 1) / threads).
inline size_t share_begin(size_t n, unsigned threads, unsigned t) {
  return size_t((unsigned __int128)n * t / threads);
}

// Threads kept for the stages of one run (one pool a run, made by it and
// ended with it): a stage's shares go to threads already started, instead
// of to threads started and joined for each.  Starting a thread costs tens
// of microseconds on the starting thread, and its stack's mapping (and
// unmapping at its end) holds up every other thread's page faults
// meanwhile; a large run has a dozen stages.
//
// run(threads, f) calls f(t) for t in [0, threads), t = 0 on the calling
// thread, and returns when every call has returned; f must not throw.  The
// pool's threads are started as first needed and end with the pool.  A
// pool serves one stage at a time: stages run one after the other, and f
// runs no stage of its own pool.
class Workers {
public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_)
      t.join();
  }

  // Makes sure `threads` threads (the calling one among them) can run a
  // stage: the threads that are to be had, at least 1.
  unsigned reserve(unsigned threads) {
    while (threads_.size() + 1 < threads) {
      try {
        threads_.emplace_back([this, k = unsigned(threads_.size()) + 1] { loop(k); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had (a process or memory limit)
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    return std::min<unsigned>(threads, unsigned(threads_.size()) + 1);
  }

  // `threads` at most reserve(threads).
  template <class F> void run(unsigned threads, F& f) {
    threads = std::max(1u, std::min(threads, reserve(threads)));
    if (threads > 1) {
      std::lock_guard lock(mutex_);
      call_ = [](void* p, unsigned t) { (*static_cast<F*>(p))(t); };
      f_ = &f;
      threads_running_ = threads;
      pending_ = threads - 1;
      ++generation_;
    }
    if (threads > 1)
      start_.notify_all();
    f(0u);
    if (threads > 1) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return pending_ == 0; });
    }
  }

private:
  void loop(unsigned k) {
    uint64_t seen = 0;
    for (;;) {
      void (*call)(void*, unsigned);
      void* f;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || (generation_ != seen && k < threads_running_); });
        if (stop_)
          return;
        seen = generation_;
        call = call_;
        f = f_;
      }
      call(f, k);
      bool last;
      {
        std::lock_guard lock(mutex_);
        last = --pending_ == 0;
      }
      if (last)
        done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  uint64_t generation_ = 0;
  unsigned threads_running_ = 0, pending_ = 0;
  void (*call_)(void*, unsigned) = nullptr;
  void* f_ = nullptr;
  bool stop_ = false;
};

// f(t, begin, end) for each share t of [0, n), share 0 on the calling
// thread and the others on the threads of `workers` (a pool of this call's
// own without it); on the calling thread too those for which no thread can
// be had.  The first exception of any share is rethrown here, once every
// share has ended.
template <class F> void each_share(size_t n, unsigned threads, F f, Workers* workers = nullptr) {
  if (threads <= 1 || n <= 1) {
    f(0u, size_t(0), n);
    return;
  }
  if (size_t(threads) > n)
    threads = unsigned(n);
  std::vector<std::exception_ptr> errors(threads);
  auto share = [&](unsigned t) {
    try {
      f(t, share_begin(n, threads, t), share_begin(n, threads, t + 1));
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::optional<Workers> own;
  Workers& pool = workers ? *workers : own.emplace();
  const unsigned running = pool.reserve(threads);
  // Thread k runs shares k, k + running, ...: with every thread to be had,
  // share k alone.
  auto body = [&](unsigned k) {
    for (unsigned t = k; t < threads; t += running)
      share(t);
  };
  pool.run(running, body);
  for (const std::exception_ptr& e : errors)
    if (e)
      std::rethrow_exception(e);
}

}  // namespace vontral::detail
