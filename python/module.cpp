// The Python module: the library's reader and pair search, with numpy arrays
// in and out.  Everything that decides a distance, a residue or the outcome
// of a read is the library's; this file binds the functions, turns their
// arguments into the library's options (keywords.hpp) and runs them, the
// interpreter lock released around the work.  Beside it: the conversions of
// values (values.hpp), the MD objects (md.hpp), the boxes (boxes.hpp), the
// frames (frames.hpp) and the documentation (docs.hpp).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analyses.hpp"
#include "boxes.hpp"
#include "docs.hpp"
#include "dropins.hpp"
#include "ensembles.hpp"
#include "frames.hpp"
#include "groups.hpp"
#include "keywords.hpp"
#include "md.hpp"
#include "tables.hpp"
#include "values.hpp"
#include "vontral/vontral.hpp"

namespace vontral_python {
namespace {

// The name a file object's messages give it: its name attribute (a path,
// decoded as os.fsdecode does, or a descriptor), else "<stream>".
py::object file_object_name(py::handle stream) {
  if (!py::hasattr(stream, "name"))
    return py::str("<stream>");
  py::object name = stream.attr("name");
  if (py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name) ||
      py::hasattr(name, "__fspath__"))
    return py::module_::import("os").attr("fsdecode")(name);
  // What remains is, for instance, a file descriptor: the number 3 gives the name "3".
  return py::str(name);
}

// Hands `source` (a path, bytes, or an object with read()) to `read`, which
// gets a path (const char*) or the contents (std::span<const char>) and runs
// without the interpreter lock.  `name` is set to the input as the messages
// call it, `filename` to the OSError's filename (the path as given, or None).
template <class Read>
void read_source(py::object source, py::object& name, py::object& filename, Read read) {
  // This stays None for bytes and file objects, which have no path to report; only the path branch
  // replaces it.
  filename = py::none();
  // A plain bytes object has no `__fspath__`, so it is taken as the contents of a file and not as
  // a path; a bytes path arrives only through an object whose `__fspath__` returns one.
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    // str, bytes or os.PathLike paths, to the system as os.fsencode() gives
    // them: any file name, UTF-8 or not.
    py::module_ os = py::module_::import("os");
    // Three forms of the path are kept apart: `filename` as the caller gave it (str or bytes),
    // `name` decoded for messages, and `path` as the encoded bytes the system gets.
    filename = os.attr("fspath")(source);
    name = os.attr("fsdecode")(filename);
    std::string path = py::bytes(os.attr("fsencode")(filename));
    // `read` receives a C string, which ends at the first null: without this test "a\0b" would
    // open the file "a".
    if (path.find('\0') != std::string::npos)
      throw py::value_error("embedded null byte in the path");
    // `path` is a C++ copy, so nothing that `read` gets here belongs to Python. The lock is taken
    // again when the block ends, also when `read` throws.
    py::gil_scoped_release nogil;
    read(path.c_str());
  } else {
    // `data` holds whichever object owns the bytes, the source itself or what its read() returned,
    // so that the memory outlives the call to `read` below.
    py::object data = source;
    if (!PyObject_CheckBuffer(source.ptr())) {
      if (!py::hasattr(source, "read"))
        throw py::type_error("read() takes a path, bytes or a file object, not " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
      name = file_object_name(source);
      data = source.attr("read")();
      // A text stream is turned back into bytes. The surrogateescape handler restores bytes that
      // were decoded with the same handler, where a strict encoding would raise on them.
      if (py::isinstance<py::str>(data))
        data = data.attr("encode")("utf-8", "surrogateescape");
      if (!PyObject_CheckBuffer(data.ptr()))
        throw py::type_error("read() of the file object returned neither bytes nor str");
    } else {
      name = py::str("<bytes>");
    }
    // The buffer stays exported (a bytearray cannot be resized) until read.
    py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(data).request();
    // The dimension test comes first because strides[0] exists only for an array that has a
    // dimension. A view with a step, such as memoryview(b)[::2], has stride 2 and is refused,
    // since the span below assumes neighbouring bytes.
    if (bytes.ndim != 1 || bytes.itemsize != 1 || bytes.strides[0] != 1)
      throw py::type_error("read() takes contiguous bytes");
    const std::span<const char> contents(static_cast<const char*>(bytes.ptr),
                                         static_cast<size_t>(bytes.size));
    // Declared after `bytes`, this is destroyed before it: the interpreter lock is held again by
    // the time the buffer is given back to Python.
    py::gil_scoped_release nogil;
    read(contents);
  }
}

// Reads `source` as the program reads its file, and raises where the
// program would stop with a message.
std::unique_ptr<Structure> read_file(py::object source, const Reading& reading) {
  // The options are built while the lock is held, as `reading` carries Python objects (hetatm,
  // chains); the lambda below then touches only C++ values.
  const vontral::ReadOptions options = read_options(reading);
  vontral::ReadResult result;
  py::object name, filename;
  // The generic lambda is what lets one call serve both routes: `in` is a path or a span, and each
  // picks its overload of read_residues(). The outcome is only stored here, because raising a
  // Python exception has to wait until read_source() has taken the lock back.
  read_source(source, name, filename,
              [&](auto in) { result = vontral::read_residues(in, options); });
  check(result.outcome, name, filename);
  return std::make_unique<Structure>(std::move(result.structure));
}

// One structure a model of the file, read once and in file order (the
// library's read_models()): what read(source, model=N) gives, for each
// model N; the atoms before a first MODEL record are model 1.
py::list read_models(py::object source, const Reading& reading) {
  if (reading.model != 0)
    throw py::value_error("read_models() reads every model: model= is for read()");
  const vontral::ReadOptions options = read_options(reading);
  vontral::Models all;
  py::object name, filename;
  read_source(source, name, filename, [&](auto in) { all = vontral::read_models(in, options); });
  // A lack of residues is passed over at this point, since the loop below decides it model by
  // model; other outcomes are checked for the file as a whole.
  if (all.outcome.kind != vontral::Outcome::no_residues)
    check(all.outcome, name, filename);
  py::list out;
  for (vontral::Model& m : all.models) {
    // Each model gets a copy of the file's outcome with only the kind replaced, so the other
    // details still reach check(). The models go in order, and an exception for one of them
    // abandons the list built so far.
    vontral::Outcome outcome = all.outcome;
    outcome.kind = m.residues.empty() ? vontral::Outcome::no_residues : vontral::Outcome::ok;
    check(outcome, name, filename);
    // The residues are moved into the new Structure, so `m` must not be read after this; the test
    // for emptiness above has to come first.
    out.append(py::cast(std::make_unique<Structure>(std::move(m.residues))));
  }
  return out;
}

// What read() makes of `source`: a file's residues, or an MD object's.
std::unique_ptr<Structure> read_with(py::object source, const Reading& reading) {
  // The MD test goes first and answers `none` for paths, buffers and streams, so what it does not
  // recognise, unsuitable objects included, ends in read_file(), whose read_source() raises the
  // TypeError.
  const MdKind kind = md_kind(source);
  if (kind != MdKind::none)
    return std::make_unique<Structure>(md_structure(source, kind, reading));
  return read_file(source, reading);
}

// The structure a search runs on: the one given, or the one read from it.
struct Input {
  py::object holder;  // keeps the structure alive while the lock is released
  // This pointer is borrowed from the Python object in `holder` and is valid only as long as that
  // object lives, so the two must be kept together.
  const vontral::Structure* structure;
};

Input input(py::object source, const Reading& reading) {
  if (py::isinstance<Structure>(source)) {
    // A Structure has already been through its selection, so reading keywords could no longer have
    // an effect; they are refused rather than silently ignored. Keywords left at their defaults
    // pass.
    if (!reading.defaults())
      throw py::value_error(
          "model, by_chain, altloc, hetatm, atoms and chains are options of reading: pass them "
          "to read()");
    // The caller's own structure is searched in place, without a copy.
    return {source, &source.cast<const Structure&>().data()};
  }
  // py::cast() hands the new Structure to a Python object, and the pointer is then taken from that
  // object. It stays valid when the Input is copied or moved, since only the reference moves.
  py::object holder = py::cast(read_with(source, reading));
  return {holder, &holder.cast<const Structure&>().data()};
}

// This is the length of the condensed vector, one entry for each unordered pair: 4 residues give
// 6, and fewer than 2 give none.
size_t pair_count(size_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

py::object pair_distances(const Arguments& a) {
  const bool as_frame = as_frame_of(a);
  // Called before the source is read, so that anything it raises comes before the long work.
  if (as_frame)
    pandas_for("pair_distances");
  const Groups groups = groups_of(a);
  if (as_frame && groups.given())
    throw py::value_error("as_frame gives the pairs i < j of every residue: for two groups ask "
                          "contacts(..., as_frame=True), or take the |A| x |B| matrix");
  // The groups have to be known first, because the reading options are derived from them as well
  // as from the keywords. The mask below is built from this same `reading`, so it matches the
  // structure that was read.
  const Reading reading = reading_for(groups, reading_of(a, true), a.get("source"));
  Input in = input(a.get("source"), reading);
  vontral::ReportOptions options;
  options.threads = threads_of(a.get("threads"));
  // The box is worked out against the structure, so it must follow input(). NAN stands where
  // contacts() passes its cutoff: here every distance is wanted and there is none.
  options.box = single_box(a.get("box"), a.get("source"), *in.structure, NAN);
  options.groups = group_mask(groups, *in.structure, a.get("source"), reading);
  size_t pairs = pair_count(in.structure->residues());
  py::array_t<double> out;
  // Two groups change both the shape and the number of values: sizes 3 and 5 give a 3 by 5 array
  // and a span of 15, whatever the number of pairs in the structure.
  if (groups.given()) {  // the |A| x |B| matrix
    const auto [na, nb] = group_sizes(options.groups);
    pairs = na * nb;
    out = py::array_t<double>({static_cast<py::ssize_t>(na), static_cast<py::ssize_t>(nb)});
  } else {
    out = py::array_t<double>(static_cast<py::ssize_t>(pairs));
  }
  // The span points straight into the numpy array, so the search writes its result in place. The
  // pointer is taken here, before interruptible() runs the search, and its length must be that of
  // the array just made.
  const std::span<double> d(out.mutable_data(), pairs);
  interruptible(*in.structure, options,
                [&](const vontral::Structure& s, const vontral::ReportOptions& o) {
                  vontral::pair_distances(s, d, o);
                });
  if (!as_frame)
    return out;
  // Every pair i < j, in the order of the distances.
  const py::object ij = py::module_::import("numpy").attr("triu_indices")(
      in.structure->residues(), 1);
  // triu_indices(n, 1) leaves out the diagonal and goes row by row: 3 residues give rows 0, 0, 1
  // and columns 1, 2, 2, which is the order of the condensed distances.
  return pair_frame(*in.structure, ij.attr("__getitem__")(0), ij.attr("__getitem__")(1),
                    vontral::pair_table_columns({}), {{"distance", out}});
}

py::array_t<double> distance_matrix(const Arguments& a) {
  Input in = input(a.get("source"), reading_of(a, true));
  vontral::ReportOptions options;
  options.threads = threads_of(a.get("threads"));
  options.box = single_box(a.get("box"), a.get("source"), *in.structure, NAN);
  const size_t n = in.structure->residues();
  // The square has room for the condensed vector as well, n * (n - 1) / 2 being at most n * n, so
  // no second buffer is needed.
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
  double* m = out.mutable_data();
  interruptible(*in.structure, options,
                [&](const vontral::Structure& s, const vontral::ReportOptions& o) {
    // The condensed distances go to the front of the square buffer; then
    // every row moves to its place right of the diagonal, the last first (a
    // row's place never overlaps a condensed row before it), and the lower
    // triangle mirrors the upper.
    vontral::pair_distances(s, std::span<double>(m, pair_count(n)), o);
    // With n = 4, row 2 moves one value from 5 to 11, row 1 two values from 3 to 6, and row 0
    // three values from 0 to 1. Row 0 overlaps itself, hence memmove and not memcpy. Testing `i--
    // > 0` lets the unsigned index count down through 0 and skips an empty matrix.
    for (size_t i = n; i-- > 0;) {
      std::memmove(m + i * n + i + 1, m + (i * n - i * (i + 1) / 2), (n - i - 1) * sizeof(double));
      // The diagonal may be cleared only after the row has moved: for row 0 this cell held the
      // first condensed distance until then.
      m[i * n + i] = 0;
    }
    // The mirror needs a loop of its own, after all the moves. With n = 4, cell 4 is (1, 0) of the
    // matrix but holds the condensed distance of (1, 3) until row 1 has been moved.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        m[j * n + i] = m[i * n + j];
  });
  return out;
}

// The contacts with the crystal's symmetry mates (symmetry=True or "all"):
// (i, j, distance, op, shift), shift an (n, 3) array of translations.
py::object symmetry_contacts(const Arguments& a, double cutoff, const Pairs& pairs) {
  py::object how = a.get("symmetry");
  // True keeps this value; only the string "all" changes it to every mate.
  vontral::Mates mates = vontral::Mates::shortest;
  if (py::isinstance<py::str>(how)) {
    if (how.cast<std::string>() != "all")
      throw py::value_error("symmetry takes True, False or \"all\", not '" +
                            how.cast<std::string>() + "'");
    mates = vontral::Mates::every;
  }
  // These combinations are refused before the source is read, so a wrong call costs no reading.
  if (pairs.sparse || pairs.closest_atoms || !a.get("box").is_none())
    throw py::value_error("symmetry takes the structure's own cell and gives arrays: sparse, "
                          "closest_atoms and box have no place with it");
  vontral::ReportOptions options = contact_options(cutoff, pairs);
  options.threads = threads_of(a.get("threads"));
  Input in = input(a.get("source"), reading_of(a, true));
  // Whether symmetry can be applied depends on the structure as well as the options, so this test
  // has to wait until the input is there, but it still comes before the search.
  const vontral::Refusal refusal = vontral::check_symmetry(*in.structure, options);
  if (refusal.refused())
    throw py::value_error(refusal.message());
  vontral::MateContacts found;
  interruptible(*in.structure, options,
                [&](const vontral::Structure& s, const vontral::ReportOptions& o) {
                  found = vontral::symmetry_contacts(s, o, mates);
                });
  py::array_t<py::ssize_t> i = index_array(found.i), j = index_array(found.j);
  // The translations are copied as one flat run into a row-major array, so the three numbers of
  // contact k land in shift[k], beside i[k], j[k] and op[k].
  py::array_t<int32_t> shift({static_cast<py::ssize_t>(found.size()), py::ssize_t(3)});
  std::copy(found.shift.begin(), found.shift.end(), shift.mutable_data());
  py::array_t<int32_t> op(static_cast<py::ssize_t>(found.size()));
  std::copy(found.op.begin(), found.op.end(), op.mutable_data());
  return py::make_tuple(i, j, to_array(std::move(found.distance)), op, shift);
}

py::object contacts(const Arguments& a) {
  const double cutoff = a.real("cutoff");
  // Three steps fill `pairs`: the shared pair keywords, then sparse=, then as_frame=. The checks
  // below compare them with one another, so they must all be set by then.
  Pairs pairs = pairs_of(a, true);
  sparse_of(a, pairs);
  pairs.as_frame = as_frame_of(a);
  // Anything but the bool False goes to symmetry_contacts(), which makes its own checks of the
  // keywords. The type test comes first, so a string such as "all" is never cast to bool.
  if (py::object how = a.get("symmetry"); !py::isinstance<py::bool_>(how) || how.cast<bool>())
    return symmetry_contacts(a, cutoff, pairs);
  if (pairs.sparse && pairs.closest_atoms)
    throw py::value_error("closest_atoms has no place in a sparse matrix: ask for one of them");
  if (pairs.sparse && pairs.as_frame)
    throw py::value_error("sparse and as_frame are two forms of the result: ask for one of them");
  if (pairs.as_frame)
    pandas_for("contacts");
  // The cutoff is validated here, so a negative or NaN value raises before any file is opened.
  vontral::ReportOptions options = contact_options(cutoff, pairs);
  options.threads = threads_of(a.get("threads"));
  const Groups groups = groups_of(a);
  const Reading reading = reading_for(groups, reading_of(a, true), a.get("source"));
  Input in = input(a.get("source"), reading);
  // A Structure built from arrays is given coordinates, residue starts and numbers but no atom
  // names. The test asks for exactly one name per atom, and it needs the structure, so it cannot
  // join the checks above.
  if (pairs.closest_atoms && in.structure->atom_names.size() != in.structure->atoms())
    throw py::value_error("closest_atoms needs a structure read with its atom names");
  // Unlike pair_distances(), this passes the real cutoff along, so the box can be judged against
  // it.
  options.box = single_box(a.get("box"), a.get("source"), *in.structure, cutoff);
  options.groups = group_mask(groups, *in.structure, a.get("source"), reading);
  vontral::Contacts found;
  interruptible(*in.structure, options,
                [&](const vontral::Structure& s, const vontral::ReportOptions& o) {
                  found = vontral::contacts(s, o);
                });
  py::array_t<py::ssize_t> i = index_array(found.i), j = index_array(found.j);
  found.i = {};
  found.j = {};
  if (pairs.as_frame) {
    // The distances are moved out of `found` here and in each of the other returns, so a path
    // through this function may take them only once.
    std::vector<std::pair<std::string, py::object>> values = {
        {"distance", to_array(std::move(found.distance))}};
    if (pairs.closest_atoms)
      for (auto& column : atom_columns(*in.structure, found.atom_i, found.atom_j))
        values.push_back(std::move(column));
    return pair_frame(*in.structure, i, j, vontral::pair_table_columns(options), std::move(values));
  }
  if (pairs.sparse) {  // scipy only when asked for
    py::module_ sparse = py::module_::import("scipy.sparse");
    const py::ssize_t n = static_cast<py::ssize_t>(in.structure->residues());
    py::object d = to_array(std::move(found.distance)), rows = i, columns = j;
    // The search reports a pair once, so the other half is made by swapping the indices: contacts
    // (0, 3) and (1, 2) give rows 0, 1, 3, 2 and columns 3, 2, 0, 1, with the distances repeated
    // in the same order.
    if (pairs.symmetric) {  // both halves: (i, j) and (j, i), each once
      py::module_ np = py::module_::import("numpy");
      d = np.attr("concatenate")(py::make_tuple(d, d));
      rows = np.attr("concatenate")(py::make_tuple(i, j));
      columns = np.attr("concatenate")(py::make_tuple(j, i));
    }
    // The shape is given outright because scipy would otherwise infer it from the largest indices:
    // with 10 residues and no contact beyond index 7, the matrix would come out 8 by 8 or smaller.
    return sparse.attr("coo_matrix")(py::make_tuple(d, py::make_tuple(rows, columns)),
                                     py::arg("shape") = py::make_tuple(n, n));
  }
  // The length of the tuple depends on the keyword: three arrays without closest_atoms, five with
  // it.
  if (!pairs.closest_atoms)
    return py::make_tuple(i, j, to_array(std::move(found.distance)));
  // The closest atoms as indices into the structure's atoms, -1 where none.
  return py::make_tuple(i, j, to_array(std::move(found.distance)), atom_array(found.atom_i),
                        atom_array(found.atom_j));
}

// The residues of the structure that a selection chooses, as a= and b=
// take it.
py::array_t<py::ssize_t> residue_indices(const Arguments& a) {
  // The one selection is given as both groups, so it goes through the same reading and mask code
  // as a= and b=. Both sides being equal, a nonzero mask value below simply means that the residue
  // is chosen.
  const Groups groups{a.get("selection"), a.get("selection")};
  const Reading reading = reading_for(groups, reading_of(a, true), a.get("source"));
  Input in = input(a.get("source"), reading);
  const std::vector<uint8_t> mask = group_mask(groups, *in.structure, a.get("source"), reading);
  std::vector<uint32_t> chosen;
  // The mask has one entry per residue and is walked in order, so the indices come out ascending
  // and without duplicates; a mask without chosen residues gives an empty array.
  for (size_t r = 0; r < mask.size(); ++r)
    if (mask[r])
      chosen.push_back(static_cast<uint32_t>(r));
  return index_array(chosen);
}

// The frame functions' arguments.
FrameCall frame_call(const Arguments& a) {
  FrameCall call;
  call.source = a.get("source");
  call.coordinates = a.get("coordinates");
  call.range = frame_range(a.get("start"), a.get("stop"), a.get("step"));
  call.threads = threads_of(a.get("threads"));
  call.progress = a.get("progress");
  call.box = a.get("box");
  // The groups must be set before the next line, which derives the reading options from them. The
  // `false` there matches the reading_params(false) of the frame functions: they declare no model
  // parameter, so none may be asked for.
  call.groups = groups_of(a);
  call.reading = reading_for(call.groups, reading_of(a, false), call.source);
  return call;
}

// The parameters the functions share: the source, and where given, threads
// and box.
Param source() { return {"source", "object", py::object(), false}; }
// py::none() is a real default, whereas the empty py::object() of source() marks a required
// argument. keyword_only is left at its default of true, so box can only be given by name.
Param box() { return {"box", "object", py::none()}; }

}  // namespace
}  // namespace vontral_python

