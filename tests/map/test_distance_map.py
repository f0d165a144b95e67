"""Tests of scripts/distance_map.py: reading reports, the block minimum, the
axes, and the properties of the picture that can be checked by reading it.

Run by CTest as `distance_map` (VONTRAL_BIN names the built program).
"""

import importlib.util
import io
import itertools
import os
import subprocess
import sys
import types

import matplotlib.image
import matplotlib.text
import numpy as np
import pytest

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
VONTRAL = os.environ.get("VONTRAL_BIN", "vontral")
SCRIPT = os.path.join(SOURCE, "scripts", "distance_map.py")
PAIR = os.path.join(SOURCE, "examples", "ubiquitin_pair.pdb")

script = importlib.util.spec_from_file_location("distance_map", SCRIPT)
dmap = importlib.util.module_from_spec(script)
script.loader.exec_module(dmap)


def report_of(path):
    return subprocess.run([VONTRAL, path], check=True, capture_output=True).stdout


def write_structure(path, chains, seed):
    """A protein-like structure: each chain a compact random walk of residues
    3.8 A apart with 4-9 heavy atoms around each, numbered from 1."""
    rng = np.random.default_rng(seed)
    serial = 0
    with open(path, "w") as out:
        for chain, (name, length) in enumerate(chains):
            position = np.array([chain * 30.0, 0.0, 0.0])
            centre = position.copy()
            for number in range(1, length + 1):
                step = rng.normal(size=3)
                step = step / np.linalg.norm(step) + (centre - position) / 40
                position = position + 3.8 * step / np.linalg.norm(step)
                for atom in range(rng.integers(4, 10)):
                    x, y, z = position + rng.uniform(-1.5, 1.5, size=3) * (atom > 0)
                    serial += 1
                    out.write("ATOM  %5d  C%-2d ALA %s%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
                              % (serial, atom, name, number, x, y, z))
            out.write("TER\n")


def square(numbers, condensed):
    n = len(numbers)
    matrix = np.zeros((n, n))
    matrix[np.triu_indices(n, 1)] = condensed
    return matrix + matrix.T


# --- reading ---------------------------------------------------------------

REPORTS = [
    # text, residue numbers, distances
    (b"1 2 1.5\n", [1, 2], [1.5]),
    (b"1 2 1.5", [1, 2], [1.5]),  # no final newline
    (b"1 2 1.5\n1 3 2.5\n2 3 3.5\n", [1, 2, 3], [1.5, 2.5, 3.5]),
    (b"1 2 1.5\r\n1 3 2.5\r\n2 3 3.5\r\n", [1, 2, 3], [1.5, 2.5, 3.5]),
    # two chains numbered alike, negative numbers
    (b"-1 0 1.0\n-1 -1 2.0\n-1 0 3.0\n0 -1 4.0\n0 0 5.0\n-1 0 6.0\n",
     [-1, 0, -1, 0], [1, 2, 3, 4, 5, 6]),
    (b"5 7 316227.766017\n", [5, 7], [316227.766017]),
]


@pytest.mark.parametrize("text,numbers,distances", REPORTS)
@pytest.mark.parametrize("block", [1, 2, 7, 1 << 20])
def test_reads_reports_in_any_block_size(text, numbers, distances, block, monkeypatch):
    monkeypatch.setattr(dmap, "BLOCK_BYTES", block)
    got_numbers, got = dmap.read_report(io.BytesIO(text))
    assert got_numbers.tolist() == numbers
    np.testing.assert_allclose(got, distances, rtol=1e-7)


@pytest.mark.parametrize("text,message", [
    (b"", "empty"),
    (b"1 2 1.5\n1 3 2.5\n", "not the report of a whole structure"),
    (b"1 2 1.5\n1 3\n", "residue residue distance"),
    (b"1 2 x\n", "residue residue distance"),
    (b"ATOM      1  N   MET A   1      27.343  24.294   2.683\n", "residue residue distance"),
])
def test_rejects_what_is_not_a_report(text, message):
    with pytest.raises(ValueError, match=message):
        dmap.read_report(io.BytesIO(text))


