"""vontral.ensemble: the frame analyses cut into blocks of frames and spread
over trajectories, merged, equal bit for bit to one process; the blocks;
the parts and merges without a cluster; and the same on a dask.distributed
LocalCluster of two worker processes on loopback.

The trajectories are written here with MDAnalysis: perturbed copies of
the protein of examples/1ubi.pdb in a box, as XTC and DCD files."""

import functools
import logging
import sys

import numpy as np
import pytest

import vontral
import vontral.ensemble as ve
from conftest import SOURCE_DIR, need

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
FRAMES = 23
BOX = [61.0, 62.0, 63.0, 90.0, 90.0, 90.0]


def identical(got, want):
    """Tuples (or arrays) of the same arrays: shapes, dtypes and bits."""
    if isinstance(want, np.ndarray):
        got, want = (got,), (want,)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()
    return True


@pytest.fixture(scope="module")
def files(mda, tmp_path_factory):
    """The topology and three trajectories of FRAMES frames: two XTC files
    (different perturbations) and a DCD file.  The perturbation, 0.6 A a
    coordinate, makes contacts come and go between frames."""
    directory = tmp_path_factory.mktemp("ensembles")
    protein = mda.Merge(mda.Universe(str(UBIQUITIN)).select_atoms("protein"))
    protein.dimensions = BOX
    top = str(directory / "protein.pdb")
    protein.atoms.write(top)
    base = protein.atoms.positions.astype(np.float64)
    paths = {}
    for name, seed in (("a.xtc", 1), ("b.xtc", 2), ("c.dcd", 3)):
        rng = np.random.default_rng(seed)
        path = str(directory / name)
        with mda.Writer(path, protein.atoms.n_atoms) as w:
            for _ in range(FRAMES):
                protein.atoms.positions = base + rng.normal(0, 0.6, base.shape)
                protein.dimensions = BOX
                w.write(protein.atoms)
        paths[name] = path
    return top, paths


def universe(top, *paths):
    import MDAnalysis
    return MDAnalysis.Universe(top, list(paths) if len(paths) > 1 else paths[0])


# ---- blocks ----

@pytest.mark.parametrize("frames, cut", [
    (23, {}), (23, {"blocks": 1}), (23, {"blocks": 4}), (23, {"blocks": 23}),
    (23, {"blocks": 50}), (23, {"block_frames": 1}), (23, {"block_frames": 5}),
    (23, {"block_frames": 100}), (23, {"blocks": 3, "start": 2, "stop": 20, "step": 3}),
    (23, {"block_frames": 2, "step": -1}), (23, {"blocks": 4, "start": 19, "step": -4}),
    (23, {"blocks": 2, "start": -5}), (23, {"blocks": 3, "start": 30}), (0, {"blocks": 3}),
])
def test_blocks_cut_the_chosen_frames_in_order(frames, cut):
    chosen = {k: cut[k] for k in ("start", "stop", "step") if k in cut}
    want = list(range(frames)[slice(chosen.get("start"), chosen.get("stop"),
                                    chosen.get("step"))])
    blocks = ve.blocks_of(frames, **cut)
    got = [f for b in blocks for f in range(frames)[slice(*b)]]
    assert got == want
    assert all(len(range(frames)[slice(*b)]) > 0 for b in blocks)
    if "blocks" in cut:
        assert len(blocks) == min(cut["blocks"], len(want))
    if "block_frames" in cut:
        assert all(len(range(frames)[slice(*b)]) == cut["block_frames"] for b in blocks[:-1])


@pytest.mark.parametrize("cut, error", [
    ({"blocks": 2, "block_frames": 3}, ValueError), ({"blocks": 0}, ValueError),
    ({"block_frames": -1}, ValueError), ({"blocks": 2.0}, TypeError),
    ({"blocks": True}, TypeError), ({"step": 0}, ValueError),
])
def test_blocks_refuse_what_cuts_nothing(cut, error):
    with pytest.raises(error):
        ve.blocks_of(10, **cut)


# ---- parts and merges, one process ----

