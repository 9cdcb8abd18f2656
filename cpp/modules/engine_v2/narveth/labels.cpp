// zelvanto.engine_v2.narveth: the walk's labels and the caches it keeps in the context.
#include "narveth.hpp"

namespace zv::narveth {

Labels labels_of(const py::list& ids, py::handle mirkalo) {
    // Kept in the context beside the list it was built from; the list may have changed since.
    py::object d = py::getattr(mirkalo, "__dict__", py::none());
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    if (PyDict_Check(d.ptr())) {
        PyObject* hit = PyDict_GetItemString(d.ptr(), keys::kWalkLabels);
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
    // an Index object of its own (a frame's columns may be renamed), over the same values. The
    // record is one tuple, replaced whole and read through a reference of our own: walks run in
    // several threads at once, and building an Index runs Python code, which lets another in.
    const py::object last = M->last_labels;
    PyObject* was = last ? PyTuple_GET_ITEM(last.ptr(), 0) : nullptr;
    bool same = was && PyTuple_GET_SIZE(was) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) {
        const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(was, i), PyList_GET_ITEM(ids.ptr(), i), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        same = eq == 1 && Py_TYPE(PyTuple_GET_ITEM(was, i)) == Py_TYPE(PyList_GET_ITEM(ids.ptr(), i));
    }
    Labels l;
    if (same) {
        l = {py::handle(PyTuple_GET_ITEM(last.ptr(), 1)).attr("view")(),
             py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(last.ptr(), 2))};
    } else {
        l = {M->pd.attr("Index")(ids), zv::first_positions(ids)};
        // the kept Index is never handed out: a rename stays in its frame
        M->last_labels = py::make_tuple(py::tuple(ids), l.index.attr("view")(), l.columns);
    }
    if (PyDict_Check(d.ptr()))
        PyDict_SetItemString(d.ptr(), keys::kWalkLabels, py::make_tuple(py::tuple(ids), l.index, l.columns).ptr());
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
    if (!d.contains(keys::kArrays)) d[keys::kArrays] = py::dict();
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr()));
    d[keys::kArrays][key] = py::make_tuple(frame, values, labels.columns);
}

// Whether `mask` is a boolean frame on exactly the walk's dates and instruments (its `where`
// then masks cell by cell); the cells are kept in the context for the walk's other nodes.
bool universe_cells(py::handle mirkalo, py::handle mask, const Labels& labels, py::array& cells) {
    py::dict d = mirkalo.attr("__dict__");
    PyObject* hit = PyDict_GetItemString(d.ptr(), keys::kUniverseCells);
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
    d[keys::kUniverseCells] = py::make_tuple(mask, labels.index, stored);
    return ok;
}

// Industry groups read from the store (not asked of a client) are kept in the context for the
// walk's other industry nodes of the same source: the same instruments on the same last date.
bool kept_groups(py::handle mirkalo, py::handle source, const Labels& labels, zv::IndustryGroups& g) {
    if (!PyUnicode_CheckExact(source.ptr())) return false;
    py::dict d = mirkalo.attr("__dict__");
    PyObject* kept = PyDict_GetItemString(d.ptr(), keys::kIndustryGroups);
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
    if (!d.contains(keys::kIndustryGroups)) d[keys::kIndustryGroups] = py::dict();
    py::dict kept = d[keys::kIndustryGroups];
    kept[source] = py::make_tuple(labels.index,
                                  py::bytes(reinterpret_cast<const char*>(g.ids.data()), g.ids.size() * sizeof(int32_t)),
                                  py::int_(g.count));
}

}  // namespace zv::narveth