def test_structure_file_through_the_program_the_module_and_the_report(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    report = tmp_path / "pair.txt"
    report.write_bytes(report_of(PAIR))
    numbers, condensed = dmap.load(str(report))
    assert len(numbers) == 152 and numbers[76] == 1
    monkeypatch.setattr(dmap, "vontral", None)
    through_program = dmap.load(PAIR)

    class Module(types.SimpleNamespace):
        """What the vontral Python module offers: read and pair_distances."""
        def read(self, path, model=0):
            assert model == 1
            return types.SimpleNamespace(path=path, residue_numbers=list(numbers))

        def pair_distances(self, structure):
            assert structure.path == PAIR
            return condensed.astype(np.float64)

    monkeypatch.setattr(dmap, "vontral", Module())
    through_module = dmap.load(PAIR)
    for got in (through_program, through_module):
        assert got[0].tolist() == numbers.tolist()
        np.testing.assert_array_equal(got[1], condensed)
    monkeypatch.setattr(dmap, "vontral", None)
    (tmp_path / "empty.pdb").write_bytes(b"HETATM\n")
    with pytest.raises(ValueError, match="vontral could not read"):
        dmap.load(str(tmp_path / "empty.pdb"))
    with pytest.raises(OSError):
        dmap.load(str(tmp_path / "missing.pdb"))


def test_an_ensemble_is_drawn_one_model_at_a_time(monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    ensemble = os.path.join(SOURCE, "tests", "data", "1adz_models_1_2.pdb")
    monkeypatch.setattr(dmap, "vontral", None)
    first, _ = dmap.load(ensemble)
    second, _ = dmap.load(ensemble, model=2)
    both, _ = dmap.load(ensemble, model=0)
    assert len(first) == len(second) > 1
    assert len(both) == 2 * len(first)
    assert both.tolist() == first.tolist() + second.tolist()


# --- shrinking and axes ------------------------------------------------------

@pytest.mark.parametrize("n,factor", [(2, 1), (5, 1), (5, 2), (7, 3), (12, 4), (13, 5), (30, 7)])
def test_block_minimum_is_the_minimum_of_each_block(n, factor):
    rng = np.random.default_rng(n * 100 + factor)
    condensed = rng.uniform(1, 20, size=n * (n - 1) // 2).astype(np.float32)
    matrix = square(np.arange(n), condensed)
    blocks = -(-n // factor)
    expected = np.zeros((blocks, blocks))
    for a, b in itertools.product(range(blocks), repeat=2):
        cell = matrix[a * factor:(a + 1) * factor, b * factor:(b + 1) * factor]
        expected[a, b] = cell.min()  # the diagonal's zeros included
    np.testing.assert_allclose(dmap.block_minimum(condensed, n, factor), expected, rtol=1e-6)


@pytest.mark.parametrize("numbers,breaks", [
    ([1, 2, 3], []),
    ([1, 2, 3, 1, 2, 3], [3]),
    ([10, 11, 15, 16], [2]),  # a gap in the numbering
    ([5, 4, 3], [1, 2]),
    ([-2, -1, 0, 1], []),
])
def test_chain_breaks(numbers, breaks):
    assert dmap.chain_breaks(np.array(numbers)).tolist() == breaks


def test_residue_ticks_are_round_spaced_and_restart_after_a_break():
    numbers = np.concatenate((np.arange(1, 401), np.arange(1, 388)))
    for pixels_per_residue in (0.3, 0.76, 2.0, 8.0):
        ticks = dmap.residue_ticks(numbers, pixels_per_residue, 30)
        values = numbers[ticks]
        step = np.gcd.reduce(values)
        assert step in (1, 2, 5, 10, 20, 25, 50, 100, 200, 250)
        assert np.all(np.diff(ticks) * pixels_per_residue >= 30)
        assert any(t >= 400 for t in ticks) and any(t < 400 for t in ticks)
        assert np.any(np.diff(values) < 0)  # the numbering restarts


# --- the picture -------------------------------------------------------------

def pixel(picture, image, i, j):
    """The colour drawn for the pair of residues i and j (x = j, y = i): at
    the centre of the cell that holds them, factor residues wide."""
    f = picture.factor
    x, y = picture.axes.transData.transform((j // f * f + (f - 1) / 2, i // f * f + (f - 1) / 2))
    return image[int(image.shape[0] - y), int(x), :3]


def colour(name):
    return np.array(matplotlib.colors.to_rgb(name))


def texts_do_not_overlap(figure):
    renderer = figure.canvas.get_renderer()
    boxes = [(t.get_text(), t.get_window_extent(renderer))
             for t in figure.findobj(matplotlib.text.Text) if t.get_visible() and t.get_text()]
    width, height = figure.canvas.get_width_height()
    for text, box in boxes:
        assert box.x0 >= 0 and box.y0 >= 0 and box.x1 <= width and box.y1 <= height, text
    for (a, box_a), (b, box_b) in itertools.combinations(boxes, 2):
        assert not box_a.overlaps(box_b), "%r overlaps %r" % (a, b)


@pytest.mark.parametrize("width,height,cutoff,far", [
    (800, 700, 4.5, 12), (400, 350, 4.5, 12), (1600, 1400, 4.5, 15),
    (800, 700, 5.9, 12), (800, 700, 8.0, 15), (800, 700, 11.9, 12), (600, 900, 0.5, 12)])
def test_picture_of_two_chains(width, height, cutoff, far, tmp_path):
    numbers, condensed = dmap.read_report(io.BytesIO(report_of(PAIR)))
    matrix = square(numbers, condensed)
    picture = dmap.draw(numbers, condensed, cutoff, far, "Two chains", width, height)
    out = tmp_path / "map.png"
    picture.figure.savefig(out, format="png")
    image = matplotlib.image.imread(out)
    assert image.shape[:2] == (height, width)
    texts_do_not_overlap(picture.figure)

    contact = colour(dmap.CONTACT_COLOUR)
    farther = colour(dmap.FAR_COLOUR)
    # Chain A's residue 8 touches chain B's residue 54 (B is A moved 32 A
    # along y), while A's own residue 54 is far from it.
    a8, b54 = 7, 76 + 53
    assert matrix[a8, b54] < 3 and matrix[a8, 53] > far
    if matrix[a8, b54] < cutoff:
        for i, j in ((a8, b54), (b54, a8)):
            np.testing.assert_allclose(pixel(picture, image, i, j), contact, atol=0.02)
    for i, j in ((a8, 53), (53, a8)):
        np.testing.assert_allclose(pixel(picture, image, i, j), farther, atol=0.02)
    matplotlib.pyplot.close(picture.figure)


@pytest.mark.parametrize("chains,memory_mb,seconds", [
    ([("A", 400), ("B", 387)], 300, 30),
    ([("A", 2000), ("B", 2000)], 500, 60),
])
def test_large_structures_in_bounded_memory_keep_every_contact(chains, memory_mb, seconds,
                                                              tmp_path):
    structure = tmp_path / "large.pdb"
    write_structure(structure, chains, seed=len(chains) * 1000 + chains[0][1])
    report = tmp_path / "large.txt"
    with open(report, "wb") as out:
        subprocess.run([VONTRAL, str(structure)], check=True, stdout=out)
    out = tmp_path / "large.png"
    run = subprocess.Popen([sys.executable, SCRIPT, str(report), str(out)])
    _, status, usage = os.wait4(run.pid, 0)
    run.returncode = os.waitstatus_to_exitcode(status)
    assert run.returncode == 0
    peak_mb = usage.ru_maxrss / 1024
    elapsed = usage.ru_utime + usage.ru_stime
    print("%d residues: %.0f MB, %.1f s of CPU" % (sum(c[1] for c in chains), peak_mb, elapsed))
    assert peak_mb < memory_mb
    assert elapsed < seconds

    # Each contact is drawn, however many residues a pixel covers: check the
    # contacts farthest from the diagonal, the ones a plain resampling loses.
    numbers, condensed = dmap.read_report(open(report, "rb"))
    n = len(numbers)
    i, j = np.triu_indices(n, 1)
    near_break = np.zeros(n, dtype=bool)  # or the frame
    near_break[:6] = near_break[-6:] = True
    for b in dmap.chain_breaks(numbers):
        near_break[max(0, b - 6):b + 6] = True  # where a break line is drawn
    far_contacts = np.flatnonzero((condensed < 4.5) & (j - i > 3) & ~near_break[i] & ~near_break[j])
    picked = far_contacts[np.argsort(i[far_contacts] - j[far_contacts])[:20]]
    picture = dmap.draw(numbers, condensed)
    assert picture.factor > 1
    image = matplotlib.image.imread(out)
    assert image.shape[:2] == (700, 800)
    for k in picked:
        np.testing.assert_allclose(pixel(picture, image, i[k], j[k]),
                                   colour(dmap.CONTACT_COLOUR), atol=0.02)
    matplotlib.pyplot.close(picture.figure)
