// zelvanto.analysis.talmerin: the step-based factor analysis engine, its preprocessing and
// analysis steps and the module functions they share.
//
// Orchestration goes through pandas (the frames are the interface); the per-date numeric work
// (forward returns, correlations, quantile groups, weights, least squares) runs in cpp/kernels
// over date-by-instrument arrays.
#include "bind/toolkit.hpp"
#include "kernels/analysis/correlation.hpp"
#include "kernels/analysis/least_squares.hpp"
#include "kernels/analysis/portfolio.hpp"
#include "kernels/analysis/quantile_cut.hpp"
#include "kernels/parallel_rows.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace k = zv::kernels::analysis;

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

zv::ModuleState module_state;
// A module global, looked up when the code runs (tests and users may rebind them).
zv::Expr G(const char* name) { return module_state.global(name); }

py::object none() { return py::none(); }

// Threads for a job of `work` cell operations: one for small jobs, at most eight.
std::size_t threads_for(std::size_t work) {
    return work < 200000 ? 1 : zv::kernels::max_threads();
}

// Run body(begin, end) over [0, n) split among a few threads (no interpreter calls inside).
template <typename Body>
void parallel_rows(std::size_t n, std::size_t work, Body&& body) {
    zv::kernels::split_run(n, threads_for(work), body);
}

// ---------------------------------------------------------------------------------------------
// Documentation texts

std::string lines(std::initializer_list<const char*> ls) {
    std::string out;
    bool first = true;
    for (const char* l : ls) {
        if (!first) out += "\n";
        out += l;
        first = false;
    }
    return out;
}

const std::string kWinzorizationInitDoc = lines({
    " 离群值数据处理",
    "",
    "        :param method: 处理方法，默认='mad'，可选 mad/std/percentile",
    "        ",
});

const std::string kNeutralizationInitDoc = lines({
    " 因子中性化处理",
    "",
    "        :param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, "
    "如果是None则不做行业中性化",
    "        :param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理",
    "",
    "        Note:",
    "        不可同时指定 industry 和 style_factors 为None",
    "        ",
});

const std::string kICAnalysisInitDoc = lines({
    " 因子IC分析",
    "",
    "        :param rank_ic: 默认=True，使用stats.spearmanr计算ic，否则使用 stats.pearsonr计算",
    "        :param industry_classification: IC行业分布计算，指定行业数据源，可选citics_2019/sws/None，"
    "也支持pd.Series/dict 默认=None，不计算IC行业分布",
    "        :param max_decay: IC衰减期数，默认=None，不计算衰减",
    "",
    "        Notes",
    "        ---------",
    "        industry_classification 传入pd.Series时，格式如下",
    "        ::",
    "        order_book_id",
    "        600837.XSHG      金融服务",
    "        601857.XSHG        采掘",
    "        600547.XSHG      有色金属",
    "        600809.XSHG      食品饮料",
    "        600438.XSHG      电气设备",
    "",
    "        传入dict时，key为order_book_id, value为行业名称，如 {'000001.XSHE': '银行', '600837.XSHG': '金融服务'}",
    "        缺失的 order_book_id 将使用 Unknown 填充",
    "        ",
});

const std::string kQuantileInitDoc = lines({
    " 因子分组收益率分析",
    "",
    "        :param quantile: 分组数，默认=5",
    "        :param benchmark: 指数基准合约代码，默认=None",
    "        ",
});

const std::string kQuantileAnalysisDoc = lines({
    "",
    "        - quantile_factor_returns: 因子分组累积收益率",
    "        - quantile_turnover: 各期分组换手率",
    "        - quantile_long_short_returns：因子分组多空收益率",
    "        ",
});

const std::string kFactorReturnAnalysisDoc = lines({
    "",
    "        计算daily returns",
    "        ",
});

const std::string kAppendDoc = lines({
    " 构造因子检验步骤",
    "",
    "        :param step: tuple(name, Processor) 因子检验处理步骤, 如 ('winzorize', Winzorization(method='mad'))",
    "",
    "        预处理可选：",
    "            - Winzorization - 离群值处理",
    "            - Neutralization - 中性化处理",
    "            - Normalization - 标准化处理",
    "        因子分析可选：",
    "            - ICAnalysis - ic分析",
    "            - QuantileReturnAnalysis - 分组收益分析",
    "            - FactorReturnAnalysis - 因子收益分析",
    "",
    "        Example",
    "        ----",
    "        >>> from zelvanto.analysis import FactorTalmerin, Winzorization, ICAnalysis",
    "        >>> engine = FactorTalmerin()",
    "        >>> engine.append(('step_winsorize', Winzorization(method='mad')))",
    "        >>> engine.append(('step_ic_analysis', ICAnalysis(rank_ic=True, industry_classification='citics_2019', "
    "max_decay=20)))",
    "        ",
});

const std::string kEngineAnalysisDoc = lines({
    "因子检验",
    "",
    "        :param factor_data: 因子值， pd.DataFrame, index=pd.DatetimeIndex, columns为order_book_id",
    "        :param returns: 因子收益数据，可选 daily 或 pd.DataFrame，如果是pd.DataFrame，index和columns应与factor_data一致",
    "        :param ascending: 因子排序方向，默认False（降序）",
    "        :param periods: tuple/list/int 因子检验频率， 默认 1",
    "        :param keep_preprocess_result: 是否保留预处理结果（默认False）",
    "        :returns: dict",
    "",
    "        Example",
    "        ----",
    "        >>> import korvane",
    "        >>> from zelvanto.analysis import FactorTalmerin, ICAnalysis",
    "        >>> obs = korvane.index_components('000300.XSHG')",
    "        >>> factor = korvane.get_factor(obs, 'pb_ratio', '20200101', '20200601', expect_df=True)",
    "        >>> factor = factor['pb_ratio'].unstack(level='order_book_id')",
    "        >>> engine = FactorTalmerin()",
    "        >>> engine.append(('ic_analysis', ICAnalysis()))",
    "        >>> result = engine.analysis(factor_data=factor, returns='daily', ascending=True, periods=(1, 3))",
    "        >>> result['ic_analysis'].show()",
    "        ",
});

// ---------------------------------------------------------------------------------------------
// Small pandas/numpy bridges

py::ssize_t length(const py::handle& o) {
    py::ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Float64 values of a frame or series (NaN for missing), C-contiguous.
F64 values_f64(const py::handle& obj) {
    py::object np = G("np");
    py::object arr = obj.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    return F64::ensure(arr);
}

// Nanosecond integers of a datetime-like index or array.
std::vector<std::int64_t> as_ns(const py::handle& dates) {
    py::object pd = G("pd");
    py::object idx = pd.attr("DatetimeIndex")(dates).attr("as_unit")("ns");
    I64 a = I64::ensure(idx.attr("asi8"));
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

py::array_t<std::int64_t> i64_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// For each row of a MultiIndex, the position of its label on `level` within `target` (-1 when
// absent), through the level's codes: no per-row label objects are built.
I64 level_positions(const py::object& index, py::ssize_t level, const py::object& target) {
    if (!zv::is_instance(index, G("pd").attr("MultiIndex")))
        return I64::ensure(target.attr("get_indexer")(index.attr("get_level_values")(level)));
    I64 raw = I64::ensure(py::list(index.attr("codes"))[level]);
    I64 map = I64::ensure(target.attr("get_indexer")(py::list(index.attr("levels"))[level]));
    I64 out(raw.size());
    const py::ssize_t L = map.size();
    for (py::ssize_t r = 0; r < raw.size(); ++r) {
        const std::int64_t c = raw.data()[r];
        out.mutable_data()[r] = (c >= 0 && c < L) ? map.data()[c] : -1;
    }
    return out;
}

py::object frame(const py::object& values, const py::object& index, const py::object& columns) {
    return G("pd").attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = columns);
}

// ---------------------------------------------------------------------------------------------
// Module functions: analysis frame

py::object get_return_fields(zv::Args& a) {
    py::list out;
    for (py::handle c : a[0]) {
        if (zv::truthy(c.attr("startswith")("P_"))) out.append(c);
    }
    return out;
}

py::object validate_data_frame(zv::Args& a) {
    py::object df = a[0], name = a[1];
    py::object pd = G("pd");
    if (!zv::is_instance(df, pd.attr("DataFrame")))
        zv::raise(PyExc_ValueError, zv::format("{}: expect pd.DataFrame, got {}", name, py::type::handle_of(df)));
    py::object index = df.attr("index");
    if (!zv::is_instance(index, pd.attr("DatetimeIndex")))
        zv::raise(PyExc_ValueError,
                  zv::format("{}: expect index type=pd.DatetimeIndex, got {}", name, py::type::handle_of(index)));
    return none();
}

py::object format_factor_data(zv::Args& a) {
    py::object factor_data = a[0], returns = a[1], periods = a[2];
    py::object pd = G("pd"), np = G("np");
    // 1. growth index, carried forward over gaps
    F64 r = values_f64(returns);
    if (r.ndim() != 2) zv::raise(PyExc_ValueError, "returns: expect a two-dimensional frame");
    const std::size_t rows = r.shape(0), cols = r.shape(1);
    std::vector<double> cum(rows * cols);
    k::growth_index(r.data(), rows, cols, true, cum.data());
    // 2. one forward-return column per distinct period, in first-seen order
    py::dict table;
    for (py::handle p : periods) {
        py::object key = py::str("P_{}").attr("format")(p);
        py::object step = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!step) throw py::error_already_set();
        F64 col(static_cast<py::ssize_t>(rows * cols));
        k::forward_return(cum.data(), rows, cols, step.cast<std::int64_t>(), col.mutable_data());
        table[key] = col;
    }
    // 3-4. the long frame over the returns frame's dates and instruments, date-major
    py::object index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(returns.attr("index"), returns.attr("columns")),
        py::arg("names") = py::make_tuple("datetime", "order_book_id"));
    py::object df = pd.attr("DataFrame")(table, py::arg("index") = index);
    // 5-6. factor values aligned to the same dates and instruments
    py::object aligned = factor_data.attr("reindex")(py::arg("index") = returns.attr("index"),
                                                      py::arg("columns") = returns.attr("columns"));
    F64 fv = values_f64(aligned);
    df["factor"] = np.attr("ravel")(fv);
    df.attr("index") = df.attr("index").attr("set_names")(py::make_tuple("datetime", "order_book_id"));
    return df;
}

