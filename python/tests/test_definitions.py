"""Each choice of atoms and residues against an independent statement of its
rule: the PDB columns read here in plain Python, the rule applied here, the
distances computed here in numpy's float32, and the result compared with
the program's report line for line."""

import numpy as np
import pytest

from conftest import SOURCE_DIR, run_program

WATER = {"HOH", "WAT", "DOD", "H2O", "TIP3", "SOL"}
BACKBONE = {"N", "CA", "C", "O", "OXT"}


def atoms_of(text):
    """Every ATOM and HETATM record: (record, name, altloc, residue name,
    chain, number, icode, x, y, z, element), and the index of each TER
    record among them."""
    atoms, ters = [], []
    for line in text.splitlines():
        record = line[:6].strip()
        if record == "TER":
            ters.append(len(atoms))
        if record not in ("ATOM", "HETATM"):
            continue
        xyz = [np.float32(float(line[k:k + 8])) for k in (30, 38, 46)]
        element = line[76:78].strip()
        atoms.append((record, line[12:16].strip(), line[16], line[17:20].strip(), line[21].strip(),
                      int(line[22:26]), line[26].strip(), *xyz,
                      element if element.isalpha() else ""))
    return atoms, ters


def hydrogen(atom):
    name, element = atom[1], atom[10]
    return element in ("H", "D") if element else name[:1] == "H" or (name[:1].isdigit() and name[1:2] == "H")


def in_polymer(atoms, ters, k):
    """A HETATM record's residue sits in its chain when the TER record after
    it closes a residue of its chain."""
    after = [t for t in ters if t > k]
    return bool(after) and atoms[after[0] - 1][4] == atoms[k][4]


def residues(atoms, ters, hetatm=None, atoms_rule="heavy", altloc="all"):
    """The residues (label, [(x, y, z)]) that the rule keeps, residues apart
    by chain, number and insertion code (as --by-chain)."""
    runs = []
    for k, a in enumerate(atoms):
        if a[0] == "HETATM":
            if hetatm is None or a[3] in WATER:
                continue
            if hetatm == "polymer" and not in_polymer(atoms, ters, k):
                continue
        key = (a[4], a[5], a[6])
        if not runs or runs[-1][0] != key:
            runs.append((key, a[3], []))
        runs[-1][2].append(a)
    out = []
    for (chain, number, icode), name, members in runs:
        if altloc == "first":
            letters = [a[2] for a in members if a[2] != " "]
            members = [a for a in members if a[2] in (" ", letters[0] if letters else " ")]
        alpha = [a for a in members if a[1] == "CA" and a[10] != "CA"]
        if atoms_rule == "heavy":
            kept = [a for a in members if a[1][:1] != "H"]
        elif atoms_rule == "all":
            kept = members
        elif atoms_rule == "backbone":
            kept = [a for a in members if a[1] in BACKBONE and not hydrogen(a)
                    and (a[1] != "CA" or a in alpha)]
        elif atoms_rule == "ca":
            kept = alpha
        elif atoms_rule == "cb":
            kept = alpha if name == "GLY" else [a for a in members if a[1] == "CB"]
        else:  # sidechain
            side = [a for a in members if a[1] not in BACKBONE and not hydrogen(a)]
            kept = side or alpha
        if kept:
            out.append(("%s:%d%s" % (chain, number, icode), np.array([a[7:10] for a in kept], np.float32)))
    return out


def report(rs):
    lines = []
    for i in range(len(rs)):
        a = rs[i][1]
        for j in range(i + 1, len(rs)):
            b = rs[j][1]
            d = a[:, None, :] - b[None, :, :]  # float32 subtractions
            s = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
            m = min(float(s.min()), 1e11)
            lines.append("%s %s %f\n" % (rs[i][0], rs[j][0], np.sqrt(m)))
    return "".join(lines)


def with_conformers(text):
    """1UBI with two conformers in every fifth residue's side chain: A as
    written, B moved by 0.7 A."""
    out = []
    for line in text.splitlines(keepends=True):
        if line.startswith("ATOM") and int(line[22:26]) % 5 == 0 and line[12:16].strip() not in BACKBONE:
            out.append(line[:16] + "A" + line[17:])
            x = float(line[30:38]) + 0.7
            out.append(line[:16] + "B" + line[17:30] + "%8.3f" % x + line[38:])
        else:
            out.append(line)
    return "".join(out)


ENTRIES = ["tests/data/1hpv.pdb", "tests/data/1a1p.pdb", "examples/1ubi.pdb", "conformers"]
RULES = [
    (dict(), []),
    (dict(hetatm="polymer"), ["--hetatm", "polymer"]),
    (dict(hetatm="all"), ["--hetatm", "all"]),
    (dict(atoms_rule="all"), ["--atoms", "all"]),
    (dict(atoms_rule="backbone"), ["--atoms", "backbone"]),
    (dict(atoms_rule="sidechain"), ["--atoms", "sidechain"]),
    (dict(atoms_rule="ca"), ["--atoms", "ca"]),
    (dict(atoms_rule="cb"), ["--atoms", "cb"]),
    (dict(altloc="first"), ["--altloc", "first"]),
    (dict(altloc="first", atoms_rule="sidechain"), ["--altloc", "first", "--atoms", "sidechain"]),
]


@pytest.mark.parametrize("rule, options", RULES, ids=lambda v: repr(v))
@pytest.mark.parametrize("entry", ENTRIES)
def test_each_rule_as_stated_independently(entry, rule, options, tmp_path):
    if entry == "conformers":
        path = tmp_path / "conformers.pdb"
        path.write_text(with_conformers((SOURCE_DIR / "examples" / "1ubi.pdb").read_text()))
    else:
        path = SOURCE_DIR / entry
    atoms, ters = atoms_of(path.read_text())
    want = report(residues(atoms, ters, **rule))
    status, out, err = run_program("--by-chain", *options, path)
    assert status == 0, err
    assert out.decode() == want
