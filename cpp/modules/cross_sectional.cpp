// zelvanto.cross_sectional: operators across the instruments of each date. Each comes as a frame
// function (lower case) that works on a whole dates-by-instruments frame and a factory (upper
// case) that wraps a factor in a cross-sectional node, a terminal of the per-instrument walk.
#include "bind/arrays.hpp"
#include "bind/guards.hpp"
#include "bind/industry.hpp"
#include "bind/toolkit.hpp"

#include <pybind11/numpy.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernels/cross_section.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/analysis/quantile_cut.hpp"
#include "kernels/rank.hpp"
#include "kernels/regression.hpp"

namespace py = pybind11;
namespace K = zv::kernels;
namespace KA = zv::kernels::analysis;
using namespace pybind11::literals;

namespace {

// The names the native roads stand in for, one row each (bind/guards.hpp): `quantile` cuts each
// row as the module's `pd.qcut` would, natively while that is pandas' own.
constexpr const char* kQuantileCut = "quantile cut";
// Filled once by declare_guarded while the module loads. `quantile` asks it, through
// zv::guards::holds, whether the native cut may stand in for the module's `pd.qcut`; when it says
// no, each row goes through pandas instead.
zv::guards::Table guarded;

// Puts two rows under the single name kQuantileCut. The module's `pd` must be pandas as imported,
// and pandas' `qcut` must be the library's own function from its tile module. Then it passes the
// table to zv::guards::expose_counts on the module.
void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    // A plain assignment, so a second call replaces the table rather than adding rows to it.
    guarded = {
        g::imported(kQuantileCut, m, "pd", "pandas"),
        g::library(kQuantileCut, "pandas", "qcut", "pandas.core.reshape.tile", "qcut"),
    };
    g::expose_counts(m, guarded);
}

// Each row of `df` cut by the module's `pd.qcut` into `bins` parts labelled 1, 2, ... (reversed
// when descending), as floats: for a cut put in place of pandas' own. A row it refuses with
// ValueError is all NaN, as the native cut leaves a row whose edges repeat.
py::object quantile_through_qcut(const py::module_& m, const py::object& df, Py_ssize_t bins, bool ascending) {
    // Labels are Python ints from 1 to bins. For bins = 4 that is [1, 2, 3, 4]. Descending
    // reverses them to [4, 3, 2, 1], so qcut gives the lowest values label 4 and the highest
    // values label 1.
    py::list labels;
    for (Py_ssize_t k = 1; k <= bins; ++k) labels.append(py::int_(k));
    if (!ascending) labels.attr("reverse")();
    const py::int_ parts(bins);
    // The cut captures the module, not pandas itself, and reads the module's `pd` at each row. A
    // `pd` replaced at run time therefore takes effect at once.
    py::cpp_function cut([m, parts, labels](py::object row) -> py::object {
        py::object pd = zv::global(m, "pd").obj();
        try {
            return pd.attr("qcut")(row, parts, py::arg("labels") = labels);
        } catch (py::error_already_set& e) {
            // Only a ValueError, such as qcut refusing repeated bin edges, makes the row all NaN.
            // Any other error leaves the cut and stops the whole apply.
            if (!e.matches(PyExc_ValueError)) throw;
            // The NaN row keeps the row's own index, so apply can still put the result frame
            // together in the original shape.
            return pd.attr("Series")(std::numeric_limits<double>::quiet_NaN(), py::arg("index") = row.attr("index"));
        }
    });
    // `axis="columns"` calls the cut once per date row. The astype to builtin float turns the
    // integer category labels into floats, and the NaN rows stay NaN.
    return df.attr("apply")(cut, py::arg("axis") = "columns").attr("astype")(py::module_::import("builtins").attr("float"));
}

// ---------------------------------------------------------------------------------------------
// Documentation texts

constexpr const char* kCrossSectionalDoc = "基础横截面因子抽象类";

// The texts from here down are the docstrings handed to make_class and make_function below. With
// function signatures turned off, they are all that help() shows.
constexpr const char* kUnaryDoc = R"DOC(单元横截面因子类

    Parameters
    ----------
    func: callable
        横截面计算函数，第一个参数为因子值 DataFrame（index 为日期，columns 为股票），返回 DataFrame
    factor: AbstractFactor
        被计算的因子
    args:
        传给 func 的其他位置参数
    kwargs:
        传给 func 的其他关键字参数

    Examples
    --------
    >>> def cummin(df):
    ...     return df.cummin(axis=1)
    >>> UnaryCrossSectionalFactor(cummin, Factor('close'))
    CrossSectional(cummin, Factor('close'))
    )DOC";

constexpr const char* kCombinedDoc = R"DOC(组合多个因子为新的横截面因子类

    Parameters
    ----------
    func: callable
        横截面计算函数，按顺序接收各因子的因子值 DataFrame，返回 DataFrame
    factors: AbstractFactor
        参与计算的因子

    Examples
    --------
    >>> def add(*dfs):
    ...     return sum(dfs)
    >>> CombinedCrossSectionalFactor(add, Factor('close'), Factor('open'))
    CrossSectional(add, (Factor('close'), Factor('open')))
    )DOC";

// A shared parameter block, spliced into both the `rank` and the `RANK` docstrings so the two list
// the same methods.
constexpr const char* kRankMethods = R"DOC(    method: str
        排名方法，默认为 "average"

        - average: 相同值取组内排名的平均值
        - min: 相同值取组内最低排名
        - max: 相同值取组内最高排名
        - first: 相同值按出现顺序排名
        - dense: 与 min 相同，但组间排名总是递增 1
    ascending: bool
        是否升序，默认为 True
)DOC";

// Built by std::string concatenation during static initialisation, before the module body runs.
const std::string kRankFuncDoc = std::string(R"DOC(横截面排名

    Parameters
    ----------
    df: pandas.DataFrame
        因子值
)DOC") + kRankMethods + R"DOC(
    Returns
    -------
    pandas.DataFrame
    )DOC";

const std::string kRankDoc = std::string(R"DOC(横截面排名

    Parameters
    ----------
    factor: AbstractFactor
        因子
)DOC") + kRankMethods + R"DOC(
    Returns
    -------
    zelvanto.cross_sectional.UnaryCrossSectionalFactor
    )DOC";

constexpr const char* kScaleFuncDoc = R"DOC(横截面缩放函数

    Parameters
    ----------
    df: pandas.DataFrame
        因子值
    to: float or int
        缩放系数，默认为 1

    Returns
    -------
    pandas.DataFrame
    )DOC";