def block_sources(top, path, cut):
    frames = len(universe(top, path).trajectory)
    return [(universe(top, path), dict(start=a, stop=b, step=c))
            for a, b, c in ve.blocks_of(frames, **cut)]


CUTS = [{"blocks": 1}, {"blocks": 3}, {"block_frames": 1}, {"block_frames": 4},
        {"blocks": 2, "start": 1, "step": 2}, {"block_frames": 3, "step": -1}]


@pytest.mark.parametrize("cut", CUTS, ids=str)
def test_frequency_parts_merge_to_one_call(files, cut):
    top, paths = files
    for path in paths.values():
        chosen = {k: cut[k] for k in ("start", "step") if k in cut}
        for keywords in ({}, {"box": True, "min_separation": 3}):
            want = vontral.contact_frequencies(universe(top, path), 4.5, **chosen, **keywords)
            parts = [ve.frequency_part(u, 4.5, **frames, **keywords)
                     for u, frames in block_sources(top, path, cut)]
            assert identical(ve.frequencies(ve.merge_frequencies(parts)), want)
            # Any grouping, any order.
            half = len(parts) // 2
            regrouped = ve.merge_frequencies([ve.merge_frequencies(parts[half:][::-1]),
                                              ve.merge_frequencies(parts[:half])])
            assert identical(ve.frequencies(regrouped), want)


@pytest.mark.parametrize("cut", CUTS, ids=str)
def test_runs_parts_join_across_blocks(files, cut):
    top, paths = files
    chosen = {k: cut[k] for k in ("start", "step") if k in cut}
    for path in paths.values():
        for break_cutoff in (None, 6.0):
            want = vontral.contact_runs(universe(top, path), 4.5, break_cutoff=break_cutoff,
                                        box=True, **chosen)
            parts = [ve.runs_part(u, 4.5, break_cutoff=break_cutoff, box=True, **frames)
                     for u, frames in block_sources(top, path, cut)]
            assert identical(ve.merge_runs(parts), want)
            if cut == {"block_frames": 1} and break_cutoff:
                # Runs span blocks, and the blocks alone lose the frames
                # where a contact formed before stays below break_cutoff.
                assert want[3].max() > 1
                assert sum(p.length.sum() for p in parts) < want[3].sum()


def test_native_parts_concatenate(files):
    top, paths = files
    path = paths["c.dcd"]
    want = vontral.native_contacts(top, universe(top, path), 4.5, box=True,
                                   reference_box=BOX)
    parts = [vontral.native_contacts(top, u, 4.5, box=True, reference_box=BOX, **frames)
             for u, frames in block_sources(top, path, {"block_frames": 5})]
    assert identical(ve.merge_series(parts), want)


def test_merges_refuse_blocks_of_different_layouts(files, mda):
    top, paths = files
    u = universe(top, paths["a.xtc"])
    whole = ve.frequency_part(u, 4.5, stop=3)
    some = ve.frequency_part(u.select_atoms("resid 1:40"), 4.5, start=3)
    with pytest.raises(ValueError, match="residue counts"):
        ve.merge_frequencies([whole, some])
    with pytest.raises(ValueError, match="residue counts"):
        ve.merge_runs([ve.runs_part(u, 4.5, stop=3),
                       ve.runs_part(u.select_atoms("resid 1:40"), 4.5, start=3)])
    with pytest.raises(ValueError, match="at least one frame"):
        ve.frequencies(ve.merge_frequencies([]))


def test_the_module_without_distributed(files, monkeypatch):
    top, paths = files
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match="python3-distributed"):
        ve.contact_frequencies(None, [(top, paths["a.xtc"])], 4.5)
    # The parts and merges need no cluster.
    part = ve.frequency_part(universe(top, paths["a.xtc"]), 4.5)
    assert part.frames == FRAMES


def test_trajectories_are_told_apart_from_one(files):
    top, paths = files
    for wrong in [(top, paths["a.xtc"]), "x.xtc", [top], [(top,)]]:
        with pytest.raises(TypeError, match="trajectory"):
            ve._trajectories(wrong)
    for name in ("progress", "as_frame"):
        with pytest.raises(TypeError, match=name):
            ve.contact_frequencies(None, [(top, paths["a.xtc"])], 4.5, **{name: None})


