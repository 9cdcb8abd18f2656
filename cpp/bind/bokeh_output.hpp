// Chart output that works offline: every page and notebook cell carries BokehJS from the
// installed bokeh package instead of loading it from a CDN, which firewalls often block.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {

// bokeh.resources.INLINE, looked up when a chart is drawn (bokeh is imported lazily).
inline pybind11::object bokeh_inline_resources() {
    return pybind11::module_::import("bokeh.resources").attr("INLINE");
}

// The page title for an output file: its name without directory and extension, so the browser
// tab says what the report shows instead of bokeh's generic title.
inline pybind11::object page_title(const pybind11::handle& filename) {
    namespace py = pybind11;
    py::object path = py::module_::import("os").attr("fspath")(filename);
    py::object stem = py::module_::import("pathlib").attr("PurePath")(path).attr("stem");
    if (py::len(stem) == 0) return py::str(path);
    return stem;
}

// bokeh's output_file(filename) with inline resources and a page title.
inline void output_file_inline(const pybind11::object& output_file, const pybind11::handle& filename) {
    namespace py = pybind11;
    output_file(filename, py::arg("title") = page_title(filename), py::arg("mode") = "inline");
}

// bokeh's output_notebook() with BokehJS sent along inline.
inline void output_notebook_inline(const pybind11::object& output_notebook) {
    namespace py = pybind11;
    output_notebook(py::arg("resources") = bokeh_inline_resources());
}

}  // namespace zv
