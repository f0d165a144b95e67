"""Two groups of residues: selections choose the residues gemmi's Selection
chooses, and the pairs of the groups are those of every pair, filtered, in
every function (a= and b=), from selection strings, residue indices and
MDAnalysis AtomGroups."""

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, need, run_program

FILES = [SOURCE_DIR / "examples" / "1ubi.pdb", SOURCE_DIR / "tests" / "data" / "1hpv.pdb",
         SOURCE_DIR / "tests" / "data" / "1hpv.cif",
         SOURCE_DIR / "tests" / "data" / "1adz_models_1_2.pdb",
         SOURCE_DIR / "tests" / "data" / "1a1p.pdb"]

# Selections, and where gemmi 0.5.7 writes one differently, its form: a
# lone residue number there runs to the chain's end (later versions read it
# as the one residue, as here), so N is N-N.
SELECTIONS = [
    ("*", None), ("//A", None), ("A", None), ("//A,B", None), ("//!A", None), ("/1", None),
    ("/2/A", None), ("/1/*/10-20", None), ("//A/-5", None), ("//B/90-", None),
    ("//*/(HOH)", None), ("//*/(478)", None), ("//*/(GLY,ALA)", None), ("//A/(!GLY)", None),
    ("//A/10", "//A/10-10"), ("//A/10.*", "//A/10.*-10.*"), ("//A/10A", "//A/10A-10A"),
    ("10-20", None), ("(LYS)", None), ("//A/20(LYS)-60", None), ("//*/*/*", None),
    ("/1/A/1-99/", None),
]


def gemmi_keys(gemmi, path, text):
    """The (model, chain, number, icode, name) of every residue gemmi's
    Selection chooses but water (the reading never reads water)."""
    try:
        st = gemmi.read_structure(str(path))
    except RuntimeError:  # 1hpv.pdb's identifiers in columns 73-80: its mmCIF twin
        st = gemmi.read_structure(str(path.with_suffix(".cif")))
    sel = gemmi.Selection(text)
    keys = []
    for model in sel.models(st):
        for chain in sel.chains(model):
            for res in sel.residues(chain):
                if res.name != "HOH" and any(True for _ in sel.atoms(res)):
                    keys.append((int(model.name), chain.name, res.seqid.num, res.seqid.icode,
                                 res.name))
    return keys


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_selections_choose_the_residues_gemmi_chooses(path):
    gemmi = need("gemmi")
    reading = dict(by_chain=True, hetatm="all", altloc="first")
    s = vontral.read(path, **reading)
    # The residues as read are gemmi's, in file order: each residue's model
    # is its place among gemmi's.
    every = gemmi_keys(gemmi, path, "*")
    assert len(every) == len(s)
    for (_, chain, number, icode, name), c, n, i, rn in zip(
            every, s.chain_ids, s.residue_numbers, s.insertion_codes, s.residue_names):
        assert (chain, number, icode.strip(), name) == (c, n, i, rn)
    index = {key: k for k, key in enumerate(every)}
    for ours, theirs in SELECTIONS:
        want = sorted(index[key] for key in gemmi_keys(gemmi, path, theirs or ours))
        got = vontral.residue_indices(s, ours).tolist()
        assert got == want, (path.name, ours)


@pytest.mark.parametrize("text", ["//A/HEM", "//A/*/CA", "//A/1/[C]", "//A;polymer", "/0/A",
                                  "//A/(ALA", "/1/A/1/CA/x"])
def test_unsupported_selections_raise_saying_what(text, ubiquitin):
    with pytest.raises(ValueError, match="selection '" + text.replace("*", r"\*")
                       .replace("[", r"\[").replace("(", r"\(") + "': "):
        vontral.residue_indices(ubiquitin, text)


def condensed(n, i, j):
    return n * i - i * (i + 1) // 2 + j - i - 1


def pairs_by_hand(s, a, b, cutoff):
    """Every pair i < j of one residue of a and one of b, by the full distances."""
    n = len(s)
    d = vontral.pair_distances(s)
    out = []
    for i in range(n):
        for j in range(i + 1, n):
            if ((i in a and j in b) or (i in b and j in a)) and d[condensed(n, i, j)] < cutoff:
                out.append((i, j, d[condensed(n, i, j)]))
    return out


def test_protein_against_its_ligand_every_form_of_the_groups():
    path = SOURCE_DIR / "tests" / "data" / "1hpv.pdb"
    s = vontral.read(path, by_chain=True, hetatm="all")
    ligand = vontral.residue_indices(s, "//*/(478)")
    protein = vontral.residue_indices(s, "//A,B")
    assert len(ligand) == 1
    want = pairs_by_hand(s, set(protein.tolist()), set(ligand.tolist()), 4.5)
    assert want
    for a, b in [("//A,B", "//*/(478)"), (protein, ligand), (ligand.tolist(), "//A,B")]:
        i, j, d = vontral.contacts(s, 4.5, a=a, b=b, threads=3)
        assert list(zip(i.tolist(), j.tolist(), d.tolist())) == want
    # From the path, read with the same keywords.
    i, j, d = vontral.contacts(path, 4.5, a="//A,B", b="//*/(478)", by_chain=True, hetatm="all")
    assert list(zip(i.tolist(), j.tolist(), d.tolist())) == want


