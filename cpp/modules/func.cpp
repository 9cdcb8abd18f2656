// zelvanto.func: element-wise operators, time references, crossings, fills and the recursive
// moving averages. Names are bound in the order below; a later one may read an earlier one
// through the module namespace at call time, as Python code would.
#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <string_view>

#include "bind/toolkit.hpp"
#include "kernels/fill.hpp"

namespace py = pybind11;
using zv::Expr;
using zv::kernels::Strided;

namespace {

// ---------------------------------------------------------------------------------------------
// Documentation texts

constexpr const char* kAsFloatDoc = R"DOC(
    转为浮点数

    Parameters
    ----------
    s: array_like, pandas.Series, numpy.ndarray

    Returns
    -------
    array_like
    )DOC";

// Docstring of AS_FLOAT. Like every text in this section, it is passed to make_function or
// make_class as the object's doc.
constexpr const char* kAS_FLOATDoc = R"DOC(
    转换为浮点数

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor

    Returns
    -------
    zelvanto.interface.UnaryCombinedFactor
    )DOC";

constexpr const char* kSIGNDoc = R"DOC(
    求符号
    返回 x<0 : -1
        x=0 : 0
        x>0 : 1
        nan : nan

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor

    Returns
    -------
    zelvanto.interface.UnaryCombinedFactor
    )DOC";

constexpr const char* kLOGDoc = R"DOC(
    自然对数（自然常数e为底的对数）

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor

    See Also
    --------
    EXP: exponential

    Returns
    -------
    zelvanto.interface.UnaryCombinedFactor
    )DOC";

constexpr const char* kEXPDoc = R"DOC(
    自然常数e为底的幂运算

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor

    See Also
    --------
    LOG: logarithm

    Returns
    -------
    zelvanto.interface.UnaryCombinedFactor
    )DOC";

constexpr const char* kSIGNEDPOWERDoc = R"DOC(
    SIGN(x) * (ABS(x) ** e)

    Parameters
    ----------
    x: zelvanto.interface.AbstractFactor
    e: float, zelvanto.interface.AbstractFactor

    See Also
    --------
    SIGN: give sign
    ABS: give absolutely value

    Returns
    -------
    zelvanto.interface.BinaryCombinedFactor
    )DOC";

// The Parameters and Returns sections are fixed, and only the first line varies. Adjacent string
// literals join at compile time, so each constant is a single literal.
#define ZV_TWO_OPERAND_DOC(first) \
    "\n    " first "\n\n"        \
    "    Parameters\n"           \
    "    ----------\n"           \
    "    left: float, zelvanto.interface.AbstractFactor\n" \
    "    right: float, zelvanto.interface.AbstractFactor\n\n" \
    "    Returns\n"              \
    "    -------\n"              \
    "    float, zelvanto.interface.BinaryCombinedFactor\n    "

// EQUAL, MIN, FMIN, MAX and FMAX share this layout and differ only in their opening line.
constexpr const char* kEQUALDoc = ZV_TWO_OPERAND_DOC("left == right");
constexpr const char* kMINDoc = ZV_TWO_OPERAND_DOC("最小值");
constexpr const char* kFMINDoc = ZV_TWO_OPERAND_DOC("最小值，尽可能忽略nan");
constexpr const char* kMAXDoc = ZV_TWO_OPERAND_DOC("最大值");
constexpr const char* kFMAXDoc = ZV_TWO_OPERAND_DOC("最大值，尽可能忽略nan");
#undef ZV_TWO_OPERAND_DOC

constexpr const char* kIFDoc = R"DOC(
    条件选择

    Parameters
    ----------
    condition: zelvanto.interface.AbstractFactor, boolean_like object
    true_value: float, zelvanto.interface.AbstractFactor
    false_value: float, zelvanto.interface.AbstractFactor

    Notes
    -----
    true_value与false_value至少一个应为zelvanto.interface.CombinedFactor

    Returns
    -------
    float, zelvanto.interface.CombinedFactor
    )DOC";

constexpr const char* kRefFactorDoc = R"DOC(
    对因子值在时间序列上进行平移处理的因子类（方向往前）

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    n: int
    )DOC";

constexpr const char* kREFDoc = R"DOC(
    简单时间序列上的因子平移函数

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    shift: int
        大于或等于0，如果为0等价于factor

    Examples
    --------
    构造一个简单的平移类算子

    >>> from zelvanto import Factor
    >>> ref = REF(Factor('close'), 1) # 昨日收盘价
    >>> ref
    REF(Factor('close'), 1)
    >>> factor = Factor('close') / ref - 1 # 今日收益率
    >>> factor
    true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), REF(Factor('close'), 1))

    Returns
    -------
    zelvanto.func.RefFactor
    )DOC";

constexpr const char* kDELTADoc = R"DOC(
    今日与d日前的值的差

    Parameters
    ----------
    x: zelvanto.interface.AbstractFactor
    d: int
        必须大于0

    Examples
    --------
    更简单的获取收益率的算子

    >>> from zelvanto import Factor
    >>> factor = DELTA(Factor('close'), 1) / REF(Factor('close'), 1)

    See Also
    --------
    REF: 延期函数
    DELAY: REF别名函数

    Returns
    -------
    zelvanto.interface.BinaryCombinedFactor
    )DOC";

constexpr const char* kPCT_CHANGEDoc = R"DOC(
    当前值与n日前值的变化率（增长率）

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    n: int
        必须大于0

    See Also
    --------
    REF: 延期函数
    DELAY: REF别名函数

    Returns
    -------
    zelvanto.interface.BinaryCombinedFactor
    )DOC";

