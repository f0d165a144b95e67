// The module's documentation: its docstrings, one a function or class,
// and the parts that several of them share.
#pragma once

namespace vontral_python {

// The texts are inline constexpr arrays, so several source files can include this header without
// duplicate definitions. Some parts, such as kBoxDoc and kMdDoc, open with a line break, and none
// ends with one, so a part added after another text brings its own separator. Join them by plain
// concatenation: this text holds "%f" and kContactsDoc holds braces, which a format call would
// take for placeholders.
inline constexpr char kModuleDoc[] = R"(The minimum heavy-atom distance between every pair of residues.

The module reads structure files (PDB or mmCIF, plain or gzipped) with the
vontral program's rules and computes the program's distances with its
arithmetic, as numpy arrays: every value equals the number that the program
prints with "%f" (so "%f" % value is the text of the program's line).

    >>> import vontral
    >>> s = vontral.read("examples/1ubi.pdb")
    >>> d = vontral.pair_distances(s)          # condensed, scipy's layout
    >>> m = vontral.distance_matrix(s)         # square, zero diagonal
    >>> i, j, dist = vontral.contacts(s, 4.5)  # the pairs closer than 4.5 A

Reading and the search release the interpreter lock and run on the
library's threads; a long call stops on Ctrl-C with KeyboardInterrupt.)";

// The keywords described here are the "reading keywords" that the other texts refer to without
// listing them, so a change of a choice or a default here also changes what those texts promise.
// One default differs elsewhere: kGroupsDoc says that with a= and b= an unset hetatm reads HETATM
// residues other than water, while None here means ATOM records alone.
inline constexpr char kReadDoc[] =
    R"(Reads the heavy atoms of the ATOM records of a structure file (PDB or
mmCIF, plain or gzipped; the format is told by the contents) into residues,
by exactly the vontral program's rules.

source: a path (str, or os.PathLike giving str or bytes; passed to the
    system as os.fsencode() gives it, so any file name works), the file's
    contents as bytes (or any bytes-like object), or a file object whose
    read() returns bytes or str.
model: 0 reads every model one after the other; N >= 1 only model N.
by_chain: a residue also ends where the chain identifier or the insertion
    code changes.
altloc: "all" (every conformer) or "first" (in each residue the atoms
    without an alternate location and those of its first letter).
hetatm: None (ATOM records only), "polymer" (also HETATM residues inside a
    polymer chain, such as MSE) or "all" (every HETATM residue but water).
atoms: "heavy" (names not starting with H), "all" (hydrogens too),
    "backbone" (N, CA, C, O, OXT), "sidechain" (side-chain heavy atoms, CA
    where there is none), "ca" or "cb" (CB, CA for glycine); residues left
    without an atom are left out.
chains: None, or the chains to read ("A,B" or ["A", "B"]).
These are the program's options of the same names.

Raises FileNotFoundError, IsADirectoryError or another OSError (with errno,
reason and path) when the file cannot be opened or read, and ValueError with
the program's message when its contents give no residues: "PDB file PATH
contains no residues", "mmCIF file PATH has no model 3", "PDB file PATH
could not be read" (damaged gzip data), and so on; messages name the path as
os.fsdecode() gives it.)";

// The index formula counts the entries of the rows before i and then steps along row i. For n = 4
// the order is 01, 02, 03, 12, 13, 23; the pair i = 1, j = 3 gives 4*1 - 1*2//2 + 3 - 1 - 1 = 4,
// the fifth entry. It holds for i < j, so a caller with a pair the other way round swaps it first.
// With one residue the length is 0.
inline constexpr char kPairDoc[] =
    R"(The minimum heavy-atom distance of every residue pair, as a float64 array
of length n*(n-1)/2 for n residues, in the program's report order: residue 0
against 1, 2, ..., n-1, then 1 against 2, ..., n-1, and so on (pairs i < j,
row by row).  This is scipy's condensed distance-matrix layout:
scipy.spatial.distance.squareform(d) gives the square map, and the distance
of residues i < j is d[n*i - i*(i+1)//2 + j - i - 1].

Each value is the double that the program prints for that pair: "%f" % d[k]
is the distance text of the program's k-th line.

source: a Structure, or anything read() takes (then read with the reading
    keywords), MDAnalysis and MDTraj objects too (see read()).
threads: None or 0 for every CPU this process may use, or a count up to
    4096; the values do not depend on it.
as_frame: return a pandas DataFrame instead (see contacts()), columns i, j,
    the two residues' chain_, resnum_, icode_, resname_ (_i, _j) and
    distance: n*(n-1)/2 rows.)";

