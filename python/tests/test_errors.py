"""Failures come back as the exceptions Python code expects, with the path,
the reason and the program's message text, and no input crashes."""

import errno
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vontral
from conftest import SOURCE_DIR, run_program

UBIQUITIN = SOURCE_DIR / "examples" / "1ubi.pdb"
FUNCTIONS = [
    lambda source, **kw: vontral.read(source, **kw),
    lambda source, **kw: vontral.pair_distances(source, **kw),
    lambda source, **kw: vontral.distance_matrix(source, **kw),
    lambda source, **kw: vontral.contacts(source, 4.5, **kw),
]
FUNCTION_IDS = ["read", "pair_distances", "distance_matrix", "contacts"]


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
@pytest.mark.parametrize("make_path, exception, code", [
    (lambda tmp: tmp / "missing.pdb", FileNotFoundError, errno.ENOENT),
    (lambda tmp: tmp / "file.pdb" / "x.pdb", NotADirectoryError, errno.ENOTDIR),
    (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),   # opens, then fails to read
    (lambda tmp: "/proc/self/mem", OSError, errno.EIO),   # a read error
], ids=["missing", "through a file", "directory", "read error"])
def test_files_that_cannot_be_opened_or_read(tmp_path, function, make_path, exception, code):
    (tmp_path / "file.pdb").write_text("ATOM      1  CA  ALA A   1       0.000   0.000   0.000\n")
    path = make_path(tmp_path)
    with pytest.raises(exception) as info:
        function(path)
    assert info.value.errno == code
    assert info.value.strerror == os.strerror(code)
    assert info.value.filename == str(path)
    assert str(path) in str(info.value)


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any file")
def test_unreadable_file_is_permission_error(tmp_path):
    path = tmp_path / "locked.pdb"
    path.write_bytes(UBIQUITIN.read_bytes())
    path.chmod(0)
    with pytest.raises(PermissionError) as info:
        vontral.read(path)
    assert info.value.errno == errno.EACCES and info.value.filename == str(path)


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
@pytest.mark.parametrize("text", [
    "", "\n\n", "HETATM    1  O   HOH A   1       0.000   0.000   0.000\n",
    "ATOM      1  H   ALA A   1       0.000   0.000   0.000\n", "REMARK only\nEND\n",
], ids=["empty", "blank lines", "only HETATM", "only hydrogens", "no ATOM"])
def test_no_residues_is_value_error_with_the_program_message(tmp_path, function, text):
    path = tmp_path / "none.pdb"
    path.write_text(text)
    status, _, err = run_program(path)
    assert status == 1
    with pytest.raises(ValueError) as info:
        function(path)
    assert "ERROR: %s\n" % info.value == err.decode()
    assert str(info.value) == "PDB file %s contains no residues" % path
    with pytest.raises(ValueError, match="^PDB file <bytes> contains no residues$"):
        function(text.encode())


def test_file_objects_are_named_in_messages(tmp_path):
    path = tmp_path / "none.pdb"
    path.write_text("END\n")
    with open(path, "rb") as stream:
        with pytest.raises(ValueError, match="^PDB file %s contains no residues$" % path):
            vontral.read(stream)
    with pytest.raises(ValueError, match="^PDB file <stream> contains no residues$"):
        vontral.read(io.BytesIO(b"END\n"))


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
