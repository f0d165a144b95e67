"""Shared fixtures: the built program, the generated inputs, and the
program's report of a file as the module's values print it."""

import importlib
import os
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import vontral

SOURCE_DIR = Path(os.environ.get("VONTRAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
VONTRAL_BIN = os.environ.get("VONTRAL_BIN", str(SOURCE_DIR / "build" / "vontral"))
WRITE_PDB_FILES = os.environ.get(
    "VONTRAL_WRITE_PDB_FILES", str(SOURCE_DIR / "build" / "python" / "write_pdb_files"))


# Every entry the project ships, in every format it ships it.
# The structure files shipped as examples and test data (not the READMEs
# and the library example's source).
SHIPPED = sorted(p for d in ("examples", "tests/data") for p in (SOURCE_DIR / d).iterdir()
                 if p.suffix not in (".md", ".cpp"))


def run_program(*args):
    """The built program's (status, stdout, stderr) on these arguments."""
    done = subprocess.run([VONTRAL_BIN, *(a if isinstance(a, bytes) else str(a) for a in args)],
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def report(numbers, distances):
    """The program's report text of these residue numbers and pair distances."""
    i, j = np.triu_indices(len(numbers), k=1)
    return "".join("%d %d %f\n" % line
                   for line in zip(numbers[i].tolist(), numbers[j].tolist(), distances.tolist())
                   ).encode()


def program_accepts(*options):
    """Whether the built program takes these options (before a path)."""
    return run_program(*options, SOURCE_DIR / "examples" / "1ubi.pdb")[0] == 0


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def same(a, b):
    """The same shape and the same float64 values, bit for bit."""
    return a.shape == b.shape and np.array_equal(bits(a), bits(b))


def need(name):
    """The module, or a skip without it (a failure when CI is set)."""
    if os.environ.get("CI"):
        return importlib.import_module(name)
    return pytest.importorskip(name)


@pytest.fixture(scope="module")
def mda():
    module = need("MDAnalysis")
    warnings.filterwarnings("ignore", module="MDAnalysis")
    return module


@pytest.fixture(scope="module")
def mdtraj():
    return need("mdtraj")


@pytest.fixture(scope="session")
def awkward_files(tmp_path_factory):
    """Random awkward PDB files, from the C++ tests' generator."""
    directory = tmp_path_factory.mktemp("awkward")
    subprocess.run([WRITE_PDB_FILES, "awkward", str(directory), "300", "9001"], check=True)
    return sorted(directory.glob("awkward_*.pdb"))


@pytest.fixture(scope="session")
def protein(tmp_path_factory):
    """A protein-like structure of 6,000 atoms, from the benchmark's generator."""
    path = tmp_path_factory.mktemp("protein") / "protein_6000.pdb"
    subprocess.run([WRITE_PDB_FILES, "protein", "6000", str(path)], check=True)
    return path


@pytest.fixture(scope="session")
def ubiquitin():
    return vontral.read(SOURCE_DIR / "examples" / "1ubi.pdb")
