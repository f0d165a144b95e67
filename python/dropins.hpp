// Drop-ins for the users of two MD libraries, as submodules of the module:
// vontral.mdtraj.compute_contacts(), with MDTraj's arguments, units (nm)
// and shapes, and vontral.analysis.Contacts, the fraction of native
// contacts Q(t) with the interface of MDAnalysis's class of that name.  Each
// chooses its atoms and residues by its peer's rules, hands them to the
// frames as a prepared layout (FrameCall::md) and computes on the engine.
#pragma once

#include <pybind11/pybind11.h>

namespace vontral_python {

namespace py = pybind11;

// Adds the submodules mdtraj and analysis to the module (and to
// sys.modules, so that `import vontral.mdtraj` and `from vontral.analysis
// import Contacts` work as for a package).
void bind_dropins(py::module_& m);

}  // namespace vontral_python
