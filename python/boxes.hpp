// Periodic boxes: box= as the library's Box.
//
// box= gives the library a Box: 6 numbers (a, b, c, alpha, beta, gamma: a
// cell, MDAnalysis's dimensions) through Box::of_cell, or a 3x3 array of
// edge vectors as rows (MDTraj's unitcell_vectors of a frame) as float32;
// or True for the input's own.  The numbers are in the unit of the input's
// coordinates: MDTraj's nanometres become angstrom as its positions do,
// each length times 10 in double, rounded to float32 once.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>

#include "vontral/vontral.hpp"

namespace vontral_python {

namespace py = pybind11;

// The box shapes: one box, or one a frame.
enum class BoxForm { cell, vectors };

// The library's box of one cell or one set of vectors, `v` its 6 or 9
// numbers as given, checked: finite, positive lengths, a cell the library
// searches (Box::valid).  `frame` (-1: none) names the frame in messages.
vontral::Box make_box(const double* v, BoxForm form, double scale, long long frame);

// A cutoff the box allows: at most half its shortest height, above which a
// pair could be that close through two images (the library's rule, checked
// here to name the frame).
void check_cutoff(const vontral::Box& box, double cutoff, long long frame);

// box= as an array and its form: one box (6 numbers or 3x3), its values
// as float64, or, where `per_frame`, one a frame ((frames, 6) or (frames,
// 3, 3)), left as given to be converted a chunk at a time.
struct BoxArray {
  py::array values;
  BoxForm form = BoxForm::cell;
  bool per_frame = false;
  const double* one() const { return static_cast<const double*>(values.data()); }
};
BoxArray box_array(py::handle value, bool frames_allowed);

// No box: None, or False.  The input's own: True.
bool no_box(py::handle box);
bool own_box(py::handle box);

// An MDAnalysis frame's dimensions as a box; None or zero lengths are
// ValueError.
vontral::Box mdanalysis_box(py::handle dimensions, long long frame);
// MDTraj's boxes, (frames, 3, 3) in nanometres; None is ValueError.
py::object mdtraj_boxes(py::handle trajectory);

// The box of a single-structure call on `source` (the structure `s` read
// from it), or none.
std::optional<vontral::Box> single_box(py::object box, py::handle source,
                                       const vontral::Structure& s, double cutoff);

// Boxes one a frame from an array (frames, 6) or (frames, 3, 3) sliced
// like the frames, converted a chunk of rows at a time.
class BoxRows {
public:
  BoxRows(py::object rows, BoxForm form, double scale)
      : rows_(std::move(rows)), form_(form), scale_(scale) {}
  // The next `n` rows' boxes; frame(k) numbers the k-th for the messages.
  template <class Number> void load(size_t n, vontral::Box* out, Number frame);

private:
  py::array_t<double> next(size_t n);

  py::object rows_;
  BoxForm form_;
  double scale_;
  size_t at_ = 0;
};

template <class Number> void BoxRows::load(size_t n, vontral::Box* out, Number frame) {
  py::array_t<double> v = next(n);
  const size_t size = form_ == BoxForm::cell ? 6 : 9;
  for (size_t k = 0; k < n; ++k)
    out[k] = make_box(v.data() + k * size, form_, scale_, frame(k));
}

}  // namespace vontral_python
