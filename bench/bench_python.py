#!/usr/bin/python3
"""Times vontral.pair_distances against numpy and the Python peers, in one run.

    bench/bench_python.py [--build build] [--sizes 6000,40000] [--repeat 3]

For each generated structure (bench/structure.hpp, written by the build's
python/write_pdb_files), every implementation runs in a child process of its
own, so that its peak memory is its own: the minimum heavy-atom distance of
every residue pair, in report order.

  vontral       vontral.pair_distances, all CPUs and one thread
  numpy         the fastest float32 numpy form of the same definition: per
                residue, (dx*dx + dy*dy) + dz*dz against every later atom,
                a minimum per atom and np.minimum.reduceat per residue
  MDAnalysis    distance_array per residue against every later atom, then
                the same reduction (if importable)
  MDTraj        compute_contacts(scheme='closest-heavy', periodic=False) on
                every residue pair (if importable)

Each child reports its best time of --repeat runs and its peak resident
memory above what it held before the first run.  Peers are stopped after
--timeout seconds or --memory GiB of address space.  The numpy and
MDAnalysis results are checked against vontral's (numpy: bit for bit).
"""

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def residue_atoms(path):
    """Coordinates (float32, atoms x 3) and residue starts, as vontral reads them."""
    import vontral
    s = vontral.read(path)
    return np.ascontiguousarray(s.coordinates), s.residue_starts.copy()


