// Periodic boxes (see boxes.hpp).

#include "boxes.hpp"

#include <cmath>
#include <string>

#include "md.hpp"
#include "values.hpp"

namespace vontral_python {

namespace {

// What the messages call the box: "the box", or "the box of frame 7".
std::string box_name(long long frame) {
  return frame < 0 ? std::string("the box") : "the box of frame " + std::to_string(frame);
}

// x rounded to float32, as a double.  Out of line: GCC 12's SLP vectorizer
// takes two neighbouring double -> float -> double conversions for a no-op
// and drops the rounding (Debian 12's g++ at -O2 and -O3).
[[gnu::noinline]] double float_value(double x) { return static_cast<float>(x); }

}  // namespace

// The library's box of one cell or one set of vectors, `v` its 6 or 9
// numbers as given, checked: finite, positive lengths, a cell the library
// searches (Box::valid).
vontral::Box make_box(const double* v, BoxForm form, double scale, long long frame) {
  const int count = form == BoxForm::cell ? 6 : 9;
  for (int k = 0; k < count; ++k)
    if (!std::isfinite(v[k]))
      throw py::value_error(box_name(frame) + " must be finite numbers, not NaN or infinity");
  // A length as the positions are: as given (angstrom), or nanometres to
  // angstrom in double, rounded to float32 once.
  auto length = [scale](double x) { return scale == 1 ? x : float_value(x * scale); };
  vontral::Box box;
  if (form == BoxForm::cell) {
    if (!(v[0] > 0 && v[1] > 0 && v[2] > 0))
      throw py::value_error(box_name(frame) + " must have positive lengths a, b, c");
    box = vontral::Box::of_cell({length(v[0]), length(v[1]), length(v[2]), v[3], v[4], v[5]});
  } else {
    float* edges[3] = {box.a, box.b, box.c};
    for (int e = 0; e < 3; ++e)
      for (int d = 0; d < 3; ++d)
        edges[e][d] = static_cast<float>(length(v[3 * e + d]));
  }
  if (!box.valid())
    throw py::value_error(box_name(frame) +
                          " is not a cell: its three edges must span a volume, each at least a "
                          "tenth of its length off the face of the other two");
  return box;
}

// A cutoff the box allows (the library's rule: at most half its shortest
// height), refused in words that name the frame.
void check_cutoff(const vontral::Box& box, double cutoff, long long frame) {
  const vontral::Refusal refusal = vontral::check(vontral::ReportOptions{.cutoff = cutoff, .box = box});
  if (refusal.kind == vontral::Refusal::cutoff_above_half_height)
    throw py::value_error(py::str("the cutoff {} is more than half the shortest height of {} "
                                  "({:.6g}, half of {:.6g}): a pair could be that close "
                                  "through two images")
                              .format(cutoff, box_name(frame), refusal.height / 2,
                                      refusal.height));
}

BoxArray box_array(py::handle value, bool frames_allowed) {
  py::array a = as_array(value, "box");
  if (!numeric(a.dtype().kind()))
    raise(PyExc_TypeError,
          py::str("box must be None, True or real numbers, not {}").format(a.dtype()));
  BoxArray b;
  const py::ssize_t d = a.ndim();
  auto dim = [&](py::ssize_t k) { return a.shape(k); };
  if (d == 1 && dim(0) == 6) {
    b.form = BoxForm::cell;
  } else if (d == 2 && dim(0) == 3 && dim(1) == 3) {
    b.form = BoxForm::vectors;
  } else if (frames_allowed && d == 2 && dim(1) == 6) {
    b.form = BoxForm::cell, b.per_frame = true;
  } else if (frames_allowed && d == 3 && dim(1) == 3 && dim(2) == 3) {
    b.form = BoxForm::vectors, b.per_frame = true;
  } else {
    raise(PyExc_ValueError,
          py::str("box must be 6 numbers (a, b, c, alpha, beta, gamma) or 3x3 edge vectors as "
                  "rows{}, not an array of shape {}")
              .format(frames_allowed ? ", or one of those a frame: (frames, 6) or (frames, 3, 3)"
                                     : "",
                      a.attr("shape")));
  }
  b.values = b.per_frame ? a : contiguous<double>(a, "float64");
  return b;
}

// No box: None, or False.
bool no_box(py::handle box) { return box.is_none() || (py::isinstance<py::bool_>(box) && !box.cast<bool>()); }
bool own_box(py::handle box) { return py::isinstance<py::bool_>(box) && box.cast<bool>(); }

// An MDAnalysis frame's dimensions as a box; None or zero lengths are no box.
vontral::Box mdanalysis_box(py::handle dimensions, long long frame) {
  const std::string which = frame < 0 ? "the current frame" : "frame " + std::to_string(frame);
  if (dimensions.is_none())
    throw py::value_error(which + " of the universe has no box (dimensions is None): pass box=");
  py::array_t<double> d = contiguous<double>(as_array(dimensions, "dimensions"), "float64");
  if (d.size() != 6)
    throw py::value_error("the dimensions of " + which + " are not 6 numbers");
  if (!(d.data()[0] > 0 && d.data()[1] > 0 && d.data()[2] > 0))
    throw py::value_error(which + " of the universe has no box (zero lengths): pass box=");
  return make_box(d.data(), BoxForm::cell, 1, frame);
}

// MDTraj's boxes, (frames, 3, 3) in nanometres; None is no box.
py::object mdtraj_boxes(py::handle trajectory) {
  py::object v = trajectory.attr("unitcell_vectors");
  if (v.is_none())
    throw py::value_error("the trajectory has no box (unitcell_vectors is None): pass box=");
  return v;
}

// The box of a single-structure call on `source` (the structure `s` read
// from it), or none.
std::optional<vontral::Box> single_box(py::object box, py::handle source,
                                       const vontral::Structure& s, double cutoff) {
  if (no_box(box))
    return std::nullopt;
  const MdKind kind = md_kind(source);
  vontral::Box b;
  if (own_box(box)) {
    if (kind == MdKind::mdanalysis) {
      b = mdanalysis_box(source.attr("atoms").attr("dimensions"), -1);
    } else if (kind == MdKind::mdtraj) {
      py::array_t<double> v = contiguous<double>(
          as_array(mdtraj_boxes(source).attr("__getitem__")(0), "unitcell_vectors"), "float64");
      if (v.size() != 9)
        throw py::value_error("the trajectory's unitcell_vectors are not 3x3 a frame");
      b = make_box(v.data(), BoxForm::vectors, 10, -1);
    } else {
      if (!s.cell.known())
        throw py::value_error("the structure has no unit cell (a PDB file's CRYST1 record, "
                              "mmCIF's _cell) for box=True: pass the box");
      const vontral::Cell& c = s.cell;
      const double v[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
      b = make_box(v, BoxForm::cell, 1, -1);
    }
  } else {
    BoxArray a = box_array(box, false);
    b = make_box(a.one(), a.form, kind == MdKind::mdtraj ? 10 : 1, -1);
  }
  check_cutoff(b, cutoff, -1);
  return b;
}

py::array_t<double> BoxRows::next(size_t n) {
  py::object part = rows_.attr("__getitem__")(
      py::slice(static_cast<py::ssize_t>(at_), static_cast<py::ssize_t>(at_ + n), 1));
  at_ += n;
  return contiguous<double>(part, "float64");
}

}  // namespace vontral_python
