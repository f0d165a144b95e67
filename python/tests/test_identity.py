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
        name = {"binary file": str(path), "gzipped file": str(packed),
                "BytesIO": "<stream>"}.get(form, "<bytes>")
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


SMALL_PDB = b"""\
ATOM      1  N   MET A   1       1.000   2.000   3.000  1.00 10.00           N
ATOM      2  CA AMET A   1       2.000   2.000   3.000  0.60 10.00           C
ATOM      3  CA BMET A   1       2.100   2.000   3.000  0.40 10.00           C
ATOM      4  H   MET A   1       2.100   2.500   3.000  1.00 10.00           H
HETATM    5  O   HOH A   2       9.000   9.000   9.000  1.00 10.00           O
ATOM      6 SE   MSE A   2       4.000   2.000   3.000  1.00 10.00          SE
ATOM      7  CB  ALA B   3A      5.000   2.000   3.000
"""
SMALL_CIF = b"""\
data_small
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_alt_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.pdbx_PDB_ins_code
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.occupancy
_atom_site.auth_seq_id
_atom_site.auth_comp_id
_atom_site.auth_asym_id
_atom_site.auth_atom_id
_atom_site.pdbx_PDB_model_num
ATOM   1 N  N  . MET A 1 ? 1.000 2.000 3.000 1.00 1 MET A N  1
ATOM   2 C  CA A MET A 1 ? 2.000 2.000 3.000 0.60 1 MET A CA 1
ATOM   3 C  CA B MET A 1 ? 2.100 2.000 3.000 0.40 1 MET A CA 1
ATOM   4 H  H  . MET A 1 ? 2.100 2.500 3.000 1.00 1 MET A H  1
HETATM 5 O  O  . HOH C . ? 9.000 9.000 9.000 1.00 2 HOH A O  1
ATOM   6 SE SE . MSE A 2 ? 4.000 2.000 3.000 1.00 2 MSE A SE 1
ATOM   7 ?  CB . ALA B 3 A 5.000 2.000 3.000 ?    3 ALA B CB 1
"""


@pytest.mark.parametrize("text, residue_names", [
    (SMALL_PDB, ["MET", "MSE", "ALA"]),
    (SMALL_CIF, ["MET", "MSE", "ALA"]),
    (SMALL_PDB.replace(b"ALA B", b"AL\xe9 B"), ["MET", "MSE", "AL\xe9"]),  # Latin-1
], ids=["PDB", "mmCIF", "Latin-1"])
def test_atoms_and_residues_keep_their_names_codes_and_numbers(text, residue_names):
    s = vontral.read(text, by_chain=True)
    # The hydrogen and the water are no atoms of the computation.
    assert s.residue_starts.tolist() == [0, 3, 4, 5] and s.residue_numbers.tolist() == [1, 2, 3]
    assert s.residue_names.tolist() == residue_names
    assert s.chain_ids.tolist() == ["A", "A", "B"]
    assert s.insertion_codes.tolist() == ["", "", "A"]
    assert s.atom_names.tolist() == ["N", "CA", "CA", "SE", "CB"]
    assert s.elements.tolist() == ["N", "C", "C", "SE", ""]
    assert s.altlocs.tolist() == ["", "A", "B", "", ""]
    assert s.serials.dtype == np.int32 and s.serials.tolist() == [1, 2, 3, 6, 7]
    assert s.occupancies.dtype == np.float32
    assert s.occupancies.tolist() == np.array([1, 0.6, 0.4, 1, 1], np.float32).tolist()
    assert s.coordinates[:, 0].tolist() == np.array([1, 2, 2.1, 4, 5], np.float32).tolist()
    for array in (s.atom_names, s.elements, s.altlocs, s.serials, s.occupancies, s.residue_names):
        with pytest.raises(ValueError):
            array[0] = array[1]  # read-only, as the other arrays


@pytest.mark.parametrize("path", PLAIN_PDB, ids=lambda p: p.name)
def test_atom_values_are_the_columns_of_the_file(path):
    s = vontral.read(path)
    atoms = [line for line in path.read_text().splitlines()
             if line.startswith("ATOM") and not line[12:16].strip().startswith("H")]
    assert s.atom_names.tolist() == [line[12:16].strip() for line in atoms]
    assert s.altlocs.tolist() == [line[16].strip() for line in atoms]
    assert s.serials.tolist() == [int(line[6:11]) for line in atoms]
    assert np.array_equal(s.occupancies, np.array([float(line[54:60]) for line in atoms],
                                                  np.float32))
    starts = s.residue_starts[:-1]
    assert s.residue_names.tolist() == [atoms[k][17:20].strip() for k in starts]
    assert s.chain_ids.tolist() == [atoms[k][21].strip() for k in starts]
    if path.name != "1hpv.pdb":  # the old format: an identifier in columns 73-80
        assert s.elements.tolist() == [line[76:78].strip() for line in atoms]


@pytest.mark.parametrize("entry", sorted({p.with_suffix("") for p in SHIPPED
                                          if p.suffix == ".cif"}), ids=lambda p: p.name)
def test_an_entry_in_mmcif_has_the_values_of_its_pdb_file(entry):
    pdb, cif = vontral.read(entry.with_suffix(".pdb")), vontral.read(entry.with_suffix(".cif"))
    # Serial numbers and (in the old format) elements are the converter's own.
    for name in ["residue_numbers", "residue_starts", "coordinates", "chain_ids",
                 "insertion_codes", "residue_names", "atom_names", "altlocs", "occupancies"]:
        a, b = getattr(pdb, name), getattr(cif, name)
        assert a.dtype == b.dtype and np.array_equal(a, b), name
