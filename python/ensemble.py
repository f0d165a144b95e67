"""Frame analyses over ensembles: many trajectories, or long ones cut into
blocks of frames, each block computed apart and the parts merged exactly.

On a dask.distributed cluster (Debian: python3-dask python3-distributed):

    from dask.distributed import Client
    import vontral.ensemble as ve
    client = Client("tcp://scheduler:8786")
    runs = [("top.pdb", "run%d.xtc" % k) for k in range(8)]
    i, j, fraction, smallest = ve.contact_frequencies(client, runs, 4.5, blocks=4)

contact_frequencies(), contact_runs() and native_contacts() take a client,
the trajectories and the keywords of the module's functions of the same
names.  Each task opens its trajectory on its worker and reads only its
block of frames; the parts merge exactly (counts add, the smallest
distances take the minimum, time series concatenate in frame order, runs
that span a block boundary are joined), so that the result equals one
process's bit for bit:

    contact_frequencies   vontral.contact_frequencies() over every frame of
                          every trajectory, as over their chain (an
                          MDAnalysis Universe of the topology and all the
                          trajectories in order)
    contact_runs          a list, one vontral.contact_runs() a trajectory
    native_contacts       a list, one vontral.native_contacts() a trajectory

A trajectory is given as
    (topology, trajectory)  paths: the worker opens
                            MDAnalysis.Universe(topology, trajectory)
                            (trajectory: a path or a list of paths, chained);
    a callable              called with no argument on the worker, it
                            returns what the frame functions take (an
                            MDAnalysis Universe or AtomGroup, an MDTraj
                            Trajectory); it must pickle (a module's
                            function, functools.partial, or what cloudpickle
                            sends by value).
select= picks atoms of an MDAnalysis source (Universe.select_atoms), on the
worker.  start, stop, step slice each trajectory's frames; blocks= cuts each
trajectory's frames (after slicing) into that many blocks of consecutive
frames, block_frames= into blocks of that many frames (neither: one block a
trajectory).  threads= is each task's threads (None: the CPUs of the
worker's process divided by the tasks its worker runs at once).

The parts and their merges are public for another scheduler: frames_of(),
blocks_of(), open_trajectory(), frequency_part() and merge_frequencies(),
runs_part() and merge_runs(), and merge_series() for native_contacts() of
consecutive blocks."""

import collections
import numbers

import numpy as np

__all__ = [
    "contact_frequencies", "contact_runs", "native_contacts",
    "FrequencyBlock", "RunsBlock", "frequency_part", "runs_part", "merge_frequencies",
    "merge_runs", "merge_series", "frequencies", "open_trajectory", "frames_of", "blocks_of",
]

FrequencyBlock = collections.namedtuple(
    "FrequencyBlock", ["frames", "residues", "i", "j", "count", "smallest"])
FrequencyBlock.__doc__ = """The contacts of a block of frames, before their division: the frames
computed, the residues of their layout, and for each pair in contact in
some frame (report order) its residues i < j, the frames it was in contact
in (int64) and its smallest distance."""

RunsBlock = collections.namedtuple(
    "RunsBlock", ["frames", "residues", "i", "j", "start", "length", "lead_i", "lead_j",
                 "lead_length"])
RunsBlock.__doc__ = """The contact runs of a block of frames (contact_runs(): i, j, start,
length, start counted from the block's first frame), and its lead: each
pair in contact under the break cutoff at the block's first frame, with
the frames it stays so (lead_length): how far a run open at the end of the
block before goes on."""


def _vontral():
    import vontral
    return vontral


def _distributed():
    try:
        import distributed
    except ImportError as e:
        raise ImportError(
            "vontral.ensemble needs dask.distributed to run on a cluster (Debian: "
            "python3-dask python3-distributed); the parts and merges (frequency_part(), "
            "merge_frequencies(), ...) run without it") from e
    return distributed


# ---- the parts of one block ----

def frequency_part(source, cutoff, coordinates=None, **keywords):
    """contact_frequencies() of one block of frames as a FrequencyBlock (the
    keywords of vontral.contact_frequencies(), as_frame aside)."""
    return FrequencyBlock(*_frequency_part(source, cutoff, coordinates, **keywords))


def runs_part(source, cutoff, coordinates=None, **keywords):
    """contact_runs() of one block of frames as a RunsBlock (the keywords of
    vontral.contact_runs())."""
    return RunsBlock(*_runs_part(source, cutoff, coordinates, **keywords))


def _keys(i, j):
    return np.asarray(i, dtype=np.uint64) << np.uint64(32) | np.asarray(j, dtype=np.uint64)


