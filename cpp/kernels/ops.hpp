// Every operation the native walk stands in for, declared once.
//
// A row names the object as the Python side installs it (module and attribute: the walk takes a
// tree's callable for this operation only while it is that very object), the kind (how the
// operands are read, which fixes the arity and where a window sits) and the kernel. The walk's
// op codes, its evaluation switch and the engine's name table are all derived from this list, so
// an operation added here is walked natively everywhere at once; one missing here stays with
// the Python walk, and the test over the alphas and indicators shows it.
//
// Each kernel is the very one the Python side runs for the same call (numpy's arithmetic, the
// rolling module's window kernels, the recursive averages of `_gluvet`), so the bits agree.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "recursive.hpp"
#include "strided.hpp"
#include "window/all.hpp"

namespace zv::walk {

// How a node reads its operands.
enum class Kind : uint8_t {
    Structural,      // leaves, numbers and the aligning slices, recognised by the engine itself
    Arith,           // (x, y): IEEE arithmetic, with the floating-point errors numpy reports
    Compare,         // (x, y): quiet, a boolean result
    Unary,           // (x): element by element
    Sign,            // (x): element by element, booleans refused as numpy's sign refuses them
    Extreme,         // (x, y): quiet, booleans left to numpy (they keep their type there)
    Where,           // (condition, x, y)
    Loop1, Loop2,    // numpy's own float64 loop of a one- or two-operand ufunc, looked up at load
    Window1,         // (x, window): a trailing window of one vector
    Window2,         // (window, x, y): a trailing window of two vectors
    Recursive,       // (x, weight): a recursive average with a constant weight
    RecursiveArray,  // (x, weights): a recursive average with a weight per day
};

// Number of operands, and the operand holding the window (-1: none).
struct Shape {
    int arity;
    int window_at;
};

constexpr Shape shape_of(Kind k) {
    switch (k) {
        case Kind::Unary:
        case Kind::Sign:
        case Kind::Loop1: return {1, -1};
        case Kind::Window1: return {2, 1};
        case Kind::Window2: return {3, 0};
        case Kind::Where: return {3, -1};
        case Kind::Structural: return {0, -1};
        default: return {2, -1};
    }
}

// -- Kernels ------------------------------------------------------------------------------------

namespace ops {
inline double add(double x, double y) { return x + y; }
inline double subtract(double x, double y) { return x - y; }
inline double multiply(double x, double y) { return x * y; }
inline double divide(double x, double y) { return x / y; }
// comparisons are quiet: NaN compares false (not-equal true) without an error
inline double less(double x, double y) { return std::isless(x, y) ? 1.0 : 0.0; }
inline double less_equal(double x, double y) { return std::islessequal(x, y) ? 1.0 : 0.0; }
inline double greater(double x, double y) { return std::isgreater(x, y) ? 1.0 : 0.0; }
inline double greater_equal(double x, double y) { return std::isgreaterequal(x, y) ? 1.0 : 0.0; }
inline double equal(double x, double y) { return x == y ? 1.0 : 0.0; }
inline double not_equal(double x, double y) { return x != y ? 1.0 : 0.0; }
// truth of a float: non-zero, NaN included
inline double logical_and(double x, double y) { return (x != 0 && y != 0) ? 1.0 : 0.0; }
inline double logical_or(double x, double y) { return (x != 0 || y != 0) ? 1.0 : 0.0; }
inline double negative(double x) { return -x; }
inline double absolute(double x) { return std::fabs(x); }
// numpy's sign: +0.0 for both zeros, NaN passed through as it is
inline double sign(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x == 0 ? 0.0 : x; }
// numpy's extremes: the first NaN operand wins; on a tie (signed zeros) the second operand
inline double maximum(double x, double y) { return std::isnan(x) ? x : std::isnan(y) ? y : (x > y ? x : y); }
inline double minimum(double x, double y) { return std::isnan(x) ? x : std::isnan(y) ? y : (x < y ? x : y); }
inline double none(double x, double) { return x; }  // where, and numpy's loops: the walk runs them itself

inline void std_(const double* x, size_t n, size_t w, double* o) { kernels::rolling_var(x, n, w, o, true); }
inline void var(const double* x, size_t n, size_t w, double* o) { kernels::rolling_var(x, n, w, o, false); }
inline void ts_max(const double* x, size_t n, size_t w, double* o) { kernels::rolling_extreme<true>(x, n, w, o); }
inline void ts_min(const double* x, size_t n, size_t w, double* o) { kernels::rolling_extreme<false>(x, n, w, o); }
inline void ts_argmax(const double* x, size_t n, size_t w, double* o) { kernels::rolling_arg_extreme<true>(x, n, w, o); }
inline void ts_argmin(const double* x, size_t n, size_t w, double* o) { kernels::rolling_arg_extreme<false>(x, n, w, o); }
inline void product(const double* x, size_t n, size_t w, double* o) { kernels::rolling_product<double>(x, n, w, o); }

inline void dma(const double* s, size_t n, double alpha, double* o) {
    kernels::dma(kernels::Contiguous<double>{s, static_cast<std::ptrdiff_t>(n)}, alpha, o);
}
inline void dma_array(const double* s, const double* alpha, size_t n, double* o) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    kernels::dma_array(kernels::Contiguous<double>{s, len}, kernels::Contiguous<double>{alpha, len}, o);
}
}  // namespace ops

