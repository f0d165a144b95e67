#!/usr/bin/python3
"""Races vontral --cutoff against the peers that users would pick instead.

    bench/bench_contacts.py [--build build] [--sizes 100000,1000000] [--big]
                            [--cutoffs 4.5,8] [--formats pdb,cif] [--repeat 3]
                            [--timeout 600] [--markdown docs/contacts_benchmark.md]
                            [--plot docs/contacts_scaling.png]
    bench/bench_contacts.py --smoke        # equality of every tool, 10^4 atoms

Inputs are lattice assemblies of a shipped entry (bench/make_assembly.py,
touching copies: contacts within and between copies), written as PDB and
as mmCIF.  For every size, format and cutoff D, each tool runs as a whole
process on this machine and prints the report lines "i j d" of the residue
pairs with d < D, in vontral's order:

  scipy         cKDTree + the float32 reduction (bench/contacts_peers.py)
  gemmi         NeighborSearch/ContactSearch + the same reduction
  MDAnalysis    self_capped_distance + the same reduction
  vontral|awk   vontral FILE | awk '$3 < D' (up to --awk-max-atoms: the full
                report is quadratic in the residues)
  vontral -c    vontral --cutoff D FILE

Before any timing every tool's output is compared byte for byte with
vontral --cutoff's (or, where vontral timed out, with the first peer's);
a tool that differs is reported as DIFF and not timed.  Then each tool runs
--repeat times with its output to /dev/null: the table gives the median
wall time, the largest peak resident memory (of the process and its
children, from GNU time), atoms in the file per second and the ratio to the
fastest peer on the same file and cutoff (at its better thread setting).
"1 thread" runs vontral with -j 1 and scipy with query_pairs; "all" runs
vontral on every CPU and scipy with query_ball_point(workers=-1); gemmi and
MDAnalysis have no threaded search and run once, their figures standing in
both groups.  A run longer than
--timeout seconds is stopped and marked.
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"
PEERS = ("scipy", "gemmi", "MDAnalysis")


class Timeout(Exception):
    pass


MEMORY_GIB = 0.0  # address space a run may take, 0: no limit (--memory)
HAVE_TIME = os.access("/usr/bin/time", os.X_OK)  # GNU time (package time): peak memory


def limit_memory():
    if MEMORY_GIB > 0:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (int(MEMORY_GIB * 2**30),) * 2)


def timed(cmd, out, timeout):
    """Runs cmd (a list, or a shell string) with stdout to the file object
    `out`, under GNU time (a small C program, so that the peak it reports is
    the command's, not a Python parent's), in a session of its own that is
    killed after `timeout` seconds.  Returns (wall seconds, peak RSS bytes of
    the process and the children it waited for, stderr text)."""
    argv = ["sh", "-c", cmd] if isinstance(cmd, str) else cmd
    with tempfile.NamedTemporaryFile("r", prefix="vontral-rss-") as rss:
        t0 = time.perf_counter()
        gnu_time = ["/usr/bin/time", "-q", "-f", "%M", "-o", rss.name] if HAVE_TIME else []
        p = subprocess.Popen(gnu_time + argv,
                             stdout=out, stderr=subprocess.PIPE, start_new_session=True,
                             preexec_fn=limit_memory)
        try:
            _, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise Timeout()
        wall = time.perf_counter() - t0
        err = err.decode(errors="replace")
        if p.returncode != 0:
            raise RuntimeError(f"exit status {p.returncode}: {err[-400:]}")
        peak = int(rss.read().split()[-1]) * 1024 if HAVE_TIME else None
        return wall, peak, err


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def versions():
    out = {}
    for mod in ("numpy", "scipy", "gemmi", "MDAnalysis"):
        try:
            r = subprocess.run([PY, "-W", "ignore", "-c", f"import {mod}; print({mod}.__version__)"],
                               capture_output=True, text=True, timeout=60)
            out[mod] = r.stdout.strip() or "missing"
        except Exception:
            out[mod] = "missing"
    return out


def tools(args, path, cutoff, threads, atoms):
    """(name, command, threaded) of every tool for one row group."""
    peers = os.path.join(HERE, "contacts_peers.py")
    vontral = args.vontral
    j = ["-j", "1"] if threads == "1" else []
    d = f"{cutoff:g}"
    out = []
    if "scipy" in args.available:
        out.append(("scipy", [PY, peers, "scipy", path, d, "--threads",
                              "1" if threads == "1" else "-1"], True))
    if "gemmi" in args.available:
        out.append(("gemmi", [PY, peers, "gemmi", path, d], False))
    if "MDAnalysis" in args.available:
        out.append(("MDAnalysis", [PY, "-W", "ignore", peers, "mdanalysis", path, d], False))
    if atoms <= args.awk_max_atoms:
        full = " ".join([vontral] + j + [path])
        out.append(("vontral|awk", f"{full} | {args.awk} '$3 < {d}'", True))
    out.append(("vontral -c", [vontral] + j + ["--cutoff", d, path], True))
    return out


def measure_group(args, path, atoms, fmt, cutoff, scratch, single_cache, log):
    """Rows of every thread setting for one file and cutoff."""
    rows = []
    reference = None  # the tool whose output the others must equal
    ref_path = os.path.join(scratch, f"reference_{atoms}_{cutoff:g}_{fmt}.txt")
    got_path = os.path.join(scratch, "got.txt")
    for threads in args.threads:
        group = tools(args, path, cutoff, threads, atoms)
        group_rows = {}
        # vontral --cutoff first: its output is the reference.
        for name, cmd, threaded in sorted(group, key=lambda t: t[0] != "vontral -c"):
            row = dict(size=atoms, format=fmt, cutoff=cutoff, threads=threads, tool=name,
                       status="ok", wall=None, rss=None, phases=None)
            group_rows[name] = row
            key = (name, path, cutoff)
            if not threaded and key in single_cache:
                row.update(single_cache[key], shared=True)
                continue
            # Check run: compare the bytes.
            try:
                with open(got_path, "wb") as out:
                    wall, rss, err = timed(cmd, out, args.timeout)
            except Timeout:
                row["status"] = f"timeout (>{args.timeout:g} s)"
                log(f"  {threads:>3} {name}: timeout")
                single_cache[key] = {k: row[k] for k in ("status", "wall", "rss", "phases")}
                continue
            except RuntimeError as e:
                row["status"] = "failed (out of memory?)" if "MemoryError" in str(e) \
                    or "bad_alloc" in str(e) or "Out of memory" in str(e) else "failed"
                log(f"  {threads:>3} {name}: {e}")
                continue
            if reference is None:
                shutil.copyfile(got_path, ref_path)
                reference = name
                with open(ref_path, "rb") as f:
                    log(f"  reference: {name}, {sum(1 for _ in f)} lines")
            elif not same_file(got_path, ref_path):
                row["status"] = f"DIFF from {reference}"
                log(f"  {threads:>3} {name}: output differs from {reference}'s")
                continue
            samples = [(wall, rss, err)]  # --repeat 0 and --smoke: the check run's figures
            if args.repeat > 0 and not args.smoke:
                samples = []
                try:
                    for _ in range(args.repeat):
                        with open(os.devnull, "wb") as out:
                            samples.append(timed(cmd, out, args.timeout))
                except Timeout:
                    row["status"] = f"timeout (>{args.timeout:g} s)"
            if samples:
                row["runs"] = len(samples)
                row["wall"] = statistics.median(s[0] for s in samples)
                row["rss"] = max(s[1] for s in samples) if HAVE_TIME else None
                last = samples[-1][2].strip().split("\n")[-1] if samples[-1][2].strip() else ""
                try:
                    row["phases"] = json.loads(last)
                except ValueError:
                    pass
            if not threaded:
                single_cache[key] = {k: row.get(k) for k in ("status", "wall", "rss", "phases",
                                                              "runs")}
            log(f"  {threads:>3} {name}: {fmt_wall(row)} s, {fmt_mb(row)} MB"
                + (f" {row['phases']}" if row.get("phases") else ""))
        rows += [group_rows[name] for name, _, _ in group]
    return rows


def add_ratios(rows):
    """Each row's wall time over the fastest peer's of its file and cutoff, at
    whichever thread setting that peer did best (scipy's single-threaded
    query_pairs can beat its threaded query_ball_point)."""
    best = {}
    for r in rows:
        if r["tool"] in PEERS and r["wall"] is not None:
            k = (r["size"], r["format"], r["cutoff"])
            best[k] = min(best.get(k, r["wall"]), r["wall"])
    for r in rows:
        b = best.get((r["size"], r["format"], r["cutoff"]))
        r["ratio"] = r["wall"] / b if b and r["wall"] is not None else None


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 22), fb.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


def fmt_wall(r):
    if r["wall"] is None:
        return r["status"]
    return f"{r['wall']:.3f}" if r["wall"] < 10 else f"{r['wall']:.1f}"


def fmt_mb(r):
    return "" if r["rss"] is None else f"{r['rss'] / 2**20:.0f}"


def md(text):
    return text.replace("|", "\\|")


def markdown(rows, header):
    out = [header, "",
           "| atoms | format | cutoff | threads | tool | wall s | peak MB | atoms/s | × fastest peer |",
           "|---:|---|---:|---|---|---:|---:|---:|---:|"]
    for r in rows:
        shared = " (1 thread)" if r.get("shared") else ""
        if r["wall"] is None:
            out.append(f"| {r['size']:,} | {r['format']} | {r['cutoff']:g} | {r['threads']} | "
                       f"{md(r['tool'])}{shared} | {r['status']} | | | |")
            continue
        rate = r["size"] / r["wall"]
        ratio = f"{r['ratio']:.3f}" if r.get("ratio") is not None else ""
        if r["status"] != "ok":
            ratio += f" {r['status']}"
        out.append(f"| {r['size']:,} | {r['format']} | {r['cutoff']:g} | {r['threads']} | "
                   f"{md(r['tool'])}{shared} | {fmt_wall(r)} | {fmt_mb(r)} | {rate:.3g} | {ratio} |")
    return "\n".join(out) + "\n"


def summary(rows):
    """One line a file and cutoff: each tool's wall time, one thread / all."""
    tools = list(dict.fromkeys(r["tool"] for r in rows))
    out = ["| atoms | format | cutoff | " + " | ".join(map(md, tools)) + " |",
           "|---:|---|---:|" + "---:|" * len(tools)]
    groups = list(dict.fromkeys((r["size"], r["format"], r["cutoff"]) for r in rows))
    for g in groups:
        cells = []
        for t in tools:
            got = {r["threads"]: r for r in rows if (r["size"], r["format"], r["cutoff"]) == g
                   and r["tool"] == t}
            if not got:
                cells.append("")
            elif all(r.get("shared") or r["threads"] == "1" for r in got.values()) and len(got) > 1:
                cells.append(fmt_wall(got["1"]))  # no threaded search: one figure
            else:
                cells.append(" / ".join(fmt_wall(got[k]) for k in ("1", "all") if k in got))
        out.append(f"| {g[0]:,} | {'PDB' if g[1] == 'pdb' else 'mmCIF'} | {g[2]:g} | "
                   + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def plot(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cutoffs = sorted({r["cutoff"] for r in rows})
    threads = list(dict.fromkeys(r["threads"] for r in rows))
    fig, axes = plt.subplots(len(threads), len(cutoffs), squeeze=False,
                             figsize=(5 * len(cutoffs), 4 * len(threads)), sharex=True, sharey=True)
    names = list(dict.fromkeys(r["tool"] for r in rows))
    colors = {n: f"C{k}" for k, n in enumerate(names)}
    for a, t in enumerate(threads):
        for b, c in enumerate(cutoffs):
            ax = axes[a][b]
            for n in names:
                for fmt, style in (("pdb", "-o"), ("cif", "--s")):
                    pts = sorted((r["size"], r["wall"]) for r in rows if r["tool"] == n
                                 and r["format"] == fmt and r["cutoff"] == c
                                 and r["threads"] == t and r["wall"] is not None)
                    if pts:
                        ax.plot(*zip(*pts), style, color=colors[n],
                                label=f"{n} {'PDB' if fmt == 'pdb' else 'mmCIF'}")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"cutoff {c:g} Å, {t} thread{'s' if t != '1' else ''}")
            ax.set_xlabel("atoms")
            ax.set_ylabel("wall time, s")
            ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--sizes", default="100000,1000000", help="atoms, comma-separated")
    p.add_argument("--big", action="store_true", help="add 10^7 atoms (several GiB for peers)")
    p.add_argument("--cutoffs", default="4.5,8")
    p.add_argument("--formats", default="pdb,cif")
    p.add_argument("--threads", default="1,all", help="'1', 'all' or both")
    p.add_argument("--tools", default="scipy,gemmi,MDAnalysis", help="peers to run")
    p.add_argument("--repeat", type=int, default=3,
                   help="timed runs after the check run; 0: time the check run alone")
    p.add_argument("--timeout", type=float, default=600, help="seconds a run may take")
    p.add_argument("--memory", type=float, default=12,
                   help="GiB of address space a run may take (0: no limit); beyond, it fails")
    p.add_argument("--awk-max-atoms", type=int, default=100000,
                   help="largest assembly for the full report piped to awk")
    p.add_argument("--awk", default="awk")
    p.add_argument("--entry", default=os.path.join(ROOT, "tests", "data", "1hpv.pdb"))
    p.add_argument("--spacing", default="touching", choices=["touching", "apart"])
    p.add_argument("--data", help="directory for the assemblies (kept); default: a temporary one")
    p.add_argument("--markdown", help="write the table there too (docs/contacts_benchmark.md)")
    p.add_argument("--plot", help="log-log plot of time against atoms (docs/contacts_scaling.png)")
    p.add_argument("--json", help="write the rows as JSON")
    p.add_argument("--load", action="append", default=[],
                   help="add the rows of an earlier run's --json to the table and plot "
                        "(this run's rows replace those of the same case)")
    p.add_argument("--smoke", action="store_true",
                   help="10^4 atoms (hybrid-36 numbers included), cutoff 4.5, PDB and mmCIF, "
                        "one run of each tool, output compared; status 1 on any difference")
    args = p.parse_args(argv)
    global MEMORY_GIB
    MEMORY_GIB = args.memory
    args.vontral = os.path.join(args.build, "vontral")
    if not os.access(args.vontral, os.X_OK):
        p.error(f"{args.vontral} is not built")
    sizes = [int(float(s)) for s in args.sizes.split(",") if s]
    if args.big:
        sizes.append(10_000_000)
    cutoffs = [float(c) for c in args.cutoffs.split(",")]
    formats = args.formats.split(",")
    args.threads = ["1", "all"] if args.threads == "1,all" else args.threads.split(",")
    first_residue = first_serial = 1
    entry = args.entry
    if args.smoke:
        sizes, cutoffs = [10000], [4.5]
        args.repeat = 1
        # An entry with hydrogens, numbered so that residue numbers pass 9999
        # and serials 99999 within the file.
        entry = os.path.join(ROOT, "tests", "data", "1adz_models_1_2.pdb")
        first_residue, first_serial = 9800, 95001
    vers = versions()
    wanted = [t for t in args.tools.split(",") if t]
    args.available = [t for t in wanted if vers.get(t, "missing") != "missing"]
    missing = [t for t in wanted if t not in args.available]

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    ncpu = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    vontral_version = subprocess.run([args.vontral, "--version"], capture_output=True,
                                     text=True).stdout.strip()
    header = (f"CPU: {cpu_model()}, {ncpu} logical CPUs ({usable} usable; 'all' = {usable} "
              f"threads); {platform.system()} {platform.release()}; Python "
              f"{platform.python_version()}, "
              + ", ".join(f"{k} {v}" for k, v in vers.items())
              + f"; {vontral_version}. Assemblies of {os.path.basename(entry)} "
              f"({args.spacing}); output to /dev/null; "
              f"{time.strftime('%Y-%m-%d', time.gmtime())}.")
    log(header)
    if missing:
        log(f"not installed, left out: {', '.join(missing)}")

    data = args.data or tempfile.mkdtemp(prefix="vontral-contacts-")
    os.makedirs(data, exist_ok=True)
    rows, single_cache, format_mismatch = [], {}, []
    try:
        with tempfile.TemporaryDirectory(prefix="vontral-out-") as scratch:
            for atoms in sizes:
                stem = os.path.join(data, f"{os.path.basename(entry).split('.')[0]}_"
                                          f"{args.spacing}_{atoms}_{first_residue}")
                files = {"pdb": stem + ".pdb", "cif": stem + ".cif"}
                want = [f for f in formats if not os.path.exists(files[f])]
                if want:
                    t0 = time.perf_counter()
                    subprocess.run([PY, os.path.join(HERE, "make_assembly.py"), "--entry", entry,
                                    "--atoms", str(atoms), "--spacing", args.spacing,
                                    "--first-residue", str(first_residue),
                                    "--first-serial", str(first_serial)]
                                   + [a for f in want for a in (f"--{f}", files[f])], check=True)
                    log(f"generated {atoms} atoms in {time.perf_counter() - t0:.1f} s")
                for fmt in formats:
                    for cutoff in cutoffs:
                        log(f"{atoms} atoms, {fmt}, cutoff {cutoff:g}")
                        rows += measure_group(args, files[fmt], atoms, fmt, cutoff, scratch,
                                              single_cache, log)
                        # The formats hold the same atoms: the same lines.
                        refs = [os.path.join(scratch, f"reference_{atoms}_{cutoff:g}_{f}.txt")
                                for f in formats]
                        refs = [r for r in refs if os.path.exists(r)]
                        if len(refs) > 1 and fmt == formats[-1] and \
                                not all(same_file(refs[0], r) for r in refs[1:]):
                            log(f"  the formats' reports differ at {atoms} atoms, "
                                f"cutoff {cutoff:g}")
                            format_mismatch.append((atoms, cutoff))
                if not args.data:
                    for f in files.values():
                        if os.path.exists(f):
                            os.remove(f)
    finally:
        if not args.data:
            shutil.rmtree(data, ignore_errors=True)

    # Rows of earlier runs on this machine; a later run's row of the same
    # case (this run's last) replaces an earlier one.
    merged = {}
    for path in args.load:
        with open(path) as f:
            for r in json.load(f):
                merged[(r["size"], r["format"], r["cutoff"], r["threads"], r["tool"])] = r
    for r in rows:
        merged[(r["size"], r["format"], r["cutoff"], r["threads"], r["tool"])] = r
    rows = list(merged.values())
    add_ratios(rows)
    tool_order = {n: k for k, n in enumerate(PEERS + ("vontral|awk", "vontral -c"))}
    rows.sort(key=lambda r: (r["size"], r["format"] != "pdb", r["cutoff"], r["threads"] != "1",
                             tool_order.get(r["tool"], 99)))
    runs = {}
    for r in rows:
        if r["wall"] is not None:
            runs.setdefault(r["size"], set()).add(r.get("runs", args.repeat))
    header += " Wall time: median of " + ", ".join(
        f"{'/'.join(map(str, sorted(v)))} runs at {k:,} atoms" for k, v in sorted(runs.items())) + "."
    table = markdown(rows, header)
    table += ("\nWall seconds, one thread / all threads (gemmi and MDAnalysis: one "
              "thread):\n\n" + summary(rows))
    print(table)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("# Residue contacts: vontral --cutoff and its peers\n\n"
                    "Made by `bench/bench_contacts.py " + " ".join(argv) + "`.\n\n" + table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    if args.plot:
        plot(rows, args.plot, f"{cpu_model()}, {usable} CPUs; assemblies of "
             f"{os.path.basename(entry)} ({args.spacing})")
    bad = [r for r in rows if r["status"].startswith(("DIFF", "failed"))] + format_mismatch
    if args.smoke:
        checked = {r["tool"] for r in rows if r["status"] == "ok"}
        log(f"smoke: {len(checked)} tools agree with vontral --cutoff: {', '.join(sorted(checked))}"
            if not bad else f"smoke: {len(bad)} runs differ or failed")
        if missing:
            log(f"smoke: not checked (not installed): {', '.join(missing)}")
            if os.environ.get("CI"):
                return 1  # in CI a peer that would be skipped fails the run
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
