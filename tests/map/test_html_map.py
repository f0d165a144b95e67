"""The interactive map (vontral-map --html) in a real headless Chromium:
the readout under the pointer, zoom and pan, the picture, and a map of
5,000 residues.

Without Chromium the tests skip, or fail when CI is set.
"""

import io
import os
import re
import subprocess
import sys
import time

import matplotlib.colors
import matplotlib.image
import matplotlib.pyplot
import numpy as np
import pytest

import headless
from support import HOSTILE, MODULE_DIR, PAIR, SCRIPT, VONTRAL, dmap, module, report_of, \
    run_map, run_measured, write_gapped, write_lattice, write_mmcif, write_states, write_structure

READOUT = "document.getElementById('readout').textContent"


@pytest.fixture(scope="module")
def browser():
    if headless.find_chromium() is None:
        message = "the interactive map's tests need chromium (Debian: apt-get install chromium)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    with headless.Browser() as running:
        yield running


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """Pages and the --by-chain reports they were made from: the two
    ubiquitin chains, whole and as a --cutoff report."""
    where = tmp_path_factory.mktemp("pages")
    made = {}
    for name, options in (("whole", []), ("contacts", ["--cutoff", "6"])):
        report = report_of(PAIR, "--by-chain", *options)
        page = where / (name + ".html")
        run = run_map("-", "--html", page, "--title", "Two <chains>", stdin=report)
        assert run.returncode == 0 and run.stderr == b"", run.stderr
        made[name] = (page, report)
    return made


def distances(report):
    """Each listed pair's distance as the report prints it."""
    rows = [line.split(b" ") for line in report.splitlines()]  # bytes: "\n" ends a line
    return {(a.decode(), b.decode()): d.decode() for a, b, d in rows}


def closest(structure):
    """(label, label) -> (distance, atom, atom) from vontral --closest-atoms,
    each label without its residue's name."""
    report = report_of(structure, "--by-chain", "--residue-names", "--closest-atoms")
    rows = [line.split(b" ") for line in report.splitlines()]
    return {(a.decode().rpartition(":")[0], b.decode().rpartition(":")[0]):
            (d.decode(), x.decode(), y.decode()) for a, b, d, x, y in rows}


def readout(names, i, j, d, first, second, residue="ALA"):
    """What the readout says of residues i, j of a structure file, whose
    pair is at distance d with closest atoms first (of the earlier residue)
    and second."""
    a, b = (first, second) if i < j else (second, first)
    return "%s %s \u00d7 %s %s  %s \u00c5  closest atoms %s, %s" % (
        names[i], residue, names[j], residue, d, a, b)


def hover(page, i, j):
    x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
    page.mouse("mouseMoved", x, y)
    return page.evaluate(READOUT), (x, y)


