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

}  // namespace zv::talmerin
