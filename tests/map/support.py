"""What the tests of vontral-map share: the script as a module, the built
program, and structures made up for them."""

import importlib.util
import os
import re
import subprocess
import sys

import numpy as np

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
VONTRAL = os.environ.get("VONTRAL_BIN", "vontral")
SCRIPT = os.path.join(SOURCE, "scripts", "distance_map.py")
PAIR = os.path.join(SOURCE, "examples", "ubiquitin_pair.pdb")

_spec = importlib.util.spec_from_file_location("distance_map", SCRIPT)
dmap = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(dmap)


def report_of(path, *options):
    return subprocess.run([VONTRAL, *options, str(path)], check=True,
                          capture_output=True).stdout


# The Python module, built beside the program.
MODULE_DIR = os.path.join(os.path.dirname(os.path.abspath(VONTRAL)), "python")


def module():
    """The built vontral Python module; the test skips without it, or fails
    when CI is set and the build meant to build it (a sanitizer build
    leaves it out: VONTRAL_MODULE_BUILT=0)."""
    import pytest
    if MODULE_DIR not in sys.path:
        sys.path.insert(0, MODULE_DIR)
    try:
        import vontral
    except ImportError:
        message = "the vontral Python module is not built in %s" % MODULE_DIR
        if os.environ.get("CI") and os.environ.get("VONTRAL_MODULE_BUILT", "1") != "0":
            pytest.fail(message)
        pytest.skip(message)
    return vontral


def map_environment(with_module=False):
    """The environment vontral-map runs in: the built vontral first on PATH,
    and with_module, the built Python module on PYTHONPATH."""
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(VONTRAL)) + os.pathsep
               + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    if with_module:
        env["PYTHONPATH"] = MODULE_DIR
    return env


def run_map(*args, stdin=None, with_module=False):
    """vontral-map run as a program, with the built vontral first on PATH."""
    return subprocess.run([sys.executable, SCRIPT, *map(str, args)], input=stdin,
                          capture_output=True, env=map_environment(with_module))


