// zelvanto.rolling: statistics over a trailing window of one instrument's trading days.
// Node classes, then each window kernel followed by its factory and aliases, in binding order.
#include "bind/arrays.hpp"
#include "bind/guards.hpp"
#include "bind/toolkit.hpp"
#include "kernels/ops.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/window/all.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace k = zv::kernels;

namespace {

py::module_& numpy() {
    // never released: a static's destructor would run after the interpreter is gone
    static py::module_* np = new py::module_(py::module_::import("numpy"));
    return *np;
}

// ---------------------------------------------------------------------------------------------
// Windows

bool is_bool_like(py::handle v) {
    if (PyBool_Check(v.ptr())) return true;
    return py::isinstance(v, numpy().attr("bool_"));
}

// A window of 0 or less would silently corrupt the warm-up arithmetic; refuse anything but an
// integer of at least 1.
[[noreturn]] void bad_window(const std::string& op, py::handle window) {
    zv::raise(PyExc_ValueError, zv::format("{}: window should be an int of at least 1, got {!r}", op, window));
}

// A window longer than this covers more than any market's history, and the warm-up arithmetic of
// nested windows must stay within machine integers.
constexpr long long kMaxWindow = 2147483647;

// Kernels take any length (a window longer than the vector gives NaN); nodes are capped.
void check_window(const std::string& op, py::handle window, bool node = true) {
    if (is_bool_like(window) || !PyIndex_Check(window.ptr())) bad_window(op, window);
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
    if (!v) throw py::error_already_set();
    int lt = PyObject_RichCompareBool(v.ptr(), py::int_(1).ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) bad_window(op, window);
    int gt = PyObject_RichCompareBool(v.ptr(), py::int_(kMaxWindow).ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt && node)
        zv::raise(PyExc_ValueError, zv::format("{}: window should be an int of at least 1 and at most {}, got {!r}", op,
                                               kMaxWindow, window));
}

// The window as a length; one too large for the machine is longer than any vector.
size_t window_length(const char* kernel, py::handle window) {
    check_window(kernel, window, false);
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(window.ptr()));
    if (!v) throw py::error_already_set();
    unsigned long long w = PyLong_AsUnsignedLongLong(v.ptr());
    if (w == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return size_t(-1);
    }
    return size_t(w);
}

std::string name_of(py::handle func, const char* fallback) {
    py::object name = py::getattr(func, "__name__", py::none());
    if (py::isinstance<py::str>(name)) return name.cast<std::string>();
    return fallback;
}

// ---------------------------------------------------------------------------------------------
// Value vectors

// Any 1-d array (read-only and strided views included); `param` names the argument. Misaligned
// data is copied.
py::array as_vector(const char* kernel, const char* param, py::handle obj) {
    py::array a = numpy().attr("asarray")(obj);
    if (a.ndim() != 1)
        zv::raise(PyExc_ValueError, zv::format("{}: expects a 1-d array, got {} dimensions: {} is {}", kernel, a.ndim(),
                                               param, zv::described(obj)));
    return zv::aligned(a);
}

char kind_of(const py::array& a) { return a.dtype().kind(); }

py::array contiguous(const py::array& a, const py::object& dtype) {
    return numpy().attr("ascontiguousarray")(a, py::arg("dtype") = dtype);
}

// Float64 view of the vector: booleans as 0/1, integers and other floats converted; types
// without a numeric meaning are refused.
py::array_t<double> float_vector(const char* kernel, const char* param, const py::array& a) {
    const char kind = kind_of(a);
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
        zv::raise(PyExc_TypeError, zv::format("{}: unsupported value type {} of {} (real numbers are needed)", kernel,
                                              py::str(a.dtype()), param));
    if (kind != 'O') return contiguous(a, numpy().attr("float64"));
    try {
        return contiguous(a, numpy().attr("float64"));
    } catch (py::error_already_set& e) {
        // an object array of text or None: the conversion's own error, then the argument
        const bool value = e.matches(PyExc_ValueError);
        if (!value && !e.matches(PyExc_TypeError)) throw;
        zv::raise(value ? PyExc_ValueError : PyExc_TypeError,
                  zv::format("{}: {}: {} holds values that are not real numbers", py::str(e.value()), kernel, param));
    }
}

