"""read_models(): the models of a file in file order, in PDB and mmCIF
alike, with the atoms before a first MODEL record as model 1, as the
program's --each-model reads them."""

import gzip

import numpy as np
import pytest

import vontral
from conftest import run_program


def atom(serial, residue, x, y, z):
    return ("ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
            % (serial, residue, x, y, z))


# Model 2 before model 1, as PDB and as mmCIF.
TWO_THEN_ONE_PDB = ("MODEL        2\n" + atom(1, 1, 0, 0, 0) + atom(2, 2, 3.8, 0, 0) + "ENDMDL\n"
                    "MODEL        1\n" + atom(3, 1, 0, 1, 0) + atom(4, 3, 3, 1, 0) + "ENDMDL\n")
TWO_THEN_ONE_CIF = """data_order
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.label_atom_id
_atom_site.auth_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.pdbx_PDB_model_num
ATOM 1 CA 1 0 0 0 2
ATOM 2 CA 2 3.8 0 0 2
ATOM 3 CA 1 0 1 0 1
ATOM 4 CA 3 3 1 0 1
"""


@pytest.mark.parametrize("text", [TWO_THEN_ONE_PDB, TWO_THEN_ONE_CIF], ids=["pdb", "mmcif"])
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_models_come_in_file_order(text, packed, tmp_path):
    data = text.encode()
    if packed:
        data = gzip.compress(data)
    models = vontral.read_models(data)
    assert [list(m.residue_numbers) for m in models] == [[1, 2], [1, 3]]
    assert [list(m.model_numbers) for m in models] == [[2, 1], [2, 1]]
    assert list(vontral.read(data).model_numbers) == [2, 1]
    for number, model in zip((2, 1), models):
        assert np.array_equal(model.coordinates, vontral.read(data, model=number).coordinates)
    # The program's --each-model, on the same file, in the same order.
    path = tmp_path / "order"
    path.write_bytes(data)
    status, out, err = run_program("--each-model", path)
    assert status == 0, err
    assert out == b"2 1 2 3.800000\n1 1 3 3.000000\n"


# Atoms before the first MODEL record: model 1 of their own before MODEL 2,
# or the start of MODEL 1 when it follows them.
@pytest.mark.parametrize("first_model, want", [
    (2, [(1, [5]), (2, [6]), (3, [7])]),
    (1, [(1, [5, 6]), (2, [7])]),
], ids=["before MODEL 2", "before MODEL 1"])
def test_atoms_before_the_first_model_are_model_1(first_model, want, tmp_path):
    text = (atom(1, 5, 0, 0, 0)
            + "MODEL     %4d\n" % first_model + atom(2, 6, 1, 0, 0) + "ENDMDL\n"
            + "MODEL     %4d\n" % (first_model + 1) + atom(3, 7, 2, 0, 0) + "ENDMDL\n")
    path = tmp_path / "before.pdb"
    path.write_text(text)
    models = vontral.read_models(path)
    assert [(int(n), list(m.residue_numbers)) for n, m in zip(models[0].model_numbers, models)] \
        == want
    # As the program counts them: each model's number first on its lines,
    # a model of one residue has none.
    status, out, err = run_program("--frequencies", "-c", "100", path)
    assert status == 0, err
    if first_model == 1:
        assert out == b"5 6 1 0.500000 1.000000\n"
    else:
        assert out == b""
