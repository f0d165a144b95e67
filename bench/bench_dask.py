#!/usr/bin/python3
"""Times vontral.ensemble on a local dask.distributed cluster against the
worker count, and the cost of its merges.

    bench/bench_dask.py [--build build] [--atoms 6000] [--frames 200]
                        [--trajectories 6] [--blocks 5] [--workers 1,2,4,8,12,15]
                        [--repeat 1] [--smoke]

A generated protein (bench/structure.hpp, written by the build's
python/write_pdb_files) in an orthorhombic box 1 nm beyond it is perturbed
into --frames frames and written as --trajectories XTC files with
MDAnalysis.  For each worker count, a LocalCluster of that many worker
processes of one thread each (loopback, no dashboard) runs
vontral.ensemble.contact_frequencies() and contact_runs() (4.5 A, break
6 A, box=True) over every trajectory cut into --blocks blocks, each task
on one thread: frames a second (the best of --repeat runs; the cluster's
start, and the workers' first imports, are not counted), and the
speed-up over one worker.  Beside them:
one process's vontral.contact_frequencies() over the chain of all the
trajectories on one thread and on all CPUs, and what the merges cost: the
parts computed in this process, merge_frequencies() and merge_runs() of
them timed alone, as a share of the cluster's run on the most workers.
Every cluster's result is first checked against one process's, bit for
bit.

--smoke: a small protein, few frames, 1 and 2 workers, one run (CI).
"""

import argparse
import logging
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_frames import box_dimensions, write_frames  # noqa: E402


def warm():
    """Imports on a worker what its tasks import, before any timing."""
    import MDAnalysis  # noqa: F401
    import vontral.ensemble  # noqa: F401


def same(got, want):
    return len(got) == len(want) and all(
        np.asarray(g).dtype == np.asarray(w).dtype and
        np.asarray(g).tobytes() == np.asarray(w).tobytes() for g, w in zip(got, want))


