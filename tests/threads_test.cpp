// The report on several threads against the report on one and the plain
// reference, byte for byte; the numeric results against the report's text;
// and failed writes and out-of-memory from workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <random>
#include <string>

#include "build.hpp"
#include "kernels.hpp"
#include "ordered.hpp"
#include "plain_reference.hpp"
#include "report.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;
using test_support::captured;
using test_support::Residue;
using test_support::structure_of;
using vontral::detail::find_contacts;
using vontral::detail::write_distances;
using vontral::detail::write_report;
using test_support::find_contacts;
using test_support::write_distances;
using test_support::write_report;
using test_support::Coords;
using test_support::random_residues;
using test_support::printf_text;
using test_support::report_text;
using test_support::exact;

const unsigned kThreadCounts[] = {1, 2, 3, 7};

std::string plain_report(const std::vector<Residue>& rs) {
  std::vector<plain::Res> ps;
  for (const Residue& r : rs) {
    ps.push_back({r.num, {}});
    for (const Coor3f& c : r.coords)
      ps.back().atoms.push_back({c.x, c.y, c.z});
  }
  return captured([&](FILE* out) { plain::report(ps, out); });
}

std::vector<Residue> read_file(const std::string& path) {
  ReadResult in = read_residues(path.c_str());
  EXPECT_EQ(in.outcome.kind, Outcome::ok) << path;
  return test_support::residues_of(in.structure);
}

// Structures of every size that matters: 1 and 2 residues, small ones cut
// into many units, and one with rows that take several units' lines.
std::vector<std::vector<Residue>> structures() {
  std::vector<std::vector<Residue>> all;
  std::mt19937 rng(8);
  for (Coords kind : {Coords::protein, Coords::coincident, Coords::special, Coords::any_bits})
    for (int max_residues : {1, 2, 12, 60})
      for (int k = 0; k < 6; ++k)
        all.push_back(random_residues(rng, kind, max_residues));
  all.push_back(random_residues(rng, Coords::protein, 400, 400));
  for (const char* file : {"/tests/data/1a1p.pdb", "/examples/1ubi.pdb"})
    all.push_back(read_file(std::string(VONTRAL_SOURCE_DIR) + file));
  return all;
}

TEST(Threads, ReportIsTheSameAtEveryThreadCount) {
  for (const std::vector<Residue>& rs : structures()) {
    SCOPED_TRACE(rs.size());
    const std::string expected = plain_report(rs);
    for (unsigned threads : kThreadCounts)
      ASSERT_EQ(report_text(rs, best_kernel(), threads), expected) << threads << " threads";
    // The library's own choice of threads too.
    EXPECT_EQ(captured([&](FILE* out) { print_pair_distances(structure_of(rs), out); }), expected);
  }
}

TEST(Threads, CutoffAndChainLabelsAtEveryThreadCount) {
  std::mt19937 rng(9);
  std::vector<Residue> rs = random_residues(rng, Coords::protein, 80, 80);
  for (size_t k = 0; k < rs.size(); ++k) {
    rs[k].chain = k < 40 ? "A" : "BB";
    rs[k].icode = k % 7 ? ' ' : 'X';
  }
  ReportOptions cut, named;
  cut.cutoff = 20.0;
  named.by_chain = true;
  const std::string cut1 = report_text(rs, best_kernel(), 1, cut);
  const std::string named1 = report_text(rs, best_kernel(), 1, named);
  EXPECT_NE(cut1.find('\n'), std::string::npos);
  EXPECT_NE(named1.find("BB:"), std::string::npos);
  for (unsigned threads : kThreadCounts) {
    EXPECT_EQ(report_text(rs, best_kernel(), threads, cut), cut1) << threads;
    EXPECT_EQ(report_text(rs, best_kernel(), threads, named), named1) << threads;
  }
}