constexpr const char* kCrossDoc = R"DOC(
    交叉对比函数

    Parameters
    ----------
    s1: array_like
    s2: array_like

    Returns
    -------
    array_like, boolean array
    )DOC";

constexpr const char* kCROSSDoc = R"DOC(
    交叉比较

    说明:
        对于序列 [l1, l2, ..., lN], [r1, r2, ..., rN]，交叉比较的结果为
        [(l1 <= r1) and (l2 > r2), (l2 <= r2) and (l3 > r3), ..., (lN-1 <= rN-1) and (lN > rN)]

    Parameters
    ----------
    f1: float, zelvanto.interface.AbstractFactor
    f2: float, zelvanto.interface.AbstractFactor

    Notes
    -----
    f1和f2应至少有一个为zelvanto.interface.AbstraceFactor

    Returns
    -------
    zelvanto.utils.FixShift
    )DOC";

constexpr const char* kFillnaValueDoc = R"DOC(
    nan值填充

    Parameters
    ----------
    s: array_like
        input_array
    v: object
        填充值

    Returns
    -------
    array_like
    )DOC";

constexpr const char* kFillnaMeanDoc = R"DOC(
    滚动均值填充

    Parameters
    ----------
    s: array_like
        input_array
    n: int
        滑动窗口大小

    Returns
    -------
    array_like
    )DOC";

constexpr const char* kFillnaForwardDoc = R"DOC(
    向前填充

    Parameters
    ----------
    s: array_like
        input_array
    n: int
        连续nan值的填充数量上限

    Returns
    -------
    array_like
    )DOC";

constexpr const char* kTS_FILLNADoc = R"DOC(
    nan值填充

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    nv: float, int
        含义由method决定
    method: {'value', 'forward', 'MA'}, default 'value'
        - value: 使用nv填充所有nan值
        - forward: 沿时间序列向前填充，连续填充的nan值不超过nv个
        - MA: 使用大小为nv的滑动窗口的均值填充

    Returns
    -------
    zelvanto.interface.UnaryCombinedFactor
    )DOC";

constexpr const char* kDMADoc = R"DOC(
    动态移动平均, 参数alpha

    递归公式:
        (1) 当alpha是一个浮点数
            Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)
        (2) 当alpha是一个序列
            Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    alpha: array_like

    Returns
    -------
    zelvanto.interface.CombinedFactor
    )DOC";

constexpr const char* kSMA_CNDoc = R"DOC(
    简单移动平均

    递归公式:
        Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N)

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    N: int
    M: int

    Returns
    -------
    zelvanto.interface.CombinedFactor
    )DOC";

constexpr const char* kEMA_CNDoc = R"DOC(
    指数移动平均

    递归公式:
        Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    N: int

    Returns
    -------
    zelvanto.interface.CombinedFactor
    )DOC";

// ---------------------------------------------------------------------------------------------
// Python-semantics helpers

// An error of a smoothing weight's arithmetic, of the same type, with the arguments named after
// the interpreter's own text (division by zero keeps "float division by zero" first).
[[noreturn]] void name_weight_error(py::error_already_set& e, const std::string& what) {
    // Only ZeroDivisionError and TypeError are renamed. Any other error is rethrown as it stands.
    if (!e.matches(PyExc_ZeroDivisionError) && !e.matches(PyExc_TypeError)) throw e;
    // The same exception type is raised again, with the interpreter's text followed by the
    // context. For N=0, SMA_CN gives "float division by zero: SMA_CN's weight M/N with N=0, M=1".
    zv::raise(e.type(), py::str(e.value()).cast<std::string>() + ": " + what);
}

// A lag longer than any market's history; the warm-up arithmetic stays in machine integers.
constexpr long long kMaxLag = 2147483647;

// This is a full Python rich comparison, so numpy and pandas operands use their own operators. A
// comparison that raises becomes error_already_set, and the result is then reduced to a single
// truth value.
bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return zv::truthy(py::reinterpret_steal<py::object>(r));
}

// An operand counts as NaN when it compares unequal to itself.
bool is_nan(py::handle o) { return compare(o, o, Py_NE); }

// ---------------------------------------------------------------------------------------------
// Value-vector access for the kernels

bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

