#!/usr/bin/python3
"""Times native_contacts() against MDAnalysis's Contacts, per frame.

    bench/bench_native.py [--build build] [--residues 1000] [--atoms 6000]
                          [--frames 100] [--repeat 3]

Two systems, each as an in-memory MDAnalysis Universe of --frames perturbed
frames (no file reading in either figure), in two chains A and B, the
native pairs those between the chains:

  CA trace   --residues residues of one CA atom each, a random walk of
             3.8 A steps folded into a ball: residue pairs are atom pairs,
             so both compute the same Q (checked: hard_cut equal, soft_cut
             to 1e-7); cutoff 8 A
  heavy      the build's generated protein of --atoms atoms
             (python/write_pdb_files), its second half of residues chain B;
             MDAnalysis takes the atom pairs of the chains, vontral the
             residue pairs (another definition, the same work: every frame's
             distances between the chains); cutoff 4.5 A

Figures are milliseconds a frame, the best of --repeat runs; vontral on every
CPU and on one thread.
"""

import argparse
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

warnings.filterwarnings("ignore")


def best(repeat, f):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t)
    return min(times), value


def ca_trace(mda, residues, frames, rng):
    steps = rng.normal(size=(residues, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=1)[:, None]
    walk = np.cumsum(steps, axis=0)
    radius = 2.2 * residues ** (1 / 3) * 3.8 / 2
    walk = walk - walk.mean(axis=0)
    walk *= radius / np.abs(walk).max()  # squeezed into a ball of protein density
    u = mda.Universe.empty(residues, n_residues=residues, n_segments=2,
                           atom_resindex=np.arange(residues),
                           residue_segindex=[0] * (residues // 2) + [1] * (residues - residues // 2),
                           trajectory=True)
    u.add_TopologyAttr("names", ["CA"] * residues)
    u.add_TopologyAttr("elements", ["C"] * residues)
    u.add_TopologyAttr("resids", np.arange(1, residues + 1))
    u.add_TopologyAttr("segids", ["A", "B"])
    from MDAnalysis.coordinates.memory import MemoryReader
    xyz = (walk[None] + rng.normal(0, 0.8, (frames,) + walk.shape)).astype(np.float32)
    u.load_new(xyz, format=MemoryReader)
    ref = mda.Merge(u.atoms)
    ref.atoms.positions = walk.astype(np.float32)
    return u, ref, ("segid A", "segid B")


def heavy(mda, build, atoms, frames, rng, directory):
    path = Path(directory) / "protein.pdb"
    subprocess.run([str(Path(build) / "python" / "write_pdb_files"), "protein", str(atoms),
                    str(path)], check=True)
    lines = path.read_text().splitlines(keepends=True)
    numbers = sorted({int(l[22:26]) for l in lines if l.startswith("ATOM")})
    half = numbers[len(numbers) // 2]
    out = [l[:21] + ("B" if int(l[22:26]) >= half else "A") + l[22:]
           if l.startswith("ATOM") else l for l in lines]
    path.write_text("".join(out))
    from MDAnalysis.coordinates.memory import MemoryReader
    ref = mda.Universe(str(path))
    base = ref.atoms.positions
    u = mda.Universe(str(path))
    u.load_new((base[None] + rng.normal(0, 0.5, (frames,) + base.shape)).astype(np.float32),
               format=MemoryReader)
    return u, ref, ("chainID A", "chainID B")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--residues", type=int, default=1000)
    p.add_argument("--atoms", type=int, default=6000)
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    sys.path.insert(0, str(Path(a.build) / "python"))
    import MDAnalysis as mda
    from MDAnalysis.analysis import contacts
    import vontral

    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as directory:
        systems = [("CA trace", ca_trace(mda, a.residues, a.frames, rng), 8.0, "ca"),
                   ("heavy", heavy(mda, a.build, a.atoms, a.frames, rng, directory), 4.5,
                    "heavy")]
        print("%-9s %-9s %12s %12s %12s" % ("system", "method", "MDAnalysis", "vontral",
                                             "1 thread"))
        for name, (u, ref, select), cutoff, atoms in systems:
            refgroup = tuple(ref.select_atoms(s) for s in select)
            for method in ("hard_cut", "soft_cut"):
                def peer():
                    return contacts.Contacts(u, select=select, refgroup=refgroup, method=method,
                                             radius=cutoff, pbc=False).run() \
                        .results.timeseries[:, 1]

                def ours(threads=None):
                    return vontral.native_contacts(ref, u, cutoff, method=method, atoms=atoms,
                                                   interchain=True, threads=threads)
                t_peer, q_peer = best(a.repeat, peer)
                t_ours, q = best(a.repeat, ours)
                t_one, _ = best(a.repeat, lambda: ours(1))
                if atoms == "ca":
                    tol = 0 if method == "hard_cut" else 1e-7
                    assert np.abs(q - q_peer).max() <= tol, (name, method)
                ms = 1e3 / a.frames
                print("%-9s %-9s %12.3f %12.3f %12.3f" % (name, method, t_peer * ms, t_ours * ms,
                                                          t_one * ms))


if __name__ == "__main__":
    main()