// The selection's pass that tells whether anything would move, on every
// thread count: nothing for distinct residues, and something wherever a
// residue would merge with the one before it, is left out, or has no atom
// (at the first and last residue and on either side of a share's edge).
TEST(Threads, SelectionTellsWhatMovesAtEveryThreadCount) {
  std::mt19937 rng(10);
  const std::vector<Residue> rs = random_residues(rng, Coords::protein, 60, 60);
  const Structure plain = structure_of(rs);
  ReadOptions options, by_chain;
  by_chain.by_chain = true;
  for (unsigned threads : {1u, 2u, 3u, 7u, 64u})
    EXPECT_TRUE(keeps_all(plain, options, true, threads)) << threads;
  for (size_t r : {size_t(0), size_t(1), size_t(19), size_t(20), size_t(30), size_t(59)}) {
    Structure merged = plain, chained = plain, left_out = plain, no_atom = plain;
    const size_t before = r > 0 ? r - 1 : 1;
    merged.residue_numbers[r] = merged.residue_numbers[before];
    chained.residue_numbers[r] = chained.residue_numbers[before];
    chained.chain_ids[r] = "Z";
    left_out.records[r] = Record::hetatm;
    if (r + 1 < plain.residues())
      no_atom.residue_starts[r + 1] = no_atom.residue_starts[r];
    for (unsigned threads : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE("residue " + std::to_string(r) + ", " + std::to_string(threads) + " threads");
      EXPECT_FALSE(keeps_all(merged, options, true, threads));
      EXPECT_FALSE(keeps_all(merged, by_chain, true, threads));
      EXPECT_FALSE(keeps_all(chained, options, true, threads));
      EXPECT_TRUE(keeps_all(chained, by_chain, true, threads));
      EXPECT_FALSE(keeps_all(left_out, options, true, threads));
      if (r + 1 < plain.residues()) {
        EXPECT_FALSE(keeps_all(no_atom, options, true, threads));
      }
    }
    // And the selection merges the two residues of one number.
    Structure chosen = merged;
    select_in_place(chosen, options, true);
    EXPECT_EQ(chosen.residues(), plain.residues() - 1);
    EXPECT_EQ(chosen.atoms(), plain.atoms());
  }
}

// pair_distances gives the doubles that the report prints, in its order.
TEST(Threads, DistancesAndContactsAreTheReportsNumbers) {
  for (const std::vector<Residue>& rs : structures()) {
    const size_t n = rs.size(), pairs = n * (n - 1) / 2;
    const std::string text = report_text(rs, best_kernel());
    for (unsigned threads : kThreadCounts) {
      std::vector<double> d(pairs + 1, -1.0);  // one more: nothing written past the end
      write_distances(structure_of(rs), std::span(d).first(pairs), {.threads = threads},
                      exact(best_kernel()));
      ASSERT_EQ(d[pairs], -1.0);
      std::string printed;
      size_t k = 0;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j, ++k)
          printed += std::to_string(rs[i].num) + " " + std::to_string(rs[j].num) + " " +
                     printf_text(d[k]) + "\n";
      ASSERT_EQ(printed, text) << threads << " threads";

      Contacts c = find_contacts(
          structure_of(rs), {.threads = threads, .cutoff = 6.0, .cutoff_rule = CutoffRule::exact},
          exact(best_kernel()));
      std::vector<size_t> want;
      for (size_t p = 0; p < pairs; ++p)
        if (d[p] < 6.0)
          want.push_back(p);
      ASSERT_EQ(c.i.size(), want.size());
      for (size_t q = 0; q < want.size(); ++q) {
        size_t i = c.i[q], j = c.j[q];
        ASSERT_LT(i, j);
        EXPECT_EQ(i * n - i * (i + 1) / 2 + (j - i - 1), want[q]);
        EXPECT_EQ(c.distance[q], d[want[q]]);
      }
    }
  }
}

// Rows too long for one unit are cut into chunks of atoms; small chunks cut
// the rows of small structures, which must give the same text and numbers.
TEST(Threads, RowsCutIntoChunksGiveTheSameTextAndNumbers) {
  for (const std::vector<Residue>& rs : structures()) {
    SCOPED_TRACE(rs.size());
    size_t atoms = 0;
    for (const Residue& r : rs)
      atoms += r.coords.size();
    const size_t n = rs.size(), pairs = n * (n - 1) / 2;
    const std::string expected = plain_report(rs);
    std::vector<double> whole(pairs);
    write_distances(rs, whole.data(), 1, best_kernel(), true);
    ReportOptions cut;
    cut.cutoff = 6.0;
    const std::string cut_expected = report_text(rs, best_kernel(), 1, cut);
    const Contacts contacts_expected = find_contacts(rs, 6.0, 1, best_kernel(), true);
    for (size_t chunk : {size_t(7), size_t(300)}) {
      // Rows cut (more atoms than a chunk), in units enough without taking long.
      if (atoms <= chunk || atoms / chunk > 400)
        continue;
      for (unsigned threads : kThreadCounts) {
        ReportOptions options;
        options.threads = threads;
        cut.threads = threads;
        EXPECT_EQ(captured([&](FILE* out) {
                    write_report(rs, out, options, best_kernel(), true, Search::best, chunk);
                  }),
                  expected)
            << "chunk " << chunk << ", " << threads << " threads";
        for (Search search : {Search::indexed, Search::full})
          EXPECT_EQ(captured([&](FILE* out) {
                      write_report(rs, out, cut, best_kernel(), true, search, chunk);
                    }),
                    cut_expected)
              << "chunk " << chunk << ", " << threads << " threads";
        std::vector<double> d(pairs);
        write_distances(rs, d.data(), threads, best_kernel(), true, chunk);
        EXPECT_EQ(d, whole);
        for (Search search : {Search::indexed, Search::full}) {
          Contacts c = find_contacts(rs, 6.0, threads, best_kernel(), true, search, chunk);
          EXPECT_EQ(c.i, contacts_expected.i);
          EXPECT_EQ(c.j, contacts_expected.j);
          EXPECT_EQ(c.distance, contacts_expected.distance);
        }
      }
    }
  }
}

