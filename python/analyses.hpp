// Analyses of frames beside the frame functions: the fraction of native
// contacts Q(t), two states' contacts side by side, and contact runs over
// frames, each over the library's analysis classes and the module's frames
// (frames.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace vontral_python {

namespace py = pybind11;

// Adds native_contacts(), contact_difference() and contact_runs() to the
// module.
void bind_analyses(py::module_& m);

}  // namespace vontral_python
