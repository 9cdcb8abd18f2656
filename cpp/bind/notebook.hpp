// Notebook detection shared by the modules that draw charts.
#pragma once

#include <pybind11/pybind11.h>

#include "lazy.hpp"

namespace zv {

// Sets the module's USE_JUPYTER_NOTEBOOK: true inside a Jupyter kernel; any failure of the probe
// leaves it False. IPython, when importable, is also bound in the module.
//
// A Jupyter kernel runs on IPython, so IPython is loaded already wherever the flag can be true:
// when it is not, the flag is False without importing it (a fifth of a second), and `IPython`
// is bound on first access instead.
inline void detect_notebook(pybind11::module_& m) {
    namespace py = pybind11;
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    try {
        py::dict loaded = py::module_::import("sys").attr("modules");
        if (!loaded.contains("IPython")) {
            if (!py::module_::import("importlib.util").attr("find_spec")("IPython").is_none())
                Lazy(m).import("IPython", "IPython");
            return;
        }
        py::object ipython = py::module_::import("IPython");
        m.attr("IPython") = ipython;
        py::object shell_module = ipython.attr("get_ipython")().attr("__class__").attr("__module__");
        int yes = PyObject_IsTrue(shell_module.attr("startswith")("ipykernel.").ptr());
        if (yes < 0) throw py::error_already_set();
        if (yes) m.attr("USE_JUPYTER_NOTEBOOK") = true;
    } catch (py::error_already_set&) {
    }
}

}  // namespace zv