// -- The declaration ----------------------------------------------------------------------------

// X(op, module, attribute, kind, kernel): one row per object the Python side puts into trees.
#define ZV_WALK_OPS(X)                                                                      \
    X(Add, "numpy", "add", Arith, ops::add)                                                 \
    X(Sub, "numpy", "subtract", Arith, ops::subtract)                                       \
    X(Mul, "numpy", "multiply", Arith, ops::multiply)                                       \
    X(Div, "numpy", "true_divide", Arith, ops::divide)                                      \
    X(Lt, "numpy", "less", Compare, ops::less)                                              \
    X(Le, "numpy", "less_equal", Compare, ops::less_equal)                                  \
    X(Gt, "numpy", "greater", Compare, ops::greater)                                        \
    X(Ge, "numpy", "greater_equal", Compare, ops::greater_equal)                            \
    X(Eq, "numpy", "equal", Compare, ops::equal)                                            \
    X(Ne, "numpy", "not_equal", Compare, ops::not_equal)                                    \
    X(And, "numpy", "logical_and", Compare, ops::logical_and)                               \
    X(Or, "numpy", "logical_or", Compare, ops::logical_or)                                  \
    X(Neg, "numpy", "negative", Unary, ops::negative)                                       \
    X(Abs, "numpy", "absolute", Unary, ops::absolute)                                       \
    X(BuiltinAbs, "builtins", "abs", Unary, ops::absolute) /* abs of an array: numpy's */   \
    X(Sign, "numpy", "sign", Sign, ops::sign)                                               \
    X(Max, "numpy", "maximum", Extreme, ops::maximum)                                       \
    X(Min, "numpy", "minimum", Extreme, ops::minimum)                                       \
    X(Where, "numpy", "where", Where, ops::none)                                             \
    /* results that depend on the math library: numpy's own loops */                        \
    X(Power, "numpy", "power", Loop2, ops::none)                                            \
    X(Log, "numpy", "log", Loop1, ops::none)                                                \
    X(Exp, "numpy", "exp", Loop1, ops::none)                                                \
    X(Sum, "zelvanto.rolling", "sum", Window1, kernels::rolling_sum)                        \
    X(Mean, "zelvanto.rolling", "ma", Window1, kernels::rolling_mean)                       \
    X(Wma, "zelvanto.rolling", "wma", Window1, kernels::rolling_wma)                        \
    X(Ema, "zelvanto.rolling", "ema", Window1, kernels::rolling_ema)                        \
    X(Std, "zelvanto.rolling", "std", Window1, ops::std_)                                   \
    X(Var, "zelvanto.rolling", "var", Window1, ops::var)                                    \
    X(TsRank, "zelvanto.rolling", "ts_rank", Window1, kernels::rolling_ts_rank)             \
    X(TsMax, "zelvanto.rolling", "ts_max", Window1, ops::ts_max)                            \
    X(TsMin, "zelvanto.rolling", "ts_min", Window1, ops::ts_min)                            \
    X(TsArgMax, "zelvanto.rolling", "ts_argmax", Window1, ops::ts_argmax)                   \
    X(TsArgMin, "zelvanto.rolling", "ts_argmin", Window1, ops::ts_argmin)                   \
    X(Product, "zelvanto.rolling", "product", Window1, ops::product)                        \
    X(Zscore, "zelvanto.rolling", "zscore", Window1, kernels::rolling_zscore)               \
    X(Skew, "zelvanto.rolling", "skew", Window1, kernels::rolling_skew)                     \
    X(Kurt, "zelvanto.rolling", "kurt", Window1, kernels::rolling_kurt)                     \
    X(Avedev, "zelvanto.rolling", "avedev", Window1, kernels::rolling_avedev)               \
    X(Slope, "zelvanto.rolling", "slope", Window1, kernels::rolling_slope)                  \
    X(Corr, "zelvanto.rolling", "correlation", Window2, kernels::rolling_correlation)       \
    X(Cov, "zelvanto.rolling", "covariance", Window2, kernels::rolling_covariance)          \
    X(Regression, "zelvanto.rolling", "regression", Window2, kernels::rolling_regression)   \
    X(Dma, "zelvanto._gluvet", "dma", Recursive, ops::dma)                                  \
    X(DmaArray, "zelvanto._gluvet", "dma_array", RecursiveArray, ops::dma_array)

