#!/usr/bin/python3
"""Times vontral's frame functions on a trajectory against the Python peers.

    bench/bench_frames.py [--build build] [--atoms 6000] [--frames 100]
                          [--peer-frames 10] [--repeat 3] [--periodic] [--reading]
                          [--smoke]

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

--periodic times the same with periodic boxes instead, on two systems:

  protein     the generated protein (--atoms), its box 1 nm beyond it on
              every side: orthorhombic, and a rhombic dodecahedron as
              GROMACS writes it (dimensions [a, a, a, 60, 60, 90], a the
              protein's largest extent plus 2 nm)
  solvated    a protein of --solvated-protein atoms in an orthorhombic box
              1 nm beyond it, filled with water (OW, HW1, HW2 of residues
              HOH) to --solvated-atoms atoms; the contact set is
              u.select_atoms("protein") (vontral counts every residue of an
              MDAnalysis object, water too)

Each frame is perturbed and its box scaled by a factor within 0.5% of 1.
Per frame, each system reports vontral's frame_distances with box=True
(the Universe's dimensions per frame) against the same call without a box,
on all CPUs and one thread; on a Structure and the frames as an array
without a box, in a box far larger than the protein (no image within
reach: the cost of the image machinery alone) and in the trajectory's box
(the image search); MDAnalysis distance_array with the same box and the
same reduction; MDTraj compute_contacts(scheme='closest-heavy',
periodic=True), on every residue pair up to --mdtraj-pairs pairs, else on
every k-th pair of report order; MDAnalysis reading the XTC alone; and the
peak resident memory of contact_frequencies and frame_contacts with the
box over the trajectory once, 4 and 8 times over (a chain of its XTC),
each in a process of its own.  The peers run once, on --peer-frames
frames (MDTraj on one), and that run is also their check against vontral.

--reading times every frame call against reading its trajectory alone, in
one run, on the protein (--atoms) and the solvated system (--solvated-atoms,
the contact set its protein), each in its orthorhombic box, the XTC of
--frames frames chained --chain times: reading alone (iterating the
Universe), reading with the contact set's positions copied, then
frame_distances, contact_frequencies, frame_contacts (iterated),
contact_runs and native_contacts (against frame 0), all with box=True on
all CPUs, each as a multiple of reading alone.  The goal: within 1.2x, the
frames computed while the next are read.

--smoke runs every part on small inputs (CI: every peer agrees with vontral).
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

from bench_python import mdanalysis_reduce

MARGIN = 10.0  # A of box beyond the protein on every side


def best(run, repeat, budget=4.0):
    """The best time of `repeat` runs, fewer once `budget` seconds are spent."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
        if sum(times) > budget:
            break
    return min(times)


def plain_section(args, build, scratch, vontral, MDAnalysis, mdtraj):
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
    return [name for name, ok in agrees.items() if not ok]


# ---- Periodic boxes ----

def box_dimensions(shape, extent):
    """MDAnalysis dimensions of a box 1 nm beyond a protein of this extent."""
    if shape == "orthorhombic":
        return np.concatenate([extent + 2 * MARGIN, [90, 90, 90]])
    # The rhombic dodecahedron, square in xy: its shortest lattice vector is
    # a, so every image of the protein keeps 2 nm from it, as above.
    a = extent.max() + 2 * MARGIN
    return np.array([a, a, a, 60, 60, 90])


def add_water(protein, total, MDAnalysis):
    """A Universe of the protein and waters up to `total` atoms, the waters
    on a grid of the orthorhombic box 1 nm beyond the protein, at least
    2.6 A from its atoms (the grid as fine as `total` needs)."""
    from scipy.spatial import cKDTree
    pos = protein.atoms.positions.astype(np.float64)
    lo, hi = pos.min(axis=0) - MARGIN, pos.max(axis=0) + MARGIN
    waters = (total - protein.atoms.n_atoms) // 3
    tree = cKDTree(pos)
    for spacing in np.arange(3.1, 1.0, -0.05):
        axes = [np.arange(lo[k] + spacing / 2, hi[k], spacing) for k in range(3)]
        grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        free = grid[~np.isfinite(tree.query(grid, distance_upper_bound=2.6)[0])]
        if len(free) >= waters:
            break
    oxygen = free[np.random.default_rng(2).choice(len(free), waters, replace=False)]
    xyz = np.repeat(oxygen, 3, axis=0).reshape(waters, 3, 3)
    xyz[:, 1] += [0.757, 0.586, 0]
    xyz[:, 2] += [-0.757, 0.586, 0]
    w = MDAnalysis.Universe.empty(3 * waters, waters, atom_resindex=np.repeat(np.arange(waters), 3),
                                  trajectory=True)
    w.add_TopologyAttr("names", ["OW", "HW1", "HW2"] * waters)
    w.add_TopologyAttr("elements", ["O", "H", "H"] * waters)
    w.add_TopologyAttr("resnames", ["HOH"] * waters)
    w.add_TopologyAttr("resids", np.arange(1, waters + 1))
    w.add_TopologyAttr("chainIDs", ["W"] * (3 * waters))
    w.atoms.positions = xyz.reshape(-1, 3)
    volume = np.prod(hi - lo) / 1e3
    return MDAnalysis.Merge(protein.atoms, w.atoms), waters / volume


