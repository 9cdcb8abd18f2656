// zelvanto.engine_v2.narveth: argument checks: a caller's mistake is named before any data is asked for.
#include "narveth.hpp"

namespace zv::narveth {

std::string shown(py::handle x) {
    std::string r = py::repr(x).cast<std::string>();
    if (r.size() > 80) r.replace(77, std::string::npos, "...");
    return r;
}

std::string type_name(py::handle x) { return py::type::handle_of(x).attr("__name__").cast<std::string>(); }

// An argument of a type the call cannot use: a TypeError, and the package's user error.
[[noreturn]] void refuse_type(const std::string& message) {
    zv::raise(zv::import_from("zelvanto.exception", "InvalidUserType"), message);
}

[[noreturn]] void refuse_id(const std::string& message) {
    zv::raise(zv::import_from("zelvanto.exception", "NotAnId"), message);
}

void check_factor(py::handle factor) {
    if (!zv::is_instance(factor, M->AbstractFactor))
        zv::raise(M->NotAFactor, "factor: expected a factor expression such as Factor('close'), got " +
                                       type_name(factor) + " " + shown(factor));
}

// The instruments as a list: a list is used as it is; a tuple, array, Series or Index becomes one.
// One string is refused: taken as a sequence it would name one instrument per character.
py::object id_list(py::object ids) {
    if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr()))
        refuse_type("order_book_ids: expected a list of order_book_id strings, got the single id " +
                    shown(ids) + "; pass a list: [" + shown(ids) + "]");
    py::object list = ids;
    if (PyTuple_Check(ids.ptr()))
        list = py::list(ids);
    else if (zv::is_instance(ids, M->array_types))
        list = ids.attr("tolist")();  // plain str items, not numpy scalars
    else if (ids.is_none())  // refused by the client's request as a value
        refuse_id("order_book_ids: expected a list of order_book_id strings, got NoneType None");
    else if (!PyList_Check(ids.ptr()))
        refuse_type("order_book_ids: expected a list of order_book_id strings, got " +
                    type_name(ids) + " " + shown(ids));
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n == 0)
        zv::raise(M->ArgumentWithoutData, "order_book_ids: expected at least one order_book_id, got " + shown(ids));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle x = PyList_GET_ITEM(list.ptr(), i);
        if (!PyUnicode_Check(x.ptr()))
            refuse_type("order_book_ids: expected order_book_id strings, got " + type_name(x) + " " +
                        shown(x) + " at position " + std::to_string(i));
    }
    return list;
}

// A date as the day korvane reads it, on both roads of execute_factor, so a factor covers the same
// days whichever road it takes: a time of day is dropped, whatever the type that carries it, a
// zoned date is read by korvane's rule, and a text is korvane's reading or korvane's refusal.
// Numbers are checked first: pandas reads them as nanoseconds since 1970, so 20200102 or 2024.5
// would silently become a day of 1970. A day beyond pandas' nanosecond range (1600, 9999) comes
// back at a unit that holds it.
py::object read_date(const std::string& name, py::handle d) {
    if (d.is_none()) zv::raise(M->NotADate, name + ": a date is required, got None");
    if (PyBool_Check(d.ptr()) || zv::is_instance(d, M->np_bool))
        zv::raise(M->NotADate, name + ": expected a date, got " + shown(d));
    py::object value = py::reinterpret_borrow<py::object>(d);
    if (zv::is_instance(d, M->Integral)) {
        // YYYYMMDD, eight digits: fewer are no year before 1000 but a vendor's YYMMDD (200107) or a
        // slip, so they are refused, as korvane refuses them (a date of the years 1 to 999 is a text)
        value = py::int_(value);
        const std::string digits = py::str(value).cast<std::string>();
        if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
            zv::raise(M->NotADate, name + "=" + shown(d) + ": an integer date is YYYYMMDD with eight digits "
                                   "(20200107); write a date before the year 1000 as a text, such as '0999-12-31'");
        const long long n = value.cast<long long>();
        try {
            value = M->pd.attr("Timestamp")(
                py::module_::import("datetime").attr("date")(n / 10000, n / 100 % 100, n % 100));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            zv::raise(M->NotADate, name + ": " + shown(d) + " is not a date (YYYYMMDD)");
        }
    } else if (zv::is_instance(d, M->Real)) {
        zv::raise(M->NotADate, name + ": expected a date such as '20200102', got the number " + shown(d));
    } else if (!PyUnicode_Check(d.ptr())) {
        // what pandas reads as a Timestamp, read then as korvane reads a Timestamp
        try {
            value = M->pd.attr("Timestamp")(d);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
            zv::raise(M->NotADate, name + ": cannot read " + shown(d) + " as a date");
        }
        if (value.is(M->pd.attr("NaT"))) zv::raise(M->NotADate, name + ": not a date: " + shown(d));
    }
    // without a zone a Timestamp's day is its midnight, korvane's reading; this keeps a client
    // module put in korvane's place (korvane's own reading then absent) answering for such dates.
    // pandas holds a datetime64 of the year 10000 but cannot normalize it: refused as korvane does.
    if (!PyUnicode_Check(value.ptr()) && value.attr("tzinfo").is_none()) {
        const long year = value.attr("year").cast<long>();
        if (year < 1 || year > 9999)
            zv::raise(M->NotADate, name + ": " + shown(d) + " reads as a date outside the years 1 to 9999");
        return value.attr("normalize")();
    }
    try {
        return zv::market_dates::day(value, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        zv::raise(M->NotADate, py::str(e.value()).cast<std::string>());
    }
}

std::string date_text(py::handle ts) {
    const bool midnight = zv::truthy(ts.attr("normalize")().attr("__eq__")(ts));
    return py::str(midnight ? ts.attr("date")() : py::reinterpret_borrow<py::object>(ts)).cast<std::string>();
}

// Ids the store does not know: a warning naming them, or an error when the store knows none of
// the requested ones (`what` names the argument; the fixed nodes' ids only ever warn).
// Asked only of korvane itself; a client put in its place answers for its own ids.
void check_known(py::handle korvane, py::handle ids, const std::string& what, bool refuse_all) {
    if (!korvane.is(M->korvane) || !zv::guards::holds(guarded, kKnownIds) || PyList_GET_SIZE(ids.ptr()) == 0) return;
    // the store's own list while korvane's api is its own (a stand-in module under its name has none)
    py::object unknown_of = zv::store::read(zv::store::kUnknownIds, korvane);
    if (unknown_of.is_none()) return;
    py::list unknown = unknown_of(ids);
    const size_t n = unknown.size();
    if (n == 0) return;
    std::string names;
    for (size_t i = 0; i < n && i < 10; ++i) names += (i ? ", " : "") + py::repr(unknown[i]).cast<std::string>();
    if (n > 10) names += " and " + std::to_string(n - 10) + " more";
    py::set distinct(py::reinterpret_borrow<py::object>(ids));
    if (refuse_all && static_cast<size_t>(distinct.size()) == n)
        zv::raise(M->ArgumentWithoutData, what + ": none of them is an instrument of the store: " + names);
    zv::warn(what + ": not instruments of the store, they get no values: " + names);
}

// A leaf's field name: a string (a number would reach the store as a name), and not empty. The
// refusal is also each error the client's request raises for such a name (InvalidFieldName).
void check_leaf_name(py::handle leaf, py::handle end) {
    py::object name = leaf.attr("name");
    if (!PyUnicode_Check(name.ptr()))
        zv::raise(zv::import_from("zelvanto.exception", "InvalidFieldName"),
                  zv::format("factor: the leaf {!r} has the field name {!r} of type {}; field names "
                             "are strings such as 'close'", leaf, name, type_name(name)));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0)
        zv::raise(M->ArgumentWithoutData, zv::format("factor {}@{} not available: the leaf {!r} has an empty field name",
                                                     name, date_text(end), leaf));
}


