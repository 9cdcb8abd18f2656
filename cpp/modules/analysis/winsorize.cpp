// zelvanto.analysis.winsorize: clip the outliers of one cross-section of factor values.
#include "bind/guards.hpp"
#include "bind/toolkit.hpp"
#include "kernels/analysis/preprocess.hpp"
#include "kernels/stats.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

bool is_series(const py::handle& series) {
    int is = PyObject_IsInstance(series.ptr(), py::module_::import("pandas").attr("Series").ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

// The float64 values of a Series (missing values as NaN). Values that are no numbers are refused
// as the TypeError too of the pandas reductions on them.
py::array_t<double> series_values(const py::handle& series, const char* fn) {
    py::object np = py::module_::import("numpy");
    py::object values;
    try {
        values = series.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = np.attr("nan"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        zv::raise(zv::import_from("zelvanto.exception", "NotNumbers"),
                  zv::format("{}: series holds values that are not numbers ({}), dtype {}", fn, py::str(e.value()),
                             series.attr("dtype")));
    }
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
}

// numpy's percentile of no values fails reading the last of them (IndexError): an empty input is
// named as such, still an IndexError. Any other IndexError passes as it came.
void refuse_empty(const char* fn, const py::handle& series, py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) return;
    bool empty = false;
    try {
        empty = py::module_::import("numpy").attr("size")(series).cast<py::ssize_t>() == 0;
    } catch (py::error_already_set&) {
        return;  // no size to tell: the original error stands
    }
    if (empty)
        zv::raise(zv::import_from("zelvanto.exception", "EmptyInputError"),
                  zv::format("{}: series is empty, got {}: it holds no values to take the percentiles of ({})", fn,
                             zv::described(series), py::str(e.value())));
}

// Anything but a Series goes the methods' own way with its own methods (an array or a frame has
// them, and gets back its own kind); a plain error of that road names the argument, keeping its type.
template <typename Road>
py::object own_road(const char* fn, const py::handle& series, Road road) {
    try {
        return road();
    } catch (py::error_already_set& e) {
        refuse_empty(fn, series, e);
        // numpy's own errors derive from these (a ufunc with no loop for text is a TypeError)
        const bool attr = e.matches(PyExc_AttributeError), type = e.matches(PyExc_TypeError);
        if (!attr && !type && !e.matches(PyExc_ValueError)) throw;
        zv::raise(zv::import_from("zelvanto.exception", attr || type ? "NotAFrameError" : "InvalidUserArgument"),
                  zv::format("{}: series should be a pandas Series of factor values, got {} ({})", fn,
                             zv::described(series), py::str(e.value())));
    }
}

// a op b through the interpreter's number protocol (the operands may be arrays, frames, numbers)
py::object number(PyObject* (*op)(PyObject*, PyObject*), const py::handle& a, const py::handle& b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The input clipped to [lower, upper] as a new Series with the input's index and name.
py::object clipped(const py::handle& series, const py::array_t<double>& values, double lower, double upper) {
    const auto n = static_cast<std::size_t>(values.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    {
        zv::nogil nogil;
        zv::kernels::clip(values.data(), out.mutable_data(), n, lower, upper);
    }
    return py::module_::import("pandas").attr("Series")(out, py::arg("index") = series.attr("index"),
                                                      py::arg("name") = series.attr("name"),
                                                      py::arg("copy") = false);
}

namespace core = zv::kernels::analysis;

// The methods' own pandas and numpy calls, for what the native kernels do not take.
py::object plain_std(const py::handle& series, const py::handle& n) {
    py::object mean = series.attr("mean")(), spread = number(PyNumber_Multiply, series.attr("std")(), n);
    return series.attr("clip")(number(PyNumber_Subtract, mean, spread), number(PyNumber_Add, mean, spread));
}

py::object plain_percentile(const py::handle& series, const py::handle& left, const py::handle& right) {
    py::object hundred = py::int_(100);
    py::list percents;
    percents.append(number(PyNumber_Multiply, left, hundred));
    percents.append(number(PyNumber_Multiply, right, hundred));
    py::object bounds = py::module_::import("numpy").attr("percentile")(series, percents);
    return series.attr("clip")(bounds[py::int_(0)], bounds[py::int_(1)]);
}

py::object plain_mad(const py::handle& series, const py::handle& n) {
    py::object median = series.attr("median")();
    py::object spread = number(PyNumber_Multiply,
                               number(PyNumber_Subtract, series, median).attr("abs")().attr("median")(), n);
    return series.attr("clip")(number(PyNumber_Subtract, median, spread), number(PyNumber_Add, median, spread));
}

// An array of one or more dimensions, or a pandas Series, for a number: the bounds become arrays
// or series, which the clip takes as one bound per value (an array's by position when the lengths
// match, a series' by label, as pandas aligns: a NaN bound leaves its side open, a label the bound
// lacks leaves the value missing). The plain calls decide; where they fail, the argument is
// refused as a list or tuple is, as both the ValueError they raise and the TypeError a number's
// conversion would.
bool is_array(const py::handle& v) {
    if (py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::array>(v).ndim() > 0;
    return is_series(v);
}

template <typename Road>
py::object array_road(const char* fn, const char* param, const py::handle& series, const py::handle& value,
                      Road road) {
    try {
        return road();
    } catch (py::error_already_set& e) {
        refuse_empty(fn, series, e);
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        zv::raise(zv::import_from("zelvanto.exception", "NotNumbers"),
                  zv::format("{} got {}={!r}, which is no number ({})", fn, param, value, py::str(e.value())));
    }
}

py::object winsorize_std(zv::Args& a) {
    if (!is_series(a[0])) return own_road("winsorize_std", a[0], [&] { return plain_std(a[0], a[1]); });
    py::array_t<double> v = series_values(a[0], "winsorize_std");
    if (is_array(a[1])) return array_road("winsorize_std", "n", a[0], a[1], [&] { return plain_std(a[0], a[1]); });
    const double n = zv::real_argument(a[1], "winsorize_std", "n");
    core::Bounds b;
    {
        zv::nogil nogil;
        b = core::std_bounds(v.data(), static_cast<std::size_t>(v.size()), n);
    }
    return clipped(a[0], v, b.lower, b.upper);
}

py::object winsorize_percentile(zv::Args& a) {
    if (!is_series(a[0]))
        return own_road("winsorize_percentile", a[0], [&] { return plain_percentile(a[0], a[1], a[2]); });
    py::array_t<double> v = series_values(a[0], "winsorize_percentile");
    // a bound given as a list or tuple: numpy refuses it inside the list of percents (ValueError),
    // where the arithmetic here would give its type (TypeError); a pair for left is both bounds
    for (std::size_t k : {1, 2}) {
        const py::object bound = a[k];
        if (!PyTuple_Check(bound.ptr()) && !PyList_Check(bound.ptr())) continue;
        const char* param = k == 1 ? "left" : "right";
        std::string hint;
        if (k == 1 && py::len(bound) == 2 && a[2].equal(py::float_(0.975)))
            hint = zv::format(": left and right are two arguments, as winsorize_percentile(series, {!r}, {!r})",
                              bound[py::int_(0)], bound[py::int_(1)]);
        zv::raise(zv::import_from("zelvanto.exception", "NotNumbers"),
                  zv::format("winsorize_percentile got {}={!r}, which is no number", param, bound) + hint);
    }
    for (std::size_t k : {1, 2})
        if (is_array(a[k]))
            return array_road("winsorize_percentile", k == 1 ? "left" : "right", a[0], a[k],
                              [&] { return plain_percentile(a[0], a[1], a[2]); });
    // left * 100 and right * 100 as percents, back to fractions as numpy does, which checks those
    const double percents[] = {zv::real_argument(a[1], "winsorize_percentile", "left") * 100.0,
                               zv::real_argument(a[2], "winsorize_percentile", "right") * 100.0};
    for (std::size_t k : {0, 1})
        if (const double q = percents[k] / 100.0; !(q >= 0.0 && q <= 1.0))
            zv::raise(PyExc_ValueError,
                      zv::format("Percentiles must be in the range [0, 100]: winsorize_percentile got {}={!r}, that "
                                 "is {} percent (left and right are fractions from 0 to 1)",
                                 k == 0 ? "left" : "right", a[k + 1], py::float_(percents[k])));
    // no values: numpy's percentile of them fails, as for an empty list, array or tuple, and is refused alike
    if (v.size() == 0) {
        try {
            return plain_percentile(a[0], a[1], a[2]);
        } catch (py::error_already_set& e) {
            refuse_empty("winsorize_percentile", a[0], e);
            throw;
        }
    }
    const double left = percents[0] / 100.0, right = percents[1] / 100.0;
    core::Bounds b;
    {
        zv::nogil nogil;
        b = core::percentile_bounds(v.data(), static_cast<std::size_t>(v.size()), left, right);
    }
    return clipped(a[0], v, b.lower, b.upper);
}

py::object winsorize_mad(zv::Args& a) {
    if (!is_series(a[0])) return own_road("winsorize_mad", a[0], [&] { return plain_mad(a[0], a[1]); });
    py::array_t<double> v = series_values(a[0], "winsorize_mad");
    if (is_array(a[1])) return array_road("winsorize_mad", "n", a[0], a[1], [&] { return plain_mad(a[0], a[1]); });
    const double n = zv::real_argument(a[1], "winsorize_mad", "n");
    core::Bounds b;
    {
        zv::nogil nogil;
        b = core::mad_bounds(v.data(), static_cast<std::size_t>(v.size()), n);
    }
    return clipped(a[0], v, b.lower, b.upper);
}

}  // namespace

ZV_MODULE(winsorize, m) {
    py::options options;
    options.disable_function_signatures();

    m.attr("np") = py::module_::import("numpy");
    m.attr("InvalidArgument") = zv::import_from("zelvanto.exception", "InvalidArgument");

    py::object std_fn = zv::make_function(m, {"winsorize_std", {zv::arg("series"), zv::arg("n", py::int_(3))},
                                              winsorize_std, std::nullopt});
    py::object pct_fn = zv::make_function(
        m, {"winsorize_percentile",
            {zv::arg("series"), zv::arg("left", py::float_(0.025)), zv::arg("right", py::float_(0.975))},
            winsorize_percentile, std::nullopt});
    py::object mad_fn = zv::make_function(m, {"winsorize_mad", {zv::arg("series"), zv::arg("n", py::int_(3))},
                                              winsorize_mad, std::nullopt});
    py::object none_fn = zv::make_function(
        m, {"<lambda>", {zv::arg("x")}, [](zv::Args& a) { return a[0]; }, std::nullopt, zv::ArgStyle::Python, "",
            {}, false});

    py::dict methods;
    methods["std"] = std_fn;
    methods["percentile"] = pct_fn;
    methods["mad"] = mad_fn;
    methods["none"] = none_fn;
    m.attr("WINSORIZE_METHODS") = methods;

    py::module_ mod = m;
    zv::make_function(m, {"winsorize", {zv::arg("series"), zv::arg("how")},
        [mod](zv::Args& a) mutable -> py::object {
            // The table is read at every call, so entries added at run time count at once.
            py::object table = zv::global(mod, "WINSORIZE_METHODS");
            int has = PySequence_Contains(table.ptr(), a[1].ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                py::object keys = py::module_::import("builtins").attr("list")(table.attr("keys")());
                std::string msg = zv::format("invalid winsorize method: {}. valid methods: {}", a[1], keys);
                py::object exc = zv::global(mod, "InvalidArgument")(msg);
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
                throw py::error_already_set();
            }
            return table[a[1]](a[0]);
        }, std::nullopt});

    // what the analysis run's native preprocessing stands in for, kept for its guard (bind/guards.hpp)
    zv::guards::keep(m, {"winsorize"});
    for (const char* how : {"std", "percentile", "mad", "none"})
        zv::guards::keep(m, (std::string("WINSORIZE_METHODS['") + how + "']").c_str(), methods[how]);
}
