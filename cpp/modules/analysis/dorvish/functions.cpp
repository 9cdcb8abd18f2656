// The module's helper functions: z-score, IC summary, date conversions, return loaders, the
// infinity filter, the correlation function factory and the neutralisation parser.
#include "dorvish.hpp"

#include "bind/market_dates.hpp"

#include <atomic>
#include <optional>

namespace zv::dorvish {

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

// The t-test, skewness and kurtosis scipy's `stats` gives the run's ICs with its defaults, worked
// out here (loading scipy costs a script most of its first analysis). Empty where scipy would warn
// (fewer than two values, an infinite value, deviations lost beside the mean, a moment that
// overflows): those go through scipy itself.
std::optional<zv::kernels::SampleShape> native_test_and_shape(const std::vector<double>& ic) {
    const std::size_t n = ic.size();
    bool missing = false;
    for (double v : ic) {
        if (std::isinf(v) || std::fabs(v) > 1e64) return std::nullopt;
        missing = missing || std::isnan(v);
    }
    // a NaN propagates to all four, silently
    if (missing) return zv::kernels::SampleShape{core::kNaN, core::kNaN, core::kNaN, core::kNaN, false};
    if (n < 2) return std::nullopt;
    const double mean = zv::kernels::pairwise_sum(ic.data(), n) / static_cast<double>(n);
    std::vector<double> dev(n), work(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = ic[i] - mean;
    for (std::size_t i = 0; i < n; ++i) work[i] = dev[i] * dev[i];
    const zv::kernels::SampleShape shape = zv::kernels::sample_shape(n, mean, zv::kernels::pairwise_sum(work.data(), n), dev, work);
    if (shape.precision_loss) return std::nullopt;
    return shape;
}

// The values scipy reads from `ic` when it is a plain pandas Series of float64; empty for
// anything else (other types convert in ways left to scipy).
std::optional<std::vector<double>> plain_float_values(const py::object& ic) {
    PyObject* pandas = PyDict_GetItemString(PyImport_GetModuleDict(), "pandas");
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (!pandas || !numpy) return std::nullopt;
    py::object series = py::getattr(pandas, "Series", py::none());
    if (reinterpret_cast<PyObject*>(Py_TYPE(ic.ptr())) != series.ptr()) return std::nullopt;
    py::object dtype = ic.attr("dtype");
    if (!py::isinstance(dtype, py::getattr(numpy, "dtype")) || !dtype.equal(py::dtype::of<double>()))
        return std::nullopt;
    Vector v = Vector::ensure(ic.attr("to_numpy")());
    if (!v || v.ndim() != 1) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::vector<double>(v.data(), v.data() + v.shape(0));
}

py::object ic_summary(Args& a) {
    py::object np = G("np");
    zv::Expr ic = a[0], p = a[1];
    py::object t_stat, p_value, stats;
    // the numbers first: the guard counts the road only when it is taken
    std::optional<zv::kernels::SampleShape> shape;
    if (auto values = plain_float_values(a[0])) shape = native_test_and_shape(*values);
    if (shape && !zv::guards::holds(guarded, kScipyStats)) shape.reset();
    if (shape) {
        t_stat = py::float_(shape->t_stat);
        p_value = py::float_(shape->p_value);
    } else {
        stats = py::module_::import("scipy.stats");
        py::tuple t = py::tuple(stats.attr("ttest_1samp")(ic.obj(), 0));
        if (t.size() != 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        t_stat = t[0];
        p_value = t[1];
    }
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
    out["t_stat"] = as_float(zv::Expr(t_stat));
    out["p_value"] = as_float(zv::Expr(p_value));
    out["skew"] = shape ? py::float_(shape->skew) : as_float(stats.attr("skew")(ic.obj()));
    out["kurtosis"] = shape ? py::float_(shape->kurtosis) : as_float(stats.attr("kurtosis")(ic.obj()));
    out["ir"] = as_float(ic.attr("mean")() / ic.attr("std")());
    return out;
}

// ic_summary of the run's own ICs and p-values (one index for both). While the name is the
// built-in function and the dataframe library's deviation is bottleneck's, the counts, mean,
// deviation and their ratio are taken on the vectors (the same numbers); so are scipy's t-test,
// skewness and kurtosis while its functions are its own. A zero deviation (whose ratio warns)
// goes the whole way through the function.
py::object run_ic_summary(const std::vector<double>& ic, const std::vector<double>& p, const py::object& index) {
    const double sd = zv::kernels::nanstd(ic.data(), ic.size(), 1);
    const bool native =
        p.size() == ic.size() && sd != 0.0 && bottleneck_sums() && zv::guards::holds(guarded, kIcSummary);
    if (!native) return G("ic_summary")(float_series(ic, index), float_series(p, index));
    double t_stat, p_value, skew, kurtosis;
    std::optional<zv::kernels::SampleShape> shape = native_test_and_shape(ic);
    if (shape && !zv::guards::holds(guarded, kScipyStats)) shape.reset();
    if (shape) {
        t_stat = shape->t_stat;
        p_value = shape->p_value;
        skew = shape->skew;
        kurtosis = shape->kurtosis;
    } else {
        py::object stats = py::module_::import("scipy.stats");
        py::object series = float_series(ic, index);
        py::tuple t = py::tuple(stats.attr("ttest_1samp")(series, 0));
        if (t.size() != 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        auto as_double = [](const py::handle& v) { return builtin("float")(v).cast<double>(); };
        t_stat = as_double(t[0]);
        p_value = as_double(t[1]);
        skew = as_double(stats.attr("skew")(series));
        kurtosis = as_double(stats.attr("kurtosis")(series));
    }
    const double mean = zv::kernels::nanmean(ic.data(), ic.size());
    std::size_t positive = 0, negative = 0, sig = 0, sig_positive = 0, sig_negative = 0;
    for (std::size_t i = 0; i < ic.size(); ++i) {
        const bool s = p[i] < 0.01;
        positive += ic[i] >= 0;
        negative += ic[i] < 0;
        sig += s;
        sig_positive += ic[i] > 0 && s;
        sig_negative += ic[i] < 0 && s;
    }
    const double n = static_cast<double>(ic.size());
    py::dict out;
    out["mean"] = py::float_(mean);
    out["std"] = py::float_(sd);
    out["positive"] = py::int_(positive);
    out["negative"] = py::int_(negative);
    out["significance"] = py::float_(static_cast<double>(sig) / n);
    out["sig_positive"] = py::float_(static_cast<double>(sig_positive) / n);
    out["sig_negative"] = py::float_(static_cast<double>(sig_negative) / n);
    out["t_stat"] = py::float_(t_stat);
    out["p_value"] = py::float_(p_value);
    out["skew"] = py::float_(skew);
    out["kurtosis"] = py::float_(kurtosis);
    out["ir"] = py::float_(mean / sd);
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
    // a text as korvane reads it, for one date everywhere
    py::object end = PyUnicode_Check(end_date.ptr()) ? zv::market_dates::day(end_date, "end_date")
                                                     : G("pd").attr("to_datetime")(end_date).obj();
    return zv::truthy((zv::Expr(index[py::int_(-1)]) < zv::Expr(end)).obj());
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

// Whether a two-dimensional float64 array (any strides) holds an infinity.
static bool has_infinity(const py::array& arr) {
    // walk along the smaller stride (a frame's values are often a transposed block)
    const bool swap = std::llabs(arr.strides(0)) < std::llabs(arr.strides(1));
    const auto rows = arr.shape(swap ? 1 : 0), cols = arr.shape(swap ? 0 : 1);
    const auto rs = arr.strides(swap ? 1 : 0), cs = arr.strides(swap ? 0 : 1);
    const char* base = static_cast<const char*>(arr.data());
    if (cs == static_cast<py::ssize_t>(sizeof(double))) {
        // contiguous lines: a branch-free test per value, which the compiler vectorises; the
        // lines spread over the pool (the interpreter lock is kept: the frame is the caller's)
        std::atomic<bool> found{false};
        zv::kernels::parallel_rows(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e && !found.load(std::memory_order_relaxed); ++i) {
                const auto* line = reinterpret_cast<const std::uint64_t*>(base + static_cast<py::ssize_t>(i) * rs);
                bool inf = false;
                for (py::ssize_t j = 0; j < cols; ++j) inf |= (line[j] & 0x7fffffffffffffffULL) == 0x7ff0000000000000ULL;
                if (inf) found.store(true, std::memory_order_relaxed);
            }
        });
        return found.load();
    }
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j)
            if (std::isinf(*reinterpret_cast<const double*>(base + i * rs + j * cs))) return true;
    return false;
}

py::object filter_inf_inplace(Args& a) {
    py::object df = a[0];
    py::object np = G("np");
    py::object values = df.attr("values");
    // Numbers without an infinity (the usual frame) have nothing to replace: skip the masked
    // extremes and the frame-wide replacement passes.
    if (py::isinstance<py::array>(values)) {
        py::array arr = py::reinterpret_borrow<py::array>(values);
        const char kind = arr.dtype().kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return None();
        if (arr.dtype().is(py::dtype::of<double>()) || arr.dtype().equal(py::dtype::of<double>())) {
            if (arr.ndim() == 2 && !has_infinity(arr)) return None();
        }
    }
    py::object masked = np.attr("ma").attr("masked_invalid")(values);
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
    if (zv::guards::holds(guarded, kScipyCorrelation))
        return def(m, "wrapper", {zv::arg("fs"), zv::arg("rs")},
                   [rank, op](Args& b) { return py::object(correlation_pair(b[0], b[1], rank, op)); }, std::nullopt,
                   "get_ic_func.<locals>.wrapper", false);
    // A stand-in for scipy's statistics (or its correlation) is called for every IC.
    py::object func = G("stats").attr(rank ? "spearmanr" : "pearsonr");
    py::object sign = py::int_(rank && zv::truthy(a[1]) ? -1 : 1);
    return def(m, "wrapper", {zv::arg("fs"), zv::arg("rs")},
               [func, sign](Args& b) -> py::object {
                   py::object np = G("np");
                   py::object mask = zv::Expr(np.attr("isnan")(b[0])).attr("__invert__")().obj();
                   py::object fs = b[0][mask], rs = b[1][mask];
                   if (py::len(fs) == 0) return py::make_tuple(0, 0);
                   return func((zv::Expr(fs) * zv::Expr(sign)).obj(), rs);
               },
               std::nullopt, "get_ic_func.<locals>.wrapper", false);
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

}  // namespace zv::dorvish
