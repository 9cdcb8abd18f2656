// The expression walk in native code: a tree of element-wise operations and trailing-window
// statistics over one instrument's tradable-day values, evaluated instrument by instrument with
// no interpreter involved. It mirrors what numpy does for the same calls (IEEE arithmetic on
// float64, booleans as 0/1, the floating-point error flags each operation raises), so the caller
// can replay numpy's warnings; the window statistics are the very kernels the rolling module runs.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "moments.hpp"
#include "rolling.hpp"
#include "walk.hpp"

namespace zv::walk {

enum class Op : uint8_t {
    Leaf, Const, Add, Sub, Mul, Div, Lt, Le, Gt, Ge, Eq, Ne, And, Or, Neg, Abs, Head, Tail,
    Sign, Max, Min, Where,
    Loop1, Loop2,  // numpy's own float64 inner loop of a one- or two-operand function (`loop`)
    // trailing windows of one vector (window in `n`)
    Sum, Mean, Wma, Ema, Std, Var, TsRank, TsMax, TsMin, TsArgMax, TsArgMin, Product, Zscore, Skew, Kurt,
    Avedev, Slope,
    // trailing windows of two vectors
    Corr, Cov, Regression
};

// numpy's inner-loop signature: (args, dimensions, steps, data)
using LoopFn = void (*)(char**, const std::ptrdiff_t*, const std::ptrdiff_t*, void*);

inline bool is_window1(Op op) { return op >= Op::Sum && op <= Op::Slope; }
inline bool is_window2(Op op) { return op >= Op::Corr && op <= Op::Regression; }

// One node, stored in post-order (operands before the node; the root last).
struct ExprNode {
    Op op = Op::Const;
    int a = -1, b = -1, c = -1;  // operand nodes
    bool vec = true;     // a vector (false: a number)
    double value = 0;    // Const
    int64_t n = 0;       // Head: drop the last n values; Tail: drop the first n; windows: the window;
                         // Mul: 1 for booleans times an integer (numpy's integer product)
    int leaf = -1;       // Leaf: index into the leaves
    LoopFn loop = nullptr;  // Loop1, Loop2
    void* loop_data = nullptr;
};

// A terminal's values: a column-major (ndays x ncols) float64 array, the column of each
// instrument (-1: absent, all NaN), and how many leading tradable days it drops.
struct LeafSource {
    const double* base = nullptr;
    std::ptrdiff_t col_stride = 0;  // in elements
    const int64_t* col_of = nullptr;
    int64_t shift = 0;
};

// Floating-point errors of one arithmetic node, numpy's kinds.
enum FpFlag : uint8_t { kDivide = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };
struct FpEvent {
    int node;
    uint8_t flags;
};

enum class Outcome : uint8_t { Skipped, Written, Anomaly };  // Anomaly: numpy would raise; not written

inline uint8_t fp_flags() {
    const int raised = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    return static_cast<uint8_t>(((raised & FE_DIVBYZERO) ? kDivide : 0) | ((raised & FE_OVERFLOW) ? kOverflow : 0) |
                                ((raised & FE_UNDERFLOW) ? kUnderflow : 0) | ((raised & FE_INVALID) ? kInvalid : 0));
}

class ExprWalker {
public:
    ExprWalker(const std::vector<ExprNode>& nodes, const std::vector<LeafSource>& leaves)
        : nodes_(nodes), leaves_(leaves), bufs_(nodes.size()), views_(nodes.size()) {}
    // With the nodes' values in `storage`, `stride` values a node (at least the longest
    // instrument's tradable days): no allocation while walking.
    ExprWalker(const std::vector<ExprNode>& nodes, const std::vector<LeafSource>& leaves, double* storage,
               size_t stride)
        : nodes_(nodes), leaves_(leaves), bufs_(nodes.size()), views_(nodes.size()), storage_(storage),
          stride_(stride) {}

