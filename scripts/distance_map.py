#!/usr/bin/python3
"""Draw the residue distance map of a structure: PNG, SVG or PDF, or an
interactive HTML page.

    vontral-map 1ubi.pdb 1ubi.png
    vontral --by-chain 1ubi.pdb | vontral-map - 1ubi.svg --cutoff 4.5 --title 1UBI
    vontral-map big.cif --html big.html
    vontral-map --diff apo.pdb holo.pdb change.png --html change.html

The input is a structure file, or a report of vontral's (a file, or - for
standard input): the whole report, with plain residue numbers or with
--by-chain labels (CHAIN:NUMBER[ICODE]), or a --cutoff report, drawn as the
contacts it lists on a blank map.  A structure is read with --by-chain, with
the vontral Python module when it is installed, otherwise by running the
vontral program, so that the map knows its chains.  Residues are placed in
the order they are read.  A line across the map marks where a chain ends
(a change of chain, or a residue number that does not go up); a gap in the
numbering within a chain is a lighter dashed line.  The colour is the
minimum heavy-atom distance, on a perceptually uniform scale from the
contact cutoff to --max; contacts (pairs closer than the cutoff) are red and
farther pairs light grey.  Where there are more residues than pixels, each
cell shows the smallest distance of the residue pairs it covers, so no
contact is lost.  Needs Debian's python3-matplotlib.

With --diff A B the map is the difference of two states, B less A: the
change of the minimum distance of two structures, or of the fraction of
frames in contact of two ensembles (--model 0), residues matched by label.
"""

import argparse
import base64
import heapq
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import warnings
from collections import namedtuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import Normalize  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

try:
    import vontral  # the Python module of the same reader, when installed
except ImportError:
    vontral = None

CONTACT_COLOUR = "#e8112d"
FAR_COLOUR = "#e6e6e6"
BLANK_COLOUR = "#ffffff"  # pairs a --cutoff report does not list
CHAIN_COLOUR = "#1a1a1a"
GAP_COLOUR = "#8c8c8c"
COLOUR_MAP = "viridis"
CELL_PIXELS = 2  # smallest cell side, so that a single contact stays visible
BLOCK_BYTES = 1 << 23  # report text parsed at a time
FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
NOT_A_REPORT = "expected lines of 'residue residue distance'"
# Up to EXACT_RESIDUES residues a map holds the distance of every pair (4
# bytes each: 5,000 residues are 12.5 million pairs, 50 MB) and its page one
# byte a pair.  A larger map is reduced while its pairs are read to a Grid of
# at most GRID_CELLS cells a side, so that its memory follows the picture's
# pixels, not the residues squared.
EXACT_RESIDUES = 5000
GRID_CELLS = 2048
# A whole report of more than EXACT_RESIDUES residues is reduced as it is
# read; its first LIST_KEEP lines are also kept, for the report that turns
# out to be a list of pairs (a --cutoff report) before that line.
LIST_KEEP = 1 << 23