// ---------------------------------------------------------------------------------------------
// Module functions: industry classification and listing data

py::object cache_industry_data(zv::Args& a) {
    py::object source = a[0];
    py::object pd = G("pd");
    const char* field;
    const char* command;
    py::list columns;
    bool sws = false;
    if (zv::equals(source, "citics_2019")) {
        field = "first_industry_name";
        command = "__internal__zx2019_industry";
        for (const char* c : {"first_industry_name", "order_book_id", "start_date"}) columns.append(c);
    } else if (zv::equals(source, "sws")) {
        field = "index_name";
        command = "__internal__shenwan_industry";
        for (const char* c : {"index_name", "order_book_id", "start_date", "version"}) columns.append(c);
        sws = true;
    } else {
        zv::raise(PyExc_ValueError, zv::format("source: invalid source={}, expect one of [sws, citics_2019]", source));
    }
    py::object client_mod = py::getattr(G("korvane"), "client", py::none());
    if (client_mod.is_none()) client_mod = zv::import("korvane.client");
    py::object records = client_mod.attr("get_client")().attr("execute")(command);
    py::object df = pd.attr("DataFrame")(records, py::arg("columns") = columns);
    if (sws) {
        // The version in force at an entry's start date: 1 up to 2014-01-01, 2 up to 2021-07-31, then 3.
        py::object start = df["start_date"];
        py::object np = G("np");
        py::object later1 = zv::Expr(start) > zv::Expr(pd.attr("Timestamp")("2014-01-01"));
        py::object later2 = zv::Expr(start) > zv::Expr(pd.attr("Timestamp")("2021-07-31"));
        py::object expected = np.attr("where")(later2, 3, np.attr("where")(later1, 2, 1));
        py::object keep = zv::Expr(df["version"]) == zv::Expr(expected);
        df = df.attr("loc")[keep];
    }
    py::list keys;
    keys.append("order_book_id");
    keys.append("start_date");
    df = df.attr("set_index")(keys);
    return df[field].attr("sort_index")();
}

py::object get_listed_date_mask_series(zv::Args& a) {
    py::object order_book_ids = a[0], trading_dates = a[1];
    py::object pd = G("pd"), np = G("np");
    py::object instruments = G("korvane").attr("all_instruments")("CS").attr("set_index")("order_book_id");
    py::object delisted_col = instruments["de_listed_date"].attr("replace")("0000-00-00", "2999-12-31");
    py::dict listed = instruments["listed_date"].attr("to_dict")();
    py::dict delisted = delisted_col.attr("to_dict")();

    py::object to_date_str = G("to_date_str");
    std::vector<std::string> day;
    py::list date_list;
    for (py::handle d : trading_dates) {
        day.push_back(py::str(to_date_str(d)).cast<std::string>());
        date_list.append(d);
    }
    // One column per distinct instrument, in order of first appearance.
    std::vector<py::object> ids;
    py::dict seen;
    for (py::handle id : order_book_ids) {
        if (seen.contains(id)) continue;
        seen[id] = true;
        ids.push_back(py::reinterpret_borrow<py::object>(id));
    }
    const std::size_t nd = day.size(), ni = ids.size();
    py::array_t<bool> mask({static_cast<py::ssize_t>(nd), static_cast<py::ssize_t>(ni)});
    auto mv = mask.mutable_unchecked<2>();
    for (std::size_t j = 0; j < ni; ++j) {
        auto lookup = [&](py::dict& d) {
            PyObject* v = PyDict_GetItemWithError(d.ptr(), ids[j].ptr());
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, ids[j].ptr());
                throw py::error_already_set();
            }
            return py::str(v).cast<std::string>();
        };
        const std::string lo = lookup(listed), hi = lookup(delisted);
        for (std::size_t i = 0; i < nd; ++i) mv(i, j) = lo <= day[i] && day[i] < hi;
    }
    py::list id_list;
    for (auto& id : ids) id_list.append(id);
    py::object index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(pd.attr("to_datetime")(date_list), id_list));
    return pd.attr("Series")(np.attr("ravel")(mask), py::arg("index") = index);
}

py::object load_industry_data(zv::Args& a) {
    py::object order_book_ids = a[0], dates = a[1], source = a[2];
    py::object pd = G("pd"), np = G("np");
    py::object table = G("_cache_industry_data")(py::arg("source") = source);

    // Distinct instruments and dates: the result does not depend on their order.
    py::object ids = pd.attr("Index")(py::list(order_book_ids)).attr("unique")().attr("sort_values")();
    py::object days = pd.attr("DatetimeIndex")(py::list(dates)).attr("unique")().attr("sort_values")();
    py::object names = py::make_tuple("datetime", "order_book_id");
    if (length(ids) == 0 || length(days) == 0) {
        py::object empty_index = pd.attr("MultiIndex").attr("from_product")(py::make_tuple(days, ids),
                                                                              py::arg("names") = names);
        return pd.attr("Series")(py::list(), py::arg("index") = empty_index, py::arg("dtype") = "object");
    }

    // As-of lookup within each instrument's own entries of the sorted table: the last entry that
    // starts on or before the date. A pair without such an entry gets no label.
    py::object tindex = table.attr("index");
    py::list tids = tindex.attr("get_level_values")(0).attr("tolist")();
    std::vector<std::int64_t> tstart = as_ns(tindex.attr("get_level_values")(1));
    py::object tvalues = np.attr("asarray")(table.attr("to_numpy")(), py::arg("dtype") = "object");
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> span;
    const std::size_t nt = static_cast<std::size_t>(length(tids));
    for (std::size_t i = 0; i < nt;) {
        std::string id = py::str(tids[i]).cast<std::string>();
        std::size_t j = i + 1;
        while (j < nt && py::str(tids[j]).cast<std::string>() == id) ++j;
        span[id] = {i, j};
        i = j;
    }
    std::vector<std::int64_t> day_ns = as_ns(days);
    py::list id_list = ids.attr("tolist")();
    const std::size_t ni = static_cast<std::size_t>(length(id_list)), nd = day_ns.size();
    std::vector<std::int64_t> hit_day, hit_id, hit_pos;
    std::vector<std::pair<std::size_t, std::size_t>> spans(ni, {0, 0});
    for (std::size_t j = 0; j < ni; ++j) {
        auto it = span.find(py::str(id_list[j]).cast<std::string>());
        if (it != span.end()) spans[j] = it->second;
    }
    for (std::size_t d = 0; d < nd; ++d) {
        for (std::size_t j = 0; j < ni; ++j) {
            auto [lo, hi] = spans[j];
            if (lo == hi) continue;  // no classification at all
            auto end = std::upper_bound(tstart.begin() + lo, tstart.begin() + hi, day_ns[d]);
            if (end == tstart.begin() + lo) continue;  // before the instrument's first entry
            hit_day.push_back(static_cast<std::int64_t>(d));
            hit_id.push_back(static_cast<std::int64_t>(j));
            hit_pos.push_back(static_cast<std::int64_t>(end - tstart.begin()) - 1);
        }
    }
    // Only the pairs on which the stock is listed.
    py::object mask = G("_get_listed_date_mask_series")(order_book_ids, dates);
    py::object mindex = mask.attr("index");
    I64 mday = level_positions(mindex, 0, days);
    I64 mid = level_positions(mindex, 1, ids);
    py::array_t<bool, py::array::c_style | py::array::forcecast> mval = np.attr("asarray")(mask, py::arg("dtype") = "bool");
    std::vector<char> listed(nd * ni, 0);
    for (py::ssize_t r = 0; r < mval.size(); ++r) {
        const std::int64_t d = mday.data()[r], j = mid.data()[r];
        if (d >= 0 && j >= 0) listed[static_cast<std::size_t>(d) * ni + static_cast<std::size_t>(j)] = mval.data()[r];
    }
    std::size_t kept = 0;
    for (std::size_t h = 0; h < hit_day.size(); ++h) {
        if (!listed[static_cast<std::size_t>(hit_day[h]) * ni + static_cast<std::size_t>(hit_id[h])]) continue;
        hit_day[kept] = hit_day[h];
        hit_id[kept] = hit_id[h];
        hit_pos[kept] = hit_pos[h];
        ++kept;
    }
    hit_day.resize(kept);
    hit_id.resize(kept);
    hit_pos.resize(kept);
    // Date-major, both levels ascending: the series comes out sorted.
    py::object index = pd.attr("MultiIndex")(
        py::arg("levels") = py::make_tuple(days, ids),
        py::arg("codes") = py::make_tuple(i64_array(hit_day), i64_array(hit_id)),
        py::arg("names") = names, py::arg("verify_integrity") = false);
    return pd.attr("Series")(tvalues.attr("take")(i64_array(hit_pos)), py::arg("index") = index,
                             py::arg("dtype") = "object");
}

