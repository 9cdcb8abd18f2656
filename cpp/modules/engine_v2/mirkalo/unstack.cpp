// zelvanto.engine_v2.mirkalo: a long table indexed by ("order_book_id", date) as a dates-by-instruments frame.
#include "mirkalo.hpp"

namespace zv::mirkalo {

// Call `f` with the typed data pointer of an integer code array (pandas picks the narrowest type).
template <typename F>
void with_codes(const py::array& a, F&& f) {
    switch (a.itemsize()) {
        case 1: return f(static_cast<const int8_t*>(a.data()));
        case 2: return f(static_cast<const int16_t*>(a.data()));
        case 4: return f(static_cast<const int32_t*>(a.data()));
        default: return f(static_cast<const int64_t*>(a.data()));
    }
}


// A one-dimensional contiguous array of signed integer codes, kept in its own width when it has one.
py::array code_array(py::handle codes) {
    py::array a = M->np.attr("ascontiguousarray")(codes);
    if (a.dtype().kind() != 'i' || a.ndim() != 1) a = M->np.attr("ascontiguousarray")(codes, py::arg("dtype") = "int64");
    return a;
}

// With a `target` index the rows are exactly those dates; otherwise the dates the table holds.
Layout layout_of(py::object table, py::object target) {
    Layout lay;
    py::object index = table.attr("index");
    if (!zv::is_instance(index, M->MultiIndex) || index.attr("nlevels").cast<int>() != 2) return lay;
    py::list names = index.attr("names");
    int id_level = -1, n_id = 0;
    for (int i = 0; i < 2; ++i) {
        if (py::str("order_book_id").equal(names[i])) {
            id_level = i;
            ++n_id;
        }
    }
    if (n_id != 1) return lay;
    const int date_level = 1 - id_level;

    py::list codes = index.attr("codes");
    py::list levels = index.attr("levels");
    py::array ic = code_array(codes[id_level]);
    py::array dc = code_array(codes[date_level]);
    const size_t n = static_cast<size_t>(ic.size());
    if (static_cast<size_t>(dc.size()) != n) return lay;
    py::object id_labels = levels[id_level];
    py::object date_labels = levels[date_level];
    const int64_t n_id_labels = py::len(id_labels), n_date_labels = py::len(date_labels);

    // Missing labels (code -1) are left to pandas.
    with_codes(ic, [&](auto p) { lay.ncols = zv::walk::compact_codes(p, n, n_id_labels, lay.col_of); });
    if (lay.ncols < 0) return lay;
    std::vector<int64_t> date_rank;
    int64_t ndates = 0;
    with_codes(dc, [&](auto p) { ndates = zv::walk::compact_codes(p, n, n_date_labels, date_rank); });
    if (ndates < 0) return lay;

    std::vector<int64_t> used_ids;
    for (int64_t c = 0; c < n_id_labels; ++c)
        if (lay.col_of[static_cast<size_t>(c)] >= 0) used_ids.push_back(c);
    lay.columns = id_labels.attr("take")(py::cast(used_ids)).attr("rename")(names[id_level]);
    if (target.is_none()) {
        lay.nrows = ndates;
        lay.row_of = std::move(date_rank);
        std::vector<int64_t> used_dates;
        for (int64_t c = 0; c < n_date_labels; ++c)
            if (lay.row_of[static_cast<size_t>(c)] >= 0) used_dates.push_back(c);
        lay.rows = date_labels.attr("take")(py::cast(used_dates)).attr("rename")(names[date_level]);
    } else {
        lay.rows = target;
        lay.nrows = py::len(target);
        py::array_t<int64_t, py::array::c_style | py::array::forcecast> where =
            target.attr("get_indexer")(date_labels);
        lay.row_of.assign(where.data(), where.data() + where.size());
    }
    lay.id_codes = ic;
    lay.date_codes = dc;
    lay.native = true;
    return lay;
}

void Unstack::scatter(const Layout& lay) {
    with_codes(lay.date_codes, [&](auto dc) {
        with_codes(lay.id_codes, [&](auto ic) {
            zv::walk::scatter_long(values.data(), dc, ic, static_cast<size_t>(values.size()), lay.row_of,
                                   lay.col_of, out.mutable_data(), static_cast<size_t>(lay.nrows),
                                   static_cast<size_t>(lay.ncols), zv::walk::kNaN,
                                   fill_zero ? 0.0 : zv::walk::kNaN);
        });
    });
}

py::object Unstack::frame(const Layout& lay) {
    if (done) return done;
    return M->DataFrame(out, py::arg("index") = lay.rows, py::arg("columns") = lay.columns, py::arg("copy") = false);
}

// The column `series` of the long table, unstacked on "order_book_id". With `fill_zero`, pairs
// missing on a date the table has are 0. Plain numeric columns take the native path; anything
// else goes through pandas itself.
Unstack prepare_unstack(py::object series, const Layout& lay, bool fill_zero, py::object target) {
    Unstack u;
    u.fill_zero = fill_zero;
    std::string kind = series.attr("dtype").attr("kind").cast<std::string>();
    bool numeric = kind == "f" || (fill_zero && (kind == "i" || kind == "u"));
    if (!lay.native || !numeric) {
        py::object wide = fill_zero ? series.attr("unstack")("order_book_id", py::arg("fill_value") = 0)
                                    : series.attr("unstack")("order_book_id");
        u.done = target.is_none() ? wide : wide.attr("reindex")(target);
        return u;
    }
    // float64 columns are read in place; others are converted once
    u.values = M->np.attr("asarray")(series.attr("to_numpy")(), py::arg("dtype") = "float64");
    if (u.values.size() != lay.id_codes.size()) zv::raise(PyExc_ValueError, "column length differs from its index");
    u.out = py::array_t<double, py::array::f_style>({lay.nrows, lay.ncols});
    return u;
}

// Scatter prepared columns without the GIL, the columns spread over the process pool.
void scatter_all(std::vector<Unstack>& jobs, const Layout& lay) {
    std::vector<Unstack*> native;
    for (auto& j : jobs)
        if (!j.done) native.push_back(&j);
    zv::nogil release;
    const size_t cells = static_cast<size_t>(lay.nrows) * static_cast<size_t>(lay.ncols);
    zv::kernels::parallel_rows(native.size(), cells, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) native[k]->scatter(lay);
    });
}

py::object unstack_ids(py::object series, const Layout& lay, bool fill_zero, py::object target) {
    std::vector<Unstack> jobs;
    jobs.push_back(prepare_unstack(series, lay, fill_zero, target));
    scatter_all(jobs, lay);
    return jobs[0].frame(lay);
}

}  // namespace zv::mirkalo
