// The store's dates are Shanghai calendar dates without a zone. Every step that asks the store by
// date reads the frame's labels through `market_index` and puts the answer back on the labels.
#include "talmerin.hpp"

#include "bind/market_dates.hpp"

namespace zv::talmerin {

// Zoned labels read as the market reads a caller's dates (a midnight of its own zone is the date
// written there, another label its Shanghai time). Naive labels are returned as given.
py::object market_index(const py::object& index, const char* step) {
    py::object tz = py::getattr(index, "tz", py::none());
    if (tz.is_none()) return index;
    py::object local = zv::market_dates::reading(index);
    // Two labels read as one date or time would share one answer of the store, and no answer
    // could be put back on either alone. Found among the distinct labels, so a label the frame
    // repeats is no such pair.
    py::object labels = index.attr("unique")();
    py::object distinct = zv::market_dates::reading(labels);
    if (length(distinct.attr("unique")()) != length(labels)) {
        py::object first = distinct[distinct.attr("duplicated")()][py::int_(0)];
        py::object both = labels[(zv::Expr(distinct) == zv::Expr(first)).obj()];
        const bool date = zv::truthy(first.attr("normalize")().attr("__eq__")(first));
        zv::raise(zv::import_from("zelvanto.exception", "NotADate"),
                  zv::format("{}: the dates {} and {} (time zone {}) both read as the market {} {}, on which the "
                             "market data hold one entry; give the dates without a zone, as the dates they stand for",
                             step, both[py::int_(0)], both[py::int_(1)], tz, date ? "date" : "time",
                             date ? first.attr("date")() : first));
    }
    local.attr("name") = index.attr("name");
    return local;
}

// Texts as korvane reads them; any other label is kept as given (a time too), a datetime64 or a
// Timestamp only once korvane's reading takes it, so one past the year 9999 is refused naming
// `argument` rather than by a later step under a name the caller never wrote.
py::list read_texts(const py::handle& dates, const char* argument) {
    py::object datetimes = py::make_tuple(G("np").attr("datetime64").obj(), G("pd").attr("Timestamp").obj());
    py::list read;
    for (py::handle d : dates) {
        if (PyUnicode_Check(d.ptr())) {
            read.append(zv::market_dates::day(d, argument));
            continue;
        }
        if (zv::is_instance(d, datetimes)) zv::market_dates::day(d, argument);
        read.append(py::reinterpret_borrow<py::object>(d));
    }
    return read;
}

// A zoned frame of midnights converted to another zone (Tokyo's to UTC, say) reads as Shanghai
// times on the hour, which the store is read by at no frequency: days stand at midnight, minutes
// need a time off the hour. The naive frame of those times fails the frequency rule with every date
// in its message; the zoned one is told by its step and argument, with the way back to dates.
py::object market_frequency(const py::object& labels, const py::object& market, const char* step,
                            const char* argument, const py::handle& value) {
    try {
        return G("_get_datetime_freq")(market);
    } catch (py::error_already_set& e) {
        py::object tz = py::getattr(labels, "tz", py::none());
        if (tz.is_none() || !e.matches(PyExc_ValueError)) throw;
        py::object hourly = market[(zv::Expr(market) != zv::Expr(market.attr("normalize")())).obj()];
        py::object first = length(hourly) ? hourly[py::int_(0)] : market[py::int_(0)];
        zv::raise(zv::import_from("zelvanto.exception", "NotADate"),
                  zv::format("{}: {}={!r} is read on the dates of factor_data, but its {} dates (time zone {}) read "
                             "as Shanghai times on the hour ({} the first), which are neither days (midnights) nor "
                             "the minutes (times off the hour) the market data are read by; {}",
                             step, argument, value, length(labels), tz, first, back_to_days()));
    }
}

std::string back_to_days() {
    return "give the dates as the days they stand for: midnights of the zone they were written in "
           "(factor_data.tz_convert('Asia/Tokyo') for a Tokyo frame converted to UTC) or their Shanghai dates "
           "(factor_data.set_axis(factor_data.index.tz_convert('Asia/Shanghai').tz_localize(None).normalize()))";
}

}  // namespace zv::talmerin
