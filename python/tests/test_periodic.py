"""Periodic boxes: box= of the distance, contact and frame functions, against
MDAnalysis's and MDTraj's minimum image, the boxes of XTC and DCD frames,
and Structure.cell.

The system is the protein of examples/1ubi.pdb (about 30 x 32 x 37 A) in
boxes a little larger than it, so that many residue pairs are closer
through an image than directly."""

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, same

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
DATA = SOURCE_DIR / "tests" / "data"
ORTHORHOMBIC = [44.0, 47.0, 41.0, 90.0, 90.0, 90.0]
TRICLINIC = [46.0, 49.0, 44.0, 78.0, 84.0, 68.0]
FRAMES = 8


def cell_vectors(cell):
    """The edge vectors of a cell in the PDB's orientation (a along x, b in
    the xy plane), in float64."""
    a, b, c = cell[:3]
    alpha, beta, gamma = np.radians(cell[3:])
    cy = (np.cos(alpha) - np.cos(beta) * np.cos(gamma)) / np.sin(gamma)
    return np.array([[a, 0, 0], [b * np.cos(gamma), b * np.sin(gamma), 0],
                     [c * np.cos(beta), c * cy, c * np.sqrt(1 - np.cos(beta) ** 2 - cy ** 2)]])


def half_height(cell):
    """Half the shortest distance between opposite faces of the cell."""
    v = cell_vectors(cell)
    volume = abs(np.linalg.det(v))
    return min(volume / np.linalg.norm(np.cross(v[(k + 1) % 3], v[(k + 2) % 3]))
               for k in range(3)) / 2


def residue_minimum(atom_distances, starts):
    """An atom distance matrix reduced to each residue pair's minimum, in
    the condensed order of pair_distances()."""
    rows = np.minimum.reduceat(atom_distances, starts[:-1], axis=0)
    matrix = np.minimum.reduceat(rows, starts[:-1], axis=1)
    return matrix[np.triu_indices(len(starts) - 1, k=1)]


def angstrom(nanometres):
    """MDTraj's nanometres as the module converts them: times 10 in float64,
    rounded to float32 once."""
    return (np.asarray(nanometres, np.float64) * 10).astype(np.float32)


def protein_trajectory(mdtraj, cell, frames=1):
    t = mdtraj.load(str(UBIQUITIN))
    t = t.atom_slice(t.topology.select("protein"))
    return mdtraj.Trajectory(np.repeat(t.xyz, frames, axis=0), t.topology,
                             unitcell_lengths=np.tile(np.float32(cell[:3]) / 10, (frames, 1)),
                             unitcell_angles=np.tile(np.float32(cell[3:]), (frames, 1)))


@pytest.fixture(scope="module")
def protein_universe(mda):
    return mda.Merge(mda.Universe(str(UBIQUITIN)).select_atoms("protein"))


# ---- one structure, against the peers ----

@pytest.mark.parametrize("cell", [ORTHORHOMBIC, TRICLINIC], ids=["orthorhombic", "triclinic"])
def test_boxes_of_mdanalysis_and_mdtraj_agree_with_their_minimum_image(
        mda, mdtraj, protein_universe, ubiquitin, cell):
    from MDAnalysis.lib.distances import distance_array

    u = mda.Merge(protein_universe.atoms)
    u.dimensions = cell
    t = protein_trajectory(mdtraj, cell)
    starts = ubiquitin.residue_starts

    # Each input's box is the box in angstrom on the same coordinates.
    from_universe = vontral.pair_distances(u, box=True)
    assert same(from_universe, vontral.pair_distances(ubiquitin, box=u.dimensions))
    from_trajectory = vontral.pair_distances(t, box=True)
    in_angstrom = vontral.Structure(angstrom(t.xyz[0]), starts, ubiquitin.residue_numbers)
    assert same(from_trajectory, vontral.pair_distances(in_angstrom,
                                                        box=angstrom(t.unitcell_vectors[0])))
    # nm to A moves coordinates and boxes by float32 roundings only.
    assert np.abs(from_trajectory - from_universe).max() < 1e-4
    plain = vontral.pair_distances(ubiquitin)
    assert np.count_nonzero(from_universe < plain - 1) > 100  # the box matters

    # MDTraj and MDAnalysis search only the images near the wrapped
    # vector in a triclinic box, which may miss the nearest one for a
    # distance above half the shortest height: compare below it there.
    near = from_universe < half_height(cell) if cell[3:] != [90, 90, 90] else slice(None)
    peer = residue_minimum(distance_array(ubiquitin.coordinates, ubiquitin.coordinates,
                                          box=u.dimensions), starts)
    assert np.abs(from_universe - peer)[near].max() < 1e-4
    pairs = np.transpose(np.triu_indices(len(ubiquitin), k=1))
    nm, _ = mdtraj.compute_contacts(t, contacts=pairs, scheme="closest-heavy", periodic=True)
    assert np.abs(from_trajectory - nm[0].astype(np.float64) * 10)[near].max() < 1e-3

    assert same(vontral.distance_matrix(u, box=True)[tuple(pairs.T)], from_universe)
    i, j, d = vontral.contacts(t, 6.0, box=True)
    chosen = np.flatnonzero(from_trajectory < 6.0)
    assert np.array_equal(i, pairs[chosen, 0]) and np.array_equal(j, pairs[chosen, 1])
    assert same(d, from_trajectory[chosen])


