"""The reading options and the cutoff, each compared with the program run
with the same option.  A program without the option skips its test."""

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, program_accepts, report, run_program

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"


def atoms_of(path):
    return [line for line in path.read_text().splitlines(keepends=True)
            if line.startswith("ATOM")]


def shifted(line, dx):
    return "%s%8.3f%s" % (line[:30], float(line[30:38]) + dx, line[38:])


def needs(*options):
    return pytest.mark.skipif(not program_accepts(*options),
                              reason="the built vontral does not take %s yet" % " ".join(options))


@pytest.fixture(scope="module")
def two_models(tmp_path_factory):
    """Ubiquitin twice: model 2 moved and without its last ten residues."""
    atoms = atoms_of(UBIQUITIN)
    second = [shifted(a, 0.5) for a in atoms if int(a[22:26]) <= 66]
    path = tmp_path_factory.mktemp("models") / "two_models.pdb"
    path.write_text("MODEL        1\n" + "".join(atoms) + "ENDMDL\nMODEL        2\n"
                    + "".join(second) + "ENDMDL\nEND\n")
    return path


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Chains and insertion codes that the residue numbers alone do not
    separate: the residue at the chain break, and insertion codes that change
    from atom to atom within some residues."""
    atoms = atoms_of(UBIQUITIN)
    lines = []
    for k, line in enumerate(atoms):
        chain = "A" if k < len(atoms) // 2 else "B"
        num = int(line[22:26])
        icode = "A" if num % 7 == 0 and k % 2 else " "
        lines.append("%s%s%4d%s%s" % (line[:21], chain, num, icode, line[27:]))
    path = tmp_path_factory.mktemp("chains") / "chains.pdb"
    path.write_text("".join(lines))
    return path


def test_every_model_by_default(two_models):
    s = vontral.read(two_models)
    assert s.residue_numbers.tolist() == list(range(1, 77)) + list(range(1, 67))
    assert report(s.residue_numbers, vontral.pair_distances(two_models)) == \
        run_program(two_models)[1]


@needs("--model", "1")
@pytest.mark.parametrize("model", [1, 2])
def test_one_model_as_the_program_reads_it(two_models, model):
    status, out, _ = run_program("--model", model, two_models)
    assert status == 0
    s = vontral.read(two_models, model=model)
    assert len(s) == (76 if model == 1 else 66)
    for source in (s, two_models, two_models.read_bytes()):
        kw = {} if source is s else {"model": model}
        assert report(s.residue_numbers, vontral.pair_distances(source, **kw)) == out


@needs("--model", "1")
def test_a_missing_model_is_the_program_message(two_models):
    status, _, err = run_program("--model", 3, two_models)
    assert status == 1
    with pytest.raises(ValueError) as info:
        vontral.pair_distances(two_models, model=3)
    assert "ERROR: %s\n" % info.value == err.decode()


@needs("--by-chain")
def test_by_chain_as_the_program_reads_it(chains):
    status, out, _ = run_program("--by-chain", chains)
    assert status == 0
    s = vontral.read(chains, by_chain=True)
    assert len(s) > len(vontral.read(chains)) + 1
    d = vontral.pair_distances(chains, by_chain=True)
    # Residues named CHAIN:NUMBER[CODE], or by number alone.
    named = np.array(["%s:%d%s" % x for x in zip(s.chain_ids, s.residue_numbers.tolist(),
                                                   s.insertion_codes)])
    numbered = s.residue_numbers.astype(str)
    i, j = np.triu_indices(len(s), k=1)
    texts = ["".join("%s %s %f\n" % x for x in zip(labels[i], labels[j], d.tolist())).encode()
             for labels in (named, numbered)]
    assert out in texts


@needs("--cutoff", "4.5")
@pytest.mark.parametrize("cutoff", [1.5, 4.5, 8.0])
def test_cutoff_keeps_the_program_lines(cutoff):
    status, out, _ = run_program("--cutoff", cutoff, UBIQUITIN)
    assert status == 0
    full = run_program(UBIQUITIN)[1].splitlines(keepends=True)
    assert out == b"".join(line for line in full if float(line.split()[2]) < cutoff)
    # contacts() takes the exact distances, the program the printed ones:
    # on this entry no distance lies between the two.
    i, j, d = vontral.contacts(UBIQUITIN, cutoff)
    assert len(d) == len(out.splitlines())


ENTRIES = [SOURCE_DIR / "tests" / "data" / name
           for name in ("1hpv.pdb", "1hpv.cif", "1adz_models_1_2.pdb", "1a1p.pdb")]


@pytest.mark.parametrize("keywords, options", [
    (dict(altloc="first"), ["--altloc", "first"]),
    (dict(hetatm="polymer"), ["--hetatm", "polymer"]),
    (dict(hetatm="all"), ["--hetatm", "all"]),
    (dict(atoms="all"), ["--atoms", "all"]),
    (dict(atoms="backbone"), ["--atoms", "backbone"]),
    (dict(atoms="sidechain"), ["--atoms", "sidechain"]),
    (dict(atoms="ca"), ["--atoms", "ca"]),
    (dict(atoms="cb", altloc="first"), ["--atoms", "cb", "--altloc", "first"]),
    (dict(chains="B"), ["--chains", "B"]),
    (dict(chains=["A", "B"], hetatm="all", model=1), ["--chains", "A,B", "--hetatm", "all", "-m", "1"]),
], ids=lambda v: repr(v))
@pytest.mark.parametrize("path", ENTRIES, ids=lambda p: p.name)
def test_choices_of_atoms_are_the_programs_options(path, keywords, options):
    status, out, err = run_program(*options, path)
    try:
        s = vontral.read(path, **keywords)
    except ValueError as e:  # the program's refusal, in the same words
        assert (status, err.decode()) == (1, "ERROR: %s\n" % e)
        return
    assert status == 0, err
    assert report(s.residue_numbers, vontral.pair_distances(s)) == out
    assert (vontral.pair_distances(path, **keywords) == vontral.pair_distances(s)).all()


@pytest.mark.parametrize("keywords, message", [
    (dict(altloc="last"), "altloc must be one of 'all', 'first'"),
    (dict(hetatm="none"), "hetatm must be one of 'polymer', 'all'"),
    (dict(atoms="CA"), "atoms must be one of"),
    (dict(chains=","), "chains must name at least one chain"),
])
def test_wrong_choices_raise(keywords, message):
    with pytest.raises(ValueError, match=message):
        vontral.read(UBIQUITIN, **keywords)
    with pytest.raises(ValueError, match="options of reading"):
        vontral.contacts(vontral.read(UBIQUITIN), 4.5, **{k: v for k, v in keywords.items()})


@pytest.mark.parametrize("keywords, options", [
    (dict(interchain=True), ["--interchain"]),
    (dict(min_separation=4), ["--min-separation", "4"]),
    (dict(min_separation=6, atoms="cb"), ["--min-separation", "6", "--atoms", "cb"]),
], ids=lambda v: repr(v))
def test_pair_choices_are_the_programs_options(keywords, options):
    path = SOURCE_DIR / "tests" / "data" / "1hpv.pdb"
    reading = {k: v for k, v in keywords.items() if k == "atoms"}
    pairs = {k: v for k, v in keywords.items() if k != "atoms"}
    s = vontral.read(path, by_chain=True, **reading)
    i, j, d = vontral.contacts(s, 6.0, **pairs)
    label = ["%s:%d%s" % t for t in zip(s.chain_ids, s.residue_numbers, s.insertion_codes)]
    got = "".join("%s %s %f\n" % (label[a], label[b], x) for a, b, x in zip(i, j, d))
    # The exact rule (d < 6) and awk's printed rule agree here but at a tie.
    status, out, _ = run_program("--by-chain", "-c", "6", *options, path)
    assert status == 0 and got == out.decode()


def test_closest_atoms_are_at_the_distance():
    s = vontral.read(SOURCE_DIR / "tests" / "data" / "1hpv.pdb")
    i, j, d, a, b = vontral.contacts(s, 4.0, closest_atoms=True)
    assert len(a) == len(i) and (a >= 0).all() and (b >= 0).all()
    xyz = s.coordinates
    diff = xyz[a] - xyz[b]
    s2 = (diff[:, 0] * diff[:, 0] + diff[:, 1] * diff[:, 1]) + diff[:, 2] * diff[:, 2]
    assert (np.sqrt(s2.astype(np.float64)) == d).all()
    starts = s.residue_starts
    assert ((starts[i] <= a) & (a < starts[i + 1]) & (starts[j] <= b) & (b < starts[j + 1])).all()
    status, out, _ = run_program("-c", "4", "--closest-atoms", SOURCE_DIR / "tests" / "data" / "1hpv.pdb")
    names = [line.split()[3:] for line in out.decode().splitlines()]
    assert names == [["%s:%d" % (s.atom_names[x], s.serials[x]), "%s:%d" % (s.atom_names[y], s.serials[y])]
                     for x, y in zip(a, b)]


def test_contacts_as_a_sparse_matrix():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    s = vontral.read(UBIQUITIN)
    i, j, d = vontral.contacts(s, 6.0)
    m = vontral.contacts(s, 6.0, sparse=True)
    assert isinstance(m, scipy_sparse.coo_matrix) and m.shape == (len(s), len(s))
    assert (m.row == i).all() and (m.col == j).all() and (m.data == d).all()
    with pytest.raises(ValueError, match="sparse"):
        vontral.contacts(s, 6.0, sparse=True, closest_atoms=True)
