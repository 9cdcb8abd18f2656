// factor_analysis, phase by phase: set-up, the per-date pipeline, aggregation, the result.
#include "dorvish.hpp"

#include "bind/frame_rules.hpp"

namespace zv::dorvish {

[[noreturn]] static void raise_with_type(const char* name, const std::string& message) {
    zv::raise_package(name, message);
}

// The caller's factor frame, refused with the cause named when no analysis could use it; a frame
// whose dates are out of order comes back as None (the lag counts rows, so it runs on a sorted
// copy), an ordered one as itself.
py::object checked_factor_frame(const py::object& full) {
    py::object pd = G("pd");
    int is_frame = PyObject_IsInstance(full.ptr(), pd.attr("DataFrame").ptr());
    if (is_frame < 0) throw py::error_already_set();
    if (!is_frame)
        raise_with_type("NotAFrameError", zv::format("full_factor_value: expected a pandas DataFrame of factor values "
                                                     "(dates x order_book_id), got {}",
                                                     py::type::of(full).attr("__name__")));
    const std::size_t rows = py::len(full.attr("index")), cols = py::len(full.attr("columns"));
    if (rows == 0 || cols == 0) {
        // no first date to start from: also the IndexError that reading it would give
        py::object type = zv::import_from("zelvanto.exception", rows == 0 ? "EmptyInputError" : "InvalidUserArgument");
        zv::raise(type, zv::format("full_factor_value is empty ({} dates x {} instruments): nothing to analyse", rows,
                                   cols));
    }
    zv::frame_rules::refuse_duplicate_columns(full, "full_factor_value");
    zv::frame_rules::refuse_non_numeric_columns(full, "full_factor_value", "factor values");
    py::object index = full.attr("index");
    if (zv::truthy(index.attr("has_duplicates"))) {
        py::object first = index[index.attr("duplicated")()][py::int_(0)];
        raise_with_type("InvalidUserArgument",
                        zv::format("full_factor_value: the date {} appears more than once in the index", first));
    }
    if (!zv::is_instance(index, pd.attr("DatetimeIndex"))) {
        py::object first = index[py::int_(0)];
        raise_with_type("InvalidUserType",
                        zv::format("full_factor_value: the index must hold the dates (a pandas DatetimeIndex), got {} "
                                   "whose first label is {!r} ({}); convert it with pd.to_datetime or set the date "
                                   "column as the index",
                                   py::type::of(index).attr("__name__"), first, py::type::of(first).attr("__name__")));
    }
    zv::frame_rules::refuse_zoned_index(full, "full_factor_value");
    return zv::truthy(index.attr("is_monotonic_increasing")) ? full : py::object(None());
}

// YYYYMMDD of the calendar day a nanosecond timestamp falls on (proleptic Gregorian).
static std::int64_t yyyymmdd_of_ns(std::int64_t ns) {
    constexpr std::int64_t kDay = 86400LL * 1000000000LL;
    std::int64_t z = ns / kDay - (ns % kDay < 0 ? 1 : 0) + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    return y * 10000 + m * 100 + d;
}

// A whole number (not a bool) as Python sees one.
static bool whole_number(const py::object& v) { return PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// One call of factor_analysis. Its phases run in order: the opening line and argument checks;
// the analysis dates and their forward returns; the run's set-up (options, status table, returns
// matrix, the store's arrays); the per-date pipeline; aggregation into the result. What one
// phase derives and a later one uses is a member.
class FactorAnalysisCall {
public:
    explicit FactorAnalysisCall(Args& a) : args_(a) {
        py::object* const fields[] = {&full, &source, &interval, &frequency, &universe, &shift, &start_date,
                                      &end_date, &rank_ic, &quantile, &ascending, &winzorization, &normalization,
                                      &neutralization, &include_st, &include_new, &update_class, &benchmark};
        for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = a[i];
        caller_end = end_date;
        pd = G("pd");
    }

    py::object operator()() {
        try {
            open();
            sample_dates();
            load_forward_returns();
            set_up();
            analyse_dates();
            return result();
        } catch (...) {
            // Whatever ends the run, the dates' held warnings are logged before the error leaves:
            // they are what the researcher would have seen date by date. A failing logger keeps
            // the first error.
            try {
                flush_held();
            } catch (...) {
            }
            throw;
        }
    }

private:
    static constexpr const char* kNames[] = {"full_factor_value", "data_source", "interval", "frequency", "universe",
                                             "shift", "start_date", "end_date", "rank_ic", "quantile", "ascending",
                                             "winzorization", "normalization", "neutralization", "include_st",
                                             "include_new", "update_class", "benchmark"};
    static constexpr std::int64_t kNewSpan = 180LL * 86400LL * 1000000000LL;  // 180 days in ns

    Args& args_;
    py::object full, source, interval, frequency, universe, shift, start_date, end_date, rank_ic, quantile, ascending,
        winzorization, normalization, neutralization, include_st, include_new, update_class, benchmark;
    py::object caller_end, pd, date_end = py::none();
    // the analysis dates and returns
    py::object frame, order_book_ids, shifted, ori_index, value_index, more_index, returns_index;
    py::list factor_columns;
    std::optional<StoreSpan> span;
    py::object returns = py::none(), closes = py::none();
    // the run
    std::size_t n_dates = 0, factor_cols = 0, cut_failures = 0;
    Options o;
    Run run;
    py::object update_interval, style_factors, dates;
    Vector factor_rows;
    // the analysis dates as objects, and as integers (YYYYMMDD, ns) when the index gives them
    py::list date_list;
    std::vector<std::int64_t> date_ints, date_ns;
    py::dict factor_column;
    std::optional<NativeSteps> steps;
    std::vector<std::int64_t> id_rank, factor_col_of_row, return_col_of_row;
    std::vector<PyObject*> industry_name;  // the store's industry names, borrowed from span->industry_names
    bool keep_new = false, drop_st = false;
    // Warnings of dates without a pool or without industry tags are held until some date has
    // one; when none ever does, they are logged before the error that names the cause.
    std::vector<py::object> held;
    bool pool_seen = false, tags_seen = false;
    std::size_t none_pools = 0, tagless = 0, styleless = 0, capless = 0, valueless = 0;

    void flush_held() {
        for (auto& message : held) log_warning(message);
        held.clear();
    }
    void warn_or_hold(bool seen, py::object message) {
        if (seen) log_warning(message);
        else held.push_back(std::move(message));
    }
    // A date without any industry tag is skipped with its warning; the first date with tags
    // releases the warnings held so far.
    bool has_tags(bool any_tag, const py::object& date) {
        if (!any_tag) {
            ++tagless;
            warn_or_hold(tags_seen, py::str(day_text(date) + "行业分类数据缺失"));
            return false;
        }
        if (!tags_seen) {
            tags_seen = true;
            flush_held();
        }
        return true;
    }
    // The package's neutralize leaves the values as they are for a method it does not know, so a
    // misspelt one would run as no neutralisation without a word: the run logs it, as its other
    // reports (a Python warning would stop a run under -W error). A caller's own neutralize may
    // know more methods: it is told nothing. None, and "none" in any letter case, ask for no
    // neutralisation and get none: nothing to tell.
    void report_unknown_neutralization() const {
        static constexpr const char* kKnown[] = {"none", "industry", "market", "industry_market", "style",
                                                 "industry_style"};
        if (neutralization.is_none()) return;
        if (PyUnicode_Check(neutralization.ptr()) && zv::equals(neutralization.attr("lower")(), "none")) return;
        for (const char* known : kKnown)
            if (zv::equals(neutralization, known)) return;
        if (!zv::guards::still(guarded, kNeutralize)) return;
        py::list names;
        for (const char* known : kKnown) names.append(py::str(known));
        log_warning(zv::format("neutralization={!r} is no known method {}: the factor values are not neutralised",
                            neutralization, names));
    }
    // The styles of an exposure table that no stock has a value for.
    py::list styles_without_values(const py::object& data) const {
        return data.attr("columns")[data.attr("isna")().attr("all")().attr("to_numpy")()].attr("tolist")();
    }
    // The first trading date after `date` on which the data source holds an exposure to every style
    // asked for, for the stocks of `date` (None when none does), or the error the source answered
    // with instead. Styles start on a date and stay (their windows fill once), so the source's
    // dates are halved.
    struct StyleStart {
        py::object from = None();
        std::string failure;  // "Type: message" of the source's error; empty when it answered
    };
    StyleStart every_style_from(const py::object& date, const py::object& stocks) const {
        auto holds_every_style = [&](const py::object& day) {
            py::object data = source.attr("get_style_factor")(stocks, day, style_factors);
            return zv::is_instance(data, pd.attr("DataFrame")) && py::len(styles_without_values(data)) == 0;
        };
        StyleStart start;
        try {
            py::list days = builtin("list")(source.attr("get_trading_dates")(date, "2099-12-31"));
            std::size_t lo = 0, hi = py::len(days);  // days[lo] lacks a style; days[hi], if any, holds them all
            if (hi < 2 || !holds_every_style(days[hi - 1])) return start;
            hi -= 1;
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                (holds_every_style(days[mid]) ? hi : lo) = mid;
            }
            start.from = pd.attr("Timestamp")(days[hi]);
        } catch (py::error_already_set& e) {
            // The message being built is about the fit's error, which must still leave: a source's
            // error only changes what it says. An interrupt or an exit is no answer and stays one.
            if (!e.matches(PyExc_Exception)) throw;
            start.failure = py::type::handle_of(e.value()).attr("__name__").cast<std::string>() + ": " +
                            py::str(e.value()).cast<std::string>();
        }
        return start;
    }
    // A fit that found no row without a missing value, on exposures of which whole styles are
    // missing for the date: the styles and the date are named after the fit's own text, with the
    // date from which the source holds every style asked for and the ways out.
    void name_missing_exposures(py::error_already_set& e, const py::object& date, const py::object& data) const {
        if (!(zv::equals(neutralization, "style") || zv::equals(neutralization, "industry_style"))) return;
        if (!zv::is_instance(data, pd.attr("DataFrame"))) return;
        py::list empty = styles_without_values(data);
        if (py::len(empty) == 0) return;
        py::list held;
        for (py::handle style : data.attr("columns"))
            if (!empty.contains(style)) held.append(style);
        std::string earlier;
        if (styleless > 0) earlier = zv::format(", after {} earlier analysis dates without any exposures", styleless);
        const StyleStart start = every_style_from(date, data.attr("index").attr("tolist")());
        std::string ways;
        if (!start.failure.empty())
            ways = "; the data source could not say from which date it holds every style asked for (" +
                   start.failure + ")";
        else if (!start.from.is_none())
            ways = zv::format("; the data source holds every style asked for from {}: start the factor values there "
                              "(full_factor_value.loc[{!r}:])", day_text(start.from), day_text(start.from));
        else
            ways = "; no later trading date of the data source holds every style asked for";
        if (py::len(held) > 0)
            ways += zv::format(", or name the styles to neutralise by, as neutralization=({!r}, {!r})", neutralization, held);
        raise_with_type("UnusableData",
                        zv::format("{}; neutralization={!r} on {}: the data source has no exposure to the styles {} "
                                   "for any of the {} stocks of the date (style_factors={!r}){}{}",
                                   py::str(e.value()), neutralization, day_text(date), empty, py::len(data),
                                   style_factors, earlier, ways));
    }
    static py::object date2str_of(const py::object& d) {
        return is_date(d) ? py::object(d.attr("strftime")("%Y-%m-%d")) : d;
    }
    [[noreturn]] void not_enough(const py::object& end) {
        raise_with("ZelvantoUserException", zv::format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
                                                       date2str_of(start_date), date2str_of(end), interval, frequency));
    }
    [[noreturn]] void no_valid_dates(const std::string& cause = {}) {
        raise_with("ZelvantoUserException",
                   zv::format("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency",
                              start_date, caller_end, interval, frequency) + (cause.empty() ? "" : "; " + cause));
    }
    // Why no analysis date had a factor value: the frame's dates may not be trading dates at all.
    std::string no_value_on_any_date() const {
        py::object index = frame.attr("index");
        std::string cause = zv::format("full_factor_value has no value on any of the {} analysis dates", n_dates);
        if (!zv::truthy(index.attr("isin")(ori_index).attr("any")()))
            cause += zv::format(" (none of its {} dates from {} to {} is a trading date of the data source)",
                                py::len(index), day_text(index[py::int_(0)]), day_text(index[py::int_(-1)]));
        return cause;
    }
    // A date argument of the caller as the day it names; a value that is no date is named as the argument.
    // The start date only reaches the price requests and the messages, so a zoned one is the data
    // source's to read; the end date is compared with the trading dates, which carry no zone.
    py::object caller_day(const char* name, const py::object& value, bool zoned = false) const {
        py::object day;
        try {
            day = read_day(name, value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            raise_with_type("NotADate", zv::format("{}; {}={!r} is not a date (such as 20200131, '2020-01-31' or "
                                                   "a date object)", py::str(e.value()), name, value));
        }
        // trading dates carry no time zone, and pandas will not compare the two
        if (!zoned && !day.attr("tzinfo").is_none())
            raise_with_type("NotADate", zv::format("{}={!r}: expected a date without a time zone (trading dates "
                                                   "carry none); ", name, value) +
                                            zv::market_dates::naive_advice(day, name));
        return day;
    }
    py::object caller_end_day() const { return caller_day("end_date", end_date); }
    // A date as korvane reads it, the one reading of a date (its day, or korvane's refusal naming
    // `name` and the value): a text, an integer YYYYMMDD, a date or a datetime64. A date-time with a
    // zone keeps it, for the end date's refusal to show and the data source to read in the start.
    py::object read_day(const char* name, const py::object& value) const {
        if (zv::is_instance(value, G("datetime").attr("datetime")) && !value.attr("tzinfo").is_none())
            return pd.attr("Timestamp")(value);
        return zv::market_dates::day(value, name);
    }
    // The data source answers these on every run (the others only for the options that need them).
    void check_source() const {
        std::vector<const char*> needed = {"get_trading_dates", "get_close_price", "is_suspended", "get_industry_tag"};
        if (!zv::truthy(include_st)) needed.push_back("is_st_stock");
        if (!universe.is_none() && !zv::equals(universe, "all")) needed.push_back("index_components");
        py::list missing;
        for (const char* name : needed)
            if (!py::hasattr(source, name)) missing.append(py::str(name));
        if (py::len(missing) == 0) return check_source_class(needed);
        raise_with_type("MissingInterface", zv::format("data_source: expected a data source such as Sorvinel(), got {} "
                                                       "{!r}, which has no {}",
                                                       py::type::of(source).attr("__name__"), source, missing));
    }
    // A class passed for its instance: a method that takes `self`, read from the class, is called
    // unbound, one argument short (the TypeError of the first such call, refused before any read).
    void check_source_class(const std::vector<const char*>& needed) const {
        if (!PyType_Check(source.ptr())) return;
        py::module_ inspect = py::module_::import("inspect");
        py::list unbound;
        for (const char* name : needed) {
            py::object method = source.attr(name), raw;
            try {
                raw = inspect.attr("getattr_static")(source, name);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                continue;  // answered by the metaclass's __getattr__: not a method of the class's own
            }
            if (!method.is(raw) || !py::hasattr(raw, "__get__")) continue;  // static, class or plain callable
            py::object signature;
            try {
                signature = inspect.attr("signature")(method);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                continue;
            }
            const int given = std::string(name) == "get_close_price" ? 3 : 2;  // as the run calls it
            py::tuple args(given);
            for (int i = 0; i < given; ++i) args[i] = py::none();
            try {
                signature.attr("bind")(*args);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                unbound.append(py::str(name));
            }
        }
        if (py::len(unbound) == 0) return;
        raise_with_type("MissingInterface",
                        zv::format("data_source: expected a data source instance such as Sorvinel(), got the class {} "
                                   "itself: its {} {} the instance (self) first; pass {}()",
                                   source.attr("__name__"), py::str(", ").attr("join")(unbound),
                                   py::len(unbound) == 1 ? "takes" : "take", source.attr("__name__")));
    }
    // A member of the progress object, asked where the run first uses it (an object may make
    // `current` only once `more` has run); a missing one is named with the argument.
    py::object progress_member(const char* name) const {
        PyObject* v = PyObject_GetAttrString(update_class.ptr(), name);
        if (v) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_with_type("MissingInterface", zv::format("update_class: expected a progress object such as ProgressBar() "
                                                       "(more, current, end, update_state), got {} {!r}, which has no {}",
                                                       py::type::of(update_class).attr("__name__"), update_class,
                                                       py::list(py::make_tuple(py::str(name)))));
    }
    // A start date after the prices' span leaves the price request empty.
    std::string start_after_prices() const {
        if (start_date.is_none()) return {};
        try {
            zv::Expr start(read_day("start_date", start_date));
            if (!date_end.is_none() && zv::truthy((start > zv::Expr(pd.attr("Timestamp")(date_end))).obj()))
                return zv::format("start_date={!r} lies after the data source's last trading date {}, so no close price "
                                  "is read", start_date, day_text(pd.attr("Timestamp")(date_end)));
            if (zv::truthy((start > zv::Expr(end_date)).obj()))
                return zv::format("start_date={!r} lies after the end of the last holding period {}, so no close "
                                  "price is read", start_date, day_text(end_date));
        } catch (py::error_already_set&) {
        }
        return {};
    }

    void open() {
        // Opening line; frequency; progress object.
        // Formatting the whole factor frame costs more than many dates of analysis: it is only
        // done when the line is emitted (or when logging is not the standard module's).
        {
            py::object logging = G("logging");
            const bool standard = zv::guards::holds(guarded, kLogging);
            if (standard && !zv::truthy(logging.attr("root").attr("isEnabledFor")(logging.attr("INFO")))) {
                logging.attr("info")(py::str(kOpening));  // not emitted; keeps the default set-up it makes
            } else {
                py::dict kw;
                for (std::size_t i = 0; i < 18; ++i) kw[kNames[i]] = args_[i];
                log_info(py::str(kOpening).attr("format")(**kw));
            }
        }
        if (!(zv::equals(frequency, "D") || zv::equals(frequency, "W") || zv::equals(frequency, "M")))
            raise_with("InvalidArgument", "frequency only support D/W/M");
        if (!PyIndex_Check(quantile.ptr()) || PyBool_Check(quantile.ptr()))
            raise_with_type("InvalidUserType",
                            zv::format("quantile must be an integer number of groups, got {!r}", quantile));
        if (zv::truthy((zv::Expr(quantile) < zv::Expr(1)).obj()))
            raise_with("ZelvantoUserException",
                       zv::format("can not cut factor value to {} quantiles: quantile must be at least 1", quantile));
        if (!whole_number(interval))
            raise_with_type("InvalidUserType", zv::format("interval must be an integer number of trading days (for W/M: "
                                                          "the k-th trading day of each week or month), got {!r}",
                                                          interval));
        if (!whole_number(shift))
            raise_with_type("InvalidUserType",
                            zv::format("shift must be an integer number of rows to lag the factor by, got {!r}", shift));
        if (!zv::truthy(update_class)) update_class = G("ProgressBar")();
        // ids are looked up as strings: another type would be refused far into the run, under the
        // data source's own argument name
        for (auto [name, value] : {std::pair<const char*, const py::object*>{"universe", &universe},
                                   {"benchmark", &benchmark}})
            if (!value->is_none() && !PyUnicode_Check(value->ptr()))
                raise_with_type("InvalidUserType", zv::format("{}: expected an index id string such as '000300.XSHG'{}, "
                                                              "got {} {!r}", name,
                                                              name == std::string("universe") ? " or 'all'" : "",
                                                              py::type::of(*value).attr("__name__"), *value));
        if (!start_date.is_none()) caller_day("start_date", start_date, true);

    }

    // Whether the lag is a whole number of rows (0 or more) over numpy number columns.
    bool plain_lag() const {
        if (!PyLong_CheckExact(shift.ptr())) return false;
        int overflow = 0;
        if (PyLong_AsLongLongAndOverflow(shift.ptr(), &overflow) < 0 || overflow) return false;
        for (py::handle dtype : frame.attr("dtypes"))
            if (!py::isinstance<py::dtype>(dtype)) return false;
        return true;
    }

    // The lagged frame reindexed to the analysis dates, as rows of numbers: each date's row is
    // the frame row the lagged label points to, NaN for a date the frame does not have.
    void lagged_rows(const py::object& lag_index) {
        py::tuple reindexed = lag_index.attr("reindex")(value_index);
        dates = reindexed[0];
        py::object indexer = reindexed[1];
        auto values = py::array_t<double, py::array::forcecast>::ensure(frame.attr("to_numpy")(py::arg("dtype") = "float64"));
        if (!values || values.ndim() != 2) throw py::error_already_set();
        const auto n = static_cast<std::size_t>(py::len(dates));
        const auto cols = static_cast<std::size_t>(values.shape(1));
        std::vector<std::int64_t> row(n);
        if (indexer.is_none()) {
            for (std::size_t k = 0; k < n; ++k) row[k] = static_cast<std::int64_t>(k);
        } else {
            auto at = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(indexer);
            if (!at || static_cast<std::size_t>(at.size()) != n) zv::raise(PyExc_ValueError, "dates and their rows differ");
            row.assign(at.data(), at.data() + n);
        }
        const auto frame_rows = static_cast<std::int64_t>(values.shape(0));
        factor_rows = Vector({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
        double* out = factor_rows.mutable_data();
        auto v = values.unchecked<2>();
        zv::kernels::parallel_rows(cols, 2 * n, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c)
                for (std::size_t k = 0; k < n; ++k)
                    out[k * cols + c] = row[k] >= 0 && row[k] < frame_rows ? v(row[k], static_cast<py::ssize_t>(c)) : core::kNaN;
        });
        factor_columns = frame.attr("columns").attr("tolist")();
    }

    void sample_dates() {
        // The instruments, the cleaned frame (in date order), the lag.
        frame = checked_factor_frame(full);
        {
            const auto rows = static_cast<long long>(py::len(full.attr("index")));
            if (zv::truthy((zv::Expr(shift) < zv::Expr(0)).obj()))
                raise_user_argument(zv::format("shift={}: the factor values are lagged by 0 or more rows (a negative shift "
                                               "leaves only emptied rows to analyse)", shift));
            if (zv::truthy((zv::Expr(shift) >= zv::Expr(py::int_(rows))).obj()))
                raise_with_type("LagBeyondFrame", zv::format("shift={}: the lag is not smaller than the {} dates of "
                                                             "full_factor_value, so no row is left to analyse",
                                                             shift, rows));
        }
        order_book_ids = full.attr("columns").attr("tolist")();
        G("_filter_inf_inplace")(full);
        if (!frame.is(full)) frame = full.attr("sort_index")(py::arg("kind") = "stable");
        // The lagged frame's row k holds the frame's row k under the label of row k + shift. For
        // plain numbers and a whole-number lag only the rows the analysis dates pick are gathered
        // (lagged_rows), instead of shifting the whole frame.
        const bool gather = plain_lag();
        py::object lag_index;
        if (gather) {
            lag_index = frame.attr("index")[slice(shift, py::none())];
        } else {
            shifted = frame.attr("shift")(shift).attr("iloc")[slice(shift, py::none())];
            lag_index = shifted.attr("index");
        }
        if (py::len(lag_index) == 0) not_enough(end_date);

        // Window, analysis dates, forward returns.
        py::object first_label = lag_index[py::int_(0)];
        py::object last_label = lag_index[py::int_(-1)];
        py::object date_start = first_label;
        date_end = G("korvane").attr("get_previous_trading_date")(G("datetime").attr("date").attr("today")());
        if (zv::equals(frequency, "W") || zv::equals(frequency, "M"))
            date_start = date_start.attr("to_period")(frequency).attr("start_time");
        check_source();
        ori_index = source.attr("get_trading_dates")(date_start, date_end);
        if (py::len(ori_index) == 0) no_valid_dates();
        value_index = G("adjust_index_by_frequency")(ori_index, interval, frequency);
        if (value_index.is_none() || py::len(value_index) == 0) no_valid_dates();
        if (zv::truthy((zv::Expr(value_index[py::int_(0)]) < zv::Expr(first_label)).obj()))
            value_index = value_index[slice(py::int_(1), py::none())];
        if (py::len(value_index) == 0) no_valid_dates();
        long long p = value_index.attr("searchsorted")(last_label, py::arg("side") = "right").cast<long long>();
        if (p >= static_cast<long long>(py::len(value_index))) p -= 1;
        more_index = value_index[slice(py::none(), py::int_(p + 1))];
        value_index = value_index[slice(py::none(), py::int_(p))];
        if (gather) {
            lagged_rows(lag_index);
        } else {
            py::object target_value = shifted.attr("reindex")(value_index);
            dates = target_value.attr("index");
            factor_rows = Vector::ensure(target_value.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                        py::arg("na_value") = G("np").attr("nan")));
            if (!factor_rows) throw py::error_already_set();
            factor_columns = target_value.attr("columns").attr("tolist")();
        }
        py::object more_end = more_index[py::int_(-1)];
        // Without an end date the window is open-ended: the returns run to the last period's end.
        if (end_date.is_none() || zv::truthy((zv::Expr(more_end) <= zv::Expr(caller_end_day())).obj())) {
            log_info(py::str("using more-index as returns index"));
            returns_index = more_index;
        } else {
            log_info(py::str("using value-index as returns index"));
            returns_index = value_index;
        }
        end_date = more_end;
        if (py::len(dates) == 0) not_enough(end_date);
        log_info(py::str("load_returns from {} to {} with interval={}, frequency={}")
                     .attr("format")(start_date, end_date, interval, frequency));
    }

