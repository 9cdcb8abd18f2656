// Industry classification and listing data of the instruments, per date.
#include "talmerin.hpp"

namespace zv::talmerin {

// Module functions: industry classification and listing data

py::object cache_industry_data(zv::Args& a) {
    // The source chooses three things: the column holding the industry label, the internal client
    // command, and the column names for the returned records. Any other source raises ValueError
    // before the client is called.
    py::object source = a[0];
    py::object pd = G("pd");
    const char* field;
    const char* command;
    py::list columns;
    bool sws = false;
    if (zv::equals(source, "citics_2019")) {
        field = "first_industry_name";
        command = "__internal__zx2019_industry";
        for (const char* c : {"first_industry_name", "order_book_id", "start_date"}) columns.append(c);
    } else if (zv::equals(source, "sws")) {
        field = "index_name";
        command = "__internal__shenwan_industry";
        for (const char* c : {"index_name", "order_book_id", "start_date", "version"}) columns.append(c);
        sws = true;
    } else {
        zv::raise(PyExc_ValueError, zv::format("source: invalid source={}, expect one of [sws, citics_2019]", source));
    }
    // Uses the client submodule already attached to korvane when there is one, and imports it
    // otherwise.
    py::object client_mod = py::getattr(G("korvane"), "client", py::none());
    if (client_mod.is_none()) client_mod = zv::import("korvane.client");
    py::object records = client_mod.attr("get_client")().attr("execute")(command);
    py::object df = pd.attr("DataFrame")(records, py::arg("columns") = columns);
    if (sws) {
        // The version in force at an entry's start date: 1 up to 2014-01-01, 2 up to 2021-07-31, then 3.
        py::object start = df["start_date"];
        py::object np = G("np");
        py::object later1 = zv::Expr(start) > zv::Expr(pd.attr("Timestamp")("2014-01-01"));
        py::object later2 = zv::Expr(start) > zv::Expr(pd.attr("Timestamp")("2021-07-31"));
        // Both comparisons are strict, so a start date of exactly 2014-01-01 expects version 1. A
        // start of 2015-06-01 passes only the first cutoff, so it expects 2, and a row for it with
        // version 1 or 3 is dropped.
        py::object expected = np.attr("where")(later2, 3, np.attr("where")(later1, 2, 1));
        py::object keep = zv::Expr(df["version"]) == zv::Expr(expected);
        df = df.attr("loc")[keep];
    }
    py::list keys;
    keys.append("order_book_id");
    keys.append("start_date");
    // Sorting by (order_book_id, start_date) leaves each instrument's entries in one contiguous
    // run, ascending by start date. load_industry_data's run scan and binary search depend on this
    // order.
    df = df.attr("set_index")(keys);
    return df[field].attr("sort_index")();
}

py::object get_listed_date_mask_series(zv::Args& a) {
    py::object order_book_ids = a[0], trading_dates = a[1];
    py::object pd = G("pd"), np = G("np");
    py::object instruments = G("korvane").attr("all_instruments")("CS").attr("set_index")("order_book_id");
    // A delisted date of "0000-00-00" is replaced with a far-future date, so the range test below
    // stays open-ended for instruments still listed.
    py::object delisted_col = instruments["de_listed_date"].attr("replace")("0000-00-00", "2999-12-31");
    py::dict listed = instruments["listed_date"].attr("to_dict")();
    py::dict delisted = delisted_col.attr("to_dict")();

    py::object to_date_str = G("to_date_str");
    std::vector<std::string> day;
    py::list date_list;
    for (py::handle d : read_texts(trading_dates, "trading_dates")) {
        // Listed, delisted and trading dates are compared as strings. Lexicographic order matches
        // date order only if all of them share one fixed-width form.
        day.push_back(py::str(to_date_str(d)).cast<std::string>());
        date_list.append(d);
    }
    // One column per distinct instrument, in order of first appearance.
    std::vector<py::object> ids;
    py::dict seen;
    for (py::handle id : order_book_ids) {
        if (seen.contains(id)) continue;
        seen[id] = true;
        ids.push_back(py::reinterpret_borrow<py::object>(id));
    }
    const std::size_t nd = day.size(), ni = ids.size();
    py::array_t<bool> mask({static_cast<py::ssize_t>(nd), static_cast<py::ssize_t>(ni)});
    auto mv = mask.mutable_unchecked<2>();
    for (std::size_t j = 0; j < ni; ++j) {
        // An instrument missing from the CS listing raises KeyError carrying its id, and any error
        // raised by the dict lookup itself propagates.
        auto lookup = [&](py::dict& d) {
            PyObject* v = PyDict_GetItemWithError(d.ptr(), ids[j].ptr());
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, ids[j].ptr());
                throw py::error_already_set();
            }
            return py::str(v).cast<std::string>();
        };
        const std::string lo = lookup(listed), hi = lookup(delisted);
        // The range includes the listed date and excludes the delisted date. Listed 2020-01-02 and
        // delisted 2020-03-01 give True on 2020-01-02 and False on 2020-03-01.
        for (std::size_t i = 0; i < nd; ++i) mv(i, j) = lo <= day[i] && day[i] < hi;
    }
    py::list id_list;
    for (auto& id : ids) id_list.append(id);
    py::object index = pd.attr("MultiIndex").attr("from_product")(
        py::make_tuple(date_index(date_list, "to_datetime"), id_list));
    // Raveling the C-ordered (date × instrument) mask runs date-major, which matches
    // from_product's order of date outer and instrument inner.
    return pd.attr("Series")(np.attr("ravel")(mask), py::arg("index") = index);
}

