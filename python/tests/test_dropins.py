"""The MD libraries' drop-ins: vontral.mdtraj.compute_contacts() against
mdtraj.compute_contacts(), and vontral.analysis.Contacts against
MDAnalysis.analysis.contacts.Contacts, on perturbed frames of small
proteins written and read back by the peers."""

import ast
import importlib
import inspect
import warnings

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
PAIR = SOURCE_DIR / "examples" / "ubiquitin_pair.pdb"  # two ubiquitins, chains A and B
PROTEASE = SOURCE_DIR / "tests" / "data" / "1hpv.pdb"  # two chains, an inhibitor, water
PEPTIDE = SOURCE_DIR / "tests" / "data" / "1a1p.pdb"  # hydrogens, a capping NH2
NMR = SOURCE_DIR / "tests" / "data" / "1adz_models_1_2.pdb"  # hydrogens, 2 models

# mdtraj.compute_contacts() computes in float32 from nanometres, vontral in
# float32 from angstrom (float32(xyz * 10)) with a double square root: the
# distances differ by float32 rounding.  Measured on these proteins (within
# 10 nm of the origin, in and out of boxes): at most 9.6e-7 nm.
NM_TOLERANCE = 2e-6

ORTHORHOMBIC = ([4.0, 4.2, 4.4], [90, 90, 90])  # nm, degrees: folds the proteins
DODECAHEDRON = ([4.5, 4.5, 4.5], [60, 60, 90])
TRICLINIC = ([4.3, 4.6, 4.8], [80, 75, 95])


def jiggled(mdtraj, path, frames=6, box=None, seed=0, tmp_path=None):
    """`frames` perturbed copies of the entry's first model (0.3 A), in `box`,
    written as DCD by MDTraj and read back."""
    with warnings.catch_warnings():  # MDTraj on CRYST1 1 1 1, a cell of no crystal
        warnings.simplefilter("ignore")
        t = mdtraj.load(str(path))
    rng = np.random.default_rng(seed)
    xyz = (t.xyz[:1] + rng.normal(0, 0.03, (frames,) + t.xyz.shape[1:])).astype(np.float32)
    cells = {} if box is None else dict(
        unitcell_lengths=np.tile(np.float32(box[0]), (frames, 1)),
        unitcell_angles=np.tile(np.float32(box[1]), (frames, 1)))
    out = mdtraj.Trajectory(xyz, t.topology, **cells)
    if tmp_path is None:
        return out
    written = tmp_path / "frames.dcd"
    out.save_dcd(str(written))
    return mdtraj.load(str(written), top=t.topology)


