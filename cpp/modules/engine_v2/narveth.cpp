// zelvanto.engine_v2.narveth: execute_factor and the tree walk.
//
// The walk runs here in C++: a factor's expression tree is read once into a small native tree
// (numbers, terminals, calls), then evaluated instrument by instrument. Callables of the tree
// and the context's answers are called through Python (once per node per instrument); every
// instrument's tradable positions are computed once and its values written straight into one
// column-major result buffer.
#include "bind/toolkit.hpp"
#include "kernels/walk.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace py = pybind11;
using zv::Args;

namespace {

constexpr int kRecursiveWarmUp = 126;  // extra history for trees holding a recursive average

struct Module {
    py::module_ m;
    py::object np, pd;
    py::object Real, LeafFactor, CrossSectionalFactor, FixedFactor, _Factor;
    py::object Integral, AbstractFactor, np_bool, array_types, korvane;  // for the argument checks
    py::object nan;
    py::object g(const char* name) { return zv::global(m, name); }  // call-time lookup, as a def would
};
Module* M = nullptr;

bool is_terminal(py::handle node) {
    return zv::is_instance(node, M->LeafFactor) || zv::is_instance(node, M->CrossSectionalFactor) ||
           zv::is_instance(node, M->FixedFactor);
}

// ---------------------------------------------------------------------------------------------
// Expression trees

// One node of an expression tree, read once: a value returned as it is (numbers and anything
// that is not a pair), a terminal read from the context, or a call of a callable on operands.
// Pairs whose operands are not a tuple or list are walked as they come (`Dynamic`).
struct Node {
    enum Kind { Value, Terminal, Call, Dynamic } kind = Value;
    py::object obj;  // the value, the terminal node, the callable, or the raw pair
    std::vector<Node> operands;
};

py::object eval_dynamic(py::handle expr, py::handle ob, py::handle mirkalo, py::handle get_value);

// Unpack a pair as `func, operands = expr` would, with the interpreter's messages.
std::pair<py::object, py::object> unpack_pair(py::handle expr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(expr.ptr());
    if (n > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 1))};
}

Node compile(py::handle expr) {
    Node node;
    node.obj = py::reinterpret_borrow<py::object>(expr);
    if (zv::is_instance(expr, M->Real)) return node;
    if (is_terminal(expr)) {
        node.kind = Node::Terminal;
        return node;
    }
    if (!PyTuple_Check(expr.ptr())) return node;
    node.kind = Node::Dynamic;
    if (PyTuple_GET_SIZE(expr.ptr()) != 2) return node;  // fails when reached, as unpacking would
    auto [func, operands] = unpack_pair(expr);
    if (!PyTuple_Check(operands.ptr()) && !PyList_Check(operands.ptr())) return node;
    node.kind = Node::Call;
    node.obj = func;
    for (py::handle op : operands) node.operands.push_back(compile(op));
    return node;
}