PYBIND11_MODULE(vontral, m) {
  namespace py = pybind11;
  namespace vp = vontral_python;
  using vp::Param;
  using vp::Signature;
  m.doc() = vp::kModuleDoc;
  m.attr("__version__") = VONTRAL_VERSION;

  // No holder type is named, so pybind11 uses std::unique_ptr, which is what read_with() returns
  // and what read_models() and input() pass to py::cast(). Another holder here would have to be
  // matched there.
  py::class_<vp::Structure>(m, "Structure", vp::kStructureDoc)
      .def(py::init(&vp::structure_from_arrays), py::arg("coordinates"), py::arg("residue_starts"),
           py::arg("residue_numbers"))
      .def_property_readonly("residue_numbers", &vp::Structure::residue_numbers,
                             "Each residue's number as read (int32), in file order.")
      .def_property_readonly(
          "coordinates", &vp::Structure::coordinates,
          "Every atom's x, y, z (float32, shape (atoms, 3)), residue by residue.")
      .def_property_readonly("residue_starts", &vp::Structure::residue_starts,
                             "The first atom of each residue, then the atom count (int64, n + 1): "
                             "residue k holds coordinates[starts[k]:starts[k + 1]].")
      .def_property_readonly("chain_ids", &vp::Structure::chain_ids,
                             "The chain identifier of each residue's first atom (str, '' if none).")
      .def_property_readonly("insertion_codes", &vp::Structure::insertion_codes,
                             "The insertion code of each residue's first atom (str, '' if none).")
      .def_property_readonly("residue_names", &vp::Structure::residue_names,
                             "The residue name of each residue's first atom (str, '' if none).")
      .def_property_readonly(
          "atom_names", &vp::Structure::atom_names,
          "Every atom's name (str; mmCIF: auth_atom_id), as coordinates holds them.")
      .def_property_readonly("elements", &vp::Structure::elements,
                             "Every atom's element symbol (str, '' where the file has none).")
      .def_property_readonly("altlocs", &vp::Structure::altlocs,
                             "Every atom's alternate location indicator (str, '' for none).")
      .def_property_readonly("serials", &vp::Structure::serials,
                             "Every atom's serial number (int32, 0 where the file has none or it "
                             "is not decimal).")
      .def_property_readonly("occupancies", &vp::Structure::occupancies,
                             "Every atom's occupancy (float32, 1 where the file has none).")
      .def_property_readonly(
          "model_numbers", &vp::Structure::model_numbers,
          "The model numbers of the file read (int32): a PDB file's MODEL numbers, or 1 "
          "without them; mmCIF: its pdbx_PDB_model_num values.  [1] for a structure not read "
          "from a file.")
      .def_property_readonly(
          "cell", &vp::Structure::cell,
          "The unit cell of the file (a, b, c, alpha, beta, gamma: lengths in angstrom, angles "
          "in degrees), or None where it has none: a PDB file's CRYST1 record (of the model "
          "read, or of the first), mmCIF's _cell; the cell 1, 1, 1, 90, 90, 90 that entries "
          "without a crystal write is none.  What box=True takes.  None for a structure not "
          "read from a file.")
      .def(
          "residue_labels",
          [](const vp::Structure& s, bool by_chain, bool residue_names) {
            // The labels are computed from the library's structure inside the wrapper, so the
            // method copies no residues to call the shared function.
            return vp::residue_labels(s.data(), by_chain, residue_names);
          },
          py::kw_only(), py::arg("by_chain") = false, py::arg("residue_names") = false,
          vp::kResidueLabelsDoc)
      .def("__len__", &vp::Structure::size)
      .def("__repr__", [](const vp::Structure& s) {
        return "<vontral.Structure: " + std::to_string(s.size()) + " residues, " +
               std::to_string(s.data().atoms()) + " atoms>";
      });

  py::class_<vp::FrameContacts>(m, "FrameContacts",
                                "The iterator of frame_contacts(): (i, j, distance) for each "
                                "frame.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &vp::FrameContacts::next)
      .def("__length_hint__", &vp::FrameContacts::length_hint);

  m.def("available_cpus", &vontral::available_cpus,
        "The CPUs this process may run on (its affinity mask): what threads=None uses.");

  // The functions below parse their own arguments (keywords.hpp) and write
  // their signature line into their documentation.
  py::options options;
  // The setting lasts while `options` lives, to the end of this function, and so also covers the
  // three bind calls at the end. Without it pybind11 would put its own line of *args and **kwargs
  // above the signature that define() writes. available_cpus is bound earlier and keeps the
  // generated one.
  options.disable_function_signatures();
  const std::vector<Param> threads = {vp::positional("threads", "int | None", py::none())};
  const std::vector<Param> frames = vp::frame_params();
  auto coordinates = [] {
    return std::vector<Param>{vp::positional("coordinates", "numpy.ndarray | None", py::none())};
  };
  // No default is given, so cutoff is a required argument in each function that lists it.
  auto cutoff = [] { return std::vector<Param>{vp::positional("cutoff", "float")}; };

  // The flag of reading_params() and that of reading_of() must agree: the first declares the model
  // parameter and the second reads it. The same pairing holds for each function bound below.
  vp::define(m, Signature("read", {{vp::source()}, vp::reading_params(true)}, "Structure"),
             std::string(vp::kReadDoc) + vp::kMdDoc, [](const vp::Arguments& a) {
               return vp::read_with(a.get("source"), vp::reading_of(a, true));
             });
  vp::define(m,
             Signature("pair_distances", {{vp::source()}, threads, vp::reading_params(true),
                                          {vp::box()}, vp::table_params(), vp::group_params()},
                       "numpy.ndarray | pandas.DataFrame"),
             std::string(vp::kPairDoc) + vp::kBoxDoc + vp::kGroupsDoc, &vp::pair_distances);
  vp::define(m,
             Signature("distance_matrix", {{vp::source()}, threads, vp::reading_params(true),
                                           {vp::box()}},
                       "numpy.ndarray"),
             vp::kMatrixDoc, &vp::distance_matrix);
  // The order of the lists is the order of the arguments, and the positional ones stand before the
  // keyword-only ones as Python requires. Thus contacts(s, 8.0, 4) binds cutoff to 8.0 and threads
  // to 4, while sparse, box and symmetry must be named.
  vp::define(m,
             Signature("contacts",
                       {{vp::source()}, cutoff(), threads, vp::reading_params(true),
                        vp::pair_params(true),
                        {{"sparse", "bool | str", py::bool_(false)}, vp::box(),
                         {"symmetry", "bool | str", py::bool_(false)}},
                        vp::table_params(), vp::group_params()},
                       "tuple"),
             std::string(vp::kContactsDoc) + vp::kGroupsDoc, &vp::contacts);
  // Both arguments may be given by position and neither has a default, so leaving out the
  // selection is a TypeError from the parser.
  vp::define(m,
             Signature("residue_indices",
                       {{vp::source(), vp::positional("selection", "object")},
                        vp::reading_params(true)},
                       "numpy.ndarray"),
             vp::kResidueIndicesDoc, &vp::residue_indices);
  vp::define(m, Signature("read_models", {{vp::source()}, vp::reading_params(true)}, "list"),
             vp::kModelsDoc, [](const vp::Arguments& a) {
               return vp::read_models(a.get("source"), vp::reading_of(a, true));
             });
  // frame_call() looks up its arguments by name, so each function that uses it must declare the
  // source, the coordinates, the frame, reading and box keywords, and the groups.
  vp::define(m,
             Signature("frame_distances",
                       {{vp::source()}, coordinates(), frames, vp::reading_params(false),
                        {vp::box()}, vp::group_params()},
                       "numpy.ndarray"),
             std::string(vp::kFrameDistancesDoc) + vp::kFramesDoc + vp::kGroupsDoc,
             [](const vp::Arguments& a) { return vp::frame_distances(vp::frame_call(a)); });
  vp::define(m,
             Signature("frame_contacts",
                       {{vp::source()}, cutoff(), coordinates(), frames, vp::reading_params(false),
                        vp::pair_params(true), {vp::box()}, vp::table_params(), vp::group_params()},
                       "FrameContacts"),
             std::string(vp::kFrameContactsDoc) + vp::kFramesDoc + vp::kGroupsDoc, [](const vp::Arguments& a) {
               // Cutoff, pair keywords and pandas are dealt with before frame_call() gathers the
               // rest, so a mistake in them surfaces at the call itself and not at the first step
               // of the iteration.
               const double c = a.real("cutoff");
               vp::Pairs pairs = vp::pairs_of(a, true);
               pairs.as_frame = vp::as_frame_of(a);
               if (pairs.as_frame)
                 vp::pandas_for("frame_contacts");
               // The unique_ptr passes ownership of the iterator to Python, which keeps it alive
               // between calls of `__next__` after this function has returned.
               return std::make_unique<vp::FrameContacts>(vp::frame_call(a), c, pairs);
             });
  vp::define(m,
             Signature("contact_frequencies",
                       {{vp::source()}, cutoff(), coordinates(), frames, vp::reading_params(false),
                        vp::pair_params(false), {vp::box()}, vp::table_params(),
                        vp::group_params()},
                       "tuple"),
             std::string(vp::kFrequenciesDoc) + vp::kFramesDoc + vp::kGroupsDoc, [](const vp::Arguments& a) {
               const double c = a.real("cutoff");
               // `false` goes with pair_params(false) above: frequencies are taken over many
               // frames and the function declares no closest_atoms, so pairs_of() must not look
               // for it.
               vp::Pairs pairs = vp::pairs_of(a, false);
               pairs.as_frame = vp::as_frame_of(a);
               if (pairs.as_frame)
                 vp::pandas_for("contact_frequencies");
               return vp::contact_frequencies(vp::frame_call(a), c, pairs);
             });
  vp::bind_analyses(m);
  vp::bind_dropins(m);
  vp::bind_ensembles(m);
}
