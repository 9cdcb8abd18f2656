// The analysis frame: return fields, frame validation, forward returns, date frequency.
#include "talmerin.hpp"

namespace zv::talmerin {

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
    // growth index, carried forward over gaps
    F64 r = values_f64(returns);
    if (r.ndim() != 2) zv::raise(PyExc_ValueError, "returns: expect a two-dimensional frame");
    const std::size_t rows = r.shape(0), cols = r.shape(1);
    std::vector<double> cum(rows * cols);
    k::growth_index(r.data(), rows, cols, true, cum.data());
    // one forward-return column per distinct period, in first-seen order
    py::dict table;
    for (py::handle p : periods) {
        py::object key = py::str("P_{}").attr("format")(p);
        py::object step = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!step) throw py::error_already_set();
        F64 col(static_cast<py::ssize_t>(rows * cols));
        k::forward_return(cum.data(), rows, cols, step.cast<std::int64_t>(), col.mutable_data());
        table[key] = col;
    }
    // the long frame over the returns frame's dates and instruments, date-major
    py::object index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(returns.attr("index"), returns.attr("columns")),
        py::arg("names") = py::make_tuple("datetime", "order_book_id"));
    py::object df = pd.attr("DataFrame")(table, py::arg("index") = index);
    // factor values aligned to the same dates and instruments
    py::object aligned = factor_data.attr("reindex")(py::arg("index") = returns.attr("index"),
                                                      py::arg("columns") = returns.attr("columns"));
    F64 fv = values_f64(aligned);
    df["factor"] = np.attr("ravel")(fv);
    df.attr("index") = df.attr("index").attr("set_names")(py::make_tuple("datetime", "order_book_id"));
    return df;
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

}  // namespace zv::talmerin
