// zelvanto.analysis.sorvinel: the data source of the factor analysis, a stateless facade over
// the market-data client that hands out analysis-ready frames, series and flags.
//
// Every name the methods use (the client, pandas, numpy, logging, ensure_date_int) is looked up
// in the module namespace at call time, as module-level Python code would, so rebinding one of
// them (a test's fake client, for instance) takes effect at once.
#include "bind/guards.hpp"
#include "bind/market_dates.hpp"
#include "bind/toolkit.hpp"

#include <string>

namespace py = pybind11;

namespace {

// Members in the order the class defines them.
struct Member {
    const char* name;
    std::vector<zv::Param> params;
    bool is_static;
    std::function<py::object(zv::Args&)> body;
};

py::object truth_array(py::module_& m, const py::list& flags) { return zv::global(m, "np").attr("array")(flags); }

// A value's repr, cut to a length a message can carry.
std::string shortened(py::handle value) {
    std::string r = py::repr(value).cast<std::string>();
    if (r.size() > 80) r.replace(77, std::string::npos, "...");
    return r;
}

// A caller's date argument `param` of `operation` as the day the client reads (a zoned date as the
// market reads it, a text by korvane's one reading), or the package's refusal of it: the caller's
// argument first, then the client's reason. The eight digits are a text in the example offered.
py::object caller_day(const char* operation, const char* param, py::handle value) {
    try {
        return zv::market_dates::day(value, param);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        zv::raise(zv::import_from("zelvanto.exception", "NotADate"),
                  zv::format("{}: {}={!r} is not a date (such as '20200131', '2020-01-31' or a date object); korvane "
                             "says: {}", operation, param, value, py::str(e.value())));
    }
}

// An id or index the client answered None for: named with the operation and the argument.
[[noreturn]] void unknown(const char* operation, const char* param, py::handle value, const std::string& what) {
    zv::raise(py::module_::import("zelvanto.exception").attr("UnknownInstrument"),
              zv::format("{}: {}={!r} {}", operation, param, value, what));
}

// The low-level client, fetched anew on every call.
py::object low_level_client(py::module_& m) {
    return zv::global(m, "korvane").attr("client").attr("get_client")();
}

}  // namespace

