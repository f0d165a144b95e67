"""MDAnalysis and MDTraj objects as input, the frame functions over XTC and
DCD trajectories and arrays, read_models, progress and Ctrl-C.

The trajectories are written here with MDAnalysis's own writers from
perturbed copies of examples/1ubi.pdb with a box; the same frames, written
as a multi-model PDB file, are what every frame must equal."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import vontral
from conftest import SHIPPED, SOURCE_DIR, same

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
FRAMES = 12
BOX = [61.0, 62.0, 63.0, 90.0, 90.0, 90.0]


def per_frame(structure, frames, function, *args):
    """`function` of a Structure made of each frame's coordinates."""
    return [function(vontral.Structure(c, structure.residue_starts, structure.residue_numbers),
                     *args) for c in frames]


def xtc_exact(mda, directory):
    """The coordinates of 0.01 A steps that come back from an XTC file as the
    float32 of their three-decimal text (XTC keeps 0.001 nm and decodes in
    float32), so that a PDB file of the same frames holds the same numbers."""
    values = np.arange(-20000, 20001) / 100
    u = mda.Universe.empty(len(values), trajectory=True)
    u.atoms.positions = np.repeat(values[:, None], 3, axis=1)
    u.dimensions = BOX
    path = str(directory / "grid.xtc")
    with mda.Writer(path, len(values)) as w:
        w.write(u.atoms)
    u.load_new(path)
    back = u.atoms.positions[:, 0]
    return values[back == values.astype(np.float32)]


@pytest.fixture(scope="module")
def trajectories(mda, tmp_path_factory):
    """XTC and DCD files of the protein of 1ubi in FRAMES perturbed frames, and
    for each a multi-model PDB file of the frames as read back."""
    directory = tmp_path_factory.mktemp("frames")
    protein = mda.Merge(mda.Universe(str(UBIQUITIN)).select_atoms("protein"))
    base = protein.atoms.positions.astype(np.float64)
    rng = np.random.default_rng(7)
    frames = [base + rng.normal(0, 0.4, base.shape) for _ in range(FRAMES)]
    grid = xtc_exact(mda, directory)
    snapped = {"xtc": [grid[np.clip(np.searchsorted(grid, f), 0, len(grid) - 1)] for f in frames],
               "dcd": [np.round(f, 3) for f in frames]}
    files = {}
    for kind, coordinates in snapped.items():
        path = str(directory / ("frames." + kind))
        with mda.Writer(path, protein.atoms.n_atoms) as w:
            for c in coordinates:
                protein.atoms.positions = c
                protein.dimensions = BOX
                w.write(protein.atoms)
        u = mda.Merge(mda.Universe(str(UBIQUITIN)).select_atoms("protein"))
        u.load_new(path)
        models = str(directory / ("frames_%s.pdb" % kind))
        with mda.Writer(models, u.atoms.n_atoms, multiframe=True) as w:
            for _ in u.trajectory:
                w.write(u.atoms)
        for k, _ in enumerate(u.trajectory):
            assert np.array_equal(u.atoms.positions, np.float32(coordinates[k])), kind
        files[kind] = (path, models)
    return files


@pytest.fixture(scope="module")
def protein_universe(mda):
    return mda.Merge(mda.Universe(str(UBIQUITIN)).select_atoms("protein"))


# ---- one frame ----

@pytest.mark.parametrize("form", ["universe", "atomgroup", "residuegroup"])
def test_mdanalysis_objects_give_what_the_file_gives(mda, ubiquitin, form):
    whole = mda.Universe(str(UBIQUITIN))
    source = {"universe": lambda: mda.Merge(whole.select_atoms("protein")),
              "atomgroup": lambda: whole.select_atoms("protein"),
              "residuegroup": lambda: whole.select_atoms("protein").residues}[form]()
    s = vontral.read(source)
    for field in ("coordinates", "residue_starts", "residue_numbers", "chain_ids",
                  "residue_names", "atom_names", "elements"):
        assert np.array_equal(getattr(s, field), getattr(ubiquitin, field)), field
    assert list(s.model_numbers) == [1]
    assert same(vontral.pair_distances(source), vontral.pair_distances(ubiquitin))
    assert same(vontral.distance_matrix(source, 2), vontral.distance_matrix(ubiquitin))
    for a, b in zip(vontral.contacts(source, 4.5), vontral.contacts(ubiquitin, 4.5)):
        assert np.array_equal(a, b)


