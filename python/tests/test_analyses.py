"""The analyses of frames: the fraction of native contacts against
MDAnalysis's Contacts and against the frames' own distances, contact runs
against a plain walk over the frames' distances, and two states' contacts
matched by label."""

import math

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, same

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"


@pytest.fixture(scope="module")
def jiggled(ubiquitin):
    """250 frames of ubiquitin as an array: more than one chunk of frames."""
    rng = np.random.default_rng(11)
    c = ubiquitin.coordinates
    return (c[None] + rng.normal(0, 0.7, (250,) + c.shape)).astype(np.float32)


@pytest.fixture(scope="module")
def jiggled_distances(ubiquitin, jiggled):
    return vontral.frame_distances(ubiquitin, jiggled)


def condensed_index(n, i, j):
    return n * i - i * (i + 1) // 2 + j - i - 1


# ---- native contacts ----

def q_of(d0, d, method, cutoff, beta=5.0, lam=1.8):
    """Q of each frame, summed in the order of the native pairs."""
    out = []
    for row in d:
        if method == "hard_cut":
            out.append(np.count_nonzero(row <= d0) / len(d0))
        elif method == "radius_cut":
            out.append(np.count_nonzero(row < cutoff) / len(d0))
        else:
            total = 0.0
            for r, r0 in zip(row.tolist(), d0.tolist()):
                total += 1 / (1 + math.exp(beta * (r - lam * r0)))
            out.append(total / len(d0))
    return np.array(out)


@pytest.mark.parametrize("method", ["hard_cut", "radius_cut", "soft_cut"])
@pytest.mark.parametrize("cutoff, pairs", [(4.5, {}), (6.0, {"min_separation": 3}),
                                           (8.0, {"min_separation": 5})])
@pytest.mark.parametrize("threads", [1, 3])
def test_native_contacts_are_the_mean_over_the_reference_contacts(ubiquitin, jiggled,
                                                                  jiggled_distances, method,
                                                                  cutoff, pairs, threads):
    i, j, d0 = vontral.contacts(ubiquitin, cutoff, **pairs)
    columns = condensed_index(len(ubiquitin), i, j)
    expected = q_of(d0, jiggled_distances[:, columns], method, cutoff)
    q = vontral.native_contacts(ubiquitin, ubiquitin, cutoff, jiggled, method=method,
                                threads=threads, **pairs)
    assert q.dtype == np.float64 and q.shape == (len(jiggled),)
    if method == "soft_cut":
        assert np.allclose(q, expected, rtol=1e-14, atol=0)
    else:
        assert same(q, expected)
    # Sliced frames are the same frames' values.
    assert same(vontral.native_contacts(ubiquitin, ubiquitin, cutoff, jiggled, method=method,
                                        start=5, step=7, **pairs), q[5::7])


def test_the_reference_itself_is_fully_native(ubiquitin):
    frame = ubiquitin.coordinates[None]
    assert list(vontral.native_contacts(ubiquitin, ubiquitin, 4.5, frame)) == [1.0]
    assert list(vontral.native_contacts(UBIQUITIN, ubiquitin, 4.5, frame,
                                        method="radius_cut")) == [1.0]
    soft = vontral.native_contacts(ubiquitin, ubiquitin, 4.5, frame, method="soft_cut")
    i, j, d0 = vontral.contacts(ubiquitin, 4.5)
    assert np.isclose(soft[0], np.mean(1 / (1 + np.exp(5.0 * (d0 - 1.8 * d0)))), rtol=1e-14)


def test_native_contacts_refusals(ubiquitin, jiggled):
    frames = jiggled[:2]
    few = vontral.Structure(ubiquitin.coordinates[:40], [0, 20, 40], [1, 2])
    with pytest.raises(ValueError, match="residue k of the reference"):
        vontral.native_contacts(few, ubiquitin, 4.5, frames)
    with pytest.raises(ValueError, match="method must be one of"):
        vontral.native_contacts(ubiquitin, ubiquitin, 4.5, frames, method="hard")
    with pytest.raises(ValueError, match="finite"):
        vontral.native_contacts(ubiquitin, ubiquitin, 4.5, frames, beta=float("nan"))
    with pytest.raises(ValueError):
        vontral.native_contacts(ubiquitin, ubiquitin, -1.0, frames)
    # No native pair: NaN, as a mean over nothing.
    assert np.isnan(vontral.native_contacts(ubiquitin, ubiquitin, 0.5, frames)).all()


