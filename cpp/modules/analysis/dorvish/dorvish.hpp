// Shared by the files of zelvanto.analysis.dorvish: the module's state and small helpers, the
// run's native state, and the functions each file defines.
#pragma once

#include "bind/guards.hpp"
#include "bind/notebook.hpp"
#include "bind/toolkit.hpp"
#include "kernels/analysis/correlation.hpp"
#include "kernels/analysis/factor_order.hpp"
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

#include <functional>
#include <utility>

namespace py = pybind11;

namespace zv::dorvish {

using zv::Args;
namespace core = zv::kernels::analysis;

extern zv::ModuleState module_state;

// The names the native roads stand in for (declared in dorvish.cpp), and the roads.
extern zv::guards::Table guarded;
inline constexpr const char* kStoreRoad = "store road";
inline constexpr const char* kStockList = "stock list";
inline constexpr const char* kIcFunction = "ic function";
inline constexpr const char* kScipyCorrelation = "scipy correlation";
inline constexpr const char* kWinsorize = "winsorize";
inline constexpr const char* kNormalize = "normalize";
inline constexpr const char* kNeutralize = "neutralize";
inline constexpr const char* kNeutralizeFit = "neutralize fit";
inline constexpr const char* kIcSummary = "ic summary";
inline constexpr const char* kScipyStats = "scipy statistics";
inline constexpr const char* kLogging = "logging";
inline constexpr const char* kQuantileCut = "quantile cut";

// Whether pandas' deviation goes through bottleneck (a private flag, read only on a pandas
// version it was checked against).
bool bottleneck_sums();

inline zv::Expr G(const char* name) { return module_state.global(name); }

inline py::object None() { return py::none(); }

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

inline void log_info(const py::object& msg) { G("logging").attr("info")(msg); }

inline void log_warning(const py::object& msg) { G("logging").attr("warning")(msg); }

inline void log_warning(const std::string& msg) { log_warning(py::str(msg)); }

// A slice with Python objects (None for an open end) as its bounds.
inline py::object slice(py::object start, py::object stop, py::object step = py::none()) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

[[noreturn]] inline void raise_with(const char* cls, const std::string& msg) { zv::raise(G(cls).obj(), msg); }

// An argument naming something the data source lacks: InvalidArgument and ZelvantoUserException both.
[[noreturn]] inline void raise_user_argument(const std::string& msg) {
    zv::raise(zv::import_from("zelvanto.exception", "InvalidUserArgument"), msg);
}

inline std::string day_text(const py::handle& date) { return date.attr("strftime")("%Y-%m-%d").cast<std::string>(); }

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The float64 values of a Series, array or list, missing values as NaN.
inline Vector float_values(const py::object& data) {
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

inline constexpr const char* kDrawDoc =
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

inline constexpr const char* kSaveDoc =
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

inline constexpr const char* kOpening =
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

inline constexpr const char* kFields[] = {"ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
                                   "quantile_turnover", "ic_industry_distribute", "benchmark_return",
                                   "total_return", "max_drawdown", "volatility"};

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
    // listing dates at microseconds, the unit that holds the years 1 to 9999 (kNaT: none)
    std::vector<std::int64_t> listed_us, delisted_int;
    std::vector<std::uint8_t> living;
    py::dict table_row;  // order_book_id -> row (first occurrence)
    // ids the client lists as not yet listed (the listing date "2999-12-31"), left out of the table;
    // any other listing, however late, is a row that only the listing-age rule keeps out of a pool
    py::set not_listed;

    // per analysed date
    std::vector<std::size_t> analysed;  // positions among the analysis dates
    std::vector<double> ic, ic_p, total;
    std::vector<std::vector<double>> qmean;          // per analysed date, per group
    std::vector<std::vector<std::uint8_t>> qhas;     // group had members
    std::vector<std::vector<double>> qturn;          // per analysed date after the first
    std::vector<std::vector<double>> decay;          // lag -> ICs (index 0 unused)
    std::vector<std::vector<double>> decay_f;        // per analysed date: its factor values
    std::vector<std::vector<std::int64_t>> decay_col;  // and their columns in R
    std::vector<std::uint8_t> decay_known;             // per analysed date: decay computed with the date
    std::vector<std::vector<double>> decay_ics;        // and then its ICs at lags 1 ..
    std::vector<std::vector<std::int64_t>> last_members;
    bool has_last = false;
    // labels a caller's cut gave beside the quantile labels "q0", "q1", ...: group o.groups + k is
    // labelled extra_labels[k]; the per-date group tables of earlier dates are shorter
    py::list extra_labels;
    // with a caller's cut, the groups in the order the tables list them: as first met, each date's
    // in the order grouping by the cut's labels gives (empty: the quantile labels' order)
    std::vector<std::size_t> cut_order;

    py::list industry_labels;  // in order first met
    py::dict industry_code;
    std::vector<std::vector<double>> industry_f, industry_r;
    // the store's industry codes: their order by name, and the industry each is filed under (-1: none yet)
    std::vector<std::size_t> span_sorted;
    std::vector<std::int64_t> span_run;
};

inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

struct Options {
    bool rank, negate_weights, ascending;
    bool native_cut = true;  // false: each date is cut by the module's `pd.qcut`
    double op;
    long long quantile;
    std::size_t groups;
    py::object ic_func;  // None: the native correlation; else the correlation function of the run
};

// One date's cross-section after its filters and preprocessing: factor values, each stock's
// column of the forward returns (-1: none), its id code (for turnover) and industry label
// (null: none).
struct DaySample {
    std::vector<double> f;
    std::vector<std::int64_t> col, id;
    std::vector<PyObject*> tag;  // borrowed from objects the caller keeps alive
    std::vector<std::int64_t> code;  // the store's industry code of each stock (-1: none), when read at once
    py::object series;           // the preprocessed Series, for a caller's correlation function
};

// What one date's numbers came to.
enum class DayVerdict { Ok, CutFailed, Thin };

// The numbers of one analysed date, before they are filed into the run.
struct DayNumbers {
    std::vector<double> r;  // the sample's forward returns
    std::vector<int> group;
    double total = core::kNaN;
    core::Corr ic;
    std::vector<double> means;
    std::vector<std::uint8_t> has;
    std::vector<std::vector<std::int64_t>> members;
    std::vector<double> decay;
    bool decay_ready = false;
    // turnover against the last analysed date, when worked out beside the other dates
    std::vector<double> turn;
    bool turn_ready = false;
};

// The built-in objects behind the names factor_analysis looks up, kept from the module's
// set-up: a native shortcut runs only while the name still refers to its built-in object.
struct BuiltIns {
    // this module's own functions, as it defined them
    py::object load_returns_v2, normalize, ic_summary, get_ic_func;
    // the logging module; the winsorizing rules as their module kept them
    py::object logging_module;
    py::object winsorize_module, winsorize_std, winsorize_mad, winsorize_percentile, winsorize_none;
};

// Data of the whole run read at once from the package's own store, as arrays: forward returns
// on the analysis dates from the closes on those dates only; ST, suspension and industry per
// analysis date (rows) and status-table stock (columns).
struct StoreSpan {
    py::object spans;  // korvane._engine, its whole-span reads
    std::vector<std::uint8_t> st, halted;
    std::vector<std::int64_t> industry;
    py::list industry_names;
    std::size_t stocks = 0;
};

// How the date's cross-section is preprocessed natively, when every looked-up name is still
// the built-in: the winsorizing rule, the z-score, the neutralisation (none or by industry).
struct NativeSteps {
    enum Winsor { None, Std, Mad, Percentile } winsor = None;
    bool normalize = false, by_industry = false;
};

void check_mode(const py::object& mode);
std::vector<std::pair<const char*, py::object>> build_figures(const py::object& result);
py::dict layout_options(const py::object& kwargs);
py::list figure_list(const std::vector<std::pair<const char*, py::object>>& figs);
py::object draw_vostrem(Args& a);
py::object save_analysis_figs(Args& a);
bool constant_numbers(const py::object& data);
py::object normalize(Args& a);
py::object ic_summary(Args& a);
py::object run_ic_summary(const std::vector<double>& ic, const std::vector<double>& p, const py::object& index);
bool is_date(const py::handle& d);
py::object date2str(Args& a);
py::object date2int_of(const py::object& d);
py::object date2int(Args& a);
bool ends_before(const py::object& frame, const py::object& end_date);
py::object load_returns(Args& a);
py::object load_returns_v2(Args& a);
py::object filter_inf_inplace(Args& a);
py::tuple correlation_pair(const py::object& fs, const py::object& rs, bool rank, double op);
py::object get_ic_func(py::module_ m, Args& a);
py::object parse_neutralization(Args& a);
py::object adjust_index_by_frequency(Args& a);
std::int64_t code_of(py::dict& table, const py::handle& key);
std::int64_t lookup(const py::dict& table, const py::handle& key);
std::int64_t ns_of(const py::object& date);
void build_status_table(Run& run);
py::list drop_flagged(const py::list& stocks, const py::object& mask);
core::Corr call_ic_func(const py::object& ic_func, const py::object& fs, const py::object& rs);
py::object float_array(const double* v, std::size_t n);
bool is_missing(const py::handle& v);
DaySample sample_from_series(Run& run, const py::object& f_s, const py::dict& tag_of, const py::list& stocks,
                             const py::object& pool_index);
std::vector<double> date_decay(const Run& run, const Options& o, std::size_t index, const core::FactorOrder& order,
                               const std::int64_t* col, core::PairScratch& pairs, std::vector<double>& compounded);
DayVerdict day_numbers(const Run& run, const Options& o, std::size_t index, const DaySample& d, DayNumbers& out,
                       bool with_decay, const std::vector<int>* cut_groups = nullptr);
bool warn_thin(DayVerdict verdict, const py::object& date, long long quantile);
// Each group's turnover from the members of the last analysed date to `members`.
void group_turnover(const Options& o, const std::vector<std::vector<std::int64_t>>& members,
                    const std::vector<std::vector<std::int64_t>>& last, std::vector<double>& turn);
// With `defer_samples` (and the store's industry codes) the date's industry samples are left to
// fill_industry_samples.
void record_day(Run& run, const Options& o, std::size_t index, DaySample& d, DayNumbers& nums,
                bool defer_samples = false);
// Appends the industry samples of dates filed with deferred samples, in the order record_day
// would have: date by date, each date's stocks in order. `f` and `r` give the date's values.
void fill_industry_samples(Run& run, const std::vector<const DaySample*>& samples,
                           const std::vector<const std::vector<double>*>& returns);
bool analyse_date(Run& run, const Options& o, std::size_t index, const py::object& date, DaySample& d,
                  bool& cut_failed);
void decay_all(Run& run, const Options& o);
py::object float_series(const std::vector<double>& values, const py::object& index, py::object name = py::none());
// The run's group labels: the quantile labels, then those a caller's cut gave besides.
py::list group_labels(const Run& run, const Options& o);
// A groups-by-dates frame: `cells[k][g]` on column k, rows the groups that occur in any column,
// in the run's order of its groups.
py::object group_frame(const Run& run, const std::vector<std::vector<double>>& cells,
                       const std::vector<std::uint8_t>& occurs, const py::object& columns, const py::list& labels);
BuiltIns& builtins_kept();
std::optional<StoreSpan> own_store(const py::object& source);
std::optional<NativeSteps> native_steps(const py::object& how, bool normalization, const py::object& neutralization,
                                       const py::object& ic_func);
void preprocess_row(const NativeSteps& steps, std::vector<double>& v);
py::object checked_factor_frame(const py::object& full);
py::object factor_analysis(Args& a);
void bind_progress_bar(py::module_& m);

}  // namespace zv::dorvish
