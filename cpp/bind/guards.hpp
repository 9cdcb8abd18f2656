// The names a native shortcut stands in for, and the one test of whether it still may.
//
// The rule: a native shortcut may stand in for a name only while that name is still the object
// the package installed, checked at call time. Module attributes, data-source methods and library
// functions are looked up when the code runs, so a researcher can put a stand-in in their place;
// a shortcut that kept running after that would silently ignore it.
//
// Each module lists the names it guards in one `Table` at the top of its file, beside its binding
// table. A row says where the name lives, its name, and the object it must be; `road` names the
// shortcut the row guards, and a shortcut asks `holds(table, road)` each time it is about to run.
// The test reads namespaces directly (no `__getattr__`, no import of a module not yet loaded), so
// it costs a few dictionary lookups.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/lazy.hpp"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace zv::guards {
namespace py = pybind11;

struct Row {
    const char* road = "";  // the shortcut this row guards
    // where the name lives: a module or class kept for the life of the process, or a module by
    // import name, looked up among the loaded modules (never imported)
    PyObject* where = nullptr;
    const char* where_module = nullptr;
    const char* name = "";
    // what it must be: the object captured at load, or the loaded module `own_module` itself
    // (`own_attr` null) or its attribute `own_attr`
    PyObject* own = nullptr;
    const char* own_module = nullptr;
    const char* own_attr = nullptr;
    bool method = false;  // a data-source method: also replaced when set on the instance
};

using Table = std::vector<Row>;

namespace detail {

inline PyObject* loaded(const char* module) {  // borrowed; null when not imported
    return PyDict_GetItemString(PyImport_GetModuleDict(), module);
}

// The namespace that holds the name (borrowed), without running any `__getattr__`.
inline PyObject* namespace_of(PyObject* where) {
    if (PyModule_Check(where)) return PyModule_GetDict(where);
    if (PyType_Check(where)) return reinterpret_cast<PyTypeObject*>(where)->tp_dict;
    return nullptr;
}

// A deferred global of one of our modules (lazy.hpp) still waiting for its first read.
inline bool pending(PyObject* module, const char* name) {
    for (auto& [mod, table] : lazy_detail::tables())
        if (mod == module) return PyDict_GetItemString(table, name) != nullptr;
    return false;
}

// The object a row's name must be (new reference), or null when it cannot be told (a library
// module not loaded, an internal moved in another version): the shortcut then stands down.
inline PyObject* own_object(const Row& r) {
    if (r.own) return Py_NewRef(r.own);
    PyObject* mod = loaded(r.own_module);
    if (!mod) return nullptr;
    if (!r.own_attr) return Py_NewRef(mod);
    PyObject* v = PyObject_GetAttrString(mod, r.own_attr);
    if (!v) PyErr_Clear();
    return v;
}

inline bool row_holds(const Row& r, PyObject* instance) {
    PyObject* where = r.where ? r.where : loaded(r.where_module);
    // a library not imported yet: its import will give its own objects
    if (!where) return r.where_module != nullptr;
    PyObject* ns = namespace_of(where);
    PyObject* value = ns ? PyDict_GetItemString(ns, r.name) : nullptr;
    if (!value) return PyModule_Check(where) && pending(where, r.name);
    PyObject* own = own_object(r);
    const bool same = own == value;
    Py_XDECREF(own);
    if (!same) return false;
    if (r.method && instance) {
        PyObject* d = PyObject_GenericGetDict(instance, nullptr);
        if (!d) {
            PyErr_Clear();
            return true;  // an instance without a namespace cannot override anything
        }
        const bool overridden = PyDict_GetItemString(d, r.name) != nullptr;
        Py_DECREF(d);
        if (overridden) return false;
    }
    return true;
}

}  // namespace detail

// Whether every row of `road` still holds now (for data-source methods, on `instance` too).
inline bool holds(const Table& table, const char* road, py::handle instance = py::handle()) {
    for (const Row& r : table)
        if (std::strcmp(r.road, road) == 0 && !detail::row_holds(r, instance.ptr())) return false;
    return true;
}

// -- Rows ---------------------------------------------------------------------------------------

// `where.name` (a module or class) must stay the object bound there now, at load.
inline Row bound(const char* road, const py::handle& where, const char* name) {
    PyObject* ns = detail::namespace_of(where.ptr());
    PyObject* value = ns ? PyDict_GetItemString(ns, name) : nullptr;
    if (!value) throw py::attribute_error(std::string("nothing bound to guard: ") + name);
    return Row{road, py::handle(where).inc_ref().ptr(), nullptr, name, Py_NewRef(value)};
}

// `where.name` must stay `own` (an object the module kept at load).
inline Row bound(const char* road, const py::handle& where, const char* name, const py::handle& own) {
    return Row{road, py::handle(where).inc_ref().ptr(), nullptr, name, py::handle(own).inc_ref().ptr()};
}

// A data-source method: the class's own (on the class, and not set on the instance).
inline Row method(const char* road, const py::handle& cls, const char* name) {
    Row r = bound(road, cls, name);
    r.method = true;
    return r;
}

// A deferred global of `module` (lazy.hpp): holds while not yet read, then must be the library's
// own object, the loaded module `own_module` or its attribute `own_attr`. A stand-in bound before
// the first read sits in the namespace and so counts as replaced.
inline Row deferred(const char* road, const py::handle& module, const char* name, const char* own_module,
                    const char* own_attr = nullptr) {
    return Row{road, py::handle(module).inc_ref().ptr(), nullptr, name, nullptr, own_module, own_attr};
}

// An attribute of a library module: holds while the library is not loaded, then must be the
// object its defining module `home` holds under `home_attr` (a function replaced on the public
// module is not that one).
inline Row library(const char* road, const char* module, const char* name, const char* home, const char* home_attr) {
    return Row{road, nullptr, module, name, nullptr, home, home_attr};
}

// -- Single checks ------------------------------------------------------------------------------

// `client.<name>` is the object `module.<name>` holds (the module loaded, the attribute present on both).
inline bool same_as(py::handle client, const char* module, const char* name) {
    PyObject* mod = detail::loaded(module);
    if (!mod) return false;
    py::object own = py::getattr(mod, name, py::none());
    return !own.is_none() && own.is(py::getattr(client, name, py::none()));
}

// `value` is the object the loaded module `home` holds under `attr` (imports nothing: where the
// module is not loaded, `value` cannot be its object).
inline bool is_own(py::handle value, const char* home, const char* attr) {
    PyObject* own = detail::own_object(Row{"", nullptr, nullptr, attr, nullptr, home, attr});
    const bool same = own && own == value.ptr();
    Py_XDECREF(own);
    return same;
}

}  // namespace zv::guards
