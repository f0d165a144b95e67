"""The minimum heavy-atom distance between every pair of residues."""

import os
from typing import Literal, Sequence, IO, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

# A path (str, or os.PathLike giving str or bytes: any file name, passed to
# the system as os.fsencode() gives it), a file's contents (bytes-like: PDB
# or mmCIF, plain or gzipped), or a file object whose read() gives them.
Source = Union[
    str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, IO[bytes], IO[str]
]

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
    def __len__(self) -> int: ...

def read(
    source: Source,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> Structure: ...
def pair_distances(
    source: Union[Structure, Source],
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> npt.NDArray[np.float64]: ...
def distance_matrix(
    source: Union[Structure, Source],
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> npt.NDArray[np.float64]: ...
def contacts(
    source: Union[Structure, Source],
    cutoff: float,
    threads: Optional[int] = None,
    *,
    model: int = 0,
    by_chain: bool = False,
    altloc: Literal["all", "first"] = "all",
    hetatm: Optional[Literal["polymer", "all"]] = None,
    atoms: Literal["heavy", "all", "backbone", "sidechain", "ca", "cb"] = "heavy",
    chains: Union[None, str, Sequence[str]] = None,
) -> Tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.float64]]: ...
def available_cpus() -> int: ...
