// zelvanto.engine_v2.narveth: cross-sectional plans computed natively.
#include "narveth.hpp"

namespace zv::narveth {

// Whether `x` is an exact int or float (the only `to` taken: its conversion cannot run code).
bool plain_number(py::handle x) { return PyFloat_CheckExact(x.ptr()) || PyLong_CheckExact(x.ptr()); }

// The plan of `factor` when the engine may compute it itself: the node is exactly the package's
// unary node, its function one of the built-ins (checked now: a node holds whatever function it
// was made with), with the options their native paths cover, over the package's own context.
std::unique_ptr<CsPlan> cs_plan(py::handle factor, py::handle mirkalo, const Labels& labels) {
    namespace K = zv::kernels;
    if (reinterpret_cast<PyObject*>(Py_TYPE(factor.ptr())) != M->Unary.ptr()) return nullptr;
    if (!zv::guards::holds(guarded, kCsPlan)) return nullptr;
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
    zv::nogil nogil;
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

}  // namespace zv::narveth
