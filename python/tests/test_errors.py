"""Failures come back as the exceptions Python code expects, with the path,
the reason and the program's message text, and no input crashes."""

import errno
import gzip
import io
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, run_program

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
UBIQUITIN_CIF = SOURCE_DIR / "examples" / "1ubi.cif"
FUNCTIONS = [
    lambda source, **kw: vontral.read(source, **kw),
    lambda source, **kw: vontral.pair_distances(source, **kw),
    lambda source, **kw: vontral.distance_matrix(source, **kw),
    lambda source, **kw: vontral.contacts(source, 4.5, **kw),
]
FUNCTION_IDS = ["read", "pair_distances", "distance_matrix", "contacts"]


ONE_ATOM = b"ATOM      1  CA  ALA A   1       0.000   0.000   0.000\n"
MODELS = SOURCE_DIR / "tests" / "data" / "1adz_models_1_2"


def written(name, data):
    """A maker of the file `name` (in the test's directory) holding `data`."""
    def make(tmp):
        (tmp / name).write_bytes(data)
        return tmp / name
    return make


def damaged(data):
    """gzip data of `data` with a byte of its checksum flipped."""
    packed = bytearray(gzip.compress(data))
    packed[-6] ^= 0xFF
    return bytes(packed)


# Each way a read fails: the input, the options, the program's message
# ("{}": the path) and the module's exception, with the errno of an OSError.
# What the system refuses is an OSError with its errno (the program words a
# failed read that left nothing as "contains no residues"); what the contents
# lack is a ValueError with the program's message.
FAILURES = [
    pytest.param(lambda tmp: tmp / "missing.pdb", {}, "PDB file {} does not exist",
                 FileNotFoundError, errno.ENOENT, id="missing"),
    pytest.param(lambda tmp: written("file.pdb", ONE_ATOM)(tmp) / "x.pdb", {},
                 "PDB file {} could not be opened: " + os.strerror(errno.ENOTDIR),
                 NotADirectoryError, errno.ENOTDIR, id="through a file"),
    pytest.param(lambda tmp: tmp, {}, "PDB file {} contains no residues",  # opens, then fails
                 IsADirectoryError, errno.EISDIR, id="directory"),
    pytest.param(lambda tmp: "/proc/self/mem", {}, "PDB file {} contains no residues",
                 OSError, errno.EIO, id="read error"),
] + [
    pytest.param(written("none.pdb", text), {}, "PDB file {} contains no residues",
                 ValueError, None, id=name)
    for name, text in [
        ("empty", b""), ("blank lines", b"\n\n"),
        ("only HETATM", b"HETATM    1  O   HOH A   1       0.000   0.000   0.000\n"),
        ("only hydrogens", b"ATOM      1  H   ALA A   1       0.000   0.000   0.000\n"),
        ("no ATOM", b"REMARK only\nEND\n"),
    ]
] + [
    pytest.param(written("cut.pdb.gz", gzip.compress(UBIQUITIN.read_bytes())[:3000]), {},
                 "PDB file {} could not be read", ValueError, None, id="cut gzip"),
    pytest.param(written("crc.pdb.gz", damaged(UBIQUITIN.read_bytes())), {},
                 "PDB file {} could not be read", ValueError, None, id="damaged gzip"),
    pytest.param(written("cut.cif.gz", gzip.compress(UBIQUITIN_CIF.read_bytes())[:3000]), {},
                 "mmCIF file {} could not be read", ValueError, None, id="cut gzip of mmCIF"),
    pytest.param(written("none.cif", b"data_x\n_cell.length_a 1\n"), {},
                 "mmCIF file {} has no _atom_site table", ValueError, None,
                 id="mmCIF without _atom_site"),
    pytest.param(written("none.cif", b"data_x\nloop_\n_atom_site.id\n1\n"), {},
                 "mmCIF file {} has no _atom_site.Cartn_x column", ValueError, None,
                 id="mmCIF without coordinates"),
    pytest.param(lambda tmp: MODELS.with_suffix(".cif"), {"model": 3},
                 "mmCIF file {} has no model 3", ValueError, None, id="mmCIF wrong model"),
    pytest.param(lambda tmp: MODELS.with_suffix(".pdb"), {"model": 3},
                 "PDB file {} has no model 3", ValueError, None, id="PDB wrong model"),
    pytest.param(written("none.pdb.gz", gzip.compress(b"END\n")), {},
                 "PDB file {} contains no residues", ValueError, None, id="gzip of no ATOM"),
]


