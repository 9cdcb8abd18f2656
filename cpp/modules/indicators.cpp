// zelvanto.indicators: thirty-six technical indicators as factor expressions.
//
// Each indicator resolves the leaf constants, operators and result types by name in this
// module's namespace when it runs (so rebinding CLOSE or MA changes what later calls build).
// The formulas are written with Terms, so they build as the interpreter would run the same text:
// a callee is looked up before its arguments, arguments and operands go from the left (which
// decides the name an unbound-name error reports), and a named intermediate is one node, built
// where it is defined and reused wherever the name stands.
#include "bind/terms.hpp"
#include "bind/toolkit.hpp"
#include "bind/traceback.hpp"

#include <memory>

namespace py = pybind11;
using zv::build;
using zv::Expr;
using zv::op;
using zv::Term;

namespace {

// Holds the module that ZV_MODULE hands it, so G can read that module's globals; any G call made
// before module_state.set(m) has no module to read from.
zv::ModuleState module_state;

// A global of the module, looked up now (while the module loads).
Expr G(const char* name) { return module_state.global(name); }

// Pads a docstring so its text sits on its own indented line: "RSI 相对强弱指标" becomes "\n    RSI
// 相对强弱指标\n    ".
std::string on_own_line(const char* text) { return std::string("\n    ") + text + "\n    "; }

using Body = std::function<py::object(zv::Args&)>;

// Registers one indicator on m as a callable that takes its parameters in the Cython argument
// style and runs body with the collected arguments.
void define(py::module_& m, const char* name, std::vector<zv::Param> params, std::string doc, Body body) {
    zv::FunctionDecl decl{name, std::move(params), std::move(body), doc, zv::ArgStyle::Cython};
    // A failed call, a refused argument included, names the indicator in its traceback as a
    // function defined in Python would.
    std::string file = "<" + m.attr("__name__").cast<std::string>() + ">";
    // The entry records the file as "<" plus the module's __name__ plus ">", the indicator's name
    // and 1 as its line; it is shared so the error callback keeps it alive as long as the
    // function.
    auto entry = std::make_shared<zv::TracebackEntry>(file, name, 1, m);
    // Each failed call runs this callback, which adds the shared entry to the traceback of the
    // error being raised.
    decl.on_error = [entry] { entry->add(); };
    zv::make_function(m, std::move(decl));
}

// The default is a Python int, so a body receives the same kind of value whether the caller passes
// the argument or leaves it out.
zv::Param with_default(const char* name, int def) { return zv::arg(name, py::int_(def)); }

// Builds a namedtuple through the module's own namedtuple global, so it needs step 1 done first.
// Setting __module__ makes the type report this module rather than collections, which is also
// where pickle looks the type up.
void result_type(py::module_& m, const char* global, const char* type_name, std::vector<const char*> fields) {
    py::list names;
    for (const char* f : fields) names.append(f);
    py::object t = G("namedtuple")(type_name, names);
    t.attr("__module__") = m.attr("__name__");
    m.attr(global) = t;
}

// `from module import name`, refusing a missing name as "cannot import name <name>".
py::object import_name(const char* module, const char* name) {
    // A module that cannot be imported raises here as an ordinary import error, before the name is
    // looked at.
    py::object mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    // GetAttrString returns a new reference, which the stolen handle now owns.
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than a missing attribute is rethrown unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // %S inserts str(name), so a missing namedtuple reads "cannot import name namedtuple".
    PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
    throw py::error_already_set();
}

}  // namespace

