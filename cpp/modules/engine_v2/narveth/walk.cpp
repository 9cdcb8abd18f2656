// zelvanto.engine_v2.narveth: the four walk functions.
#include "narveth.hpp"

namespace zv::narveth {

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

}  // namespace zv::narveth