def both(mdtraj, traj, *args, **kwargs):
    """(theirs, ours) of compute_contacts(traj, ...), warnings aside."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return (mdtraj.compute_contacts(traj, *args, **kwargs),
                vontral.mdtraj.compute_contacts(traj, *args, **kwargs))


def assert_as_mdtraj(theirs, ours):
    (d0, p0), (d1, p1) = theirs, ours
    assert d1.dtype == np.float32 and d1.shape == d0.shape
    assert p1.dtype == np.int64 and np.array_equal(p1, p0)
    assert np.abs(d1.astype(np.float64) - d0).max() <= NM_TOLERANCE


# ---- vontral.mdtraj.compute_contacts ----

@pytest.mark.parametrize("path, schemes", [
    (UBIQUITIN, ["closest-heavy", "closest", "ca"]),
    (PEPTIDE, ["closest-heavy", "closest", "ca", "sidechain", "sidechain-heavy"]),
    (NMR, ["closest-heavy", "closest", "ca", "sidechain", "sidechain-heavy"]),
    (PROTEASE, ["closest-heavy", "closest", "ca"]),
])
@pytest.mark.parametrize("ignore_nonprotein", [True, False])
def test_every_scheme_gives_mdtrajs_pairs_and_distances(mdtraj, tmp_path, path, schemes,
                                                       ignore_nonprotein):
    traj = jiggled(mdtraj, path, tmp_path=tmp_path)
    for scheme in schemes:
        keywords = dict(scheme=scheme, ignore_nonprotein=ignore_nonprotein)
        try:
            theirs = both(mdtraj, traj, **keywords)
        except ValueError:  # MDTraj's empty minimum: a residue without such atoms
            with pytest.raises(ValueError, match="has no atom under the scheme"):
                vontral.mdtraj.compute_contacts(traj, **keywords)
            continue
        assert_as_mdtraj(*theirs)


@pytest.mark.parametrize("box", [ORTHORHOMBIC, DODECAHEDRON, TRICLINIC, "own"])
def test_periodic_is_mdtrajs_minimum_image(mdtraj, tmp_path, box):
    own = mdtraj.load(str(PROTEASE))  # its CRYST1: a hexagonal cell
    cell = (own.unitcell_lengths[0], own.unitcell_angles[0]) if box == "own" else box
    traj = jiggled(mdtraj, PROTEASE, box=cell, tmp_path=tmp_path)
    theirs, ours = both(mdtraj, traj)
    assert_as_mdtraj(theirs, ours)
    assert_as_mdtraj(*both(mdtraj, traj, periodic=False))
    # The box matters: some pairs are nearer through it.
    if box != "own":
        assert (vontral.mdtraj.compute_contacts(traj, periodic=False)[0] > ours[0][0] + 1e-3).any()


def test_given_pairs_in_any_order_and_a_residue_with_itself(mdtraj):
    traj = jiggled(mdtraj, PROTEASE)
    pairs = [[0, 10], [10, 0], [5, 5], [150, 2], [197, 198], [0, 0]]
    for scheme in ("closest-heavy", "closest"):
        theirs, ours = both(mdtraj, traj, pairs, scheme=scheme)
        assert_as_mdtraj(theirs, ours)
        assert (ours[0][:, [2, 5]] == 0).all()
    # float indices are cast, as MDTraj casts them
    assert_as_mdtraj(*both(mdtraj, traj, np.array(pairs, float)))


def test_ca_leaves_out_the_pairs_of_residues_without_one(mdtraj):
    traj = jiggled(mdtraj, PROTEASE)
    water = traj.topology.select("water")[0]
    w = traj.topology.atom(water).residue.index
    pairs = [[0, 10], [0, w], [w, 3], [4, 40]]
    with pytest.warns(UserWarning, match="No alpha carbon"):
        distances, kept = vontral.mdtraj.compute_contacts(traj, pairs, scheme="ca")
    assert kept.tolist() == [[0, 10], [4, 40]] and distances.shape == (len(traj), 2)
    assert_as_mdtraj(*both(mdtraj, traj, pairs, scheme="ca"))


def test_all_pairs_are_three_apart_within_a_chain_of_ca_residues(mdtraj):
    traj = jiggled(mdtraj, PROTEASE)
    top = traj.topology
    _, pairs = vontral.mdtraj.compute_contacts(traj)
    has_ca = [any(a.name.lower() == "ca" for a in r.atoms) for r in top.residues]
    expected = [(i, j) for i in range(top.n_residues) for j in range(i + 3, top.n_residues)
                if has_ca[i] and has_ca[j] and top.residue(i).chain == top.residue(j).chain]
    assert [tuple(p) for p in pairs.tolist()] == expected
    _, everything = vontral.mdtraj.compute_contacts(traj, ignore_nonprotein=False)
    assert len(everything) > len(pairs)


def test_the_distances_are_the_modules_own_in_nanometres(mdtraj):
    traj = jiggled(mdtraj, UBIQUITIN)  # heavy atoms only: one residue a resSeq
    distances, pairs = vontral.mdtraj.compute_contacts(traj)
    d = vontral.frame_distances(traj)
    n = traj.n_residues
    i, j = pairs[:, 0], pairs[:, 1]
    condensed = n * i - i * (i + 1) // 2 + j - i - 1
    assert np.array_equal(distances, (d[:, condensed] / 10).astype(np.float32))


@pytest.mark.parametrize("arguments, exception, message", [
    (dict(contacts="some"), ValueError, "not a valid contacts specifier"),
    (dict(contacts=[[0, 1, 2]]), ValueError, "shape"),
    (dict(contacts=[0, 1]), ValueError, "shape"),
    (dict(contacts=[[0, 10000]]), ValueError, "permitted range"),
    (dict(contacts=[[-1, 3]]), ValueError, "permitted range"),
    (dict(scheme="nearest"), ValueError, "scheme must be one of"),
    (dict(soft_min=True), ValueError, "soft_min"),
    (dict(scheme="sidechain"), ValueError, r"residue 15 \(GLY\) has no atom"),
    (dict(threads=-1), ValueError, "threads"),
    (dict(colour=1), TypeError, "colour"),
])
def test_refusals(mdtraj, arguments, exception, message):
    traj = jiggled(mdtraj, PROTEASE, frames=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exception, match=message):
            vontral.mdtraj.compute_contacts(traj, **arguments)


def test_what_is_not_a_trajectory_is_refused(mdtraj):
    with pytest.raises(TypeError, match="MDTraj Trajectory"):
        vontral.mdtraj.compute_contacts(vontral.read(UBIQUITIN))
    traj = jiggled(mdtraj, PEPTIDE, frames=1)
    # MDTraj refuses an empty "all" too.
    single = traj.atom_slice(traj.topology.select("resid 0 to 2"))
    with pytest.raises(ValueError, match="No acceptable residue pairs"):
        vontral.mdtraj.compute_contacts(single)


def test_soft_min_with_ca_warns_and_is_the_minimum(mdtraj):
    traj = jiggled(mdtraj, UBIQUITIN, frames=2)
    with pytest.warns(UserWarning, match="soft_min"):
        soft = vontral.mdtraj.compute_contacts(traj, scheme="ca", soft_min=True)
    plain = vontral.mdtraj.compute_contacts(traj, scheme="ca")
    assert np.array_equal(soft[0], plain[0]) and np.array_equal(soft[1], plain[1])


# ---- vontral.analysis.Contacts ----

@pytest.fixture(scope="module")
def pair_universe(mda):
    """Two ubiquitins, 12 frames perturbed by 0.7 A in a box 3 A beyond
    them, and the reference universe at the file's coordinates in that box."""
    from MDAnalysis.coordinates.memory import MemoryReader
    u = mda.Universe(str(PAIR))
    ref = mda.Universe(str(PAIR))
    pos = u.atoms.positions
    rng = np.random.default_rng(1)
    frames = (pos[None] + rng.normal(0, 0.7, (12,) + pos.shape)).astype(np.float32)
    box = np.concatenate([np.ptp(pos, axis=0) + 3, [90, 90, 90]]).astype(np.float32)
    u.load_new(frames, format=MemoryReader, dimensions=np.tile(box, (12, 1)))
    ref.dimensions = box
    return u, ref