def test_an_mdtraj_box_is_in_nanometres_in_either_form(mdtraj, ubiquitin):
    t = protein_trajectory(mdtraj, TRICLINIC)
    in_angstrom = vontral.Structure(angstrom(t.xyz[0]), ubiquitin.residue_starts,
                                    ubiquitin.residue_numbers)
    cell_nm = np.concatenate([t.unitcell_lengths[0], t.unitcell_angles[0]]).astype(np.float64)
    cell_angstrom = np.concatenate([angstrom(cell_nm[:3]), cell_nm[3:]])
    assert same(vontral.pair_distances(t, box=cell_nm),
                vontral.pair_distances(in_angstrom, box=cell_angstrom))
    assert same(vontral.pair_distances(t, box=t.unitcell_vectors[0]),
                vontral.pair_distances(t, box=True))


# A pair 1.2 A apart only through the image a + c: at 1 and at the other
# side of the box a + c away.
@pytest.mark.parametrize("box", [
    [20, 21, 22, 90, 90, 90],
    [20, 21, 22, 70, 80, 60],
    np.diag([20.0, 21, 22]),
    [[20, 0, 0], [5, 21, 0], [-4, 3, 22]],
], ids=["cell", "triclinic cell", "vectors", "triclinic vectors"])
def test_a_pair_close_only_across_the_box_edge(box):
    vectors = np.asarray(box, np.float64)
    vectors = cell_vectors(vectors) if vectors.shape == (6,) else vectors
    first = np.array([1.0, 2.0, 3.0])
    offset = np.array([0.4, -0.8, 0.8])
    coordinates = [first, first + vectors[0] + vectors[2] + offset, first + vectors[1] / 2]
    s = vontral.Structure(coordinates, [0, 1, 2, 3], [1, 2, 3])
    i, j, d = vontral.contacts(s, 2.0, box=box)
    assert list(zip(i, j)) == [(0, 1)] and abs(d[0] - 1.2) < 1e-4
    assert len(vontral.contacts(s, 2.0)[0]) == 0
    assert abs(vontral.pair_distances(s, box=box)[0] - 1.2) < 1e-4
    assert vontral.pair_distances(s)[0] > 20
    # The same for frames: one box for all, or one a frame.
    frames = np.array([s.coordinates, s.coordinates + 5])
    for boxes in (box, [box, box]):
        assert [list(zip(i, j)) for i, j, _ in vontral.frame_contacts(s, 2.0, frames, box=boxes)
                ] == [[(0, 1)], [(0, 1)]]


# ---- frames ----

def varying_cell(k):
    """A box that changes from frame to frame, orthorhombic in frame 0."""
    return [44.0 + k, 46.0 + 0.5 * k, 42.0 + 0.25 * k, 90.0 - 2 * k, 90.0 - k, 90.0 - 1.5 * k]