def test_the_page_is_one_file_that_asks_for_nothing(pages):
    text = pages["whole"][0].read_text()
    for outside in ("http:", "https:", "<link", " src=", "url(", "@import", "fetch("):
        assert outside not in text
    assert "Two &lt;chains&gt;" in text
    # one byte a pair, in base64
    codes = re.search(r'<script id="codes"[^>]*>([^<]*)</script>', text).group(1)
    assert len(codes) == 4 * -(-152 * 151 // 2 // 3)
    exact = [len(v) for v in re.findall(r'"exact(?:Pairs|Micro)":"([^"]*)"', text)]
    assert exact[0] == exact[1] <= 4 * -(-4 * dmap.EXACT_PER_RESIDUE * 152 // 3)
    assert len(text) - len(codes) - sum(exact) < 40000  # the page (28 kB) and the labels


def test_the_readout_names_the_pair_under_the_pointer(browser, pages):
    path, report = pages["whole"]
    page = browser.open(path.as_uri(), 900, 700)
    page.frame()
    names = page.evaluate("window.vontralMap.labels")
    exact = distances(report)
    a8, b54, a54 = names.index("A:8"), names.index("B:54"), names.index("A:54")
    for i, j, pair in ((a8, b54, ("A:8", "B:54")), (b54, a8, ("A:8", "B:54")),
                       (a8, a54, ("A:8", "A:54")), (a8, a8 + 1, ("A:8", "A:9"))):
        text, _ = hover(page, i, j)
        d = exact[pair]
        if float(d) < 12:  # the pairs up to --max are stored exactly
            assert text == "%s \u00d7 %s  %s \u00c5" % (names[i], names[j], d)
        else:  # farther ones as a range
            low, high = map(float, re.search(r"  ([0-9.]+)\u2013([0-9.]+) \u00c5", text).groups())
            assert text.startswith("%s \u00d7 %s  " % (names[i], names[j]))
            assert low <= float(d) <= high and high - low < 0.1 * float(d)
    assert hover(page, a8, a8)[0] == "A:8 \u00d7 A:8  0 (the same residue)"
    page.mouse("mouseMoved", 2, 300)  # beside the map
    assert page.evaluate(READOUT) == "point at a cell"


def test_wheel_zooms_about_the_pointer_and_drag_pans(browser, pages):
    path, report = pages["whole"]
    page = browser.open(path.as_uri(), 900, 700)
    page.frame()
    names = page.evaluate("window.vontralMap.labels")
    i, j = names.index("B:54"), names.index("A:8")
    before, (x, y) = hover(page, i, j)
    scale = page.evaluate("window.vontralMap.view().s")
    page.mouse("mouseWheel", x, y, deltaX=0, deltaY=-600)
    page.frame()
    assert page.evaluate("window.vontralMap.view().s") > 2 * scale
    assert page.evaluate(READOUT) == before  # the cell under the pointer stays
    # a neighbour, now several pixels wide, is read where it is drawn now
    text, (x, y) = hover(page, i, j + 1)
    assert text.startswith("B:54 \u00d7 A:9  ")
    page.mouse("mousePressed", x, y, button="left", buttons=1, clickCount=1)
    page.mouse("mouseMoved", x + 60, y - 40, button="left", buttons=1)
    page.mouse("mouseReleased", x + 60, y - 40, button="left", buttons=0, clickCount=1)
    page.frame()
    assert page.evaluate(READOUT) == text  # the map moved with the pointer
    moved = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j + 1))
    np.testing.assert_allclose(moved, (x + 60, y - 40), atol=0.5)


def test_a_cutoff_report_reads_not_listed(browser, pages):
    path, report = pages["contacts"]
    page = browser.open(path.as_uri(), 900, 700)
    page.frame()
    names = page.evaluate("window.vontralMap.labels")
    exact = distances(report)
    assert hover(page, names.index("A:8"), names.index("B:54"))[0] == \
        "A:8 \u00d7 B:54  %s \u00c5" % exact[("A:8", "B:54")]
    assert hover(page, names.index("A:8"), names.index("A:54"))[0] == \
        "A:8 \u00d7 A:54  not listed"
    key = page.evaluate("document.getElementById('legend').textContent")
    assert "not listed" in key and "chain end" in key and "numbering gap" not in key


def colour_at(image, x, y):
    return image[int(y), int(x), :3]


