// Rules on a caller's frames shared by both analysis roads (the step engine and the one-call
// analysis); where a rule differs between them, a parameter says so.
#pragma once

#include "bind/market_dates.hpp"
#include "bind/toolkit.hpp"

#include <string>

namespace zv::frame_rules {

// Columns are instruments: a repeated one would be counted twice in every cross-section and
// cannot be aligned with its returns. `name` is the argument the frame was given as. A ValueError,
// and the package's user error.
inline void refuse_duplicate_columns(const py::object& frame, const std::string& name) {
    py::object columns = frame.attr("columns");
    if (!zv::truthy(columns.attr("has_duplicates"))) return;
    py::list repeated = columns[columns.attr("duplicated")()].attr("unique")().attr("tolist")();
    zv::raise(zv::import_from("zelvanto.exception", "InvalidUserArgument"),
              zv::format("{}: duplicate order_book_id columns {}", name, repeated));
}

// Values are read as floats: a column of text or objects would fail the conversion far into the
// run without its name. Booleans (0 and 1) are accepted where `booleans` is set (the step engine
// reads a 0/1 signal) and refused otherwise. `what` says what the values are.
// A TypeError and a ValueError (the conversion's own type), and the package's user error.
inline void refuse_non_numeric_columns(const py::object& frame, const std::string& name, const char* what,
                                       bool booleans = false) {
    if (py::len(frame.attr("index")) == 0) return;  // nothing to convert; its emptiness is told on its own
    py::object columns = frame.attr("columns");
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    for (std::size_t c = 0; c < dtypes.size(); ++c) {
        const std::string kind = py::str(dtypes[c].attr("kind"));
        if (kind != "i" && kind != "u" && kind != "f" && !(booleans && kind == "b"))
            zv::raise(zv::import_from("zelvanto.exception", "NotNumbers"),
                      zv::format("{}: {} must be numbers, column {!r} has dtype {}", name, what,
                                 columns[py::int_(c)], dtypes[c]));
    }
}

// Trading dates carry no time zone, and pandas will not compare the two: a zoned index would
// match no date of the data source. The advice gives dates, as a time of day meets none either.
inline void refuse_zoned_index(const py::object& frame, const std::string& name) {
    py::object tz = py::getattr(frame.attr("index"), "tz", py::none());
    if (tz.is_none()) return;
    zv::raise(zv::import_from("zelvanto.exception", "NotADate"),
              zv::format("{}: the index holds dates with the time zone {}, trading dates carry none; ", name, tz) +
                  zv::market_dates::naive_advice(frame.attr("index"), name, true));
}

}  // namespace zv::frame_rules
