// zelvanto.engine_v2.narveth: the native walk (kernels/expr_walk.hpp) of the instruments after the first,
// with numpy's own loops and warnings.
#include "narveth.hpp"

#include <cstdio>

namespace zv::narveth {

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
    std::vector<int> nan_intended;  // nodes whose invalid value (0/0) is their answer: not warned of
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

// numpy's ufunc head is read in place (UfuncHead): trusted only on the numpy versions it was
// checked against, and only while np.add read through it looks like np.add. Otherwise the
// functions needing numpy's own loops stay with the Python walk.
bool ufunc_layout_holds(py::handle np) {
    py::object version = py::getattr(np, "__version__", py::none());
    if (!PyUnicode_Check(version.ptr())) return false;
    int major = 0, minor = 0;
    if (std::sscanf(version.cast<std::string>().c_str(), "%d.%d", &major, &minor) != 2) return false;
    if (major < 1 || (major == 1 && minor < 20) || major > 2) return false;
    py::object add = np.attr("add");
    if (!py::isinstance(add, np.attr("ufunc"))) return false;
    const auto* u = reinterpret_cast<const UfuncHead*>(add.ptr());
    return u->nin == 2 && u->nout == 1 && u->nargs == 3 && u->ntypes > 0 &&
           u->ntypes == static_cast<int>(py::len(add.attr("types"))) && u->name && std::strcmp(u->name, "add") == 0;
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
            // the mark is carried for arithmetic only; any other marked call walks in Python
            if (node.nan_intended && (it == M->ufuncs.end() || W::kind_of(it->second) != W::Kind::Arith))
                return false;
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
    if (node.kind == Node::Call && node.nan_intended) t.nan_intended.push_back(static_cast<int>(t.nodes.size()));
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
    PyObject* cache = PyDict_GetItemString(d.ptr(), keys::kArrays);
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

// The context is the package's own: the walk may read its arrays instead of calling it. A
// subclass is another context, whatever it overrides.
bool own_context(py::handle mirkalo) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(mirkalo.ptr())) != M->Mirkalo.ptr()) return false;
    return zv::guards::holds(guarded, kOwnContext, mirkalo);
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
    py::object context = mirkalo.attr(keys::kContext);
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
    PyObject* vol_entry = PyDict_GetItemWithError(context.ptr(), py::object(mirkalo.attr(keys::kVolumeFactor)).ptr());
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
        zv::nogil nogil;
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
    // An invalid value (kind 3) of a node whose 0/0 is its answer is ignored, as its errstate says.
    auto raised = [&](const W::FpEvent& ev, int q) {
        if (!(ev.flags & (1 << q))) return false;
        return !(q == 3 && std::find(t.nan_intended.begin(), t.nan_intended.end(), ev.node) != t.nan_intended.end());
    };
    size_t stop = count;
    for (size_t r = 0; r < count && stop == count; ++r) {
        if (outcome[r] == W::Outcome::Anomaly) stop = r;
        for (const auto& ev : events[r])
            for (int q = 0; q < 4; ++q)
                if (raised(ev, q) && mode[q] == 2) stop = r;
    }
    // numpy's warnings, instrument by instrument, operation by operation.
    static const char* texts[4] = {"divide by zero", "overflow", "underflow", "invalid value"};
    for (size_t r = 0; r < stop; ++r)
        for (const auto& ev : events[r])
            for (int q = 0; q < 4; ++q)
                if (raised(ev, q) && mode[q] == 1) {
                    std::string msg = std::string(texts[q]) + " encountered in " +
                                      py::str(t.names[static_cast<size_t>(ev.node)]).cast<std::string>();
                    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
                }
    return first + static_cast<py::ssize_t>(stop);
}

// The object an operation of the walk stands in for, as its defining module holds it: ours as
// their modules kept them (bind/guards.hpp), numpy's from the numpy module that defines it, not
// the public name a stand-in may have been bound to before this module loaded. None when it
// cannot be found (a module not built, a library internal moved): its trees walk in Python.
py::object own_op(const W::OpDecl& d) {
    const std::string module = d.module;
    const bool ours = module.rfind("zelvanto.", 0) == 0;
    const char* home = module != "numpy" ? d.module : d.op == W::Op::Where ? "numpy._core.multiarray" : "numpy._core.umath";
    py::object defining;
    try {
        defining = zv::import(home);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    return ours ? zv::guards::own(d.module, d.name) : py::getattr(defining, d.name, py::none());
}

void load_native_ops(py::module_) {
    // Functions whose float64 results depend on the math library need numpy's own loops, read
    // through its ufunc head: only while that layout is the one checked.
    M->numpy_loops = ufunc_layout_holds(M->np);
    // The objects the native walk stands in for, from the walk's one declaration of them.
    for (const W::OpDecl& d : W::kOps) {
        py::object f = own_op(d);
        if (f.is_none()) continue;
        if (d.kind == W::Kind::Loop1 || d.kind == W::Kind::Loop2) {
            if (!M->numpy_loops) continue;  // stays with the Python walk
            W::LoopFn fn;
            void* data;
            if (!float64_loop(f, fn, data)) continue;
            M->loops[f.ptr()] = {fn, data};
        }
        M->ufuncs[f.release().ptr()] = d.op;  // kept alive with the table
    }
    py::object interface = zv::import("zelvanto.interface");
    M->drop_code = interface.attr("_drop_first")(1).attr("__code__");
}

}  // namespace zv::narveth