def test_pair_distances_of_two_groups_is_their_matrix(ubiquitin):
    n = len(ubiquitin)
    full = vontral.distance_matrix(ubiquitin)
    a, b = np.array([0, 5, 6, 40]), np.array([6, 40, 70, 75])
    m = vontral.pair_distances(ubiquitin, a=a, b=b)
    assert m.shape == (4, 4)
    assert np.array_equal(m, full[np.ix_(a, b)])
    assert m[2, 0] == 0 and m[3, 1] == 0  # residues in both
    assert vontral.pair_distances(ubiquitin).shape == (n * (n - 1) // 2,)


def test_groups_in_both_pair_each_pair_once(ubiquitin):
    a, b = set(range(0, 30)), set(range(20, 50))
    want = pairs_by_hand(ubiquitin, a, b, 8.0)
    i, j, d = vontral.contacts(ubiquitin, 8.0, a=sorted(a), b=sorted(b))
    got = list(zip(i.tolist(), j.tolist(), d.tolist()))
    assert got == want and len(set((x, y) for x, y, _ in got)) == len(got)


def test_a_and_b_go_together_and_indices_are_checked(ubiquitin):
    with pytest.raises(ValueError, match="give both"):
        vontral.contacts(ubiquitin, 4.5, a="//A")
    with pytest.raises(IndexError, match="residue index 500"):
        vontral.contacts(ubiquitin, 4.5, a=[500], b=[1])
    with pytest.raises(TypeError, match="AtomGroup"):
        vontral.contacts(ubiquitin, 4.5, a=[[1, 2]], b=[1])


def test_frame_functions_take_the_groups(ubiquitin):
    rng = np.random.default_rng(3)
    frames = ubiquitin.coordinates[None] + rng.normal(0, 0.5, (3, *ubiquitin.coordinates.shape))
    frames = frames.astype(np.float32)
    a, b = "//A/1-20", "//A/50-76"
    ia, ib = vontral.residue_indices(ubiquitin, a), vontral.residue_indices(ubiquitin, b)
    d = vontral.frame_distances(ubiquitin, frames, a=a, b=b)
    assert d.shape == (3, len(ia), len(ib))
    whole = vontral.frame_distances(ubiquitin, frames)
    n = len(ubiquitin)
    for f in range(3):
        for x, i in enumerate(ia):
            for y, j in enumerate(ib):
                assert d[f, x, y] == whole[f, condensed(n, min(i, j), max(i, j))]
    found = list(vontral.frame_contacts(ubiquitin, 5.0, frames, a=a, b=b))
    for f, (i, j, dist) in enumerate(found):
        keep = np.isin(np.arange(n), ia)
        all_i, all_j, all_d = list(vontral.frame_contacts(ubiquitin, 5.0, frames))[f]
        mask = (keep[all_i] & np.isin(all_j, ib)) | (np.isin(all_i, ib) & keep[all_j])
        assert np.array_equal(i, all_i[mask]) and np.array_equal(dist, all_d[mask])
    i, j, fraction, smallest = vontral.contact_frequencies(ubiquitin, 5.0, frames, a=a, b=b)
    assert len(i) and all(x in ia.tolist() and y in ib.tolist() for x, y in zip(i, j))


def test_atom_groups_of_one_universe(mda, tmp_path):
    # 1hpv.pdb without its identifier in columns 73-80, which MDAnalysis reads
    # as charges.
    path = tmp_path / "1hpv.pdb"
    path.write_text("".join(line[:66].rstrip() + "\n" for line in
                            (SOURCE_DIR / "tests" / "data" / "1hpv.pdb").read_text().splitlines()))
    u = mda.Universe(str(path))
    protein, ligand = u.select_atoms("protein"), u.select_atoms("resname 478")
    s = vontral.read(u, hetatm="all")  # as a= and b= read the Universe
    want = vontral.contacts(s, 4.5, a=vontral.residue_indices(s, "//A,B"),
                            b=vontral.residue_indices(s, "//*/(478)"))
    got = vontral.contacts(u, 4.5, a=protein, b=ligand)
    assert all(np.array_equal(x, y) for x, y in zip(got, want)) and len(got[0])
    other = mda.Universe(str(path))
    with pytest.raises(ValueError, match="Universe"):
        vontral.contacts(u, 4.5, a=protein, b=other.select_atoms("resname 478"))


def test_the_program_prints_what_the_module_finds():
    path = SOURCE_DIR / "tests" / "data" / "1hpv.pdb"
    status, out, err = run_program("--standard", "-c", "4.5", "--between", "//A,B", "//*/(478)",
                                   path)
    assert status == 0, err
    s = vontral.read(path, model=1, by_chain=True, altloc="first", hetatm="all")
    i, j, d = vontral.contacts(s, 4.5, a="//A,B", b="//*/(478)")
    assert len(out.splitlines()) == len(i)
    for line, x, y, dist in zip(out.decode().splitlines(), i, j, d):
        first, second, text = line.split()
        assert first.startswith("%s:%d" % (s.chain_ids[x], s.residue_numbers[x]))
        assert second.startswith("%s:%d" % (s.chain_ids[y], s.residue_numbers[y]))
        assert text == "%f" % dist