// ---------------------------------------------------------------------------------------------
// Module functions: coefficient function and frequency detection

py::object make_ic_func(zv::Args& a) {
    const bool rank = zv::truthy(a[0]);
    py::object func = G("stats").attr(rank ? "spearmanr" : "pearsonr");
    zv::FunctionDecl wrapper_fn{"wrapper", {zv::arg("fs"), zv::arg("rs")},
        [func](zv::Args& b) -> py::object {
            py::object np = G("np");
            py::object fs = b[0], rs = b[1];
            py::object bad = zv::Expr(np.attr("isnan")(fs)) | zv::Expr(np.attr("isnan")(rs));
            py::object mask = bad.attr("__invert__")();
            const long long n = np.attr("sum")(mask).cast<long long>();
            // Fewer than two usable pairs: no coefficient (a missing IC, not a perfect one).
            if (n > 1) return func(fs.attr("__getitem__")(mask), rs.attr("__getitem__")(mask));
            return py::make_tuple(np.attr("nan"), np.attr("nan"));
        },
        std::nullopt, zv::ArgStyle::Python, "_get_ic_func.<locals>.wrapper", {}, false};
    py::module_ self = module_state.module();
    py::object wrapper = zv::make_function(self, std::move(wrapper_fn));
    // Lets the analysers recognise the built-in function and run the native kernel instead.
    wrapper.attr("_rank_ic") = py::bool_(rank);
    return wrapper;
}

py::object get_datetime_freq(zv::Args& a) {
    py::object index = a[0];
    py::object np = G("np");
    auto all_zero = [&](const char* field) {
        py::object v = np.attr("asarray")(index.attr(field));
        return zv::truthy(np.attr("all")(zv::Expr(v) == zv::Expr(0)));
    };
    if (!all_zero("second")) return py::str("tick");
    if (!all_zero("minute")) return py::str("1m");
    // Seconds and minutes are zero: midnight iff the hour and the sub-second part are too.
    if (all_zero("hour") && all_zero("microsecond")) return py::str("1d");
    zv::raise(PyExc_ValueError, zv::format("Unknown datetime index: {}", index));
}

py::object is_date_frequency_index(zv::Args& a) {
    return py::bool_(zv::equals(G("_get_datetime_freq")(a[0]), "1d"));
}


// ---------------------------------------------------------------------------------------------
// Grouped correlations: the native kernel for the built-in coefficient functions, the user's
// own function called per group otherwise.

struct Grouped {
    std::vector<double> coef, pval;
};

// The caller's function receives the group's rows as Series labelled by their rows of the analysis
// frame (`index`; `rowpos` maps row r to its frame row, identity when null): the return column
// named after its field first, the factor column second.
Grouped grouped_ic(const py::object& fn, const std::int64_t* codes, std::size_t nrows, std::size_t ngroups,
                   const double* f, const double* ret, std::size_t ncol, bool want_p, const py::object& index,
                   const py::object& fields, const std::int64_t* rowpos = nullptr) {
    Grouped out;
    out.coef.assign(ngroups * ncol, k::kNaN);
    out.pval.assign(ngroups * ncol, k::kNaN);
    if (py::hasattr(fn, "_rank_ic")) {
        const bool rank = zv::truthy(fn.attr("_rank_ic"));
        py::gil_scoped_release nogil;
        k::grouped_correlation(codes, nrows, ngroups, f, ret, ncol, rank, false, out.coef.data(),
                               want_p ? out.pval.data() : nullptr);
        return out;
    }
    py::object pd = G("pd");
    std::vector<std::vector<std::size_t>> members(ngroups);
    for (std::size_t r = 0; r < nrows; ++r)
        if (codes[r] >= 0 && static_cast<std::size_t>(codes[r]) < ngroups) members[codes[r]].push_back(r);
    for (std::size_t g = 0; g < ngroups; ++g) {
        const auto& rows = members[g];
        if (rows.empty()) continue;  // a group by-date apply never sees a date without rows
        F64 fa(static_cast<py::ssize_t>(rows.size()));
        I64 at(static_cast<py::ssize_t>(rows.size()));
        for (std::size_t q = 0; q < rows.size(); ++q) {
            fa.mutable_data()[q] = f[rows[q]];
            at.mutable_data()[q] = rowpos ? rowpos[rows[q]] : static_cast<std::int64_t>(rows[q]);
        }
        py::object labels = index.attr("take")(at);
        py::object fs = pd.attr("Series")(fa, py::arg("index") = labels, py::arg("name") = "factor");
        for (std::size_t c = 0; c < ncol; ++c) {
            F64 xa(static_cast<py::ssize_t>(rows.size()));
            for (std::size_t q = 0; q < rows.size(); ++q) xa.mutable_data()[q] = ret[rows[q] * ncol + c];
            py::object res = fn(pd.attr("Series")(xa, py::arg("index") = labels, py::arg("name") = py::object(fields[py::int_(c)])), fs);
            out.coef[g * ncol + c] = py::float_(res[py::int_(0)]).cast<double>();
            out.pval[g * ncol + c] = py::float_(res[py::int_(1)]).cast<double>();
        }
    }
    return out;
}

// The analysis frame as arrays: sorted distinct dates, a date code per row, the factor column
// and the return fields (rows x fields, row-major).
struct LongFrame {
    py::object fields;   // list of return-field labels
    py::object dates;    // DatetimeIndex of the distinct dates, ascending, named "datetime"
    I64 date_codes;
    F64 factor;
    F64 returns;
    std::size_t rows = 0, ncol = 0, ndates = 0;
};

// Dense codes of one level of a MultiIndex, numbered in ascending order of the used values
// (as a sorted group-by numbers them), with those values; -1 for a missing label.
std::pair<I64, py::object> level_codes(const py::object& index, const char* name) {
    py::object pd = G("pd");
    const py::ssize_t level = index.attr("names").attr("index")(name).cast<py::ssize_t>();
    I64 raw = I64::ensure(py::list(index.attr("codes"))[level]);
    py::object values = py::list(index.attr("levels"))[level];
    I64 order = I64::ensure(values.attr("argsort")());
    const std::size_t L = static_cast<std::size_t>(order.size()), n = static_cast<std::size_t>(raw.size());
    std::vector<char> used(L, 0);
    for (std::size_t r = 0; r < n; ++r)
        if (raw.data()[r] >= 0 && static_cast<std::size_t>(raw.data()[r]) < L) used[raw.data()[r]] = 1;
    std::vector<std::int64_t> dense(L, -1), keep;
    for (std::size_t q = 0; q < L; ++q) {
        const auto pos = static_cast<std::size_t>(order.data()[q]);
        if (!used[pos]) continue;
        dense[pos] = static_cast<std::int64_t>(keep.size());
        keep.push_back(static_cast<std::int64_t>(pos));
    }
    I64 codes(static_cast<py::ssize_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t c = raw.data()[r];
        codes.mutable_data()[r] = (c >= 0 && static_cast<std::size_t>(c) < L) ? dense[c] : -1;
    }
    return {codes, values.attr("take")(i64_array(keep))};
}

LongFrame long_frame(const py::object& frame) {
    py::object pd = G("pd");
    LongFrame lf;
    lf.fields = G("_get_return_fields")(py::list(frame.attr("columns")));
    auto [codes, dates] = level_codes(frame.attr("index"), "datetime");
    lf.date_codes = codes;
    lf.dates = dates.attr("rename")("datetime");
    lf.factor = values_f64(frame["factor"]);
    lf.returns = values_f64(frame[lf.fields]);
    lf.rows = static_cast<std::size_t>(lf.factor.size());
    lf.ncol = static_cast<std::size_t>(length(lf.fields));
    lf.ndates = static_cast<std::size_t>(length(lf.dates));
    return lf;
}

