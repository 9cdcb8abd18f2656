// zelvanto.engine_v2.narveth: execute_factor and the tree walk.
//
// The walk runs here in C++: a factor's expression tree is read once into a small native tree
// (numbers, terminals, calls), then evaluated instrument by instrument. Callables of the tree
// and the context's answers are called through Python (once per node per instrument); every
// instrument's tradable positions are computed once and its values written straight into one
// column-major result buffer.
//
// When every call of the tree is one of the package's own element-wise operations and the
// context is the package's own, the instruments after the first are walked natively instead
// (kernels/expr_walk.hpp), without the GIL and spread over the process pool; numpy's
// floating-point warnings are replayed in the order the Python walk would have raised them.
#include "bind/industry.hpp"
#include "bind/toolkit.hpp"
#include "kernels/cross_section.hpp"
#include "kernels/expr_walk.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/rank.hpp"
#include "kernels/walk.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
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
    py::object NotAFactor, NotADate, ArgumentWithoutData;               // their errors
    py::object nan;
    // The built-in objects the native walk stands in for, taken when the module loads.
    std::unordered_map<PyObject*, zv::walk::Op> ufuncs;
    std::unordered_map<PyObject*, std::pair<zv::walk::LoopFn, void*>> loops;  // numpy's float64 loops
    py::object drop_code;                     // code of the aligning node's `values[n:]` kernel
    py::object ref_kernel;                    // RefFactor's kernel, once its module is loaded
    py::object Mirkalo, own_get_factor_value, own_get_mask_for;
    // cross_sectional's built-in frame functions and the node class whose `execute` calls them
    enum class RowFn { Rank, Scale, Demean, Zscore, IndustryNeutralize };
    std::unordered_map<PyObject*, RowFn> row_fns;
    py::object Unary, unary_execute, unary_sub_factors;
    py::object last_ids, last_index, last_columns;  // the labels of the last walk (labels_of)
    // walks whose instruments after the first all went natively, and those that fell back to the
    // Python walk: read by the tests (`_walk_counts`), so an operation missing from the native
    // walk shows
    long long native_walks = 0, fallback_walks = 0;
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


// ---------------------------------------------------------------------------------------------
// The native walk

namespace W = zv::walk;

// A tree translated for the native walk: nodes in post-order, and its terminals in order.
struct NativeTree {
    std::vector<W::ExprNode> nodes;
    std::vector<bool> is_bool;  // per node: numpy would hold booleans there
    std::vector<bool> is_int;   // per node: integers (a choice between two integers); only as the result
    std::vector<py::object> terminals;
    std::vector<long long> terminal_shift;
    std::vector<py::object> names;  // per node: the ufunc's name, for its warnings
};

bool exact_int(py::handle x, long long& v) {
    if (!PyLong_CheckExact(x.ptr())) return false;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow;
}

// RefFactor's kernel, the first time its module is found loaded (no module holds one before).
py::handle ref_kernel() {
    if (!M->ref_kernel) {
        PyObject* func = PyDict_GetItemString(PyImport_GetModuleDict(), "zelvanto.func");
        if (!func) return py::handle();
        py::object cls = py::getattr(func, "RefFactor", py::none());
        if (cls.is_none()) return py::handle();
        // a class's __dict__ is a mapping proxy, not a dict: read it through the mapping protocol
        py::object attrs = cls.attr("__dict__");
        PyObject* entry = PyMapping_GetItemString(attrs.ptr(), "_ref");
        if (!entry) {
            PyErr_Clear();
            return py::handle();
        }
        py::object kernel = py::reinterpret_steal<py::object>(entry);
        if (!py::hasattr(kernel, "__func__")) return py::handle();
        M->ref_kernel = kernel.attr("__func__");
    }
    return M->ref_kernel;
}

bool translate(const Node& node, NativeTree& t);

// AS_FLOAT's kernel: the func module's own function object, of the function type that module's
// functions have (RefFactor's kernel is one of them), which no user function has.
bool own_as_float(PyObject* f) {
    py::handle sibling = ref_kernel();
    if (!sibling || Py_TYPE(f) != Py_TYPE(sibling.ptr())) return false;
    py::handle h(f);
    py::object module = py::getattr(h, "__module__", py::none()), name = py::getattr(h, "__qualname__", py::none());
    return PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr()) &&
           module.cast<std::string>() == "zelvanto.func" && name.cast<std::string>() == "as_float";
}

// The leading fields of numpy's ufunc object, unchanged across its releases (extensions built
// against older numpy read them too).
struct UfuncHead {
    PyObject_HEAD
    int nin, nout, nargs;
    int identity;
    W::LoopFn* functions;
    void** data;
    int ntypes;
    int reserved1;
    const char* name;
    const char* types;
};
constexpr char kNpyDouble = 12;

// A ufunc's all-float64 loop, as numpy itself would pick it for float64 operands; false when it
// cannot be found for certain (the ufunc then stays with the Python walk).
bool float64_loop(py::handle ufunc, W::LoopFn& fn, void*& data) {
    if (!py::isinstance(ufunc, M->np.attr("ufunc"))) return false;
    const auto* u = reinterpret_cast<const UfuncHead*>(ufunc.ptr());
    const int nin = ufunc.attr("nin").cast<int>(), nout = ufunc.attr("nout").cast<int>();
    if (u->nin != nin || u->nout != nout || u->nargs != nin + nout || nout != 1 || !u->types || !u->functions) return false;
    py::list names = ufunc.attr("types");
    if (static_cast<int>(names.size()) != u->ntypes) return false;
    const std::string want = nin == 1 ? "d->d" : "dd->d";
    for (int i = 0; i < u->ntypes; ++i) {
        bool all = true;
        for (int j = 0; j < u->nargs; ++j) all = all && u->types[i * u->nargs + j] == kNpyDouble;
        if (!all) continue;
        if (py::str(names[i]).cast<std::string>() != want || !u->functions[i]) return false;
        fn = u->functions[i];
        data = u->data ? u->data[i] : nullptr;
        return true;
    }
    return false;
}

// A window given as a plain integer of at least 1 (anything else: the kernel's own checks run).
bool window_of(const Node& node, long long& w) {
    return node.kind == Node::Value && exact_int(node.obj, w) && w >= 1;
}

