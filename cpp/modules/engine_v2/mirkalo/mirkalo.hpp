// Shared by the files of zelvanto.engine_v2.mirkalo: the module's state, the long-to-wide
// reshape and the per-frame arrays of a context.
#pragma once

#include "bind/guards.hpp"
#include "bind/market_dates.hpp"
#include "bind/store.hpp"
#include "bind/toolkit.hpp"
#include "modules/engine_v2/context_keys.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/walk.hpp"

#include <pybind11/numpy.h>

#include <unistd.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

namespace zv::mirkalo {
namespace py = pybind11;
using zv::Args;
namespace keys = zv::context_keys;

struct Module {
    py::module_ m;
    py::object pd, np;
    py::object DataFrame, Series, MultiIndex;
    py::object ApplyResult, InlineType;
    py::object UserLeaf, FixedFactor;  // AbstractUserDefinedLeafFactor, FixedFactor
    py::object DataUnavailable;        // ZelvantoDataUnavailable
    py::object nan;
    py::object get_mask_for;  // the class's own method object
    py::object mark_worker;        // the pool's thread initializer
    py::object pool;               // the pool the class was given, made in process `pool_pid`
    pid_t pool_pid = 0;
    bool pool_starting = false;    // a forked child's own pool is being made

    py::object korvane() { return zv::global(m, "korvane"); }
};
extern Module* M;

// The names the context's shortcuts stand in for (declared in mirkalo.cpp), and the shortcuts.
extern zv::guards::Table guarded;
// the store's own dates-by-instruments reads in place of get_price / get_factor / get_trading_dates
inline constexpr const char* kWidePrices = "wide prices";
inline constexpr const char* kWideFactor = "wide factor";
inline constexpr const char* kTradingDates = "trading dates";
// the class's own get_mask_for called directly from get_factor_value
inline constexpr const char* kOwnMask = "own mask";

inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool set_contains(py::handle set, py::handle item) {
    int r = PySet_Contains(set.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A date for messages: the calendar date of a timestamp-like value (a text's as korvane reads it),
// else the value itself.
inline py::object date_text(py::handle d) {
    try {
        if (PyUnicode_Check(d.ptr())) return zv::market_dates::day(d, "date").attr("date")();
        return M->pd.attr("Timestamp")(d).attr("date")();
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(d);
    }
}

// The label a node is reported under: its `name`, or its printed form for nodes without one.
inline py::object node_name(py::handle node) {
    if (py::hasattr(node, "name")) return node.attr("name");
    return py::repr(node);
}

// -- unstack.cpp: long table to dates-by-instruments frame
// Where each row of a long table indexed by ("order_book_id", date) lands in the wide frame:
// computed once per answer and shared by all of its columns.
struct Layout {
    bool native = false;  // false: the index is not a plain two-level one; reshape with pandas
    py::array id_codes, date_codes;
    std::vector<int64_t> col_of, row_of;
    py::object rows, columns;
    int64_t nrows = 0, ncols = 0;
};

// One column of a long table on its way to a wide frame: prepared with the GIL, scattered
// without it (several columns of one answer at once), then wrapped as a frame.
struct Unstack {
    py::object done;  // set when pandas did the whole reshape
    py::array_t<double, py::array::c_style | py::array::forcecast> values;
    py::array_t<double, py::array::f_style> out;
    bool fill_zero = false;

    void scatter(const Layout& lay);  // no Python here
    py::object frame(const Layout& lay);
};

Layout layout_of(py::object table, py::object target);
Unstack prepare_unstack(py::object series, const Layout& lay, bool fill_zero, py::object target);
void scatter_all(std::vector<Unstack>& jobs, const Layout& lay);
py::object unstack_ids(py::object series, const Layout& lay, bool fill_zero, py::object target);

// -- arrays.cpp: per-frame arrays of a context
// What a loaded frame becomes once: its values over the context's dates as a column-major array,
// and its column labels mapped to positions (first occurrence).
struct Arrays {
    py::object source;
    py::array values;  // (ndays, ncols), Fortran order
    py::dict columns;
};

py::dict instance_dict(py::handle self);
py::object frame_key(py::handle frame);
std::optional<Arrays> cached_arrays(py::handle self, py::handle frame);
Arrays arrays_for(py::handle self, py::object frame);
bool plain_numeric(const py::array& a);

}  // namespace zv::mirkalo
