"""The program's labelled tables (--format tsv, csv, json, jsonl) as pandas
and Python's json read them, against the text report of the same options;
names that need quoting or escaping, through every format; and the
module's results as DataFrames of the same columns."""

import csv
import io
import json
import sys

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, need, run_program

pd = need("pandas")

UBI = SOURCE_DIR / "examples" / "1ubi.pdb"
MODELS = SOURCE_DIR / "tests" / "data" / "1adz_models_1_2.pdb"
HPV = SOURCE_DIR / "tests" / "data" / "1hpv.cif"
FORMATS = ("tsv", "csv", "json", "jsonl")
TEXT_COLUMNS = ["chain_i", "icode_i", "resname_i", "chain_j", "icode_j", "resname_j",
                "atom_i", "atom_j"]


def table(fmt, *args):
    """The program's table as a list of dicts of text (numbers too, as printed)."""
    status, out, err = run_program("--format", fmt, *args)
    assert status == 0 and err == b"", err
    if fmt in ("tsv", "csv"):
        frame = pd.read_csv(io.BytesIO(out), sep="\t" if fmt == "tsv" else ",", dtype=str,
                            keep_default_na=False, encoding="latin-1")
        return list(frame.columns), frame.to_dict("records")
    if fmt == "json":
        rows = json.loads(out.decode("ascii"))
    else:
        rows = [json.loads(line) for line in out.decode("ascii").splitlines()]
    # null (no closest atom) as the empty field of TSV and CSV; numbers as
    # json reads them (their digits are checked on the raw output).
    texts = [{k: "" if v is None else v for k, v in row.items()} for row in rows]
    return (list(rows[0]) if rows else None), texts


def report_lines(*args):
    status, out, err = run_program(*args)
    assert status == 0, err
    return [line.split(" ") for line in out.decode("latin-1").splitlines()]


def label(row, side, by_chain):
    number = str(row["resnum_" + side])
    if by_chain:
        number = row["chain_" + side] + ":" + number + row["icode_" + side]
    return number + ":" + row["resname_" + side]