def _same_residues(parts):
    residues = {int(p.residues) for p in parts if p.frames}
    if len(residues) > 1:
        raise ValueError("the parts have different residue counts (%s): every block must be "
                         "frames of one residue layout" % ", ".join(map(str, sorted(residues))))
    return residues.pop() if residues else 0


def merge_frequencies(parts):
    """One FrequencyBlock of the frames of all `parts`, in any order and any
    grouping: counts add, smallest distances take the minimum."""
    parts = list(parts)
    residues = _same_residues(parts)
    frames = sum(int(p.frames) for p in parts)
    keys = np.concatenate([_keys(p.i, p.j) for p in parts] or [np.zeros(0, np.uint64)])
    count = np.concatenate([np.asarray(p.count, np.int64) for p in parts]
                           or [np.zeros(0, np.int64)])
    smallest = np.concatenate([np.asarray(p.smallest, np.float64) for p in parts]
                              or [np.zeros(0)])
    order = np.argsort(keys, kind="stable")
    keys, count, smallest = keys[order], count[order], smallest[order]
    first = np.flatnonzero(np.concatenate([[True], keys[1:] != keys[:-1]])) if len(keys) \
        else np.zeros(0, np.intp)
    unique = keys[first]
    total = np.add.reduceat(count, first) if len(keys) else np.zeros(0, np.int64)
    least = np.minimum.reduceat(smallest, first) if len(keys) else np.zeros(0)
    i = (unique >> np.uint64(32)).astype(np.intp)
    j = (unique & np.uint64(0xFFFFFFFF)).astype(np.intp)
    return FrequencyBlock(frames, residues, i, j, total, least)


def frequencies(part):
    """(i, j, fraction, smallest) of a FrequencyBlock, as
    vontral.contact_frequencies() returns them: fraction = count / frames."""
    if part.frames == 0:
        raise ValueError("contact_frequencies() needs at least one frame")
    return (np.asarray(part.i, np.intp), np.asarray(part.j, np.intp),
            np.asarray(part.count, np.int64) / float(part.frames),
            np.asarray(part.smallest, np.float64))


def merge_runs(parts):
    """(i, j, start, length) of consecutive blocks of one trajectory, as
    vontral.contact_runs() of all their frames gives them: starts shifted
    by the frames before each block, and a run open at a block's end
    carried on by the next block's lead (the run that block found for the
    pair within its lead is that same contact)."""
    parts = list(parts)
    _same_residues(parts)
    keys, starts, lengths = [], [], []
    grow_at, grow_by = [], []  # runs lengthened by a later block's lead
    open_keys = np.zeros(0, np.uint64)
    open_at = np.zeros(0, np.int64)  # their index among all the runs kept
    offset = kept = 0
    for p in parts:
        frames = int(p.frames)
        k = _keys(p.i, p.j)
        s = np.asarray(p.start, np.int64)
        n = np.asarray(p.length, np.int64)
        still_keys, still_at = np.zeros(0, np.uint64), np.zeros(0, np.int64)
        if len(open_keys) and frames:
            lead = _keys(p.lead_i, p.lead_j)
            lead_length = np.asarray(p.lead_length, np.int64)
            at = np.searchsorted(lead, open_keys)
            found = at < len(lead)
            found[found] = lead[at[found]] == open_keys[found]
            extend = np.zeros(len(open_keys), np.int64)
            extend[found] = lead_length[at[found]]
            grow_at.append(open_at[extend > 0])
            grow_by.append(extend[extend > 0])
            # The block's own run of such a pair within the lead is dropped.
            which = np.searchsorted(open_keys, k)
            inside = which < len(open_keys)
            inside[inside] = open_keys[which[inside]] == k[inside]
            drop = np.zeros(len(k), bool)
            drop[inside] = s[inside] < extend[which[inside]]
            k, s, n = k[~drop], s[~drop], n[~drop]
            still = extend == frames
            still_keys, still_at = open_keys[still], open_at[still]
        ends = s + n == frames
        new_keys = np.concatenate([still_keys, k[ends]])
        new_at = np.concatenate([still_at, kept + np.flatnonzero(ends)])
        order = np.argsort(new_keys, kind="stable")
        if frames:
            open_keys, open_at = new_keys[order], new_at[order]
        keys.append(k)
        starts.append(s + offset)
        lengths.append(n)
        kept += len(k)
        offset += frames
    keys = np.concatenate(keys or [np.zeros(0, np.uint64)])
    start = np.concatenate(starts or [np.zeros(0, np.int64)])
    length = np.concatenate(lengths or [np.zeros(0, np.int64)])
    if grow_at:
        np.add.at(length, np.concatenate(grow_at), np.concatenate(grow_by))
    order = np.lexsort((start, keys))
    keys, start, length = keys[order], start[order], length[order]
    return ((keys >> np.uint64(32)).astype(np.intp),
            (keys & np.uint64(0xFFFFFFFF)).astype(np.intp), start, length)


