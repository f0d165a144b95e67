#!/usr/bin/python3
"""Writes a large test assembly: copies of a shipped entry on a 3-D lattice.

    bench/make_assembly.py [--entry tests/data/1hpv.pdb] --atoms 1000000
                           [--spacing touching|apart | --gap A]
                           [--pdb OUT.pdb] [--cif OUT.cif]

The ATOM records of the entry's first model (heavy atoms and hydrogens, as
the entry has them; HETATM records are left out) are copied onto an
nx x ny x nz lattice, x fastest, until --atoms atoms are written (the last
copy is cut short).  The lattice step along each axis is the entry's extent
along it plus a gap:

  touching   gap -2 A: copies meet at their surfaces, so atoms of
             neighbouring copies come within contact distance
  apart      gap 12 A: no two atoms of different copies are within 12 A,
             so every contact is one of the entry's own

Residues are numbered 1, 2, 3, ... straight across copies (copy c's residue
r is c * R + r + 1 for an entry of R residues; --first-residue moves the
start), so every residue is a run
of its own number and consecutive copies never merge; PDB files write the
numbers past 9999 in hybrid-36 (A000 ... ZZZZ, a000 ... zzzz), and atom
serial numbers past 99999 likewise in five columns.  Chain identifiers
cycle through A-Z, a-z, 0-9 (one a chain of each copy).  mmCIF files carry
the same rows: auth_seq_id and label_seq_id are the residue number in
decimal, auth_asym_id and label_asym_id the chain identifier.
Coordinates are whole thousandths of an angstrom, computed in integers, so
the PDB and mmCIF files hold the same decimal text and read alike.

Standard library and numpy only; rows are formatted as fixed-width byte
arrays, a million atoms at a time.  The output depends on the arguments
only.
"""

import argparse
import math
import os
import sys

import numpy as np

GAPS = {"touching": -2.0, "apart": 12.0}
CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
CHUNK = 1 << 20
HY36_UPPER = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
HY36_LOWER = "0123456789abcdefghijklmnopqrstuvwxyz"


class Entry:
    """The ATOM records of an entry's first model, as columns."""

    def __init__(self, path):
        lines = []
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(b"ENDMDL"):
                    break
                if line.startswith(b"ATOM"):
                    lines.append(line.rstrip(b"\r\n").ljust(80)[:80])
        if not lines:
            sys.exit(f"{path}: no ATOM records")
        self.n = len(lines)
        self.lines = lines
        self.name = [l[12:16] for l in lines]
        self.altloc = [l[16:17] for l in lines]
        self.resname = [l[17:20] for l in lines]
        self.occ = [l[54:60] for l in lines]
        self.bfac = [l[60:66] for l in lines]
        # Columns 77-78, unless they hold something else (old files put an
        # identifier in columns 73-80).
        self.element = [l[76:78].strip() if l[76:78].strip().isalpha() else
                        guess_element(l[12:16]) for l in lines]
        # Coordinates in thousandths of an angstrom.
        self.milli = np.array(
            [[round(float(l[c:c + 8]) * 1000) for c in (30, 38, 46)] for l in lines],
            dtype=np.int64)
        # Residues: runs of chain, number and insertion code.
        keys = [(l[21:22], l[22:27]) for l in lines]
        res = np.zeros(self.n, dtype=np.int64)
        chains = []
        chain = np.zeros(self.n, dtype=np.int64)
        for i, k in enumerate(keys):
            res[i] = res[i - 1] + (k != keys[i - 1]) if i else 0
            if k[0] not in chains:
                chains.append(k[0])
            chain[i] = chains.index(k[0])
        self.residue = res
        self.n_residues = int(res[-1]) + 1
        self.chain = chain
        self.n_chains = len(chains)


def guess_element(name):
    """The element of an old-style PDB atom name: its first letter."""
    s = name.decode().strip().lstrip("0123456789")
    return (s[:1] or "X").encode()


def fixed(strings, width, right=False):
    """A list of byte strings as an (n, width) uint8 array, padded."""
    return np.frombuffer(b"".join(s.rjust(width) if right else s.ljust(width)
                                  for s in strings), dtype=np.uint8).reshape(len(strings), width)


