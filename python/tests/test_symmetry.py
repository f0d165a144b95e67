"""Crystal symmetry: contacts(symmetry=...) and the program's --symmetry
against gemmi's neighbour search over the symmetry mates of its unit cell.

The entries are examples/1ubi.pdb (P 21 21 21) and tests/data/1hpv.pdb (P
61) as deposited, and the ubiquitin chain put into cells of other space
groups (monoclinic C 2 and P 21 with oblique cells, P 61 2 2, P 43 21 2, I 2
3, F 2 2 2, R 3 in both settings, P -1 triclinic): packed too tightly for a
real crystal, so that its mates touch it at many residues.  Each file is
written with its heavy ATOM records only, so that gemmi and vontral read
the same atoms into the same residues."""

import subprocess

import numpy as np
import pytest

gemmi = pytest.importorskip("gemmi")

import vontral
from conftest import SOURCE_DIR, run_program

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
HIV_PROTEASE = SOURCE_DIR / "tests" / "data" / "1hpv.pdb"
CUTOFF = 5.0
# float32 coordinates against gemmi's float64: a few parts in 10^7 of 50 A.
TOLERANCE = 2e-5

# (entry, cell and space group: None for the entry's own CRYST1)
CRYSTALS = [
    (UBIQUITIN, None),
    (HIV_PROTEASE, None),
    (UBIQUITIN, (70, 40, 45, 90, 105, 90, "C 1 2 1")),
    (UBIQUITIN, (45, 38, 40, 90, 98, 90, "P 1 21 1")),
    (UBIQUITIN, (50, 50, 150, 90, 90, 120, "P 61 2 2")),
    (UBIQUITIN, (55, 55, 80, 90, 90, 90, "P 43 21 2")),
    (UBIQUITIN, (80, 80, 80, 90, 90, 90, "I 2 3")),
    (UBIQUITIN, (80, 90, 100, 90, 90, 90, "F 2 2 2")),
    (UBIQUITIN, (60, 60, 100, 90, 90, 120, "H 3")),
    (UBIQUITIN, (60, 60, 60, 80, 80, 80, "R 3")),
    (UBIQUITIN, (40, 45, 50, 80, 85, 95, "P -1")),
]


