// The package's own data source read once per run, and the native per-date preprocessing that
// runs while the looked-up functions are the built-ins.
#include "dorvish.hpp"

#include "bind/store.hpp"

namespace zv::dorvish {

BuiltIns& builtins_kept() {
    static auto* b = new BuiltIns();  // never destroyed: it outlives the interpreter's teardown
    return *b;
}

// Whether the run may read its data from the store at once: the data source is exactly the
// package's Sorvinel with every method the store road stands in for its own (on the class, not
// set on the instance), talking to the package's own client, and the returns loader is the
// built-in one. A subclass, a replaced method or a user's own source is asked date by date.
std::optional<StoreSpan> own_store(const py::object& source) {
    static const py::handle own_class = zv::guards::own("zelvanto.analysis.sorvinel", "Sorvinel").release();
    if (reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())) != own_class.ptr()) return std::nullopt;
    py::object sorvinel = py::module_::import("zelvanto.analysis.sorvinel");
    // our own names first, so korvane counts its read only when the road is taken
    if (!zv::guards::still(guarded, kStoreRoad, source)) return std::nullopt;
    if (!zv::store::holds(zv::store::kStoreRoad, zv::global(sorvinel, "korvane").obj())) return std::nullopt;
    zv::guards::taken(guarded, kStoreRoad);
    StoreSpan span;
    span.spans = zv::store::module();
    return span;
}

std::optional<NativeSteps> native_steps(const py::object& how, bool normalization, const py::object& neutralization,
                                       const py::object& ic_func) {
    BuiltIns& b = builtins_kept();
    NativeSteps steps;
    if (!ic_func.is_none()) return std::nullopt;  // the caller's function gets the Series the functions make
    std::vector<const char*> roads{kWinsorize};
    // the method table as the winsorize function would read it now
    PyObject* table = PyObject_GetAttrString(b.winsorize_module.ptr(), "WINSORIZE_METHODS");
    if (!table) throw py::error_already_set();
    py::object methods = py::reinterpret_steal<py::object>(table);
    if (!PyDict_CheckExact(methods.ptr()) || !PyUnicode_CheckExact(how.ptr())) return std::nullopt;
    PyObject* fn = PyDict_GetItemWithError(methods.ptr(), how.ptr());
    if (!fn) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;  // the general path raises the error
    }
    if (fn == b.winsorize_std.ptr()) steps.winsor = NativeSteps::Std;
    else if (fn == b.winsorize_mad.ptr()) steps.winsor = NativeSteps::Mad;
    else if (fn == b.winsorize_percentile.ptr()) steps.winsor = NativeSteps::Percentile;
    else if (fn == b.winsorize_none.ptr()) steps.winsor = NativeSteps::None;
    else return std::nullopt;
    if (normalization) {
        if (!bottleneck_sums()) return std::nullopt;
        steps.normalize = true;
        roads.push_back(kNormalize);
    }
    for (const char* needs_data : {"market", "industry_market", "style", "industry_style"})
        if (zv::equals(neutralization, needs_data)) return std::nullopt;
    roads.push_back(kNeutralize);
    steps.by_industry = zv::equals(neutralization, "industry");
    if (steps.by_industry) roads.push_back(kNeutralizeFit);
    if (!zv::guards::holds_all(guarded, roads)) return std::nullopt;
    return steps;
}

// Winsorize and normalize one date's values in place, as the built-in functions would on the
// Series (with their default parameters).
void preprocess_row(const NativeSteps& steps, std::vector<double>& v) {
    const std::size_t n = v.size();
    core::Bounds b{core::kNaN, core::kNaN};
    switch (steps.winsor) {
        case NativeSteps::Std: b = core::std_bounds(v.data(), n, 3.0); break;
        case NativeSteps::Mad: b = core::mad_bounds(v.data(), n, 3.0); break;
        case NativeSteps::Percentile: b = core::percentile_bounds(v.data(), n, 0.025, 0.975); break;
        case NativeSteps::None: break;
    }
    if (steps.winsor != NativeSteps::None) zv::kernels::clip(v.data(), v.data(), n, b.lower, b.upper);
    if (steps.normalize) core::zscore(v.data(), n);
}

}  // namespace zv::dorvish
