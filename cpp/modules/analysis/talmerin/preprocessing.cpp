// The preprocessing steps: the step bases, Winzorization, Normalization, Neutralization.
#include "talmerin.hpp"

namespace zv::talmerin {

py::object preprocessor_process(zv::Args&) {
    zv::raise(PyExc_NotImplementedError, "Need implement FactorPreprocessor.process");
}

py::object analyser_analysis(zv::Args&) { zv::raise(PyExc_NotImplementedError, "Need implement FactorAnalyser.analysis"); }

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
        zv::nogil nogil;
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

// Each date's residuals through the module's `OLS`, for a stand-in put there: the style exposures
// and the industry indicators side by side, one block of regressors per date.
static py::object fit_through_ols(const py::object& factor_data, py::object exog, const py::object& labels,
                                  const py::list& dates, const py::list& ids) {
    py::object pd = G("pd");
    if (!labels.is_none()) {
        // integer indicators, as the regression has always been given them (pandas 2 made them bool)
        py::object dummies = pd.attr("get_dummies")(labels, py::arg("dtype") = "uint8");
        if (exog.is_none()) {
            exog = dummies;
        } else {
            py::list both;
            both.append(exog);
            both.append(dummies);
            exog = pd.attr("concat")(both, py::arg("axis") = 1);
        }
    }
    py::list levels, names;
    levels.append(dates);
    levels.append(ids);
    names.append("datetime");
    names.append("order_book_id");
    exog = exog.attr("reindex")(pd.attr("MultiIndex").attr("from_product")(levels, py::arg("names") = names));
    py::object ols = G("OLS");
    py::cpp_function fit([exog, ols](py::object x) -> py::object {
        py::object block = exog.attr("loc")[x.attr("name")];
        return ols(x, py::arg("exog") = block, py::arg("hasconst") = false, py::arg("missing") = "drop")
            .attr("fit")()
            .attr("resid");
    });
    return factor_data.attr("apply")(fit, py::arg("axis") = 1);
}

// The residuals of a frame whose row labels are the store's dates.
static py::object neutralize(const py::object& self, const py::object& factor_data) {
    py::object pd = G("pd");
    const bool style = zv::truthy(self.attr("style_neutralize"));
    py::object industry = self.attr("industry");
    py::object row_index = factor_data.attr("index");
    py::list dates = row_index.attr("tolist")();
    py::list ids = factor_data.attr("columns").attr("tolist")();
    const std::size_t N = dates.size(), M = ids.size();
    if (N == 0) return factor_data.attr("copy")();

    // Style exposures, one row per (date, instrument) of the frame.
    std::size_t K = 0;
    F64 styles;                          // the client's rows, as they come
    std::vector<std::int64_t> style_row;  // row of each (date, instrument) cell, -1: none
    py::object exog_frame = py::none(), labels = py::none();  // for a least squares put in place of OLS
    if (style) {
        py::object exog = G("korvane").attr("get_style_factor_exposure")(
            py::arg("order_book_ids") = ids, py::arg("start_date") = dates[0], py::arg("end_date") = dates[N - 1],
            py::arg("factors") = self.attr("style_factors"));
        if (exog.is_none())
            zv::raise(zv::import_from("zelvanto.exception", "MissingDataError"),
                      zv::format("style_factors: no style factor exposures from {} to {}", dates[0],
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
        exog_frame = exog;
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
        labels = G("_load_industry_data")(ids, dates, py::arg("source") = industry);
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
    if (!zv::guards::holds(guarded, kNativeFit)) return fit_through_ols(factor_data, exog_frame, labels, dates, ids);
    F64 y = values_f64(factor_data);
    F64 out({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(M)});
    std::vector<char> kept(M, 0);
    {
        zv::nogil nogil;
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
        parallel_rows(N, M * (K + 1), solve);
        for (std::size_t c = 0; c < N * M; ++c)
            if (!std::isnan(out.data()[c])) kept[c % M] = 1;
    }
    py::object result = frame(out, row_index, factor_data.attr("columns"));
    py::array_t<bool> keep(static_cast<py::ssize_t>(M));
    for (std::size_t i = 0; i < M; ++i) keep.mutable_data()[i] = kept[i] != 0;
    return result.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
}

py::object neutralization_process(zv::Args& a) {
    py::object self = a[0], factor_data = a[1];
    if (!zv::truthy(self.attr("style_neutralize")) && !zv::truthy(self.attr("industry"))) {
        warn("Do not make any processing because no industry nor style factors specify.");
        return factor_data;
    }
    py::object labels = factor_data.attr("index");
    py::object market = market_index(labels, "Neutralization");
    if (market.is(labels)) return neutralize(self, factor_data);
    // the exposures are asked by the frequency of the rows, as the benchmark's prices are
    if (zv::truthy(self.attr("style_neutralize")))
        market_frequency(labels, market, "Neutralization", "style_factors", self.attr("style_factors"));
    // zoned labels: the residuals on the store's dates, put back on the caller's labels
    py::object out = neutralize(self, factor_data.attr("set_axis")(market, py::arg("axis") = 0));
    return out.attr("set_axis")(labels, py::arg("axis") = 0);
}

}  // namespace zv::talmerin
