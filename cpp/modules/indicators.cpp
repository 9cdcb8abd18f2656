// zelvanto.indicators: thirty-six technical indicators as factor expressions.
//
// Each indicator resolves the leaf constants, operators and result types by name in this
// module's namespace when it runs (so rebinding CLOSE or MA changes what later calls build),
// and builds its nodes in the order its formula is written: operands are built left to right,
// and a named intermediate is one node reused wherever the name stands.
#include "bind/toolkit.hpp"

namespace py = pybind11;
using zv::Expr;

namespace {

zv::ModuleState module_state;

// A global of the module, looked up now.
Expr G(const char* name) { return module_state.global(name); }

// Call the operator `name` (resolved first) with already-built operands.
template <typename... Ts>
Expr call(const char* name, Ts&&... args) {
    Expr f = G(name);
    return f(std::forward<Ts>(args)...);
}

// Python's int() on a number, as written in the CR look-back: resolved like any name.
Expr to_int(const Expr& x) { return G("int")(x); }

// Result tuple: resolve the type by name, fill it positionally.
template <typename... Ts>
Expr result(const char* type, Ts&&... fields) {
    Expr t = G(type);
    return t(std::forward<Ts>(fields)...);
}

std::string on_own_line(const char* text) { return std::string("\n    ") + text + "\n    "; }

using Body = std::function<py::object(zv::Args&)>;

void define(py::module_& m, const char* name, std::vector<zv::Param> params, std::string doc, Body body) {
    zv::make_function(m, {name, std::move(params), std::move(body), doc, zv::ArgStyle::Cython});
}

zv::Param P(const char* name, int def) { return zv::arg(name, py::int_(def)); }

void result_type(py::module_& m, const char* global, const char* type_name, std::vector<const char*> fields) {
    py::list names;
    for (const char* f : fields) names.append(f);
    py::object t = G("namedtuple")(type_name, names);
    t.attr("__module__") = m.attr("__name__");
    m.attr(global) = t;
}

// ---------------------------------------------------------------------------------------------
// Shared building blocks, each written out wherever a formula repeats it.

// MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1)))
Expr true_range() {
    Expr hl = G("HIGH") - G("LOW");
    Expr high = G("HIGH");
    Expr lc1 = call("REF", G("CLOSE"), 1);
    Expr a = call("ABS", high - lc1);
    Expr inner = call("MAX", hl, a);
    Expr low = G("LOW");
    Expr lc2 = call("REF", G("CLOSE"), 1);
    Expr b = call("ABS", low - lc2);
    return call("MAX", inner, b);
}

// (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100
Expr williams(const Expr& N) {
    Expr hhv1 = call("HHV", G("HIGH"), N);
    Expr num = hhv1 - G("CLOSE");
    Expr hhv2 = call("HHV", G("HIGH"), N);
    Expr llv = call("LLV", G("LOW"), N);
    Expr den = hhv2 - llv;
    return num / den * Expr(100);
}

// (MA(CLOSE, a) + MA(CLOSE, b) + MA(CLOSE, c) + MA(CLOSE, d)) / 4
Expr four_averages(const Expr& a, const Expr& b, const Expr& c, const Expr& d) {
    Expr s = call("MA", G("CLOSE"), a);
    Expr t = call("MA", G("CLOSE"), b);
    s = s + t;
    t = call("MA", G("CLOSE"), c);
    s = s + t;
    t = call("MA", G("CLOSE"), d);
    s = s + t;
    return s / Expr(4);
}

// (HIGH + LOW + CLOSE) / 3
Expr typical_price() {
    Expr s = G("HIGH") + G("LOW");
    s = s + G("CLOSE");
    return s / Expr(3);
}

// `from module import name`, refusing a missing name as "cannot import name <name>".
py::object import_name(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
    throw py::error_already_set();
}

}  // namespace