    // Instrument `i` with tradable positions pos[0..npos): its value on its last tradable days,
    // written into `column`; errors raised by arithmetic appended to `events` in evaluation order.
    Outcome run(size_t i, const int64_t* pos, size_t npos, int64_t tree_shift, double* column,
                std::vector<FpEvent>& events) {
        if (static_cast<int64_t>(npos) <= tree_shift) return Outcome::Skipped;
        for (size_t k = 0; k < nodes_.size(); ++k)
            if (!eval(k, i, pos, npos, events)) return Outcome::Anomaly;
        const View& r = views_.back();
        if (!r.vec || r.n > npos) return Outcome::Anomaly;
        write_tail(column, pos, npos, r.p, r.n);
        return Outcome::Written;
    }

private:
    struct View {
        const double* p = nullptr;
        size_t n = 0;
        bool vec = false;
        double s = 0;
    };

    double* buffer(size_t k, size_t n) {
        if (storage_ && n <= stride_) return storage_ + k * stride_;
        auto& b = bufs_[k];
        if (b.size() < n) b.resize(n);
        return b.data();
    }

    template <typename F>
    bool binary(size_t k, const ExprNode& nd, bool arithmetic, std::vector<FpEvent>& events, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const View& y = views_[static_cast<size_t>(nd.b)];
        if (x.vec && y.vec && x.n != y.n) return false;  // numpy would refuse to broadcast
        const size_t n = x.vec ? x.n : y.n;
        double* o = buffer(k, n);
        if (arithmetic) std::feclearexcept(FE_ALL_EXCEPT);
        if (x.vec && y.vec) {
            for (size_t j = 0; j < n; ++j) o[j] = f(x.p[j], y.p[j]);
        } else if (x.vec) {
            const double s = y.s;
            for (size_t j = 0; j < n; ++j) o[j] = f(x.p[j], s);
        } else {
            const double s = x.s;
            for (size_t j = 0; j < n; ++j) o[j] = f(s, y.p[j]);
        }
        if (arithmetic && n) {
            const uint8_t flags = fp_flags();
            if (flags) events.push_back({static_cast<int>(k), flags});
        }
        views_[k] = {o, n, true, 0};
        return true;
    }

    template <typename F>
    bool unary(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        if (!x.vec) return false;
        double* o = buffer(k, x.n);
        for (size_t j = 0; j < x.n; ++j) o[j] = f(x.p[j]);
        views_[k] = {o, x.n, true, 0};
        return true;
    }

    // numpy's where: a non-zero condition (NaN included) takes the first choice
    bool where(size_t k, const ExprNode& nd) {
        const View& c = views_[static_cast<size_t>(nd.a)];
        const View& x = views_[static_cast<size_t>(nd.b)];
        const View& y = views_[static_cast<size_t>(nd.c)];
        if (!c.vec || (x.vec && x.n != c.n) || (y.vec && y.n != c.n)) return false;
        const size_t n = c.n;
        double* o = buffer(k, n);
        for (size_t j = 0; j < n; ++j)
            o[j] = c.p[j] != 0 ? (x.vec ? x.p[j] : x.s) : (y.vec ? y.p[j] : y.s);
        views_[k] = {o, n, true, 0};
        return true;
    }

    // numpy's loop itself (functions whose results differ between math libraries), with its
    // error flags read as numpy reads them
    bool numpy_loop(size_t k, const ExprNode& nd, std::vector<FpEvent>& events) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const bool two = nd.op == Op::Loop2;
        View y;
        if (two) y = views_[static_cast<size_t>(nd.b)];
        if (two ? (x.vec && y.vec && x.n != y.n) || (!x.vec && !y.vec) : !x.vec) return false;
        const size_t n = x.vec ? x.n : y.n;
        double* o = buffer(k, n);
        double sx = x.s, sy = y.s;
        char* args[3] = {x.vec ? reinterpret_cast<char*>(const_cast<double*>(x.p)) : reinterpret_cast<char*>(&sx),
                         y.vec ? reinterpret_cast<char*>(const_cast<double*>(y.p)) : reinterpret_cast<char*>(&sy),
                         reinterpret_cast<char*>(o)};
        if (!two) args[1] = args[2];
        const std::ptrdiff_t dims[1] = {static_cast<std::ptrdiff_t>(n)};
        const std::ptrdiff_t sd = sizeof(double);
        const std::ptrdiff_t steps[3] = {x.vec ? sd : 0, two ? (y.vec ? sd : 0) : sd, sd};
        std::feclearexcept(FE_ALL_EXCEPT);
        if (n) nd.loop(args, dims, steps, nd.loop_data);
        if (n) {
            const uint8_t flags = fp_flags();
            if (flags) events.push_back({static_cast<int>(k), flags});
        }
        views_[k] = {o, n, true, 0};
        return true;
    }

