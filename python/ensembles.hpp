// Ensembles: the frame analyses over many trajectories or blocks of frames,
// each computed apart (on a Dask cluster's workers, or any scheduler) and
// merged exactly.  The submodule vontral.ensemble: the parts of one block
// bound here over the module's frames (frames.hpp), and the rest, the
// merges and the Dask front, Python source (ensemble.py) run into it.
#pragma once

#include <pybind11/pybind11.h>

namespace vontral_python {

namespace py = pybind11;

// Adds the submodule ensemble to the module, importable as vontral.ensemble.
void bind_ensembles(py::module_& m);

}  // namespace vontral_python