constexpr const char* kScaleDoc = R"DOC(横截面缩放

    Parameters
    ----------
    factor: AbstractFactor
        因子
    to: float or int
        缩放系数，默认为 1

    Returns
    -------
    zelvanto.cross_sectional.UnaryCrossSectionalFactor
    )DOC";

constexpr const char* kDemeanFuncDoc = R"DOC(横截面去平均函数

    Parameters
    ----------
    df: pandas.DataFrame
        因子值

    Returns
    -------
    pandas.DataFrame
    )DOC";

constexpr const char* kDemeanDoc = R"DOC(横截面去平均

    Parameters
    ----------
    factor: AbstractFactor
        因子

    Returns
    -------
    zelvanto.cross_sectional.UnaryCrossSectionalFactor
    )DOC";

constexpr const char* kZscoreFuncDoc = R"DOC(横截面z-score函数

    Parameters
    ----------
    df: pandas.DataFrame
        因子值

    Returns
    -------
    pandas.DataFrame
    )DOC";

constexpr const char* kZscoreDoc = R"DOC(横截面z-score

    Parameters
    ----------
    factor: AbstractFactor
        因子

    Returns
    -------
    zelvanto.cross_sectional.UnaryCrossSectionalFactor
    )DOC";

// A shared block for the `bins` and `ascending` parameters, used by both quantile docstrings.
constexpr const char* kQuantileParams = R"DOC(    bins: int
        分为几份，默认为 5，如 10 即为十分位
    ascending: bool
        升序或降序，默认为 True；降序时按照 [bins, bins-1, ..., 1]
)DOC";

const std::string kQuantileFuncDoc = std::string(R"DOC(横截面分为数函数

    Parameters
    ----------
    df: pandas.DataFrame
        因子值
)DOC") + kQuantileParams + R"DOC(
    Returns
    -------
    pandas.DataFrame
    )DOC";

const std::string kQuantileDoc = std::string(R"DOC(横截面分位数

    Parameters
    ----------
    factor: AbstractFactor
        因子
)DOC") + kQuantileParams + R"DOC(
    Returns
    -------
    zelvanto.cross_sectional.UnaryCrossSectionalFactor
    )DOC";

// A shared block for `threshold` and `pct`, appended by selection_doc to all four top and bottom
// docstrings.
constexpr const char* kThresholdParams = R"DOC(    threshold: int or float
        截取阈值，默认为 50(%)
    pct: bool
        是否按照百分比截取，默认为 False
)DOC";

// Builds a top or bottom docstring in the numpydoc layout from its parts: summary, rule line, one
// operand block, the threshold block, a returns type and a see-also name. The four-space indents
// match the raw-string docstrings above.
std::string selection_doc(const char* summary, const char* line, const char* operand, const char* returns,
                          const char* see_also) {
    return std::string(summary) + "\n    " + line + "\n\n    Parameters\n    ----------\n" + operand +
           kThresholdParams + "\n    Returns\n    -------\n    " + returns + "\n\n    See also\n    --------\n    " +
           see_also + "\n    ";
}

constexpr const char* kTopLine = "按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0";
constexpr const char* kBottomLine = "按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0";
constexpr const char* kDfParam = "    df: pandas.DataFrame\n        因子值\n";
constexpr const char* kFactorParam = "    factor: AbstractFactor\n        因子\n";
constexpr const char* kUnaryReturns = "zelvanto.cross_sectional.UnaryCrossSectionalFactor";

constexpr const char* kIndustryFuncSource = R"DOC(    source: str
        行业分类来源，可选 "sws", "citics", "citics_2019", "gildata"，默认为 "citics_2019"

        sws: 使用申万行业分类
        citics: 使用中信行业分类
        gildata: 使用聚源行业分类

        其他取值参见 korvane.get_instrument_industry 的文档
)DOC";

// The docstring for a frame function that takes a `df` and an industry `source`. It is shared by
// `industry_neutralize` and `fillna`.
std::string industry_func_doc(const char* summary) {
    return std::string(summary) + "\n\n    Parameters\n    ----------\n" + kDfParam + kIndustryFuncSource +
           "\n    Returns\n    -------\n    pandas.DataFrame\n    ";
}

// The docstring for a factory with a `source` parameter. Only the citics_line varies, and it
// differs between INDUSTRY_NEUTRALIZE and CS_FILLNA.
std::string industry_factory_doc(const char* summary, const char* citics_line) {
    return std::string(summary) + "\n\n    Parameters\n    ----------\n" + kFactorParam +
           "    source: str\n        行业分类来源，可选 \"sws\", \"citics\", \"citics_2019\", \"jy\"，默认为 "
           "\"citics_2019\"\n\n        sws: 使用申万行业分类\n        " +
           citics_line + "\n        jy: 使用聚源行业分类\n\n    Returns\n    -------\n    " + kUnaryReturns +
           "\n    ";
}

constexpr const char* kRegressionFuncDoc = R"DOC(横截面拟合回归函数

    Parameters
    ----------
    Y: pandas.DataFrame
        拟合目标的因子值
    X: pandas.DataFrame
        回归变量的因子值
    add_const: bool
        是否添加常数项，默认为 True，即问题为 X*theta=Y 还是 X*theta+C=Y

    Returns
    -------
    pandas.DataFrame
    )DOC";

constexpr const char* kRegressionDoc = R"DOC(横截面拟合回归

    Parameters
    ----------
    Y: AbstractFactor
        拟合目标
    X: AbstractFactor
        回归变量
    add_const: bool
        是否添加常数项，默认为 True，即问题为 X*theta=Y 还是 X*theta+C=Y

    Examples
    --------
    >>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))
    CrossSectional(functools.partial(<function regression at 0x...>, add_const=True), (Factor('close'), Factor('open')))

    Returns
    -------
    CombinedCrossSectionalFactor
    )DOC";

// ---------------------------------------------------------------------------------------------
// Frames in and out

// A frame's labels and its float64 values (dates by instruments) in whatever layout the frame
// keeps them; element (r, c) is at data()[r * rs + c * cs].
struct Frame {
    // The index and columns are kept so each result frame gets the input's labels back.
    py::object index, columns;
    // Holds a reference to the float64 array, which keeps the memory behind data() alive for as
    // long as the Frame lives.
    py::array values;
    size_t rows = 0, cols = 0;
    // Strides are counted in elements, not bytes. A C-ordered 3 x 4 array gives rs = 4 and cs = 1.
    // A column-major one, the layout a frame keeps, gives rs = 1 and cs = 3.
    std::ptrdiff_t rs = 0, cs = 0;
    const double* data() const { return static_cast<const double*>(values.data()); }
};