// Starts with a single line break, so that it continues an argument list. The rules are those of
// make_box() and single_box() in boxes.cpp: finite numbers first, then positive lengths for a
// cell, then Box::valid(), and last the cutoff. With an MDTraj source the lengths are multiplied
// by 10 but the angles are not, so (3, 3, 3, 90, 90, 90) is a cube of 30 angstrom that allows a
// cutoff up to 15. False counts as no box too, and True has to be a real Python bool, since
// own_box() tests the type.
inline constexpr char kBoxDoc[] =
    R"(
box: None (no box: the coordinates as they are), or a periodic box, in
    which a distance is the minimum over every image of the atoms (every
    lattice vector, not only the neighbouring cells; coordinates need not
    be wrapped):
      6 numbers a, b, c, alpha, beta, gamma (edge lengths, angles in
          degrees: MDAnalysis's dimensions), the cell with a along x and b
          in the xy plane;
      a 3x3 array of the three edge vectors as rows (MDTraj's
          unitcell_vectors of a frame), rounded to float32;
      True: the input's own box, the unit cell of the file
          (Structure.cell), an MDAnalysis Universe's dimensions, an MDTraj
          Trajectory's unitcell_vectors; ValueError where it has none.
    A box is in the unit of the input's coordinates: angstrom, but for an
    MDTraj Trajectory nanometres, converted as its positions are (each
    length float32(value * 10) computed in float64).  A box that is not a
    cell (NaN, zero or negative lengths, flat) raises ValueError, and so
    does a contacts cutoff above half the box's shortest height (a pair
    could be that close through two images).)";

// The square form holds each distance twice, so it takes about double the memory of the condensed
// one: for 1000 residues 1,000,000 doubles (8 MB) against 499,500 (about 4 MB). The zero diagonal
// is a convention for a residue with itself and not a measured minimum.
inline constexpr char kMatrixDoc[] =
    R"(The square (n, n) float64 map of pair_distances(): m[i, j] == m[j, i] is the
minimum distance of residues i and j, the diagonal is 0.  Takes the same
arguments as pair_distances().)";

// The comparison is strict, so a pair at exactly 4.5 is left out for a cutoff of 4.5. The symmetry
// code adds 5 to each component of the shift: operator 2 with shift (-1, 0, 1) is "2_456". The
// components stay single digits only from -5 to 4, so the shift array is the form to compute with
// and the code is one to print. The columns of as_frame are also referred to by kPairDoc and
// kFrequenciesDoc, which have to follow a change of names here.
inline constexpr char kContactsDoc[] =
    R"(The residue pairs whose distance is below cutoff, in report order, as three
arrays: residue indices i < j (positions in the structure, not residue
numbers) and their float64 distances, the values pair_distances() gives for
them; a pair is kept when that value itself is below cutoff.  Only the pairs
found are kept, so memory follows their number, not n*n.  Takes the same
other arguments as pair_distances(), and the program's pair options:

interchain: only pairs of residues in different chains.
min_separation: of two residues in one chain, only those whose positions in
    it (not their numbers) differ by at least this; every pair of chains.
closest_atoms: also return, as fourth and fifth arrays, the atoms (indices
    into Structure.coordinates) of each pair's closest atom pair, the first
    in file order where several tie, -1 where there is none.
sparse: return a scipy.sparse.coo_matrix of shape (n, n) instead, the
    distances at (i, j) for i < j (scipy is imported only then); "symmetric":
    at (j, i) too, the matrix of both halves (.tocsr() for row access).
as_frame: return a pandas DataFrame instead (pandas is imported only then;
    ImportError without it), with the columns of the program's --format
    tables: i, j (the indices), chain_i, resnum_i, icode_i, resname_i,
    chain_j, resnum_j, icode_j, resname_j ('' for none), distance, and with
    closest_atoms atom_i, serial_i, atom_j, serial_j (the atoms' names and
    serials; '' and -1 where there is none).  Text is the file's bytes as
    Latin-1, as the Structure's arrays give it.
