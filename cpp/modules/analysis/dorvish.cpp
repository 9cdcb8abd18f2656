// zelvanto.analysis.dorvish: the one-call factor analysis. `factor_analysis` samples the analysis
// dates, builds and filters each date's stock pool, preprocesses the cross-section and computes
// IC, factor return, quantile groups, turnover and IC decay; the chart functions draw or save the
// result tuple.
//
// Every module name (pd, np, korvane, winsorize, neutralize, the exception classes, the flag and
// the module's own helpers) is looked up at call time, as module-level Python code would, so a
// name rebound on the module takes effect at once. The per-date statistics run natively over
// arrays (kernels/analysis/); the caller's data source is asked date by date.
#include "bind/notebook.hpp"
#include "bind/toolkit.hpp"
#include "kernels/analysis/correlation.hpp"
#include "kernels/analysis/least_squares.hpp"
#include "kernels/analysis/portfolio.hpp"
#include "kernels/analysis/preprocess.hpp"
#include "kernels/analysis/quantile_cut.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/result_stats.hpp"
#include "kernels/stats.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using zv::Args;
namespace core = zv::kernels::analysis;

namespace {

zv::ModuleState module_state;
// The module's own get_ic_func: while the module global is still this object the run computes
// every IC natively; a rebound one is called as the caller's function.
PyObject* g_builtin_ic_func = nullptr;

zv::Expr G(const char* name) { return module_state.global(name); }
py::object None() { return py::none(); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void log_info(const py::object& msg) { G("logging").attr("info")(msg); }
void log_warning(const py::object& msg) { G("logging").attr("warning")(msg); }
void log_warning(const std::string& msg) { log_warning(py::str(msg)); }

// A slice with Python objects (None for an open end) as its bounds.
py::object slice(py::object start, py::object stop, py::object step = py::none()) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

[[noreturn]] void raise_with(const char* cls, const std::string& msg) { zv::raise(G(cls).obj(), msg); }

std::string day_text(const py::handle& date) { return date.attr("strftime")("%Y-%m-%d").cast<std::string>(); }

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The float64 values of a Series, array or list, missing values as NaN.
Vector float_values(const py::object& data) {
    py::object np = G("np");
    py::object values;
    if (py::hasattr(data, "to_numpy"))
        values = data.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    else
        values = np.attr("asarray")(data, py::arg("dtype") = "float64");
    Vector arr = Vector::ensure(values);
    if (!arr) throw py::error_already_set();
    return arr;
}

using zv::def;

// ---------------------------------------------------------------------------------------------
// Texts

constexpr const char* kDrawDoc =
    "\n"
    "    绘制因子检验结果\n"
    "\n"
    "    @params mode: 绘制方式，支持 column（默认）, grid, split\n"
    "    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效\n"
    "\n"
    "    Example\n"
    "    ----\n"
    "    >>> # 显示每个图像为独立文件\n"
    "    >>> result.show(mode='split')\n"
    "    >>> # 显示一个按列分布的html图像\n"
    "    >>> result.show(mode='column', sizing_mode='stretch_both')\n"
    "    >>> # 显示一个按2列的栅格分布的html图像\n"
    "    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')\n"
    "    ";

constexpr const char* kSaveDoc =
    "\n"
    "    保存因子检验结果\n"
    "\n"
    "    @params mode: 绘制方式，支持 split（默认）, grid, column\n"
    "    @params to: 图片文件名称，默认 factor_analysis，如果mode=split，filename将作为独立图片文件的前缀\n"
    "    @params filetype: 保存的文件类型，默认html，目前仅支持html\n"
    "    @params silent: 仅保存，不打开, 默认True\n"
    "    @params kwargs: bokeh layout 参数，仅 mode=column/grid 生效\n"
    "\n"
    "    Example\n"
    "    ----\n"
    "    >>> # 输出每个图像为独立文件\n"
    "    >>> result.save_figs(mode='split', to='result.html', silent=True)\n"
    "    >>> # 输出图像为一个html文件，按列分布，并使用浏览器打开\n"
    "    >>> result.save_figs(mode='column', to='result.html', silent=False, sizing_mode='stretch_both')\n"
    "    >>> # 输出图像为一个html文件，按2列的栅格分布\n"
    "    >>> result.save_figs(mode='grid', to='/tmp/result.html', ncols=2, sizing_mode='stretch_both')\n"
    "    ";

constexpr const char* kOpening =
    "Begin factor analysis: \n"
    "factor: {full_factor_value}\n"
    "interval: {interval}\n"
    "frequency={frequency}\n"
    "pool: {universe}\n"
    "start_date: {start_date}, \n"
    "end_data: {end_date}\n"
    "rank_ic: {rank_ic}\n"
    "quantile: {quantile}, \n"
    "ascending: {ascending}\n"
    "winzorization: {winzorization}, \n"
    "normalization: {normalization}\n"
    "neutralization: {neutralization}, \n"
    "include_st: {include_st}\n"
    "include_new: {include_new}";

constexpr const char* kFields[] = {"ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
                                   "quantile_turnover", "ic_industry_distribute", "benchmark_return",
                                   "total_return", "max_drawdown", "volatility"};

// ---------------------------------------------------------------------------------------------
// Charts

void check_mode(const py::object& mode) {
    if (!(zv::equals(mode, "split") || zv::equals(mode, "column") || zv::equals(mode, "grid")))
        raise_with("InvalidArgument", zv::format("Invalid mode {}, support [split/column/grid] only.", mode));
}

// The five charts in their fixed order. A benchmark without any value has no line to draw.
std::vector<std::pair<const char*, py::object>> build_figures(const py::object& result) {
    py::module_ plot = py::module_::import("zelvanto.analysis.plot");
    py::object benchmark = result.attr("benchmark_return");
    py::object qfr = result.attr("quantile_factor_returns");
    if (!benchmark.is_none() && !zv::truthy(G("pd").attr("Series")(benchmark).attr("notna")().attr("any")()))
        benchmark = None();
    std::vector<std::pair<const char*, py::object>> figs;
    figs.emplace_back("_ic", plot.attr("ic_series")(result.attr("ic")));
    figs.emplace_back("_ic_decay", plot.attr("ic_decay")(result.attr("ic_decay")));
    figs.emplace_back("_ic_industry_distribute",
                      plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"), "IC 行业分布"));
    figs.emplace_back("_quantile_factor_returns", plot.attr("quantile_factor_returns")(qfr, benchmark));
    figs.emplace_back("_quantile_turnover", plot.attr("quantile_turnover")(result.attr("quantile_turnover")));
    return figs;
}

py::dict layout_options(const py::object& kwargs) {
    py::dict layout;
    layout["sizing_mode"] = "stretch_both";
    layout.attr("update")(kwargs);
    return layout;
}

py::list figure_list(const std::vector<std::pair<const char*, py::object>>& figs) {
    py::list out;
    for (auto& f : figs) out.append(f.second);
    return out;
}

py::object draw_vostrem(Args& a) {
    py::object result = a[0], mode = a[1], kwargs = a[2];
    check_mode(mode);
    py::object output_notebook = zv::import_from("bokeh.io", "output_notebook");
    py::object reset_output = zv::import_from("bokeh.io", "reset_output");
    py::object show = zv::import_from("bokeh.plotting", "show");
    py::object gridplot = zv::import_from("bokeh.layouts", "gridplot");
    py::object column = zv::import_from("bokeh.layouts", "column");
    reset_output();
    if (zv::truthy(G("USE_JUPYTER_NOTEBOOK").obj())) output_notebook();
    py::dict layout = layout_options(kwargs);
    auto figs = build_figures(result);
    if (zv::equals(mode, "split")) {
        for (auto& f : figs) show(f.second);
    } else if (zv::equals(mode, "column")) {
        show(column(figure_list(figs), **layout));
    } else {
        if (!layout.contains("ncols")) layout["ncols"] = 2;
        show(gridplot(figure_list(figs), **layout));
    }
    return None();
}

py::object save_analysis_figs(Args& a) {
    py::object result = a[0], mode = a[1], to = a[2], filetype = a[3], silent = a[4], kwargs = a[5];
    check_mode(mode);
    if (!zv::equals(filetype, "html"))
        raise_with("InvalidArgument", zv::format("Invalid filetype {}, support [html] only.", filetype));
    py::object re = py::module_::import("re");
    py::object output_file = zv::import_from("bokeh.io", "output_file");
    py::object reset_output = zv::import_from("bokeh.io", "reset_output");
    py::object show = zv::import_from("bokeh.plotting", "show");
    py::object gridplot = zv::import_from("bokeh.layouts", "gridplot");
    py::object column = zv::import_from("bokeh.layouts", "column");
    reset_output();
    py::dict layout = layout_options(kwargs);
    py::object browser = zv::truthy(silent) ? py::object(py::str("none")) : None();
    py::object suffix = zv::Expr(py::str(".")) + zv::Expr(filetype);
    py::object stem = re.attr("sub")(py::str("\\.{}$").attr("format")(filetype), "", to);
    auto save = [&](const py::object& figure, const py::object& filename) {
        output_file((zv::Expr(filename) + zv::Expr(suffix)).obj());
        show(figure, py::arg("browser") = browser);
    };
    auto figs = build_figures(result);
    if (zv::equals(mode, "split")) {
        for (auto& f : figs) save(f.second, (zv::Expr(stem) + zv::Expr(py::str(f.first))).obj());
    } else if (zv::equals(mode, "column")) {
        save(column(figure_list(figs), **layout), stem);
    } else {
        if (!layout.contains("ncols")) layout["ncols"] = 2;
        save(gridplot(figure_list(figs), **layout), stem);
    }
    return None();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

// Numeric values all equal (at least two present): the sample deviation of such values is rounding
// noise rather than zero, so they are told apart exactly instead.
bool constant_numbers(const py::object& data) {
    if (!py::hasattr(data, "dtype")) return false;
    py::object kind = data.attr("dtype").attr("kind");
    if (!PyUnicode_Check(kind.ptr())) return false;
    const std::string k = kind.cast<std::string>();
    if (k != "b" && k != "i" && k != "u" && k != "f") return false;
    Vector v = float_values(data);
    return v.ndim() == 1 && zv::kernels::constant_values(v.data(), static_cast<std::size_t>(v.shape(0)));
}

// z-score; equal values (a zero deviation) leave every present value at 0 and missing values missing.
py::object normalize(Args& a) {
    zv::Expr data = a[0];
    if (constant_numbers(a[0])) return data.attr("where")(data.attr("isna")(), 0.0).obj();
    zv::Expr s = data.attr("std")();
    if (zv::truthy((s != zv::Expr(0)).obj())) return ((data - data.attr("mean")()) / s).obj();
    return data.attr("where")(data.attr("isna")(), 0.0).obj();
}

py::object ic_summary(Args& a) {
    py::object stats = py::module_::import("scipy.stats");
    py::object np = G("np");
    zv::Expr ic = a[0], p = a[1];
    py::tuple t = py::tuple(stats.attr("ttest_1samp")(ic.obj(), 0));
    if (t.size() != 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    auto count = [&](const zv::Expr& mask) { return zv::Expr(np.attr("sum")(mask.obj())); };
    auto as_float = [](const zv::Expr& v) { return builtin("float")(v.obj()); };
    auto as_int = [](const zv::Expr& v) { return builtin("int")(v.obj()); };
    zv::Expr sig = p < zv::Expr(0.01);
    zv::Expr n_ic(py::int_(py::len(ic.obj()))), n_p(py::int_(py::len(p.obj())));
    py::dict out;
    out["mean"] = as_float(ic.attr("mean")());
    out["std"] = as_float(ic.attr("std")());
    out["positive"] = as_int(count(ic >= zv::Expr(0)));
    out["negative"] = as_int(count(ic < zv::Expr(0)));
    out["significance"] = as_float(count(sig) / n_p);
    out["sig_positive"] = as_float(count((ic > zv::Expr(0)) & sig) / n_ic);
    out["sig_negative"] = as_float(count((ic < zv::Expr(0)) & sig) / n_ic);
    out["t_stat"] = as_float(zv::Expr(t[0]));
    out["p_value"] = as_float(zv::Expr(t[1]));
    out["skew"] = as_float(stats.attr("skew")(ic.obj()));
    out["kurtosis"] = as_float(stats.attr("kurtosis")(ic.obj()));
    out["ir"] = as_float(ic.attr("mean")() / ic.attr("std")());
    return out;
}

bool is_date(const py::handle& d) {
    py::object dt = G("datetime");
    py::tuple types = py::make_tuple(dt.attr("date"), dt.attr("datetime"));
    int r = PyObject_IsInstance(d.ptr(), types.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

py::object date2str(Args& a) {
    if (!is_date(a[0])) return a[0];
    return a[0].attr("strftime")("%Y-%m-%d");
}

py::object date2int_of(const py::object& d) {
    if (!is_date(d)) return d;
    zv::Expr e = d;
    return (e.attr("year") * zv::Expr(10000) + e.attr("month") * zv::Expr(100) + e.attr("day")).obj();
}

py::object date2int(Args& a) { return date2int_of(a[0]); }

// Prices stop before `end_date`, or there are none at all.
bool ends_before(const py::object& frame, const py::object& end_date) {
    py::object index = frame.attr("index");
    if (py::len(index) == 0) return true;
    return zv::truthy((zv::Expr(index[py::int_(-1)]) < zv::Expr(G("pd").attr("to_datetime")(end_date))).obj());
}

py::object load_returns(Args& a) {
    py::object rates = a[0].attr("get_price_change_rate")(a[1], a[2], a[3]);
    if (ends_before(rates, a[3])) raise_with("ZelvantoUserException", zv::format("daily return @ {} is missing!", a[3]));
    zv::Expr growth = (zv::Expr(rates.attr("fillna")(0)) + zv::Expr(1)).attr("cumprod")();
    py::object sampled = growth.attr("iloc").obj()[slice(py::none(), py::none(), a[4])];
    return sampled.attr("pct_change")().attr("shift")(-1);
}

py::object load_returns_v2(Args& a) {
    py::object ids = a[0], start = a[1], end = a[2], index = a[3], shift = a[4], source = a[5];
    if (py::isinstance<py::str>(ids)) {
        py::list one;
        one.append(ids);
        ids = one;
    }
    // Without a data source, the built-in one.
    if (source.is_none()) source = py::module_::import("zelvanto.analysis.sorvinel").attr("Sorvinel")();
    py::object close = source.attr("get_close_price")(ids, start, end);
    // Each column's last known price carries over a missing one, then the change from row to row.
    zv::Expr filled = close.attr("reindex")(index).attr("ffill")();
    zv::Expr returns = filled / zv::Expr(filled.attr("shift")(1)) - zv::Expr(1);
    if (ends_before(close, end)) raise_with("ZelvantoUserException", zv::format("daily return @ {} is missing!", end));
    return returns.attr("shift")(shift, py::arg("fill_value") = 0).obj();
}

py::object filter_inf_inplace(Args& a) {
    py::object df = a[0];
    py::object np = G("np");
    py::object masked = np.attr("ma").attr("masked_invalid")(df.attr("values"));
    py::object lo = masked.attr("min")(), hi = masked.attr("max")();
    if (lo.is(np.attr("ma").attr("masked"))) {
        // No finite value to stand in for an infinity: it becomes missing.
        py::list infs;
        infs.append(np.attr("inf"));
        infs.append(-zv::Expr(np.attr("inf")));
        df.attr("replace")(infs, np.attr("nan"), py::arg("inplace") = true);
        return None();
    }
    df.attr("replace")(np.attr("inf"), hi, py::arg("inplace") = true);
    df.attr("replace")((-zv::Expr(np.attr("inf"))).obj(), lo, py::arg("inplace") = true);
    return None();
}

// The correlation of factor values and returns over the pairs where both are present.
py::tuple correlation_pair(const py::object& fs, const py::object& rs, bool rank, double op) {
    Vector f = float_values(fs), r = float_values(rs);
    if (f.ndim() != 1 || r.ndim() != 1) zv::raise(PyExc_ValueError, "expected one-dimensional values");
    if (f.shape(0) != r.shape(0)) zv::raise(PyExc_ValueError, "factor values and returns differ in length");
    core::PairScratch scratch;
    core::Corr c = core::paired_correlation(f.data(), r.data(), static_cast<std::size_t>(f.shape(0)), rank,
                                                   op, scratch);
    return py::make_tuple(py::float_(c.coef), py::float_(c.pvalue));
}

py::object get_ic_func(py::module_ m, Args& a) {
    const bool rank = zv::truthy(a[0]);
    const double op = rank && zv::truthy(a[1]) ? -1.0 : 1.0;
    return def(m, "wrapper", {zv::arg("fs"), zv::arg("rs")},
               [rank, op](Args& b) { return py::object(correlation_pair(b[0], b[1], rank, op)); }, std::nullopt,
               "get_ic_func.<locals>.wrapper", false);
}

py::object parse_neutralization(Args& a) {
    py::object how = a[0], method = how, argument = None();
    if (py::isinstance<py::tuple>(how)) {
        py::tuple t = how;
        if (t.size() != 2)
            zv::raise(PyExc_ValueError, t.size() < 2
                                            ? "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")"
                                            : "too many values to unpack (expected 2)");
        method = t[0];
        argument = t[1];
    }
    if (!(zv::equals(method, "style") || zv::equals(method, "industry_style")) && !argument.is_none())
        zv::raise(PyExc_ValueError, "invalid neutralization method");
    return py::make_tuple(method, argument);
}

// ---------------------------------------------------------------------------------------------
// Date sampling

py::object adjust_index_by_frequency(Args& a) {
    py::object index = a[0], interval = a[1], frequency = a[2];
    py::object pd = G("pd");
    if (zv::equals(frequency, "D")) {
        if (zv::truthy((zv::Expr(interval) < zv::Expr(1)).obj()))
            raise_with("InvalidArgument", zv::format("expect interval >= 1 for D frequency, got {}.", interval));
        return index[slice(py::none(), py::none(), interval)];
    }
    py::dict bounds;
    bounds["W"] = 5;
    bounds["M"] = 22;
    py::object mx = bounds.attr("get")(frequency);
    zv::Expr magnitude = abs(zv::Expr(interval));
    if (!zv::truthy((zv::Expr(1) <= magnitude).obj()) || !zv::truthy((magnitude <= zv::Expr(mx)).obj())) {
        py::dict kw;
        kw["mx"] = mx;
        kw["freq"] = frequency;
        raise_with("InvalidArgument",
                   py::str("expect 1 <= abs(interval) <= {mx} for {freq} frequency.").attr("format")(**kw)
                       .cast<std::string>());
    }
    py::object index_end = index[py::int_(-1)];
    const bool backwards = zv::truthy((zv::Expr(interval) < zv::Expr(0)).obj());
    if (backwards) {
        // The last period is completed from the calendar, so "k-th from last" counts from its true end.
        py::object period = index_end.attr("to_period")(frequency);
        py::object tds = G("korvane").attr("get_trading_dates")(period.attr("start_time"), period.attr("end_time"));
        index = index.attr("append")(pd.attr("to_datetime")(tds)).attr("unique")();
    }
    if (!PyIndex_Check(interval.ptr()))
        zv::raise(PyExc_TypeError, zv::format("interval must be an integer, got {!r}", interval));
    const long long k = py::int_(interval).cast<long long>();
    const long long need = k < 0 ? -k : k;
    const long long pos = k > 0 ? k - 1 : k;

    // Group the dates by period (ascending), keeping their order in the index within a period.
    auto ordinals = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        index.attr("to_period")(frequency).attr("asi8"));
    if (!ordinals) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(ordinals.shape(0));
    const std::int64_t* ord = ordinals.data();
    std::map<std::int64_t, std::vector<std::int64_t>> periods;
    for (std::size_t i = 0; i < n; ++i) periods[ord[i]].push_back(static_cast<std::int64_t>(i));
    std::vector<std::int64_t> picked;
    for (auto& [key, dates] : periods) {
        const auto size = static_cast<long long>(dates.size());
        if (size < need) continue;
        picked.push_back(dates[static_cast<std::size_t>(pos >= 0 ? pos : size + pos)]);
    }
    if (picked.empty()) return None();
    py::array_t<std::int64_t> take(static_cast<py::ssize_t>(picked.size()), picked.data());
    py::object valid = index.attr("take")(take);
    if (zv::truthy((zv::Expr(valid[py::int_(-1)]) > zv::Expr(index_end)).obj()))
        valid = valid[slice(py::none(), py::int_(-1))];
    return pd.attr("to_datetime")(valid.attr("values"));
}

// ---------------------------------------------------------------------------------------------
// factor_analysis

// Native state of one run: ids mapped to integers once, the forward returns as a column-major
// matrix, the accumulators as vectors.
struct Run {
    // forward returns: rows are the analysis dates, columns the instruments of `returns`
    std::vector<double> R;
    std::size_t D = 0, C = 0;
    py::dict return_column;  // order_book_id -> column of R
    py::dict stock_code;     // order_book_id -> integer id for group membership

    // instrument status table
    py::list table_ids;
    std::vector<std::int64_t> listed_ns, delisted_int;
    std::vector<std::uint8_t> living;
    py::dict table_row;  // order_book_id -> row (first occurrence)

    // per analysed date
    std::vector<std::size_t> analysed;  // positions among the analysis dates
    std::vector<double> ic, ic_p, total;
    std::vector<std::vector<double>> qmean;          // per analysed date, per group
    std::vector<std::vector<std::uint8_t>> qhas;     // group had members
    std::vector<std::vector<double>> qturn;          // per analysed date after the first
    std::vector<std::vector<double>> decay;          // lag -> ICs (index 0 unused)
    std::vector<std::vector<double>> decay_f;        // per analysed date: its factor values
    std::vector<std::vector<std::int64_t>> decay_col;  // and their columns in R
    std::vector<std::vector<std::int64_t>> last_members;
    bool has_last = false;

    py::list industry_labels;  // in order first met
    py::dict industry_code;
    std::vector<std::vector<double>> industry_f, industry_r;
};

std::int64_t code_of(py::dict& table, const py::handle& key) {
    PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (hit) return PyLong_AsLongLong(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    auto code = static_cast<std::int64_t>(PyDict_Size(table.ptr()));
    table[key] = py::int_(code);
    return code;
}

std::int64_t lookup(const py::dict& table, const py::handle& key) {
    PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (hit) return PyLong_AsLongLong(hit);
    if (PyErr_Occurred()) {
        // an unhashable id is simply not in the table
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return -1;
}

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

std::int64_t ns_of(const py::object& date) {
    return G("pd").attr("Timestamp")(date).attr("as_unit")("ns").attr("value").obj().cast<std::int64_t>();
}

void build_status_table(Run& run) {
    py::object pd = G("pd");
    zv::Expr instruments = G("korvane").attr("all_instruments")("CS");
    instruments = py::object(instruments.obj()[(zv::Expr(instruments.obj()["listed_date"]) != zv::Expr(py::str("2999-12-31"))).obj()]);
    instruments = instruments.attr("copy")();
    instruments.obj()["listed_date"] = instruments.obj()["listed_date"].attr("astype")("datetime64[ns]");
    py::list delisted;
    for (py::handle v : instruments.obj()["de_listed_date"]) delisted.append(builtin("int")(v.attr("replace")("-", "")));
    instruments.obj()["de_listed_date_int"] = delisted;
    instruments.obj()["is_living"] = (zv::Expr(instruments.obj()["de_listed_date"]) == zv::Expr(py::str("0000-00-00"))).obj();
    py::object table = instruments.attr("set_index")("order_book_id", py::arg("drop") = false).obj();

    run.table_ids = table["order_book_id"].attr("tolist")();
    auto listed = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        table["listed_date"].attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
    if (!listed) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(listed.shape(0));
    run.listed_ns.assign(listed.data(), listed.data() + n);
    run.delisted_int.resize(n);
    run.living.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        run.delisted_int[i] = py::reinterpret_borrow<py::object>(delisted[i]).cast<std::int64_t>();
    }
    auto living = table["is_living"].attr("to_numpy")(py::arg("dtype") = "bool");
    auto lv = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(living);
    for (std::size_t i = 0; i < n; ++i) run.living[i] = lv.data()[i];
    for (std::size_t i = 0; i < n; ++i) {
        py::handle id = run.table_ids[i];
        if (!run.table_row.contains(id)) run.table_row[id] = py::int_(i);
    }
}

// Identifiers kept where `mask` is false, as the data source answered for `stocks`. The mask
// must be a boolean array of the list's length; anything else fails as numpy's negation and
// boolean indexing would.
py::list drop_flagged(const py::list& stocks, const py::object& mask) {
    py::object np = G("np");
    py::array arr = py::isinstance<py::array>(mask) ? py::array::ensure(mask) : py::array();
    const bool boolean = arr && arr.dtype().kind() == 'b' && arr.ndim() == 1;
    if (!boolean || arr.shape(0) != static_cast<py::ssize_t>(py::len(stocks))) {
        py::object keep = py::reinterpret_steal<py::object>([&] {
            PyObject* r = PyNumber_Invert(mask.ptr());
            if (!r) throw py::error_already_set();
            return r;
        }());
        return np.attr("array")(stocks)[keep].attr("tolist")();
    }
    auto flags = py::array_t<bool, py::array::forcecast>::ensure(arr);
    auto f = flags.unchecked<1>();
    py::list kept;
    for (py::ssize_t i = 0; i < f.shape(0); ++i)
        if (!f(i)) kept.append(stocks[static_cast<std::size_t>(i)]);
    return kept;
}

struct Options {
    bool rank, negate_weights, ascending;
    double op;
    long long quantile;
    std::size_t groups;
    py::object ic_func;  // None: the native correlation; else the correlation function of the run
};

// The first two items of a correlation function's pair, unpacked as `coef, p = ic_func(...)`.
core::Corr call_ic_func(const py::object& ic_func, const py::object& fs, const py::object& rs) {
    py::tuple pair = builtin("tuple")(ic_func(fs, rs));
    if (pair.size() != 2)
        zv::raise(PyExc_ValueError, pair.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                          std::to_string(pair.size()) + ")"
                                                    : "too many values to unpack (expected 2)");
    core::Corr c;
    c.coef = py::float_(pair[0]).cast<double>();
    c.pvalue = py::float_(pair[1]).cast<double>();
    return c;
}

py::object float_array(const double* v, std::size_t n) {
    py::array_t<double> arr(static_cast<py::ssize_t>(n));
    std::copy(v, v + n, arr.mutable_data());
    return arr;
}

// A missing label as pandas counts one: None, a float NaN, pd.NA or NaT.
bool is_missing(const py::handle& v) {
    if (PyUnicode_Check(v.ptr())) return false;  // the usual case: a name
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    py::object pd = G("pd");
    return v.is(pd.attr("NA")) || v.is(pd.attr("NaT"));
}

// One date's cross-section after its filters and preprocessing: factor values, each stock's
// column of the forward returns (-1: none), its id code (for turnover) and industry label
// (null: none).
struct DaySample {
    std::vector<double> f;
    std::vector<std::int64_t> col, id;
    std::vector<PyObject*> tag;  // borrowed from objects the caller keeps alive
    py::object series;           // the preprocessed Series, for a caller's correlation function
};

// The sample of a date from the preprocessed Series, its labels and the date's tags by label
// (as a reindex of the tags to the Series' labels would align them).
DaySample sample_from_series(Run& run, const py::object& f_s, const py::dict& tag_of, const py::list& stocks,
                             const py::object& pool_index) {
    Vector fv = float_values(f_s);
    const auto n = static_cast<std::size_t>(fv.shape(0));
    // the labels of f_s: the pool itself unless the neutralisation relabelled it
    py::object f_index = f_s.attr("index");
    py::list labels = (f_index.is(pool_index) || zv::truthy(f_index.attr("equals")(pool_index)))
                          ? stocks
                          : py::list(f_index.attr("tolist")());
    if (static_cast<std::size_t>(py::len(labels)) != n) zv::raise(PyExc_ValueError, "factor values and labels differ");
    DaySample d;
    d.series = f_s;
    d.f.assign(fv.data(), fv.data() + n);
    d.col.resize(n);
    d.id.resize(n);
    d.tag.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        d.col[i] = lookup(run.return_column, labels[i]);
        d.id[i] = code_of(run.stock_code, labels[i]);
        PyObject* hit = PyDict_GetItemWithError(tag_of.ptr(), labels[i].ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        d.tag[i] = hit && !is_missing(hit) ? hit : nullptr;
    }
    return d;
}

// Statistics of one date. Returns false (with the warning logged) when the date is too thin to
// analyse; `cut_failed` tells which way.
bool analyse_date(Run& run, const Options& o, std::size_t index, const py::object& date, DaySample& d,
                  bool& cut_failed) {
    const std::size_t n = d.f.size();
    const double* f = d.f.data();
    std::vector<double> r(n, core::kNaN);
    for (std::size_t i = 0; i < n; ++i)
        if (d.col[i] >= 0) r[i] = run.R[static_cast<std::size_t>(d.col[i]) * run.D + index];

    // Thin dates: no quantile cut, or fewer than two pairs to correlate.
    std::vector<int> group;
    core::FirstRankScratch cut;
    if (!core::first_rank_groups(f, n, o.quantile, o.ascending, group, cut)) {
        cut_failed = true;
        log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), o.quantile));
        return false;
    }
    if (core::count_pairs(f, r.data(), n) < 2) {
        log_warning(py::str(day_text(date) + "有效样本不足"));
        return false;
    }

    // Factor return and IC.
    run.total.push_back(core::factor_return(f, r.data(), n, o.negate_weights));
    core::Corr c;
    if (o.ic_func.is_none()) {
        core::PairScratch pairs;
        c = core::paired_correlation(f, r.data(), n, o.rank, o.op, pairs);
    } else {
        py::object pd = G("pd");
        py::object r_s = pd.attr("Series")(float_array(r.data(), n), py::arg("index") = d.series.attr("index"));
        c = call_ic_func(o.ic_func, d.series, r_s);
    }
    run.ic.push_back(c.coef);
    run.ic_p.push_back(c.pvalue);

    // Industry samples: the date's industries in sorted order, each stock in the order of f.
    py::set present;
    for (std::size_t i = 0; i < n; ++i)
        if (d.tag[i]) present.add(py::handle(d.tag[i]));
    py::list ordered = builtin("sorted")(present);
    for (py::handle label : ordered) {
        const std::int64_t before = static_cast<std::int64_t>(PyDict_Size(run.industry_code.ptr()));
        const std::int64_t code = code_of(run.industry_code, label);
        if (code == before) {
            run.industry_labels.append(label);
            run.industry_f.emplace_back();
            run.industry_r.emplace_back();
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!d.tag[i]) continue;
        const std::int64_t code = lookup(run.industry_code, py::handle(d.tag[i]));
        run.industry_f[code].push_back(f[i]);
        run.industry_r[code].push_back(r[i]);
    }

    // Quantile groups: mean return, members, turnover against the last analysed date.
    std::vector<double> means;
    std::vector<std::uint8_t> has;
    core::group_means(group, r.data(), o.groups, means, has);
    std::vector<std::vector<std::int64_t>> members(o.groups);
    for (std::size_t i = 0; i < n; ++i)
        if (group[i] >= 0) members[group[i]].push_back(d.id[i]);
    for (auto& m : members) std::sort(m.begin(), m.end());
    if (run.has_last) {
        std::vector<double> turn(o.groups, core::kNaN);
        for (std::size_t g = 0; g < o.groups; ++g) {
            const std::vector<std::int64_t>* before = g < run.last_members.size() ? &run.last_members[g] : nullptr;
            if (before && before->empty()) before = nullptr;
            turn[g] = core::turnover(members[g], before);
        }
        run.qturn.push_back(std::move(turn));
    }
    run.last_members = std::move(members);
    run.has_last = true;
    run.qmean.push_back(std::move(means));
    run.qhas.push_back(std::move(has));

    // IC decay: computed for every date at once after the loop (decay_all).
    run.decay_f.push_back(std::move(d.f));
    run.decay_col.push_back(std::move(d.col));
    run.analysed.push_back(index);
    return true;
}

// IC of each analysed date's factor values against returns compounded over 2 .. 20 holding
// periods (lags 1 .. 19), dates spread over threads; lag lists keep the date order.
void decay_all(Run& run, const Options& o) {
    const std::size_t dates = run.analysed.size();
    std::vector<std::vector<double>> per_date(dates);
    if (!o.ic_func.is_none()) {
        // the caller's correlation function, date by date on this thread
        std::vector<double> compounded;
        for (std::size_t j = 0; j < dates; ++j) {
            const std::size_t index = run.analysed[j];
            const auto& f = run.decay_f[j];
            const std::size_t n = f.size();
            const std::size_t lags = std::min<std::size_t>(run.D - index, 20);
            core::compound_returns(run.R.data(), run.D, run.decay_col[j].data(), n, index, lags, compounded);
            py::object fs = float_array(f.data(), n);
            for (std::size_t i = 1; i < lags; ++i)
                per_date[j].push_back(call_ic_func(o.ic_func, fs, float_array(compounded.data() + i * n, n)).coef);
        }
    } else {
        py::gil_scoped_release nogil;
        zv::kernels::parallel_rows(dates, 20 * std::max<std::size_t>(run.C, 1), [&](std::size_t b, std::size_t e) {
            core::PairScratch pairs;
            std::vector<double> compounded;
            for (std::size_t j = b; j < e; ++j) {
                const std::size_t index = run.analysed[j];
                const auto& f = run.decay_f[j];
                const std::size_t n = f.size();
                const std::size_t lags = std::min<std::size_t>(run.D - index, 20);
                core::compound_returns(run.R.data(), run.D, run.decay_col[j].data(), n, index, lags, compounded);
                pairs.ranked_for = nullptr;
                for (std::size_t i = 1; i < lags; ++i)
                    per_date[j].push_back(
                        core::paired_correlation(f.data(), compounded.data() + i * n, n, o.rank, o.op, pairs).coef);
            }
        });
    }
    for (std::size_t j = 0; j < dates; ++j) {
        if (run.decay.size() < per_date[j].size() + 1) run.decay.resize(per_date[j].size() + 1);
        for (std::size_t i = 0; i < per_date[j].size(); ++i) run.decay[i + 1].push_back(per_date[j][i]);
    }
}

py::object float_series(const std::vector<double>& values, const py::object& index, py::object name = None()) {
    py::array_t<double> arr(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), arr.mutable_data());
    return G("pd").attr("Series")(arr, py::arg("index") = index, py::arg("name") = name);
}

// A groups-by-dates frame: `cells[k][g]` on column k, rows the groups that occur in any column.
py::object group_frame(const std::vector<std::vector<double>>& cells, const std::vector<std::uint8_t>& occurs,
                       const py::object& columns, std::size_t groups) {
    py::list rows;
    std::vector<std::size_t> kept;
    for (std::size_t g = 0; g < groups; ++g)
        if (occurs[g]) {
            rows.append(py::str("q{}").attr("format")(g));
            kept.push_back(g);
        }
    const std::size_t ncol = cells.size();
    py::array_t<double> arr({static_cast<py::ssize_t>(kept.size()), static_cast<py::ssize_t>(ncol)});
    auto w = arr.mutable_unchecked<2>();
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t k = 0; k < ncol; ++k) w(i, k) = cells[k][kept[i]];
    return G("pd").attr("DataFrame")(arr, py::arg("index") = G("pd").attr("Index")(rows),
                                     py::arg("columns") = columns);
}

// The built-in objects behind the names factor_analysis looks up, kept from the module's
// set-up: a native shortcut runs only while the name still refers to its built-in object.
struct BuiltIns {
    py::object load_returns_v2, winsorize, normalize, neutralize, logging_module, logging_info;
    py::object winsorize_module, winsorize_std, winsorize_mad, winsorize_percentile, winsorize_none;
};
BuiltIns& builtins_kept() {
    static auto* b = new BuiltIns();  // never destroyed: it outlives the interpreter's teardown
    return *b;
}

// Data of the whole run read at once from the package's own store, as arrays: forward returns
// on the analysis dates from the closes on those dates only; ST, suspension and industry per
// analysis date (rows) and status-table stock (columns).
struct StoreSpan {
    py::object spans;  // korvane._spans
    std::vector<std::uint8_t> st, halted;
    std::vector<std::int64_t> industry;
    py::list industry_names;
    std::size_t stocks = 0;
};

// Whether the run may read its data from the store at once: the data source is exactly the
// package's Sorvinel, talking to the package's own client, and the returns loader is the
// built-in one. A subclass or a user's own source is asked date by date, as it expects.
std::optional<StoreSpan> own_store(const py::object& source) {
    py::object sorvinel = py::module_::import("zelvanto.analysis.sorvinel");
    if (!Py_TYPE(source.ptr()) || !py::handle(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr()))).is(sorvinel.attr("Sorvinel")))
        return std::nullopt;
    if (!G("load_returns_v2").obj().is(builtins_kept().load_returns_v2)) return std::nullopt;
    StoreSpan span;
    span.spans = py::module_::import("korvane._spans");
    if (!zv::truthy(span.spans.attr("in_force")(zv::global(sorvinel, "korvane").obj()))) return std::nullopt;
    return span;
}

