#!/usr/bin/python3
"""Measures the five performance aims, for this checkout against a base commit.

    bench/bench_aims.py [--build build] [--base REF | --no-base] [--base-build DIR]
                        [--aims 1,2,3,4,5] [--rounds 3] [--data DIR] [--huge]
                        [--markdown docs/performance-aims.md] [--smoke]

Each aim is a ratio measured in one run, so that the machine's load, which
moves wall times by tens of percent, cancels; the runs of this checkout
("current", the build of --build) and of the base are interleaved, round
after round, the order turned each round, and the best (Python calls) or
the median (whole processes) kept.  The base is REF (default: d8d55cf, the
commit the work started from) checked out with `git worktree add` under
/tmp and built there with the CMake flags of --build's cache (only the
targets timed: the program, the plain program and the Python module); it is
removed at the end (--keep-base keeps it, --base-build DIR reuses one).

  1  periodic at the cost of no box: vontral.frame_distances (the full
     matrix) and contact_frequencies (4.5 A) on an MDAnalysis Universe, with
     box=True over without, one thread and all CPUs, a 6,000-atom protein
     in an orthorhombic box and in a rhombic dodecahedron (bench_frames.py's
     systems).  Aim: within 1.3x.  Peers, once: MDAnalysis distance_array
     with box= and without (bench_python.mdanalysis_reduce, a few frames),
     MDTraj compute_contacts periodic=True and False (one frame): their own
     ratio, and their periodic time over vontral's.
  2  a trajectory bound by its reading: bench_frames.reading_case, every
     frame call with box=True on all CPUs over the XTC read as it goes,
     against reading alone; the protein (6,000 atoms) and the solvated
     system (100,000 atoms, its protein the contact set).  Aim: within 1.2x
     for frame_distances, contact_frequencies, frame_contacts and
     native_contacts.
  3  ensembles on Dask: bench_dask.py for each build, frames a second of
     contact_frequencies on 1 to 15 worker processes and the merges' share
     of the largest cluster's run.  Aim (ours): the merges within 5%.
  4  10^6 and 10^7 atoms (--huge: and 10^8), `vontral -c 4.5` as a whole
     process: PDB (10^6, 10^7), plain and gzip mmCIF, all CPUs and one:
     the speed-up (aim >= 8x), the time per atom over 10^6's (aim within
     1.5x), the peak resident memory per atom (aim <= 64 B for mmCIF).  The
     assemblies are bench/make_assembly.py's (touching copies of 1hpv),
     written to a scratch directory, or taken from --data DIR when it holds
     a1e6.pdb, a1e7.cif.gz, ... (the same files); at 10^7 the peers
     (bench_contacts.measure_group: scipy, gemmi, MDAnalysis, each checked
     byte for byte against vontral -c) on the PDB.  Free disk and memory are
     checked first: a size that does not fit is skipped with a note.
  5  small entries at the plain program's speed: the 13-residue peptide
     (tests/data/1a1p.pdb), ubiquitin and 1hpv, `vontral FILE` as a whole
     process against the plain reference program (build/plain_vontral, the
     same rules in the plainest code), -j 1 and all CPUs, the median of
     --small-runs runs each.  Aim: plain / vontral >= 1.

Before any timing, the base's results are compared with the current's
(frames: the arrays' bytes; programs: their output), and a difference is
reported under the tables.  --smoke: every aim on tiny inputs, no base
unless --base is given (CI).  Reports one markdown table an aim on stdout,
and with --markdown writes them as a page.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_contacts  # noqa: E402
import make_assembly  # noqa: E402

PY = "/usr/bin/python3"
BASE = "d8d55cf"
CACHE_FLAGS = re.compile(r"^(CMAKE_BUILD_TYPE|CMAKE_C_COMPILER|CMAKE_CXX_COMPILER|"
                         r"CMAKE_CXX_FLAGS|VONTRAL_[A-Z_]+):([A-Z]+)=(.*)$")
TARGETS = ["vontral", "plain_vontral", "vontral_python"]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- The builds ----

class Build:
    def __init__(self, name, directory, commit):
        self.name, self.dir, self.commit = name, os.path.abspath(directory), commit
        self.vontral = os.path.join(self.dir, "vontral")
        self.plain = os.path.join(self.dir, "plain_vontral")
        self.python = os.path.join(self.dir, "python")


def git(*argv, cwd=ROOT):
    return subprocess.run(["git"] + list(argv), cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def describe(cwd=ROOT):
    commit = git("rev-parse", "--short", "HEAD", cwd=cwd)
    dirty = git("status", "--porcelain", "--untracked-files=no", cwd=cwd)
    return commit + ("+changes" if dirty else "")


def cache_flags(build_dir):
    """The -D flags of a build's CMake cache that shape what it builds."""
    flags = []
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = CACHE_FLAGS.match(line.rstrip("\n"))
            if m and m.group(2) != "INTERNAL" and not m.group(1).endswith("_DIR"):
                flags.append("-D%s:%s=%s" % m.groups())
    return flags