def test_the_screenshot_shows_contacts_chains_and_gaps(browser, tmp_path):
    structure = write_gapped(tmp_path / "gapped.pdb")
    page_path = tmp_path / "gapped.html"
    assert run_map(structure, "--html", page_path).returncode == 0
    page = browser.open(page_path.as_uri(), 700, 600)
    page.frame()
    shot = tmp_path / "gapped.png"
    page.screenshot(shot)
    print("screenshot:", shot)
    image = matplotlib.image.imread(shot)
    assert image.shape[:2] == (600, 700)
    names = page.evaluate("window.vontralMap.labels")
    report = dmap.read_report(io.BytesIO(report_of(structure, "--by-chain")))
    matrix = np.zeros((len(names),) * 2)
    matrix[np.triu_indices(len(names), 1)] = report.condensed
    matrix += matrix.T
    rgb = matplotlib.colors.to_rgb
    for i, j in ((0, 1), (5, 25), (25, 5), (20, 21)):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        expected = dmap.CONTACT_COLOUR if matrix[i, j] < 4.5 else dmap.FAR_COLOUR
        if 4.5 <= matrix[i, j] < 12:
            continue  # on the scale
        np.testing.assert_allclose(colour_at(image, x, y), rgb(expected), atol=0.02)
    # the line where chain A ends (after 19 residues) is dark, the gap's
    # (after A:10) lighter, and the chains are named above the map
    view = page.evaluate("window.vontralMap.view()")
    left = page.evaluate("window.vontralMap.cellCentre(0, 0)")[0] - view["s"] / 2
    top = page.evaluate("window.vontralMap.cellCentre(%d, 0)" % (len(names) - 1))[1]
    for residue, colour in ((19, dmap.CHAIN_COLOUR), (10, dmap.GAP_COLOUR)):
        x = left + residue * view["s"]
        column = image[int(top):int(top) + 40, int(round(x - 0.5)), :3]
        darkest = column[np.argmin(column.sum(axis=1))]
        np.testing.assert_allclose(darkest, rgb(colour), atol=0.08)
    key = page.evaluate("document.getElementById('legend').textContent")
    assert key.count("chain end") == key.count("numbering gap") == 1


def contact_pixels(image):
    return np.count_nonzero(np.all(np.abs(image[:, :, :3] - matplotlib.colors.to_rgb(
        dmap.CONTACT_COLOUR)) < 0.02, axis=2))


def test_names_that_are_markup_or_script_are_shown_as_text(browser, tmp_path):
    structure = tmp_path / "names.cif"
    write_mmcif(structure, [(name, 6) for name in HOSTILE], seed=11)
    title = "</title><script>top.Z=3</script> @DATA@ @TITLE@ & <!-- \u2028"
    page_path = tmp_path / "names.html"
    run = run_map(structure, "--html", page_path, "--title", title)
    assert run.returncode == 0 and run.stderr == b"", run.stderr
    page = browser.open(page_path.as_uri(), 900, 700)
    page.frame()
    # the page ran to its end and drew the map: nothing of the names ended
    # its data early or ran
    assert int(page.evaluate("document.body.dataset.renders || 0")) >= 1
    assert page.evaluate("typeof window.vontralMap") == "object"
    assert page.evaluate("typeof window.Z") == "undefined"
    assert page.evaluate("document.scripts.length") == 3
    assert page.evaluate("document.querySelectorAll('img').length") == 0
    assert page.evaluate("document.title") == title
    assert page.evaluate("document.querySelector('h1').textContent") == title
    names = page.evaluate("window.vontralMap.labels")
    assert names == ["%s:%d" % (name, k) for name in HOSTILE for k in range(1, 7)]
    exact = closest(structure)
    for i, j in ((1, 0), (6 * len(HOSTILE) - 1, 6 * len(HOSTILE) - 3)):  # 3.8 A apart
        assert hover(page, i, j)[0] == readout(names, i, j, *exact[(names[j], names[i])])
    assert hover(page, 9, 3)[0].startswith("%s ALA \u00d7 %s ALA  " % (names[9], names[3]))
    shot = tmp_path / "names.png"
    page.screenshot(shot)
    assert contact_pixels(matplotlib.image.imread(shot)) > 1000  # the chains' own contacts