// How the date's cross-section is preprocessed natively, when every looked-up name is still
// the built-in: the winsorizing rule, the z-score, the neutralisation (none or by industry).
struct NativeSteps {
    enum Winsor { None, Std, Mad, Percentile } winsor = None;
    bool normalize = false, by_industry = false;
};

std::optional<NativeSteps> native_steps(const py::object& how, bool normalization, const py::object& neutralization,
                                       const py::object& ic_func) {
    BuiltIns& b = builtins_kept();
    NativeSteps steps;
    if (!ic_func.is_none()) return std::nullopt;  // the caller's function gets the Series the functions make
    if (!G("winsorize").obj().is(b.winsorize)) return std::nullopt;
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
        if (!G("normalize").obj().is(b.normalize)) return std::nullopt;
        // the dataframe library's standard deviation sums as kernels/stats.hpp does only through bottleneck
        py::object nanops = py::module_::import("pandas.core.nanops");
        if (!zv::truthy(py::getattr(nanops, "_USE_BOTTLENECK", py::bool_(false)))) return std::nullopt;
        steps.normalize = true;
    }
    if (!G("neutralize").obj().is(b.neutralize)) return std::nullopt;
    for (const char* needs_data : {"market", "industry_market", "style", "industry_style"})
        if (zv::equals(neutralization, needs_data)) return std::nullopt;
    steps.by_industry = zv::equals(neutralization, "industry");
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