symmetry: True: the pairs between the structure and its crystal's symmetry
    mates (the space group of the file's CRYST1 or _symmetry, in its unit
    cell), as five arrays (i, j, distance, op, shift): residue i of the
    structure, residue j (i <= j) of the image under operator op (from 1,
    the identity, in gemmi's order) translated by the lattice vector shift
    (an (n, 3) int32 array; the symmetry code is f"{op}_{5+a}{5+b}{5+c}"),
    each pair once, at its shortest image; "all": once per image closer
    than cutoff.  The cutoff may be at most half the cell's shortest height;
    a structure without a cell or a known space group raises ValueError.
A negative or NaN cutoff raises ValueError.)";

// Starts with a blank line of its own, as a new paragraph after another text. The product is
// formed in float64 because a float32 significand of 24 bits times 10 needs at most 28 bits and is
// therefore exact there; the conversion to float32 is then the single rounding. Multiplying in
// another order or precision could change the last bit and with it the distances. The element
// decides before the name because a name alone can mislead: a mercury atom named HG would pass for
// a hydrogen.
inline constexpr char kMdDoc[] =
    R"(

MDAnalysis and MDTraj objects are taken too (recognised by their attributes;
neither package is imported): an MDAnalysis Universe (its atoms) or
AtomGroup, at its current frame, positions in angstrom as they are; an MDTraj
Trajectory of one frame, its xyz in nanometres converted to angstrom as
float32(xyz * 10) with the product computed in float64 and rounded to
float32 once.  Their topology is read as a file would be: the group's atoms
in group order with their names, elements, residue names and numbers (resid,
MDTraj: resSeq), insertion codes (icodes), chains (chainID, else segid;
MDTraj: chain.chain_id, else the chain's index as text), record types
(record_types: ATOM or HETATM; MDTraj: ATOM), alternate locations
(altLocs), serials (ids) and occupancies where the topology has them.  A
HETATM residue with ATOM residues of its chain before and after it counts
as in the polymer (hetatm="polymer").  Then every reading keyword but model
chooses as for a file, with one difference: atoms="heavy" leaves out the
hydrogens by element where the topology has one (H, D; MDTraj's
virtual-site element counts as none), else by name (starting with H, or a
digit and H), as topologies name atoms freely.  A Trajectory of more than
one frame raises ValueError: the frame functions take every frame.)";

// One read serves all the models, where calling read() once per model would parse the file again
// each time. model= is left out because the result already has an entry for each model; the number
// to pass to read() for an entry is its model number and not its place in the list, as the numbers
// in a file need not run 1, 2, 3.
inline constexpr char kModelsDoc[] =
    R"(Reads a structure file once and returns one Structure for each of its models
in file order (Structure.model_numbers), each equal to read(source, model=N);
atoms before the first MODEL record of a PDB file are model 1.  Takes what
read() takes but model=.)";

// A box array is counted against the whole trajectory and sliced afterwards, so that row and frame
// stay together. With 100 frames and start=10, stop=50, step=5 it needs 100 rows, and rows 10, 15,
// ..., 45 serve the 8 frames computed. box_array() leaves such an array unconverted, and BoxRows
// converts the next rows at each load(), moving its position on, so the chunks have to be loaded
// in frame order. A 3x3 array is taken as one set of vectors, while (3, 6) is three cells, one a
// frame.
inline constexpr char kFramesDoc[] =
    R"(

Frames (one residue layout, many coordinate sets) come from:
  a Structure (the layout) and coordinates, an array (frames, atoms, 3) in
      angstrom of the structure's atoms (rounded to float32);
  an MDAnalysis Universe or AtomGroup: every frame of
      universe.trajectory[start:stop:step], put back on the frame it was on
      afterwards;
  an MDTraj Trajectory: xyz[start:stop:step], nanometres to angstrom as
      float32(xyz * 10) computed in float64 and rounded once;
