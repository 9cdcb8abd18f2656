// zelvanto.engine_v2.narveth: the Python walk, one node per call through the interpreter.
#include "narveth.hpp"

namespace zv::narveth {

py::object eval_dynamic(py::handle expr, py::handle ob, py::handle mirkalo, py::handle get_value);

// Unpack a pair as `func, operands = expr` would, with the interpreter's messages.
std::pair<py::object, py::object> unpack_pair(py::handle expr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(expr.ptr());
    if (n > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 1))};
}

// A node built over a value that is no number (Factor('close') + 'x') fails only when numpy
// meets it, with a text about loops and dtypes: the operand and the operation are named after it.
void name_operand_of_no_number(py::error_already_set& e, py::handle func, py::handle args) {
    for (py::handle value : args) {
        if (zv::is_instance(value, M->Real) || zv::is_instance(value, M->array_types) ||
            zv::is_instance(value, M->np.attr("generic")))
            continue;
        py::object name = py::getattr(func, "__name__", py::none());
        zv::raise(zv::import_from("zelvanto.exception", "InvalidUserType"),
                  zv::format("{}: {} was given the operand {!r}, which is no number (a factor's operations take factors "
                             "and real numbers)", py::str(e.value()), name.is_none() ? py::repr(func) : py::str(name),
                             value));
    }
}

// `func(*args)`; for a pair whose 0/0 NaN is its answer, under numpy's errstate that ignores
// invalid values.
py::object call(py::handle func, py::handle args, bool nan_intended) {
    py::object quiet;
    if (nan_intended) {
        quiet = M->np.attr("errstate")(py::arg("invalid") = "ignore");
        quiet.attr("__enter__")();
    }
    PyObject* r = PyObject_Call(func.ptr(), args.ptr(), nullptr);
    if (quiet) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        PyErr_Restore(type, value, trace);
    }
    if (!r) {
        py::error_already_set e;
        if (e.matches(PyExc_TypeError)) name_operand_of_no_number(e, func, args);
        throw e;
    }
    return py::reinterpret_steal<py::object>(r);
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
    node.nan_intended = PyObject_TypeCheck(expr.ptr(), reinterpret_cast<PyTypeObject*>(M->NanIntendedPair.ptr()));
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
            return call(node.obj, args, node.nan_intended);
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
    return call(func, py::tuple(values),
                PyObject_TypeCheck(expr.ptr(), reinterpret_cast<PyTypeObject*>(M->NanIntendedPair.ptr())));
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

// Returns whether the instrument was walked (it has more tradable days than `shift`).
bool fill_column(const Node& tree, long long shift, py::handle ob, py::handle mirkalo, py::handle get_value,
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
    if (static_cast<long long>(pos.size()) <= shift) return false;  // too few tradable days: not walked

    py::object value = eval(tree, ob, mirkalo, get_value);
    py::array vec;
    if (py::isinstance<py::array>(value)) {
        vec = py::reinterpret_borrow<py::array>(value);
    } else if (zv::is_instance(value, M->Real)) {  // a number: on every tradable day
        zv::walk::write_all(column, pos.data(), pos.size(), value.cast<double>());
        return true;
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
    return true;
}

}  // namespace zv::narveth