// The industry neutralisation: residuals on the industry dummies alone.
void neutralize_by_industry(std::vector<double>& v, const std::vector<std::int64_t>& industry, std::size_t groups) {
    std::vector<double> out(v.size());
    const std::size_t kept = core::group_demeaned_residuals(v.data(), nullptr, v.size(), 0, industry.data(), groups,
                                                           out.data());
    if (kept == 0) zv::raise(PyExc_ValueError, "no observation left to fit: every row has a missing value");
    v.swap(out);
}

// The caller's factor frame, refused with the cause named when no analysis could use it; a frame
// whose dates are out of order comes back as None (the lag counts rows, so it runs on a sorted
// copy), an ordered one as itself.
py::object checked_factor_frame(const py::object& full) {
    py::object pd = G("pd");
    int is_frame = PyObject_IsInstance(full.ptr(), pd.attr("DataFrame").ptr());
    if (is_frame < 0) throw py::error_already_set();
    if (!is_frame)
        zv::raise(PyExc_TypeError, zv::format("full_factor_value: expected a pandas DataFrame of factor values "
                                              "(dates x order_book_id), got {}", py::type::of(full).attr("__name__")));
    const std::size_t rows = py::len(full.attr("index")), cols = py::len(full.attr("columns"));
    if (rows == 0 || cols == 0)
        zv::raise(PyExc_ValueError, zv::format("full_factor_value is empty ({} dates x {} instruments): nothing to "
                                               "analyse", rows, cols));
    py::object columns = full.attr("columns");
    if (zv::truthy(columns.attr("has_duplicates"))) {
        py::list repeated = columns[columns.attr("duplicated")()].attr("unique")().attr("tolist")();
        zv::raise(PyExc_ValueError, zv::format("full_factor_value: duplicate order_book_id columns {}", repeated));
    }
    py::list dtypes = full.attr("dtypes").attr("tolist")();
    for (std::size_t c = 0; c < cols; ++c) {
        const std::string kind = py::str(dtypes[c].attr("kind"));
        if (kind != "i" && kind != "u" && kind != "f")
            zv::raise(PyExc_TypeError, zv::format("full_factor_value: factor values must be numbers, column {!r} has "
                                                  "dtype {}", columns[py::int_(c)], dtypes[c]));
    }
    py::object index = full.attr("index");
    if (zv::truthy(index.attr("has_duplicates"))) {
        py::object first = index[index.attr("duplicated")()][py::int_(0)];
        zv::raise(PyExc_ValueError, zv::format("full_factor_value: the date {} appears more than once in the index",
                                               first));
    }
    return zv::truthy(index.attr("is_monotonic_increasing")) ? full : py::object(None());
}