def make_base(ref, current, jobs):
    """REF checked out under /tmp and built as `current` is; (Build, worktree)."""
    commit = git("rev-parse", "--verify", ref + "^{commit}")
    tree = tempfile.mkdtemp(prefix="vontral-base-", dir="/tmp")
    os.rmdir(tree)
    git("worktree", "add", "--detach", tree, commit)
    build_dir = os.path.join(tree, "build")
    log("base %s: building in %s" % (commit[:10], build_dir))
    flags = cache_flags(current.dir)
    # The generated proteins of aims 1 to 3 come from write_pdb_files, a
    # target of the tests' builds.
    targets = TARGETS + (["write_pdb_files"] if "-DVONTRAL_TESTS:BOOL=ON" in flags else [])
    try:
        subprocess.run(["cmake", "-S", tree, "-B", build_dir] + flags, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j%d" % jobs, "--target"] + targets,
                       check=True, stdout=subprocess.DEVNULL)
    except (subprocess.CalledProcessError, KeyboardInterrupt):
        git("worktree", "remove", "--force", tree)
        raise
    return Build("base", build_dir, commit[:7]), tree


# ---- Python calls, in a worker process a build ----

class Worker:
    """A process with one build's module imported, answering tasks (JSON lines)."""

    def __init__(self, build, scratch):
        self.build = build
        env = dict(os.environ, PYTHONPATH=build.python)
        self.log = open(os.path.join(scratch, "worker-%s.log" % build.name), "w")
        self.p = subprocess.Popen([PY, os.path.abspath(__file__), "--worker"], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  stderr=self.log)

    def ask(self, task, **params):
        self.p.stdin.write(json.dumps(dict(task=task, **params)) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("the %s worker ended (see its log)" % self.build.name)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("%s worker: %s" % (self.build.name, answer["error"]))
        return answer

    def close(self):
        self.p.stdin.close()
        self.p.wait()
        self.log.close()


def worker_main():
    """Answers tasks on stdin; everything the tasks print goes to stderr."""
    protocol = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    warnings.filterwarnings("ignore")
    import numpy as np
    import MDAnalysis
    import vontral
    import bench_frames
    from bench_python import mdanalysis_reduce
    universes = {}

    def universe(top, xtc, select, copies=1):
        key = (top, xtc, select, copies)
        if key not in universes:
            u = MDAnalysis.Universe(top, [xtc] * copies)
            universes[key] = u.select_atoms(select) if select else u.atoms
        return universes[key]

    def digest(a):
        return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()[:16]

    def periodic(job):
        group = universe(job["top"], job["xtc"], None)
        threads = job["threads"] or None
        calls = {
            "full": lambda b: vontral.frame_distances(group, box=b, threads=threads),
            "cutoff": lambda b: vontral.contact_frequencies(group, 4.5, box=b,
                                                            threads=threads),
        }
        seconds = {}
        for _ in range(job["repeat"]):
            for name, call in calls.items():
                for box in (False, True):
                    start = time.perf_counter()
                    call(box)
                    elapsed = time.perf_counter() - start
                    key = "%s/%s" % (name, "box" if box else "none")
                    seconds[key] = min(seconds.get(key, elapsed), elapsed)
        frames = len(group.universe.trajectory)
        return dict(seconds={k: v / frames for k, v in seconds.items()},
                    digest=digest(vontral.frame_distances(group, box=True)))

    def periodic_peers(job):
        import mdtraj
        group = universe(job["top"], job["xtc"], None)
        layout = vontral.read(group)
        starts = layout.residue_starts
        count = min(job["peer_frames"], len(group.universe.trajectory))
        frames, dims = [], []
        for ts in group.universe.trajectory[:count]:
            frames.append(group.positions.copy())
            dims.append(ts.dimensions.copy())
        ours = vontral.frame_distances(group, box=True, stop=count)
        out = {}
        start = time.perf_counter()
        mda = np.array([mdanalysis_reduce(f, starts, box=d) for f, d in zip(frames, dims)])
        out["MDAnalysis/box"] = (time.perf_counter() - start) / count
        start = time.perf_counter()
        [mdanalysis_reduce(f, starts) for f in frames]
        out["MDAnalysis/none"] = (time.perf_counter() - start) / count
        differences = {"MDAnalysis": float(np.abs(mda - ours).max())}
        n = len(layout)
        i, j = np.triu_indices(n, k=1)
        stride = max(1, -(-len(i) // job["mdtraj_pairs"]))
        subset = np.arange(0, len(i), stride)
        pairs = np.stack([i[subset], j[subset]], axis=1)
        traj = mdtraj.load_frame(job["xtc"], 0, top=job["top"])
        for periodic_images in (True, False):
            start = time.perf_counter()
            got = mdtraj.compute_contacts(traj, pairs, scheme="closest-heavy",
                                          periodic=periodic_images)[0] * 10
            out["MDTraj/%s" % ("box" if periodic_images else "none")] = \
                (time.perf_counter() - start) * stride
            if periodic_images:
                differences["MDTraj"] = float(np.abs(got[0] - ours[0, subset]).max())
        return dict(seconds=out, differences=differences, frames=count,
                    mdtraj_share=1.0 / stride)

    def reading(job):
        args = types.SimpleNamespace(repeat=1, chain=job["chain"])
        seconds = bench_frames.reading_case(args, job["label"], job["top"], job["xtc"],
                                            job["select"], vontral, MDAnalysis)
        group = universe(job["top"], job["xtc"], job["select"])
        return dict(seconds=seconds, cpus=vontral.available_cpus(),
                    digest=digest(vontral.frame_distances(group, box=True, stop=5)))

    tasks = dict(periodic=periodic, periodic_peers=periodic_peers, reading=reading,
                 cpus=lambda job: dict(cpus=vontral.available_cpus()))
    for line in sys.stdin:
        job = json.loads(line)
        try:
            answer = tasks[job["task"]](job)
        except Exception as e:  # reported to the driver, which stops
            answer = dict(error="%s: %s" % (type(e).__name__, e))
        protocol.write(json.dumps(answer) + "\n")
        protocol.flush()


def turns(builds, rounds):
    """The builds of each round, the order turned every round."""
    for r in range(rounds):
        yield r, builds if r % 2 == 0 else builds[::-1]


# ---- Tables ----

class Table:
    def __init__(self, title, aim, builds):
        self.title, self.aim, self.builds = title, aim, builds
        self.rows, self.notes = [], []

    def add(self, what, values, goal=None, verdict=None):
        """values: one figure (text) a build; goal: the aim's bound; verdict:
        met or not, of the current figure (None: no aim on this row)."""
        self.rows.append((what, values, goal or "", "" if verdict is None else
                          ("met" if verdict else "**not met**")))

    def markdown(self):
        names = [b.name + " " + b.commit for b in self.builds]
        lines = ["## %s" % self.title, "", "Aim: %s." % self.aim, "",
                 "| | " + " | ".join(names) + " | aim | current meets it |",
                 "|---|" + "---:|" * len(names) + "---|---|"]
        for what, values, goal, verdict in self.rows:
            lines.append("| %s | %s | %s | %s |" % (what, " | ".join(values), goal, verdict))
        for note in self.notes:
            lines += ["", note]
        return "\n".join(lines).rstrip() + "\n"


def ratio(x):
    return "%.2fx" % x


def ms(x):
    return "%.2f ms" % (1e3 * x)


# ---- Aim 1: periodic at the cost of no box ----

def write_protein(current, scratch, atoms, name):
    pdb = os.path.join(scratch, name + ".pdb")
    subprocess.run([os.path.join(current.python, "write_pdb_files"), "protein", str(atoms),
                    pdb], check=True, stdout=subprocess.DEVNULL)
    return pdb


def aim_periodic(args, builds, workers, scratch):
    import MDAnalysis
    import bench_frames
    import numpy as np
    table = Table("1. Periodic at the cost of no box", "periodic / no box within 1.3x, "
                  "one thread and all CPUs (peers: their own ratio, and their periodic "
                  "time over vontral's)", builds)
    pdb = write_protein(builds[0], scratch, args.atoms, "periodic_protein")
    protein = MDAnalysis.Universe(pdb)
    pos = protein.atoms.positions.astype(np.float64)
    extent = pos.max(axis=0) - pos.min(axis=0)
    cpus = workers[0].ask("cpus")["cpus"]
    for shape, label in (("orthorhombic", "orthorhombic"), ("triclinic", "dodecahedron")):
        xtc = os.path.join(scratch, "periodic_%s.xtc" % shape)
        bench_frames.write_frames(protein, xtc, args.frames,
                                  bench_frames.box_dimensions(shape, extent), 3)
        got = {}
        for threads in (1, 0):
            for _, order in turns(workers, args.rounds):
                for w in order:
                    answer = w.ask("periodic", top=pdb, xtc=xtc, threads=threads, repeat=1)
                    best = got.setdefault((w.build.name, threads), answer)
                    for k, v in answer["seconds"].items():
                        best["seconds"][k] = min(best["seconds"][k], v)
        for threads in (1, 0):
            where = "1 thread" if threads == 1 else "%d CPUs" % cpus
            for call, what in (("full", "full matrix"), ("cutoff", "cutoff 4.5")):
                values = [got[(b.name, threads)]["seconds"] for b in builds]
                ratios = [s[call + "/box"] / s[call + "/none"] for s in values]
                table.add("%s, %s, %s: box / no box" % (label, what, where),
                          [ratio(r) + " (%s)" % ms(s[call + "/box"])
                           for r, s in zip(ratios, values)],
                          "<= 1.3x", ratios[0] <= 1.3)
        if len(builds) > 1 and got[("base", 0)]["digest"] != got[("current", 0)]["digest"]:
            table.notes.append("**%s: the base's frame_distances(box=True) differs from the "
                               "current's.**" % label)
        peers = workers[0].ask("periodic_peers", top=pdb, xtc=xtc,
                               peer_frames=args.peer_frames, mdtraj_pairs=args.mdtraj_pairs)
        ps = peers["seconds"]
        for peer in ("MDAnalysis", "MDTraj"):
            own = ps[peer + "/box"] / ps[peer + "/none"]
            over = [ps[peer + "/box"] / got[(b.name, 0)]["seconds"]["full/box"]
                    for b in builds]
            table.add("%s, peer %s (%s a frame with the box): box / no box; its time over "
                      "vontral's, %d CPUs" % (label, peer, ms(ps[peer + "/box"]), cpus),
                      ["%s; %.0fx" % (ratio(own), o) for o in over])
            if peers["differences"][peer] > (1e-4 if peer == "MDAnalysis" else 1e-3):
                table.notes.append("**%s: %s differs from vontral by %.2g A.**"
                                   % (label, peer, peers["differences"][peer]))
    table.notes.append("A %d-atom protein, %d frames (XTC) in its box 1 nm beyond it, "
                       "each frame's box within 0.5%% of the first; the best of %d rounds, "
                       "a frame's time in brackets. Peers on %d frames (MDAnalysis) and "
                       "one (MDTraj%s)." % (args.atoms, args.frames, args.rounds,
                                            peers["frames"], "" if peers["mdtraj_share"] == 1
                                            else ", on a share of the pairs, scaled"))
    return table


# ---- Aim 2: a trajectory bound by its reading ----

READING_CALLS = (("distances", "frame_distances"), ("frequencies", "contact_frequencies 4.5"),
                 ("contacts", "frame_contacts 4.5, iterated"),
                 ("native", "native_contacts 4.5 against frame 0"))


def aim_reading(args, builds, workers, scratch):
    import MDAnalysis
    import bench_frames
    import numpy as np
    cpus = workers[0].ask("cpus")["cpus"]
    table = Table("2. A trajectory bound by its reading", "every call over the whole "
                  "trajectory within 1.2x of reading it alone, box=True, %d CPUs" % cpus,
                  builds)
    pdb = write_protein(builds[0], scratch, args.atoms, "reading_protein")
    protein = MDAnalysis.Universe(pdb)
    pos = protein.atoms.positions.astype(np.float64)
    xtc = os.path.join(scratch, "reading_protein.xtc")
    bench_frames.write_frames(protein, xtc, args.frames, bench_frames.box_dimensions(
        "orthorhombic", pos.max(axis=0) - pos.min(axis=0)), 5)
    systems = [("protein, %d atoms" % args.atoms, pdb, xtc, None)]

    pdb = write_protein(builds[0], scratch, args.solvated_protein, "reading_solvated_protein")
    solvated, _ = bench_frames.add_water(MDAnalysis.Universe(pdb), args.solvated_atoms,
                                         MDAnalysis)
    pos = solvated.select_atoms("protein").positions.astype(np.float64)
    top = os.path.join(scratch, "reading_solvated.pdb")
    xtc = os.path.join(scratch, "reading_solvated.xtc")
    solvated.dimensions = bench_frames.box_dimensions("orthorhombic",
                                                      pos.max(axis=0) - pos.min(axis=0))
    solvated.atoms.write(top)
    bench_frames.write_frames(solvated, xtc, args.frames, solvated.dimensions, 6)
    systems.append(("solvated, %d atoms" % solvated.atoms.n_atoms, top, xtc, "protein"))

    for label, top, xtc, select in systems:
        got = {}
        for _, order in turns(workers, args.rounds):
            for w in order:
                answer = w.ask("reading", label=label, top=top, xtc=xtc, select=select,
                               chain=args.chain)
                best = got.setdefault(w.build.name, answer)
                for k, v in answer["seconds"].items():
                    best["seconds"][k] = min(best["seconds"][k], v)
        for key, what in READING_CALLS:
            ratios = [got[b.name]["seconds"][key] / got[b.name]["seconds"]["reading"]
                      for b in builds]
            table.add("%s: %s / reading" % (label, what), [ratio(r) for r in ratios],
                      "<= 1.2x", ratios[0] <= 1.2)
        frames = args.frames * args.chain
        table.add("%s: reading alone, a frame" % label,
                  [ms(got[b.name]["seconds"]["reading"] / frames) for b in builds])
        if len(builds) > 1 and got["base"]["digest"] != got["current"]["digest"]:
            table.notes.append("**%s: the base's frame_distances differs from the "
                               "current's.**" % label)
    table.notes.append("bench_frames.reading_case on the XTC of %d frames chained %d times, "
                       "the solvated system's contact set its protein (%d atoms); the best of "
                       "%d rounds." % (args.frames, args.chain, args.solvated_protein,
                                       args.rounds))
    return table


# ---- Aim 3: ensembles on Dask ----

DASK_ROW = re.compile(r"^\s*(\d+)\s+[\d.]+ s\s+(\d+) frames/s\s+[\d.]+x\s+(\d+) frames/s")
DASK_MERGE = re.compile(r"merge_frequencies ([\d.]+) ms .*?([\d.]+)% of the cluster's run on "
                        r"(\d+) workers\), merge_runs ([\d.]+) ms \(\d+ runs, ([\d.]+)%\)",
                        re.S)
DASK_ONE = re.compile(r"1 thread (\d+) frames/s, (\d+) CPUs (\d+) frames/s")


def aim_dask(args, builds):
    table = Table("3. Ensembles on Dask", "frames a second grow with the workers; the "
                  "merges within 5% of the largest cluster's run (our bound)", builds)
    got = {}
    extra = ["--atoms", str(args.atoms), "--workers", args.workers] + args.dask_options.split()
    if args.smoke:
        extra = ["--smoke"]
    for _, order in turns(builds, args.dask_rounds):
        for b in order:
            done = subprocess.run([PY, os.path.join(HERE, "bench_dask.py"), "--build", b.dir]
                                  + extra, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError("bench_dask.py (%s): %s" % (b.name, done.stderr[-600:]
                                                               + done.stdout[-600:]))
            rows = {int(m.group(1)): (int(m.group(2)), int(m.group(3)))
                    for m in map(DASK_ROW.match, done.stdout.splitlines()) if m}
            merge = DASK_MERGE.search(done.stdout)
            one = DASK_ONE.search(done.stdout)
            last = got.get(b.name)
            if last is None or max(rows[w][0] for w in rows) > max(
                    last["rows"][w][0] for w in last["rows"]):
                got[b.name] = dict(rows=rows, merge=merge.groups(), one=one.groups())
    counts = sorted(got["current"]["rows"])
    for w in counts:
        table.add("%d worker%s: contact_frequencies; contact_runs" % (w, "s" * (w > 1)),
                  ["%d; %d frames/s (%.1fx)" % (got[b.name]["rows"][w] + (
                      got[b.name]["rows"][w][0] / got[b.name]["rows"][counts[0]][0],))
                   for b in builds])
    table.add("one process over the chain, 1 thread; all CPUs",
              ["%s; %s frames/s" % (got[b.name]["one"][0], got[b.name]["one"][2])
               for b in builds])
    shares = [max(float(got[b.name]["merge"][1]), float(got[b.name]["merge"][4]))
              for b in builds]
    table.add("merges: merge_frequencies; merge_runs, share of the run on %s workers"
              % got["current"]["merge"][2],
              ["%s ms, %s%%; %s ms, %s%%" % tuple(got[b.name]["merge"][k] for k in
                                                  (0, 1, 3, 4)) for b in builds],
              "<= 5%", shares[0] <= 5)
    table.notes.append("bench/bench_dask.py %s for each build (frames/s of the cluster's "
                       "run, its start not counted; the speed-up over %d worker in "
                       "brackets); the run with the most frames/s of %d kept."
                       % (" ".join(extra), counts[0], args.dask_rounds))
    return table


# ---- Aim 4: 10^6 to 10^8 atoms, whole process ----

PEER_BYTES_PER_ATOM = 1800  # the largest peak of scipy, gemmi, MDAnalysis at 10^6 atoms
BYTES_PER_ATOM = {"pdb": 82, "cif": 106, "cif.gz": 30}  # make_assembly's files, about


def name_of(atoms):
    exponent = len(str(atoms)) - 1
    return "a%de%d" % (atoms // 10 ** exponent, exponent)


def available_memory():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) * 1024 for line in f
                    if line.startswith("MemAvailable:"))


def assembly(args, atoms, fmt, scratch, notes):
    """The file of make_assembly's assembly of `atoms` atoms: --data's, or
    written to scratch; None (with a note) when the disk is short."""
    name = "%s.%s" % (name_of(atoms), fmt)
    if args.data and os.path.exists(os.path.join(args.data, name)):
        return os.path.join(args.data, name)
    path = os.path.join(scratch, name)
    if os.path.exists(path):
        return path
    need = atoms * (BYTES_PER_ATOM[fmt] + (BYTES_PER_ATOM["cif"] if fmt == "cif.gz" else 0))
    free = shutil.disk_usage(scratch).free
    if free < need * 1.2 + 2 * 2**30:
        notes.append("%s skipped: %.1f GB free in %s, about %.1f GB needed."
                     % (name, free / 1e9, scratch, need / 1e9))
        return None
    log("writing %s" % name)
    entry = make_assembly.Entry(args.entry)
    asm = make_assembly.Assembly(entry, atoms, make_assembly.GAPS["touching"])
    if fmt == "pdb":
        asm.write_pdb(path)
    else:
        plain = os.path.join(scratch, "%s.cif" % name_of(atoms))
        if not os.path.exists(plain):
            asm.write_cif(plain)
        if fmt == "cif.gz":
            squeeze = ["pigz", "-c"] if shutil.which("pigz") else ["gzip", "-c"]
            with open(path, "wb") as out:
                subprocess.run(squeeze + [plain], stdout=out, check=True)
    return path


def output_digest(cmd):
    """sha256 of a command's output, and its line count."""
    h, lines = hashlib.sha256(), 0
    with subprocess.Popen(cmd, stdout=subprocess.PIPE) as p:
        for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(chunk)
            lines += chunk.count(b"\n")
    if p.returncode != 0:
        raise RuntimeError("%s: exit status %d" % (" ".join(cmd), p.returncode))
    return h.hexdigest(), lines


def aim_sizes(args, builds, scratch):
    cpus = len(os.sched_getaffinity(0))
    table = Table("4. 10^6 to 10^8 atoms, whole process", "`vontral -c 4.5`: speed-up of "
                  "all CPUs over one >= 8x; time per atom within 1.5x of 10^6's; peak "
                  "memory <= 64 B an atom for mmCIF", builds)
    sizes = args.sizes
    first = sizes[0]
    results = {}  # (build, atoms, fmt, threads) -> (wall, rss)
    peers = []  # rows of the peers, after vontral's
    for atoms in sizes:
        for fmt in args.formats:
            if fmt == "pdb" and atoms > args.pdb_max:
                continue
            path = assembly(args, atoms, fmt, scratch, table.notes)
            if path is None:
                continue
            # The largest peak of any build seen so far, an atom, bounds what
            # the next size may take; 1 KB an atom before any is seen.
            per_atom = max([r[1] / a for (_, a, _, _), r in results.items() if r[1]]
                           or [1024])
            if atoms * per_atom * 1.3 > available_memory():
                table.notes.append("%s (%s) skipped: %.1f GB of memory available, about "
                                   "%.1f GB needed." % (name_of(atoms), fmt,
                                                        available_memory() / 1e9,
                                                        atoms * per_atom / 1e9))
                continue
            digests = {b.name: output_digest([b.vontral, "-c", "4.5", path]) for b in builds}
            if len(set(digests.values())) > 1:
                table.notes.append("**%s (%s): the base's output differs from the "
                                   "current's.**" % (name_of(atoms), fmt))
            for threads in ("all", "1"):
                samples = {}
                for _, order in turns(builds, args.big_rounds):
                    for b in order:
                        cmd = [b.vontral] + (["-j", "1"] if threads == "1" else []) + \
                            ["-c", "4.5", path]
                        with open(os.devnull, "wb") as out:
                            wall, rss, _ = bench_contacts.timed(cmd, out, args.timeout)
                        samples.setdefault(b.name, []).append((wall, rss))
                        log("  %s %s %s j%s: %.2f s, %.0f MB" % (b.name, name_of(atoms), fmt,
                                                                threads, wall,
                                                                (rss or 0) / 1e6))
                for name, s in samples.items():
                    results[(name, atoms, fmt, threads)] = (
                        statistics.median(w for w, _ in s),
                        max(r for _, r in s) if s[0][1] else None)
            if atoms == args.peer_size and fmt in args.peer_formats:
                peers += peer_rows(args, table, builds, results, path, atoms, fmt, scratch)

    for atoms in sizes:
        for fmt in args.formats:
            if ("current", atoms, fmt, "all") not in results:
                continue
            label = "%s %s" % (name_of(atoms).replace("a", "", 1), fmt)
            walls = [results[(b.name, atoms, fmt, "all")] for b in builds]
            ones = [results[(b.name, atoms, fmt, "1")] for b in builds]
            table.add("%s: wall, %d CPUs; 1 CPU" % (label, cpus),
                      ["%.2f s; %.2f s" % (w[0], o[0]) for w, o in zip(walls, ones)])
            speedups = [o[0] / w[0] for w, o in zip(walls, ones)]
            table.add("%s: speed-up" % label, [ratio(s) for s in speedups], ">= 8x",
                      speedups[0] >= 8)
            if atoms != first and ("current", first, fmt, "all") in results:
                per = [results[(b.name, atoms, fmt, "all")][0] / atoms /
                       (results[(b.name, first, fmt, "all")][0] / first) for b in builds]
                table.add("%s: time per atom / %s's, %d CPUs" % (
                    label, name_of(first).replace("a", "", 1), cpus),
                    # Within 1.5x either way: a smaller size's fixed costs
                    # count against the aim as much as a larger one's.
                    [ratio(p) for p in per], "within 1.5x", max(per[0], 1 / per[0]) <= 1.5)
            if walls[0][1]:
                rss = [max(w[1], o[1]) / atoms for w, o in zip(walls, ones)]
                table.add("%s: peak memory an atom" % label, ["%.0f B" % r for r in rss],
                          "<= 64 B" if fmt != "pdb" else None,
                          rss[0] <= 64 if fmt != "pdb" else None)
    table.rows += peers
    table.notes.append("make_assembly.py's touching copies of 1hpv; the median of %d runs a "
                       "build, interleaved; peak memory from GNU time (the larger of the "
                       "two thread settings)." % args.big_rounds)
    return table


def peer_rows(args, table, builds, results, path, atoms, fmt, scratch):
    """scipy, gemmi and MDAnalysis (bench_contacts' code and checks) at one size."""
    limit = min(args.peer_memory * 2**30, 0.8 * available_memory())
    if atoms * PEER_BYTES_PER_ATOM > limit:
        table.notes.append("The peers at %s skipped: about %.0f GB each (%d B an atom at "
                           "10^6), more than %.1f GB (--peer-memory, or 80%% of the memory "
                           "available)." % (name_of(atoms), atoms * PEER_BYTES_PER_ATOM / 1e9,
                                            PEER_BYTES_PER_ATOM, limit / 1e9))
        return []
    bench_contacts.MEMORY_GIB = limit / 2**30
    # One run each, the check run's figures (repeat 0): minutes at 10^7.
    ns = types.SimpleNamespace(threads=["all"], vontral=builds[0].vontral,
                               available=set(bench_contacts.PEERS), awk_max_atoms=0,
                               awk="awk", timeout=args.timeout, smoke=False, repeat=0)
    rows = bench_contacts.measure_group(ns, path, atoms, fmt, 4.5, scratch, {}, log)
    label = "%s %s" % (name_of(atoms).replace("a", "", 1), fmt)
    out = Table("", "", builds)
    for row in rows:
        if row["tool"] not in bench_contacts.PEERS:
            continue
        if row["wall"] is None:
            out.add("%s: peer %s" % (label, row["tool"]), [row["status"]] * len(builds))
            continue
        over = [row["wall"] / results[(b.name, atoms, fmt, "all")][0] for b in builds]
        out.add("%s: peer %s (%s, %.1f s, %.0f B an atom): its time over vontral's"
                  % (label, row["tool"], "all CPUs" if row["tool"] == "scipy" else "1 thread",
                     row["wall"], (row["rss"] or 0) / atoms), [ratio(o) for o in over])
    return out.rows


# ---- Aim 5: small entries at the plain program's speed ----

SMALL = (("13-residue peptide (1a1p)", "tests/data/1a1p.pdb"),
         ("ubiquitin (1ubi)", "examples/1ubi.pdb"), ("1hpv", "tests/data/1hpv.pdb"))


def aim_small(args, builds):
    cpus = len(os.sched_getaffinity(0))
    table = Table("5. Small entries at the plain program's speed", "the plain reference "
                  "program's time over vontral's >= 1x, `vontral FILE` as a whole process, "
                  "1 CPU and %d" % cpus, builds)
    for label, rel in SMALL[:1] if args.smoke else SMALL:
        path = os.path.join(ROOT, rel)
        want = output_digest([builds[0].plain, path])
        for b in builds:
            if output_digest([b.vontral, path]) != want:
                table.notes.append("**%s: %s's output differs from the plain program's.**"
                                   % (label, b.name))
        commands = [("plain", builds[0].plain, [])]
        for b in builds:
            commands += [((b.name, "1"), b.vontral, ["-j", "1"]), ((b.name, "all"), b.vontral,
                                                                   [])]
        samples = {}
        with open(os.devnull, "wb") as out:
            for r in range(args.small_runs):
                for key, program, options in commands if r % 2 == 0 else commands[::-1]:
                    start = time.perf_counter()
                    subprocess.run([program] + options + [path], stdout=out, check=True)
                    samples.setdefault(key, []).append(time.perf_counter() - start)
        plain = statistics.median(samples["plain"])
        for threads, where in (("1", "1 CPU"), ("all", "%d CPUs" % cpus)):
            medians = [statistics.median(samples[(b.name, threads)]) for b in builds]
            table.add("%s, %s: plain / vontral" % (label, where),
                      ["%s (%s)" % (ratio(plain / m), ms(m)) for m in medians], ">= 1x",
                      plain / medians[0] >= 1)
        table.notes.append("%s: the plain program %s (the median of %d runs, interleaved)."
                           % (label, ms(plain), args.small_runs))
    return table


# ---- The driver ----

def page(tables, builds, args, command):
    cpu = bench_contacts.cpu_model()
    lines = ["# Performance aims", "",
             "The five aims of [performance.md](performance.md), each a ratio measured in one "
             "run, for a checkout against a base commit. To make this page again, in a "
             "checkout with a Release build in `build/` (the 10^7-atom PDB is written to a "
             "scratch directory unless `--data` holds it as `a1e7.pdb`):", "",
             "```sh", command, "```", "",
             "`--base REF` sets the base (default %s), `--huge` adds 10^8 atoms (about 10 GB "
             "of mmCIF on disk; the memory of the largest run), `--aims 1,5` a subset; "
             "the peers of aim 4 run at `--peer-size` atoms (10^7: about 18 GB each) when "
             "`--peer-memory` GiB (12) allow it, and are skipped with a note otherwise; "
             "`bench/bench_aims.py --help` has the rest." % BASE, "",
             "The run below: %s, %d CPUs, on %s; %s. The machine was shared with other "
             "builds, so the wall times move between runs; the ratios, measured with the "
             "runs of both builds interleaved, move less." % (
                 cpu, os.cpu_count(), time.strftime("%Y-%m-%d"),
                 ", ".join("%s %s" % (b.name, b.commit) for b in builds)), "",
             "`bench/bench_aims.py %s`" % " ".join(args.argv), ""]
    return "\n".join(lines) + "\n" + "\n".join(t.markdown() for t in tables)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="this checkout's build")
    p.add_argument("--base", help="the base commit (default %s; with --smoke: none)" % BASE)
    p.add_argument("--no-base", action="store_true", help="the current build alone")
    p.add_argument("--base-build", help="a build of the base to use instead of building one")
    p.add_argument("--keep-base", action="store_true", help="keep the base's worktree")
    p.add_argument("--jobs", type=int, default=3, help="build jobs for the base")
    p.add_argument("--aims", default="1,2,3,4,5", help="which aims, comma-separated")
    p.add_argument("--rounds", type=int, default=3, help="rounds of the Python calls")
    p.add_argument("--atoms", type=int, default=6000, help="atoms of the protein (1, 2, 3)")
    p.add_argument("--frames", type=int, default=100, help="frames of the trajectories")
    p.add_argument("--chain", type=int, default=4, help="aim 2: the XTC chained this often")
    p.add_argument("--solvated-protein", type=int, default=10000)
    p.add_argument("--solvated-atoms", type=int, default=100000)
    p.add_argument("--peer-frames", type=int, default=5, help="aim 1: MDAnalysis's frames")
    p.add_argument("--mdtraj-pairs", type=int, default=50000,
                   help="aim 1: MDTraj's pairs at most (every k-th beyond, time scaled)")
    p.add_argument("--workers", default="1,2,4,8,15", help="aim 3: worker counts")
    p.add_argument("--dask-rounds", type=int, default=1)
    p.add_argument("--dask-options", default="--frames 200 --trajectories 5 --blocks 6",
                   help="aim 3: more options of bench_dask.py")
    p.add_argument("--sizes", default="1000000,10000000", help="aim 4: atoms")
    p.add_argument("--huge", action="store_true", help="aim 4: add 10^8 atoms (mmCIF)")
    p.add_argument("--formats", default="pdb,cif,cif.gz")
    p.add_argument("--pdb-max", type=int, default=10000000, help="aim 4: PDB up to this size")
    p.add_argument("--peer-size", type=int, default=10000000, help="aim 4: the peers' size")
    p.add_argument("--peer-formats", default="pdb")
    p.add_argument("--peer-memory", type=float, default=12, help="GiB a peer may take")
    p.add_argument("--big-rounds", type=int, default=3, help="aim 4: runs a build and setting")
    p.add_argument("--timeout", type=float, default=900)
    p.add_argument("--data", help="aim 4: a directory holding assemblies to reuse (a1e7.pdb...)")
    p.add_argument("--scratch", help="aim 4: where to write the assemblies (default /tmp)")
    p.add_argument("--entry", default=os.path.join(ROOT, "tests", "data", "1hpv.pdb"))
    p.add_argument("--small-runs", type=int, default=40, help="aim 5: runs of each program")
    p.add_argument("--markdown", help="write the tables as a page (docs/performance-aims.md)")
    p.add_argument("--smoke", action="store_true", help="tiny sizes, no base unless --base")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        return worker_main()
    args.argv = sys.argv[1:]
    warnings.filterwarnings("ignore")
    if args.smoke:
        args.rounds, args.atoms, args.frames, args.chain = 1, 1500, 8, 1
        args.solvated_protein, args.solvated_atoms, args.peer_frames = 1500, 6000, 1
        args.mdtraj_pairs, args.sizes, args.peer_size = 20000, "20000,50000", 20000
        args.big_rounds, args.small_runs, args.timeout = 1, 3, 120
        if args.base is None and not args.base_build:
            args.no_base = True
    aims = {int(a) for a in args.aims.split(",")}
    args.sizes = [int(s) for s in args.sizes.split(",")] + ([10 ** 8] if args.huge else [])
    args.formats = args.formats.split(",")
    args.peer_formats = args.peer_formats.split(",")

    current = Build("current", args.build, describe())
    for path in (current.vontral, current.plain):
        if not os.access(path, os.X_OK):
            sys.exit("%s is not built" % path)
    builds, tree = [current], None
    if args.base_build:
        builds.append(Build("base", args.base_build, describe(os.path.dirname(
            os.path.abspath(args.base_build)))))
    elif not args.no_base:
        try:
            base, tree = make_base(args.base or BASE, current, args.jobs)
        except subprocess.CalledProcessError as e:
            sys.exit("the base %s could not be built: %s" % (args.base or BASE, e))
        builds.append(base)
    command = "/usr/bin/python3 bench/bench_aims.py --markdown docs/performance-aims.md"
    tables, failed = [], []
    scratch_root = args.scratch or tempfile.gettempdir()
    try:
        with tempfile.TemporaryDirectory(prefix="vontral-aims-", dir=scratch_root) as scratch:
            workers = [Worker(b, scratch) for b in builds] if aims & {1, 2} else []
            try:
                steps = [(1, lambda: aim_periodic(args, builds, workers, scratch)),
                         (2, lambda: aim_reading(args, builds, workers, scratch)),
                         (3, lambda: aim_dask(args, builds)),
                         (4, lambda: aim_sizes(args, builds, scratch)),
                         (5, lambda: aim_small(args, builds))]
                for aim, run in steps:
                    if aim not in aims:
                        continue
                    log("== aim %d" % aim)
                    try:
                        tables.append(run())
                    except Exception as e:  # the other aims still run
                        log(traceback.format_exc())
                        tables.append(Table("%d. (failed)" % aim, "see below", builds))
                        tables[-1].notes.append("**Aim %d failed: %s: %s**"
                                                % (aim, type(e).__name__, str(e)[-300:]))
                        failed.append("aim %d" % aim)
                    print(tables[-1].markdown(), flush=True)
            finally:
                for w in workers:
                    w.close()
    finally:
        if tree and not args.keep_base:
            git("worktree", "remove", "--force", tree)
        elif tree:
            log("the base's worktree is kept: %s" % tree)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(page(tables, builds, args, command))
    failed += [t.title for t in tables if any("differs" in n for n in t.notes)]
    if failed:
        sys.exit("failed or differing: " + ", ".join(failed))


if __name__ == "__main__":
    main()
