#!/usr/bin/python3
"""Crystal contacts with symmetry mates: vontral --symmetry against gemmi's
neighbour search over the mates, on the same entries in one run.

    bench/bench_symmetry.py [--vontral BUILD/vontral] [--cutoff 4] [--repeat 5]
                            [--smoke]

The entries are examples/1ubi.pdb (P 21 21 21) and tests/data/1hpv.pdb (P
61) as deposited, ubiquitin in cells of C 2, P 61 2 2 and I 2 3, and, for a
large asymmetric unit, 1hpv's dimer tiled 2 x 2 x 2 (12,000 atoms) in P 21
21 21.  Each is written with its heavy ATOM records only, so that both read
the same atoms.  For each, the best of --repeat runs of:

  vontral       the program, `vontral --symmetry -c CUTOFF --by-chain FILE`
                (reading, the mates, the search and the text, every CPU)
  vontral-all   the same with --symmetry-all
  module        vontral.contacts(FILE, CUTOFF, by_chain=True, symmetry=True)
  gemmi         gemmi.read_structure, NeighborSearch(model, cell, 5).populate()
                and ContactSearch(CUTOFF).find_contacts (one thread; atom
                pairs, with their images, not reduced to residue pairs)

One JSON line per entry goes to standard output.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]


def heavy_atoms(entry, cryst1=None):
    lines = []
    for line in open(entry):
        if line.startswith("CRYST1") and cryst1 is None:
            lines.append(line[:66].rstrip("\n") + "\n")
        elif line.startswith("ATOM") and not line[12:16].strip().startswith("H"):
            lines.append(line[:66].rstrip("\n") + "\n")
    if cryst1 is not None:
        lines.insert(0, cryst1)
    return lines


def cryst1(a, b, c, alpha, beta, gamma, group):
    return "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s%4d\n" % (a, b, c, alpha, beta, gamma, group, 1)


def tiled(entry, copies, step, cell):
    """The entry's atoms in copies x copies x copies copies `step` A apart,
    each copy its own chains (A, B, ... as letters run)."""
    atoms = [l for l in heavy_atoms(entry) if l.startswith("ATOM")]
    chains = sorted({l[21] for l in atoms})
    lines, serial, letter = [cell], 1, 0
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    for p in range(copies):
        for q in range(copies):
            for t in range(copies):
                names = {c: letters[(letter + k) % len(letters)] for k, c in enumerate(chains)}
                letter += len(chains)
                for l in atoms:
                    x, y, z = float(l[30:38]) + p * step, float(l[38:46]) + q * step, float(l[46:54]) + t * step
                    lines.append("%s%5d%s%s%s%8.3f%8.3f%8.3f%s\n" % (l[:6], serial % 100000, l[11:21],
                                 names[l[21]], l[22:30], x, y, z, l[54:66].rstrip("\n")))
                    serial += 1
    return lines


def entries(folder):
    ubi, hpv = SOURCE / "examples" / "1ubi.pdb", SOURCE / "tests" / "data" / "1hpv.pdb"
    made = {
        "1ubi P 21 21 21": heavy_atoms(ubi),
        "1hpv P 61": heavy_atoms(hpv),
        "1ubi C 1 2 1": heavy_atoms(ubi, cryst1(70, 40, 45, 90, 105, 90, "C 1 2 1")),
        "1ubi P 61 2 2": heavy_atoms(ubi, cryst1(50, 50, 150, 90, 90, 120, "P 61 2 2")),
        "1ubi I 2 3": heavy_atoms(ubi, cryst1(80, 80, 80, 90, 90, 90, "I 2 3")),
        "1hpv x8 P 21 21 21": tiled(hpv, 2, 45, cryst1(100, 110, 120, 90, 90, 90, "P 21 21 21")),
    }
    for name, lines in made.items():
        path = folder / (name.replace(" ", "_") + ".pdb")
        path.write_text("".join(lines) + "END\n")
        yield name, path


def best(repeat, run):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vontral", default=str(SOURCE / "build" / "vontral"))
    parser.add_argument("--cutoff", type=float, default=4.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="one run of the small entries")
    args = parser.parse_args()
    sys.path.insert(0, str(Path(args.vontral).resolve().parent / "python"))
    import gemmi
    try:
        import vontral
    except ImportError:
        vontral = None
    repeat = 1 if args.smoke else args.repeat
    with tempfile.TemporaryDirectory() as tmp:
        for name, path in entries(Path(tmp)):
            if args.smoke and "x8" in name:
                continue
            row = {"entry": name, "cutoff": args.cutoff}
            for label, option in (("vontral", "--symmetry"), ("vontral-all", "--symmetry-all")):
                t, out = best(repeat, lambda: subprocess.run(
                    [args.vontral, option, "-c", str(args.cutoff), "--by-chain", str(path)],
                    check=True, capture_output=True).stdout)
                row[label + "_s"] = round(t, 4)
                row[label + "_lines"] = out.count(b"\n")
            if vontral is not None:
                t, found = best(repeat, lambda: vontral.contacts(path, args.cutoff, by_chain=True,
                                                                 symmetry=True))
                row["module_s"] = round(t, 4)

            def gemmi_search():
                st = gemmi.read_structure(str(path))
                ns = gemmi.NeighborSearch(st[0], st.cell, 5).populate()
                cs = gemmi.ContactSearch(args.cutoff)
                cs.ignore = gemmi.ContactSearch.Ignore.SameResidue
                return cs.find_contacts(ns)
            t, found = best(repeat, gemmi_search)
            row["gemmi_s"] = round(t, 4)
            row["gemmi_atom_pairs"] = len(found)
            row["atoms"] = sum(1 for l in path.read_text().splitlines() if l.startswith("ATOM"))
            row["cpus"] = len(os.sched_getaffinity(0))
            print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