def test_short_chains_named_ticks_on_the_map_and_the_cell_marked(browser, tmp_path):
    structure = tmp_path / "short.pdb"
    write_structure(structure, [("A", 120), ("B", 9), ("C", 60), ("D", 4), ("E", 9), ("F", 1)],
                    seed=3)
    page_path = tmp_path / "short.html"
    assert run_map(structure, "--html", page_path).returncode == 0
    page = browser.open(page_path.as_uri(), 900, 700)
    page.frame()
    assert page.evaluate("document.querySelector('h1').textContent") == "short.pdb"
    drawn = page.evaluate("window.vontralMap.drawn()")
    # every chain named once above the map and once at its right, no two
    # names on each other
    for axis in "xy":
        names = sorted((n for n in drawn["names"] if n["axis"] == axis), key=lambda n: n["from"])
        assert sorted(n["name"] for n in names) == list("ABCDEF")
        assert all(a["to"] <= b["from"] for a, b in zip(names, names[1:]))
        assert {n["name"] for n in names if n["moved"]} >= {"D", "F"}
    # the residue numbers hang from the map's own edges, not the canvas's
    n = len(page.evaluate("window.vontralMap.labels"))
    view = page.evaluate("window.vontralMap.view()")
    left = page.evaluate("window.vontralMap.cellCentre(0, 0)")[0] - view["s"] / 2
    bottom = page.evaluate("window.vontralMap.cellCentre(0, 0)")[1] + view["s"] / 2
    assert left - drawn["left"] > 100  # the map is narrower than the canvas
    for tick in drawn["ticks"]:
        if tick["axis"] == "y":
            assert abs(drawn["left"] + tick["x"] - (left - 6)) < 1
        else:
            assert abs(drawn["top"] + tick["y"] - (bottom + 6)) < 1
    assert {t["text"] for t in drawn["ticks"] if t["axis"] == "x"} >= {"1", "20", "120"}
    # the readout names both residues and the closest atoms; the cell is
    # outlined, its own colour kept
    exact = closest(structure)
    labels = page.evaluate("window.vontralMap.labels")
    i, j = labels.index("C:7"), labels.index("C:5")
    d, first, second = exact[("C:5", "C:7")]
    text, (x, y) = hover(page, i, j)
    assert text == readout(labels, i, j, d, first, second)
    page.frame()
    shot = tmp_path / "short.png"
    page.screenshot(shot)
    image = matplotlib.image.imread(shot)
    half = max(3, view["s"] / 2) + 1

    def darkest(px, py):  # of the pixels about a point (the line is smoothed)
        return image[int(py) - 1:int(py) + 2, int(px) - 1:int(px) + 2, :3].sum(axis=2).min()
    ring = [darkest(x, y - half), darkest(x, y + half), darkest(x - half, y),
            darkest(x + half, y)]
    assert max(ring) < 0.3, ring  # black, darker than any colour of the scale
    expected = dmap.CONTACT_COLOUR if float(d) < 4.5 else None
    if expected:
        np.testing.assert_allclose(colour_at(image, x, y), matplotlib.colors.to_rgb(expected),
                                   atol=0.02)
    assert n == 203
    page.mouse("mouseMoved", 2, 300)
    page.frame()
    assert page.evaluate(READOUT) == "point at a cell"


def test_a_map_of_5000_residues(browser, tmp_path):
    structure = tmp_path / "large.pdb"
    write_structure(structure, [("A", 2500), ("B", 2500)], seed=5000)
    report = tmp_path / "large.txt"
    with open(report, "wb") as out:
        subprocess.run([VONTRAL, "--by-chain", str(structure)], check=True, stdout=out)
    page_path = tmp_path / "large.html"
    status, peak_mb, cpu = run_measured([SCRIPT, report, "--html", page_path])
    assert status == 0
    print("5000 residues: %.0f MB, %.1f s of CPU to write %.1f MB"
          % (peak_mb, cpu, page_path.stat().st_size / 1e6))
    assert peak_mb < 600
    assert page_path.stat().st_size < 30e6  # 12.5 M pairs: one byte each, in base64

    start = time.monotonic()
    page = browser.open(page_path.as_uri(), 1000, 800)
    page.frame()
    loaded = time.monotonic() - start
    names = page.evaluate("window.vontralMap.labels")
    assert len(names) == 5000 and names[2500] == "B:1"
    # Zoom in on A:101 x B:501 until a cell is several pixels wide, then read it.
    i, j = 100, 3000
    for _ in range(8):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        page.mouse("mouseWheel", x, y, deltaX=0, deltaY=-500)
    page.frame()
    assert page.evaluate("window.vontralMap.view().s") > 4
    text, _ = hover(page, i, j)
    line = subprocess.run(["grep", "-m1", "^A:101 B:501 ", str(report)], capture_output=True,
                          check=True).stdout.split()
    assert text.startswith("A:101 \u00d7 B:501  ")
    if "range" not in text:
        assert text.endswith(line[2].decode() + " \u00c5")
    else:
        low, high = map(float, re.search(r"  ([0-9.]+)\u2013([0-9.]+) ", text).groups())
        assert low <= float(line[2]) <= high
    start = time.monotonic()
    page.mouse("mouseWheel", x, y, deltaX=0, deltaY=2000)  # out to the whole map
    page.frame()
    redraw = time.monotonic() - start
    print("5000 residues: page loaded in %.1f s, redrawn in %.2f s" % (loaded, redraw))
    assert loaded < 20 and redraw < 5
    page.call("Performance.enable")
    metrics = {m["name"]: m["value"] for m in page.call("Performance.getMetrics")["metrics"]}
    assert metrics["JSHeapUsedSize"] < 100e6