with the residues chosen by the reading keywords as for one frame (see
read()); a Structure has its residues already.  start, stop, step slice
the frames (the array's too).  Every frame the reader gives is computed:
where an MDAnalysis reader ends before the frames its trajectory counts (a
file cut short) the frames stop there with a RuntimeWarning that names the
frame and the reader's error, and an exception of the reader is raised as
it is, with a note naming the frame it was reading.

box: None, one box for every frame (as for pair_distances()), or one box a
frame: an array (frames, 6) or (frames, 3, 3) with one row for each frame
of the whole trajectory (len(coordinates), len(universe.trajectory),
trajectory.n_frames), sliced by start, stop, step like the frames; any
other count raises ValueError.  True takes each frame's own box: an
MDAnalysis timestep's dimensions (ValueError at a frame without one), an
MDTraj Trajectory's unitcell_vectors, a Structure's cell for every frame.
The boxes of an MDTraj Trajectory are in nanometres like its xyz and
converted the same way.  Without a box distances are between the
coordinates as they are, without periodic images (make molecules whole
first).

The frames run in chunks on the library's worker threads (threads: None or
0 for every CPU, or a count up to 4096), each computing whole frames on its
own copy of the layout, without the interpreter lock; the next chunk is read while one
is computed.  Between chunks progress (if given) is told: progress.update(n)
with the frames done since (a tqdm bar), or progress(done) with the frames
done so far for a plain callable.  Ctrl-C stops the work within a frame's
time and raises KeyboardInterrupt.)";

// The result holds every pair of every frame at once, unlike the streamed contacts: 1000 frames of
// 200 residues are 1000 * 19,900 doubles, about 159 MB. For long trajectories the functions that
// keep only the pairs in contact need far less. With a= and b= the rows become matrices, as
// kGroupsDoc tells.
inline constexpr char kFrameDistancesDoc[] =
    R"(pair_distances() of every frame: a float64 array (frames, n*(n-1)/2), row f
the condensed distances of frame f, equal to pair_distances() of that
frame's Structure (with that frame's box).)";

// The results come lazily, so the caller's pace decides when the next chunk is computed, and an
// error in a later frame appears only when the iteration gets there. A frame without contacts
// still has its place in the sequence, which lets enumerate() number the frames; with start= and
// step= that number k stands for trajectory frame start + k * step.
inline constexpr char kFrameContactsDoc[] =
    R"(contacts() of every frame, streamed: an iterator yielding for each frame in
order the arrays (i, j, distance) of the pairs closer than cutoff, as
contacts() gives them (with closest_atoms, also the closest atoms' arrays),
under the pair keywords interchain, min_separation and closest_atoms; with
as_frame=True, each frame's pairs as contacts(as_frame=True) gives them.
Frames are computed a chunk at a time as the iterator is advanced.)";

// The smallest distance over all frames can be taken from the contact frames alone: a listed pair
// was below the cutoff at least once, and its distances in the other frames are not below it. With
// distances 4.0, 5.0, 4.2, 6.0 and a cutoff of 4.5, count is 2, fraction 0.5 and smallest 4.0. An
// empty set of frames is refused because the fraction would divide by zero.
inline constexpr char kFrequenciesDoc[] =
    R"(How often each residue pair is in contact (distance below cutoff, as
contacts() decides): arrays (i, j, fraction, smallest_distance) of the
pairs in contact in at least one frame, in report order, with the fraction
of the frames in which they are and their smallest distance over all frames,
under the pair keywords interchain and min_separation.  With
as_frame=True, a pandas DataFrame instead: columns i, j, the residues'
columns of contacts(as_frame=True), count (the frames of each pair's
contacts), fraction and smallest, as the program's --frequencies table.
Computed in chunks: memory follows the pairs ever in contact, not the
number of frames.  Raises ValueError for no frames.)";

// The first line spells out the signature by hand, so it has to change together with the method's
// keywords and defaults. Without by_chain the label leaves out the insertion code: residues 52 and
// 52A both read "52", and so do residues 52 of two chains. Code that matches residues by label, as
// contact_difference() does, therefore needs the form by chain. With residue_names alone the label
// is "52:MET".
inline constexpr char kResidueLabelsDoc[] =
    R"(residue_labels(*, by_chain=False, residue_names=False) -> numpy.ndarray

Each residue's label as the program prints it (str array): its number, or
with by_chain CHAIN:NUMBER[ICODE] (as A:52A), and with residue_names
":NAME" after it (A:52A:MET); the chain's bytes as Latin-1.  ValueError for
a structure without the chains or names asked for.)";

// residue_starts has one entry more than there are residues, the closing one being the atom count.
// For 9 atoms, [0, 4, 9] makes two residues, atoms 0 to 3 and 4 to 8, and residue_numbers then has
// two entries. The arrays are read-only because a caller's write would otherwise change the
// coordinates or the layout under later distance calls.
inline constexpr char kStructureDoc[] =
    R"(Residues read from a structure file (PDB or mmCIF, plain or gzipped), or