// Signs, extremes, where and the trailing-window kernels.
bool translate_more(const Node& node, W::Op op, NativeTree& t) {
    using W::Op;
    W::ExprNode out;
    out.op = op;
    bool result_int = false;
    // operand k translated; its node index in `idx`
    auto operand = [&](size_t k, int& idx) {
        if (!translate(node.operands[k], t)) return false;
        idx = static_cast<int>(t.nodes.size()) - 1;
        return !t.is_int[static_cast<size_t>(idx)];
    };
    auto vec = [&](int idx) { return t.nodes[static_cast<size_t>(idx)].vec; };
    auto boolean = [&](int idx) { return static_cast<bool>(t.is_bool[static_cast<size_t>(idx)]); };
    auto int_const = [&](int idx) { return !vec(idx) && t.nodes[static_cast<size_t>(idx)].n == 1; };
    const size_t nops = node.operands.size();
    const W::Kind kind = W::kind_of(op);
    if (nops != static_cast<size_t>(W::shape_of(kind).arity)) return false;
    if (kind == W::Kind::Loop1) {
        if (nops != 1 || !operand(0, out.a) || !vec(out.a) || boolean(out.a)) return false;
    } else if (kind == W::Kind::Loop2) {
        if (nops != 2 || !operand(0, out.a) || !operand(1, out.b)) return false;
        if (boolean(out.a) || boolean(out.b) || (!vec(out.a) && !vec(out.b))) return false;
    } else if (kind == W::Kind::Sign) {
        if (nops != 1 || !operand(0, out.a) || !vec(out.a) || boolean(out.a)) return false;
    } else if (kind == W::Kind::Extreme) {
        if (nops != 2 || !operand(0, out.a) || !operand(1, out.b)) return false;
        if (boolean(out.a) || boolean(out.b) || (!vec(out.a) && !vec(out.b))) return false;
    } else if (kind == W::Kind::Where) {
        // a choice may itself be a choice between integers: nested, they stay exact integers
        auto choice = [&](size_t k, int& idx) {
            if (!translate(node.operands[k], t)) return false;
            idx = static_cast<int>(t.nodes.size()) - 1;
            return true;
        };
        if (nops != 3 || !operand(0, out.a) || !choice(1, out.b) || !choice(2, out.c)) return false;
        if (!vec(out.a) || boolean(out.b) || boolean(out.c)) return false;
        // two integers give an integer array: fine as the result or a choice, left to numpy anywhere else
        auto integral = [&](int idx) { return int_const(idx) || t.is_int[static_cast<size_t>(idx)]; };
        result_int = integral(out.b) && integral(out.c);
    } else if (W::is_window1(op)) {
        long long w;
        if (nops != 2 || !window_of(node.operands[1], w) || !operand(0, out.a) || !vec(out.a)) return false;
        // booleans keep integer types in these kernels
        if (boolean(out.a) && (op == Op::Sum || op == Op::Product || op == Op::TsMax || op == Op::TsMin)) return false;
        out.n = w;
    } else if (W::is_window2(op)) {
        long long w;
        if (nops != 3 || !window_of(node.operands[0], w) || !operand(1, out.a) || !operand(2, out.b)) return false;
        if (!vec(out.a) || !vec(out.b)) return false;
        out.n = w;
    } else if (kind == W::Kind::Recursive) {
        // the weight is a float (DMA converts a number to one); the averaged values float64 vectors,
        // the only buffer the recursive kernel takes
        const Node& weight = node.operands[1];
        if (weight.kind != Node::Value || !PyFloat_Check(weight.obj.ptr())) return false;
        if (!operand(0, out.a) || !vec(out.a) || boolean(out.a)) return false;
        out.value = PyFloat_AS_DOUBLE(weight.obj.ptr());
    } else if (kind == W::Kind::RecursiveArray) {
        if (!operand(0, out.a) || !operand(1, out.b)) return false;
        if (!vec(out.a) || !vec(out.b) || boolean(out.a) || boolean(out.b)) return false;
    } else {
        return false;
    }
    out.vec = true;
    py::object name;
    if (kind == W::Kind::Loop1 || kind == W::Kind::Loop2) {
        std::tie(out.loop, out.loop_data) = M->loops.at(node.obj.ptr());
        name = node.obj.attr("__name__");
    }
    t.nodes.push_back(out);
    t.is_bool.push_back(false);
    t.is_int.push_back(result_int);
    t.names.push_back(name);
    return true;
}

// Appends `node` and its operands; false when some part is not one the native walk covers
// (the Python walk then runs the tree as it always has).
bool translate(const Node& node, NativeTree& t) {
    using W::Op;
    W::ExprNode out;
    bool is_bool = false;
    bool result_int = false;
    switch (node.kind) {
        case Node::Dynamic:
            return false;
        case Node::Value: {
            long long v;
            if (PyFloat_Check(node.obj.ptr())) {
                out.value = PyFloat_AS_DOUBLE(node.obj.ptr());
            } else if (exact_int(node.obj, v) && v <= (1LL << 53) && v >= -(1LL << 53)) {
                out.value = static_cast<double>(v);
                out.n = 1;  // marks an integer: numpy keeps booleans with it apart
            } else {
                return false;
            }
            out.op = Op::Const;
            out.vec = false;
            break;
        }
        case Node::Terminal: {
            if (zv::is_instance(node.obj, M->FixedFactor)) return false;
            long long shift;
            if (!exact_int(node.obj.attr("shift"), shift) || shift < 0) return false;
            out.op = Op::Leaf;
            out.leaf = static_cast<int>(t.terminals.size());
            t.terminals.push_back(node.obj);
            t.terminal_shift.push_back(shift);
            break;
        }
        case Node::Call: {
            PyObject* f = node.obj.ptr();
            auto it = M->ufuncs.find(f);
            Op op;
            long long n = 0;
            if (it != M->ufuncs.end()) {
                op = it->second;
                const W::Kind kind = W::kind_of(op);
                if (kind != W::Kind::Arith && kind != W::Kind::Compare && kind != W::Kind::Unary)
                    return translate_more(node, op, t);
            } else if (own_as_float(f)) {  // float64 values, which the walk holds already
                if (node.operands.size() != 1 || !translate(node.operands[0], t)) return false;
                out.a = static_cast<int>(t.nodes.size()) - 1;
                if (!t.nodes[static_cast<size_t>(out.a)].vec) return false;
                out.op = Op::Tail;
                out.vec = true;
                t.nodes.push_back(out);
                t.is_bool.push_back(false);
                t.is_int.push_back(false);
                t.names.push_back(py::object());
                return true;
            } else if (f == ref_kernel().ptr()) {  // s[:-n]
                if (node.operands.size() != 2 || node.operands[1].kind != Node::Value ||
                    !exact_int(node.operands[1].obj, n) || n < 1)
                    return false;
                op = Op::Head;
            } else if (PyFunction_Check(f) && PyFunction_GET_CODE(f) == M->drop_code.ptr()) {  // values[n:]
                PyObject* cells = PyFunction_GET_CLOSURE(f);
                if (!cells || PyTuple_GET_SIZE(cells) != 1) return false;
                PyObject* cell = PyTuple_GET_ITEM(cells, 0);
                if (!PyCell_Check(cell) || !PyCell_GET(cell) || !exact_int(PyCell_GET(cell), n) || n < 0) return false;
                op = Op::Tail;
            } else {
                return false;
            }
            const bool unary = W::kind_of(op) == W::Kind::Unary || op == Op::Head || op == Op::Tail;
            const size_t want = (op == Op::Head) ? 2 : unary ? 1 : 2;
            if (node.operands.size() != want) return false;
            if (!translate(node.operands[0], t)) return false;  // a Head's count is a parameter
            const int a = static_cast<int>(t.nodes.size()) - 1;
            int b = -1;
            if (!unary) {
                if (!translate(node.operands[1], t)) return false;
                b = static_cast<int>(t.nodes.size()) - 1;
            }
            const W::ExprNode& x = t.nodes[static_cast<size_t>(a)];
            const bool xb = t.is_bool[static_cast<size_t>(a)];
            out.op = op;
            out.a = a;
            out.b = b;
            out.n = n;
            if (unary) {
                if (!x.vec) return false;
                if (op == Op::Neg && xb) return false;  // numpy refuses to negate booleans
                is_bool = xb;
                break;
            }
            const W::ExprNode& y = t.nodes[static_cast<size_t>(b)];
            const bool yb = t.is_bool[static_cast<size_t>(b)];
            if (!x.vec && !y.vec) return false;  // numbers only: numpy scalars, left to numpy
            const bool compare = W::kind_of(op) == W::Kind::Compare;
            if (compare) {
                is_bool = true;
            } else {
                // booleans with booleans or with an integer keep numpy's own integer and boolean types
                const bool x_int = !x.vec && x.n == 1, y_int = !y.vec && y.n == 1;
                if ((xb && (yb || y_int)) || (yb && x_int)) {
                    // booleans with an integer number: numpy's integers, exact in float64 while the
                    // number is small; taken only as the tree's result, like a choice of integers
                    const double c = xb ? y.value : x.value;
                    const bool sum_or_product = op == Op::Add || op == Op::Sub || op == Op::Mul;
                    if (sum_or_product && !(xb && yb) && std::fabs(c) < 0x1p52) {
                        result_int = true;
                        out.n = op == Op::Mul ? 1 : 0;  // an integer product has no negative zero
                    } else if (!(op == Op::Div && xb && yb)) {
                        return false;
                    }
                }
            }
            out.vec = true;
            break;
        }
    }
    if (out.op == W::Op::Const) out.vec = false;
    if (node.kind == Node::Call)
        for (int operand : {out.a, out.b})
            if (operand >= 0 && t.is_int[static_cast<size_t>(operand)]) return false;
    t.nodes.push_back(out);
    t.is_bool.push_back(is_bool);
    t.is_int.push_back(result_int);
    py::object name;
    if (node.kind == Node::Call && M->ufuncs.count(node.obj.ptr())) name = node.obj.attr("__name__");
    t.names.push_back(name);
    return true;
}

