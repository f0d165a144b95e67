#!/usr/bin/python3
"""Draw the residue distance map of a structure as a PNG image.

    vontral-map 1ubi.pdb 1ubi.png
    vontral 1ubi.pdb | vontral-map - 1ubi.png --cutoff 4.5 --title 1UBI

The input is a structure file, or vontral's report of one (a file, or - for
standard input).  A structure is read with the vontral Python module when it
is installed, otherwise by running the vontral program.  Residues are placed
in the order they are read, so the chains of a structure follow each other;
a residue number that does not follow its predecessor is a chain break,
drawn as a thin line across the map.  The colour is the minimum heavy-atom
distance, on a perceptually uniform scale from the contact cutoff to --max;
contacts (pairs closer than the cutoff) are red and farther pairs light
grey.  Where there are more residues than pixels, each cell shows the
smallest distance of the residue pairs it covers, so no contact is lost.
Needs Debian's python3-matplotlib.
"""

import argparse
import os
import subprocess
import sys
import warnings
from collections import namedtuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import Normalize  # noqa: E402

try:
    import vontral  # the Python module of the same reader, when installed
except ImportError:
    vontral = None

CONTACT_COLOUR = "#e8112d"
FAR_COLOUR = "#e6e6e6"
BREAK_COLOUR = "#1a1a1a"
COLOUR_MAP = "viridis"
CELL_PIXELS = 2  # smallest cell side, so that a single contact stays visible
BLOCK_BYTES = 1 << 23  # report text parsed at a time


def read_report(stream):
    """Residue numbers and condensed distances from vontral's report.

    The report lists residue 0 against 1..n-1, then 1 against 2..n-1, ...:
    the condensed order of a distance matrix's upper triangle.  It is parsed
    in blocks of whole lines, so memory stays near the size of the result.
    """
    distances = []
    first_row = []  # right-hand residue numbers of residue 0's lines
    first = None
    in_first_row = True
    tail = b""
    lines = 0
    while True:
        block = stream.read(BLOCK_BYTES)
        text = tail + block
        end = text.rfind(b"\n") + 1 if block else len(text)
        text, tail = text[:end], text[end:]
        if text.strip():
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a malformed field stops the parse
                try:
                    values = np.fromstring(text, dtype=np.float64, sep=" ")
                except (DeprecationWarning, ValueError):
                    raise ValueError("expected lines of 'residue residue distance'") from None
            if values.size != 3 * (text.count(b"\n") + (not text.endswith(b"\n"))):
                raise ValueError("expected lines of 'residue residue distance'")
            rows = values.reshape(-1, 3)
            lines += len(rows)
            if first is None:
                first = rows[0, 0]
            if in_first_row:
                run = np.flatnonzero(rows[:, 0] != first)
                stop = run[0] if run.size else len(rows)
                first_row.append(rows[:stop, 1])
                in_first_row = not run.size
            distances.append(rows[:, 2].astype(np.float32))
        if not block:
            break
    if lines == 0:
        raise ValueError("the report is empty: a structure of one residue has no pairs")
    right = np.concatenate(first_row)
    n = len(right) + 1
    if n * (n - 1) // 2 != lines:
        raise ValueError("%d lines is not the report of a whole structure" % lines)
    numbers = np.concatenate(([first], right)).astype(np.int64)
    return numbers, np.concatenate(distances)


def looks_like_report(path):
    """Whether the file starts with a report line rather than a record."""
    with open(path, "rb") as stream:
        line = stream.readline(4096).split()
    try:
        int(line[0]), int(line[1]), float(line[2])
    except (IndexError, ValueError):
        return False
    return len(line) == 3


