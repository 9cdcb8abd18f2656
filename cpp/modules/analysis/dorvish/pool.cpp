// Each date's stock pool: the instrument status table (listing, delisting) and the data source's
// flags.
#include "dorvish.hpp"

namespace zv::dorvish {

std::int64_t code_of(py::dict& table, const py::handle& key) {
    PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (hit) return PyLong_AsLongLong(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    auto code = static_cast<std::int64_t>(PyDict_Size(table.ptr()));
    table[key] = py::int_(code);
    return code;
}

std::int64_t lookup(const py::dict& table, const py::handle& key) {
    PyObject* hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (hit) return PyLong_AsLongLong(hit);
    if (PyErr_Occurred()) {
        // an unhashable id is simply not in the table
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return -1;
}

std::int64_t ns_of(const py::object& date) {
    return G("pd").attr("Timestamp")(date).attr("as_unit")("ns").attr("value").obj().cast<std::int64_t>();
}

void build_status_table(Run& run) {
    py::object pd = G("pd");
    zv::Expr instruments = G("korvane").attr("all_instruments")("CS");
    instruments = py::object(instruments.obj()[(zv::Expr(instruments.obj()["listed_date"]) != zv::Expr(py::str("2999-12-31"))).obj()]);
    instruments = instruments.attr("copy")();
    instruments.obj()["listed_date"] = instruments.obj()["listed_date"].attr("astype")("datetime64[ns]");
    py::list delisted;
    for (py::handle v : instruments.obj()["de_listed_date"]) delisted.append(builtin("int")(v.attr("replace")("-", "")));
    instruments.obj()["de_listed_date_int"] = delisted;
    instruments.obj()["is_living"] = (zv::Expr(instruments.obj()["de_listed_date"]) == zv::Expr(py::str("0000-00-00"))).obj();
    py::object table = instruments.attr("set_index")("order_book_id", py::arg("drop") = false).obj();

    run.table_ids = table["order_book_id"].attr("tolist")();
    auto listed = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        table["listed_date"].attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
    if (!listed) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(listed.shape(0));
    run.listed_ns.assign(listed.data(), listed.data() + n);
    run.delisted_int.resize(n);
    run.living.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        run.delisted_int[i] = py::reinterpret_borrow<py::object>(delisted[i]).cast<std::int64_t>();
    }
    auto living = table["is_living"].attr("to_numpy")(py::arg("dtype") = "bool");
    auto lv = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(living);
    for (std::size_t i = 0; i < n; ++i) run.living[i] = lv.data()[i];
    for (std::size_t i = 0; i < n; ++i) {
        py::handle id = run.table_ids[i];
        if (!run.table_row.contains(id)) run.table_row[id] = py::int_(i);
    }
}

// Identifiers kept where `mask` is false, as the data source answered for `stocks`. The mask
// must be a boolean array of the list's length; anything else fails as numpy's negation and
// boolean indexing would.
py::list drop_flagged(const py::list& stocks, const py::object& mask) {
    py::object np = G("np");
    py::array arr = py::isinstance<py::array>(mask) ? py::array::ensure(mask) : py::array();
    const bool boolean = arr && arr.dtype().kind() == 'b' && arr.ndim() == 1;
    if (!boolean || arr.shape(0) != static_cast<py::ssize_t>(py::len(stocks))) {
        py::object keep = py::reinterpret_steal<py::object>([&] {
            PyObject* r = PyNumber_Invert(mask.ptr());
            if (!r) throw py::error_already_set();
            return r;
        }());
        return np.attr("array")(stocks)[keep].attr("tolist")();
    }
    auto flags = py::array_t<bool, py::array::forcecast>::ensure(arr);
    auto f = flags.unchecked<1>();
    py::list kept;
    for (py::ssize_t i = 0; i < f.shape(0); ++i)
        if (!f(i)) kept.append(stocks[static_cast<std::size_t>(i)]);
    return kept;
}

// A missing label as pandas counts one: None, a float NaN, pd.NA or NaT.
bool is_missing(const py::handle& v) {
    if (PyUnicode_Check(v.ptr())) return false;  // the usual case: a name
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    py::object pd = G("pd");
    return v.is(pd.attr("NA")) || v.is(pd.attr("NaT"));
}

}  // namespace zv::dorvish