def crystal_file(tmp_path, entry, crystal):
    """The entry's heavy ATOM records (columns 1-66) under its CRYST1 or
    the one of `crystal`."""
    lines = []
    for line in open(entry):
        if line.startswith("CRYST1") and crystal is None:
            lines.append(line[:66].rstrip("\n") + "\n")
        elif line.startswith("ATOM") and not line[12:16].strip().startswith("H"):
            lines.append(line[:66].rstrip("\n") + "\n")
    if crystal is not None:
        lines.insert(0, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s%4d\n" % (*crystal, 1))
    path = tmp_path / "crystal.pdb"
    path.write_text("".join(lines) + "END\n")
    return path


def first_of_pair(ops, k, n):
    """Of a residue and its own image (k, n) (k from 0): whether (k, n)
    comes before (or is) the image of its inverse in code order."""
    inverse = ops[k].inverse()
    for q, op in enumerate(ops):
        if op.rot == inverse.rot and all((inverse.tran[d] - op.tran[d]) % 24 == 0 for d in range(3)):
            back = [(inverse.tran[d] - op.tran[d]) // 24 for d in range(3)]
            rot = [[x // 24 for x in row] for row in inverse.rot]
            m = tuple(back[d] - sum(rot[d][e] * n[e] for e in range(3)) for d in range(3))
            return (k, tuple(n)) <= (q, m)
    raise AssertionError("the inverse of %s is not an operator" % ops[k].triplet())


def gemmi_contacts(path, cutoff):
    """{(i, j, op, shift): distance} from gemmi's neighbour search over the
    mates: each atom pair's image as gemmi's cell finds it, kept as vontral
    keeps pairs (i <= j, of a residue and its own image the first of the
    image and its inverse)."""
    st = gemmi.read_structure(str(path))
    model = st[0]
    group = gemmi.find_spacegroup_by_name(st.spacegroup_hm, st.cell.alpha, st.cell.gamma)
    ops = list(group.operations())
    index = {}
    for chain in model:
        for res in chain:
            index[(chain.name, res.seqid.num, res.seqid.icode)] = len(index)
    search = gemmi.NeighborSearch(model, st.cell, 5).populate()
    found = {}
    for chain in model:
        for res in chain:
            i = index[(chain.name, res.seqid.num, res.seqid.icode)]
            for atom in res:
                for mark in search.find_atoms(atom.pos, "\0", radius=cutoff):
                    cra = mark.to_cra(model)
                    j = index[(cra.chain.name, cra.residue.seqid.num, cra.residue.seqid.icode)]
                    if j < i:
                        continue  # the same contact as (j, i) at the inverse image
                    image = st.cell.find_nearest_pbc_image(atom.pos, cra.atom.pos, mark.image_idx)
                    k, n = image.sym_idx, tuple(image.pbc_shift)
                    if i == j and (k == 0 and n == (0, 0, 0) or not first_of_pair(ops, k, n)):
                        continue
                    if image.dist() < cutoff:
                        key = (i, j, k + 1, n)
                        found[key] = min(found.get(key, np.inf), image.dist())
    return found


def vontral_contacts(path, cutoff, how):
    i, j, d, op, shift = vontral.contacts(path, cutoff, by_chain=True, symmetry=how)
    assert shift.shape == (len(i), 3) and op.dtype == np.int32
    return {(int(a), int(b), int(o), tuple(s.tolist())): float(x)
            for a, b, x, o, s in zip(i, j, d, op, shift)}


def near_cutoff(d, cutoff):
    return abs(d - cutoff) < TOLERANCE


@pytest.mark.parametrize("entry, crystal", CRYSTALS,
                         ids=[c[6] if c else e.stem for e, c in CRYSTALS])
def test_gemmi_finds_the_same_mates(tmp_path, entry, crystal):
    path = crystal_file(tmp_path, entry, crystal)
    theirs = gemmi_contacts(path, CUTOFF)
    every = vontral_contacts(path, CUTOFF, "all")
    # The same pairs and images, but for a distance at the cutoff itself.
    assert {k for k, d in theirs.items() if not near_cutoff(d, CUTOFF)} <= every.keys()
    assert {k for k, d in every.items() if not near_cutoff(d, CUTOFF)} <= theirs.keys()
    assert max(abs(every[k] - theirs[k]) for k in every.keys() & theirs.keys()) < TOLERANCE
    assert any(k[2] != 1 or k[3] != (0, 0, 0) for k in every)  # mates do touch
    # The shortest image of each pair is the smallest of gemmi's.
    shortest = vontral_contacts(path, CUTOFF, True)
    assert {(i, j) for i, j, _, _ in shortest} == {(i, j) for i, j, _, _ in every}
    for (i, j, op, n), d in shortest.items():
        images = {k: x for k, x in every.items() if k[:2] == (i, j)}
        assert d == min(images.values()) and images[(i, j, op, n)] == d


def test_the_program_prints_the_module_s_pairs(tmp_path):
    path = crystal_file(tmp_path, UBIQUITIN, (70, 40, 45, 90, 105, 90, "C 1 2 1"))
    for option, how in (("--symmetry", True), ("--symmetry-all", "all")):
        status, out, err = run_program(option, "-c", CUTOFF, "--by-chain", path)
        assert status == 0 and err == b""
        i, j, d, op, shift = vontral.contacts(path, CUTOFF, by_chain=True, symmetry=how)
        labels = ["A:%d" % n for n in vontral.read(path, by_chain=True).residue_numbers]
        lines = []
        for a, b, x, o, s in zip(i, j, d, op, shift):
            code = "%d_%d%d%d" % (o, 5 + s[0], 5 + s[1], 5 + s[2])
            lines.append("%s %s %f %s\n" % (labels[a], labels[b], x, code))
        # The module's rule is d < cutoff on the double, the program's the printed one.
        assert out.decode().splitlines(keepends=True) == [l for l in lines if float(l.split()[2]) < CUTOFF]


def test_the_pairs_of_the_structure_itself_are_the_contacts(tmp_path):
    path = crystal_file(tmp_path, UBIQUITIN, None)
    i, j, d, op, shift = vontral.contacts(path, CUTOFF, symmetry="all")
    own = (op == 1) & (shift == 0).all(axis=1)
    ci, cj, cd = vontral.contacts(path, CUTOFF)
    assert (i[own] == ci).all() and (j[own] == cj).all() and (d[own] == cd).all()


@pytest.mark.parametrize("cryst1, words", [
    (None, "no unit cell"),
    ("CRYST1   50.840   42.770   28.950  90.00  90.00  90.00", "no space group"),
    ("CRYST1   50.840   42.770   28.950  90.00  90.00  90.00 P 99 99", "not one of the tables"),
    ("CRYST1   50.840   42.770    8.950  90.00  90.00  90.00 P 21 21 21", "more than half"),
])
def test_refusals(tmp_path, cryst1, words):
    atoms = [l for l in open(UBIQUITIN) if l.startswith("ATOM")]
    path = tmp_path / "refused.pdb"
    path.write_text(("" if cryst1 is None else cryst1 + "\n") + "".join(atoms))
    with pytest.raises(ValueError, match=words):
        vontral.contacts(path, CUTOFF, symmetry=True)
    status, out, err = run_program("--symmetry", "-c", CUTOFF, path)
    assert status == 1 and out == b"" and err.startswith(b"ERROR: ") and err.count(b"\n") == 1


def test_arguments():
    with pytest.raises(ValueError, match="symmetry takes"):
        vontral.contacts(UBIQUITIN, CUTOFF, symmetry="some")
    with pytest.raises(ValueError, match="no place"):
        vontral.contacts(UBIQUITIN, CUTOFF, symmetry=True, sparse=True)
    assert len(vontral.contacts(UBIQUITIN, CUTOFF, symmetry=False)) == 3