py::object factor_analysis(Args& a) {
    static const char* names[] = {"full_factor_value", "data_source", "interval", "frequency", "universe", "shift",
                                  "start_date", "end_date", "rank_ic", "quantile", "ascending", "winzorization",
                                  "normalization", "neutralization", "include_st", "include_new", "update_class",
                                  "benchmark"};
    py::object full = a[0], source = a[1], interval = a[2], frequency = a[3], universe = a[4], shift = a[5],
               start_date = a[6], end_date = a[7], rank_ic = a[8], quantile = a[9], ascending = a[10],
               winzorization = a[11], normalization = a[12], neutralization = a[13], include_st = a[14],
               include_new = a[15], update_class = a[16], benchmark = a[17];
    const py::object caller_end = end_date;
    py::object pd = G("pd");

    // 1. Opening line; 2. frequency; 3. progress object.
    // Formatting the whole factor frame costs more than many dates of analysis: it is only
    // done when the line is emitted (or when logging is not the standard module's).
    {
        BuiltIns& b = builtins_kept();
        py::object logging = G("logging");
        const bool standard = logging.is(b.logging_module) && py::object(logging.attr("info")).is(b.logging_info);
        if (standard && !zv::truthy(logging.attr("root").attr("isEnabledFor")(logging.attr("INFO")))) {
            logging.attr("info")(py::str(kOpening));  // not emitted; keeps the default set-up it makes
        } else {
            py::dict kw;
            for (std::size_t i = 0; i < 18; ++i) kw[names[i]] = a[i];
            log_info(py::str(kOpening).attr("format")(**kw));
        }
    }
    if (!(zv::equals(frequency, "D") || zv::equals(frequency, "W") || zv::equals(frequency, "M")))
        raise_with("InvalidArgument", "frequency only support D/W/M");
    if (!PyIndex_Check(quantile.ptr()) || PyBool_Check(quantile.ptr()))
        zv::raise(PyExc_TypeError, zv::format("quantile must be an integer number of groups, got {!r}", quantile));
    if (zv::truthy((zv::Expr(quantile) < zv::Expr(1)).obj()))
        raise_with("ZelvantoUserException",
                   zv::format("can not cut factor value to {} quantiles: quantile must be at least 1", quantile));
    if (!zv::truthy(update_class)) update_class = G("ProgressBar")();

    auto date2str_of = [](const py::object& d) {
        return is_date(d) ? py::object(d.attr("strftime")("%Y-%m-%d")) : d;
    };
    auto not_enough = [&](const py::object& end) {
        raise_with("ZelvantoUserException", zv::format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
                                                       date2str_of(start_date), date2str_of(end), interval, frequency));
    };
    auto no_valid_dates = [&]() {
        raise_with("ZelvantoUserException",
                   zv::format("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency",
                              start_date, caller_end, interval, frequency));
    };

    // 4. The instruments, the cleaned frame (in date order), the lag.
    py::object frame = checked_factor_frame(full);
    py::object order_book_ids = full.attr("columns").attr("tolist")();
    G("_filter_inf_inplace")(full);
    if (!frame.is(full)) frame = full.attr("sort_index")(py::arg("kind") = "stable");
    py::object shifted = frame.attr("shift")(shift).attr("iloc")[slice(shift, py::none())];
    if (py::len(shifted) == 0) not_enough(end_date);

    // 5. Window, analysis dates, forward returns.
    py::object first_label = shifted.attr("index")[py::int_(0)];
    py::object last_label = shifted.attr("index")[py::int_(-1)];
    py::object date_start = first_label;
    py::object date_end = G("korvane").attr("get_previous_trading_date")(G("datetime").attr("date").attr("today")());
    if (zv::equals(frequency, "W") || zv::equals(frequency, "M"))
        date_start = date_start.attr("to_period")(frequency).attr("start_time");
    py::object ori_index = source.attr("get_trading_dates")(date_start, date_end);
    if (py::len(ori_index) == 0) no_valid_dates();
    py::object value_index = G("adjust_index_by_frequency")(ori_index, interval, frequency);
    if (value_index.is_none() || py::len(value_index) == 0) no_valid_dates();
    if (zv::truthy((zv::Expr(value_index[py::int_(0)]) < zv::Expr(first_label)).obj()))
        value_index = value_index[slice(py::int_(1), py::none())];
    if (py::len(value_index) == 0) no_valid_dates();
    long long p = value_index.attr("searchsorted")(last_label, py::arg("side") = "right").cast<long long>();
    if (p >= static_cast<long long>(py::len(value_index))) p -= 1;
    py::object more_index = value_index[slice(py::none(), py::int_(p + 1))];
    value_index = value_index[slice(py::none(), py::int_(p))];
    py::object target_value = shifted.attr("reindex")(value_index);
    py::object more_end = more_index[py::int_(-1)];
    py::object returns_index;
    // Without an end date the window is open-ended: the returns run to the last period's end.
    if (end_date.is_none() ||
        zv::truthy((zv::Expr(more_end) <= zv::Expr(pd.attr("Timestamp")(builtin("str")(end_date)))).obj())) {
        log_info(py::str("using more-index as returns index"));
        returns_index = more_index;
    } else {
        log_info(py::str("using value-index as returns index"));
        returns_index = value_index;
    }
    end_date = more_end;
    if (py::len(target_value) == 0) not_enough(end_date);
    log_info(py::str("load_returns from {} to {} with interval={}, frequency={}")
                 .attr("format")(start_date, end_date, interval, frequency));
    std::optional<StoreSpan> span = own_store(source);
    py::object returns = None(), closes = None();
    if (span) {
        py::object read = span->spans.attr("closes_on")(order_book_ids, more_index, start_date, end_date);
        if (read.is_none()) {
            span.reset();
        } else {
            if (!zv::truthy(py::tuple(read)[1]))
                raise_with("ZelvantoUserException", zv::format("daily return @ {} is missing!", end_date));
            closes = py::tuple(read)[0];
        }
    }
    if (!span)
        returns = G("load_returns_v2")(order_book_ids, start_date, end_date, more_index, py::arg("data_source") = source)
                      .attr("iloc").obj()[slice(py::none(), py::int_(-1))];

    // 6. Run set-up.
    const std::size_t n_dates = py::len(target_value);
    Options o;
    o.rank = zv::truthy(rank_ic);
    o.ascending = zv::truthy(ascending);
    o.negate_weights = o.ascending;
    o.op = o.rank && o.ascending ? -1.0 : 1.0;
    {
        py::object make_ic_func = G("get_ic_func");
        o.ic_func = make_ic_func.ptr() == g_builtin_ic_func ? None() : py::object(make_ic_func(rank_ic, ascending));
    }
    update_class.attr("more")((zv::Expr(0.01) + zv::Expr(0.03) * zv::Expr(G("random").attr("random")())).obj());
    zv::Expr end_value(py::object(update_class.attr("end")));
    zv::Expr current(py::object(update_class.attr("current")));
    py::object update_interval =
        ((end_value - current - zv::Expr(0.02)) / zv::Expr(py::int_(n_dates))).obj();
    py::tuple parsed(G("_parse_neutralization")(neutralization).obj());
    neutralization = parsed[0];
    py::object style_factors = parsed[1];
    if (zv::equals(universe, "all")) universe = None();

    // 7. Instrument status table and quantile labels.
    Run run;
    build_status_table(run);
    const std::int64_t new_span = 180LL * 86400LL * 1000000000LL;

    if (span) {
        // The change of the close from each analysis date to the next, a missing close carried
        // over from the date before, as the returns loader computes it.
        Vector values = Vector::ensure(closes);
        if (!values || values.ndim() != 2) throw py::error_already_set();
        const auto rows = static_cast<std::size_t>(values.shape(0));
        run.C = static_cast<std::size_t>(values.shape(1));
        run.D = rows ? rows - 1 : 0;
        if (run.D != n_dates) zv::raise(PyExc_ValueError, "returns and analysis dates differ in length");
        run.R.assign(run.D * run.C, core::kNaN);
        const double* v = values.data();
        for (std::size_t c = 0; c < run.C; ++c) {
            double last = core::kNaN;
            for (std::size_t d = 0; d + 1 < rows; ++d) {
                if (!std::isnan(v[d * run.C + c])) last = v[d * run.C + c];
                const double next = std::isnan(v[(d + 1) * run.C + c]) ? last : v[(d + 1) * run.C + c];
                run.R[c * run.D + d] = next / last - 1.0;
            }
        }
        py::list cols = order_book_ids;
        for (std::size_t c = 0; c < run.C; ++c)
            if (lookup(run.return_column, cols[c]) < 0) run.return_column[cols[c]] = py::int_(c);
    } else {
        auto values = Vector::ensure(returns.attr("to_numpy")(py::arg("dtype") = "float64",
                                                              py::arg("na_value") = G("np").attr("nan")));
        if (!values || values.ndim() != 2) zv::raise(PyExc_ValueError, "returns must be a table");
        run.D = static_cast<std::size_t>(values.shape(0));
        run.C = static_cast<std::size_t>(values.shape(1));
        if (run.D != n_dates) zv::raise(PyExc_ValueError, "returns and analysis dates differ in length");
        run.R.resize(run.D * run.C);
        auto v = values.unchecked<2>();
        for (std::size_t c = 0; c < run.C; ++c)
            for (std::size_t d = 0; d < run.D; ++d) run.R[c * run.D + d] = v(d, c);
        py::list cols = returns.attr("columns").attr("tolist")();
        for (std::size_t c = 0; c < run.C; ++c)
            if (!run.return_column.contains(cols[c])) run.return_column[cols[c]] = py::int_(c);
    }
    auto factor_rows = Vector::ensure(target_value.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                    py::arg("na_value") = G("np").attr("nan")));
    if (!factor_rows) throw py::error_already_set();
    const auto factor_cols = static_cast<std::size_t>(factor_rows.ndim() == 2 ? factor_rows.shape(1) : 0);
    py::object dates = target_value.attr("index");
    py::dict factor_column;
    {
        py::list cols = target_value.attr("columns").attr("tolist")();
        for (std::size_t c = 0; c < static_cast<std::size_t>(py::len(cols)); ++c)
            if (lookup(factor_column, cols[c]) < 0) factor_column[cols[c]] = py::int_(c);
    }
    // No date can rank more stocks than it has factor values for known instruments: a quantile
    // above that on every date only makes empty groups, so it is refused before any date's work.
    {
        std::vector<std::uint8_t> known(factor_cols, 0);
        py::list cols = target_value.attr("columns").attr("tolist")();
        for (std::size_t c = 0; c < factor_cols; ++c) known[c] = lookup(run.table_row, cols[c]) >= 0;
        std::size_t largest = 0;
        for (std::size_t d = 0; d < n_dates; ++d) {
            std::size_t count = 0;
            for (std::size_t c = 0; c < factor_cols; ++c)
                count += known[c] && !std::isnan(factor_rows.data()[d * factor_cols + c]);
            largest = std::max(largest, count);
        }
        if (largest > 0 && zv::truthy((zv::Expr(quantile) > zv::Expr(py::int_(largest))).obj()))
            raise_with("ZelvantoUserException",
                       zv::format("can not cut factor value to {} quantiles: quantile={} is larger than the most stocks "
                                  "with a factor value on any analysis date ({})", quantile, quantile, largest));
        // with no value at all every date is skipped before a cut
        o.quantile = largest > 0 ? py::int_(quantile).cast<long long>() : 1;
        o.groups = static_cast<std::size_t>(o.quantile);
    }
    std::size_t cut_failures = 0;
    // Warnings of dates without a pool or without industry tags are held until some date has
    // one: when none ever does, the run ends with one error naming the cause instead.
    std::vector<py::object> held;
    bool pool_seen = false, tags_seen = false;
    std::size_t none_pools = 0, tagless = 0;
    auto flush_held = [&]() {
        for (auto& message : held) log_warning(message);
        held.clear();
    };
    auto warn_or_hold = [&](bool seen, py::object message) {
        if (seen) log_warning(message);
        else held.push_back(std::move(message));
    };

    // The store's answers for every analysis date and status-table stock, read once.
    std::optional<NativeSteps> steps;
    std::vector<std::int64_t> id_rank, factor_col_of_row, return_col_of_row;
    if (span) {
        span->stocks = py::len(run.table_ids);
        const std::size_t T = span->stocks;
        auto flags = [&](const char* command, std::vector<std::uint8_t>& out) {
            auto arr = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                span->spans.attr("days_flagged")(command, run.table_ids, dates));
            if (!arr || static_cast<std::size_t>(arr.size()) != n_dates * T) zv::raise(PyExc_ValueError, "bad flags");
            out.assign(arr.data(), arr.data() + n_dates * T);
        };
        if (!zv::truthy(include_st)) flags("st_days", span->st);
        flags("suspended_days", span->halted);
        py::tuple ind = span->spans.attr("industries_on")(run.table_ids, dates);
        auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ind[0]);
        if (!codes || static_cast<std::size_t>(codes.size()) != n_dates * T) zv::raise(PyExc_ValueError, "bad industries");
        span->industry.assign(codes.data(), codes.data() + n_dates * T);
        span->industry_names = ind[1];
        // ids sorted as the pool list sorts them; factor column of each stock
        py::list order = builtin("sorted")(builtin("range")(T), py::arg("key") = run.table_ids.attr("__getitem__"));
        id_rank.assign(T, 0);
        for (std::size_t k = 0; k < T; ++k) id_rank[order[k].cast<std::size_t>()] = static_cast<std::int64_t>(k);
        factor_col_of_row.resize(T);
        return_col_of_row.resize(T);
        for (std::size_t i = 0; i < T; ++i) {
            factor_col_of_row[i] = lookup(factor_column, run.table_ids[i]);
            return_col_of_row[i] = lookup(run.return_column, run.table_ids[i]);
        }
        steps = native_steps(winzorization, zv::truthy(normalization), neutralization, o.ic_func);
    }

    // 8. The per-date loop.
    for (std::size_t index = 0; index < n_dates; ++index) {
        py::object date = dates[py::int_(index)];
        bool any = false;
        for (std::size_t c = 0; c < factor_cols && !any; ++c) any = !std::isnan(factor_rows.data()[index * factor_cols + c]);
        if (!any) {
            log_warning(py::str(day_text(date) + "因子值缺失"));
            continue;
        }

        // Pool: the universe's members on the date, or every stock of the status table.
        std::vector<std::size_t> rows;
        if (!universe.is_none()) {
            py::object pool = source.attr("index_components")(universe, date);
            if (pool.is_none()) {
                ++none_pools;
                warn_or_hold(pool_seen, py::str("has None pool stocks at {} for universe={}").attr("format")(date, universe));
                continue;
            }
            if (!pool_seen) {
                pool_seen = true;
                flush_held();
            }
            for (py::handle id : pool) {
                const std::int64_t row = lookup(run.table_row, id);
                if (row >= 0) rows.push_back(static_cast<std::size_t>(row));
            }
        } else {
            rows.resize(run.listed_ns.size());
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        }
        const std::int64_t day_int = date2int_of(date).cast<std::int64_t>();
        const std::int64_t day_ns = ns_of(date);
        const bool keep_new = zv::truthy(include_new);
        std::vector<std::size_t> pool;
        for (std::size_t row : rows) {
            if (!(run.living[row] || run.delisted_int[row] > day_int)) continue;
            // a missing listing date (NaT) never makes a stock old enough
            const std::int64_t listed = run.listed_ns[row];
            if (!keep_new && (listed == kNaT || !(day_ns - listed >= new_span))) continue;
            pool.push_back(row);
        }
        auto empty_pool = [&]() {
            log_warning(py::str(day_text(date) + "股票池为空"));
        };
        if (pool.empty()) { empty_pool(); continue; }
        py::list stocks;
        if (span) {
            // The same filters and order from the arrays read at the start.
            const std::size_t T = span->stocks;
            auto drop = [&](const std::vector<std::uint8_t>& flag) {
                std::erase_if(pool, [&](std::size_t row) { return flag[index * T + row] != 0; });
            };
            if (!zv::truthy(include_st)) {
                drop(span->st);
                if (pool.empty()) { empty_pool(); continue; }
            }
            drop(span->halted);
            if (pool.empty()) { empty_pool(); continue; }
            std::stable_sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) { return id_rank[a] < id_rank[b]; });
            if (steps) {
                DaySample sample;
                const std::size_t n = pool.size();
                std::vector<std::int64_t> industry(n);
                bool any_tag = false;
                sample.f.resize(n);
                sample.col.resize(n);
                sample.id.resize(n);
                sample.tag.resize(n);
                const double* values = factor_rows.data() + index * factor_cols;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t row = pool[i];
                    const std::int64_t fc = factor_col_of_row[row];
                    sample.f[i] = fc >= 0 ? values[fc] : core::kNaN;
                    sample.col[i] = return_col_of_row[row];
                    sample.id[i] = static_cast<std::int64_t>(row);
                    industry[i] = span->industry[index * T + row];
                    sample.tag[i] = industry[i] >= 0 ? span->industry_names[static_cast<std::size_t>(industry[i])].ptr() : nullptr;
                    any_tag = any_tag || industry[i] >= 0;
                }
                if (!any_tag) {
                    ++tagless;
                    warn_or_hold(tags_seen, py::str(day_text(date) + "行业分类数据缺失"));
                    continue;
                }
                if (!tags_seen) {
                    tags_seen = true;
                    flush_held();
                }
                const std::size_t groups = py::len(span->industry_names);
                preprocess_row(*steps, sample.f);
                if (std::all_of(sample.f.begin(), sample.f.end(), [](double x) { return std::isnan(x); })) {
                    // nothing to neutralise or to rank on this date
                    cut_failures += 1;
                    log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), quantile));
                    continue;
                }
                if (steps->by_industry) neutralize_by_industry(sample.f, industry, groups);
                bool cut_failed = false;
                if (!analyse_date(run, o, index, date, sample, cut_failed)) {
                    cut_failures += cut_failed;
                    continue;
                }
                update_class.attr("more")(update_interval);
                continue;
            }
            for (std::size_t row : pool) stocks.append(run.table_ids[row]);
        } else {
            for (std::size_t row : pool) stocks.append(run.table_ids[row]);
            if (!zv::truthy(include_st)) {
                stocks = drop_flagged(stocks, source.attr("is_st_stock")(stocks, date));
                if (py::len(stocks) == 0) { empty_pool(); continue; }
            }
            stocks = drop_flagged(stocks, source.attr("is_suspended")(stocks, date));
            if (py::len(stocks) == 0) { empty_pool(); continue; }
            stocks.attr("sort")();
        }
        // the date's factor values on the pool, as the row reindexed to it
        py::array_t<double> pooled(static_cast<py::ssize_t>(py::len(stocks)));
        {
            double* out = pooled.mutable_data();
            const double* row = factor_rows.data() + index * factor_cols;
            std::size_t k = 0;
            for (py::handle id : stocks) {
                const std::int64_t c = lookup(factor_column, id);
                out[k++] = c >= 0 ? row[c] : core::kNaN;
            }
        }
        py::object pool_index = pd.attr("Index")(stocks);
        py::object series = pd.attr("Series")(pooled, py::arg("index") = pool_index,
                                              py::arg("name") = date, py::arg("copy") = false);

        // Preprocessing.
        py::object industry_tag = source.attr("get_industry_tag")(stocks, date);
        py::dict tag_of;
        bool any_tag = false;
        {
            py::list keys = industry_tag.attr("index").attr("tolist")();
            py::list vals = industry_tag.attr("tolist")();
            if (py::len(keys) != py::len(vals)) zv::raise(PyExc_ValueError, "industry tags and labels differ");
            for (std::size_t i = 0; i < static_cast<std::size_t>(py::len(keys)); ++i) {
                tag_of[keys[i]] = vals[i];
                any_tag = any_tag || !is_missing(vals[i]);
            }
        }
        if (!any_tag) {
            ++tagless;
            warn_or_hold(tags_seen, py::str(day_text(date) + "行业分类数据缺失"));
            continue;
        }
        if (!tags_seen) {
            tags_seen = true;
            flush_held();
        }
        py::object winsorized = G("winsorize")(series, winzorization);
        py::object normalized = zv::truthy(normalization) ? py::object(G("normalize")(winsorized)) : winsorized;
        py::object data = None();
        if (zv::equals(neutralization, "style") || zv::equals(neutralization, "industry_style")) {
            data = source.attr("get_style_factor")(stocks, date, style_factors);
            if (data.is_none()) {
                log_warning(py::str("{} style_factor 数据缺失").attr("format")(day_text(date)));
                continue;
            }
        } else if (zv::equals(neutralization, "market") || zv::equals(neutralization, "industry_market")) {
            data = source.attr("get_market_cap")(stocks, date);
            if (zv::truthy(data.attr("isna")().attr("all")())) {
                log_warning(py::str("{} market_cap 数据缺失").attr("format")(day_text(date)));
                continue;
            }
        }
        if (!zv::truthy(normalized.attr("notna")().attr("any")())) {
            // nothing to neutralise or to rank on this date
            cut_failures += 1;
            log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), quantile));
            continue;
        }
        py::object f_s = G("neutralize")(normalized, neutralization, industry_tag, data);

        // Statistics, then one progress step.
        bool cut_failed = false;
        DaySample sample = sample_from_series(run, f_s, tag_of, stocks, pool_index);
        if (!analyse_date(run, o, index, date, sample, cut_failed)) {
            cut_failures += cut_failed;
            continue;
        }
        update_class.attr("more")(update_interval);
    }

    if (run.analysed.empty()) {
        const std::string span = day_text(dates[py::int_(0)]) + " to " + day_text(dates[py::int_(n_dates - 1)]);
        if (!universe.is_none() && !pool_seen && none_pools > 0)
            raise_with("InvalidArgument",
                       zv::format("universe {!r}: the data source has no member list for it on any analysis date from {} "
                                  "(not an index it knows, or its compositions start later)", universe, span));
        if (!tags_seen && tagless > 0)
            raise_with("ZelvantoUserException",
                       zv::format("industry classification is missing: no stock has an industry tag on any analysis "
                                  "date from {} (the industry table of the data source is missing or empty)", span));
    }
    flush_held();
    if (run.analysed.empty()) {
        if (cut_failures > 0)
            raise_with("ZelvantoUserException", zv::format("can not cut factor value to {} quantiles", quantile));
        no_valid_dates();
    }

    // 9. Aggregation.
    decay_all(run, o);
    py::list analysed_dates;
    for (std::size_t k : run.analysed) analysed_dates.append(dates[py::int_(k)]);
    py::object analysed_index = pd.attr("DatetimeIndex")(analysed_dates);

    // IC decay: lags 1 .. N, then lag 0 (the mean of the dates' ICs).
    std::vector<double> decay_values;
    py::list decay_lags;
    for (std::size_t i = 1; i < run.decay.size(); ++i) {
        if (run.decay[i].empty()) break;
        decay_lags.append(py::int_(i));
        decay_values.push_back(core::plain_mean(run.decay[i]));
    }
    decay_lags.append(py::int_(0));
    decay_values.push_back(core::plain_mean(run.ic));
    py::object ic_decay = float_series(decay_values, pd.attr("Index")(decay_lags));

    // IC by industry over the samples pooled across dates.
    py::dict industry_ic;
    {
        core::PairScratch pairs;
        for (std::size_t g = 0; g < run.industry_f.size(); ++g) {
            const auto& fv = run.industry_f[g];
            const auto& rv = run.industry_r[g];
            const double coef =
                o.ic_func.is_none()
                    ? core::paired_correlation(fv.data(), rv.data(), fv.size(), o.rank, o.op, pairs).coef
                    : call_ic_func(o.ic_func, float_array(fv.data(), fv.size()), float_array(rv.data(), rv.size())).coef;
            industry_ic[run.industry_labels[g]] = py::float_(coef);
        }
    }
    py::object ic_industry = pd.attr("Series")(industry_ic, py::arg("dtype") = "float64");

    // Quantile returns on the date that closes each period, compounded along the dates.
    std::vector<std::vector<double>> qcells(n_dates, std::vector<double>(o.groups, core::kNaN));
    std::vector<std::uint8_t> qoccurs(o.groups, 0);
    for (std::size_t j = 0; j < run.analysed.size(); ++j) {
        for (std::size_t g = 0; g < o.groups; ++g)
            if (run.qhas[j][g]) qoccurs[g] = 1;
        const std::size_t k = run.analysed[j] + 1;
        if (k >= n_dates) continue;
        for (std::size_t g = 0; g < o.groups; ++g)
            if (run.qhas[j][g]) qcells[k][g] = run.qmean[j][g];
    }
    for (std::size_t g = 0; g < o.groups; ++g) {
        qcells[0][g] = 0.0;
        double prod = 1.0;
        for (std::size_t k = 0; k < n_dates; ++k) {
            if (std::isnan(qcells[k][g])) continue;
            prod *= 1.0 + qcells[k][g];
            qcells[k][g] = prod - 1.0;
        }
    }
    py::object quantile_returns = group_frame(qcells, qoccurs, dates, o.groups);

    // Turnover, from the second analysed date on; a label without members that day reads 0.
    std::vector<std::uint8_t> toccurs(o.groups, 0);
    for (auto& t : run.qturn)
        for (std::size_t g = 0; g < o.groups; ++g)
            if (!std::isnan(t[g])) toccurs[g] = 1;
    std::vector<std::vector<double>> tcells = run.qturn;
    for (auto& t : tcells)
        for (double& v : t)
            if (std::isnan(v)) v = 0.0;
    py::object turnover_dates = analysed_index[slice(py::int_(1), py::none())];
    py::object quantile_turnover = group_frame(tcells, toccurs, turnover_dates, o.groups);

    // Benchmark: cumulative return on the analysis dates; none asked, none loaded.
    py::object benchmark_return;
    if (benchmark.is_none()) {
        benchmark_return = float_series(std::vector<double>(n_dates, core::kNaN), dates);
    } else {
        auto unknown_benchmark = [&]() {
            raise_with("InvalidArgument",
                       zv::format("benchmark {!r}: the data source has no close prices for it from {} to {}",
                                  benchmark, start_date, date2str_of(end_date)));
        };
        py::object changes;
        try {
            changes = G("load_returns_v2")(benchmark, start_date, end_date, ori_index, py::arg("shift") = 0,
                                           py::arg("data_source") = source);
        } catch (py::error_already_set& e) {
            // Prices that stop early keep their own error; no prices at all mean an unknown benchmark.
            if (!e.matches(G("ZelvantoUserException").ptr())) throw;
            py::list one;
            one.append(benchmark);
            py::object close = source.attr("get_close_price")(one, start_date, end_date);
            if (close.is_none() || py::len(close) == 0 || !zv::truthy(close.attr("columns").attr("__contains__")(benchmark)))
                unknown_benchmark();
            throw;
        }
        if (!zv::truthy(changes.attr("columns").attr("__contains__")(benchmark))) unknown_benchmark();
        zv::Expr change = changes[benchmark].cast<py::object>();
        benchmark_return = ((change + zv::Expr(1)).attr("cumprod")() - zv::Expr(1)).attr("reindex")(dates).obj();
        benchmark_return.attr("iloc")[py::int_(0)] = 0;
        benchmark_return.attr("name") = benchmark;
    }

    // Factor returns on the date that closes each period; growth curve, drawdown, volatility.
    const std::size_t nr = py::len(returns_index);
    std::vector<double> total(nr, core::kNaN);
    for (std::size_t j = 0; j < run.analysed.size(); ++j)
        if (run.analysed[j] + 1 < nr) total[run.analysed[j] + 1] = run.total[j];
    if (nr > 0) total[0] = 0.0;
    py::object total_return = float_series(total, returns_index);
    // The first entry is the filled 0 of the starting wealth, not a measured period: the curve
    // after it is drawn down from wealth 1, and NaN stays when no period was measured.
    std::vector<double> cumulative(nr > 0 ? nr - 1 : 0, core::kNaN);
    double running = 0.0;
    for (std::size_t k = 1; k < nr; ++k) {
        if (std::isnan(total[k])) continue;
        running += std::log1p(total[k]);
        cumulative[k - 1] = std::expm1(running);
    }
    const double worst = zv::kernels::max_drawdown_cumulative(cumulative.data(), cumulative.size());
    py::object period = zv::equals(frequency, "D") ? interval : py::object(py::int_(zv::equals(frequency, "W") ? 5 : 22));
    py::object volatility = py::int_(0);
    if (nr >= 2)
        volatility = (zv::Expr(total_return.attr("std")(py::arg("ddof") = 1)) *
                      pow(zv::Expr(252) / zv::Expr(period), zv::Expr(0.5))).obj();

    py::object series_ic = float_series(run.ic, analysed_index);
    py::object rolling_ic = series_ic.attr("rolling")(py::arg("window") = 12).attr("mean")();
    py::dict result;
    result["ic"] = series_ic;
    result["ic_rolling"] = rolling_ic;
    result["ic_summary"] = G("ic_summary")(float_series(run.ic, analysed_index), float_series(run.ic_p, analysed_index));
    result["ic_decay"] = ic_decay;
    result["quantile_factor_returns"] = quantile_returns;
    result["quantile_turnover"] = quantile_turnover;
    result["ic_industry_distribute"] = ic_industry;
    result["benchmark_return"] = benchmark_return;
    result["total_return"] = total_return;
    result["max_drawdown"] = py::float_(worst);
    result["volatility"] = volatility;

    // 10. Progress to its end, then the result.
    update_class.attr("update_state")(update_class.attr("end"));
    return G("FactorVostrem")(**result.attr("copy")());
}

