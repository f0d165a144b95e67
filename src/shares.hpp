// A range of work cut into one contiguous share a thread, for the passes
// over a structure's atoms or residues that have no order between their
// pieces (building the spatial index, counting its candidates, labels).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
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

// f(t, begin, end) for each share t of [0, n), share 0 on the calling thread
// and the others on threads of their own (on the calling thread too when no
// more threads can be had).  The first exception of any share is rethrown
// here, once every share has ended.
template <class F> void each_share(size_t n, unsigned threads, F f) {
  if (threads <= 1 || n <= 1) {
    f(0u, size_t(0), n);
    return;
  }
  if (size_t(threads) > n)
    threads = unsigned(n);
  std::vector<std::exception_ptr> errors(threads);
  auto run = [&](unsigned t) {
    try {
      f(t, share_begin(n, threads, t), share_begin(n, threads, t + 1));
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  unsigned started = 1;
  for (; started < threads; ++started) {
    try {
      pool.emplace_back(run, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (unsigned t = started; t < threads; ++t)
    run(t);
  run(0);
  for (std::thread& th : pool)
    th.join();
  for (const std::exception_ptr& e : errors)
    if (e)
      std::rethrow_exception(e);
}

}  // namespace vontral::detail