// A frame the functions can read: a value without the frame's axes is named as the argument, and
// complex values, which the conversion to floats would cut to their real part, are refused.
// A Series is refused as the ValueError too that the row-wise pandas calls raise on it.
void check_frame(py::handle df, const char* name = "df") {
    // The test is duck-typed: any object with index, columns and to_numpy passes. A Series fails
    // because it has no columns, and it gets its own exception type and hint.
    if (!py::hasattr(df, "index") || !py::hasattr(df, "columns") || !py::hasattr(df, "to_numpy")) {
        const bool series = zv::is_instance(df, zv::import("pandas").attr("Series"));
        zv::raise(zv::import_from("zelvanto.exception", series ? "SeriesNotAFrame" : "NotAFrameError"),
                  std::string(name) + ": expected a pandas DataFrame of dates by instruments, got " +
                      zv::described(df) + (series ? " (a Series has one axis only)" : ""));
    }
    // An object without dtypes skips the complex check and goes straight on to the conversion.
    if (!py::hasattr(df, "dtypes")) return;
    py::object dtypes = df.attr("dtypes");
    // A dtypes object that has no tolist yields an empty list, so nothing is refused here.
    py::list kinds = py::hasattr(dtypes, "tolist") ? py::list(dtypes.attr("tolist")()) : py::list();
    for (size_t c = 0; c < kinds.size(); ++c) {
        py::object kind = py::getattr(kinds[c], "kind", py::none());
        // "c" is numpy's kind code for complex numbers. The first complex column found stops the
        // call and is named in the message.
        if (!kind.is_none() && zv::equals(kind, "c"))
            zv::raise(zv::import_from("zelvanto.exception", "InvalidUserType"),
                      zv::format("df: column {!r} holds {} values; real numbers are needed",
                                 df.attr("columns")[py::int_(c)], kinds[c]));
    }
}

// With the conversion's (or comparison's) error `e` pending on a frame that holds text or objects:
// raise it again, its own text first, naming those columns; any other error goes on as it is.
[[noreturn]] void name_text_columns(py::handle df, py::error_already_set& e, const std::string& op) {
    // Any error other than ValueError or TypeError is thrown again unchanged.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
    py::list text;
    // Collects the columns whose dtype kind is "O" (object), which is where text lives.
    py::list kinds = df.attr("dtypes").attr("tolist")();
    for (size_t c = 0; c < kinds.size(); ++c) {
        py::object kind = py::getattr(kinds[c], "kind", py::none());
        if (!kind.is_none() && zv::equals(kind, "O")) text.append(df.attr("columns")[py::int_(c)]);
    }
    // With no object columns, the error cannot be pinned on text, so the original error stands.
    if (text.empty()) throw e;
    // The message starts with the original error text, then the caller's prefix (for example
    // "rank: "), then the offending column labels.
    zv::raise(zv::import_from("zelvanto.exception", "NotNumbers"),
              zv::format("{}: {}df columns {!r} hold values that are not numbers", py::str(e.value()), op, text));
}

// Checks the frame, converts it to float64 with NaN for missing values, and records the layout.
// The kernels read the values through rs and cs and never assume an order.
Frame load_frame(py::handle df, const char* name = "df") {
    check_frame(df, name);
    Frame f;
    f.index = df.attr("index");
    f.columns = df.attr("columns");
    py::object raw;
    try {
        // With na_value set to NaN, pandas' missing markers become NaN rather than failing the
        // float conversion.
        raw = df.attr("to_numpy")("dtype"_a = py::dtype::of<double>(),
                                  "na_value"_a = std::numeric_limits<double>::quiet_NaN());
    } catch (py::error_already_set& e) {
        // name_text_columns always throws, so `raw` is never used unset.
        name_text_columns(df, e, "");
    }
    // ensure returns a null array when it cannot convert, with the Python error set. The next line
    // throws that error.
    auto arr = py::array_t<double, py::array::forcecast>::ensure(raw);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 2) zv::raise(PyExc_TypeError, "expected a two-dimensional frame of dates by instruments");
    // strides that are not whole elements (a packed record view) get a plain copy
    if (arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
        arr.strides(1) % static_cast<py::ssize_t>(sizeof(double)) != 0)
        arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    // The strides below are read from the array kept after zv::aligned, which is the one the
    // kernels will actually read.
    f.values = zv::aligned(arr);
    f.rows = static_cast<size_t>(f.values.shape(0));
    f.cols = static_cast<size_t>(f.values.shape(1));
    // The byte strides divide exactly by 8 here, because any stride that is not a whole element
    // was copied away just above.
    f.rs = f.values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    f.cs = f.values.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    return f;
}

// The values as one row-major buffer (for kernels that read several frames date by date).
py::array_t<double, py::array::c_style> rows_first(const Frame& f) {
    // The output is always C-ordered, so row r starts at r * cols whatever the input layout was.
    py::array_t<double, py::array::c_style> out({static_cast<py::ssize_t>(f.rows), static_cast<py::ssize_t>(f.cols)});
    double* dst = out.mutable_data();
    const double* src = f.data();
    // The GIL is released only for copying. The source stays alive through the caller's Frame.
    zv::nogil release;
    // There are three roads. Already row-major and contiguous is a straight copy. Contiguous
    // column-major goes through the transpose kernel. Any other strides, such as a sliced view,
    // are copied element by element.
    if (f.cs == 1 && f.rs == static_cast<std::ptrdiff_t>(f.cols))
        std::copy(src, src + f.rows * f.cols, dst);
    else if (f.rs == 1 && f.cs == static_cast<std::ptrdiff_t>(f.rows))
        K::transpose_to_rows(src, f.rows, f.cols, dst);
    else
        for (size_t r = 0; r < f.rows; ++r)
            for (size_t c = 0; c < f.cols; ++c) dst[r * f.cols + c] = src[r * f.rs + c * f.cs];
    return out;
}

