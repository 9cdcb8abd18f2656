// A caller's zoned dates as the market reads them. The rule has one home, korvane's
// `_dates.market_reading` (a label at midnight of its own zone is the date written there, any
// other zoned label its Shanghai time); every module that reads a caller's date calls it here.
#pragma once

#include "bind/toolkit.hpp"

#include <string>

namespace zv::market_dates {

// A Timestamp or a DatetimeIndex as the market's naive labels; labels without a zone as given.
inline py::object reading(const py::handle& when) {
    return zv::import_from("korvane._dates", "market_reading")(when);
}

// A caller's date as the day korvane reads it (`_dates.to_timestamp`): the one reading of a date,
// a text's zone read as an imported file's, so a text has one date everywhere or korvane's refusal
// everywhere (a ValueError or TypeError naming `name` and the value).
inline py::object day(const py::handle& when, const std::string& name) {
    return zv::import_from("korvane._dates", "to_timestamp")(when, name);
}

// The same day as its number since 1970-01-01 (`_dates.to_day`): days of the years 1 to 9999 subtract
// without the nanosecond range a Timestamp difference has.
inline py::object day_number(const py::handle& when, const std::string& name) {
    return zv::import_from("korvane._dates", "to_day")(when, name);
}

// The same day as the integer YYYYMMDD the client's commands take (`_dates.to_date_int`): before
// the year 1000 korvane's own integer, which its commands tell from a caller's short integer.
inline py::object date_int(const py::handle& when, const std::string& name) {
    return zv::import_from("korvane._dates", "to_date_int")(when, name);
}

// How the caller drops the zone of `when` (shown as `name`) and keeps its reading: the advice
// closing a refusal of zoned dates where only naive ones can be compared. With `days`, for a
// frame whose index is read as dates only (the trading dates a factor frame is analysed on), a
// time of day keeps the date of its Shanghai time, as a time would meet no trading date; a frame
// has no normalize of its own, so its index is normalized and set back. Dropping the zone is the
// advice for such a frame only when it leaves dates: closes stamped 15:00 in a +08:00 zone read as
// their own wall clock, and kept as times they would meet no trading date.
inline std::string naive_advice(const py::handle& when, const std::string& name, bool days = false) {
    py::object read = reading(when);
    auto same = [&](const py::object& other) {
        return zv::truthy(py::hasattr(read, "equals") ? read.attr("equals")(other) : read.attr("__eq__")(other));
    };
    auto dates_only = [&] {
        return zv::truthy(py::module_::import("numpy").attr("all")(read.attr("__eq__")(read.attr("normalize")())));
    };
    if (same(when.attr("tz_localize")(py::none())) && (!days || dates_only()))
        return "drop it with " + name + ".tz_localize(None)";
    const std::string shanghai =
        days ? name + ".set_axis(" + name + ".index.tz_convert('Asia/Shanghai').tz_localize(None).normalize())"
             : name + ".tz_convert('Asia/Shanghai').tz_localize(None)";
    if (same(when.attr("tz_convert")("Asia/Shanghai").attr("tz_localize")(py::none())))
        return days ? "read it at the dates of its Shanghai times (the analysis runs on dates, not times of day) with " +
                          shanghai
                    : "read it at its Shanghai time with " + shanghai;
    return "give each date as the market reads it: a midnight as its own date (" + name +
           ".tz_localize(None)), another time as " + (days ? "the date of its Shanghai time (" : "its Shanghai time (") +
           shanghai + ")";
}

}  // namespace zv::market_dates
