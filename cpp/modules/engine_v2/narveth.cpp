// zelvanto.engine_v2.narveth: execute_factor and the tree walk.
//
// The walk runs here in C++: a factor's expression tree is read once into a small native tree
// (numbers, terminals, calls), then evaluated instrument by instrument. Callables of the tree
// and the context's answers are called through Python (once per node per instrument); every
// instrument's tradable positions are computed once and its values written straight into one
// column-major result buffer.
//
// When every call of the tree is one of the package's own element-wise operations and the
// context is the package's own, the instruments after the first are walked natively instead
// (kernels/expr_walk.hpp), without the GIL and spread over the process pool; numpy's
// floating-point warnings are replayed in the order the Python walk would have raised them.
#include "narveth/narveth.hpp"

using namespace zv::narveth;

namespace zv::narveth {
Module* M = nullptr;
zv::guards::Table guarded;

// The names the engine's shortcuts stand in for, one row each (bind/guards.hpp). The native
// op table (load_native_ops) and RefFactor's kernel are checked by identity on each tree's
// callables instead: a tree holds the function it was built with, not a name.
static void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    const char* const kMirkalo = "zelvanto.engine_v2.mirkalo";
    const char* const kCs = "zelvanto.cross_sectional";
    guarded = {
        // the context's arrays read in place of its answers
        g::method(kOwnContext, M->Mirkalo, "get_factor_value", g::own(kMirkalo, "ThreadingMirkalo.get_factor_value")),
        g::method(kOwnContext, M->Mirkalo, "get_mask_for", g::own(kMirkalo, "ThreadingMirkalo.get_mask_for")),
        // cross_sectional's built-ins computed here instead of through the node's own methods
        g::bound(kCsPlan, M->Unary, "execute", g::own(kCs, "UnaryCrossSectionalFactor.execute")),
        g::bound(kCsPlan, M->Unary, "sub_factors", g::own(kCs, "UnaryCrossSectionalFactor.sub_factors")),
        // unknown ids named by the store: only while the engine's client is the store itself
        g::imported(kKnownIds, m, "korvane", "korvane"),
    };
    g::expose_counts(m, guarded);
}
}  // namespace zv::narveth

ZV_MODULE(narveth, m) {
    py::options options;
    options.disable_function_signatures();

    M = new Module();  // lives as long as the process, like the module
    M->m = m;

    m.attr("np") = zv::import("numpy");
    m.attr("pd") = zv::import("pandas");
    m.attr("numbers") = zv::import("numbers");
    m.attr("warnings") = zv::import("warnings");
    m.attr("korvane") = zv::import("korvane");
    m.attr("LeafFactor") = zv::import_from("zelvanto.interface", "LeafFactor");
    m.attr("CrossSectionalFactor") = zv::import_from("zelvanto.cross_sectional", "CrossSectionalFactor");
    m.attr("FixedFactor") = zv::import_from("zelvanto.fix", "FixedFactor");
    m.attr("_Factor") = zv::import_from("zelvanto.leaf", "_Factor");
    for (const char* name : {"get_leaves", "use_gluvet", "is_cross_sectional", "get_fixed_order_book_ids"})
        m.attr(name) = zv::import_from("zelvanto.utils", name);
    for (const char* name : {"PRICING_FACTORS", "ThreadingMirkalo", "get_universe_mask"})
        m.attr(name) = zv::import_from("zelvanto.engine_v2.mirkalo", name);

    M->np = m.attr("np");
    M->pd = m.attr("pd");
    M->Real = m.attr("numbers").attr("Real");
    M->LeafFactor = m.attr("LeafFactor");
    M->CrossSectionalFactor = m.attr("CrossSectionalFactor");
    M->FixedFactor = m.attr("FixedFactor");
    M->nan = py::float_(zv::walk::kNaN);
    M->Integral = m.attr("numbers").attr("Integral");
    M->AbstractFactor = zv::import_from("zelvanto.interface", "AbstractFactor");
    M->NanIntendedPair = zv::import_from("zelvanto.interface", "NanIntendedPair");
    M->np_bool = M->np.attr("bool_");
    M->array_types = py::make_tuple(M->np.attr("ndarray"), M->pd.attr("Series"), M->pd.attr("Index"));
    M->korvane = m.attr("korvane");
    M->NotAFactor = zv::import_from("zelvanto.exception", "NotAFactor");
    M->NotADate = zv::import_from("zelvanto.exception", "NotADate");
    M->ArgumentWithoutData = zv::import_from("zelvanto.exception", "ArgumentWithoutData");
    load_native_ops(m);
    m.attr("_numpy_loops") = py::bool_(M->numpy_loops);  // whether numpy's own loops are read natively
    {
        // the context class and cross_sectional's built-ins as their modules kept them: a stand-in
        // bound in their place before this module loaded is not one of them
        M->Mirkalo = zv::guards::own("zelvanto.engine_v2.mirkalo", "ThreadingMirkalo");
        zv::import("zelvanto.cross_sectional");
        for (auto [name, fn] : std::initializer_list<std::pair<const char*, Module::RowFn>>{
                 {"rank", Module::RowFn::Rank}, {"scale", Module::RowFn::Scale},
                 {"demean", Module::RowFn::Demean}, {"zscore", Module::RowFn::Zscore},
                 {"industry_neutralize", Module::RowFn::IndustryNeutralize}})
            M->row_fns[zv::guards::own("zelvanto.cross_sectional", name).release().ptr()] = fn;
        M->Unary = zv::guards::own("zelvanto.cross_sectional", "UnaryCrossSectionalFactor");
    }
    declare_guarded(m);

    zv::make_function(m, {"ensure_end_date", {zv::arg("end_date")}, [](Args& a) { return ensure_end_date(a[0]); }});
    zv::make_function(m, {"execute_factor",
        {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"),
         zv::arg("universe", py::none()), zv::arg("mirkalo_class", py::none())},
        execute_factor});
    zv::make_function(m, {"_exec_factor", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_factor(a[0], a[1], a[2]); }});
    zv::make_function(m, {"_exec_expr", {zv::arg("expr"), zv::arg("order_book_id"), zv::arg("mirkalo")},
        [](Args& a) {
            return eval(compile(a[0]), a[1], a[2], py::handle());
        }});
    zv::make_function(m, {"_walk_counts", {},
        [](Args&) { return py::make_tuple(M->native_walks, M->fallback_walks); }});
    zv::make_function(m, {"_exec_cross_sectional", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_cross_sectional(a[0], a[1], a[2]); }});
    zv::make_function(m, {"_exec_fixed", {zv::arg("factor"), zv::arg("order_book_ids"), zv::arg("mirkalo")},
        [](Args& a) { return exec_fixed(a[0], a[1], a[2]); }});
}