// A new rows x cols result, column-major: the layout a frame keeps, so wrapping it copies nothing.
template <typename T>
py::array_t<T, py::array::f_style> new_matrix(size_t rows, size_t cols) {
    // The array is left uninitialised, so every caller must write each cell.
    return py::array_t<T, py::array::f_style>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

py::object make_frame(py::handle pd, py::handle values, const Frame& like) {
    // With copy=False, the column-major result is wrapped as it is, with the labels of `like`.
    return pd.attr("DataFrame")(values, "index"_a = like.index, "columns"_a = like.columns, "copy"_a = false);
}

// Applies a row function to every date with the GIL released. Each thread works on its own
// copy of row_fn, so scratch space inside it is never shared.
template <typename T, typename RowFn>
py::array_t<T, py::array::f_style> map_rows(const Frame& f, const RowFn& row_fn) {
    // The output has the input's rows and columns, so each row function writes exactly n values
    // for the row it is given.
    auto out = new_matrix<T>(f.rows, f.cols);
    T* o = out.mutable_data();
    {
        zv::nogil release;
        // The kernel gets a factory that returns a copy of row_fn. The row_fn captured by
        // reference is only ever copied, never called directly.
        K::map_row_tiles<T>(f.data(), f.rows, f.cols, f.rs, f.cs, o, [&row_fn] { return row_fn; });
    }
    return out;
}

// PyFloat_AsDouble also takes objects with __float__ or __index__. Because -1.0 is a legitimate
// value, a pending error is the only sign of failure.
double to_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Raises the given type with no message and never returns.
[[noreturn]] void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

// A method that is not a str returns false, which makes `rank` fall back to pandas. Strings are
// resolved by rank_method_named.
bool parse_rank_method(py::handle method, K::RankMethod& out) {
    if (!PyUnicode_Check(method.ptr())) return false;
    std::string s = method.cast<std::string>();
    return K::rank_method_named(s, out);
}

// Ranks of every row with pct, as integers 1/0 against a threshold for the selections.
py::object rank_frame(py::handle pd, const Frame& f, K::RankMethod method, bool ascending) {
    // pct is always true here, so every rank lies in (0, 1]. The mutable scratch lets each
    // thread's copy reuse its buffers from row to row.
    auto out = map_rows<double>(f, [method, ascending, scratch = K::RankScratch()](
                                       const double* x, double* o, size_t n) mutable {
        K::rank_row(x, n, method, ascending, true, o, scratch);
    });
    return make_frame(pd, out, f);
}

py::object select_frame(py::handle pd, py::handle df, py::handle threshold, py::handle pct, bool ascending) {
    // pct counts by truthiness, so 1, "yes" or a numpy bool all switch on percentage mode.
    const bool use_pct = zv::truthy(pct);
    double thr;
    try {
        thr = to_double(threshold);
    } catch (py::error_already_set& e) {
        // Only a TypeError is reworded. `top` passes ascending = false, so the message names "top"
        // or "bottom" from that flag.
        if (!e.matches(PyExc_TypeError)) throw;
        zv::raise(PyExc_TypeError, zv::format("{}: threshold should be a number, got {!r}", ascending ? "bottom" : "top",
                                              threshold));
    }
    // A percentage threshold becomes a fraction to compare with pct ranks. For threshold 50: with
    // pct on, half of each date's values are selected; with pct off, ranks 1 to 50.
    if (use_pct) thr = thr / 100.0;
    Frame f = load_frame(df);
    auto out = map_rows<int64_t>(f, [use_pct, ascending, thr, ranks = std::vector<double>(),
                                     scratch = K::RankScratch()](
                                        const double* x, int64_t* o, size_t n) mutable {
        ranks.resize(n);
        // Ties take distinct ranks in order of position, so a count threshold selects exactly that
        // many values when there are enough valid ones.
        K::rank_row(x, n, K::RankMethod::First, ascending, use_pct, ranks.data(), scratch);
        for (size_t j = 0; j < n; ++j) o[j] = ranks[j] <= thr ? 1 : 0;  // NaN rank: not selected
    });
    // The result is an int64 frame of 1s and 0s with the input's labels.
    return make_frame(pd, out, f);
}

// Industry groups of the frame's columns from the classification of its last date.
// A last label that the store cannot read as a date names the frame's index, not a `date`
// argument the caller never passed; the store's error type is kept.
zv::IndustryGroups industry_groups(py::handle pd, py::handle df, py::handle source, const char* op) {
    // Checking the frame first means a non-frame gets the frame error before its index is touched.
    check_frame(df);
    py::object index = df.attr("index");
    py::object date;
    try {
        // The last label of the index is the date whose classification is used. An empty index
        // raises IndexError here.
        date = index[py::int_(-1)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_IndexError)) throw;
        zv::raise(zv::import_from("zelvanto.exception", "EmptyInputError"),
                  zv::format("{}: {}: df has no rows (its last date gives the industries)", py::str(e.value()), op));
    }
    try {
        // Looks up one group per column for that date from the chosen source.
        return zv::industry_groups(pd, df.attr("columns"), date, source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        const std::string text = py::str(e.value()).cast<std::string>();
        py::object type = e.type();
        // rfind(prefix, 0) == 0 is a starts-with test on the store's message.
        if (text.rfind("order_book_ids: ", 0) == 0)  // the store's own name for what are df's columns here
            zv::raise(type, zv::format("{}: {}: the columns of df are the order_book_ids whose industries are read",
                                       text, op));
        // Errors that are about neither the ids nor the date are thrown again as they came.
        if (text.rfind("date: ", 0) != 0 && text.rfind("date=", 0) != 0) throw;  // korvane's refusal of `date`
        // The rewording keeps the store's error type and adds the index's class name and its last
        // label.
        zv::raise(type, zv::format("{}: the frame's index should hold dates (its last row gives the industries), "
                                   "got {} whose last label is {!r} ({})",
                                   op, py::type::handle_of(index).attr("__name__"), date, text));
    }
}

// ---------------------------------------------------------------------------------------------
// Helpers for building nodes

zv::Param self_arg() { return zv::arg("self"); }


}  // namespace

