// The store's dates are Shanghai calendar dates without a zone. Every step that asks the store by
// date reads the frame's labels through `market_index` and puts the answer back on the labels.
#include "talmerin.hpp"

namespace zv::talmerin {

// A zoned label is read as the store reads a zoned date, at the Shanghai moment it stands for:
// labels at midnight of their own zone are dates and give the Shanghai calendar date they fall
// on; other labels (intraday ones) their Shanghai time of day. Naive labels are returned as given.
py::object market_index(const py::object& index, const char* step) {
    py::object tz = py::getattr(index, "tz", py::none());
    if (tz.is_none()) return index;
    const bool dates = zv::truthy(index.attr("normalize")().attr("equals")(index));
    auto shanghai = [&](const py::object& labels) {
        py::object out = labels.attr("tz_convert")(kMarketZone).attr("tz_localize")(py::none());
        return dates ? out.attr("normalize")() : out;
    };
    py::object local = shanghai(index);
    // Two labels on one Shanghai date (a daylight-saving change) would share one answer of the
    // store, and no answer could be put back on either alone. Found among the distinct labels, so
    // a label the frame repeats is no such pair.
    py::object labels = index.attr("unique")();
    py::object distinct = shanghai(labels);
    if (length(distinct.attr("unique")()) != length(labels)) {
        py::object first = distinct[distinct.attr("duplicated")()][py::int_(0)];
        py::object both = labels[(zv::Expr(distinct) == zv::Expr(first)).obj()];
        zv::raise(zv::import_from("zelvanto.exception", "NotADate"),
                  zv::format("{}: the dates {} and {} (time zone {}) fall on the same Shanghai {} {}, on which the "
                             "market data hold one entry; give the dates without a zone, as the Shanghai dates they "
                             "stand for",
                             step, both[py::int_(0)], both[py::int_(1)], tz, dates ? "date" : "time",
                             dates ? first.attr("date")() : first));
    }
    local.attr("name") = index.attr("name");
    return local;
}

}  // namespace zv::talmerin