@pytest.fixture(scope="module")
def boxed_trajectories(mda, protein_universe, tmp_path_factory):
    """XTC and DCD files of the protein of 1ubi in FRAMES perturbed frames,
    each in its own box, and a PDB file of the protein for a topology."""
    directory = tmp_path_factory.mktemp("boxed")
    u = mda.Merge(protein_universe.atoms)
    base = u.atoms.positions.astype(np.float64)
    rng = np.random.default_rng(11)
    topology = str(directory / "protein.pdb")
    u.atoms.write(topology)
    paths = {}
    for kind in ("xtc", "dcd"):
        paths[kind] = str(directory / ("boxed." + kind))
        with mda.Writer(paths[kind], u.atoms.n_atoms) as w:
            for k in range(FRAMES):
                u.atoms.positions = base + rng.normal(0, 0.4, base.shape)
                u.dimensions = varying_cell(k)
                w.write(u.atoms)
    return paths, topology


def structure_of(layout, coordinates):
    return vontral.Structure(coordinates, layout.residue_starts, layout.residue_numbers)


@pytest.mark.parametrize("kind", ["xtc", "dcd"])
@pytest.mark.parametrize("threads", [1, 3])
def test_per_frame_boxes_equal_single_calls_with_each_frames_box(
        mda, boxed_trajectories, protein_universe, kind, threads):
    paths, _ = boxed_trajectories
    u = mda.Merge(protein_universe.atoms)
    u.load_new(paths[kind])
    frames = [(vontral.read(u), ts.dimensions.copy()) for ts in u.trajectory]
    boxes = np.array([b for _, b in frames])
    assert len(np.unique(boxes[:, 0])) == FRAMES and len(np.unique(boxes[:, 5])) == FRAMES
    expected = np.array([vontral.pair_distances(s, box=b) for s, b in frames])
    assert same(vontral.frame_distances(u, box=True, threads=threads), expected)
    assert same(vontral.frame_distances(u.atoms, box=boxes, start=1, step=3, threads=threads),
                expected[1::3])
    # One box for every frame is not each frame's own.
    assert not np.array_equal(vontral.frame_distances(u, box=boxes[0]), expected)

    streamed = list(vontral.frame_contacts(u, 8.0, box=True, threads=threads, step=-2))
    assert len(streamed) == FRAMES // 2
    for got, (s, b) in zip(streamed, frames[::-2]):
        for x, y in zip(got, vontral.contacts(s, 8.0, box=b)):
            assert np.array_equal(x, y)

    inside = expected < 8.0
    pairs = np.flatnonzero(inside.any(axis=0))
    i, j, fraction, smallest = vontral.contact_frequencies(u, 8.0, box=boxes, threads=threads)
    rows, cols = np.triu_indices(len(frames[0][0]), k=1)
    assert np.array_equal(i, rows[pairs]) and np.array_equal(j, cols[pairs])
    assert same(fraction, inside[:, pairs].sum(axis=0) / FRAMES)
    assert same(smallest, expected[:, pairs].min(axis=0))


@pytest.mark.parametrize("kind", ["xtc", "dcd"])
def test_mdtraj_frames_take_their_unitcell_vectors_in_angstrom(
        mda, mdtraj, boxed_trajectories, protein_universe, kind):
    paths, topology = boxed_trajectories
    t = mdtraj.load(paths[kind], top=topology)
    layout = vontral.read(t[0])
    vectors = t.unitcell_vectors
    expected = np.array([vontral.pair_distances(structure_of(layout, angstrom(xyz)),
                                                box=angstrom(v))
                         for xyz, v in zip(t.xyz, vectors)])
    assert same(vontral.frame_distances(t, box=True, threads=2), expected)
    assert same(vontral.frame_distances(t, box=vectors, start=2, stop=-1, step=2),
                expected[2:-1:2])
    assert same(vontral.pair_distances(t[5], box=True), expected[5])
    # The frames MDAnalysis reads in angstrom, to float32 roundings.
    u = mda.Merge(protein_universe.atoms)
    u.load_new(paths[kind])
    assert np.abs(vontral.frame_distances(u, box=True) - expected).max() < 1e-4