made from arrays.

Structure(coordinates, residue_starts, residue_numbers) makes one from atoms
(real numbers, shape (atoms, 3), rounded to float32), the first atom of each
residue followed by the atom count, and each residue's number (whole numbers:
integers, or reals that are integral; residue numbers within int32).  Arrays
of another type or shape, fractional or out-of-range numbers raise TypeError
or ValueError; nothing is cut or wrapped.  The distances then follow from
exactly these coordinates; the names, codes and other values a file would
give are empty ('' for text, 0 serials, occupancy 1).

Its arrays are read-only: the values the distances are computed from.)";

// The index suffices for hard_cut because a native pair has d0 < cutoff, so d <= d0 already puts d
// below the cutoff; a pair the search does not find counts as 0. soft_cut has no such bound. With
// d0 = 4, beta = 5 and lambda_constant = 1.8 its midpoint is 7.2: d = 7.2 gives 0.5 and d = 8
// gives 1 / (1 + exp(4)), about 0.018, though both may lie beyond the cutoff. NaN for no native
// pair is the mean of an empty set, kept apart from a true Q of 0.
inline constexpr char kNativeContactsDoc[] =
    R"(The fraction of native contacts Q of every frame: a float64 array (frames,).

The native pairs are the residue pairs in contact in the reference
(contacts(reference, cutoff) under interchain and min_separation, in
reference_box), each with its distance d0 there; Q of a frame is the mean
over the native pairs of what method makes of the pair's distance d in the
frame, the pair's minimum heavy-atom distance as pair_distances() gives it:

  "hard_cut"    1 where d <= d0, else 0 (a native pair counts as formed
                while it is no farther apart than in the reference);
  "radius_cut"  1 where d < cutoff, else 0;
  "soft_cut"    1 / (1 + exp(beta * (d - lambda_constant * d0))), the
                switching function of Best and Hummer (beta = 5 per angstrom
                and lambda_constant = 1.8 for all-atom models, 1.5 for
                coarse-grained ones).

These are MDAnalysis's methods of MDAnalysis.analysis.contacts.Contacts of
the same names, with one difference of unit: MDAnalysis takes every pair of
atoms of its two groups, this function every pair of residues with its
minimum distance (so a selection of one atom a residue, atoms="ca", gives
MDAnalysis's Q of the CA atoms of two chains with interchain=True), and a
pair is native where d0 < cutoff (MDAnalysis: d0 <= radius; radius_cut:
d <= radius).  No native pair gives NaN.

reference: a Structure, or what read() takes (a path, an MD object at its
    current frame), read with the reading keywords; residue k of it is
    residue k of the frames (ValueError where their counts differ).
reference_box: the box of the reference, in the forms pair_distances()
    takes (True: its own); None by default, whatever box the frames have.
hard_cut and radius_cut look only at the pairs within the cutoff (the
spatial index); soft_cut needs every native pair's distance however far and
computes every pair of each frame.)";

// Whether a pair is in contact depends on the frame before it, so the frames have to be followed
// in order. With cutoff 4.5, break_cutoff 5.5 and distances 4.4, 5.0, 5.6, 5.0, 4.3 the runs
// (start, length) are (0, 2) and (4, 1): the second 5.0 is below break_cutoff but cannot open a
// contact. With break_cutoff None they are (0, 1) and (4, 1). A break_cutoff below cutoff is
// refused, since a distance between the two would both open a contact and fail to keep it.
inline constexpr char kContactRunsDoc[] =
    R"(The frames each residue pair is in contact, run-length encoded: arrays
(i, j, start, length), one entry a run of consecutive frames in contact,
by pair (residue indices i < j, in report order) and then by start.  start
counts the frames computed from 0 (with start=, step= the trajectory's frame
is start + k * step); a run still in contact at the last frame ends there
(start + length == frames).  The lifetimes of the contacts are the lengths.

A pair enters contact at a frame where its distance is below cutoff and stays
in contact while it is below break_cutoff (None: cutoff, when a pair is in
contact exactly at the frames whose contacts(frame, cutoff) has it); a
break_cutoff above cutoff keeps a contact that flickers about cutoff as one
run.  break_cutoff below cutoff raises ValueError.  Under the pair keywords
interchain and min_separation.  Memory follows the pairs in contact and their
runs, never frames x pairs.)";