def program_arguments(options):
    return [arg for key, value in options.items() for arg in ("--" + key, value)]


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
@pytest.mark.parametrize("make_path, options, message, exception, code", FAILURES)
def test_failures_as_the_program_and_the_module_report_them(tmp_path, function, make_path,
                                                            options, message, exception, code):
    path = make_path(tmp_path)
    status, out, err = run_program(*program_arguments(options), path)
    assert (status, out, err.decode()) == (1, b"", "ERROR: %s\n" % message.format(path))
    with pytest.raises(exception) as info:
        function(path, **options)
    assert type(info.value) is exception
    if code is not None:
        assert info.value.errno == code
        assert info.value.strerror == os.strerror(code)
        assert info.value.filename == str(path)
        assert str(path) in str(info.value)
        return
    assert "ERROR: %s\n" % info.value == err.decode()
    # The contents alone fail the same way, named as bytes.
    with pytest.raises(exception) as info:
        function(Path(path).read_bytes(), **options)
    assert str(info.value) == message.format("<bytes>")


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any file")
def test_unreadable_file_is_permission_error(tmp_path):
    path = tmp_path / "locked.pdb"
    path.write_bytes(UBIQUITIN.read_bytes())
    path.chmod(0)
    with pytest.raises(PermissionError) as info:
        vontral.read(path)
    assert info.value.errno == errno.EACCES and info.value.filename == str(path)


def test_file_objects_are_named_in_messages(tmp_path):
    path = tmp_path / "none.pdb"
    path.write_text("END\n")
    with open(path, "rb") as stream:
        with pytest.raises(ValueError, match="^PDB file %s contains no residues$" % path):
            vontral.read(stream)
    with pytest.raises(ValueError, match="^PDB file <stream> contains no residues$"):
        vontral.read(io.BytesIO(b"END\n"))
    # A name that is bytes (not UTF-8 here) as os.fsdecode() gives it; a descriptor as a number.
    odd = os.fsencode(tmp_path) + b"/x\xff.pdb"
    os.rename(path, odd)
    with open(odd, "rb") as stream:
        with pytest.raises(ValueError) as info:
            vontral.read(stream)
        assert str(info.value) == "PDB file %s contains no residues" % os.fsdecode(odd)
        with open(stream.fileno(), "rb", closefd=False) as by_descriptor:
            with pytest.raises(ValueError) as info:
                vontral.read(by_descriptor)
            assert str(info.value) == "PDB file %d contains no residues" % stream.fileno()


def test_errors_of_a_file_object_pass_through():
    class Failing:
        def read(self):
            raise OSError(errno.EIO, "device gone")

    with pytest.raises(OSError, match="device gone"):
        vontral.read(Failing())


