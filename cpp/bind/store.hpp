// korvane's private reads, named in one place. The native modules read the embedded store only
// through the module `korvane._engine`, whose reads equal the public functions they stand in
// for; that module lists the names each read stands in for and answers whether they are still
// korvane's own (checked at call time, the rule of guards.hpp). A client or function a user put
// in korvane's place is always asked through its public function.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::store {
namespace py = pybind11;

inline constexpr const char* kModule = "korvane._engine";

// The reads this package uses, by their names in korvane._engine (each also names its guard).
inline constexpr const char* kDailyWide = "daily_wide";
inline constexpr const char* kFactorWide = "factor_wide";
inline constexpr const char* kTradingDatesIndex = "trading_dates_index";
inline constexpr const char* kIndustriesOn = "industries_on";
inline constexpr const char* kLatestVolumePublished = "latest_volume_published";
inline constexpr const char* kUnknownIds = "unknown_order_book_ids";
// the analysis run's whole-span reads (closes_on, days_flagged, industries_on) share one guard
inline constexpr const char* kStoreRoad = "store road";

// korvane._engine, or None while korvane itself is not loaded (a module put in its place before
// the package was imported has no such reads).
inline py::object module() {
    // The module once its import has finished: another thread's first use may still be
    // running it, and its names are not all bound until then (the import waits for it).
    static PyObject* imported = nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = PyDict_GetItemString(modules, kModule);
    if (found && found == imported) return py::reinterpret_borrow<py::object>(found);
    if (!found && !PyDict_GetItemString(modules, "korvane.api")) return py::none();
    PyObject* m = PyImport_ImportModule(kModule);
    if (m) imported = m;  // borrowed: sys.modules keeps it while it is the one found
    if (!m) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();  // "korvane" is bound to something else now
        return py::none();
    }
    return py::reinterpret_steal<py::object>(m);
}

// Whether the read `road` may answer for `client` (the object the caller would ask otherwise).
inline bool holds(const char* road, py::handle client) {
    py::object m = module();
    return !m.is_none() && py::cast<bool>(m.attr("holds")(road, client));
}

// The read `name` of korvane._engine while it may answer for `client`; None otherwise.
inline py::object read(const char* name, py::handle client) {
    if (!holds(name, client)) return py::none();
    return module().attr(name);
}

}  // namespace zv::store