CASES = [
    ("every pair", [], UBI),
    ("cutoff", ["-c", "5"], UBI),
    ("closest atoms", ["-c", "4.5", "--closest-atoms"], UBI),
    ("filters by chain", ["-c", "6", "--by-chain", "--interchain"], HPV),
    ("separation", ["-c", "7", "--min-separation", "3", "--atoms", "cb"], UBI),
    ("box", ["-c", "6", "--box", "40,45,50"], UBI),
    ("each model", ["-c", "4", "--each-model", "--closest-atoms"], MODELS),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("name, options, path", CASES, ids=[c[0] for c in CASES])
def test_every_format_holds_the_reports_pairs_and_numbers(fmt, name, options, path):
    by_chain = "--by-chain" in options
    each = "--each-model" in options
    closest = "--closest-atoms" in options
    columns, rows = table(fmt, *options, path)
    lines = report_lines("--residue-names", *options, path)
    assert len(rows) == len(lines) > 0
    expected = (["model"] if each else []) + [
        "chain_i", "resnum_i", "icode_i", "resname_i", "chain_j", "resnum_j", "icode_j",
        "resname_j", "distance"] + (["atom_i", "serial_i", "atom_j", "serial_j"] if closest else [])
    assert columns == expected
    for row, line in zip(rows, lines):
        if each:
            assert str(row["model"]) == line.pop(0)
        assert label(row, "i", by_chain) == line[0]
        assert label(row, "j", by_chain) == line[1]
        if fmt in ("tsv", "csv"):
            assert row["distance"] == line[2]  # the same six decimals
        else:
            assert row["distance"] == float(line[2])
        if closest:
            for side, field in zip("ij", line[3:5]):
                assert "%s:%s" % (row["atom_" + side], row["serial_" + side]) == field


def test_json_numbers_are_the_reports_digits():
    out = run_program("--format", "jsonl", "-c", "5", UBI)[1].decode()
    digits = [line.rsplit('"distance":', 1)[1].rstrip("}") for line in out.splitlines()]
    assert digits == [line[2] for line in report_lines("-c", "5", UBI)]


@pytest.mark.parametrize("fmt", FORMATS)
def test_frequencies_are_the_lines_with_named_columns(fmt):
    options = ["--frequencies", "-c", "5", "--by-chain", MODELS]
    columns, rows = table(fmt, *options)
    lines = report_lines("--residue-names", *options)
    assert columns == ["chain_i", "resnum_i", "icode_i", "resname_i", "chain_j", "resnum_j",
                       "icode_j", "resname_j", "count", "fraction", "smallest"]
    assert len(rows) == len(lines) > 0
    for row, line in zip(rows, lines):
        assert [label(row, "i", True), label(row, "j", True), str(row["count"])] == line[:3]
        got = [row["fraction"], row["smallest"]]
        assert got == (line[3:5] if fmt in ("tsv", "csv") else [float(v) for v in line[3:5]])


def pdb_atom(serial, name, resname, chain, number, x):
    return (b"ATOM  %5d %-4s %3s " % (serial, name, resname) + chain +
            b"%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n" % (number, x, 0.0, 0.0))


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """Files whose chains and names need quoting: a PDB file with bytes that
    are not UTF-8 and a control character, an mmCIF file with quotes,
    commas and a tab in its chains."""
    d = tmp_path_factory.mktemp("hostile")
    pdb = d / "hostile.pdb"
    pdb.write_bytes(b"".join([
        pdb_atom(1, b"CA", b"ALA", b"\xe9", 1, 0.0), pdb_atom(2, b"CA", b"G<Y", b"<", 2, 1.0),
        pdb_atom(3, b"CA", b'S"R', b'"', 3, 2.0), pdb_atom(4, b"O5'", b"T,R", b",", 4, 3.0),
        pdb_atom(5, b"CA", b"VAL", b"\x01", 5, 4.0)]) + b"END\n")
    cif = d / "hostile.cif"
    cif.write_bytes(b"""data_hostile
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.auth_atom_id
_atom_site.auth_comp_id
_atom_site.auth_asym_id
_atom_site.auth_seq_id
_atom_site.pdbx_PDB_ins_code
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
ATOM 1 C "C1'" ALA 'a"b' 1 ? 0.0 0.0 0.0
ATOM 2 C CA GLY x,y 2 A 1.0 0.0 0.0
ATOM 3 C CA SER '<t\tb>' 3 ? 2.0 0.5 0.0
ATOM 4 C CA THR "q'x" 4 ? 2.5 1.5 0.0
ATOM 5 C CA VAL '\\' 5 ? 2.5 2.5 0.0
""")
    return [pdb, cif]


@pytest.mark.parametrize("fmt", FORMATS)
def test_hostile_names_come_back_as_the_module_reads_them(hostile, fmt):
    for path in hostile:
        s = vontral.read(path, by_chain=True)
        assert len(s) == 5
        columns, rows = table(fmt, "--by-chain", "--closest-atoms", path)
        i, j = np.triu_indices(len(s), 1)
        assert len(rows) == len(i)
        for row, a, b in zip(rows, i, j):
            assert (row["chain_i"], row["chain_j"]) == (s.chain_ids[a], s.chain_ids[b])
            assert (row["resname_i"], row["resname_j"]) == (s.residue_names[a],
                                                            s.residue_names[b])
            assert (row["icode_i"], row["icode_j"]) == (s.insertion_codes[a],
                                                        s.insertion_codes[b])
            assert row["atom_i"] == s.atom_names[s.residue_starts[a]]
    # The quoting of each format: what Python's csv reads, and ASCII JSON.
    out = run_program("--format", "csv", "--by-chain", hostile[1])[1].decode("latin-1")
    assert list(csv.reader(io.StringIO(out)))[1][:5] == ["a\"b", "1", "", "ALA", "x,y"]
    out = run_program("--format", "json", "--by-chain", hostile[0])[1]
    assert out.isascii() and b"\\u00e9" in out and b"\\u0001" in out


def same_frame(module_frame, program_rows, columns):
    """The module's DataFrame holds the program's table, column by column."""
    assert list(module_frame.columns) == ["i", "j"] + columns
    assert len(module_frame) == len(program_rows)
    for c in columns:
        got = module_frame[c].tolist()
        want = [r[c] for r in program_rows]
        if c in ("distance", "fraction", "smallest"):
            want = [float(v) for v in want]
            got = [float("%.6f" % v) for v in got]
        elif c not in TEXT_COLUMNS:
            want = [int(v) for v in want]
        assert got == want, c


@pytest.mark.parametrize("options, keywords", [
    (["-c", "4.5"], {}),
    (["-c", "6", "--by-chain", "--interchain", "--closest-atoms"],
     {"by_chain": True, "interchain": True, "closest_atoms": True}),
    (["-c", "7", "--min-separation", "3", "--atoms", "cb"], {"min_separation": 3, "atoms": "cb"}),
])
def test_contacts_as_a_frame_are_the_programs_table(options, keywords):
    path = HPV if keywords.get("by_chain") else UBI
    frame = vontral.contacts(path, float(options[1]), as_frame=True, **keywords)
    columns, rows = table("tsv", *options, path)
    same_frame(frame, rows, columns)
    # The arrays of the same call, in the same order.
    i, j, d = vontral.contacts(path, float(options[1]), **{**keywords, "closest_atoms": False})
    assert np.array_equal(frame["i"], i) and np.array_equal(frame["j"], j)
    assert np.array_equal(frame["distance"], d)


def test_pair_distances_as_a_frame_is_every_pair():
    s = vontral.read(UBI)
    frame = vontral.pair_distances(s, as_frame=True)
    i, j = np.triu_indices(len(s), 1)
    assert np.array_equal(frame["i"], i) and np.array_equal(frame["j"], j)
    assert np.array_equal(frame["distance"], vontral.pair_distances(s))
    columns, rows = table("csv", UBI)
    same_frame(frame, rows, columns)


def test_frames_as_frames_are_the_arrays():
    s = vontral.read(MODELS, model=1)
    coordinates = np.stack([s.coordinates, s.coordinates + np.float32(0.5) * (
        np.arange(s.coordinates.shape[0], dtype=np.float32) % 3 == 0)[:, None]])
    i, j, fraction, smallest = vontral.contact_frequencies(s, 5.0, coordinates)
    frame = vontral.contact_frequencies(s, 5.0, coordinates, as_frame=True)
    assert list(frame.columns) == ["i", "j", "chain_i", "resnum_i", "icode_i", "resname_i",
                                   "chain_j", "resnum_j", "icode_j", "resname_j", "count",
                                   "fraction", "smallest"]
    assert np.array_equal(frame["i"], i) and np.array_equal(frame["j"], j)
    assert np.array_equal(frame["fraction"], fraction)
    assert np.array_equal(frame["smallest"], smallest)
    assert np.array_equal(frame["count"], np.round(fraction * 2).astype(int))
    assert np.array_equal(frame["resnum_i"], s.residue_numbers[i])
    frames = list(vontral.frame_contacts(s, 5.0, coordinates, as_frame=True, closest_atoms=True))
    arrays = list(vontral.frame_contacts(s, 5.0, coordinates, closest_atoms=True))
    assert len(frames) == len(arrays) == 2
    for f, (fi, fj, d, ai, aj) in zip(frames, arrays):
        assert np.array_equal(f["i"], fi) and np.array_equal(f["distance"], d)
        assert f["atom_i"].tolist() == s.atom_names[ai].tolist()
        assert np.array_equal(f["serial_j"], s.serials[aj])


def test_residue_labels_are_the_programs():
    for keywords, options in [({}, []), ({"by_chain": True}, ["--by-chain"]),
                              ({"by_chain": True, "residue_names": True},
                               ["--by-chain", "--residue-names"]),
                              ({"residue_names": True}, ["--residue-names"])]:
        # --by-chain reads by chain and labels so: labels by number on one chain.
        path = HPV if "--by-chain" in options else UBI
        s = vontral.read(path, by_chain=True)
        lines = report_lines(*options, path)
        labels = s.residue_labels(**keywords)
        n = len(s)
        assert labels.tolist() == [lines[0][0]] + [line[1] for line in lines[:n - 1]]
    bare = vontral.Structure(np.zeros((2, 3)), [0, 1, 2], [5, 6])
    assert bare.residue_labels().tolist() == ["5", "6"]
    assert bare.residue_labels(by_chain=True).tolist() == [":5", ":6"]


def test_symmetric_sparse_is_both_halves():
    upper = vontral.contacts(UBI, 5.0, sparse=True)
    both = vontral.contacts(UBI, 5.0, sparse="symmetric")
    assert both.shape == upper.shape and both.nnz == 2 * upper.nnz
    assert np.array_equal(both.toarray(), (upper + upper.T).toarray())
    with pytest.raises(ValueError, match="symmetric"):
        vontral.contacts(UBI, 5.0, sparse="lower")
    with pytest.raises(ValueError, match="as_frame"):
        vontral.contacts(UBI, 5.0, sparse=True, as_frame=True)


def test_without_pandas_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    for call in (lambda: vontral.contacts(UBI, 4.0, as_frame=True),
                 lambda: vontral.pair_distances(UBI, as_frame=True)):
        with pytest.raises(ImportError, match="python3-pandas"):
            call()
    # Without as_frame nothing needs it.
    assert len(vontral.contacts(UBI, 4.0)) == 3
