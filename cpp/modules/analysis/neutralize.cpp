// zelvanto.analysis.neutralize: remove from one cross-section of factor values what market
// capitalisation, industry membership or style exposures explain, by least squares.
#include "bind/guards.hpp"
#include "bind/toolkit.hpp"
#include "kernels/analysis/least_squares.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array2 = py::array_t<double, py::array::forcecast>;

// An argument the method reads but that was left None: the AttributeError its first use would
// raise, as the package's error naming the argument and the method.
[[noreturn]] void missing_argument(const char* name, py::handle method, const char* what) {
    zv::raise(zv::import_from("zelvanto.exception", "NotAFrameError"),
              zv::format("neutralize: method={!r} regresses on {}, but {} is None", method, what, name));
}

// Values of a Series or DataFrame as float64, missing as NaN, always two-dimensional (rows by
// columns): a Series is one column.
Array2 regressor_values(const py::object& data, const py::object& np) {
    py::object values = data.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                              py::arg("na_value") = np.attr("nan"));
    Array2 arr = Array2::ensure(values);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() == 1) arr = Array2::ensure(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) zv::raise(PyExc_ValueError, "regressors must be one- or two-dimensional");
    return arr;
}

struct Design {
    std::vector<double> x;  // n rows by k columns, column-major: the caller's regressors
    std::size_t k = 0;
    std::vector<std::int64_t> group;  // industry code per row, -1 without a tag; empty: no dummies
    std::size_t groups = 0;
    std::size_t nominal = 0;  // columns as the regression table would have them, empty ones included
};

void set_data(Design& d, const Array2& arr, std::size_t n, bool take_log) {
    if (static_cast<std::size_t>(arr.shape(0)) != n)
        zv::raise(PyExc_ValueError, "regressors and factor values differ in length");
    auto a = arr.unchecked<2>();
    d.k = static_cast<std::size_t>(arr.shape(1));
    d.x.resize(d.k * n);
    for (std::size_t c = 0; c < d.k; ++c) {
        double* col = d.x.data() + c * n;
        for (std::size_t r = 0; r < n; ++r) {
            double v = a(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c));
            // the log of a capitalisation at or below 0 is no number to regress on: the row drops
            col[r] = take_log ? (v > 0 ? std::log(v) : std::numeric_limits<double>::quiet_NaN()) : v;
        }
    }
    d.nominal += d.k;
}

// One dummy per distinct tag, as integer codes. A missing tag matches no tag: its row stays in
// the fit with no dummy set.
void set_dummies(Design& d, const py::object& tags, std::size_t n, const py::object& pd, py::handle method) {
    if (tags.is_none()) missing_argument("industry_tag", method, "the industry of each security (a Series by order_book_id)");
    py::tuple fact = pd.attr("factorize")(tags.attr("values"));
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fact[0]);
    if (!codes) throw py::error_already_set();
    if (codes.ndim() != 1 || static_cast<std::size_t>(codes.shape(0)) != n)
        zv::raise(PyExc_ValueError, "industry tags and factor values differ in length");
    d.groups = static_cast<std::size_t>(py::len(fact[1]));
    d.group.assign(codes.data(), codes.data() + n);
    bool any_missing = false;
    for (auto& g : d.group) {
        if (g < 0) {
            g = -1;
            any_missing = true;
        } else if (static_cast<std::size_t>(g) >= d.groups) {
            zv::raise(PyExc_ValueError, "unexpected industry code");
        }
    }
    d.nominal += d.groups + (any_missing ? 1 : 0);
}

// Residuals of y on the design; NaN at rows with a non-finite y or regressor.
py::array_t<double> residuals(const double* y, std::size_t n, const Design& d) {
    if (d.nominal == 0) zv::raise(PyExc_ValueError, "no regressor to fit on");
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    std::size_t kept;
    {
        zv::nogil nogil;
        kept = zv::kernels::analysis::group_demeaned_residuals(y, d.x.data(), n, d.k, d.group.empty() ? nullptr : d.group.data(),
                                            d.groups, out.mutable_data());
    }
    if (kept == 0) zv::raise(PyExc_ValueError, "no observation left to fit: every row has a missing value");
    return out;
}

// The names the native least squares stands in for (bind/guards.hpp): `st` is statsmodels' api
// and its `OLS` statsmodels' own.
zv::guards::Table guarded;
constexpr const char* kNativeFit = "native fit";

void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    guarded = {
        g::imported(kNativeFit, m, "st", "statsmodels.api"),
        g::library(kNativeFit, "statsmodels.api", "OLS", "statsmodels.regression.linear_model", "OLS"),
    };
}