// Row of each (date, instrument) pair of the analysis frame: dates x instruments, -1 where the
// frame has no row. False when a pair repeats (then only the grouped path keeps every row).
bool grid_positions(const py::object& frame, const LongFrame& lf, std::vector<std::int64_t>& pos, std::size_t& nids) {
    auto [id_codes, id_values] = level_codes(frame.attr("index"), "order_book_id");
    nids = static_cast<std::size_t>(length(id_values));
    pos.assign(lf.ndates * nids, -1);
    bool unique = true;
    for (std::size_t r = 0; r < lf.rows; ++r) {
        const std::int64_t c = lf.date_codes.data()[r], j = id_codes.data()[r];
        if (c < 0 || j < 0) continue;
        std::int64_t& slot = pos[static_cast<std::size_t>(c) * nids + static_cast<std::size_t>(j)];
        if (slot >= 0) unique = false;
        slot = static_cast<std::int64_t>(r);
    }
    return unique;
}

py::object table(const std::vector<double>& v, std::size_t rows, std::size_t cols, const py::object& index,
                 const py::object& columns) {
    F64 arr({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rows * cols), arr.mutable_data());
    return frame(arr, index, columns);
}

// ---------------------------------------------------------------------------------------------
// ICAnalysis

py::object ic_init(zv::Args& a) {
    py::object self = a[0], rank_ic = a[1], industry = a[2], max_decay = a[3];
    py::object pd = G("pd");
    if (!industry.is_none()) {
        const bool ok = PyUnicode_Check(industry.ptr()) || zv::is_instance(industry, pd.attr("Series")) ||
                        PyDict_Check(industry.ptr());
        if (!ok)
            zv::raise(PyExc_ValueError,
                      zv::format("Unsupported industry_classification type, expect one of None/str/pd.Series/dict, "
                                 "got type={}",
                                 py::type::handle_of(industry)));
        if (PyUnicode_Check(industry.ptr())) {
            py::object valid = G("VALID_INDUSTRY_SOURCE");
            if (!valid.contains(industry))
                zv::raise(PyExc_ValueError,
                          zv::format("industry_classification: expect one of {}, got {}", valid, industry));
        }
    }
    self.attr("rank_ic") = rank_ic;
    self.attr("ic_func") = G("_get_ic_func")(rank_ic);
    self.attr("industry") = industry;
    self.attr("max_decay") = max_decay;
    return none();
}

py::object ic_calc_ic(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    LongFrame lf = long_frame(frame);
    py::object fn = self.attr("ic_func");
    std::vector<std::int64_t> pos;
    std::size_t nids = 0;
    Grouped g;
    if (py::hasattr(fn, "_rank_ic") && lf.ncol > 0 && grid_positions(frame, lf, pos, nids)) {
        const bool rank = zv::truthy(fn.attr("_rank_ic"));
        g.coef.assign(lf.ndates * lf.ncol, k::kNaN);
        g.pval.assign(lf.ndates * lf.ncol, k::kNaN);
        std::vector<std::int64_t> count(lf.ndates);
        py::gil_scoped_release nogil;
        k::date_correlation(pos.data(), lf.ndates, nids, lf.factor.data(), lf.returns.data(), lf.ncol, 0, false, rank,
                            nullptr, g.coef.data(), g.pval.data(), count.data());
    } else {
        g = grouped_ic(fn, lf.date_codes.data(), lf.rows, lf.ndates, lf.factor.data(), lf.returns.data(), lf.ncol,
                       true, frame.attr("index"), lf.fields);
    }
    py::object ic = table(g.coef, lf.ndates, lf.ncol, lf.dates, lf.fields);
    py::object p = table(g.pval, lf.ndates, lf.ncol, lf.dates.attr("copy")(), lf.fields);
    return py::make_tuple(ic, p);
}

py::object ic_calc_decay(zv::Args& a) {
    py::object self = a[0], frame = a[1], ic = a[2];
    py::object max_decay = self.attr("max_decay");
    if (!zv::truthy(max_decay)) return none();
    py::object pd = G("pd"), np = G("np");
    py::object fn = self.attr("ic_func");
    LongFrame lf = long_frame(frame);

    py::object block0 = ic.attr("copy")();
    block0["decay"] = 0;
    block0 = block0.attr("set_index")("decay", py::arg("append") = true);
    py::list blocks;
    blocks.append(block0);

    // Position of each (date, instrument) row, so that lag d pairs the factor of date t with the
    // forward returns of the date d places later.
    std::vector<std::int64_t> pos;
    std::size_t nids = 0;
    grid_positions(frame, lf, pos, nids);  // the unstacked frame: one row per pair
    const std::size_t D = lf.ndates, K = lf.ncol;
    const double* f = lf.factor.data();
    const double* R = lf.returns.data();
    const bool native = py::hasattr(fn, "_rank_ic");
    const bool rank = native && zv::truthy(fn.attr("_rank_ic"));
    k::DateOrders orders;
    if (rank) {
        py::gil_scoped_release nogil;
        orders = k::date_orders(pos.data(), D, nids, f, R, K, k::GridParallel{D * nids});
    }
    for (py::handle dh : py::object(G("range")(1, max_decay))) {
        if (zv::truthy(zv::Expr(dh) >= zv::Expr(py::int_(D)))) break;  // no date has a partner that far
        const std::int64_t d = dh.cast<std::int64_t>();
        Grouped g;
        std::vector<std::int64_t> count(D, 0);
        if (native) {
            g.coef.assign(D * K, k::kNaN);
            py::gil_scoped_release nogil;
            k::date_correlation(pos.data(), D, nids, f, R, K, static_cast<std::size_t>(d), true, rank, &orders,
                                g.coef.data(), nullptr, count.data());
        } else {
            std::vector<std::int64_t> codes, rows;
            std::vector<double> fv, rv;
            for (std::size_t c = 0; c + static_cast<std::size_t>(d) < D; ++c) {
                for (std::size_t j = 0; j < nids; ++j) {
                    const std::int64_t p0 = pos[c * nids + j], p1 = pos[(c + d) * nids + j];
                    if (p0 < 0 || p1 < 0 || std::isnan(f[p0])) continue;
                    bool complete = true;
                    for (std::size_t q = 0; q < K; ++q)
                        if (std::isnan(R[p1 * K + q])) complete = false;
                    if (!complete) continue;
                    codes.push_back(static_cast<std::int64_t>(c));
                    rows.push_back(p0);
                    fv.push_back(f[p0]);
                    for (std::size_t q = 0; q < K; ++q) rv.push_back(R[p1 * K + q]);
                    ++count[c];
                }
            }
            g = grouped_ic(fn, codes.data(), codes.size(), D, fv.data(), rv.data(), K, false, frame.attr("index"),
                           lf.fields, rows.data());
        }
        std::vector<std::int64_t> kept;
        std::vector<double> coef;
        for (std::size_t c = 0; c < D; ++c) {
            if (count[c] == 0) continue;
            kept.push_back(static_cast<std::int64_t>(c));
            coef.insert(coef.end(), g.coef.begin() + c * K, g.coef.begin() + (c + 1) * K);
        }
        py::object kept_dates = lf.dates.attr("take")(i64_array(kept));
        py::object lag = np.attr("full")(kept.size(), d, py::arg("dtype") = "int64");
        py::object index = pd.attr("MultiIndex").attr("from_arrays")(
            py::make_tuple(kept_dates, lag), py::arg("names") = py::make_tuple("datetime", "decay"));
        blocks.append(table(coef, kept.size(), K, index, lf.fields));
    }
    return pd.attr("concat")(blocks).attr("sort_index")();
}

py::object ic_get_industry_data(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    py::object pd = G("pd");
    py::object industry = self.attr("industry");
    py::object index = frame.attr("index");
    py::object ids = index.attr("get_level_values")("order_book_id");
    if (PyUnicode_Check(industry.ptr())) {
        py::object dates = index.attr("get_level_values")("datetime");
        return G("_load_industry_data")(py::arg("order_book_ids") = ids.attr("unique")(),
                                        py::arg("dates") = dates.attr("unique")(), py::arg("source") = industry);
    }
    py::object mapping;
    if (PyDict_Check(industry.ptr()))
        mapping = pd.attr("Series")(industry);
    else if (zv::is_instance(industry, pd.attr("Series")))
        mapping = industry.attr("copy")();
    else
        zv::raise(PyExc_RuntimeError,
                  zv::format("Invalid industry type, expect str/dict/pd.Series, go {} ", py::type::handle_of(industry)));
    mapping = mapping.attr("astype")("object").attr("reindex")(ids.attr("unique")()).attr("fillna")("Unknown");
    py::object labels = G("np").attr("asarray")(mapping.attr("reindex")(ids), py::arg("dtype") = "object");
    return pd.attr("Series")(labels, py::arg("index") = index);
}