def grid_step(n):
    """The residues a side of a Grid's cell for a map of n residues."""
    return max(1, -(-n // GRID_CELLS))


class Grid:
    """A map reduced to cells of step x step residues while its pairs are
    read: each cell holds the smallest key of the residue pairs it covers
    and that pair (the first of them in the order they were added, where
    several tie).  For a distance map the key is the distance: the minimum,
    so that a contact is never hidden by the farther pairs around it.  A
    cell that no pair was added to holds inf."""

    def __init__(self, n, step):
        self.n, self.step = n, step
        self.size = -(-n // step)
        self.key = np.full((self.size, self.size), np.inf)
        self.value = None  # the cells' values where they differ from the keys
        self.first = np.full((self.size, self.size), -1, dtype=np.int32)
        self.second = np.full((self.size, self.size), -1, dtype=np.int32)

    def add(self, i, j, key, value=None, chunk=1 << 20):
        """Pairs of residues i and j (arrays of positions), each with its key
        and, where given, the value a cell shows when it is that pair's."""
        if value is not None and self.value is None:
            self.value = np.zeros((self.size, self.size))
        for start in range(0, len(key), chunk):
            part = slice(start, start + chunk)
            a = np.asarray(i[part], dtype=np.int64)
            b = np.asarray(j[part], dtype=np.int64)
            a, b = np.minimum(a, b), np.maximum(a, b)
            k = np.asarray(key[part], dtype=np.float64)
            if not len(k):
                continue
            cell = (a // self.step) * self.size + b // self.step
            order = np.lexsort((k, cell))  # by cell, then key, then as added
            cell = cell[order]
            head = np.flatnonzero(np.concatenate(([True], cell[1:] != cell[:-1])))
            cell, best = cell[head], order[head]
            keys = self.key.reshape(-1)
            better = k[best] < keys[cell]
            cell, best = cell[better], best[better]
            keys[cell] = k[best]
            self.first.reshape(-1)[cell] = a[best]
            self.second.reshape(-1)[cell] = b[best]
            if value is not None:
                self.value.reshape(-1)[cell] = np.asarray(value[part], dtype=np.float64)[best]

    def cells(self, of="key"):
        """The cells as a square symmetric array: the keys, or the values."""
        upper = self.key if of == "key" or self.value is None else self.value
        square = np.where(np.isinf(self.key), np.nan if of != "key" else np.inf, upper)
        lower = np.tril_indices(self.size, -1)
        square[lower] = square.T[lower]
        return square

    def reduced(self, factor, of="key"):
        """The cells merged factor x factor: each the one of smallest key."""
        cells = self.cells("key")
        if factor == 1:
            return cells if of == "key" else self.cells(of)
        blocks = -(-self.size // factor)
        pad = blocks * factor - self.size
        keys = np.pad(cells, ((0, pad), (0, pad)), constant_values=np.inf)
        keys = keys.reshape(blocks, factor, blocks, factor).transpose(0, 2, 1, 3)
        keys = keys.reshape(blocks, blocks, factor * factor)
        best = np.argmin(keys, axis=2)
        if of == "key":
            return np.take_along_axis(keys, best[..., None], axis=2)[..., 0]
        values = np.pad(self.cells(of), ((0, pad), (0, pad)), constant_values=np.nan)
        values = values.reshape(blocks, factor, blocks, factor).transpose(0, 2, 1, 3)
        values = values.reshape(blocks, blocks, factor * factor)
        return np.take_along_axis(values, best[..., None], axis=2)[..., 0]


class Restart(Exception):
    """A whole report of more residues than EXACT_RESIDUES, stopped at its
    second residue's first line: its residues' names, in order."""

    def __init__(self, names, labelled):
        super().__init__("a whole report of %d residues" % len(names))
        self.names, self.labelled = names, labelled


# Residues in the order they are read: numbers (int64), chain identifiers
# and insertion codes (lists of str; chains is None when the input does not
# name them, as a plain report does not).
Residues = namedtuple("Residues", "numbers chains icodes")
# What is drawn: the residues; the distance of each pair in condensed order
# (residue 0 against 1..n-1, then 1 against 2..n-1, ...) as float32, +inf
# for a pair a --cutoff report does not list; whether the input was such a
# list; and the pairs closer than exact_below, exactly as the report prints
# them: their condensed indices (sorted) and distances in micro-angstroms.
# A map of more than EXACT_RESIDUES residues has a Grid instead (condensed
# None, no exact pairs).
Report = namedtuple("Report", "residues condensed listed exact_pairs exact_micro details grid",
                    defaults=(None, None))
NO_PAIRS = np.zeros(0, dtype=np.int64)
# What the page's readout tells of a structure file besides the distances:
# each residue's name (a list of str), and for the pairs closer than
# exact_below, their condensed indices (sorted) and the closest atoms of
# each, as indices (int64 arrays first, second: the atom of the residue
# earlier in the map, then the other) into atoms, a list of NAME:SERIAL.
Details = namedtuple("Details", "names pairs first second atoms")


def micro(distances):
    """Distances as integer micro-angstroms: a report's %f value exactly."""
    return np.rint(np.asarray(distances, dtype=np.float64) * 1e6).astype(np.int64)


def residue_label(residues, index):
    number = str(int(residues.numbers[index])) + residues.icodes[index]
    if residues.chains is None:
        return number
    return "%s:%s" % (residues.chains[index], number)


LABEL = re.compile(r"(.*):(-?[0-9]+)(.*)")


def decoded(name):
    """A name from a report: UTF-8 (as the module reads it), else Latin-1."""
    try:
        return name.decode("utf-8")
    except UnicodeDecodeError:
        return name.decode("latin-1")


def residues_from_names(names, labelled):
    """Residues from the names a report gives them."""
    if not labelled:
        return Residues(np.asarray(names, dtype=np.int64), None, [""] * len(names))
    chains, numbers, icodes = [], [], []
    for name in names:
        match = LABEL.fullmatch(decoded(name))
        if not match:
            raise ValueError("%r is not a residue label CHAIN:NUMBER[ICODE]" % decoded(name))
        chains.append(match.group(1))
        numbers.append(int(match.group(2)))
        icodes.append(match.group(3))
    return Residues(np.array(numbers, dtype=np.int64), chains, icodes)


def parse_block(text, labelled):
    """The left names, right names and distances (float64) of whole lines."""
    lines = text.count(b"\n") + (not text.endswith(b"\n"))
    if labelled:
        fields = text.split()
        if len(fields) != 3 * lines:
            raise ValueError(NOT_A_REPORT)
        try:
            distances = np.array(fields[2::3]).astype(np.float64)
        except ValueError:
            raise ValueError(NOT_A_REPORT) from None
        return np.array(fields[0::3]), np.array(fields[1::3]), distances
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a malformed field stops the parse
        try:
            values = np.fromstring(text, dtype=np.float64, sep=" ")
        except (DeprecationWarning, ValueError):
            raise ValueError(NOT_A_REPORT) from None
    if values.size != 3 * lines:
        raise ValueError(NOT_A_REPORT)
    rows = values.reshape(-1, 3)
    if not np.array_equal(rows[:, :2], np.rint(rows[:, :2])):
        raise ValueError(NOT_A_REPORT)
    return rows[:, 0], rows[:, 1], rows[:, 2]


class Triangle:
    """Where line k of a whole report of n residues stands: rows i, columns j."""

    def __init__(self, n):
        self.n = n
        self.total = n * (n - 1) // 2
        rows = np.arange(n, dtype=np.int64)
        self.starts = rows * n - rows * (rows + 1) // 2  # first line of each row

    def rows_columns(self, lines):
        i = np.searchsorted(self.starts, lines, side="right") - 1
        return i, lines - self.starts[i] + i + 1


def read_report(stream, exact_below=0.0, restart=False):
    """A report of vontral's, whole or listing the pairs below a cutoff.

    It is parsed in blocks of whole lines, so memory stays near the size of
    the result.  While the lines are those of a whole report (residue 0
    against every other residue, then residue 1 against the residues after
    it, ...), residues are told apart by their place, so chains numbered
    alike need no labels.  At the first line that is not, the report is
    taken for a list of pairs, and residues are told apart by their names.
    The distances below exact_below are also kept exactly (Report).  A whole
    report of more than EXACT_RESIDUES residues is reduced to a Grid as it
    is read, or with restart, stopped at its second residue's first line
    (Restart, with the residues' names).
    """
    labelled = None
    first = None
    first_row = []  # right-hand names of residue 0's lines
    first_distances = []  # and their distances (float64)
    triangle = None  # set once residue 0's lines end
    grid = None  # set then, for a whole report of many residues
    distances = []  # float32 blocks of a whole report (None: no longer kept)
    exact_lines, exact_micro = [], []
    listed = None  # the lines so far, once the report is a list of pairs
    lines = 0
    tail = b""
    while True:
        block = stream.read(BLOCK_BYTES)
        text = tail + block
        end = text.rfind(b"\n") + 1 if block else len(text)
        text, tail = text[:end], text[end:]
        if text.strip():
            if labelled is None:
                labelled = b":" in text.split(None, 1)[0]
            left, right, d = parse_block(text, labelled)
            if grid is None:
                near = np.flatnonzero(d < exact_below)
                exact_lines.append(near + lines)
                exact_micro.append(micro(d[near]))
            start = 0
            if listed is None and triangle is None:
                if first is None:
                    first = left[0]
                other = np.flatnonzero(left != first)
                start = other[0] if other.size else len(left)
                first_row.append(right[:start])
                first_distances.append(d[:start])
                distances.append(d[:start].astype(np.float32))
                if other.size:
                    triangle = Triangle(1 + sum(map(len, first_row)))
                    names = np.concatenate([[first]] + first_row)
                    if triangle.n > EXACT_RESIDUES:
                        if restart:
                            raise Restart(names, labelled)
                        grid = Grid(triangle.n, grid_step(triangle.n))
                        row = np.concatenate(first_distances)
                        grid.add(np.zeros(len(row), dtype=np.int64), np.arange(1, triangle.n),
                                 row)
            if listed is None and triangle is not None and start < len(left):
                at = np.arange(lines + start, lines + len(left), dtype=np.int64)
                inside = at < triangle.total
                i, j = triangle.rows_columns(np.where(inside, at, 0))
                fits = (inside & (left[start:] == names[i]) & (right[start:] == names[j]))
                wrong = np.flatnonzero(~fits)
                stop = start + (wrong[0] if wrong.size else len(fits))
                if grid is not None:
                    grid.add(i[:stop - start], j[:stop - start], d[start:stop])
                    if distances is not None and lines + stop > LIST_KEEP:
                        distances = None
                if distances is not None:
                    distances.append(d[start:stop].astype(np.float32))
                if wrong.size:
                    if distances is None:
                        raise ValueError(
                            "the report lists every pair of its first %d residues' lines, as a "
                            "whole report does, and then not: a list of pairs that long cannot "
                            "be told from a whole report; draw it with a smaller cutoff or "
                            "from the structure file" % i[stop - start])
                    listed = list_so_far(first, first_row, triangle, distances, lines + stop)
                    grid = None
                start = stop
            if listed is not None and start < len(left):
                listed.append((left[start:], right[start:], d[start:].astype(np.float32)))
            lines += len(left)
        if not block:
            break
    if lines == 0:
        raise ValueError("the report is empty: a structure of one residue has no pairs")
    exact_lines = np.concatenate(exact_lines)
    exact_micro = np.concatenate(exact_micro)
    if listed is None:
        if triangle is None:  # only residue 0's lines
            names = np.concatenate([[first]] + first_row)
        complete = triangle is None and lines == 1 or triangle is not None and \
            lines == triangle.total
        if grid is not None:  # a whole report of many residues, or its first lines
            residues = residues_from_names(names, labelled)
            return Report(residues, None, not complete, NO_PAIRS, NO_PAIRS, grid=grid)
        if complete:
            residues = residues_from_names(names, labelled)
            return Report(residues, np.concatenate(distances), False, exact_lines, exact_micro)
        listed = list_so_far(first, first_row, triangle, distances, lines)
    return pairs_report(listed, labelled, exact_lines, exact_micro)


def read_listing(stream, names, labelled, grid):
    """Adds to grid the pairs of a report that lists some pairs of the
    residues of these names (each once), in any order."""
    if len(np.unique(names)) != len(names):
        raise ValueError(
            "the residues' labels name some residues twice (every model of an ensemble): "
            "a map of more than %d of them is drawn with the vontral Python module, or "
            "one model at a time (--model N)" % EXACT_RESIDUES)
    sorter = np.argsort(names, kind="stable")
    tail = b""
    while True:
        block = stream.read(BLOCK_BYTES)
        text = tail + block
        end = text.rfind(b"\n") + 1 if block else len(text)
        text, tail = text[:end], text[end:]
        if text.strip():
            left, right, d = parse_block(text, labelled)
            ends = []
            for side in (left, right):
                at = np.minimum(np.searchsorted(names, side, sorter=sorter), len(names) - 1)
                place = sorter[at]
                if not np.array_equal(names[place], side):
                    raise ValueError("the report names a residue that is not in the structure")
                ends.append(place)
            grid.add(ends[0], ends[1], d)
        if not block:
            break


def list_so_far(first, first_row, triangle, distances, lines):
    """The first lines of a report read as a whole one, as a list of pairs."""
    names = np.concatenate([[first]] + first_row)
    if triangle is None:  # every line so far is residue 0's
        triangle = Triangle(len(names))
    i, j = triangle.rows_columns(np.arange(lines, dtype=np.int64))
    return [(names[i], names[j], np.concatenate(distances)[:lines])]


def pairs_report(listed, labelled, exact_lines, exact_micro):
    """The map of a report that lists some pairs: the residues are those its
    lines name, put back in the order of the structure."""
    left = np.concatenate([part[0] for part in listed])
    right = np.concatenate([part[1] for part in listed])
    d = np.concatenate([part[2] for part in listed])
    names, ids = np.unique(np.concatenate((left, right)), return_inverse=True)
    residues = residues_from_names(names, labelled)
    a, b = ids[:len(left)], ids[len(left):]
    order = structure_order(a, b, residues)
    place = np.empty_like(order)
    place[order] = np.arange(len(order))
    i, j = place[a], place[b]
    picked = Residues(residues.numbers[order],
                      None if residues.chains is None else [residues.chains[k] for k in order],
                      [residues.icodes[k] for k in order])
    if len(order) > EXACT_RESIDUES:
        grid = Grid(len(order), grid_step(len(order)))
        grid.add(i, j, d)
        return Report(picked, None, True, NO_PAIRS, NO_PAIRS, grid=grid)
    triangle = Triangle(len(order))
    pair = triangle.starts[i] + (j - i - 1)
    condensed = np.full(triangle.total, np.inf, dtype=np.float32)
    condensed[pair] = d
    exact = np.argsort(pair[exact_lines], kind="stable")
    return Report(picked, condensed, True, pair[exact_lines][exact], exact_micro[exact])


def structure_order(a, b, residues):
    """The order of the residues of the listed pairs (a[k], b[k]).

    The lines of a report come residue by residue, and each residue's
    partners in order, so: the left residues follow each other, each before
    its first partner, and each partner before the next.  Among the
    residues these leave free (say the last of a chain, named only as a
    partner), the first in chain order, then number, goes first.  A name
    that must stand for two residues (chains or models numbered alike)
    leaves no order at all.
    """
    ambiguous = ValueError(
        "the pairs name a residue twice or out of order: residues of chains or models "
        "numbered alike cannot be told apart in a list of pairs; make it with "
        "vontral --by-chain and --model, or draw the structure file")
    n = len(residues.numbers)
    if np.any(a == b):
        raise ambiguous
    run = np.flatnonzero(np.diff(a)) + 1  # each residue's lines as the left one
    starts = np.concatenate(([0], run))
    if len(np.unique(a[starts])) != len(starts):
        raise ambiguous
    edges = [a[starts[1:] - 1], a[starts[1:]], a[starts], b[starts]]
    follows = np.ones(len(a), dtype=bool)
    follows[starts] = False  # b[k - 1] comes before b[k] within a residue's lines
    follows = np.flatnonzero(follows)
    edges += [b[follows - 1], b[follows]]
    source = np.concatenate(edges[0::2])
    target = np.concatenate(edges[1::2])
    indegree = np.bincount(target, minlength=n)
    after = [[] for _ in range(n)]
    for s, t in zip(source.tolist(), target.tolist()):
        after[s].append(t)
    chain_rank = {}
    seen = np.full(n, len(a), dtype=np.int64)  # first line naming each residue
    np.minimum.at(seen, a, np.arange(len(a)))
    np.minimum.at(seen, b, np.arange(len(a)))
    if residues.chains is not None:
        for k in np.argsort(seen, kind="stable"):
            chain_rank.setdefault(residues.chains[k], len(chain_rank))

    def key(k):
        chain = chain_rank[residues.chains[k]] if residues.chains is not None else 0
        return (chain, int(residues.numbers[k]), residues.icodes[k], int(seen[k]), k)

    ready = [key(k) for k in range(n) if indegree[k] == 0]
    heapq.heapify(ready)
    order = []
    while ready:
        k = heapq.heappop(ready)[-1]
        order.append(k)
        for t in after[k]:
            indegree[t] -= 1
            if indegree[t] == 0:
                heapq.heappush(ready, key(t))
    if len(order) != n:
        raise ambiguous
    return np.array(order, dtype=np.int64)


def looks_like_report(path):
    """Whether the file starts with a report line rather than a record."""
    with open(path, "rb") as stream:
        line = stream.readline(4096).split()
    if len(line) != 3:
        return False
    try:
        float(line[2])
    except ValueError:
        return False
    return all(re.fullmatch(rb"-?[0-9]+|.*:-?[0-9]+.*", name) for name in line[:2])


def structure_report(residues, distances, exact_below):
    distances = np.asarray(distances)
    exact = np.flatnonzero(distances < exact_below)
    return Report(residues, distances.astype(np.float32), False, exact, micro(distances[exact]))


def load(source, model=1, exact_below=0.0, details=False, far=12.0):
    """The Report of a structure file, or of a report of vontral's.

    A structure file is read with --by-chain for one model (a file without
    MODEL records is model 1), so that an NMR ensemble does not draw model
    against model; model 0 reads every model, one after the other, as
    vontral's report does.  With details, a structure file's Report also
    has its Details (a report has none).  A structure of more than
    EXACT_RESIDUES residues is read as its pairs closer than far, into a
    Grid: the farther pairs are drawn as farther than far.
    """
    if source == "-":
        return read_report(sys.stdin.buffer, exact_below)
    if looks_like_report(source):
        with open(source, "rb") as stream:
            return read_report(stream, exact_below)
    if vontral is not None:
        structure = vontral.read(source, model=model, by_chain=True)
        if len(structure) < 2:
            raise ValueError("%s has fewer than two residues" % source)
        residues = Residues(np.asarray(structure.residue_numbers, dtype=np.int64),
                            [str(c) for c in structure.chain_ids],
                            [str(c) for c in structure.insertion_codes])
        if len(structure) > EXACT_RESIDUES:
            return structure_grid(structure, residues, far, details)
        report = structure_report(residues, vontral.pair_distances(structure), exact_below)
        if details and exact_below > 0:
            below = exact_limit(report, exact_below) / 1e6 + 1e-6  # the pairs the page keeps
            report = report._replace(details=module_details(structure, below))
        return report
    command = ["vontral", "--by-chain"] + (["--model", str(model)] if model else [])
    try:
        run = subprocess.Popen(command + ["--", source], stdout=subprocess.PIPE)
    except FileNotFoundError:
        raise ValueError("reading a structure needs the vontral program on PATH"
                         " or its Python module") from None
    large = None
    with run:
        try:
            result = read_report(run.stdout, exact_below, restart=True)
        except Restart as restart:
            run.kill()  # the whole report of so many residues is read as a list
            large = restart
        except ValueError:
            result = None
        run.stdout.close()
    if large is not None:
        return program_grid(command, source, large, far)
    if run.returncode != 0:
        raise ValueError("vontral could not read %s" % source)
    if result is None:
        raise ValueError("%s has fewer than two residues" % source)
    if details and exact_below > 0:
        below = exact_limit(result, exact_below) / 1e6 + 1e-6  # the pairs the page keeps
        result = result._replace(details=program_details(source, model, below,
                                                         result.residues))
    return result


def structure_grid(structure, residues, far, details):
    """The Grid of a Structure of many residues: its pairs closer than far,
    as the module finds them (memory follows their number, about a hundred a
    residue in a protein, not the residues squared)."""
    grid = Grid(len(structure), grid_step(len(structure)))
    i, j, d = vontral.contacts(structure, far)
    grid.add(i, j, d)
    del i, j, d
    names = Details([str(name) for name in structure.residue_names], NO_PAIRS, NO_PAIRS,
                    NO_PAIRS, []) if details else None
    return Report(residues, None, False, NO_PAIRS, NO_PAIRS, names, grid)


def program_grid(command, source, restart, far):
    """The Grid of a structure file of many residues through the program:
    its --cutoff far report read as it comes, on the residues of the whole
    report's first lines."""
    run = subprocess.Popen(command + ["--cutoff", repr(far), "--", source],
                           stdout=subprocess.PIPE)
    grid = Grid(len(restart.names), grid_step(len(restart.names)))
    with run:
        try:
            read_listing(run.stdout, restart.names, restart.labelled, grid)
        except ValueError:
            run.kill()
            raise
        run.stdout.close()
    if run.returncode != 0:
        raise ValueError("vontral could not read %s" % source)
    residues = residues_from_names(restart.names, restart.labelled)
    return Report(residues, None, False, NO_PAIRS, NO_PAIRS, grid=grid)


def condensed_index(i, j, n):
    return i * n - i * (i + 1) // 2 + (j - i - 1)


def module_details(structure, below):
    n = len(structure)
    i, j, _, first, second = vontral.contacts(structure, below, closest_atoms=True)
    atoms = ["%s:%d" % pair for pair in zip(structure.atom_names.tolist(),
                                            structure.serials.tolist())]
    pairs = condensed_index(np.asarray(i, np.int64), np.asarray(j, np.int64), n)
    order = np.argsort(pairs, kind="stable")
    return Details([str(name) for name in structure.residue_names], pairs[order],
                   np.asarray(first, np.int64)[order], np.asarray(second, np.int64)[order],
                   atoms)


def program_details(source, model, below, residues):
    """The Details of a structure file from a second run of vontral, its
    pairs closer than below with the residues' names and closest atoms;
    None where the map's labels do not name each residue once (every
    model of an ensemble)."""
    labels = [residue_label(residues, k) for k in range(len(residues.numbers))]
    place = {label: k for k, label in enumerate(labels)}
    if len(place) != len(labels):
        return None
    command = ["vontral", "--by-chain", "--residue-names", "--closest-atoms",
               "--cutoff", repr(below)] + (["--model", str(model)] if model else [])
    run = subprocess.run(command + ["--", source], stdout=subprocess.PIPE)
    fields = np.array(run.stdout.split())
    if run.returncode != 0 or len(fields) % 5:
        return None
    rows = fields.reshape(-1, 5)
    # Each distinct label once: its residue (the label less its name) and name.
    named, index = np.unique(rows[:, :2], return_inverse=True)
    names = [""] * len(labels)
    residue_of = np.empty(len(named), dtype=np.int64)
    for u, label in enumerate(named.tolist()):
        residue, _, name = decoded(label).rpartition(":")
        if residue not in place:
            return None
        residue_of[u] = place[residue]
        names[place[residue]] = name
    ends = residue_of[index.reshape(-1, 2)]
    atom_labels, atom_index = np.unique(rows[:, 3:], return_inverse=True)
    atom_index = atom_index.reshape(-1, 2)
    atoms = [decoded(atom) for atom in atom_labels.tolist()]
    pairs = condensed_index(ends[:, 0], ends[:, 1], len(labels))
    order = np.argsort(pairs, kind="stable")
    return Details(names, pairs[order], atom_index[order, 0], atom_index[order, 1], atoms)


# --- chains and ticks --------------------------------------------------------

Chain = namedtuple("Chain", "start stop name")


def chains_and_gaps(residues):
    """The chains, in the order of the residues, and the gaps in numbering.

    A chain ends where the chain identifier changes or the residue number
    does not go up (the next chain or model of a report that names no
    chains); within a chain, a number more than one above the one before is
    a gap: the index of the residue after it.
    """
    numbers = residues.numbers
    step = np.diff(numbers)
    same = (step == 0) & (np.array(residues.icodes[1:], dtype=object)
                          == np.array(residues.icodes[:-1], dtype=object))
    ends = (step < 0) | same
    if residues.chains is not None:
        chains = np.array(residues.chains, dtype=object)
        ends |= chains[1:] != chains[:-1]
    cuts = np.concatenate(([0], np.flatnonzero(ends) + 1, [len(numbers)]))
    spans = [Chain(int(a), int(b), None if residues.chains is None else residues.chains[a])
             for a, b in zip(cuts[:-1], cuts[1:])]
    gaps = np.flatnonzero(~ends & (step > 1)) + 1
    return spans, gaps


NICE_STEPS = (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 2500, 5000, 10000)


def residue_ticks(residues, spans, pixels_per_residue, gap, most=6):
    """Tick positions at round residue numbers within each chain: at most
    `most` a chain, at least gap pixels apart; a chain too short for a
    round number is labelled at its first residue when there is room."""
    numbers = residues.numbers
    ticks = []
    for span in spans:
        values = numbers[span.start:span.stop]
        extent = int(values.max() - values.min()) + 1
        step = next((s for s in NICE_STEPS
                     if s * pixels_per_residue >= gap and extent <= most * s), NICE_STEPS[-1])
        plain = np.array([not code for code in residues.icodes[span.start:span.stop]])
        candidates = span.start + np.flatnonzero((values % step == 0) & plain)
        added = 0
        for index in candidates.tolist():
            if not ticks or (index - ticks[-1]) * pixels_per_residue >= gap:
                ticks.append(index)
                added += 1
        if not added and (not ticks or (span.start - ticks[-1]) * pixels_per_residue >= gap):
            ticks.append(span.start)
    return ticks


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


def scale_ticks(cutoff, far, pixels_per_unit, gap):
    """The cutoff, far, and round distances between them, at least gap pixels
    from each other."""
    for step in (1, 2, 5, 10, 20, 50, 100):
        if step * pixels_per_unit >= 3.5 * gap:
            break
    inner = np.arange(np.floor(cutoff / step) + 1, np.ceil(far / step)) * step
    inner = [float(t) for t in inner if min(t - cutoff, far - t) * pixels_per_unit >= gap]
    return [cutoff] + inner + [far]


# --- the static map ----------------------------------------------------------

NAME_CHARACTERS = 16  # a longer chain name is cut, with an ellipsis, on the static map


def spread(targets, sizes, low, high, gap):
    """Centres for labels along a line, each as near its target as it can
    be: labels that would overlap (closer than gap) are set side by side as
    a group, centred on the mean of their targets and kept within low and
    high.  None where they do not fit in that length."""
    if sum(sizes) + gap * (len(sizes) - 1) > high - low:
        return None
    groups = []  # [start, length, members]
    for k in np.argsort(targets, kind="stable").tolist():
        group = [0.0, sizes[k], [k]]
        while True:
            members, offset, shift = group[2], 0.0, 0.0
            for m in members:  # the start that puts the members' centres on
                shift += targets[m] - (offset + sizes[m] / 2)  # their targets, on average
                offset += sizes[m] + gap
            group[0] = min(max(shift / len(members), low), high - group[1])
            if not groups or groups[-1][0] + groups[-1][1] + gap <= group[0]:
                break
            before = groups.pop()
            group = [0.0, before[1] + gap + group[1], before[2] + group[2]]
        groups.append(group)
    centres = [0.0] * len(sizes)
    for start, _, members in groups:
        for m in members:
            centres[m] = start + sizes[m] / 2
            start += sizes[m] + gap
    return centres


def chain_labels(spans, per_residue, sizes, low, high, gap):
    """Where each chain's name goes along an edge of the map (pixels from
    the map's corner): its centre, and whether it needs a line to its chain
    (moved off its chain's middle, or wider than the chain).  Every chain is
    named where the names fit side by side; where they do not, only those
    that fit within their own chains, as far as these leave room."""
    targets = [(span.start + span.stop) / 2 * per_residue for span in spans]
    kept = list(range(len(spans)))
    centres = spread(targets, sizes, low, high, gap)
    if centres is None:
        kept, last = [], -np.inf
        for k, span in enumerate(spans):
            if sizes[k] + gap <= (span.stop - span.start) * per_residue \
                    and targets[k] - sizes[k] / 2 >= last:
                kept.append(k)
                last = targets[k] + sizes[k] / 2 + gap
        centres = [targets[k] for k in kept]
    else:
        centres = [centres[k] for k in kept]
    return [(k, centre, abs(centre - targets[k]) > 0.5
             or sizes[k] > (spans[k].stop - spans[k].start) * per_residue)
            for k, centre in zip(kept, centres)]


def shown_name(name):
    name = name or "(blank)"
    return name if len(name) <= NAME_CHARACTERS else name[:NAME_CHARACTERS - 1] + "\u2026"

Map = namedtuple("Map", "figure axes bar factor")


def draw(report, cutoff=4.5, far=12.0, title="", width=800, height=700, dpi=100, source=""):
    """The figure of the map; the caller saves or inspects it.  Without a
    title, it says what the map shows, and of which file (source)."""
    residues = report.residues
    n = len(residues.numbers)
    font = max(7.0, min(12.0, height / 70))  # points
    em = font * dpi / 72  # pixels
    plt.rcParams.update({"font.size": font})
    figure = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    spans, gaps = chains_and_gaps(residues)
    named = residues.chains is not None
    # The chains' names, measured: along the top their widths, at the
    # right their heights (a line each) and widths.
    names = [shown_name(span.name) for span in spans] if named else []
    measure = figure.canvas.get_renderer().get_text_width_height_descent
    bold = matplotlib.font_manager.FontProperties(size=font, weight="bold")
    extents = [measure(name, bold, ismath=False)[:2] for name in names]
    name_gap = 1.2 * em if named else 0  # from the map, room for a line to the chain
    widest = max([w for w, _ in extents], default=0)
    bar_gap = max(3 * em, name_gap + widest + 1.2 * em)  # from the map to the colour bar
    left, bottom, top = 5 * em, 4 * em, 4 * em + (1.2 * em if named else 0)
    right = 10.5 * em + bar_gap
    side = min(width - left - right, height - bottom - top)
    if side < 20:
        raise ValueError("an image of %d x %d pixels is too small for a map" % (width, height))
    bottom += (height - bottom - top - side) / 2  # centred in the height left
    factor = max(1, -(-CELL_PIXELS * n // int(side)))
    difference = isinstance(report, Difference)
    if difference:
        merge = -(-factor // report.grid.step)
        factor = merge * report.grid.step
        cells = np.nan_to_num(report.grid.reduced(merge, of="value"), nan=0.0)
    elif report.grid is None:
        cells = block_minimum(report.condensed, n, factor)
    else:  # whole cells of the grid, as many as make at least the cells wanted
        merge = -(-factor // report.grid.step)
        factor = merge * report.grid.step
        cells = report.grid.reduced(merge).astype(np.float32)
        if not report.listed:  # no pair of a cell closer than far: a far cell
            cells[np.isinf(cells)] = np.float32(2 * far + 1)
    if not difference and report.listed:  # the pairs not listed: blank
        cells = np.ma.masked_where(np.isinf(cells), cells)

    axes = figure.add_axes((left / width, bottom / height, side / width, side / height))
    if difference:
        diverging = plt.get_cmap(DIFFERENCE_MAP)
        colours = diverging.with_extremes(under=diverging(0.0), over=diverging(1.0))
        norm = Normalize(vmin=-report.scale, vmax=report.scale)
    else:
        colours = plt.get_cmap(COLOUR_MAP).with_extremes(under=CONTACT_COLOUR,
                                                         over=FAR_COLOUR, bad=BLANK_COLOUR)
        norm = Normalize(vmin=cutoff, vmax=far)
    extent = (-0.5, factor * len(cells) - 0.5, -0.5, factor * len(cells) - 0.5)
    image = axes.imshow(cells, cmap=colours, norm=norm, origin="lower",
                        interpolation="nearest", extent=extent, aspect="auto")
    if difference:  # the rows and columns of residues of one state only
        alone = one_state_cells(report.only, factor, len(cells))
        if alone is not None:
            axes.imshow(alone, origin="lower", interpolation="nearest", extent=extent,
                        aspect="auto")
    axes.set_xlim(-0.5, n - 0.5)
    axes.set_ylim(-0.5, n - 0.5)

    line = 0.8 * 72 / dpi  # points: one thin pixel-wide line
    for index in gaps:
        for draw_line in (axes.axvline, axes.axhline):
            draw_line(index - 0.5, color=GAP_COLOUR, linewidth=line, linestyle=(0, (3, 2)))
    for span in spans[1:]:
        for draw_line in (axes.axvline, axes.axhline):
            draw_line(span.start - 0.5, color=CHAIN_COLOUR, linewidth=line)
    digits = max(len(str(residues.numbers.min())), len(str(residues.numbers.max())))
    ticks = residue_ticks(residues, spans, side / n, (digits + 1.5) * 0.62 * em)
    labels = [str(residues.numbers[t]) + residues.icodes[t] for t in ticks]
    axes.set_xticks(ticks, labels, parse_math=False)
    axes.set_yticks(ticks, labels, parse_math=False)
    axes.set_xlabel("residue number" + (", chain above" if named else ""))
    axes.set_ylabel("residue number" + (", chain at the right" if named else ""))
    # Each chain's name over its chain, above the map and at its right (each
    # row within the map's side, so that the two never meet at its corner); a
    # name that cannot sit over its own chain (a short chain, or too many
    # close together) is set beside the others, with a line to its chain.
    if named:
        leader = {"arrowstyle": "-", "color": GAP_COLOUR, "linewidth": line,
                  "shrinkA": 1, "shrinkB": 0}
        per_residue = side / n
        along = [w + 0.3 * em for w, _ in extents]  # with the room the text box takes
        for k, centre, moved in chain_labels(spans, per_residue, along, -3 * em,
                                             side, 0.6 * em):
            middle = (spans[k].start + spans[k].stop) / 2 - 0.5
            axes.annotate(names[k], (middle, 1), xycoords=axes.get_xaxis_transform(),
                          xytext=(centre - (middle + 0.5) * per_residue,
                                  name_gap if moved else 0.25 * em),
                          textcoords="offset pixels", ha="center", va="bottom",
                          fontweight="bold", annotation_clip=False, parse_math=False,
                          arrowprops=leader if moved else None)
        across = [h + 0.4 * em for _, h in extents]
        for k, centre, moved in chain_labels(spans, per_residue, across, 0,
                                             side, 0.1 * em):
            middle = (spans[k].start + spans[k].stop) / 2 - 0.5
            axes.annotate(names[k], (1, middle), xycoords=axes.get_yaxis_transform(),
                          xytext=(name_gap if moved else 0.35 * em,
                                  centre - (middle + 0.5) * per_residue),
                          textcoords="offset pixels", ha="left", va="center",
                          fontweight="bold", annotation_clip=False, parse_math=False,
                          arrowprops=leader if moved else None)
    if difference:
        default = difference_title(report)
    else:
        default = ("minimum distance of the pairs the report lists" if report.listed
                   else "minimum heavy-atom distance between residues")
    if source:
        one_line = "%s: %s" % (source, default)
        wide = measure(one_line, matplotlib.font_manager.FontProperties(size=font * 1.1),
                       ismath=False)[0]
        room = 2 * (left + side / 2) - em  # centred over the map
        default = one_line if wide < room else "%s\n%s" % (source, default)
    axes.set_title(title or default, fontsize=font * 1.1,
                   pad=(2.7 if named else 1.5) * em * 72 / dpi,
                   parse_math=False)  # a "$" in a title or chain name is a dollar

    # The colour bar: the scale from the cutoff to far, with the contact
    # colour below it and the far colour above it as end triangles.
    extend = 3 * em
    bar_length = side - 2 * extend
    bar = figure.add_axes(((left + side + bar_gap) / width, (bottom + extend) / height,
                           1.1 * em / width, bar_length / height))
    colour_bar = figure.colorbar(image, cax=bar, extend="both",
                                 extendfrac=extend / bar_length)
    low_end, high_end = (-report.scale, report.scale) if difference else (cutoff, far)
    colour_bar.set_ticks(scale_ticks(low_end, high_end, bar_length / (high_end - low_end),
                                     1.6 * em), labels=None)
    colour_bar.ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    # Name the end triangles just beyond the cutoff's and far's tick labels,
    # then put the bar's label beyond the widest of all these.
    figure.draw_without_rendering()  # places the tick labels
    renderer = figure.canvas.get_renderer()
    ticks = [t for t in bar.get_yticklabels() if t.get_text()]
    low, high = (t.get_window_extent(renderer) for t in (ticks[0], ticks[-1]))
    to_bar = bar.transAxes.inverted()
    if difference:
        below, above = difference_ends(report)
        ends = [(below, (low.x0, low.y0 - 0.15 * em), "top", {}),
                (above, (high.x0, high.y1 + 0.15 * em), "bottom", {})]
    else:
        ends = [("contact", (low.x0, low.y0 - 0.15 * em), "top",
                 {"color": CONTACT_COLOUR, "fontweight": "bold"}),
                ("farther", (high.x0, high.y1 + 0.15 * em), "bottom", {})]
    for text, (x, y), align, style in ends:
        bar.text(*to_bar.transform((x, y)), text, transform=bar.transAxes,
                 va=align, ha="left", **style)
    # Below the bar's lower end, what the lines and the blank cells are.
    keys = []
    if len(spans) > 1:
        keys.append((Line2D([], [], color=CHAIN_COLOUR, linewidth=1.2), "chain end"))
    if len(gaps):
        keys.append((Line2D([], [], color=GAP_COLOUR, linewidth=1.2, linestyle=(0, (3, 2))),
                     "numbering gap"))
    if difference:
        for state, colour in ((1, ONLY_A_COLOUR), (2, ONLY_B_COLOUR)):
            if np.any(report.only == state):
                keys.append((Patch(facecolor=colour, edgecolor=GAP_COLOUR, linewidth=0.8),
                             "in %s only" % report.names[state - 1]))
    elif report.listed:
        keys.append((Patch(facecolor=BLANK_COLOUR, edgecolor=GAP_COLOUR, linewidth=0.8),
                     "not listed"))
    if keys:
        figure.legend(*zip(*keys), loc="upper left", frameon=False, fontsize=font * 0.9,
                      bbox_to_anchor=((left + side + 1.5 * em) / width,
                                      (bottom - 0.3 * em) / height),
                      borderaxespad=0, borderpad=0, handlelength=1.8, labelspacing=0.3)
    bar.set_ylabel(difference_label(report) if difference else "minimum distance (\u00c5)")
    widest = max(t.get_window_extent(renderer).x1 for t in bar.texts[:2] + ticks)
    bar_box = bar.get_window_extent(renderer)
    bar.yaxis.set_label_coords((widest - bar_box.x0 + 0.5 * em) / bar_box.width, 0.5)
    figure.draw_without_rendering()  # and places the legend, for who reads the figure
    return Map(figure, axes, bar, factor)


# --- the difference map of two states ---------------------------------------

DIFFERENCE_MAP = "RdBu_r"  # diverging: blue below 0, white at 0, red above
ONLY_A_COLOUR = "#a6dba0"  # the rows and columns of residues that one state lacks
ONLY_B_COLOUR = "#c2a5cf"
# What a difference map is drawn from: the residues of both states (a's in
# its order, each of b's own after the residue before it in b); a Grid
# whose cells hold, of the pairs they cover, the difference b - a of
# largest size (so that a change is never hidden by the pairs around it that
# did not change), keyed by its negative size; which state each residue is
# in (0 both, 1 a only, 2 b only); whether the states are frames (the
# difference of the fractions of frames in contact) or two structures (of
# the minimum distances, those of --max or more taken as --max); the scale's
# end (the difference drawn at full colour); the states' names; each pair's
# values: the pair as i * n + j, sorted, and its value in a and in b.
Difference = namedtuple("Difference",
                        "residues grid only frames scale names cutoff far pairs value_a value_b")


def read_state(path, model):
    """One state: its Structure, and the coordinates of its frames (None for
    a single structure).  Model N is that model; 0 every model, as frames
    (of the same atoms)."""
    if looks_like_report(path):
        raise ValueError("--diff compares two structure files; %s is a report" % path)
    if model:
        return vontral.read(path, model=model, by_chain=True), None
    models = vontral.read_models(path, by_chain=True)
    first = models[0]
    if len(models) == 1:
        return first, None
    for other in models[1:]:
        if len(other.coordinates) != len(first.coordinates) or not np.array_equal(
                other.residue_labels(by_chain=True), first.residue_labels(by_chain=True)):
            raise ValueError("the models of %s are not frames of the same atoms: compare one "
                             "model of each (--model N)" % path)
    return first, np.stack([m.coordinates for m in models])


def union_residues(a, b):
    """The residues of both states in one order, and which state each is in."""
    labels_a = [str(label) for label in a.residue_labels(by_chain=True)]
    labels_b = [str(label) for label in b.residue_labels(by_chain=True)]
    in_a = {label: k for k, label in enumerate(labels_a)}
    in_b = set(labels_b)
    keys = [(k, 0, 0) for k in range(len(labels_a))]
    previous = -1
    for t, label in enumerate(labels_b):
        if label in in_a:
            previous = in_a[label]
        else:
            keys.append((previous, 1, t))
    order = sorted(range(len(keys)), key=keys.__getitem__)

    def column(values_a, values_b, convert):
        values_a, values_b = np.asarray(values_a), np.asarray(values_b)
        return [convert(values_a[keys[k][0]] if keys[k][1] == 0 else values_b[keys[k][2]])
                for k in order]

    residues = Residues(np.array(column(a.residue_numbers, b.residue_numbers, int),
                                 dtype=np.int64),
                        column(a.chain_ids, b.chain_ids, str),
                        column(a.insertion_codes, b.insertion_codes, str))
    only = np.array([2 if keys[k][1] else 0 if labels_a[keys[k][0]] in in_b else 1
                     for k in order], dtype=np.int8)
    labels = np.array([labels_a[keys[k][0]] if keys[k][1] == 0 else labels_b[keys[k][2]]
                       for k in order])
    return residues, only, labels


def load_difference(path_a, path_b, cutoff, far, model=1):
    """The Difference of two structure files (or ensembles, with model 0)."""
    if vontral is None:
        raise ValueError("--diff needs the vontral Python module (Debian: python3-vontral)")
    (a, frames_a), (b, frames_b) = read_state(path_a, model), read_state(path_b, model)
    frames = frames_a is not None or frames_b is not None
    residues, only, labels = union_residues(a, b)
    table, _, _ = vontral.contact_difference(a, b, cutoff if frames else far,
                                             coordinates_a=frames_a, coordinates_b=frames_b)
    sorter = np.argsort(labels)
    i, j = (sorter[np.searchsorted(labels, np.asarray(table[column]), sorter=sorter)]
            for column in ("label_i", "label_j"))
    i, j = np.minimum(i, j), np.maximum(i, j)
    if frames:
        value_a, value_b = table["fraction_a"], table["fraction_b"]
    else:
        value_a = np.minimum(table["smallest_a"], far)
        value_b = np.minimum(table["smallest_b"], far)
    change = value_b - value_a
    both = np.isfinite(change)  # not the pairs of a residue that one state lacks
    n = len(labels)
    grid = Grid(n, grid_step(n))
    grid.add(i[both], j[both], -np.abs(change[both]), change[both])
    pairs = i[both] * n + j[both]
    order = np.argsort(pairs, kind="stable")
    return Difference(residues, grid, only, frames, 1.0 if frames else (far - cutoff) / 2,
                      ("A", "B"), cutoff, far, pairs[order], np.asarray(value_a)[both][order],
                      np.asarray(value_b)[both][order])


def one_state_cells(only, factor, size):
    """The image (RGBA) of the rows and columns of cells whose residues are
    all of one state, None where there are none."""
    padded = np.zeros(size * factor, dtype=np.int8)
    padded[:len(only)] = only
    padded[len(only):] = -1  # beyond the last residue: of no cell
    blocks = padded.reshape(size, factor)
    state = np.zeros(size, dtype=np.int8)
    for s in (1, 2):
        state[np.all((blocks == s) | (blocks == -1), axis=1) & np.any(blocks == s, axis=1)] = s
    if not state.any():
        return None
    image = np.zeros((size, size, 4))
    for s, colour in ((2, ONLY_B_COLOUR), (1, ONLY_A_COLOUR)):  # a row's own over a column's
        rgba = matplotlib.colors.to_rgba(colour)
        image[:, state == s] = rgba
        image[state == s, :] = rgba
    return image


def difference_title(difference):
    if difference.frames:
        return "change of the fraction of frames in contact (< %g \u00c5)" % difference.cutoff
    return "change of the minimum heavy-atom distance"


def difference_ends(difference):
    if difference.frames:
        return "more in A", "more in B"
    return "closer in B", "farther in B"


def difference_label(difference):
    if difference.frames:
        return "fraction in contact, B \u2212 A"
    return "minimum distance, B \u2212 A (\u00c5)"


# --- the interactive map -----------------------------------------------------
#
# The page holds one byte per pair (condensed order), a code that keeps the
# classes of the picture exact and the order of the distances, so that the
# smallest code of a block is its smallest distance:
#   0..49     contacts, closer than the cutoff (50 steps up to it)
#   50..199   from the cutoff up to --max (150 steps: the colour scale)
#   200..253  from --max to the largest distance, in geometric steps
#   255       a pair the report does not list
# The pairs closer than --max (the contacts and the coloured scale, a few
# dozen a residue) are also stored exactly, as the report prints them: their
# condensed index and distance in micro-angstroms, both uint32; in a
# structure packed more densely than that, the EXACT_PER_RESIDUE closest
# pairs a residue.  Any other pair is shown as the range of its code.

#   254       (a map reduced to a grid) a cell with no pair closer than --max
#
# A map of more than EXACT_RESIDUES residues is its Grid on the page: one
# byte a cell (the upper triangle with the diagonal, row by row), the exact
# minimum of each cell closer than --max and the pair that gives it.

CONTACT_CODES, SCALE_CODES, FAR_CODES, NOT_LISTED = 50, 150, 54, 255
NOT_NEAR = 254
EXACT_PER_RESIDUE = 100  # a protein has a few dozen residues within 12 A of each


def quantise(condensed, cutoff, far, top, chunk=1 << 20):
    codes = np.empty(len(condensed), dtype=np.uint8)
    ratio = np.log(top / far) if top > far else 1.0
    for start in range(0, len(condensed), chunk):
        d = condensed[start:start + chunk].astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            code = np.where(
                d < cutoff, np.floor(d / cutoff * CONTACT_CODES) if cutoff > 0 else 0,
                np.where(d < far,
                         CONTACT_CODES + np.floor((d - cutoff) / (far - cutoff) * SCALE_CODES),
                         CONTACT_CODES + SCALE_CODES
                         + np.floor(np.log(np.maximum(d, far) / far) / ratio * FAR_CODES)))
        code = np.clip(np.nan_to_num(code, nan=0.0, posinf=0.0),
                       0, CONTACT_CODES + SCALE_CODES + FAR_CODES - 1)
        code[d < cutoff] = np.minimum(code[d < cutoff], CONTACT_CODES - 1)
        middle = (d >= cutoff) & (d < far)
        code[middle] = np.clip(code[middle], CONTACT_CODES, CONTACT_CODES + SCALE_CODES - 1)
        code[np.isinf(d)] = NOT_LISTED
        codes[start:start + chunk] = code
    return codes


def exact_limit(report, far):
    """The distance (micro-angstroms) below which the page keeps pairs
    exactly: far, or less where that leaves more than EXACT_PER_RESIDUE
    pairs a residue (it keeps the closest ones)."""
    limit = min(round(far * 1e6), (1 << 32) - 1)
    budget = EXACT_PER_RESIDUE * len(report.residues.numbers)
    if np.count_nonzero(report.exact_micro < limit) > budget:
        limit = int(np.partition(report.exact_micro, budget)[budget])
    return limit


def uint32_base64(values):
    return base64.b64encode(np.asarray(values).astype("<u4").tobytes()).decode("ascii")


def common_page_data(residues, title, listed):
    """What every page holds of its residues: their labels, chains, gaps."""
    n = len(residues.numbers)
    spans, gaps = chains_and_gaps(residues)
    return {
        "title": title,
        "n": n,
        "labels": [residue_label(residues, k) for k in range(n)],
        "numbers": residues.numbers.tolist(),
        "icodes": residues.icodes,
        "chains": [[c.start, c.stop, c.name] for c in spans],
        "named": residues.chains is not None,
        "gaps": gaps.tolist(),
        "listed": bool(listed),
    }


def grid_page_data(report, cutoff, far, title):
    """The page's data of a map reduced to a grid: a byte a cell."""
    grid = report.grid
    a, b = np.triu_indices(grid.size)
    minima = grid.key[a, b]
    finite = minima[np.isfinite(minima)]
    top = max(float(finite.max()) if finite.size else far, far)
    codes = quantise(minima, cutoff, far, top)
    if not report.listed:
        codes[np.isinf(minima)] = NOT_NEAR
    near = np.flatnonzero(minima < far)
    who = np.stack((grid.first[a[near], b[near]], grid.second[a[near], b[near]]), axis=1)
    viridis = plt.get_cmap(COLOUR_MAP)((np.arange(SCALE_CODES) + 0.5) / SCALE_CODES)
    data = dict(common_page_data(report.residues, title, report.listed), **{
        "step": grid.step, "cells": grid.size,
        "cutoff": cutoff, "far": far, "top": top, "exactBelow": far,
        "codes": [CONTACT_CODES, SCALE_CODES, FAR_CODES, NOT_LISTED, NOT_NEAR],
        "colours": {"contact": CONTACT_COLOUR, "far": FAR_COLOUR, "blank": BLANK_COLOUR,
                    "chain": CHAIN_COLOUR, "gap": GAP_COLOUR,
                    "scale": [matplotlib.colors.to_hex(c) for c in viridis]},
        "exactPairs": uint32_base64(near),
        "exactMicro": uint32_base64(np.minimum(micro(minima[near]), (1 << 32) - 1)),
        "exactWho": uint32_base64(who),
    })
    if report.details is not None:
        data["resnames"] = report.details.names
    return data, codes


# A difference map's page: a byte a cell of its Grid, 0..250 the difference
# from -scale to +scale (125: none), ONLY_A_CODE and ONLY_B_CODE the rows
# and columns of residues of one state only; and for each cell that has a
# pair, the pair and its values in a and b (float32).
DIFFERENCE_STEPS, ONLY_A_CODE, ONLY_B_CODE = 250, 253, 254


def difference_page_data(difference, title):
    grid = difference.grid
    a, b = np.triu_indices(grid.size)
    has = np.isfinite(grid.key[a, b])
    change = grid.value[a, b] if grid.value is not None else np.zeros(len(a))
    codes = np.full(len(a), DIFFERENCE_STEPS // 2, dtype=np.uint8)
    codes[has] = np.clip(np.rint((change[has] / difference.scale + 1) * DIFFERENCE_STEPS / 2),
                         0, DIFFERENCE_STEPS)
    alone = one_state_cells(difference.only, grid.step, grid.size)
    if alone is not None:
        for code, colour in ((ONLY_B_CODE, ONLY_B_COLOUR), (ONLY_A_CODE, ONLY_A_COLOUR)):
            rgba = np.array(matplotlib.colors.to_rgba(colour))
            mark = np.all(alone[a, b] == rgba, axis=1)
            codes[mark] = code
    cells = np.flatnonzero(has)
    first, second = grid.first[a[cells], b[cells]], grid.second[a[cells], b[cells]]
    n = grid.n
    at = np.searchsorted(difference.pairs, first.astype(np.int64) * n + second)
    diverging = plt.get_cmap(DIFFERENCE_MAP)(np.arange(DIFFERENCE_STEPS + 1) / DIFFERENCE_STEPS)
    data = dict(common_page_data(difference.residues, title, False), **{
        "mode": "difference", "frames": bool(difference.frames),
        "step": grid.step, "cells": grid.size, "scale": difference.scale,
        "cutoff": difference.cutoff, "far": difference.far,
        "codes": [DIFFERENCE_STEPS, ONLY_A_CODE, ONLY_B_CODE],
        "only": difference.only.tolist(),
        "colours": {"chain": CHAIN_COLOUR, "gap": GAP_COLOUR, "onlyA": ONLY_A_COLOUR,
                    "onlyB": ONLY_B_COLOUR,
                    "diverging": [matplotlib.colors.to_hex(c) for c in diverging]},
        "exactPairs": uint32_base64(cells), "exactMicro": "",
        "exactWho": uint32_base64(np.stack((first, second), axis=1)),
        "valueA": base64.b64encode(
            difference.value_a[at].astype("<f4").tobytes()).decode("ascii"),
        "valueB": base64.b64encode(
            difference.value_b[at].astype("<f4").tobytes()).decode("ascii"),
    })
    return data, codes


def page_data(report, cutoff, far, title):
    """The page's data: JSON for the small parts, base64 for the arrays."""
    if isinstance(report, Difference):
        return difference_page_data(report, title)
    if report.grid is not None:
        return grid_page_data(report, cutoff, far, title)
    residues = report.residues
    finite = report.condensed[np.isfinite(report.condensed)]
    top = float(finite.max()) if finite.size else far
    viridis = plt.get_cmap(COLOUR_MAP)((np.arange(SCALE_CODES) + 0.5) / SCALE_CODES)
    limit = exact_limit(report, far)
    exact = report.exact_micro < limit
    extra = {}
    if report.details is not None:
        # The residues' names, and each exact pair's closest atoms: indices
        # into a table of the atoms named, 2**32 - 1 where unknown.
        details, chosen = report.details, report.exact_pairs[exact]
        at = np.minimum(np.searchsorted(details.pairs, chosen), max(len(details.pairs) - 1, 0))
        known = (details.pairs[at] == chosen) if len(details.pairs) else np.zeros(0, bool)
        ends = np.stack((details.first[at], details.second[at]), axis=1)[known]
        used, compact = np.unique(ends, return_inverse=True)
        pairs = np.full((len(chosen), 2), (1 << 32) - 1, dtype=np.int64)
        pairs[known] = compact.reshape(-1, 2)
        extra = {"resnames": details.names,
                 "atomNames": [details.atoms[k] for k in used.tolist()],
                 "exactAtoms": base64.b64encode(pairs.astype("<u4").tobytes()).decode("ascii")}
    return dict(common_page_data(residues, title, report.listed), **{
        "cutoff": cutoff, "far": far, "top": top, "exactBelow": limit / 1e6,
        "codes": [CONTACT_CODES, SCALE_CODES, FAR_CODES, NOT_LISTED],
        "colours": {"contact": CONTACT_COLOUR, "far": FAR_COLOUR, "blank": BLANK_COLOUR,
                    "chain": CHAIN_COLOUR, "gap": GAP_COLOUR,
                    "scale": [matplotlib.colors.to_hex(c) for c in viridis]},
        "exactPairs": uint32_base64(report.exact_pairs[exact]),
        "exactMicro": uint32_base64(report.exact_micro[exact]),
    }, **extra), quantise(report.condensed, cutoff, far, top)


# Characters a <script> element's text must not hold as they are: "<" ("</"
# ends the element and "<!--" turns the rest of the page into script), ">"
# and "&" (read by an HTML parser that takes the page for markup), and the
# line and paragraph separators (line ends in older JavaScript).  In JSON
# they stand only within strings, where the escape reads as the character.
SCRIPT_ESCAPES = {ord(c): "\\u%04x" % ord(c) for c in "<>&\u2028\u2029"}


def script_json(data):
    """data as JSON to embed as the text of a <script> element."""
    return json.dumps(data, separators=(",", ":")).translate(SCRIPT_ESCAPES)


def write_html(report, path, cutoff, far, title, source=""):
    title = title or source
    data, codes = page_data(report, cutoff, far, title)
    head, tail = PAGE.split("@CODES@")
    # One pass over the template, so that a title holding "@DATA@" is a title.
    fill = {"@TITLE@": html.escape(title or "residue distance map"),
            "@DATA@": script_json(data)}
    head = re.sub("@TITLE@|@DATA@", lambda m: fill[m.group(0)], head)
    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        for start in range(0, len(codes), 3 << 20):  # whole base64 quanta
            out.write(base64.b64encode(codes[start:start + (3 << 20)].tobytes()).decode("ascii"))
        out.write(tail)


PAGE = r"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
html, body { margin: 0; height: 100%; font: 13px/1.35 sans-serif; color: #222; background: #fff; }
body { display: flex; flex-direction: column; }
header { padding: 6px 10px; display: flex; flex-wrap: wrap; gap: 4px 20px; align-items: center;
         border-bottom: 1px solid #ddd; }
h1 { font-size: 15px; margin: 0; }
#readout { font: 14px/1.35 monospace; flex: 1 1 26em; min-width: 26em; white-space: pre;
           overflow: hidden; text-overflow: ellipsis; }
.box { display: inline-block; width: 12px; height: 12px; vertical-align: middle;
       border: 1px solid #999; margin: 0 3px 0 10px; }
.bar { width: 110px; }
.rule { display: inline-block; width: 18px; vertical-align: middle; margin: 0 3px 0 10px; }
.hint { color: #666; }
#map { flex: 1; position: relative; min-height: 240px; }
canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; cursor: crosshair; }
</style></head><body>
<header><h1>@TITLE@</h1><div id="readout">point at a cell</div>
<div id="legend"></div>
<div class="hint">wheel: zoom &middot; drag: pan &middot; double-click: whole map</div></header>
<div id="map"><canvas id="canvas"></canvas></div>
<script id="data" type="application/json">@DATA@</script>
<script id="codes" type="application/octet-stream">@CODES@</script>
<script>
"use strict";
(function () {
  const D = JSON.parse(document.getElementById("data").textContent);
  function bytes(text) {
    const raw = atob(text), out = new Uint8Array(raw.length);
    for (let k = 0; k < raw.length; k++) out[k] = raw.charCodeAt(k);
    return out;
  }
  const holder = document.getElementById("codes");
  const codes = bytes(holder.textContent.trim());
  holder.textContent = "";
  const exactPairs = new Uint32Array(bytes(D.exactPairs).buffer);
  const exactMicro = new Uint32Array(bytes(D.exactMicro).buffer);
  // Of a structure file: the residues' names and the exact pairs' closest
  // atoms (the earlier residue's first), indices into D.atomNames.
  const exactAtoms = D.exactAtoms ? new Uint32Array(bytes(D.exactAtoms).buffer) : null;
  const NO_ATOM = 0xffffffff;
  const n = D.n, labels = D.labels;
  // A difference map of two states: its codes are the difference's steps.
  const DIFF = D.mode === "difference";
  const [CONTACT, SCALE, FAR, NOT_LISTED, NOT_NEAR] = DIFF ? [] : D.codes;
  const [CHANGES, ONLY_A, ONLY_B] = DIFF ? D.codes : [];
  const float32 = (text) => new Float32Array(bytes(text).buffer);
  const valueA = DIFF ? float32(D.valueA) : null, valueB = DIFF ? float32(D.valueB) : null;
  // Which of two codes a block shows: the smaller distance, or the larger
  // difference (either way); rank[c] the lower, the more it is shown.
  const rank = new Float64Array(256);
  for (let c = 0; c < 256; c++)
    rank[c] = !DIFF ? c : c <= CHANGES ? -Math.abs(c - CHANGES / 2) : 1000 + c;
  // A map of many residues is a grid: cells of STEP x STEP residues, G a
  // side, cell (a, b), a <= b, at codes[a * G - a * (a - 1) / 2 + b - a].
  const STEP = D.step || 1, G = D.cells || n;
  const exactWho = D.exactWho ? new Uint32Array(bytes(D.exactWho).buffer) : null;
  const gridAt = (a, b) => a <= b ? a * G - a * (a - 1) / 2 + b - a
                                  : b * G - b * (b - 1) / 2 + a - b;
  const DIAGONAL = D.cutoff > 0 ? 0 : CONTACT;  // a residue is 0 from itself
  // Pair (i, j), i < j, is codes[rowBase[i] + j].
  const rowBase = new Float64Array(n);
  for (let i = 0; i < n; i++) rowBase[i] = i * n - i * (i + 1) / 2 - i - 1;
  function cell(i, j) {
    if (i === j) return DIAGONAL;
    return i < j ? codes[rowBase[i] + j] : codes[rowBase[j] + i];
  }

  // Levels of the minimum over blocks of 2, 4, 8, ... residues (or cells of
  // a grid), so that a picture of the whole map reads a few cells a pixel
  // and loses no contact.
  const levels = [null];
  if (STEP > 1 || DIFF) {  // the grid's cells, as a square
    const full = new Uint8Array(G * G);
    for (let a = 0, k = 0; a < G; a++)
      for (let b = a; b < G; b++, k++) full[a * G + b] = full[b * G + a] = codes[k];
    levels[0] = {size: G, data: full};
  } else if (n > 256) {
    let m = Math.ceil(n / 2), first = new Uint8Array(m * m).fill(255), k = 0;
    for (let i = 0; i < n; i++) {
      const base = (i >> 1) * m;
      if (DIAGONAL < first[base + (i >> 1)]) first[base + (i >> 1)] = DIAGONAL;
      for (let j = i + 1; j < n; j++, k++) {
        const c = codes[k], at = base + (j >> 1);
        if (c < first[at]) first[at] = c;
      }
    }
    for (let a = 0; a < m; a++)
      for (let b = a + 1; b < m; b++) {
        const c = Math.min(first[a * m + b], first[b * m + a]);
        first[a * m + b] = first[b * m + a] = c;
      }
    levels.push({size: m, data: first});
  }
  if (levels[levels.length - 1]) {
    let m = levels[levels.length - 1].size;
    while (m > 256) {
      const below = levels[levels.length - 1], half = Math.ceil(m / 2);
      const data = new Uint8Array(half * half).fill(255);
      for (let a = 0; a < m; a++)
        for (let b = 0; b < m; b++) {
          const at = (a >> 1) * half + (b >> 1), c = below.data[a * m + b];
          if (rank[c] < rank[data[at]]) data[at] = c;
        }
      m = half;
      levels.push({size: m, data: data});
    }
  }

  function rgba(hex) {  // as a little-endian pixel of an ImageData
    const v = parseInt(hex.slice(1), 16);
    return (0xff000000 | ((v & 0xff) << 16) | (v & 0xff00) | (v >> 16)) >>> 0;
  }
  const palette = new Uint32Array(256);
  if (DIFF) {
    for (let c = 0; c <= CHANGES; c++) palette[c] = rgba(D.colours.diverging[c]);
    palette[ONLY_A] = rgba(D.colours.onlyA); palette[ONLY_B] = rgba(D.colours.onlyB);
  } else {
    palette.fill(rgba(D.colours.far));
    for (let c = 0; c < CONTACT; c++) palette[c] = rgba(D.colours.contact);
    for (let c = 0; c < SCALE; c++) palette[CONTACT + c] = rgba(D.colours.scale[c]);
    palette[NOT_LISTED] = rgba(D.colours.blank);
  }
  const OUTSIDE = rgba("#f4f4f4");

  // The range of distances a code stands for.
  const ratio = D.top > D.far ? Math.pow(D.top / D.far, 1 / FAR) : 1;
  function range(c) {
    if (c < CONTACT) return [c * D.cutoff / CONTACT, (c + 1) * D.cutoff / CONTACT];
    if (c < CONTACT + SCALE) {
      const step = (D.far - D.cutoff) / SCALE, t = c - CONTACT;
      return [D.cutoff + t * step, D.cutoff + (t + 1) * step];
    }
    const t = c - CONTACT - SCALE;
    return [D.far * Math.pow(ratio, t), D.far * Math.pow(ratio, t + 1)];
  }
  function exactAt(k) {  // where pair k is among the exact pairs, or -1
    let lo = 0, hi = exactPairs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (exactPairs[mid] < k) lo = mid + 1; else hi = mid;
    }
    return lo < exactPairs.length && exactPairs[lo] === k ? lo : -1;
  }
  function micros(value) {
    const text = String(value).padStart(7, "0");
    return text.slice(0, -6) + "." + text.slice(-6) + " \u00c5";
  }
  // What a grid's cell holds: the smallest distance of the pairs it covers
  // and the pair (the residue of row i's cell first), or what it is not.
  // What a difference map's cell holds: the pair of the largest change of
  // those it covers, its value in each state and the change.
  function change(i, j) {
    const a = Math.floor(i / STEP), b = Math.floor(j / STEP), k = gridAt(a, b);
    const at = exactAt(k), c = codes[k];
    const state = (v) => D.frames ? v.toFixed(2)
      : v >= D.far ? "\u2265 " + D.far + " \u00c5" : v.toFixed(3) + " \u00c5";
    if (at >= 0) {
      let first = exactWho[2 * at], second = exactWho[2 * at + 1];
      if (a > b) [first, second] = [second, first];
      const va = valueA[at], vb = valueB[at], delta = vb - va;
      const sign = delta > 0 ? "+" : delta < 0 ? "\u2212" : "";
      return (STEP > 1 || i !== first || j !== second ? who(first) + " \u00d7 " + who(second) + ": "
              : "") + "A " + state(va) + ", B " + state(vb) + (D.frames ? " of the frames" : "") +
        ", change " + sign + Math.abs(delta).toFixed(D.frames ? 2 : 3) +
        (D.frames ? "" : " \u00c5");
    }
    if (c === ONLY_A || c === ONLY_B) return "residues of " + (c === ONLY_A ? "A" : "B") + " only";
    const alone = [i, j].filter((r) => D.only[r]);
    if (alone.length)
      return labels[alone[0]] + " is in " + (D.only[alone[0]] === 1 ? "A" : "B") + " only";
    return D.frames ? "in contact in neither" : "farther than " + D.far + " \u00c5 in both";
  }
  function gridDistance(i, j) {
    if (DIFF) return change(i, j);
    const a = Math.floor(i / STEP), b = Math.floor(j / STEP), k = gridAt(a, b);
    const at = exactAt(k);
    if (at >= 0) {
      let first = exactWho[2 * at], second = exactWho[2 * at + 1];
      if (a > b) [first, second] = [second, first];
      return "smallest " + micros(exactMicro[at]) + ", " + who(first) + " \u00d7 " + who(second);
    }
    const c = codes[k];
    if (c === NOT_LISTED) return "no pair listed";
    if (c === NOT_NEAR) return "no pair closer than " + D.far + " \u00c5";
    const [low, high] = range(c);
    return "smallest " + low.toFixed(2) + "\u2013" + high.toFixed(2) + " \u00c5";
  }
  function distance(i, j, brief) {  // brief: a range without its note
    if (STEP > 1) return gridDistance(i, j);
    if (i === j) return "0 (the same residue)";
    const k = rowBase[Math.min(i, j)] + Math.max(i, j), at = exactAt(k);
    if (at >= 0) {
      const text = String(exactMicro[at]).padStart(7, "0");
      let atoms = "";
      if (exactAtoms && exactAtoms[2 * at] !== NO_ATOM) {
        const a = D.atomNames[exactAtoms[2 * at]], b = D.atomNames[exactAtoms[2 * at + 1]];
        atoms = "  closest atoms " + (i < j ? a + ", " + b : b + ", " + a);
      }
      return text.slice(0, -6) + "." + text.slice(-6) + " \u00c5" + atoms;
    }
    const c = codes[k];
    if (c === NOT_LISTED) return "not listed";
    const [low, high] = range(c);
    return low.toFixed(2) + "\u2013" + high.toFixed(2) + " \u00c5" + (brief ? "" : " (from " +
      D.exactBelow + " \u00c5 on, only a range is kept)");
  }

  // Layout, in CSS pixels: margins for the tick labels and chain names.
  const ML = 58, MR = 34, MT = 26, MB = 36;
  const canvas = document.getElementById("canvas"), ctx = canvas.getContext("2d");
  const readout = document.getElementById("readout");
  let width = 0, height = 0, dpr = 1, view = {s: 1, ox: 0, oy: 0}, fitted = 1;
  const areaW = () => width - ML - MR, areaH = () => height - MT - MB;
  function fit() {
    fitted = Math.max(1e-6, Math.min(areaW(), areaH()) / n);
    view = {s: fitted, ox: -(areaW() / fitted - n) / 2, oy: -(areaH() / fitted - n) / 2};
  }
  function resize() {
    const box = canvas.parentElement.getBoundingClientRect();
    dpr = window.devicePixelRatio || 1;
    const first = width === 0;
    width = Math.max(ML + MR + 40, Math.floor(box.width));
    height = Math.max(MT + MB + 40, Math.floor(box.height));
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    if (first) fit();
    schedule();
  }
  const X = (b) => ML + (b - view.ox) * view.s;  // the left edge of residue b
  const Y = (b) => MT + areaH() - (b - view.oy) * view.s;  // its lower edge

  // The map's pixels, kept until the view changes, so that pointing at a
  // cell only redraws what is drawn over them.
  let image = null, stale = true;
  function picture() {
    const aW = Math.round(areaW() * dpr), aH = Math.round(areaH() * dpr);
    const S = view.s * dpr;
    let L = 0;
    while (L + 1 < levels.length && STEP * (1 << (L + 1)) <= 1 / S) L++;
    const g = STEP * (1 << L), m = levels[L] ? levels[L].size : n;
    const data = levels[L] ? levels[L].data : null;
    function spans(count, from) {  // the level cells under each pixel
      const first = new Int32Array(count), last = new Int32Array(count);
      for (let p = 0; p < count; p++) {
        const a = from(p), b = from(p + 1);
        const r0 = Math.max(0, Math.floor(Math.min(a, b)));
        const r1 = Math.min(n, Math.ceil(Math.max(a, b))) - 1;
        if (r1 < r0) { first[p] = 1; last[p] = 0; continue; }
        first[p] = Math.floor(r0 / g); last[p] = Math.floor(r1 / g);
      }
      return [first, last];
    }
    const [c0, c1] = spans(aW, (p) => view.ox + p / S);
    const [r0, r1] = spans(aH, (p) => view.oy + (aH - p) / S);
    image = ctx.createImageData(aW, aH);
    const pixels = new Uint32Array(image.data.buffer);
    for (let y = 0, at = 0; y < aH; y++) {
      for (let x = 0; x < aW; x++, at++) {
        if (c1[x] < c0[x] || r1[y] < r0[y]) { pixels[at] = OUTSIDE; continue; }
        let best = 255;
        for (let r = r0[y]; r <= r1[y]; r++)
          for (let c = c0[x]; c <= c1[x]; c++) {
            const v = data ? data[r * m + c] : cell(r, c);
            if (rank[v] < rank[best]) best = v;
          }
        pixels[at] = palette[best];
      }
    }
  }
  function paint() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.putImageData(image, Math.round(ML * dpr), Math.round(MT * dpr));
  }

  const STEPS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000];
  // Centres for labels along a line, each as near its target as it can be:
  // labels that would overlap are set side by side as a group centred on
  // their targets' mean, within low and high; null where they do not fit.
  function spread(targets, sizes, low, high) {
    if (sizes.reduce((a, b) => a + b, 0) > high - low) return null;
    const order = targets.map((_, k) => k).sort((a, b) => targets[a] - targets[b]);
    const groups = [];
    for (const k of order) {
      let group = {length: sizes[k], members: [k]};
      for (;;) {
        let offset = 0, shift = 0;
        for (const m of group.members) {
          shift += targets[m] - (offset + sizes[m] / 2);
          offset += sizes[m];
        }
        group.start = Math.min(Math.max(shift / group.members.length, low), high - group.length);
        const before = groups[groups.length - 1];
        if (!before || before.start + before.length <= group.start) break;
        groups.pop();
        group = {length: before.length + group.length,
                 members: before.members.concat(group.members)};
      }
      groups.push(group);
    }
    const centres = new Array(sizes.length);
    for (const group of groups) {
      let at = group.start;
      for (const m of group.members) { centres[m] = at + sizes[m] / 2; at += sizes[m]; }
    }
    return centres;
  }
  let drawn = {};  // what the last overlay wrote, for tests and scripts
  function overlay() {
    drawn = {ticks: [], names: []};
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const left = ML, right = ML + areaW(), top = MT, bottom = MT + areaH();
    const clampX = (x) => Math.min(right, Math.max(left, x));
    const clampY = (y) => Math.min(bottom, Math.max(top, y));
    ctx.save();
    ctx.beginPath(); ctx.rect(left, top, areaW(), areaH()); ctx.clip();
    function rules(indices, colour, dash, widthPx) {
      ctx.strokeStyle = colour; ctx.lineWidth = widthPx; ctx.setLineDash(dash);
      ctx.beginPath();
      for (const b of indices) {
        const x = Math.round(X(b)) + 0.5, y = Math.round(Y(b)) + 0.5;
        ctx.moveTo(x, clampY(Y(n))); ctx.lineTo(x, clampY(Y(0)));
        ctx.moveTo(clampX(X(0)), y); ctx.lineTo(clampX(X(n)), y);
      }
      ctx.stroke();
    }
    rules(D.gaps, D.colours.gap, [3, 2], 1);
    rules(D.chains.slice(1).map((c) => c[0]), D.colours.chain, [], 1);
    if (marked) {  // the cells under the pointer, outlined in white and black
      const [i0, i1] = marked.rows, [j0, j1] = marked.cols;
      const halfW = Math.max(3, (j1 - j0) * view.s / 2) + 1;
      const halfH = Math.max(3, (i1 - i0) * view.s / 2) + 1;
      const x0 = Math.round(X((j0 + j1) / 2) - halfW) + 0.5;
      const y0 = Math.round(Y((i0 + i1) / 2) - halfH) + 0.5;
      // on whole pixels, so that the lines are sharp
      const sideW = Math.round(2 * halfW), sideH = Math.round(2 * halfH);
      ctx.setLineDash([]);
      for (const [colour, w] of [["#fff", 3], ["#000", 1]]) {
        ctx.strokeStyle = colour; ctx.lineWidth = w;
        ctx.strokeRect(x0, y0, sideW, sideH);
      }
    }
    ctx.restore();
    ctx.setLineDash([]);
    ctx.fillStyle = "#222"; ctx.strokeStyle = "#222"; ctx.lineWidth = 1;
    ctx.font = "11px sans-serif";
    // The map's own edges where they are in view: the ticks hang from them.
    const mapLeft = clampX(X(0)), mapRight = clampX(X(n));
    const mapTop = clampY(Y(n)), mapBottom = clampY(Y(0));
    // Residue numbers at round values within each chain, a few per chain.
    const spacing = 44;
    let lastX = -Infinity, lastY = Infinity;
    for (const [start, stop] of D.chains) {
      const from = Math.max(start, Math.ceil(view.ox));
      const to = Math.min(stop, Math.ceil(view.ox + areaW() / view.s));
      const fromY = Math.max(start, Math.ceil(view.oy));
      const toY = Math.min(stop, Math.ceil(view.oy + areaH() / view.s));
      const step = STEPS.find((s) => s * view.s >= spacing) || 10000;
      for (let k = Math.min(from, fromY); k < Math.max(to, toY); k++) {
        if (D.icodes[k] || (D.numbers[k] % step !== 0 && k !== start)) continue;
        const text = String(D.numbers[k]);
        const x = X(k + 0.5), y = Y(k + 0.5);
        if (k >= from && k < to && x - lastX >= spacing && x >= left && x <= right) {
          ctx.textAlign = "center"; ctx.textBaseline = "top";
          ctx.beginPath(); ctx.moveTo(x, mapBottom); ctx.lineTo(x, mapBottom + 4); ctx.stroke();
          ctx.fillText(text, x, mapBottom + 6);
          drawn.ticks.push({text: text, axis: "x", x: x, y: mapBottom + 6});
          lastX = x;
        }
        if (k >= fromY && k < toY && lastY - y >= 18 && y >= top && y <= bottom) {
          ctx.textAlign = "right"; ctx.textBaseline = "middle";
          ctx.beginPath(); ctx.moveTo(mapLeft - 4, y); ctx.lineTo(mapLeft, y); ctx.stroke();
          ctx.fillText(text, mapLeft - 6, y);
          drawn.ticks.push({text: text, axis: "y", x: mapLeft - 6, y: y});
          lastY = y;
        }
      }
    }
    // Chain names over the visible part of each chain, above the map and
    // at its right; where a name cannot sit over its chain (a short chain,
    // or many close together), it is set beside the others with a line to
    // its chain.
    if (D.named) {
      ctx.font = "bold 13px sans-serif";
      ctx.strokeStyle = D.colours.gap; ctx.lineWidth = 1;
      const names = D.chains.map(([, , name]) => name || "(blank)");
      const widths = names.map((name) => ctx.measureText(name).width + 6);
      const across = (from, size, low, high, place) => {
        const shown = [];
        for (let c = 0; c < D.chains.length; c++) {
          const [a, b] = [from(D.chains[c][0]), from(D.chains[c][1])].sort((p, q) => p - q);
          const lo = Math.max(a, low), hi = Math.min(b, high);
          if (hi > lo) shown.push({c: c, target: (lo + hi) / 2, size: size(c), room: hi - lo});
        }
        let centres = spread(shown.map((l) => l.target), shown.map((l) => l.size), low - 20, high);
        let kept = shown;
        if (!centres) {  // too many to name: those that fit their chains
          kept = shown.filter((l) => l.size <= l.room);
          centres = kept.map((l) => l.target);
        }
        kept.forEach((l, k) => place(l.c, centres[k], l.target,
                                     Math.abs(centres[k] - l.target) > 0.5 || l.size > l.room));
      };
      across((b) => X(b), (c) => widths[c], mapLeft, mapRight, (c, x, target, moved) => {
        const y = mapTop - (moved ? 10 : 4);
        ctx.textAlign = "center"; ctx.textBaseline = "bottom";
        ctx.fillText(names[c], x, y);
        drawn.names.push({name: names[c], axis: "x", from: x - widths[c] / 2 + 3,
                          to: x + widths[c] / 2 - 3, at: y, moved: moved});
        if (moved) {
          ctx.beginPath(); ctx.moveTo(x, y + 1); ctx.lineTo(target, mapTop); ctx.stroke();
        }
      });
      across((b) => Y(b), () => 16, mapTop, mapBottom, (c, y, target, moved) => {
        const x = mapRight + (moved ? 14 : 5);
        ctx.textAlign = "left"; ctx.textBaseline = "middle";
        ctx.fillText(names[c], x, y);
        drawn.names.push({name: names[c], axis: "y", from: y - 7, to: y + 7, at: x,
                          moved: moved});
        if (moved) {
          ctx.beginPath(); ctx.moveTo(x - 1, y); ctx.lineTo(mapRight, target); ctx.stroke();
        }
      });
    }
    ctx.strokeStyle = "#888";
    ctx.strokeRect(mapLeft - 0.5, mapTop - 0.5, mapRight - mapLeft + 1, mapBottom - mapTop + 1);
  }

  let pending = false, renders = 0;
  function schedule(moved = true) {  // moved: the view changed, not just the pointer
    if (moved) stale = true;
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      if (stale) { picture(); stale = false; }
      paint(); overlay(); renders++;
      document.body.dataset.renders = String(renders);
    });
  }

  function cellAt(mx, my) {
    if (mx < ML || mx >= ML + areaW() || my < MT || my >= MT + areaH()) return null;
    const j = Math.floor(view.ox + (mx - ML) / view.s);
    const i = Math.floor(view.oy + (MT + areaH() - my) / view.s);
    return i >= 0 && j >= 0 && i < n && j < n ? [i, j] : null;
  }
  // A residue as the readout names it: its label, and its name where the
  // map was drawn from a structure file.
  const who = (k) => D.resnames && D.resnames[k] ? labels[k] + " " + D.resnames[k] : labels[k];
  let marked = null;  // the residues under the pointer, outlined: {rows, cols}
  // The residues that the pixel under the pointer covers, rows and columns
  // as ranges [first, last + 1) of whole cells of a grid: one residue where
  // a residue is at least a pixel wide.
  function under(mx, my) {
    const at = cellAt(mx, my);
    if (!at) return null;
    const [i, j] = at, per = 1 / view.s, whole = (r) => [
      Math.floor(Math.max(0, r[0]) / STEP) * STEP,
      Math.min(n, Math.ceil(Math.min(n, r[1]) / STEP) * STEP)];
    if (per <= 1) return {rows: whole([i, i + 1]), cols: whole([j, j + 1])};
    const px = Math.floor(mx) - ML, py = MT + areaH() - Math.floor(my);
    return {rows: whole([Math.floor(view.oy + (py - 1) * per), Math.ceil(view.oy + py * per)]),
            cols: whole([Math.floor(view.ox + px * per), Math.ceil(view.ox + (px + 1) * per)])};
  }
  // Of the pairs (cells of a grid) in rows x cols, the one of the smallest
  // distance, as residues [i, j]: a residue's pair with itself only where
  // it is the only one.
  function smallest(rows, cols) {
    let best = Infinity, pick = [rows[0], cols[0]];
    for (let r = rows[0]; r < rows[1]; r += STEP)
      for (let c = cols[0]; c < cols[1]; c += STEP) {
        if (STEP === 1 && r === c) continue;
        const k = STEP > 1 || DIFF ? gridAt(r / STEP, c / STEP)
          : rowBase[Math.min(r, c)] + Math.max(r, c);
        const at = exactAt(k);
        const key = DIFF ? rank[codes[k]]
          : codes[k] * 4294967296 + (at >= 0 ? exactMicro[at] : 4294967295);
        if (key < best) { best = key; pick = [r, c]; }
      }
    return pick;
  }
  const named = ([lo, hi]) => hi - lo === 1 ? who(lo) : labels[lo] + "\u2013" + labels[hi - 1];
  function show(mx, my) {
    const at = under(mx, my);
    if (!at) {
      readout.textContent = "point at a cell"; delete readout.dataset.i;
      if (marked) { marked = null; schedule(false); }
      return;
    }
    const {rows, cols} = at, one = rows[1] - rows[0] === 1 && cols[1] - cols[0] === 1;
    const [i, j] = smallest(rows, cols);
    let text = named(rows) + " \u00d7 " + named(cols) + "  ";
    if (STEP > 1 || DIFF) text += gridDistance(i, j);
    else if (one) text += distance(i, j);
    else text += "smallest " + distance(i, j, true) + ", " + who(i) + " \u00d7 " + who(j);
    readout.textContent = text;
    readout.dataset.i = i; readout.dataset.j = j;
    const same = marked && marked.rows[0] === rows[0] && marked.rows[1] === rows[1] &&
      marked.cols[0] === cols[0] && marked.cols[1] === cols[1];
    if (!same) { marked = at; schedule(false); }
  }
  function local(e) {
    const box = canvas.getBoundingClientRect();
    return [e.clientX - box.left, e.clientY - box.top];
  }
  let drag = null;
  canvas.addEventListener("mousedown", (e) => { drag = local(e); e.preventDefault(); });
  window.addEventListener("mouseup", () => { drag = null; });
  canvas.addEventListener("mousemove", (e) => {
    const [mx, my] = local(e);
    if (drag && (e.buttons & 1)) {
      view.ox -= (mx - drag[0]) / view.s;
      view.oy += (my - drag[1]) / view.s;
      drag = [mx, my];
      schedule();
    }
    show(mx, my);
  });
  canvas.addEventListener("mouseleave", () => { show(-1, -1); });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    const [mx, my] = local(e);
    const factor = Math.exp(-e.deltaY * (e.deltaMode ? 0.05 : 0.0015));
    const cx = view.ox + (mx - ML) / view.s, cy = view.oy + (MT + areaH() - my) / view.s;
    view.s = Math.min(64, Math.max(fitted / 2, view.s * factor));
    view.ox = cx - (mx - ML) / view.s;
    view.oy = cy - (MT + areaH() - my) / view.s;
    schedule();
    show(mx, my);
  }, {passive: false});
  canvas.addEventListener("dblclick", () => { fit(); schedule(); });
  window.addEventListener("resize", resize);
  // and whenever the map's box changes (the header's lines, say)
  if (window.ResizeObserver) new ResizeObserver(() => resize()).observe(canvas.parentElement);

  const legend = document.getElementById("legend");
  const gradient = (colours) => "linear-gradient(to right," +
    colours.filter((_, k) => k % 10 === 0).join(",") + ")";
  function box(colour, text, extra) {
    const span = document.createElement("span");
    span.className = "box" + (extra ? " " + extra : "");
    span.style.background = colour;
    legend.append(span, text);
  }
  if (DIFF) {
    const unit = D.frames ? "" : " \u00c5";
    legend.append(D.frames ? "fraction in contact, B \u2212 A: "
                           : "minimum distance, B \u2212 A: ");
    box(gradient(D.colours.diverging), "\u2212" + D.scale + unit + " \u2013 +" + D.scale + unit,
        "bar");
    if (D.only.includes(1)) box(D.colours.onlyA, "in A only");
    if (D.only.includes(2)) box(D.colours.onlyB, "in B only");
  } else {
    box(D.colours.contact, "< " + D.cutoff + " \u00c5");
    box(gradient(D.colours.scale), D.cutoff + "\u2013" + D.far + " \u00c5", "bar");
    box(D.colours.far, "\u2265 " + D.far + " \u00c5");
    if (D.listed) box(D.colours.blank, "not listed");
  }
  if (STEP > 1) {
    const note = document.createElement("span");
    note.className = "hint";
    note.textContent = "\u00a0 a cell: " + STEP + " \u00d7 " + STEP + " residues, " +
      (DIFF ? "their largest change" : "their smallest distance");
    legend.append(note);
  }
  const rules = [];
  if (D.chains.length > 1) rules.push(["solid " + D.colours.chain, "chain end"]);
  if (D.gaps.length) rules.push(["dashed " + D.colours.gap, "numbering gap"]);
  for (const [style, text] of rules) {
    const rule = document.createElement("span");
    rule.className = "rule"; rule.style.borderTop = "2px " + style;
    legend.append(rule, text);
  }

  // For tests and scripts: where a cell is on the page now, and the view.
  window.vontralMap = {
    n: n, labels: labels, step: STEP, cells: G,
    cellCentre: (i, j) => {
      const box = canvas.getBoundingClientRect();
      return [box.left + X(j + 0.5), box.top + Y(i + 0.5)];
    },
    view: () => Object.assign({}, view),
    drawn: () => {  // positions on the canvas, which is at left, top on the page
      const box = canvas.getBoundingClientRect();
      return Object.assign({left: box.left, top: box.top}, drawn);
    },
  };
  resize();
})();
</script>
</body></html>
"""


def output_format(path):
    """The format an image file's name asks for."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        raise ValueError("cannot tell the image format from %r: the name must end in "
                         ".png, .svg or .pdf (--html OUT.html writes the interactive map)"
                         % path)
    return FORMATS[extension]


def write_atomically(path, write):
    """Write through a temporary file beside path, so that a failure leaves
    no partial file."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        handle, scratch = tempfile.mkstemp(dir=directory, prefix=".vontral-map-")
    except OSError as err:
        raise OSError("cannot write %s: %s" % (path, err.strerror)) from None
    os.close(handle)
    try:
        write(scratch)
        os.chmod(scratch, 0o666 & ~current_umask())
        os.replace(scratch, path)
    except BaseException as err:
        os.unlink(scratch)
        if isinstance(err, OSError) and err.strerror:
            raise OSError("cannot write %s: %s" % (path, err.strerror)) from None
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def arguments():
    parser = argparse.ArgumentParser(
        prog=os.path.basename(sys.argv[0]),
        usage="%(prog)s [options] INPUT [IMAGE]\n"
              "       %(prog)s --diff [options] A B [IMAGE]",
        description=__doc__.split("\n\n")[0],
        epilog="Example: vontral-map 1ubi.pdb 1ubi.png --title 'Ubiquitin (PDB 1UBI)'")
    parser.add_argument("input", help="structure file or vontral's report, - for standard input")
    parser.add_argument("output", nargs="?",
                        help="image to write: PNG, SVG or PDF, told by the name's extension")
    parser.add_argument("diff_output", nargs="?", metavar="OUT",
                        help=argparse.SUPPRESS)  # with --diff: A B OUT
    parser.add_argument("--diff", action="store_true",
                        help="the difference map of two structure files: --diff A B OUT.png, "
                             "B less A (of every model as frames with --model 0: the change "
                             "of the fraction of frames in contact)")
    parser.add_argument("--html", metavar="OUT.html",
                        help="also (or only) write the interactive map, one self-contained page")
    parser.add_argument("--cutoff", type=float, default=4.5,
                        help="contact cutoff in \u00c5: closer pairs are drawn red (default 4.5)")
    parser.add_argument("--max", type=float, default=12.0, dest="far",
                        help="top of the colour scale in \u00c5; farther pairs are grey"
                             " (default 12)")
    parser.add_argument("--model", type=int, default=1,
                        help="model of a structure file to draw, 0 for every model one after"
                             " the other (default 1)")
    parser.add_argument("--title", default="",
                        help="title above the map (default: the file's name and what the"
                             " map shows)")
    parser.add_argument("--width", type=int, default=800, help="width in pixels (default 800)")
    parser.add_argument("--height", type=int, default=700, help="height in pixels (default 700)")
    return parser


def main():
    parser = arguments()
    args = parser.parse_args()
    second = None
    if args.diff:
        if args.output is None or args.diff_output is None and args.html is None:
            parser.error("--diff compares two structure files: --diff A B OUT.png")
        second, args.output = args.output, args.diff_output
    elif args.diff_output is not None:
        parser.error("one input and one image: a second input is for --diff")
    if args.output is None and args.html is None:
        parser.error("name an image to write, or --html OUT.html, or both")
    if not 0 <= args.cutoff < args.far:
        parser.error("--cutoff must be at least 0 and below --max")
    if args.model < 0:
        parser.error("--model must be a model number, or 0 for every model")
    try:
        image_format = output_format(args.output) if args.output is not None else None
        # Without --title, the map names the file it was drawn from.
        source = "" if args.input == "-" else os.path.basename(args.input)
        if second is not None:
            source = "%s (A) \u2192 %s (B)" % (source, os.path.basename(second))
            report = load_difference(args.input, second, args.cutoff, args.far, args.model)
        else:  # the exact distances are for the page's readout only
            report = load(args.input, args.model, exact_below=args.far if args.html else 0,
                          details=args.html is not None, far=args.far)
        if image_format is not None:
            result = draw(report, args.cutoff, args.far, args.title, args.width, args.height,
                          source=source)
            write_atomically(args.output, lambda path: result.figure.savefig(
                path, format=image_format))
        if args.html is not None:
            write_atomically(args.html, lambda path: write_html(
                report, path, args.cutoff, args.far, args.title, source))
    except (OSError, ValueError) as err:
        sys.exit("ERROR: %s" % err)


if __name__ == "__main__":
    main()