// The two kinds of absence have to stay distinct. A pair that both states could form but only a
// does, in 30 of 100 frames, has fractions 0.3 and 0, smallest_b inf and a difference of -0.3. If
// b lacks one of the residues the difference is NaN, so a missing residue does not look like a
// lost contact. Labels carry no model number, so a source read with several models that repeat
// their chains and numbers meets the ValueError for duplicates.
inline constexpr char kContactDifferenceDoc[] =
    R"(Two states' contacts side by side, residues matched by label: returns
(table, only_a, only_b).

Each state, a or b, is frames (an MD object's, every frame of its trajectory;
a Structure with coordinates_a / coordinates_b) or one structure (a
Structure, or what read() takes, read with the reading keywords); box_a and
box_b are their boxes, as the frame functions take them (one box a frame of
an MD object, True for its own).  In each, a pair is in contact at a frame
where its distance is below cutoff, under interchain and min_separation.
Residues are matched by their label by chain, CHAIN:NUMBER[ICODE] ("A:52A");
a label that occurs twice in one state raises ValueError.

table: a dict of six equal-length arrays, one entry a pair in contact in
    either state (pandas.DataFrame(table) makes a table of it): label_i,
    label_j (str), fraction_a, fraction_b (the fraction of the state's frames
    in contact: 0 or 1 for one structure), smallest_a, smallest_b (the
    smallest distance over those frames).  A pair in no contact in a state
    has fraction 0 and smallest inf there; one of whose residues the state
    lacks, NaN for both.  The pairs of a come first, in a's report order,
    then those in contact in b only.  fraction_b - fraction_a at (label_i,
    label_j) is the difference map.
only_a, only_b: the labels of the residues that only a (only b) has.)";

inline constexpr char kGroupsDoc[] =
    R"doc(

a, b: two groups of residues, given together (None, the default: every
    pair): only the pairs of a residue of a and a residue of b, each pair
    once as i < j (a residue in both pairs with every other residue of
    either).  Each group is a selection string (/MODEL/CHAINS/RESIDUES, as
    "//H,L", "/1/A/100-150", "//*/(HEM)": the program's --between), an
    array of residue indices of the structure, or an MDAnalysis AtomGroup
    of the source's Universe (the residues with an atom of it; the source
    is then the Universe, or a group holding both).  The pairs' indices i,
    j are into the structure as without groups.  A source read for them
    (a path, an MD object) reads HETATM residues but water where hetatm=
    is not given, as --between does.  pair_distances() gives
    the distances of the two groups as a matrix of shape (len(A), len(B)),
    each group's residues in structure order, 0 where a residue is in
    both (MDAnalysis's distance_array); frame_distances() one such matrix a
    frame, shape (frames, len(A), len(B)).)doc";

// The ascending order is that of the rows and columns which pair_distances() gives for groups, so
// entry k of this array names row k of A's matrix or column k of B's; the order in which an index
// list was given is lost. The first character decides where a short selection begins: "100-150" is
// a range of residues, "A/100-150" starts at the chains, and "-50" is the open range up to residue
// 50.
inline constexpr char kResidueIndicesDoc[] =
    R"doc(The residues of the structure that `selection` chooses, as the a= and b=
keywords take it (a selection string, residue indices or an AtomGroup): an
int array of residue indices, ascending.  source and the reading keywords as
contacts() takes them with a= and b=.  A selection string is /MODEL/CHAINS/RESIDUES:

  MODEL     a number from 1, or * or nothing for every model
  CHAINS    *, A,B (a list; an empty name is a chain without one), !A,B
  RESIDUES  *, N (residue N without an insertion code), NA or N.A (with code
            A), N.* (any code), N-M, N-, -M (ranges, inclusive), (NAME,...)
            or (!NAME,...), alone or after a range's start
  ATOMS     * or nothing only: residues are chosen whole

A selection that does not start with '/' starts at the chains, or at the
residues when it starts with a digit, '.', '(' or '-'.  This is gemmi's
Selection for the parts that choose residues; an atom part, the ';'
extensions and model 0 raise ValueError saying what is wrong.)doc";

// This interface works in nanometres, while the functions of the main module return angstrom even
// for an MDTraj trajectory. The same pair is 0.35 here and 3.5 there, so values and cutoffs cannot
// be carried from one to the other without the factor of 10.
inline constexpr char kMdtrajModuleDoc[] = R"(MDTraj's compute_contacts() on vontral's engine: change one import,

    from vontral.mdtraj import compute_contacts  # was: from mdtraj import compute_contacts
    distances, pairs = compute_contacts(traj)    # traj = mdtraj.load(...)