py::object ic_calc_industry(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    if (self.attr("industry").is_none()) return none();
    py::object pd = G("pd");
    py::object labels = self.attr("_get_industry_data")(frame);
    LongFrame lf = long_frame(frame);
    py::object aligned = labels.attr("reindex")(frame.attr("index"));
    py::tuple fac = pd.attr("factorize")(aligned, py::arg("sort") = true);
    I64 codes = I64::ensure(fac[0]);
    const std::size_t ng = static_cast<std::size_t>(length(fac[1]));
    Grouped g = grouped_ic(self.attr("ic_func"), codes.data(), lf.rows, ng, lf.factor.data(), lf.returns.data(),
                           lf.ncol, false, frame.attr("index"), lf.fields);
    return table(g.coef, ng, lf.ncol, pd.attr("Index")(fac[1]), lf.fields);
}

py::object ic_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object frame = G("_format_factor_data")(factor_data, returns, periods);
    if (zv::truthy(self.attr("rank_ic")) && zv::truthy(ascending))
        frame["factor"] = zv::Expr(frame["factor"]) * zv::Expr(-1);
    py::tuple tables = self.attr("_calc_ic")(frame);
    py::object ic = tables[0], p = tables[1];
    py::object decay = self.attr("_calc_ic_decay")(frame, ic);
    py::object industry = self.attr("_calc_ic_industry_distribute")(frame);
    return G("ICVostrem")(py::arg("ic") = ic, py::arg("ic_p_value") = p, py::arg("ic_decay") = decay,
                          py::arg("ic_industry_distribute") = industry, py::arg("name") = self.attr("step_name"));
}

// ---------------------------------------------------------------------------------------------
// FactorTalmerin

void warn(const std::string& message) { G("warnings").attr("warn")(message); }

py::object engine_init(zv::Args& a) {
    py::object self = a[0];
    self.attr("preprocess_pipelines") = py::list();
    self.attr("analysis_pipelines") = G("defaultdict")(G("FactorAnalyser"));
    self.attr("_FactorTalmerin__exists_step_names") = py::list();
    return none();
}

py::object engine_append(zv::Args& a) {
    py::object self = a[0], step = a[1];
    // 1. exactly a tuple (None falls through to the unpacking below)
    if (!step.is_none() && !PyTuple_CheckExact(step.ptr()))
        zv::raise(PyExc_TypeError, zv::format("step: expect type {}, got {}", G("tuple"), py::type::handle_of(step)));
    // 2. unpack into (name, processor)
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(step.ptr()));
    if (!it) throw py::error_already_set();
    py::tuple items = py::tuple(py::list(it));
    if (items.size() > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    py::object name = items[0], processor = items[1];
    // 3-4. a new name, recorded before the processor is examined
    py::list names = self.attr("_FactorTalmerin__exists_step_names");
    if (names.contains(name))
        zv::raise(PyExc_RuntimeError, zv::format("pipeline step name={} already exists, please use another name.", name));
    names.append(name);
    // 5-7. preprocessor first, then analyser
    if (zv::is_instance(processor, G("FactorPreprocessor"))) {
        self.attr("preprocess_pipelines").attr("append")(step);
    } else if (zv::is_instance(processor, G("FactorAnalyser"))) {
        processor.attr("step_name") = name;
        self.attr("analysis_pipelines")[name] = processor;
    } else {
        zv::raise(PyExc_ValueError, zv::format("Invalid step={}, unknown processor={}", name, processor));
    }
    return none();
}