// A one-dimensional native float64 array, read in place in any stride.
std::optional<Strided<double>> float64_vector(py::handle o) {
    // None is returned for anything that is not a numpy array. The caller then falls back to
    // numpy.
    if (!is_ndarray(o)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(o);
    // dtype equality includes byte order. A byte-swapped float64 or a 2-D array is therefore
    // refused here.
    if (arr.ndim() != 1 || !arr.dtype().equal(py::dtype::of<double>())) return std::nullopt;
    // The view borrows the array's buffer and takes its stride in bytes from numpy. It stays valid
    // only while that array is alive.
    return Strided<double>{static_cast<const char*>(arr.data()), arr.strides(0), arr.shape(0)};
}

// A plain number the kernels may treat as a double without changing a comparison or a fill:
// floats, and integers (booleans included) that a double holds exactly.
std::optional<double> exact_double(py::handle o) {
    // A float is taken as it is, NaN and infinities included.
    if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    // bool is a subclass of int, so True and False pass this check and become 1.0 and 0.0.
    if (PyLong_Check(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        // -1 can be a real value, so it counts as a failure only when an error is set.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Every integer in [-2^53, 2^53] is an exact double. A value such as 2^53 + 1 would round,
        // so it returns nullopt and the caller uses the numpy path instead.
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;
        return static_cast<double>(v);
    }
    // Any other type, numpy scalars included, returns nullopt.
    return std::nullopt;
}

// No dtype check is made here. The caller must already have matched T to the array's element type.
template <typename T>
Strided<T> strided_of(const py::array& arr) {
    return {static_cast<const char*>(arr.data()), arr.strides(0), arr.shape(0)};
}

// The window or limit of a fill kernel: an int of at least 1.
Py_ssize_t positive_count(py::handle n, const char* who) {
    // PyLong_Check accepts bool, so True passes as 1. The error covers 0, negative ints and floats
    // such as 2.0.
    if (!PyLong_Check(n.ptr()) || !compare(n, py::int_(1), Py_GE)) {
        zv::raise(PyExc_ValueError, zv::format("{}: n should be an int greater than 0, got {}", who, n));
    }
    // An int too large for Py_ssize_t becomes PY_SSIZE_T_MAX, which is larger than any vector.
    Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any vector length: no limit
        v = PY_SSIZE_T_MAX;
    }
    return v;
}

// The checks run in order. A non-array raises TypeError, and an array that is not one-dimensional
// raises ValueError.
py::array vector_argument(py::handle s, const char* who) {
    if (!is_ndarray(s)) {
        zv::raise(PyExc_TypeError, zv::format("{}: s should be a numpy array, got {}", who,
                                              py::type::handle_of(s).attr("__name__")));
    }
    auto arr = py::reinterpret_borrow<py::array>(s);
    if (arr.ndim() != 1) {
        zv::raise(PyExc_ValueError, zv::format("{}: s should be one-dimensional, got {} dimensions", who, arr.ndim()));
    }
    return arr;
}

// Run a fill on a float vector. `fill<T>(arr)` returns the input itself when there is nothing to
// fill. Integer and boolean vectors hold no NaN and come back as they are; floats other than
// native float64/float32 are filled through a float64 copy and converted back.
template <typename Fill32, typename Fill64>
py::object fill_float_vector(py::handle s, const char* who, Fill32 fill32, Fill64 fill64) {
    // The shape is checked before the element kind, so a 2-D integer array fails on its
    // dimensions.
    py::array arr = vector_argument(s, who);
    py::dtype dt = arr.dtype();
    const char kind = dt.kind();
    // The input object itself is returned, not a copy.
    if (kind == 'b' || kind == 'i' || kind == 'u') return py::reinterpret_borrow<py::object>(s);
    // Complex, object, string and datetime arrays are refused here.
    if (kind != 'f') {
        zv::raise(PyExc_TypeError, zv::format("{}: s should hold numbers, got dtype {}", who, dt));
    }
    // Only float64 and float32 in native byte order reach the typed kernels directly.
    if (dt.equal(py::dtype::of<double>())) return fill64(arr);
    if (dt.equal(py::dtype::of<float>())) return fill32(arr);
    // Any other float, for example float16 or byte-swapped float64, is filled in a float64 copy.
    py::array wide = arr.attr("astype")(py::dtype::of<double>());
    py::object out = fill64(wide);
    // If nothing was filled, the kernel returns the copy unchanged, and the caller then gets its
    // own array back instead.
    if (out.is(wide)) return py::reinterpret_borrow<py::object>(s);
    // The filled result is cast back, so a float16 input returns float16.
    return out.attr("astype")(dt);
}

template <typename T>
py::object forward_fill(const py::array& arr, Py_ssize_t limit) {
    // with_view hands the lambda a view of the vector that the kernels accept.
    return zv::kernels::with_view(strided_of<T>(arr), [&](const auto& s) -> py::object {
        // find_nan gives the index of the first NaN, or the size when there is none.
        const Py_ssize_t first = zv::kernels::find_nan(s);
        // With no NaN the input array is returned without any allocation.
        if (first == s.size) return arr;
        // The kernel writes into a new native array of T and receives the first NaN's index and
        // the limit.
        py::array_t<T> out(s.size);
        zv::kernels::forward_fill(s, first, limit, out.mutable_data());
        return out;
    });
}

template <typename T>
py::object mean_fill(const py::array& arr, Py_ssize_t n) {
    return zv::kernels::with_view(strided_of<T>(arr), [&](const auto& s) -> py::object {
        // A window longer than the vector, or no NaN found by the search from index n - 1, returns
        // the input itself. For n=3 and [nan, 1, 2], that search starts at index 2 and finds none.
        if (n > s.size || zv::kernels::find_nan(s, n - 1) == s.size) return arr;
        py::array_t<T> out(s.size);
        T* o = out.mutable_data();
        // All values are copied first. The kernel then replaces only the positions it fills.
        for (Py_ssize_t i = 0; i < s.size; ++i) o[i] = s[i];
        // A true result from the kernel triggers numpy's usual "Mean of empty slice"
        // RuntimeWarning.
        if (zv::kernels::mean_fill(s, n, o)) zv::warn("Mean of empty slice", PyExc_RuntimeWarning);
        return out;
    });
}

}  // namespace