def test_mdanalysis_current_frame(mda, trajectories, protein_universe):
    xtc, models = trajectories["xtc"]
    u = mda.Merge(protein_universe.atoms)
    u.load_new(xtc)
    u.trajectory[5]
    assert same(vontral.pair_distances(u), vontral.pair_distances(vontral.read(models, model=6)))


def mdtraj_protein(mdtraj):
    t = mdtraj.load(str(UBIQUITIN))
    return t.atom_slice(t.topology.select("protein"))


def test_mdtraj_nanometres_become_angstrom_rounded_once(mdtraj, ubiquitin):
    t = mdtraj_protein(mdtraj)
    s = vontral.read(t)
    expected = (t.xyz[0].astype(np.float64) * 10).astype(np.float32)
    assert np.array_equal(s.coordinates, expected)
    assert np.abs(s.coordinates - ubiquitin.coordinates).max() < 1e-5  # the file's angstrom
    assert np.array_equal(s.residue_numbers, ubiquitin.residue_numbers)
    assert np.array_equal(s.residue_starts, ubiquitin.residue_starts)
    assert list(s.chain_ids[:1]) == ["0"]  # no chain_id in the topology: the chain's index
    arrays = vontral.Structure(expected, ubiquitin.residue_starts, ubiquitin.residue_numbers)
    assert same(vontral.pair_distances(t), vontral.pair_distances(arrays))
    assert np.allclose(vontral.pair_distances(t), vontral.pair_distances(ubiquitin), atol=1e-4)


# name, element, kept as heavy
ATOMS = [("N", "N", True), ("CA", "C", True), ("H", "H", False), ("HA", "", False),
         ("1HB", "", False), ("HG", "C", True), ("CD", "H", False), ("D1", "D", False),
         ("OD1", "", True), ("HE", "Hg", True)]


def test_mdanalysis_hydrogens_by_element_else_by_name(mda):
    n = len(ATOMS)
    u = mda.Universe.empty(n, n_residues=2, atom_resindex=[0] * 5 + [1] * (n - 5),
                           trajectory=True)
    u.add_TopologyAttr("names", [a[0] for a in ATOMS])
    u.add_TopologyAttr("elements", [a[1] for a in ATOMS])
    u.add_TopologyAttr("resids", [10, 11])
    u.add_TopologyAttr("segids", ["P"])
    u.atoms.positions = np.arange(3 * n, dtype=np.float32).reshape(n, 3)
    heavy = vontral.read(u)
    keep = [a[2] for a in ATOMS]
    assert list(heavy.atom_names) == [a[0] for a in ATOMS if a[2]]
    assert np.array_equal(heavy.coordinates, u.atoms.positions[keep])
    assert list(heavy.residue_numbers) == [10, 11] and list(heavy.chain_ids) == ["P", "P"]
    everything = vontral.read(u, atoms="all")
    assert np.array_equal(everything.coordinates, u.atoms.positions)
    assert list(everything.residue_starts) == [0, 5, n]


