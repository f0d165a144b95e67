#!/usr/bin/python3
"""The residue contacts that vontral --cutoff prints, made with a peer's search.

    bench/contacts_peers.py TOOL FILE CUTOFF [--threads N]

TOOL is one of

  scipy       coordinates read with numpy (PDB: the fixed columns; mmCIF:
              gemmi's CIF parser for the _atom_site columns), pairs from
              scipy.spatial.cKDTree.query_pairs (one thread) or, with
              --threads other than 1, from query_ball_point(workers=N)
  gemmi       gemmi.read_structure, NeighborSearch and ContactSearch
              (ignoring pairs within a residue), one thread
  mdanalysis  MDAnalysis.Universe (PDB; MDAnalysis 2.4 reads no mmCIF, so
              mmCIF files are read with gemmi), pairs from
              MDAnalysis.lib.distances.self_capped_distance, one thread

Every tool keeps the heavy atoms of ATOM records (atom names that do not
start with H), groups them into residues as vontral does (runs of equal
residue number in file order), searches atom pairs within CUTOFF plus a
margin of 0.01 A and hands them to the same reduction: s = (dx*dx + dy*dy)
+ dz*dz in float32 for every pair found, the minimum per residue pair,
sqrt in double, "%d %d %f" lines in vontral's order, kept when the printed
distance is below CUTOFF (as awk '$3 < CUTOFF' keeps them).

The time of each phase goes to standard error as one JSON line.
"""

import argparse
import json
import sys
import time

import numpy as np

MARGIN = 0.01


def hybrid36_resnums(fields):
    """Residue numbers from the 4-character fields (bytes) of columns 23-26
    plus column 27 (decimal numbers may run into it), as vontral reads them."""
    out = np.empty(len(fields), dtype=np.int64)
    for k, f in enumerate(fields):
        c = f[:1]
        if c.isalpha():
            upper = c.isupper()
            v = int(f[:4], 36) if upper else int(f[:4].upper(), 36)
            out[k] = v - 10 * 36 ** 3 + 10000 if upper else v + 16 * 36 ** 3 + 10000
        else:
            out[k] = int(f.strip() or b"0")
    return out


def decode_resnums(fields):
    """As hybrid36_resnums, fast for the usual case of repeated fields."""
    uniq, inverse = np.unique(np.array(fields, dtype="S5"), return_inverse=True)
    return hybrid36_resnums(list(uniq))[inverse]


def read_pdb_numpy(path):
    """Heavy ATOM atoms of a PDB file: coordinates (float32) and residue numbers."""
    with open(path, "rb") as f:
        lines = [l for l in f.read().split(b"\n") if l.startswith(b"ATOM")]
    lines = [l for l in lines if not l[12:16].strip().startswith(b"H")]
    xyz = np.array([(l[30:38], l[38:46], l[46:54]) for l in lines]).astype(np.float64)
    nums = decode_resnums([l[22:27] for l in lines])
    return xyz.astype(np.float32), nums


def read_cif_gemmi_columns(path):
    """Heavy ATOM atoms of an mmCIF file, from gemmi's CIF parser."""
    import gemmi
    block = gemmi.cif.read(path)[0]

    def col(*names):
        for n in names:
            c = block.find_values("_atom_site." + n)
            if len(c):
                return np.array(list(c))
        raise SystemExit(f"{path}: no _atom_site.{names[0]}")

    group = col("group_PDB")
    name = np.char.strip(col("auth_atom_id", "label_atom_id"), "\"'")
    keep = (group == "ATOM") & ~np.char.startswith(name, "H")
    xyz = np.stack([col("Cartn_" + a)[keep].astype(np.float64) for a in "xyz"], axis=1)
    nums = col("auth_seq_id", "label_seq_id")[keep].astype(np.int64)
    return xyz.astype(np.float32), nums


def read_gemmi_structure(path):
    """gemmi.read_structure: heavy ATOM atoms of model 1 in file order; each
    kept atom's serial becomes its index."""
    import gemmi
    st = gemmi.read_structure(path, merge_chain_parts=False)
    model = st[0]
    xyz, nums = [], []
    k = 0
    for chain in model:
        for i in range(len(chain) - 1, -1, -1):
            if chain[i].het_flag != "A":
                del chain[i]
        for res in chain:
            for j in range(len(res) - 1, -1, -1):
                if res[j].name.startswith("H"):
                    del res[j]
            for atom in res:
                atom.serial = k
                k += 1
                p = atom.pos
                xyz.append((p.x, p.y, p.z))
            nums.extend([res.seqid.num] * len(res))
    return st, np.array(xyz, dtype=np.float64).astype(np.float32), np.array(nums, dtype=np.int64)


def is_cif(path):
    with open(path, "rb") as f:
        for line in f:
            s = line.strip()
            if s and not s.startswith(b"#"):
                return s.startswith(b"data_")
    return False


def residues(nums):
    """Residue index of each atom (runs of equal numbers) and each residue's number."""
    start = np.ones(len(nums), dtype=bool)
    start[1:] = nums[1:] != nums[:-1]
    return np.cumsum(start) - 1, nums[start]