def merge_series(parts):
    """One array of the per-frame arrays of consecutive blocks (Q(t) of
    native_contacts()), in frame order."""
    parts = [np.asarray(p, np.float64) for p in parts]
    return np.concatenate(parts) if parts else np.zeros(0)


# ---- trajectories and blocks ----

def open_trajectory(trajectory, select=None):
    """What the frame functions take, from a trajectory as the ensemble
    functions are given one: (topology, trajectory) paths, opened as an
    MDAnalysis Universe, or a callable returning it; select= an MDAnalysis
    selection of its atoms."""
    if callable(trajectory):
        source = trajectory()
    elif isinstance(trajectory, tuple) and len(trajectory) == 2:
        import MDAnalysis
        topology, frames = trajectory
        source = MDAnalysis.Universe(topology, frames)
    else:
        raise TypeError("a trajectory is (topology, trajectory) paths or a callable returning "
                        "an MD object, not %s" % type(trajectory).__name__)
    if select is not None:
        if not hasattr(source, "select_atoms"):
            raise TypeError("select= is an MDAnalysis selection: %s has no select_atoms()"
                            % type(source).__name__)
        source = source.select_atoms(select)
    return source


def frames_of(source):
    """The frames of an MD object's whole trajectory (what start, stop and
    step slice)."""
    if hasattr(source, "universe") and hasattr(source.universe, "trajectory"):
        return len(source.universe.trajectory)
    if hasattr(source, "n_frames"):
        return int(source.n_frames)
    raise TypeError("frames come from an MDAnalysis Universe or AtomGroup or an MDTraj "
                    "Trajectory, not %s" % type(source).__name__)


def _integer(value, name):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be None or int" % name)
    return int(value)