def test_mdtraj_hydrogens_by_element_and_chain_index(mdtraj):
    top = mdtraj.Topology()
    residues = [top.add_residue("ALA", top.add_chain(), resSeq=3 + k) for k in range(2)]
    for k, (name, element, _) in enumerate(ATOMS):
        # No element: MDTraj's virtual site, which is told by name.
        top.add_atom(name, mdtraj.element.get_by_symbol(element) if element else None,
                     residues[k // 5])
    xyz = np.random.default_rng(1).random((1, len(ATOMS), 3), dtype=np.float32)
    t = mdtraj.Trajectory(xyz, top)
    s = vontral.read(t)
    keep = [a[2] for a in ATOMS]
    assert list(s.atom_names) == [a[0] for a in ATOMS if a[2]]
    assert np.array_equal(s.coordinates, (xyz[0, keep].astype(np.float64) * 10).astype(np.float32))
    assert list(s.chain_ids) == ["0", "1"] and list(s.residue_numbers) == [3, 4]
    assert len(vontral.read(t, atoms="all").coordinates) == len(ATOMS)


def test_chains_choose_and_chain_ids_fall_back_to_segids(mda):
    u = mda.Universe.empty(4, n_residues=2, n_segments=2, atom_resindex=[0, 0, 1, 1],
                           residue_segindex=[0, 1], trajectory=True)
    u.add_TopologyAttr("resids", [1, 2])
    u.add_TopologyAttr("segids", ["A", "B"])
    u.atoms.positions = np.eye(4, 3, dtype=np.float32) * 5
    assert list(vontral.read(u).chain_ids) == ["A", "B"]
    only = vontral.read(u, chains="B")
    assert list(only.residue_numbers) == [2] and len(only.coordinates) == 2
    u.add_TopologyAttr("chainIDs", ["X", "X", "Y", "Y"])
    assert list(vontral.read(u).chain_ids) == ["X", "Y"]


def test_a_trajectory_of_many_frames_points_to_the_frame_functions(mdtraj):
    t = mdtraj_protein(mdtraj)
    two = mdtraj.join([t, t])
    for function in (vontral.read, vontral.pair_distances, vontral.distance_matrix,
                     lambda x: vontral.contacts(x, 4.5)):
        with pytest.raises(ValueError, match="2 frames.*frame_distances"):
            function(two)
    assert len(vontral.read(two[1])) == 76


def test_model_is_refused_for_md_objects(protein_universe, mdtraj):
    for source in (protein_universe, protein_universe.atoms, mdtraj_protein(mdtraj)):
        for model in (1, 2):
            with pytest.raises(ValueError, match="model"):
                vontral.read(source, model=model)
        with pytest.raises(TypeError, match="unexpected keyword argument 'model'"):
            vontral.frame_distances(source, model=1)


def pdb_line(serial, atom):
    record, name, altloc, residue, chain, number, icode, xyz = atom
    return "%-6s%5d %-4s%1s%3s %1s%4d%1s   %8.3f%8.3f%8.3f  1.00  0.00          %2s\n" % (
        record, serial, name if len(name) == 4 else " " + name, altloc, residue, chain, number,
        icode, *xyz, "SE" if name == "SE" else name[0])


# Two chains: alternate locations, an insertion code, a hydrogen, a modified
# residue (MSE) inside chain A, and after chain B a ligand and a water.
MIXED = [("ATOM", n, alt, res, chain, number, icode) for n, alt, res, chain, number, icode in [
    ("N", "", "GLY", "A", 1, ""), ("CA", "", "GLY", "A", 1, ""), ("C", "", "GLY", "A", 1, ""),
    ("O", "", "GLY", "A", 1, ""), ("N", "", "SER", "A", 2, ""), ("CA", "", "SER", "A", 2, ""),
    ("CB", "A", "SER", "A", 2, ""), ("CB", "B", "SER", "A", 2, ""), ("OG", "A", "SER", "A", 2, ""),
    ("OG", "B", "SER", "A", 2, ""), ("H", "", "SER", "A", 2, "")]] + [
    ("HETATM", n, "", "MSE", "A", 3, "") for n in ("N", "CA", "SE")] + [
    ("ATOM", n, "", res, chain, number, icode) for n, res, chain, number, icode in [
        ("N", "ALA", "A", 4, ""), ("CA", "ALA", "A", 4, ""), ("CB", "ALA", "A", 4, ""),
        ("N", "ALA", "A", 4, "A"), ("CA", "ALA", "A", 4, "A"), ("N", "LEU", "B", 4, ""),
        ("CA", "LEU", "B", 4, ""), ("CB", "LEU", "B", 4, ""), ("CD1", "LEU", "B", 4, ""),
        ("N", "GLY", "B", 5, ""), ("CA", "GLY", "B", 5, ""), ("N", "LYS", "B", 6, ""),
        ("CA", "LYS", "B", 6, ""), ("NZ", "LYS", "B", 6, "")]] + [
    ("HETATM", "C1", "", "LIG", "B", 101, ""), ("HETATM", "O1", "", "LIG", "B", 101, ""),
    ("HETATM", "O", "", "HOH", "B", 201, "")]
MIXED_FRAMES = 5


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """The PDB file of MIXED (with TER after chain A's last residue) and
    MIXED_FRAMES sets of its coordinates."""
    rng = np.random.default_rng(11)
    frames = np.round(rng.uniform(0, 9, (MIXED_FRAMES, len(MIXED), 3)), 3).astype(np.float32)
    lines = [pdb_line(k + 1, atom + (frames[0, k],)) for k, atom in enumerate(MIXED)]
    lines.insert(19, "TER\n")
    path = tmp_path_factory.mktemp("mixed") / "mixed.pdb"
    path.write_text("".join(lines) + "END\n")
    return path, frames


READINGS = [{}, {"atoms": "all"}, {"atoms": "ca"}, {"atoms": "backbone"}, {"atoms": "sidechain"},
            {"atoms": "cb"}, {"chains": "B"}, {"chains": ["A"]}, {"by_chain": True},
            {"hetatm": "polymer"}, {"hetatm": "all"}, {"altloc": "first"},
            {"hetatm": "all", "by_chain": True, "atoms": "all", "altloc": "first"}]
PAIRS = [{}, {"interchain": True}, {"min_separation": 2}, {"closest_atoms": True},
         {"interchain": True, "closest_atoms": True}]
FIELDS = ("coordinates", "residue_starts", "residue_numbers", "chain_ids", "insertion_codes",
          "residue_names", "atom_names", "elements", "altlocs", "serials", "occupancies")


@pytest.mark.parametrize("reading", READINGS, ids=str)
def test_an_mdanalysis_group_answers_what_its_file_answers(mda, mixed, reading):
    path, _ = mixed
    u = mda.Universe(str(path))
    expected = vontral.read(path, **reading)
    for source in (u, u.atoms, u.residues):
        s = vontral.read(source, **reading)
        for field in FIELDS:
            assert np.array_equal(getattr(s, field), getattr(expected, field)), field
        assert same(vontral.pair_distances(source, **reading), vontral.pair_distances(expected))
        for pairs in PAIRS:
            for a, b in zip(vontral.contacts(source, 6.0, **reading, **pairs),
                            vontral.contacts(expected, 6.0, **pairs)):
                assert np.array_equal(a, b), pairs


@pytest.mark.parametrize("reading", [r for r in READINGS if "hetatm" not in r], ids=str)
def test_md_frames_take_every_reading_and_pair_keyword(mda, mdtraj, mixed, reading):
    from MDAnalysis.coordinates.memory import MemoryReader
    path, frames = mixed
    u = mda.Universe(str(path))
    u.load_new(frames, format=MemoryReader)
    # MDTraj keeps the first conformer of the file.
    first = [k for k, atom in enumerate(MIXED) if atom[2] != "B"]
    t = mdtraj.Trajectory(frames[:, first] / 10, mdtraj.load(str(path)).topology)

    def at(k, source):
        u.trajectory[k]
        return source

    for source, frame in ((u, lambda k: at(k, u)), (u.atoms, lambda k: at(k, u.atoms)),
                          (t, lambda k: t[k])):
        if source is t and ("altloc" in reading or "chains" in reading):
            continue  # MDTraj keeps one conformer and numbers its chains
        expected = np.array([vontral.pair_distances(frame(k), **reading)
                             for k in range(MIXED_FRAMES)])
        assert same(vontral.frame_distances(source, **reading), expected)
        for pairs in PAIRS:
            per_frame_contacts = [vontral.contacts(frame(k), 6.0, **reading, **pairs)
                                  for k in range(MIXED_FRAMES)]
            streamed = list(vontral.frame_contacts(source, 6.0, **reading, **pairs))
            assert len(streamed) == MIXED_FRAMES
            for got, want in zip(streamed, per_frame_contacts):
                for a, b in zip(got, want):
                    assert np.array_equal(a, b), pairs
            if "closest_atoms" in pairs:
                continue
            i, j, fraction, smallest = vontral.contact_frequencies(source, 6.0, **reading, **pairs)
            counted = {}
            for ci, cj, cd in per_frame_contacts:
                for key, d in zip(zip(ci.tolist(), cj.tolist()), cd.tolist()):
                    n, low = counted.get(key, (0, np.inf))
                    counted[key] = (n + 1, min(low, d))
            keys = sorted(counted)
            assert list(zip(i.tolist(), j.tolist())) == keys
            assert fraction.tolist() == [counted[k][0] / MIXED_FRAMES for k in keys]
            assert smallest.tolist() == [counted[k][1] for k in keys]


# ---- frames ----

def frames_of_models(models):
    structures = vontral.read_models(models)
    assert len(structures) == FRAMES
    return structures


@pytest.mark.parametrize("kind", ["xtc", "dcd"])
# 8: workers waiting for the frames a reader hands over one at a time.
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_trajectory_frames_equal_the_models_of_a_pdb_file(mda, trajectories, protein_universe,
                                                          kind, threads):
    path, models = trajectories[kind]
    u = mda.Merge(protein_universe.atoms)
    u.load_new(path)
    structures = frames_of_models(models)
    expected = np.array([vontral.pair_distances(s) for s in structures])
    assert same(vontral.frame_distances(u, threads=threads), expected)
    assert same(vontral.frame_distances(u.atoms, threads=threads, start=2, stop=11, step=3),
                expected[2:11:3])
    for k, (i, j, d) in enumerate(vontral.frame_contacts(u, 4.5, threads=threads)):
        for a, b in zip((i, j, d), vontral.contacts(structures[k], 4.5)):
            assert np.array_equal(a, b)
    assert k == FRAMES - 1


def test_a_group_of_some_atoms_gives_its_own_frames(mda, trajectories, protein_universe):
    u = mda.Merge(protein_universe.atoms)
    u.load_new(trajectories["xtc"][0])
    part = u.select_atoms("resid 30:60 and not name CA")
    layout = vontral.read(part)
    assert len(layout) == 31 and "CA" not in layout.atom_names
    coordinates = np.array([part.positions for _ in u.trajectory])
    assert same(vontral.frame_distances(part, step=2, threads=2),
                vontral.frame_distances(layout, coordinates, step=2))


@pytest.mark.parametrize("kind", ["xtc", "dcd"])
def test_mdtraj_frames_are_its_xyz_in_angstrom(mdtraj, trajectories, kind):
    path, models = trajectories[kind]
    t = mdtraj.load(path, top=models)
    layout = vontral.read(t[0])
    coordinates = (t.xyz.astype(np.float64) * 10).astype(np.float32)
    expected = np.array(per_frame(layout, coordinates, vontral.pair_distances))
    assert same(vontral.frame_distances(t, threads=2), expected)
    assert same(vontral.frame_distances(t, start=-5, step=2), expected[-5::2])
    # Within float32 rounding of the models the file holds.
    reference = np.array([vontral.pair_distances(s) for s in frames_of_models(models)])
    assert np.abs(vontral.frame_distances(t) - reference).max() < 1e-4


def test_the_universe_is_put_back_on_its_frame(mda, trajectories, protein_universe):
    u = mda.Merge(protein_universe.atoms)
    u.load_new(trajectories["dcd"][0])
    u.trajectory[4]
    before = u.atoms.positions.copy()
    vontral.frame_distances(u, start=1)
    vontral.contact_frequencies(u, 4.5)
    assert u.trajectory.ts.frame == 4 and np.array_equal(u.atoms.positions, before)
    assert len(list(vontral.frame_contacts(u, 4.5, step=2))) == FRAMES // 2
    assert u.trajectory.ts.frame == 4 and np.array_equal(u.atoms.positions, before)


@pytest.fixture(scope="module")
def jiggled(ubiquitin):
    """300 frames of ubiquitin as an array: more than one chunk of frames."""
    rng = np.random.default_rng(3)
    c = ubiquitin.coordinates
    return (c[None] + rng.normal(0, 0.6, (300,) + c.shape)).astype(np.float32)


@pytest.fixture(scope="module")
def jiggled_distances(ubiquitin, jiggled):
    return np.array(per_frame(ubiquitin, jiggled, vontral.pair_distances))


@pytest.mark.parametrize("threads", [None, 1, 2, 3])
def test_frame_functions_equal_single_calls_on_each_frame(ubiquitin, jiggled, jiggled_distances,
                                                          threads):
    expected = jiggled_distances
    assert same(vontral.frame_distances(ubiquitin, jiggled, threads=threads), expected)
    assert same(vontral.frame_distances(ubiquitin, jiggled.astype(np.float64), threads=threads,
                                        start=7, step=5), expected[7::5])
    contacts = per_frame(ubiquitin, jiggled, vontral.contacts, 4.0)
    streamed = vontral.frame_contacts(ubiquitin, 4.0, jiggled, threads=threads)
    assert streamed.__length_hint__() == len(jiggled)
    got = list(streamed)
    assert len(got) == len(contacts)
    for g, c in zip(got, contacts):
        for a, b in zip(g, c):
            assert np.array_equal(a, b) and a.dtype == b.dtype


@pytest.mark.parametrize("cutoff", [3.0, 4.5, 8.0])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_frequencies_are_a_count_over_the_frames(ubiquitin, jiggled, jiggled_distances, cutoff,
                                                 threads):
    d = jiggled_distances
    inside = d < cutoff
    pairs = np.flatnonzero(inside.any(axis=0))
    rows, cols = np.triu_indices(len(ubiquitin), k=1)
    i, j, fraction, smallest = vontral.contact_frequencies(ubiquitin, cutoff, jiggled,
                                                           threads=threads)
    assert i.dtype == j.dtype == np.intp
    assert np.array_equal(i, rows[pairs]) and np.array_equal(j, cols[pairs])
    assert same(fraction, inside[:, pairs].sum(axis=0) / len(jiggled))
    assert same(smallest, d[:, pairs].min(axis=0))


def test_no_frames(ubiquitin):
    empty = np.zeros((0, len(ubiquitin.coordinates), 3), np.float32)
    assert vontral.frame_distances(ubiquitin, empty).shape == (0, len(ubiquitin) * 75 // 2)
    assert list(vontral.frame_contacts(ubiquitin, 4.5, empty)) == []
    with pytest.raises(ValueError, match="at least one frame"):
        vontral.contact_frequencies(ubiquitin, 4.5, empty)


@pytest.mark.parametrize("call, error", [
    (lambda s, c: vontral.frame_distances(s), TypeError),
    (lambda s, c: vontral.frame_distances(s, c[:, :-1]), ValueError),
    (lambda s, c: vontral.frame_distances(s, c[0]), ValueError),
    (lambda s, c: vontral.frame_distances(s, c.astype(str)), TypeError),
    (lambda s, c: vontral.frame_distances(s, c, step=0), ValueError),
    (lambda s, c: vontral.frame_distances(s, c, start=1.5), TypeError),
    (lambda s, c: vontral.frame_distances(s, c, threads=4097), ValueError),
    (lambda s, c: vontral.frame_distances(s, c, atoms="all"), ValueError),
    (lambda s, c: vontral.frame_distances(str(UBIQUITIN), c), TypeError),
    (lambda s, c: vontral.frame_contacts(s, 4.5), TypeError),
    (lambda s, c: vontral.contact_frequencies(s, 4.5, c[..., :2]), ValueError),
])
def test_frame_arguments_are_checked(ubiquitin, jiggled, call, error):
    with pytest.raises(error):
        call(ubiquitin, jiggled[:3])


def test_coordinates_are_refused_beside_an_md_object(protein_universe, jiggled):
    with pytest.raises(ValueError, match="Structure"):
        vontral.frame_distances(protein_universe, jiggled)


def test_progress_is_told_between_chunks(ubiquitin, jiggled):
    class Bar:
        total = 0

        def update(self, n):
            self.total += n

    bar, told = Bar(), []
    vontral.frame_distances(ubiquitin, jiggled, progress=bar)
    vontral.contact_frequencies(ubiquitin, 4.5, jiggled, step=2, progress=told.append)
    assert bar.total == len(jiggled)
    assert told == sorted(told) and told[-1] == len(jiggled[::2]) and told[0] > 0
    streamed = []
    for _ in vontral.frame_contacts(ubiquitin, 4.5, jiggled, progress=streamed.append):
        pass
    assert streamed[-1] == len(jiggled)


def test_an_exception_of_progress_stops_the_frames(ubiquitin, jiggled):
    def fail(done):
        raise RuntimeError("stop at %d" % done)

    with pytest.raises(RuntimeError, match="stop at"):
        vontral.frame_distances(ubiquitin, jiggled, progress=fail)
    with pytest.raises(RuntimeError, match="stop at"):
        vontral.contact_frequencies(ubiquitin, 4.5, jiggled, progress=fail)
    streamed = vontral.frame_contacts(ubiquitin, 4.5, jiggled, progress=fail)
    with pytest.raises(RuntimeError, match="stop at"):
        next(streamed)
    # As a generator that raised: the end.
    assert list(streamed) == [] and streamed.__length_hint__() == 0


def test_an_iterator_runs_on_one_thread_at_a_time(ubiquitin, jiggled):
    errors = []

    def other(done):
        try:
            next(streamed)
        except ValueError as e:
            errors.append(str(e))

    streamed = vontral.frame_contacts(ubiquitin, 4.5, jiggled, progress=other)
    assert len(list(streamed)) == len(jiggled)
    assert errors and all("already executing" in e for e in errors)


def interrupt_after_start(setup, call, *args):
    """Runs `setup` and then `call` in a Python of its own, sends it SIGINT
    half a second after the call starts, and fails unless KeyboardInterrupt
    ends it within two seconds."""
    script = textwrap.dedent("""
        import signal, sys, numpy as np, vontral
        # Python's handler even where the parent ignores SIGINT.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        %s
        print("started", flush=True)
        try:
            %s
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(3)
        """) % (setup, call)
    child = subprocess.Popen([sys.executable, "-c", script, *args],
                             stdout=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline() == "started\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    try:
        out, _ = child.communicate(timeout=2)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("%s went on after SIGINT" % call)
    assert child.returncode == 3 and out == "interrupted\n"


def test_ctrl_c_interrupts_the_frames():
    # Seconds of work on one thread; the result's pages (2.3 GB in all) are
    # only touched as it is written.
    interrupt_after_start(
        "s = vontral.read(sys.argv[1]); "
        "frames = np.broadcast_to(s.coordinates, (100000,) + s.coordinates.shape)",
        "vontral.frame_distances(s, frames, threads=1)", str(UBIQUITIN))


# ---- models ----

@pytest.mark.parametrize("path", SHIPPED, ids=lambda p: p.name)
def test_read_models_equals_read_of_each_model(path):
    models = vontral.read_models(path)
    numbers = vontral.read(path).model_numbers
    assert len(models) == len(numbers)
    for number, structure in zip(numbers, models):
        one = vontral.read(path, model=int(number))
        for field in ("coordinates", "residue_starts", "residue_numbers", "chain_ids",
                      "insertion_codes", "residue_names", "atom_names", "elements", "altlocs",
                      "serials", "occupancies", "model_numbers"):
            assert np.array_equal(getattr(structure, field), getattr(one, field)), field


def test_model_numbers_of_files():
    for suffix in (".pdb", ".cif"):
        path = SOURCE_DIR / "tests" / "data" / ("1adz_models_1_2" + suffix)
        assert list(vontral.read(path).model_numbers) == [1, 2]
        assert list(vontral.read(path, model=2).model_numbers) == [1, 2]
        chosen = vontral.read_models(path, chains="A", atoms="ca", by_chain=True)
        assert [len(m) for m in chosen] == [len(vontral.read(path, model=n, chains="A",
                                                             atoms="ca", by_chain=True))
                                            for n in (1, 2)]
    assert list(vontral.read(UBIQUITIN).model_numbers) == [1]
    assert list(vontral.Structure(np.zeros((1, 3)), [0, 1], [5]).model_numbers) == [1]
    with pytest.raises(ValueError, match="model"):
        vontral.read_models(UBIQUITIN, model=1)


def test_read_models_of_a_written_trajectory(trajectories):
    path = trajectories["dcd"][1]
    assert list(vontral.read(path).model_numbers) == list(range(1, FRAMES + 1))
    models = vontral.read_models(path)
    assert same(np.array([vontral.pair_distances(m) for m in models]),
                np.array([vontral.pair_distances(path, model=n) for n in range(1, FRAMES + 1)]))


@pytest.mark.parametrize("call", ["vontral.pair_distances(s, threads=1)",
                                  "vontral.contacts(s, 1e6, threads=1)"])
def test_ctrl_c_interrupts_one_long_call(call):
    # 400 residues of 300 atoms: seconds of atom pairs on one thread.
    interrupt_after_start(
        "n = 400 * 300; "
        "s = vontral.Structure(np.random.default_rng(2).uniform(-30, 30, (n, 3)), "
        "np.arange(0, n + 1, 300), np.arange(400))", call)


# ---- a trajectory cut short ----

@pytest.fixture(scope="module")
def truncated_xtc(mda, tmp_path_factory):
    """A Universe of 200 frames of 100 atoms in 50 residues written as XTC
    and cut to half its size plus 37 bytes: the reader counts more frames
    than it can read."""
    from MDAnalysis.coordinates.XTC import XTCWriter
    n = 100
    u = mda.Universe.empty(n, n_residues=50, atom_resindex=np.arange(n) // 2, trajectory=True)
    u.add_TopologyAttr("resids", np.arange(1, 51))
    u.add_TopologyAttr("names", ["CA", "CB"] * 50)
    rng = np.random.default_rng(9)
    path = tmp_path_factory.mktemp("truncated") / "cut.xtc"
    with XTCWriter(str(path), n) as w:
        for _ in range(200):
            u.atoms.positions = rng.uniform(0, 30, (n, 3)).astype(np.float32)
            w.write(u.atoms)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2 + 37])
    u.load_new(str(path))
    return u


def test_a_trajectory_cut_short_gives_every_frame_its_reader_gives(truncated_xtc):
    u = truncated_xtc
    expected = []
    for _ in u.trajectory:
        expected.append(vontral.pair_distances(u))
    assert len(expected) < len(u.trajectory)  # MDAnalysis stops at the frame it cannot read
    expected = np.array(expected)
    u.trajectory[0]
    structure = vontral.read(u)
    positions = np.array([u.atoms.positions for _ in u.trajectory])
    u.trajectory[0]
    for threads in (1, 3):
        with pytest.warns(RuntimeWarning, match="ended at frame %d" % len(expected)):
            assert same(vontral.frame_distances(u, threads=threads), expected)
        with pytest.warns(RuntimeWarning, match="ended at frame"):
            streamed = list(vontral.frame_contacts(u, 8.0, threads=threads))
        assert len(streamed) == len(expected)
        for (i, j, d), row in zip(streamed, expected):
            assert np.array_equal(d, row[row < 8.0])
        with pytest.warns(RuntimeWarning, match="ended at frame"):
            _, _, fraction, _ = vontral.contact_frequencies(u, 8.0, threads=threads)
        inside = (expected < 8.0).sum(axis=0)
        assert same(fraction, inside[inside > 0] / len(expected))
        # The runs end with the last frame read, not with the chunk asked.
        with pytest.warns(RuntimeWarning, match="ended at frame"):
            runs = vontral.contact_runs(u, 8.0, threads=threads)
        assert all(np.array_equal(a, b) for a, b in
                   zip(runs, vontral.contact_runs(structure, 8.0, coordinates=positions)))
    assert u.trajectory.ts.frame == 0


def test_an_exception_of_the_reader_reaches_the_caller_with_its_frame(mda, trajectories,
                                                                      protein_universe):
    from MDAnalysis.coordinates.memory import MemoryReader

    class Failing(MemoryReader):
        """Frame 7 cannot be read, whether sought or next."""

        def _read_frame(self, frame):
            if frame == 7:
                raise OSError("the disk went away")
            return super()._read_frame(frame)

        def _read_next_timestep(self, ts=None):
            if self.ts.frame == 6:
                raise OSError("the disk went away")
            return super()._read_next_timestep(ts)

    u = mda.Merge(protein_universe.atoms)
    u.load_new(np.repeat(protein_universe.atoms.positions[None], FRAMES, axis=0),
               format=Failing)
    # A slice of the trajectory reads frame by frame: the error as it is.
    for call in (lambda: vontral.frame_distances(u, threads=2, start=1),
                 lambda: list(vontral.frame_contacts(u, 4.5, stop=9)),
                 lambda: vontral.contact_frequencies(u, 4.5, start=3, step=2)):
        with pytest.raises(OSError, match="the disk went away") as raised:
            call()
        assert any("frame 7" in note for note in getattr(raised.value, "__notes__", []))
    # The iterator reads a chunk ahead while it computes one: what reading
    # raised waits until the frames read before it, every one of them, are
    # taken.
    for threads in (1, 3):
        streamed = vontral.frame_contacts(u, 4.5, stop=9, threads=threads)
        got = []
        with pytest.raises(OSError, match="the disk went away"):
            for contact in streamed:
                got.append(contact)
        assert len(got) == 7
        u.trajectory[0]
        for k, (i, j, d) in enumerate(got):
            u.trajectory[k]
            assert all(np.array_equal(a, b) for a, b in zip((i, j, d), vontral.contacts(u, 4.5)))
        assert list(streamed) == []
    # The whole trajectory ends where MDAnalysis ends its iteration, at the
    # error, which the warning names.
    with pytest.warns(RuntimeWarning, match="ended at frame 7.*the disk went away"):
        assert len(vontral.frame_distances(u)) == 7
