// Industry groups of a cross-section and the industry-demeaned rows, shared by the frame function
// `industry_neutralize` and the engine, which computes the same node on its own matrices: one
// classification request to the data client, one demeaning kernel, one warning.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bind/store.hpp"
#include "bind/toolkit.hpp"
#include "kernels/cross_section.hpp"
#include "kernels/parallel_rows.hpp"

namespace zv {

// The industry classification INDUSTRY_NEUTRALIZE and its relatives use when given none.
inline constexpr const char* kDefaultIndustrySource = "citics_2019";

struct IndustryGroups {
    std::vector<int32_t> ids;  // group of each column
    size_t count = 0;
};

namespace industry_detail {

// The groups from the store's integer codes of the same classification (-1: none), while the
// client asked is the store itself with its own get_instrument_industry: the codes number the
// store's distinct names, so equal codes are equal labels. False when that does not hold.
inline bool groups_from_store(py::handle pd, py::handle korvane, const py::list& columns, py::handle date,
                              py::handle source, IndustryGroups& g) {
    // a plain date: the two roads read any other kind through different converters (asked
    // first, so korvane counts its read only when it is made)
    if (Py_TYPE(date.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("Timestamp").ptr()) ||
        !date.attr("tz").is_none())
        return false;
    py::object industries_on = store::read(store::kIndustriesOn, korvane);
    if (industries_on.is_none()) return false;
    py::tuple answer = industries_on(columns, py::make_tuple(date), source);
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> codes(answer[0]);
    if (codes.ndim() != 2 || codes.shape(0) != 1 || static_cast<size_t>(codes.shape(1)) != columns.size())
        return false;
    const int64_t* c = codes.data();
    std::unordered_map<int64_t, int32_t> group_of;
    g.ids.resize(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
        auto [it, fresh] = group_of.emplace(c[j] < 0 ? -1 : c[j], static_cast<int32_t>(g.count));
        if (fresh) ++g.count;
        g.ids[j] = it->second;
    }
    return true;
}

}  // namespace industry_detail

// Groups of `columns` (an iterable of instruments) from the client's classification on `date`:
// group ids in order of first appearance; every column the client does not classify shares one
// group. The client is looked up when called, as a user may have put another in its place;
// `from_store` (when given) tells whether the store was read without asking it.
inline IndustryGroups industry_groups(py::handle pd, py::handle columns_obj, py::handle date, py::handle source,
                                      bool* from_store = nullptr) {
    using namespace pybind11::literals;
    py::object korvane = py::module_::import("korvane");
    py::list columns(py::reinterpret_borrow<py::object>(columns_obj));
    IndustryGroups g;
    const bool stored = industry_detail::groups_from_store(pd, korvane, columns, date, source, g);
    if (from_store) *from_store = stored;
    if (stored) return g;
    py::object table = korvane.attr("get_instrument_industry")(columns, "source"_a = source, "date"_a = date);
    py::object labels = table[py::str("first_industry_name")];

    // One pass over the map: instrument -> label, with unclassified entries left out.
    py::list ids = labels.attr("index").attr("tolist")();
    py::list names = labels.attr("tolist")();
    py::list missing_flags = pd.attr("isna")(labels).attr("tolist")();
    py::dict by_id;
    for (size_t i = 0; i < ids.size(); ++i)
        if (!truthy(missing_flags[i])) by_id[ids[i]] = names[i];
        else if (by_id.contains(ids[i])) PyDict_DelItem(by_id.ptr(), ids[i].ptr());

    py::dict group_of;
    g.ids.reserve(columns.size());
    int32_t missing = -1;
    for (py::handle col : columns) {
        PyObject* label = PyDict_GetItemWithError(by_id.ptr(), col.ptr());
        if (!label && PyErr_Occurred()) throw py::error_already_set();
        int32_t id;
        if (!label) {
            if (missing < 0) missing = static_cast<int32_t>(g.count++);
            id = missing;
        } else {
            PyObject* known = PyDict_GetItemWithError(group_of.ptr(), label);
            if (!known && PyErr_Occurred()) throw py::error_already_set();
            if (known) {
                id = static_cast<int32_t>(PyLong_AsLong(known));
            } else {
                id = static_cast<int32_t>(g.count++);
                group_of[py::handle(label)] = id;
            }
        }
        g.ids.push_back(id);
    }
    return g;
}

// Each row of a rows x cols matrix (element (r, c) at src[r * rs + c * cs]) minus its industry's
// mean, into the column-major dst, over the pool without the GIL (which the caller holds). An
// industry without any value on some date has no mean there: that is said once, as the mean of
// an empty selection says it.
inline void industry_demean(const double* src, size_t rows, size_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
                            const IndustryGroups& g, double* dst) {
    namespace K = zv::kernels;
    const size_t ngroups = g.count;
    std::vector<std::atomic<uint8_t>> empty(ngroups);
    for (auto& e : empty) e.store(0);
    {
        zv::nogil nogil;
        K::map_row_tiles<double>(src, rows, cols, rs, cs, dst, [&g, &empty, ngroups] {
            return [&g, &empty, ngroups, scratch = K::GroupScratch()](const double* x, double* o, size_t n) mutable {
                K::group_demean_row(x, n, g.ids.data(), ngroups, o, scratch);
                // looked at before it is set: a flag every thread keeps writing bounces between cores
                for (size_t k = 0; k < ngroups; ++k)
                    if (scratch.count[k] == 0 && !empty[k].load(std::memory_order_relaxed))
                        empty[k].store(1, std::memory_order_relaxed);
            };
        });
    }
    for (size_t k = 0; k < ngroups; ++k)
        if (empty[k].load() && rows > 0) warn("Mean of empty slice", PyExc_RuntimeWarning);
}

}  // namespace zv