// The formula vocabulary: operators, leaf constants and the builtin int, resolved by name when a
// formula runs.
#undef MIN
#undef MAX
#undef ABS
#undef IF
// Each operator macro becomes an op term carrying only the operator's name. The name is looked up
// in the module when the formula runs, so MA(CLOSE, N) uses whatever MA is bound at that moment.
// INT names the builtin int.
#define ABS(...) op("ABS", __VA_ARGS__)
#define AVEDEV(...) op("AVEDEV", __VA_ARGS__)
#define COUNT(...) op("COUNT", __VA_ARGS__)
#define DMA(...) op("DMA", __VA_ARGS__)
#define EMA_CN(...) op("EMA_CN", __VA_ARGS__)
#define HHV(...) op("HHV", __VA_ARGS__)
#define IF(...) op("IF", __VA_ARGS__)
#define LLV(...) op("LLV", __VA_ARGS__)
#define MA(...) op("MA", __VA_ARGS__)
#define MAX(...) op("MAX", __VA_ARGS__)
#define MIN(...) op("MIN", __VA_ARGS__)
#define REF(...) op("REF", __VA_ARGS__)
#define SLOPE(...) op("SLOPE", __VA_ARGS__)
#define SMA_CN(...) op("SMA_CN", __VA_ARGS__)
#define STD(...) op("STD", __VA_ARGS__)
#define SUM(...) op("SUM", __VA_ARGS__)
#define INT(...) op("int", __VA_ARGS__)
// Leaf macros are name terms too, bound to the Factor objects that step 7 creates.
#define CLOSE zv::name_term("CLOSE")
#define OPEN zv::name_term("OPEN")
#define HIGH zv::name_term("HIGH")
#define LOW zv::name_term("LOW")
#define VOL zv::name_term("VOL")
#define TURNOVER zv::name_term("TURNOVER")
#define CAPITAL zv::name_term("CAPITAL")

namespace {

// Building blocks written out wherever a formula repeats them: each use builds its own nodes.

// The one-row true range.
Term true_range() { return MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))); }

// A ratio that is 0/0 wherever the prices it compares did not move over its window: NaN is the
// indicator's answer there, so the node is marked for the engine to leave numpy's invalid-value
// warning out. A node the factor algebra did not make (a rebound operator's) is left as it is.
Term nan_on_flat(const Term& ratio) {
    // The ratio runs only when this wrapper runs, so the mark lands on the node that the current
    // bindings build.
    return Term([ratio] {
        py::object node = ratio.run();
        // CombinedFactor is fetched at every run. Any other node type passes through unmarked.
        if (zv::is_instance(node, zv::import_from("zelvanto.interface", "CombinedFactor")))
            node.attr("_nan_intended") = py::bool_(true);
        return node;
    });
}

// The Williams range value, 0 at the window's highest high and 100 at its lowest low.
Term williams(const Term& N) { return nan_on_flat((HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N))) * 100; }

// The mean of four moving averages of the close.
Term four_averages(const Term& a, const Term& b, const Term& c, const Term& d) {
    // The sum goes from the left, building MA(CLOSE, a) first and MA(CLOSE, d) last; with
    // BBIBOLL's defaults this is the mean of MA 3, 6, 12 and 24.
    return (MA(CLOSE, a) + MA(CLOSE, b) + MA(CLOSE, c) + MA(CLOSE, d)) / 4;
}

// The typical price.
Term typical_price() { return (HIGH + LOW + CLOSE) / 3; }

}  // namespace

