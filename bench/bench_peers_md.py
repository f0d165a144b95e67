#!/usr/bin/python3
"""Races vontral's MD calls and drop-ins against MDTraj and MDAnalysis.

    bench/bench_peers_md.py [--build build] [--atoms 6000]
                            [--solvated-atoms 100000] [--solvated-protein 10000]
                            [--frames 50,100,200] [--peer-frames 5]
                            [--mdtraj-pairs 20000] [--smoke]

Two systems, each a generated protein (the build's python/write_pdb_files,
its atoms named N, CA, C, O, CB, ... residue by residue, the first half of
its residues chain A and the rest chain B) in an orthorhombic box 1 nm
beyond it, written as PDB (topology) and XTC (frames) with MDAnalysis:

  protein    --atoms heavy atoms
  solvated   a protein of --solvated-protein atoms and water (OW, HW1, HW2
             of residues HOH, chain W) up to --solvated-atoms atoms; the
             calls take its protein (MDAnalysis: select_atoms("protein");
             MDTraj: the whole trajectory, whose waters compute_contacts()
             leaves out with ignore_nonprotein)

The frames are the file's coordinates jiggled (0.3 A) and the box scaled
within 0.5% a frame.  Each call reads the XTC as it goes (MDAnalysis) or
takes the trajectory loaded before (MDTraj), in the frames' boxes, on the
first N frames for each N of --frames:

  contacts per frame, 4.5 A
    vontral.frame_contacts(universe, 4.5, box=True), every frame consumed
    vontral.mdtraj.compute_contacts(traj): MDTraj's "all" pairs, distances
    mdtraj.compute_contacts(traj): on every k-th of those pairs (at most
        --mdtraj-pairs) of one frame, time scaled to all the pairs
    MDAnalysis distance_array(box=) per residue, reduced to the residue
        pairs, pairs below 4.5 A (on --peer-frames frames)
  two groups, contacts per frame of chain A's residues against chain B's
    vontral.frame_contacts(universe, 4.5, a=A, b=B, box=True)
    MDAnalysis distance_array(A, B, box=) reduced to the residue pairs
        (on --peer-frames frames)
    mdtraj.compute_contacts(traj, A x B residue pairs): on every k-th of
        those pairs of one frame, time scaled to all of them
  Q(t), native contacts between chains A and B
    vontral.native_contacts(reference, protein, 4.5, interchain=True)
    vontral.analysis.Contacts(u, (A, B), refgroup, radius=4.5).run()
    MDAnalysis Contacts with the same selections (atom pairs; on
        --peer-frames frames)
    and both Contacts on CA selections (radius 8 A), where they compute
        the same Q

Every figure is milliseconds a frame (one run) and the peak resident memory
above the process's before the call (Linux's VmHWM, reset before each
call); the trajectory loaded for MDTraj is not counted.  Before the
figures the results are checked: the drop-in against MDTraj (2e-6 nm),
frame_contacts against MDAnalysis's pairs (bar those within 1e-4 A of the
cutoff), the CA Q of both Contacts equal, native_contacts equal to
analysis.Contacts.  --smoke runs it all on small inputs in a few seconds
(CI).
"""

import argparse
import gc
import os
import platform
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

from bench_frames import add_water
from bench_python import mdanalysis_reduce

MARGIN = 10.0  # A of box beyond the protein on every side
CUTOFF = 4.5
NAMES = ["N", "CA", "C", "O", "CB", "CG", "CD", "CE", "CZ", "NH1", "NH2", "OXT"]


