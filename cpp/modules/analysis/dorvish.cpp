// zelvanto.analysis.dorvish: the one-call factor analysis. `factor_analysis` samples the analysis
// dates, builds and filters each date's stock pool, preprocesses the cross-section and computes
// IC, factor return, quantile groups, turnover and IC decay; the chart functions draw or save the
// result tuple.
//
// Every module name (pd, np, korvane, winsorize, neutralize, the exception classes, the flag and
// the module's own helpers) is looked up at call time, as module-level Python code would, so a
// name rebound on the module takes effect at once. The per-date statistics run natively over
// arrays (kernels/analysis/); the caller's data source is asked date by date.
//
// This file holds the binding table and the module set-up; dorvish/*.cpp one concern each.
#include "dorvish/dorvish.hpp"

namespace zv::dorvish {

zv::ModuleState module_state;
zv::guards::Table guarded;
bool pandas_checked = false;

// The names the native roads of factor_analysis stand in for, one row each (bind/guards.hpp).
// Each row's own object is the one its defining module kept, or the library's own.
static void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    const char* const kSorvinel = "zelvanto.analysis.sorvinel";
    py::object sorvinel = py::module_::import(kSorvinel);
    py::object source = g::own(kSorvinel, "Sorvinel");
    py::object neutralize_module = py::module_::import("zelvanto.analysis.neutralize");
    BuiltIns& b = builtins_kept();
    guarded = {
        // the whole run's prices, ST and suspension flags and industries read from the store at once
        g::method(kStoreRoad, source, "get_close_price", g::own(kSorvinel, "Sorvinel.get_close_price")),
        g::method(kStoreRoad, source, "is_st_stock", g::own(kSorvinel, "Sorvinel.is_st_stock")),
        g::method(kStoreRoad, source, "is_suspended", g::own(kSorvinel, "Sorvinel.is_suspended")),
        g::method(kStoreRoad, source, "get_industry_tag", g::own(kSorvinel, "Sorvinel.get_industry_tag")),
        g::bound(kStoreRoad, sorvinel, "ensure_date_int", g::own("korvane.validators", "ensure_date_int")),
        g::imported(kStoreRoad, sorvinel, "pd", "pandas"),
        g::imported(kStoreRoad, sorvinel, "np", "numpy"),
        g::bound(kStoreRoad, m, "load_returns_v2", b.load_returns_v2),
        // the stock list read from the client's own frame of date texts
        g::imported(kStockList, m, "korvane", "korvane"),
        g::bound(kStockList, m.attr("korvane"), "all_instruments", g::own("korvane.api", "all_instruments")),
        // every IC computed natively
        g::bound(kIcFunction, m, "get_ic_func", b.get_ic_func),
        // the correlation the built-in get_ic_func hands out is scipy's
        g::imported(kScipyCorrelation, m, "stats", "scipy.stats"),
        g::library(kScipyCorrelation, "scipy.stats", "spearmanr", "scipy.stats._stats_py", "spearmanr"),
        g::library(kScipyCorrelation, "scipy.stats", "pearsonr", "scipy.stats._stats_py", "pearsonr"),
        // each date's preprocessing natively
        g::bound(kWinsorize, m, "winsorize", g::own("zelvanto.analysis.winsorize", "winsorize")),
        g::bound(kNormalize, m, "normalize", b.normalize),
        g::bound(kNeutralize, m, "neutralize", g::own("zelvanto.analysis.neutralize", "neutralize")),
        // and the least squares neutralize fits with, when it fits one
        g::imported(kNeutralizeFit, neutralize_module, "st", "statsmodels.api"),
        g::library(kNeutralizeFit, "statsmodels.api", "OLS", "statsmodels.regression.linear_model", "OLS"),
        // the run's IC summary on the vectors
        g::bound(kIcSummary, m, "ic_summary", b.ic_summary),
        // and the t-test, skewness and kurtosis it asks of the scipy.stats it imports itself
        g::library(kScipyStats, "scipy.stats", "ttest_1samp", "scipy.stats._stats_py", "ttest_1samp"),
        g::library(kScipyStats, "scipy.stats", "skew", "scipy.stats._stats_py", "skew"),
        g::library(kScipyStats, "scipy.stats", "kurtosis", "scipy.stats._stats_py", "kurtosis"),
        // each date's quantile groups cut natively, where the run calls pandas' qcut
        g::imported(kQuantileCut, m, "pd", "pandas"),
        g::library(kQuantileCut, "pandas", "qcut", "pandas.core.reshape.tile", "qcut"),
        // the opening line formatted only when the logger emits it
        g::imported(kLogging, m, "logging", "logging"),
        g::written(kLogging, b.logging_module, "info", "logging"),
    };
    zv::guards::expose_counts(m, guarded);
    // pandas' standard deviation sums as kernels/stats.hpp does only through bottleneck, which a
    // private flag of pandas tells: trusted only on the versions it was checked against
    py::tuple version = py::module_::import("pandas").attr("__version__").attr("split")(".");
    if (version.size() >= 2) {
        PyObject* major = PyLong_FromUnicodeObject(version[0].ptr(), 10);
        if (!major) PyErr_Clear();
        PyObject* minor = PyLong_FromUnicodeObject(version[1].ptr(), 10);
        if (!minor) PyErr_Clear();
        if (major && minor) {
            const long x = PyLong_AsLong(major), y = PyLong_AsLong(minor);
            pandas_checked = (x == 2 && y >= 2) || x == 3;
        }
        Py_XDECREF(major);
        Py_XDECREF(minor);
    }
}

