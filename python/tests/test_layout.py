"""The shapes and layouts of the results, the thread count's neutrality,
contacts, structures made from arrays, and the interpreter lock."""

import ast
import threading
import time

import numpy as np
import pytest
from scipy.spatial.distance import squareform

import vontral
from conftest import SOURCE_DIR, report, run_program

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"


def atom_line(serial, resnum, x, y=0.0, z=0.0, name="CA"):
    return "ATOM  %5d  %-3s ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n" % (
        serial, name, resnum, x, y, z)


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def test_condensed_order_is_scipy_layout(ubiquitin):
    d = vontral.pair_distances(ubiquitin)
    m = vontral.distance_matrix(ubiquitin)
    n = len(ubiquitin)
    assert d.dtype == np.float64 and d.shape == (n * (n - 1) // 2,)
    assert m.dtype == np.float64 and m.shape == (n, n)
    assert np.array_equal(bits(squareform(d)), bits(m))
    assert np.array_equal(bits(squareform(m, checks=True)), bits(d))
    assert np.all(np.diag(m) == 0) and np.array_equal(m, m.T)
    # The index formula of the documentation.
    for i, j in [(0, 1), (0, n - 1), (3, 40), (n - 2, n - 1)]:
        assert d[n * i - i * (i + 1) // 2 + j - i - 1] == m[i, j]


@pytest.mark.parametrize("residues", [1, 2, 3])
def test_smallest_structures(tmp_path, residues):
    path = tmp_path / "small.pdb"
    path.write_text("".join(atom_line(k, 10 + k, 1.5 * k) for k in range(residues)))
    d = vontral.pair_distances(path)
    m = vontral.distance_matrix(path)
    i, j, dist = vontral.contacts(path, 100.0)
    assert d.shape == (residues * (residues - 1) // 2,) and d.dtype == np.float64
    assert m.shape == (residues, residues) and np.all(np.diag(m) == 0)
    assert len(i) == len(j) == len(dist) == len(d)
    assert report(vontral.read(path).residue_numbers, d) == run_program(path)[1]


@pytest.mark.parametrize("threads", [None, 0, 1, 2, 3, 7, 64, 4096])
def test_thread_count_does_not_change_a_bit(protein, threads):
    expected = vontral.pair_distances(protein, threads=1)
    assert np.array_equal(bits(vontral.pair_distances(protein, threads)), bits(expected))
    assert np.array_equal(bits(vontral.distance_matrix(protein, threads=threads)),
                          bits(squareform(expected)))
    i, j, dist = vontral.contacts(protein, 6.0, threads=threads)
    k = np.flatnonzero(expected < 6.0)
    assert np.array_equal(bits(dist), bits(expected[k]))
    rows, cols = np.triu_indices(len(vontral.read(protein)), k=1)
    assert np.array_equal(i, rows[k]) and np.array_equal(j, cols[k])


@pytest.mark.parametrize("cutoff", [0.0, 1.3, 4.5, 8.0, 1e9, float("inf")])
def test_contacts_are_the_pairs_below_the_cutoff(ubiquitin, cutoff):
    d = vontral.pair_distances(ubiquitin)
    i, j, dist = vontral.contacts(ubiquitin, cutoff=cutoff)
    assert i.dtype == j.dtype == np.intp and dist.dtype == np.float64
    rows, cols = np.triu_indices(len(ubiquitin), k=1)
    below = d < cutoff
    assert np.array_equal(i, rows[below]) and np.array_equal(j, cols[below])
    assert np.array_equal(bits(dist), bits(d[below]))


@pytest.mark.parametrize("cutoff, message", [(-1.0, "0 or more"), (-1e-300, "0 or more"),
                                             (float("nan"), "need a cutoff")])
def test_contacts_refuse_a_cutoff_that_keeps_nothing_by_mistake(ubiquitin, cutoff, message):
    with pytest.raises(ValueError, match=message):
        vontral.contacts(ubiquitin, cutoff=cutoff)


def test_contacts_of_a_path_and_of_a_structure_agree(ubiquitin):
    for a, b in zip(vontral.contacts(UBIQUITIN, 4.5), vontral.contacts(ubiquitin, 4.5)):
        assert np.array_equal(a, b)


def test_structure_from_arrays_gives_the_distances_of_those_coordinates(ubiquitin):
    s = ubiquitin
    copy = vontral.Structure(s.coordinates, s.residue_starts, s.residue_numbers)
    assert np.array_equal(bits(vontral.pair_distances(copy)), bits(vontral.pair_distances(s)))
    assert np.array_equal(copy.residue_numbers, s.residue_numbers)
    # float64 coordinates are rounded to single precision, as the reader does.
    moved = vontral.Structure(s.coordinates.astype(np.float64) + 0.25, s.residue_starts.tolist(),
                              s.residue_numbers)
    assert np.array_equal(moved.coordinates, (s.coordinates.astype(np.float64) + 0.25)
                          .astype(np.float32))
    # Two residues of one atom each: the single distance, in float32 terms.
    two = vontral.Structure([[0, 0, 0], [3, 4, 0]], [0, 1, 2], [5, 6])
    assert vontral.pair_distances(two).tolist() == [5.0]


TWO = np.zeros((2, 3))  # two atoms: with [0, 1, 2], two residues of one atom


@pytest.mark.parametrize("coordinates, starts, numbers, exception, message", [
    (np.zeros((4, 2)), [0, 2, 4], [1, 2], ValueError, "shape"),
    (np.zeros((4, 3)), [0, 2, 4], [1], ValueError, "one more value"),
    (np.zeros((4, 3)), [1, 2, 4], [1, 2], ValueError, "begin at 0"),
    (np.zeros((4, 3)), [0, 2, 5], [1, 2], ValueError, "end at the atom count"),
    (np.zeros((4, 3)), [0, 3, 2, 4], [1, 2, 3], ValueError, "increase"),
    (np.zeros((4, 3)), [0, 2, 2, 4], [1, 2, 3], ValueError, "increase"),
    (np.zeros((0, 3)), [0], [], ValueError, "at least one residue"),
    # Types that are no real numbers, and shapes numpy cannot make.
    (np.full((2, 3), "1"), [0, 1, 2], [1, 2], TypeError, "coordinates"),
    ([[0, 0, None], [0, 0, 0]], [0, 1, 2], [1, 2], TypeError, "coordinates"),
    (np.zeros((2, 3), complex), [0, 1, 2], [1, 2], TypeError, "coordinates"),
    (np.zeros((2, 3), bool), [0, 1, 2], [1, 2], TypeError, "coordinates"),
    ([[0, 0, 0], [1, 1]], [0, 1, 2], [1, 2], ValueError, "coordinates"),
    (np.zeros(6), [0, 1, 2], [1, 2], ValueError, "coordinates"),
    (TWO, ["0", "1", "2"], [1, 2], TypeError, "residue_starts"),
    (TWO, [0, None, 2], [1, 2], TypeError, "residue_starts"),
    (TWO, np.array([0, 1, 1], bool), [1, 2], TypeError, "residue_starts"),
    (TWO, np.array([0, 1, 2], complex), [1, 2], TypeError, "residue_starts"),
    (TWO, [[0, 1, 2]], [1, 2], ValueError, "residue_starts"),
    (TWO, [0, 1], [[1, 2]], ValueError, "residue_numbers"),
    (TWO, [1, 2], "12", TypeError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, None], TypeError, "residue_numbers"),
    (TWO, [0, 1, 2], [True, False], TypeError, "residue_numbers"),
    # Values that would be cut or wrapped.
    (TWO, [0, 1.5, 2], [1, 2], ValueError, "residue_starts"),
    (TWO, [0, np.nan, 2], [1, 2], ValueError, "residue_starts"),
    (TWO, [0, np.inf, 2], [1, 2], ValueError, "residue_starts"),
    (TWO, np.array([0, 1, 2**64 - 1], np.uint64), [1, 2], ValueError, "residue_starts"),
    (TWO, [0, 2**64 + 1, 2], [1, 2], TypeError, "residue_starts"),  # an object array
    (TWO, [0, 1, 2], [1, np.nan], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, -np.inf], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, 2.5], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, 2**40], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, 2**31], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, -2**31 - 1], ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], np.array([1, 2**31], np.uint32), ValueError, "residue_numbers"),
    (TWO, [0, 1, 2], [1, 2.0**31], ValueError, "residue_numbers"),
])
def test_structure_from_arrays_refuses_inconsistent_arrays(coordinates, starts, numbers,
                                                           exception, message):
    with pytest.raises(exception, match=message):
        vontral.Structure(coordinates, starts, numbers)


