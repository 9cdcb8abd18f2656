// The names a native shortcut stands in for, and the one test of whether it still may.
//
// The rule: a native shortcut may stand in for a name only while that name is still the object
// the package installed, checked at call time. Module attributes, data-source methods and library
// functions are looked up when the code runs, so a researcher can put a stand-in in their place;
// a shortcut that kept running after that would silently ignore it.
//
// "The object the package installed" is recorded where that object is defined: each defining
// module keeps its own objects when it loads (`keep`), and a guarding module asks that record
// (`own`), never the guarded name itself, so a stand-in put there before the guarding module
// loaded is still a stand-in. Library objects are the library's own: the loaded module, or the
// object its defining module held when first seen loaded, written in the library under that name.
//
// Each module lists the names it guards in one `Table` at the top of its file, beside its binding
// table. A row says where the name lives, its name, and the object it must be; `road` names the
// shortcut the row guards, and a shortcut asks `holds(table, road)` each time it is about to run.
// The test reads namespaces directly (no `__getattr__`, no import of a module not yet loaded), so
// it costs a few dictionary lookups. The table counts the times each road was let through; the
// module shows the counts as `_road_counts()`, so a test sees each road taken.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/lazy.hpp"
#include "runtime/slots.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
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
    // what it must be: a recorded own object, or the loaded module `own_module` itself
    // (`own_attr` null) or its attribute `own_attr`
    PyObject* own = nullptr;
    const char* own_module = nullptr;
    const char* own_attr = nullptr;
    bool method = false;      // a data-source method: also replaced when set on the instance
    bool top_level = false;   // a function defined at the top level of `own_module` under `name`
};

// The rows of one module, and how often each road was let through.
struct Table : std::vector<Row> {
    using std::vector<Row>::vector;
    mutable std::vector<std::pair<const char*, long long>> uses;
};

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
    PyObject* table = lazy_detail::pending_of(module);
    return table && PyDict_GetItemString(table, name) != nullptr;
}

// `value` is a Python function written at the top level of the loaded module `home` as `name`: a
// library that keeps no record of its functions is told from a stand-in made before we loaded
// by where the function was written (its globals are that module's namespace).
inline bool written_in(PyObject* value, const char* home, const char* name) {
    PyObject* mod = loaded(home);
    if (!mod || !PyFunction_Check(value) || PyFunction_GET_GLOBALS(value) != PyModule_GetDict(mod)) return false;
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
    return qualname && PyUnicode_Check(qualname) && PyUnicode_CompareWithASCIIString(qualname, name) == 0;
}

// `value` is code of the library whose module `home` is: a function whose globals are a module
// of that library's package, or a class defined in one. Two names of the library that both hold
// one stand-in agree with each other, but the stand-in's code lives elsewhere.
inline bool library_code(PyObject* value, const char* home) {
    const char* dot = std::strchr(home, '.');
    const std::string package = dot ? std::string(home, dot) : std::string(home);
    PyObject* name = nullptr;  // borrowed
    if (PyFunction_Check(value)) {
        PyObject* globals = PyFunction_GET_GLOBALS(value);
        name = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;
    } else if (PyType_Check(value)) {
        PyObject* ns = reinterpret_cast<PyTypeObject*>(value)->tp_dict;
        name = ns ? PyDict_GetItemString(ns, "__module__") : nullptr;
    }
    if (!name || !PyUnicode_Check(name)) return false;
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return package == text || std::strncmp(text, (package + ".").c_str(), package.size() + 1) == 0;
}

// `value` is a function or class defined under the name `name` (its qualified name; a wrapper made
// with functools.wraps carries the name of what it wraps): scipy's `kendalltau` is scipy's code,
// but not its `spearmanr`.
inline bool defined_as(PyObject* value, const char* name) {
    PyObject* qualname = nullptr;  // borrowed
    if (PyFunction_Check(value))
        qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
    else if (PyType_Check(value) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE))
        qualname = reinterpret_cast<PyHeapTypeObject*>(value)->ht_qualname;
    return qualname && PyUnicode_Check(qualname) && PyUnicode_CompareWithASCIIString(qualname, name) == 0;
}

// The library objects recorded so far: {"module:name": object}, one dict for the process (the
// runtime's slot), so every module compares with the same record.
inline PyObject* library_records() { return process_dict("library objects"); }