def timed(run, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build directory")
    parser.add_argument("--atoms", type=int, default=6000, help="atoms of the protein")
    parser.add_argument("--frames", type=int, default=200, help="frames of each trajectory")
    parser.add_argument("--trajectories", type=int, default=6, help="XTC files")
    parser.add_argument("--blocks", type=int, default=5, help="blocks of each trajectory")
    parser.add_argument("--workers", default="1,2,4,8,12,15",
                        help="worker counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure (best kept)")
    parser.add_argument("--smoke", action="store_true", help="small and quick (CI)")
    args = parser.parse_args()
    if args.smoke:
        args.atoms, args.frames, args.trajectories, args.blocks = 1500, 12, 2, 3
        args.workers, args.repeat = "1,2", 1
    warnings.filterwarnings("ignore")

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    # The workers' processes find the module the same way.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(build, "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    import MDAnalysis
    import distributed
    import vontral
    import vontral.ensemble as ve

    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    print("%s, %d CPUs available, Python %s, MDAnalysis %s, dask.distributed %s" % (
        model, vontral.available_cpus(), platform.python_version(), MDAnalysis.__version__,
        distributed.__version__))

    with tempfile.TemporaryDirectory() as scratch:
        top = os.path.join(scratch, "protein.pdb")
        subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                        str(args.atoms), top], check=True)
        protein = MDAnalysis.Universe(top)
        pos = protein.atoms.positions.astype(np.float64)
        dims = box_dimensions("orthorhombic", pos.max(axis=0) - pos.min(axis=0))
        protein.dimensions = dims
        protein.atoms.write(top)
        paths = []
        for k in range(args.trajectories):
            path = os.path.join(scratch, "run%d.xtc" % k)
            write_frames(MDAnalysis.Universe(top), path, args.frames, dims, 10 + k)
            paths.append(path)
        trajectories = [(top, p) for p in paths]
        frames = args.frames * args.trajectories
        layout = vontral.read(protein)
        print("%d atoms, %d residues, %d trajectories of %d frames (XTC), %d blocks each"
              % (len(layout.coordinates), len(layout), args.trajectories, args.frames,
                 args.blocks))

        chain = MDAnalysis.Universe(top, paths)
        one1, want = timed(lambda: vontral.contact_frequencies(chain, 4.5, box=True,
                                                               threads=1), 1)
        one, _ = timed(lambda: vontral.contact_frequencies(chain, 4.5, box=True), args.repeat)
        want_runs = [vontral.contact_runs(MDAnalysis.Universe(top, p), 4.5, break_cutoff=6.0,
                                          box=True) for p in paths]
        print("\none process, contact_frequencies over the chain: 1 thread %.0f frames/s, "
              "%d CPUs %.0f frames/s" % (frames / one1, vontral.available_cpus(),
                                         frames / one))

        keywords = dict(blocks=args.blocks, box=True, threads=1)
        rows, failed, last = [], [], None
        for workers in [int(w) for w in args.workers.split(",")]:
            start = time.perf_counter()
            cluster = distributed.LocalCluster(n_workers=workers, processes=True,
                                               threads_per_worker=1, dashboard_address=None,
                                               host="127.0.0.1", silence_logs=logging.CRITICAL)
            with cluster, distributed.Client(cluster) as client:
                client.wait_for_workers(workers)
                client.run(warm)
                started = time.perf_counter() - start
                freq, got = timed(lambda: ve.contact_frequencies(client, trajectories, 4.5,
                                                                 **keywords), args.repeat)
                runs, got_runs = timed(lambda: ve.contact_runs(client, trajectories, 4.5,
                                                               break_cutoff=6.0, **keywords),
                                       args.repeat)
                if not (same(got, want) and all(same(g, w) for g, w in zip(got_runs,
                                                                          want_runs))):
                    failed.append(workers)
            rows.append((workers, started, freq, runs))
            last = (freq, runs)

        base_f, base_r = rows[0][2], rows[0][3]
        print("\n%8s %10s %22s %9s %22s %9s" % ("workers", "start", "contact_frequencies",
                                                "speed-up", "contact_runs", "speed-up"))
        for workers, started, freq, runs in rows:
            print("%8d %8.1f s %15.0f frames/s %8.1fx %15.0f frames/s %8.1fx" % (
                workers, started, frames / freq, base_f / freq, frames / runs, base_r / runs))

        # The merges alone, on the parts of the same blocks.
        parts, runs_parts = [], []
        for path in paths:
            u = MDAnalysis.Universe(top, path)
            for a, b, c in ve.blocks_of(len(u.trajectory), blocks=args.blocks):
                parts.append(ve.frequency_part(u, 4.5, start=a, stop=b, step=c, box=True))
                runs_parts.append(ve.runs_part(u, 4.5, break_cutoff=6.0, start=a, stop=b,
                                               step=c, box=True))
        merge_f, merged = timed(lambda: ve.frequencies(ve.merge_frequencies(parts)),
                                max(3, args.repeat))
        per = args.blocks
        merge_r, _ = timed(lambda: [ve.merge_runs(runs_parts[k:k + per])
                                    for k in range(0, len(runs_parts), per)], max(3, args.repeat))
        if not same(merged, want):
            failed.append("merge")
        pairs = sum(len(p.i) for p in parts)
        runs_count = sum(len(p.i) for p in runs_parts)
        print("\nmerges of %d parts, in one process: merge_frequencies %.2f ms (%d pairs in "
              "all, %.1f%% of the cluster's run on %d workers), merge_runs %.2f ms (%d runs, "
              "%.1f%%)" % (len(parts), 1e3 * merge_f, pairs, 100 * merge_f / last[0],
                           rows[-1][0], 1e3 * merge_r, runs_count, 100 * merge_r / last[1]))
        if failed:
            sys.exit("results differ from one process's: %s" % failed)
        print("every result equals one process's bit for bit")


if __name__ == "__main__":
    main()
