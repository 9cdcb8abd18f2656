// Module attributes resolved on first access. A heavy library that only drawing needs (bokeh,
// IPython) and that a module binds as a global is imported when something first reads the name,
// not when the module loads. A name bound from a library is read from it then, so one replaced
// there in between is what the module gets. scipy's statistics and statsmodels are bound as the
// modules load: the package loads both anyway.
//
// The mechanism is the module-level `__getattr__` of PEP 562: the module dict gets a
// `__getattr__` that resolves a pending name, stores the value in the dict (from then on it is an
// ordinary attribute) and forgets the name, and a `__dir__` that lists the pending names too.
// A value bound before first access (a user's stand-in) sits in the dict, so it is what every
// reader sees and the deferred import never overwrites it. C++ code reading such a global at call
// time goes through `zv::global`, which falls back to attribute access on the module.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/slots.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zv {
namespace py = pybind11;

// A dict kept in the shared runtime's slot `key`, made on first use: one for the process, so
// every extension module reads and writes the same one. Kept for the life of the process.
inline PyObject* process_dict(const char* key) {
    void*& slot = zv::runtime::process_slot(key);
    if (!slot) {
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        slot = d;
    }
    return static_cast<PyObject*>(slot);
}

namespace lazy_detail {

// The pending names of every deferring module of the process: {module: {name: resolver}}. One
// dict in the shared runtime, so a module can tell whether another module's name is still
// pending (a guard of one module on a deferred global of another). Kept for the life of the
// process, like the module state of every module.
inline PyObject* tables() { return process_dict("deferred globals"); }

// The pending names of `module` (borrowed), null when it defers none.
inline PyObject* pending_of(PyObject* module) { return PyDict_GetItem(tables(), module); }

[[noreturn]] inline void no_attribute(PyObject* module, PyObject* name) {
    PyObject* mod_name = PyModule_GetNameObject(module);
    if (!mod_name) throw py::error_already_set();
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", mod_name, name);
    Py_DECREF(mod_name);
    throw py::error_already_set();
}

// The pending table of `m`, created with the module's `__getattr__` and `__dir__` on first use.
inline py::dict table(const py::module_& m) {
    if (PyObject* known = pending_of(m.ptr())) return py::reinterpret_borrow<py::dict>(known);
    py::dict pending;
    PyObject* mod = m.ptr();
    PyObject* t = pending.ptr();
    if (PyDict_SetItem(tables(), mod, t) < 0) throw py::error_already_set();

    py::cpp_function getattr_fn(
        [mod, t](py::object name) -> py::object {
            PyObject* resolver = PyDict_GetItemWithError(t, name.ptr());  // borrowed
            if (!resolver) {
                if (PyErr_Occurred()) throw py::error_already_set();
                no_attribute(mod, name.ptr());
            }
            py::object keep_resolver = py::reinterpret_borrow<py::object>(resolver);
            py::object value = keep_resolver();
            // A value bound while the import ran (another thread, the user) wins over ours.
            PyObject* kept = PyDict_SetDefault(PyModule_GetDict(mod), name.ptr(), value.ptr());  // borrowed
            if (!kept) throw py::error_already_set();
            py::object result = py::reinterpret_borrow<py::object>(kept);
            if (PyDict_DelItem(t, name.ptr()) < 0) PyErr_Clear();  // already forgotten by a concurrent access
            return result;
        },
        py::name("__getattr__"), py::arg("name"));
    py::cpp_function dir_fn(
        [mod, t]() {
            py::list names(py::reinterpret_steal<py::object>(PyDict_Keys(PyModule_GetDict(mod))));
            for (auto item : py::reinterpret_borrow<py::dict>(t)) names.append(item.first);
            return names;
        },
        py::name("__dir__"));
    if (PyDict_SetItemString(PyModule_GetDict(mod), "__getattr__", getattr_fn.ptr()) < 0 ||
        PyDict_SetItemString(PyModule_GetDict(mod), "__dir__", dir_fn.ptr()) < 0)
        throw py::error_already_set();
    return pending;
}

// `from module import name`: the attribute, else the sub-module of that name.
inline py::object import_from(const std::string& module, const std::string& name) {
    py::object src = py::module_::import(module.c_str());
    PyObject* value = PyObject_GetAttrString(src.ptr(), name.c_str());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string full = module + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name.c_str(), module.c_str());
    throw py::error_already_set();
}

// A missing library still fails the module's import, as the eager import did: its top-level
// package is looked for now (finding it loads nothing).
inline void require_installed(const std::string& module) {
    std::string top = module.substr(0, module.find('.'));
    py::dict loaded = py::module_::import("sys").attr("modules");
    if (loaded.contains(top.c_str())) {
        if (py::object(loaded[top.c_str()]).is_none()) py::module_::import(top.c_str());  // blocked: its error
        return;
    }
    if (!py::module_::import("importlib.util").attr("find_spec")(top).is_none()) return;
    py::object error = py::module_::import("builtins").attr("ModuleNotFoundError")(
        "No module named '" + top + "'", py::arg("name") = top);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace lazy_detail

// The deferred globals of one module, declared where the module would have imported them:
//     zv::Lazy(m).import("stats", "scipy.stats").from("OLS", "statsmodels.api", "OLS");
class Lazy {
public:
    explicit Lazy(const py::module_& m) : pending_(lazy_detail::table(m)) {}

    // `import module` bound as `name` (`import scipy.stats` bound as `stats` is the sub-module).
    Lazy& import(const char* name, const char* module) {
        std::string path = module;
        lazy_detail::require_installed(path);
        return add(name, py::cpp_function([path]() { return py::object(py::module_::import(path.c_str())); }));
    }

    // `from module import attribute` bound as `name`.
    Lazy& from(const char* name, const char* module, const char* attribute) {
        std::string path = module, attr = attribute;
        lazy_detail::require_installed(path);
        return add(name, py::cpp_function([path, attr]() { return lazy_detail::import_from(path, attr); }));
    }

    // `name` read from another module when first needed (a deferred wildcard import).
    Lazy& forward(const py::object& name, const py::object& source) {
        py::object src = source, key = name;
        return add(key, py::cpp_function([src, key]() { return src.attr(key); }));
    }

    // Any resolver: a callable of no arguments giving the value.
    Lazy& add(const py::object& name, const py::object& resolver) {
        pending_[name] = resolver;
        return *this;
    }
    Lazy& add(const char* name, const py::object& resolver) { return add(py::str(name), resolver); }

private:
    py::dict pending_;
};

// The names a PEP 562 module (ours or written in Python) still resolves on first access: listed
// by its `__dir__` but absent from its namespace. Empty for an ordinary module.
inline py::set deferred_names(const py::handle& module) {
    py::set out;
    if (!PyModule_Check(module.ptr())) return out;
    PyObject* dict = PyModule_GetDict(module.ptr());                   // borrowed
    PyObject* dir_fn = PyDict_GetItemString(dict, "__dir__");          // borrowed
    PyObject* getattr_fn = PyDict_GetItemString(dict, "__getattr__");  // borrowed
    if (!dir_fn || !getattr_fn) return out;
    py::object listed = py::reinterpret_borrow<py::object>(dir_fn)();
    for (auto name : listed) {
        int present = PyDict_Contains(dict, name.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) out.add(name);
    }
    return out;
}

}  // namespace zv