ZV_MODULE(cross_sectional, m) {
    py::options options;
    // Turns off pybind11's generated signature lines, so the docstrings given below stand alone.
    options.disable_function_signatures();

    // Imports, as the module makes them when it loads (the data client only when an industry
    // function runs).
    py::object np = zv::import("numpy");
    // pandas becomes the module attribute `pd`, which quantile_through_qcut and the guard table
    // both read.
    py::object pd = zv::import("pandas");
    m.attr("np") = np;
    m.attr("pd") = pd;
    // This must come after `pd` is set, because the guard row for pandas checks the module's `pd`
    // attribute.
    declare_guarded(m);
    m.attr("defaultdict") = zv::import_from("collections", "defaultdict");
    m.attr("partial") = zv::import_from("functools", "partial");
    py::object AbstractFactor = zv::import_from("zelvanto.interface", "AbstractFactor");
    m.attr("AbstractFactor") = AbstractFactor;

    // `__all__` lists only the upper-case factories. The frame functions and the classes stay out
    // of star imports.
    py::list all;
    for (const char* name : {"RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                             "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"})
        all.append(name);
    m.attr("__all__") = all;

    // Unary/Combined node constructors, looked up at call time as a module global would be.
    auto unary_node = [m](py::tuple args, py::dict kwargs) mutable -> py::object {
        // The class is looked up on the module at each call, so a class replaced there is the one
        // built.
        return zv::global(m, "UnaryCrossSectionalFactor").obj()(*args, **kwargs);
    };

    // ---- CrossSectionalFactor: a terminal of the walk, keyed by identity.
    {
        zv::ClassBody body;
        body("__hash__", zv::def_method(m, "CrossSectionalFactor", "__hash__", {self_arg()}, [](zv::Args& a) {
            // The hash is the object's address, so two nodes built alike still hash apart.
            return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(a[0].ptr()));
        }));
        // The base class neither executes nor has sub-factors; the subclasses below supply both.
        body("execute", zv::def_method(m, "CrossSectionalFactor", "execute", {self_arg(), zv::varargs("args")},
                                  [](zv::Args&) -> py::object { raise_bare(PyExc_NotImplementedError); }));
        body("sub_factors", zv::property([](py::object) -> py::object { raise_bare(PyExc_NotImplementedError); }));
        // `expr` is the node itself and `dependencies` is a one-item list of it, which makes the
        // node a leaf of the walk.
        body("expr", zv::property([](py::object self) { return self; }));
        body("dependencies", zv::property([](py::object self) {
            py::list deps;
            deps.append(self);
            return deps;
        }));
        zv::make_class(m, "CrossSectionalFactor", py::make_tuple(AbstractFactor), body, std::string(kCrossSectionalDoc));
    }
    py::object CrossSectionalFactor = m.attr("CrossSectionalFactor");
    // The class is handed to zelvanto.utils._register under the key "cross_sectional".
    zv::import("zelvanto.utils").attr("_register")("cross_sectional", CrossSectionalFactor);

    // ---- UnaryCrossSectionalFactor(func, factor, *args, **kwargs)
    {
        const char* cls = "UnaryCrossSectionalFactor";
        zv::ClassBody body;
        body("__init__", zv::def_method(m, cls, "__init__",
                                   {self_arg(), zv::arg("func"), zv::arg("factor"), zv::varargs("args"),
                                    zv::varkw("kwargs")},
                                   [](zv::Args& a) {
                                       // The function, the factor, the extra positional tuple and
                                       // the keyword dict are stored as they were given. `execute`
                                       // reuses them on every call.
                                       a[0].attr("_func") = a[1];
                                       a[0].attr("_factor") = a[2];
                                       a[0].attr("_args") = a[3];
                                       a[0].attr("_kwargs") = a[4];
                                       return py::object(py::none());
                                   }));
        body("__repr__", zv::def_method(m, cls, "__repr__", {self_arg()}, [](zv::Args& a) {
            return py::object(py::str(zv::format("CrossSectional({}, {!r})", a[0].attr("_func").attr("__name__"),
                                                 a[0].attr("_factor"))));
        }));
        body("execute", zv::def_method(m, cls, "execute", {self_arg(), zv::varargs("args")}, [](zv::Args& a) {
            // The frames from the walk come first, then the stored arguments. For
            // INDUSTRY_NEUTRALIZE this becomes industry_neutralize(df, source); for RANK it is
            // rank(df, method=..., ascending=...).
            py::tuple frames = a[1];
            py::tuple stored = a[0].attr("_args");
            py::tuple all_args(frames.size() + stored.size());
            size_t i = 0;
            for (py::handle f : frames) all_args[i++] = f;
            for (py::handle s : stored) all_args[i++] = s;
            py::dict kwargs = a[0].attr("_kwargs");
            return a[0].attr("_func")(*all_args, **kwargs);
        }));
        body("sub_factors", zv::property([](py::object self) {
            py::list subs;
            subs.append(self.attr("_factor"));
            return subs;
        }));
        // The shift is the wrapped factor's own.
        body("shift", zv::property([](py::object self) { return self.attr("_factor").attr("shift"); }));
        zv::make_class(m, cls, py::make_tuple(CrossSectionalFactor), body, std::string(kUnaryDoc));
    }

    // ---- rank / RANK
    zv::make_function(m, {"rank", {zv::arg("df"), zv::varkw("kwargs")}, [pd](zv::Args& a) -> py::object {
        py::dict kwargs = a[1];
        // A non-frame is refused before any option is looked at.
        check_frame(a[0]);
        // Both axis and pct are fixed by this function, so passing either fails like Python's
        // duplicate-keyword TypeError.
        for (const char* twice : {"axis", "pct"})
            if (kwargs.contains(twice))
                zv::raise(PyExc_TypeError,
                          std::string("DataFrame.rank() got multiple values for keyword argument '") + twice + "'");
        // The native path covers what the factory can ask for; any other option is the
        // dataframe library's own ranking.
        K::RankMethod method = K::RankMethod::Average;
        bool ascending = true, native = true;
        // The native road needs every keyword to be `method` (a str naming a known method) or
        // `ascending` (an exact bool). Anything else sends the call to pandas.
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            if (key == "method") native &= parse_rank_method(item.second, method);
            else if (key == "ascending" && PyBool_Check(item.second.ptr())) ascending = item.second.ptr() == Py_True;
            else native = false;
        }
        // Floating columns only: integers beyond 2**53 would tie once converted, and other
        // kinds rank by their own order.
        if (native && py::hasattr(a[0], "dtypes")) {
            // Any column whose kind is not "f", or a dtype without a kind, turns the native road
            // off.
            for (py::handle dtype : a[0].attr("dtypes").attr("tolist")())
                if (!py::hasattr(dtype, "kind") || py::str(dtype.attr("kind")).cast<std::string>() != "f") {
                    native = false;
                    break;
                }
            // An object that has no dtypes never reaches the native road and goes to pandas
            // instead.
            if (native) return rank_frame(pd, load_frame(a[0]), method, ascending);
        }
        py::dict options;
        options["axis"] = 1;
        options["pct"] = true;
        // The caller's keywords are added after axis and pct, which are already known not to be
        // among them.
        for (auto item : kwargs) options[item.first] = item.second;
        try {
            return a[0].attr("rank")(**options);
        } catch (py::error_already_set& e) {
            // the dataframe library looks the method up and answers a bare KeyError of the name
            py::object method = kwargs.attr("get")("method");
            K::RankMethod known;
            // A TypeError on a frame with object columns is reworded to name those columns;
            // otherwise it is thrown again.
            if (e.matches(PyExc_TypeError)) name_text_columns(a[0], e, "rank: ");
            // Only a KeyError with a `method` that is not one of the known names becomes
            // UnknownOption.
            if (!e.matches(PyExc_KeyError) || !kwargs.contains("method") || parse_rank_method(method, known)) throw;
            zv::raise(zv::import_from("zelvanto.exception", "UnknownOption"),
                      zv::format("{}: rank: method={!r} is no ranking method (average, min, max, first, dense)",
                                 py::str(e.value()), method));
        }
    }, kRankFuncDoc});

    zv::make_function(m, {"RANK", {zv::arg("factor"), zv::arg("method", py::str("average")),
                                   zv::arg("ascending", py::bool_(true))},
                          [m, unary_node](zv::Args& a) mutable -> py::object {
        py::handle method = a[1];
        bool valid = false;
        for (const auto& known : K::kRankMethods) {
            // A method is valid when != against a known name comes out falsy, so any object that
            // compares equal to one of the names passes.
            PyObject* ne = PyObject_RichCompare(method.ptr(), py::str(known.name).ptr(), Py_NE);
            if (!ne) throw py::error_already_set();
            if (!zv::truthy(py::reinterpret_steal<py::object>(ne))) {
                valid = true;
                break;
            }
        }
        if (!valid)
            zv::raise(PyExc_ValueError,
                      zv::format("invalid method value({}), valid: {}", method, "first, min, max, average, dense"));
        // Only a real bool is accepted. Both 1 and numpy.bool_ are refused.
        if (!PyBool_Check(a[2].ptr()))
            zv::raise(PyExc_ValueError, zv::format("invalid ascending value({}), should be True/False", a[2]));
        // The `rank` function is read from the module when the node is built and stored in it.
        // Replacing it later leaves existing nodes unchanged.
        return unary_node(py::make_tuple(zv::global(m, "rank").obj(), a[0]),
                          py::dict("method"_a = a[1], "ascending"_a = a[2]));
    }, kRankDoc});

    // ---- scale / SCALE
    zv::make_function(m, {"scale", {zv::arg("df"), zv::arg("to", py::int_(1))}, [pd](zv::Args& a) {
        // `to` is converted before the frame is loaded, so a bad `to` fails first.
        const double to = zv::real_argument(a[1], "scale", "to");
        Frame f = load_frame(a[0]);
        auto out = map_rows<double>(f, [to](const double* x, double* o, size_t n) { K::scale_row(x, n, to, o); });
        return make_frame(pd, out, f);
    }, std::string(kScaleFuncDoc)});

    zv::make_function(m, {"SCALE", {zv::arg("factor"), zv::arg("to", py::int_(1))},
                          [m, unary_node](zv::Args& a) mutable -> py::object {
        bool not_positive;
        try {
            // The comparison goes through Python, so numpy scalars pass. A value that cannot be
            // compared with 0 raises TypeError, which is reworded.
            not_positive = zv::truthy(zv::Expr(a[1]) <= zv::Expr(0));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            zv::raise(PyExc_TypeError, zv::format("SCALE: to should be a number greater than 0, got {!r} ({})", a[1],
                                                  py::str(e.value())));
        }
        // Zero and negative targets are refused. NaN <= 0 is false, so NaN is not refused here.
        if (not_positive) zv::raise(PyExc_ValueError, "scale target should be greater than 0");
        return unary_node(py::make_tuple(zv::global(m, "scale").obj(), a[0]), py::dict("to"_a = a[1]));
    }, std::string(kScaleDoc)});

    // ---- demean / DEMEAN
    zv::make_function(m, {"demean", {zv::arg("df")}, [pd](zv::Args& a) {
        // Each date is centred on its own row by demean_row. The labels and layout come back as
        // they went in.
        Frame f = load_frame(a[0]);
        auto out = map_rows<double>(f, [](const double* x, double* o, size_t n) { K::demean_row(x, n, o); });
        return make_frame(pd, out, f);
    }, std::string(kDemeanFuncDoc)});

    // No options are stored; the node calls demean(df) only.
    zv::make_function(m, {"DEMEAN", {zv::arg("factor")}, [m, unary_node](zv::Args& a) mutable -> py::object {
        return unary_node(py::make_tuple(zv::global(m, "demean").obj(), a[0]), py::dict());
    }, std::string(kDemeanDoc)});

    // ---- zscore / CS_ZSCORE
    zv::make_function(m, {"zscore", {zv::arg("df")}, [pd](zv::Args& a) {
        // Each row is standardised on its own by zscore_row.
        Frame f = load_frame(a[0]);
        auto out = map_rows<double>(f, [](const double* x, double* o, size_t n) { K::zscore_row(x, n, o); });
        return make_frame(pd, out, f);
    }, std::string(kZscoreFuncDoc)});

    zv::make_function(m, {"CS_ZSCORE", {zv::arg("factor")}, [m, unary_node](zv::Args& a) mutable -> py::object {
        return unary_node(py::make_tuple(zv::global(m, "zscore").obj(), a[0]), py::dict());
    }, std::string(kZscoreDoc)});

    // ---- quantile / QUANTILE
    zv::make_function(m, {"quantile", {zv::arg("df"), zv::arg("bins", py::int_(5)),
                                       zv::arg("ascending", py::bool_(true))},
                          [m, pd](zv::Args& a) {
        // bins must be a whole number (a float fails as building labels 1..bins would)
        py::object bins_obj = py::reinterpret_steal<py::object>(PyNumber_Index(a[1].ptr()));
        // PyNumber_Index takes ints, bools and numpy integers; 5.0 or "5" raises TypeError. Any
        // other failure is passed on unchanged.
        if (!bins_obj) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            zv::raise(PyExc_TypeError, zv::format("quantile: bins should be a whole number, got {!r}", a[1]));
        }
        // An int that does not fit Py_ssize_t raises OverflowError, which is reworded here.
        const Py_ssize_t bins = PyLong_AsSsize_t(bins_obj.ptr());
        if (bins == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            zv::raise(PyExc_OverflowError, zv::format("quantile: bins {!r} is too large for its labels", a[1]));
        }
        // Zero and negatives are refused. True counts as 1.
        if (bins <= 0) zv::raise(PyExc_ValueError, zv::format("bins should be greater than 0, got {}", a[1]));
        const bool ascending = zv::truthy(a[2]);
        // An empty Series has no date to cut, so pandas' row-wise apply never calls the cut: it
        // comes back as floats. Any other Series is refused by load_frame.
        if (zv::is_instance(a[0], pd.attr("Series")) && py::len(a[0]) == 0)
            return py::object(a[0].attr("astype")(py::module_::import("builtins").attr("float")));
        // The frame is loaded and checked before the road is chosen, so both roads refuse the same
        // inputs.
        Frame f = load_frame(a[0]);
        // When a guard row fails, for example because the module's `pd` or pandas' `qcut` was
        // replaced, every row goes through that `qcut` instead of the native cut.
        if (!zv::guards::holds(guarded, kQuantileCut)) return quantile_through_qcut(m, a[0], bins, ascending);
        // The levels are computed once per call and read by all the threads through the reference
        // captured below.
        const auto levels = KA::equal_frequency_levels(static_cast<size_t>(bins));
        // A date whose edges repeat (no value, one value, heavy ties) gets a NaN row; the other
        // dates are cut as usual.
        auto out = map_rows<double>(f, [&levels, bins, ascending, scratch = KA::EqualFrequencyScratch()](
                                           const double* x, double* o, size_t n) mutable {
            // The kernel returns false for a date it cannot cut, and that whole row becomes NaN.
            if (!KA::equal_frequency_cut(x, n, static_cast<size_t>(bins), ascending, levels, o, scratch))
                std::fill(o, o + n, K::kNaN);
        });
        return make_frame(pd, out, f);
    }, kQuantileFuncDoc});

    zv::make_function(m, {"QUANTILE", {zv::arg("factor"), zv::arg("bins", py::int_(5)),
                                       zv::arg("ascending", py::bool_(true))},
                          [m, unary_node](zv::Args& a) mutable -> py::object {
        bool not_positive;
        try {
            // The factory checks only the sign. The whole-number check happens in `quantile` when
            // the node runs.
            not_positive = zv::truthy(zv::Expr(a[1]) <= zv::Expr(0));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            zv::raise(PyExc_TypeError, zv::format("QUANTILE: bins should be a whole number greater than 0, got {!r} ({})",
                                                  a[1], py::str(e.value())));
        }
        if (not_positive) zv::raise(PyExc_ValueError, zv::format("bins should be greater than 0, got {}", a[1]));
        // bins and ascending are stored as keywords for `quantile`.
        return unary_node(py::make_tuple(zv::global(m, "quantile").obj(), a[0]),
                          py::dict("bins"_a = a[1], "ascending"_a = a[2]));
    }, kQuantileDoc});

    // ---- top / bottom / TOP / BOTTOM
    zv::make_function(m, {"top", {zv::arg("df"), zv::arg("threshold", py::int_(50)), zv::arg("pct", py::bool_(false))},
                          [pd](zv::Args& a) { return select_frame(pd, a[0], a[1], a[2], false); },
                          selection_doc("横截面截取排名最高（顶部）函数", kTopLine, kDfParam, "pandas.DataFrame",
                                        "bottom")});
    zv::make_function(m, {"bottom", {zv::arg("df"), zv::arg("threshold", py::int_(50)),
                                     zv::arg("pct", py::bool_(false))},
                          [pd](zv::Args& a) { return select_frame(pd, a[0], a[1], a[2], true); },
                          selection_doc("横截面截取排名最低（底部）函数", kBottomLine, kDfParam, "pandas.DataFrame",
                                        "top")});
    // Both factories are built in one loop. `fn` is captured by value as a std::string, so each
    // keeps its own function name.
    for (const char* name : {"TOP", "BOTTOM"}) {
        const std::string fn = name == std::string("TOP") ? "top" : "bottom";
        const bool is_top = fn == "top";
        zv::make_function(m, {name, {zv::arg("factor"), zv::arg("threshold", py::int_(50)),
                                     zv::arg("pct", py::bool_(false))},
                              [m, unary_node, fn](zv::Args& a) mutable -> py::object {
            // The frame function is read from the module at build time. threshold and pct are
            // stored as they were given, to be checked when the node runs.
            return unary_node(py::make_tuple(zv::global(m, fn.c_str()).obj(), a[0]),
                              py::dict("threshold"_a = a[1], "pct"_a = a[2]));
        }, selection_doc(is_top ? "横截面截取排名最高（顶部）" : "横截面截取排名最低（底部）",
                         is_top ? kTopLine : kBottomLine, kFactorParam, kUnaryReturns, is_top ? "BOTTOM" : "TOP")});
    }

    // ---- industry_neutralize / INDUSTRY_NEUTRALIZE
    py::list sources;
    // These four sources are the only ones the factories accept. The frame functions pass `source`
    // on to the store without checking it.
    for (const char* s : {"sws", "citics", "citics_2019", "jy"}) sources.append(s);

    zv::make_function(m, {"industry_neutralize", {zv::arg("df"), zv::arg("source", py::str(zv::kDefaultIndustrySource))},
                          [pd](zv::Args& a) {
        // The groups are found before the frame is converted, so an empty frame or a bad source
        // fails before any values are read.
        const zv::IndustryGroups g = industry_groups(pd, a[0], a[1], "industry_neutralize");
        Frame f = load_frame(a[0]);
        auto out = new_matrix<double>(f.rows, f.cols);
        // Reads the strided input and writes every cell of the column-major output.
        zv::industry_demean(f.data(), f.rows, f.cols, f.rs, f.cs, g, out.mutable_data());
        return make_frame(pd, out, f);
    }, industry_func_doc("横截面行业中心化函数")});

    zv::make_function(m, {"INDUSTRY_NEUTRALIZE", {zv::arg("factor"), zv::arg("source", py::str(zv::kDefaultIndustrySource))},
                          [m, unary_node, sources](zv::Args& a) mutable -> py::object {
        py::module_::import("builtins").attr("print")(
            zv::format(">>> industry nuetralize with source = {}", a[1]));
        // Membership uses ==, so a str subclass equal to a listed name is accepted.
        int in = PySequence_Contains(sources.ptr(), a[1].ptr());
        if (in < 0) throw py::error_already_set();
        // A source outside the list fails zv::require.
        zv::require(in == 1);
        // The source travels as a stored positional argument after the frame, not as a keyword.
        return unary_node(py::make_tuple(zv::global(m, "industry_neutralize").obj(), a[0], a[1]), py::dict());
    }, industry_factory_doc("横截面行业中心化", "citics: 使用中信行业分类")});

    // ---- CombinedCrossSectionalFactor(func, *factors)
    {
        const char* cls = "CombinedCrossSectionalFactor";
        zv::ClassBody body;
        body("__init__", zv::def_method(m, cls, "__init__", {self_arg(), zv::arg("func"), zv::varargs("factors")},
                                   [](zv::Args& a) {
                                       a[0].attr("_func") = a[1];
                                       py::tuple factors = a[2];
                                       a[0].attr("_factors") = factors;
                                       py::list shifts;
                                       for (py::handle f : factors) shifts.append(f.attr("shift"));
                                       // The node's shift is the largest of its factors' shifts.
                                       // With no factors, max of the empty list raises ValueError,
                                       // so construction fails.
                                       a[0].attr("_shift") = py::module_::import("builtins").attr("max")(shifts);
                                       return py::object(py::none());
                                   }));
        body("shift", zv::property([](py::object self) { return self.attr("_shift"); }));
        body("sub_factors", zv::property([](py::object self) { return self.attr("_factors"); }));
        body("execute", zv::def_method(m, cls, "execute", {self_arg(), zv::varargs("args")}, [](zv::Args& a) {
            py::tuple frames = a[1];
            // The frames arrive in the order of `_factors`, and func receives them positionally.
            return a[0].attr("_func")(*frames);
        }));
        body("__repr__", zv::def_method(m, cls, "__repr__", {self_arg()}, [](zv::Args& a) {
            // Unlike the unary repr, this one uses the function's str (a partial's repr for the
            // regression) and the tuple of factors.
            return py::object(
                py::str(zv::format("CrossSectional({}, {})", a[0].attr("_func"), a[0].attr("_factors"))));
        }));
        zv::make_class(m, cls, py::make_tuple(CrossSectionalFactor), body, std::string(kCombinedDoc));
    }

    // ---- regression / CS_REGRESSION_RESIDUAL
    zv::make_function(m, {"regression", {zv::arg("Y"), zv::varargs("X"), zv::kwonly("add_const", py::bool_(true))},
                          [pd](zv::Args& a) {
        // add_const counts by truthiness.
        const bool add_const = zv::truthy(a[2]);
        Frame y = load_frame(a[0], "Y");
        std::vector<Frame> xs;
        for (py::handle x : py::tuple(a[1])) {
            const std::string name = "X[" + std::to_string(xs.size()) + "]";
            // The frames are matched by position, not by label, hence the shape check. The first X
            // that disagrees in shape stops the call.
            xs.push_back(load_frame(x, name.c_str()));
            // frames are matched by position, so they must agree in shape
            if (xs.back().rows != y.rows || xs.back().cols != y.cols)
                zv::raise(PyExc_ValueError, "regression: every X must have the shape of Y");
        }
        std::vector<py::array_t<double, py::array::c_style>> rows_x;
        std::vector<const double*> xp;
        for (const auto& x : xs) {
            // Each frame is copied to row-major so each date is one contiguous run in every frame.
            // The xp pointers stay valid because rows_x keeps the arrays alive.
            rows_x.push_back(rows_first(x));
            xp.push_back(rows_x.back().data());
        }
        auto rows_y = rows_first(y);
        py::array_t<double, py::array::c_style> out({static_cast<py::ssize_t>(y.rows),
                                                    static_cast<py::ssize_t>(y.cols)});
        {
            double* o = out.mutable_data();
            // Every cell starts as NaN, so any cell the kernel does not write comes back as NaN.
            std::fill(o, o + y.rows * y.cols, K::kNaN);
            const double* yd = rows_y.data();
            const size_t n = y.cols;
            zv::nogil release;
            // The second argument is n times (the number of X plus 2). Each block of rows gets its
            // own workspace.
            K::parallel_rows(y.rows, n * (xp.size() + 2), [&](size_t b, size_t e) {
                K::CsRegressionWorkspace ws;
                K::cs_regression_rows(yd, xp, n, add_const, b, e, o, ws);
            });
        }
        // The C-ordered result is wrapped with Y's labels.
        return make_frame(pd, out, y);
    }, std::string(kRegressionFuncDoc)});

    zv::make_function(m, {"CS_REGRESSION_RESIDUAL",
                          {zv::arg("Y"), zv::varargs("X"), zv::kwonly("add_const", py::bool_(true))},
                          [m](zv::Args& a) mutable -> py::object {
        py::tuple X = a[1];
        // At least one X is needed; this is checked when the node is built.
        if (X.size() == 0) zv::raise(PyExc_ValueError, "CS_REGRESSION: at least one X required");
        // The partial fixes add_const, so `execute` calls regression(Y_df, *X_dfs, add_const=...).
        py::object wrapper = zv::global(m, "partial").obj()(zv::global(m, "regression").obj(), "add_const"_a = a[2]);
        py::tuple args(X.size() + 2);
        args[0] = wrapper;
        args[1] = a[0];
        for (size_t i = 0; i < X.size(); ++i) args[i + 2] = X[i];
        // The node's factors are Y followed by the Xs, and its frames arrive in that order.
        return zv::global(m, "CombinedCrossSectionalFactor").obj()(*args);
    }, std::string(kRegressionDoc)});

    // ---- fillna / CS_FILLNA
    zv::make_function(m, {"fillna", {zv::arg("df"), zv::arg("source", py::str(zv::kDefaultIndustrySource))}, [pd](zv::Args& a) {
        const zv::IndustryGroups g = industry_groups(pd, a[0], a[1], "fillna");
        Frame f = load_frame(a[0]);
        // The group count is captured by value, and the group ids by reference through g, which
        // outlives the map.
        const size_t ngroups = g.count;
        auto out = map_rows<double>(f, [&g, ngroups, scratch = K::GroupScratch()](
                                           const double* x, double* o, size_t n) mutable {
            // Each row's missing values are filled from its own industry group, with per-thread
            // scratch.
            K::group_fill_row(x, n, g.ids.data(), ngroups, o, scratch);
        });
        return make_frame(pd, out, f);
    }, industry_func_doc("横截面nan值填充，行业分组均值")});

    zv::make_function(m, {"CS_FILLNA", {zv::arg("factor"), zv::arg("source", py::str(zv::kDefaultIndustrySource))},
                          [m, unary_node, sources](zv::Args& a) mutable -> py::object {
        // The same check as INDUSTRY_NEUTRALIZE: == membership in the four sources, then
        // zv::require.
        int in = PySequence_Contains(sources.ptr(), a[1].ptr());
        if (in < 0) throw py::error_already_set();
        zv::require(in == 1);
        return unary_node(py::make_tuple(zv::global(m, "fillna").obj(), a[0], a[1]), py::dict());
    }, industry_factory_doc("横截面nan填充，使用行业分组均值进行填充", "citics/citics_2019: 使用中信行业分类")});

    // what the engine's cross-sectional plans (narveth) stand in for, kept for their guard
    zv::guards::keep(m, {"UnaryCrossSectionalFactor", "UnaryCrossSectionalFactor.execute",
                         "UnaryCrossSectionalFactor.sub_factors", "rank", "scale", "demean", "zscore",
                         "industry_neutralize"});
}