# ---- on a LocalCluster ----

@pytest.fixture(scope="module")
def client():
    distributed = need("distributed")
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=None, host="127.0.0.1",
                                       silence_logs=logging.CRITICAL)
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("name", ["a.xtc", "b.xtc", "c.dcd"])
def test_a_cluster_equals_one_process(client, files, name):
    top, paths = files
    path = paths[name]
    u = universe(top, path)
    assert identical(ve.contact_frequencies(client, [(top, path)], 4.5, blocks=3, box=True),
                     vontral.contact_frequencies(u, 4.5, box=True))
    [runs] = ve.contact_runs(client, [(top, path)], 4.5, break_cutoff=6.0, block_frames=4,
                             box=True)
    assert identical(runs, vontral.contact_runs(u, 4.5, break_cutoff=6.0, box=True))
    [q] = ve.native_contacts(client, top, [(top, path)], 4.5, blocks=5, box=True,
                             reference_box=BOX, method="soft_cut")
    assert identical(q, vontral.native_contacts(top, u, 4.5, box=True, reference_box=BOX,
                                                method="soft_cut"))


def test_a_cluster_over_many_trajectories(client, files):
    top, paths = files
    a, b = paths["a.xtc"], paths["b.xtc"]
    keywords = dict(min_separation=2, interchain=False, start=2, step=2)
    # Frequencies over all the frames: as over the chain of the trajectories
    # (start, stop and step slice each trajectory).
    chain = universe(top, a, b)
    assert identical(
        ve.contact_frequencies(client, [(top, a), (top, [b])], 5.0, block_frames=3,
                               min_separation=2),
        vontral.contact_frequencies(chain, 5.0, min_separation=2))
    counts = [ve.frequency_part(universe(top, path), 5.0, **keywords) for path in (a, b)]
    assert identical(
        ve.contact_frequencies(client, [(top, a), (top, b)], 5.0, blocks=2, **keywords),
        ve.frequencies(ve.merge_frequencies(counts)))
    # One trajectory's frames chained as two halves of a list of paths
    # count as one trajectory.
    assert identical(ve.contact_frequencies(client, [(top, [a, b])], 5.0, blocks=4),
                     vontral.contact_frequencies(chain, 5.0))
    # Time series: one a trajectory.
    got = ve.contact_runs(client, [(top, a), (top, b)], 4.0, break_cutoff=5.0, blocks=3,
                          **keywords)
    for runs, path in zip(got, (a, b)):
        assert identical(runs, vontral.contact_runs(universe(top, path), 4.0, break_cutoff=5.0,
                                                    **keywords))


def test_a_cluster_takes_callables_and_selections(client, files, mdtraj):
    top, paths = files
    path = paths["c.dcd"]
    load = functools.partial(mdtraj.load, path, top=top)
    assert identical(ve.contact_frequencies(client, [load], 4.5, blocks=2, box=True),
                     vontral.contact_frequencies(load(), 4.5, box=True))
    group = universe(top, path).select_atoms("resid 10:60")
    assert identical(
        ve.contact_frequencies(client, [(top, path)], 4.5, select="resid 10:60", blocks=3,
                               atoms="backbone"),
        vontral.contact_frequencies(group, 4.5, atoms="backbone"))


def test_a_workers_exception_reaches_the_caller(client, files):
    top, paths = files
    missing = paths["a.xtc"].replace("a.xtc", "missing.xtc")
    with pytest.raises(OSError):
        ve.contact_frequencies(client, [(top, missing)], 4.5)
    with pytest.raises(ValueError, match="cutoff"):
        ve.contact_frequencies(client, [(top, paths["a.xtc"])], -1.0, blocks=2)
    with pytest.raises(TypeError, match="Structure"):
        ve.native_contacts(client, vontral.read(UBIQUITIN), [(top, paths["a.xtc"])])
