"""The module gives the program's exact numbers: every pair distance,
printed with "%f", is the program's report line, and every file the program
refuses, the module refuses with the program's message."""

import errno
import gzip
import io
import os
from pathlib import Path

import numpy as np
import pytest

import vontral
from conftest import SHIPPED, SOURCE_DIR, report, run_program

CORPUS = sorted((SOURCE_DIR / "tests" / "fuzz" / "corpus").iterdir())
PLAIN_PDB = [p for p in SHIPPED if p.suffix == ".pdb"]
FORMS = ["bytes", "bytearray", "memoryview", "binary file", "BytesIO"]
# Gzipped here: of the inputs that are not gzip data already.
GZIP_FORMS = ["gzipped bytes", "gzipped file"]


def module_outcome(source):
    """What the module makes of a file: its report text, or its error message."""
    try:
        structure = vontral.read(source)
    except ValueError as err:
        return "error", str(err)
    return "report", report(structure.residue_numbers, vontral.pair_distances(structure))


def program_outcome(path):
    status, out, err = run_program(path)
    if status == 0:
        return "report", out
    message = err.decode()
    assert message.startswith("ERROR: ") and message.endswith("\n"), message
    return "error", message[len("ERROR: "):-1]


@pytest.mark.parametrize("path", SHIPPED + CORPUS, ids=lambda p: p.name)
def test_shipped_entries_and_fuzz_seeds_give_the_program_output(path):
    expected = program_outcome(path)
    assert module_outcome(path) == expected
    assert module_outcome(str(path)) == expected


def test_random_awkward_files_give_the_program_output(awkward_files):
    refused = 0
    for path in awkward_files:
        expected = program_outcome(path)
        refused += expected[0] == "error"
        assert module_outcome(path) == expected, path.name
    # The generator makes both kinds, so both paths were compared.
    assert 0 < refused < len(awkward_files)


@pytest.mark.parametrize("path, form", [
    pytest.param(path, form, id="%s-%s" % (path.name, form))
    for path in SHIPPED + CORPUS
    for form in FORMS + ([] if path.name.endswith(".gz") else GZIP_FORMS)
])
def test_contents_read_as_the_path_reads(path, form, tmp_path):
    data = path.read_bytes()
    packed = tmp_path / (path.name + ".gz")
    packed.write_bytes(gzip.compress(data))
    with open(path, "rb") as stream:
        source = {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
                  "binary file": stream, "BytesIO": io.BytesIO(data),
                  "gzipped bytes": gzip.compress(data), "gzipped file": packed}[form]
        kind, value = module_outcome(source)
    expected_kind, expected = module_outcome(path)
    assert kind == expected_kind
    if kind == "report":
        assert value == expected
    else:  # the same message, naming the input as it was given
        name = {"binary file": str(path), "gzipped file": str(packed)}.get(form, "<bytes>")
        assert value == expected.replace(str(path), name)


def test_text_file_objects_read_as_the_path_reads():
    path = SHIPPED[0]
    with open(path) as stream:
        assert module_outcome(stream) == module_outcome(path)
    assert module_outcome(io.StringIO(path.read_text())) == module_outcome(path)


@pytest.mark.parametrize("path", PLAIN_PDB, ids=lambda p: p.name)
def test_structure_arrays_hold_the_residues_as_read(path):
    s = vontral.read(path)
    n = len(s)
    assert s.residue_numbers.dtype == np.int32 and s.residue_numbers.shape == (n,)
    assert s.coordinates.dtype == np.float32 and s.coordinates.shape[1] == 3
    assert s.residue_starts.shape == (n + 1,)
    assert s.residue_starts[0] == 0 and s.residue_starts[-1] == len(s.coordinates)
    assert np.all(np.diff(s.residue_starts) > 0)
    assert s.chain_ids.shape == (n,) and s.insertion_codes.shape == (n,)
    # Residue numbers as the program reports them: row 0 names 0 and 1..n-1.
    lines = run_program(path)[1].splitlines()[: n - 1]
    reported = [int(lines[0].split()[0])] + [int(line.split()[1]) for line in lines]
    assert s.residue_numbers.tolist() == reported
    # Coordinates as the file writes them, to single precision.
    atoms = [line for line in path.read_text().splitlines()
             if line.startswith("ATOM") and not line[12:16].strip().startswith("H")]
    expected = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                         for line in atoms], dtype=np.float32)
    assert np.array_equal(s.coordinates, expected)
    for array in (s.residue_numbers, s.coordinates, s.residue_starts):
        with pytest.raises(ValueError):
            array[0] = 0  # read-only: the values the distances come from


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def dir_entry(path):
    with os.scandir(os.path.dirname(path)) as entries:
        return next(e for e in entries if e.path == path)


@pytest.mark.parametrize("spell", [
    os.fsdecode,  # str with a surrogate escape
    lambda p: Path(os.fsdecode(p)),
    BytesPath,
    dir_entry,  # of a bytes directory: its path is bytes
], ids=["str", "Path", "bytes PathLike", "DirEntry"])
@pytest.mark.parametrize("contents", ["entry", "empty", "missing"])
def test_a_file_name_that_is_not_utf8_reads_as_the_program_reads_it(tmp_path, spell, contents):
    path = os.fsencode(tmp_path) + b"/x\xff.pdb"
    with open(path, "wb") as f:
        f.write(SHIPPED[0].read_bytes() if contents == "entry" else b"")
    source = spell(path)
    if contents == "missing":
        os.remove(path)
    status, out, err = run_program(path)
    if contents == "entry":
        s = vontral.read(source)
        assert status == 0 and report(s.residue_numbers, vontral.pair_distances(source)) == out
        return
    with pytest.raises(OSError if contents == "missing" else ValueError) as info:
        vontral.read(source)
    if contents == "missing":
        assert info.value.errno == errno.ENOENT and info.value.filename == os.fspath(source)
        assert err == b"ERROR: PDB file " + path + b" does not exist\n"
    else:
        # The message names the path as os.fsdecode() does: encoded back,
        # it is the program's bytes.
        assert (status, os.fsencode("ERROR: %s\n" % info.value)) == (1, err)