def numpy_pairs(coords, starts):
    x, y, z = (np.ascontiguousarray(coords[:, k]) for k in range(3))
    n = len(starts) - 1
    out = np.empty(n * (n - 1) // 2)
    at = 0
    for i in range(n - 1):
        a, b = starts[i], starts[i + 1]
        dx = x[a:b, None] - x[None, b:]
        dy = y[a:b, None] - y[None, b:]
        dz = z[a:b, None] - z[None, b:]
        d2 = (dx * dx + dy * dy) + dz * dz
        atom_min = d2.min(axis=0)
        res_min = np.minimum.reduceat(atom_min, starts[i + 1:-1] - b)
        out[at:at + n - 1 - i] = np.sqrt(res_min.astype(np.float64))
        at += n - 1 - i
    return out


def mdanalysis_reduce(coords, starts, box=None):
    """MDAnalysis distance_array from each residue to the atoms after it,
    reduced to the residue pairs' minima, in the condensed layout; with
    box (MDAnalysis dimensions), to the nearest periodic image."""
    from MDAnalysis.lib.distances import distance_array
    n = len(starts) - 1
    out = np.empty(n * (n - 1) // 2)
    at = 0
    for i in range(n - 1):
        a, b = starts[i], starts[i + 1]
        d = distance_array(coords[a:b], coords[b:], box=box)
        out[at:at + n - 1 - i] = np.minimum.reduceat(d.min(axis=0), starts[i + 1:-1] - b)
        at += n - 1 - i
    return out


def mdanalysis_pairs(path):
    import MDAnalysis
    u = MDAnalysis.Universe(path)
    heavy = u.select_atoms("not name H*")
    starts = np.flatnonzero(np.diff(heavy.resindices, prepend=-1, append=-2))
    return mdanalysis_reduce(heavy.positions, starts)


def mdtraj_pairs(path):
    import mdtraj
    traj = mdtraj.load_pdb(path)
    n = traj.n_residues
    i, j = np.triu_indices(n, k=1)
    d, _ = mdtraj.compute_contacts(traj, np.stack([i, j], axis=1), scheme="closest-heavy",
                                   periodic=False)
    return d[0] * 10  # nanometres to the file's angstroms


def child(impl, path, repeat):
    """Runs one implementation; prints its figures as JSON."""
    import vontral
    if impl.startswith("vontral"):
        structure = vontral.read(path)
        threads = 1 if impl == "vontral-1" else None
        run = lambda: vontral.pair_distances(structure, threads)  # noqa: E731
    elif impl == "numpy":
        coords, starts = residue_atoms(path)
        run = lambda: numpy_pairs(coords, starts)  # noqa: E731
    elif impl == "MDAnalysis":
        import MDAnalysis  # noqa: F401  (the import is not timed)
        run = lambda: mdanalysis_pairs(path)  # noqa: E731
    elif impl == "MDTraj":
        import mdtraj  # noqa: F401
        run = lambda: mdtraj_pairs(path)  # noqa: E731
    base = rss_bytes()
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    reference = vontral.pair_distances(path)
    if impl == "numpy":
        same = bool(np.array_equal(result.view(np.uint64), reference.view(np.uint64)))
    else:
        same = bool(np.allclose(result, reference, rtol=0, atol=1e-3 if impl != "MDTraj" else 1e-2))
    print(json.dumps({"seconds": best, "peak_above_start": max(0, peak - base),
                      "result_bytes": result.nbytes, "agrees": same}))


def measure(impl, path, repeat, timeout, memory):
    def limit():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    try:
        done = subprocess.run([sys.executable, __file__, "--child", impl, path, str(repeat)],
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=limit if not impl.startswith("vontral") else None)
    except subprocess.TimeoutExpired:
        return {"stopped": "after %d s" % timeout}
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["failed"])[-1]
        if "No module named" in last:
            return None
        return {"stopped": last[:60]}
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build directory")
    parser.add_argument("--sizes", default="6000,40000", help="structure sizes in atoms")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (best is kept)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds a peer may take")
    parser.add_argument("--memory", type=float, default=8, help="GiB of address space for a peer")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        sys.path.insert(0, os.environ["VONTRAL_MODULE_DIR"])
        return child(args.child[0], args.child[1], int(args.child[2]))

    build = os.path.abspath(args.build)
    os.environ["VONTRAL_MODULE_DIR"] = os.path.join(build, "python")
    sys.path.insert(0, os.environ["VONTRAL_MODULE_DIR"])
    import vontral
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    print("%s, %d CPUs available, Python %s, numpy %s" % (
        model, vontral.available_cpus(), platform.python_version(), np.__version__))
    disagreed = []
    with tempfile.TemporaryDirectory() as scratch:
        for atoms in (int(a) for a in args.sizes.split(",")):
            path = os.path.join(scratch, "protein_%d.pdb" % atoms)
            subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                            str(atoms), path], check=True)
            n = len(vontral.read(path))
            print("\n%d atoms, %d residues, %d pairs (result %.1f MiB)" % (
                atoms, n, n * (n - 1) // 2, n * (n - 1) / 2 * 8 / 2**20))
            rows = {}
            for impl in ("vontral", "vontral-1", "numpy", "MDAnalysis", "MDTraj"):
                rows[impl] = measure(impl, path, args.repeat, args.timeout,
                                     int(args.memory * 2**30))
            numpy_time = (rows["numpy"] or {}).get("seconds")
            print("%-12s %10s %10s %14s %7s" % ("", "time", "vs numpy", "peak memory", "agrees"))
            for impl, r in rows.items():
                if r is None:
                    print("%-12s not importable" % impl)
                elif "stopped" in r:
                    print("%-12s stopped %s" % (impl, r["stopped"]))
                else:
                    if not r["agrees"]:
                        disagreed.append("%s on %d atoms" % (impl, atoms))
                    print("%-12s %8.4f s %9.1fx %10.1f MiB %7s" % (
                        impl, r["seconds"], numpy_time / r["seconds"] if numpy_time else 0,
                        r["peak_above_start"] / 2**20, "yes" if r["agrees"] else "NO"))
            print("(peak memory: resident memory above what the process held before the "
                  "first run; the result itself is %.1f MiB)" % (n * (n - 1) / 2 * 8 / 2**20))
    if disagreed:
        sys.exit("results differ from vontral's: " + ", ".join(disagreed))


if __name__ == "__main__":
    main()