ZV_MODULE(indicators, m) {
    py::options options;
    options.disable_function_signatures();
    module_state.set(m);

    // 1-5: imports, in order.
    m.attr("namedtuple") = import_name("collections", "namedtuple");
    m.attr("Factor") = import_name("zelvanto.leaf", "Factor");
    zv::import_star(m, "zelvanto.rolling");
    zv::import_star(m, "zelvanto.func");
    m.attr("AVEDEV") = import_name("zelvanto.rolling", "AVEDEV");

    // 6: the exported names (MARSI before MTM here, though MTM is defined first).
    py::list all;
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
    define(m, "KDJ", {P("N", 9), P("M1", 3), P("M2", 3)}, "随机波动指标", [](zv::Args& a) -> py::object {
        Expr N = a[0], M1 = a[1], M2 = a[2];
        Expr close = G("CLOSE");
        Expr llv1 = call("LLV", G("LOW"), N);
        Expr num = close - llv1;
        Expr hhv = call("HHV", G("HIGH"), N);
        Expr llv2 = call("LLV", G("LOW"), N);
        Expr RSV = num / (hhv - llv2) * Expr(100);
        Expr K = call("EMA_CN", RSV, M1 * Expr(2) - Expr(1));
        Expr D = call("EMA_CN", K, M2 * Expr(2) - Expr(1));
        Expr J = K * Expr(3) - D * Expr(2);
        return result("KDJResult", K, D, J);
    });

    result_type(m, "DMIResult", "DMIResult", {"DI1", "DI2", "ADX", "ADXR"});
    define(m, "DMI", {P("M1", 14), P("M2", 6)}, on_own_line("DMI 趋向指标"), [](zv::Args& a) -> py::object {
        Expr M1 = a[0], M2 = a[1];
        Expr TR = call("SUM", true_range(), M1);
        Expr HD = G("HIGH") - call("REF", G("HIGH"), 1);
        Expr LD = call("REF", G("LOW"), 1) - G("LOW");
        Expr c1 = HD > Expr(0);
        Expr c2 = HD > LD;
        Expr DMP = call("SUM", call("IF", c1 & c2, HD, 0), M1);
        Expr c3 = LD > Expr(0);
        Expr c4 = LD > HD;
        Expr DMM = call("SUM", call("IF", c3 & c4, LD, 0), M1);
        Expr DI1 = DMP * Expr(100) / TR;
        Expr DI2 = DMM * Expr(100) / TR;
        Expr spread = call("ABS", DI2 - DI1);
        Expr ADX = call("MA", spread / (DI1 + DI2) * Expr(100), M2);
        Expr ADXR = (ADX + call("REF", ADX, M2)) / Expr(2);
        return result("DMIResult", DI1, DI2, ADX, ADXR);
    });

    result_type(m, "MACDResult", "MACDResult", {"DIFF", "DEA", "HIST"});
    define(m, "MACD", {P("SHORT", 12), P("LONG", 26), P("M", 9)}, on_own_line("MACD 指数平滑移动平均线"),
           [](zv::Args& a) -> py::object {
               Expr SHORT = a[0], LONG = a[1], M = a[2];
               Expr fast = call("EMA_CN", G("CLOSE"), SHORT);
               Expr slow = call("EMA_CN", G("CLOSE"), LONG);
               Expr DIFF = fast - slow;
               Expr DEA = call("EMA_CN", DIFF, M);
               Expr HIST = (DIFF - DEA) * Expr(2);
               return result("MACDResult", DIFF, DEA, HIST);
           });

    define(m, "RSI", {P("N", 6)}, on_own_line("RSI 相对强弱指标"), [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr LC = call("REF", G("CLOSE"), 1);
        Expr up = call("MA", call("MAX", G("CLOSE") - LC, 0), N);
        Expr move = call("MA", call("ABS", G("CLOSE") - LC), N);
        return up / move * Expr(100);
    });

    result_type(m, "BOLLResult", "BOLLResult", {"UPPER", "MID", "LOWER"});
    define(m, "BOLL", {P("N", 20), P("P", 2)}, on_own_line("BOLL 布林带"), [](zv::Args& a) -> py::object {
        Expr N = a[0], Pw = a[1];
        Expr MID = call("MA", G("CLOSE"), N);
        Expr UPPER = MID + call("STD", G("CLOSE"), N) * Pw;
        Expr LOWER = MID - call("STD", G("CLOSE"), N) * Pw;
        return result("BOLLResult", UPPER, MID, LOWER);
    });

    define(m, "WR", {P("N", 10)}, on_own_line("W&R 威廉指标"),
           [](zv::Args& a) -> py::object { return williams(a[0]); });

    result_type(m, "BIASResult", "BIASResult", {"BIAS1", "BIAS2", "BIAS3"});
    define(m, "BIAS", {P("L1", 5), P("L4", 3), P("L5", 10)}, on_own_line("BIAS 乖离率"),
           [](zv::Args& a) -> py::object {
               auto bias = [](const Expr& L) {
                   Expr ma1 = call("MA", G("CLOSE"), L);
                   Expr diff = G("CLOSE") - ma1;
                   Expr ma2 = call("MA", G("CLOSE"), L);
                   return diff / ma2 * Expr(100);
               };
               Expr B1 = bias(a[0]);
               Expr B2 = bias(a[1]);
               Expr B3 = bias(a[2]);
               return result("BIASResult", B1, B2, B3);
           });

    result_type(m, "ASIResult", "ASIResult", {"ASI", "ASIT"});
    define(m, "ASI", {P("M1", 26), P("M2", 10)}, on_own_line("ASI 震动升降指标"), [](zv::Args& a) -> py::object {
        Expr M1 = a[0], M2 = a[1];
        Expr LC = call("REF", G("CLOSE"), 1);
        Expr AA = call("ABS", G("HIGH") - LC);
        Expr BB = call("ABS", G("LOW") - LC);
        Expr CC = call("ABS", G("HIGH") - call("REF", G("LOW"), 1));
        Expr DD = call("ABS", LC - call("REF", G("OPEN"), 1));
        // outer condition, outer true branch, inner condition, inner branches, inner IF, outer IF
        Expr oc1 = AA > BB;
        Expr oc2 = AA > CC;
        Expr outer_cond = oc1 & oc2;
        Expr t1 = AA + BB / Expr(2);
        Expr outer_true = t1 + DD / Expr(4);
        Expr ic1 = BB > CC;
        Expr ic2 = BB > AA;
        Expr inner_cond = ic1 & ic2;
        Expr t2 = BB + AA / Expr(2);
        Expr inner_true = t2 + DD / Expr(4);
        Expr inner_false = CC + DD / Expr(4);
        Expr inner = call("IF", inner_cond, inner_true, inner_false);
        Expr R = call("IF", outer_cond, outer_true, inner);
        Expr x = G("CLOSE") - LC;
        Expr co = G("CLOSE") - G("OPEN");
        x = x + co / Expr(2);
        x = x + LC;
        Expr X = x - call("REF", G("OPEN"), 1);
        Expr q = X * Expr(16) / R;
        Expr SI = q * call("MAX", AA, BB);
        Expr ASI = call("SUM", SI, M1);
        Expr ASIT = call("MA", ASI, M2);
        return result("ASIResult", ASI, ASIT);
    });

    result_type(m, "VRResult", "VRResult", {"VR", "MAVR"});
    define(m, "VR", {P("M1", 26), P("M", 6)}, on_own_line("VR容量比率"), [](zv::Args& a) -> py::object {
        Expr M1 = a[0], M = a[1];
        Expr LC = call("REF", G("CLOSE"), 1);
        Expr up = call("SUM", call("IF", G("CLOSE") > LC, G("VOL"), 0), M1);
        Expr rest = call("SUM", call("IF", G("CLOSE") <= LC, G("VOL"), 0), M1);
        Expr VR = up / rest * Expr(100);
        Expr MAVR = call("MA", VR, M);
        return result("VRResult", VR, MAVR);
    });

    result_type(m, "ARBRResult", "ARBRResult", {"AR", "BR"});
    define(m, "ARBR", {P("M1", 26)}, on_own_line("ARBR人气意愿指标"), [](zv::Args& a) -> py::object {
        Expr M1 = a[0];
        Expr ar_num = call("SUM", G("HIGH") - G("OPEN"), M1);
        Expr ar_den = call("SUM", G("OPEN") - G("LOW"), M1);
        Expr AR = ar_num / ar_den * Expr(100);
        Expr up = G("HIGH") - call("REF", G("CLOSE"), 1);
        Expr br_num = call("SUM", call("MAX", 0, up), M1);
        Expr down = call("REF", G("CLOSE"), 1) - G("LOW");
        Expr br_den = call("SUM", call("MAX", 0, down), M1);
        Expr BR = br_num / br_den * Expr(100);
        return result("ARBRResult", AR, BR);
    });

    result_type(m, "DPOResult", "DPOResult", {"DPO", "MADPO"});
    define(m, "DPO", {P("M1", 20), P("M2", 10), P("M3", 6)}, "区间震荡线", [](zv::Args& a) -> py::object {
        Expr M1 = a[0], M2 = a[1], M3 = a[2];
        Expr close = G("CLOSE");
        Expr DPO = close - call("REF", call("MA", G("CLOSE"), M1), M2);
        Expr MADPO = call("MA", DPO, M3);
        return result("DPOResult", DPO, MADPO);
    });

    result_type(m, "TRIXResult", "TRIXResult", {"TRIX", "MATRIX"});
    define(m, "TRIX", {P("M1", 12), P("M2", 20)}, "三重指数平均移动平均", [](zv::Args& a) -> py::object {
        Expr M1 = a[0], M2 = a[1];
        Expr TR = call("EMA_CN", call("EMA_CN", call("EMA_CN", G("CLOSE"), M1), M1), M1);
        Expr diff = TR - call("REF", TR, 1);
        Expr TRIX = diff / call("REF", TR, 1) * Expr(100);
        Expr MATRIX = call("MA", TRIX, M2);
        return result("TRIXResult", TRIX, MATRIX);
    });

    result_type(m, "BBIBOLLResult", "BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"});
    define(m, "BBIBOLL", {P("M1", 3), P("M2", 6), P("M3", 12), P("M4", 24), P("M", 6), P("N", 11)}, "多空指标",
           [](zv::Args& a) -> py::object {
               Expr M = a[4], N = a[5];
               Expr BBI = four_averages(a[0], a[1], a[2], a[3]);
               Expr UP = BBI + M * call("STD", BBI, N);
               Expr DOWN = BBI - M * call("STD", BBI, N);
               return result("BBIBOLLResult", BBI, UP, DOWN);
           });

    // The day-by-day weight 100 * VOL / CAPITAL is a turnover rate in percent: above 1 the
    // recursion overshoots and diverges, so the weight is capped at 1 (NaN still propagates).
    define(m, "MCST", {}, "市场成本", [](zv::Args&) -> py::object {
        Expr price = G("TURNOVER") / G("VOL");
        Expr weight = Expr(100) * G("VOL") / G("CAPITAL");
        return call("DMA", price, call("MIN", weight, 1));
    });

    define(m, "OBOS", {P("N", 10)}, "超买超卖指标", [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr cond = G("CLOSE") > call("REF", G("CLOSE"), 1);
        Expr r = call("IF", cond, 1, -1);
        return call("SUM", r, N);
    });

    result_type(m, "LWRResult", "LWRResult", {"LWR1", "LWR2"});
    define(m, "LWR", {P("N", 9), P("M1", 3), P("M2", 3)}, "LWR威廉指标", [](zv::Args& a) -> py::object {
        Expr RSV = williams(a[0]);
        Expr LWR1 = call("SMA_CN", RSV, a[1], 1);
        Expr LWR2 = call("SMA_CN", LWR1, a[2], 1);
        return result("LWRResult", LWR1, LWR2);
    });

    define(m, "ACCER", {P("N", 8)}, "幅度涨速", [](zv::Args& a) -> py::object {
        Expr slope = call("SLOPE", G("CLOSE"), a[0]);
        return slope / G("CLOSE");
    });

    define(m, "CYF", {P("N", 21)}, "市场能量 CYF", [](zv::Args& a) -> py::object {
        Expr rate = G("VOL") / G("CAPITAL");
        Expr ema = call("EMA_CN", rate, a[0]);
        Expr t = Expr(1) + ema;
        t = Expr(100) / t;
        return Expr(100) - t;
    });

    result_type(m, "FSLResult", "FSLResult", {"SWL", "SWS"});
    define(m, "FSL", {}, "分水岭", [](zv::Args&) -> py::object {
        Expr e5 = call("EMA_CN", G("CLOSE"), 5) * Expr(7);
        Expr e10 = call("EMA_CN", G("CLOSE"), 10) * Expr(3);
        Expr SWL = (e5 + e10) / Expr(10);
        Expr e12 = call("EMA_CN", G("CLOSE"), 12);
        Expr vol5 = call("SUM", G("VOL"), 5);
        Expr cap3 = Expr(3) * G("CAPITAL");
        Expr quotient = vol5 / cap3;
        Expr pct = Expr(100) * quotient;
        Expr weight = call("MAX", 1, pct);
        // The weight is a turnover rate in percent, at least 1; capped at 1 so the recursion
        // cannot overshoot and diverge (NaN still propagates).
        Expr SWS = call("DMA", e12, call("MIN", weight, 1));
        return result("FSLResult", SWL, SWS);
    });

    result_type(m, "ADTMResult", "ADTMResult", {"ADTM", "MAADTM"});
    define(m, "ADTM", {P("N", 23), P("M", 8)}, "动态买卖气指标 ADTM", [](zv::Args& a) -> py::object {
        Expr N = a[0], M = a[1];
        Expr c1 = G("OPEN") <= call("REF", G("OPEN"), 1);
        Expr d1 = G("HIGH") - G("OPEN");
        Expr d2 = G("OPEN") - call("REF", G("OPEN"), 1);
        Expr DTM = call("IF", c1, 0, call("MAX", d1, d2));
        Expr c2 = G("OPEN") >= call("REF", G("OPEN"), 1);
        Expr d3 = G("OPEN") - G("LOW");
        Expr d4 = G("OPEN") - call("REF", G("OPEN"), 1);
        Expr DBM = call("IF", c2, 0, call("MAX", d3, d4));
        Expr STM = call("SUM", DTM, N);
        Expr SBM = call("SUM", DBM, N);
        Expr cond = STM > SBM;
        Expr up = (STM - SBM) / STM;
        Expr eq = STM == SBM;
        Expr down = (STM - SBM) / SBM;
        Expr inner = call("IF", eq, 0, down);
        Expr ADTM = call("IF", cond, up, inner);
        Expr MAADTM = call("MA", ADTM, M);
        return result("ADTMResult", ADTM, MAADTM);
    });

    result_type(m, "ATRResult", "ATRResult", {"TR", "ATR"});
    define(m, "ATR", {P("N", 23), P("M", 9)}, "真实波幅 ATR", [](zv::Args& a) -> py::object {
        Expr N = a[0], M = a[1];
        Expr TR = call("SUM", true_range(), M);
        Expr ATR = call("MA", TR, N);
        return result("ATRResult", TR, ATR);
    });

    result_type(m, "DKXResult", "DKXResult", {"DKX", "MADKX"});
    define(m, "DKX", {P("M", 10)}, "多空线", [](zv::Args& a) -> py::object {
        Expr M = a[0];
        Expr mid = Expr(3) * G("CLOSE");
        mid = mid + G("LOW");
        mid = mid + G("OPEN");
        mid = mid + G("HIGH");
        Expr MID = mid / Expr(6);
        Expr total = Expr(20) * MID;
        for (int back = 1; back <= 18; ++back) {
            Expr term = Expr(20 - back) * call("REF", MID, back);
            total = total + term;
        }
        total = total + call("REF", MID, 20);
        Expr DKX = total / Expr(210);
        Expr MADKX = call("MA", DKX, M);
        return result("DKXResult", DKX, MADKX);
    });

    result_type(m, "TAPIResult", "TAPIResult", {"TAPI", "MATAPI"});
    define(m, "TAPI", {P("M", 6)}, "加权指数成交值", [](zv::Args& a) -> py::object {
        Expr TAPI = G("TURNOVER") / G("CLOSE");
        Expr MATAPI = call("MA", TAPI, a[0]);
        return result("TAPIResult", TAPI, MATAPI);
    });

    define(m, "OSC", {P("N", 10)}, "变动速率线", [](zv::Args& a) -> py::object {
        Expr close = G("CLOSE");
        Expr diff = close - call("MA", G("CLOSE"), a[0]);
        return Expr(100) * diff;
    });

    define(m, "CCI", {P("N", 14)}, "商品路径指标", [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr TYP = typical_price();
        Expr num = TYP - call("MA", TYP, N);
        Expr den = Expr(0.015) * call("AVEDEV", TYP, N);
        return num / den;
    });

    define(m, "ROC", {P("N", 12)}, "变形率指标", [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr ref1 = call("REF", G("CLOSE"), N);
        Expr diff = G("CLOSE") - ref1;
        Expr scaled = Expr(100) * diff;
        Expr ref2 = call("REF", G("CLOSE"), N);
        return scaled / ref2;
    });

    define(m, "MFI", {P("N", 14)}, "资金流量指标", [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr TYP = typical_price();
        Expr r1 = call("REF", TYP, 1);
        Expr c1 = TYP > r1;
        Expr tv1 = TYP * G("VOL");
        Expr num = call("SUM", call("IF", c1, tv1, 0), N);
        Expr r2 = call("REF", TYP, 1);
        Expr c2 = TYP < r2;
        Expr tv2 = TYP * G("VOL");
        Expr den = call("SUM", call("IF", c2, tv2, 0), N);
        Expr V1 = num / den;
        Expr t = Expr(1) + V1;
        t = Expr(100) / t;
        return Expr(100) - t;
    });

    result_type(m, "MTMResult", "MTAResult", {"MTM", "MAMTM"});
    define(m, "MTM", {P("N", 14), P("M", 6)}, "动量线", [](zv::Args& a) -> py::object {
        Expr close = G("CLOSE");
        Expr MTM = close - call("REF", G("CLOSE"), a[0]);
        Expr MAMTM = call("MA", MTM, a[1]);
        return result("MTMResult", MTM, MAMTM);
    });

    define(m, "MARSI", {P("N", 6)}, "相对强弱平均线", [](zv::Args& a) -> py::object {
        Expr N = a[0];
        Expr LC = call("REF", G("CLOSE"), 1);
        Expr up = call("SMA_CN", call("MAX", G("CLOSE") - LC, 0), N, 1);
        Expr move = call("SMA_CN", call("ABS", G("CLOSE") - LC), N, 1);
        Expr RSI = up / move * Expr(100);
        return call("MA", RSI, N);
    });

    result_type(m, "SKDResult", "SKDResult", {"SDK_K", "SKD_D"});
    define(m, "SKD", {P("N", 9), P("M", 3)}, "慢速随机指标", [](zv::Args& a) -> py::object {
        Expr N = a[0], M = a[1];
        Expr LOWV = call("LLV", G("LOW"), N);
        Expr HIGHV = call("HHV", G("HIGH"), N);
        Expr raw = (G("CLOSE") - LOWV) / (HIGHV - LOWV) * Expr(100);
        Expr RSV = call("EMA_CN", raw, M);
        Expr SKD_K = call("EMA_CN", RSV, M);
        Expr SKD_D = call("MA", SKD_K, M);
        return result("SKDResult", SKD_K, SKD_D);
    });

    result_type(m, "UDLResult", "UDLResult", {"UDL", "MAUDL"});
    define(m, "UDL", {P("N1", 3), P("N2", 5), P("N3", 10), P("N4", 20), P("M", 6)}, "引力线",
           [](zv::Args& a) -> py::object {
               Expr UDL = four_averages(a[0], a[1], a[2], a[3]);
               Expr MAUDL = call("MA", UDL, a[4]);
               return result("UDLResult", UDL, MAUDL);
           });

    result_type(m, "CRResult", "CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"});
    define(m, "CR", {P("N", 26), P("M1", 10), P("M2", 20), P("M3", 40), P("M4", 62)}, "CR指标",
           [](zv::Args& a) -> py::object {
               Expr N = a[0];
               Expr MID = call("REF", G("HIGH") + G("LOW"), 1) / Expr(2);
               Expr num = call("SUM", call("MAX", 0, G("HIGH") - MID), N);
               Expr den = call("SUM", call("MAX", 0, MID - G("LOW")), N);
               Expr CR = num / den * Expr(100);
               std::vector<Expr> macr;
               for (size_t k = 1; k <= 4; ++k) {
                   Expr Mk = a[k];
                   Expr avg = call("MA", CR, Mk);
                   Expr back = Expr(1) + to_int(Mk / Expr(2.5));
                   macr.push_back(call("REF", avg, back));
               }
               return result("CRResult", CR, macr[0], macr[1], macr[2], macr[3]);
           });

    result_type(m, "MASSResult", "MASSResult", {"MASS", "MAMASS"});
    define(m, "MASS", {P("N1", 9), P("N2", 25), P("M", 6)}, "梅斯线", [](zv::Args& a) -> py::object {
        Expr N1 = a[0], N2 = a[1], M = a[2];
        Expr num = call("MA", G("HIGH") - G("LOW"), N1);
        Expr inner = call("MA", G("HIGH") - G("LOW"), N1);
        Expr den = call("MA", inner, N1);
        Expr MASS = call("SUM", num / den, N2);
        Expr MAMASS = call("MA", MASS, M);
        return result("MASSResult", MASS, MAMASS);
    });

    result_type(m, "PSYResult", "PSYResult", {"PSY", "MAPSY"});
    define(m, "PSY", {P("M", 12), P("N", 9)}, "心理线", [](zv::Args& a) -> py::object {
        Expr M = a[0], N = a[1];
        Expr up = G("CLOSE") > call("REF", G("CLOSE"), 1);
        Expr PSY = call("COUNT", up, N) / N * Expr(100);
        Expr MAPSY = call("MA", PSY, M);
        return result("PSYResult", PSY, MAPSY);
    });

    define(m, "PCNT", {}, "幅度比", [](zv::Args&) -> py::object {
        Expr close = G("CLOSE");
        Expr diff = close - call("REF", G("CLOSE"), 1);
        return diff / G("CLOSE") * Expr(100);
    });

    result_type(m, "CYRResult", "CYRResult", {"CYR", "MACYR"});
    define(m, "CYR", {P("N", 13), P("M", 5)}, "市场强弱", [](zv::Args& a) -> py::object {
        Expr N = a[0], M = a[1];
        Expr t = call("EMA_CN", G("TURNOVER"), N);
        Expr scaled = Expr(0.01) * t;
        Expr vol = call("EMA_CN", G("VOL"), N);
        Expr DIVE = scaled / vol;
        Expr CYR = (DIVE / call("REF", DIVE, 1) - Expr(1)) * Expr(100);
        Expr MACYR = call("MA", CYR, M);
        return result("CYRResult", CYR, MACYR);
    });
}