// A loaded frame of the context as the context turned it into arrays: (values, columns), when
// they are float64 over the context's dates.
bool context_arrays(py::handle mirkalo, py::handle entry, py::ssize_t ndays, py::array& values, py::dict& columns) {
    if (!zv::is_instance(entry, M->pd.attr("DataFrame"))) return false;
    py::dict d = mirkalo.attr("__dict__");
    PyObject* cache = PyDict_GetItemString(d.ptr(), "_arrays");
    if (!cache || !PyDict_Check(cache)) return false;
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(entry.ptr()));
    PyObject* hit = PyDict_GetItemWithError(cache, key.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyTuple_Check(hit) || PyTuple_GET_SIZE(hit) != 3 || PyTuple_GET_ITEM(hit, 0) != entry.ptr()) return false;
    py::handle v = PyTuple_GET_ITEM(hit, 1), c = PyTuple_GET_ITEM(hit, 2);
    if (!py::isinstance<py::array>(v) || !PyDict_Check(c.ptr())) return false;
    values = py::reinterpret_borrow<py::array>(v);
    if (!values.dtype().is(py::dtype::of<double>()) || values.ndim() != 2 || values.shape(0) != ndays ||
        values.strides(0) != static_cast<py::ssize_t>(sizeof(double)) || values.strides(1) % sizeof(double) != 0)
        return false;
    columns = py::reinterpret_borrow<py::dict>(c);
    return true;
}

// Column of each instrument in a frame's label map (-1: absent).
std::vector<int64_t> columns_of(const py::dict& columns, const py::list& ids, size_t ncols) {
    std::vector<int64_t> out(ids.size(), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
        PyObject* c = PyDict_GetItemWithError(columns.ptr(), ids[i].ptr());
        if (!c) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        const long long v = PyLong_AsLongLong(c);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v >= 0 && static_cast<size_t>(v) < ncols) out[i] = v;
    }
    return out;
}

// The context is the package's own: the walk may read its arrays instead of calling it.
bool own_context(py::handle mirkalo) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(mirkalo.ptr())) != M->Mirkalo.ptr()) return false;
    py::dict cls_dict = M->Mirkalo.attr("__dict__");
    if (PyDict_GetItemString(cls_dict.ptr(), "get_factor_value") != M->own_get_factor_value.ptr() ||
        PyDict_GetItemString(cls_dict.ptr(), "get_mask_for") != M->own_get_mask_for.ptr())
        return false;
    py::dict d = mirkalo.attr("__dict__");
    return !d.contains("get_factor_value") && !d.contains("get_mask_for");
}