@pytest.mark.parametrize("call, exception, message", [
    (lambda: vontral.read(42), TypeError, "path, bytes or a file object"),
    (lambda: vontral.read(None), TypeError, "path, bytes or a file object"),
    (lambda: vontral.pair_distances(3.5), TypeError, "path, bytes or a file object"),
    (lambda: vontral.read(type("R", (), {"read": lambda self: 7})()), TypeError,
     "neither bytes nor str"),
    (lambda: vontral.read(np.zeros((2, 2))), TypeError, "contiguous bytes"),
    (lambda: vontral.read("a\0b"), ValueError, "null byte"),
    (lambda: vontral.read(UBIQUITIN, model=-1), ValueError, "model"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads=-1), ValueError, "threads"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads=4097), ValueError, "threads"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads=2**40), ValueError, "threads"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads=2**80), ValueError, "threads"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads="2"), TypeError, "threads"),
    (lambda: vontral.pair_distances(UBIQUITIN, threads=1.5), TypeError, "threads"),
    (lambda: vontral.pair_distances(vontral.read(UBIQUITIN), model=1), ValueError, "read()"),
    (lambda: vontral.contacts(vontral.read(UBIQUITIN), 4.5, by_chain=True), ValueError,
     "read()"),
    (lambda: vontral.contacts(UBIQUITIN, "near"), TypeError, ""),
])
def test_wrong_arguments(call, exception, message):
    with pytest.raises(exception, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_random_bytes_never_crash():
    rng = np.random.default_rng(11)
    seeds = [p.read_bytes() for p in (SOURCE_DIR / "tests" / "fuzz" / "corpus").iterdir()]
    for k in range(500):
        data = bytearray(seeds[k % len(seeds)])
        for _ in range(int(rng.integers(0, 20))):  # flip, cut or splice in bytes
            where = int(rng.integers(0, len(data) + 1))
            data[where:where + int(rng.integers(0, 3))] = rng.bytes(int(rng.integers(0, 4)))
        try:
            s = vontral.read(bytes(data))
        except ValueError as err:
            # the program's own refusal: no residues, a corrupt gzip stream,
            # an mmCIF file it cannot use
            assert str(err).startswith(("PDB file <bytes> ", "mmCIF file <bytes> ")), str(err)
            continue
        d = vontral.pair_distances(s)
        assert d.shape == (len(s) * (len(s) - 1) // 2,)
        assert vontral.distance_matrix(s).shape == (len(s), len(s))
        vontral.contacts(s, 5.0)


@pytest.mark.parametrize("call", [
    # numpy cannot allocate the 6.4 GB result
    "vontral.pair_distances(many)",
    "vontral.distance_matrix(many)",
    # the library runs out while collecting 800 million contacts
    "vontral.contacts(many, float('inf'), threads=1)",
    "vontral.contacts(many, float('inf'), threads=2)",
])
def test_out_of_memory_is_memory_error(call):
    script = textwrap.dedent("""
        import resource, numpy as np, vontral
        n = 40000
        many = vontral.Structure(np.random.default_rng(1).uniform(-9, 9, (n, 3)),
                                 np.arange(n + 1), np.arange(n))
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        limit = size + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            %s
        except MemoryError:
            print("MemoryError")
    """) % call
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (0, "MemoryError\n"), done.stderr


# ---- arguments ----

@pytest.mark.parametrize("call, name", [
    (lambda s: vontral.read(s, foo=1), "read"),
    (lambda s: vontral.pair_distances(s, interchain=True), "pair_distances"),
    (lambda s: vontral.distance_matrix(s, cutoff=4.5), "distance_matrix"),
    (lambda s: vontral.contacts(s, 4.5, foo=1), "contacts"),
    (lambda s: vontral.read_models(s, foo=1), "read_models"),
    (lambda s: vontral.frame_distances(s, interchain=True), "frame_distances"),
    (lambda s: vontral.frame_contacts(s, 4.5, sparse=True), "frame_contacts"),
    (lambda s: vontral.contact_frequencies(s, 4.5, foo=1), "contact_frequencies"),
])
def test_an_unknown_keyword_is_a_short_type_error_naming_it(ubiquitin, call, name):
    with pytest.raises(TypeError) as raised:
        call(ubiquitin)
    message = str(raised.value)
    assert message.startswith(name + "() got an unexpected keyword argument '")
    assert "\n" not in message and len(message) < 100


@pytest.mark.parametrize("call, message", [
    (lambda s: vontral.contacts(s), "contacts() missing required argument 'cutoff'"),
    (lambda s: vontral.contacts(s, 4.5, 1, 2), "contacts() takes from 2 to 3 positional arguments"),
    (lambda s: vontral.contacts(s, 4.5, cutoff=3),
     "contacts() got multiple values for argument 'cutoff'"),
    (lambda s: vontral.contacts(s, "4.5"), "contacts() argument 'cutoff' must be float, not str"),
    (lambda s: vontral.contacts(s, 4.5, interchain="yes"),
     "contacts() argument 'interchain' must be bool, not str"),
    (lambda s: vontral.read(UBIQUITIN, model=1.5),
     "read() argument 'model' must be int, not float"),
    (lambda s: vontral.read(UBIQUITIN, atoms=None), "read() argument 'atoms' must be str"),
])
def test_misused_arguments_are_type_errors_in_pythons_words(ubiquitin, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message)):
        call(ubiquitin)


@pytest.mark.parametrize("cutoff", [-1.0, -1e-300, float("-inf"), float("nan")])
def test_a_negative_or_nan_cutoff_is_refused(ubiquitin, cutoff):
    frames = ubiquitin.coordinates[None]
    for call in (lambda: vontral.contacts(ubiquitin, cutoff),
                 lambda: vontral.contacts(UBIQUITIN, cutoff, sparse=True),
                 lambda: vontral.frame_contacts(ubiquitin, cutoff, frames),
                 lambda: vontral.contact_frequencies(ubiquitin, cutoff, frames)):
        with pytest.raises(ValueError, match="cutoff"):
            call()