def load(source, model=1):
    """Residue numbers and condensed pair distances of a structure or report.

    A structure file is read for one model (a file without MODEL records is
    model 1), so that an NMR ensemble does not draw model against model;
    model 0 reads every model, one after the other, as vontral's report does.
    """
    if source == "-":
        return read_report(sys.stdin.buffer)
    if looks_like_report(source):
        with open(source, "rb") as stream:
            return read_report(stream)
    if vontral is not None:
        structure = vontral.read(source, model=model)
        numbers = np.asarray(structure.residue_numbers, dtype=np.int64)
        return numbers, np.asarray(vontral.pair_distances(structure))
    try:
        run = subprocess.Popen(["vontral", "--model", str(model), "--", source] if model
                               else ["vontral", "--", source], stdout=subprocess.PIPE)
    except FileNotFoundError:
        raise ValueError("reading a structure needs the vontral program on PATH"
                         " or its Python module") from None
    with run:
        try:
            result = read_report(run.stdout)
        except ValueError:
            result = None
        run.stdout.close()
    if run.returncode != 0:
        raise ValueError("vontral could not read %s" % source)
    if result is None:
        raise ValueError("%s has fewer than two residues" % source)
    return result


def chain_breaks(numbers):
    """Indices of the residues whose number does not follow the one before."""
    return np.flatnonzero(np.diff(numbers) != 1) + 1


