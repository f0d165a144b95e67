"""Tests of scripts/distance_map.py: reading every form of report, chains
and gaps, the ticks, the block minimum, the picture, and the formats.

Run by CTest as `distance_map` (VONTRAL_BIN names the built program).
"""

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

from support import HOSTILE, PAIR, SCRIPT, VONTRAL, dmap, map_environment, module, report_of, \
    run_map, run_measured, write_gapped, write_lattice, write_mmcif, write_structure

INF = np.inf


def square(condensed):
    n = int(round((1 + np.sqrt(1 + 8 * len(condensed))) / 2))
    matrix = np.zeros((n, n))
    matrix[np.triu_indices(n, 1)] = condensed
    return matrix + matrix.T


def labels(report):
    return [dmap.residue_label(report.residues, k) for k in range(len(report.residues.numbers))]


@pytest.fixture(scope="module")
def gapped(tmp_path_factory):
    return write_gapped(tmp_path_factory.mktemp("gapped") / "gapped.pdb")


# --- reading ---------------------------------------------------------------

REPORTS = [
    # text, residue labels, distances (inf: not listed)
    (b"1 2 1.5\n", ["1", "2"], [1.5]),
    (b"1 2 1.5", ["1", "2"], [1.5]),  # no final newline
    (b"1 2 1.5\n1 3 2.5\n2 3 3.5\n", ["1", "2", "3"], [1.5, 2.5, 3.5]),
    (b"1 2 1.5\r\n1 3 2.5\r\n2 3 3.5\r\n", ["1", "2", "3"], [1.5, 2.5, 3.5]),
    # two chains numbered alike, negative numbers: told apart by place
    (b"-1 0 1.0\n-1 -1 2.0\n-1 0 3.0\n0 -1 4.0\n0 0 5.0\n-1 0 6.0\n",
     ["-1", "0", "-1", "0"], [1, 2, 3, 4, 5, 6]),
    (b"5 7 316227.766017\n", ["5", "7"], [316227.766017]),
    # --by-chain labels: chains, insertion codes, a blank chain
    (b"A:1 A:1A 1.5\nA:1 B:-2 2.5\nA:1A B:-2 3.5\n", ["A:1", "A:1A", "B:-2"], [1.5, 2.5, 3.5]),
    (b":7 :8 1.25\n", [":7", ":8"], [1.25]),
    (b"A:1 A:2 1.5\nA:1 A:1 2.5\nA:2 A:1 3.5\n", ["A:1", "A:2", "A:1"], [1.5, 2.5, 3.5]),
    # --cutoff reports: only the pairs listed, the rest blank
    (b"1 2 1.5\n1 3 2.5\n", ["1", "2", "3"], [1.5, 2.5, INF]),
    (b"1 2 1.3\n2 3 1.3\n3 4 1.3\n", ["1", "2", "3", "4"], [1.3, INF, INF, 1.3, INF, 1.3]),
    # the last residue of a chain is named only as a partner; B:1 is named
    # before A:3 is, yet comes after it
    (b"A:1 A:2 1.3\nA:1 B:1 3.0\nA:2 A:3 1.3\nB:1 B:2 1.3\n", ["A:1", "A:2", "A:3", "B:1", "B:2"],
     [1.3, INF, 3.0, INF, 1.3, INF, INF, INF, INF, 1.3]),
]


@pytest.mark.parametrize("text,names,distances", REPORTS)
@pytest.mark.parametrize("block", [1, 2, 7, 1 << 20])
def test_reads_every_form_of_report_in_any_block_size(text, names, distances, block,
                                                      monkeypatch):
    monkeypatch.setattr(dmap, "BLOCK_BYTES", block)
    report = dmap.read_report(io.BytesIO(text), exact_below=3)
    assert labels(report) == names
    assert report.listed == (INF in distances)
    np.testing.assert_allclose(report.condensed, distances, rtol=1e-7)
    near = [k for k, d in enumerate(distances) if d < 3]
    assert report.exact_pairs.tolist() == near
    assert report.exact_micro.tolist() == [round(distances[k] * 1e6) for k in near]


@pytest.mark.parametrize("text,message", [
    (b"", "empty"),
    (b"1 2 1.5\n1 3\n", "residue residue distance"),
    (b"1 2 x\n", "residue residue distance"),
    (b"1.5 2 3\n", "residue residue distance"),
    (b"A:1 A:2 1.5\nA:1 A:3\n", "residue residue distance"),
    (b"A:1 2 1.5\n", "not a residue label"),
    (b"ATOM      1  N   MET A   1      27.343  24.294   2.683\n", "residue residue distance"),
    # lists of pairs whose residues cannot be told apart
    (b"1 2 1.3\n2 1 1.3\n1 2 4.0\n", "numbered alike"),
    (b"1 2 1.3\n1 1 3.0\n", "numbered alike"),
    (b"1 2 1.3\n2 3 1.3\n1 3 4.0\n", "numbered alike"),
])
def test_rejects_what_is_not_a_report(text, message):
    with pytest.raises(ValueError, match=message):
        dmap.read_report(io.BytesIO(text))