// The library's own `home.name` (borrowed): recorded the first time it is seen with `home` loaded,
// and only an object the library wrote under that name, so neither a stand-in bound before that
// nor another function of the library bound on every name of it passes. Null while it cannot be
// told (the module not loaded, or no such object of the library's there yet).
inline PyObject* library_own(const char* home, const char* name) {
    const std::string key = std::string(home) + ":" + name;
    if (PyObject* kept = PyDict_GetItemString(library_records(), key.c_str())) return kept;
    PyObject* mod = loaded(home);
    PyObject* value = mod ? PyDict_GetItemString(PyModule_GetDict(mod), name) : nullptr;
    if (!value || !library_code(value, home) || !defined_as(value, name)) return nullptr;
    if (PyDict_SetItemString(library_records(), key.c_str(), value) < 0) throw py::error_already_set();
    return value;
}

// The object a row's name must be (borrowed), or null when it cannot be told (a library module
// not loaded, an internal moved in another version): the shortcut then stands down.
inline PyObject* own_object(const Row& r) {
    if (r.own) return r.own;
    if (!r.own_attr) return loaded(r.own_module);
    return library_own(r.own_module, r.own_attr);
}

inline bool row_holds(const Row& r, PyObject* instance) {
    PyObject* where = r.where ? r.where : loaded(r.where_module);
    // a library not imported yet: its import will give its own objects
    if (!where) return r.where_module != nullptr;
    PyObject* ns = namespace_of(where);
    PyObject* value = ns ? PyDict_GetItemString(ns, r.name) : nullptr;
    if (!value) return PyModule_Check(where) && pending(where, r.name);
    if (r.top_level) {
        if (!written_in(value, r.own_module, r.name)) return false;
    } else if (own_object(r) != value) {
        return false;
    }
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

inline void count(const Table& table, const char* road) {
    for (auto& [r, n] : table.uses)
        if (std::strcmp(r, road) == 0) {
            ++n;
            return;
        }
    table.uses.emplace_back(road, 1);
}

// The package's own objects, kept by their defining modules: {"module:name": object}, one dict
// for the process (the runtime's slot), so every module reads the same record.
inline PyObject* records() { return process_dict("own objects"); }

inline std::string key(const std::string& module, const char* name) { return module + ":" + name; }

// `module.name`, or for "Class.attr" the entry of the class's own namespace (borrowed).
inline PyObject* lookup(PyObject* module, const char* name) {
    const char* dot = std::strchr(name, '.');
    PyObject* ns = PyModule_GetDict(module);
    if (!dot) return PyDict_GetItemString(ns, name);
    PyObject* cls = PyDict_GetItemString(ns, std::string(name, dot).c_str());
    PyObject* cls_ns = cls ? namespace_of(cls) : nullptr;
    return cls_ns ? PyDict_GetItemString(cls_ns, dot + 1) : nullptr;
}

}  // namespace detail

// Whether every row of `road` holds now (for data-source methods, on `instance` too), not
// counted: for a caller that asks before something else may still turn the road down, or that
// only says something; it counts with `taken` once the road is taken.
inline bool still(const Table& table, const char* road, py::handle instance = py::handle()) {
    for (const Row& r : table)
        if (std::strcmp(r.road, road) == 0 && !detail::row_holds(r, instance.ptr())) return false;
    return true;
}

// Counts one use of `road`, for a caller that asked `still` first.
inline void taken(const Table& table, const char* road) { detail::count(table, road); }

// Whether every row of `road` still holds now; each answer that lets the road through is counted.
inline bool holds(const Table& table, const char* road, py::handle instance = py::handle()) {
    if (!still(table, road, instance)) return false;
    taken(table, road);
    return true;
}

// Whether every row of every one of `roads` holds now; each is counted only when all hold (a
// shortcut made of several roads runs whole or not at all).
inline bool holds_all(const Table& table, const std::vector<const char*>& roads) {
    for (const Row& r : table)
        for (const char* road : roads)
            if (std::strcmp(r.road, road) == 0 && !detail::row_holds(r, nullptr)) return false;
    for (const char* road : roads) detail::count(table, road);
    return true;
}

// `_road_counts()` on `m`: {road: times let through} for every road of `table`, in table order.
inline void expose_counts(py::module_& m, const Table& table) {
    const Table* t = &table;  // a module-level table, alive as long as the module
    m.attr("_road_counts") = py::cpp_function(
        [t]() {
            const auto uses = t->uses;  // a copy: making the answer may run Python code that counts
            py::dict out;
            for (const Row& r : *t) out[py::str(r.road)] = 0;
            for (const auto& [road, n] : uses) out[py::str(road)] = n;
            return out;
        },
        py::name("_road_counts"));
}

