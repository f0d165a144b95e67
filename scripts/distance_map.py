#!/usr/bin/python3
"""Draw vontral's output as a residue distance map (a PNG heat map).

    vontral 1ubi.pdb | scripts/distance_map.py - 1ubi.png
    scripts/distance_map.py 1ubi.distances 1ubi.png --cutoff 4.5 --title 1UBI

Residues are placed in the order vontral reports them (file order), so
repeated residue numbers (several chains or models) each get their own row;
tick labels show the residue numbers.  The colour is the minimum heavy-atom
distance; the line on the colour bar marks the contact cutoff, and pairs
below it are outlined on the map.  Needs Debian's python3-matplotlib.
"""

import argparse
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def read_pairs(stream):
    """Residue numbers in report order and the full distance matrix."""
    values = np.array(stream.read().split(), dtype=np.float64)
    if values.size == 0 or values.size % 3:
        raise ValueError("expected lines of 'residue residue distance', at least one")
    pairs = values.reshape(-1, 3)
    # n residues give n(n-1)/2 lines, residue 0 against 1..n-1 first.
    n = (1 + math.isqrt(1 + 8 * len(pairs))) // 2
    if n * (n - 1) // 2 != len(pairs):
        raise ValueError("%d lines is not the report of a whole structure" % len(pairs))
    numbers = np.concatenate(([pairs[0, 0]], pairs[: n - 1, 1])).astype(np.int64)
    matrix = np.zeros((n, n), dtype=np.float32)
    upper = np.triu_indices(n, k=1)
    matrix[upper] = pairs[:, 2]
    matrix.T[upper] = pairs[:, 2]
    return numbers, matrix


def draw(numbers, matrix, out, cutoff, title, width, height, dpi):
    fig, ax = plt.subplots(figsize=(width / dpi, height / dpi), dpi=dpi)
    vmax = float(np.percentile(matrix, 99)) or 1.0
    image = ax.imshow(matrix, cmap="viridis_r", vmin=0, vmax=vmax, origin="lower",
                      interpolation="nearest")
    if cutoff > 0:
        ax.contour(matrix < cutoff, levels=[0.5], colors="white", linewidths=0.4)
    n = len(numbers)
    ticks = np.unique(np.linspace(0, n - 1, min(n, 8)).round().astype(int))
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_ticks(ticks)
        axis.set_ticklabels([str(numbers[t]) for t in ticks])
    ax.set_xlabel("residue")
    ax.set_ylabel("residue")
    ax.set_title(title or "minimum heavy-atom distance between residues")
    bar = fig.colorbar(image, ax=ax)
    bar.set_label("minimum distance (\u00c5)")
    if 0 < cutoff < vmax:
        bar.ax.axhline(cutoff, color="red", linewidth=2)
        bar.ax.text(1.6, cutoff, "%g \u00c5 contact" % cutoff, transform=bar.ax.get_yaxis_transform(),
                    va="center", ha="left", color="red", fontsize=8, rotation=90)
    fig.savefig(out, format="png", dpi=dpi)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="vontral's output, or - for standard input")
    parser.add_argument("output", help="PNG file to write")
    parser.add_argument("--cutoff", type=float, default=4.5,
                        help="contact cutoff in \u00c5, marked on the colour bar (default 4.5)")
    parser.add_argument("--title", default="", help="title above the map")
    parser.add_argument("--width", type=int, default=800, help="width in pixels (default 800)")
    parser.add_argument("--height", type=int, default=700, help="height in pixels (default 700)")
    args = parser.parse_args()
    try:
        if args.input == "-":
            numbers, matrix = read_pairs(sys.stdin)
        else:
            with open(args.input) as stream:
                numbers, matrix = read_pairs(stream)
    except (OSError, ValueError) as err:
        sys.exit("ERROR: %s" % err)
    draw(numbers, matrix, args.output, args.cutoff, args.title, args.width, args.height, 100)


if __name__ == "__main__":
    main()