@pytest.mark.parametrize("entry,options", [
    ("gapped", ["--by-chain"]),
    (PAIR, ["--by-chain"]),
    (os.path.join(os.path.dirname(PAIR), "1ubi.pdb"), []),
])
@pytest.mark.parametrize("cutoff", [1.5, 4.5, 8.0])
def test_a_cutoff_report_is_the_whole_map_less_the_pairs_it_leaves_out(entry, options, cutoff,
                                                                      gapped, monkeypatch):
    monkeypatch.setattr(dmap, "BLOCK_BYTES", 4096)
    entry = gapped if entry == "gapped" else entry
    whole = dmap.read_report(io.BytesIO(report_of(entry, *options)))
    part = dmap.read_report(io.BytesIO(report_of(entry, *options, "--cutoff", str(cutoff))),
                            exact_below=INF)
    assert part.listed and not whole.listed
    matrix = square(whole.condensed)
    named = np.flatnonzero(np.any((matrix < cutoff) & ~np.eye(len(matrix), dtype=bool), axis=1))
    assert labels(part) == [labels(whole)[k] for k in named]
    expected = matrix[np.ix_(named, named)][np.triu_indices(len(named), 1)]
    np.testing.assert_array_equal(part.condensed,
                                  np.where(expected < cutoff, expected, INF).astype(np.float32))
    listed = np.flatnonzero(expected < cutoff)
    assert part.exact_pairs.tolist() == listed.tolist()
    # exactly the printed values
    lines = report_of(entry, *options, "--cutoff", str(cutoff)).split()[2::3]
    assert sorted(part.exact_micro.tolist()) == sorted(int(v.replace(b".", b"")) for v in lines)


def test_a_cutoff_report_of_chains_numbered_alike_asks_for_labels():
    with pytest.raises(ValueError, match="vontral --by-chain"):
        dmap.read_report(io.BytesIO(report_of(PAIR, "--cutoff", "4.5")))