// Walks instruments [first, n) natively when the tree and the context allow it; returns the
// instrument from which the Python walk must go on (n when all are done); columns from there on
// are left for that walk to write whole.
py::ssize_t native_walk(const Node& tree, long long shift, py::handle mirkalo, const py::list& ids, py::ssize_t first,
                        double* out, py::ssize_t ndays) {
    const py::ssize_t n = static_cast<py::ssize_t>(ids.size());
    if (first >= n || !own_context(mirkalo)) return first;
    NativeTree t;
    if (!translate(tree, t) || !t.nodes.back().vec) return first;

    // Every terminal's arrays, built by the context while it walked the first instrument.
    py::object context = mirkalo.attr("_context");
    std::vector<py::array> keep;
    std::vector<std::vector<int64_t>> cols;
    std::vector<size_t> cols_of_terminal;  // terminals of one frame (a field at several lags) share its map
    std::vector<std::pair<PyObject*, size_t>> mapped;  // the label map (and width) of each entry of `cols`
    std::vector<W::LeafSource> leaves;
    for (size_t k = 0; k < t.terminals.size(); ++k) {
        PyObject* entry = PyDict_Check(context.ptr()) ? PyDict_GetItemWithError(context.ptr(), t.terminals[k].ptr())
                                                      : nullptr;
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return first;
        }
        py::array values;
        py::dict columns;
        if (!context_arrays(mirkalo, entry, ndays, values, columns)) return first;
        keep.push_back(values);
        const std::pair<PyObject*, size_t> map_key{columns.ptr(), static_cast<size_t>(values.shape(1))};
        const auto seen = std::find(mapped.begin(), mapped.end(), map_key);
        cols_of_terminal.push_back(static_cast<size_t>(seen - mapped.begin()));
        if (seen == mapped.end()) {
            cols.push_back(columns_of(columns, ids, map_key.second));
            mapped.push_back(map_key);
        }
    }
    for (size_t k = 0; k < t.terminals.size(); ++k)
        leaves.push_back({static_cast<const double*>(keep[k].data()), keep[k].strides(1) / 8,
                          cols[cols_of_terminal[k]].data(), t.terminal_shift[k]});
    // Tradable days: the volume frame's positive values, as the context's own mask.
    PyObject* vol_entry = PyDict_GetItemWithError(context.ptr(), py::object(mirkalo.attr("_volume_factor")).ptr());
    if (!vol_entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return first;
    }
    py::array vol;
    py::dict vol_columns;
    if (!context_arrays(mirkalo, vol_entry, ndays, vol, vol_columns)) return first;
    const std::vector<int64_t> vol_col = columns_of(vol_columns, ids, static_cast<size_t>(vol.shape(1)));
    const double* vol_base = static_cast<const double*>(vol.data());
    const py::ssize_t vol_stride = vol.strides(1) / 8;

    // numpy's handling of each floating-point error kind, as it stands now.
    py::dict modes = M->np.attr("geterr")();
    const char* kinds[4] = {"divide", "over", "under", "invalid"};
    int mode[4];  // 0 ignore, 1 warn, 2 anything else (raise, call, print, log)
    for (int q = 0; q < 4; ++q) {
        std::string m = py::str(modes[kinds[q]]);
        mode[q] = m == "ignore" ? 0 : m == "warn" ? 1 : 2;
    }

    const size_t count = static_cast<size_t>(n - first);
    std::vector<W::Outcome> outcome(count, W::Outcome::Skipped);
    std::vector<std::vector<W::FpEvent>> events(count);
    {
        py::gil_scoped_release nogil;
        zv::kernels::parallel_rows(count, static_cast<size_t>(ndays) * t.nodes.size(), [&](size_t b, size_t e) {
            zv::kernels::ScratchLease scratch(t.nodes.size() * static_cast<size_t>(ndays));
            W::ExprWalker walker(t.nodes, leaves, scratch.data(), static_cast<size_t>(ndays));
            std::vector<int64_t> pos;
            pos.reserve(static_cast<size_t>(ndays));
            for (size_t r = b; r < e; ++r) {
                const size_t i = static_cast<size_t>(first) + r;
                pos.clear();
                if (vol_col[i] >= 0) {
                    const double* v = vol_base + vol_col[i] * vol_stride;
                    for (py::ssize_t d = 0; d < ndays; ++d)
                        if (v[d] > 0) pos.push_back(d);  // NaN is not tradable
                }
                // NaN first where the instrument has no value: the column is then hot for the walk
                double* column = out + i * ndays;
                std::fill(column, column + ndays, zv::walk::kNaN);
                outcome[r] = walker.run(i, pos.data(), pos.size(), shift, column, events[r]);
            }
        });
    }

    // The first instrument numpy would have raised on (or handled in a way other than a warning)
    // goes back to the Python walk, and every one after it.
    size_t stop = count;
    for (size_t r = 0; r < count && stop == count; ++r) {
        if (outcome[r] == W::Outcome::Anomaly) stop = r;
        for (const auto& ev : events[r])
            for (int q = 0; q < 4; ++q)
                if ((ev.flags & (1 << q)) && mode[q] == 2) stop = r;
    }
    // numpy's warnings, instrument by instrument, operation by operation.
    static const char* texts[4] = {"divide by zero", "overflow", "underflow", "invalid value"};
    for (size_t r = 0; r < stop; ++r)
        for (const auto& ev : events[r])
            for (int q = 0; q < 4; ++q)
                if ((ev.flags & (1 << q)) && mode[q] == 1) {
                    std::string msg = std::string(texts[q]) + " encountered in " +
                                      py::str(t.names[static_cast<size_t>(ev.node)]).cast<std::string>();
                    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
                }
    return first + static_cast<py::ssize_t>(stop);
}

// ---------------------------------------------------------------------------------------------
// The four walk functions

py::object exec_cross_sectional(py::object factor, py::object ids, py::object mirkalo);
py::object exec_fixed(py::object factor, py::object ids, py::object mirkalo);

// The instruments of one walk as frame labels: the columns Index every frame of the walk gets,
// and each label's first column, built once per walk instead of once per node.
struct Labels {
    py::object index;  // pandas Index of the ids
    py::dict columns;  // id -> first position
};

Labels labels_of(const py::list& ids, py::handle mirkalo) {
    // Kept in the context beside the list it was built from; the list may have changed since.
    py::object d = py::getattr(mirkalo, "__dict__", py::none());
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    if (PyDict_Check(d.ptr())) {
        PyObject* hit = PyDict_GetItemString(d.ptr(), "_walk_labels");
        if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3) {
            PyObject* was = PyTuple_GET_ITEM(hit, 0);
            bool same = PyTuple_Check(was) && PyTuple_GET_SIZE(was) == n;
            for (Py_ssize_t i = 0; same && i < n; ++i)
                same = PyTuple_GET_ITEM(was, i) == PyList_GET_ITEM(ids.ptr(), i);
            if (same)
                return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1)),
                        py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(hit, 2))};
        }
    }
    // The last call's labels when its instruments are the same: a researcher asks for one list
    // again and again, and building the Index of a few thousand ids is not free. Each walk gets
    // an Index object of its own (a frame's columns may be renamed), over the same values.
    bool same = M->last_ids && PyTuple_GET_SIZE(M->last_ids.ptr()) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) {
        const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(M->last_ids.ptr(), i), PyList_GET_ITEM(ids.ptr(), i),
                                                Py_EQ);
        if (eq < 0) throw py::error_already_set();
        same = eq == 1 && Py_TYPE(PyTuple_GET_ITEM(M->last_ids.ptr(), i)) == Py_TYPE(PyList_GET_ITEM(ids.ptr(), i));
    }
    Labels l;
    if (same) {
        l = {M->last_index.attr("view")(), M->last_columns};
    } else {
        l = {M->pd.attr("Index")(ids), zv::first_positions(ids)};
        M->last_ids = py::tuple(ids);
        M->last_index = l.index.attr("view")();  // never handed out: a rename stays in its frame
        M->last_columns = l.columns;
    }
    if (PyDict_Check(d.ptr()))
        PyDict_SetItemString(d.ptr(), "_walk_labels", py::make_tuple(py::tuple(ids), l.index, l.columns).ptr());
    return l;
}

py::object frame_of(const py::array& values, py::handle mirkalo, const Labels& labels) {
    return M->pd.attr("DataFrame")(values, py::arg("index") = mirkalo.attr("index"),
                                   py::arg("columns") = labels.index, py::arg("copy") = false);
}

