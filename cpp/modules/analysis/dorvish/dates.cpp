// Sampling the analysis dates from the trading calendar by frequency and interval.
#include "dorvish.hpp"

namespace zv::dorvish {

// Picks the analysis dates from `index`: every interval-th date for "D"; for "W" or "M", one date
// per period, the interval-th from the period's start when positive or from its end when negative.
// For example, interval -2 in a 20-date month takes position 18, the second last.
py::object adjust_index_by_frequency(Args& a) {
    py::object index = a[0], interval = a[1], frequency = a[2];
    py::object pd = G("pd");
    if (zv::equals(frequency, "D")) {
        // Daily sampling keeps positions 0, interval, 2*interval and so on; for example, 3 keeps
        // positions 0, 3, 6.
        if (zv::truthy((zv::Expr(interval) < zv::Expr(1)).obj()))
            raise_with("InvalidArgument", zv::format("expect interval >= 1 for D frequency, got {}.", interval));
        return index[slice(py::none(), py::none(), interval)];
    }
    py::dict bounds;
    bounds["W"] = 5;
    bounds["M"] = 22;
    py::object mx = bounds.attr("get")(frequency);
    zv::Expr magnitude = abs(zv::Expr(interval));
    // The bounds 5 and 22 cap abs(interval) for weekly and monthly sampling, and an interval of 0
    // fails the lower bound.
    if (!zv::truthy((zv::Expr(1) <= magnitude).obj()) || !zv::truthy((magnitude <= zv::Expr(mx)).obj())) {
        py::dict kw;
        kw["mx"] = mx;
        kw["freq"] = frequency;
        raise_with("InvalidArgument",
                   py::str("expect 1 <= abs(interval) <= {mx} for {freq} frequency.").attr("format")(**kw)
                       .cast<std::string>());
    }
    py::object index_end = index[py::int_(-1)];
    const bool backwards = zv::truthy((zv::Expr(interval) < zv::Expr(0)).obj());
    if (backwards) {
        // The last period is completed from the calendar, so "k-th from last" counts from its true end.
        py::object period = index_end.attr("to_period")(frequency);
        py::object tds = G("korvane").attr("get_trading_dates")(period.attr("start_time"), period.attr("end_time"));
        index = index.attr("append")(pd.attr("to_datetime")(tds)).attr("unique")();
    }
    if (!PyIndex_Check(interval.ptr()))
        zv::raise(PyExc_TypeError, zv::format("interval must be an integer, got {!r}", interval));
    // need is how many dates a period must hold; pos is 0-based from the start for k > 0 and
    // counts back from the end for k < 0, with -1 the last date.
    const long long k = py::int_(interval).cast<long long>();
    const long long need = k < 0 ? -k : k;
    const long long pos = k > 0 ? k - 1 : k;

    // Group the dates by period (ascending), keeping their order in the index within a period.
    auto ordinals = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        index.attr("to_period")(frequency).attr("asi8"));
    if (!ordinals) throw py::error_already_set();
    const auto n = static_cast<std::size_t>(ordinals.shape(0));
    const std::int64_t* ord = ordinals.data();
    std::map<std::int64_t, std::vector<std::int64_t>> periods;
    // std::map walks the ordinals in ascending order, so the picks come out period by period.
    for (std::size_t i = 0; i < n; ++i) periods[ord[i]].push_back(static_cast<std::int64_t>(i));
    std::vector<std::int64_t> picked;
    for (auto& [key, dates] : periods) {
        const auto size = static_cast<long long>(dates.size());
        // A period shorter than abs(interval), such as a 3-date week with interval 4, yields no
        // date.
        if (size < need) continue;
        picked.push_back(dates[static_cast<std::size_t>(pos >= 0 ? pos : size + pos)]);
    }
    if (picked.empty()) return None();
    py::array_t<std::int64_t> take(static_cast<py::ssize_t>(picked.size()), picked.data());
    py::object valid = index.attr("take")(take);
    // Only the last period was completed from the calendar, so only the last pick can fall after
    // the index's own last date, and it is dropped.
    if (zv::truthy((zv::Expr(valid[py::int_(-1)]) > zv::Expr(index_end)).obj()))
        valid = valid[slice(py::none(), py::int_(-1))];
    return pd.attr("to_datetime")(valid.attr("values"));
}

}  // namespace zv::dorvish