def test_structure_file_through_the_program_the_module_and_the_report(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    report = tmp_path / "pair.txt"
    report.write_bytes(report_of(PAIR, "--by-chain"))
    expected = dmap.load(str(report), exact_below=5)
    assert labels(expected)[75:77] == ["A:76", "B:1"]
    monkeypatch.setattr(dmap, "vontral", None)
    through_program = dmap.load(PAIR, exact_below=5)

    class Structure:
        residue_numbers = expected.residues.numbers.astype(np.int32)
        chain_ids = np.array(expected.residues.chains)
        insertion_codes = np.array(expected.residues.icodes)

        def __len__(self):
            return len(self.residue_numbers)

    class Module(types.SimpleNamespace):
        """What the vontral Python module offers: read and pair_distances."""
        def read(self, path, model=0, by_chain=False):
            assert path == PAIR and model == 1 and by_chain
            return Structure()

        def pair_distances(self, structure):
            assert isinstance(structure, Structure)
            return np.array([float(v) for v in report.read_bytes().split()[2::3]])

    monkeypatch.setattr(dmap, "vontral", Module())
    through_module = dmap.load(PAIR, exact_below=5)
    for got in (through_program, through_module):
        assert labels(got) == labels(expected)
        np.testing.assert_array_equal(got.condensed, expected.condensed)
        assert got.exact_pairs.tolist() == expected.exact_pairs.tolist()
        assert got.exact_micro.tolist() == expected.exact_micro.tolist()
    monkeypatch.setattr(dmap, "vontral", None)
    (tmp_path / "empty.pdb").write_bytes(b"HETATM\n")
    with pytest.raises(ValueError, match="vontral could not read"):
        dmap.load(str(tmp_path / "empty.pdb"))
    with pytest.raises(OSError):
        dmap.load(str(tmp_path / "missing.pdb"))


def test_the_readout_details_through_the_program_and_the_module(monkeypatch):
    """The residues' names and closest atoms the page shows, from a second
    run of the program and from the Python module (when built beside it)."""
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    monkeypatch.setattr(dmap, "vontral", None)
    report = dmap.load(PAIR, exact_below=6, details=True)
    details = report.details
    # the pairs of the report closer than 6 A, each with its closest atoms
    lines = report_of(PAIR, "--by-chain", "--residue-names", "--closest-atoms",
                      "--cutoff", "6").decode().splitlines()
    assert len(details.pairs) == len(lines) == len(report.exact_pairs)
    assert details.pairs.tolist() == report.exact_pairs.tolist()
    names = labels(report)
    for k, line in enumerate(lines):  # in the map's order, as the details are
        left, right, _, first, second = line.split()
        i, j = (names.index(label.rpartition(":")[0]) for label in (left, right))
        assert details.pairs[k] == dmap.condensed_index(i, j, len(names))
        assert (details.atoms[details.first[k]], details.atoms[details.second[k]]) == \
            (first, second)
    assert details.names[:3] == ["MET", "GLN", "ILE"] and details.names[76] == "MET"
    # every model of an ensemble: the labels do not name each residue once
    assert dmap.load(os.path.join(os.path.dirname(PAIR), "..", "tests", "data",
                                  "1adz_models_1_2.pdb"), model=0, exact_below=6,
                     details=True).details is None
    module_dir = os.path.join(os.path.dirname(os.path.abspath(VONTRAL)), "python")
    if not os.path.isdir(module_dir):
        return
    monkeypatch.syspath_prepend(module_dir)
    try:
        import vontral
    except ImportError:
        return
    monkeypatch.setattr(dmap, "vontral", vontral)
    through_module = dmap.load(PAIR, exact_below=6, details=True).details
    assert through_module.names == details.names
    assert through_module.pairs.tolist() == details.pairs.tolist()
    for ends in ("first", "second"):
        assert [through_module.atoms[k] for k in getattr(through_module, ends)] == \
            [details.atoms[k] for k in getattr(details, ends)]


def test_an_ensemble_is_drawn_one_model_at_a_time(monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    ensemble = os.path.join(os.path.dirname(SCRIPT), "..", "tests", "data",
                            "1adz_models_1_2.pdb")
    monkeypatch.setattr(dmap, "vontral", None)
    first = labels(dmap.load(ensemble))
    second = labels(dmap.load(ensemble, model=2))
    both = dmap.load(ensemble, model=0)
    assert len(first) == len(second) > 1
    assert labels(both) == first + second
    assert len(dmap.chains_and_gaps(both.residues)[0]) == 2  # model 2 starts again


# --- chains, gaps and ticks --------------------------------------------------

@pytest.mark.parametrize("numbers,chains,icodes,spans,gaps", [
    ([1, 2, 3], None, None, [(0, 3, None)], []),
    ([1, 2, 3, 1, 2, 3], None, None, [(0, 3, None), (3, 6, None)], []),
    ([10, 11, 15, 16], None, None, [(0, 4, None)], [2]),  # a gap in the numbering
    ([5, 4, 3], None, None, [(0, 1, None), (1, 2, None), (2, 3, None)], []),
    ([-2, -1, 0, 1], None, None, [(0, 4, None)], []),
    # labelled: a new chain whose numbers go on, insertion codes, a gap
    ([1, 2, 3, 4], "AABB", None, [(0, 2, "A"), (2, 4, "B")], []),
    ([1, 1, 2, 9, 9], "AAAAA", ["", "A", "", "", "B"], [(0, 5, "A")], [3]),
    ([1, 2, 1, 2], "AAAA", None, [(0, 2, "A"), (2, 4, "A")], []),  # a further model
])
def test_chains_and_gaps(numbers, chains, icodes, spans, gaps):
    residues = dmap.Residues(np.array(numbers), None if chains is None else list(chains),
                             icodes or [""] * len(numbers))
    got_spans, got_gaps = dmap.chains_and_gaps(residues)
    assert [tuple(s) for s in got_spans] == spans
    assert got_gaps.tolist() == gaps


@pytest.mark.parametrize("lengths", [(400, 387), (76, 76), (30, 1000, 5), (2000, 2000)])
@pytest.mark.parametrize("pixels", [300, 600, 1400])
def test_a_few_round_ticks_in_each_chain(lengths, pixels):
    numbers = np.concatenate([np.arange(1, k + 1) for k in lengths])
    residues = dmap.Residues(numbers, None, [""] * len(numbers))
    spans, _ = dmap.chains_and_gaps(residues)
    ppr, gap = pixels / len(numbers), 30
    ticks = dmap.residue_ticks(residues, spans, ppr, gap)
    assert np.all(np.diff(ticks) * ppr >= gap)
    for span in spans:
        inside = [t for t in ticks if span.start <= t < span.stop]
        assert len(inside) <= 6
        if (span.stop - span.start) * ppr >= 4 * gap:  # room for a few
            assert len(inside) >= 2
            assert np.gcd.reduce(numbers[inside]) in dmap.NICE_STEPS


# --- shrinking ---------------------------------------------------------------

@pytest.mark.parametrize("n,factor", [(2, 1), (5, 1), (5, 2), (7, 3), (12, 4), (13, 5), (30, 7)])
def test_block_minimum_is_the_minimum_of_each_block(n, factor):
    rng = np.random.default_rng(n * 100 + factor)
    condensed = rng.uniform(1, 20, size=n * (n - 1) // 2).astype(np.float32)
    condensed[::3] = INF  # pairs a --cutoff report leaves out
    matrix = square(condensed)
    blocks = -(-n // factor)
    expected = np.zeros((blocks, blocks))
    for a, b in itertools.product(range(blocks), repeat=2):
        cell = matrix[a * factor:(a + 1) * factor, b * factor:(b + 1) * factor]
        expected[a, b] = cell.min()  # the diagonal's zeros included
    np.testing.assert_allclose(dmap.block_minimum(condensed, n, factor), expected, rtol=1e-6)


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
    # the text's own box (an annotation's box would take in its line too)
    boxes = [(t.get_text(), matplotlib.text.Text.get_window_extent(t, renderer))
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
    report = dmap.read_report(io.BytesIO(report_of(PAIR, "--by-chain")))
    matrix = square(report.condensed)
    picture = dmap.draw(report, cutoff, far, "Two chains", width, height)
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


def legend(picture):
    return [t.get_text() for key in picture.figure.legends for t in key.get_texts()]


def chain_names(picture):
    """The chain names written on the map: (name, x or y in data units, axis)."""
    names = []
    for text in picture.axes.texts:
        x, y = text.xy
        names.append((text.get_text(), x if y == 1 else y, "x" if y == 1 else "y"))
    return sorted(names)


@pytest.mark.parametrize("options", [["--by-chain"], []])
def test_chain_names_ends_and_gaps_on_the_axes(options, gapped):
    report = dmap.read_report(io.BytesIO(report_of(gapped, *options)))
    picture = dmap.draw(report)
    texts_do_not_overlap(picture.figure)
    lines = {}
    for line in picture.axes.get_lines():
        kind = "chain" if line.get_color() == dmap.CHAIN_COLOUR else "gap"
        assert line.get_linestyle() == ("-" if kind == "chain" else "--")
        position = line.get_xdata()[0] if line.get_xdata()[0] == line.get_xdata()[1] \
            else line.get_ydata()[0]
        lines.setdefault(kind, []).append(position)
    # chain A: 1-10, 21-29 (19 residues); chain B: 1, 2, 3, 3A, 4-11
    assert sorted(lines["chain"]) == [18.5, 18.5]
    assert sorted(lines["gap"]) == [9.5, 9.5]
    assert legend(picture) == ["chain end", "numbering gap"]
    ticks = [t.get_text() for t in picture.axes.get_xticklabels()]
    assert ticks == [t.get_text() for t in picture.axes.get_yticklabels()]
    # A plain report names no chains: B is told from A by its numbers
    # starting again.
    assert chain_names(picture) == ([("A", 9, "x"), ("A", 9, "y"),
                                     ("B", 24.5, "x"), ("B", 24.5, "y")] if options else [])
    # a few ticks in each chain, each labelled with the number of its residue
    places = picture.axes.get_xticks()
    assert sum(places < 19) >= 2 and sum(places >= 19) >= 2
    numbers = [str(n) + c for n, c in zip(report.residues.numbers, report.residues.icodes)]
    assert ticks == [numbers[int(k)] for k in places]
    matplotlib.pyplot.close(picture.figure)


def test_chain_names_and_the_title_are_drawn_as_they_are(tmp_path):
    structure = tmp_path / "names.cif"
    write_mmcif(structure, [(name, 25) for name in HOSTILE], seed=3)
    report = dmap.read_report(io.BytesIO(report_of(structure, "--by-chain")))
    assert [span.name for span in dmap.chains_and_gaps(report.residues)[0]] == HOSTILE
    picture = dmap.draw(report, title="$1 & $2 <!--", width=1400, height=1200)
    written = [t for t in picture.figure.findobj(matplotlib.text.Text) if t.get_text()]
    # every name above the map and at its right as it is, not as mathtext;
    # the long ones cut
    shown = [name if len(name) <= 16 else name[:15] + "\u2026" for name in HOSTILE]
    assert sorted(name for name, _, _ in chain_names(picture)) == sorted(shown * 2)
    texts_do_not_overlap(picture.figure)
    assert picture.axes.get_title() == "$1 & $2 <!--"
    assert not any(t.get_parse_math() for t in written if "$" in t.get_text())
    picture.figure.savefig(tmp_path / "names.png")
    matplotlib.pyplot.close(picture.figure)


def test_every_chain_is_named_short_ones_too(tmp_path):
    structure = tmp_path / "short.pdb"
    write_structure(structure, [("A", 120), ("B", 9), ("C", 60), ("D", 4), ("E", 9), ("F", 1)],
                    seed=3)
    report = dmap.read_report(io.BytesIO(report_of(structure, "--by-chain")))
    for size in ((800, 700), (400, 350)):
        picture = dmap.draw(report, *(4.5, 12, ""), *size, source="short.pdb")
        assert sorted(name for name, _, _ in chain_names(picture)) == sorted("AABBCCDDEEFF")
        texts_do_not_overlap(picture.figure)
        # a name that is not over its chain, or wider than it, has a line to it
        for text in picture.axes.texts:
            offset = text.xyann[0] if text.xy[1] == 1 else text.xyann[1]
            if abs(offset) > 0.5 or text.get_text() in "DF":
                assert text.arrow_patch is not None, text.get_text()
        assert picture.axes.get_title() in ("short.pdb%sminimum heavy-atom distance between "
                                            "residues" % between for between in (": ", "\n"))
        matplotlib.pyplot.close(picture.figure)


# --- maps of many residues: the grid -----------------------------------------

def grid_of(matrix, step, keep=None):
    """The cells a Grid of step residues should hold: of the distinct pairs
    each covers (those keep allows), the smallest distance and the first
    pair (i < j, row by row) at it; inf and -1 where none."""
    n = len(matrix)
    size = -(-n // step)
    minimum = np.full((size, size), INF)
    first = np.full((size, size), -1)
    second = np.full((size, size), -1)
    for i, j in zip(*np.triu_indices(n, 1)):
        a, b = i // step, j // step
        if (keep is None or keep[i, j]) and matrix[i, j] < minimum[a, b]:
            minimum[a, b], first[a, b], second[a, b] = matrix[i, j], i, j
    return minimum, first, second


@pytest.mark.parametrize("n,step,chunk", [(7, 1, 1 << 20), (7, 3, 2), (30, 4, 7), (41, 8, 1000)])
def test_a_grid_keeps_each_cells_smallest_distance_and_its_pair(n, step, chunk):
    rng = np.random.default_rng(n * step)
    matrix = square(np.round(rng.uniform(1, 20, size=n * (n - 1) // 2), 1))  # ties
    i, j = np.triu_indices(n, 1)
    order = rng.permutation(len(i))  # in any order; a pair (j, i) is the pair (i, j)
    swap = rng.random(len(i)) < 0.5
    left, right = np.where(swap, j, i)[order], np.where(swap, i, j)[order]
    grid = dmap.Grid(n, step)
    grid.add([], [], [])  # no pairs (none closer than --max): nothing
    assert np.all(np.isinf(grid.key)) and np.all(grid.first == -1)
    grid.add(left, right, matrix[left, right], chunk=chunk)
    minimum, _, _ = grid_of(matrix, step)
    np.testing.assert_array_equal(grid.key, np.where(np.triu(np.ones_like(minimum)) > 0,
                                                     minimum, INF))
    # the pair kept is one at the minimum; in report order, the first
    a, b = np.triu_indices(grid.size)
    found = np.isfinite(minimum[a, b])  # a cell of one residue has no pair
    assert np.all((grid.first[a, b] >= 0) == found)
    a, b = a[found], b[found]
    assert np.all(matrix[grid.first[a, b], grid.second[a, b]] == minimum[a, b])
    ordered = dmap.Grid(n, step)
    ordered.add(i, j, matrix[i, j], chunk=chunk)
    expected = grid_of(matrix, step)
    for got, want in zip((ordered.first, ordered.second), expected[1:]):
        np.testing.assert_array_equal(got[a, b], want[a, b])
    # merged: each merged cell the smallest of those it takes in
    cells = grid.cells()
    for factor in (1, 2, 3):
        merged = grid.reduced(factor)
        for p, q in itertools.product(range(len(merged)), repeat=2):
            block = cells[p * factor:(p + 1) * factor, q * factor:(q + 1) * factor]
            assert merged[p, q] == block.min()


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """A structure of three chains, more residues than the map holds pair by
    pair once EXACT_RESIDUES is lowered to 60: its file, whole report, and
    distance matrix."""
    where = tmp_path_factory.mktemp("many")
    structure = where / "many.pdb"
    write_structure(structure, [("A", 50), ("B", 31), ("C", 20)], seed=101)
    whole = report_of(structure, "--by-chain")
    return structure, whole, square(np.array(whole.split()[2::3], dtype=np.float64))


def assert_grid(report, matrix, step, keep=None):
    minimum, first, second = grid_of(matrix, step, keep)
    a, b = np.triu_indices(len(minimum))
    assert report.grid.step == step and report.condensed is None
    np.testing.assert_allclose(report.grid.key[a, b], minimum[a, b], rtol=0, atol=5e-7)
    found = np.isfinite(minimum[a, b])
    # the pair kept gives the minimum (ties of the printed digits aside)
    np.testing.assert_allclose(matrix[report.grid.first[a, b][found],
                                      report.grid.second[a, b][found]],
                               minimum[a, b][found], atol=5e-7)


@pytest.mark.parametrize("form", ["whole report", "whole report, cut short", "cutoff report",
                                  "program", "module"])
def test_more_residues_than_a_map_holds_pair_by_pair_are_read_into_a_grid(form, many,
                                                                         monkeypatch):
    """Above EXACT_RESIDUES a map holds, for each cell of GRID_CELLS a side,
    the smallest distance of the pairs it covers, made as the pairs are read:
    from a whole report, a list of pairs, a structure through the program
    (its pairs closer than --max, on the residues of the whole report's first
    lines) or through the module."""
    structure, whole, matrix = many
    monkeypatch.setattr(dmap, "EXACT_RESIDUES", 60)
    monkeypatch.setattr(dmap, "GRID_CELLS", 30)  # cells of 4 residues
    monkeypatch.setattr(dmap, "BLOCK_BYTES", 999)
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    monkeypatch.setattr(dmap, "vontral", None)
    n = len(matrix)
    keep = None
    if form == "whole report":
        report = dmap.read_report(io.BytesIO(whole))
    elif form == "whole report, cut short":  # a list of its first pairs
        lines = whole.splitlines(keepends=True)
        report = dmap.read_report(io.BytesIO(b"".join(lines[:1000])))
        keep = np.zeros((n, n), dtype=bool)
        keep[tuple(np.triu_indices(n, 1))] = np.arange(n * (n - 1) // 2) < 1000
    elif form == "cutoff report":
        report = dmap.read_report(io.BytesIO(report_of(structure, "--by-chain", "--cutoff",
                                                       "6")))
        keep = matrix < 6
    elif form == "program":
        report = dmap.load(str(structure), far=9.0)
        keep = matrix < 9
    else:
        dmap_vontral = module()
        monkeypatch.setattr(dmap, "vontral", dmap_vontral)
        report = dmap.load(str(structure), far=9.0, details=True)
        keep = matrix < 9
        assert report.details.names[:2] == ["ALA", "ALA"]
    assert labels(report)[:2] == ["A:1", "A:2"] and labels(report)[50] == "B:1"
    assert len(labels(report)) == n
    assert report.listed == (form in ("whole report, cut short", "cutoff report"))
    assert_grid(report, matrix, 4, keep)
    # drawn: each merged cell the grid's smallest, and the page has its cells
    picture = dmap.draw(report, 4.5, 12, "", 400, 350)
    assert picture.factor % 4 == 0
    matplotlib.pyplot.close(picture.figure)
    data, codes = dmap.page_data(report, 4.5, 12, "")
    assert data["step"] == 4 and len(codes) == 26 * 27 // 2


def test_a_whole_report_too_long_to_keep_that_turns_out_a_list_is_refused(many, monkeypatch):
    """The first LIST_KEEP lines of a whole report of many residues are kept
    for the list of pairs that it may turn out to be; past them, a line out of
    a whole report's order cannot be placed: the one map that is refused."""
    _, whole, matrix = many
    monkeypatch.setattr(dmap, "EXACT_RESIDUES", 60)
    monkeypatch.setattr(dmap, "LIST_KEEP", 500)
    lines = whole.splitlines(keepends=True)
    for cut, refused in ((400, False), (700, True)):
        text = b"".join(lines[:cut] + lines[cut + 1:])  # one pair left out
        if refused:
            with pytest.raises(ValueError, match="cannot be told from a whole report"):
                dmap.read_report(io.BytesIO(text))
        else:
            report = dmap.read_report(io.BytesIO(text))
            assert report.listed and report.grid is not None and len(labels(report)) == 101


def test_every_model_of_many_residues_through_the_program_is_refused(tmp_path, monkeypatch):
    """Through the program, the pairs of a large map are read by label, and
    every model of an ensemble names each residue once a model."""
    monkeypatch.setenv("PATH", os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
                       + os.environ["PATH"])
    monkeypatch.setattr(dmap, "vontral", None)
    monkeypatch.setattr(dmap, "EXACT_RESIDUES", 30)
    ensemble = os.path.join(os.path.dirname(SCRIPT), "..", "tests", "data",
                            "1adz_models_1_2.pdb")
    assert len(labels(dmap.load(ensemble, model=1))) > 30
    with pytest.raises(ValueError, match="name some residues twice.*--model N"):
        dmap.load(ensemble, model=0)


def lattice_contacts(xyz):
    """The pairs of the lattice's residues in contact across its layers
    (3.8 A apart in z): the farthest from the diagonal, up to two layers of
    residues apart, the ones a plain resampling loses."""
    place = {p: k for k, p in enumerate(map(tuple, np.rint(xyz / 3.8).astype(int).tolist()))}
    pairs = [(k, place[(x, y, z + 1)]) for (x, y, z), k in place.items()
             if (x, y, z + 1) in place]
    return np.array(pairs).T


@pytest.mark.parametrize("with_module", [True, False])
def test_a_map_of_100000_residues_in_memory_bounded_by_the_picture(with_module, tmp_path):
    """A structure of 100,000 one-atom residues, drawn (PNG and page) through
    the module and through the program: the peak memory of the map follows
    its cells and the pairs closer than --max, not the 5 billion pairs, and
    every contact is drawn however many residues a cell covers."""
    if with_module:
        module()
    n = 100000
    structure = tmp_path / "lattice.pdb"
    xyz = write_lattice(structure, n)
    out, page = tmp_path / "lattice.png", tmp_path / "lattice.html"
    status, peak_mb, cpu = run_measured([SCRIPT, structure, out, "--html", page],
                                        env=map_environment(with_module))
    assert status == 0
    print("%d residues (%s): %.0f MB, %.1f s of CPU, a page of %.1f MB"
          % (n, "module" if with_module else "program", peak_mb, cpu,
             page.stat().st_size / 1e6))
    assert peak_mb < 1000  # every pair, even as one byte, would be 5,000 MB
    assert page.stat().st_size < 20e6
    image = matplotlib.image.imread(out)
    assert image.shape[:2] == (700, 800)
    # Contacts far from the diagonal: on the lattice, the residues above and
    # below in the next layer.  Each pixel of theirs is the contact colour.
    k = np.arange(n)
    residues = dmap.Residues(k % 9999 + 1, ["ABCDEFGHIJK"[c] for c in k // 9999], [""] * n)
    # the layout of the map drawn, on an empty grid
    report = dmap.Report(residues, None, False, None, None, grid=dmap.Grid(n, dmap.grid_step(n)))
    picture = dmap.draw(report, 4.5, 12, "", 800, 700, source=structure.name)
    i, j = lattice_contacts(xyz)
    f = picture.factor
    lines = np.arange(0, n + 1, 9999)  # the chains' ends and the frame: drawn over
    clear = [np.abs(lines[None, :] - (r // f * f + f / 2)[:, None]).min(axis=1) > 1.5 * f
             for r in (i, j)]
    picked = np.random.default_rng(1).choice(np.flatnonzero((j - i > 2000) & clear[0]
                                                            & clear[1]), 20, replace=False)
    for k in picked:
        x, y = picture.axes.transData.transform((j[k] // f * f + (f - 1) / 2,
                                                 i[k] // f * f + (f - 1) / 2))
        np.testing.assert_allclose(image[int(image.shape[0] - y), int(x), :3],
                                   colour(dmap.CONTACT_COLOUR), atol=0.02)
    matplotlib.pyplot.close(picture.figure)


def test_a_cutoff_report_is_drawn_on_a_blank_map(tmp_path):
    report = dmap.read_report(io.BytesIO(report_of(PAIR, "--by-chain", "--cutoff", "6")))
    picture = dmap.draw(report, 4.5, 12)
    out = tmp_path / "contacts.png"
    picture.figure.savefig(out, format="png")
    image = matplotlib.image.imread(out)
    texts_do_not_overlap(picture.figure)
    matrix = square(report.condensed)
    names = labels(report)
    a8, b54, a54 = names.index("A:8"), names.index("B:54"), names.index("A:54")
    assert matrix[a8, b54] < 4.5 and matrix[a8, a54] == INF
    assert legend(picture) == ["chain end", "not listed"]
    np.testing.assert_allclose(pixel(picture, image, a8, b54), colour(dmap.CONTACT_COLOUR),
                               atol=0.02)
    np.testing.assert_allclose(pixel(picture, image, a8, a54), colour(dmap.BLANK_COLOUR),
                               atol=0.02)
    matplotlib.pyplot.close(picture.figure)


# --- the program: its inputs and output formats ------------------------------

MAGIC = {".png": b"\x89PNG\r\n\x1a\n", ".svg": b"<?xml", ".PDF": b"%PDF-", ".pdf": b"%PDF-"}


@pytest.mark.parametrize("form", ["structure", "plain", "by-chain", "cutoff"])
@pytest.mark.parametrize("extension", sorted(MAGIC))
def test_every_input_form_to_every_format(form, extension, gapped, tmp_path):
    out = tmp_path / ("map" + extension)
    if form == "structure":
        run = run_map(gapped, out)
    else:
        options = {"plain": [], "by-chain": ["--by-chain"],
                   "cutoff": ["--by-chain", "--cutoff", "5"]}[form]
        run = run_map("-", out, "--title", form, stdin=report_of(gapped, *options))
    assert run.returncode == 0, run.stderr
    assert run.stderr == b""
    assert out.read_bytes().startswith(MAGIC[extension])
    if extension == ".svg":
        assert b"<svg" in out.read_bytes()[:2000]


@pytest.mark.parametrize("name", ["map.jpg", "map.png.tmp", "map", "map.html"])
def test_an_image_name_of_no_known_format_is_refused(name, tmp_path):
    run = run_map(PAIR, tmp_path / name)
    assert run.returncode == 1
    assert run.stderr.startswith(b"ERROR: ") and b".png, .svg or .pdf" in run.stderr
    assert run.stderr.count(b"\n") == 1
    assert os.listdir(tmp_path) == []  # nothing written, not even a scratch file


@pytest.mark.parametrize("args,status,message", [
    ([PAIR], 2, b"--html"),  # nothing to write
    ([PAIR, "map.png", "--cutoff", "12"], 2, b"--cutoff"),
    (["missing.pdb", "map.png"], 1, b"ERROR: "),
    (["-", "map.png"], 1, b"ERROR: the report is empty"),
    ([PAIR, "no/map.png"], 1, b"ERROR: cannot write no/map.png: No such file or directory"),
    ([PAIR, "--html", "no/map.html"], 1, b"ERROR: cannot write no/map.html"),
])
def test_wrong_uses_exit_with_a_message_and_write_nothing(args, status, message, tmp_path):
    os.chdir(tmp_path)
    run = run_map(*args, stdin=b"")
    assert run.returncode == status
    assert message in run.stderr
    assert os.listdir(tmp_path) == []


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
    status, peak_mb, elapsed = run_measured([SCRIPT, report, out])
    assert status == 0
    print("%d residues: %.0f MB, %.1f s of CPU" % (sum(c[1] for c in chains), peak_mb, elapsed))
    assert peak_mb < memory_mb
    assert elapsed < seconds

    # Each contact is drawn, however many residues a pixel covers: check the
    # contacts farthest from the diagonal, the ones a plain resampling loses.
    full = dmap.read_report(open(report, "rb"))
    numbers, condensed = full.residues.numbers, full.condensed
    n = len(numbers)
    i, j = np.triu_indices(n, 1)
    near_break = np.zeros(n, dtype=bool)  # or the frame
    near_break[:6] = near_break[-6:] = True
    for chain in dmap.chains_and_gaps(full.residues)[0]:
        near_break[max(0, chain.start - 6):chain.start + 6] = True  # where a line is drawn
    far_contacts = np.flatnonzero((condensed < 4.5) & (j - i > 3) & ~near_break[i] & ~near_break[j])
    picked = far_contacts[np.argsort(i[far_contacts] - j[far_contacts])[:20]]
    picture = dmap.draw(full)
    assert picture.factor > 1
    image = matplotlib.image.imread(out)
    assert image.shape[:2] == (700, 800)
    for k in picked:
        np.testing.assert_allclose(pixel(picture, image, i[k], j[k]),
                                   colour(dmap.CONTACT_COLOUR), atol=0.02)
    matplotlib.pyplot.close(picture.figure)


def test_the_manual_names_every_option_in_its_synopsis_and_options():
    with open(os.path.join(os.path.dirname(SCRIPT), "..", "man", "vontral-map.1")) as page:
        text = page.read()
    synopsis = text[text.index(".SH SYNOPSIS"):text.index(".SH DESCRIPTION")]
    options = text[text.index(".SH OPTIONS"):text.index(".SH FORMATS")]
    names = [name for action in dmap.arguments()._actions for name in action.option_strings]
    assert "--model" in names and "--html" in names
    for name in names:
        assert name.replace("-", "\\-") in synopsis, name
        assert name.replace("-", "\\-") in options, name
    for extension in dmap.FORMATS:
        assert extension in text


def test_a_write_that_fails_leaves_no_file(tmp_path):
    def fail(path):
        with open(path, "w") as out:
            out.write("half an image")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="cannot write .*map.png: No space left"):
        dmap.write_atomically(str(tmp_path / "map.png"), fail)
    assert os.listdir(tmp_path) == []
    dmap.write_atomically(str(tmp_path / "map.png"), lambda path: open(path, "w").close())
    assert os.listdir(tmp_path) == ["map.png"]
