#!/usr/bin/python3
"""Times vontral's frame functions on a trajectory against the Python peers.

    bench/bench_frames.py [--build build] [--atoms 6000] [--frames 100]
                          [--peer-frames 10] [--repeat 3]

A generated protein (bench/structure.hpp, written by the build's
python/write_pdb_files) is perturbed into --frames frames with a box and
written as an XTC file with MDAnalysis.  Then, per frame, the minimum
heavy-atom distance of every residue pair:

  vontral frame_distances   on the MDAnalysis Universe (the XTC read as it
                            goes, timed with it), all CPUs and one thread;
                            on the MDTraj Trajectory (loaded before); on a
                            Structure and the frames as an array
  vontral contact_frequencies (4.5 A), on the Universe, all CPUs
  reading alone             iterating the Universe's frames, copying positions
  MDAnalysis                distance_array per residue against every later
                            atom and np.minimum.reduceat, per frame
  MDTraj                    compute_contacts(scheme='closest-heavy',
                            periodic=False) on every residue pair, per frame

The peers run on the first --peer-frames frames (MDTraj on 2: it holds every
atom pair of a frame); every figure is the best of --repeat runs divided by
the frames it ran on.  Before timing, every result is checked against
vontral's: MDAnalysis to 1e-4 A (float64 arithmetic on the same float32
coordinates), MDTraj to 1e-3 A (float32 nanometres).
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

from bench_python import mdanalysis_reduce


def best(run, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build directory")
    parser.add_argument("--atoms", type=int, default=6000, help="atoms of the protein")
    parser.add_argument("--frames", type=int, default=100, help="frames of the trajectory")
    parser.add_argument("--peer-frames", type=int, default=10, help="frames the peers run on")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (best is kept)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import vontral
    warnings.filterwarnings("ignore")
    import MDAnalysis
    import mdtraj

    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    print("%s, %d CPUs available, Python %s, numpy %s, MDAnalysis %s" % (
        model, vontral.available_cpus(), platform.python_version(), np.__version__,
        MDAnalysis.__version__))

    with tempfile.TemporaryDirectory() as scratch:
        pdb = os.path.join(scratch, "protein.pdb")
        xtc = os.path.join(scratch, "protein.xtc")
        subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                        str(args.atoms), pdb], check=True)
        u = MDAnalysis.Universe(pdb)
        rng = np.random.default_rng(1)
        base = u.atoms.positions.astype(np.float64)
        span = base.max(axis=0) - base.min(axis=0) + 20
        with MDAnalysis.Writer(xtc, u.atoms.n_atoms) as w:
            for _ in range(args.frames):
                u.atoms.positions = base + rng.normal(0, 0.3, base.shape)
                u.dimensions = list(span) + [90, 90, 90]
                w.write(u.atoms)
        u = MDAnalysis.Universe(pdb, xtc)
        traj = mdtraj.load(xtc, top=pdb)
        layout = vontral.read(u)
        frames = np.array([u.atoms.positions[:] for _ in u.trajectory])
        n = len(layout)
        print("%d atoms, %d residues, %d pairs, %d frames (XTC)" % (
            len(layout.coordinates), n, n * (n - 1) // 2, args.frames))

        # Agreement first.
        ours = vontral.frame_distances(u)
        starts = layout.residue_starts
        peers = {
            "MDAnalysis": (np.array([mdanalysis_reduce(f, starts)
                                     for f in frames[:args.peer_frames]]), 1e-4),
        }
        i, j = np.triu_indices(n, k=1)
        pairs = np.stack([i, j], axis=1)
        mdtraj_frames = min(2, args.peer_frames)

        def mdtraj_run():
            return np.concatenate([mdtraj.compute_contacts(traj[k], pairs, scheme="closest-heavy",
                                                           periodic=False)[0]
                                   for k in range(mdtraj_frames)]) * 10

        peers["MDTraj"] = (mdtraj_run(), 1e-3)
        assert np.array_equal(vontral.frame_distances(traj)[:, :10].shape, (args.frames, 10))
        assert np.array_equal(vontral.frame_distances(layout, frames), ours)
        agrees = {}
        for name, (result, tolerance) in peers.items():
            difference = np.abs(result - ours[:len(result)]).max()
            agrees[name] = difference <= tolerance
            print("%-10s largest difference %.2g A: %s" % (
                name, difference, "agrees" if agrees[name] else "DIFFERS"))

        rows = [
            ("vontral frame_distances, Universe (XTC), all CPUs", args.frames,
             lambda: vontral.frame_distances(u)),
            ("vontral frame_distances, Universe (XTC), 1 thread", args.frames,
             lambda: vontral.frame_distances(u, threads=1)),
            ("vontral frame_distances, MDTraj Trajectory, all CPUs", args.frames,
             lambda: vontral.frame_distances(traj)),
            ("vontral frame_distances, Structure + array, all CPUs", args.frames,
             lambda: vontral.frame_distances(layout, frames)),
            ("vontral contact_frequencies 4.5 A, Universe, all CPUs", args.frames,
             lambda: vontral.contact_frequencies(u, 4.5)),
            ("reading the XTC alone (MDAnalysis, positions copied)", args.frames,
             lambda: [u.atoms.positions for _ in u.trajectory]),
            ("MDAnalysis distance_array + reduceat", args.peer_frames,
             lambda: [mdanalysis_reduce(f, starts) for f in frames[:args.peer_frames]]),
            ("MDTraj compute_contacts closest-heavy", mdtraj_frames, mdtraj_run),
        ]
        reference = None
        print("\n%-56s %12s %10s" % ("per frame", "time", "vs vontral"))
        for name, count, run in rows:
            seconds = best(run, args.repeat if count > 2 else 1) / count
            reference = reference or seconds
            print("%-56s %9.2f ms %9.1fx" % (name, seconds * 1e3, seconds / reference))
    if not all(agrees.values()):
        sys.exit("results differ from vontral's")


if __name__ == "__main__":
    main()