// A stream that takes `budget` bytes and then fails, as a full disk does.
struct Sink {
  std::string written;
  size_t budget;
};

FILE* failing_sink(Sink* sink) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* buf, size_t size) -> ssize_t {
    auto* s = static_cast<Sink*>(cookie);
    size_t room = s->budget - s->written.size();
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    size = std::min(size, room);  // a short write first, then the error
    s->written.append(buf, size);
    return static_cast<ssize_t>(size);
  };
  return fopencookie(sink, "w", io);
}

TEST(Threads, AFailedWriteStopsTheReportAndLosesNothingBeforeIt) {
  std::mt19937 rng(10);
  std::vector<Residue> rs = random_residues(rng, Coords::protein, 1000, 1000);
  const std::string full = report_text(rs, best_kernel());
  ASSERT_GT(full.size(), size_t(3) << 20);
  for (unsigned threads : kThreadCounts) {
    Sink sink{"", full.size() / 2};
    FILE* out = failing_sink(&sink);
    setvbuf(out, nullptr, _IONBF, 0);
    ReportOptions options;
    options.threads = threads;
    EXPECT_FALSE(write_report(structure_of(rs), out, options, exact(best_kernel()))) << threads;
    EXPECT_TRUE(std::ferror(out));
    std::fclose(out);
    EXPECT_EQ(sink.written.size(), sink.budget);
    EXPECT_TRUE(sink.written == full.substr(0, sink.written.size()))
        << threads << " threads: " << sink.written.size() << " bytes written, first difference at "
        << std::mismatch(sink.written.begin(), sink.written.end(), full.begin()).first -
               sink.written.begin();
  }
}

TEST(Threads, OutOfMemoryInAWorkerReachesTheCaller) {
  // A kernel that runs out of memory on one row, as an allocation in a
  // worker can.
  std::mt19937 rng(11);
  std::vector<Residue> rs = random_residues(rng, Coords::protein, 200, 200);
  PairKernel failing = [](const AtomArrays& atoms, size_t i, size_t j0, size_t j1, float* am,
                          float* rm) {
    if (i == 57)
      throw std::bad_alloc();
    best_kernel()(atoms, i, j0, j1, am, rm);
  };
  for (unsigned threads : kThreadCounts) {
    ReportOptions options;
    options.threads = threads;
    std::string out = captured([&](FILE* f) {
      EXPECT_THROW(write_report(structure_of(rs), f, options, exact(failing)), std::bad_alloc)
          << threads;
    });
    std::vector<double> d(rs.size() * (rs.size() - 1) / 2);
    EXPECT_THROW(write_distances(structure_of(rs), d, options, exact(failing)), std::bad_alloc);
    options.cutoff = 5.0;
    EXPECT_THROW(find_contacts(structure_of(rs), options, exact(failing)), std::bad_alloc);
  }
}

// The ring itself: units consumed in order whatever order they are made
// in, by workers numbered below `threads` (the calling thread among them
// or not: writer_makes), and an exception in a worker or in the consumer
// reaches the caller.
// The runs take threads of their own, or those of one pool that serves
// every run in turn, growing and shrinking with the count asked for.
TEST(Threads, OrderedRunsKeepOrderAndCarryExceptions) {
  Workers shared;
  for (Workers* workers : {static_cast<Workers*>(nullptr), &shared})
  for (bool writer_makes : {true, false})
  for (unsigned threads : {1u, 2u, 3u, 5u, 7u, 16u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, writer makes " << writer_makes
                                    << (workers ? ", one pool" : ", threads of its own"));
    for (size_t ring : {size_t(2), size_t(5), size_t(64)}) {
      std::vector<size_t> seen;
      std::atomic<unsigned> top_worker{0};
      run_ordered<size_t>(
          200, threads, ring, [](size_t&) {},
          [&](size_t u, size_t& slot, unsigned w) {
            std::this_thread::sleep_for(std::chrono::microseconds((u * 7919) % 50));
            slot = u;
            unsigned top = top_worker.load();
            while (w > top && !top_worker.compare_exchange_weak(top, w)) {
            }
          },
          [&](size_t u, size_t& slot) {
            EXPECT_EQ(slot, u);
            seen.push_back(u);
            return true;
          },
          writer_makes, workers);
      EXPECT_LT(top_worker.load(), threads);
      ASSERT_EQ(seen.size(), 200u);
      for (size_t u = 0; u < seen.size(); ++u)
        ASSERT_EQ(seen[u], u);
    }
    size_t consumed = 0;
    run_ordered<int>(
        100, threads, 8, [](int&) {}, [](size_t, int&, unsigned) {},
        [&](size_t u, int&) { return ++consumed, u < 40; }, writer_makes, workers);
    EXPECT_EQ(consumed, 41u);  // a false from the consumer stops the run
    EXPECT_THROW(run_ordered<int>(
                     100, threads, 8, [](int&) {},
                     [](size_t u, int&, unsigned) {
                       if (u == 60)
                         throw std::bad_alloc();
                     },
                     [](size_t, int&) { return true; }, writer_makes, workers),
                 std::bad_alloc);
    EXPECT_THROW(run_ordered<int>(
                     100, threads, 8, [](int&) {}, [](size_t, int&, unsigned) {},
                     [](size_t u, int&) {
                       if (u == 30)
                         throw std::bad_alloc();
                       return true;
                     },
                     writer_makes, workers),
                 std::bad_alloc);
  }
}