def blocks_of(frames, blocks=None, block_frames=None, start=None, stop=None, step=None):
    """The blocks of consecutive frames of range(frames)[start:stop:step] as
    (start, stop, step) of the whole trajectory, in order: `blocks` of them
    as equal as can be, or of `block_frames` frames each (the last fewer),
    or one.  No frames: no block."""
    blocks, block_frames = _integer(blocks, "blocks"), _integer(block_frames, "block_frames")
    if blocks is not None and block_frames is not None:
        raise ValueError("blocks and block_frames are two ways to cut the frames: give one")
    if (blocks is not None and blocks < 1) or (block_frames is not None and block_frames < 1):
        raise ValueError("blocks and block_frames must be at least 1")
    chosen = range(frames)[slice(_integer(start, "start"), _integer(stop, "stop"),
                                 _integer(step, "step"))]
    n = len(chosen)
    if n == 0:
        return []
    if block_frames is not None:
        cuts = list(range(0, n, block_frames)) + [n]
    else:
        count = min(n, blocks or 1)
        cuts = [n * b // count for b in range(count + 1)]
    out = []
    for a, b in zip(cuts, cuts[1:]):
        part = chosen[a:b]
        # A stop before frame 0 (a step below 0 to the first frame) is None.
        out.append((part.start, part.stop if part.stop >= 0 else None, part.step))
    return out


# ---- the tasks (run on the workers) ----

def _threads(threads):
    if threads is not None:
        return threads
    try:
        from distributed import get_worker
        tasks = max(1, int(get_worker().nthreads))
    except (ImportError, ValueError, AttributeError):
        return None
    return max(1, _vontral().available_cpus() // tasks)


def _count_task(trajectory, select):
    return frames_of(open_trajectory(trajectory, select))


def _frequency_task(trajectory, select, block, cutoff, keywords):
    start, stop, step = block
    source = open_trajectory(trajectory, select)
    keywords = dict(keywords, threads=_threads(keywords.get("threads")))
    return frequency_part(source, cutoff, start=start, stop=stop, step=step, **keywords)


def _runs_task(trajectory, select, block, cutoff, keywords):
    start, stop, step = block
    source = open_trajectory(trajectory, select)
    keywords = dict(keywords, threads=_threads(keywords.get("threads")))
    return runs_part(source, cutoff, start=start, stop=stop, step=step, **keywords)


def _native_task(reference, trajectory, select, block, cutoff, keywords):
    start, stop, step = block
    source = open_trajectory(trajectory, select)
    if callable(reference) or isinstance(reference, tuple):
        reference = open_trajectory(reference, select)
    keywords = dict(keywords, threads=_threads(keywords.get("threads")))
    return _vontral().native_contacts(reference, source, cutoff, start=start, stop=stop,
                                      step=step, **keywords)


# ---- on a cluster ----

def _trajectories(trajectories):
    if callable(trajectories) or isinstance(trajectories, (tuple, str)):
        raise TypeError("trajectories is a list of trajectories, each (topology, trajectory) "
                        "paths or a callable: for one, pass [it]")
    out = list(trajectories)
    for t in out:
        if not (callable(t) or (isinstance(t, tuple) and len(t) == 2)):
            raise TypeError("a trajectory is (topology, trajectory) paths or a callable "
                            "returning an MD object, not %s" % type(t).__name__)
    return out


def _plan(client, trajectories, select, cut):
    """Each trajectory's blocks: its frames counted on a worker."""
    _distributed()
    trajectories = _trajectories(trajectories)
    counts = client.gather([client.submit(_count_task, t, select, pure=False)
                            for t in trajectories])
    return trajectories, [blocks_of(n, **cut) for n in counts]


def _cut(keywords):
    for name in ("progress", "as_frame", "coordinates"):
        if name in keywords:
            raise TypeError("%s= is not taken by the ensemble functions" % name)
    return {name: keywords.pop(name, None)
            for name in ("blocks", "block_frames", "start", "stop", "step")}


def _tree(client, merge, futures, fan_in=16):
    """Merges futures on the cluster, `fan_in` at a time, to one."""
    while len(futures) > 1:
        futures = [client.submit(merge, futures[k:k + fan_in], pure=False)
                   for k in range(0, len(futures), fan_in)]
    return futures[0]


def contact_frequencies(client, trajectories, cutoff, *, select=None, **keywords):
    """vontral.contact_frequencies() over every frame of `trajectories`
    on the cluster of `client`: (i, j, fraction, smallest), equal bit for
    bit to one process's over the frames of all the trajectories in order.
    Keywords: blocks, block_frames, select, start, stop, step, threads, and
    those of vontral.contact_frequencies() (reading, pairs, box)."""
    cut = _cut(keywords)
    trajectories, plan = _plan(client, trajectories, select, cut)
    futures = [client.submit(_frequency_task, t, select, block, cutoff, keywords, pure=False)
               for t, blocks in zip(trajectories, plan) for block in blocks]
    if not futures:
        raise ValueError("contact_frequencies() needs at least one frame")
    return frequencies(_tree(client, merge_frequencies, futures).result())


def contact_runs(client, trajectories, cutoff, *, select=None, **keywords):
    """vontral.contact_runs() of each of `trajectories` on the cluster of
    `client`, its blocks joined: a list of (i, j, start, length), one a
    trajectory, each equal bit for bit to one process's.  Keywords as for
    contact_frequencies(), break_cutoff too."""
    cut = _cut(keywords)
    trajectories, plan = _plan(client, trajectories, select, cut)
    futures = [[client.submit(_runs_task, t, select, block, cutoff, keywords, pure=False)
                for block in blocks] for t, blocks in zip(trajectories, plan)]
    merged = [client.submit(merge_runs, parts, pure=False) for parts in futures]
    return client.gather(merged)


def native_contacts(client, reference, trajectories, cutoff=4.5, *, select=None, **keywords):
    """vontral.native_contacts() of each of `trajectories` against
    `reference` on the cluster of `client`: a list of Q arrays, one a
    trajectory, each equal bit for bit to one process's.  The reference is
    what vontral.native_contacts() takes and pickles (a path, a Structure
    does not pickle), or a trajectory as those are given (its current
    frame, select= applied).  Keywords as for contact_frequencies(), and
    method, beta, lambda_constant, reference_box."""
    cut = _cut(keywords)
    if isinstance(reference, _vontral().Structure):
        raise TypeError("a Structure does not pickle: give the reference as a path, an MD "
                        "object or a trajectory")
    trajectories, plan = _plan(client, trajectories, select, cut)
    futures = [[client.submit(_native_task, reference, t, select, block, cutoff, keywords,
                              pure=False) for block in blocks]
               for t, blocks in zip(trajectories, plan)]
    merged = [client.submit(merge_series, parts, pure=False) for parts in futures]
    return client.gather(merged)