def protein_file(build, atoms, path):
    """The generated protein, its atoms named as a residue's, in two chains."""
    subprocess.run([os.path.join(build, "python", "write_pdb_files"), "protein", str(atoms),
                    path], check=True)
    lines = [line for line in open(path) if line.startswith("ATOM")]
    numbers = [int(line[22:26]) for line in lines]
    half = sorted(set(numbers))[len(set(numbers)) // 2]
    out, previous, k = [], None, 0
    for line, number in zip(lines, numbers):
        k = k + 1 if number == previous else 0
        previous = number
        out.append(line[:12] + ("%-4s" % (" " + NAMES[k]))[:4] + line[16:21] +
                   ("B" if number >= half else "A") + line[22:])
    with open(path, "w") as f:
        f.writelines(out)


def write_system(u, top, xtc, frames, seed):
    """The universe as PDB in its box, and `frames` jiggled frames as XTC."""
    import MDAnalysis
    pos = u.select_atoms("protein").positions.astype(np.float64)
    box = np.concatenate([pos.max(axis=0) - pos.min(axis=0) + 2 * MARGIN, [90, 90, 90]])
    u.dimensions = box
    u.atoms.write(top)
    rng = np.random.default_rng(seed)
    base = u.atoms.positions.astype(np.float64)
    with MDAnalysis.Writer(xtc, u.atoms.n_atoms) as w:
        for _ in range(frames):
            u.atoms.positions = base + rng.normal(0, 0.3, base.shape)
            u.dimensions = np.concatenate([box[:3] * (1 + rng.uniform(-0.005, 0.005)),
                                           box[3:]])
            w.write(u.atoms)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def measured(run):
    """(seconds, peak resident bytes above the start, result) of run()."""
    gc.collect()
    before = status("VmRSS")
    try:  # the peak afresh (Linux: 5 resets VmHWM to VmRSS)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    start = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - start
    return seconds, max(0, status("VmHWM") - before), result


def mdanalysis_contacts(frames, boxes, starts):
    """MDAnalysis's pairs below the cutoff per frame, and its distances."""
    out = []
    for xyz, box in zip(frames, boxes):
        d = mdanalysis_reduce(xyz, starts, box=box)
        out.append(d)
    return out


def mdanalysis_between(a_frames, b_frames, boxes, a_starts, b_starts):
    """MDAnalysis's distances of two groups' atoms, reduced to residue pairs."""
    from MDAnalysis.lib.distances import distance_array
    out = []
    for xa, xb, box in zip(a_frames, b_frames, boxes):
        d = distance_array(xa, xb, box=box)
        d = np.minimum.reduceat(d, a_starts[:-1], axis=0)
        out.append(np.minimum.reduceat(d, b_starts[:-1], axis=1))
    return out


def system(args, label, top, xtc, vontral, MDAnalysis, mdtraj):
    u = MDAnalysis.Universe(top, xtc)
    protein = u.select_atoms("protein")
    ref = MDAnalysis.Universe(top)
    ref_protein = ref.select_atoms("protein")
    select = ("chainID A", "chainID B")
    ca = ("name CA and chainID A", "name CA and chainID B")
    layout = vontral.read(protein)
    n = len(layout)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        full = mdtraj.load(xtc, top=top)
    frame_counts = [k for k in args.frames if k <= len(u.trajectory)]
    print("\n== %s: %d atoms, the protein %d atoms in %d residues (%d pairs), chains A and B; "
          "%d frames (XTC)" % (label, u.atoms.n_atoms, protein.n_atoms, n, n * (n - 1) // 2,
                               len(u.trajectory)))
    print("box %s A (frame 0)" % " ".join("%.1f" % x for x in u.dimensions))
    failed = []

    # ---- agreement ----
    peer = min(args.peer_frames, len(u.trajectory))
    frames = [protein.positions.copy() for _ in u.trajectory[:peer]]
    boxes = [u.dimensions.copy() for _ in u.trajectory[:peer]]
    starts = layout.residue_starts
    theirs = mdanalysis_contacts(frames, boxes, starts)
    i, j = np.triu_indices(n, k=1)
    for k, (ci, cj, _) in enumerate(vontral.frame_contacts(protein, CUTOFF, stop=peer,
                                                           box=True)):
        d = theirs[k]
        near = np.abs(d - CUTOFF) < 1e-4
        ours_set = set(zip(ci.tolist(), cj.tolist()))
        mda_set = set(zip(i[d < CUTOFF].tolist(), j[d < CUTOFF].tolist()))
        unsure = set(zip(i[near].tolist(), j[near].tolist()))
        if (ours_set ^ mda_set) - unsure:
            failed.append("%s: frame_contacts against MDAnalysis, frame %d" % (label, k))
    # Two groups: chain A against chain B.
    group_a, group_b = (protein.select_atoms(sel) for sel in select)
    def starts_of(group):  # each residue's first atom in the group, then its atom count
        r = group.resindices
        return np.concatenate(([0], np.flatnonzero(np.diff(r)) + 1, [len(r)]))
    a_starts, b_starts = starts_of(group_a), starts_of(group_b)
    a_frames = [group_a.positions.copy() for _ in u.trajectory[:peer]]
    b_frames = [group_b.positions.copy() for _ in u.trajectory[:peer]]
    between = mdanalysis_between(a_frames, b_frames, boxes, a_starts, b_starts)
    first_b = len(a_starts) - 1  # the structure's residues: chain A's, then chain B's
    for k, (ci, cj, _) in enumerate(vontral.frame_contacts(protein, CUTOFF, stop=peer, box=True,
                                                           a=group_a, b=group_b)):
        d = between[k]
        ours_set = set(zip(ci.tolist(), (cj - first_b).tolist()))
        ra, rb = np.nonzero(d < CUTOFF)
        near = np.nonzero(np.abs(d - CUTOFF) < 1e-4)
        unsure = set(zip(near[0].tolist(), near[1].tolist()))
        if (ours_set ^ set(zip(ra.tolist(), rb.tolist()))) - unsure:
            failed.append("%s: two groups' contacts against MDAnalysis, frame %d" % (label, k))
    drop, drop_pairs = vontral.mdtraj.compute_contacts(full[:1])
    stride = max(1, -(-len(drop_pairs) // args.mdtraj_pairs))
    subset = drop_pairs[::stride]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        md_d, md_p = mdtraj.compute_contacts(full[:1], subset)
        mdtraj_seconds = (time.perf_counter() - start) * len(drop_pairs) / len(subset)
    difference = np.abs(md_d - drop[:, ::stride]).max()
    print("vontral.mdtraj.compute_contacts against MDTraj: %d pairs, largest difference "
          "%.2g nm" % (len(subset), difference))
    if difference > 2e-6 or not np.array_equal(md_p, drop_pairs[::stride]):
        failed.append("%s: the drop-in against mdtraj.compute_contacts" % label)

    md_top = full.topology
    md_a = [r.index for r in md_top.residues if r.chain.index == 0 and r.is_protein]
    md_b = [r.index for r in md_top.residues if r.chain.index == 1 and r.is_protein]
    ab_pairs = np.array([(x, y) for x in md_a for y in md_b], dtype=np.int64)
    ab_stride = max(1, -(-len(ab_pairs) // args.mdtraj_pairs))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        mdtraj.compute_contacts(full[:1], ab_pairs[::ab_stride])
        mdtraj_between_seconds = (time.perf_counter() - start) * len(ab_pairs) / len(
            ab_pairs[::ab_stride])

    from MDAnalysis.analysis.contacts import Contacts as Theirs
    ref_ca = tuple(ref.select_atoms(s) for s in ca)
    q_theirs = Theirs(u, ca, ref_ca, radius=8.0).run(stop=peer).results.timeseries
    q_ours = vontral.analysis.Contacts(u, ca, ref_ca, radius=8.0).run(stop=peer) \
        .results.timeseries
    if not np.array_equal(q_theirs, q_ours):
        failed.append("%s: CA Q against MDAnalysis Contacts" % label)
    refgroup = tuple(ref.select_atoms(s) for s in select)
    q_drop = vontral.analysis.Contacts(u, select, refgroup, radius=CUTOFF).run(stop=peer) \
        .results.timeseries[:, 1]
    q_native = vontral.native_contacts(ref_protein, protein, CUTOFF, interchain=True, box=True,
                                       reference_box=True, stop=peer)
    if not np.array_equal(q_drop, q_native):
        failed.append("%s: analysis.Contacts against native_contacts" % label)
    print("checks: %s" % ("all agree" if not failed else "; ".join(failed)))

    # ---- figures ----
    trajectories = {k: full[:k] for k in frame_counts}
    rows = [
        ("vontral.frame_contacts 4.5 A, Universe, box", lambda k: lambda: sum(
            len(c[0]) for c in vontral.frame_contacts(protein, CUTOFF, stop=k, box=True))),
        ("vontral.frame_contacts A x B 4.5 A, Universe, box", lambda k: lambda: sum(
            len(c[0]) for c in vontral.frame_contacts(protein, CUTOFF, stop=k, box=True,
                                                      a=group_a, b=group_b))),
        ("vontral.mdtraj.compute_contacts, Trajectory", lambda k: lambda: (
            vontral.mdtraj.compute_contacts(trajectories[k])[0].shape)),
        ("vontral.native_contacts 4.5 A, Universe, box", lambda k: lambda: (
            vontral.native_contacts(ref_protein, protein, CUTOFF, interchain=True, box=True,
                                    reference_box=True, stop=k))),
        ("vontral.analysis.Contacts 4.5 A, Universe, pbc", lambda k: lambda: (
            vontral.analysis.Contacts(u, select, refgroup, radius=CUTOFF).run(stop=k))),
        ("vontral.analysis.Contacts CA 8 A, Universe, pbc", lambda k: lambda: (
            vontral.analysis.Contacts(u, ca, ref_ca, radius=8.0).run(stop=k))),
        ("reading the XTC alone (MDAnalysis)", lambda k: lambda: (
            [None for _ in u.trajectory[:k]])),
    ]
    print("\n%-50s %s" % ("ms a frame | peak MiB above the start", "   ".join(
        "%4d frames      " % k for k in frame_counts)))
    for name, make in rows:
        cells = []
        for k in frame_counts:
            seconds, peak, _ = measured(make(k))
            cells.append("%8.2f | %6.1f" % (1e3 * seconds / k, peak / 2**20))
        print("%-50s %s" % (name, "   ".join(cells)))
    out = frame_counts[-1] * len(drop_pairs) * 4 / 2**20
    print("(compute_contacts' result at %d frames: %.1f MiB)" % (frame_counts[-1], out))

    peers = [
        ("MDAnalysis distance_array(box=) + reduction", peer,
         lambda: mdanalysis_contacts(frames, boxes, starts)),
        ("MDAnalysis distance_array(A, B, box=) + reduction", peer,
         lambda: mdanalysis_between(a_frames, b_frames, boxes, a_starts, b_starts)),
        ("MDAnalysis Contacts 4.5 A (atom pairs), pbc", peer,
         lambda: Theirs(u, select, refgroup, radius=CUTOFF).run(stop=peer)),
        ("MDAnalysis Contacts CA 8 A, pbc", peer,
         lambda: Theirs(u, ca, ref_ca, radius=8.0).run(stop=peer)),
    ]
    print("\n%-50s %s" % ("peers, ms a frame | peak MiB", "(frames)"))
    for name, k, run in peers:
        seconds, peak, _ = measured(run)
        print("%-50s %8.2f | %6.1f   (%d)" % (name, 1e3 * seconds / k, peak / 2**20, k))
    print("%-50s %8.2f          (1 frame, %s pairs of %d, time scaled)"
          % ("mdtraj.compute_contacts, Trajectory", 1e3 * mdtraj_seconds,
             "every %d%s" % (stride, "th" if stride > 3 else {1: "st", 2: "nd", 3: "rd"}[stride])
             if stride > 1 else "all", len(drop_pairs)))
    print("%-50s %8.2f          (1 frame, %d A x B pairs, time scaled)"
          % ("mdtraj.compute_contacts, A x B pairs", 1e3 * mdtraj_between_seconds,
             len(ab_pairs)))
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build directory")
    parser.add_argument("--atoms", type=int, default=6000, help="atoms of the protein")
    parser.add_argument("--solvated-protein", type=int, default=10000,
                        help="protein atoms of the solvated system")
    parser.add_argument("--solvated-atoms", type=int, default=100000,
                        help="atoms of the solvated system, water included")
    parser.add_argument("--frames", default="50,100,200",
                        help="the frame counts, comma-separated (the XTC has the largest)")
    parser.add_argument("--peer-frames", type=int, default=5, help="frames the peers run on")
    parser.add_argument("--mdtraj-pairs", type=int, default=20000,
                        help="residue pairs MDTraj runs on at most (every k-th beyond)")
    parser.add_argument("--smoke", action="store_true", help="small inputs, seconds (CI)")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    if args.smoke:
        args.atoms, args.solvated_protein, args.solvated_atoms = 1000, 1000, 6000
        args.frames, args.peer_frames, args.mdtraj_pairs = "4,8", 2, 2000
    args.frames = sorted(int(k) for k in args.frames.split(","))

    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import vontral
    import MDAnalysis
    import mdtraj

    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    print("%s, %d CPUs available, Python %s, numpy %s, MDAnalysis %s, MDTraj %s" % (
        model, vontral.available_cpus(), platform.python_version(), np.__version__,
        MDAnalysis.__version__, getattr(mdtraj, "version", mdtraj).__dict__.get(
            "version", "?")))

    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "protein.pdb")
        protein_file(build, args.atoms, path)
        top, xtc = os.path.join(scratch, "p.pdb"), os.path.join(scratch, "p.xtc")
        write_system(MDAnalysis.Universe(path), top, xtc, args.frames[-1], 1)
        failed += system(args, "protein", top, xtc, vontral, MDAnalysis, mdtraj)

        path = os.path.join(scratch, "solvated_protein.pdb")
        protein_file(build, args.solvated_protein, path)
        solvated, _ = add_water(MDAnalysis.Universe(path), args.solvated_atoms, MDAnalysis)
        top, xtc = os.path.join(scratch, "s.pdb"), os.path.join(scratch, "s.xtc")
        write_system(solvated, top, xtc, args.frames[-1], 2)
        failed += system(args, "solvated", top, xtc, vontral, MDAnalysis, mdtraj)
    if failed:
        sys.exit("results differ: " + "; ".join(failed))


if __name__ == "__main__":
    main()