py::object load_industry_data(zv::Args& a) {
    py::object order_book_ids = a[0], dates = a[1], source = a[2];
    py::object pd = G("pd"), np = G("np");
    // The table holds the labels for the source, indexed and sorted by instrument, then start
    // date.
    py::object table = G("_cache_industry_data")(py::arg("source") = source);

    // Distinct instruments and dates: the result does not depend on their order.
    py::object ids = pd.attr("Index")(py::list(order_book_ids)).attr("unique")().attr("sort_values")();
    py::object days = date_index(read_texts(dates, "dates"), "DatetimeIndex").attr("unique")().attr("sort_values")();
    py::object names = py::make_tuple("datetime", "order_book_id");
    // With no instruments or no dates, the result is an empty object series whose index still
    // carries both level names.
    if (length(ids) == 0 || length(days) == 0) {
        py::object empty_index = pd.attr("MultiIndex").attr("from_product")(py::make_tuple(days, ids),
                                                                              py::arg("names") = names);
        return pd.attr("Series")(py::list(), py::arg("index") = empty_index, py::arg("dtype") = "object");
    }

    // As-of lookup within each instrument's own entries of the sorted table: the last entry that
    // starts on or before the date. A pair without such an entry gets no label.
    py::object tindex = table.attr("index");
    py::list tids = tindex.attr("get_level_values")(0).attr("tolist")();
    std::vector<std::int64_t> tstart = as_us(tindex.attr("get_level_values")(1));
    py::object tvalues = np.attr("asarray")(table.attr("to_numpy")(), py::arg("dtype") = "object");
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> span;
    const std::size_t nt = static_cast<std::size_t>(length(tids));
    // Each instrument's entries form one run, so span maps its string id to the [begin, end)
    // positions of that run. Ids are matched through str, so 1 and "1" would collide.
    for (std::size_t i = 0; i < nt;) {
        std::string id = py::str(tids[i]).cast<std::string>();
        std::size_t j = i + 1;
        while (j < nt && py::str(tids[j]).cast<std::string>() == id) ++j;
        span[id] = {i, j};
        i = j;
    }
    // the entries start on the store's dates: a zoned label is looked up on the date it reads as
    std::vector<std::int64_t> day_us = as_us(market_index(days, "_load_industry_data"));
    py::list id_list = ids.attr("tolist")();
    const std::size_t ni = static_cast<std::size_t>(length(id_list)), nd = day_us.size();
    std::vector<std::int64_t> hit_day, hit_id, hit_pos;
    // An instrument absent from the table keeps the empty span {0, 0} and gets no label.
    std::vector<std::pair<std::size_t, std::size_t>> spans(ni, {0, 0});
    for (std::size_t j = 0; j < ni; ++j) {
        auto it = span.find(py::str(id_list[j]).cast<std::string>());
        if (it != span.end()) spans[j] = it->second;
    }
    for (std::size_t d = 0; d < nd; ++d) {
        for (std::size_t j = 0; j < ni; ++j) {
            auto [lo, hi] = spans[j];
            if (lo == hi) continue;  // no classification at all
            // upper_bound finds the first entry that starts after the day, so the entry just
            // before it is the one in force. For starts [2019-01-01, 2021-05-01] and day
            // 2020-06-30, end is lo+1 and hit_pos is lo, the 2019 entry. hit_pos is an absolute
            // row into tvalues.
            auto end = std::upper_bound(tstart.begin() + lo, tstart.begin() + hi, day_us[d]);
            if (end == tstart.begin() + lo) continue;  // before the instrument's first entry
            hit_day.push_back(static_cast<std::int64_t>(d));
            hit_id.push_back(static_cast<std::int64_t>(j));
            hit_pos.push_back(static_cast<std::int64_t>(end - tstart.begin()) - 1);
        }
    }
    // Only the pairs on which the stock is listed.
    py::object mask = G("_get_listed_date_mask_series")(order_book_ids, dates);
    py::object mindex = mask.attr("index");
    // A mask row whose date or instrument is not among days or ids has a negative position and is
    // skipped below.
    I64 mday = level_positions(mindex, 0, days);
    I64 mid = level_positions(mindex, 1, ids);
    py::array_t<bool, py::array::c_style | py::array::forcecast> mval = np.attr("asarray")(mask, py::arg("dtype") = "bool");
    // Pairs the mask does not cover stay 0 and are dropped, so a label survives only on a day the
    // stock is listed.
    std::vector<char> listed(nd * ni, 0);
    for (py::ssize_t r = 0; r < mval.size(); ++r) {
        const std::int64_t d = mday.data()[r], j = mid.data()[r];
        if (d >= 0 && j >= 0) listed[static_cast<std::size_t>(d) * ni + static_cast<std::size_t>(j)] = mval.data()[r];
    }
    std::size_t kept = 0;
    // The three parallel vectors are compacted in place with one write cursor, which keeps the
    // date-major order.
    for (std::size_t h = 0; h < hit_day.size(); ++h) {
        if (!listed[static_cast<std::size_t>(hit_day[h]) * ni + static_cast<std::size_t>(hit_id[h])]) continue;
        hit_day[kept] = hit_day[h];
        hit_id[kept] = hit_id[h];
        hit_pos[kept] = hit_pos[h];
        ++kept;
    }
    hit_day.resize(kept);
    hit_id.resize(kept);
    hit_pos.resize(kept);
    // Date-major, both levels ascending: the series comes out sorted.
    py::object index = pd.attr("MultiIndex")(
        py::arg("levels") = py::make_tuple(days, ids),
        py::arg("codes") = py::make_tuple(i64_array(hit_day), i64_array(hit_id)),
        py::arg("names") = names, py::arg("verify_integrity") = false);
    // The codes come from the date-outer, instrument-inner loops, and take pulls each kept pair's
    // label by its absolute table row.
    return pd.attr("Series")(tvalues.attr("take")(i64_array(hit_pos)), py::arg("index") = index,
                             py::arg("dtype") = "object");
}

}  // namespace zv::talmerin