def put_digits(buf, end, width, values, point=None):
    """Writes non-negative or negative integers right-aligned into buf[:, end-width:end].

    With point=k, the value is in units of 10**-k and a decimal point is
    written before its last k digits (at least one digit before the point).
    """
    v = np.abs(values)
    neg = values < 0
    ndig = np.ones(len(v), dtype=np.int64)
    t = v // 10
    while t.any():
        ndig += t > 0
        t //= 10
    if point is not None:
        ndig = np.maximum(ndig, point + 1)
    need = ndig + (point is not None) + neg
    if (need > width).any():
        sys.exit(f"a value does not fit in {width} columns")
    k = 0  # digits written
    for pos in range(width):
        c = end - 1 - pos
        if point is not None and k == point and pos == point:
            buf[:, c] = ord(".")
            continue
        digit = (v % 10).astype(np.uint8) + ord("0")
        blank = k >= ndig
        sign_here = neg & (k == ndig)
        buf[:, c] = np.where(blank, np.where(sign_here, ord("-"), ord(" ")), digit)
        v //= 10
        k += 1


def put_hybrid36(buf, end, width, values):
    """Writes positive integers in hybrid-36 into buf[:, end-width:end]."""
    dec_limit = 10 ** width
    span = 26 * 36 ** (width - 1)
    if (values >= dec_limit + 2 * span).any():
        sys.exit(f"a number does not fit in {width} hybrid-36 columns")
    put_digits(buf, end, width, np.minimum(values, dec_limit - 1))
    big = values >= dec_limit
    if not big.any():
        return
    upper = values < dec_limit + span
    v = np.where(upper, values - dec_limit, values - dec_limit - span) + 10 * 36 ** (width - 1)
    up = np.frombuffer(HY36_UPPER.encode(), dtype=np.uint8)
    lo = np.frombuffer(HY36_LOWER.encode(), dtype=np.uint8)
    for pos in range(width):
        d = v % 36
        buf[big, end - 1 - pos] = np.where(upper, up[d], lo[d])[big]
        v //= 36


def lattice(copies):
    nx = max(1, math.ceil(copies ** (1 / 3) - 1e-9))
    ny = max(1, math.ceil(math.sqrt(copies / nx) - 1e-9))
    nz = max(1, math.ceil(copies / (nx * ny)))
    return nx, ny, nz