def test_an_array_of_frames_takes_boxes_one_a_frame(ubiquitin):
    rng = np.random.default_rng(5)
    frames = (ubiquitin.coordinates + rng.normal(0, 0.5, (6,) + ubiquitin.coordinates.shape))
    cells = np.array([varying_cell(k) for k in range(6)])
    vectors = np.array([cell_vectors(c) for c in cells])
    for boxes in (cells, vectors):
        expected = np.array([vontral.pair_distances(structure_of(ubiquitin, f), box=b)
                             for f, b in zip(frames, boxes)])
        assert same(vontral.frame_distances(ubiquitin, frames, box=boxes, threads=2), expected)
        assert same(vontral.frame_distances(ubiquitin, frames, box=boxes, start=-4, step=3),
                    expected[-4::3])


def test_box_true_takes_the_current_frames_box(mda, boxed_trajectories, protein_universe):
    u = mda.Merge(protein_universe.atoms)
    u.load_new(boxed_trajectories[0]["dcd"])
    u.trajectory[3]
    s = vontral.read(u)
    # read() keeps the frame's dimensions as the structure's cell.
    assert s.cell == pytest.approx(tuple(u.dimensions), abs=0)
    assert same(vontral.pair_distances(s, box=True), vontral.pair_distances(u, box=True))
    assert same(vontral.pair_distances(u.atoms, box=True),
                vontral.pair_distances(s, box=u.dimensions))
    assert same(vontral.distance_matrix(u, box=True), vontral.distance_matrix(s, box=u.dimensions))
    for x, y in zip(vontral.contacts(u, 8.0, box=True), vontral.contacts(s, 8.0, box=u.dimensions)):
        assert np.array_equal(x, y)


# ---- what box= refuses ----

def universe_with_a_frame_without_box(mda, protein_universe):
    from MDAnalysis.coordinates.memory import MemoryReader

    u = mda.Merge(protein_universe.atoms)
    dimensions = np.array([ORTHORHOMBIC] * 3, np.float32)
    dimensions[2, :3] = 0
    u.load_new(np.repeat(u.atoms.positions[None], 3, axis=0), format=MemoryReader,
               dimensions=dimensions)
    return u


@pytest.mark.parametrize("call, error, words", [
    (lambda s: vontral.pair_distances(s, box=[40, 40, 40]), ValueError, "shape"),
    (lambda s: vontral.pair_distances(s, box=np.ones((4, 4))), ValueError, "shape"),
    (lambda s: vontral.pair_distances(s, box=[ORTHORHOMBIC] * 2), ValueError, r"shape \(2, 6\)"),
    (lambda s: vontral.distance_matrix(s, box="40"), TypeError, "box"),
    (lambda s: vontral.distance_matrix(s, box=[40, 40, np.nan, 90, 90, 90]), ValueError,
     "finite"),
    (lambda s: vontral.contacts(s, 4.5, box=[40, 0, 40, 90, 90, 90]), ValueError, "positive"),
    (lambda s: vontral.contacts(s, 4.5, box=[40, 40, 40, 10, 10, 100]), ValueError,
     "not a cell"),
    (lambda s: vontral.contacts(s, 4.5, box=[[40, 0, 0], [0, 40, 0], [40, 40, 0]]), ValueError,
     "not a cell"),
    (lambda s: vontral.contacts(s, 20.6, box=ORTHORHOMBIC), ValueError,
     r"cutoff 20.6 .*half the shortest height of the box \(20.5"),
    (lambda s: vontral.pair_distances(s, box=True), ValueError, "no unit cell"),
    (lambda s: vontral.pair_distances(DATA / "1a1p.pdb", box=True), ValueError,
     "no unit cell"),
    (lambda s: vontral.pair_distances(DATA / "1adz_models_1_2.pdb", box=True), ValueError,
     "no unit cell"),
    (lambda s: vontral.frame_distances(s, np.array([s.coordinates] * 3), box=True),
     ValueError, "no unit cell"),
    (lambda s: vontral.frame_distances(s, np.array([s.coordinates] * 3),
                                       box=[ORTHORHOMBIC] * 2), ValueError,
     "2 boxes: one a frame of the trajectory's 3"),
    (lambda s: vontral.frame_distances(s, np.array([s.coordinates] * 3), step=2,
                                       box=[ORTHORHOMBIC] * 2), ValueError, "one a frame"),
    (lambda s: vontral.frame_distances(s, np.array([s.coordinates] * 3),
                                       box=np.ones((3, 3, 4))), ValueError, "shape"),
    (lambda s: vontral.frame_distances(s, np.array([s.coordinates] * 3),
                                       box=[ORTHORHOMBIC, ORTHORHOMBIC, [0] * 6]), ValueError,
     "the box of frame 2 must have positive lengths"),
    (lambda s: list(vontral.frame_contacts(
        s, 21.0, np.array([s.coordinates] * 3),
        box=[[50] * 3 + [90] * 3, ORTHORHOMBIC, ORTHORHOMBIC])), ValueError,
     "half the shortest height of the box of frame 1"),
    (lambda s: vontral.contact_frequencies(s, 20.6, np.array([s.coordinates]), box=ORTHORHOMBIC),
     ValueError, "height"),
])
def test_box_arguments_are_checked(call, error, words):
    s = vontral.Structure(np.array([[0, 0, 0], [3, 0, 0], [0, 5, 0]]), [0, 1, 3], [1, 2])
    with pytest.raises(error, match=words):
        call(s)


