"""The minimum heavy-atom distance between every pair of residues."""

import os
from typing import Any, Callable, Dict, Iterator, List, Literal, Protocol, Sequence, IO, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

# A path (str, or os.PathLike giving str or bytes: any file name, passed to
# the system as os.fsencode() gives it), a file's contents (bytes-like: PDB
# or mmCIF, plain or gzipped), or a file object whose read() gives them.
Source = Union[
    str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, IO[bytes], IO[str]
]

# An MDAnalysis Universe or AtomGroup (at its current frame) or an MDTraj
# Trajectory (of one frame for the single-structure functions), recognised
# by their attributes: neither package is imported.
MDObject = Any

class _Update(Protocol):
    def update(self, n: int) -> Any: ...

# Told between chunks of frames: update(n) with the frames done since the
# last call (a tqdm bar), or called with the frames done so far.
Progress = Union[_Update, Callable[[int], Any], None]

# A periodic box, in the unit of the input's coordinates (an MDTraj
# Trajectory's: nanometres, converted as its positions are): 6 numbers a, b,
# c, alpha, beta, gamma (lengths, angles in degrees: MDAnalysis's
# dimensions), 3x3 edge vectors as rows (MDTraj's unitcell_vectors of a
# frame), True for the input's own box (Structure.cell, the Universe's
# dimensions, the Trajectory's unitcell_vectors), or None for no box.
Box = Union[None, bool, npt.ArrayLike]
# The frame functions also take one box a frame of the whole trajectory,
# (frames, 6) or (frames, 3, 3), sliced by start, stop, step like the frames.
FrameBoxes = Union[None, bool, npt.ArrayLike]

class Structure:
    """Residues read from a structure file (PDB or mmCIF, plain or gzipped),
    or made from arrays."""

    def __init__(
        self,
        coordinates: npt.ArrayLike,
        residue_starts: npt.ArrayLike,
        residue_numbers: npt.ArrayLike,
    ) -> None: ...
    @property
    def residue_numbers(self) -> npt.NDArray[np.int32]: ...
    @property
    def coordinates(self) -> npt.NDArray[np.float32]: ...
    @property
    def residue_starts(self) -> npt.NDArray[np.int64]: ...
    @property
    def chain_ids(self) -> npt.NDArray[np.str_]: ...
    @property
    def insertion_codes(self) -> npt.NDArray[np.str_]: ...
    @property
    def residue_names(self) -> npt.NDArray[np.str_]: ...
    def residue_labels(
        self, *, by_chain: bool = False, residue_names: bool = False
    ) -> npt.NDArray[np.str_]: ...
    @property
    def atom_names(self) -> npt.NDArray[np.str_]: ...
    @property
    def elements(self) -> npt.NDArray[np.str_]: ...
    @property
    def altlocs(self) -> npt.NDArray[np.str_]: ...
    @property
    def serials(self) -> npt.NDArray[np.int32]: ...
    @property
    def occupancies(self) -> npt.NDArray[np.float32]: ...
    @property
    def model_numbers(self) -> npt.NDArray[np.int32]: ...
    # The file's unit cell (a, b, c, alpha, beta, gamma), or None.
    @property
    def cell(self) -> Optional[Tuple[float, float, float, float, float, float]]: ...
    def __len__(self) -> int: ...