// -- The package's own objects ------------------------------------------------------------------

// The defining module `m` keeps `value` as its own object `name` (an entry of one of its tables,
// say). The first load's record stands.
inline void keep(const py::module_& m, const char* name, const py::handle& value) {
    const std::string module = py::str(m.attr("__name__"));
    if (!PyDict_SetDefault(detail::records(), py::str(detail::key(module, name)).ptr(), value.ptr()))
        throw py::error_already_set();
}

// The defining module `m` keeps its own objects as it loads: each of `names` as bound now,
// "Class.attr" for an entry of a class's namespace.
inline void keep(const py::module_& m, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        PyObject* value = detail::lookup(m.ptr(), name);
        if (!value) throw py::attribute_error(std::string("nothing bound to keep: ") + name);
        keep(m, name, value);
    }
}

// The object `module` kept as `name`: from the record of our extension modules, else from the
// loaded Python module's own `_OWN` mapping (korvane keeps its objects there). Raises when
// nothing was kept, so a guard on an unrecorded name fails the module's import, not silently.
inline py::object own(const char* module, const char* name) {
    PyObject* value = PyDict_GetItemString(detail::records(), detail::key(module, name).c_str());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyObject* mod = detail::loaded(module)) {
        PyObject* kept = PyDict_GetItemString(PyModule_GetDict(mod), "_OWN");
        if (kept) {
            PyObject* v = PyObject_GetItem(kept, py::str(name).ptr());
            if (v) return py::reinterpret_steal<py::object>(v);
            PyErr_Clear();
        }
    }
    throw py::attribute_error(std::string("no own object kept for ") + module + "." + name);
}

// -- Rows ---------------------------------------------------------------------------------------

// `where.name` (a module or class) must stay the object bound there now, at load: only for a
// name the guarding module binds itself while it loads (never one another module defines).
inline Row bound(const char* road, const py::handle& where, const char* name) {
    PyObject* ns = detail::namespace_of(where.ptr());
    PyObject* value = ns ? PyDict_GetItemString(ns, name) : nullptr;
    if (!value) throw py::attribute_error(std::string("nothing bound to guard: ") + name);
    return Row{road, py::handle(where).inc_ref().ptr(), nullptr, name, Py_NewRef(value)};
}

// `where.name` must stay `own` (an object its defining module kept, see `own`).
inline Row bound(const char* road, const py::handle& where, const char* name, const py::handle& own) {
    return Row{road, py::handle(where).inc_ref().ptr(), nullptr, name, py::handle(own).inc_ref().ptr()};
}

// A data-source method: `own` on the class, and not set on the instance.
inline Row method(const char* road, const py::handle& cls, const char* name, const py::handle& own) {
    Row r = bound(road, cls, name, own);
    r.method = true;
    return r;
}

// A module global bound to a library module by import: must stay the loaded module `module`, or,
// bound from it (`from module import attr`), the library's own `module.attr` (see `library`).
inline Row imported(const char* road, const py::handle& where, const char* name, const char* module,
                    const char* attr = nullptr) {
    if (attr) detail::library_own(module, attr);  // recorded now: the import just loaded it
    return Row{road, py::handle(where).inc_ref().ptr(), nullptr, name, nullptr, module, attr};
}

// An attribute of a library module: holds while the library is not loaded, then must be the
// library's own object: the one its defining module `home` held under `home_attr` when first seen
// loaded, written by the library under that name (detail::library_own). A function replaced on
// the public module is not that one, nor is a stand-in bound on both names, nor another function
// of the library bound on both.
inline Row library(const char* road, const char* module, const char* name, const char* home, const char* home_attr) {
    detail::library_own(home, home_attr);  // recorded now if already loaded
    return Row{road, nullptr, module, name, nullptr, home, home_attr};
}

// `where.name` must stay the function the library module `home` defines at its top level under
// that name (a standard-library module keeps no record; see detail::written_in).
inline Row written(const char* road, const py::handle& where, const char* name, const char* home) {
    Row r{road, py::handle(where).inc_ref().ptr(), nullptr, name, nullptr, home, nullptr};
    r.top_level = true;
    return r;
}

// -- Single checks ------------------------------------------------------------------------------

// `value` is the library's own `home.attr` (see `library`; imports nothing: where the module is not
// loaded, `value` cannot be its object).
inline bool is_own(py::handle value, const char* home, const char* attr) {
    return value.ptr() == detail::library_own(home, attr);
}

}  // namespace zv::guards