@pytest.mark.parametrize("coordinates, starts, numbers", [
    (TWO, [0.0, 1.0, 2.0], [1.0, -2.0]),
    (TWO, np.array([0, 1, 2], np.uint64), np.array([1, -2], np.int8)),
    (TWO, np.array([0, 1, 2], np.int16), np.array([1, -2], np.float32)),
    (np.zeros((2, 3), np.int64), np.array([0, 1, 2], np.uint8), [1, -2]),
    (np.zeros((2, 3), np.float16), [0, 1, 2], np.array([1, -2], np.int64)),
])
def test_structure_from_arrays_takes_whole_numbers_of_any_type(coordinates, starts, numbers):
    s = vontral.Structure(coordinates, starts, numbers)
    assert s.residue_starts.dtype == np.int64 and s.residue_starts.tolist() == [0, 1, 2]
    assert s.residue_numbers.dtype == np.int32 and s.residue_numbers.tolist() == [1, -2]
    assert s.coordinates.dtype == np.float32 and s.coordinates.tolist() == [[0.0] * 3] * 2


def test_structure_from_arrays_keeps_every_int32_and_every_float():
    limits = [-2**31, 2**31 - 1]
    assert vontral.Structure(TWO, [0, 1, 2], limits).residue_numbers.tolist() == limits
    assert vontral.Structure(TWO, [0, 1, 2], np.array(limits, float)).residue_numbers.tolist() \
        == limits
    odd = np.array([[np.nan, np.inf, -np.inf], [3e38, -0.0, 5e-324]])
    s = vontral.Structure(odd, [0, 1, 2], [1, 2])
    assert np.array_equal(s.coordinates, odd.astype(np.float32), equal_nan=True)
    # numpy's own warning of a value beyond float32 reaches Python as numpy gives it.
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert vontral.Structure(odd * 10, [0, 1, 2], [1, 2]).coordinates[1, 0] == np.inf
    assert vontral.pair_distances(s).shape == (1,)
    # What a file would give besides is empty.
    assert s.atom_names.tolist() == s.elements.tolist() == s.altlocs.tolist() == ["", ""]
    assert s.chain_ids.tolist() == s.insertion_codes.tolist() == s.residue_names.tolist() \
        == ["", ""]
    assert s.serials.tolist() == [0, 0] and s.occupancies.tolist() == [1.0, 1.0]