bool bottleneck_sums() {
    if (!pandas_checked) return false;
    PyObject* nanops = PyDict_GetItemString(PyImport_GetModuleDict(), "pandas.core.nanops");
    if (!nanops) return false;
    PyObject* flag = PyObject_GetAttrString(nanops, "_USE_BOTTLENECK");
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const bool on = flag == Py_True;  // exactly the bool pandas keeps there
    Py_DECREF(flag);
    return on;
}

}  // namespace zv::dorvish

using namespace zv::dorvish;

ZV_MODULE(dorvish, m) {
    py::options options;
    options.disable_function_signatures();
    module_state.set(m);
    // The docstring pybind11 gives an extension module; this one has none.
    m.attr("__doc__") = None();

    // Imports.
    m.attr("random") = py::module_::import("random");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("defaultdict") = zv::import_from("collections", "defaultdict");
    m.attr("namedtuple") = zv::import_from("collections", "namedtuple");
    m.attr("stats") = zv::import_from("scipy", "stats");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("winsorize") = zv::import_from("zelvanto.analysis.winsorize", "winsorize");
    m.attr("neutralize") = zv::import_from("zelvanto.analysis.neutralize", "neutralize");
    {
        // the winsorizing rules the native preprocessing knows, as their module kept them
        const char* const kWinsorizeModule = "zelvanto.analysis.winsorize";
        BuiltIns& b = builtins_kept();
        b.logging_module = m.attr("logging");
        b.winsorize_module = py::module_::import(kWinsorizeModule);
        b.winsorize_std = zv::guards::own(kWinsorizeModule, "WINSORIZE_METHODS['std']");
        b.winsorize_mad = zv::guards::own(kWinsorizeModule, "WINSORIZE_METHODS['mad']");
        b.winsorize_percentile = zv::guards::own(kWinsorizeModule, "WINSORIZE_METHODS['percentile']");
        b.winsorize_none = zv::guards::own(kWinsorizeModule, "WINSORIZE_METHODS['none']");
    }
    m.attr("ZelvantoUserException") = zv::import_from("zelvanto.exception", "ZelvantoUserException");
    m.attr("InvalidArgument") = zv::import_from("zelvanto.exception", "InvalidArgument");

    // Notebook detection; the result type.
    zv::detect_notebook(m);
    py::list fields;
    for (const char* f : kFields) fields.append(f);
    py::object result_type = m.attr("namedtuple")("FactorVostrem", fields);
    result_type.attr("__module__") = m.attr("__name__");
    m.attr("FactorVostrem") = result_type;

    // Chart functions, attached to the result type.
    py::object draw = def(m, "draw_vostrem", {zv::arg("result"), zv::arg("mode", py::str("column")), zv::varkw("kwargs")},
                          draw_vostrem, std::string(kDrawDoc));
    py::object save = def(m, "save_analysis_figs",
                          {zv::arg("result"), zv::arg("mode", py::str("split")), zv::arg("to", py::str("factor_analysis")),
                           zv::arg("filetype", py::str("html")), zv::arg("silent", py::bool_(true)), zv::varkw("kwargs")},
                          save_analysis_figs, std::string(kSaveDoc));
    result_type.attr("draw") = draw;
    result_type.attr("show") = draw;
    result_type.attr("save_figs") = save;

    // Helpers.
    builtins_kept().normalize = def(m, "normalize", {zv::arg("data")}, normalize);
    builtins_kept().ic_summary = def(m, "ic_summary", {zv::arg("ic"), zv::arg("ic_p_value")}, ic_summary);
    def(m, "date2str", {zv::arg("d")}, date2str);
    def(m, "date2int", {zv::arg("d")}, date2int);
    def(m, "load_returns", {zv::arg("data_source"), zv::arg("order_book_ids"), zv::arg("start_date"),
                            zv::arg("end_date"), zv::arg("interval")}, load_returns);
    builtins_kept().load_returns_v2 = def(m, "load_returns_v2", {zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"), zv::arg("index"),
                               zv::arg("shift", py::int_(-1)), zv::arg("data_source", py::none())}, load_returns_v2);
    def(m, "_filter_inf_inplace", {zv::arg("df")}, filter_inf_inplace);
    py::module_ mod = m;
    builtins_kept().get_ic_func =
        def(m, "get_ic_func", {zv::arg("rank_ic", py::bool_(false)), zv::arg("ascending", py::bool_(false))},
            [mod](Args& a) { return get_ic_func(mod, a); });

    // ProgressBar; the rest.
    bind_progress_bar(m);
    def(m, "_parse_neutralization", {zv::arg("how")}, parse_neutralization);
    def(m, "adjust_index_by_frequency",
        {zv::annotated(zv::arg("index"), m.attr("pd").attr("DatetimeIndex")), zv::arg("interval", py::int_(1)),
         zv::arg("frequency", py::str("D"))}, adjust_index_by_frequency);
    def(m, "factor_analysis",
        {zv::arg("full_factor_value"), zv::arg("data_source"), zv::arg("interval"), zv::arg("frequency", py::str("D")),
         zv::arg("universe", py::none()), zv::arg("shift", py::int_(1)), zv::arg("start_date", py::none()),
         zv::arg("end_date", py::none()), zv::arg("rank_ic", py::bool_(true)), zv::arg("quantile", py::int_(5)),
         zv::arg("ascending", py::bool_(true)), zv::arg("winzorization", py::str("mad")),
         zv::arg("normalization", py::bool_(true)), zv::arg("neutralization", py::str("none")),
         zv::arg("include_st", py::bool_(false)), zv::arg("include_new", py::bool_(false)),
         zv::arg("update_class", py::none()), zv::arg("benchmark", py::none())},
        factor_analysis);

    declare_guarded(m);
}