// The names are bound in the numbered steps below. Functions look their helpers up in the module
// at call time, so rebinding a module attribute changes what later calls use.
ZV_MODULE(func, m) {
    py::options options;
    options.disable_function_signatures();
    using zv::arg;

    // 1-5: numpy and the names taken from the neighbouring modules.
    py::object np = py::module_::import("numpy");
    // Stored on the module, numpy is read from there by each node builder when it is called.
    m.attr("np") = np;
    // Re-exported interface classes. The builders read them back from the module on each call.
    for (const char* name : {"UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"})
        m.attr(name) = zv::import_from("zelvanto.interface", name);
    // FixShift wraps the node that CROSS builds.
    for (const char* name : {"FixShift", "rolling_window"}) m.attr(name) = zv::import_from("zelvanto.utils", name);
    m.attr("ZelvantoUserException") = zv::import_from("zelvanto.exception", "ZelvantoUserException");
    // The smoothing kernels behind DMA. A plain alpha uses dma, and a factor alpha uses dma_array.
    for (const char* name : {"dma", "dma_array"}) m.attr(name) = zv::import_from("zelvanto._gluvet", name);

    // 6: the export list.
    py::list all;
    // Only these names are exported. as_float, cross, the fillna_* kernels, RefFactor and
    // FILLNA_METHODS are module attributes but are not in __all__.
    for (const char* name : {"AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA",
                             "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN",
                             "EMA_CN"})
        all.append(name);
    m.attr("__all__") = all;

    // 7: ABS is the built-in abs itself.
    py::object builtins = py::module_::import("builtins");
    // ABS(factor) is Python's abs(), so the result is whatever the factor's __abs__ returns.
    m.attr("ABS") = builtins.attr("abs");

    // 8: as_float, the kernel of AS_FLOAT.
    py::object float_type = builtins.attr("float");
    zv::make_function(m, {"as_float", {arg("s")},
        [float_type](zv::Args& a) -> py::object {
            py::object s = a[0];
            // without an element type there is nothing to compare or convert (a plain number, text)
            if (!py::hasattr(s, "dtype"))
                zv::raise_package("MissingInterface", "as_float: s should be an array with an element type (a numpy "
                                                  "array or scalar, a pandas Series), got " + zv::described(s));
            // numpy's dtype compares equal to float for float64, so a float64 array or Series is
            // returned itself. Anything else is converted with astype(float); for example an int32
            // Series becomes float64.
            if (compare(s.attr("dtype"), float_type, Py_EQ)) return s;
            return s.attr("astype")(float_type);
        }, kAsFloatDoc});

    // 9: one-operand nodes; their operand is taken by position only.
    auto unary = [&m](const char* name, const char* doc, auto function_of) {
        // The operand is not checked, so any object becomes the node's operand.
        zv::make_function(m, {name, {zv::posonly("factor")},
            [m, function_of](zv::Args& a) -> py::object {
                py::module_ mod = m;
                // The wrapped function is looked up each time the builder runs, for example
                // func.as_float or func.np.sign as currently bound.
                py::object fn = function_of(mod);
                return zv::global(mod, "UnaryCombinedFactor")(fn, a[0]);
            }, doc});
    };
    unary("AS_FLOAT", kAS_FLOATDoc, [](py::module_& mod) -> py::object { return zv::global(mod, "as_float"); });
    unary("SIGN", kSIGNDoc, [](py::module_& mod) -> py::object { return zv::global(mod, "np").attr("sign"); });
    unary("LOG", kLOGDoc, [](py::module_& mod) -> py::object { return zv::global(mod, "np").attr("log"); });
    unary("EXP", kEXPDoc, [](py::module_& mod) -> py::object { return zv::global(mod, "np").attr("exp"); });

    // 10 and 15: equality and extremes. A plain value comes back at once when neither operand is
    // a factor; otherwise a node over numpy's function, the operands on their own sides.
    enum class Pick { Equal, Min, FMin, Max, FMax };
    // One builder serves EQUAL, MIN, FMIN, MAX and FMAX. np_name picks the numpy function for
    // factor operands, and pick chooses how plain values are handled.
    auto two_operand = [&m](const char* name, const char* doc, const char* np_name, Pick pick) {
        zv::make_function(m, {name, {arg("left"), arg("right")},
            [m, np_name, pick](zv::Args& a) -> py::object {
                py::module_ mod = m;
                py::object left = a[0], right = a[1];
                py::object factor_cls = zv::global(mod, "AbstractFactor");
                // If either operand is a factor, a node is built. Plain values are not evaluated
                // here.
                if (zv::is_instance(left, factor_cls) || zv::is_instance(right, factor_cls)) {
                    return zv::global(mod, "BinaryCombinedFactor")(zv::global(mod, "np").attr(np_name), left, right);
                }
                // For the min and max picks, a NaN operand decides the result: MIN(nan, 3) is nan,
                // FMIN(nan, 3) is 3, and FMIN(nan, nan) is nan.
                const bool skips_nan = pick == Pick::FMin || pick == Pick::FMax;
                if (is_nan(left)) return skips_nan ? right : left;
                if (is_nan(right)) return skips_nan ? left : right;
                switch (pick) {
                    case Pick::Equal: return Expr(left) == Expr(right);
                    case Pick::Min:
                    // A tie returns right, since only a strict less-than picks left. MIN(1, 1.0)
                    // therefore returns 1.0, and the max picks tie the same way with greater-than.
                    case Pick::FMin: return compare(left, right, Py_LT) ? left : right;
                    default: return compare(left, right, Py_GT) ? left : right;
                }
            }, doc});
    };
    // EQUAL is bound here, and the min and max functions are bound later, after REF.
    two_operand("EQUAL", kEQUALDoc, "equal", Pick::Equal);

    // 11: signed power, built from SIGN, ABS and the factor algebra.
    zv::make_function(m, {"SIGNEDPOWER", {arg("x"), arg("e")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            // SIGN always builds a UnaryCombinedFactor, so the result is a factor expression even
            // when x is a plain number.
            Expr sign = zv::global(mod, "SIGN")(a[0]);
            Expr magnitude = zv::global(mod, "ABS")(a[0]);
            // This calls the Python power operator on the ABS result and e, so e may be a number
            // or a factor.
            Expr powered = pow(magnitude, Expr(a[1]));
            return sign * powered;
        }, kSIGNEDPOWERDoc});

    // 12: the reference node. Its kernel drops the newest n values: s[:-n].
    py::object ref_kernel = zv::make_function(m, {"_ref", {arg("s"), arg("n")},
        [](zv::Args& a) -> py::object {
            // stop is -n. For n=2 the slice is s[:-2], which drops the two newest values. For n=0
            // it would be s[:0], which is empty, and that is why REF returns the factor itself for
            // 0.
            py::object stop = Expr(-Expr(a[1]));
            PyObject* sl = PySlice_New(Py_None, stop.ptr(), Py_None);
            if (!sl) throw py::error_already_set();
            // Any sliceable works here: arrays, Series, lists.
            return a[0][py::reinterpret_steal<py::object>(sl)];
        }, std::nullopt, zv::ArgStyle::Python, "RefFactor._ref", {}, false});

    // The attributes are read in __init__ and the properties, so the names _factor and _n link
    // them.
    zv::ClassBody ref_body;
    ref_body("__init__", zv::make_function(m, {"__init__", {arg("self"), arg("factor"), arg("n")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            // The factor must be an AbstractFactor, so a plain number cannot be lagged.
            if (!zv::is_instance(a[1], zv::global(mod, "AbstractFactor")))
                zv::assertion_failed(zv::format("RefFactor: factor should be a factor expression (a lag reads its "
                                                "history), got {} {!r}",
                                                py::type::of(a[1]).attr("__name__"), a[1]));
            // A lag below 1 would make the kernel return nothing or misaligned values.
            if (!(PyLong_Check(a[2].ptr()) && compare(a[2], py::int_(1), Py_GE)))
                zv::assertion_failed(zv::format("RefFactor: n should be an int of at least 1, got {!r}", a[2]));
            a[0].attr("_factor") = a[1];
            a[0].attr("_n") = a[2];
            return py::none();
        }, std::nullopt, zv::ArgStyle::Python, "RefFactor.__init__", {}, false}));
    // Wrapping _ref as a staticmethod means a call through an instance does not receive self as s.
    ref_body("_ref", builtins.attr("staticmethod")(ref_kernel));
    // Each getter becomes a read-only property, named RefFactor.<name> in errors.
    auto ref_property = [&m, &builtins](const char* name, std::function<py::object(py::object)> get) {
        return builtins.attr("property")(zv::make_function(m, {name, {arg("self")},
            [get](zv::Args& a) { return get(a[0]); },
            std::nullopt, zv::ArgStyle::Python, std::string("RefFactor.") + name, {}, false}));
    };
    // expr pairs the kernel with a tuple of the inner expression and n.
    ref_body("expr", ref_property("expr", [ref_kernel](py::object self) -> py::object {
        return py::make_tuple(ref_kernel, py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_n")));
    }));
    // The inner factor's list is passed through, so the lag adds no dependency of its own.
    ref_body("dependencies", ref_property("dependencies", [](py::object self) -> py::object {
        return self.attr("_factor").attr("dependencies");
    }));
    // Lags add up. REF(REF(x, 2), 3) with x's shift 0 has shift 5, and shift_of in the walk then
    // caps it at 2^40.
    ref_body("shift", ref_property("shift", [](py::object self) -> py::object {
        return Expr(self.attr("_n")) + Expr(self.attr("_factor").attr("shift"));
    }));
    ref_body("__repr__", zv::make_function(m, {"__repr__", {arg("self")},
        [](zv::Args& a) -> py::object {
            return py::str("REF({!r}, {})").attr("format")(a[0].attr("_factor"), a[0].attr("_n"));
        }, std::nullopt, zv::ArgStyle::Python, "RefFactor.__repr__", {}, false}));
    // AbstractFactor is the base, so the AbstractFactor checks made elsewhere accept RefFactor.
    zv::make_class(m, "RefFactor", py::make_tuple(m.attr("AbstractFactor")), ref_body, std::string(kRefFactorDoc));

    // 13-14: REF (and DELAY, the same function), DELTA, PCT_CHANGE.
    py::object ref = zv::make_function(m, {"REF", {arg("factor"), arg("shift")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            bool at_least_0;
            try {
                // Comparing with 0 first turns None or "1" into a TypeError that names the
                // argument.
                at_least_0 = compare(a[1], py::int_(0), Py_GE);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                zv::raise(PyExc_TypeError, zv::format("REF: shift should be an int of at least 0, got {!r} ({})", a[1],
                                                      py::str(e.value())));
            }
            // A float such as 2.0 passes the comparison but fails PyLong_Check. A bool passes
            // both.
            if (!at_least_0 || !PyLong_Check(a[1].ptr()))
                zv::assertion_failed(zv::format("REF: shift should be an int of at least 0, got {!r} ({})", a[1],
                                                py::type::of(a[1]).attr("__name__")));
            // Shifts above kMaxLag, for example 2^31, are refused here.
            if (compare(a[1], py::int_(kMaxLag), Py_GT))
                zv::assertion_failed(zv::format("REF: shift should be an int of at most {}, got {!r}", kMaxLag, a[1]));
            // A shift of 0 returns the first argument unchanged and unchecked. REF(5, 0) is
            // therefore 5, while RefFactor would refuse 5.
            if (compare(a[1], py::int_(0), Py_EQ)) return a[0];
            // RefFactor is looked up in the module at call time and runs its own checks on the
            // factor.
            return zv::global(mod, "RefFactor")(a[0], a[1]);
        }, kREFDoc});
    // DELAY is the same function object as REF.
    m.attr("DELAY") = ref;
    zv::make_function(m, {"DELTA", {arg("x"), arg("d")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            // The lag goes through REF, so d gets REF's checks. d=0 makes the result x - x.
            Expr lagged = zv::global(mod, "REF")(a[0], a[1]);
            return Expr(a[0]) - lagged;
        }, kDELTADoc});
    zv::make_function(m, {"PCT_CHANGE", {arg("factor"), arg("n")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            Expr lagged = zv::global(mod, "REF")(a[0], a[1]);
            // PCT_CHANGE(x, 1) with x=11 today and 10 the day before gives 11 / 10 - 1 = 0.1.
            Expr ratio = Expr(a[0]) / lagged;
            return ratio - Expr(1);
        }, kPCT_CHANGEDoc});

    // These are bound after REF, in the order the module's steps give.
    two_operand("MIN", kMINDoc, "minimum", Pick::Min);
    two_operand("FMIN", kFMINDoc, "fmin", Pick::FMin);
    two_operand("MAX", kMAXDoc, "maximum", Pick::Max);
    two_operand("FMAX", kFMAXDoc, "fmax", Pick::FMax);

    // IF chooses at once on a plain condition; otherwise a node over numpy's where.
    zv::make_function(m, {"IF", {arg("condition"), arg("true_value"), arg("false_value")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            if (!zv::is_instance(a[0], zv::global(mod, "AbstractFactor"))) {
                // PyObject_IsTrue returns -1 when the truth test raises.
                const int chosen = PyObject_IsTrue(a[0].ptr());
                if (chosen < 0) {
                    // Constructing this takes the pending Python error out of the interpreter.
                    py::error_already_set e;
                    // an array or Series: no one truth value (numpy's and pandas' ValueError)
                    if (!e.type().is(py::handle(PyExc_ValueError))) throw e;
                    zv::raise_package("InvalidUserArgument",
                                  "IF: condition " + zv::described(a[0]) + " has no single truth value (" +
                                      py::str(e.value()).cast<std::string>() + "); a condition that varies by "
                                      "day is a factor expression such as Factor('close') > 10");
                }
                // The branch that is not chosen is discarded, and the chosen value is returned
                // unchecked.
                return chosen ? a[1] : a[2];
            }
            // With a factor condition, both values go into a CombinedFactor over numpy.where, even
            // when they are plain numbers.
            return zv::global(mod, "CombinedFactor")(zv::global(mod, "np").attr("where"), a[0], a[1], a[2]);
        }, kIFDoc});

    // 16: crossings.
    zv::make_function(m, {"cross", {arg("s1"), arg("s2")},
        [m](zv::Args& a) -> py::object {
            py::object s1 = a[0], s2 = a[1];
            // Float vectors, or one of them against a plain level: one pass in C++.
            auto v1 = float64_vector(s1), v2 = float64_vector(s2);
            std::optional<double> c1, c2;
            // A plain s1 is converted only when s2 is a float64 vector, and a plain s2 only when
            // s1 is. When both are plain values, neither is converted.
            if (!is_ndarray(s1)) c1 = v2 ? exact_double(s1) : std::nullopt;
            else if (!is_ndarray(s2)) c2 = v1 ? exact_double(s2) : std::nullopt;
            if ((v1 && v2) || (v1 && c2) || (c1 && v2)) {
                // One operand may be a plain level, so the length comes from whichever operand is
                // a vector.
                const Py_ssize_t n = v1 ? v1->size : v2->size;
                if (v1 && v2 && v1->size != v2->size) {
                    zv::raise(PyExc_ValueError, zv::format("cross: s1 and s2 differ in length ({} and {})",
                                                           v1->size, v2->size));
                }
                // The result is one element shorter than the inputs, so n=5 gives 4 flags. Empty
                // or one-value input gives an empty result.
                py::array_t<bool> out(n > 0 ? n - 1 : 0);
                bool* o = out.mutable_data();
                // level turns a number into a reader that returns the same value for every index.
                // vec reads element i of a view, and run hands both readers to cross_up.
                auto level = [](double c) { return [c](Py_ssize_t) { return c; }; };
                auto run = [&](const auto& x, const auto& y) { zv::kernels::cross_up(x, y, n, o); };
                auto vec = [](const auto& v) { return [v](Py_ssize_t i) { return v[i]; }; };
                if (v1 && v2) {
                    zv::kernels::with_view(*v1, [&](const auto& a1) {
                        zv::kernels::with_view(*v2, [&](const auto& a2) { run(vec(a1), vec(a2)); });
                    });
                } else if (v1) {
                    zv::kernels::with_view(*v1, [&](const auto& a1) { run(vec(a1), level(*c2)); });
                } else {
                    zv::kernels::with_view(*v2, [&](const auto& a2) { run(level(*c1), vec(a2)); });
                }
                return out;
            }
            // Anything else (integer or boolean vectors, numpy scalars): numpy's own comparisons.
            py::module_ mod = m;
            // Other inputs, such as integer or boolean vectors, numpy scalars and Series, take
            // this numpy path.
            py::object npm = zv::global(mod, "np");
            // A TypeError of the comparisons (None, text, or a value numpy compares as an object;
            // numpy's own derive from it) names the argument that is neither a number nor a
            // numeric vector: the plain value, else the one array of two that holds no numbers.
            auto numeric = [](py::handle v) {
                // The numeric kinds are boolean, signed and unsigned integer, float and complex.
                return std::string_view("biufc").find(py::reinterpret_borrow<py::array>(v).dtype().kind()) !=
                       std::string_view::npos;
            };
            // A plain value is blamed first, then the only non-numeric array of the two. nullptr
            // means neither can be singled out.
            const char* level = !is_ndarray(s1)               ? "s1"
                                : !is_ndarray(s2)               ? "s2"
                                : numeric(s1) != numeric(s2)    ? (numeric(s1) ? "s2" : "s1")
                                                                : nullptr;
            // Only TypeError is renamed. level[1] is '1' for "s1", which selects the first
            // argument for the message.
            auto refuse = [&](py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw e;
                const std::string cause = py::str(e.value()).cast<std::string>();
                if (!level)
                    zv::raise_package("InvalidUserType", "cross: s1 and s2 cannot be compared (" + cause + "): got " +
                                                         zv::described(a[0]) + " and " + zv::described(a[1]));
                zv::raise_package("InvalidUserType", std::string("cross: ") + level + " should be a number or a "
                                                 "numeric vector (numpy array), got " +
                                                 zv::described(level[1] == '1' ? a[0] : a[1]) + " (" + cause + ")");
            };
            try {
                // A plain value is repeated to the other argument's length. When the other is
                // plain too, py::len raises TypeError.
                if (!is_ndarray(s1)) s1 = npm.attr("repeat")(s1, py::len(s2));
                else if (!is_ndarray(s2)) s2 = npm.attr("repeat")(s2, py::len(s1));
            } catch (py::error_already_set& e) {
                // two plain values: no length to repeat either of them to
                if (e.matches(PyExc_TypeError) && !is_ndarray(a[0]) && !is_ndarray(a[1]))
                    zv::raise_package("InvalidUserType", "cross: s1 and s2 are both plain values (" + zv::described(a[0]) +
                                                         " and " + zv::described(a[1]) + "); at least one should be a "
                                                         "value vector (numpy array)");
                refuse(e);
            }
            // numpy would broadcast a one-day tail against a longer one: refuse as the float path does
            if (is_ndarray(s1) && is_ndarray(s2) && py::len(s1) != py::len(s2)) {
                zv::raise(PyExc_ValueError, zv::format("cross: s1 and s2 differ in length ({} and {})",
                                                       py::len(s1), py::len(s2)));
            }
            // later is [1:] and earlier is [:-1], so flag i compares positions i and i+1.
            py::object later = py::slice(1, std::nullopt, std::nullopt);
            py::object earlier = py::slice(std::nullopt, -1, std::nullopt);
            py::object up, below;
            try {
                // For s1=[1, 3] and s2=[2, 2], up is [True] and below is [True], so the result is
                // [True].
                up = Expr(s1[later]) > Expr(s2[later]);
                below = Expr(s1[earlier]) <= Expr(s2[earlier]);
            } catch (py::error_already_set& e) {
                refuse(e);
            }
            // Both operands have n - 1 elements, so the result does too.
            return npm.attr("logical_and")(up, below);
        }, kCrossDoc});
    zv::make_function(m, {"CROSS", {arg("f1"), arg("f2")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            py::object factor_cls = zv::global(mod, "AbstractFactor");
            // Two plain values are refused, since cross would need at least one vector.
            if (!zv::is_instance(a[0], factor_cls) && !zv::is_instance(a[1], factor_cls)) {
                zv::raise(zv::global(mod, "ZelvantoUserException"),
                          zv::format("CROSS: at least one factor expected, got two number: {} {}", a[0], a[1]));
            }
            // cross is looked up in the module on each call, so the node uses the binding current
            // at that moment.
            py::object node = zv::global(mod, "CombinedFactor")(zv::global(mod, "cross"), a[0], a[1]);
            // The node is wrapped in FixShift with 1.
            return zv::global(mod, "FixShift")(node, 1);
        }, kCROSSDoc});

    // 17: fill kernels.
    zv::make_function(m, {"fillna_value", {arg("s"), arg("v")},
        [m](zv::Args& a) -> py::object {
            // The fast path applies only to one-dimensional native float64 input.
            if (auto s = float64_vector(a[0])) {
                std::optional<double> v;
                try {
                    // Any error from converting the fill value is dropped, and that value then
                    // takes the numpy path.
                    v = exact_double(a[1]);
                } catch (py::error_already_set&) {
                    v = std::nullopt;
                }
                if (!v && PyFloat_Check(a[1].ptr())) v = PyFloat_AS_DOUBLE(a[1].ptr());
                // With no exact double, for example a string, a numpy scalar or an int beyond
                // 2^53, the numpy path below is used.
                if (v) {
                    py::array_t<double> out(s->size);
                    double* o = out.mutable_data();
                    const double fill = *v;
                    zv::kernels::with_view(*s, [&](const auto& sv) {
                        for (Py_ssize_t i = 0; i < sv.size; ++i) {
                            const double x = sv[i];
                            // A new float64 array is always returned here, even when there was no
                            // NaN to replace.
                            o[i] = std::isnan(x) ? fill : x;
                        }
                    });
                    return out;
                }
            }
            py::module_ mod = m;
            py::object npm = zv::global(mod, "np");
            py::object missing;
            try {
                // Object and string arrays raise TypeError in isnan, which is renamed below.
                missing = npm.attr("isnan")(a[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                zv::raise(PyExc_TypeError, zv::format("fillna_value: s should hold numbers, got {} ({})",
                                                      zv::described(a[0]), py::str(e.value())));
            }
            try {
                // numpy promotion sets the result dtype, and v may be an array that broadcasts
                // against s.
                return npm.attr("where")(missing, a[1], a[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;  // shapes that do not broadcast
                zv::raise(PyExc_ValueError, zv::format("fillna_value: v does not fit the shape {} of s, got {} ({})",
                                                       missing.attr("shape"), zv::described(a[1]), py::str(e.value())));
            }
        }, kFillnaValueDoc});
    zv::make_function(m, {"fillna_mean", {arg("s"), arg("n")},
        [](zv::Args& a) -> py::object {
            // n is checked before the vector, so a bad n is reported even when s is also wrong.
            const Py_ssize_t n = positive_count(a[1], "fillna_mean");
            return fill_float_vector(a[0], "fillna_mean",
                [n](const py::array& arr) { return mean_fill<float>(arr, n); },
                [n](const py::array& arr) { return mean_fill<double>(arr, n); });
        }, kFillnaMeanDoc});
    zv::make_function(m, {"fillna_forward", {arg("s"), arg("n")},
        [](zv::Args& a) -> py::object {
            const Py_ssize_t n = positive_count(a[1], "fillna_forward");
            return fill_float_vector(a[0], "fillna_forward",
                [n](const py::array& arr) { return forward_fill<float>(arr, n); },
                [n](const py::array& arr) { return forward_fill<double>(arr, n); });
        }, kFillnaForwardDoc});

    // 18: the fill methods; TS_FILLNA reads the current table at every call.
    py::dict methods;
    // The dict maps each TS_FILLNA method name to its kernel. Changing FILLNA_METHODS changes what
    // TS_FILLNA accepts.
    methods["value"] = m.attr("fillna_value");
    methods["forward"] = m.attr("fillna_forward");
    methods["MA"] = m.attr("fillna_mean");
    m.attr("FILLNA_METHODS") = methods;

    // 19: TS_FILLNA.
    zv::make_function(m, {"TS_FILLNA", {arg("factor"), arg("nv"), arg("method", py::str("value"))},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            py::object table = zv::global(mod, "FILLNA_METHODS");
            py::object method = a[2];
            // Membership uses the dict's own hashing and equality.
            if (!table.contains(method)) {
                zv::raise(PyExc_ValueError, zv::format("TS_FILLNA: method should be one of {}, got {}",
                                                       py::list(table.attr("keys")()), method));
            }
            py::object nv = a[1];
            // Only forward and MA need nv to be an int of at least 1. TS_FILLNA(f, 0, 'forward')
            // fails while the node is built, and value accepts any nv.
            if (compare(method, py::str("forward"), Py_EQ) || compare(method, py::str("MA"), Py_EQ)) {
                // PyLong_Check accepts bool, so True passes as 1.
                if (!PyLong_Check(nv.ptr()) || compare(nv, py::int_(0), Py_LE)) {
                    zv::raise(PyExc_ValueError, zv::format("TS_FILLNA: nv should be an int greater than 0, got {}", nv));
                }
            }
            // The node gets the kernel read from the table at this call, the factor and nv.
            return zv::global(mod, "UnaryCombinedFactor")(table[method], a[0], nv);
        }, kTS_FILLNADoc});

    // 20: recursive moving averages over the _gluvet kernels.
    zv::make_function(m, {"DMA", {arg("factor"), arg("alpha")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            py::object combined = zv::global(mod, "CombinedFactor");
            // A factor alpha gives a node over dma_array, with alpha as a second operand.
            if (zv::is_instance(a[1], zv::global(mod, "AbstractFactor")))
                return combined(zv::global(mod, "dma_array"), a[0], a[1]);
            // PyNumber_Float behaves like float(), so ints and numeric strings such as "0.5" are
            // accepted. The range of alpha is not checked.
            PyObject* weight = PyNumber_Float(a[1].ptr());
            if (!weight) {
                py::error_already_set e;
                // Only TypeError and ValueError from float() are renamed. Other errors are
                // rethrown.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw e;
                zv::raise(e.type(), zv::format("DMA: alpha should be a number or a factor, got {!r} ({})", a[1],
                                               py::str(e.value())));
            }
            // The node stores the converted float, not the original argument.
            return combined(zv::global(mod, "dma"), a[0], py::reinterpret_steal<py::object>(weight));
        }, kDMADoc});
    zv::make_function(m, {"SMA_CN", {arg("factor"), arg("N"), arg("M")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            py::object weight;
            try {
                // The 1.0 forces float division, computed as (1.0 * M) / N. N=3 and M=1 give
                // 0.333...
                weight = Expr(1.0) * Expr(a[2]) / Expr(a[1]);
            } catch (py::error_already_set& e) {
                name_weight_error(e, zv::format("SMA_CN's weight M/N with N={!r}, M={!r}", a[1], a[2]));
            }
            // The weight goes through the module's DMA, which picks dma_array when the weight is a
            // factor and float() otherwise.
            return zv::global(mod, "DMA")(a[0], weight);
        }, kSMA_CNDoc});
    zv::make_function(m, {"EMA_CN", {arg("factor"), arg("N")},
        [m](zv::Args& a) -> py::object {
            py::module_ mod = m;
            py::object weight;
            try {
                // N=9 gives a weight of 2.0 / 10 = 0.2. N=-1 divides by zero, which is renamed
                // below.
                Expr periods = Expr(a[1]) + Expr(1);
                weight = Expr(2.0) / periods;
            } catch (py::error_already_set& e) {
                name_weight_error(e, zv::format("EMA_CN's weight 2/(N+1) with N={!r}", a[1]));
            }
            return zv::global(mod, "DMA")(a[0], weight);
        }, kEMA_CNDoc});
}