// ---------------------------------------------------------------------------------------------
// ProgressBar

void bind_progress_bar(py::module_& m) {
    zv::ClassBody body;
    body("__init__", def(m, "__init__", {zv::arg("self")}, [](Args& a) {
        a[0].attr("current") = 0;
        a[0].attr("end") = 1;
        return None();
    }, std::nullopt, "ProgressBar.__init__", false));
    body("more", def(m, "more", {zv::arg("self"), zv::arg("value")}, [](Args& a) {
        PyObject* r = PyNumber_InPlaceAdd(a[0].attr("current").ptr(), a[1].ptr());
        if (!r) throw py::error_already_set();
        a[0].attr("current") = py::reinterpret_steal<py::object>(r);
        return None();
    }, std::nullopt, "ProgressBar.more", false));
    body("update_state", def(m, "update_state", {zv::arg("self"), zv::arg("value")}, [](Args& a) {
        a[0].attr("current") = a[1];
        return None();
    }, std::nullopt, "ProgressBar.update_state", false));
    py::object getter = def(m, "progress", {zv::arg("self")}, [](Args& a) { return py::object(a[0].attr("current")); },
                            std::nullopt, "ProgressBar.progress", false);
    body("progress", builtin("property")(getter));
    zv::make_class(m, "ProgressBar", py::make_tuple(builtin("object")), body, std::nullopt);
}


}  // namespace

