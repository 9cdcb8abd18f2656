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

// The status table as the dataframe steps make it: not-yet-listed stocks dropped, listing dates
// as timestamps (at microseconds: a listing in 9999 or in year 1 is a date like any other),
// de-listing dates as YYYYMMDD integers, the still-listed flag.
static void status_table_by_frame(Run& run, const py::object& instruments_frame) {
    zv::Expr instruments = instruments_frame;
    py::object dated = (zv::Expr(instruments.obj()["listed_date"]) != zv::Expr(py::str("2999-12-31"))).obj();
    py::object ids = instruments.obj()["order_book_id"];
    py::list later = ids[dated.attr("__invert__")()].attr("tolist")();
    for (py::handle id : later) run.not_listed.add(id);
    instruments = py::object(instruments.obj()[dated]);
    instruments = instruments.attr("copy")();
    instruments.obj()["listed_date"] = instruments.obj()["listed_date"].attr("astype")("datetime64[us]");
    py::list delisted;
    for (py::handle v : instruments.obj()["de_listed_date"]) delisted.append(builtin("int")(v.attr("replace")("-", "")));
    instruments.obj()["de_listed_date_int"] = delisted;
    instruments.obj()["is_living"] = (zv::Expr(instruments.obj()["de_listed_date"]) == zv::Expr(py::str("0000-00-00"))).obj();
    py::object table = instruments.attr("set_index")("order_book_id", py::arg("drop") = false).obj();

    run.table_ids = table["order_book_id"].attr("tolist")();
    auto listed = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        table["listed_date"].attr("to_numpy")(py::arg("dtype") = "datetime64[us]").attr("view")("int64"));
    if (!listed) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(listed.shape(0));
    run.listed_us.assign(listed.data(), listed.data() + n);
    run.delisted_int.resize(n);
    run.living.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        run.delisted_int[i] = py::reinterpret_borrow<py::object>(delisted[i]).cast<std::int64_t>();
    }
    auto living = table["is_living"].attr("to_numpy")(py::arg("dtype") = "bool");
    auto lv = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(living);
    for (std::size_t i = 0; i < n; ++i) run.living[i] = lv.data()[i];
}

// Year, month and day of a "YYYY-MM-DD" text that names a real date of the years 1 to 9999; false
// for any other value.
static bool civil_date(PyObject* v, int& y, int& m, int& d) {
    if (!PyUnicode_CheckExact(v)) return false;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &len);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    if (len != 10 || s[4] != '-' || s[7] != '-') return false;
    auto digits = [&](int from, int count, int& out) {
        out = 0;
        for (int i = from; i < from + count; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap);
}

static constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

// Days from 1970-01-01 to a proleptic Gregorian date.
static std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The same table read straight from the client's own frame, when every date text has the plain
// form (anything else goes through the dataframe steps, which raise what they raise). False
// leaves `run` untouched.
static bool status_table_by_text(Run& run, const py::object& frame) {
    py::list ids = frame["order_book_id"].attr("tolist")();
    py::list listed = frame["listed_date"].attr("tolist")();
    py::list delisted = frame["de_listed_date"].attr("tolist")();
    const std::size_t n = static_cast<std::size_t>(py::len(ids));
    if (static_cast<std::size_t>(py::len(listed)) != n || static_cast<std::size_t>(py::len(delisted)) != n) return false;
    py::list kept_ids;
    py::set not_listed;
    std::vector<std::int64_t> listed_us, delisted_int;
    std::vector<std::uint8_t> living;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* l = PyList_GET_ITEM(listed.ptr(), static_cast<Py_ssize_t>(i));
        if (PyUnicode_Check(l) && PyUnicode_CompareWithASCIIString(l, "2999-12-31") == 0) {
            not_listed.add(PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i)));
            continue;
        }
        int y, m, d;
        if (!civil_date(l, y, m, d)) return false;
        listed_us.push_back(days_from_civil(y, m, d) * kMicrosPerDay);
        PyObject* dl = PyList_GET_ITEM(delisted.ptr(), static_cast<Py_ssize_t>(i));
        const bool still = PyUnicode_Check(dl) && PyUnicode_CompareWithASCIIString(dl, "0000-00-00") == 0;
        if (still) {
            delisted_int.push_back(0);
        } else {
            if (!civil_date(dl, y, m, d)) return false;
            delisted_int.push_back(static_cast<std::int64_t>(y) * 10000 + m * 100 + d);
        }
        living.push_back(still);
        kept_ids.append(PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i)));
    }
    run.table_ids = kept_ids;
    run.not_listed = not_listed;
    run.listed_us = std::move(listed_us);
    run.delisted_int = std::move(delisted_int);
    run.living = std::move(living);
    return true;
}

void build_status_table(Run& run) {
    py::object frame = G("korvane").attr("all_instruments")("CS");
    // The client's own stock list is a plain frame of date texts: read it directly.
    const bool builtin_list =
        Py_TYPE(frame.ptr()) == reinterpret_cast<PyTypeObject*>(G("pd").attr("DataFrame").ptr()) &&
        zv::guards::holds(guarded, kStockList);
    if (!(builtin_list && status_table_by_text(run, frame))) status_table_by_frame(run, frame);
    run.table_row = zv::first_positions(run.table_ids);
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