# --- pixels that cover several residues, grids, difference maps -------------

def named_range(labels, text):
    """The residues [first, last + 1) that a readout's "L" or "L1–L2" names."""
    first, _, last = text.partition("\u2013")
    return labels.index(first), labels.index(last or first) + 1


def parse_ranges(labels, text):
    """The rows and columns a readout names, and the rest of its text."""
    pair, rest = text.split("  ", 1)
    rows, cols = pair.split(" \u00d7 ")
    return named_range(labels, rows), named_range(labels, cols), rest


def pointed(page, x, y):
    """The residues (row, column) under the point the page was given, as the
    mouse event delivers it (whole CSS pixels, the fraction dropped)."""
    return page.evaluate("""(() => {
      const v = window.vontralMap.view(), box = document.getElementById('canvas')
        .getBoundingClientRect(), mx = Math.floor(%r) - box.left, my = Math.floor(%r) - box.top;
      return [Math.floor(v.oy + (26 + Math.floor(box.height) - 26 - 36 - my) / v.s),
              Math.floor(v.ox + (mx - 58) / v.s)];
    })()""" % (x, y))


def test_a_pixel_of_several_residues_reads_their_range_and_smallest_distance(browser,
                                                                             tmp_path):
    structure = tmp_path / "ranges.pdb"
    write_structure(structure, [("A", 900), ("B", 600)], seed=15)
    report = report_of(structure, "--by-chain")
    page_path = tmp_path / "ranges.html"
    run = run_map("-", "--html", page_path, stdin=report)
    assert run.returncode == 0, run.stderr
    exact = distances(report)
    page = browser.open(page_path.as_uri(), 800, 700)
    page.frame()
    labels = page.evaluate("window.vontralMap.labels")
    assert page.evaluate("window.vontralMap.view().s") < 0.5  # 2 or more residues a pixel
    for i, j in ((100, 104), (400, 980), (1200, 1190)):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        page.mouse("mouseMoved", x, y)
        text = page.evaluate(READOUT)
        rows, cols, rest = parse_ranges(labels, text)
        row, col = pointed(page, x, y)
        assert rows[0] <= row < rows[1] and cols[0] <= col < cols[1], (text, row, col)
        assert 2 <= rows[1] - rows[0] <= 5 and 2 <= cols[1] - cols[0] <= 5
        # the smallest distance of the distinct pairs, and a pair at it
        pairs = {(labels[min(r, c)], labels[max(r, c)]) for r in range(*rows)
                 for c in range(*cols) if r != c}
        smallest = min(pairs, key=lambda p: float(exact[p]))
        match = re.fullmatch(r"smallest (\S+) \u00c5, (\S+) \u00d7 (\S+)", rest)
        if float(exact[smallest]) < 12:
            assert match, text
            assert match.group(1) == exact[smallest]
            assert exact[tuple(sorted((match.group(2), match.group(3)),
                                      key=labels.index))] == exact[smallest]
        else:  # a range of distances
            low, high = map(float, re.match(r"smallest ([0-9.]+)\u2013([0-9.]+) \u00c5, ",
                                            rest).groups())
            assert low <= float(exact[smallest]) <= high