// A result the engine built itself, stored in the package's own context with its arrays: the
// context would otherwise rebuild them from the frame when the walk first reads it.
void store_built(py::handle mirkalo, py::handle node, const py::object& frame, const py::array& values,
                 const Labels& labels) {
    mirkalo.attr("update")(node, frame);
    if (values.shape(0) == 0 || values.shape(1) == 0) return;  // the context reports those unavailable
    py::dict d = mirkalo.attr("__dict__");
    if (!d.contains("_arrays")) d["_arrays"] = py::dict();
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr()));
    d["_arrays"][key] = py::make_tuple(frame, values, labels.columns);
}

// Walks `factor` (not cross-sectional) for every instrument: a dates-by-instruments array,
// each instrument's dates contiguous, NaN where the instrument is not walked.
py::array walk_matrix(py::object factor, const py::list& id_list, py::object mirkalo);

// A cross-sectional node the engine computes itself, without frames: the built-in rank, scale,
// demean, zscore or industry_neutralize of cross_sectional on a child that is walked or computed
// the same way.
struct CsPlan {
    Module::RowFn fn = Module::RowFn::Rank;
    zv::kernels::RankMethod method = zv::kernels::RankMethod::Average;
    bool ascending = true;
    double to = 1.0;
    py::object source;  // industry_neutralize's classification, handed to the data client as given
    py::object child;
    std::unique_ptr<CsPlan> inner;  // set when the child is itself such a node
};

// Whether `x` is an exact int or float (the only `to` taken: its conversion cannot run code).
bool plain_number(py::handle x) { return PyFloat_CheckExact(x.ptr()) || PyLong_CheckExact(x.ptr()); }

// Whether `mask` is a boolean frame on exactly the walk's dates and instruments (its `where`
// then masks cell by cell); the cells are kept in the context for the walk's other nodes.
bool universe_cells(py::handle mirkalo, py::handle mask, const Labels& labels, py::array& cells) {
    py::dict d = mirkalo.attr("__dict__");
    PyObject* hit = PyDict_GetItemString(d.ptr(), "_universe_cells");
    if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3 && PyTuple_GET_ITEM(hit, 0) == mask.ptr() &&
        PyTuple_GET_ITEM(hit, 1) == labels.index.ptr()) {
        if (PyTuple_GET_ITEM(hit, 2) == Py_None) return false;
        cells = py::reinterpret_borrow<py::array>(PyTuple_GET_ITEM(hit, 2));
        return true;
    }
    bool ok = zv::is_instance(mask, M->pd.attr("DataFrame")) &&
              zv::truthy(mask.attr("index").attr("equals")(mirkalo.attr("index"))) &&
              zv::truthy(mask.attr("columns").attr("equals")(labels.index));
    if (ok)
        for (py::handle dtype : py::list(mask.attr("dtypes").attr("tolist")()))
            ok = ok && dtype.is(M->np.attr("dtype")("bool"));
    py::object stored = py::none();
    if (ok) {
        cells = M->np.attr("asfortranarray")(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
        stored = cells;
    }
    d["_universe_cells"] = py::make_tuple(mask, labels.index, stored);
    return ok;
}

// The plan of `factor` when the engine may compute it itself: the node is exactly the package's
// unary node, its function one of the built-ins (checked now: a node holds whatever function it
// was made with), with the options their native paths cover, over the package's own context.
std::unique_ptr<CsPlan> cs_plan(py::handle factor, py::handle mirkalo, const Labels& labels) {
    namespace K = zv::kernels;
    if (reinterpret_cast<PyObject*>(Py_TYPE(factor.ptr())) != M->Unary.ptr()) return nullptr;
    py::dict cls_dict = M->Unary.attr("__dict__");
    if (PyDict_GetItemString(cls_dict.ptr(), "execute") != M->unary_execute.ptr() ||
        PyDict_GetItemString(cls_dict.ptr(), "sub_factors") != M->unary_sub_factors.ptr())
        return nullptr;
    py::object d = py::getattr(factor, "__dict__", py::none());
    if (!PyDict_Check(d.ptr()) || PyDict_GetItemString(d.ptr(), "execute")) return nullptr;
    PyObject* func = PyDict_GetItemString(d.ptr(), "_func");
    PyObject* child = PyDict_GetItemString(d.ptr(), "_factor");
    PyObject* args = PyDict_GetItemString(d.ptr(), "_args");
    PyObject* kwargs = PyDict_GetItemString(d.ptr(), "_kwargs");
    if (!func || !child || !args || !kwargs || !PyTuple_CheckExact(args) || !PyDict_CheckExact(kwargs)) return nullptr;
    auto it = M->row_fns.find(func);
    if (it == M->row_fns.end()) return nullptr;
    auto plan = std::make_unique<CsPlan>();
    plan->fn = it->second;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    switch (plan->fn) {
        case Module::RowFn::Rank: {  // the options the frame function ranks natively
            if (nargs) return nullptr;
            for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
                if (!PyUnicode_CheckExact(item.first.ptr())) return nullptr;
                const std::string key = py::str(item.first);
                if (key == "method") {
                    if (!PyUnicode_CheckExact(item.second.ptr())) return nullptr;
                    const std::string m = py::str(item.second);
                    if (!K::rank_method_named(m, plan->method)) return nullptr;
                } else if (key == "ascending" && PyBool_Check(item.second.ptr())) {
                    plan->ascending = item.second.ptr() == Py_True;
                } else {
                    return nullptr;
                }
            }
            break;
        }
        case Module::RowFn::Scale: {
            const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
            PyObject* to = nullptr;
            if (nargs == 1 && nkw == 0) to = PyTuple_GET_ITEM(args, 0);
            else if (nargs == 0 && nkw == 1) to = PyDict_GetItemString(kwargs, "to");
            else if (nargs == 0 && nkw == 0) to = nullptr;
            else return nullptr;
            if (nkw == 1 && !to) return nullptr;
            if (to) {
                if (!plain_number(to)) return nullptr;
                plan->to = PyFloat_AsDouble(to);
                if (plan->to == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();  // too large an int: the frame function raises it
                    return nullptr;
                }
            }
            break;
        }
        case Module::RowFn::IndustryNeutralize: {
            const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
            if (nargs == 1 && nkw == 0) plan->source = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
            else if (nargs == 0 && nkw == 1) plan->source = py::reinterpret_borrow<py::object>(
                                                 PyDict_GetItemString(kwargs, "source"));
            else if (nargs == 0 && nkw == 0) plan->source = py::str(zv::kDefaultIndustrySource);
            if (!plan->source) return nullptr;
            // without dates the frame function fails on the frame's last date: it says so itself
            if (mirkalo.attr("ndays").cast<py::ssize_t>() <= 0) return nullptr;
            break;
        }
        default:
            if (nargs || PyDict_GET_SIZE(kwargs)) return nullptr;
    }
    // a universe mask the walk cannot apply cell by cell is left to pandas' alignment
    py::object mask = py::getattr(mirkalo, "universe_mask", py::reinterpret_borrow<py::object>(M->pd));
    if (mask.is(M->pd)) return nullptr;
    py::array cells;
    if (!mask.is_none() && !universe_cells(mirkalo, mask, labels, cells)) return nullptr;
    plan->child = py::reinterpret_borrow<py::object>(child);
    if (zv::is_instance(child, M->CrossSectionalFactor)) {
        plan->inner = cs_plan(child, mirkalo, labels);
        if (!plan->inner) return nullptr;
    }
    return plan;
}