and keep MDTraj's arguments, units (nanometres) and return shapes.  Does not
import MDTraj itself: the trajectory is read through its attributes.)";

// For one chain of 5 residues "all" gives (0, 3), (0, 4) and (1, 4). The layout is cut down to the
// residues that the pairs name before the full triangle is computed: the pairs (0, 500) and (3,
// 700) name 4 residues, so each frame computes 6 distances and keeps 2. Many scattered pairs cost
// more: 300 named residues need a row of 44,850 doubles, about 359 kB, for each worker. Callers
// should index the result by the returned residue_pairs, as scheme "ca" may drop columns from
// those given.
inline constexpr char kComputeContactsDoc[] =
    R"(The distance between pairs of residues in every frame of an MDTraj
trajectory, as mdtraj.compute_contacts() gives it: returns (distances,
residue_pairs).

traj: an mdtraj.Trajectory (with a topology); every frame is computed.
contacts: "all", or residue index pairs (array-like (n_pairs, 2) of MDTraj
    residue indices, 0-based, any order, (i, i) allowed: distance 0).
    "all" is MDTraj's rule: every pair of residues i < j of the same chain
    with j - i >= 3 in the topology's order (the i to i+1 and i+2 pairs left
    out), and with ignore_nonprotein=True only residues with an atom named
    CA (any case).  No such pair raises ValueError.
scheme: the atoms of a residue that measure it, by MDTraj's rules:
    "closest-heavy" every atom whose element is not hydrogen (deuterium and
                    virtual sites count as heavy, as in MDTraj);
    "closest"       every atom;
    "ca"            its atom named CA (pairs with a residue without one are
                    left out of residue_pairs, with a UserWarning when the
                    pairs were given; more than one CA raises ValueError);
    "sidechain"     MDTraj's Atom.is_sidechain: a protein residue's atoms
                    other than C, CA, N, O, HA and H;
    "sidechain-heavy" those that are not hydrogen, but for glycine its side
                    chain hydrogens (MDTraj's UserWarning says so).
    A residue of a pair with no atom under the scheme raises ValueError
    (MDTraj fails on an empty minimum).
ignore_nonprotein: see contacts="all"; given pairs are taken as given.
periodic: where the trajectory has unit cells (unitcell_vectors not None),
    each distance at its nearest periodic image of the frame's box; else
    the coordinates as they are.
soft_min, soft_min_beta (nm): soft_min=True (MDTraj's differentiable
    minimum over every atom pair) is not computed here and raises
    ValueError: vontral keeps each residue pair's minimum only.  With
    scheme="ca" it warns and is ignored, as in MDTraj.
threads, progress: as for the frame functions (vontral's own keywords).

distances: float32 array (n_frames, n_pairs), in nanometres: each the
    minimum distance between the two residues' atoms, row k frame k.
residue_pairs: int64 array (n_pairs, 2) of MDTraj residue indices, the
    pairs of the columns of distances (contacts as given, or resolved from
    "all"; for "ca" without the pairs left out).

How the values are made: xyz (nm) becomes angstrom as float32(xyz * 10)
(the product in float64), each residue pair's minimum over its atom pairs
is vontral's exact single-precision distance in angstrom (float32 squared
distances, a double square root), and is returned as float32(d / 10).
MDTraj computes in float32 from the nanometres directly, so the two differ
by float32 rounding: about 1e-6 nm at most for coordinates within 10 nm
(and alike in a box).  Boxes: MDTraj's minimum image takes the nearest of
the 27 neighbouring images of a triclinic box, vontral the nearest over
every lattice vector; they differ only where a box is so skewed that the
nearest image lies beyond the 27.  Every residue pair of the layout is
computed in each frame and the pairs asked for are picked from them, so
memory is the result plus one n(n-1)/2 row of float64 a worker thread, n
the residues that the pairs name.)";

// The shape (n_frames, 2) in the example belongs to a single reference pair; each further one in
// refgroup adds a column. The chained call relies on run() returning the analysis itself, so a
// run() that returned nothing would break this usage.
inline constexpr char kAnalysisModuleDoc[] =
    R"(MDAnalysis-style analyses on vontral's engine: Contacts, the fraction