// The fit through the module's `st.OLS`, for a stand-in put there: the regressors as the table
// of methods says, then the residuals on the labels of `series`.
py::object fit_through_st(py::module_& mod, int kind, const py::object& series, const py::object& tags,
                          const py::object& data) {
    enum { Market, IndustryMarket, Industry, Style, IndustryStyle };
    py::object pd = zv::global(mod, "pd"), np = zv::global(mod, "np");
    py::object index = series.attr("index");
    auto dummies = [&]() {
        py::object values = py::module_::import("builtins").attr("set")(tags);
        py::dict columns;
        for (py::handle label : values)
            columns[label] = (zv::Expr(tags) == zv::Expr(py::reinterpret_borrow<py::object>(label))).obj().attr("astype")(np.attr("int64"));
        py::object table = pd.attr("DataFrame")(columns, py::arg("index") = index);
        if (py::len(columns) == 0) table = pd.attr("DataFrame")(py::arg("index") = index);
        return table;
    };
    auto concat = [&](const py::object& a, const py::object& b) {
        py::list both;
        both.append(a);
        both.append(b);
        return pd.attr("concat")(both, py::arg("axis") = 1);
    };
    py::object OLS = zv::global(mod, "st").attr("OLS");
    py::object model;
    switch (kind) {
        case Market: model = OLS(series, data.attr("apply")(np.attr("log")), py::arg("missing") = "drop"); break;
        case IndustryMarket:
            model = OLS(series, concat(data.attr("apply")(np.attr("log")), dummies()), py::arg("missing") = "drop");
            break;
        case Industry: model = OLS(series, dummies(), py::arg("hasconst") = false, py::arg("missing") = "drop"); break;
        case Style: model = OLS(series, data, py::arg("missing") = "drop"); break;
        default:
            model = OLS(series, concat(data, dummies()), py::arg("hasconst") = false, py::arg("missing") = "drop");
    }
    return model.attr("fit")().attr("resid").attr("reindex")(index);
}

}  // namespace

ZV_MODULE(neutralize, m) {
    py::options options;
    options.disable_function_signatures();

    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("st") = py::module_::import("statsmodels.api");

    py::module_ mod = m;
    zv::make_function(m, {"neutralize",
        {zv::arg("series"), zv::arg("method"), zv::arg("industry_tag", py::none()), zv::arg("data", py::none())},
        [mod](zv::Args& a) mutable -> py::object {
            py::object series = a[0], method = a[1], tags = a[2], data = a[3];
            py::object pd = zv::global(mod, "pd"), np = zv::global(mod, "np");
            // Every method reads the labels of the values (at least to give them back on them).
            if (!py::hasattr(series, "index") || !py::hasattr(series, "reindex"))
                zv::raise(zv::import_from("zelvanto.exception", "NotAFrameError"),
                          "neutralize: series should be a pandas Series of factor values by order_book_id, got " +
                              zv::described(series));
            py::object index = series.attr("index");
            // Tags and regressors follow the labels and order of the factor values.
            if (!tags.is_none()) tags = tags.attr("reindex")(index);
            if (!data.is_none()) data = data.attr("reindex")(index);

            enum { Market, IndustryMarket, Industry, Style, IndustryStyle, Other } kind = Other;
            if (zv::equals(method, "market")) kind = Market;
            else if (zv::equals(method, "industry_market")) kind = IndustryMarket;
            else if (zv::equals(method, "industry")) kind = Industry;
            else if (zv::equals(method, "style")) kind = Style;
            else if (zv::equals(method, "industry_style")) kind = IndustryStyle;
            if (kind == Other) return series.attr("reindex")(index);
            if (!zv::guards::holds(guarded, kNativeFit)) return fit_through_st(mod, kind, series, tags, data);

            auto y = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan")));
            if (!y) throw py::error_already_set();
            if (y.ndim() != 1) zv::raise(PyExc_ValueError, "factor values must be one-dimensional");
            const auto n = static_cast<std::size_t>(y.shape(0));

            // Regressors, the caller's columns first: no intercept is added in any method.
            Design d;
            const bool with_data = kind != Industry;
            if (with_data) {
                if (data.is_none()) {
                    if (kind == Market || kind == IndustryMarket)
                        missing_argument("data", method, "the market capitalisation (a Series by order_book_id)");
                    if (kind == Style)
                        missing_argument("data", method, "the style exposures (a frame by order_book_id)");
                    // industry_style without data: the dummies alone
                } else {
                    set_data(d, regressor_values(data, np), n, kind == Market || kind == IndustryMarket);
                }
            }
            if (kind == IndustryMarket || kind == Industry || kind == IndustryStyle) set_dummies(d, tags, n, pd, method);

            py::array_t<double> resid = residuals(y.data(), n, d);
            return pd.attr("Series")(resid, py::arg("index") = index, py::arg("copy") = false);
        }, std::nullopt});

    // the function the analysis run's native neutralisation stands in for (dorvish's guard)
    zv::guards::keep(m, {"neutralize"});
    declare_guarded(m);
    zv::guards::expose_counts(m, guarded);
}