// Industry groups read from the store (not asked of a client) are kept in the context for the
// walk's other industry nodes of the same source: the same instruments on the same last date.
bool kept_groups(py::handle mirkalo, py::handle source, const Labels& labels, zv::IndustryGroups& g) {
    if (!PyUnicode_CheckExact(source.ptr())) return false;
    py::dict d = mirkalo.attr("__dict__");
    PyObject* kept = PyDict_GetItemString(d.ptr(), "_industry_groups");
    if (!kept || !PyDict_Check(kept)) return false;
    PyObject* hit = PyDict_GetItemWithError(kept, source.ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyTuple_Check(hit) || PyTuple_GET_SIZE(hit) != 3 || PyTuple_GET_ITEM(hit, 0) != labels.index.ptr())
        return false;
    py::bytes ids = py::reinterpret_borrow<py::bytes>(PyTuple_GET_ITEM(hit, 1));
    const std::string raw = ids;
    g.ids.resize(raw.size() / sizeof(int32_t));
    std::memcpy(g.ids.data(), raw.data(), g.ids.size() * sizeof(int32_t));
    g.count = py::reinterpret_borrow<py::int_>(PyTuple_GET_ITEM(hit, 2)).cast<size_t>();
    return true;
}

void keep_groups(py::handle mirkalo, py::handle source, const Labels& labels, const zv::IndustryGroups& g) {
    if (!PyUnicode_CheckExact(source.ptr())) return;
    py::dict d = mirkalo.attr("__dict__");
    if (!d.contains("_industry_groups")) d["_industry_groups"] = py::dict();
    py::dict kept = d["_industry_groups"];
    kept[source] = py::make_tuple(labels.index,
                                  py::bytes(reinterpret_cast<const char*>(g.ids.data()), g.ids.size() * sizeof(int32_t)),
                                  py::int_(g.count));
}

// The plan's values: the child's, masked by the universe, then the row function on every date,
// with the kernels the frame functions use (so the same bits).
py::array cs_matrix(const CsPlan& plan, const py::list& ids, py::object mirkalo, const Labels& labels) {
    namespace K = zv::kernels;
    py::array x = plan.inner ? cs_matrix(*plan.inner, ids, mirkalo, labels) : walk_matrix(plan.child, ids, mirkalo);
    const size_t rows = static_cast<size_t>(x.shape(0)), cols = static_cast<size_t>(x.shape(1));
    py::array_t<double, py::array::f_style> out({x.shape(0), x.shape(1)});
    double* o = out.mutable_data();
    const double* src = static_cast<const double*>(x.data());
    py::object mask = mirkalo.attr("universe_mask");
    std::vector<double> masked;
    if (!mask.is_none()) {
        py::array cells;
        if (universe_cells(mirkalo, mask, labels, cells)) {
            const bool* keep = static_cast<const bool*>(cells.data());
            masked.assign(src, src + rows * cols);
            for (size_t k = 0; k < rows * cols; ++k)
                if (!keep[k]) masked[k] = zv::walk::kNaN;
        } else {  // a mask put in place while walking the child: pandas aligns it
            py::object where = frame_of(x, mirkalo, labels).attr("where")(mask);
            py::array_t<double, py::array::f_style | py::array::forcecast> a =
                M->np.attr("asfortranarray")(where.attr("to_numpy")(py::arg("dtype") = "float64"));
            masked.assign(a.data(), a.data() + rows * cols);
        }
        src = masked.data();
    }
    const auto rs = std::ptrdiff_t(1), cs = static_cast<std::ptrdiff_t>(rows);
    if (plan.fn == Module::RowFn::IndustryNeutralize) {
        // the frame function's request: the instruments (its columns, in a list of its own), on
        // the last date
        py::object date = mirkalo.attr("index")[py::int_(-1)];
        zv::IndustryGroups groups;
        if (!kept_groups(mirkalo, plan.source, labels, groups)) {
            bool from_store = false;
            groups = zv::industry_groups(M->pd, ids, date, plan.source, &from_store);
            if (from_store) keep_groups(mirkalo, plan.source, labels, groups);
        }
        zv::industry_demean(src, rows, cols, rs, cs, groups, o);
        return out;
    }
    const CsPlan p{plan.fn, plan.method, plan.ascending, plan.to, py::object(), py::object(), nullptr};
    py::gil_scoped_release nogil;
    switch (p.fn) {
        case Module::RowFn::Rank:
            K::map_row_tiles<double>(src, rows, cols, rs, cs, o, [&p] {
                return [m = p.method, asc = p.ascending, scratch = K::RankScratch()](const double* r, double* w,
                                                                                    size_t n) mutable {
                    K::rank_row(r, n, m, asc, true, w, scratch);
                };
            });
            break;
        case Module::RowFn::Scale:
            K::map_row_tiles<double>(src, rows, cols, rs, cs, o, [&p] {
                return [to = p.to](const double* r, double* w, size_t n) { K::scale_row(r, n, to, w); };
            });
            break;
        case Module::RowFn::Demean:
            K::map_row_tiles<double>(src, rows, cols, rs, cs, o,
                                     [] { return [](const double* r, double* w, size_t n) { K::demean_row(r, n, w); }; });
            break;
        case Module::RowFn::Zscore:
            K::map_row_tiles<double>(src, rows, cols, rs, cs, o,
                                     [] { return [](const double* r, double* w, size_t n) { K::zscore_row(r, n, w); }; });
            break;
        case Module::RowFn::IndustryNeutralize: break;  // above, with the GIL for its client
    }
    return out;
}

// Cross-sectional and fixed nodes among `dependencies` are computed once, before any
// instrument, and stored in the context, from where the walk reads them like leaves.
void pre_evaluate(py::object dependencies, py::object ids, py::object mirkalo) {
    py::set distinct(dependencies);
    for (py::handle node : distinct) {
        py::object n = py::reinterpret_borrow<py::object>(node);
        if (zv::is_instance(node, M->CrossSectionalFactor)) {
            if (own_context(mirkalo)) {
                py::list id_list(ids);
                const Labels labels = labels_of(id_list, mirkalo);
                if (auto plan = cs_plan(n, mirkalo, labels)) {
                    py::array values = cs_matrix(*plan, id_list, mirkalo, labels);
                    store_built(mirkalo, n, frame_of(values, mirkalo, labels), values, labels);
                    continue;
                }
            }
            mirkalo.attr("update")(n, exec_cross_sectional(n, ids, mirkalo));
        } else if (zv::is_instance(node, M->FixedFactor)) {
            mirkalo.attr("update")(n, exec_fixed(n, ids, mirkalo));
        }
    }
}