def write_frames(u, xtc, frames, dimensions, seed):
    """`frames` perturbed frames of u, each box scaled within 0.5% of 1."""
    import MDAnalysis
    rng = np.random.default_rng(seed)
    base = u.atoms.positions.astype(np.float64)
    with MDAnalysis.Writer(xtc, u.atoms.n_atoms) as w:
        for _ in range(frames):
            u.atoms.positions = base + rng.normal(0, 0.3, base.shape)
            scale = 1 + rng.uniform(-0.005, 0.005)
            u.dimensions = np.concatenate([dimensions[:3] * scale, dimensions[3:]])
            w.write(u.atoms)


def search_share(coords, starts, dims, plain):
    """The share of residue pairs whose spheres let a lattice vector other
    than 0 lower their distance: the pairs that src/periodic.cpp searches
    for images (the rest are decided by one distance of their centers)."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    v = triclinic_vectors(dims).astype(np.float64)
    steps = range(-2, 3)
    shortest = min(np.linalg.norm(a * v[0] + b * v[1] + c * v[2])
                   for a in steps for b in steps for c in steps if (a, b, c) != (0, 0, 0))
    x = coords.astype(np.float64)
    center = (np.minimum.reduceat(x, starts[:-1]) + np.maximum.reduceat(x, starts[:-1])) / 2
    away = np.linalg.norm(x - np.repeat(center, np.diff(starts), axis=0), axis=1)
    radius = np.maximum.reduceat(away, starts[:-1])
    i, j = np.triu_indices(len(center), k=1)
    apart = np.linalg.norm(center[i] - center[j], axis=1)
    return np.mean(apart + plain + radius[i] + radius[j] >= shortest)


def read_status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def memory_child(job):
    """Peak resident memory of one frame call over a chain of XTC copies,
    above what the process held before it (printed as JSON)."""
    import MDAnalysis
    import vontral
    u = MDAnalysis.Universe(job["top"], [job["xtc"]] * job["copies"])
    group = u.select_atoms(job["select"]) if job["select"] else u.atoms
    if job["call"] == "contact_frequencies":
        run = lambda: vontral.contact_frequencies(group, 4.5, box=True)  # noqa: E731
    else:
        run = lambda: sum(len(c[0]) for c in vontral.frame_contacts(group, 4.5, box=True))  # noqa: E731
    before = read_status("VmRSS")
    try:  # start the peak afresh (Linux: 5 resets VmHWM to VmRSS)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    run()
    print(json.dumps({"frames": len(u.trajectory), "before": before,
                      "peak_above": read_status("VmHWM") - before}))


def peak_memory(build, top, xtc, copies, select, call):
    job = json.dumps({"top": top, "xtc": xtc, "copies": copies, "select": select, "call": call})
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    done = subprocess.run([sys.executable, __file__, "--memory-child", job], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def periodic_case(args, build, label, top, xtc, select, vontral, MDAnalysis, mdtraj, memory):
    """One system in one box shape: agreement, the per-frame table, the goals."""
    u = MDAnalysis.Universe(top, xtc)
    group = u.select_atoms(select) if select else u.atoms
    traj = mdtraj.load(xtc, top=top)
    if select:
        traj = traj.atom_slice(group.indices)
    layout = vontral.read(group)
    frames = np.array([group.positions for _ in u.trajectory])
    # Copies: the timestep keeps one array, and the loop ends back on frame 0.
    dims = np.array([u.dimensions.copy() for _ in u.trajectory], dtype=np.float64)
    n = len(layout)
    pairs_total = n * (n - 1) // 2
    print("\n== %s: %d atoms in the file, %d in the contact set, %d residues, %d pairs, "
          "%d frames (XTC)" % (label, u.atoms.n_atoms, len(layout.coordinates), n,
                               pairs_total, len(frames)))
    print("box %s A, deg (frame 0; the edges vary by up to 0.5%% a frame)"
          % " ".join("%.2f" % x for x in dims[0]))

    # Agreement first: vontral's calls with each other, then the peers.
    ours = vontral.frame_distances(group, box=True)
    plain = vontral.frame_distances(group)
    failed = []
    same = {
        "box=True, Structure + array with the (frames, 6) dimensions":
            np.array_equal(vontral.frame_distances(layout, frames, box=dims), ours),
        "never above the distance without a box": bool((ours <= plain).all()),
    }
    for name, ok in same.items():
        print("vontral    %s: %s" % (name, "yes" if ok else "NO"))
        if not ok:
            failed.append("vontral: " + name)
    print("vontral    periodic images shorten %.1f%% of the pair distances"
          % (100 * np.mean(ours < plain)))

    starts = layout.residue_starts
    peer_frames = min(args.peer_frames, len(frames))
    start = time.perf_counter()
    mda = np.array([mdanalysis_reduce(frames[k], starts, box=dims[k].astype(np.float32))
                    for k in range(peer_frames)])
    mda_seconds = (time.perf_counter() - start) / peer_frames

    stride = max(1, -(-pairs_total // args.mdtraj_pairs))
    i, j = np.triu_indices(n, k=1)
    subset = np.arange(0, pairs_total, stride)
    residue_pairs = np.stack([i[subset], j[subset]], axis=1)
    start = time.perf_counter()
    mdt = mdtraj.compute_contacts(traj[0], residue_pairs, scheme="closest-heavy",
                                  periodic=True)[0] * 10
    mdt_seconds = time.perf_counter() - start
    mdt_label = "every residue pair" if stride == 1 else \
        "every %d%s residue pair (%d pairs), time scaled to all" % (
            stride, {2: "nd", 3: "rd"}.get(stride, "th"), len(subset))
    mdt_seconds *= pairs_total / len(subset)

    via_mdtraj = vontral.frame_distances(traj, box=True)
    for name, result, reference, tolerance in (
            ("MDAnalysis", mda, ours[:peer_frames], 1e-4),
            ("MDTraj", mdt, ours[:1, subset], 1e-3),
            ("vontral on the MDTraj Trajectory, box=True", via_mdtraj, ours, 1e-3)):
        difference = np.abs(result - reference).max()
        ok = difference <= tolerance
        print("%-10s largest difference %.2g A: %s" % (name, difference,
                                                       "agrees" if ok else "DIFFERS"))
        if not ok:
            failed.append("%s (%s)" % (name, label))

    # A box so large that no image comes within reach of any pair.
    large = np.array([100 * dims[:, :3].max(), 100 * dims[:, :3].max(),
                      100 * dims[:, :3].max(), 90, 90, 90])
    count = len(frames)
    rows = [
        ("universe", "vontral, Universe (XTC), all CPUs, no box",
         lambda: vontral.frame_distances(group)),
        ("periodic", "vontral, Universe (XTC), all CPUs, box=True",
         lambda: vontral.frame_distances(group, box=True)),
        ("universe1", "vontral, Universe (XTC), 1 thread, no box",
         lambda: vontral.frame_distances(group, threads=1)),
        ("periodic1", "vontral, Universe (XTC), 1 thread, box=True",
         lambda: vontral.frame_distances(group, threads=1, box=True)),
        ("trajectory", "vontral, MDTraj Trajectory, all CPUs, box=True",
         lambda: vontral.frame_distances(traj, box=True)),
        ("frequencies", "vontral contact_frequencies 4.5 A, Universe, box=True",
         lambda: vontral.contact_frequencies(group, 4.5, box=True)),
        ("array", "vontral, array, all CPUs, no box",
         lambda: vontral.frame_distances(layout, frames)),
        ("tight", "vontral, array, all CPUs, the trajectory's box",
         lambda: vontral.frame_distances(layout, frames, box=dims)),
        ("array1", "vontral, array, 1 thread, no box",
         lambda: vontral.frame_distances(layout, frames, threads=1)),
        ("large1", "vontral, array, 1 thread, box 100x larger",
         lambda: vontral.frame_distances(layout, frames, threads=1, box=large)),
        ("tight1", "vontral, array, 1 thread, the trajectory's box",
         lambda: vontral.frame_distances(layout, frames, threads=1, box=dims)),
        ("reading", "reading the XTC alone (MDAnalysis, nothing computed)",
         lambda: [None for _ in u.trajectory]),
    ]
    seconds = {key: best(run, args.repeat) / count for key, _, run in rows}
    # The same frames four times over (a chain of the XTC), once: the
    # pipeline's start and end spread over more frames.
    chain = MDAnalysis.Universe(top, [xtc] * 4)
    chain_group = chain.select_atoms(select) if select else chain.atoms
    longer = [
        ("periodic4", "vontral, Universe (XTC 4 times), all CPUs, box=True",
         lambda: vontral.frame_distances(chain_group, box=True)),
        ("reading4", "reading the XTC 4 times alone",
         lambda: [None for _ in chain.trajectory]),
    ]
    seconds.update({key: best(run, 1) / (4 * count) for key, _, run in longer})
    rows += longer
    seconds["mdanalysis"] = mda_seconds
    seconds["mdtraj"] = mdt_seconds
    rows += [("mdanalysis", "MDAnalysis distance_array(box=) + reduceat (%d frames)"
              % peer_frames, None),
             ("mdtraj", "MDTraj compute_contacts periodic=True (1 frame)", None)]
    reference = seconds["periodic"]
    print("\n%-58s %12s %12s" % ("per frame", "time", "vs periodic"))
    for key, name, _ in rows:
        print("%-58s %9.2f ms %11.2fx" % (name, seconds[key] * 1e3, seconds[key] / reference))
    if stride > 1:
        print("(MDTraj on %s)" % mdt_label)

    goals = [
        ("periodic / no box, Universe, all CPUs", seconds["periodic"] / seconds["universe"],
         "<= 1.5", seconds["periodic"] <= 1.5 * seconds["universe"]),
        ("periodic / no box, Universe, 1 thread", seconds["periodic1"] / seconds["universe1"],
         "<= 1.5", seconds["periodic1"] <= 1.5 * seconds["universe1"]),
        ("MDAnalysis with the box / vontral periodic, all CPUs",
         seconds["mdanalysis"] / seconds["periodic"], ">= 100",
         seconds["mdanalysis"] >= 100 * seconds["periodic"]),
        ("vontral periodic on the Universe / reading alone",
         seconds["periodic"] / seconds["reading"], "<= 1.2 (reading-bound)",
         seconds["periodic"] <= 1.2 * seconds["reading"]),
        ("the same, the XTC 4 times", seconds["periodic4"] / seconds["reading4"],
         "<= 1.2 (reading-bound)", seconds["periodic4"] <= 1.2 * seconds["reading4"]),
    ]
    searched = search_share(frames[0], starts, dims[0], plain[0])
    print("\nwhere the time goes, 1 thread on the array: the image machinery (box 100x "
          "larger) %.2fx, the image search (the trajectory's box) %.2fx of no box"
          % (seconds["large1"] / seconds["array1"], seconds["tight1"] / seconds["array1"]))
    print("  no box %.1f ns a pair; the machinery adds %.1f ns a pair; %.1f%% of the pairs "
          "(frame 0) enter the image search, at %.0f ns each"
          % (1e9 * seconds["array1"] / pairs_total,
             1e9 * (seconds["large1"] - seconds["array1"]) / pairs_total, 100 * searched,
             1e9 * (seconds["tight1"] - seconds["large1"]) / max(1, searched * pairs_total)))
    print("  all CPUs on the array: box %.2f ms, no box %.2f ms a frame, reading alone %.2f ms"
          % (1e3 * seconds["tight"], 1e3 * seconds["array"], 1e3 * seconds["reading"]))
    if memory:
        peaks = {}
        for call in ("contact_frequencies", "frame_contacts"):
            peaks[call] = [peak_memory(build, top, xtc, copies, select, call)
                           for copies in (1, 4, 8)]
            print("peak memory above the start, %-19s %s" % (call, ", ".join(
                "%d frames %.1f MiB" % (p["frames"], p["peak_above"] / 2**20)
                for p in peaks[call])))
        # Chunks grow to about 50 ms of work over the first frames (their
        # size follows the timing, a few MiB either way), so the peak
        # settles once they have: flat is within 20% from 4x to 8x.
        for call, (_, four, eight) in peaks.items():
            growth = (eight["peak_above"] - four["peak_above"]) / 2**20
            goals.append(("peak memory %s, %d vs %d frames" % (call, eight["frames"],
                                                               four["frames"]),
                          eight["peak_above"] / max(four["peak_above"], 1),
                          "flat (%+.1f MiB)" % growth,
                          eight["peak_above"] <= 1.2 * four["peak_above"]))
    print("\ngoals")
    for name, value, goal, met in goals:
        print("  %-54s %8.2fx  goal %-24s %s" % (name, value, goal, "met" if met else "NOT met"))
    return failed


def reading_case(args, label, top, xtc, select, vontral, MDAnalysis):
    """One system: each frame call over the chained XTC against reading it."""
    u = MDAnalysis.Universe(top, [xtc] * args.chain)
    group = u.select_atoms(select) if select else u.atoms
    frames = len(u.trajectory)
    u.trajectory[0]
    reference = vontral.read(group)
    print("\n== %s: %d atoms in the file, %d in the contact set, %d residues, %d frames "
          "(the XTC %d times)" % (label, u.atoms.n_atoms, group.n_atoms, len(reference),
                                  frames, args.chain))
    rows = [
        ("reading", "reading alone (iterating the Universe)",
         lambda: [None for _ in u.trajectory]),
        ("copying", "reading, the contact set's positions copied",
         lambda: [group.positions for _ in u.trajectory]),
        ("distances", "frame_distances",
         lambda: vontral.frame_distances(group, box=True)),
        ("frequencies", "contact_frequencies 4.5 A",
         lambda: vontral.contact_frequencies(group, 4.5, box=True)),
        ("contacts", "frame_contacts 4.5 A, iterated",
         lambda: sum(len(c[0]) for c in vontral.frame_contacts(group, 4.5, box=True))),
        ("runs", "contact_runs 4.5 A (break 6 A)",
         lambda: vontral.contact_runs(group, 4.5, break_cutoff=6.0, box=True)),
        ("native", "native_contacts 4.5 A against frame 0",
         lambda: vontral.native_contacts(reference, group, 4.5, box=True,
                                         reference_box=u.dimensions)),
    ]
    seconds = {}
    # Interleaved rounds, the best of each kept: the machine's load drifts.
    for _ in range(args.repeat):
        for key, _, run in rows:
            start = time.perf_counter()
            run()
            elapsed = time.perf_counter() - start
            seconds[key] = min(seconds.get(key, elapsed), elapsed)
    print("%-46s %12s %14s" % ("whole trajectory, %d CPUs, box=True" % vontral.available_cpus(),
                               "per frame", "/ reading"))
    worst = 0.0
    for key, name, _ in rows:
        ratio = seconds[key] / seconds["reading"]
        if key not in ("reading", "copying"):
            worst = max(worst, ratio)
        print("%-46s %9.2f ms %13.2fx" % (name, 1e3 * seconds[key] / frames, ratio))
    print("goal: every call within 1.2x of reading alone: %s (worst %.2fx)"
          % ("met" if worst <= 1.2 else "NOT met", worst))
    return seconds


def reading_section(args, build, scratch, vontral, MDAnalysis):
    pdb = os.path.join(scratch, "reading_protein.pdb")
    subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                    str(args.atoms), pdb], check=True)
    protein = MDAnalysis.Universe(pdb)
    pos = protein.atoms.positions.astype(np.float64)
    xtc = os.path.join(scratch, "reading_protein.xtc")
    write_frames(protein, xtc, args.frames,
                 box_dimensions("orthorhombic", pos.max(axis=0) - pos.min(axis=0)), 5)
    reading_case(args, "protein, orthorhombic box", pdb, xtc, None, vontral, MDAnalysis)

    pdb = os.path.join(scratch, "reading_solvated_protein.pdb")
    subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                    str(args.solvated_protein), pdb], check=True)
    solvated, _ = add_water(MDAnalysis.Universe(pdb), args.solvated_atoms, MDAnalysis)
    pos = solvated.select_atoms("protein").positions.astype(np.float64)
    top = os.path.join(scratch, "reading_solvated.pdb")
    xtc = os.path.join(scratch, "reading_solvated.xtc")
    solvated.dimensions = box_dimensions("orthorhombic", pos.max(axis=0) - pos.min(axis=0))
    solvated.atoms.write(top)
    write_frames(solvated, xtc, args.frames, solvated.dimensions, 6)
    reading_case(args, "solvated, orthorhombic box", top, xtc, "protein", vontral, MDAnalysis)
    return []


def periodic_section(args, build, scratch, vontral, MDAnalysis, mdtraj):
    failed = []
    pdb = os.path.join(scratch, "box_protein.pdb")
    subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                    str(args.atoms), pdb], check=True)
    protein = MDAnalysis.Universe(pdb)
    pos = protein.atoms.positions.astype(np.float64)
    extent = pos.max(axis=0) - pos.min(axis=0)
    for shape in ("orthorhombic", "triclinic"):
        xtc = os.path.join(scratch, "box_protein_%s.xtc" % shape)
        write_frames(protein, xtc, args.frames, box_dimensions(shape, extent), 3)
        failed += periodic_case(args, build, "protein, %s box" % shape, pdb, xtc, None,
                                vontral, MDAnalysis, mdtraj, shape == "orthorhombic")

    pdb = os.path.join(scratch, "solvated_protein.pdb")
    subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein",
                    str(args.solvated_protein), pdb], check=True)
    solvated, density = add_water(MDAnalysis.Universe(pdb), args.solvated_atoms, MDAnalysis)
    pos = solvated.select_atoms("protein").positions.astype(np.float64)
    top = os.path.join(scratch, "solvated.pdb")
    xtc = os.path.join(scratch, "solvated.xtc")
    solvated.dimensions = box_dimensions("orthorhombic", pos.max(axis=0) - pos.min(axis=0))
    solvated.atoms.write(top)
    write_frames(solvated, xtc, args.frames, solvated.dimensions, 4)
    print("\n(solvated: %d waters at %.1f a nm^3, liquid water being 33.4)"
          % ((solvated.atoms.n_atoms - len(pos)) // 3, density))
    failed += periodic_case(args, build, "solvated, orthorhombic box", top, xtc, "protein",
                            vontral, MDAnalysis, mdtraj, True)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build directory")
    parser.add_argument("--atoms", type=int, default=6000, help="atoms of the protein")
    parser.add_argument("--frames", type=int, default=100, help="frames of the trajectory")
    parser.add_argument("--peer-frames", type=int, default=10, help="frames the peers run on")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure (best is kept)")
    parser.add_argument("--periodic", action="store_true",
                        help="time periodic boxes (two systems) instead")
    parser.add_argument("--reading", action="store_true",
                        help="time every frame call against reading alone instead")
    parser.add_argument("--chain", type=int, default=4,
                        help="--reading: the XTC chained this many times")
    parser.add_argument("--solvated-protein", type=int, default=10000,
                        help="protein atoms of the solvated system")
    parser.add_argument("--solvated-atoms", type=int, default=100000,
                        help="atoms of the solvated system, water included")
    parser.add_argument("--mdtraj-pairs", type=int, default=300000,
                        help="residue pairs MDTraj runs on at most (every k-th beyond)")
    parser.add_argument("--smoke", action="store_true",
                        help="every part on small inputs, one run each (CI)")
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    if args.memory_child:
        return memory_child(json.loads(args.memory_child))
    if args.smoke:
        args.atoms, args.frames, args.peer_frames, args.repeat = 1500, 12, 2, 1
        args.solvated_protein, args.solvated_atoms, args.mdtraj_pairs = 2000, 12000, 20000
        args.chain = 1

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import vontral
    import MDAnalysis
    import mdtraj

    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    print("%s, %d CPUs available, Python %s, numpy %s, MDAnalysis %s" % (
        model, vontral.available_cpus(), platform.python_version(), np.__version__,
        MDAnalysis.__version__))

    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        if not (args.periodic or args.reading) or args.smoke:
            failed += plain_section(args, build, scratch, vontral, MDAnalysis, mdtraj)
        if args.periodic or args.smoke:
            failed += periodic_section(args, build, scratch, vontral, MDAnalysis, mdtraj)
        if args.reading or args.smoke:
            failed += reading_section(args, build, scratch, vontral, MDAnalysis)
    if failed:
        sys.exit("results differ from vontral's: " + ", ".join(failed))


if __name__ == "__main__":
    main()