py::object engine_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], ascending = a[3], periods = a[4], keep = a[5];
    // 1. nothing to run
    if (length(self.attr("preprocess_pipelines")) == 0 && length(self.attr("analysis_pipelines")) == 0) {
        warn("no pipelines to execute.");
        return none();
    }
    // 2. the factor frame
    G("_validate_data_frame")(py::arg("df") = factor_data, py::arg("name") = "factor_data");
    if (length(factor_data.attr("index")) == 0)
        zv::raise(PyExc_ValueError, "factor_data: expect at least one row, got an empty frame");
    // 3. the returns, loaded when asked for "daily"
    if (PyUnicode_Check(returns.ptr())) {
        if (!zv::equals(returns, "daily"))
            zv::raise(PyExc_ValueError, zv::format("returns: expect pd.DataFrame or \"daily\", got {}", returns));
        py::object korvane = G("korvane");
        py::object index = factor_data.attr("index");
        py::object end = korvane.attr("get_next_trading_date")(index[py::int_(-1)]);
        py::object rates = korvane.attr("get_price_change_rate")(
            py::arg("order_book_ids") = factor_data.attr("columns"), py::arg("start_date") = index[py::int_(0)],
            py::arg("end_date") = end, py::arg("expect_df") = true, py::arg("market") = "cn");
        returns = rates.attr("shift")(-1).attr("iloc")[py::slice(py::none(), py::int_(-1), py::none())];
    } else {
        G("_validate_data_frame")(py::arg("df") = returns, py::arg("name") = "returns");
    }
    if (length(returns.attr("index")) == 0)
        zv::raise(PyExc_ValueError, "returns: expect at least one row, got an empty frame");
    // 4. one period becomes a list
    if (!PyList_Check(periods.ptr()) && !PyTuple_Check(periods.ptr())) {
        py::list one;
        one.append(periods);
        periods = one;
    }
    // 5. axis names, on the frames themselves
    for (py::object df : {factor_data, returns}) {
        df.attr("index").attr("name") = "datetime";
        df.attr("columns").attr("name") = "order_book_id";
    }
    // 6-9. preprocessors in order, then analysers
    py::dict result;
    for (py::handle entry : self.attr("preprocess_pipelines")) {
        py::object name = entry[py::int_(0)], step = entry[py::int_(1)];
        factor_data = step.attr("process")(factor_data);
        if (zv::truthy(keep)) result[name] = factor_data.attr("copy")();
    }
    for (py::handle item : self.attr("analysis_pipelines").attr("items")()) {
        py::object name = item[py::int_(0)], step = item[py::int_(1)];
        result[name] = step.attr("analysis")(factor_data, returns, periods, py::arg("ascending") = ascending);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Step bases

py::object preprocessor_process(zv::Args&) {
    zv::raise(PyExc_NotImplementedError, "Need implement FactorPreprocessor.process");
}
py::object analyser_analysis(zv::Args&) { zv::raise(PyExc_NotImplementedError, "Need implement FactorAnalyser.analysis"); }

// ---------------------------------------------------------------------------------------------
// Winzorization and Normalization

py::object winzorization_init(zv::Args& a) {
    py::object self = a[0], method = a[1];
    py::object valid = G("VALID_WINSORIZE_METHODS");
    if (!valid.contains(method))
        zv::raise(PyExc_ValueError, zv::format("method: expect one of {}, got {}", valid, method));
    self.attr("method") = method;
    return none();
}

py::object winzorization_process(zv::Args& a) {
    py::object self = a[0], factor_data = a[1];
    py::object table = G("WINSORIZE_METHODS");
    py::object func = table[self.attr("method")];
    return factor_data.attr("apply")(func, py::arg("axis") = 1);
}

py::object normalization_process(zv::Args& a) {
    py::object factor_data = a[1];
    F64 v = values_f64(factor_data);
    if (v.ndim() != 2) zv::raise(PyExc_ValueError, "factor_data: expect a two-dimensional frame");
    const std::size_t N = v.shape(0), M = v.shape(1);
    F64 out({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(M)});
    {
        py::gil_scoped_release nogil;
        const double* x = v.data();
        double* z = out.mutable_data();
        for (std::size_t t = 0; t < N; ++t) {
            const double* row = x + t * M;
            double* zr = z + t * M;
            double sum = 0.0, first = k::kNaN;
            std::size_t cnt = 0;
            bool distinct = false;
            for (std::size_t i = 0; i < M; ++i) {
                if (std::isnan(row[i])) continue;
                if (cnt == 0) first = row[i];
                else if (!(row[i] == first)) distinct = true;
                sum += row[i];
                ++cnt;
            }
            // Fewer than two distinct values: no spread to scale by (not floating-point noise).
            if (!distinct) {
                for (std::size_t i = 0; i < M; ++i) zr[i] = k::kNaN;
                continue;
            }
            const double mean = sum / static_cast<double>(cnt);
            double ss = 0.0;
            for (std::size_t i = 0; i < M; ++i)
                if (!std::isnan(row[i])) ss += (row[i] - mean) * (row[i] - mean);
            const double sd = std::sqrt(ss / static_cast<double>(cnt - 1));
            for (std::size_t i = 0; i < M; ++i) {
                const double q = (row[i] - mean) / sd;
                zr[i] = std::isinf(q) ? 0.0 : q;
            }
        }
    }
    return frame(out, factor_data.attr("index"), factor_data.attr("columns"));
}

// ---------------------------------------------------------------------------------------------
// Neutralization

py::object neutralization_init(zv::Args& a) {
    py::object self = a[0], industry = a[1], style_factors = a[2];
    py::object valid = G("VALID_INDUSTRY_SOURCE");
    if (zv::truthy(industry) && !valid.contains(industry))
        zv::raise(PyExc_ValueError, zv::format("industry: expect one of {}, got {}", valid, industry));
    if (industry.is_none() && style_factors.is_none())
        zv::raise(PyExc_ValueError, "Expect at least one of [industry, style_factors] not None, but get both None.");
    self.attr("industry") = industry;
    self.attr("style_neutralize") = py::bool_(zv::truthy(style_factors));
    self.attr("style_factors") = zv::equals(style_factors, "all") ? py::none() : style_factors;
    return none();
}

py::object neutralization_process(zv::Args& a) {
    py::object self = a[0], factor_data = a[1];
    py::object pd = G("pd"), np = G("np");
    const bool style = zv::truthy(self.attr("style_neutralize"));
    py::object industry = self.attr("industry");
    if (!style && !zv::truthy(industry)) {
        warn("Do not make any processing because no industry nor style factors specify.");
        return factor_data;
    }
    py::object row_index = factor_data.attr("index");
    py::list dates = row_index.attr("tolist")();
    py::list ids = factor_data.attr("columns").attr("tolist")();
    const std::size_t N = dates.size(), M = ids.size();
    if (N == 0) return factor_data.attr("copy")();

    // Style exposures, one row per (date, instrument) of the frame.
    std::size_t K = 0;
    F64 styles;                          // the client's rows, as they come
    std::vector<std::int64_t> style_row;  // row of each (date, instrument) cell, -1: none
    if (style) {
        py::object exog = G("korvane").attr("get_style_factor_exposure")(
            py::arg("order_book_ids") = ids, py::arg("start_date") = dates[0], py::arg("end_date") = dates[N - 1],
            py::arg("factors") = self.attr("style_factors"));
        if (exog.is_none())
            zv::raise(PyExc_ValueError, zv::format("style_factors: no style factor exposures from {} to {}", dates[0],
                                                   dates[N - 1]));
        py::list order;
        order.append("date");
        order.append("order_book_id");
        exog = exog.attr("reorder_levels")(order);
        if (!zv::truthy(G("_is_date_frequency_index")(row_index))) {
            // Intraday rows take the exposures of their calendar date.
            exog = exog.attr("unstack")("order_book_id");
            exog = exog.attr("reindex")(row_index.attr("normalize")());
            exog.attr("index") = row_index;
            exog = exog.attr("stack")("order_book_id");
        }
        // Scatter the exposures onto (date, instrument) cells by label; pairs the client lacks stay NaN.
        py::object eindex = exog.attr("index");
        I64 rows_at = level_positions(eindex, 0, row_index);
        I64 cols_at = level_positions(eindex, 1, factor_data.attr("columns"));
        styles = values_f64(exog);
        K = static_cast<std::size_t>(styles.ndim() == 2 ? styles.shape(1) : 0);
        const std::size_t n_exog = static_cast<std::size_t>(styles.ndim() == 2 ? styles.shape(0) : 0);
        style_row.assign(N * M, -1);
        for (std::size_t r = 0; r < n_exog; ++r) {
            const std::int64_t t = rows_at.data()[r], i = cols_at.data()[r];
            if (t >= 0 && i >= 0)
                style_row[static_cast<std::size_t>(t) * M + static_cast<std::size_t>(i)] = static_cast<std::int64_t>(r);
        }
    }
    // Industry labels as group codes (-1: the pair is not listed or has no classification).
    std::vector<std::int64_t> group(N * M, -1);
    std::size_t groups = 0;
    const bool by_industry = zv::truthy(industry);
    if (by_industry) {
        py::object labels = G("_load_industry_data")(ids, dates, py::arg("source") = industry);
        py::tuple fac = pd.attr("factorize")(labels, py::arg("sort") = true);
        I64 codes = I64::ensure(fac[0]);
        groups = static_cast<std::size_t>(length(fac[1]));
        py::object lindex = labels.attr("index");
        I64 rows_at = level_positions(lindex, 0, row_index);
        I64 cols_at = level_positions(lindex, 1, factor_data.attr("columns"));
        for (py::ssize_t r = 0; r < codes.size(); ++r) {
            const std::int64_t t = rows_at.data()[r], i = cols_at.data()[r];
            if (t >= 0 && i >= 0) group[static_cast<std::size_t>(t) * M + static_cast<std::size_t>(i)] = codes.data()[r];
        }
    }
    F64 y = values_f64(factor_data);
    F64 out({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(M)});
    std::vector<char> kept(M, 0);
    {
        py::gil_scoped_release nogil;
        auto solve = [&](std::size_t t_begin, std::size_t t_end) {
        std::vector<double> yt(M), xt(M * K), rt(M);
        for (std::size_t t = t_begin; t < t_end; ++t) {
            for (std::size_t i = 0; i < M; ++i) {
                yt[i] = y.data()[t * M + i];
                // an unlisted pair has no indicator row: it takes no part that day
                if (by_industry && group[t * M + i] < 0) yt[i] = k::kNaN;
                const std::int64_t er = K ? style_row[t * M + i] : -1;
                for (std::size_t c = 0; c < K; ++c)
                    xt[c * M + i] = er < 0 ? k::kNaN : styles.data()[static_cast<std::size_t>(er) * K + c];
            }
            // A date without any usable observation yields a row of NaN.
            k::group_demeaned_residuals(yt.data(), xt.data(), M, K, by_industry ? group.data() + t * M : nullptr,
                                        by_industry ? groups : 0, rt.data(), k::RowRule::not_nan);
            for (std::size_t i = 0; i < M; ++i) out.mutable_data()[t * M + i] = rt[i];
        }
        };
        // Dates are independent: a few threads share them.
        parallel_rows(N, N * M * (K + 1), solve);
        for (std::size_t c = 0; c < N * M; ++c)
            if (!std::isnan(out.data()[c])) kept[c % M] = 1;
    }
    py::object result = frame(out, row_index, factor_data.attr("columns"));
    py::array_t<bool> keep(static_cast<py::ssize_t>(M));
    for (std::size_t i = 0; i < M; ++i) keep.mutable_data()[i] = kept[i] != 0;
    return result.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
}

// ---------------------------------------------------------------------------------------------
// QuantileReturnAnalysis

py::object quantile_init(zv::Args& a) {
    py::object self = a[0], quantile = a[1], benchmark = a[2];
    self.attr("quantile") = quantile;
    self.attr("benchmark") = py::none();
    if (!benchmark.is_none()) {
        py::object record = G("korvane").attr("instruments")(benchmark);
        if (record.is_none() || !zv::equals(record.attr("type"), "INDX"))
            warn(zv::format("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
        else
            self.attr("benchmark") = benchmark;
    }
    return none();
}

py::object quantile_load_benchmark(zv::Args& a) {
    py::object self = a[0], index = a[1];
    py::object benchmark = self.attr("benchmark");
    if (benchmark.is_none()) return none();
    if (length(index) == 0) return none();  // no dates: nothing to ask for
    py::object freq = G("_get_datetime_freq")(index);
    py::str field = zv::equals(freq, "tick") ? py::str("last") : py::str("close");
    py::object start = index[py::int_(0)].attr("date")(), end = index[py::int_(-1)].attr("date")();
    py::list fields;
    fields.append(field);
    py::object res = G("korvane").attr("get_price")(benchmark, py::arg("start_date") = start, py::arg("end_date") = end,
                                                    py::arg("frequency") = freq, py::arg("fields") = fields,
                                                    py::arg("expect_df") = true);
    if (res.is_none()) {
        warn(zv::format("No price data for benchmark [{}]", benchmark) + zv::format(" from {} to {}", start, end));
        return none();
    }
    py::object series = res[field].attr("droplevel")("order_book_id");
    series = series.attr("reindex")(index).attr("ffill")();
    // The change from the previous entry; gaps were filled forward, so they read as 0.
    py::object prev = series.attr("shift")(1);
    series = (zv::Expr(series) / zv::Expr(prev) - zv::Expr(1)).obj().attr("fillna")(0);
    series.attr("name") = benchmark;
    return (zv::Expr(series.attr("add")(1).attr("cumprod")()) - zv::Expr(1)).obj();
}

// Periods not below the number of rows are dropped with a warning; none left is an error.
py::list check_periods(const py::object& periods, py::ssize_t n) {
    py::list unavailable, kept;
    for (py::handle p : periods)
        if (zv::truthy(zv::Expr(p) >= zv::Expr(py::int_(n)))) unavailable.append(p);
    if (unavailable.size() == 0) return py::list(periods);
    for (py::handle p : periods)
        if (!unavailable.contains(p)) kept.append(p);
    if (kept.size() == 0) zv::raise(PyExc_ValueError, zv::format("Invalid periods, must be less than {}", n));
    warn(zv::format("Invalid periods found: {}, will ignore.", unavailable));
    return kept;
}

// (returns + 1) compounded down the returns frame's own rows, then aligned to the factor frame.
F64 growth_on(const py::object& returns, const py::object& factor) {
    F64 r = values_f64(returns);
    if (r.ndim() != 2) zv::raise(PyExc_ValueError, "returns: expect a two-dimensional frame");
    F64 cum({r.shape(0), r.shape(1)});
    k::growth_index(r.data(), r.shape(0), r.shape(1), false, cum.mutable_data());
    py::object aligned = frame(cum, returns.attr("index"), returns.attr("columns"))
                             .attr("reindex")(py::arg("index") = factor.attr("index"),
                                              py::arg("columns") = factor.attr("columns"));
    return values_f64(aligned);
}

py::object quantile_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object pd = G("pd"), np = G("np");
    // 1. periods
    const py::ssize_t N = length(factor_data.attr("index"));
    periods = check_periods(periods, N);
    // 2-3. lagged factor and labels q1..qG
    py::object factor = factor_data.attr("shift")(1);
    py::object qobj = self.attr("quantile");
    py::object qint = py::reinterpret_steal<py::object>(PyNumber_Index(qobj.ptr()));
    if (!qint) throw py::error_already_set();
    const std::int64_t G_ = qint.cast<std::int64_t>();
    if (G_ < 1) zv::raise(PyExc_ValueError, zv::format("quantile: expect an integer >= 1, got {}", qobj));
    const std::size_t Gs = static_cast<std::size_t>(G_);
    py::list tag_list;
    for (std::int64_t g = 1; g <= G_; ++g) tag_list.append(py::str("q{}").attr("format")(g));
    py::object tags = np.attr("array")(tag_list);
    // 5. growth index on the factor's dates and instruments
    F64 cum = growth_on(returns, factor);
    F64 fv = values_f64(factor);
    const std::size_t Nn = static_cast<std::size_t>(N), M = static_cast<std::size_t>(fv.shape(1));
    // 8-9. per-date ranks and labels
    std::vector<std::int64_t> labels(Nn * M, -1);
    {
        const bool asc = zv::truthy(ascending);
        py::gil_scoped_release nogil;
        auto label_rows = [&](std::size_t t_begin, std::size_t t_end) {
            std::vector<double> ranks(M), sorted, edges;
            k::RankScratch idx;
            for (std::size_t t = t_begin; t < t_end; ++t) {
                k::first_ranks(fv.data() + t * M, M, asc, ranks.data(), idx);
                k::interpolated_edge_groups(ranks.data(), M, G_, labels.data() + t * M, sorted, edges);
            }
        };
        parallel_rows(Nn, Nn * M, label_rows);
    }
    // 6 and 11. the daily group tables, one column per period
    py::object dates = factor.attr("index");
    py::object table_index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(tags, dates), py::arg("names") = py::make_tuple("tag", "datetime"));
    py::dict ret_cols, to_cols;
    py::list order;
    for (py::handle p : periods) {
        py::object pint = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!pint) throw py::error_already_set();
        const std::int64_t period = pint.cast<std::int64_t>();
        k::LevelAccumulator acc;
        acc.reset(Gs, Nn);
        {
            py::gil_scoped_release nogil;
            k::quantile_levels(labels.data(), cum.data(), Nn, M, Gs, period, acc, threads_for(Nn * M * period));
        }
        F64 rv(static_cast<py::ssize_t>(Gs * Nn)), tv(static_cast<py::ssize_t>(Gs * Nn));
        for (std::size_t c = 0; c < Gs * Nn; ++c) {
            // 12. a missing daily return counts as 0; turnover stays missing
            rv.mutable_data()[c] = acc.ret_cnt[c] ? acc.ret_sum[c] / static_cast<double>(acc.ret_cnt[c]) : 0.0;
            tv.mutable_data()[c] = acc.to_cnt[c] ? acc.to_sum[c] / static_cast<double>(acc.to_cnt[c]) : k::kNaN;
        }
        py::object key = py::str("P_{}").attr("format")(p);
        if (!ret_cols.contains(key)) order.append(key);
        ret_cols[key] = rv;
        to_cols[key] = tv;
    }
    py::object daily = pd.attr("DataFrame")(ret_cols, py::arg("index") = table_index, py::arg("columns") = order);
    py::object turnover = pd.attr("DataFrame")(to_cols, py::arg("index") = table_index.attr("copy")(),
                                               py::arg("columns") = order);
    // 13. top minus bottom, compounded; 14. cumulative per label, keeping the index
    F64 dv = values_f64(daily);
    const std::size_t P = static_cast<std::size_t>(dv.ndim() == 2 ? dv.shape(1) : 0);
    F64 cv({static_cast<py::ssize_t>(Gs * Nn), static_cast<py::ssize_t>(P)});
    F64 ls({static_cast<py::ssize_t>(Nn), static_cast<py::ssize_t>(P)});
    for (std::size_t c = 0; c < P; ++c) {
        for (std::size_t g = 0; g < Gs; ++g) {
            double acc = 1.0;
            for (std::size_t t = 0; t < Nn; ++t) {
                const std::size_t r = g * Nn + t;
                acc *= 1.0 + dv.data()[r * P + c];
                cv.mutable_data()[r * P + c] = acc - 1.0;
            }
        }
        double acc = 1.0;
        for (std::size_t t = 0; t < Nn; ++t) {
            acc *= 1.0 + dv.data()[t * P + c] - dv.data()[((Gs - 1) * Nn + t) * P + c];
            ls.mutable_data()[t * P + c] = acc - 1.0;
        }
    }
    py::object cumulative = frame(cv, table_index.attr("copy")(), daily.attr("columns"));
    py::object ls_index = dates.attr("copy")();
    ls_index.attr("name") = "datetime";
    py::object long_short = frame(ls, ls_index, daily.attr("columns"));
    // 15-16. benchmark and the per-date labels
    py::object benchmark = self.attr("_load_benchmark_series")(dates);
    py::array detail(py::dtype("object"), {static_cast<py::ssize_t>(Nn), static_cast<py::ssize_t>(M)});
    {
        py::object nan = np.attr("nan");
        PyObject** cells = static_cast<PyObject**>(detail.mutable_data());
        std::vector<py::object> tag_objs;
        for (py::handle tg : tag_list) tag_objs.push_back(py::reinterpret_borrow<py::object>(tg));
        for (std::size_t c = 0; c < Nn * M; ++c) {
            PyObject* v = labels[c] >= 0 ? tag_objs[static_cast<std::size_t>(labels[c])].ptr() : nan.ptr();
            Py_XDECREF(cells[c]);
            Py_INCREF(v);
            cells[c] = v;
        }
    }
    py::object quantile_detail = pd.attr("DataFrame")(detail, py::arg("index") = dates,
                                                      py::arg("columns") = factor.attr("columns"),
                                                      py::arg("dtype") = "object");
    return G("QuantileReturnVostrem")(py::arg("quantile_turnover") = turnover, py::arg("quantile_returns") = cumulative,
                                      py::arg("quantile_detail") = quantile_detail,
                                      py::arg("benchmark_return") = benchmark,
                                      py::arg("top_minus_bottom_returns") = long_short,
                                      py::arg("name") = self.attr("step_name"));
}