    // The columns the status table has no row for, as the data client accounts for them: ids it
    // names nowhere (another vendor's, say: a frame of these has no prices at all), and stocks it
    // lists as not yet listed (listing date 2999-12-31), which the table leaves out.
    std::string unknown_columns(const Run& table, bool foreign = true, bool later = true) const {
        py::list unknown, unlisted;
        for (py::handle id : order_book_ids) {
            if (lookup(table.table_row, id) >= 0) continue;
            const int listed_later = PySet_Contains(table.not_listed.ptr(), id.ptr());
            if (listed_later < 0) PyErr_Clear();  // an unhashable id is no stock either
            (listed_later > 0 ? unlisted : unknown).append(id);
        }
        std::string text;
        auto name = [&](const py::list& ids, const char* what) {
            if (py::len(ids) == 0) return;
            py::list shown = ids[slice(py::none(), py::int_(10))];
            text += zv::format("{}{} of {} columns that are {}: {}{}", text.empty() ? "full_factor_value has " : "; ",
                               py::len(ids), py::len(order_book_ids), what, shown, py::len(ids) > 10 ? " ..." : "");
        };
        if (foreign) name(unknown, "no known order_book_id");
        if (later) name(unlisted, "stocks not yet listed");
        return text;
    }
    [[noreturn]] void returns_missing() {
        Run table;
        build_status_table(table);
        const std::string unknown = unknown_columns(table);
        const std::string text = zv::format("daily return @ {} is missing!", end_date);
        const std::string late = start_after_prices();
        if (!late.empty()) raise_user_argument(text + " " + late);
        raise_with("ZelvantoUserException", text + (unknown.empty() ? "" : " " + unknown));
    }

