"""Tests of vontral-map --diff: the difference map of two states, residues
matched by label, against distances and contact fractions computed here
from the module's own distances; the picture and the program's errors.

The page is tested in a browser in test_html_map.py.
"""

import os

import matplotlib.colors
import matplotlib.image
import matplotlib.pyplot
import numpy as np
import pytest

from support import PAIR, dmap, module, run_map, write_states


@pytest.fixture
def vontral(monkeypatch):
    """The built module, as the map's own."""
    found = module()
    monkeypatch.setattr(dmap, "vontral", found)
    return found


@pytest.fixture(scope="module")
def states(tmp_path_factory):
    """Two states and an ensemble (support.write_states)."""
    return write_states(tmp_path_factory.mktemp("states"))


def distances(vontral, path, model=1):
    """Each residue's label and the square map of one model."""
    structure = vontral.read(str(path), model=model, by_chain=True)
    return ([str(label) for label in structure.residue_labels(by_chain=True)],
            vontral.distance_matrix(structure))


def expected_changes(union, states, value):
    """(i, j) -> the change b - a of each pair of the union's residues that
    both states have, where value(pair values of a, of b) gives it (None:
    the pair is in neither state's table)."""
    changes = {}
    (labels_a, values_a), (labels_b, values_b) = states
    where_a = {label: k for k, label in enumerate(labels_a)}
    where_b = {label: k for k, label in enumerate(labels_b)}
    for i, first in enumerate(union):
        for j in range(i + 1, len(union)):
            second = union[j]
            if not all(label in where for label in (first, second)
                       for where in (where_a, where_b)):
                continue
            change = value(values_a[..., where_a[first], where_a[second]],
                           values_b[..., where_b[first], where_b[second]])
            if change is not None:
                changes[i, j] = change
    return changes


def union_labels(difference):
    return [dmap.residue_label(difference.residues, k)
            for k in range(len(difference.residues.numbers))]


def test_two_structures_the_change_of_minimum_distance(states, vontral):
    path_a, path_b, _ = states
    difference = dmap.load_difference(str(path_a), str(path_b), 4.5, 12.0)
    union = union_labels(difference)
    # a's residues in a's order, b's own after the residue before them in b
    assert union[:3] == ["A:1", "A:2", "A:3"] and union[-3:] == ["C:1", "C:2", "C:3"]
    assert len(union) == 73 and union[69] == "B:30"
    only = dict(zip(union, difference.only.tolist()))
    assert [label for label, state in only.items() if state == 1] == ["A:10", "A:11", "A:12"]
    assert [label for label, state in only.items() if state == 2] == ["C:1", "C:2", "C:3"]
    assert not difference.frames and difference.scale == 3.75  # half of --max - --cutoff

    def change(a, b):  # the pairs closer than --max in either; --max and beyond as --max
        return None if min(a, b) >= 12 else min(b, 12.0) - min(a, 12.0)

    changes = expected_changes(union, (distances(vontral, path_a),
                                       distances(vontral, path_b)), change)
    grid = difference.grid
    assert grid.step == 1 and grid.size == 73
    got = {(i, j): grid.value[i, j] for i, j in zip(*np.nonzero(np.isfinite(grid.key)))}
    assert got.keys() == changes.keys()
    np.testing.assert_allclose([got[k] for k in changes], list(changes.values()), atol=1e-6)
    assert max(changes.values()) > 1 and min(changes.values()) < -1  # B moved both ways


def test_an_ensemble_against_a_structure_the_change_of_contact_fraction(states, vontral):
    path_a, path_b, ensemble = states
    difference = dmap.load_difference(str(ensemble), str(path_b), 4.5, 12.0, model=0)
    assert difference.frames and difference.scale == 1.0
    union = union_labels(difference)
    labels, first = distances(vontral, ensemble, 1)
    second = distances(vontral, ensemble, 2)[1]
    frames = np.stack((first, second))

    def change(a, b):  # the pairs in contact (< 4.5 A) in any frame of either
        if np.all(a >= 4.5) and np.all(b >= 4.5):
            return None
        return np.mean(b < 4.5) - np.mean(a < 4.5)

    changes = expected_changes(union, ((labels, frames), distances(vontral, path_b)), change)
    grid = difference.grid
    got = {(i, j): grid.value[i, j] for i, j in zip(*np.nonzero(np.isfinite(grid.key)))}
    assert got.keys() == changes.keys()
    np.testing.assert_allclose([got[k] for k in changes], list(changes.values()), atol=1e-12)
    assert {0.5, -0.5} <= set(np.round(list(changes.values()), 6))  # one model of two