    template <typename F>
    bool window1(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        if (!x.vec) return false;
        const size_t w = static_cast<size_t>(nd.n);
        const size_t m = w > x.n ? 0 : x.n - w + 1;
        double* o = buffer(k, m);
        if (m) f(x.p, x.n, w, o);
        views_[k] = {o, m, true, 0};
        return true;
    }

    template <typename F>
    bool window2(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const View& y = views_[static_cast<size_t>(nd.b)];
        if (!x.vec || !y.vec || x.n != y.n) return false;  // the kernel refuses vectors of unequal length
        const size_t w = static_cast<size_t>(nd.n);
        const size_t m = w > x.n ? 0 : x.n - w + 1;
        double* o = buffer(k, m);
        if (m) f(x.p, y.p, x.n, w, o);
        views_[k] = {o, m, true, 0};
        return true;
    }

    bool eval(size_t k, size_t i, const int64_t* pos, size_t npos, std::vector<FpEvent>& events) {
        const ExprNode& nd = nodes_[k];
        switch (nd.op) {
            case Op::Leaf: {
                const LeafSource& L = leaves_[static_cast<size_t>(nd.leaf)];
                const size_t skip = std::min(static_cast<size_t>(L.shift), npos);
                const size_t n = npos - skip;
                double* o = buffer(k, n);
                const int64_t col = L.col_of[i];
                if (col < 0) {
                    for (size_t j = 0; j < n; ++j) o[j] = kNaN;
                } else {
                    const double* c = L.base + col * L.col_stride;
                    for (size_t j = 0; j < n; ++j) o[j] = c[pos[skip + j]];
                }
                views_[k] = {o, n, true, 0};
                return true;
            }
            case Op::Const:
                views_[k] = {nullptr, 0, false, nd.value};
                return true;
            case Op::Head: {  // s[:-n], n >= 1
                const View& x = views_[static_cast<size_t>(nd.a)];
                if (!x.vec) return false;
                const size_t drop = static_cast<size_t>(nd.n);
                views_[k] = {x.p, x.n > drop ? x.n - drop : 0, true, 0};
                return true;
            }
            case Op::Tail: {  // s[n:], n >= 0
                const View& x = views_[static_cast<size_t>(nd.a)];
                if (!x.vec) return false;
                const size_t drop = std::min(static_cast<size_t>(nd.n), x.n);
                views_[k] = {x.p + drop, x.n - drop, true, 0};
                return true;
            }
            case Op::Add: return binary(k, nd, true, events, [](double x, double y) { return x + y; });
            case Op::Sub: return binary(k, nd, true, events, [](double x, double y) { return x - y; });
            case Op::Mul:
                if (nd.n == 1)  // booleans times an integer: numpy's integer product, 0 never signed
                    return binary(k, nd, true, events, [](double x, double y) { return x * y + 0.0; });
                return binary(k, nd, true, events, [](double x, double y) { return x * y; });
            case Op::Div: return binary(k, nd, true, events, [](double x, double y) { return x / y; });
            // comparisons are quiet: NaN compares false (not-equal true) without an error
            case Op::Lt: return binary(k, nd, false, events, [](double x, double y) { return std::isless(x, y) ? 1.0 : 0.0; });
            case Op::Le: return binary(k, nd, false, events, [](double x, double y) { return std::islessequal(x, y) ? 1.0 : 0.0; });
            case Op::Gt: return binary(k, nd, false, events, [](double x, double y) { return std::isgreater(x, y) ? 1.0 : 0.0; });
            case Op::Ge: return binary(k, nd, false, events, [](double x, double y) { return std::isgreaterequal(x, y) ? 1.0 : 0.0; });
            case Op::Eq: return binary(k, nd, false, events, [](double x, double y) { return x == y ? 1.0 : 0.0; });
            case Op::Ne: return binary(k, nd, false, events, [](double x, double y) { return x != y ? 1.0 : 0.0; });
            // truth of a float: non-zero, NaN included
            case Op::And: return binary(k, nd, false, events, [](double x, double y) { return (x != 0 && y != 0) ? 1.0 : 0.0; });
            case Op::Or: return binary(k, nd, false, events, [](double x, double y) { return (x != 0 || y != 0) ? 1.0 : 0.0; });
            case Op::Neg: return unary(k, nd, [](double x) { return -x; });
            case Op::Abs: return unary(k, nd, [](double x) { return std::fabs(x); });
            // numpy's sign: +0.0 for both zeros, NaN passed through as it is
            case Op::Sign: return unary(k, nd, [](double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x == 0 ? 0.0 : x; });
            // numpy's extremes: the first NaN operand wins; on a tie (signed zeros) the second operand
            case Op::Max: return binary(k, nd, false, events, [](double x, double y) {
                return std::isnan(x) ? x : std::isnan(y) ? y : (x > y ? x : y);
            });
            case Op::Min: return binary(k, nd, false, events, [](double x, double y) {
                return std::isnan(x) ? x : std::isnan(y) ? y : (x < y ? x : y);
            });
            case Op::Where: return where(k, nd);
            case Op::Loop1:
            case Op::Loop2: return numpy_loop(k, nd, events);
            case Op::Sum: return window1(k, nd, kernels::rolling_sum);
            case Op::Mean: return window1(k, nd, kernels::rolling_mean);
            case Op::Wma: return window1(k, nd, kernels::rolling_wma);
            case Op::Ema: return window1(k, nd, kernels::rolling_ema);
            case Op::Std:
                return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_var(x, n, w, o, true); });
            case Op::Var:
                return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_var(x, n, w, o, false); });
            case Op::TsRank: return window1(k, nd, kernels::rolling_ts_rank);
            case Op::TsMax: return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_extreme<true>(x, n, w, o); });
            case Op::TsMin: return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_extreme<false>(x, n, w, o); });
            case Op::TsArgMax: return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_arg_extreme<true>(x, n, w, o); });
            case Op::TsArgMin: return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_arg_extreme<false>(x, n, w, o); });
            case Op::Product: return window1(k, nd, [](const double* x, size_t n, size_t w, double* o) { kernels::rolling_product<double>(x, n, w, o); });
            case Op::Zscore: return window1(k, nd, kernels::rolling_zscore);
            case Op::Skew: return window1(k, nd, kernels::rolling_skew);
            case Op::Kurt: return window1(k, nd, kernels::rolling_kurt);
            case Op::Avedev: return window1(k, nd, kernels::rolling_avedev);
            case Op::Slope: return window1(k, nd, kernels::rolling_slope);
            case Op::Corr: return window2(k, nd, kernels::rolling_correlation);
            case Op::Cov: return window2(k, nd, kernels::rolling_covariance);
            case Op::Regression: return window2(k, nd, kernels::rolling_regression);
        }
        return false;
    }

    const std::vector<ExprNode>& nodes_;
    const std::vector<LeafSource>& leaves_;
    std::vector<std::vector<double>> bufs_;
    std::vector<View> views_;
    double* storage_ = nullptr;
    size_t stride_ = 0;
};

}  // namespace zv::walk