of native contacts Q(t) with the interface of
MDAnalysis.analysis.contacts.Contacts.

    from vontral.analysis import Contacts   # was: from MDAnalysis.analysis.contacts import Contacts
    q = Contacts(u, select=(sel1, sel2), refgroup=(ref1, ref2)).run()
    q.results.timeseries                    # (n_frames, 2): frame, Q)";

// The first line is a signature kept by hand and has to follow the constructor's parameters and
// defaults. With pbc=True the default radius of 4.5 needs a box whose shortest height is at least
// 9 angstrom. A universe without dimensions is computed without a box here, whereas box=True
// raises ValueError for such a frame (mdanalysis_box() in boxes.cpp), so the two settings are not
// interchangeable. Two reference pairs give results of shape (n_frames, 3).
inline constexpr char kContactsClassDoc[] =
    R"(Contacts(u, select, refgroup, method="hard_cut", radius=4.5, pbc=True, kwargs=None, verbose=False)

The fraction of native contacts Q of every frame of an MDAnalysis
Universe, as MDAnalysis.analysis.contacts.Contacts computes it, but with
residue pairs: built on vontral.native_contacts().

u: the MDAnalysis Universe whose trajectory is read.
select: two selections (selection strings of u, or static AtomGroups): the
    groups A and B whose contacts are counted; only pairs of a residue of A
    with a residue of B count.
refgroup: the two groups (AtomGroups, of u or of another Universe) in the
    reference conformation, at their universe's current frame; or a list
    of such pairs, each giving a column of Q.  Their residues must be as
    many as the selections' (residue k of a reference group is residue k
    of its selection).
radius (angstrom): a pair of residues is native where its distance in the
    reference is below radius.
method: "hard_cut" (a native pair counts in a frame where its distance is
    at most its reference distance d0), "radius_cut" (where it is below
    radius), "soft_cut" (1 / (1 + exp(beta * (d - lambda_constant * d0))),
    beta in 1/angstrom, from kwargs: beta=5.0, lambda_constant=1.8).  A
    callable of atom distances (MDAnalysis's Contacts API) raises
    ValueError: Q is computed from residue distances.
pbc: where True, distances at the nearest periodic image: the reference in
    its universe's dimensions, each frame in its own (none where the
    universe has no dimensions).
kwargs: the method's keywords (soft_cut: beta, lambda_constant).
verbose: show a tqdm bar while run() computes (where tqdm is installed).

After run(): results.timeseries, a float64 array (n_frames, 1 + number of
reference pairs): column 0 the trajectory's frame number, then Q (from 0 to
1; NaN where a reference has no native pair); frames (the frame numbers)
and n_frames; timeseries, the deprecated alias of results.timeseries.

How it differs from MDAnalysis: MDAnalysis counts atom pairs (every atom of
A against every atom of B, native where their distance is at most radius),
this class residue pairs (a residue's atoms in A against a residue's atoms
in B, by their minimum distance, native where it is below radius).  The
two coincide where each residue has one selected atom (as "name CA"
selections), apart from a distance exactly equal to radius or to d0.
Distances are vontral's exact single-precision ones (MDAnalysis computes in
float64), so Q can differ where a distance lies within float32 rounding
(a few 1e-6 angstrom) of d0 or of radius, and soft_cut's Q by about 1e-7.  A radius above half the box's
shortest height raises ValueError (a pair could be that close through two
images).)";

// threads and progress stand after the bare *, so the positional arguments before it keep their
// places. frames= is in the signature although it is refused, which gives a caller who passes it a
// ValueError that says so and not a complaint about an unknown keyword. Column 0 holds trajectory
// frame numbers: start=10 and step=5 give 10, 15, 20, where contact_runs() would count the same
// frames 0, 1, 2.
inline constexpr char kContactsRunDoc[] =
    R"(run(start=None, stop=None, step=None, frames=None, verbose=None, *, threads=None, progress=None) -> Contacts

Computes Q of the frames universe.trajectory[start:stop:step] and returns
the analysis (results.timeseries).  frames= (a list of frames) is not
taken: ValueError.  threads: None or 0 for every CPU, or a count;
progress: a tqdm bar or a callable, told between chunks of frames (see
vontral.frame_distances()).  The trajectory is put back on its frame
afterwards.)";

}  // namespace vontral_python