ZV_MODULE(dorvish, m) {
    py::options options;
    options.disable_function_signatures();
    module_state.set(m);
    // The docstring pybind11 gives an extension module; this one has none.
    m.attr("__doc__") = None();

    // 1-6. Imports.
    m.attr("random") = py::module_::import("random");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("defaultdict") = zv::import_from("collections", "defaultdict");
    m.attr("namedtuple") = zv::import_from("collections", "namedtuple");
    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("winsorize") = zv::import_from("zelvanto.analysis.winsorize", "winsorize");
    m.attr("neutralize") = zv::import_from("zelvanto.analysis.neutralize", "neutralize");
    {
        BuiltIns& b = builtins_kept();
        b.logging_module = m.attr("logging");
        b.logging_info = b.logging_module.attr("info");
        b.winsorize = m.attr("winsorize");
        b.neutralize = m.attr("neutralize");
        b.winsorize_module = py::module_::import("zelvanto.analysis.winsorize");
        py::dict methods = b.winsorize_module.attr("WINSORIZE_METHODS");
        b.winsorize_std = methods["std"];
        b.winsorize_mad = methods["mad"];
        b.winsorize_percentile = methods["percentile"];
        b.winsorize_none = methods["none"];
    }
    m.attr("ZelvantoUserException") = zv::import_from("zelvanto.exception", "ZelvantoUserException");
    m.attr("InvalidArgument") = zv::import_from("zelvanto.exception", "InvalidArgument");

    // 7. Notebook detection; 8. the result type.
    zv::detect_notebook(m);
    py::list fields;
    for (const char* f : kFields) fields.append(f);
    py::object result_type = m.attr("namedtuple")("FactorVostrem", fields);
    result_type.attr("__module__") = m.attr("__name__");
    m.attr("FactorVostrem") = result_type;

    // 9-10. Chart functions, attached to the result type.
    py::object draw = def(m, "draw_vostrem", {zv::arg("result"), zv::arg("mode", py::str("column")), zv::varkw("kwargs")},
                          draw_vostrem, std::string(kDrawDoc));
    py::object save = def(m, "save_analysis_figs",
                          {zv::arg("result"), zv::arg("mode", py::str("split")), zv::arg("to", py::str("factor_analysis")),
                           zv::arg("filetype", py::str("html")), zv::arg("silent", py::bool_(true)), zv::varkw("kwargs")},
                          save_analysis_figs, std::string(kSaveDoc));
    result_type.attr("draw") = draw;
    result_type.attr("show") = draw;
    result_type.attr("save_figs") = save;

    // 11. Helpers.
    builtins_kept().normalize = def(m, "normalize", {zv::arg("data")}, normalize);
    def(m, "ic_summary", {zv::arg("ic"), zv::arg("ic_p_value")}, ic_summary);
    def(m, "date2str", {zv::arg("d")}, date2str);
    def(m, "date2int", {zv::arg("d")}, date2int);
    def(m, "load_returns", {zv::arg("data_source"), zv::arg("order_book_ids"), zv::arg("start_date"),
                            zv::arg("end_date"), zv::arg("interval")}, load_returns);
    builtins_kept().load_returns_v2 = def(m, "load_returns_v2", {zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"), zv::arg("index"),
                               zv::arg("shift", py::int_(-1)), zv::arg("data_source", py::none())}, load_returns_v2);
    def(m, "_filter_inf_inplace", {zv::arg("df")}, filter_inf_inplace);
    py::module_ mod = m;
    py::object builtin_ic_func =
        def(m, "get_ic_func", {zv::arg("rank_ic", py::bool_(false)), zv::arg("ascending", py::bool_(false))},
            [mod](Args& a) { return get_ic_func(mod, a); });
    g_builtin_ic_func = builtin_ic_func.release().ptr();  // kept for the life of the process

    // 12. ProgressBar; 13. the rest.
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
}