// A node's shift as a count of days. One beyond any history (a user node's, or a huge window's)
// is held at a bound that is still longer than every history, so the arithmetic cannot overflow.
constexpr long long kMaxShift = 1LL << 40;

long long shift_of(py::handle node) {
    py::object shift = node.attr("shift");
    if (!PyIndex_Check(shift.ptr()))
        zv::raise(PyExc_TypeError, zv::format("{!r}: shift should be an int, got {!r}", node, shift));
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(shift.ptr()));
    if (!v) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || n > kMaxShift) return kMaxShift;
    if (overflow < 0 || n < -kMaxShift) return -kMaxShift;
    return n;
}

py::array walk_matrix(py::object factor, const py::list& id_list, py::object mirkalo) {
    pre_evaluate(factor.attr("dependencies"), id_list, mirkalo);

    const py::ssize_t ndays = mirkalo.attr("ndays").cast<py::ssize_t>();
    const py::ssize_t n = static_cast<py::ssize_t>(id_list.size());
    // Every column is set to NaN just before it is walked (here or in the native walk), not in
    // a pass of its own: one pass over the result instead of two.
    py::array_t<double, py::array::f_style> result({ndays, n});
    double* out = result.mutable_data();
    const Node tree = compile(factor.attr("expr"));
    const long long shift = shift_of(factor);
    py::object get_value = mirkalo.attr("get_factor_value");
    std::vector<int64_t> pos;
    auto fill = [&](py::ssize_t i) {
        double* column = out + i * ndays;
        std::fill(column, column + ndays, zv::walk::kNaN);
        return fill_column(tree, shift, id_list[i], mirkalo, get_value, column, ndays, pos);
    };
    // The first walked instrument goes through Python: it loads what the tree reads and raises
    // whatever the context would raise. The rest may then be walked natively.
    py::ssize_t i = 0;
    bool walked = false;
    for (; i < n && !walked; ++i) walked = fill(i);
    if (walked) {
        const bool own = own_context(mirkalo);  // another context class is always walked in Python
        i = native_walk(tree, shift, mirkalo, id_list, i, out, ndays);
        if (own) ++(i == n ? M->native_walks : M->fallback_walks);
    }
    for (; i < n; ++i) fill(i);
    return result;
}

py::object exec_factor(py::object factor, py::object ids, py::object mirkalo) {
    if (zv::is_instance(factor, M->CrossSectionalFactor)) return exec_cross_sectional(factor, ids, mirkalo);
    py::list id_list(ids);
    py::array values = walk_matrix(factor, id_list, mirkalo);
    if (!own_context(mirkalo))
        return M->pd.attr("DataFrame")(values, py::arg("index") = mirkalo.attr("index"), py::arg("columns") = id_list,
                                       py::arg("copy") = false);
    return frame_of(values, mirkalo, labels_of(id_list, mirkalo));
}

py::object exec_cross_sectional(py::object factor, py::object ids, py::object mirkalo) {
    if (own_context(mirkalo)) {
        py::list id_list(ids);
        const Labels labels = labels_of(id_list, mirkalo);
        if (auto plan = cs_plan(factor, mirkalo, labels))
            return frame_of(cs_matrix(*plan, id_list, mirkalo, labels), mirkalo, labels);
    }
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
    const long long shift = shift_of(inner);
    std::vector<int64_t> pos;
    fill_column(tree, shift, ob, mirkalo, mirkalo.attr("get_factor_value"), out, ndays, pos);
    return seq;
}

// ---------------------------------------------------------------------------------------------
// Entry

