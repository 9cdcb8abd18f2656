// zelvanto.quenmar: the 101 formulaic alphas as ready-made factor expressions.
//
// Every alpha is built once, while the module loads, from the basic series and the operators of
// the package namespace. The formulas below are written as they read: each operator and basic
// series name is looked up in the module namespace when its alpha is built, in the interpreter's
// order of evaluation (see Term), numbers keep their kind (integers stay ints), and a
// sub-expression written twice is built twice.
#include "bind/terms.hpp"
#include "bind/toolkit.hpp"

#include <cstdio>

namespace py = pybind11;
using zv::Expr;
using zv::name_term;
using zv::op;
using zv::Term;

namespace {

// Module handle shared by G, alpha and the three Python-callable functions. It is set at the start
// of the init function, and each of them reaches the module namespace through it at call time
// rather than capturing values at load.
zv::ModuleState module_state;

// Gives an Expr for a module global read through module_state, for use by code running inside this
// file rather than inside a formula.
Expr G(const char* name) { return module_state.global(name); }

// Runs the formula, which builds the expression node with each name resolved now. It then binds
// the node on the module as alpha plus the number padded to three digits: 7 gives alpha007 and 101
// gives alpha101. Binding a number again replaces the earlier node.
void alpha(int number, const Term& formula) {
    py::object node = formula.run();
    char name[16];
    std::snprintf(name, sizeof name, "alpha%03d", number);
    // A failed attribute set leaves a Python error pending, which is rethrown as error_already_set
    // so it propagates out of the caller.
    if (PyObject_SetAttrString(module_state.ptr(), name, node.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

// The formula vocabulary: operators and basic series, resolved by name at use.
#undef MIN
#undef MAX
#undef ABS
#undef IF
#undef LOG
#undef SIGN
// Each operator macro turns a call into an op term that names the operator. The #undef lines above
// remove any earlier macros with these names so that these definitions are the ones in force
// inside the formulas.
#define ABS(...) op("ABS", __VA_ARGS__)
#define ADV(...) op("ADV", __VA_ARGS__)
#define AS_FLOAT(...) op("AS_FLOAT", __VA_ARGS__)
#define CORRELATION(...) op("CORRELATION", __VA_ARGS__)
#define COVARIANCE(...) op("COVARIANCE", __VA_ARGS__)
#define DECAY_LINEAR(...) op("DECAY_LINEAR", __VA_ARGS__)
#define DELAY(...) op("DELAY", __VA_ARGS__)
#define DELTA(...) op("DELTA", __VA_ARGS__)
#define IF(...) op("IF", __VA_ARGS__)
#define INDUSTRY_NEUTRALIZE(...) op("INDUSTRY_NEUTRALIZE", __VA_ARGS__)
#define LOG(...) op("LOG", __VA_ARGS__)
#define MAX(...) op("MAX", __VA_ARGS__)
#define MIN(...) op("MIN", __VA_ARGS__)
#define PRODUCT(...) op("PRODUCT", __VA_ARGS__)
#define RANK(...) op("RANK", __VA_ARGS__)
#define SCALE(...) op("SCALE", __VA_ARGS__)
#define SIGN(...) op("SIGN", __VA_ARGS__)
#define SIGNEDPOWER(...) op("SIGNEDPOWER", __VA_ARGS__)
#define STDDEV(...) op("STDDEV", __VA_ARGS__)
#define SUM(...) op("SUM", __VA_ARGS__)
#define TS_ARGMAX(...) op("TS_ARGMAX", __VA_ARGS__)
#define TS_ARGMIN(...) op("TS_ARGMIN", __VA_ARGS__)
#define TS_MAX(...) op("TS_MAX", __VA_ARGS__)
#define TS_MIN(...) op("TS_MIN", __VA_ARGS__)
#define TS_RANK(...) op("TS_RANK", __VA_ARGS__)
// Basic-series terms. Each names a global that the init function binds before the first alpha is
// built, so every formula finds it during its lookup.
#define OPEN name_term("OPEN")
#define CLOSE name_term("CLOSE")
#define LOW name_term("LOW")
#define HIGH name_term("HIGH")
#define VOLUME name_term("VOLUME")
#define RETURNS name_term("RETURNS")
#define CAP name_term("CAP")
#define VWAP name_term("VWAP")

// The order inside the init function is: module state, package names, basic series and helper
// functions, then the alphas. That order is required because building an alpha resolves every
// operator and series name against the namespace as it stands at that moment.
ZV_MODULE(quenmar, m) {
    py::options options;
    options.disable_function_signatures();
    // This must come first, because G, alpha and the helper functions all reach the module through
    // module_state.
    module_state.set(m);
    zv::resolve_names_in(m);

    // Every exported name of the package namespace.
    zv::import_star(m, "zelvanto");

    // A star import exports only the two lookup functions. The alphaNNN globals, the basic series
    // and the re-imported package names are left out.
    py::list all;
    all.append("ALPHA_");
    all.append("ALPHAS");
    m.attr("__all__") = all;

    // Basic series.
    m.attr("OPEN") = G("Pricing").attr("open");
    // These pricing globals are the very leaf objects held as Pricing's attributes, so they hash
    // and compare equal to any leaf of the same field.
    m.attr("CLOSE") = G("Pricing").attr("close");
    m.attr("LOW") = G("Pricing").attr("low");
    m.attr("HIGH") = G("Pricing").attr("high");
    m.attr("VOLUME") = G("Pricing").attr("volume");
    // Built at once from the CLOSE bound just above, so this line must follow that binding.
    // Example: with CLOSE at 11 and REF(CLOSE, 1) at 10, the result is (11 - 10) / 10 = 0.1.
    m.attr("RETURNS") = ((CLOSE - op("REF", CLOSE, 1)) / op("REF", CLOSE, 1)).run();
    // Market capitalisation leaf; among the formulas below, only alpha 56 uses CAP.
    m.attr("CAP") = G("Fundamentals").attr("market_cap");
    {
        // Turnover per unit of volume. Example: with total_turnover 1,000,000 and volume 50,000,
        // VWAP is 20. The division works on Expr values, and .obj() yields the Python object that
        // becomes VWAP.
        Expr turnover = G("Pricing").attr("total_turnover");
        Expr volume = G("Pricing").attr("volume");
        m.attr("VWAP") = (turnover / volume).obj();
    }

    // ADV(n): the n-day average volume, a new node on every call. The window and the alpha number
    // are taken by position only.
    zv::make_function(m, {"ADV", {zv::posonly("n")}, [](zv::Args& a) -> py::object {
        // MA and VOLUME are looked up through the module on every call, not captured at load time.
        // Example: ADV(20) becomes MA(VOLUME, 20).
        Expr ma = G("MA");
        return ma(G("VOLUME"), a[0]).obj();
    }});
    // ALPHA_(n): the alpha global of that number, or None.
    zv::make_function(m, {"ALPHA_", {zv::posonly("n")}, [](zv::Args& a) -> py::object {
        // Uses the same padding as alpha(): ALPHA_(7) looks up alpha007 and ALPHA_(101) looks up
        // alpha101. {:03} pads to at least three digits and never truncates.
        py::object name = py::str("alpha{:03}").attr("format")(a[0]);
        // A missing name gives NULL with no error, which maps to None. Only an error raised during
        // the lookup itself is rethrown.
        PyObject* hit = PyDict_GetItemWithError(PyModule_GetDict(module_state.ptr()), name.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }});
    // ALPHAS(): every global whose name holds "alpha", keyed for display, in namespace order.
    zv::make_function(m, {"ALPHAS", {}, [](zv::Args&) -> py::object {
        // The substring test is case-sensitive and matches anywhere in the name. ALPHA_ and ALPHAS
        // are therefore skipped, while every alphaNNN is kept, along with any other global whose
        // name contains alpha.
        py::dict out;
        py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_state.ptr()));
        for (auto item : g) {
            // The module dict may hold non-string keys; they are skipped before the cast to
            // std::string, which would otherwise fail on them.
            if (!PyUnicode_Check(item.first.ptr())) continue;
            std::string key = item.first.cast<std::string>();
            if (key.find("alpha") == std::string::npos) continue;
            // Each value is stored under its global name with a fixed tag in front, in the order
            // the module dict yields its items.
            out[py::str("WorldQuant_" + key)] = item.second;
        }
        return out;
    }});

    // The alphas, in numeric order.
    alpha(1, RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5);
    alpha(2, -1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6));
    alpha(3, -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10));
    alpha(4, -1 * TS_RANK(RANK(LOW), 9));
    alpha(5, RANK(OPEN - (SUM(VWAP, 10) / 10)) * (-1 * ABS(RANK(CLOSE - VWAP))));
    alpha(6, -1 * CORRELATION(OPEN, VOLUME, 10));
    // IF takes a condition and two branches. Here the else branch is the integer -1 rather than a
    // series.
    alpha(7, IF(ADV(20) < VOLUME, (-1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60)) * SIGN(DELTA(CLOSE, 7)), -1));
    alpha(8, -1 * RANK((SUM(OPEN, 5) * SUM(RETURNS, 5)) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10)));
    // The nested IF keeps DELTA(CLOSE, 1) when either condition holds and negates it otherwise.
    // Alpha 10 repeats the same shape with window 4, wrapped in RANK.
    alpha(9, IF(0 < TS_MIN(DELTA(CLOSE, 1), 5), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))));
    alpha(10, RANK(IF(0 < TS_MIN(DELTA(CLOSE, 1), 4), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))));
    alpha(11, (RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3)));
    alpha(12, SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1)));
    alpha(13, -1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5)));
    alpha(14, (-1 * RANK(DELTA(RETURNS, 3))) * CORRELATION(OPEN, VOLUME, 10));
    alpha(15, -1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3));
    alpha(16, -1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5)));
    alpha(17, ((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(DELTA(DELTA(CLOSE, 1), 1))) * RANK(TS_RANK(VOLUME / ADV(20), 5)));
    alpha(18, -1 * RANK((STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN)) + CORRELATION(CLOSE, OPEN, 10)));
    alpha(19, (-1 * SIGN((CLOSE - DELAY(CLOSE, 7)) + DELTA(CLOSE, 7))) * (1 + RANK(1 + SUM(RETURNS, 250))));
    alpha(20, ((-1 * RANK(OPEN - DELAY(HIGH, 1))) * RANK(OPEN - DELAY(CLOSE, 1))) * RANK(OPEN - DELAY(LOW, 1)));
    // The | between two comparisons stands for or. Pairing < with == expresses "1 or more" without
    // a >= term.
    alpha(21, IF(((SUM(CLOSE, 8) / 8) + STDDEV(CLOSE, 8)) < (SUM(CLOSE, 2) / 2), -1, IF((SUM(CLOSE, 2) / 2) < ((SUM(CLOSE, 8) / 8) - STDDEV(CLOSE, 8)), 1, IF((1 < (VOLUME / ADV(20))) | ((VOLUME / ADV(20)) == 1), 1, -1))));
    alpha(22, -1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20))));
    alpha(23, IF((SUM(HIGH, 20) / 20) < HIGH, -1 * DELTA(HIGH, 2), 0));
    // Same or-pattern: the condition reads as "less than or equal to 0.05".
    alpha(24, IF(((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100)) < 0.05) | ((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100)) == 0.05), -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3)));
    alpha(25, RANK((((-1 * RETURNS) * ADV(20)) * VWAP) * (HIGH - CLOSE)));
    alpha(26, -1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3));
    alpha(27, IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1));
    alpha(28, SCALE((CORRELATION(ADV(20), LOW, 5) + ((HIGH + LOW) / 2)) - CLOSE));
    // CLOSE - 1 subtracts the constant 1 from the series before DELTA is taken.
    alpha(29, MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5) + TS_RANK(DELAY(-1 * RETURNS, 6), 5));
    alpha(30, ((1.0 - RANK((SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2))) + SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) * SUM(VOLUME, 5)) / SUM(VOLUME, 20));
    alpha(31, (RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3))) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12))));
    alpha(32, SCALE((SUM(CLOSE, 7) / 7) - CLOSE) + (20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))));
    alpha(33, RANK(-1 * pow((1 - (OPEN / CLOSE)), 1)));
    alpha(34, RANK((1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5))) + (1 - RANK(DELTA(CLOSE, 1)))));
    alpha(35, (TS_RANK(VOLUME, 32) * (1 - TS_RANK((CLOSE + HIGH) - LOW, 16))) * (1 - TS_RANK(RETURNS, 32)));
    alpha(36, ((((2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15))) + (0.7 * RANK(OPEN - CLOSE))) + (0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)))) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))) + (0.6 * RANK(((SUM(CLOSE, 200) / 200) - OPEN) * (CLOSE - OPEN))));
    alpha(37, RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE));
    alpha(38, (-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(CLOSE / OPEN));
    alpha(39, (-1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9))))) * (1 + RANK(SUM(RETURNS, 250))));
    alpha(40, (-1 * RANK(STDDEV(HIGH, 10))) * CORRELATION(HIGH, VOLUME, 10));
    // With exponent 0.5 this is a square root. Example: HIGH 16 and LOW 9 give sqrt(144) = 12,
    // from which VWAP is subtracted.
    alpha(41, pow((HIGH * LOW), 0.5) - VWAP);
    alpha(42, RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE));
    alpha(43, TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8));
    alpha(44, -1 * CORRELATION(HIGH, RANK(VOLUME), 5));
    alpha(45, -1 * ((RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2)) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2))));
    alpha(46, IF(0.25 < (((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)), -1, IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < 0, 1, -1 * (CLOSE - DELAY(CLOSE, 1)))));
    alpha(47, (((RANK(1 / CLOSE) * VOLUME) / ADV(20)) * ((HIGH * RANK(HIGH - CLOSE)) / (SUM(HIGH, 5) / 5))) - RANK(VWAP - DELAY(VWAP, 5)));
    // INDUSTRY_NEUTRALIZE wraps only the numerator. Its result is then divided by the 250-window
    // sum of squared one-step relative changes.
    alpha(48, INDUSTRY_NEUTRALIZE((CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1)) / CLOSE) / SUM(pow((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)), 2), 250));
    alpha(49, IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.1, 1, -1 * (CLOSE - DELAY(CLOSE, 1))));
    alpha(50, -1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5));
    alpha(51, IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.05, 1, -1 * (CLOSE - DELAY(CLOSE, 1))));
    alpha(52, (((-1 * TS_MIN(LOW, 5)) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220)) * TS_RANK(VOLUME, 5));
    alpha(53, -1 * DELTA(((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW), 9));
    alpha(54, (-1 * ((LOW - CLOSE) * pow(OPEN, 5))) / ((LOW - HIGH) * pow(CLOSE, 5)));
    alpha(55, -1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6));
    alpha(56, 0 - (1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP))));
    alpha(57, 0 - (1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))));
    alpha(58, -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6));
    // 0.728317 + 0.271683 = 1, so the neutralized argument equals VWAP in value, but it is built
    // as two products and a sum.
    alpha(59, -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE((VWAP * 0.728317) + (VWAP * 0.271683)), VOLUME, 4), 16), 8));
    alpha(60, 0 - (1 * ((2 * SCALE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))) - SCALE(RANK(TS_ARGMAX(CLOSE, 10))))));
    // The value is the comparison result itself, with no sign flip. Alphas 75, 79 and 95 do the
    // same.
    alpha(61, RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18)));
    alpha(62, (RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK((RANK(OPEN) + RANK(OPEN)) < (RANK((HIGH + LOW) / 2) + RANK(HIGH)))) * -1);
    alpha(63, (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION((VWAP * 0.318108) + (OPEN * 0.6818919999999999), SUM(ADV(180), 37), 14), 12))) * -1);
    alpha(64, (RANK(CORRELATION(SUM((OPEN * 0.178404) + (LOW * 0.821596), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA((((HIGH + LOW) / 2) * 0.178404) + (VWAP * 0.821596), 4))) * -1);
    alpha(65, (RANK(CORRELATION((OPEN * 0.00817205) + (VWAP * 0.99182795), SUM(ADV(60), 9), 6)) < RANK(OPEN - TS_MIN(OPEN, 14))) * -1);
    // The two LOW weights add up to 1 up to float rounding, so the first term equals LOW in value
    // while being built from two products.
    alpha(66, (RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR((((LOW * 0.96633) + (LOW * 0.03366999999999998)) - VWAP) / (OPEN - ((HIGH + LOW) / 2)), 11), 7)) * -1);
    // pow takes terms on both sides here: a RANK base raised to a RANK exponent. Alphas 69, 70,
    // 78, 80, 85, 90 and 94 follow the same pattern.
    alpha(67, pow(RANK(HIGH - TS_MIN(HIGH, 2)), RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1);
    alpha(68, (TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA((CLOSE * 0.518371) + (LOW * 0.481629), 1))) * -1);
    alpha(69, pow(RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)), TS_RANK(CORRELATION((CLOSE * 0.490655) + (VWAP * 0.5093449999999999), ADV(20), 5), 9)) * -1);
    alpha(70, pow(RANK(DELTA(VWAP, 1)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1);
    alpha(71, MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR(pow(RANK((LOW + OPEN) - (VWAP + VWAP)), 2), 16), 4)));
    alpha(72, RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3)));
    alpha(73, MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR((DELTA((OPEN * 0.147155) + (LOW * 0.852845), 2) / ((OPEN * 0.147155) + (LOW * 0.852845))) * -1, 3), 17)) * -1);
    alpha(74, (RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK((HIGH * 0.0261661) + (VWAP * 0.9738339)), RANK(VOLUME), 11))) * -1);
    alpha(75, RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12)));
    alpha(76, MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1);
    alpha(77, MIN(RANK(DECAY_LINEAR((((HIGH + LOW) / 2) + HIGH) - (VWAP + HIGH), 20)), RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6))));
    alpha(78, pow(RANK(CORRELATION(SUM((LOW * 0.352233) + (VWAP * 0.647767), 20), SUM(ADV(40), 20), 7)), RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6))));
    alpha(79, RANK(DELTA(INDUSTRY_NEUTRALIZE((CLOSE * 0.60733) + (OPEN * 0.39266999999999996)), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)));
    alpha(80, pow(RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE((OPEN * 0.868128) + (HIGH * 0.131872)), 4))), TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1);
    alpha(81, (RANK(LOG(PRODUCT(RANK(pow(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)), 4)), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1);
    // 0.634196 + 0.365804 = 1, so the second correlation operand is OPEN in value, built as a
    // weighted sum.
    alpha(82, MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), (OPEN * 0.634196) + (OPEN * 0.365804), 17), 7), 13)) * -1);
    alpha(83, (RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME))) / (((HIGH - LOW) / (SUM(CLOSE, 5) / 5)) / (VWAP - CLOSE)));
    // SIGNEDPOWER receives a series, DELTA(CLOSE, 5), as its exponent instead of a number.
    alpha(84, SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5)));
    alpha(85, pow(RANK(CORRELATION((HIGH * 0.876703) + (CLOSE * 0.12329699999999999), ADV(30), 10)), RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7))));
    alpha(86, (TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK((OPEN + CLOSE) - (VWAP + OPEN))) * -1);
    alpha(87, MAX(RANK(DECAY_LINEAR(DELTA((CLOSE * 0.369701) + (VWAP * 0.6302989999999999), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1);
    alpha(88, MIN(RANK(DECAY_LINEAR((RANK(OPEN) + RANK(LOW)) - (RANK(HIGH) + RANK(CLOSE)), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3)));
    // As in alpha 66, the two LOW weights add up to 1 up to float rounding.
    alpha(89, TS_RANK(DECAY_LINEAR(CORRELATION((LOW * 0.967285) + (LOW * 0.03271500000000005), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15));
    alpha(90, pow(RANK(CLOSE - TS_MAX(CLOSE, 5)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1);
    alpha(91, (TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1);
    // The comparison passes through AS_FLOAT before it reaches DECAY_LINEAR.
    alpha(92, MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT((((HIGH + LOW) / 2) + CLOSE) < (LOW + OPEN)), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7)));
    alpha(93, TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA((CLOSE * 0.524434) + (VWAP * 0.47556600000000004), 3), 16)));
    alpha(94, pow(RANK(VWAP - TS_MIN(VWAP, 12)), TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1);
    alpha(95, RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(pow(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)), 5), 12));
    alpha(96, MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1);
    alpha(97, (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE((LOW * 0.721001) + (VWAP * 0.278999)), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1);
    alpha(98, RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8)));
    alpha(99, (RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1);
    // INDUSTRY_NEUTRALIZE is applied twice in a row to the same ranked series. The outer 0 - (1 *
    // ...) negates the result, as in alphas 56, 57 and 60.
    alpha(100, 0 - (1 * (((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))))) - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))) * (VOLUME / ADV(20)))));
    // Adding 0.001 keeps the denominator nonzero when HIGH equals LOW. Example: with both at 10
    // and CLOSE - OPEN = 0.2, the value is 0.2 / 0.001 = 200.
    alpha(101, (CLOSE - OPEN) / ((HIGH - LOW) + 0.001));

    // doctest reads a module's __test__ mapping for extra tests, and an empty dict adds none.
    m.attr("__test__") = py::dict();
}