def write_lattice(path, n):
    """A structure of n one-atom residues on a cubic lattice 3.8 A apart, a
    serpentine walk through it (residues in sequence are neighbours), in
    chains of 9,999 residues named A, B, ...: each residue has its
    neighbours within 4.5 A and about 130 residues within 12 A."""
    side = int(np.ceil(n ** (1 / 3)))
    k = np.arange(n)
    x, y, z = k % side, k // side % side, k // (side * side)
    x = np.where(y % 2 == 1, side - 1 - x, x)
    y = np.where(z % 2 == 1, side - 1 - y, y)
    xyz = np.stack([x, y, z], 1) * 3.8
    chains = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    with open(path, "w") as out:
        out.writelines("ATOM  %5d  CA  GLY %s%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
                       % (i % 100000, chains[i // 9999], i % 9999 + 1, *xyz[i])
                       for i in range(n))
    return xyz


def write_structure(path, chains, seed):
    """A protein-like structure: each chain a compact random walk of residues
    3.8 A apart with 4-9 heavy atoms around each.  A chain is (name, length),
    numbered from 1, or (name, residue ids such as [1, 2, "2A", 7])."""
    rng = np.random.default_rng(seed)
    serial = 0
    with open(path, "w") as out:
        for chain, (name, residues) in enumerate(chains):
            if isinstance(residues, int):
                residues = range(1, residues + 1)
            position = np.array([chain * 30.0, 0.0, 0.0])
            centre = position.copy()
            for residue in residues:
                number, icode = re.fullmatch(r"(-?\d+)(\D?)", str(residue)).groups()
                step = rng.normal(size=3)
                step = step / np.linalg.norm(step) + (centre - position) / 40
                position = position + 3.8 * step / np.linalg.norm(step)
                for atom in range(rng.integers(4, 10)):
                    x, y, z = position + rng.uniform(-1.5, 1.5, size=3) * (atom > 0)
                    serial += 1
                    out.write("ATOM  %5d  C%-2d ALA %s%4d%1s   %8.3f%8.3f%8.3f  1.00  0.00"
                              "           C\n"
                              % (serial, atom, name, int(number), icode or " ", x, y, z))
            out.write("TER\n")


# Two chains, A with a gap in its numbering (10 to 20) and B with an
# insertion code: chain A's 19 residues, then chain B's 12.
GAPPED = [("A", list(range(1, 11)) + list(range(21, 30))),
          ("B", [1, 2, 3, "3A", 4, 5, 6, 7, 8, 9, 10, 11])]


def write_gapped(path):
    write_structure(path, GAPPED, seed=7)
    return path


# Chain names an mmCIF file may give (auth_asym_id is any text, here at most
# the 34 bytes vontral's report keeps): markup, the openings that end a
# <script> element's text or turn the rest of a page into script, quotes,
# entities, line separators and matplotlib's mathtext.
HOSTILE = ["<!--<script>", "</script><script>top.Z=1</script>", "<img/src=x/onerror=top.Z=2>",
           "a\"b'c&amp;&lt;&", "\u2028x\u2029", "$x^2$"]


def cif_value(text):
    """text as one mmCIF value: bare where it can be, else quoted with a
    quote it does not hold followed by a space (a quote within a value
    ends it only when whitespace follows)."""
    if text and not re.search(r"\s", text) and text[0] not in "_#$'\"[];" \
            and text not in (".", "?") and not re.match(r"(?i)(data|loop|save|global|stop)_", text):
        return text
    for quote in ("'", '"'):
        if quote + " " not in text and not text.endswith(quote):
            return quote + text + quote
    raise ValueError("%r cannot be written as one mmCIF value" % text)


def write_mmcif(path, chains, seed):
    """write_structure's structure as an mmCIF _atom_site table, where a
    chain's name (auth_asym_id) may be any text a value can hold."""
    rng = np.random.default_rng(seed)
    rows = []
    for chain, (name, residues) in enumerate(chains):
        if isinstance(residues, int):
            residues = range(1, residues + 1)
        position = np.array([chain * 30.0, 0.0, 0.0])
        centre = position.copy()
        for residue in residues:
            step = rng.normal(size=3)
            step = step / np.linalg.norm(step) + (centre - position) / 40
            position = position + 3.8 * step / np.linalg.norm(step)
            for atom in range(rng.integers(4, 10)):
                x, y, z = position + rng.uniform(-1.5, 1.5, size=3) * (atom > 0)
                rows.append("ATOM %d C C%d ALA %s %d %.3f %.3f %.3f 1.00 0.00 1"
                            % (len(rows) + 1, atom, cif_value(name), residue, x, y, z))
    columns = ("group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id",
               "auth_asym_id", "auth_seq_id", "Cartn_x", "Cartn_y", "Cartn_z", "occupancy",
               "B_iso_or_equiv", "pdbx_PDB_model_num")
    with open(path, "w") as out:
        out.write("data_test\nloop_\n")
        out.write("".join("_atom_site.%s\n" % c for c in columns))
        out.write("\n".join(rows) + "\n")


def model_lines(path):
    return [line for line in open(path).read().splitlines() if line.startswith("ATOM")]


def moved(lines, drop=(), shift=(), far_chain=0):
    """The ATOM lines less the residues drop (labels), with the residues
    shift (labels) moved 2.5 A along x, and a chain C of far_chain residues
    far from the rest."""
    out = []
    for line in lines:
        label = "%s:%d" % (line[21], int(line[22:26]))
        if label in drop:
            continue
        if label in shift:
            line = line[:30] + "%8.3f" % (float(line[30:38]) + 2.5) + line[38:]
        out.append(line)
    for k in range(far_chain):
        out.append("ATOM  %5d  CA  ALA C%4d    %8.3f%8.3f%8.3f  1.00  0.00           C"
                   % (9000 + k, k + 1, 200.0 + 3.8 * k, 0.0, 0.0))
    return out


def write_states(where):
    """Two states to compare, in directory where: a, chains A (40 residues)
    and B (30); b, a less A:10-A:12, with B:15-B:30 moved and a chain C of
    its own; and an ensemble of a and of a with B:15-B:30 moved (the same
    atoms in each model)."""
    a = where / "a.pdb"
    write_structure(a, [("A", 40), ("B", 30)], seed=41)
    lines = model_lines(a)
    b = where / "b.pdb"
    shift = ["B:%d" % k for k in range(15, 31)]
    b.write_text("\n".join(moved(lines, drop=("A:10", "A:11", "A:12"), shift=shift,
                                  far_chain=3)) + "\nEND\n")
    ensemble = where / "ensemble.pdb"
    with open(ensemble, "w") as out:
        for number, model in ((1, lines), (2, moved(lines, shift=shift))):
            out.write("MODEL     %4d\n%s\nENDMDL\n" % (number, "\n".join(model)))
    return a, b, ensemble


# Runs a Python script in a process of its own and writes its peak resident
# memory (KB) and CPU seconds on standard error.  Linux carries a process's
# peak over fork and exec, so a child forked straight from the test process
# reports the test process's own peak when that is the larger; forked from
# this small launcher, the script's peak is its own.
_OWN_USAGE = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.executable, [sys.executable] + sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
sys.stderr.write("%d %.3f\\n" % (usage.ru_maxrss, usage.ru_utime + usage.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_measured(args, env=None):
    """Runs `python args...`; its exit status, peak memory in MB and CPU seconds."""
    run = subprocess.run([sys.executable, "-c", _OWN_USAGE] + [str(a) for a in args],
                         stderr=subprocess.PIPE, env=env)
    sys.stderr.write(run.stderr.decode(errors="replace"))
    peak_kb, cpu = run.stderr.split()[-2:] if run.returncode == 0 else (b"0", b"0")
    return run.returncode, int(peak_kb) / 1024, float(cpu)