def test_a_large_difference_map_keeps_each_cells_largest_change(states, vontral,
                                                                monkeypatch):
    path_a, path_b, _ = states
    whole = dmap.load_difference(str(path_a), str(path_b), 4.5, 12.0)
    monkeypatch.setattr(dmap, "GRID_CELLS", 16)  # cells of 5 residues
    reduced = dmap.load_difference(str(path_a), str(path_b), 4.5, 12.0)
    assert reduced.grid.step == 5
    values = np.nan_to_num(whole.grid.cells("value"), nan=0.0)
    for a in range(reduced.grid.size):
        for b in range(a, reduced.grid.size):
            block = values[a * 5:(a + 1) * 5, b * 5:(b + 1) * 5]
            if a == b:
                block = np.triu(block, 1)
            largest = block.reshape(-1)[np.argmax(np.abs(block))]
            got = reduced.grid.value[a, b] if np.isfinite(reduced.grid.key[a, b]) else 0.0
            assert abs(got) == pytest.approx(abs(largest), abs=1e-12)
            assert got == pytest.approx(largest, abs=1e-12) or largest == -got


def test_the_picture_colours_each_change_and_marks_one_state_residues(states, vontral,
                                                                       tmp_path):
    path_a, path_b, _ = states
    difference = dmap.load_difference(str(path_a), str(path_b), 4.5, 12.0)
    union = union_labels(difference)
    picture = dmap.draw(difference, 4.5, 12.0, "", 800, 700, source="a (A) \u2192 b (B)")
    out = tmp_path / "difference.png"
    picture.figure.savefig(out, format="png")
    image = matplotlib.image.imread(out)
    assert picture.factor == 1

    def pixel(i, j):
        x, y = picture.axes.transData.transform((j, i))
        return image[int(image.shape[0] - y), int(x), :3]

    grid = difference.grid
    norm = matplotlib.colors.Normalize(-3.75, 3.75)
    diverging = matplotlib.pyplot.get_cmap(dmap.DIFFERENCE_MAP)
    i, j = np.nonzero(np.isfinite(grid.key) & (np.abs(np.nan_to_num(grid.value)) > 1))
    assert len(i) > 10
    for a, b in list(zip(i, j))[:: max(1, len(i) // 15)]:
        np.testing.assert_allclose(pixel(a, b), diverging(norm(grid.value[a, b]))[:3],
                                   atol=0.02)
        np.testing.assert_allclose(pixel(b, a), diverging(norm(grid.value[a, b]))[:3],
                                   atol=0.02)
    a10, c2, b20 = union.index("A:11"), union.index("C:2"), union.index("B:20")
    for at, colour in (((a10, b20), dmap.ONLY_A_COLOUR), ((b20, a10), dmap.ONLY_A_COLOUR),
                       ((c2, b20), dmap.ONLY_B_COLOUR), ((b20, c2), dmap.ONLY_B_COLOUR)):
        np.testing.assert_allclose(pixel(*at), matplotlib.colors.to_rgb(colour), atol=0.02)
    keys = [t.get_text() for t in picture.figure.legends[0].get_texts()]
    assert keys == ["chain end", "in A only", "in B only"]
    assert picture.bar.get_ylabel() == "minimum distance, B \u2212 A (\u00c5)"
    assert [t.get_text() for t in picture.bar.texts[:2]] == ["closer in B", "farther in B"]
    assert "a (A) \u2192 b (B)" in picture.axes.get_title()
    matplotlib.pyplot.close(picture.figure)


@pytest.mark.parametrize("args,with_module,status,message", [
    (["--diff", "{a}", "{b}", "{out}"], True, 0, b""),
    (["--diff", "{ensemble}", "{b}", "{out}", "--model", "0"], True, 0, b""),
    (["--diff", "{a}", "{b}", "--html", "{page}"], True, 0, b""),
    (["--diff", "{a}", "{b}", "{out}"], False, 1, b"ERROR: --diff needs the vontral Python"),
    (["--diff", "{a}", "{out}"], True, 2, b"--diff compares two structure files"),
    (["{a}", "{b}", "{out}"], True, 2, b"a second input is for --diff"),
    (["--diff", "{report}", "{b}", "{out}"], True, 1, b"ERROR: --diff compares two structure"),
    (["--diff", "{a}", "{missing}", "{out}"], True, 1, b"ERROR: "),
])
def test_the_program(args, with_module, status, message, states, tmp_path):
    if with_module:
        module()
    path_a, path_b, ensemble = states
    report = tmp_path / "report.txt"
    report.write_text("1 2 3.5\n")
    names = {"a": path_a, "b": path_b, "ensemble": ensemble, "out": tmp_path / "out.png",
             "page": tmp_path / "out.html", "report": report, "missing": tmp_path / "no.pdb"}
    run = run_map(*[arg.format(**names) for arg in args], with_module=with_module)
    assert run.returncode == status, run.stderr
    if status == 0:
        assert run.stderr == b""
        written = names["page"] if "--html" in args else names["out"]
        assert written.read_bytes()[:4] in (b"\x89PNG", b"<!DO")
    else:
        assert message in run.stderr
        if status == 1:
            assert run.stderr.count(b"\n") == 1 and run.stderr.startswith(b"ERROR: ")
        assert not names["out"].exists() and not names["page"].exists()


def test_one_state_against_itself_changes_nothing(vontral):
    difference = dmap.load_difference(PAIR, PAIR, 4.5, 12.0)
    assert not difference.only.any()
    values = difference.grid.value[np.isfinite(difference.grid.key)]
    assert len(values) > 100 and not values.any()
    assert os.path.basename(PAIR) == "ubiquitin_pair.pdb"