def two_chain_ca_universe(mda, positions, box=None):
    """A CA-only universe of ubiquitin's 76 residues as chains A (1-38) and
    B (39-76), at `positions` (frames, 76, 3)."""
    n = positions.shape[1]
    u = mda.Universe.empty(n, n_residues=n, n_segments=2, atom_resindex=np.arange(n),
                           residue_segindex=[0] * (n // 2) + [1] * (n - n // 2),
                           trajectory=True)
    u.add_TopologyAttr("names", ["CA"] * n)
    u.add_TopologyAttr("elements", ["C"] * n)
    u.add_TopologyAttr("resids", np.arange(1, n + 1))
    u.add_TopologyAttr("resnames", ["ALA"] * n)
    u.add_TopologyAttr("segids", ["A", "B"])
    from MDAnalysis.coordinates.memory import MemoryReader
    dims = None if box is None else np.tile(np.asarray(box, np.float32), (len(positions), 1))
    u.load_new(np.asarray(positions, np.float32), format=MemoryReader, dimensions=dims)
    return u


@pytest.fixture(scope="module")
def ca_trajectory(mda, tmp_path_factory):
    """A DCD file written by MDAnalysis of 40 perturbed frames of the CA
    atoms of ubiquitin in a box that wraps the molecule, its universe read
    back and the universe of the reference."""
    ca = mda.Universe(str(UBIQUITIN)).select_atoms("name CA").positions.astype(np.float64)
    rng = np.random.default_rng(5)
    box = [34.0, 36.0, 38.0, 90.0, 90.0, 90.0]
    frames = np.array([ca + rng.normal(0, 1.0, ca.shape) for _ in range(40)])
    frames -= np.floor(frames / box[:3]) * box[:3]  # wrapped into the box: images matter
    memory = two_chain_ca_universe(mda, frames, box)
    path = str(tmp_path_factory.mktemp("native") / "ca.dcd")
    with mda.Writer(path, memory.atoms.n_atoms) as w:
        for _ in memory.trajectory:
            w.write(memory.atoms)
    u = two_chain_ca_universe(mda, frames[:1], box)
    u.load_new(path)
    reference = two_chain_ca_universe(mda, ca[None], box)
    return u, reference


@pytest.mark.parametrize("method, kwargs", [("hard_cut", {}), ("radius_cut", {}),
                                            ("soft_cut", {}),
                                            ("soft_cut", {"beta": 2.0, "lambda_constant": 1.5})])
@pytest.mark.parametrize("periodic", [False, True])
def test_native_contacts_equal_mdanalysis_for_one_atom_residues(mda, ca_trajectory, method,
                                                                kwargs, periodic):
    from MDAnalysis.analysis import contacts
    u, reference = ca_trajectory
    radius = 8.0
    select = ("segid A", "segid B")
    refgroup = (reference.select_atoms(select[0]), reference.select_atoms(select[1]))
    analysis = contacts.Contacts(u, select=select, refgroup=refgroup, method=method,
                                 radius=radius, pbc=periodic, kwargs=kwargs or None).run()
    expected = analysis.results.timeseries[:, 1]
    box = {"box": True, "reference_box": True} if periodic else {}
    q = vontral.native_contacts(reference, u, radius, method=method, atoms="ca",
                                interchain=True, **kwargs, **box)
    assert q.shape == expected.shape
    if method == "soft_cut":  # the distances' last bits: MDAnalysis squares in float64
        assert np.allclose(q, expected, rtol=0, atol=1e-7)
    else:
        assert np.array_equal(q, expected)
    # The box matters: without it the wrapped frames lose most contacts.
    if periodic and method == "radius_cut":
        unwrapped = vontral.native_contacts(reference, u, radius, method=method, atoms="ca",
                                            interchain=True, reference_box=True)
        assert (unwrapped < q).any()


# ---- contact runs ----

def runs_by_walking(d, form, stay):
    """(i, j, start, length) of the condensed distances d (frames, pairs)."""
    n = int(round((1 + math.sqrt(1 + 8 * d.shape[1])) / 2))
    rows, cols = np.triu_indices(n, k=1)
    out = []
    for p in range(d.shape[1]):
        column, start = d[:, p], None
        for t, x in enumerate(column.tolist()):
            if start is None and x < form:
                start = t
            elif start is not None and not x < stay:
                out.append((rows[p], cols[p], start, t - start))
                start = None
        if start is not None:
            out.append((rows[p], cols[p], start, len(column) - start))
    return [np.array(v, dtype=np.int64) for v in zip(*out)] if out else [np.array([])] * 4


@pytest.mark.parametrize("form, stay", [(4.0, None), (4.0, 4.6), (3.5, 6.0), (4.5, 4.5)])
@pytest.mark.parametrize("threads", [1, 3])
def test_contact_runs_equal_a_walk_over_the_frames(ubiquitin, jiggled, jiggled_distances, form,
                                                   stay, threads):
    expected = runs_by_walking(jiggled_distances, form, form if stay is None else stay)
    got = vontral.contact_runs(ubiquitin, form, jiggled, break_cutoff=stay, threads=threads)
    assert got[0].dtype == got[1].dtype == np.intp
    assert got[2].dtype == got[3].dtype == np.int64
    for g, e in zip(got, expected):
        assert np.array_equal(g, e)


def test_contact_runs_add_up_to_the_frequencies(ubiquitin, jiggled):
    i, j, start, length = vontral.contact_runs(ubiquitin, 4.5, jiggled, step=2, min_separation=2)
    fi, fj, fraction, _ = vontral.contact_frequencies(ubiquitin, 4.5, jiggled, step=2,
                                                      min_separation=2)
    frames = len(jiggled[::2])
    keys = i * len(ubiquitin) + j
    totals = np.bincount(keys, weights=length, minlength=len(ubiquitin) ** 2)
    assert np.array_equal(np.flatnonzero(totals), fi * len(ubiquitin) + fj)
    assert same(totals[fi * len(ubiquitin) + fj] / frames, fraction)
    assert (start + length <= frames).all() and (length > 0).all()
    # Runs of one pair are apart: a run ends before the next starts.
    same_pair = keys[1:] == keys[:-1]
    assert (start[1:][same_pair] > (start + length)[:-1][same_pair]).all()


def test_contact_runs_refusals(ubiquitin, jiggled):
    with pytest.raises(ValueError, match="break_cutoff must be at least cutoff"):
        vontral.contact_runs(ubiquitin, 4.5, jiggled[:3], break_cutoff=4.0)
    with pytest.raises(ValueError):
        vontral.contact_runs(ubiquitin, float("nan"), jiggled[:3])
    empty = vontral.contact_runs(ubiquitin, 4.5, jiggled[:0])
    assert [len(a) for a in empty] == [0, 0, 0, 0]


# ---- contact difference ----

def pdb_without(residues, chain="A"):
    """1ubi's ATOM lines without the residues numbered in `residues`, chain
    letter replaced by `chain`."""
    lines = []
    for line in UBIQUITIN.read_text().splitlines(keepends=True):
        if line.startswith("ATOM"):
            if int(line[22:26]) in residues:
                continue
            line = line[:21] + chain + line[22:]
        lines.append(line)
    return "".join(lines).encode()


def test_contact_difference_of_two_structures(ubiquitin):
    cut = vontral.read(pdb_without(range(70, 77)), by_chain=True)
    table, only_a, only_b = vontral.contact_difference(UBIQUITIN, pdb_without(range(70, 77)),
                                                       4.5, by_chain=True)
    assert list(only_a) == ["A:%d" % n for n in range(70, 77)] and list(only_b) == []
    n = len(table["label_i"])
    assert all(len(v) == n for v in table.values())
    # a's pairs: every contact of the whole molecule, in report order.
    i, j, d = vontral.contacts(ubiquitin, 4.5)
    assert list(table["label_i"]) == ["A:%d" % k for k in ubiquitin.residue_numbers[i]]
    assert list(table["label_j"]) == ["A:%d" % k for k in ubiquitin.residue_numbers[j]]
    assert same(table["smallest_a"], d) and (table["fraction_a"] == 1).all()
    gone = (ubiquitin.residue_numbers[i] >= 70) | (ubiquitin.residue_numbers[j] >= 70)
    assert np.isnan(table["fraction_b"][gone]).all() and np.isnan(table["smallest_b"][gone]).all()
    # The same residues elsewhere: the same distances.
    ci, cj, cd = vontral.contacts(cut, 4.5)
    assert same(table["smallest_b"][~gone], cd) and (table["fraction_b"][~gone] == 1).all()


def test_contact_difference_of_two_trajectories(ubiquitin, jiggled):
    a, b = jiggled[:100], jiggled[100:130] * np.float32(1.03)  # b swollen: fewer contacts
    table, only_a, only_b = vontral.contact_difference(ubiquitin, ubiquitin, 4.5,
                                                       coordinates_a=a, coordinates_b=b,
                                                       interchain=False, min_separation=2)
    assert len(only_a) == len(only_b) == 0
    labels = np.array(["A:%d" % k for k in ubiquitin.residue_numbers])
    fa = vontral.contact_frequencies(ubiquitin, 4.5, a, min_separation=2)
    fb = vontral.contact_frequencies(ubiquitin, 4.5, b, min_separation=2)
    key = {}
    for f, side in ((fa, "a"), (fb, "b")):
        for i, j, fraction, smallest in zip(*f):
            key.setdefault((i, j), {})[side] = (fraction, smallest)
    order = [p for p in zip(fa[0], fa[1])] + [p for p in zip(fb[0], fb[1])
                                              if p not in set(zip(fa[0], fa[1]))]
    assert list(table["label_i"]) == [labels[i] for i, _ in order]
    assert list(table["label_j"]) == [labels[j] for _, j in order]
    for side in "ab":
        fraction = [key[p].get(side, (0.0, np.inf))[0] for p in order]
        smallest = [key[p].get(side, (0.0, np.inf))[1] for p in order]
        assert np.array_equal(table["fraction_" + side], fraction)
        assert np.array_equal(table["smallest_" + side], smallest)
    assert (table["fraction_b"] < table["fraction_a"]).sum() > len(order) // 2


def test_contact_difference_of_md_objects(mda, ca_trajectory):
    u, reference = ca_trajectory
    table, only_a, only_b = vontral.contact_difference(reference, u, 8.0, atoms="ca",
                                                       box_a=True, box_b=True, stop=10)
    i, j, d = vontral.contacts(reference, 8.0, atoms="ca", box=True)
    assert same(table["smallest_a"][:len(i)], d)
    fi, fj, fraction, smallest = vontral.contact_frequencies(u, 8.0, atoms="ca", box=True,
                                                             stop=10)
    by_pair = dict(zip(zip(fi.tolist(), fj.tolist()), fraction.tolist()))
    chains = ["A"] * 38 + ["B"] * 38
    names = ["%s:%d" % (c, k + 1) for k, c in enumerate(chains)]
    position = {name: k for k, name in enumerate(names)}
    got = {(position[x], position[y]): f
           for x, y, f in zip(table["label_i"], table["label_j"], table["fraction_b"]) if f > 0}
    assert got == by_pair


def test_contact_difference_refuses_labels_that_repeat(ubiquitin):
    twice = UBIQUITIN.read_bytes() + UBIQUITIN.read_bytes()
    with pytest.raises(ValueError, match="occurs twice in state b"):
        vontral.contact_difference(ubiquitin, twice, 4.5)
