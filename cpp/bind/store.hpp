// Whether a data client's function is still the embedded store's own. A module that may read the
// store through korvane's private paths does so only while the function the Parts call is
// korvane.api's own object (checked at call time): a client or function a user put in its place
// is always asked through its public function.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

// `client.<name>` is korvane.api's `<name>` (korvane.api loaded, the attribute present on both).
inline bool is_store_function(py::handle client, const char* name) {
    PyObject* api = PyDict_GetItemString(PyImport_GetModuleDict(), "korvane.api");
    if (!api) return false;
    py::object own = py::getattr(api, name, py::none());
    return !own.is_none() && own.is(py::getattr(client, name, py::none()));
}

}  // namespace zv