def test_search_releases_the_interpreter_lock():
    # Two residues of 20,000 atoms: one pair, 400 million atom pairs.
    rng = np.random.default_rng(3)
    structure = vontral.Structure(rng.uniform(-40, 40, (40000, 3)), [0, 20000, 40000], [1, 2])
    took = []

    def search():
        start = time.perf_counter()
        vontral.pair_distances(structure, threads=1)
        took.append(time.perf_counter() - start)

    worker = threading.Thread(target=search)
    longest, last = 0.0, time.perf_counter()
    worker.start()
    while worker.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    # Holding the lock, the search would stop this thread for all its time.
    assert took[0] > 0.02, "too fast to tell"
    assert longest < took[0] / 2


def test_help_explains_the_layout():
    doc = vontral.pair_distances.__doc__
    assert "n*(n-1)/2" in doc and "squareform" in doc and "i < j" in doc
    for function in (vontral.read, vontral.distance_matrix, vontral.contacts, vontral.Structure,
                     vontral.read_models, vontral.frame_distances, vontral.frame_contacts,
                     vontral.contact_frequencies):
        assert len(function.__doc__) > 100


def test_the_stub_declares_what_the_module_has():
    stub = ast.parse((SOURCE_DIR / "python" / "vontral.pyi").read_text())
    functions = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    members = {node.name for node in classes["Structure"].body
               if isinstance(node, ast.FunctionDef)}
    public = {name for name in dir(vontral)
              if not name.startswith("_") and callable(getattr(vontral, name))}
    assert functions == {name for name in public if not isinstance(getattr(vontral, name), type)}
    assert {name for name in classes if not name.startswith("_")} == public - functions
    methods = {"residue_labels"}
    assert members - {"__init__", "__len__"} - methods == {
        name for name, value in vars(vontral.Structure).items() if isinstance(value, property)}
    assert all(callable(getattr(vontral.Structure, name)) for name in methods)


def test_the_stub_declares_each_functions_parameters():
    stub = ast.parse((SOURCE_DIR / "python" / "vontral.pyi").read_text())
    # read_models() takes model= only to refuse it: the stub leaves it out.
    left_out = {"read_models": ["model"]}
    for node in stub.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        declared = [a.arg for a in node.args.args] + (["*"] if node.args.kwonlyargs else []) + \
            [a.arg for a in node.args.kwonlyargs]
        signature = getattr(vontral, node.name).__doc__.splitlines()[0]
        inside = signature[signature.index("(") + 1:signature.index(")")]
        actual = [p.split(":")[0].strip() for p in inside.split(", ") if p]
        actual = [p for p in actual if p not in left_out.get(node.name, [])]
        assert declared == actual, node.name