// Module setup: every global the formulas name is bound here, in the numbered steps, before any
// indicator can run.
ZV_MODULE(indicators, m) {
    py::options options;
    // Without this pybind11 would put a generated signature in front of each docstring; the
    // options object lasts until setup returns.
    options.disable_function_signatures();
    // Must come before the first G call, which happens in step 7 and in each result_type.
    module_state.set(m);
    zv::resolve_names_in(m);

    // 1-5: imports, in order.
    m.attr("namedtuple") = import_name("collections", "namedtuple");
    // Factor has to be bound before step 7 uses it to make the leaf constants.
    m.attr("Factor") = import_name("zelvanto.leaf", "Factor");
    // Star imports bind names in order, so a name exported by both rolling and func ends up as
    // func's.
    zv::import_star(m, "zelvanto.rolling");
    zv::import_star(m, "zelvanto.func");
    // Bound by name after the star imports, so this binding of AVEDEV is the one used, and a
    // missing AVEDEV fails as "cannot import name AVEDEV".
    m.attr("AVEDEV") = import_name("zelvanto.rolling", "AVEDEV");

    // 6: the exported names (MARSI before MTM here, though MTM is defined first).
    py::list all;
    // Thirty-six names, the list that `from zelvanto.indicators import *` exports.
    for (const char* n : {"KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
                          "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI",
                          "OSC", "CCI", "ROC", "MFI", "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT",
                          "CYR"})
        all.append(n);
    m.attr("__all__") = all;

    // 7: leaf constants.
    for (auto [name, field] : std::initializer_list<std::pair<const char*, const char*>>{
             {"CLOSE", "close"}, {"OPEN", "open"}, {"HIGH", "high"}, {"LOW", "low"},
             {"VOL", "volume"}, {"TURNOVER", "total_turnover"}, {"CAPITAL", "capital"}})
        m.attr(name) = G("Factor")(field);

    // 8: result types and functions, interleaved in definition order.

    result_type(m, "KDJResult", "KDJResult", {"K", "D", "J"});
    define(m, "KDJ", {with_default("N", 9), with_default("M1", 3), with_default("M2", 3)}, "随机波动指标",
           [](zv::Args& a) -> py::object {
               // Each argument becomes a Term, so a parameter enters the formula wherever its name
               // stands.
               Term N = a[0], M1 = a[1], M2 = a[2];
               // RSV is 0 when the close is at the window's lowest low and 100 when it is at the
               // highest high.
               Term RSV = build(nan_on_flat((CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N))) * 100);
               // The EMA span is 2*M1-1, so the default M1 of 3 gives a span of 5; D uses M2 the
               // same way.
               Term K = build(EMA_CN(RSV, M1 * 2 - 1));
               Term D = build(EMA_CN(K, M2 * 2 - 1));
               // J is 3K - 2D; with K 80 and D 70 that gives 100, so J can leave the 0-100 range.
               Term J = build(K * 3 - D * 2);
               // The result type is looked up by its global name and filled with the three named
               // nodes in field order.
               return op("KDJResult", K, D, J).run();
           });

    result_type(m, "DMIResult", "DMIResult", {"DI1", "DI2", "ADX", "ADXR"});
    define(m, "DMI", {with_default("M1", 14), with_default("M2", 6)}, on_own_line("DMI 趋向指标"),
           [](zv::Args& a) -> py::object {
               Term M1 = a[0], M2 = a[1];
               // TR is the one-row true range summed over M1 rows, the denominator for both
               // directional indices.
               Term TR = build(SUM(true_range(), M1));
               Term HD = build(HIGH - REF(HIGH, 1));
               Term LD = build(REF(LOW, 1) - LOW);
               // A row counts its upward move only when it is positive and larger than the
               // downward move: HD 2 with LD 1 adds 2, while HD 1 with LD 1 adds 0.
               Term DMP = build(SUM(IF((HD > 0) & (HD > LD), HD, 0), M1));
               Term DMM = build(SUM(IF((LD > 0) & (LD > HD), LD, 0), M1));
               // The 0/0 arises where TR summed to zero, meaning no range at all over the window.
               Term DI1 = build(nan_on_flat(DMP * 100 / TR));
               Term DI2 = build(nan_on_flat(DMM * 100 / TR));
               Term ADX = build(MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2));
               // ADXR is the mean of ADX and its value M2 rows back.
               Term ADXR = build((ADX + REF(ADX, M2)) / 2);
               return op("DMIResult", DI1, DI2, ADX, ADXR).run();
           });

    result_type(m, "MACDResult", "MACDResult", {"DIFF", "DEA", "HIST"});
    define(m, "MACD", {with_default("SHORT", 12), with_default("LONG", 26), with_default("M", 9)},
           on_own_line("MACD 指数平滑移动平均线"), [](zv::Args& a) -> py::object {
               Term SHORT = a[0], LONG = a[1], M = a[2];
               // DIFF is the short EMA minus the long one, spans 12 and 26 by default.
               Term DIFF = build(EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG));
               Term DEA = build(EMA_CN(DIFF, M));
               // HIST is twice the gap between DIFF and its signal line DEA.
               Term HIST = build((DIFF - DEA) * 2);
               return op("MACDResult", DIFF, DEA, HIST).run();
           });

    define(m, "RSI", {with_default("N", 6)}, on_own_line("RSI 相对强弱指标"), [](zv::Args& a) -> py::object {
        Term N = a[0];
        // LC is one node, shared by the gain term and the absolute-move term.
        Term LC = build(REF(CLOSE, 1));
        // Average gain over average absolute move: a close rising by 1 on every row gives 1/1*100
        // = 100.
        return (nan_on_flat(MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N)) * 100).run();
    });

    result_type(m, "BOLLResult", "BOLLResult", {"UPPER", "MID", "LOWER"});
    define(m, "BOLL", {with_default("N", 20), with_default("P", 2)}, on_own_line("BOLL 布林带"),
           [](zv::Args& a) -> py::object {
               Term N = a[0], P = a[1];
               // MID is one node; the standard deviation is written out twice, so UPPER and LOWER
               // each build their own.
               Term MID = build(MA(CLOSE, N));
               // With the default P of 2 the band sits two standard deviations above the average.
               Term UPPER = build(MID + STD(CLOSE, N) * P);
               Term LOWER = build(MID - STD(CLOSE, N) * P);
               return op("BOLLResult", UPPER, MID, LOWER).run();
           });

    define(m, "WR", {with_default("N", 10)}, on_own_line("W&R 威廉指标"),
           [](zv::Args& a) -> py::object { return williams(a[0]).run(); });

    result_type(m, "BIASResult", "BIASResult", {"BIAS1", "BIAS2", "BIAS3"});
    define(m, "BIAS", {with_default("L1", 5), with_default("L4", 3), with_default("L5", 10)},
           on_own_line("BIAS 乖离率"), [](zv::Args& a) -> py::object {
               // Each call builds its own pair of averages: a close of 105 over an average of 100
               // gives 5.
               auto bias = [](const Term& L) { return build((CLOSE - MA(CLOSE, L)) / MA(CLOSE, L) * 100); };
               Term BIAS1 = bias(a[0]);
               Term BIAS2 = bias(a[1]);
               Term BIAS3 = bias(a[2]);
               return op("BIASResult", BIAS1, BIAS2, BIAS3).run();
           });

    result_type(m, "ASIResult", "ASIResult", {"ASI", "ASIT"});
    define(m, "ASI", {with_default("M1", 26), with_default("M2", 10)}, on_own_line("ASI 震动升降指标"),
           [](zv::Args& a) -> py::object {
               Term M1 = a[0], M2 = a[1];
               // LC is shared by AA, BB, DD and X.
               Term LC = build(REF(CLOSE, 1));
               Term AA = build(ABS(HIGH - LC));
               Term BB = build(ABS(LOW - LC));
               Term CC = build(ABS(HIGH - REF(LOW, 1)));
               Term DD = build(ABS(LC - REF(OPEN, 1)));
               // R takes the branch of the strictly largest of AA and BB; ties fall to the last
               // branch: AA = BB = 3 with CC = 1 gives CC + DD/4.
               Term R = build(IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4,
                                 IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4)));
               Term X = build(CLOSE - LC + (CLOSE - OPEN) / 2 + LC - REF(OPEN, 1));
               // Only the ratio X*16/R is marked; the product with MAX(AA, BB) is built on the
               // marked node.
               Term SI = build(nan_on_flat(X * 16 / R) * MAX(AA, BB));
               Term ASI = build(SUM(SI, M1));
               Term ASIT = build(MA(ASI, M2));
               return op("ASIResult", ASI, ASIT).run();
           });

    result_type(m, "VRResult", "VRResult", {"VR", "MAVR"});
    define(m, "VR", {with_default("M1", 26), with_default("M", 6)}, on_own_line("VR容量比率"),
           [](zv::Args& a) -> py::object {
               Term M1 = a[0], M = a[1];
               Term LC = build(REF(CLOSE, 1));
               // Volume on up rows over volume on all other rows, times 100; a row whose close
               // equals LC counts in the denominator.
               Term VR = build(SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1) * 100);
               Term MAVR = build(MA(VR, M));
               return op("VRResult", VR, MAVR).run();
           });

    result_type(m, "ARBRResult", "ARBRResult", {"AR", "BR"});
    define(m, "ARBR", {with_default("M1", 26)}, on_own_line("ARBR人气意愿指标"), [](zv::Args& a) -> py::object {
        Term M1 = a[0];
        // AR compares the summed distance from open up to the high with the distance from open
        // down to the low.
        Term AR = build(nan_on_flat(SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1)) * 100);
        // MAX(0, ...) keeps each row's contribution non-negative; REF(CLOSE, 1) is written twice,
        // so each side builds its own.
        Term BR = build(nan_on_flat(SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / SUM(MAX(0, REF(CLOSE, 1) - LOW), M1)) * 100);
        return op("ARBRResult", AR, BR).run();
    });

    result_type(m, "DPOResult", "DPOResult", {"DPO", "MADPO"});
    define(m, "DPO", {with_default("M1", 20), with_default("M2", 10), with_default("M3", 6)}, "区间震荡线",
           [](zv::Args& a) -> py::object {
               Term M1 = a[0], M2 = a[1], M3 = a[2];
               // The moving average is set back M2 rows before it is subtracted from the current
               // close.
               Term DPO = build(CLOSE - REF(MA(CLOSE, M1), M2));
               Term MADPO = build(MA(DPO, M3));
               return op("DPOResult", DPO, MADPO).run();
           });

    result_type(m, "TRIXResult", "TRIXResult", {"TRIX", "MATRIX"});
    define(m, "TRIX", {with_default("M1", 12), with_default("M2", 20)}, "三重指数平均移动平均",
           [](zv::Args& a) -> py::object {
               Term M1 = a[0], M2 = a[1];
               // Three EMAs with the same span M1, each applied to the one before.
               Term TR = build(EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1));
               // TRIX is the percent change of TR from the previous row.
               Term TRIX = build((TR - REF(TR, 1)) / REF(TR, 1) * 100);
               Term MATRIX = build(MA(TRIX, M2));
               return op("TRIXResult", TRIX, MATRIX).run();
           });

    result_type(m, "BBIBOLLResult", "BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"});
    define(m, "BBIBOLL",
           {with_default("M1", 3), with_default("M2", 6), with_default("M3", 12), with_default("M4", 24),
            with_default("M", 6), with_default("N", 11)},
           "多空指标", [](zv::Args& a) -> py::object {
               // The first four arguments are the average windows; M scales the band and N is the
               // deviation window.
               Term M = a[4], N = a[5];
               Term BBIBOLL = build(four_averages(a[0], a[1], a[2], a[3]));
               // The band is M standard deviations of BBIBOLL over N rows.
               Term BBIBOLL_UP = build(BBIBOLL + M * STD(BBIBOLL, N));
               Term BBIBOLL_DOWN = build(BBIBOLL - M * STD(BBIBOLL, N));
               return op("BBIBOLLResult", BBIBOLL, BBIBOLL_UP, BBIBOLL_DOWN).run();
           });

    // The day-by-day weight 100 * VOL / CAPITAL is a turnover rate in percent: above 1 the
    // recursion overshoots and diverges, so the weight is capped at 1 (NaN still propagates).
    define(m, "MCST", {}, "市场成本", [](zv::Args&) -> py::object {
        // The smoothed value is turnover per unit of volume. With VOL at 2% of CAPITAL the weight
        // is 100*0.02 = 2, capped to 1; at 0.5% it stays 0.5.
        return DMA(TURNOVER / VOL, MIN(100 * VOL / CAPITAL, 1)).run();
    });

    define(m, "OBOS", {with_default("N", 10)}, "超买超卖指标", [](zv::Args& a) -> py::object {
        Term N = a[0];
        // +1 on a rising close, -1 otherwise, flat rows included.
        Term r = build(IF(CLOSE > REF(CLOSE, 1), 1, -1));
        // Summed over N rows the result lies between -N and N.
        return SUM(r, N).run();
    });

    result_type(m, "LWRResult", "LWRResult", {"LWR1", "LWR2"});
    define(m, "LWR", {with_default("N", 9), with_default("M1", 3), with_default("M2", 3)}, "LWR威廉指标",
           [](zv::Args& a) -> py::object {
               Term N = a[0], M1 = a[1], M2 = a[2];
               // LWR starts from the Williams value: 0 at the window's highest high, 100 at its
               // lowest low.
               Term RSV = build(williams(N));
               Term LWR1 = build(SMA_CN(RSV, M1, 1));
               Term LWR2 = build(SMA_CN(LWR1, M2, 1));
               return op("LWRResult", LWR1, LWR2).run();
           });

    define(m, "ACCER", {with_default("N", 8)}, "幅度涨速", [](zv::Args& a) -> py::object {
        Term N = a[0];
        // The slope of the close over N rows, as a fraction of the current close.
        return (SLOPE(CLOSE, N) / CLOSE).run();
    });

    define(m, "CYF", {with_default("N", 21)}, "市场能量 CYF", [](zv::Args& a) -> py::object {
        Term N = a[0];
        // For a non-negative EMA E, 100 - 100/(1+E) lies in [0, 100); E = 1 gives 50.
        return (100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N))).run();
    });

    result_type(m, "FSLResult", "FSLResult", {"SWL", "SWS"});
    define(m, "FSL", {}, "分水岭", [](zv::Args&) -> py::object {
        // SWL is 7 parts of the 5-row EMA and 3 parts of the 10-row EMA, over 10.
        Term SWL = build((EMA_CN(CLOSE, 5) * 7 + EMA_CN(CLOSE, 10) * 3) / 10);
        // The weight is a turnover rate in percent, at least 1; capped at 1 so the recursion
        // cannot overshoot and diverge (NaN still propagates).
        Term SWS = build(DMA(EMA_CN(CLOSE, 12), MIN(MAX(1, 100 * (SUM(VOL, 5) / (3 * CAPITAL))), 1)));
        return op("FSLResult", SWL, SWS).run();
    });

    result_type(m, "ADTMResult", "ADTMResult", {"ADTM", "MAADTM"});
    define(m, "ADTM", {with_default("N", 23), with_default("M", 8)}, "动态买卖气指标 ADTM",
           [](zv::Args& a) -> py::object {
               Term N = a[0], M = a[1];
               // DTM is 0 unless the open rose; then it takes the larger of HIGH - OPEN and the
               // rise in the open.
               Term DTM = build(IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1))));
               // DBM is 0 unless the open fell.
               Term DBM = build(IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1))));
               Term STM = build(SUM(DTM, N));
               Term SBM = build(SUM(DBM, N));
               // The difference is divided by the larger sum: STM 30 with SBM 10 gives 20/30 ≈
               // 0.667; equal sums, zero included, give 0.
               Term ADTM =
                   build(IF(STM > SBM, nan_on_flat((STM - SBM) / STM), IF(STM == SBM, 0, nan_on_flat((STM - SBM) / SBM))));
               Term MAADTM = build(MA(ADTM, M));
               return op("ADTMResult", ADTM, MAADTM).run();
           });

    result_type(m, "ATRResult", "ATRResult", {"TR", "ATR"});
    define(m, "ATR", {with_default("N", 23), with_default("M", 9)}, "真实波幅 ATR", [](zv::Args& a) -> py::object {
        Term N = a[0], M = a[1];
        // TR here is the one-row true range summed over M rows; ATR averages that sum over N rows.
        Term TR = build(SUM(true_range(), M));
        Term ATR = build(MA(TR, N));
        return op("ATRResult", TR, ATR).run();
    });

    result_type(m, "DKXResult", "DKXResult", {"DKX", "MADKX"});
    define(m, "DKX", {with_default("M", 10)}, "多空线", [](zv::Args& a) -> py::object {
        Term M = a[0];
        // The close counts three times and the open, high and low once each, so the divisor is 6.
        Term MID = build((3 * CLOSE + LOW + OPEN + HIGH) / 6);
        // 20 * MID + 19 * REF(MID, 1) + ... + 2 * REF(MID, 18) + REF(MID, 20), summed from the left
        Term total = build(20 * MID);
        // Each pass wraps the running total in a new node, adding weight 19 for one row back down
        // to weight 2 for 18 rows back.
        for (int back = 1; back <= 18; ++back) total = build(total + (20 - back) * REF(MID, back));
        // The weights 20 through 2 sum to 209, and REF(MID, 20) adds 1, giving the divisor 210.
        Term DKX = build((total + REF(MID, 20)) / 210);
        Term MADKX = build(MA(DKX, M));
        return op("DKXResult", DKX, MADKX).run();
    });

    result_type(m, "TAPIResult", "TAPIResult", {"TAPI", "MATAPI"});
    define(m, "TAPI", {with_default("M", 6)}, "加权指数成交值", [](zv::Args& a) -> py::object {
        Term M = a[0];
        // Turnover divided by close.
        Term TAPI = build(TURNOVER / CLOSE);
        Term MATAPI = build(MA(TAPI, M));
        return op("TAPIResult", TAPI, MATAPI).run();
    });

    define(m, "OSC", {with_default("N", 10)}, "变动速率线", [](zv::Args& a) -> py::object {
        Term N = a[0];
        return (100 * (CLOSE - MA(CLOSE, N))).run();
    });

    define(m, "CCI", {with_default("N", 14)}, "商品路径指标", [](zv::Args& a) -> py::object {
        Term N = a[0];
        // TYP is one node, shared by the moving average and the mean deviation.
        Term TYP = build(typical_price());
        // The 0/0 arises where the typical price did not move over N rows, which makes the mean
        // deviation zero.
        return nan_on_flat((TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))).run();
    });

    define(m, "ROC", {with_default("N", 12)}, "变形率指标", [](zv::Args& a) -> py::object {
        Term N = a[0];
        // REF(CLOSE, N) is written twice, so each use builds its own node.
        return (100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N)).run();
    });

    define(m, "MFI", {with_default("N", 14)}, "资金流量指标", [](zv::Args& a) -> py::object {
        Term N = a[0];
        Term TYP = build(typical_price());
        // Money flow on rows with a rising typical price over flow on rows with a falling one;
        // rows with an unchanged typical price count in neither.
        Term V1 =
            build(nan_on_flat(SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N) / SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N)));
        // Maps the money-flow ratio into [0, 100): V1 = 1 gives 50.
        return (100 - 100 / (1 + V1)).run();
    });

    // The type is bound as the global MTMResult, the name the return below looks up; the second
    // argument sets only the type's own name.
    result_type(m, "MTMResult", "MTAResult", {"MTM", "MAMTM"});
    define(m, "MTM", {with_default("N", 14), with_default("M", 6)}, "动量线", [](zv::Args& a) -> py::object {
        Term N = a[0], M = a[1];
        // MTM is the change in close over N rows.
        Term MTM = build(CLOSE - REF(CLOSE, N));
        Term MAMTM = build(MA(MTM, M));
        return op("MTMResult", MTM, MAMTM).run();
    });

    define(m, "MARSI", {with_default("N", 6)}, "相对强弱平均线", [](zv::Args& a) -> py::object {
        Term N = a[0];
        Term LC = build(REF(CLOSE, 1));
        // The RSI here smooths gains and absolute moves with SMA_CN at weight 1 instead of MA.
        Term RSI = build(nan_on_flat(SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1)) * 100);
        // The result is that RSI averaged over the same N rows.
        return MA(RSI, N).run();
    });

    // Fields are filled by position: SKD_K goes first and SKD_D second.
    result_type(m, "SKDResult", "SKDResult", {"SDK_K", "SKD_D"});
    define(m, "SKD", {with_default("N", 9), with_default("M", 3)}, "慢速随机指标", [](zv::Args& a) -> py::object {
        Term N = a[0], M = a[1];
        // The window low and high are each one node, shared by the numerator and denominator.
        Term LOWV = build(LLV(LOW, N));
        Term HIGHV = build(HHV(HIGH, N));
        // The raw stochastic is smoothed once here over M rows, and again into SKD_K.
        Term RSV = build(EMA_CN(nan_on_flat((CLOSE - LOWV) / (HIGHV - LOWV)) * 100, M));
        Term SKD_K = build(EMA_CN(RSV, M));
        Term SKD_D = build(MA(SKD_K, M));
        return op("SKDResult", SKD_K, SKD_D).run();
    });

    result_type(m, "UDLResult", "UDLResult", {"UDL", "MAUDL"});
    define(m, "UDL",
           {with_default("N1", 3), with_default("N2", 5), with_default("N3", 10), with_default("N4", 20),
            with_default("M", 6)},
           "引力线", [](zv::Args& a) -> py::object {
               // The first four arguments are the average windows, 3, 5, 10 and 20 by default; M
               // smooths the result.
               Term M = a[4];
               Term UDL = build(four_averages(a[0], a[1], a[2], a[3]));
               Term MAUDL = build(MA(UDL, M));
               return op("UDLResult", UDL, MAUDL).run();
           });

    result_type(m, "CRResult", "CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"});
    define(m, "CR",
           {with_default("N", 26), with_default("M1", 10), with_default("M2", 20), with_default("M3", 40),
            with_default("M4", 62)},
           "CR指标", [](zv::Args& a) -> py::object {
               Term N = a[0];
               // MID is the previous row's midpoint of high and low.
               Term MID = build(REF(HIGH + LOW, 1) / 2);
               Term CR = build(nan_on_flat(SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N)) * 100);
               // each moving average set back by a look-back computed on its window
               auto macr = [&CR](const Term& Mk) { return build(REF(MA(CR, Mk), 1 + INT(Mk / 2.5))); };
               Term MACR1 = macr(a[1]);
               Term MACR2 = macr(a[2]);
               Term MACR3 = macr(a[3]);
               Term MACR4 = macr(a[4]);
               return op("CRResult", CR, MACR1, MACR2, MACR3, MACR4).run();
           });

    result_type(m, "MASSResult", "MASSResult", {"MASS", "MAMASS"});
    define(m, "MASS", {with_default("N1", 9), with_default("N2", 25), with_default("M", 6)}, "梅斯线",
           [](zv::Args& a) -> py::object {
               Term N1 = a[0], N2 = a[1], M = a[2];
               // The ratio of the averaged range to an average of that average is summed over N2
               // rows; MA(HIGH - LOW, N1) is written twice, so each use builds its own.
               Term MASS = build(SUM(nan_on_flat(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1)), N2));
               Term MAMASS = build(MA(MASS, M));
               return op("MASSResult", MASS, MAMASS).run();
           });

    result_type(m, "PSYResult", "PSYResult", {"PSY", "MAPSY"});
    define(m, "PSY", {with_default("M", 12), with_default("N", 9)}, "心理线", [](zv::Args& a) -> py::object {
        Term M = a[0], N = a[1];
        // The count of rising closes over N rows as a percentage: 6 of 9 gives about 66.67.
        Term PSY = build(COUNT(CLOSE > REF(CLOSE, 1), N) / N * 100);
        Term MAPSY = build(MA(PSY, M));
        return op("PSYResult", PSY, MAPSY).run();
    });

    define(m, "PCNT", {}, "幅度比", [](zv::Args&) -> py::object {
        // The change is divided by the current close: a move from 100 to 110 gives 10/110*100 ≈
        // 9.09.
        return ((CLOSE - REF(CLOSE, 1)) / CLOSE * 100).run();
    });

    result_type(m, "CYRResult", "CYRResult", {"CYR", "MACYR"});
    define(m, "CYR", {with_default("N", 13), with_default("M", 5)}, "市场强弱", [](zv::Args& a) -> py::object {
        Term N = a[0], M = a[1];
        // DIVE is 0.01 times smoothed turnover over smoothed volume, both over N rows.
        Term DIVE = build(0.01 * EMA_CN(TURNOVER, N) / EMA_CN(VOL, N));
        // CYR is the percent change of DIVE from the previous row.
        Term CYR = build((DIVE / REF(DIVE, 1) - 1) * 100);
        Term MACYR = build(MA(CYR, M));
        return op("CYRResult", CYR, MACYR).run();
    });
}