// The instruments named by FIX nodes: strings, as the requested ones (the node itself never
// looks at its id).
void check_fixed_ids(py::handle factor, py::handle fixed_ids) {
    if (!PyList_Check(fixed_ids.ptr())) return;
    for (py::handle x : fixed_ids)
        if (!PyUnicode_Check(x.ptr()))
            refuse_type("FIX order_book_id: expected an order_book_id string such as '000001.XSHE', got " +
                        type_name(x) + " " + shown(x) + " in the factor " + shown(factor));
}

// The execution context class: called with the leaves, ids and dates, then asked for values.
// Its answers are asked of the context it builds (a class may forward them to one it wraps), so
// before building only a value that cannot be called is refused.
static const char* const kContextAnswers[] = {"get_mask_for", "get_factor_value", "update"};

static std::string context_expected(py::handle cls) {
    return "mirkalo_class: expected the execution context class (ThreadingMirkalo, or a class with its "
           "constructor and get_mask_for / get_factor_value / update), got " + type_name(cls) + " " + shown(cls);
}

void check_context_class(py::handle cls) {
    if (!PyCallable_Check(cls.ptr())) refuse_type(context_expected(cls));
}

// Building the context raised a TypeError: a plain class (no attribute hook) that lacks one of
// the context's answers was no context class at all, and is named as the argument; any other class's
// error is its own and passes unchanged.
void name_context_class(py::handle cls, py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) || !PyType_Check(cls.ptr())) return;
    if (reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_getattro != PyObject_GenericGetAttr) return;
    bool answers = true;
    for (const char* answer : kContextAnswers) answers = answers && py::hasattr(cls, answer);
    if (answers) return;
    py::raise_from(e, zv::import_from("zelvanto.exception", "InvalidUserType").ptr(), context_expected(cls).c_str());
    throw py::error_already_set();
}

// The built context answers what the walk asks; one that lacks an answer is refused as the walk
// would fail reading it (an AttributeError), with the argument named.
void check_context(py::handle cls, py::handle context) {
    py::list missing;
    for (const char* answer : kContextAnswers)
        if (!py::hasattr(context, answer)) missing.append(py::str(answer));
    if (py::len(missing) == 0) return;
    zv::raise(zv::import_from("zelvanto.exception", "MissingInterface"),
              context_expected(cls) + ", whose context has no " + py::repr(missing).cast<std::string>());
}

// Data missing (`text` says which) for a span that holds no trading date: the span is what the
// caller got wrong. Returns when the span has dates, or the calendar cannot say.
void name_span_without_dates(py::handle korvane, py::handle start_date, py::handle end_date, py::handle start,
                             py::handle end, const std::string& text) {
    std::size_t dates = 1;
    try {
        dates = py::len(korvane.attr("get_trading_dates")(start, end));
    } catch (py::error_already_set&) {
        return;
    }
    if (dates > 0) return;
    zv::raise(M->ArgumentWithoutData, text + ": start_date=" + shown(start_date) +
                                          " to end_date=" + shown(end_date) + " holds no trading date (" +
                                          date_text(start) + " to " + date_text(end) + ")");
}

}  // namespace zv::narveth
