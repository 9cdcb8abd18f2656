// ProgressBar, the default progress object of factor_analysis.
#include "dorvish.hpp"

namespace zv::dorvish {

// Collects the methods in a ClassBody; make_class builds the class from it last, so every member
// has to be added before then.
void bind_progress_bar(py::module_& m) {
    zv::ClassBody body;
    body("__init__", def(m, "__init__", {zv::arg("self")}, [](Args& a) {
        // current starts at 0 and end at 1; none of these methods changes end.
        a[0].attr("current") = 0;
        a[0].attr("end") = 1;
        return None();
    }, std::nullopt, "ProgressBar.__init__", false));
    body("more", def(m, "more", {zv::arg("self"), zv::arg("value")}, [](Args& a) {
        // Works like Python's `current += value`, and a NULL result passes the Python error up.
        PyObject* r = PyNumber_InPlaceAdd(a[0].attr("current").ptr(), a[1].ptr());
        if (!r) throw py::error_already_set();
        // reinterpret_steal takes over the new reference the in-place add returned.
        a[0].attr("current") = py::reinterpret_steal<py::object>(r);
        return None();
    }, std::nullopt, "ProgressBar.more", false));
    body("update_state", def(m, "update_state", {zv::arg("self"), zv::arg("value")}, [](Args& a) {
        // Unlike more, this replaces current rather than adding to it.
        a[0].attr("current") = a[1];
        return None();
    }, std::nullopt, "ProgressBar.update_state", false));
    py::object getter = def(m, "progress", {zv::arg("self")}, [](Args& a) { return py::object(a[0].attr("current")); },
                            std::nullopt, "ProgressBar.progress", false);
    // As a property, progress is read like an attribute and gives current.
    body("progress", builtin("property")(getter));
    zv::make_class(m, "ProgressBar", py::make_tuple(builtin("object")), body, std::nullopt);
}

}  // namespace zv::dorvish