// Shares on threads of their own or of one pool serving each call in
// turn: every share once, on a thread numbered below the count, with the
// pool smaller than some counts and larger than others; an exception of
// any share reaches the caller, and the pool serves the next call.
TEST(Threads, SharesRunOnceEachOnAPoolOrTheirOwnThreads) {
  Workers shared;
  for (Workers* workers : {static_cast<Workers*>(nullptr), &shared})
    for (unsigned threads : {1u, 2u, 5u, 16u, 3u, 16u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads"
                                      << (workers ? ", one pool" : ", threads of its own"));
      for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<size_t> covered{0};
        std::atomic<unsigned> top{0};
        each_share(
            n, threads,
            [&](unsigned t, size_t a0, size_t a1) {
              EXPECT_EQ(a0, share_begin(n, std::min<size_t>(threads, std::max<size_t>(n, 1)), t));
              for (size_t a = a0; a < a1; ++a)
                ++hits[a];
              covered += a1 - a0;
              unsigned seen = top.load();
              while (t > seen && !top.compare_exchange_weak(seen, t)) {
              }
            },
            workers);
        EXPECT_EQ(covered.load(), n);
        for (size_t a = 0; a < n; ++a)
          ASSERT_EQ(hits[a].load(), 1) << a;
        EXPECT_LT(top.load(), std::max(1u, threads));
      }
      EXPECT_THROW(each_share(
                       100, threads,
                       [&](unsigned t, size_t, size_t) {
                         if (t + 1 == threads)
                           throw std::bad_alloc();
                       },
                       workers),
                   std::bad_alloc);
    }
}

TEST(Threads, SmallStructuresRunOnTheCallingThread) {
  std::vector<Residue> peptide = read_file(std::string(VONTRAL_SOURCE_DIR) + "/tests/data/1a1p.pdb");
  Structure small = structure_of(peptide);
  EXPECT_EQ(threads_worth(arrays_of(small), 64), 1u);
  std::mt19937 rng(12);
  Structure large = structure_of(random_residues(rng, Coords::protein, 2000, 2000));
  // Never more threads than CPUs: one without a CPU only adds its memory.
  const unsigned cpus = available_cpus();
  EXPECT_GE(threads_worth(arrays_of(large), 64), std::min(9u, cpus));
  EXPECT_EQ(threads_worth(arrays_of(large), 3), std::min(3u, cpus));
  EXPECT_EQ(threads_worth(arrays_of(large), 4096), threads_worth(arrays_of(large), 0));
  EXPECT_LE(threads_worth(arrays_of(large), 4096), cpus);
  EXPECT_GE(available_cpus(), 1u);
}

}  // namespace

namespace {

// A cancelled computation stops at its next unit and throws Cancelled; a
// report so stopped has written a part of its lines, in order.
TEST(Threads, CancelStopsEveryComputation) {
  std::mt19937 rng(13);
  const Structure s = structure_of(random_residues(rng, Coords::protein, 1500, 1500));
  const std::string full = report_text(s, best_kernel());
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    std::atomic<bool> cancel{true};
    ReportOptions options{.threads = threads, .cancel = &cancel};
    const Engine engine = exact(best_kernel());
    std::vector<double> d(s.residues() * (s.residues() - 1) / 2);
    EXPECT_THROW(write_distances(s, d, options, engine), Cancelled);
    options.cutoff = 5.0;
    EXPECT_THROW(find_contacts(s, options, engine), Cancelled);
    options.cutoff = NAN;
    // Cancelled from the progress callback, after the first unit written.
    cancel = false;
    options.progress = [&cancel](double) { cancel = true; };
    std::string part = captured([&](FILE* out) {
      EXPECT_THROW(write_report(s, out, options, engine), Cancelled);
    });
    EXPECT_LT(part.size(), full.size());
    EXPECT_EQ(full.compare(0, part.size(), part), 0);
  }
}

}  // namespace