CA = [("name CA and chainID A", "name CA and chainID B"),
      ("name CA and resid 1-40", "name CA and resid 45-76")]


@pytest.mark.parametrize("select", CA)
@pytest.mark.parametrize("method", ["hard_cut", "radius_cut", "soft_cut"])
@pytest.mark.parametrize("radius, pbc, run", [(8.0, True, {}), (12.0, True, dict(step=2)),
                                              (12.0, False, dict(start=3, stop=11, step=3))])
def test_ca_selections_give_mdanalysiss_q(mda, pair_universe, select, method, radius, pbc,
                                          run):
    from MDAnalysis.analysis.contacts import Contacts as Theirs
    u, ref = pair_universe
    refgroup = tuple(ref.select_atoms(s) for s in select)
    theirs = Theirs(u, select=select, refgroup=refgroup, method=method, radius=radius,
                    pbc=pbc).run(**run).results.timeseries
    ours = vontral.analysis.Contacts(u, select=select, refgroup=refgroup, method=method,
                                     radius=radius, pbc=pbc).run(**run).results.timeseries
    assert ours.shape == theirs.shape and ours.dtype == np.float64
    assert np.array_equal(ours[:, 0], theirs[:, 0])  # the frame numbers
    if method == "soft_cut":  # float32 against float64 distances through exp()
        assert np.abs(ours[:, 1] - theirs[:, 1]).max() < 1e-6
    else:
        assert np.array_equal(ours[:, 1], theirs[:, 1])
    assert 0 < ours[:, 1].min() and ours[:, 1].max() <= 1


def test_residue_pairs_are_native_contacts_between_the_two_groups(mda, pair_universe):
    u, ref = pair_universe
    select = ("chainID A", "chainID B")
    for method in ("hard_cut", "soft_cut"):
        ours = vontral.analysis.Contacts(u, select, tuple(ref.select_atoms(s) for s in select),
                                         method=method).run().results.timeseries
        q = vontral.native_contacts(ref.atoms, u.atoms, 4.5, method=method, interchain=True,
                                    reference_box=True, box=True)
        assert np.array_equal(ours[:, 1], q)


def test_several_references_and_the_frames_put_back(mda, pair_universe):
    u, ref = pair_universe
    u.trajectory[5]
    select = CA[0]
    first = tuple(ref.select_atoms(s) for s in select)
    second = tuple(u.select_atoms(s) for s in select)  # frame 5 as the reference
    c = vontral.analysis.Contacts(u, select, [first, second], radius=10.0).run(stop=8)
    assert c.results.timeseries.shape == (8, 3) and c.n_frames == 8
    assert np.array_equal(c.frames, np.arange(8))
    assert c.results.timeseries[5, 2] == 1.0  # frame 5 is its own reference
    single = vontral.analysis.Contacts(u, select, first, radius=10.0).run(stop=8)
    assert np.array_equal(single.results.timeseries[:, 1], c.results.timeseries[:, 1])
    assert u.trajectory.ts.frame == 5
    with pytest.warns(DeprecationWarning):
        assert c.timeseries is c.results.timeseries
    assert c.results["timeseries"] is c.results.timeseries