def test_md_objects_without_a_box(mda, mdtraj, protein_universe):
    u = universe_with_a_frame_without_box(mda, protein_universe)
    assert vontral.frame_distances(u, box=True, stop=2).shape[0] == 2
    with pytest.raises(ValueError, match="frame 2 of the universe has no box"):
        vontral.frame_distances(u, box=True)
    with pytest.raises(ValueError, match="frame 2 of the universe has no box"):
        list(vontral.frame_contacts(u, 4.5, box=True))
    u.trajectory[2]
    with pytest.raises(ValueError, match="current frame of the universe has no box"):
        vontral.pair_distances(u, box=True)
    assert u.trajectory.ts.frame == 2
    empty = mda.Merge(protein_universe.atoms)
    empty.dimensions = None
    with pytest.raises(ValueError, match="no box"):
        vontral.contacts(empty, 4.5, box=True)
    assert vontral.read(empty).cell is None
    t = protein_trajectory(mdtraj, ORTHORHOMBIC, frames=2)
    t.unitcell_vectors = None
    for call in (lambda: vontral.pair_distances(t[0], box=True),
                 lambda: vontral.contact_frequencies(t, 4.5, box=True)):
        with pytest.raises(ValueError, match="unitcell_vectors is None"):
            call()


# ---- Structure.cell ----

def test_structures_without_a_cell(ubiquitin):
    assert vontral.Structure(np.zeros((1, 3)), [0, 1], [1]).cell is None
    # No CRYST1 record; the cell 1, 1, 1 of entries without a crystal.
    assert vontral.read(DATA / "1a1p.pdb").cell is None
    for suffix in (".pdb", ".cif"):
        assert vontral.read(DATA / ("1adz_models_1_2" + suffix)).cell is None


CELLS = [("examples/1ubi.pdb", (50.84, 42.77, 28.95, 90, 90, 90)),
         ("examples/1ubi.cif", (50.84, 42.77, 28.95, 90, 90, 90)),
         ("tests/data/1hpv.pdb", (63.4, 63.4, 83.8, 90, 90, 120)),
         ("tests/data/1hpv.cif", (63.4, 63.4, 83.8, 90, 90, 120))]


# The cell of CRYST1 and of _cell, as box=True takes it.
@pytest.mark.parametrize("path, cell", CELLS, ids=[p for p, _ in CELLS])
def test_box_true_is_the_cell_of_the_file(path, cell):
    s = vontral.read(SOURCE_DIR / path)
    assert s.cell == pytest.approx(cell, abs=1e-9)
    assert same(vontral.pair_distances(s, box=True), vontral.pair_distances(s, box=s.cell))
    assert same(vontral.pair_distances(SOURCE_DIR / path, box=True),
                vontral.pair_distances(s, box=cell))
    frames = np.array([s.coordinates, s.coordinates[::-1]])
    assert same(vontral.frame_distances(s, frames, box=True),
                vontral.frame_distances(s, frames, box=[cell, cell]))