def block_minimum(condensed, n, factor):
    """The distance matrix shrunk by factor, each cell the minimum of its block.

    A residue's distance to itself is 0.
    """
    blocks = -(-n // factor)
    cells = np.full((blocks, blocks), np.inf, dtype=np.float32)
    start = 0
    for i in range(n - 1):
        row = condensed[start:start + n - 1 - i]  # residues i+1 .. n-1
        start += n - 1 - i
        first = (i + 1) // factor
        cuts = np.arange(first + 1, blocks) * factor - (i + 1)
        minima = np.minimum.reduceat(row, np.concatenate(([0], cuts)))
        target = cells[i // factor, first:]
        np.minimum(target, minima, out=target)
    cells = np.minimum(cells, cells.T)
    np.fill_diagonal(cells, 0)
    return cells


def residue_ticks(numbers, pixels_per_residue, gap):
    """Tick positions at round residue numbers, at least gap pixels apart."""
    for step in (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 2500, 5000):
        if step * pixels_per_residue >= gap:
            break
    else:
        step = 10000
    ticks = []
    for index in np.flatnonzero(numbers % step == 0):
        if not ticks or (index - ticks[-1]) * pixels_per_residue >= gap:
            ticks.append(int(index))
    if not ticks:  # no round number anywhere: label the first residue
        ticks = [0]
    return ticks


def scale_ticks(cutoff, far, pixels_per_unit, gap):
    """The cutoff, far, and round distances between them, at least gap pixels
    from each other."""
    for step in (1, 2, 5, 10, 20, 50, 100):
        if step * pixels_per_unit >= 3.5 * gap:
            break
    inner = np.arange(np.floor(cutoff / step) + 1, np.ceil(far / step)) * step
    inner = [float(t) for t in inner if min(t - cutoff, far - t) * pixels_per_unit >= gap]
    return [cutoff] + inner + [far]


Map = namedtuple("Map", "figure axes bar factor")


def draw(numbers, condensed, cutoff=4.5, far=12.0, title="", width=800, height=700, dpi=100):
    """The figure of the map; the caller saves or inspects it."""
    n = len(numbers)
    font = max(7.0, min(12.0, height / 70))  # points
    em = font * dpi / 72  # pixels
    left, bottom, top = 5 * em, 4 * em, 2.6 * em
    right = 12 * em
    side = min(width - left - right, height - bottom - top)
    if side < 20:
        raise ValueError("an image of %d x %d pixels is too small for a map" % (width, height))
    bottom += (height - bottom - top - side) / 2  # centred in the height left
    factor = max(1, -(-CELL_PIXELS * n // int(side)))
    cells = block_minimum(condensed, n, factor)

    plt.rcParams.update({"font.size": font})
    figure = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    axes = figure.add_axes((left / width, bottom / height, side / width, side / height))
    colours = plt.get_cmap(COLOUR_MAP).with_extremes(under=CONTACT_COLOUR, over=FAR_COLOUR)
    norm = Normalize(vmin=cutoff, vmax=far)
    extent = (-0.5, factor * len(cells) - 0.5, -0.5, factor * len(cells) - 0.5)
    image = axes.imshow(cells, cmap=colours, norm=norm, origin="lower",
                        interpolation="nearest", extent=extent, aspect="auto")
    axes.set_xlim(-0.5, n - 0.5)
    axes.set_ylim(-0.5, n - 0.5)

    line = 0.8 * 72 / dpi  # points: one thin pixel-wide line
    for index in chain_breaks(numbers):
        axes.axvline(index - 0.5, color=BREAK_COLOUR, linewidth=line)
        axes.axhline(index - 0.5, color=BREAK_COLOUR, linewidth=line)
    digits = max(len(str(numbers.min())), len(str(numbers.max())))
    ticks = residue_ticks(numbers, side / n, (digits + 1.5) * 0.62 * em)
    labels = [str(numbers[t]) for t in ticks]
    axes.set_xticks(ticks, labels)
    axes.set_yticks(ticks, labels)
    axes.set_xlabel("residue")
    axes.set_ylabel("residue")
    axes.set_title(title or "minimum heavy-atom distance between residues", fontsize=font * 1.1)

    # The colour bar: the scale from the cutoff to far, with the contact
    # colour below it and the far colour above it as end triangles.
    extend = 3 * em
    bar_length = side - 2 * extend
    bar = figure.add_axes(((left + side + 1.6 * em) / width, (bottom + extend) / height,
                           1.1 * em / width, bar_length / height))
    colour_bar = figure.colorbar(image, cax=bar, extend="both",
                                 extendfrac=extend / bar_length)
    colour_bar.set_ticks(scale_ticks(cutoff, far, bar_length / (far - cutoff), 1.6 * em),
                         labels=None)
    colour_bar.ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    # Name the end triangles just beyond the cutoff's and far's tick labels,
    # then put the bar's label beyond the widest of all these.
    figure.draw_without_rendering()  # places the tick labels
    renderer = figure.canvas.get_renderer()
    ticks = [t for t in bar.get_yticklabels() if t.get_text()]
    low, high = (t.get_window_extent(renderer) for t in (ticks[0], ticks[-1]))
    to_bar = bar.transAxes.inverted()
    for text, (x, y), align, style in (
            ("contact", (low.x0, low.y0 - 0.15 * em), "top",
             {"color": CONTACT_COLOUR, "fontweight": "bold"}),
            ("farther", (high.x0, high.y1 + 0.15 * em), "bottom", {})):
        bar.text(*to_bar.transform((x, y)), text, transform=bar.transAxes,
                 va=align, ha="left", **style)
    bar.set_ylabel("minimum distance (\u00c5)")
    widest = max(t.get_window_extent(renderer).x1 for t in bar.texts + ticks)
    bar_box = bar.get_window_extent(renderer)
    bar.yaxis.set_label_coords((widest - bar_box.x0 + 0.5 * em) / bar_box.width, 0.5)
    return Map(figure, axes, bar, factor)


def main():
    parser = argparse.ArgumentParser(
        prog=os.path.basename(sys.argv[0]),
        description=__doc__.split("\n\n")[0],
        epilog="Example: vontral-map 1ubi.pdb 1ubi.png --title 'Ubiquitin (PDB 1UBI)'")
    parser.add_argument("input", help="structure file or vontral's report, - for standard input")
    parser.add_argument("output", help="PNG file to write")
    parser.add_argument("--cutoff", type=float, default=4.5,
                        help="contact cutoff in \u00c5: closer pairs are drawn red (default 4.5)")
    parser.add_argument("--max", type=float, default=12.0, dest="far",
                        help="top of the colour scale in \u00c5; farther pairs are grey (default 12)")
    parser.add_argument("--model", type=int, default=1,
                        help="model of a structure file to draw, 0 for every model one after"
                             " the other (default 1)")
    parser.add_argument("--title", default="", help="title above the map")
    parser.add_argument("--width", type=int, default=800, help="width in pixels (default 800)")
    parser.add_argument("--height", type=int, default=700, help="height in pixels (default 700)")
    args = parser.parse_args()
    if not 0 <= args.cutoff < args.far:
        parser.error("--cutoff must be at least 0 and below --max")
    if args.model < 0:
        parser.error("--model must be a model number, or 0 for every model")
    try:
        numbers, condensed = load(args.input, args.model)
        result = draw(numbers, condensed, args.cutoff, args.far, args.title,
                      args.width, args.height)
        result.figure.savefig(args.output, format="png")
    except (OSError, ValueError) as err:
        sys.exit("ERROR: %s" % err)


if __name__ == "__main__":
    main()