def reduce_pairs(xyz, res, resnum, i, j, cutoff):
    """The report lines of the residue pairs closer than cutoff, from atom pairs (i, j)."""
    i = np.asarray(i, dtype=np.int64)
    j = np.asarray(j, dtype=np.int64)
    ri, rj = res[i], res[j]
    other = ri != rj
    i, j, ri, rj = i[other], j[other], ri[other], rj[other]
    swap = ri > rj
    ri, rj = np.where(swap, rj, ri), np.where(swap, ri, rj)
    d = xyz[i] - xyz[j]  # float32
    s = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    key = ri * np.int64(len(resnum)) + rj
    order = np.argsort(key, kind="stable")
    key, s = key[order], s[order]
    first = np.ones(len(key), dtype=bool)
    first[1:] = key[1:] != key[:-1]
    starts = np.flatnonzero(first)
    if len(starts) == 0:
        return b""
    smin = np.minimum.reduceat(s, starts)
    dist = np.sqrt(smin.astype(np.float64))
    pair = key[starts]
    near = dist < cutoff + 1e-6  # beyond, the printed value is at least the cutoff
    pair, dist = pair[near], dist[near]
    a = resnum[pair // len(resnum)].tolist()
    b = resnum[pair % len(resnum)].tolist()
    lines = ["%d %d %f\n" % t for t in zip(a, b, dist.tolist())]
    border = np.flatnonzero(dist >= cutoff - 1e-6)
    if len(border):  # keep what awk keeps: the printed value below the cutoff
        drop = {k for k in border.tolist() if not float(lines[k].split()[2]) < cutoff}
        lines = [l for k, l in enumerate(lines) if k not in drop]
    return "".join(lines).encode()


def pairs_scipy(xyz, radius, threads):
    from scipy.spatial import cKDTree
    tree = cKDTree(xyz.astype(np.float64))
    if threads == 1:
        p = tree.query_pairs(radius, output_type="ndarray")
        return p[:, 0], p[:, 1]
    hits = tree.query_ball_point(xyz.astype(np.float64), radius, workers=threads,
                                 return_sorted=False)
    counts = np.fromiter((len(h) for h in hits), dtype=np.int64, count=len(hits))
    j = np.fromiter((x for h in hits for x in h), dtype=np.int64, count=int(counts.sum()))
    i = np.repeat(np.arange(len(hits), dtype=np.int64), counts)
    keep = i < j
    return i[keep], j[keep]


def pairs_gemmi(st, radius):
    import gemmi
    ns = gemmi.NeighborSearch(st[0], st.cell, radius).populate()
    cs = gemmi.ContactSearch(radius)
    cs.ignore = gemmi.ContactSearch.Ignore.SameResidue
    cs.twice = False
    found = cs.find_contacts(ns)
    i = np.fromiter((c.partner1.atom.serial for c in found), dtype=np.int64, count=len(found))
    j = np.fromiter((c.partner2.atom.serial for c in found), dtype=np.int64, count=len(found))
    return i, j


def read_mdanalysis(path):
    import warnings
    import MDAnalysis
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        u = MDAnalysis.Universe(path, format="PDB")
    atoms = u.atoms
    keep = (atoms.record_types == "ATOM") & ~np.char.startswith(atoms.names.astype(str), "H")
    heavy = atoms[keep]
    if not any("missing resid" in str(w.message) for w in caught):
        nums = heavy.resids.astype(np.int64)
    else:
        # MDAnalysis 2.4 reads hybrid-36 residue numbers (past 9999) as 1,
        # so they are taken from columns 23-27 here.
        with open(path, "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l.startswith((b"ATOM", b"HETATM"))]
        nums = decode_resnums([l[22:27] for l in lines])[keep]
    return np.ascontiguousarray(heavy.positions, dtype=np.float32), nums


def pairs_mdanalysis(xyz, radius):
    from MDAnalysis.lib.distances import self_capped_distance
    p = self_capped_distance(xyz, radius, return_distances=False)
    return p[:, 0], p[:, 1]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("tool", choices=["scipy", "gemmi", "mdanalysis"])
    p.add_argument("file")
    p.add_argument("cutoff", type=float)
    p.add_argument("--threads", type=int, default=1, help="scipy only; -1: all CPUs")
    args = p.parse_args(argv)
    radius = args.cutoff + MARGIN
    # Imports first, so that the phases are the work (the process's wall
    # time, which the benchmark reports, includes them).
    import gemmi  # noqa: F401  (every tool reads mmCIF with it)
    if args.tool == "scipy":
        import scipy.spatial  # noqa: F401
    elif args.tool == "mdanalysis":
        import MDAnalysis.lib.distances  # noqa: F401
    t = [time.perf_counter()]
    cif = is_cif(args.file)
    if args.tool == "gemmi":
        st, xyz, nums = read_gemmi_structure(args.file)
    elif args.tool == "scipy":
        xyz, nums = read_cif_gemmi_columns(args.file) if cif else read_pdb_numpy(args.file)
    else:
        xyz, nums = read_gemmi_structure(args.file)[1:] if cif else read_mdanalysis(args.file)
    res, resnum = residues(nums)
    t.append(time.perf_counter())
    if args.tool == "gemmi":
        i, j = pairs_gemmi(st, radius)
    elif args.tool == "scipy":
        i, j = pairs_scipy(xyz, radius, args.threads)
    else:
        i, j = pairs_mdanalysis(xyz, radius)
    t.append(time.perf_counter())
    out = reduce_pairs(xyz, res, resnum, i, j, args.cutoff)
    t.append(time.perf_counter())
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
    t.append(time.perf_counter())
    phases = dict(zip(["read", "search", "reduce", "write"], np.diff(t).round(4).tolist()))
    phases.update(atoms=len(xyz), residues=len(resnum), atom_pairs=len(i))
    print(json.dumps(phases), file=sys.stderr)


if __name__ == "__main__":
    main()