enum class Op : uint8_t {
    // structural: not looked up by name
    Leaf, Const,
    Head,  // s[:-n], the time reference's kernel
    Tail,  // s[n:], the aligning node's kernel (and AS_FLOAT over float64 values)
#define ZV_OP_ENUM(op, module, name, kind, kernel) op,
    ZV_WALK_OPS(ZV_OP_ENUM)
#undef ZV_OP_ENUM
};

struct OpDecl {
    Op op;
    const char* module;  // where the Python side installs the object (import name)
    const char* name;    // its attribute there
    Kind kind;
};

inline constexpr OpDecl kOps[] = {
#define ZV_OP_DECL(op, module, name, kind, kernel) {Op::op, module, name, Kind::kind},
    ZV_WALK_OPS(ZV_OP_DECL)
#undef ZV_OP_DECL
};

// One operation's row by its op code, for a module that binds the same object: its attribute
// name and its kernel, so the module's function and the native walk run the very same code.
template <Op>
struct Row;
#define ZV_OP_ROW(op, module_, name_, kind_, kernel_)                          \
    template <>                                                               \
    struct Row<Op::op> {                                                      \
        static constexpr const char* module = module_;                        \
        static constexpr const char* name = name_;                            \
        static constexpr Kind kind = Kind::kind_;                             \
        template <typename... A>                                              \
        static void run(A... v) {                                             \
            kernel_(v...);                                                    \
        }                                                                     \
    };
ZV_WALK_OPS(ZV_OP_ROW)
#undef ZV_OP_ROW

inline constexpr int kFirstNamed = static_cast<int>(Op::Add);

constexpr Kind kind_of(Op op) {
    const int i = static_cast<int>(op) - kFirstNamed;
    return i < 0 ? Kind::Structural : kOps[i].kind;
}

// the declaration and the enum agree row for row
constexpr bool ops_in_order() {
    for (int i = 0; i < static_cast<int>(sizeof(kOps) / sizeof(kOps[0])); ++i)
        if (static_cast<int>(kOps[i].op) != kFirstNamed + i) return false;
    return true;
}
static_assert(ops_in_order());

}  // namespace zv::walk
