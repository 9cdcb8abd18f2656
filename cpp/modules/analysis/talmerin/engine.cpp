// FactorTalmerin: the engine that runs the appended preprocessing and analysis steps.
#include "talmerin.hpp"

#include "bind/frame_rules.hpp"

namespace zv::talmerin {

void warn(const std::string& message) { G("warnings").attr("warn")(message); }

void name_whole_number(const char* option, const py::object& value) {
    py::error_already_set e;  // the conversion's own TypeError
    zv::raise(zv::import_from("zelvanto.exception", "InvalidUserType"),
              zv::format("{}: {}: expect an integer, got {!r}", py::str(e.value()), option, value));
}

py::object engine_init(zv::Args& a) {
    py::object self = a[0];
    self.attr("preprocess_pipelines") = py::list();
    self.attr("analysis_pipelines") = G("defaultdict")(G("FactorAnalyser"));
    self.attr("_FactorTalmerin__exists_step_names") = py::list();
    return none();
}

py::object engine_append(zv::Args& a) {
    py::object self = a[0], step = a[1];
    // exactly a tuple (None falls through to the unpacking below)
    if (!step.is_none() && !PyTuple_CheckExact(step.ptr()))
        zv::raise(PyExc_TypeError, zv::format("step: expect type {}, got {}", G("tuple"), py::type::handle_of(step)));
    // unpack into (name, processor)
    if (step.is_none())
        zv::raise(PyExc_TypeError, "'NoneType' object is not iterable: step: expected a tuple (name, step object), such "
                                   "as ('ic', ICAnalysis()), got None");
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(step.ptr()));
    if (!it) throw py::error_already_set();
    py::tuple items = py::tuple(py::list(it));
    if (items.size() > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    py::object name = items[0], processor = items[1];
    // a new name, recorded before the processor is examined
    py::list names = self.attr("_FactorTalmerin__exists_step_names");
    if (names.contains(name))
        zv::raise(PyExc_RuntimeError, zv::format("pipeline step name={} already exists, please use another name.", name));
    names.append(name);
    // preprocessor first, then analyser
    if (zv::is_instance(processor, G("FactorPreprocessor"))) {
        self.attr("preprocess_pipelines").attr("append")(step);
    } else if (zv::is_instance(processor, G("FactorAnalyser"))) {
        processor.attr("step_name") = name;
        self.attr("analysis_pipelines")[name] = processor;
    } else {
        zv::raise(PyExc_ValueError, zv::format("Invalid step={}, unknown processor={}", name, processor));
    }
    return none();
}

// What the steps cannot use in a frame that passed the check of its form: repeated instruments
// (no alignment with the returns) and values that are no numbers (a 0/1 signal of booleans is).
static void usable_frame(const py::object& frame, const char* name) {
    zv::frame_rules::refuse_duplicate_columns(frame, name);
    zv::frame_rules::refuse_non_numeric_columns(frame, name, std::string(name) == "returns" ? "returns" : "factor values",
                                                true);
}

// The store's dates of the daily returns on the factor frame's zoned labels (`market`: the labels
// as the store's dates): the label that reads as the date, and for a date no label reads as (a
// day between weekly values) a label of the frame's zone and kind that reads as it.
static py::object on_labels(const py::object& dates, const py::object& market, const py::object& labels) {
    py::object days = G("pd").attr("DatetimeIndex")(dates);
    py::object first = market.attr("duplicated")().attr("__invert__")();  // a repeated label: its first row
    I64 at = I64::ensure(market[first].attr("get_indexer")(days));
    py::object found = (zv::Expr(py::object(at)) >= zv::Expr(0)).obj();
    py::object own = labels[first].attr("take")(G("np").attr("maximum")(at, 0));
    py::object between = zv::import_from("korvane._dates", "labels_reading_as")(days, labels);
    return own.attr("where")(found, between);
}

// Factor values and returns on dates of different zones may meet on no date (a naive date is never
// a zoned one, a Tokyo midnight is no Shanghai midnight): every factor value of the analysis is
// then missing. Labels of two zones that are the same moments do meet, as pandas aligns them, so
// only a frame none of whose labels meets a return's is said. Said, not refused: the steps run as
// they would.
static void warn_zones_apart(const py::object& factor_data, const py::object& returns) {
    py::object labels = factor_data.attr("index"), dates = returns.attr("index");
    py::object zone = py::getattr(labels, "tz", py::none());
    py::object other = py::getattr(dates, "tz", py::none());
    if (zone.is_none() && other.is_none()) return;
    if (!zone.is_none() && !other.is_none() && py::str(zone).equal(py::str(other))) return;
    if (length(labels.attr("intersection")(dates)) > 0) return;
    auto named = [](const py::object& z) { return z.is_none() ? py::object(py::str("none")) : z; };
    warn(zv::format("factor_data: its dates carry the time zone {}, the returns' dates {}: no factor value meets a "
                    "return", named(zone), named(other)));
}

// The daily returns stand on the store's trading dates: a frame none of whose labels reads as one
// (times of day, a zoned frame of midnights converted to another zone, dates off the calendar)
// meets no return, and every value of the analysis is missing. Said, not refused, as the steps run.
static void warn_no_trading_date(const py::object& labels, const py::object& market, const py::object& returns) {
    if (length(labels.attr("intersection")(returns.attr("index"))) > 0) return;
    py::object first = market[py::int_(0)];
    py::object tz = py::getattr(labels, "tz", py::none());
    const bool timed = !zv::truthy(first.attr("normalize")().attr("__eq__")(first));
    std::string read = tz.is_none() ? std::string() : zv::format(", as read in Shanghai from the time zone {}", tz);
    warn(zv::format("factor_data: none of its {} dates is a trading date, on which the daily returns stand ({} the "
                    "first{}): no factor value meets a return{}",
                    length(labels), timed ? first : first.attr("date")(), read,
                    !tz.is_none() && timed ? "; " + back_to_days() : std::string()));
}

// Columns of the factor frame whose values no return goes with (ids of another vendor's naming,
// say) give the analysis nothing, and a run on the rest looks like one on the whole frame: said
// once a call. A column without factor values loses nothing (a stock not yet listed).
static void warn_columns_without_returns(const py::object& factor_data, const py::object& returns, bool daily) {
    py::object columns = factor_data.attr("columns");
    py::object has_returns = returns.attr("reindex")(py::arg("columns") = columns).attr("notna")().attr("any")().attr("to_numpy")();
    zv::Expr has_values(factor_data.attr("notna")().attr("any")().attr("to_numpy")());
    py::list missing = columns[(has_values & zv::Expr(has_returns.attr("__invert__")())).obj()].attr("tolist")();
    const py::ssize_t n = static_cast<py::ssize_t>(missing.size());
    if (n == 0) return;
    py::list shown = missing[py::slice(py::none(), py::int_(10), py::none())];
    warn(zv::format("factor_data has {} of {} columns without returns ({}): {}{}", n, length(columns),
                    daily ? "no daily return from the store: no known order_book_id, or no prices over the dates"
                          : "none in returns: not among its columns, or only missing values there",
                    shown, n > 10 ? " ..." : ""));
}

py::object engine_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], ascending = a[3], periods = a[4], keep = a[5];
    // nothing to run
    if (length(self.attr("preprocess_pipelines")) == 0 && length(self.attr("analysis_pipelines")) == 0) {
        warn("no pipelines to execute.");
        return none();
    }
    // the factor frame
    G("_validate_data_frame")(py::arg("df") = factor_data, py::arg("name") = "factor_data");
    usable_frame(factor_data, "factor_data");
    if (length(factor_data.attr("index")) == 0)
        zv::raise(PyExc_ValueError, "factor_data: expect at least one row, got an empty frame");
    // Every step lags the factor by one row and the daily returns run from the first row's date:
    // rows out of date order would pair values with the wrong returns.
    {
        py::object index = factor_data.attr("index");
        if (!zv::truthy(index.attr("is_monotonic_increasing"))) {
            py::list labels = index.attr("tolist")();
            py::ssize_t at = 1;
            for (; at < static_cast<py::ssize_t>(labels.size()); ++at)
                if (!zv::truthy((zv::Expr(labels[at - 1]) <= zv::Expr(labels[at])).obj())) break;
            if (at >= static_cast<py::ssize_t>(labels.size())) at = 1;
            zv::raise(PyExc_ValueError,
                      zv::format("factor_data: expect dates in ascending order, got {} after {} (row {}); sort the frame "
                                 "with sort_index()", labels[at], labels[at - 1], at));
        }
    }
    // the returns, loaded when asked for "daily"
    const bool daily = PyUnicode_Check(returns.ptr());
    py::object labels = factor_data.attr("index"), index;  // the frame's dates, and as the store's dates
    if (daily) {
        if (!zv::equals(returns, "daily"))
            zv::raise(PyExc_ValueError, zv::format("returns: expect pd.DataFrame or \"daily\", got {}", returns));
        py::object korvane = G("korvane");
        index = market_index(labels, "FactorTalmerin");
        py::object end = korvane.attr("get_next_trading_date")(index[py::int_(-1)]);
        py::object rates = korvane.attr("get_price_change_rate")(
            py::arg("order_book_ids") = factor_data.attr("columns"), py::arg("start_date") = index[py::int_(0)],
            py::arg("end_date") = end, py::arg("expect_df") = true, py::arg("market") = "cn");
        returns = rates.attr("shift")(-1).attr("iloc")[py::slice(py::none(), py::int_(-1), py::none())];
        if (!index.is(labels)) returns = returns.attr("set_axis")(on_labels(returns.attr("index"), index, labels));
    } else {
        G("_validate_data_frame")(py::arg("df") = returns, py::arg("name") = "returns");
        usable_frame(returns, "returns");
    }
    if (length(returns.attr("index")) == 0)
        zv::raise(PyExc_ValueError, "returns: expect at least one row, got an empty frame");
    warn_zones_apart(factor_data, returns);
    if (daily) warn_no_trading_date(labels, index, returns);
    warn_columns_without_returns(factor_data, returns, daily);
    const py::object given = periods;
    // one period becomes a list
    if (!PyList_Check(periods.ptr()) && !PyTuple_Check(periods.ptr())) {
        py::list one;
        one.append(periods);
        periods = one;
    }
    // holding periods: whole numbers of rows, at least one
    for (py::handle p : periods) {
        if (!PyIndex_Check(p.ptr()) || PyBool_Check(p.ptr()))
            zv::raise(PyExc_TypeError, zv::format("periods: expect positive integers, got {!r} in {!r}", p, given));
        if (zv::truthy((zv::Expr(py::reinterpret_borrow<py::object>(p)) < zv::Expr(1)).obj()))
            zv::raise(PyExc_ValueError, zv::format("periods: expect positive integers, got {!r} in {!r}", p, given));
    }
    // axis names, on the frames themselves
    for (py::object df : {factor_data, returns}) {
        df.attr("index").attr("name") = "datetime";
        df.attr("columns").attr("name") = "order_book_id";
    }
    // preprocessors in order, then analysers
    py::dict result;
    for (py::handle entry : self.attr("preprocess_pipelines")) {
        py::object name = entry[py::int_(0)], step = entry[py::int_(1)];
        factor_data = step.attr("process")(factor_data);
        if (zv::truthy(keep)) result[name] = factor_data.attr("copy")();
    }
    for (py::handle item : self.attr("analysis_pipelines").attr("items")()) {
        py::object name = item[py::int_(0)], step = item[py::int_(1)];
        result[name] = step.attr("analysis")(factor_data, returns, periods, py::arg("ascending") = ascending);
    }
    return result;
}

}  // namespace zv::talmerin