// ---------------------------------------------------------------------------------------------
// FactorReturnAnalysis

py::object factor_return_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object pd = G("pd");
    py::object factor = factor_data.attr("shift")(1);
    F64 fv = values_f64(factor);
    const std::size_t N = fv.shape(0), M = fv.shape(1);
    std::vector<double> w(N * M);
    k::demeaned_weights(fv.data(), N, M, zv::truthy(ascending), w.data());
    F64 cum = growth_on(returns, factor);
    py::object index = factor.attr("index").attr("copy")();
    index.attr("name") = "datetime";
    py::dict cols;
    py::list order;
    for (py::handle p : periods) {
        py::object pint = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!pint) throw py::error_already_set();
        const std::int64_t period = pint.cast<std::int64_t>();
        if (period < 1) zv::raise(PyExc_ValueError, "No objects to concatenate");
        std::vector<double> m(N);
        {
            py::gil_scoped_release nogil;
            k::factor_period_returns(w.data(), cum.data(), N, M, period, m.data());
        }
        // missing per-date returns count as 0; then cumulative
        F64 col(static_cast<py::ssize_t>(N));
        double acc = 1.0;
        for (std::size_t t = 0; t < N; ++t) {
            acc *= 1.0 + (std::isnan(m[t]) ? 0.0 : m[t]);
            col.mutable_data()[t] = acc - 1.0;
        }
        py::object key = py::str("P_{}").attr("format")(p);
        if (!cols.contains(key)) order.append(key);
        cols[key] = col;
    }
    py::object table = pd.attr("DataFrame")(cols, py::arg("index") = index, py::arg("columns") = order,
                                            py::arg("dtype") = "float64");
    return G("FactorReturnVostrem")(py::arg("factor_returns") = table, py::arg("name") = self.attr("step_name"));
}

}  // namespace