def test_contacts_refusals(mda, pair_universe):
    u, ref = pair_universe
    select = CA[0]
    refgroup = tuple(ref.select_atoms(s) for s in select)
    Contacts = vontral.analysis.Contacts
    with pytest.raises(ValueError, match="residue distances"):
        Contacts(u, select, refgroup, method=lambda r, r0: 1.0)
    with pytest.raises(ValueError, match="method must be one of"):
        Contacts(u, select, refgroup, method="half_cut")
    with pytest.raises(TypeError, match="beta"):
        Contacts(u, select, refgroup, method="hard_cut", kwargs={"beta": 3})
    with pytest.raises(TypeError, match="static AtomGroup"):
        Contacts(u, (u.select_atoms("name CA", updating=True), select[1]), refgroup)
    with pytest.raises(ValueError, match="frames"):
        Contacts(u, select, refgroup).run(frames=[0, 1])
    with pytest.raises(ValueError, match="residue k of a reference group"):
        Contacts(u, select, (refgroup[0][:10], refgroup[1])).run()
    with pytest.raises(ValueError, match="half the shortest height"):
        Contacts(u, select, refgroup, radius=1000.0).run()


def test_soft_cut_takes_beta_and_lambda(mda, pair_universe):
    from MDAnalysis.analysis.contacts import Contacts as Theirs
    u, ref = pair_universe
    refgroup = tuple(ref.select_atoms(s) for s in CA[0])
    keywords = dict(method="soft_cut", radius=10.0, kwargs={"beta": 2.0, "lambda_constant": 1.1})
    theirs = Theirs(u, CA[0], refgroup, **keywords).run().results.timeseries
    ours = vontral.analysis.Contacts(u, CA[0], refgroup, **keywords).run().results.timeseries
    # Pairs on the switch's slope (0.5 a angstrom): float32 distances (within
    # about 4e-6 A at 80 A from the origin) against MDAnalysis's float64.
    assert np.abs(ours - theirs).max() < 1e-6 and ours[:, 1].min() < 0.99


# ---- the submodules as modules, their documentation and stub ----

def test_the_submodules_import_by_name():
    assert importlib.import_module("vontral.mdtraj") is vontral.mdtraj
    from vontral.analysis import Contacts
    assert Contacts is vontral.analysis.Contacts
    assert Contacts.__module__ == "vontral.analysis"


def test_help_states_the_units():
    doc = vontral.mdtraj.compute_contacts.__doc__
    assert "nanometres" in doc and "(n_frames, n_pairs)" in doc and "(n_pairs, 2)" in doc
    doc = vontral.analysis.Contacts.__doc__
    assert "angstrom" in doc and "residue pairs" in doc and "CA" in doc
    assert "start" in vontral.analysis.Contacts.run.__doc__


def test_the_stub_declares_the_submodules():
    stub = ast.parse((SOURCE_DIR / "python" / "vontral.pyi").read_text())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    annotated = {node.target.id: node.annotation.id for node in stub.body
                 if isinstance(node, ast.AnnAssign)}
    assert annotated["mdtraj"] == "_MdtrajDropIn" and annotated["analysis"] == "_AnalysisDropIn"

    def names(function):
        a = function.args
        return [x.arg for x in a.posonlyargs + a.args] + (["*"] if a.kwonlyargs else []) + \
            [x.arg for x in a.kwonlyargs] + (["**" + a.kwarg.arg] if a.kwarg else [])

    md = {n.name: n for n in classes["_MdtrajDropIn"].body if isinstance(n, ast.FunctionDef)}
    assert set(md) == {n for n in dir(vontral.mdtraj) if not n.startswith("_")}
    signature = vontral.mdtraj.compute_contacts.__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1:signature.index(")")]
    assert names(md["compute_contacts"]) == [p.split(":")[0].strip() for p in inside.split(", ")]

    contacts = next(n for n in classes["_AnalysisDropIn"].body
                    if isinstance(n, ast.ClassDef) and n.name == "Contacts")
    methods = {n.name: n for n in contacts.body if isinstance(n, ast.FunctionDef)}
    for name in ("__init__", "run"):
        actual = inspect.signature(getattr(vontral.analysis.Contacts, name))
        shown = []
        for p in actual.parameters.values():
            if p.kind == p.KEYWORD_ONLY and "*" not in shown:
                shown.append("*")
            shown.append("**" + p.name if p.kind == p.VAR_KEYWORD else p.name)
        assert names(methods[name]) == shown, name