py::object ensure_end_date(py::object end_date) {
    py::object korvane = M->g("korvane");
    py::object Timestamp = M->pd.attr("Timestamp");
    py::object get_latest = korvane.attr("get_latest_trading_date");
    py::object latest = Timestamp(get_latest());
    if (end_date < latest) return end_date;
    // Is the latest day's volume published? Ask for one stock of that day. While the functions
    // asked are the store's own, the store keeps the answer (it is read-only once open).
    py::object listed = korvane.attr("all_instruments"), price = korvane.attr("get_price");
    py::object published = py::none();
    if (PyObject* api = PyDict_GetItemString(PyImport_GetModuleDict(), "korvane.api")) {
        py::object kept = py::getattr(api, "_latest_volume_published", py::none());
        if (!kept.is_none()) published = kept(latest, get_latest, listed, price);
    }
    if (published.is_none()) {
        py::object probe = listed("CS", py::arg("date") = latest)["order_book_id"];
        probe = probe.attr("iloc")[py::int_(0)];
        published = py::bool_(!price(probe, latest, latest, py::arg("fields") = "volume").is_none());
    }
    if (!published.cast<bool>()) {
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
    if (r.size() > 80) r.replace(77, std::string::npos, "...");
    return r;
}

std::string type_name(py::handle x) { return py::type::handle_of(x).attr("__name__").cast<std::string>(); }

void check_factor(py::handle factor) {
    if (!zv::is_instance(factor, M->AbstractFactor))
        zv::raise(M->NotAFactor, "factor: expected a factor expression such as Factor('close'), got " +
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
    if (n == 0)
        zv::raise(M->ArgumentWithoutData, "order_book_ids: expected at least one order_book_id, got " + shown(ids));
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
    if (d.is_none()) zv::raise(M->NotADate, name + ": a date is required, got None");
    if (PyBool_Check(d.ptr()) || zv::is_instance(d, M->np_bool))
        zv::raise(M->NotADate, name + ": expected a date, got " + shown(d));
    py::object ts;
    if (zv::is_instance(d, M->Integral)) {
        const std::string digits = py::str(py::int_(py::reinterpret_borrow<py::object>(d))).cast<std::string>();
        if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
            zv::raise(M->NotADate, name + ": an integer date is YYYYMMDD, got " + shown(d));
        try {
            ts = Timestamp(digits);
        } catch (py::error_already_set&) {
            zv::raise(M->NotADate, name + ": " + shown(d) + " is not a date (YYYYMMDD)");
        }
    } else if (zv::is_instance(d, M->Real)) {
        zv::raise(M->NotADate, name + ": expected a date such as '20200102', got the number " + shown(d));
    } else {
        try {
            ts = Timestamp(d);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
            zv::raise(M->NotADate, name + ": cannot read " + shown(d) + " as a date");
        }
    }
    if (ts.is(M->pd.attr("NaT"))) zv::raise(M->NotADate, name + ": not a date: " + shown(d));
    return ts;
}

std::string date_text(py::handle ts) {
    const bool midnight = zv::truthy(ts.attr("normalize")().attr("__eq__")(ts));
    return py::str(midnight ? ts.attr("date")() : py::reinterpret_borrow<py::object>(ts)).cast<std::string>();
}

// Ids the store does not know: a warning naming them, or an error when the store knows none of
// the requested ones (`what` names the argument; the fixed nodes' ids only ever warn).
// Asked only of korvane itself; a client put in its place answers for its own ids.
void check_known(py::handle korvane, py::handle ids, const std::string& what = "order_book_ids",
                 bool refuse_all = true) {
    if (!korvane.is(M->korvane) || PyList_GET_SIZE(ids.ptr()) == 0) return;
    // korvane itself has its `api` loaded; a stand-in module imported under its name has not
    PyObject* api = PyDict_GetItemString(PyImport_GetModuleDict(), "korvane.api");
    if (!api || py::getattr(korvane, "api", py::none()).ptr() != api) return;
    py::list unknown = py::reinterpret_borrow<py::object>(api).attr("unknown_order_book_ids")(ids);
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

// A leaf's field name: a string (a number would reach the store as a name), and not empty.
void check_leaf_name(py::handle leaf, py::handle end) {
    py::object name = leaf.attr("name");
    if (!PyUnicode_Check(name.ptr()))
        zv::raise(PyExc_TypeError, zv::format("factor: the leaf {!r} has the field name {!r} of type {}; field names "
                                              "are strings such as 'close'", leaf, name, type_name(name)));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0)
        zv::raise(M->ArgumentWithoutData, zv::format("factor {}@{} not available: the leaf {!r} has an empty field name",
                                                     name, date_text(end), leaf));
}

py::object execute_factor(Args& a) {
    py::object factor = a[0], ids = a[1], start_date = a[2], end_date = a[3], universe = a[4], mirkalo_class = a[5];
    py::object korvane = M->g("korvane");

    check_factor(factor);
    ids = id_list(ids);
    py::object start = read_date("start_date", start_date);
    py::object end = read_date("end_date", end_date);
    if (zv::truthy(start.attr("__gt__")(end)))
        zv::raise(M->ArgumentWithoutData,
                  "start_date " + date_text(start) + " is after end_date " + date_text(end));
    check_known(korvane, ids);
    if (!universe.is_none() && !PyUnicode_Check(universe.ptr()))
        zv::raise(PyExc_TypeError, "universe: expected the order_book_id of an index such as '000300.XSHG', None or "
                                   "'all', got " + type_name(universe) + " " + shown(universe));

    // A lone non-pricing leaf: one factor request, its values by instrument.
    if (zv::is_instance(factor, M->g("_Factor")) &&
        !PySequence_Contains(M->g("PRICING_FACTORS").ptr(), factor.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        check_leaf_name(factor, end);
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

    zv::runtime::expect_work();  // the context's set-up takes a few milliseconds before the first job
    py::object leaves = M->g("get_leaves")(factor);
    for (py::handle leaf : leaves)
        if (zv::is_instance(leaf, M->g("_Factor"))) check_leaf_name(leaf, end);

    // Warm-up: `shift` more trading days, and 126 more for a recursive average.
    py::object load_start = start;
    const long long shift = shift_of(factor);
    if (shift > 0) {
        long long offset = -shift;
        if (zv::truthy(M->g("use_gluvet")(factor))) offset -= kRecursiveWarmUp;
        load_start = korvane.attr("trading_date_offset")(start, offset);
    }
    end = M->g("ensure_end_date")(end);
    // A span that starts after the store's last session holds no date to compute.
    py::object last = M->pd.attr("Timestamp")(end);
    if (zv::truthy(start.attr("__gt__")(last)))
        zv::raise(M->ArgumentWithoutData,
                  "start_date " + date_text(start) + " is after the latest trading date " + date_text(last));
    if (mirkalo_class.is_none()) mirkalo_class = M->g("ThreadingMirkalo");
    py::object fixed_ids = M->g("get_fixed_order_book_ids")(factor, ids);
    if (PyList_Check(fixed_ids.ptr())) check_known(korvane, fixed_ids, "FIX order_book_id", false);
    py::object all_ids = ids + fixed_ids;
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
    M->NotAFactor = zv::import_from("zelvanto.exception", "NotAFactor");
    M->NotADate = zv::import_from("zelvanto.exception", "NotADate");
    M->ArgumentWithoutData = zv::import_from("zelvanto.exception", "ArgumentWithoutData");
    {
        // The objects the native walk stands in for, from the walk's one declaration of them.
        for (const W::OpDecl& d : W::kOps) {
            py::object home;
            try {
                home = zv::import(d.module);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ImportError)) throw;  // not built: its trees cannot occur
                continue;
            }
            py::object f = home.attr(d.name);
            if (d.kind == W::Kind::Loop1 || d.kind == W::Kind::Loop2) {
                W::LoopFn fn;
                void* data;
                if (!float64_loop(f, fn, data)) continue;  // stays with the Python walk
                M->loops[f.ptr()] = {fn, data};
            }
            M->ufuncs[f.release().ptr()] = d.op;  // kept alive with the table
        }
        py::object interface = zv::import("zelvanto.interface");
        M->drop_code = interface.attr("_drop_first")(1).attr("__code__");
        M->Mirkalo = m.attr("ThreadingMirkalo");
        py::dict cls_dict = M->Mirkalo.attr("__dict__");
        M->own_get_factor_value = cls_dict["get_factor_value"];
        M->own_get_mask_for = cls_dict["get_mask_for"];
        py::object cs = zv::import("zelvanto.cross_sectional");
        for (auto [name, fn] : std::initializer_list<std::pair<const char*, Module::RowFn>>{
                 {"rank", Module::RowFn::Rank}, {"scale", Module::RowFn::Scale},
                 {"demean", Module::RowFn::Demean}, {"zscore", Module::RowFn::Zscore},
                 {"industry_neutralize", Module::RowFn::IndustryNeutralize}})
            M->row_fns[py::object(cs.attr(name)).release().ptr()] = fn;
        M->Unary = cs.attr("UnaryCrossSectionalFactor");
        py::dict unary_dict = M->Unary.attr("__dict__");
        M->unary_execute = unary_dict["execute"];
        M->unary_sub_factors = unary_dict["sub_factors"];
    }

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
    zv::make_function(m, {"_walk_counts", {},
        [](Args&) { return py::make_tuple(M->native_walks, M->fallback_walks); }});
    zv::make_function(m, {"_exec_cross_sectional", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_cross_sectional(a[0], a[1], a[2]); }});
    zv::make_function(m, {"_exec_fixed", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_fixed(a[0], a[1], a[2]); }});
}