size_t out_length(size_t n, size_t w) { return w > n ? 0 : n - w + 1; }

template <class T>
py::array_t<T> new_array(size_t m) {
    return py::array_t<T>(static_cast<py::ssize_t>(m));
}

template <class T>
const T* data_of(const py::array& a) {
    return static_cast<const T*>(a.data());
}

// The common call, a plain int window and a contiguous 1-d float64 array, skips the general
// conversions (they cost more than the kernel on short vectors).
bool plain_window(py::handle window, size_t& w) {
    if (!PyLong_CheckExact(window.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(window.ptr(), &overflow);
    if (overflow || v < 1) return false;  // the general path reports or clamps these
    w = size_t(v);
    return true;
}

using Float64Vector = py::array_t<double, py::array::c_style>;

bool plain_vector(py::handle obj) {
    if (!Float64Vector::check_(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    return a.ndim() == 1 && zv::is_aligned(a);
}

// Runs run(lo, hi) over the windows [lo, hi) of m windows of w values, all at once or, for a
// long vector, in blocks spread over the pool like rows (where a stop request is seen between
// blocks). A window's value depends on its own values alone, so the cut changes no bit. A block
// re-reads the w - 1 values before its first window: it spans at least 8 windows (an eighth
// more reading at most for kernels that slide), else about a block of work at w cells a window,
// or 32 for short windows (the exact kernels' fixed work per window: a vector of a million
// values in windows of 5 is then cut for every thread, not into three blocks).
template <class Run>
void over_windows(size_t m, size_t w, Run&& run) {
    const size_t block = std::max<size_t>(8 * w, zv::kernels::kBlockCells / std::max<size_t>(w, 32));
    if (m <= block) {
        run(size_t(0), m);
        return;
    }
    zv::kernels::parallel_rows((m + block - 1) / block, zv::kernels::kBlockCells, [&](size_t b, size_t e) {
        run(b * block, std::min(m, e * block));
    });
}

// Runs fn(x, n, w, out) over the m windows of w values of x without the GIL, in blocks where a
// long vector is asked to stop (see over_windows): every kernel of one vector, integer or float.
template <class T, class U, class Fn>
void windows_of(const T* x, size_t m, size_t w, U* out, Fn&& fn) {
    zv::nogil nogil;
    over_windows(m, w, [&](size_t lo, size_t hi) { fn(x + lo, hi - lo + w - 1, w, out + lo); });
}

// Run a float kernel over one vector: fn(x, n, w, out).
template <class Fn>
py::object float_kernel(const char* kernel, const char* param, py::handle obj, py::handle window, Fn&& fn) {
    size_t w;
    py::array_t<double> x;
    if (plain_vector(obj) && plain_window(window, w)) {
        x = py::reinterpret_borrow<py::array_t<double>>(obj);
    } else {
        py::array a = as_vector(kernel, param, obj);
        w = window_length(kernel, window);
        x = float_vector(kernel, param, a);
    }
    const size_t n = size_t(x.shape(0)), m = out_length(n, w);
    auto out = new_array<double>(m);
    if (m > 0) windows_of(x.data(), m, w, out.mutable_data(), fn);
    return out;
}

// A two-series kernel takes the window first: given last, the window is a vector, whose own
// conversion to an index would only say that arrays are no index.
void check_pair_window(const char* kernel, const char* pa_name, const char* pb_name, py::handle window) {
    PyObject* type = PyExc_ValueError;
    if (!is_bool_like(window) && PyIndex_Check(window.ptr())) {
        PyObject* v = PyNumber_Index(window.ptr());
        if (v) {
            Py_DECREF(v);
            return;  // an integer: its range is window_length's to check
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        type = PyExc_TypeError;
    }
    zv::raise(type, zv::format("{}: window should be an int of at least 1, got {}; the call takes the window first: "
                               "{}(window, {}, {})", kernel, zv::described(window), kernel, pa_name, pb_name));
}

// Two aligned vectors: fn(a, b, n, w, out).
template <class Fn>
py::object float_kernel2(const char* kernel, const char* pa_name, const char* pb_name, py::handle window, py::handle oa,
                         py::handle ob, Fn&& fn) {
    size_t w;
    py::array_t<double> a, b;
    if (plain_vector(oa) && plain_vector(ob) && plain_window(window, w)) {
        a = py::reinterpret_borrow<py::array_t<double>>(oa);
        b = py::reinterpret_borrow<py::array_t<double>>(ob);
    } else {
        check_pair_window(kernel, pa_name, pb_name, window);
        w = window_length(kernel, window);
        py::array a0 = as_vector(kernel, pa_name, oa), b0 = as_vector(kernel, pb_name, ob);
        a = float_vector(kernel, pa_name, a0), b = float_vector(kernel, pb_name, b0);
    }
    if (a.shape(0) != b.shape(0))
        zv::raise(PyExc_ValueError, zv::format("{}: the vectors differ in length ({} and {}) of {} and {}", kernel,
                                               a.shape(0), b.shape(0), pa_name, pb_name));
    const size_t n = size_t(a.shape(0)), m = out_length(n, w);
    auto out = new_array<double>(m);
    if (m > 0) {
        const double *pa = a.data(), *pb = b.data();
        double* po = out.mutable_data();
        zv::nogil nogil;
        over_windows(m, w, [&](size_t lo, size_t hi) { fn(pa + lo, pb + lo, hi - lo + w - 1, w, po + lo); });
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Kernels whose result type follows the input's (integer sums, extremes, products)

py::object kernel_count(py::handle obj, py::handle window) {
    const char* kernel = "count";
    py::array a = as_vector(kernel, "x", obj);
    const size_t w = window_length(kernel, window);
    const char kind = kind_of(a);
    const bool native_float = kind == 'f' && a.dtype().itemsize() == 8;
    // Anything but booleans and floats becomes boolean the way numpy's astype does.
    py::array v = kind == 'b'         ? contiguous(a, numpy().attr("bool_"))
                  : native_float      ? contiguous(a, numpy().attr("float64"))
                                      : contiguous(a.attr("astype")(numpy().attr("bool_")), numpy().attr("bool_"));
    const size_t n = size_t(v.shape(0)), m = out_length(n, w);
    auto out = new_array<int64_t>(m);
    if (m > 0) {
        int64_t* po = out.mutable_data();
        auto run = [](const auto* x, size_t n, size_t w, int64_t* o) { k::rolling_count(x, n, w, o); };
        if (native_float)
            windows_of(data_of<double>(v), m, w, po, run);
        else
            windows_of(data_of<uint8_t>(v), m, w, po, run);
    }
    return out;
}

// Integer inputs sum and multiply in 64 bits (signed and booleans to int64, unsigned to
// uint64), as numpy's reductions promote them.
template <bool Product>
py::object int_reduce(const char* kernel, const py::array& a, size_t w) {
    const bool unsign = kind_of(a) == 'u';
    py::array v = contiguous(a, unsign ? numpy().attr("uint64") : numpy().attr("int64"));
    const size_t n = size_t(v.shape(0)), m = out_length(n, w);
    auto out = new_array<uint64_t>(m);
    auto run = [](const uint64_t* x, size_t n, size_t w, uint64_t* o) {
        if constexpr (Product)
            k::rolling_product<uint64_t>(x, n, w, o);
        else
            k::rolling_sum_int<uint64_t>(x, n, w, o);
    };
    if (m > 0) windows_of(data_of<uint64_t>(v), m, w, out.mutable_data(), run);
    return out.attr("view")(unsign ? numpy().attr("uint64") : numpy().attr("int64"));
}

py::object kernel_sum(py::handle obj, py::handle window) {
    const char* kernel = "sum";
    if (plain_vector(obj)) return float_kernel(kernel, "x", obj, window, k::rolling_sum);
    py::array a = as_vector(kernel, "x", obj);
    const char kind = kind_of(a);
    if (kind == 'b' || kind == 'i' || kind == 'u') return int_reduce<false>(kernel, a, window_length(kernel, window));
    return float_kernel(kernel, "x", a, window, k::rolling_sum);
}

py::object kernel_product(py::handle obj, py::handle window) {
    const char* kernel = "product";
    py::array a = as_vector(kernel, "s", obj);
    const char kind = kind_of(a);
    if (kind == 'b' || kind == 'i' || kind == 'u') return int_reduce<true>(kernel, a, window_length(kernel, window));
    return float_kernel(kernel, "s", a, window, [](const double* x, size_t n, size_t w, double* out) {
        k::rolling_product<double>(x, n, w, out);
    });
}

// Extremes keep the input's type: computed in 64 bits, then cast back (exact, the values are
// the input's own).
template <bool Max>
py::object kernel_extreme(const char* kernel, py::handle obj, py::handle window) {
    py::array a = as_vector(kernel, "x", obj);
    const size_t w = window_length(kernel, window);
    const char kind = kind_of(a);
    py::object orig = a.dtype();
    auto finish = [&](py::array out) -> py::object {
        if (py::object(out.attr("dtype")).equal(orig)) return out;
        return out.attr("astype")(orig);
    };
    if (kind == 'b' || kind == 'i' || kind == 'u') {
        const bool unsign = kind == 'u' || kind == 'b';
        py::array v = contiguous(a, unsign ? numpy().attr("uint64") : numpy().attr("int64"));
        const size_t n = size_t(v.shape(0)), m = out_length(n, w);
        auto run = [](const auto* x, size_t n, size_t w, auto* o) { k::rolling_extreme<Max>(x, n, w, o); };
        if (unsign) {
            auto out = new_array<uint64_t>(m);
            if (m > 0) windows_of(data_of<uint64_t>(v), m, w, out.mutable_data(), run);
            return finish(out);
        }
        auto out = new_array<int64_t>(m);
        if (m > 0) windows_of(data_of<int64_t>(v), m, w, out.mutable_data(), run);
        return finish(out);
    }
    py::array out = py::reinterpret_borrow<py::array>(float_kernel(kernel, "x", a, window, [](const double* x, size_t n, size_t w, double* o) {
        k::rolling_extreme<Max>(x, n, w, o);
    }));
    if (kind == 'f') return finish(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Binding helpers

using Body = std::function<py::object(zv::Args&)>;

// A kernel: a module-level function without a documentation string.
py::object def_kernel(py::module_& m, const char* name, std::vector<const char*> params, Body body) {
    std::vector<zv::Param> ps;
    for (const char* p : params) ps.push_back(zv::arg(p));
    return zv::make_function(m, {name, ps, std::move(body), std::nullopt});
}

// A float window kernel of the native walk's declaration (kernels/ops.hpp), bound under the name
// declared there and running the kernel declared there: what a tree calls here and what the
// native walk runs in its place cannot drift apart. Kernels whose result type follows the
// input's (sums, products, extremes, counts) keep their own bindings, with their integer paths.
template <zv::walk::Op op>
py::object def_window(py::module_& m, std::vector<const char*> params) {
    using R = zv::walk::Row<op>;
    static_assert(R::kind == zv::walk::Kind::Window1 || R::kind == zv::walk::Kind::Window2);
    static_assert(std::string_view(R::module) == "zelvanto.rolling");
    Body body;
    if constexpr (R::kind == zv::walk::Kind::Window1)
        body = [x_name = params.at(0)](zv::Args& a) {
            return float_kernel(R::name, x_name, a[0], a[1], [](const double* x, size_t n, size_t w, double* o) {
                R::run(x, n, w, o);
            });
        };
    else
        body = [a_name = params.at(1), b_name = params.at(2)](zv::Args& a) {
            return float_kernel2(R::name, a_name, b_name, a[0], a[1], a[2],
                                 [](const double* x, const double* y, size_t n, size_t w, double* o) {
                                     R::run(x, y, n, w, o);
                                 });
        };
    return def_kernel(m, R::name, std::move(params), std::move(body));
}

struct DocParam {
    const char* name;
    const char* type;
};

std::string factory_doc(const char* summary, std::vector<DocParam> params, const char* returns, int indent,
                        const char* see_also = nullptr) {
    const std::string pad(indent, ' ');
    std::string d = std::string(summary) + "\n\n" + pad + "Parameters\n" + pad + "----------\n";
    for (const auto& p : params) d += pad + p.name + " : " + p.type + "\n";
    if (see_also) d += "\n" + pad + "See also\n" + pad + "--------\n" + pad + see_also + "\n";
    d += "\n" + pad + "Returns\n" + pad + "-------\n" + pad + returns + "\n" + pad;
    return d;
}

constexpr const char* kFactorType = "zelvanto.interface.AbstractFactor";
constexpr const char* kRolling = "zelvanto.rolling.RollingWindowFactor";
constexpr const char* kCombined = "zelvanto.rolling.CombinedRollingWindowFactor";

constexpr const char* kRollingDoc = R"DOC(滑动窗口因子类

    Parameters
    ----------
    func : function
        窗口函数，接收 (因子值序列, 窗口大小)
    window : int
        窗口大小
    factor : zelvanto.interface.AbstractFactor
        因子
    )DOC";

constexpr const char* kCombinedDoc = R"DOC(组合滑动因子类

    Parameters
    ----------
    func : function
        窗口函数，接收 (窗口大小, 因子值序列1, ..., 因子值序列k)
    window : int
        窗口大小
    args : zelvanto.interface.AbstractFactor
        因子

    Note
    ----
    args中所有参数都必须为AbstractFactor的子类对象
    )DOC";

}  // namespace

ZV_MODULE(rolling, m) {
    py::options options;
    options.disable_function_signatures();

    // the processor copy of the window kernels: the fastest this build and processor have,
    // another chosen for tests and benchmarks (one setting for the process, every module's kernels)
    m.def("_kernel_copy", [] { return std::string(k::kCopyNames[int(k::active_copy())]); },
          "_kernel_copy()\n\nName of the processor copy the window kernels run: 'baseline', 'avx2' or 'avx512'.");
    m.def("_kernel_copies", [] {
              py::list names;
              for (k::Copy c : k::available_copies()) names.append(k::kCopyNames[int(c)]);
              return py::tuple(names);
          },
          "_kernel_copies()\n\nThe processor copies of the window kernels this build holds and this processor "
          "runs, slowest first\n(a clang build and other processors: only 'baseline').");
    m.def("_use_kernel_copy",
          [](py::object name) {
              if (!PyUnicode_Check(name.ptr()))
                  zv::raise(PyExc_TypeError, zv::format("_use_kernel_copy: name: expect a str, got {!r}", name));
              if (const std::string wrong = k::use_copy(name.cast<std::string>()); !wrong.empty())
                  zv::raise(PyExc_ValueError, "_use_kernel_copy: name: " + wrong);
          },
          "_use_kernel_copy(name)\n\nRun the window kernels on the processor copy `name` ('baseline', 'avx2' or "
          "'avx512') from now on,\nin every module of the process; a copy this build or processor lacks is refused. "
          "For tests and benchmarks:\nevery copy gives the same bits.");
    // the window kernels' roads (kernels/window/roads.hpp), for tests: how often each was taken,
    // and which are switched off
    m.def("_road_counts", [] {
        py::dict d;
        for (int r = 0; r < int(k::Road::count); ++r)
            d[k::kRoadNames[r]] = k::road_state().taken[r].load(std::memory_order_relaxed);
        return d;
    }, "_road_counts()\n\n{road: times taken} for every road of the window kernels in this module.");
    m.def("_roads_off", [](py::object names) {
        if (py::isinstance<py::str>(names)) names = py::make_tuple(names);  // one name
        if (!py::isinstance<py::iterable>(names))
            zv::raise(PyExc_TypeError, zv::format("_roads_off: names should be road names, got {!r}", names));
        int off = 0;
        for (py::handle h : py::iter(names)) {
            const std::string name = py::str(h);
            int r = 0;
            while (r < int(k::Road::count) && name != k::kRoadNames[r]) ++r;
            if (r == int(k::Road::count) || !py::isinstance<py::str>(h))
                zv::raise(PyExc_ValueError,
                          zv::format("_roads_off: names should be roads of the window kernels, got {!r}", h));
            if (k::road_is_base(k::Road(r)))
                zv::raise(PyExc_ValueError,
                          zv::format("_roads_off: {!r} is a base road, which cannot be switched off", h));
            off |= 1 << r;
        }
        k::road_state().off.store(off, std::memory_order_relaxed);
    }, "_roads_off(names)\n\nSwitches off exactly the named roads of the window kernels, in every module of the\nprocess (none: every road on).");

    m.attr("chain") = zv::import_from("itertools", "chain");
    m.attr("np") = numpy();
    py::object AbstractFactor = zv::import_from("zelvanto.interface", "AbstractFactor");
    m.attr("AbstractFactor") = AbstractFactor;
    m.attr("ShiftedFactor") = zv::import_from("zelvanto.interface", "ShiftedFactor");
    m.attr("BinaryCombinedFactor") = zv::import_from("zelvanto.interface", "BinaryCombinedFactor");
    m.attr("rolling_window") = zv::import_from("zelvanto.utils", "rolling_window");

    py::list all;
    for (const char* name : {"COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION",
                             "TS_ZSCORE", "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR",
                             "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR",
                             "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"})
        all.append(name);
    m.attr("__all__") = all;

    // The module's names (kernels, node classes, numpy) are looked up when a factory or
    // constructor runs, as the module's own code would: one rebound on the module is what the
    // next node gets.
    auto G = [m](const char* name) { return zv::global(m, name).obj(); };
    auto is_factor = [G](py::handle v) {
        int r = PyObject_IsInstance(v.ptr(), G("AbstractFactor").ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    auto method = [&m](const char* cls, const char* name, std::vector<zv::Param> ps, Body body) {
        return zv::def_method(m, cls, name, std::move(ps), std::move(body));
    };

    // --- RollingWindowFactor ------------------------------------------------------------------
    zv::ClassBody rolling_body;
    rolling_body("__init__", method("RollingWindowFactor", "__init__",
                                    {zv::arg("self"), zv::arg("func"), zv::arg("window"), zv::arg("factor")},
                                    [is_factor](zv::Args& a) -> py::object {
                                        zv::require(is_factor(a[3]));
                                        check_window(name_of(a[1], "RollingWindowFactor"), a[2]);
                                        a[0].attr("_func") = a[1];
                                        a[0].attr("_factor") = a[3];
                                        a[0].attr("_window") = a[2];
                                        return py::none();
                                    }));
    rolling_body("dependencies", zv::property([](py::object self) { return self.attr("_factor").attr("dependencies"); }));
    rolling_body("expr", zv::property([](py::object self) {
                     return py::make_tuple(self.attr("_func"),
                                           py::make_tuple(self.attr("_factor").attr("expr"), self.attr("_window")));
                 }));
    rolling_body("shift", zv::property([](py::object self) {
                     return py::object(zv::Expr(self.attr("_window")) - zv::Expr(1) +
                                       zv::Expr(self.attr("_factor").attr("shift")));
                 }));
    rolling_body("__repr__", method("RollingWindowFactor", "__repr__", {zv::arg("self")}, [](zv::Args& a) -> py::object {
                     return py::str("{}({!r}, {})")
                         .format(a[0].attr("_func").attr("__name__"), a[0].attr("_factor"), a[0].attr("_window"));
                 }));
    zv::make_class(m, "RollingWindowFactor", py::make_tuple(AbstractFactor), rolling_body, std::string(kRollingDoc));

    // One-operand factory: (factor, window) -> RollingWindowFactor(kernel, window, factor).
    auto unary = [&](const char* name, py::object kernel, const char* summary, int indent = 4,
                     const char* window_param = "window", const char* see_also = nullptr) {
        std::string opname = name, kernel_name = name_of(kernel, "");
        Body body = [G, kernel_name, opname, is_factor](zv::Args& a) -> py::object {
            if (is_factor(a[0])) check_window(opname, a[1]);
            return G("RollingWindowFactor")(G(kernel_name.c_str()), a[1], a[0]);
        };
        return zv::make_function(
            m, {name, {zv::arg("factor"), zv::arg(window_param)}, std::move(body),
                factory_doc(summary, {{"factor", kFactorType}, {"window", "int"}}, kRolling, indent, see_also)});
    };
    auto alias = [&m](const char* name, const char* target) { m.attr(name) = m.attr(target); };

    // --- counts, ranks, EVERY, products -------------------------------------------------------
    py::object count = def_kernel(m, "count", {"x", "window"}, [](zv::Args& a) { return kernel_count(a[0], a[1]); });
    unary("COUNT", count, "滑动真值计数");

    py::object ts_rank = def_window<zv::walk::Op::TsRank>(m, {"x", "window"});
    unary("TS_RANK", ts_rank, "滑动排序（在时间序列上）");

    {
        Body body = [G, is_factor](zv::Args& a) -> py::object {
            if (is_factor(a[0])) check_window("EVERY", a[1]);
            py::object node = G("COUNT")(a[0], a[1]);
            return G("BinaryCombinedFactor")(G("np").attr("equal"), node, a[1]);
        };
        zv::make_function(m, {"EVERY", {zv::arg("factor"), zv::arg("window")}, std::move(body),
                              factory_doc("滑动计数全部为真", {{"factor", kFactorType}, {"window", "int"}},
                                          "zelvanto.interface.BinaryCombinedFactor", 4)});
    }

    py::object product =
        def_kernel(m, "product", {"s", "window"}, [](zv::Args& a) { return kernel_product(a[0], a[1]); });
    unary("PRODUCT", product, "滑动乘积");

    // --- CombinedRollingWindowFactor ----------------------------------------------------------
    zv::ClassBody combined_body;
    combined_body("__init__",
                  method("CombinedRollingWindowFactor", "__init__",
                         {zv::arg("self"), zv::arg("func"), zv::arg("window"), zv::varargs("args")},
                         [is_factor, G](zv::Args& a) -> py::object {
                             py::tuple args = a[3];
                             for (auto op : args) zv::require(is_factor(op));
                             check_window(name_of(a[1], "CombinedRollingWindowFactor"), a[2]);
                             py::list shifts;
                             for (auto op : args) shifts.append(op.attr("shift"));
                             py::object max_shift = py::module_::import("builtins").attr("max")(shifts);
                             // shift_if_need: only a smaller shift is wrapped, never with a difference of 0
                             py::list factors;
                             for (auto op : args) {
                                 zv::Expr s(op.attr("shift"));
                                 if (py::bool_(py::object(s < zv::Expr(max_shift))))
                                     factors.append(G("ShiftedFactor")(op, py::object(zv::Expr(max_shift) - s)));
                                 else
                                     factors.append(op);
                             }
                             a[0].attr("_func") = a[1];
                             a[0].attr("_window") = a[2];
                             a[0].attr("_factors") = factors;
                             a[0].attr("_shift") =
                                 py::object(zv::Expr(max_shift) + zv::Expr(a[2]) - zv::Expr(1));
                             return py::none();
                         }));
    combined_body("expr", zv::property([](py::object self) {
                      py::list items;
                      items.append(self.attr("_window"));
                      for (auto f : py::iter(self.attr("_factors"))) items.append(f.attr("expr"));
                      return py::make_tuple(self.attr("_func"), py::tuple(items));
                  }));
    combined_body("shift", zv::property([](py::object self) { return self.attr("_shift"); }));
    combined_body("dependencies", zv::property([](py::object self) {
                      py::list deps;
                      for (auto f : py::iter(self.attr("_factors"))) deps.attr("extend")(f.attr("dependencies"));
                      return deps;
                  }));
    combined_body("__repr__", method("CombinedRollingWindowFactor", "__repr__", {zv::arg("self")},
                                     [](zv::Args& a) -> py::object {
                                         py::list reprs;
                                         for (auto f : py::iter(a[0].attr("_factors"))) reprs.append(py::repr(f));
                                         return py::str("{}({})").format(a[0].attr("_func").attr("__name__"),
                                                                         py::str(", ").attr("join")(reprs));
                                     }));
    zv::make_class(m, "CombinedRollingWindowFactor", py::make_tuple(AbstractFactor), combined_body,
                   std::string(kCombinedDoc));

    // Two-operand factory: (p1, p2, window) -> CombinedRollingWindowFactor(kernel, window, ...);
    // `swap` hands the operands over in reverse order.
    auto binary = [&](const char* name, py::object kernel, const char* summary, const char* p1, const char* p2,
                      bool swap = false) {
        std::string opname = name, kernel_name = name_of(kernel, "");
        Body body = [G, kernel_name, opname, swap, is_factor](zv::Args& a) -> py::object {
            if (is_factor(a[0]) && is_factor(a[1])) check_window(opname, a[2]);
            py::object node = G("CombinedRollingWindowFactor"), func = G(kernel_name.c_str());
            if (swap) return node(func, a[2], a[1], a[0]);
            return node(func, a[2], a[0], a[1]);
        };
        return zv::make_function(
            m, {name, {zv::arg(p1), zv::arg(p2), zv::arg("window")}, std::move(body),
                factory_doc(summary, {{p1, kFactorType}, {p2, kFactorType}, {"window", "int"}}, kCombined, 4)});
    };

    // --- two-series statistics, moments, positions --------------------------------------------
    py::object covariance = def_window<zv::walk::Op::Cov>(m, {"window", "a", "b"});
    binary("COVARIANCE", covariance, "滑动协方差", "a", "b");
    alias("COV", "COVARIANCE");

    py::object regression = def_window<zv::walk::Op::Regression>(m, {"window", "x", "y"});
    binary("TS_REGRESSION", regression, "滑动拟合回归", "Y", "X", true);

    py::object zscore = def_window<zv::walk::Op::Zscore>(m, {"s", "window"});
    unary("TS_ZSCORE", zscore, "滑动z分数", 5);

    py::object skew = def_window<zv::walk::Op::Skew>(m, {"s", "n"});
    unary("TS_SKEW", skew, "滑动偏度", 5);

    py::object kurt = def_window<zv::walk::Op::Kurt>(m, {"s", "n"});
    unary("TS_KURT", kurt, "滑动峰度", 5);

    py::object avedev = def_window<zv::walk::Op::Avedev>(m, {"s", "window"});
    unary("AVEDEV", avedev, "滑动平均绝对离差", 5);

    py::object ts_argmax = def_window<zv::walk::Op::TsArgMax>(m, {"x", "n"});
    unary("TS_ARGMAX", ts_argmax, "滑动最大值索引", 4, "n", "TS_ARGMIN: vice versa");

    py::object ts_argmin = def_window<zv::walk::Op::TsArgMin>(m, {"x", "n"});
    unary("TS_ARGMIN", ts_argmin, "滑动最小值索引", 4, "n", "TS_ARGMAX: vice versa");

    py::object correlation = def_window<zv::walk::Op::Corr>(m, {"window", "a", "b"});
    binary("CORRELATION", correlation, "滑动皮尔逊相关系数", "a", "b");
    alias("CORR", "CORRELATION");

    // --- moving averages ----------------------------------------------------------------------
    py::object ma = def_window<zv::walk::Op::Mean>(m, {"x", "n"});
    unary("MA", ma, "简单移动平均");
    alias("SMA", "MA");

    py::object ema = def_window<zv::walk::Op::Ema>(m, {"x", "n"});
    unary("EMA", ema, "指数移动平均 (平滑系数=2)");

    py::object wma = def_window<zv::walk::Op::Wma>(m, {"x", "n"});
    unary("WMA", wma, "加权移动平均");
    alias("DECAY_LINEAR", "WMA");

    // --- sums, extremes, dispersion, slope ----------------------------------------------------
    py::object std_ = def_window<zv::walk::Op::Std>(m, {"x", "n"});
    unary("STD", std_, "移动标准差");
    alias("STDDEV", "STD");

    py::object var = def_window<zv::walk::Op::Var>(m, {"x", "n"});
    unary("VAR", var, "移动方差");

    py::object slope = def_window<zv::walk::Op::Slope>(m, {"y", "n"});
    unary("SLOPE", slope, "滑动线性拟合斜率");

    py::object sum = def_kernel(m, "sum", {"x", "n"}, [](zv::Args& a) { return kernel_sum(a[0], a[1]); });
    unary("SUM", sum, "滑动求和");

    py::object ts_min = def_kernel(m, "ts_min", {"x", "n"}, [](zv::Args& a) {
        return kernel_extreme<false>("ts_min", a[0], a[1]);
    });
    unary("TS_MIN", ts_min, "滑动最小值");

    py::object ts_max = def_kernel(m, "ts_max", {"x", "n"}, [](zv::Args& a) {
        return kernel_extreme<true>("ts_max", a[0], a[1]);
    });
    unary("TS_MAX", ts_max, "滑动最大值");
    alias("HHV", "TS_MAX");
    alias("LLV", "TS_MIN");

    // what the engine's native walk stands in for, kept for it (bind/guards.hpp), as the walk's
    // one declaration of its operations names them
    for (const zv::walk::OpDecl& d : zv::walk::kOps)
        if (std::strcmp(d.module, "zelvanto.rolling") == 0) zv::guards::keep(m, {d.name});
}
