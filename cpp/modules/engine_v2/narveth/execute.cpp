// zelvanto.engine_v2.narveth: execute_factor and the end date it settles on.
#include "narveth.hpp"

namespace zv::narveth {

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
    py::object kept = zv::store::read(zv::store::kLatestVolumePublished, korvane);
    if (!kept.is_none()) published = kept(korvane, latest);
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

// The lone leaf's frame read by korvane's own dates-by-instruments read while `korvane.get_factor`
// is still the store's own (bind/store.hpp): the frame get_factor + unstack gives, bit for bit,
// without the long table in between, and a copy the caller owns. None when that read does not
// apply; a mistake in the arguments is then reported by get_factor itself.
py::object lone_leaf_wide(py::handle korvane, py::object name, py::object ids, py::object start, py::object end,
                          py::object universe) {
    py::object read = zv::store::read(zv::store::kFactorWide, korvane);
    if (read.is_none()) return read;
    py::object answer;
    try {
        answer = read(ids, name, start, end, universe);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
    if (answer.is_none()) return answer;
    py::tuple t = answer;
    py::object index = M->pd.attr("DatetimeIndex")(t[0], py::arg("name") = "date");
    py::object columns = M->pd.attr("Index")(t[1], py::arg("name") = "order_book_id");
    return M->pd.attr("DataFrame")(t[2], py::arg("index") = index, py::arg("columns") = columns,
                                   py::arg("copy") = true);
}

// The frame's rows from the day `start` to the day `end`. A bound beyond the frame's first or last
// label bounds nothing: a day of 1600 or 9999 is labelled at microseconds, and pandas will not
// find such a label among nanosecond ones. Bounds within the labels take the labels' unit.
static py::object rows_between(py::object frame, py::object start, py::object end) {
    py::object index = frame.attr("index");
    py::object loc = frame.attr("loc");
    if (!zv::is_instance(index, M->pd.attr("DatetimeIndex")) || py::len(index) == 0 ||
        !zv::truthy(index.attr("is_monotonic_increasing")) || !index.attr("tz").is_none())
        return loc[py::slice(start, end, py::none())];
    py::object first = index[py::int_(0)], last = index[py::int_(-1)];
    if (zv::truthy(start.attr("__gt__")(last)) || zv::truthy(end.attr("__lt__")(first)))
        return frame.attr("iloc")[py::slice(0, 0, 1)];
    py::object unit = index.attr("unit");
    py::object lo = zv::truthy(start.attr("__le__")(first)) ? py::none() : start.attr("as_unit")(unit);
    py::object hi = zv::truthy(end.attr("__ge__")(last)) ? py::none() : end.attr("as_unit")(unit);
    return loc[py::slice(lo, hi, py::none())];
}

py::object execute_factor(Args& a) {
    py::object factor = a[0], ids = a[1], start_date = a[2], end_date = a[3], universe = a[4], mirkalo_class = a[5];
    py::object korvane = M->g("korvane");

    check_factor(factor);
    // A lone non-pricing leaf: one factor request, its values by instrument. Its dates go to the
    // data client as given, which reads them as read_date does for the full road.
    const bool lone = zv::is_instance(factor, M->g("_Factor")) &&
                      !PySequence_Contains(M->g("PRICING_FACTORS").ptr(), factor.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    ids = id_list(ids);
    py::object start = read_date("start_date", start_date);
    py::object end = read_date("end_date", end_date);
    if (zv::truthy(start.attr("__gt__")(end)))
        zv::raise(M->ArgumentWithoutData,
                  "start_date " + date_text(start) + " is after end_date " + date_text(end));
    check_known(korvane, ids);
    // the client's factor request refuses such a universe as a value, its member request as a type
    if (!universe.is_none() && !PyUnicode_Check(universe.ptr()))
        refuse_id("universe: expected the order_book_id of an index such as '000300.XSHG', None or "
                    "'all', got " + type_name(universe) + " " + shown(universe));

    if (lone) {
        check_leaf_name(factor, end);
        py::object name = factor.attr("name");
        py::object wide = lone_leaf_wide(korvane, name, ids, start_date, end_date, universe);
        if (!wide.is_none()) return wide;
        py::object ans = korvane.attr("get_factor")(ids, name, start_date, end_date, py::arg("universe") = universe,
                                                    py::arg("expect_df") = true);
        if (ans.is_none()) {
            const std::string text = zv::format("factor {}@{} not available", name, end.attr("date")());
            name_span_without_dates(korvane, start_date, end_date, start, end, text);
            zv::raise(zv::import_from("zelvanto.exception", "ZelvantoDataUnavailable"), text);
        }
        return ans[name].attr("unstack")("order_book_id");
    }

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
    check_context_class(mirkalo_class);
    py::object fixed_ids = M->g("get_fixed_order_book_ids")(factor, ids);
    check_fixed_ids(factor, fixed_ids);
    if (PyList_Check(fixed_ids.ptr())) check_known(korvane, fixed_ids, "FIX order_book_id", false);
    py::object all_ids = ids + fixed_ids;
    py::object mirkalo;
    try {
        mirkalo = mirkalo_class(leaves, all_ids, load_start, end, py::arg("universe") = universe);
    } catch (py::error_already_set& e) {
        name_context_class(mirkalo_class, e);
        if (!e.matches(zv::import_from("zelvanto.exception", "ZelvantoDataUnavailable").ptr())) throw;
        name_span_without_dates(korvane, start_date, end_date, start, end, py::str(e.value()));
        throw;
    }
    check_context(mirkalo_class, mirkalo);
    mirkalo.attr("universe_mask") = M->g("get_universe_mask")(ids, load_start, end, universe);
    py::object frame = M->g("_exec_factor")(factor, ids, mirkalo);
    return rows_between(frame, start, end);
}

}  // namespace zv::narveth