ZV_MODULE(sorvinel, m) {
    py::options options;
    options.disable_function_signatures();

    m.attr("korvane") = py::module_::import("korvane");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("ensure_date_int") = zv::import_from("korvane.validators", "ensure_date_int");

    py::module_ mod = m;
    auto G = [mod](const char* name) mutable { return zv::global(mod, name); };
    auto kv = [G]() mutable { return G("korvane"); };

    std::vector<Member> members;

    members.push_back({"__init__", {zv::arg("self")}, false, [](zv::Args&) { return py::object(py::none()); }});

    members.push_back({"get_trading_dates", {zv::arg("start"), zv::arg("end")}, true, [G, kv](zv::Args& a) mutable {
        return py::object(G("pd").attr("to_datetime")(kv().attr("get_trading_dates")(a[0], a[1])));
    }});

    // One flag per requested id, in the order given: the client's answer must hold every id.
    members.push_back({"is_st_stock", {zv::arg("order_book_ids"), zv::arg("date")}, true,
        [G, mod](zv::Args& a) mutable {
            py::object ids = a[0];
            py::object date = G("ensure_date_int")(a[1]);
            py::object answer = low_level_client(mod).attr("execute")("get_st_days", ids, date, date);
            py::list flags;
            for (py::handle id : ids) flags.append(py::bool_(zv::truthy(answer[id])));
            return truth_array(mod, flags);
        }});

    members.push_back({"get_close_price", {zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date")},
        true, [G, kv](zv::Args& a) mutable {
            py::object data = kv().attr("get_price")(a[0], a[1], a[2], py::arg("fields") = "close",
                                                     py::arg("adjust_type") = "post", py::arg("expect_df") = true);
            if (data.is_none()) return py::object(G("pd").attr("DataFrame")());
            return py::object(data["close"].attr("unstack")("order_book_id"));
        }});

    // Listed fewer than 180 calendar days before `date` (a date before the listing counts too).
    members.push_back({"is_new_stock", {zv::arg("order_book_id"), zv::arg("date")}, true,
        [G, kv](zv::Args& a) mutable {
            py::object record = kv().attr("instruments")(a[0]);
            if (record.is_none()) unknown("is_new_stock", "order_book_id", a[0], "is no instrument of the data client");
            // whole days: a listing in 2999 or 1600 is out of a Timestamp difference's reach
            py::object listed = record.attr("listed_date");
            py::object listed_day;
            try {
                listed_day = zv::market_dates::day_number(listed, "listed_date");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                // a form only pandas reads: its Timestamp (or pandas' own refusal), as a day
                listed_day = zv::market_dates::day_number(G("pd").attr("Timestamp")(listed), "listed_date");
            }
            zv::Expr day = zv::market_dates::day_number(caller_day("is_new_stock", "date", a[1]), "date");
            return py::object((day - zv::Expr(listed_day)) < zv::Expr(180));
        }});

    // Ids the client's answer leaves out, or maps to an empty value, are not suspended.
    members.push_back({"is_suspended", {zv::arg("order_book_ids"), zv::arg("date")}, true,
        [mod](zv::Args& a) mutable {
            py::object day = zv::market_dates::date_int(caller_day("is_suspended", "date", a[1]), "date");
            py::object ids = a[0];
            if (py::isinstance<py::str>(ids)) {
                py::list one;
                one.append(ids);
                ids = one;
            }
            py::object answer = low_level_client(mod).attr("execute")("get_suspended_days", ids, day, day);
            py::set suspended;
            for (py::handle item : answer.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::object>(item);
                if (pair.size() != 2) zv::raise(PyExc_ValueError, "expected pairs of id and value");
                if (zv::truthy(pair[1])) suspended.add(pair[0]);
            }
            py::list flags;
            for (py::handle id : ids) flags.append(py::bool_(suspended.contains(id)));
            return truth_array(mod, flags);
        }});

    members.push_back({"get_industry_tag", {zv::arg("self"), zv::arg("order_book_ids"), zv::arg("date")}, false,
        [kv](zv::Args& a) mutable {
            py::object date = caller_day("get_industry_tag", "date", a[2]);
            py::object table = kv().attr("get_instrument_industry")(a[1], py::arg("source") = "citics_2019",
                                                                   py::arg("date") = date);
            return py::object(table["first_industry_name"]);
        }});

    // Daily change of the post-adjusted close from the trading day before. A missing close is
    // carried forward first, so a suspension reads as no change and the day of resumption as the
    // change since the last close.
    members.push_back({"get_price_change_rate", {zv::arg("stocks"), zv::arg("start_date"), zv::arg("end_date")},
        true, [kv](zv::Args& a) mutable {
            py::object stocks = a[0];
            if (py::isinstance<py::str>(stocks)) {
                py::list one;
                one.append(stocks);
                stocks = one;
            }
            caller_day("get_price_change_rate", "start_date", a[1]);  // named as the caller's, not the client's date
            py::object client = kv();
            py::object previous = client.attr("get_previous_trading_date")(a[1]);
            py::object prices = client.attr("get_price")(stocks, previous, a[2], py::arg("fields") = "close",
                                                         py::arg("adjust_type") = "post");
            // no prices at all: the dates the wrong way round, or ids the client does not know
            if (prices.is_none()) {
                std::string cause = "the data client has no close prices for them in that span";
                try {
                    if (zv::truthy(zv::market_dates::day(a[1], "start_date").attr("__gt__")(
                            zv::market_dates::day(a[2], "end_date"))))
                        cause = "start_date is after end_date";
                } catch (py::error_already_set&) {
                }
                zv::raise(py::module_::import("zelvanto.exception").attr("MissingDataError"),
                          zv::format("get_price_change_rate: no close prices for stocks={} from start_date={!r} to "
                                     "end_date={!r}: {}",
                                     shortened(stocks), a[1], a[2], cause));
            }
            py::object change = prices.attr("ffill")(py::arg("axis") = 0).attr("pct_change")(py::arg("axis") = 0);
            return py::object(change.attr("iloc")[py::slice(1, std::nullopt, std::nullopt)]);
        }});

    // Every id that was a member on some day from start_date on: the members in force on the
    // start date (unless a record of the period starts there or before) plus every record's list.
    members.push_back({"get_combined_index_components",
        {zv::arg("index_name"), zv::arg("start_date"), zv::arg("end_date")}, true,
        [G, kv, mod](zv::Args& a) mutable {
            // the client would refuse another type under its own argument name
            if (!PyUnicode_Check(a[0].ptr()))
                zv::raise(py::module_::import("zelvanto.exception").attr("InvalidUserType"),
                          zv::format("get_combined_index_components: index_name={!r} is no index id string (such as "
                                     "'000300.XSHG')", a[0]));
            py::object execute = low_level_client(mod).attr("execute");
            py::object ensure = G("ensure_date_int");
            py::object start = caller_day("get_combined_index_components", "start_date", a[1]);
            py::dict kwargs;
            kwargs["index_name"] = a[0];
            kwargs["start_date"] = ensure(start);
            kwargs["end_date"] = ensure(caller_day("get_combined_index_components", "end_date", a[2]));
            py::object records = execute("__internal__index_components", **kwargs);

            py::object pd = G("pd");
            py::set members;
            bool seed = !zv::truthy(records);
            if (!seed) {
                py::object first = pd.attr("Timestamp")(records[py::int_(0)]["trade_date"]);
                seed = zv::truthy(zv::Expr(first) > zv::Expr(start));
            }
            if (seed) {
                py::object in_force = kv().attr("index_components")(a[0], a[1]);
                if (in_force.is_none())
                    unknown("get_combined_index_components", "index_name", a[0],
                            zv::format("has no member list on start_date={!r} (not an index the data client knows, or "
                                       "its compositions start later)", a[1]));
                members = py::set(in_force);
            }
            for (py::handle record : records)
                for (py::handle id : record["component_ids"]) members.add(id);
            return py::object(py::module_::import("builtins").attr("sorted")(members));
        }});

    members.push_back({"get_style_factor", {zv::arg("stocks"), zv::arg("date"), zv::arg("factors")}, true,
        [G, kv](zv::Args& a) mutable {
            py::object data = kv().attr("get_style_factor_exposure")(a[0], a[1], a[1], a[2]);
            if (data.is_none()) {
                G("logging").attr("warning")(zv::format("got none style factors at date: {}, ignore.", a[1]));
                return py::object(py::none());
            }
            // Drop the date level in place (the caller gets the client's own, fresh frame back);
            // assigning the index avoids pandas' deprecated `inplace` keyword.
            data.attr("index") = data.attr("index").attr("droplevel")("date");
            return data;
        }});

    members.push_back({"get_market_cap", {zv::arg("stocks"), zv::arg("date")}, true, [kv](zv::Args& a) mutable {
        py::object data = kv().attr("get_factor")(a[0], "market_cap", a[1], a[1], py::arg("expect_df") = true);
        // a store without market capitalisation answers None: say what is missing rather than fail indexing it
        if (data.is_none() || !zv::truthy(data.attr("columns").attr("__contains__")("market_cap")))
            zv::raise(py::module_::import("zelvanto.exception").attr("ZelvantoDataUnavailable"),
                      zv::format("market capitalisation is missing: the data client has no factor \"market_cap\" "
                                 "for the stocks on {} (needed to neutralize by market capitalisation); stocks={}",
                                 a[1], shortened(a[0])));
        return py::object(data["market_cap"].attr("droplevel")("date"));
    }});

    // Anything the class does not define is the client's, looked up at each access.
    members.push_back({"__getattr__", {zv::arg("self"), zv::arg("item")}, false, [kv](zv::Args& a) mutable {
        return py::reinterpret_steal<py::object>([&] {
            PyObject* r = PyObject_GetAttr(kv().ptr(), a[1].ptr());
            if (!r) throw py::error_already_set();
            return r;
        }());
    }});

    zv::ClassBody body;
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    for (auto& mem : members) {
        py::object fn = zv::def_method(m, "Sorvinel", mem.name, mem.params, mem.body);
        body(mem.name, mem.is_static ? staticmethod(fn) : fn);
    }
    zv::make_class(m, "Sorvinel", py::tuple(), body);
    // what the analysis run's store road stands in for, kept for its guard (bind/guards.hpp)
    zv::guards::keep(m, {"Sorvinel", "Sorvinel.get_close_price", "Sorvinel.is_st_stock", "Sorvinel.is_suspended",
                         "Sorvinel.get_industry_tag"});
}
