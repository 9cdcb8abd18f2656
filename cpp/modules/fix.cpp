// zelvanto.fix: the node that pins a factor to one instrument.
#include "bind/toolkit.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kFixedFactorDoc = R"DOC(
    锁定因子值类

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    order_book_id: str
        股票代码

    Examples
    --------
    锁定因子

    >>> from zelvanto import Factor
    >>> factor = FixedFactor(Factor('close'), '000001.XSHE') # 锁定000001.XSHE的收盘价
    >>> factor
    FIX(Factor('close'), 000001.XSHE)

    # 计算因子
    >>> from zelvanto.engine_v2 import execute_factor
    >>> execute_factor(factor, ['000001.XSHE', '000002.XSHE', '000003.XSHE'], '20200101', '20200110')
                000001.XSHE  000002.XSHE
    2020-01-02    1735.5012    1735.5012
    2020-01-03    1764.4183    1764.4183
    2020-01-06    1754.7793    1754.7793
    2020-01-07    1763.4544    1763.4544
    2020-01-08    1715.2594    1715.2594
    2020-01-09    1724.8984    1724.8984
    2020-01-10    1716.9838    1716.9838

    我们发现，所有的
    )DOC";

constexpr const char* kFIXDoc = R"DOC(
    创建一个锁定股票的因子对象

    Parameters
    ----------
    factor: zelvanto.interface.AbstractFactor
    order_book_id: str
        锁定的股票代码

    Returns
    -------
    zelvanto.fix.FixedFactor
    )DOC";

}  // namespace

// Runs once per import. FixedFactor is built before FIX because FIX captures the class handle and
// both tests for it and constructs it.
ZV_MODULE(fix, m) {
    py::options options;
    // Disabling pybind11's generated signatures leaves only the texts passed below as the
    // docstrings.
    options.disable_function_signatures();
    using zv::arg;

    // AbstractFactor is stored on the module so it can serve as the base in the make_class call
    // below and be read back from the module namespace.
    m.attr("AbstractFactor") = zv::import_from("zelvanto.interface", "AbstractFactor");
    py::list all;
    all.append("FIX");
    m.attr("__all__") = all;

    py::object property = py::module_::import("builtins").attr("property");
    // Every method in the class body goes through this helper, which binds it to module m under
    // the owner name "FixedFactor".
    auto member = [&m](const char* name, std::vector<zv::Param> params, std::function<py::object(zv::Args&)> body) {
        return zv::def_method(m, "FixedFactor", name, std::move(params), std::move(body));
    };

    // FixedFactor: a terminal whose values are those of `factor` for `order_book_id`. Hashed by
    // identity: equal-looking nodes stay distinct keys, and == keeps building a node.
    zv::ClassBody body;
    // The value is the object's address, which differs for any two objects that are alive at the
    // same time. Two FIX nodes over the same factor and instrument are therefore separate keys in
    // a dict or set.
    body("__hash__", member("__hash__", {arg("self")}, [](zv::Args& a) -> py::object {
        return py::int_(reinterpret_cast<uintptr_t>(a[0].ptr()));
    }));
    // Both arguments are stored as given. Only FIX checks them, so calling FixedFactor directly
    // skips every check.
    body("__init__", member("__init__", {arg("self"), arg("factor"), arg("order_book_id")}, [](zv::Args& a) -> py::object {
        a[0].attr("factor") = a[1];
        a[0].attr("order_book_id") = a[2];
        return py::none();
    }));
    // The factor is formatted with repr and order_book_id with str, which gives for example
    // FIX(Factor('close'), 000001.XSHE).
    body("__repr__", member("__repr__", {arg("self")}, [](zv::Args& a) -> py::object {
        return py::str("FIX({!r}, {})").attr("format")(a[0].attr("factor"), a[0].attr("order_book_id"));
    }));
    // The shift is the inner factor's shift, read anew on each access.
    body("shift", property(member("shift", {arg("self")}, [](zv::Args& a) -> py::object {
        return a[0].attr("factor").attr("shift");
    })));
    // expr is the node itself, so a tree holding a FixedFactor reaches it as a leaf rather than as
    // an expression to expand.
    body("expr", property(member("expr", {arg("self")}, [](zv::Args& a) -> py::object { return a[0]; })));
    // A new one-item list holding only the node. pre_evaluate in the walk reads such lists, finds
    // the FixedFactor by type, and stores its values ahead of the walk.
    body("dependencies", property(member("dependencies", {arg("self")}, [](zv::Args& a) -> py::object {
        py::list deps;
        deps.append(a[0]);
        return deps;
    })));
    // With AbstractFactor as its base, every AbstractFactor check in zelvanto.func also accepts a
    // FixedFactor.
    py::object cls = zv::make_class(m, "FixedFactor", py::make_tuple(m.attr("AbstractFactor")), body,
                                    std::string(kFixedFactorDoc));
    // The FIX closure keeps this handle so that it can run type tests and create instances.
    py::handle cls_h = cls;
    // The class is recorded under the key "fixed" with zelvanto.utils.
    zv::import("zelvanto.utils").attr("_register")("fixed", cls);  // the tree utilities' own record

    // FIX refuses an expression that already holds a fixed node anywhere its dependencies reach.
    zv::make_function(m, {"FIX", {arg("factor"), arg("order_book_id")},
        [cls_h](zv::Args& a) -> py::object {
            // This raises a ValueError that embeds the str() of the argument.
            auto refuse = [&a]() {
                zv::raise(PyExc_ValueError, zv::format("FIX: factor {} is already fixed", a[0]));
            };
            // An argument that is itself a FixedFactor is refused before its dependencies are
            // read.
            if (zv::is_instance(a[0], cls_h)) refuse();
            py::object deps;
            // Only AttributeError is turned into NotAFactor. Any other error raised while reading
            // dependencies goes through unchanged.
            try {
                deps = a[0].attr("dependencies");
            } catch (py::error_already_set& e) {
                // a number or None where an expression belongs: the lookup's own error, then the argument
                if (!e.matches(PyExc_AttributeError)) throw;
                // The message begins with the text of the AttributeError, then gives the
                // argument's type name and its repr, for example for FIX(3, ...).
                zv::raise(zv::import_from("zelvanto.exception", "NotAFactor"),
                          zv::format("{}: FIX factor: expected a factor expression such as Factor('close'), got {} {!r}",
                                     py::str(e.value()), py::type::handle_of(a[0]).attr("__name__"), a[0]));
            }
            // Each entry of the dependencies is checked by type. Because a FixedFactor lists
            // itself as its dependency, a nested FIX that appears in that list is refused.
            for (py::handle dep : deps)
                if (zv::is_instance(dep, cls_h)) refuse();
            // The class is called with the original factor and order_book_id. order_book_id is
            // never checked.
            return py::reinterpret_borrow<py::object>(cls_h)(a[0], a[1]);
        }, std::string(kFIXDoc)});
}