@pytest.fixture(scope="module")
def lattice_page(tmp_path_factory):
    """The page of 12,000 one-atom residues, through the program: a grid of
    cells of 6 residues."""
    where = tmp_path_factory.mktemp("lattice")
    structure = where / "lattice.pdb"
    xyz = write_lattice(structure, 12000)
    page_path = where / "lattice.html"
    run = run_map(structure, "--html", page_path)
    assert run.returncode == 0 and run.stderr == b"", run.stderr
    return page_path, xyz.astype(np.float32)


def smallest_of(xyz, rows, cols):
    """The smallest distance of the distinct pairs of residues rows x cols."""
    a, b = xyz[rows[0]:rows[1]], xyz[cols[0]:cols[1]]
    d = np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))
    same = np.arange(*rows)[:, None] == np.arange(*cols)[None, :]
    return d[~same].min()


def test_the_page_of_a_large_map_holds_its_grid(browser, lattice_page):
    page_path, xyz = lattice_page
    text = page_path.read_text()
    step, cells = 6, 2000
    codes = re.search(r'<script id="codes"[^>]*>([^<]*)</script>', text).group(1)
    assert len(codes) == 4 * -(-cells * (cells + 1) // 2 // 3)  # a byte a cell
    assert len(text) < 6e6
    page = browser.open(page_path.as_uri(), 900, 800)
    page.frame()
    assert page.evaluate("[window.vontralMap.step, window.vontralMap.cells]") == [step, cells]
    assert "a cell: 6 \u00d7 6 residues" in page.evaluate(
        "document.getElementById('legend').textContent")
    labels = page.evaluate("window.vontralMap.labels")
    # at the whole map, a pixel covers several cells: the readout names
    # their residues, whole cells, and the smallest distance among them
    for i, j in ((3000, 3000 + 23 * 23 * 2 - 1), (5000, 9000), (11000, 11002)):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        page.mouse("mouseMoved", x, y)
        rows, cols, rest = parse_ranges(labels, page.evaluate(READOUT))
        row, col = pointed(page, x, y)
        assert rows[0] <= row < rows[1] and cols[0] <= col < cols[1]
        for lo, hi in (rows, cols):
            assert lo % step == 0 and (hi % step == 0 or hi == len(labels)) and hi - lo > step
        d = smallest_of(xyz, rows, cols)
        if d < 12:
            value = float(re.match(r"smallest ([0-9.]+) \u00c5, ", rest).group(1))
            assert value == pytest.approx(d, abs=2e-6)
        else:
            assert rest == "no pair closer than 12 \u00c5"
    # zoomed in until a cell is pixels wide: the readout names one cell, here
    # of a residue and the one above it in the next layer of the lattice
    i = 6000
    j = int(np.flatnonzero(np.all(np.abs(xyz - (xyz[i] + [0, 0, 3.8])) < 1e-3, axis=1))[0])
    for _ in range(10):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        page.mouse("mouseWheel", x, y, deltaX=0, deltaY=-500)
    page.frame()
    assert page.evaluate("window.vontralMap.view().s") > 2
    x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
    page.mouse("mouseMoved", x, y)
    rows, cols, rest = parse_ranges(labels, page.evaluate(READOUT))
    assert rows == (i // step * step, i // step * step + step)
    assert cols == (j // step * step, j // step * step + step)
    value = float(re.match(r"smallest ([0-9.]+) \u00c5, ", rest).group(1))
    assert value == pytest.approx(smallest_of(xyz, rows, cols), abs=2e-6) and value < 4.5


@pytest.fixture(scope="module")
def difference_page(tmp_path_factory):
    if not os.path.isdir(MODULE_DIR):
        pytest.skip("the vontral Python module is not built")
    where = tmp_path_factory.mktemp("difference")
    a, b, _ = write_states(where)
    page_path = where / "difference.html"
    run = run_map("--diff", a, b, "--html", page_path, with_module=True)
    assert run.returncode == 0 and run.stderr == b"", run.stderr
    return page_path, a, b


def test_the_difference_page_reads_both_states_and_marks_one_state_residues(
        browser, difference_page, tmp_path, monkeypatch):
    page_path, a, b = difference_page
    monkeypatch.setattr(dmap, "vontral", module())
    difference = dmap.load_difference(str(a), str(b), 4.5, 12.0)
    page = browser.open(page_path.as_uri(), 900, 700)
    page.frame()
    labels = page.evaluate("window.vontralMap.labels")
    assert labels == [dmap.residue_label(difference.residues, k) for k in range(len(labels))]
    key = page.evaluate("document.getElementById('legend').textContent")
    assert key.startswith("minimum distance, B \u2212 A: ")
    assert "in A only" in key and "in B only" in key
    values = dict(zip(difference.pairs.tolist(),
                      zip(difference.value_a.tolist(), difference.value_b.tolist())))
    n = len(labels)
    changed = sorted(values, key=lambda p: -abs(values[p][1] - values[p][0]))[:3]

    def state(v):
        v = float(np.float32(v))
        return "\u2265 12 \u00c5" if v >= 12 else "%.3f \u00c5" % v

    shot = tmp_path / "difference.png"
    for pair in changed + [changed[0] // n + n * (changed[0] % n)]:  # and the other half
        i, j = pair // n, pair % n
        va, vb = values[min(i, j) * n + max(i, j)]
        delta = float(np.float32(vb)) - float(np.float32(va))
        text, (x, y) = hover(page, i, j)
        assert text == "%s \u00d7 %s  A %s, B %s, change %s%.3f \u00c5" % (
            labels[i], labels[j], state(va), state(vb), "+" if delta > 0 else "\u2212",
            abs(delta))
        page.frame()
        page.screenshot(shot)
        colour = plt_colour(difference, delta)
        np.testing.assert_allclose(colour_at(matplotlib.image.imread(shot), x, y), colour,
                                   atol=0.03)
    a11, c2, b20 = labels.index("A:11"), labels.index("C:2"), labels.index("B:20")
    a1, a30 = labels.index("A:1"), labels.index("A:30")
    assert hover(page, a11, b20)[0] == "A:11 \u00d7 B:20  residues of A only"
    assert hover(page, b20, c2)[0] == "B:20 \u00d7 C:2  residues of B only"
    if a1 * n + a30 not in values:
        assert hover(page, a1, a30)[0] == "A:1 \u00d7 A:30  farther than 12 \u00c5 in both"
    page.mouse("mouseMoved", 2, 300)
    page.frame()
    page.screenshot(shot)
    image = matplotlib.image.imread(shot)
    for (i, j), expected in (((a11, b20), dmap.ONLY_A_COLOUR), ((b20, a11), dmap.ONLY_A_COLOUR),
                             ((c2, b20), dmap.ONLY_B_COLOUR), ((b20, c2), dmap.ONLY_B_COLOUR)):
        x, y = page.evaluate("window.vontralMap.cellCentre(%d, %d)" % (i, j))
        np.testing.assert_allclose(colour_at(image, x, y), matplotlib.colors.to_rgb(expected),
                                   atol=0.02)


def plt_colour(difference, delta):
    """The page's colour of a change: its step of the diverging scale."""
    code = np.clip(np.rint((delta / difference.scale + 1) * dmap.DIFFERENCE_STEPS / 2), 0,
                   dmap.DIFFERENCE_STEPS)
    return matplotlib.pyplot.get_cmap(dmap.DIFFERENCE_MAP)(code / dmap.DIFFERENCE_STEPS)[:3]