def read(
    source: Union[Source, MDObject],
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> Structure: ...
# A group of residues for a= and b=: a selection string, residue indices, or
# an MDAnalysis AtomGroup.
Group = Union[None, str, npt.ArrayLike, Any]

def residue_indices(
    source: Union[Structure, Source, MDObject],
    selection: Union[str, npt.ArrayLike, Any],
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> npt.NDArray[np.intp]: ...
def pair_distances(
    source: Union[Structure, Source, MDObject],
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    box: Box = None,
    as_frame: bool = False,
    a: Group = None,
    b: Group = None,
) -> Any: ...
def distance_matrix(
    source: Union[Structure, Source, MDObject],
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    box: Box = None,
) -> npt.NDArray[np.float64]: ...
def contacts(
    source: Union[Structure, Source, MDObject],
    cutoff: float,
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    closest_atoms: bool = False,
    sparse: Union[bool, Literal["symmetric"]] = False,
    box: Box = None,
    symmetry: Union[bool, Literal["all"]] = False,
    as_frame: bool = False,
    a: Group = None,
    b: Group = None,
) -> Any: ...
def read_models(
    source: Source,
    *,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> List[Structure]: ...

# With closest_atoms, also the closest atoms' indices; with as_frame, a DataFrame.
class FrameContacts(Iterator[Any]):
    """The iterator of frame_contacts(): (i, j, distance) for each frame."""

    def __iter__(self) -> FrameContacts: ...
    def __next__(self) -> Any: ...
    def __length_hint__(self) -> int: ...

# Frames: a Structure with coordinates (frames, atoms, 3) in angstrom, or an
# MD object (every frame of its trajectory, its residues chosen by the
# reading keywords), sliced by start, stop, step.
def frame_distances(
    source: Union[Structure, MDObject],
    coordinates: Optional[npt.ArrayLike] = None,
    *,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    box: FrameBoxes = None,
    a: Group = None,
    b: Group = None,
) -> npt.NDArray[np.float64]: ...
def frame_contacts(
    source: Union[Structure, MDObject],
    cutoff: float,
    coordinates: Optional[npt.ArrayLike] = None,
    *,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    closest_atoms: bool = False,
    box: FrameBoxes = None,
    as_frame: bool = False,
    a: Group = None,
    b: Group = None,
) -> FrameContacts: ...
def contact_frequencies(
    source: Union[Structure, MDObject],
    cutoff: float,
    coordinates: Optional[npt.ArrayLike] = None,
    *,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    box: FrameBoxes = None,
    as_frame: bool = False,
    a: Group = None,
    b: Group = None,
) -> Any: ...
# The fraction of native contacts of every frame against a reference.
def native_contacts(
    reference: Union[Structure, Source, MDObject],
    source: Union[Structure, MDObject],
    cutoff: float = 4.5,
    coordinates: Optional[npt.ArrayLike] = None,
    *,
    method: Literal["hard_cut", "soft_cut", "radius_cut"] = "hard_cut",
    beta: float = 5.0,
    lambda_constant: float = 1.8,
    reference_box: Box = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    box: FrameBoxes = None,
) -> npt.NDArray[np.float64]: ...
# Runs of frames in contact: (i, j, start, length), one entry a run.
def contact_runs(
    source: Union[Structure, MDObject],
    cutoff: float,
    coordinates: Optional[npt.ArrayLike] = None,
    *,
    break_cutoff: Optional[float] = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    box: FrameBoxes = None,
) -> Tuple[
    npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.int64], npt.NDArray[np.int64]
]: ...
# (table, only_a, only_b): the table's columns label_i, label_j, fraction_a,
# fraction_b, smallest_a, smallest_b; the labels of one state only.
def contact_difference(
    a: Union[Structure, Source, MDObject],
    b: Union[Structure, Source, MDObject],
    cutoff: float,
    *,
    coordinates_a: Optional[npt.ArrayLike] = None,
    coordinates_b: Optional[npt.ArrayLike] = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    step: Optional[int] = None,
    threads: Optional[int] = None,
    progress: Progress = None,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
    interchain: bool = False,
    min_separation: int = 0,
    box_a: FrameBoxes = None,
    box_b: FrameBoxes = None,
) -> Tuple[Dict[str, npt.NDArray[Any]], npt.NDArray[np.str_], npt.NDArray[np.str_]]: ...
def available_cpus() -> int: ...

# The submodules vontral.mdtraj and vontral.analysis (also importable by
# those names): the MD libraries' calls on vontral's engine.
class _MdtrajDropIn:
    # distances (n_frames, n_pairs) float32 in nanometres, residue_pairs
    # (n_pairs, 2) of MDTraj residue indices, as mdtraj.compute_contacts().
    @staticmethod
    def compute_contacts(
        traj: Any,
        contacts: Union[Literal["all"], npt.ArrayLike] = "all",
        scheme: Literal[
            "ca", "closest", "closest-heavy", "sidechain", "sidechain-heavy"
        ] = "closest-heavy",
        ignore_nonprotein: bool = True,
        periodic: bool = True,
        soft_min: bool = False,
        soft_min_beta: float = 20,
        *,
        threads: Optional[int] = None,
        progress: Progress = None,
    ) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]: ...

class _Results(Dict[str, Any]):
    # (n_frames, 1 + references): the frame number, then Q of each reference.
    timeseries: npt.NDArray[np.float64]

class _AnalysisDropIn:
    Results = _Results

    # Q(t) with MDAnalysis.analysis.contacts.Contacts's interface, by
    # residue pairs; radius in angstrom.
    class Contacts:
        results: _Results
        frames: npt.NDArray[np.int64]
        n_frames: int
        def __init__(
            self,
            u: Any,
            select: Tuple[Any, Any],
            refgroup: Union[Tuple[Any, Any], Sequence[Tuple[Any, Any]]],
            method: Literal["hard_cut", "soft_cut", "radius_cut"] = "hard_cut",
            radius: float = 4.5,
            pbc: bool = True,
            kwargs: Optional[Dict[str, float]] = None,
            **basekwargs: Any,
        ) -> None: ...
        def run(
            self,
            start: Optional[int] = None,
            stop: Optional[int] = None,
            step: Optional[int] = None,
            frames: None = None,
            verbose: Optional[bool] = None,
            *,
            threads: Optional[int] = None,
            progress: Progress = None,
        ) -> _AnalysisDropIn.Contacts: ...
        @property
        def timeseries(self) -> npt.NDArray[np.float64]: ...

mdtraj: _MdtrajDropIn
analysis: _AnalysisDropIn
# vontral.ensemble: the frame analyses over many trajectories or blocks of
# frames on a dask.distributed cluster, and their exact merges (its own
# documentation: help(vontral.ensemble), docs/ensembles.md).
from types import ModuleType as _ModuleType
ensemble: _ModuleType