py::object eval(const Node& node, py::handle ob, py::handle mirkalo, py::handle get_value) {
    switch (node.kind) {
        case Node::Value:
            return node.obj;
        case Node::Terminal: {
            py::object fetch = get_value ? py::reinterpret_borrow<py::object>(get_value)
                                         : py::object(mirkalo.attr("get_factor_value"));
            PyObject* r = PyObject_CallFunctionObjArgs(fetch.ptr(), node.obj.ptr(), ob.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case Node::Call: {
            // Depth first, left to right; every operand before its callable.
            py::tuple args(node.operands.size());
            for (size_t k = 0; k < node.operands.size(); ++k)
                PyTuple_SET_ITEM(args.ptr(), k, eval(node.operands[k], ob, mirkalo, get_value).release().ptr());
            PyObject* r = PyObject_Call(node.obj.ptr(), args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
        case Node::Dynamic:
            return eval_dynamic(node.obj, ob, mirkalo, get_value);
    }
    return py::none();
}

py::object eval_dynamic(py::handle expr, py::handle ob, py::handle mirkalo, py::handle get_value) {
    if (zv::is_instance(expr, M->Real)) return py::reinterpret_borrow<py::object>(expr);
    if (is_terminal(expr)) {
        py::object fetch = get_value ? py::reinterpret_borrow<py::object>(get_value)
                                     : py::object(mirkalo.attr("get_factor_value"));
        PyObject* r = PyObject_CallFunctionObjArgs(fetch.ptr(), expr.ptr(), ob.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (!PyTuple_Check(expr.ptr())) return py::reinterpret_borrow<py::object>(expr);
    auto [func, operands] = unpack_pair(expr);
    py::list values;
    PyObject* it = PyObject_GetIter(operands.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object op = py::reinterpret_steal<py::object>(item);
        values.append(eval_dynamic(op, ob, mirkalo, get_value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* r = PyObject_Call(func.ptr(), py::tuple(values).ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------------------------
// One instrument's column

// Walk `tree` for `ob` and write its value on the instrument's tradable days of `column`
// (length ndays): a number on all of them, a vector right-aligned on the last of them.
// numpy's conversion of `x` to `dtype`, made contiguous; a 0-d value stays 0-d (and is refused).
py::array contiguous(py::handle x, const char* dtype) {
    py::array a = M->np.attr("asarray")(x, py::arg("dtype") = dtype);
    if (a.ndim() == 1 && a.strides(0) != a.itemsize()) a = M->np.attr("ascontiguousarray")(a);
    return a;
}

void fill_column(const Node& tree, long long shift, py::handle ob, py::handle mirkalo, py::handle get_value,
                 double* column, py::ssize_t ndays, std::vector<int64_t>& pos) {
    // The mask: a contiguous boolean array is read in place, anything else converted.
    py::object mask_obj = mirkalo.attr("get_mask_for")(ob);
    py::array mask;
    if (py::isinstance<py::array>(mask_obj)) mask = py::reinterpret_borrow<py::array>(mask_obj);
    if (!mask || mask.dtype().kind() != 'b' || mask.ndim() != 1 || mask.strides(0) != 1)
        mask = contiguous(mask_obj, "bool");
    if (mask.ndim() != 1 || mask.shape(0) != ndays)
        zv::raise(PyExc_ValueError, zv::format("the tradable-day mask of {!r} has shape {}, expected ({},)", ob,
                                               py::tuple(mask.attr("shape")), ndays));
    zv::walk::true_positions(static_cast<const uint8_t*>(mask.data()), static_cast<size_t>(ndays), pos);
    if (static_cast<long long>(pos.size()) <= shift) return;  // too few tradable days: not walked

    py::object value = eval(tree, ob, mirkalo, get_value);
    py::array vec;
    if (py::isinstance<py::array>(value)) {
        vec = py::reinterpret_borrow<py::array>(value);
    } else if (zv::is_instance(value, M->Real)) {  // a number: on every tradable day
        zv::walk::write_all(column, pos.data(), pos.size(), value.cast<double>());
        return;
    }
    // Float and boolean vectors are read in place; anything else is converted to float.
    const bool direct = vec && vec.ndim() == 1 &&
        ((vec.dtype().kind() == 'f' && vec.itemsize() == 8) || vec.dtype().kind() == 'b') &&
        vec.strides(0) == vec.itemsize();
    if (!direct) vec = contiguous(value, "float64");
    if (vec.ndim() != 1)
        zv::raise(PyExc_ValueError, zv::format("the value of {!r} has shape {}; expected one value per tradable day",
                                               ob, py::tuple(vec.attr("shape"))));
    const size_t n = static_cast<size_t>(vec.shape(0));
    if (n > pos.size())
        zv::raise(PyExc_ValueError, zv::format("the value of {!r} holds {} values for {} tradable days", ob, n,
                                               pos.size()));
    if (vec.dtype().kind() == 'b')
        zv::walk::write_tail(column, pos.data(), pos.size(), static_cast<const uint8_t*>(vec.data()), n);
    else
        zv::walk::write_tail(column, pos.data(), pos.size(), static_cast<const double*>(vec.data()), n);
}

// ---------------------------------------------------------------------------------------------
// The four walk functions

py::object exec_cross_sectional(py::object factor, py::object ids, py::object mirkalo);
py::object exec_fixed(py::object factor, py::object ids, py::object mirkalo);

// Cross-sectional and fixed nodes among `dependencies` are computed once, before any
// instrument, and stored in the context, from where the walk reads them like leaves.
void pre_evaluate(py::object dependencies, py::object ids, py::object mirkalo) {
    py::set distinct(dependencies);
    for (py::handle node : distinct) {
        py::object n = py::reinterpret_borrow<py::object>(node);
        if (zv::is_instance(node, M->CrossSectionalFactor))
            mirkalo.attr("update")(n, exec_cross_sectional(n, ids, mirkalo));
        else if (zv::is_instance(node, M->FixedFactor))
            mirkalo.attr("update")(n, exec_fixed(n, ids, mirkalo));
    }
}

py::object exec_factor(py::object factor, py::object ids, py::object mirkalo) {
    if (zv::is_instance(factor, M->CrossSectionalFactor)) return exec_cross_sectional(factor, ids, mirkalo);
    pre_evaluate(factor.attr("dependencies"), ids, mirkalo);

    const py::ssize_t ndays = mirkalo.attr("ndays").cast<py::ssize_t>();
    py::list id_list(ids);
    const py::ssize_t n = static_cast<py::ssize_t>(id_list.size());
    py::array_t<double, py::array::f_style> result({ndays, n});
    double* out = result.mutable_data();
    std::fill(out, out + ndays * n, zv::walk::kNaN);

    const Node tree = compile(factor.attr("expr"));
    const long long shift = factor.attr("shift").cast<long long>();
    py::object get_value = mirkalo.attr("get_factor_value");
    std::vector<int64_t> pos;
    for (py::ssize_t i = 0; i < n; ++i)
        fill_column(tree, shift, id_list[i], mirkalo, get_value, out + i * ndays, ndays, pos);
    return M->pd.attr("DataFrame")(result, py::arg("index") = mirkalo.attr("index"), py::arg("columns") = id_list,
                                   py::arg("copy") = false);
}

py::object exec_cross_sectional(py::object factor, py::object ids, py::object mirkalo) {
    py::list frames;
    for (py::handle sub : factor.attr("sub_factors"))
        frames.append(exec_factor(py::reinterpret_borrow<py::object>(sub), ids, mirkalo));
    if (!mirkalo.attr("universe_mask").is_none()) {
        for (size_t k = 0; k < frames.size(); ++k)
            frames[k] = frames[k].attr("where")(mirkalo.attr("universe_mask"));
    }
    return factor.attr("execute")(*frames);
}

py::object exec_fixed(py::object factor, py::object ids, py::object mirkalo) {
    py::object inner = factor.attr("factor");
    py::object ob = factor.attr("order_book_id");
    if (zv::truthy(M->g("is_cross_sectional")(inner))) return exec_cross_sectional(inner, ids, mirkalo)[ob];
    // Cross-sectional and fixed nodes inside the inner tree are stored first, as for any factor.
    pre_evaluate(inner.attr("dependencies"), ids, mirkalo);
    const py::ssize_t ndays = mirkalo.attr("ndays").cast<py::ssize_t>();
    py::array_t<double> seq(ndays);
    double* out = seq.mutable_data();
    std::fill(out, out + ndays, zv::walk::kNaN);
    const Node tree = compile(inner.attr("expr"));
    const long long shift = inner.attr("shift").cast<long long>();
    std::vector<int64_t> pos;
    fill_column(tree, shift, ob, mirkalo, mirkalo.attr("get_factor_value"), out, ndays, pos);
    return seq;
}

// ---------------------------------------------------------------------------------------------
// Entry

py::object ensure_end_date(py::object end_date) {
    py::object korvane = M->g("korvane");
    py::object Timestamp = M->pd.attr("Timestamp");
    py::object latest = Timestamp(korvane.attr("get_latest_trading_date")());
    if (end_date < latest) return end_date;
    // Is the latest day's volume published? Ask for one stock of that day.
    py::object probe = korvane.attr("all_instruments")("CS", py::arg("date") = latest)["order_book_id"];
    probe = probe.attr("iloc")[py::int_(0)];
    py::object answer = korvane.attr("get_price")(probe, latest, latest, py::arg("fields") = "volume");
    if (answer.is_none()) {
        py::object previous = korvane.attr("get_previous_trading_date")(latest);
        zv::warn(zv::format("volumes at {} is not available currently! fallback to date: {}!", end_date, previous));
        return previous;
    }
    if (end_date > latest)
        zv::warn(zv::format("volumes after {} is not available currently! fallback to date: {}!", latest, latest));
    return latest;
}

// ---------------------------------------------------------------------------------------------
// Argument checks: a caller's mistake is named before any data is asked for

std::string shown(py::handle x) {
    std::string r = py::repr(x).cast<std::string>();
    return r.size() > 80 ? r.substr(0, 77) + "..." : r;
}

std::string type_name(py::handle x) { return py::type::handle_of(x).attr("__name__").cast<std::string>(); }

void check_factor(py::handle factor) {
    if (!zv::is_instance(factor, M->AbstractFactor))
        zv::raise(PyExc_TypeError, "factor: expected a factor expression such as Factor('close'), got " +
                                       type_name(factor) + " " + shown(factor));
}

// The instruments as a list: a list is used as it is; a tuple, array, Series or Index becomes one.
// One string is refused: taken as a sequence it would name one instrument per character.
py::object id_list(py::object ids) {
    if (PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr()))
        zv::raise(PyExc_TypeError, "order_book_ids: expected a list of order_book_id strings, got the single id " +
                                       shown(ids) + "; pass a list: [" + shown(ids) + "]");
    py::object list = ids;
    if (PyTuple_Check(ids.ptr()))
        list = py::list(ids);
    else if (zv::is_instance(ids, M->array_types))
        list = ids.attr("tolist")();  // plain str items, not numpy scalars
    else if (!PyList_Check(ids.ptr()))
        zv::raise(PyExc_TypeError, "order_book_ids: expected a list of order_book_id strings, got " +
                                       type_name(ids) + " " + shown(ids));
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle x = PyList_GET_ITEM(list.ptr(), i);
        if (!PyUnicode_Check(x.ptr()))
            zv::raise(PyExc_TypeError, "order_book_ids: expected order_book_id strings, got " + type_name(x) + " " +
                                           shown(x) + " at position " + std::to_string(i));
    }
    return list;
}

// A date as a Timestamp. Numbers are checked first: pandas reads them as nanoseconds since 1970,
// so 20200102 or 2024.5 would silently become a day of 1970.
py::object read_date(const std::string& name, py::handle d) {
    py::object Timestamp = M->pd.attr("Timestamp");
    if (d.is_none()) zv::raise(PyExc_TypeError, name + ": a date is required, got None");
    if (PyBool_Check(d.ptr()) || zv::is_instance(d, M->np_bool))
        zv::raise(PyExc_TypeError, name + ": expected a date, got " + shown(d));
    py::object ts;
    if (zv::is_instance(d, M->Integral)) {
        const std::string digits = py::str(py::int_(py::reinterpret_borrow<py::object>(d))).cast<std::string>();
        if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
            zv::raise(PyExc_ValueError, name + ": an integer date is YYYYMMDD, got " + shown(d));
        try {
            ts = Timestamp(digits);
        } catch (py::error_already_set&) {
            zv::raise(PyExc_ValueError, name + ": " + shown(d) + " is not a date (YYYYMMDD)");
        }
    } else if (zv::is_instance(d, M->Real)) {
        zv::raise(PyExc_TypeError, name + ": expected a date such as '20200102', got the number " + shown(d));
    } else {
        try {
            ts = Timestamp(d);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
            zv::raise(PyExc_ValueError, name + ": cannot read " + shown(d) + " as a date");
        }
    }
    if (ts.is(M->pd.attr("NaT"))) zv::raise(PyExc_ValueError, name + ": not a date: " + shown(d));
    return ts;
}

std::string date_text(py::handle ts) {
    const bool midnight = zv::truthy(ts.attr("normalize")().attr("__eq__")(ts));
    return py::str(midnight ? ts.attr("date")() : py::reinterpret_borrow<py::object>(ts)).cast<std::string>();
}

// Ids the store does not know: a warning naming them, or an error when the store knows none.
// Asked only of korvane itself; a client put in its place answers for its own ids.
void check_known(py::handle korvane, py::handle ids) {
    if (!korvane.is(M->korvane) || PyList_GET_SIZE(ids.ptr()) == 0) return;
    py::list unknown = korvane.attr("api").attr("unknown_order_book_ids")(ids);
    const size_t n = unknown.size();
    if (n == 0) return;
    std::string names;
    for (size_t i = 0; i < n && i < 10; ++i) names += (i ? ", " : "") + py::repr(unknown[i]).cast<std::string>();
    if (n > 10) names += " and " + std::to_string(n - 10) + " more";
    py::set distinct(py::reinterpret_borrow<py::object>(ids));
    if (static_cast<size_t>(distinct.size()) == n)
        zv::raise(PyExc_ValueError, "order_book_ids: none of them is an instrument of the store: " + names);
    zv::warn("order_book_ids: not instruments of the store, they get no values: " + names);
}

py::object execute_factor(Args& a) {
    py::object factor = a[0], ids = a[1], start_date = a[2], end_date = a[3], universe = a[4], mirkalo_class = a[5];
    py::object korvane = M->g("korvane");

    check_factor(factor);
    ids = id_list(ids);
    py::object start = read_date("start_date", start_date);
    py::object end = read_date("end_date", end_date);
    if (zv::truthy(start.attr("__gt__")(end)))
        zv::raise(PyExc_ValueError, "start_date " + date_text(start) + " is after end_date " + date_text(end));
    check_known(korvane, ids);

    // A lone non-pricing leaf: one factor request, its values by instrument.
    if (zv::is_instance(factor, M->g("_Factor")) &&
        !PySequence_Contains(M->g("PRICING_FACTORS").ptr(), factor.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object name = factor.attr("name");
        py::object ans = korvane.attr("get_factor")(ids, name, start_date, end_date, py::arg("universe") = universe,
                                                    py::arg("expect_df") = true);
        if (ans.is_none()) {
            py::object shown = end_date;
            try {
                shown = M->pd.attr("Timestamp")(end_date).attr("date")();
            } catch (py::error_already_set&) {
            }
            zv::raise(zv::import_from("zelvanto.exception", "ZelvantoDataUnavailable"),
                      zv::format("factor {}@{} not available", name, shown));
        }
        return ans[name].attr("unstack")("order_book_id");
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object leaves = M->g("get_leaves")(factor);

    // Warm-up: `shift` more trading days, and 126 more for a recursive average.
    py::object load_start = start;
    const long long shift = factor.attr("shift").cast<long long>();
    if (shift > 0) {
        long long offset = -shift;
        if (zv::truthy(M->g("use_gluvet")(factor))) offset -= kRecursiveWarmUp;
        load_start = korvane.attr("trading_date_offset")(start, offset);
    }
    end = M->g("ensure_end_date")(end);
    if (mirkalo_class.is_none()) mirkalo_class = M->g("ThreadingMirkalo");
    py::object all_ids = ids + M->g("get_fixed_order_book_ids")(factor, ids);
    py::object mirkalo = mirkalo_class(leaves, all_ids, load_start, end, py::arg("universe") = universe);
    mirkalo.attr("universe_mask") = M->g("get_universe_mask")(ids, load_start, end, universe);
    py::object frame = M->g("_exec_factor")(factor, ids, mirkalo);
    return frame.attr("loc")[py::slice(start, end, py::none())];
}

}  // namespace

ZV_MODULE(narveth, m) {
    py::options options;
    options.disable_function_signatures();

    M = new Module();  // lives as long as the process, like the module
    M->m = m;

    m.attr("np") = zv::import("numpy");
    m.attr("pd") = zv::import("pandas");
    m.attr("numbers") = zv::import("numbers");
    m.attr("warnings") = zv::import("warnings");
    m.attr("korvane") = zv::import("korvane");
    m.attr("LeafFactor") = zv::import_from("zelvanto.interface", "LeafFactor");
    m.attr("CrossSectionalFactor") = zv::import_from("zelvanto.cross_sectional", "CrossSectionalFactor");
    m.attr("FixedFactor") = zv::import_from("zelvanto.fix", "FixedFactor");
    m.attr("_Factor") = zv::import_from("zelvanto.leaf", "_Factor");
    for (const char* name : {"get_leaves", "use_gluvet", "is_cross_sectional", "get_fixed_order_book_ids"})
        m.attr(name) = zv::import_from("zelvanto.utils", name);
    for (const char* name : {"PRICING_FACTORS", "ThreadingMirkalo", "get_universe_mask"})
        m.attr(name) = zv::import_from("zelvanto.engine_v2.mirkalo", name);

    M->np = m.attr("np");
    M->pd = m.attr("pd");
    M->Real = m.attr("numbers").attr("Real");
    M->LeafFactor = m.attr("LeafFactor");
    M->CrossSectionalFactor = m.attr("CrossSectionalFactor");
    M->FixedFactor = m.attr("FixedFactor");
    M->nan = py::float_(zv::walk::kNaN);
    M->Integral = m.attr("numbers").attr("Integral");
    M->AbstractFactor = zv::import_from("zelvanto.interface", "AbstractFactor");
    M->np_bool = M->np.attr("bool_");
    M->array_types = py::make_tuple(M->np.attr("ndarray"), M->pd.attr("Series"), M->pd.attr("Index"));
    M->korvane = m.attr("korvane");

    zv::make_function(m, {"ensure_end_date", {zv::arg("end_date")}, [](Args& a) { return ensure_end_date(a[0]); }});
    zv::make_function(m, {"execute_factor",
        {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"),
         zv::arg("universe", py::none()), zv::arg("mirkalo_class", py::none())},
        execute_factor});
    zv::make_function(m, {"_exec_factor", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_factor(a[0], a[1], a[2]); }});
    zv::make_function(m, {"_exec_expr", {zv::arg("expr"), zv::arg("order_book_id"), zv::arg("mirkalo")},
        [](Args& a) {
            return eval(compile(a[0]), a[1], a[2], py::handle());
        }});
    zv::make_function(m, {"_exec_cross_sectional", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_cross_sectional(a[0], a[1], a[2]); }});
    zv::make_function(m, {"_exec_fixed", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_fixed(a[0], a[1], a[2]); }});
}