    void load_forward_returns() {
        span = own_store(source);
        if (span) {
            py::object read = span->spans.attr("closes_on")(order_book_ids, more_index, start_date, end_date);
            if (read.is_none()) {
                span.reset();
            } else {
                if (!zv::truthy(py::tuple(read)[1])) returns_missing();
                closes = py::tuple(read)[0];
            }
        }
        if (!span) {
            try {
                returns = G("load_returns_v2")(order_book_ids, start_date, end_date, more_index,
                                               py::arg("data_source") = source)
                              .attr("iloc").obj()[slice(py::none(), py::int_(-1))];
            } catch (py::error_already_set& e) {
                if (!e.matches(G("ZelvantoUserException").ptr())) throw;
                returns_missing();
            }
        }
    }

    void set_up() {
        // Run set-up.
        n_dates = py::len(dates);
        o.rank = zv::truthy(rank_ic);
        o.ascending = zv::truthy(ascending);
        o.negate_weights = o.ascending;
        o.op = o.rank && o.ascending ? -1.0 : 1.0;
        {
            py::object make_ic_func = G("get_ic_func");
            const bool native = zv::guards::holds_all(guarded, {kIcFunction, kScipyCorrelation});
            o.ic_func = native ? None() : py::object(make_ic_func(rank_ic, ascending));
            o.native_cut = zv::guards::holds(guarded, kQuantileCut);
        }
        progress_member("more")((zv::Expr(0.01) + zv::Expr(0.03) * zv::Expr(G("random").attr("random")())).obj());
        zv::Expr end_value(progress_member("end"));
        zv::Expr current(progress_member("current"));
        update_interval =
            ((end_value - current - zv::Expr(0.02)) / zv::Expr(py::int_(n_dates))).obj();
        py::tuple parsed(G("_parse_neutralization")(neutralization).obj());
        neutralization = parsed[0];
        style_factors = parsed[1];
        report_unknown_neutralization();
        if (zv::equals(universe, "all")) universe = None();

        // Instrument status table and quantile labels.
        build_status_table(run);
        {
            // no column the data client knows: no date could have a single stock to analyse
            bool known = false;
            for (py::handle id : order_book_ids) known = known || lookup(run.table_row, id) >= 0;
            if (!known) raise_with("ZelvantoUserException", unknown_columns(run));
            // some unknown (another vendor's ids, say): the rest is analysed, which would pass for
            // an analysis of the whole frame without a word. Stocks not yet listed have no values
            // to lose (every whole-market frame holds some): told, but no warning.
            const std::string foreign = unknown_columns(run, true, false);
            const std::string later = unknown_columns(run, false, true);
            if (!foreign.empty()) log_warning(foreign + "; they are left out of the analysis");
            if (!later.empty()) log_info(py::str(later + "; they are left out of the analysis"));
        }
        keep_new = zv::truthy(include_new);
        drop_st = !zv::truthy(include_st);

        if (span) {
            // The change of the close from each analysis date to the next, a missing close carried
            // over from the date before, as the returns loader computes it.
            Vector values = Vector::ensure(closes);
            if (!values || values.ndim() != 2) throw py::error_already_set();
            const auto rows = static_cast<std::size_t>(values.shape(0));
            run.C = static_cast<std::size_t>(values.shape(1));
            run.D = rows ? rows - 1 : 0;
            if (run.D != n_dates) zv::raise(PyExc_ValueError, "returns and analysis dates differ in length");
            run.R.assign(run.D * run.C, core::kNaN);
            const double* v = values.data();
            {
                zv::nogil nogil;  // `closes` is the store's fresh array, ours alone
                zv::kernels::parallel_rows(run.C, 2 * rows, [&](std::size_t b, std::size_t e) {
                    for (std::size_t c = b; c < e; ++c) {
                        double last = core::kNaN;
                        for (std::size_t d = 0; d + 1 < rows; ++d) {
                            if (!std::isnan(v[d * run.C + c])) last = v[d * run.C + c];
                            const double next = std::isnan(v[(d + 1) * run.C + c]) ? last : v[(d + 1) * run.C + c];
                            run.R[c * run.D + d] = next / last - 1.0;
                        }
                    }
                });
            }
            py::list cols = order_book_ids;
            for (std::size_t c = 0; c < run.C; ++c)
                if (lookup(run.return_column, cols[c]) < 0) run.return_column[cols[c]] = py::int_(c);
        } else {
            auto values = Vector::ensure(returns.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                  py::arg("na_value") = G("np").attr("nan")));
            if (!values || values.ndim() != 2) zv::raise(PyExc_ValueError, "returns must be a table");
            run.D = static_cast<std::size_t>(values.shape(0));
            run.C = static_cast<std::size_t>(values.shape(1));
            if (run.D != n_dates) zv::raise(PyExc_ValueError, "returns and analysis dates differ in length");
            run.R.resize(run.D * run.C);
            auto v = values.unchecked<2>();
            for (std::size_t c = 0; c < run.C; ++c)
                for (std::size_t d = 0; d < run.D; ++d) run.R[c * run.D + d] = v(d, c);
            py::list cols = returns.attr("columns").attr("tolist")();
            for (std::size_t c = 0; c < run.C; ++c)
                if (!run.return_column.contains(cols[c])) run.return_column[cols[c]] = py::int_(c);
        }
        factor_cols = static_cast<std::size_t>(factor_rows.ndim() == 2 ? factor_rows.shape(1) : 0);
        date_list = dates.attr("tolist")();
        if (zv::truthy(builtin("isinstance")(dates, pd.attr("DatetimeIndex"))) && !zv::truthy(dates.attr("hasnans"))) {
            auto ns = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                dates.attr("as_unit")("ns").attr("asi8"));
            if (!ns) throw py::error_already_set();
            date_ns.assign(ns.data(), ns.data() + ns.size());
            if (dates.attr("tz").is_none()) {
                // naive dates: the calendar day of each timestamp, without three pandas field arrays
                date_ints.resize(date_ns.size());
                for (std::size_t k = 0; k < date_ns.size(); ++k) date_ints[k] = yyyymmdd_of_ns(date_ns[k]);
            } else {
                zv::Expr d(dates);
                auto ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                    (d.attr("year") * zv::Expr(10000) + d.attr("month") * zv::Expr(100) + d.attr("day")).attr("to_numpy")().obj());
                if (!ints) throw py::error_already_set();
                date_ints.assign(ints.data(), ints.data() + ints.size());
            }
        }
        {
            py::list cols = factor_columns;
            for (std::size_t c = 0; c < static_cast<std::size_t>(py::len(cols)); ++c)
                if (lookup(factor_column, cols[c]) < 0) factor_column[cols[c]] = py::int_(c);
        }
        // A quantile above a date's pool still cuts: that date's ranks fill some groups and leave
        // the others empty. The group tables are kept per date and group, so a quantile far above
        // every pool whose tables would not fit in memory is refused; with no value at all every
        // date is skipped before a cut.
        {
            std::vector<std::uint8_t> known(factor_cols, 0);
            py::list cols = factor_columns;
            for (std::size_t c = 0; c < factor_cols; ++c) known[c] = lookup(run.table_row, cols[c]) >= 0;
            std::size_t largest = 0;
            for (std::size_t d = 0; d < n_dates; ++d) {
                std::size_t count = 0;
                for (std::size_t c = 0; c < factor_cols; ++c)
                    count += known[c] && !std::isnan(factor_rows.data()[d * factor_cols + c]);
                largest = std::max(largest, count);
            }
            constexpr long long kGroupCells = 1LL << 22;  // dates x groups: about 170 MB of group tables
            if (largest > 0 && zv::truthy((zv::Expr(quantile) > zv::Expr(py::int_(largest))).obj()) &&
                zv::truthy((zv::Expr(quantile) * zv::Expr(py::int_(n_dates)) > zv::Expr(py::int_(kGroupCells))).obj()))
                raise_with("ZelvantoUserException",
                           zv::format("can not cut factor value to {} quantiles: quantile={} is far above the most stocks "
                                      "with a factor value on any analysis date ({}), and its group tables for {} analysis "
                                      "dates would not fit in memory", quantile, quantile, largest, n_dates));
            o.quantile = largest > 0 ? py::int_(quantile).cast<long long>() : 1;
            o.groups = static_cast<std::size_t>(o.quantile);
        }
        // The store's answers for every analysis date and status-table stock, read once.
        if (span) {
            span->stocks = py::len(run.table_ids);
            const std::size_t T = span->stocks;
            auto flags = [&](const char* command, std::vector<std::uint8_t>& out) {
                auto arr = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                    span->spans.attr("days_flagged")(command, run.table_ids, dates));
                if (!arr || static_cast<std::size_t>(arr.size()) != n_dates * T) zv::raise(PyExc_ValueError, "bad flags");
                out.assign(arr.data(), arr.data() + n_dates * T);
            };
            if (drop_st) flags("st_days", span->st);
            flags("suspended_days", span->halted);
            py::tuple ind = span->spans.attr("industries_on")(run.table_ids, dates);
            auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ind[0]);
            if (!codes || static_cast<std::size_t>(codes.size()) != n_dates * T) zv::raise(PyExc_ValueError, "bad industries");
            span->industry.assign(codes.data(), codes.data() + n_dates * T);
            span->industry_names = ind[1];
            for (py::handle name : span->industry_names) industry_name.push_back(name.ptr());
            // the store's industry codes in the order their names sort, for the per-date industry samples
            try {
                py::list order = builtin("sorted")(builtin("range")(py::len(span->industry_names)),
                                                   py::arg("key") = span->industry_names.attr("__getitem__"));
                for (py::handle k : order) run.span_sorted.push_back(k.cast<std::size_t>());
                run.span_run.assign(run.span_sorted.size(), -1);
            } catch (py::error_already_set&) {
                run.span_sorted.clear();  // names that do not sort: the samples go by label
            }
            // ids sorted as the pool list sorts them; factor column of each stock
            py::list order = builtin("sorted")(builtin("range")(T), py::arg("key") = run.table_ids.attr("__getitem__"));
            id_rank.assign(T, 0);
            for (std::size_t k = 0; k < T; ++k) id_rank[order[k].cast<std::size_t>()] = static_cast<std::int64_t>(k);
            factor_col_of_row.resize(T);
            return_col_of_row.resize(T);
            for (std::size_t i = 0; i < T; ++i) {
                factor_col_of_row[i] = lookup(factor_column, run.table_ids[i]);
                return_col_of_row[i] = lookup(run.return_column, run.table_ids[i]);
            }
            // a caller's cut is given the Series the functions make, date by date
            if (o.native_cut) steps = native_steps(winzorization, zv::truthy(normalization), neutralization, o.ic_func);
        }

    }

    bool has_values(std::size_t index) const {
        const double* row = factor_rows.data() + index * factor_cols;
        return std::any_of(row, row + factor_cols, [](double x) { return !std::isnan(x); });
    }

    // The stocks of `rows` trading on the date: listed (long enough, unless new ones are kept)
    // and not yet delisted.
    std::vector<std::size_t> listed_pool(std::size_t index, const std::vector<std::size_t>& rows,
                                         std::int64_t day_int, std::int64_t day_ns) const {
        std::vector<std::size_t> pool;
        pool.reserve(rows.size());
        for (std::size_t row : rows) {
            if (!(run.living[row] || run.delisted_int[row] > day_int)) continue;
            // a missing listing date (NaT) never makes a stock old enough
            const std::int64_t listed = run.listed_us[row];
            // the age at 128 bits: a listing of any year reaches no overflow
            if (!keep_new && (listed == kNaT || !(static_cast<__int128>(day_ns) - static_cast<__int128>(listed) * 1000 >=
                                                  kNewSpan)))
                continue;
            pool.push_back(row);
        }
        return pool;
    }

    // One date of the store's road with native preprocessing, worked out without the interpreter
    // (dates run side by side); file_day then logs and files it in date order.
    struct DayWork {
        enum Status { EmptyPool, NoTags, AllMissing, NoFit, Numbers } status = EmptyPool;
        DayVerdict verdict = DayVerdict::Ok;
        DaySample sample;
        DayNumbers nums;
    };

    // With `with_decay` the date's IC decay is computed with it; otherwise decay_all takes it up
    // after the loop, dates side by side.
    void work_day(std::size_t index, const std::vector<std::size_t>& rows, std::int64_t day_int, std::int64_t day_ns,
                  DayWork& w, bool with_decay) const {
        const std::size_t T = span->stocks;
        std::vector<std::size_t> pool = listed_pool(index, rows, day_int, day_ns);
        // the store's ST and suspension flags, then the pool in the order of its sorted ids
        auto drop = [&](const std::vector<std::uint8_t>& flag) {
            std::erase_if(pool, [&](std::size_t row) { return flag[index * T + row] != 0; });
        };
        if (drop_st) drop(span->st);
        if (!pool.empty()) drop(span->halted);
        if (pool.empty()) return;
        std::stable_sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) { return id_rank[a] < id_rank[b]; });

        DaySample& sample = w.sample;
        const std::size_t n = pool.size();
        std::vector<std::int64_t> industry(n);
        bool any_tag = false;
        sample.f.resize(n);
        sample.col.resize(n);
        sample.id.resize(n);
        sample.tag.resize(n);
        if (!run.span_run.empty()) sample.code.resize(n);
        const double* values = factor_rows.data() + index * factor_cols;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = pool[i];
            const std::int64_t fc = factor_col_of_row[row];
            sample.f[i] = fc >= 0 ? values[fc] : core::kNaN;
            sample.col[i] = return_col_of_row[row];
            sample.id[i] = static_cast<std::int64_t>(row);
            industry[i] = span->industry[index * T + row];
            sample.tag[i] = industry[i] >= 0 ? industry_name[static_cast<std::size_t>(industry[i])] : nullptr;
            if (!sample.code.empty()) sample.code[i] = industry[i];
            any_tag = any_tag || industry[i] >= 0;
        }
        if (!any_tag) {
            w.status = DayWork::NoTags;
            return;
        }
        preprocess_row(*steps, sample.f);
        if (std::all_of(sample.f.begin(), sample.f.end(), [](double x) { return std::isnan(x); })) {
            w.status = DayWork::AllMissing;  // nothing to neutralise or to rank on this date
            return;
        }
        if (steps->by_industry) {
            std::vector<double> out(n);
            if (core::group_demeaned_residuals(sample.f.data(), nullptr, n, 0, industry.data(), industry_name.size(),
                                               out.data()) == 0) {
                w.status = DayWork::NoFit;
                return;
            }
            sample.f.swap(out);
        }
        w.status = DayWork::Numbers;
        w.verdict = day_numbers(run, o, index, sample, w.nums, with_decay);
    }

    // A worked-out date's warnings, its filing and its progress step, in the order the date-by-date
    // road gives them.
    // True when the date was analysed; with `defer_samples` its industry samples are left to the
    // caller (see record_day).
    bool file_day(std::size_t index, const py::object& date, DayWork& w, bool defer_samples = false) {
        switch (w.status) {
            case DayWork::EmptyPool:
                log_warning(py::str(day_text(date) + "股票池为空"));
                return false;
            case DayWork::NoTags:
                has_tags(false, date);
                return false;
            default:
                break;
        }
        has_tags(true, date);
        if (w.status == DayWork::AllMissing) {
            cut_failures += 1;
            log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), quantile));
            return false;
        }
        if (w.status == DayWork::NoFit)
            zv::raise(PyExc_ValueError, "no observation left to fit: every row has a missing value");
        if (warn_thin(w.verdict, date, o.quantile)) {
            cut_failures += w.verdict == DayVerdict::CutFailed;
            return false;
        }
        record_day(run, o, index, w.sample, w.nums, defer_samples);
        update_class.attr("more")(update_interval);
        return true;
    }

    // Every stock's pool on every date: the dates are worked out side by side in blocks of about
    // 64 MB of samples (one block for most runs; fewer dates per block only keep threads waiting
    // at each block's end), each block filed in date order before the next.
    void analyse_dates_at_once() {
        std::vector<std::size_t> all(run.listed_us.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        const std::size_t per_date = 64 * std::max<std::size_t>(all.size(), 1);  // bytes of one date's sample
        const std::size_t block = std::max<std::size_t>(zv::kernels::max_threads(), (std::size_t(64) << 20) / per_date);
        for (std::size_t b0 = 0; b0 < n_dates; b0 += block) {
            const std::size_t b1 = std::min(n_dates, b0 + block);
            std::vector<DayWork> work(b1 - b0);
            std::vector<std::uint8_t> valued(b1 - b0);
            {
                zv::nogil nogil;
                zv::kernels::parallel_rows(b1 - b0, 20 * std::max<std::size_t>(all.size(), 1), [&](std::size_t b, std::size_t e) {
                    for (std::size_t k = b; k < e; ++k) {
                        valued[k] = has_values(b0 + k);
                        if (valued[k]) work_day(b0 + k, all, date_ints[b0 + k], date_ns[b0 + k], work[k], true);
                    }
                });
                // The dates the filing will analyse are known now (the others are skipped, or
                // the run stops): each one's turnover against the one before, side by side.
                std::vector<std::size_t> analysed;
                for (std::size_t k = 0; k < b1 - b0; ++k)
                    if (valued[k] && work[k].status == DayWork::Numbers && work[k].verdict == DayVerdict::Ok)
                        analysed.push_back(k);
                zv::kernels::parallel_rows(analysed.size(), 4 * all.size(), [&](std::size_t b, std::size_t e) {
                    for (std::size_t a = b; a < e; ++a) {
                        if (a == 0 && !run.has_last) continue;
                        const auto& last = a == 0 ? run.last_members : work[analysed[a - 1]].nums.members;
                        DayNumbers& nums = work[analysed[a]].nums;
                        group_turnover(o, nums.members, last, nums.turn);
                        nums.turn_ready = true;
                    }
                });
            }
            // Dates are filed one by one (logs, labels and progress keep the date order); their
            // industry samples, the bulk of the filing, are then copied in dates side by side.
            const bool defer = !run.span_run.empty();
            std::vector<const DaySample*> filed;
            std::vector<const std::vector<double>*> filed_returns;
            for (std::size_t k = 0; k < b1 - b0; ++k) {
                py::object date = date_list[b0 + k];
                if (!valued[k]) {
                    ++valueless;
                    log_warning(py::str(day_text(date) + "因子值缺失"));
                }
                else if (file_day(b0 + k, date, work[k], defer) && defer) {
                    filed.push_back(&work[k].sample);
                    filed_returns.push_back(&work[k].nums.r);
                }
            }
            fill_industry_samples(run, filed, filed_returns);
        }
    }

    void analyse_dates() {
        if (span && steps && universe.is_none() && date_ints.size() == n_dates && date_ns.size() == n_dates)
            analyse_dates_at_once();
        else
            analyse_dates_one_by_one();
        if (run.analysed.empty()) {
            const std::string span = day_text(dates[py::int_(0)]) + " to " + day_text(dates[py::int_(n_dates - 1)]);
            if (!universe.is_none() && !pool_seen && none_pools > 0)
                raise_user_argument(zv::format("universe {!r}: the data source has no member list for it on any analysis date from {} "
                                      "(not an index it knows, or its compositions start later)", universe, span));
            if (!tags_seen && tagless > 0)
                raise_with("ZelvantoUserException",
                           zv::format("industry classification is missing: no stock has an industry tag on any analysis "
                                      "date from {} (the industry table of the data source is missing or empty)", span));
            if (styleless > 0)
                raise_with("ZelvantoUserException",
                           zv::format("style factors are missing: neutralization={!r} needs the style exposures {} and the "
                                      "data source has none on {} analysis dates from {}", neutralization,
                                      style_factors.is_none() ? py::object(py::str("(all styles)")) : style_factors,
                                      styleless, span));
            if (capless > 0)
                raise_with("ZelvantoUserException",
                           zv::format("market capitalisation is missing: neutralization={!r} needs it and the data source "
                                      "has none on {} analysis dates from {}", neutralization, capless, span));
        }
        flush_held();
        if (run.analysed.empty()) {
            if (cut_failures > 0)
                raise_with("ZelvantoUserException", zv::format("can not cut factor value to {} quantiles", quantile));
            no_valid_dates(valueless == n_dates ? no_value_on_any_date() : std::string());
        }
    }

    void analyse_dates_one_by_one() {
        for (std::size_t index = 0; index < n_dates; ++index) {
            py::object date = date_list[index];
            if (!has_values(index)) {
                ++valueless;
                log_warning(py::str(day_text(date) + "因子值缺失"));
                continue;
            }

            // Pool: the universe's members on the date, or every stock of the status table.
            std::vector<std::size_t> rows;
            if (!universe.is_none()) {
                py::object pool = source.attr("index_components")(universe, date);
                if (pool.is_none()) {
                    ++none_pools;
                    warn_or_hold(pool_seen, py::str("has None pool stocks at {} for universe={}").attr("format")(date, universe));
                    continue;
                }
                if (!pool_seen) {
                    pool_seen = true;
                    flush_held();
                }
                for (py::handle id : pool) {
                    const std::int64_t row = lookup(run.table_row, id);
                    if (row >= 0) rows.push_back(static_cast<std::size_t>(row));
                }
            } else {
                rows.resize(run.listed_us.size());
                for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
            }
            const bool known_ints = date_ints.size() == n_dates && date_ns.size() == n_dates;
            const std::int64_t day_int = known_ints ? date_ints[index] : date2int_of(date).cast<std::int64_t>();
            const std::int64_t day_ns = known_ints ? date_ns[index] : ns_of(date);
            if (span && steps) {
                DayWork w;
                {
                    zv::nogil nogil;
                    work_day(index, rows, day_int, day_ns, w, false);
                }
                file_day(index, date, w);
                continue;
            }
            std::vector<std::size_t> pool = listed_pool(index, rows, day_int, day_ns);
            auto empty_pool = [&]() {
                log_warning(py::str(day_text(date) + "股票池为空"));
            };
            if (pool.empty()) { empty_pool(); continue; }
            py::list stocks;
            if (span) {
                // The same filters and order from the arrays read at the start.
                const std::size_t T = span->stocks;
                auto drop = [&](const std::vector<std::uint8_t>& flag) {
                    std::erase_if(pool, [&](std::size_t row) { return flag[index * T + row] != 0; });
                };
                if (!zv::truthy(include_st)) {
                    drop(span->st);
                    if (pool.empty()) { empty_pool(); continue; }
                }
                drop(span->halted);
                if (pool.empty()) { empty_pool(); continue; }
                std::stable_sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) { return id_rank[a] < id_rank[b]; });
                for (std::size_t row : pool) stocks.append(run.table_ids[row]);
            } else {
                for (std::size_t row : pool) stocks.append(run.table_ids[row]);
                if (!zv::truthy(include_st)) {
                    stocks = drop_flagged(stocks, source.attr("is_st_stock")(stocks, date));
                    if (py::len(stocks) == 0) { empty_pool(); continue; }
                }
                stocks = drop_flagged(stocks, source.attr("is_suspended")(stocks, date));
                if (py::len(stocks) == 0) { empty_pool(); continue; }
                stocks.attr("sort")();
            }
            // the date's factor values on the pool, as the row reindexed to it
            py::array_t<double> pooled(static_cast<py::ssize_t>(py::len(stocks)));
            {
                double* out = pooled.mutable_data();
                const double* row = factor_rows.data() + index * factor_cols;
                std::size_t k = 0;
                for (py::handle id : stocks) {
                    const std::int64_t c = lookup(factor_column, id);
                    out[k++] = c >= 0 ? row[c] : core::kNaN;
                }
            }
            py::object pool_index = pd.attr("Index")(stocks);
            py::object series = pd.attr("Series")(pooled, py::arg("index") = pool_index,
                                                  py::arg("name") = date, py::arg("copy") = false);

            // Preprocessing.
            py::object industry_tag = source.attr("get_industry_tag")(stocks, date);
            py::dict tag_of;
            bool any_tag = false;
            {
                py::list keys = industry_tag.attr("index").attr("tolist")();
                py::list vals = industry_tag.attr("tolist")();
                if (py::len(keys) != py::len(vals)) zv::raise(PyExc_ValueError, "industry tags and labels differ");
                for (std::size_t i = 0; i < static_cast<std::size_t>(py::len(keys)); ++i) {
                    tag_of[keys[i]] = vals[i];
                    any_tag = any_tag || !is_missing(vals[i]);
                }
            }
            if (!has_tags(any_tag, date)) continue;
            py::object winsorized = G("winsorize")(series, winzorization);
            py::object normalized = zv::truthy(normalization) ? py::object(G("normalize")(winsorized)) : winsorized;
            py::object data = None();
            if (zv::equals(neutralization, "style") || zv::equals(neutralization, "industry_style")) {
                data = source.attr("get_style_factor")(stocks, date, style_factors);
                if (data.is_none()) {
                    ++styleless;
                    log_warning(py::str("{} style_factor 数据缺失").attr("format")(day_text(date)));
                    continue;
                }
            } else if (zv::equals(neutralization, "market") || zv::equals(neutralization, "industry_market")) {
                data = source.attr("get_market_cap")(stocks, date);
                if (zv::truthy(data.attr("isna")().attr("all")())) {
                    ++capless;
                    log_warning(py::str("{} market_cap 数据缺失").attr("format")(day_text(date)));
                    continue;
                }
            }
            if (!zv::truthy(normalized.attr("notna")().attr("any")())) {
                // nothing to neutralise or to rank on this date
                cut_failures += 1;
                log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), quantile));
                continue;
            }
            py::object f_s;
            try {
                f_s = G("neutralize")(normalized, neutralization, industry_tag, data);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                name_missing_exposures(e, date, data);
                throw;
            }

            // Statistics, then one progress step.
            bool cut_failed = false;
            DaySample sample = sample_from_series(run, f_s, tag_of, stocks, pool_index);
            if (!analyse_date(run, o, index, date, sample, cut_failed)) {
                cut_failures += cut_failed;
                continue;
            }
            update_class.attr("more")(update_interval);
        }
    }

    py::object result() {
        // Aggregation.
        decay_all(run, o);
        py::list analysed_dates;
        for (std::size_t k : run.analysed) analysed_dates.append(date_list[k]);
        py::object analysed_index = pd.attr("DatetimeIndex")(analysed_dates);

        // IC decay: lags 1 .. N, then lag 0 (the mean of the dates' ICs).
        std::vector<double> decay_values;
        py::list decay_lags;
        for (std::size_t i = 1; i < run.decay.size(); ++i) {
            if (run.decay[i].empty()) break;
            decay_lags.append(py::int_(i));
            decay_values.push_back(core::plain_mean(run.decay[i]));
        }
        decay_lags.append(py::int_(0));
        decay_values.push_back(core::plain_mean(run.ic));
        py::object ic_decay = float_series(decay_values, pd.attr("Index")(decay_lags));

        // IC by industry over the samples pooled across dates.
        py::dict industry_ic;
        {
            const std::size_t groups = run.industry_f.size();
            std::vector<double> coefs(groups, core::kNaN);
            if (o.ic_func.is_none()) {
                // industries are independent: spread them over the pool without the interpreter lock,
                // the largest first, so that no large one is left to run alone at the end
                std::size_t samples = 0;
                for (const auto& fv : run.industry_f) samples += fv.size();
                std::vector<std::size_t> by_size(groups);
                for (std::size_t g = 0; g < groups; ++g) by_size[g] = g;
                std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
                    return run.industry_f[a].size() > run.industry_f[b].size();
                });
                zv::nogil nogil;
                zv::kernels::parallel_rows(groups, 20 * samples / std::max<std::size_t>(groups, 1), [&](std::size_t b, std::size_t e) {
                    core::PairScratch pairs;
                    for (std::size_t k = b; k < e; ++k) {
                        const std::size_t g = by_size[k];
                        coefs[g] = core::paired_correlation(run.industry_f[g].data(), run.industry_r[g].data(),
                                                            run.industry_f[g].size(), o.rank, o.op, pairs).coef;
                    }
                });
            } else {
                for (std::size_t g = 0; g < groups; ++g) {
                    const auto& fv = run.industry_f[g];
                    const auto& rv = run.industry_r[g];
                    coefs[g] = call_ic_func(o.ic_func, float_array(fv.data(), fv.size()), float_array(rv.data(), rv.size())).coef;
                }
            }
            for (std::size_t g = 0; g < groups; ++g) industry_ic[run.industry_labels[g]] = py::float_(coefs[g]);
        }
        py::object ic_industry = pd.attr("Series")(industry_ic, py::arg("dtype") = "float64");

        // Quantile returns on the date that closes each period, compounded along the dates.
        const py::list labels = group_labels(run, o);
        const std::size_t groups = py::len(labels);
        std::vector<std::vector<double>> qcells(n_dates, std::vector<double>(groups, core::kNaN));
        std::vector<std::uint8_t> qoccurs(groups, 0);
        for (std::size_t j = 0; j < run.analysed.size(); ++j) {
            for (std::size_t g = 0; g < run.qhas[j].size(); ++g)
                if (run.qhas[j][g]) qoccurs[g] = 1;
            const std::size_t k = run.analysed[j] + 1;
            if (k >= n_dates) continue;
            for (std::size_t g = 0; g < run.qhas[j].size(); ++g)
                if (run.qhas[j][g]) qcells[k][g] = run.qmean[j][g];
        }
        for (std::size_t g = 0; g < groups; ++g) {
            qcells[0][g] = 0.0;
            double prod = 1.0;
            for (std::size_t k = 0; k < n_dates; ++k) {
                if (std::isnan(qcells[k][g])) continue;
                prod *= 1.0 + qcells[k][g];
                qcells[k][g] = prod - 1.0;
            }
        }
        py::object quantile_returns = group_frame(run, qcells, qoccurs, dates, labels);

        // Turnover, from the second analysed date on; a label without members that day reads 0.
        std::vector<std::uint8_t> toccurs(groups, 0);
        for (auto& t : run.qturn)
            for (std::size_t g = 0; g < t.size(); ++g)
                if (!std::isnan(t[g])) toccurs[g] = 1;
        std::vector<std::vector<double>> tcells = run.qturn;
        for (auto& t : tcells) {
            t.resize(groups, 0.0);
            for (double& v : t)
                if (std::isnan(v)) v = 0.0;
        }
        py::object turnover_dates = analysed_index[slice(py::int_(1), py::none())];
        py::object quantile_turnover = group_frame(run, tcells, toccurs, turnover_dates, labels);

        // Benchmark: cumulative return on the analysis dates; none asked, none loaded.
        py::object benchmark_return;
        if (benchmark.is_none()) {
            benchmark_return = float_series(std::vector<double>(n_dates, core::kNaN), dates);
        } else {
            auto unknown_benchmark = [&]() {
                // without a start date the prices were asked for up to the end only
                const std::string span = start_date.is_none()
                                             ? zv::format("up to {}", date2str_of(end_date))
                                             : zv::format("from {} to {}", date2str_of(start_date), date2str_of(end_date));
                raise_user_argument(zv::format("daily return @ {} is missing! benchmark {!r}: the data source has no close "
                                               "prices for it {}",
                                               end_date, benchmark, span));
            };
            py::object changes;
            try {
                changes = G("load_returns_v2")(benchmark, start_date, end_date, ori_index, py::arg("shift") = 0,
                                               py::arg("data_source") = source);
            } catch (py::error_already_set& e) {
                // Prices that stop early keep their own error; no prices at all mean an unknown benchmark.
                if (!e.matches(G("ZelvantoUserException").ptr())) throw;
                py::list one;
                one.append(benchmark);
                py::object close = source.attr("get_close_price")(one, start_date, end_date);
                if (close.is_none() || py::len(close) == 0 || !zv::truthy(close.attr("columns").attr("__contains__")(benchmark)))
                    unknown_benchmark();
                throw;
            }
            if (!zv::truthy(changes.attr("columns").attr("__contains__")(benchmark))) unknown_benchmark();
            zv::Expr change = changes[benchmark].cast<py::object>();
            benchmark_return = ((change + zv::Expr(1)).attr("cumprod")() - zv::Expr(1)).attr("reindex")(dates).obj();
            benchmark_return.attr("iloc")[py::int_(0)] = 0;
            benchmark_return.attr("name") = benchmark;
        }

        // Factor returns on the date that closes each period; growth curve, drawdown, volatility.
        const std::size_t nr = py::len(returns_index);
        std::vector<double> total(nr, core::kNaN);
        for (std::size_t j = 0; j < run.analysed.size(); ++j)
            if (run.analysed[j] + 1 < nr) total[run.analysed[j] + 1] = run.total[j];
        if (nr > 0) total[0] = 0.0;
        py::object total_return = float_series(total, returns_index);
        // The first entry is the filled 0 of the starting wealth, not a measured period: the curve
        // after it is drawn down from wealth 1, and NaN stays when no period was measured.
        std::vector<double> cumulative(nr > 0 ? nr - 1 : 0, core::kNaN);
        double running = 0.0;
        for (std::size_t k = 1; k < nr; ++k) {
            if (std::isnan(total[k])) continue;
            running += std::log1p(total[k]);
            cumulative[k - 1] = std::expm1(running);
        }
        const double worst = zv::kernels::max_drawdown_cumulative(cumulative.data(), cumulative.size());
        py::object period = zv::equals(frequency, "D") ? interval : py::object(py::int_(zv::equals(frequency, "W") ? 5 : 22));
        py::object volatility = py::int_(0);
        if (nr >= 2)
            volatility = (zv::Expr(total_return.attr("std")(py::arg("ddof") = 1)) *
                          pow(zv::Expr(252) / zv::Expr(period), zv::Expr(0.5))).obj();

        py::object series_ic = float_series(run.ic, analysed_index);
        py::object rolling_ic = series_ic.attr("rolling")(py::arg("window") = 12).attr("mean")();
        py::dict result;
        result["ic"] = series_ic;
        result["ic_rolling"] = rolling_ic;
        result["ic_summary"] = run_ic_summary(run.ic, run.ic_p, analysed_index);
        result["ic_decay"] = ic_decay;
        result["quantile_factor_returns"] = quantile_returns;
        result["quantile_turnover"] = quantile_turnover;
        result["ic_industry_distribute"] = ic_industry;
        result["benchmark_return"] = benchmark_return;
        result["total_return"] = total_return;
        result["max_drawdown"] = py::float_(worst);
        result["volatility"] = volatility;

        // Progress to its end, then the result.
        py::object finish = progress_member("update_state");
        finish(progress_member("end"));
        return G("FactorVostrem")(**result.attr("copy")());
    }
};

py::object factor_analysis(Args& a) { return FactorAnalysisCall(a)(); }

}  // namespace zv::dorvish