ZV_MODULE(talmerin, m) {
    py::options options;
    options.disable_function_signatures();
    module_state.set(m);

    // Imports, in order.
    m.attr("datetime") = zv::import("datetime");
    m.attr("warnings") = zv::import("warnings");
    m.attr("defaultdict") = zv::import_from("collections", "defaultdict");
    m.attr("pd") = zv::import("pandas");
    m.attr("np") = zv::import("numpy");
    zv::import("scipy.stats");
    m.attr("stats") = zv::import_from("scipy", "stats");
    m.attr("OLS") = zv::import_from("statsmodels.api", "OLS");
    m.attr("korvane") = zv::import("korvane");
    m.attr("ttl_cache") = zv::import_from("korvane.decorators", "ttl_cache");
    m.attr("to_date_str") = zv::import_from("korvane.utils", "to_date_str");
    m.attr("WINSORIZE_METHODS") = zv::import_from("zelvanto.analysis.winsorize", "WINSORIZE_METHODS");
    zv::import_star(m, "zelvanto.analysis.vostrem");

    // Public names and constants.
    py::list all;
    for (const char* n : {"Winzorization", "Normalization", "Neutralization", "ICAnalysis", "QuantileReturnAnalysis",
                          "FactorReturnAnalysis", "FactorTalmerin"})
        all.append(n);
    m.attr("__all__") = all;
    m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws");
    m.attr("VALID_WINSORIZE_METHODS") = py::make_tuple("mad", "std", "percentile");

    // Module-level functions, in definition order.
    using zv::arg;
    auto fn = [&](const char* name, std::vector<zv::Param> params, py::object (*body)(zv::Args&),
                  std::optional<std::string> doc = std::nullopt, bool bind = true) {
        return zv::def(m, name, std::move(params), body, std::move(doc), nullptr, bind);
    };
    fn("_get_return_fields", {arg("columns")}, get_return_fields);
    fn("_format_factor_data", {arg("factor_data"), arg("returns"), arg("periods")}, format_factor_data,
       " 将因子数据格式化 ");
    fn("_validate_data_frame", {arg("df"), arg("name")}, validate_data_frame,
       " 确保index为pd.DatetimeIndex， columns为order_book_ids ");
    {
        py::object decorator = zv::global(m, "ttl_cache")(3600);
        py::object raw = fn("_cache_industry_data", {arg("source", py::str("citics_2019"))}, cache_industry_data,
                            std::nullopt, false);
        m.attr("_cache_industry_data") = decorator(raw);
    }
    fn("_get_listed_date_mask_series", {arg("order_book_ids"), arg("trading_dates")}, get_listed_date_mask_series,
       "\n    获取合约的有效期mask， trading_dates 中的合约，未退市时值为True\n    ");
    fn("_load_industry_data", {arg("order_book_ids"), arg("dates"), arg("source", py::str("citics_2019"))},
       load_industry_data, " 加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    ");
    fn("_get_ic_func", {arg("rank_ic", py::bool_(false))}, make_ic_func);
    py::object DatetimeIndex = zv::global(m, "pd").attr("DatetimeIndex");
    fn("_get_datetime_freq", {zv::annotated(arg("index"), DatetimeIndex)}, get_datetime_freq);
    fn("_is_date_frequency_index", {zv::annotated(arg("index"), DatetimeIndex)}, is_date_frequency_index,
       " 检查index是否为日频率 ");

    // Classes.
    auto meth = [&](const char* cls, const char* name, std::vector<zv::Param> params, py::object (*body)(zv::Args&),
                    std::optional<std::string> doc = std::nullopt) {
        return zv::def_method(m, cls, name, std::move(params), body, std::move(doc));
    };
    auto base = [&](const char* name) { return py::make_tuple(zv::global(m, name).obj()); };
    const py::object yes = py::bool_(true), no = py::bool_(false);

    zv::make_class(m, "FactorPreprocessor", py::tuple(),
                   zv::ClassBody{}("process", meth("FactorPreprocessor", "process", {arg("self"), arg("factor_data")},
                                                   preprocessor_process)),
                   " 因子数据预处理基类 ");
    zv::make_class(m, "Winzorization", base("FactorPreprocessor"),
                   zv::ClassBody{}("__init__", meth("Winzorization", "__init__",
                                                    {arg("self"), arg("method", py::str("mad"))}, winzorization_init,
                                                    kWinzorizationInitDoc))(
                       "process",
                       meth("Winzorization", "process", {arg("self"), arg("factor_data")}, winzorization_process)));
    zv::make_class(m, "Normalization", base("FactorPreprocessor"),
                   zv::ClassBody{}("process", meth("Normalization", "process", {arg("self"), arg("factor_data")},
                                                   normalization_process)),
                   " 标准化方法 ");
    zv::make_class(m, "Neutralization", base("FactorPreprocessor"),
                   zv::ClassBody{}("__init__", meth("Neutralization", "__init__",
                                                    {arg("self"), arg("industry", py::str("citics_2019")),
                                                     arg("style_factors", py::str("all"))},
                                                    neutralization_init, kNeutralizationInitDoc))(
                       "process",
                       meth("Neutralization", "process", {arg("self"), arg("factor_data")}, neutralization_process)));
    const std::vector<zv::Param> analysis_params = {arg("self"), arg("factor_data"), arg("returns"), arg("periods"),
                                                    arg("ascending", yes)};
    zv::make_class(m, "FactorAnalyser", py::tuple(),
                   zv::ClassBody{}("step_name", py::str("FactorAnalysisStep"))(
                       "analysis", meth("FactorAnalyser", "analysis", analysis_params, analyser_analysis)));
    zv::make_class(
        m, "ICAnalysis", base("FactorAnalyser"),
        zv::ClassBody{}("__init__",
                        meth("ICAnalysis", "__init__",
                             {arg("self"), arg("rank_ic", yes), arg("industry_classification", py::none()),
                              arg("max_decay", py::none())},
                             ic_init, kICAnalysisInitDoc))(
            "_get_industry_data",
            meth("ICAnalysis", "_get_industry_data", {arg("self"), arg("factor_data")}, ic_get_industry_data))(
            "_calc_ic", meth("ICAnalysis", "_calc_ic", {arg("self"), arg("factor_data")}, ic_calc_ic))(
            "_calc_ic_decay",
            meth("ICAnalysis", "_calc_ic_decay", {arg("self"), arg("factor_data"), arg("ic")}, ic_calc_decay))(
            "_calc_ic_industry_distribute",
            meth("ICAnalysis", "_calc_ic_industry_distribute", {arg("self"), arg("factor_data")}, ic_calc_industry))(
            "analysis", meth("ICAnalysis", "analysis", analysis_params, ic_analysis)));
    zv::make_class(
        m, "QuantileReturnAnalysis", base("FactorAnalyser"),
        zv::ClassBody{}("__init__", meth("QuantileReturnAnalysis", "__init__",
                                         {arg("self"), arg("quantile", py::int_(5)), arg("benchmark", py::none())},
                                         quantile_init, kQuantileInitDoc))(
            "_load_benchmark_series",
            meth("QuantileReturnAnalysis", "_load_benchmark_series",
                 {arg("self"), zv::annotated(arg("index"), DatetimeIndex)}, quantile_load_benchmark))(
            "analysis",
            meth("QuantileReturnAnalysis", "analysis", analysis_params, quantile_analysis, kQuantileAnalysisDoc)));
    zv::make_class(m, "FactorReturnAnalysis", base("FactorAnalyser"),
                   zv::ClassBody{}("analysis", meth("FactorReturnAnalysis", "analysis", analysis_params,
                                                    factor_return_analysis, kFactorReturnAnalysisDoc)),
                   " 分析器：因子收益率检验 ");
    zv::make_class(
        m, "FactorTalmerin", py::tuple(),
        zv::ClassBody{}("__init__", meth("FactorTalmerin", "__init__", {arg("self")}, engine_init))(
            "append", meth("FactorTalmerin", "append", {arg("self"), zv::annotated(arg("step"), py::str("tuple"))},
                           engine_append, kAppendDoc))(
            "analysis", meth("FactorTalmerin", "analysis",
                             {arg("self"), arg("factor_data"), arg("returns"), arg("ascending", no),
                              arg("periods", py::int_(1)), arg("keep_preprocess_result", no)},
                             engine_analysis, kEngineAnalysisDoc)),
        " 因子检验引擎 ");
}
