// QuantileReturnAnalysis: quantile labels, staggered group returns and turnover per period.
#include "talmerin.hpp"

namespace zv::talmerin {

// Stores `quantile` as given; it is checked only when the analysis runs. The benchmark is kept
// only if it is a string that the `korvane` instrument lookup finds with type "INDX". Any other
// string leaves it None and warns. A non-string, non-None value raises InvalidUserType.
py::object quantile_init(zv::Args& a) {
    py::object self = a[0], quantile = a[1], benchmark = a[2];
    self.attr("quantile") = quantile;
    // Reset first, so that a refused or unknown id leaves `benchmark` as None rather than set.
    self.attr("benchmark") = py::none();
    // the instrument lookup would refuse another type under its own argument name
    if (!benchmark.is_none() && !PyUnicode_Check(benchmark.ptr()))
        zv::raise(zv::import_from("zelvanto.exception", "InvalidUserType"),
                  zv::format("benchmark: expected an index id string such as '000300.XSHG', got {} {!r}",
                             py::type::handle_of(benchmark).attr("__name__"), benchmark));
    if (!benchmark.is_none()) {
        py::object record = G("korvane").attr("instruments")(benchmark);
        // An unknown id (lookup gives None) and a non-index instrument get the same warning, and
        // the step goes on without a benchmark.
        if (record.is_none() || !zv::equals(record.attr("type"), "INDX"))
            warn(zv::format("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
        else
            self.attr("benchmark") = benchmark;
    }
    return none();
}

// Returns the benchmark's cumulative return on the caller's `labels`, or None when there is no
// benchmark, the labels are empty, or `get_price` returns None. Example: closes 10, 11 and then a
// missing day give daily changes 0, 0.1, 0 and a result of 0, 0.1, 0.1.
py::object quantile_load_benchmark(zv::Args& a) {
    py::object self = a[0], labels = a[1];
    py::object benchmark = self.attr("benchmark");
    if (benchmark.is_none()) return none();
    if (length(labels) == 0) return none();  // no dates: nothing to ask for
    // the prices stand on the store's dates; the series goes back on the caller's labels
    py::object index = market_index(labels, "QuantileReturnAnalysis");
    py::object freq = market_frequency(labels, index, "QuantileReturnAnalysis", "benchmark", benchmark);
    // Tick data is read from the "last" field; every other frequency is read from "close".
    py::str field = zv::equals(freq, "tick") ? py::str("last") : py::str("close");
    // The request spans the date of the first store label to the date of the last one.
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
    // The price frame is indexed by instrument and time; dropping the instrument level leaves a
    // plain time series.
    py::object series = res[field].attr("droplevel")("order_book_id");
    // Store dates with no price take the previous price. Dates before the first price stay NaN, so
    // their change becomes 0 below.
    series = series.attr("reindex")(index).attr("ffill")();
    // The change from the previous entry; gaps were filled forward, so they read as 0.
    py::object prev = series.attr("shift")(1);
    // The first entry has no previous price, so it gives NaN and is then filled with 0, as is any
    // NaN left by leading gaps.
    series = (zv::Expr(series) / zv::Expr(prev) - zv::Expr(1)).obj().attr("fillna")(0);
    // Relabels by position, so the store index and `labels` must have the same length.
    series = series.attr("set_axis")(labels);
    series.attr("name") = benchmark;
    // Compounds the daily changes: the product of (1 + r) up to each date, minus 1.
    return (zv::Expr(series.attr("add")(1).attr("cumprod")()) - zv::Expr(1)).obj();
}

// Periods not below the number of rows are dropped with a warning; none left is an error.
py::list check_periods(const py::object& periods, py::ssize_t n) {
    py::list unavailable, kept;
    for (py::handle p : periods)
        if (zv::truthy(zv::Expr(p) >= zv::Expr(py::int_(n)))) unavailable.append(p);
    // When nothing is dropped, a new list with the original order and any duplicates is returned.
    if (unavailable.size() == 0) return py::list(periods);
    // Membership is by equality, so every copy of a dropped period is removed. Example: n = 5 and
    // periods [1, 5, 10] keep [1] and warn about [5, 10].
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
    // The result has the same shape as `r`, computed on the returns frame's own row order before
    // any alignment.
    k::growth_index(r.data(), r.shape(0), r.shape(1), false, cum.mutable_data());
    // Dates or instruments of the factor that the returns frame lacks come back as NaN after the
    // reindex.
    py::object aligned = frame(cum, returns.attr("index"), returns.attr("columns"))
                             .attr("reindex")(py::arg("index") = factor.attr("index"),
                                              py::arg("columns") = factor.attr("columns"));
    return values_f64(aligned);
}

// Lags the factor by one row and ranks each date's values into `quantile` groups labelled q1..qG.
// For each period, a kernel turns the labels and the growth index into per-group mean returns and
// turnover. These are then compounded per group, and the first group minus the last group is
// compounded as well. The result is packed into QuantileReturnVostrem, together with the benchmark
// and the per-date labels.
py::object quantile_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object pd = G("pd"), np = G("np");
    // periods
    const py::ssize_t N = length(factor_data.attr("index"));
    // Periods are checked against the number of factor rows, so a period is kept only if it is
    // smaller than N.
    periods = check_periods(periods, N);
    // lagged factor and labels q1..qG
    py::object factor = factor_data.attr("shift")(1);
    py::object qobj = self.attr("quantile");
    // `PyNumber_Index` accepts ints and objects with `__index__`, but refuses floats such as 5.0.
    // The pending error is then raised again under the option's name.
    py::object qint = py::reinterpret_steal<py::object>(PyNumber_Index(qobj.ptr()));
    if (!qint) name_whole_number("quantile", qobj);
    const std::int64_t G_ = qint.cast<std::int64_t>();
    if (G_ < 1) zv::raise(PyExc_ValueError, zv::format("quantile: expect an integer >= 1, got {}", qobj));
    const std::size_t Gs = static_cast<std::size_t>(G_);
    py::list tag_list;
    // Group g (zero-based in `labels`) carries tag "q{g+1}".
    for (std::int64_t g = 1; g <= G_; ++g) tag_list.append(py::str("q{}").attr("format")(g));
    py::object tags = np.attr("array")(tag_list);
    // growth index on the factor's dates and instruments
    F64 cum = growth_on(returns, factor);
    F64 fv = values_f64(factor);
    const std::size_t Nn = static_cast<std::size_t>(N), M = static_cast<std::size_t>(fv.shape(1));
    // per-date ranks and labels
    std::vector<std::int64_t> labels(Nn * M, -1);
    {
        const bool asc = zv::truthy(ascending);
        // The GIL is released here, and the lambda reads and writes only raw buffers.
        zv::nogil nogil;
        // Each call owns its scratch vectors, so parallel row blocks never share them, and each
        // block writes only its own rows of `labels`.
        auto label_rows = [&](std::size_t t_begin, std::size_t t_end) {
            std::vector<double> ranks(M), sorted, edges;
            k::RankScratch idx;
            for (std::size_t t = t_begin; t < t_end; ++t) {
                k::first_ranks(fv.data() + t * M, M, asc, ranks.data(), idx);
                k::interpolated_edge_groups(ranks.data(), M, G_, labels.data() + t * M, sorted, edges);
            }
        };
        parallel_rows(Nn, M, label_rows);
    }
    // the daily group tables, one column per period
    py::object dates = factor.attr("index");
    // The tag is the outer level and the date the inner one, so row g*Nn + t of these tables is
    // group g on date t, the same layout the accumulator fills.
    py::object table_index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(tags, dates), py::arg("names") = py::make_tuple("tag", "datetime"));
    py::dict ret_cols, to_cols;
    py::list order;
    for (py::handle p : periods) {
        // Each period must be a whole number, or the pending conversion error is raised.
        py::object pint = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!pint) throw py::error_already_set();
        const std::int64_t period = pint.cast<std::int64_t>();
        k::LevelAccumulator acc;
        // The accumulator is cleared for each period, giving Gs*Nn cells.
        acc.reset(Gs, Nn);
        {
            zv::nogil nogil;
            // a fixed number of parts: the sums, and so the result, must not depend on the machine
            k::quantile_levels(labels.data(), cum.data(), Nn, M, Gs, period, acc,
                               Nn * M * period < 200000 ? 1 : kLevelParts);
        }
        F64 rv(static_cast<py::ssize_t>(Gs * Nn)), tv(static_cast<py::ssize_t>(Gs * Nn));
        for (std::size_t c = 0; c < Gs * Nn; ++c) {
            // a missing daily return counts as 0; turnover stays missing
            rv.mutable_data()[c] = acc.ret_cnt[c] ? acc.ret_sum[c] / static_cast<double>(acc.ret_cnt[c]) : 0.0;
            tv.mutable_data()[c] = acc.to_cnt[c] ? acc.to_sum[c] / static_cast<double>(acc.to_cnt[c]) : k::kNaN;
        }
        // Repeated periods map to one key: the column keeps its first position, and the later
        // period's values replace the earlier ones.
        py::object key = py::str("P_{}").attr("format")(p);
        if (!ret_cols.contains(key)) order.append(key);
        ret_cols[key] = rv;
        to_cols[key] = tv;
    }
    // `columns=order` keeps the columns in the order the periods were given.
    py::object daily = pd.attr("DataFrame")(ret_cols, py::arg("index") = table_index, py::arg("columns") = order);
    py::object turnover = pd.attr("DataFrame")(to_cols, py::arg("index") = table_index.attr("copy")(),
                                               py::arg("columns") = order);
    // top minus bottom, compounded; cumulative per label, keeping the index
    F64 dv = values_f64(daily);
    // A frame that is not two-dimensional gets no columns, so the loops below do nothing.
    const std::size_t P = static_cast<std::size_t>(dv.ndim() == 2 ? dv.shape(1) : 0);
    F64 cv({static_cast<py::ssize_t>(Gs * Nn), static_cast<py::ssize_t>(P)});
    F64 ls({static_cast<py::ssize_t>(Nn), static_cast<py::ssize_t>(P)});
    for (std::size_t c = 0; c < P; ++c) {
        for (std::size_t g = 0; g < Gs; ++g) {
            double acc = 1.0;
            // Compounds group g down the dates. Example: daily 0.1 then -0.05 gives 0.1 then
            // 0.045.
            for (std::size_t t = 0; t < Nn; ++t) {
                const std::size_t r = g * Nn + t;
                acc *= 1.0 + dv.data()[r * P + c];
                cv.mutable_data()[r * P + c] = acc - 1.0;
            }
        }
        double acc = 1.0;
        for (std::size_t t = 0; t < Nn; ++t) {
            // The row for group 0 on date t is t itself; the last group's row is (Gs-1)*Nn + t.
            // Example: 0.02 and 0.01 multiply `acc` by 1.01.
            acc *= 1.0 + dv.data()[t * P + c] - dv.data()[((Gs - 1) * Nn + t) * P + c];
            ls.mutable_data()[t * P + c] = acc - 1.0;
        }
    }
    py::object cumulative = frame(cv, table_index.attr("copy")(), daily.attr("columns"));
    py::object ls_index = dates.attr("copy")();
    ls_index.attr("name") = "datetime";
    py::object long_short = frame(ls, ls_index, daily.attr("columns"));
    // benchmark and the per-date labels
    py::object benchmark = self.attr("_load_benchmark_series")(dates);
    py::array detail(py::dtype("object"), {static_cast<py::ssize_t>(Nn), static_cast<py::ssize_t>(M)});
    {
        py::object nan = np.attr("nan");
        // Each cell's existing reference is released before the tag or NaN is stored, and each
        // stored object gets its own reference, so the array owns exactly one reference per cell.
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
    // The object dtype keeps tag strings and NaN together in one frame.
    py::object quantile_detail = pd.attr("DataFrame")(detail, py::arg("index") = dates,
                                                      py::arg("columns") = factor.attr("columns"),
                                                      py::arg("dtype") = "object");
    return G("QuantileReturnVostrem")(py::arg("quantile_turnover") = turnover, py::arg("quantile_returns") = cumulative,
                                      py::arg("quantile_detail") = quantile_detail,
                                      py::arg("benchmark_return") = benchmark,
                                      py::arg("top_minus_bottom_returns") = long_short,
                                      py::arg("name") = self.attr("step_name"));
}

}  // namespace zv::talmerin