class Assembly:
    def __init__(self, entry, atoms, gap, first_residue=1, first_serial=1):
        self.e = entry
        self.first_residue = first_residue
        self.first_serial = first_serial
        self.atoms = atoms
        self.copies = -(-atoms // entry.n)
        self.dims = lattice(self.copies)
        lo = entry.milli.min(axis=0)
        hi = entry.milli.max(axis=0)
        self.local = entry.milli - lo  # first copy starts at the origin
        self.step = hi - lo + round(gap * 1000)
        if (self.step <= 0).any():
            sys.exit("the gap leaves no room between copies")
        top = self.local.max(axis=0) + (np.array(self.dims) - 1) * self.step
        if (top > 9999999).any():
            sys.exit("coordinates beyond 9999.999: use a smaller assembly")

    def chunk(self, a, b):
        """Per-atom columns of global atoms a..b-1."""
        idx = np.arange(a, b, dtype=np.int64)
        copy, local = np.divmod(idx, self.e.n)
        nx, ny, _ = self.dims
        cell = np.stack([copy % nx, (copy // nx) % ny, copy // (nx * ny)], axis=1)
        xyz = self.local[local] + cell * self.step
        resnum = copy * self.e.n_residues + self.e.residue[local] + self.first_residue
        chain = (copy * self.e.n_chains + self.e.chain[local]) % len(CHAIN_IDS)
        return idx + self.first_serial, local, xyz, resnum, chain

    def write_pdb(self, path):
        e = self.e
        template = fixed([l[:80] for l in e.lines], 80)
        template = np.concatenate([template, np.full((e.n, 1), ord("\n"), np.uint8)], axis=1)
        template[:, 72:80] = ord(" ")  # no segment identifier, no charge
        template[:, 76:78] = fixed([s.rjust(2) for s in e.element], 2)
        chain_ids = np.frombuffer(CHAIN_IDS.encode(), dtype=np.uint8)
        with open(path, "wb") as f:
            f.write(b"REMARK   1 GENERATED BY bench/make_assembly.py\n")
            for a in range(0, self.atoms, CHUNK):
                b = min(self.atoms, a + CHUNK)
                serial, local, xyz, resnum, chain = self.chunk(a, b)
                buf = template[local]
                put_hybrid36(buf, 11, 5, serial)
                buf[:, 21] = chain_ids[chain]
                put_hybrid36(buf, 26, 4, resnum)
                buf[:, 26] = ord(" ")
                for k in range(3):
                    put_digits(buf, 38 + 8 * k, 8, xyz[:, k], point=3)
                f.write(buf.tobytes())
            f.write(b"END\n")

    def write_cif(self, path):
        e = self.e
        for s in e.name + e.resname:
            if not s.strip() or any(c in s for c in b"'\"#$_;[]"):
                sys.exit(f"atom or residue name {s!r} would need quoting")
        # ATOM <id:9> <type:2> <atom:4> <alt> <comp:3> <asym> <seq:8> ? <x:10> <y:10> <z:10>
        # <occ:6> <B:6> <auth_seq:8> <auth_asym> 1
        cols = [("group_PDB", 4), ("id", 9), ("type_symbol", 2), ("label_atom_id", 4),
                ("label_alt_id", 1), ("label_comp_id", 3), ("label_asym_id", 1),
                ("label_seq_id", 8), ("pdbx_PDB_ins_code", 1), ("Cartn_x", 10),
                ("Cartn_y", 10), ("Cartn_z", 10), ("occupancy", 6), ("B_iso_or_equiv", 6),
                ("auth_seq_id", 8), ("auth_asym_id", 1), ("pdbx_PDB_model_num", 1)]
        start, at = {}, 0
        for name, width in cols:
            start[name] = at
            at += width + 1
        width = at  # the last separator becomes the newline
        template = np.full((e.n, width), ord(" "), np.uint8)
        template[:, -1] = ord("\n")

        def put(name, strings, w):
            template[:, start[name]:start[name] + w] = fixed(strings, w)

        put("group_PDB", [b"ATOM"] * e.n, 4)
        put("type_symbol", e.element, 2)
        put("label_atom_id", [s.strip() for s in e.name], 4)
        put("label_alt_id", [a if a.strip() else b"." for a in e.altloc], 1)
        put("label_comp_id", [s.strip() for s in e.resname], 3)
        put("pdbx_PDB_ins_code", [b"?"] * e.n, 1)
        put("occupancy", [s.strip() or b"1.00" for s in e.occ], 6)
        put("B_iso_or_equiv", [s.strip() or b"0.00" for s in e.bfac], 6)
        put("pdbx_PDB_model_num", [b"1"] * e.n, 1)
        chain_ids = np.frombuffer(CHAIN_IDS.encode(), dtype=np.uint8)

        def end(name, w):
            return start[name] + w

        with open(path, "wb") as f:
            f.write(b"data_assembly\n#\n_entry.id assembly\n#\nloop_\n")
            f.write(b"".join(b"_atom_site." + n.encode() + b"\n" for n, _ in cols))
            for a in range(0, self.atoms, CHUNK):
                b = min(self.atoms, a + CHUNK)
                serial, local, xyz, resnum, chain = self.chunk(a, b)
                buf = template[local]
                put_digits(buf, end("id", 9), 9, serial)
                buf[:, start["label_asym_id"]] = chain_ids[chain]
                buf[:, start["auth_asym_id"]] = chain_ids[chain]
                put_digits(buf, end("label_seq_id", 8), 8, resnum)
                put_digits(buf, end("auth_seq_id", 8), 8, resnum)
                for k, name in enumerate(("Cartn_x", "Cartn_y", "Cartn_z")):
                    put_digits(buf, end(name, 10), 10, xyz[:, k], point=3)
                f.write(buf.tobytes())
            f.write(b"#\n")


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--entry", default=os.path.join(here, "..", "tests", "data", "1hpv.pdb"),
                   help="PDB entry to copy (ATOM records of its first model)")
    p.add_argument("--atoms", type=int, required=True, help="atoms to write (10^4 to 10^7)")
    p.add_argument("--spacing", choices=sorted(GAPS), default="touching")
    p.add_argument("--gap", type=float, help="lattice gap in angstrom (overrides --spacing)")
    p.add_argument("--first-residue", type=int, default=1,
                   help="number of the first residue (9990 reaches hybrid-36 soon)")
    p.add_argument("--first-serial", type=int, default=1, help="serial number of the first atom")
    p.add_argument("--pdb", help="PDB file to write")
    p.add_argument("--cif", help="mmCIF file to write")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    if args.atoms < 1:
        p.error("--atoms must be positive")
    if not args.pdb and not args.cif:
        p.error("give --pdb and/or --cif")
    entry = Entry(args.entry)
    gap = args.gap if args.gap is not None else GAPS[args.spacing]
    if args.first_residue < 1 or args.first_serial < 1:
        p.error("numbering starts at 1 or later")
    asm = Assembly(entry, args.atoms, gap, args.first_residue, args.first_serial)
    if args.pdb:
        asm.write_pdb(args.pdb)
    if args.cif:
        asm.write_cif(args.cif)
    if not args.quiet:
        print(f"{args.atoms} atoms: {asm.copies} copies of {os.path.basename(args.entry)} "
              f"({entry.n} atoms, {entry.n_residues} residues) on a "
              f"{'x'.join(map(str, asm.dims))} lattice, gap {gap:g} A, "
              f"{asm.copies * entry.n_residues} residues", file=sys.stderr)


if __name__ == "__main__":
    main()
