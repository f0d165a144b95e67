// vontral's speed against the plain path, measured side by side in one run:
// the pair-minimum search, the line writer and the whole program.
//
//   bench_vontral [--benchmark_filter=...]
//
// Compare the rows of one run as ratios; absolute figures depend on the
// machine and on what else it is doing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kernels.hpp"
#include "plain_reference.hpp"
#include "structure.hpp"
#include "text.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace vontral;
using namespace vontral::detail;

constexpr int kLargeAtoms = 40000;  // a large complex
constexpr int kTypicalAtoms = 6000; // a typical protein

const std::vector<Residue>& residues_of(int atoms) {
  static std::vector<Residue> large, typical;
  std::vector<Residue>& rs = atoms == kLargeAtoms ? large : typical;
  if (rs.empty()) {
    std::string text = bench_structure::pdb_text(atoms);
    FILE* in = fmemopen(text.data(), text.size(), "r");
    rs = read_residues(in).residues;
    std::fclose(in);
  }
  return rs;
}

size_t atom_pairs(const std::vector<Residue>& rs) {
  size_t pairs = 0, before = 0;
  for (const Residue& r : rs) {
    pairs += before * r.coords.size();
    before += r.coords.size();
  }
  return pairs;
}

// ---- the pair search, without the output

void BM_search_plain_loops(benchmark::State& state) {
  const std::vector<Residue>& rs = residues_of(state.range(0));
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < rs.size(); ++i)
      for (size_t j = i + 1; j < rs.size(); ++j)
        sum += plain::pair_minimum(rs[i].coords, rs[j].coords);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["atom_pairs/s"] =
      benchmark::Counter(double(atom_pairs(rs)), benchmark::Counter::kIsIterationInvariantRate);
}

void search_with(benchmark::State& state, PairKernel kernel, int atoms) {
  const std::vector<Residue>& rs = residues_of(atoms);
  for (auto _ : state) {
    AtomArrays atoms = to_arrays(rs);
    KernelScratch scratch(atoms);
    double sum = 0;
    for (size_t i = 0; i + 1 < rs.size(); ++i) {
      kernel(atoms, i, scratch.atom_mins.data(), scratch.residue_mins.data());
      for (size_t j = i + 1; j < rs.size(); ++j)
        sum += to_pair_minimum(scratch.residue_mins[j]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["atom_pairs/s"] =
      benchmark::Counter(double(atom_pairs(rs)), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the line writer, on distances as the report prints them

struct Line {
  size_t i, j;  // residue indices
  double d;
};

const std::vector<Line>& report_lines() {
  static std::vector<Line> lines;
  if (lines.empty()) {
    const std::vector<Residue>& rs = residues_of(kTypicalAtoms);
    for (size_t i = 0; i < rs.size() && lines.size() < 1000000; ++i)
      for (size_t j = i + 1; j < rs.size(); ++j) {
        float m = INFINITY;
        for (const Coor3f& a : rs[i].coords)
          for (const Coor3f& b : rs[j].coords)
            m = std::min(m, dist2(a.x, a.y, a.z, b.x, b.y, b.z));
        lines.push_back({i, j, std::sqrt(to_pair_minimum(m))});
      }
  }
  return lines;
}

void BM_format_printf(benchmark::State& state) {
  const std::vector<Residue>& rs = residues_of(kTypicalAtoms);
  const std::vector<Line>& lines = report_lines();
  std::vector<char> buf(64);
  for (auto _ : state)
    for (const Line& l : lines) {
      int n = std::snprintf(buf.data(), buf.size(), "%d %d %f\n", rs[l.i].num, rs[l.j].num, l.d);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf.data());
    }
  state.counters["lines/s"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// As the report does it: labels made once per residue, lines into a buffer.
void BM_format_vontral(benchmark::State& state) {
  const std::vector<Residue>& rs = residues_of(kTypicalAtoms);
  const std::vector<Line>& lines = report_lines();
  std::vector<Label> labels;
  for (const Residue& r : rs)
    labels.push_back(make_label(r.num));
  std::vector<char> buf(size_t(1) << 20);
  for (auto _ : state) {
    char* p = buf.data();
    for (const Line& l : lines) {
      p = put_line(p, labels[l.i], labels[l.j], l.d);
      if (p > buf.data() + buf.size() - kLineMax) {
        benchmark::DoNotOptimize(buf.data());
        p = buf.data();
      }
    }
    benchmark::DoNotOptimize(p);
  }
  state.counters["lines/s"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the whole program, as a user runs it, output to /dev/null

const std::string& structure_file(int atoms) {
  static std::string paths[2];
  std::string& path = paths[atoms == kLargeAtoms];
  if (path.empty()) {
    path = "/tmp/vontral_bench_" + std::to_string(getpid()) + "_" + std::to_string(atoms) + ".pdb";
    std::ofstream(path) << bench_structure::pdb_text(atoms);
  }
  return path;
}

// Programs are started by a launcher process forked before the benchmark
// holds any data: a child's peak memory counts the memory of the process it
// was forked from, so only a small parent gives a true figure.
struct Launch {
  char bin[256], path[256];
};
struct Outcome {
  int status;
  long maxrss_kb;
};
int launch_requests = -1, launch_results = -1;

void launcher_loop(int requests, int results) {
  Launch l;
  while (read(requests, &l, sizeof l) == sizeof l) {
    pid_t pid = fork();
    if (pid == 0) {
      dup2(open("/dev/null", O_WRONLY), 1);
      execl(l.bin, l.bin, l.path, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128, usage.ru_maxrss};
    if (write(results, &o, sizeof o) != sizeof o)
      _exit(1);
  }
  _exit(0);
}

void start_launcher() {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0)
    std::abort();
  if (fork() == 0) {
    close(to[1]);
    close(from[0]);
    launcher_loop(to[0], from[1]);
  }
  close(to[0]);
  close(from[1]);
  launch_requests = to[1];
  launch_results = from[0];
}

void run_program(benchmark::State& state, const char* bin) {
  const std::string& path = structure_file(state.range(0));
  Launch l{};
  std::snprintf(l.bin, sizeof l.bin, "%s", bin);
  std::snprintf(l.path, sizeof l.path, "%s", path.c_str());
  long maxrss_kb = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Outcome o{};
    if (write(launch_requests, &l, sizeof l) != sizeof l ||
        read(launch_results, &o, sizeof o) != sizeof o || o.status != 0)
      return state.SkipWithError("the program failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    maxrss_kb = std::max(maxrss_kb, o.maxrss_kb);
  }
  state.counters["peak_MiB"] = double(maxrss_kb) / 1024;
}

void BM_program_plain(benchmark::State& state) { run_program(state, VONTRAL_PLAIN_BIN); }
void BM_program_vontral(benchmark::State& state) { run_program(state, VONTRAL_BIN); }

}  // namespace

BENCHMARK(BM_search_plain_loops)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_printf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_vontral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_program_plain)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_program_vontral)->Arg(kTypicalAtoms)->Arg(kLargeAtoms)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  start_launcher();
  // One search benchmark for each kernel of the build, named after it.
  for (const KernelInfo& k : kernels())
    for (int atoms : {kTypicalAtoms, kLargeAtoms})
      benchmark::RegisterBenchmark(("BM_search_" + std::string(k.name) + "/" + std::to_string(atoms)).c_str(),
                                   [k, atoms](benchmark::State& state) {
                                     if (!k.runs_here())
                                       return state.SkipWithError("not on this processor");
                                     search_with(state, k.kernel, atoms);
                                   })
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
