// Small bridges between pandas/numpy objects and the arrays the kernels take.
#include "talmerin.hpp"

namespace zv::talmerin {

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

// Microsecond integers of a datetime-like index or array: the unit holds the years 1 to 9999 (an
// industry entry of 1600, a date of 9999), where nanoseconds would overflow.
std::vector<std::int64_t> as_us(const py::handle& dates) {
    // straight to the unit: a DatetimeIndex of such dates would be built at nanoseconds first
    py::object us = G("np").attr("asarray")(dates, py::arg("dtype") = "datetime64[us]");
    I64 a = I64::ensure(us.attr("view")("int64"));
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// Dates as a DatetimeIndex, as pandas' `convert` (to_datetime or DatetimeIndex) makes it, at
// nanoseconds; with a date out of that unit's range, every one at microseconds instead.
py::object date_index(const py::list& dates, const char* convert) {
    py::object pd = G("pd");
    try {
        return pd.attr(convert)(dates);
    } catch (py::error_already_set& e) {
        if (!e.matches(zv::import_from("pandas.errors", "OutOfBoundsDatetime").ptr())) throw;
    }
    py::list us;
    for (py::handle d : dates) us.append(pd.attr("Timestamp")(d).attr("as_unit")("us"));
    return pd.attr("DatetimeIndex")(us).attr("as_unit")("us");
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

}  // namespace zv::talmerin
