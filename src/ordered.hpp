// Units of work made on several threads and consumed in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "shares.hpp"

namespace vontral::detail {

// Waits until pred() holds, re-reading `word` as it changes: a short spin
// first, since a unit is usually only microseconds away and putting a
// thread to sleep and waking it costs more than that.  The spin yields now
// and then: where the run has more threads than the machine has free
// cores, the thread being waited for may be the one the spin keeps off its
// core.
template <class Pred>
void wait_until(const std::atomic<uint32_t>& word, Pred pred) {
  for (int spin = 1; spin <= 2000; ++spin) {
    if (pred())
      return;
    if (spin % 128 == 0)
      std::this_thread::yield();
#if defined(__x86_64__)
    else
      __builtin_ia32_pause();
#endif
  }
  for (;;) {
    uint32_t seen = word.load(std::memory_order_acquire);
    if (pred())
      return;
    word.wait(seen, std::memory_order_acquire);
  }
}

// Runs produce(u, slot, worker) for every unit and consume(u, slot) in unit
// order.  Units are claimed from an atomic counter and made in a ring of
// cells: unit u goes to cell u % ring once the cell's previous unit has been
// written, so workers run at most the ring's size ahead of the writer and
// memory stays bounded.  Each cell has its own words to wait on, so a
// write only wakes the workers waiting for that cell.  The calling
// thread is worker 0 and the only writer: it writes the next unit when it
// is ready and otherwise makes one itself, so `threads` threads in all are
// busy.  consume returning false, or an exception in any worker, stops the
// run; the exception is rethrown here.  With `writer_makes` false the
// calling thread only writes, and `threads` other threads make the units
// (as workers 0 to threads - 1): for units that take long to make and little
// to write, where the writer making one would leave every other worker
// waiting for it once the ring is full.  On one thread the calling thread
// makes and writes each unit in turn: a thread started only to make units
// while this one waits would be a second thread for nothing.
//
// Memory for the cells is allocated here, by init(slot), on the calling
// thread before any worker runs: allocations of the workers themselves
// would each give their thread an arena of its own, which costs more than
// a small report.
//
// The workers are threads of `workers`, or of a pool of this call's own
// without it.
template <class Slot, class Init, class Produce, class Consume>
void run_ordered(size_t units, unsigned threads, size_t ring, Init init, Produce produce,
                 Consume consume, bool writer_makes = true, Workers* workers = nullptr) {
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(units, 1)));
  if (threads == 1)
    writer_makes = true;
  ring = std::clamp<size_t>(ring, 2, std::max<size_t>(units, 2));
  struct alignas(64) Cell {
    Slot slot{};
    std::atomic<uint32_t> turn{0};   // the unit the cell takes next
    std::atomic<uint32_t> ready{0};  // 1 + the unit it holds, or 0
  };
  // Unit numbers fit in 32 bits (less one value, kHalted): a unit holds at
  // least one row of a structure that is in memory.
  std::vector<Cell> cells(ring);
  for (size_t k = 0; k < ring; ++k) {
    cells[k].turn.store(uint32_t(k), std::memory_order_relaxed);
    init(cells[k].slot);
  }
  std::atomic<uint32_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  auto stopped = [&] { return stop.load(std::memory_order_acquire); };
  // A waiter only wakes for a word whose value has changed, so halting
  // writes a value that no unit has into every word.
  constexpr uint32_t kHalted = ~uint32_t(0);
  auto halt = [&] {
    stop.store(true, std::memory_order_release);
    for (Cell& c : cells) {
      c.turn.store(kHalted, std::memory_order_release);
      c.turn.notify_all();
      c.ready.store(kHalted, std::memory_order_release);
      c.ready.notify_all();
    }
  };
  // Makes unit u in its cell; false if it failed and the run must stop.
  auto make = [&](uint32_t u, unsigned w) {
    Cell& c = cells[u % ring];
    try {
      produce(u, c.slot, w);
    } catch (...) {
      {
        std::lock_guard lock(error_mutex);
        if (!error)
          error = std::current_exception();
      }
      halt();
      return false;
    }
    c.ready.store(u + 1, std::memory_order_release);
    c.ready.notify_all();
    return true;
  };

  auto worker = [&](unsigned w) {
    for (;;) {
      uint32_t u = next.fetch_add(1, std::memory_order_relaxed);
      if (u >= units || stopped())
        return;
      Cell& c = cells[u % ring];
      wait_until(c.turn, [&] { return stopped() || c.turn.load(std::memory_order_acquire) == u; });
      if (stopped() || !make(u, w))
        return;
    }
  };

  // The writer, on the calling thread; `alone` when no other thread makes
  // units.
  auto write = [&](bool alone) {
    for (uint32_t u = 0; u < units && !stopped();) {
      Cell& c = cells[u % ring];
      if (c.ready.load(std::memory_order_acquire) == u + 1) {
        bool ok = false;
        try {
          ok = consume(u, c.slot);
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!error)
            error = std::current_exception();
        }
        c.ready.store(0, std::memory_order_relaxed);
        c.turn.store(uint32_t(u + ring), std::memory_order_release);
        c.turn.notify_all();  // more than one worker may wait for a cell
        ++u;
        if (!ok)
          halt();
        continue;
      }
      // Not ready: make the next unclaimed unit if its cell is free, else
      // wait for the one to write.
      uint32_t mine = next.load(std::memory_order_relaxed);
      if ((writer_makes || alone) && mine < units &&
          cells[mine % ring].turn.load(std::memory_order_acquire) == mine &&
          next.compare_exchange_strong(mine, mine + 1, std::memory_order_relaxed)) {
        make(mine, 0);
        continue;
      }
      wait_until(c.ready, [&] { return stopped() || c.ready.load(std::memory_order_acquire) == u + 1; });
    }
    halt();
  };

  const unsigned makers = writer_makes ? threads - 1 : threads;
  std::optional<Workers> own;
  Workers& pool = workers ? *workers : own.emplace();
  // Thread 0 writes; threads 1 to `started` make units, as workers 1 to
  // `started` (writer_makes) or 0 to `started` - 1.
  const unsigned started = makers == 0 ? 0 : pool.reserve(makers + 1) - 1;
  auto body = [&](unsigned t) {
    if (t == 0)
      write(started == 0);
    else
      worker(writer_makes ? t : t - 1);
  };
  pool.run(started + 1, body);
  if (error)
    std::rethrow_exception(error);
}

}  // namespace vontral::detail
